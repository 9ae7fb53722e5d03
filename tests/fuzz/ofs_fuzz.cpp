// Mounts ofs images a fuzzer has damaged, then resolves, lists, reads and
// changes them. The input picks one of three sound images (version 2;
// version 3 with links and a deep tree; version 3 with a journal holding a
// committed transaction) and patches bytes of it: the superblock, bitmap,
// inodes, directory blocks or journal area. After "R" the input is itself
// the start of a version 3 image.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/block/blk.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/ofsj.hpp"
#include "kernel/klog.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/modewords.hpp"
#include "tests/host/fake/ata_fake.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

constexpr u64 BLOCKS = 700;

u64 a(const void* p) { return reinterpret_cast<u64>(p); }

void fill(Kd kd, const char* path, u64 n, char c) {
    std::string s(n, c);
    u64 ino = fs::create_path(kd, path, fs::T_FILE);
    fs::write_at(kd, ino, 0, a(s.data()), s.size());
}

std::vector<u8> build(int kind) {
    fake::Kdata k;
    Kd kd = k.kd();
    std::vector<u8> img(BLOCKS * 512);
    if (kind == 2) {
        // A journal whose commit stopped before the copy home: the payloads
        // and commit block stay for the mount to replay.
        kstate::mode_add(kd, mode::jrnlfmt);
        fake::ata_reset();
        fake::ata_disk(0, BLOCKS);
        blk::use_ata(kd, BLOCKS);
    } else {
        blk::ram_init(kd, a(img.data()), BLOCKS);
    }
    fs::format_as(kd, kind == 0 ? 2 : 3, 128);
    fs::create_path(kd, "/d", fs::T_DIR);
    fs::create_path(kd, "/d/e", fs::T_DIR);
    fill(kd, "/d/e/f", 700, 'f');
    fill(kd, "/small", 20, 's');
    if (kind != 0) {
        fs::symlink_path(kd, "/d/e", "/l");
        fs::symlink_path(kd, "f", "/d/e/rel");
        fs::link_path(kd, "/small", "/d/hard");
        u64 t = fs::create_path(kd, "/t", fs::T_FILE);
        std::string s(600, 't');
        fs::write_at(kd, t, (8 + 64 + 4096) * 512 - 300, a(s.data()), s.size());
    }
    if (kind == 2) {
        // The next block handed out cannot be written home.
        fake::ata().drive[0].bad.insert(fs::hint(kd) + 1);
        fill(kd, "/late", 1200, 'x');
        img = fake::ata().drive[0].disk;
        fake::ata_reset();
        // The image is only worth its name with the transaction pending.
        u64 commit = fs::journal_start(kd) + ofsj::AREA - 1, magic = 0;
        std::memcpy(&magic, img.data() + commit * 512, 8);
        if (magic != ofsj::COMM_MAGIC) __builtin_trap();
    }
    return img;
}

const std::vector<u8>& base(int kind) {
    static std::vector<u8> images[3] = {build(0), build(1), build(2)};
    return images[kind];
}

void exercise(Kd kd) {
    static const char* paths[] = {"/", "/d", "/d/e/f", "/l/f", "/l/rel", "/d/../small", "/t", "/d/hard",
                                  "/nope/x", "/l/../../d"};
    std::vector<u8> buf(8192);
    for (const char* p : paths) {
        u64 ino = fs::path(kd, p);
        fs::path_nofollow(kd, p);
        fs::read_at(kd, ino, 0, a(buf.data()), buf.size());
        fs::read_at(kd, ino, (8 + 64 + 4096) * 512 - 300, a(buf.data()), 1024);
        fs::readlink_at(kd, ino, a(buf.data()), 1024);
    }
    u8 entry[512];
    for (u64 n = 0; n < 40 && fs::entry_at(kd, fs::path(kd, "/d"), n, a(entry)) != 0; ++n) {
    }
    u64 cursor = 0;
    std::vector<u8> recs(16 * fs::SCAN_RECORD);
    for (int i = 0; i < 64 && fs::scan(kd, a(&cursor), a(recs.data()), 16) != 0; ++i) {
    }
    fs::free_blocks(kd);
    fs::used_inodes(kd);
    u64 n = fs::create_path(kd, "/d/new", fs::T_FILE);
    fs::write_at(kd, n, 3000, a(buf.data()), 5000);
    fs::create_path(kd, "/l/newdir", fs::T_DIR);
    fs::rename_path(kd, "/d/e", "/moved");
    fs::rename_path(kd, "/small", "/d/e/s2");
    fs::link_path(kd, "/d/e/f", "/hl");
    fs::write_at(kd, fs::path(kd, "/d/e/f"), 100, a(buf.data()), 2000);
    fs::file_truncate(kd, fs::path(kd, "/t"));
    fs::unlink_path(kd, "/d/e/f");
    fs::unlink_path(kd, "/d/new");
    fs::unlink_path(kd, "/moved");
    fs::symlink_path(kd, "/x/y", "/d/sl");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    std::vector<u8> img;
    if (data[0] == 'R') {
        img = base(1);
        std::memcpy(img.data(), data + 1, std::min(size - 1, img.size()));
    } else {
        img = base(data[0] % 3);
        // Patches of 4 bytes: a 24-bit byte offset and the byte to store.
        for (size_t i = 1; i + 4 <= size; i += 4) {
            u64 off = data[i] | (u64{data[i + 1]} << 8) | (u64{data[i + 2]} << 16);
            img[off % img.size()] = data[i + 3];
        }
    }
    static fake::Kdata k;
    Kd kd = k.kd();
    std::memset(k.mem, 0, layout::KDATA_SIZE);
    fake::m().kdata = kd;
    fake::m().com1.sent.clear();
    klog::init(kd);
    blk::ram_init(kd, a(img.data()), img.size() / 512);
    if (fs::mount(kd)) exercise(kd);
    return 0;
}
