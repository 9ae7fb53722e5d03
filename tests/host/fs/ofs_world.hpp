// A RAM disk holding an ofs for the file-system tests: format and mount
// through the kernel's code, small helpers for files, and the independent
// checker run over the image.
#pragma once
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/block/bcache.hpp"
#include "kernel/block/blk.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/ofsj.hpp"
#include "kernel/klog.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/modewords.hpp"
#include "kernel/serial.hpp"
#include "tests/host/fake/ata_fake.hpp"
#include "tests/host/fake/kdata.hpp"
#include "tools/ofs/ofsck.hpp"

namespace ofs_world {

inline u64 a(const void* p) { return reinterpret_cast<u64>(p); }

// Frames for the block cache: kept across reboots of one test, so a fresh
// kernel state gets the same ones again, and freed with the fixture.
struct CacheFrames {
    std::vector<void*> frames;
    CacheFrames() = default;
    CacheFrames(const CacheFrames&) = delete;
    CacheFrames& operator=(const CacheFrames&) = delete;
    ~CacheFrames() {
        for (void* f : frames) std::free(f);
    }
    // n entries and a bounce buffer for runs, given to a reset cache.
    void give(Kd kd, int n) {
        bcache::reset(kd);
        if (frames.empty()) {
            for (int i = 0; i < n; ++i) frames.push_back(std::aligned_alloc(4096, 4096));
            frames.push_back(std::aligned_alloc(4096, 8192));
        }
        for (size_t i = 0; i + 1 < frames.size(); ++i) bcache::give(kd, reinterpret_cast<u64>(frames[i]));
        bcache::give_bounce(kd, reinterpret_cast<u64>(frames.back()));
    }
};

// What the fake ATA master was sent, in order: each sector written, and
// each flush, from the recorder's start until it stops or goes.
struct Rec {
    bool flush;
    u64 lba;
    std::array<u8, 512> data;
};
struct Recorder {
    std::vector<Rec> recs;
    Recorder() {
        fake::ata().on_write = [this](int, u64 lba, const u8* data) {
            Rec r{false, lba, {}};
            std::memcpy(r.data.data(), data, 512);
            recs.push_back(r);
        };
        fake::ata().on_flush = [this](int) { recs.push_back(Rec{true, 0, {}}); };
    }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;
    ~Recorder() { stop(); }
    void stop() {
        fake::ata().on_write = nullptr;
        fake::ata().on_flush = nullptr;
    }
};

class Disk : public ::testing::Test {
   protected:
    fake::Kdata k;
    Kd kd = k.kd();
    std::vector<u8> img;

    void SetUp() override {
        fake::reset();
        fake::m().kdata = kd;
        serial::state_reset();
        klog::init(kd);
    }

    void attach(u64 blocks) {
        img.assign(blocks * 512, 0);
        blk::ram_init(kd, a(img.data()), blocks);
    }
    // A fresh kernel state over the same image, as after a reboot.
    void reboot() {
        std::memset(k.mem, 0, layout::KDATA_SIZE);
        serial::state_reset();
        fake::m().com1.sent.clear();
        klog::init(kd);
        blk::ram_init(kd, a(img.data()), img.size() / 512);
    }
    void mode(u64 m) { kstate::mode_add(kd, m); }
    void fresh(u64 version, u64 blocks, bool journal = false) {
        attach(blocks);
        if (journal) mode(mode::jrnlfmt);
        ASSERT_TRUE(fs::format_as(kd, version, 128));
    }

    u64 mk(const char* p, u64 type = fs::T_FILE) { return fs::create_path(kd, p, type); }
    u64 put(u64 ino, u64 off, const std::string& s) { return fs::write_at(kd, ino, off, a(s.data()), s.size()); }
    u64 put(const char* p, const std::string& s) {
        u64 ino = fs::path(kd, p);
        if (ino == 0) ino = mk(p);
        return put(ino, 0, s);
    }
    std::string get(u64 ino, u64 off = 0, u64 n = ~0ull) {
        u64 size = fs::inode_size(kd, ino);
        if (n == ~0ull) n = size;
        std::string s(n, '\0');
        s.resize(fs::read_at(kd, ino, off, a(s.data()), n));
        return s;
    }
    std::string get(const char* p) { return get(fs::path(kd, p)); }

    ofsck::Result check() { return ofsck::Image(img).check(); }
    void expect_clean() {
        ofsck::Result r = check();
        EXPECT_TRUE(r.clean()) << r.text();
    }
    std::string last_log() {
        u8 buf[200] = {};
        u64 n = klog::line_at(kd, klog::seq(kd), buf, sizeof buf);
        return std::string(reinterpret_cast<char*>(buf), n);
    }
    u64 sbw(u64 off) { return *reinterpret_cast<u64*>(img.data() + off); }
    void set_sbw(u64 off, u64 v) { *reinterpret_cast<u64*>(img.data() + off) = v; }
    std::string serial_out() { return fake::m().com1.sent; }
};

inline std::string pattern(u64 n, u64 seed = 0) {
    std::string s(n, '\0');
    for (u64 i = 0; i < n; ++i) s[i] = static_cast<char>('0' + (i * 7 + seed + i / 512) % 71);
    return s;
}

}  // namespace ofs_world
