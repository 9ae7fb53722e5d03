// NTFS read side on volumes made by Debian's mkntfs and filled through
// ntfs-3g (a FUSE mount; the tests skip where FUSE is not allowed): what
// the kernel reads must equal the host's files.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "kernel/fs/ntfs/ntfs.hpp"
#include "tests/host/fs/fat_world.hpp"

namespace {

using fat_world::pattern;

// Run lists: header byte, length, signed offset relative to the previous run.
TEST(NtfsRuns, NegativeOffsetsSparseRunsAndMalformedLists) {
    // 4 clusters at 100, 2 clusters at 100 - 60 = 40, 3 sparse, 1 at 40 + 10 = 50.
    const u8 runs[] = {0x11, 4, 100, 0x11, 2, static_cast<u8>(-60), 0x01, 3, 0x11, 1, 10, 0};
    // s and e bound the run list, so lauf_suchen must stop at e. Tracing the cases: VCNs 0 to 3
    // fall in the first run (100 to 103), 4 and 5 in the second (40 and 41), 6 to 8 in the sparse
    // run, and 9 at 50; the runs cover 10 clusters, so VCN 10 is not found.
    u64 s = reinterpret_cast<u64>(runs), e = s + sizeof runs;
    struct Case {
        u64 vcn;
        bool found;
        u64 cluster;
    } cases[] = {{0, true, 100}, {3, true, 103}, {4, true, 40}, {5, true, 41},
                 {6, true, 0},   {8, true, 0},   {9, true, 50}, {10, false, 0}};
    for (const Case& c : cases) {
        // found starts true, so each miss proves that the call itself cleared it, and each sparse
        // hit proves that cluster 0 comes with found still true.
        bool found = true;
        EXPECT_EQ(ntfs::lauf_suchen(s, e, c.vcn, &found), c.cluster) << c.vcn;
        EXPECT_EQ(found, c.found) << c.vcn;
    }
    // A run before cluster 0, a run reaching past the end, a zero length.
    const u8 below[] = {0x11, 1, 5, 0x11, 1, static_cast<u8>(-6), 0};
    const u8 past[] = {0x31, 8, 1, 2};
    const u8 empty[] = {0x11, 0, 5, 0};
    // below puts its second run at 5 - 6 = -1; past has an offset size of three bytes with only
    // two left before the end; empty has a run of length 0. Each must report not found for VCN 1.
    for (auto [p, n] : {std::pair{below, sizeof below}, std::pair{past, sizeof past}, std::pair{empty, sizeof empty}}) {
        bool found = true;
        u64 a = reinterpret_cast<u64>(p);
        ntfs::lauf_suchen(a, a + n, 1, &found);
        EXPECT_FALSE(found);
    }
}

TEST(NtfsNames, Utf16ToUtf8) {
    // Packs the string as UTF-16 little-endian, converts it into a buffer of cap bytes, and checks
    // that the returned count equals the terminated string's length.
    auto conv = [](std::u16string s, u64 cap) {
        std::vector<u8> raw;
        for (char16_t c : s) raw.push_back(static_cast<u8>(c & 0xFF)), raw.push_back(static_cast<u8>(c >> 8));
        char out[64];
        u64 n = ntfs::name_wandeln(reinterpret_cast<u64>(raw.data()), s.size(), out, cap);
        EXPECT_EQ(n, std::string(out).size());
        return std::string(out);
    };
    EXPECT_EQ(conv(u"abc", 64), "abc");
    EXPECT_EQ(conv(u"Gr\u00fc\u00dfe \u20ac", 64), "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac");
    // The surrogate pair becomes one underscore for each of its two code units.
    EXPECT_EQ(conv(u"a\U0001F600b", 64), "a__b");
    // Forty two-byte characters need 80 bytes; with 63 usable bytes under a cap of 64, only 31
    // whole characters fit, which is 62 bytes.
    EXPECT_EQ(conv(std::u16string(40, u'\u00e4'), 64).size(), 62u);
    // "ab" takes 2 bytes, and the 3-byte euro sign plus the terminator would need 6 > 5.
    EXPECT_EQ(conv(u"ab\u20ac", 5), "ab");  // the euro sign does not fit whole
    EXPECT_EQ(conv(std::u16string(u"ab\0cd", 5), 64), "ab");
}

struct Ntfs : fat_world::World {
    std::string mp;
    void SetUp() override {
        World::SetUp();
        if (IsSkipped()) return;
        // Both host tools are needed; without them the test is skipped rather than failed.
        if (sh("command -v mkntfs >/dev/null && command -v ntfs-3g >/dev/null") != 0)
            GTEST_SKIP() << "mkntfs or ntfs-3g (package ntfs-3g) is not installed";
        mp = dir + "/mnt";
        // A 24 MiB image with 4096-byte clusters; mnt is the same directory as mp, relative to
        // where sh runs.
        ASSERT_EQ(sh("truncate -s 24M $IMG && mkntfs -F -Q -q -c 4096 $IMG >/dev/null 2>&1 && mkdir mnt"), 0);
        if (sh("ntfs-3g $IMG mnt 2>/dev/null") != 0) GTEST_SKIP() << "no FUSE mount here";
    }
    void TearDown() override {
        // mp is set only once SetUp got past the tool check; the trailing true keeps a failed
        // unmount from mattering.
        if (!mp.empty()) sh("fusermount -u mnt 2>/dev/null || umount mnt 2>/dev/null; true");
        World::TearDown();
    }
    void file(const std::string& p, const std::string& data) {
        std::ofstream(mp + "/" + p, std::ios::binary) << data;
    }
    // ntfs-3g must be unmounted first so that its writes are in the image before load() reads it;
    // slot 1 is then described as an NTFS mount on the RAM device from block 0, and the probe
    // returns the root node or 0.
    u64 finish_and_mount(u64 blocks = 0) {
        EXPECT_EQ(sh("fusermount -u mnt || umount mnt"), 0);
        load();
        slot = 1;
        mnt::set(kd, 1, mnt::f::used, 1);
        mnt::set(kd, 1, mnt::f::kind, vfs::K_NTFS);
        mnt::set(kd, 1, mnt::f::dev, blk::DEV_RAM);
        mnt::set(kd, 1, mnt::f::first, 0);
        mnt::set(kd, 1, mnt::f::blocks, blocks);
        return ntfs::mount_probe(kd, 1);
    }
    u64 look(const std::string& p) { return ntfs::f_lookup(kd, slot, p.c_str()); }
    std::string read(u64 node) {
        u64 size = ntfs::f_attr(kd, slot, node, vfs::attr::size);
        // The 0x55 fill exposes bytes that the read leaves unwritten; the string is cut to the
        // count f_read returns.
        std::string s(size, '\x55');
        s.resize(ntfs::f_read(kd, slot, node, 0, reinterpret_cast<u64>(s.data()), size));
        return s;
    }
    std::vector<std::string> list(u64 d) {
        std::vector<std::string> names;
        char name[64];
        // f_readdir returns 0 past the last entry.
        for (u64 n = 0; ntfs::f_readdir(kd, slot, d, n, name) != 0; ++n) names.push_back(name);
        return names;
    }
};

TEST_F(Ntfs, ReadsWhatNtfs3gWrote) {
    const std::string big = pattern(300000, 9);
    const std::string euro = "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac.txt", smile = "smile \xf0\x9f\x98\x80.txt";
    std::string umlauts;
    for (int i = 0; i < 40; ++i) umlauts += "\xc3\xa4";
    ASSERT_EQ(sh("mkdir -p mnt/sub/deeper mnt/many"), 0);
    file("small.txt", "ten bytes!");
    file("big.bin", big);
    file("sub/deeper/leaf.txt", "leaf\n");
    file(euro, "euro\n");
    file(smile, "smile\n");
    file(umlauts, "long\n");
    for (int i = 0; i < 120; ++i) file("many/entry number " + std::to_string(i), std::to_string(i));
    // A sparse file: a megabyte with one block of data in its middle.
    ASSERT_EQ(sh("truncate -s 1M mnt/sparse && printf middle | dd of=mnt/sparse bs=1 seek=600000 conv=notrunc "
                 "2>/dev/null"),
              0);
    u64 root = finish_and_mount();
    ASSERT_NE(root, 0u) << sent();
    // 4096-byte clusters over 512-byte sectors give spc=8.
    EXPECT_EQ(sent(), "ntfs: spc=8 recsz=1024\n");
    EXPECT_EQ(ntfs::f_attr(kd, slot, root, vfs::attr::type), vfs::N_DIR);
    EXPECT_EQ(ntfs::f_attr(kd, slot, root, vfs::attr::blksize), 4096u);

    u64 small = look("small.txt");
    EXPECT_EQ(read(small), "ten bytes!");
    char b[16];
    // Reading at offset 10, the file's size, yields nothing.
    EXPECT_EQ(ntfs::f_read(kd, slot, small, 10, reinterpret_cast<u64>(b), 5), 0u);
    // Lookups are case-sensitive.
    EXPECT_EQ(look("SMALL.TXT"), 0u);
    EXPECT_EQ(read(look("big.bin")), big);
    std::string piece(10000, '\0');
    // An unaligned offset makes the read start inside one cluster and cross into the next.
    EXPECT_EQ(ntfs::f_read(kd, slot, look("big.bin"), 4000, reinterpret_cast<u64>(piece.data()), 10000), 10000u);
    EXPECT_EQ(piece, big.substr(4000, 10000));
    std::string sparse(1 << 20, '\0');
    sparse.replace(600000, 6, "middle");
    // The hole around the written block must read back as zeros.
    EXPECT_EQ(read(look("sparse")), sparse);
    // Repeated and trailing slashes are skipped.
    EXPECT_EQ(read(look("/sub//deeper/leaf.txt/")), "leaf\n");
    EXPECT_EQ(look("sub/./deeper"), 0u);  // no "." entries in an index
    EXPECT_EQ(read(look(euro)), "euro\n");
    // The emoji name is found under its converted form, with one underscore per surrogate.
    EXPECT_EQ(read(look("smile __.txt")), "smile\n");
    // The 80-byte name is reachable only by its first 62 bytes, as conversion cuts it.
    EXPECT_EQ(read(look(umlauts.substr(0, 62))), "long\n");
    // System records such as $MFT are not reachable by lookup.
    EXPECT_EQ(look("$MFT"), 0u);

    std::vector<std::string> names = list(root);
    ASSERT_GE(names.size(), 2u);
    // "." and ".." come first from f_readdir even though the index holds no such entries.
    EXPECT_EQ(names[0], ".");
    EXPECT_EQ(names[1], "..");
    std::set<std::string> got(names.begin() + 2, names.end());
    std::set<std::string> want = {"small.txt", "big.bin", "sub", euro, "smile __.txt", umlauts.substr(0, 62),
                                  "many", "sparse"};
    EXPECT_EQ(got, want);
    // 120 entries need index records beside the index root.
    names = list(look("many"));
    std::set<std::string> many(names.begin() + 2, names.end());
    EXPECT_EQ(many.size(), 120u);
    EXPECT_EQ(names.size(), 122u);
    EXPECT_EQ(read(look("many/entry number 77")), "77");
}

TEST_F(Ntfs, ProbeRefusesWithItsReason) {
    u64 root = finish_and_mount();
    ASSERT_NE(root, 0u);
    std::vector<u8> good = img;
    // The boot sector's 64-bit value at 0x30 is the MFT's cluster; times the cluster size, it
    // gives the MFT's byte offset.
    u64 mft = ntfs::le64(reinterpret_cast<u64>(good.data() + 0x30)) * 4096;
    struct Case {
        const char* what;
        std::function<void(std::vector<u8>&)> spoil;
        const char* line;
    } cases[] = {
        {"oem", [](std::vector<u8>& v) { v[3] = 'X'; }, "ntfs: nicht ntfs (1\n"},
        {"4k sectors", [](std::vector<u8>& v) { v[0x0C] = 0x10; }, "ntfs: nicht ntfs (2\n"},
        {"128k clusters", [](std::vector<u8>& v) { v[0x0D] = 0xEF; }, "ntfs: nicht ntfs (3\n"},
        {"no mft", [](std::vector<u8>& v) { std::fill(v.begin() + 0x30, v.begin() + 0x38, 0); },
         "ntfs: nicht ntfs (4\n"},
        {"8k records", [](std::vector<u8>& v) { v[0x40] = 0xF3; }, "ntfs: nicht ntfs (5\n"},
        {"huge index", [](std::vector<u8>& v) { v[0x44] = 0x81; }, "ntfs: nicht ntfs (6\n"},
        {"root fixup", [&](std::vector<u8>& v) { v[mft + 5 * 1024 + 510] ^= 0xFF; },
         "ntfs: spc=8 recsz=1024\nntfs: nicht ntfs (8\n"},
        {"byte 1 record", [](std::vector<u8>& v) { v[0x40] = 1; }, "ntfs: spc=8 recsz=4096\nntfs: nicht ntfs (8\n"},
    };
    // Each case restores the good image, spoils one field, and releases slot 1 before probing
    // again; the probe must fail, print its reason, and leave the superblock unused. The last two
    // cases pass the boot-sector checks, so the spc line comes before the failure.
    for (const Case& c : cases) {
        img = good;
        c.spoil(img);
        sent().clear();
        ntfs::release(kd, 1);
        EXPECT_EQ(ntfs::mount_probe(kd, 1), 0u) << c.what;
        EXPECT_EQ(sent(), c.line) << c.what;
        EXPECT_EQ(ntfs::sb(kd, 1).used, 0u) << c.what;
    }
    img = good;
    sent().clear();
    // The mount declares 8 sectors fewer than the image holds, which is refused with its own
    // reason.
    mnt::set(kd, 1, mnt::f::blocks, img.size() / 512 - 8);
    EXPECT_EQ(ntfs::mount_probe(kd, 1), 0u);
    EXPECT_EQ(sent(), "ntfs: nicht ntfs (7\n");
    vfs::Ops rec;
    ntfs::ops(rec);
    // ops fills in the operation record for NTFS; its mask and its five tag bytes are compared as
    // they stand.
    EXPECT_EQ(rec.mask, 0xfu);
    EXPECT_EQ(std::string(rec.tag, 5), std::string("nTes\0", 5));
}

}  // namespace
