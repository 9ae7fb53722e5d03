// A FAT32 volume made by Debian's mkfs.fat and filled with mtools, held in
// memory as the RAM disk under one mount slot; afterwards the image goes
// back to a file for fsck.fat, mtype and mdir to read what the kernel wrote.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kernel/block/blk.hpp"
#include "kernel/fs/fat/fat.hpp"
#include "kernel/fs/mnt.hpp"
#include "kernel/fs/vfs.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/serial.hpp"
#include "tests/host/fake/kdata.hpp"

namespace fat_world {

// A clock for the entries' stamps: 2026-12-13 10:20:30, binary, 24-hour.
inline void set_clock() {
    fake::Cmos& c = fake::m().cmos;
    c.present = true;
    c.regs[0x0A] = 0;
    c.regs[0x0B] = 0x06;
    c.regs[0x00] = 30;
    c.regs[0x02] = 20;
    c.regs[0x04] = 10;
    c.regs[0x07] = 13;
    c.regs[0x08] = 12;
    c.regs[0x09] = 26;
}

inline bool have_tools() {
    return std::system("PATH=$PATH:/usr/sbin:/sbin command -v mkfs.fat >/dev/null && command -v mcopy >/dev/null") ==
           0;
}

struct World : ::testing::Test {
    fake::Kdata k;
    Kd kd = k.kd();
    std::string dir;
    std::vector<u8> img;
    u64 slot = 0;

    void SetUp() override {
        fake::reset();
        fake::m().kdata = kd;
        serial::state_reset();
        set_clock();
        if (!have_tools()) GTEST_SKIP() << "mkfs.fat or mcopy (dosfstools, mtools) is not installed";
        char tmpl[] = "/tmp/vesk_fat_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        vfs::init(kd);
    }
    void TearDown() override {
        if (!dir.empty()) std::system(("rm -rf " + dir).c_str());
    }

    std::string image() const { return dir + "/fat.img"; }
    // Runs a shell command in the work directory with $IMG set; its status.
    int sh(const std::string& cmd) {
        std::string full = "cd " + dir + " && export MTOOLS_SKIP_CHECK=1 IMG=" + image() +
                           " PATH=$PATH:/usr/sbin:/sbin && " + cmd;
        return std::system(full.c_str());
    }
    std::string out(const std::string& cmd) {
        std::string full = "cd " + dir + " && export MTOOLS_SKIP_CHECK=1 IMG=" + image() +
                           " PATH=$PATH:/usr/sbin:/sbin && " + cmd + " 2>&1";
        std::string r;
        FILE* p = popen(full.c_str(), "r");
        if (p == nullptr) return r;
        char b[4096];
        size_t n;
        while ((n = fread(b, 1, sizeof b, p)) > 0) r.append(b, n);
        pclose(p);
        return r;
    }
    // A fresh volume of kib KiB: FAT32, 512-byte clusters unless spc says otherwise.
    void make(u64 kib = 34000, u64 spc = 1) {
        ASSERT_EQ(sh("mkfs.fat -F 32 -s " + std::to_string(spc) + " -C $IMG " + std::to_string(kib) +
                     " >/dev/null 2>&1"),
                  0);
    }
    void load() {
        std::ifstream f(image(), std::ios::binary);
        img.assign(std::istreambuf_iterator<char>(f), {});
        ASSERT_EQ(img.size() % 512, 0u);
        blk::ram_init(kd, reinterpret_cast<u64>(img.data()), img.size() / 512);
    }
    void save() {
        std::ofstream f(image(), std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(img.data()), static_cast<std::streamsize>(img.size()));
    }
    // Fills mount slot s as the VFS would and probes it; the root node id.
    u64 mount(u64 s = 1, u64 first = 0) {
        slot = s;
        mnt::set(kd, s, mnt::f::used, 1);
        mnt::set(kd, s, mnt::f::kind, vfs::K_FAT);
        mnt::set(kd, s, mnt::f::dev, blk::DEV_RAM);
        mnt::set(kd, s, mnt::f::first, first);
        mnt::set(kd, s, mnt::f::blocks, img.size() / 512 - first);
        return fat::mount_probe(kd, s);
    }
    std::string& sent() { return fake::m().com1.sent; }

    // Convenience over the operations of the mounted slot.
    u64 look(const std::string& p) { return fat::f_lookup(kd, slot, p.c_str()); }
    std::string read(u64 node) {
        u64 size = fat::f_attr(kd, slot, node, vfs::attr::size);
        std::string s(size, '\0');
        u64 n = fat::f_read(kd, slot, node, 0, reinterpret_cast<u64>(s.data()), size);
        s.resize(n);
        return s;
    }
    u64 write(u64 node, u64 off, const std::string& data) {
        return fat::f_write(kd, slot, node, off, reinterpret_cast<u64>(data.data()), data.size());
    }
    std::vector<std::string> list(u64 d) {
        std::vector<std::string> names;
        char name[fat::NAME_BYTES];
        for (u64 n = 0; fat::f_readdir(kd, slot, d, n, name) != 0; ++n) names.push_back(name);
        return names;
    }
    void sync_and_save() {
        fat::sync(kd, slot);
        save();
    }
    // fsck.fat in read-only mode: its output when it finds anything to fix, else "".
    std::string fsck() {
        std::string r = out("fsck.fat -n $IMG; echo status=$?");
        return r.find("status=0") != std::string::npos ? "" : r;
    }
};

// A deterministic byte pattern.
inline std::string pattern(u64 n, u64 seed) {
    std::string s(n, '\0');
    u64 x = wrap_add<u64>(wrap_mul<u64>(seed, 2654435761u), 1);
    for (u64 i = 0; i < n; ++i) {
        x = wrap_add<u64>(wrap_mul<u64>(x, 6364136223846793005ull), 1442695040888963407ull);
        s[i] = static_cast<char>(x >> 56);
    }
    return s;
}

}  // namespace fat_world
