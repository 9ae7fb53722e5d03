// ext2/3/4 read side on volumes made by Debian's mke2fs from a directory
// tree ("mkfs.ext4 -d"): what the kernel reads must equal the host's files.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "kernel/fs/ext4/ext4.hpp"
#include "tests/host/fs/fat_world.hpp"

namespace {

using fat_world::pattern;

// The fixture builds on fat_world::World, whose sh and out run shell commands and whose load fills
// img, which mount_ext4 declares as the RAM device.
struct Ext4 : fat_world::World {
    void SetUp() override {
        World::SetUp();
        if (IsSkipped()) return;
        // The test is skipped rather than failed when mkfs.ext4 is absent from the host.
        if (sh("command -v mkfs.ext4 >/dev/null") != 0) GTEST_SKIP() << "mkfs.ext4 (e2fsprogs) is not installed";
        ASSERT_EQ(sh("mkdir -p tree"), 0);
    }
    void file(const std::string& p, const std::string& data) {
        // ofstream creates no directories, so every parent of p must already exist under tree/.
        std::ofstream(dir + "/tree/" + p, std::ios::binary) << data;
    }
    // Makes the volume from tree/ with mkfs options opts and mounts it in slot 1.
    u64 build(const std::string& opts, u64 kib = 8192) {
        // -d fills the volume from tree/, -F lets mkfs write to a plain image file, and the size
        // is given in KiB.
        EXPECT_EQ(sh("mkfs.ext4 -q -F " + opts + " -d tree $IMG " + std::to_string(kib) + "k >/dev/null"), 0);
        load();
        return mount_ext4();
    }
    // Fills mount slot 1 and probes it. The result is the root node, or 0 on refusal. By default
    // the device spans the whole image, counted in 512-byte sectors.
    u64 mount_ext4(u64 blocks = ~0ull) {
        slot = 1;
        mnt::set(kd, 1, mnt::f::used, 1);
        mnt::set(kd, 1, mnt::f::kind, vfs::K_EXT4);
        mnt::set(kd, 1, mnt::f::dev, blk::DEV_RAM);
        mnt::set(kd, 1, mnt::f::first, 0);
        mnt::set(kd, 1, mnt::f::blocks, blocks == ~0ull ? img.size() / 512 : blocks);
        return ext4::mount_probe(kd, 1);
    }
    u64 look(const std::string& p) { return ext4::f_lookup(kd, slot, p.c_str()); }
    std::string read(u64 node) {
        u64 size = ext4::f_attr(kd, slot, node, vfs::attr::size);
        // Prefilling with 0x55 keeps bytes that f_read never wrote from passing for zeros in
        // sparse files, and the resize keeps only the count it returns.
        std::string s(size, '\x55');
        s.resize(ext4::f_read(kd, slot, node, 0, reinterpret_cast<u64>(s.data()), size));
        return s;
    }
    std::vector<std::string> list(u64 d) {
        std::vector<std::string> names;
        char name[64];
        // Entries are asked for by index until f_readdir returns 0. The 64-byte buffer is why the
        // root listing expects the 63-character prefix of name100.
        for (u64 n = 0; ext4::f_readdir(kd, slot, d, n, name) != 0; ++n) names.push_back(name);
        return names;
    }
};

TEST_F(Ext4, ReadsTreesOfEveryBlockSizeAndMapKind) {
    const std::string big = pattern(200000, 7), name100(100, 'n');
    struct Case {
        const char* opts;
        u64 bsize;
    } cases[] = {
        {"-b 4096", 4096}, {"-b 1024", 1024}, {"-b 2048 -I 128", 2048},
        {"-t ext2 -b 1024", 1024},  // the classic block map
        {"-t ext3 -b 4096", 4096},  {"-O 64bit -b 4096", 4096},
    };
    // The tree is rebuilt for each case. "target" is short enough to sit in the inode, while the
    // 70 L's exceed the 60 bytes i_block holds, so that link needs a data block.
    for (const Case& c : cases) {
        ASSERT_EQ(sh("rm -rf tree && mkdir -p tree/a/b/c/d && ln -s target tree/short && ln -s " +
                     std::string(70, 'L') + " tree/long"),
                  0);
        file("big.bin", big);
        file("a/b/c/d/leaf.txt", "leaf\n");
        file(name100, "hundred\n");
        file("Case", "upper\n");
        file("case", "lower\n");
        // uid 70000 does not fit in 16 bits, so reading it back checks the high half.
        ASSERT_EQ(sh("chown 70000:1234 tree/a/b && chmod 700 tree/a/b"), 0);
        u64 root = build(c.opts);
        ASSERT_NE(root, 0u) << c.opts;
        // find returning 0 means the mount line opens the output, which is why sent() is cleared
        // at the end of each case.
        EXPECT_EQ(sent().find("ext4: bsize=" + std::to_string(c.bsize) + " inodes="), 0u) << c.opts << sent();
        EXPECT_EQ(ext4::f_attr(kd, slot, root, vfs::attr::type), vfs::N_DIR);
        // Owners as the tree has them, the high halves included.
        EXPECT_EQ(ext4::f_attr(kd, slot, look("a/b"), vfs::attr::uid), 70000u) << c.opts;
        EXPECT_EQ(ext4::f_attr(kd, slot, look("a/b"), vfs::attr::gid), 1234u) << c.opts;
        EXPECT_EQ(ext4::f_attr(kd, slot, look("a/b"), vfs::attr::mode), 0700u) << c.opts;
        EXPECT_EQ(ext4::f_attr(kd, slot, look("Case"), vfs::attr::uid), 0u) << c.opts;
        EXPECT_EQ(read(look("big.bin")), big) << c.opts;
        EXPECT_EQ(read(look("//a/b//c/d/leaf.txt/")), "leaf\n") << c.opts;
        EXPECT_EQ(look("a/b/../b/c/./d"), look("a/b/c/d")) << c.opts;
        EXPECT_EQ(read(look("Case")), "upper\n");
        EXPECT_EQ(read(look("case")), "lower\n");
        // Lookup is case-sensitive: neither "Case" nor "case" matches "CASE".
        EXPECT_EQ(look("CASE"), 0u);
        EXPECT_EQ(read(look("short")), "target");
        EXPECT_EQ(read(look("long")), std::string(70, 'L')) << c.opts;
        EXPECT_EQ(ext4::f_attr(kd, slot, look("short"), vfs::attr::type), vfs::N_LINK);
        // The truncated listing name is not a valid path; only the full 100-character name
        // resolves.
        EXPECT_EQ(look(name100.substr(0, 63)), 0u);
        EXPECT_NE(look(name100), 0u);
        EXPECT_EQ(look(""), root);
        EXPECT_EQ(look("/"), root);
        std::vector<std::string> names = list(look("a/b/c/d"));
        EXPECT_EQ(names, (std::vector<std::string>{".", "..", "leaf.txt"})) << c.opts;
        names = list(root);
        EXPECT_NE(std::find(names.begin(), names.end(), name100.substr(0, 63)), names.end());
        EXPECT_NE(std::find(names.begin(), names.end(), "lost+found"), names.end());
        std::string piece(5000, '\0');
        // The range 123456..128456 crosses a block boundary at every block size tried, for example
        // 126976 at 4 KiB.
        EXPECT_EQ(ext4::f_read(kd, slot, look("big.bin"), 123456, reinterpret_cast<u64>(piece.data()), 5000), 5000u);
        EXPECT_EQ(piece, big.substr(123456, 5000));
        // A request for 10 bytes, 3 bytes before the end, is cut to 3 at end of file.
        EXPECT_EQ(ext4::f_read(kd, slot, look("big.bin"), big.size() - 3, reinterpret_cast<u64>(piece.data()), 10),
                  3u);
        // Reading a directory as file data yields nothing.
        EXPECT_EQ(ext4::f_read(kd, slot, root, 0, reinterpret_cast<u64>(piece.data()), 10), 0u);
        ext4::release(kd, slot);
        sent().clear();
    }
}

TEST_F(Ext4, SparseFilesReadZerosInTheirHoles) {
    // Ten data runs apart: more extents than i_block holds, so a tree with an
    // index level; and a file whose last block sits in the triple-indirect
    // range of a 1 KiB block map.
    std::string cmd = "rm -rf tree && mkdir tree";
    // The runs start 3 blocks of 4096 apart, at 0, 12288, ... up to 27 * 4096, so the file is 27 *
    // 4096 + 4 bytes in 10 separate extents.
    for (int i = 0; i < 10; ++i)
        cmd += " && printf 'run" + std::to_string(i) + "' | dd of=tree/holes bs=4096 seek=" + std::to_string(i * 3) +
               " conv=notrunc 2>/dev/null";
    // With 1 KiB blocks there are 12 direct, 256 single-indirect and 65536 double-indirect blocks,
    // so block 65809 lies 5 blocks into the triple-indirect range.
    const u64 far = (12 + 256 + 65536 + 5) * 1024ull;
    cmd += " && printf tail | dd of=tree/far bs=1 seek=" + std::to_string(far) + " conv=notrunc 2>/dev/null";
    ASSERT_EQ(sh(cmd), 0);
    std::string holes(27 * 4096 + 4, '\0');
    for (int i = 0; i < 10; ++i) holes.replace(static_cast<size_t>(i) * 3 * 4096, 4, "run" + std::to_string(i));
    std::string far_want(far + 4, '\0');
    far_want.replace(far, 4, "tail");
    for (const char* opts : {"-b 4096", "-t ext2 -b 1024"}) {
        // A 16 MiB volume is enough, since both files are sparse and use few blocks.
        ASSERT_NE(build(opts, 16384), 0u) << opts;
        EXPECT_EQ(read(look("holes")), holes) << opts;
        EXPECT_EQ(read(look("far")), far_want) << opts;
        ext4::release(kd, slot);
        if (std::string(opts) == "-b 4096") {
            // The extent tree really has an index level (an extent tree block).
            std::string stat = out("debugfs -R 'stat /holes' $IMG");
            EXPECT_NE(stat.find("ETB"), std::string::npos) << stat;
        }
    }
}

TEST_F(Ext4, ProbeRefusesWithItsReason) {
    ASSERT_EQ(sh("mkfs.ext4 -q -F -b 4096 $IMG 8192k >/dev/null"), 0);
    load();
    std::vector<u8> good = img;
    // Offsets are relative to the superblock at byte 1024 and follow the ext4 superblock layout:
    // 0x38 magic, 0x18 log block size, 0x58 inode size, 0x28 inodes per group, 0x60 incompatible
    // features, 0x04 and 0x150 block count, 0x3A state.
    auto put16 = [](std::vector<u8>& v, u64 at, u64 x) { fat::put16(reinterpret_cast<u64>(v.data() + 1024 + at), x); };
    auto put32 = [](std::vector<u8>& v, u64 at, u64 x) { fat::put32(reinterpret_cast<u64>(v.data() + 1024 + at), x); };
    struct Case {
        const char* what;
        std::function<void(std::vector<u8>&)> spoil;
        const char* line;
        bool mounts;
    } cases[] = {
        {"magic", [&](std::vector<u8>& v) { put16(v, 0x38, 0x1234); }, "ext4: nicht ext4 (1\n", false},
        {"8k blocks", [&](std::vector<u8>& v) { put32(v, 0x18, 3); }, "ext4: nicht ext4 (2\n", false},
        {"inode 96", [&](std::vector<u8>& v) { put16(v, 0x58, 96); }, "ext4: nicht ext4 (3\n", false},
        {"no inodes", [&](std::vector<u8>& v) { put32(v, 0x28, 0); }, "ext4: nicht ext4 (3\n", false},
        {"inline data", [&](std::vector<u8>& v) { put32(v, 0x60, 0x8000 | 0x2); },
         "ext4: nicht ext4 (4\next4: merkmale 0x8000 nicht unterstuetzt\n", false},
        // Every incompatible feature the reader does not handle refuses the
        // mount by name, known ones and unknown ones alike.
        {"compression", [&](std::vector<u8>& v) { put32(v, 0x60, 0x2C2 | 0x1); },
         "ext4: nicht ext4 (4\next4: merkmale 0x1 nicht unterstuetzt\n", false},
        {"journal device", [&](std::vector<u8>& v) { put32(v, 0x60, 0x8); },
         "ext4: nicht ext4 (4\next4: merkmale 0x8 nicht unterstuetzt\n", false},
        {"dirdata", [&](std::vector<u8>& v) { put32(v, 0x60, 0x2C2 | 0x1000); },
         "ext4: nicht ext4 (4\next4: merkmale 0x1000 nicht unterstuetzt\n", false},
        {"encryption and case folding", [&](std::vector<u8>& v) { put32(v, 0x60, 0x2C2 | 0x30000); },
         "ext4: nicht ext4 (4\next4: merkmale 0x30000 nicht unterstuetzt\n", false},
        {"unknown", [&](std::vector<u8>& v) { put32(v, 0x60, 0x2C2 | 0x80000000 | 0x20); },
         "ext4: nicht ext4 (4\next4: merkmale 0x80000020 nicht unterstuetzt\n", false},
        // What the reader handles mounts: meta_bg on a volume of one meta
        // group, large directories, the checksum seed, multi-mount protection.
        {"handled", [&](std::vector<u8>& v) { put32(v, 0x60, 0x2C2 | 0x10 | 0x4000 | 0x2000 | 0x100 | 0x400); },
         "ext4: bsize=4096 inodes=2048\n", true},
        {"no blocks", [&](std::vector<u8>& v) { put32(v, 0x04, 0); put32(v, 0x150, 0); }, "ext4: nicht ext4 (5\n",
         false},
        {"unclean", [&](std::vector<u8>& v) { put16(v, 0x3A, 0); },
         "ext4: bsize=4096 inodes=2048\next4: WARNUNG unsauber ausgehaengt\n", true},
    };
    // Each case spoils a fresh copy of the good image. The number after "(" identifies the check
    // that refused, and the feature line names only the bits left unhandled: 0x2C2 and the 0x2
    // beside 0x8000 never show up there.
    for (const Case& c : cases) {
        img = good;
        c.spoil(img);
        sent().clear();
        EXPECT_EQ(mount_ext4() != 0, c.mounts) << c.what;
        EXPECT_EQ(sent(), c.line) << c.what;
        // The unclean flag must be set exactly when the warning line was printed.
        EXPECT_EQ(ext4::unsauber(kd, 1), std::string(c.line).find("WARNUNG") != std::string::npos ? 1u : 0u) << c.what;
        ext4::release(kd, 1);
    }
    img = good;
    sent().clear();
    // A device one sector shorter than the image refuses with reason 6 and leaves slot 1 unused.
    EXPECT_EQ(mount_ext4(img.size() / 512 - 1), 0u);
    EXPECT_EQ(sent(), "ext4: nicht ext4 (6\n");
    EXPECT_EQ(ext4::sb(kd, 1).used, 0u);
}

TEST_F(Ext4, NodesAreEvictedOnlyWhenNobodyHoldsThem) {
    std::string cmd = "rm -rf tree && mkdir tree";
    for (int i = 0; i < 20; ++i) cmd += " && echo " + std::to_string(i) + " > tree/f" + std::to_string(i);
    ASSERT_EQ(sh(cmd), 0);
    u64 root = build("-b 1024");
    ASSERT_NE(root, 0u);
    std::vector<u64> ids;
    for (int i = 0; i < 15; ++i) ids.push_back(look("f" + std::to_string(i)));
    EXPECT_EQ(look("f3"), ids[3]);
    for (u64 id : ids) ext4::node_hold(kd, id);
    ext4::node_hold(kd, root);
    // Fifteen files plus the root fill every entry, so a sixteenth lookup finds no room.
    EXPECT_EQ(look("f15"), 0u);  // all sixteen held
    ext4::node_drop(kd, ids[4]);
    u64 f15 = look("f15");
    EXPECT_EQ(f15, ids[4]);  // the one unheld entry is reused
    EXPECT_EQ(read(f15), "15\n");
    // Stray calls: a drop of id 0, a hold of 17 and a second drop of f15. Afterwards field 5 of
    // f15's entry must read 0.
    ext4::node_drop(kd, 0);
    ext4::node_hold(kd, 17);
    ext4::node_drop(kd, f15);
    ext4::node_drop(kd, f15);
    EXPECT_EQ(ext4::nget(kd, f15, 5), 0u);
    vfs::Ops rec;
    ext4::ops(rec);
    // The ops record must carry mask 0xf and the tag "e134\0". Unlink must answer 9 and write must
    // answer 0.
    EXPECT_EQ(rec.mask, 0xfu);
    EXPECT_EQ(std::string(rec.tag, 5), std::string("e134\0", 5));
    EXPECT_EQ(rec.unlink(kd, slot, "f1"), 9u);
    EXPECT_EQ(rec.write(kd, slot, f15, 0, 0, 1), 0u);
}

}  // namespace
