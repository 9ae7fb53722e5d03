// FAT32 on volumes made by mkfs.fat and filled by mtools; what the kernel
// writes is checked by fsck.fat -n and read back with mtype and mdir.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/fs/fat/fat.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/sync/atomic.hpp"
#include "kernel/sync/fslock.hpp"
#include "tests/host/fs/fat_world.hpp"

namespace {

using fat_world::pattern;
using fat_world::World;

// Reads a little-endian 32-bit field of the image at a byte offset by handing fat::le32 the
// vector's address as a u64, so tests can check boot-sector fields (total sectors at 32, FAT size
// at 36) and the FSInfo counts the kernel writes into the same bytes.
u64 le32(const std::vector<u8>& v, u64 at) { return fat::le32(reinterpret_cast<u64>(v.data() + at)); }

// ---- Frame: names, segments, lock bracket, node table -------------------------

TEST(FatFrame, SegmentsNamesAndShortNames) {
    // Three spellings of one path: relative, absolute, and with runs of slashes plus a trailing
    // one. Each must give "a", then "b", then an empty segment, so segment skips any number of
    // slashes and returns the position just past the segment it copied, which feeds the next call.
    const char* paths[] = {"a/b", "/a/b", "//a///b/"};
    for (const char* p : paths) {
        char seg[fat::NAME_BYTES];
        u64 pos = fat::segment(p, 0, seg, sizeof seg);
        EXPECT_STREQ(seg, "a") << p;
        pos = fat::segment(p, pos, seg, sizeof seg);
        EXPECT_STREQ(seg, "b") << p;
        fat::segment(p, pos, seg, sizeof seg);
        EXPECT_STREQ(seg, "") << p;
    }
    // An 80-character segment into a NAME_BYTES buffer comes back as its first 71 characters; the
    // rest is dropped rather than overrunning the buffer.
    std::string longseg(80, 'x');
    char seg[fat::NAME_BYTES];
    fat::segment(longseg.c_str(), 0, seg, sizeof seg);
    EXPECT_EQ(std::string(seg), std::string(71, 'x'));

    // Matching folds ASCII case only: bytes above ASCII compare as they are, so the second pair
    // differs, and a name that is a prefix of another is no match.
    EXPECT_TRUE(fat::name_eq("Readme.TXT", "README.txt"));
    EXPECT_FALSE(fat::name_eq("\xe4.txt", "\xc4.txt"));
    EXPECT_FALSE(fat::name_eq("abc", "abcd"));

    // Each case gives the name, the numeric tail to use, the 11-byte short name expected (8 name
    // bytes and 3 extension bytes, space padded, no dot) and whether long-name entries are needed.
    // "LongFileName.text" with tail 3 keeps six base characters, adds "~3" and the first three
    // extension characters; "a.b.c" drops the inner dot; "Sub Directory" loses its space and
    // length, so it gets "~1" even with tail 0; "Makefile" fits but its mixed case needs a long
    // name.
    struct Case {
        const char* name;
        u64 n;
        const char* short11;
        bool lfn;
    } cases[] = {
        {"readme.txt", 0, "README  TXT", true},  {"README.TXT", 0, "README  TXT", false},
        {"LongFileName.text", 0, "LONGFI~1TEX", true}, {"LongFileName.text", 3, "LONGFI~3TEX", true},
        {"a.b.c", 0, "AB      C  ", true},      {"Sub Directory", 0, "SUBDIR~1   ", true},
        {"x+y", 0, "X_Y        ", true},       {"Makefile", 0, "MAKEFILE   ", true},
        {"X", 2, "X~2        ", true},
    };
    for (const Case& c : cases) {
        u8 out[11];
        // make_short returns 1 when it built a name; an empty name gives 0.
        ASSERT_EQ(fat::make_short(0, c.name, out, c.n), 1u) << c.name;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 11), c.short11) << c.name;
        EXPECT_EQ(fat::needs_lfn(0, c.name, out), c.lfn) << c.name;
    }
    u8 out[11];
    EXPECT_EQ(fat::make_short(0, "", out, 0), 0u);

    // Case flags of the short entry.
    u8 e[32] = {'R', 'E', 'A', 'D', 'M', 'E', ' ', ' ', 'T', 'X', 'T'};
    char shown[13];
    fat::short_name(0, reinterpret_cast<u64>(e), shown);
    EXPECT_STREQ(shown, "README.TXT");
    e[12] = 0x18;
    fat::short_name(0, reinterpret_cast<u64>(e), shown);
    EXPECT_STREQ(shown, "readme.txt");
}

// A 14-character name needs two long-name entries of 13 UTF-16 units each; this builds part 2,
// marked last, with checksum 0x5A. Byte 0 is 0x40 (last) | 2 = 0x42, byte 11 the 0x0F long-name
// attribute, byte 13 the checksum. Part 2 holds only character 13, 'Z', then a 0 terminator, then
// 0xFFFF padding up to the slot at offset 30.
TEST(FatFrame, LongNameEntriesAndChecksum) {
    u8 e[32];
    std::string name(14, 'n');
    name[13] = 'Z';
    fat::lfn_put(0, reinterpret_cast<u64>(e), name.c_str(), 14, 2, true, 0x5A);
    EXPECT_EQ(e[0], 0x42);
    EXPECT_EQ(e[11], 0x0F);
    EXPECT_EQ(e[13], 0x5A);
    EXPECT_EQ(fat::le16(reinterpret_cast<u64>(e + 1)), 'Z');
    EXPECT_EQ(fat::le16(reinterpret_cast<u64>(e + 3)), 0u);
    EXPECT_EQ(fat::le16(reinterpret_cast<u64>(e + 30)), 0xFFFFu);
    char chars[13];
    fat::lfn_chars(0, reinterpret_cast<u64>(e), chars);
    EXPECT_EQ(chars[0], 'Z');
    EXPECT_EQ(chars[1], 0);
    // The checksum of the published format: "README  TXT" sums to 0x73.
    EXPECT_EQ(fat::lfn_sum(reinterpret_cast<const u8*>("README  TXT")), 0x73u);
    // byte_of turns a UTF-16 unit into one byte: a non-ASCII unit becomes '?', and the 0xFFFF
    // padding becomes 0 so lfn_chars stops there.
    EXPECT_EQ(fat::byte_of(0x00E4), static_cast<u64>('?'));
    EXPECT_EQ(fat::byte_of(0xFFFF), 0u);
}

// enter returns a token whose bit 63 marks an entry nested inside one already held on this CPU;
// leave with such a token keeps the lock, and only the outer token's leave releases it.
TEST(FatFrame, BracketNestsOnOneCpuAndNodeIdsBeyondTheTableReadAsEmpty) {
    fake::Kdata k;
    Kd kd = k.kd();
    u64 outer = fat::enter(kd);
    u64 inner = fat::enter(kd);
    EXPECT_NE(inner & (1ull << 63), 0u);
    EXPECT_EQ(outer & (1ull << 63), 0u);
    fat::leave(kd, inner);
    EXPECT_TRUE(fslock::taken(kd));  // the inner leave keeps the lock
    fat::leave(kd, outer);
    EXPECT_FALSE(fslock::taken(kd));

    // Ids 0 and 17 lie outside the node table, so their fields read as 0, and a write to id 0 is
    // expected to do nothing harmful.
    EXPECT_EQ(fat::nget(kd, 0, fat::nf::attr), 0u);
    EXPECT_EQ(fat::nget(kd, 17, fat::nf::size), 0u);
    fat::nset(kd, 0, fat::nf::size, 5);
    // ops fills the VFS's record for FAT: a mask with nine low bits set, the 4-byte tag "fat" with
    // its terminator, and the truncate entry pointing at f_trunc.
    vfs::Ops rec;
    fat::ops(rec);
    EXPECT_EQ(rec.mask, 0x1ffu);
    EXPECT_EQ(std::string(rec.tag, 4), std::string("fat\0", 4));
    EXPECT_EQ(rec.trunc, &fat::f_trunc);
}

// DOS stamps pack the fake CMOS clock: date is (year - 1980) << 9 | month << 5 | day, here
// 2026-12-13; time is hour << 11 | minute << 5 | seconds / 2, so 15 means 30 seconds.
TEST(FatFrame, DosStampsFromTheClock) {
    fake::Kdata k;
    fat_world::set_clock();
    EXPECT_EQ(fat::fat_date(k.kd()), (46u << 9) | (12u << 5) | 13u);
    EXPECT_EQ(fat::fat_time(k.kd()), (10u << 11) | (20u << 5) | 15u);
    // CMOS register 0x08 holds the month; an impossible month makes fat_date fall back to 0x21,
    // which is 1 << 5 | 1, the first of January 1980. Hour 24 in register 0x04 likewise gives time
    // 0.
    fake::m().cmos.regs[0x08] = 13;  // no such month
    EXPECT_EQ(fat::fat_date(k.kd()), 0x21u);
    fake::m().cmos.regs[0x04] = 24;
    EXPECT_EQ(fat::fat_time(k.kd()), 0u);
    // The fake machine's clock is global, so it is reset for the tests that follow.
    fake::reset();
}

// ---- Probe -----------------------------------------------------------------

struct FatProbe : World {};

// Each case spoils one field of a good mkfs.fat boot sector, and the probe must refuse with its
// numbered reason, leaving the slot unused. Setting byte 12 to 4 makes 1024 bytes a sector; spc 0
// is refused; nonzero root entries (bytes 17-18) and a 16-bit FAT size (byte 22) mark FAT16; root
// cluster 1 is below the first data cluster 2.
TEST_F(FatProbe, RefusesWithItsReason) {
    make();
    load();
    std::vector<u8> good = img;
    struct Case {
        const char* what;
        void (*spoil)(std::vector<u8>&);
        const char* line;
    } cases[] = {
        {"blank", [](std::vector<u8>& v) { std::fill(v.begin(), v.begin() + 512, 0); }, "fat: not fat32 (1\n"},
        {"bps", [](std::vector<u8>& v) { v[12] = 4; }, "fat: not fat32 (2\n"},
        {"spc", [](std::vector<u8>& v) { v[13] = 0; }, "fat: not fat32 (3\n"},
        {"fat16", [](std::vector<u8>& v) { v[17] = 0; v[18] = 2; v[22] = 32; }, "fat: not fat32 (4\n"},
        {"root", [](std::vector<u8>& v) { v[44] = 1; }, "fat: not fat32 (5\n"},
        {"nodata", [](std::vector<u8>& v) {
             // Total sectors become 32 plus two FATs' worth, so the count of data sectors comes to
             // nothing and the probe gives reason 6.
             u64 meta = 32 + 2 * le32(v, 36);
             for (int i = 0; i < 4; ++i) v[32 + i] = static_cast<u8>(meta >> (8 * i) & 0xFF);
         }, "fat: not fat32 (6\n"},
    };
    for (const Case& c : cases) {
        img = good;
        c.spoil(img);
        // sent() gathers the kernel's console output; clearing it lets each case compare only its
        // own refusal line.
        sent().clear();
        EXPECT_EQ(mount(), 0u) << c.what;
        EXPECT_EQ(sent(), c.line) << c.what;
        EXPECT_EQ(fat::sb(kd, 1).used, 0u) << c.what;
    }
    // A real FAT16 volume from mkfs.fat.
    ASSERT_EQ(sh("rm -f $IMG && mkfs.fat -F 16 -C $IMG 16000 >/dev/null"), 0);
    load();
    sent().clear();
    EXPECT_EQ(mount(), 0u);
    EXPECT_EQ(sent(), "fat: not fat32 (4\n");
}

// With one sector a cluster, the data clusters are total sectors minus reserved sectors minus all
// FAT copies, read straight from the boot sector; the mount's log line and State must agree with
// that number.
TEST_F(FatProbe, AcceptsMkfsVolumesAndLoadsFsinfo) {
    make(34000, 1);
    load();
    u64 reserved = fat::le16(reinterpret_cast<u64>(img.data() + 14)), fats = img[16], fsz = le32(img, 36);
    u64 total = le32(img, 32);
    u64 clusters = total - reserved - fats * fsz;
    u64 root = mount();
    EXPECT_NE(root, 0u);
    EXPECT_EQ(sent(), "fat: spc=1 clusters=" + std::to_string(clusters) + " root=2\n");
    fat::State& s = fat::sb(kd, 1);
    EXPECT_EQ(s.used, 1u);
    EXPECT_EQ(s.fat_start, reserved);
    EXPECT_EQ(s.data_start, reserved + fats * fsz);
    // mkfs.fat writes a valid free count: the root's cluster is the only one taken.
    EXPECT_EQ(s.free_known, 1u);
    EXPECT_EQ(s.free, clusters - 1);
    // The root answers as a directory with mode 0755 and a block size of one 512-byte cluster.
    EXPECT_EQ(fat::f_attr(kd, 1, root, vfs::attr::type), vfs::N_DIR);
    EXPECT_EQ(fat::f_attr(kd, 1, root, vfs::attr::mode), 0755u);
    EXPECT_EQ(fat::f_attr(kd, 1, root, vfs::attr::blksize), 512u);
}

// sfdisk puts a DOS partition at sector 2048 (1 MiB), mkfs.fat formats inside it, and mtools
// reaches it through the @@1M offset. The mount is given 2048 as its first sector, and fat_start
// must come out absolute: 2048 plus the reserved count read from the partition's own boot sector.
TEST_F(FatProbe, FindsTheVolumeInsideAPartition) {
    ASSERT_EQ(sh("truncate -s 40M $IMG && printf 'label: dos\\nstart=2048, type=c\\n' | sfdisk -q --no-reread "
                 "--no-tell-kernel $IMG && mkfs.fat -F 32 --offset 2048 $IMG >/dev/null && echo inside > f && "
                 "mcopy -i $IMG@@1M f ::/inside.txt"),
              0);
    load();
    ASSERT_NE(mount(1, 2048), 0u);
    EXPECT_EQ(read(look("inside.txt")), "inside\n");
    EXPECT_EQ(fat::sb(kd, 1).fat_start, 2048u + fat::le16(reinterpret_cast<u64>(img.data() + 2048 * 512 + 14)));
}

// ---- Reading what mtools wrote -----------------------------------------------------

struct FatRead : World {};

// The 300000-byte file spans hundreds of clusters, the 70-character name exceeds what the kernel
// keeps, and mlabel adds a volume-label entry that listings must skip.
TEST_F(FatRead, LongNamesDeepTreesAndFilesOfManyClusters) {
    make();
    const std::string big = pattern(300000, 1);
    {
        std::ofstream(dir + "/big.bin", std::ios::binary) << big;
        std::ofstream(dir + "/small.txt") << "hello fat\n";
    }
    std::string name70(70, 'q');
    ASSERT_EQ(sh("mcopy -i $IMG big.bin ::/Big.Binary.File && mcopy -i $IMG small.txt ::/README.TXT && "
                 "mcopy -i $IMG small.txt '::/A file with a rather long name.txt' && "
                 "mmd -i $IMG ::/d1 ::/d1/d2 ::/d1/d2/d3 ::/d1/d2/d3/d4 ::/d1/d2/d3/d4/Deepest && "
                 "mcopy -i $IMG small.txt ::/d1/d2/d3/d4/Deepest/leaf.txt && "
                 "mcopy -i $IMG small.txt ::/" + name70 + " && mlabel -i $IMG ::VESKLABEL"),
              0);
    load();
    u64 root = mount();
    ASSERT_NE(root, 0u);
    // Lookups fold case, so the lower-case path finds "Big.Binary.File".
    u64 b = look("/big.binary.file");
    ASSERT_NE(b, 0u);
    EXPECT_EQ(fat::f_attr(kd, slot, b, vfs::attr::size), big.size());
    EXPECT_EQ(read(b), big);
    // Pieces across sector and cluster boundaries.
    std::string piece(1000, '\0');
    EXPECT_EQ(fat::f_read(kd, slot, b, 12345, reinterpret_cast<u64>(piece.data()), 1000), 1000u);
    EXPECT_EQ(piece, big.substr(12345, 1000));
    // A read that starts 10 bytes from the end returns just those 10; one starting at the end
    // returns 0.
    EXPECT_EQ(fat::f_read(kd, slot, b, big.size() - 10, reinterpret_cast<u64>(piece.data()), 100), 10u);
    EXPECT_EQ(fat::f_read(kd, slot, b, big.size(), reinterpret_cast<u64>(piece.data()), 100), 0u);

    EXPECT_EQ(read(look("A FILE WITH A RATHER LONG NAME.TXT")), "hello fat\n");
    // Runs of slashes are skipped anywhere in the path. A "." segment resolves inside Deepest,
    // while "./README.TXT" from the root finds nothing.
    u64 leaf = look("//d1/d2///d3/d4/deepest/leaf.txt");
    EXPECT_EQ(read(leaf), "hello fat\n");
    EXPECT_EQ(look("d1/d2/d3/d4/Deepest/./leaf.txt"), leaf);
    EXPECT_EQ(look("./README.TXT"), 0u);
    // A file used as a directory ends the lookup with no node.
    EXPECT_EQ(look("README.TXT/x"), 0u);
    // A 70-character name is kept to its first 63.
    EXPECT_NE(look(name70.substr(0, 63)), 0u);
    EXPECT_EQ(look(name70), 0u);

    // The listing keeps directory order, with "." and ".." first, and shows the long name cut to
    // 63 characters.
    std::vector<std::string> want = {".", "..", "Big.Binary.File", "README.TXT", "A file with a rather long name.txt",
                                     "d1", name70.substr(0, 63)};
    EXPECT_EQ(list(root), want);  // the label is neither listed nor counted
    u64 d4 = look("d1/d2/d3/d4");
    EXPECT_EQ(list(d4), (std::vector<std::string>{".", "..", "Deepest"}));
}

// Entries are written by hand into the root directory's first sector, at data_start sectors, each
// 32 bytes; lfn writes a single last long-name part with checksum 0x11.
TEST_F(FatRead, OrphanLongNamesLabelsCaseFlagsAndTheEndMark) {
    make();
    load();
    ASSERT_NE(mount(), 0u);
    u64 root_sector = fat::sb(kd, slot).data_start * 512;
    u8* d = img.data() + root_sector;
    auto lfn = [&](u64 e, const char* name) {
        fat::lfn_put(kd, reinterpret_cast<u64>(d + e * 32), name, std::string(name).size(), 1, true, 0x11);
    };
    auto short_entry = [&](u64 e, const char* eleven, u8 attr, u8 flags) {
        std::memcpy(d + e * 32, eleven, 11);
        d[e * 32 + 11] = attr;
        d[e * 32 + 12] = flags;
    };
    lfn(0, "orphan name");
    short_entry(1, "GONE    TXT", fat::A_ARCHIVE, 0);
    // Byte 32 is the first byte of entry 1; 0xE5 marks that short entry deleted, and the long-name
    // part before it is dropped with it.
    d[32] = 0xE5;  // deleted: the orphan's name goes with it
    short_entry(2, "PLAIN   TXT", fat::A_ARCHIVE, 0);
    lfn(3, "borrowed");  // the checksum is not tested
    short_entry(4, "OTHER   TXT", fat::A_ARCHIVE, 0);
    short_entry(5, "LABEL      ", fat::A_LABEL, 0);
    short_entry(6, "MIXED   TXT", fat::A_ARCHIVE, 0x18);
    short_entry(8, "HIDDEN  TXT", fat::A_ARCHIVE, 0);  // after the end mark in entry 7
    // "borrowed" attaches to OTHER TXT although its checksum is wrong, so OTHER is listed only by
    // the long name; the label is skipped; the 0x18 flags show MIXED in lower case; entry 7 is
    // still zero, so the scan ends there and HIDDEN is never seen.
    EXPECT_EQ(list(look("")), (std::vector<std::string>{".", "..", "PLAIN.TXT", "borrowed", "mixed.txt"}));
    EXPECT_EQ(look("hidden.txt"), 0u);
    EXPECT_NE(look("BORROWED"), 0u);
    EXPECT_EQ(look("other.txt"), 0u);
}

// The FSInfo sector number sits at boot-sector offset 48; at +488 it keeps the free count and at
// +492 the next-free hint. Planting 5 and 3 shows the mount takes both as they are.
TEST_F(FatRead, AllocationStartsAtTheHintAndWraps) {
    make();
    load();
    u64 info = fat::le16(reinterpret_cast<u64>(img.data() + 48)) * 512;
    fat::put32(reinterpret_cast<u64>(img.data() + info + 488), 5);
    fat::put32(reinterpret_cast<u64>(img.data() + info + 492), 3);
    ASSERT_NE(mount(), 0u);
    fat::State& s = fat::sb(kd, slot);
    EXPECT_EQ(s.free, 5u);
    EXPECT_EQ(s.hint, 3u);
    // Allocation calls the internals directly, so the lock bracket is taken by hand and left at
    // the end.
    u64 t = fat::enter(kd);
    EXPECT_EQ(fat::clus_alloc(kd, slot), 3u);
    EXPECT_EQ(s.free, 4u);
    // s.count + 1 is the highest cluster number, as numbering starts at 2. After it is taken the
    // search wraps to the lowest free cluster, 4, because 2 holds the root and 3 was just
    // allocated.
    s.hint = s.count + 1;
    EXPECT_EQ(fat::clus_alloc(kd, slot), s.count + 1);
    EXPECT_EQ(fat::clus_alloc(kd, slot), 4u);  // wrapped to the lowest free cluster
    // Growing a chain far beyond its end links cleared clusters.
    u64 c = fat::chain_at(kd, slot, 3, 5, 1);
    EXPECT_NE(c, 0u);
    EXPECT_EQ(fat::dir_sectors(kd, slot, 3), 6u);
    EXPECT_EQ(fat::chain_at(kd, slot, 3, 6, 0), 0u);
    fat::leave(kd, t);
}

// Forty files, with f33 overwritten to hold "33", outnumber the sixteen node records, so records
// are reused as lookups go.
TEST_F(FatRead, NodesNobodyHoldsAreReused) {
    make();
    std::string cmd = "echo x > f";
    for (int i = 0; i < 40; ++i) cmd += " && mcopy -i $IMG f ::/f" + std::to_string(i);
    ASSERT_EQ(sh(cmd + " && echo 33 > g && mcopy -o -i $IMG g ::/f33"), 0);
    load();
    u64 root = mount();
    ASSERT_NE(root, 0u);
    // Far more entries than records: each lookup and the listing find them all.
    for (int i = 0; i < 40; ++i) EXPECT_EQ(read(look("f" + std::to_string(i))), i == 33 ? "33\n" : "x\n") << i;
    std::vector<std::string> names = list(root);
    // 42 names: "." and ".." plus the forty files, with f39 last in directory order.
    EXPECT_EQ(names.size(), 42u);
    EXPECT_EQ(names.back(), "f39");
    // Held records stay: the root (held by the mount) and 15 open files
    // fill the table, so a new node finds no record.
    std::vector<u64> ids;
    // The root, held by the mount, plus 15 held files fill all sixteen records; lookups of held
    // names in another case return their existing ids.
    for (int i = 0; i < 15; ++i) {
        ids.push_back(look("f" + std::to_string(i)));
        fat::node_hold(kd, ids.back());
    }
    EXPECT_EQ(fat::node_refs(kd, root), 1u);
    EXPECT_EQ(look("f20"), 0u);
    for (int i = 0; i < 15; ++i) EXPECT_EQ(look("F" + std::to_string(i)), ids[static_cast<size_t>(i)]);
    // One let go is taken for the next node, which reads as itself.
    fat::node_drop(kd, ids[4]);
    u64 f33 = look("f33");
    EXPECT_EQ(f33, ids[4]);
    EXPECT_EQ(read(f33), "33\n");
    EXPECT_EQ(read(ids[5]), "x\n");
    // A write through a held record lands in its own file.
    EXPECT_EQ(write(ids[3], 0, "three\n"), 6u);
    for (u64 id : ids) fat::node_drop(kd, id);
    EXPECT_EQ(read(look("f3")), "three\n");
    // Id 0 and id 17 lie outside the table; these calls are expected to leave it unchanged.
    fat::node_drop(kd, 0);
    fat::node_hold(kd, 17);
    // A removed entry's record, still held, is not reused nor read through.
    u64 f7 = look("f7");
    fat::node_hold(kd, f7);
    EXPECT_EQ(fat::f_unlink(kd, slot, "f7"), 0u);
    char b[4];
    EXPECT_EQ(fat::f_read(kd, slot, f7, 0, reinterpret_cast<u64>(b), 2), 0u);
    EXPECT_EQ(write(f7, 0, "no"), 0u);
    for (int i = 8; i < 40; ++i) EXPECT_NE(look("f" + std::to_string(i)), f7) << i;
    // A renamed open file keeps its record, which reads and writes the file.
    u64 f9 = look("f9");
    fat::node_hold(kd, f9);
    EXPECT_EQ(fat::f_rename(kd, slot, "f9", "moved nine"), 0u);
    EXPECT_EQ(look("moved nine"), f9);
    EXPECT_EQ(write(f9, 2, "9\n"), 2u);
    EXPECT_EQ(read(look("MOVED NINE")), "x\n9\n");
    fat::node_drop(kd, f9);
    // Once f9's hold is dropped, f7's own is the last, and dropping it frees the record for f8.
    EXPECT_EQ(fat::node_refs(kd, f7), 1u);
    fat::node_drop(kd, f7);
    EXPECT_NE(look("f8"), 0u);
    fat::node_hold(kd, f7);
    // Unmount frees every record of the mount, held or not.
    fat::release(kd, slot);
    EXPECT_EQ(fat::node_refs(kd, f7), 0u);
    EXPECT_EQ(fat::node_refs(kd, root), 0u);
    ASSERT_NE(mount(2), 0u);
    EXPECT_NE(look("f15"), 0u);
}

// ---- Writing, checked by fsck.fat and mtools -------------------------------------

struct FatWrite : World {};

// f_create takes type 1 for a file and 2 for a directory; the 70000-byte file is written in
// 777-byte pieces so writes cross sector and cluster edges.
TEST_F(FatWrite, CreatedFilesAndDirectoriesReadBackWithMtools) {
    make();
    load();
    u64 root = mount();
    ASSERT_NE(root, 0u);
    const std::string big = pattern(70000, 2);
    u64 f = fat::f_create(kd, slot, "readme.txt", 1);
    ASSERT_NE(f, 0u);
    EXPECT_EQ(write(f, 0, "first line\n"), 11u);
    ASSERT_NE(fat::f_create(kd, slot, "Docs", 2), 0u);
    ASSERT_NE(fat::f_create(kd, slot, "Docs/Sub Directory", 2), 0u);
    u64 g = fat::f_create(kd, slot, "/Docs/Sub Directory/A Long File Name.data", 1);
    ASSERT_NE(g, 0u);
    // Written in uneven pieces so they cross sector and cluster edges.
    for (u64 at = 0; at < big.size(); at += 777) {
        std::string part = big.substr(at, 777);
        ASSERT_EQ(write(g, at, part), part.size());
    }
    // Creating a name that exists in another case fails with 0.
    EXPECT_EQ(fat::f_create(kd, slot, "README.TXT", 1), 0u);  // exists, case ignored
    u64 e = fat::f_create(kd, slot, "Docs/empty", 1);
    EXPECT_NE(e, 0u);
    sync_and_save();

    EXPECT_EQ(fsck(), "");
    EXPECT_EQ(out("mtype -i $IMG ::/README.TXT"), "first line\n");
    EXPECT_EQ(out("mtype -i $IMG '::/docs/sub directory/a long file name.data'"), big);
    std::string listing = out("mdir -i $IMG -b -/ ::/");
    for (const char* p : {"::/readme.txt", "::/Docs/", "::/Docs/Sub Directory/", "::/Docs/empty",
                          "::/Docs/Sub Directory/A Long File Name.data"})
        EXPECT_NE(listing.find(std::string(p) + "\n"), std::string::npos) << p << "\n" << listing;
    // The short entries mtools sees behind the long names.
    std::string shorts = out("mdir -i $IMG ::/Docs");
    EXPECT_NE(shorts.find("SUBDIR~1"), std::string::npos) << shorts;
    // The stamp mdir shows is the one the fake clock gives, as in the DOS stamp test.
    EXPECT_NE(shorts.find("2026-12-13  10:20"), std::string::npos) << shorts;  // the clock's stamp
}

// A zero-length write at offset 0 still gives the empty file its first cluster while its size
// stays 0. The write at 5000 then fills the gap with zeros, 5001 bytes over ten 512-byte clusters.
TEST_F(FatWrite, GapsAndEmptyFiles) {
    make(34000, 1);
    load();
    ASSERT_NE(mount(), 0u);
    u64 f = fat::f_create(kd, slot, "gap", 1);
    u64 free0 = fat::sb(kd, slot).free;
    EXPECT_EQ(write(f, 0, ""), 0u);  // allocates the first cluster, size stays 0
    EXPECT_GE(fat::nget(kd, f, fat::nf::first), 2u);
    EXPECT_EQ(fat::sb(kd, slot).free, free0 - 1);
    EXPECT_EQ(fat::f_attr(kd, slot, f, vfs::attr::size), 0u);
    EXPECT_EQ(write(f, 5000, "Z"), 1u);
    EXPECT_EQ(fat::f_attr(kd, slot, f, vfs::attr::size), 5001u);
    std::string want(5000, '\0');
    want += "Z";
    EXPECT_EQ(read(f), want);
    sync_and_save();
    EXPECT_EQ(fsck(), "");
    EXPECT_EQ(out("mtype -i $IMG ::/gap"), want);
}

TEST_F(FatWrite, UnlinkRenameAndTruncate) {
    make();
    ASSERT_EQ(sh("echo keep > k && mmd -i $IMG ::/full ::/empty && mcopy -i $IMG k ::/full/inside && "
                 "mcopy -i $IMG k ::/a.txt && mcopy -i $IMG k ::/b.txt"),
              0);
    load();
    ASSERT_NE(mount(), 0u);
    // Each refusal carries its errno: a non-empty directory, a missing name, and a path ending in
    // ".".
    EXPECT_EQ(fat::f_unlink(kd, slot, "full"), errno_::enotempty);
    EXPECT_EQ(fat::f_unlink(kd, slot, "nothere"), errno_::enoent);
    EXPECT_EQ(fat::f_unlink(kd, slot, "full/."), errno_::einval);
    EXPECT_EQ(fat::f_unlink(kd, slot, "empty"), 0u);
    EXPECT_EQ(look("empty"), 0u);

    // Renaming onto an existing name, even the same file or another case, gives eexist.
    EXPECT_EQ(fat::f_rename(kd, slot, "a.txt", "B.TXT"), errno_::eexist);
    EXPECT_EQ(fat::f_rename(kd, slot, "a.txt", "a.txt"), errno_::eexist);
    EXPECT_EQ(fat::f_rename(kd, slot, "missing", "x"), errno_::enoent);
    EXPECT_EQ(fat::f_rename(kd, slot, "a.txt", "full/A renamed file with a long name"), 0u);
    EXPECT_EQ(look("a.txt"), 0u);
    EXPECT_EQ(read(look("full/a renamed file with a long name")), "keep\n");
    // A directory moves with its contents, and its ".." follows it.
    ASSERT_NE(fat::f_create(kd, slot, "top", 2), 0u);
    EXPECT_EQ(fat::f_rename(kd, slot, "full", "top/full"), 0u);
    EXPECT_EQ(read(look("top/full/inside")), "keep\n");
    // Moving a directory under itself is refused with einval.
    EXPECT_EQ(fat::f_rename(kd, slot, "top", "top/full/loop"), errno_::einval);

    u64 b = look("b.txt");
    u64 free0 = fat::sb(kd, slot).free;
    // "keep\n" already holds one cluster, so 1500 bytes take two more; truncation frees all three,
    // leaving one more free than before the write.
    ASSERT_EQ(write(b, 0, pattern(1500, 3)), 1500u);  // 3 clusters of 512 bytes
    EXPECT_EQ(fat::sb(kd, slot).free, free0 - 2);
    EXPECT_EQ(fat::f_trunc(kd, slot, b), 0u);
    EXPECT_EQ(fat::sb(kd, slot).free, free0 + 1);
    EXPECT_EQ(fat::f_attr(kd, slot, b, vfs::attr::size), 0u);
    EXPECT_EQ(fat::f_trunc(kd, slot, look("top")), errno_::eisdir);
    EXPECT_EQ(fat::f_trunc(kd, slot, 0), errno_::ebadf);
    sync_and_save();
    EXPECT_EQ(fsck(), "");
    EXPECT_EQ(out("mtype -i $IMG ::/top/full/inside"), "keep\n");
    EXPECT_EQ(out("mdir -i $IMG -b -/ ::/ | sort"),
              "::/b.txt\n::/top/\n::/top/full/\n::/top/full/A renamed file with a long name\n::/top/full/inside\n");
}

// Every 63-character name needs six entries (five long-name parts of 13 units and the short
// entry), and a 512-byte cluster holds sixteen 32-byte entries, so twelve names plus "." and ".."
// fill five clusters, with names crossing sector and cluster edges.
TEST_F(FatWrite, DirectoriesGrowAndLongNamesSpanClusters) {
    make();
    load();
    ASSERT_NE(mount(), 0u);
    ASSERT_NE(fat::f_create(kd, slot, "grow", 2), 0u);
    // Six entries a name (five long-name parts and the short entry), sixteen
    // entries a cluster: the names straddle sectors and clusters.
    std::vector<std::string> names;
    for (int i = 0; i < 12; ++i) {
        // "file 0 " is 7 characters and "file 10 " is 8, so the x run is one shorter for two-digit
        // numbers to keep every name at 63.
        std::string n = "file " + std::to_string(i) + " " + std::string(63 - 7 - (i >= 10 ? 1 : 0), 'x');
        ASSERT_EQ(n.size(), 63u);
        names.push_back(n);
        u64 f = fat::f_create(kd, slot, ("grow/" + n).c_str(), 1);
        ASSERT_NE(f, 0u) << n;
        ASSERT_EQ(write(f, 0, n), n.size());
        // Each create leaves a node record taken; releasing and remounting frees all sixteen
        // before the next name.
        fat::release(kd, slot);  // keep the sixteen node ids free
        ASSERT_NE(mount(), 0u);
    }
    // 64 characters is over the 63 kept, so the create is refused.
    EXPECT_EQ(fat::f_create(kd, slot, ("grow/" + std::string(64, 'y')).c_str(), 1), 0u);  // too long
    for (int i = 0; i < 12; i += 2)
        EXPECT_EQ(fat::f_unlink(kd, slot, ("grow/" + names[static_cast<size_t>(i)]).c_str()), 0u) << i;
    // The freed runs are taken again by a new name.
    ASSERT_NE(fat::f_create(kd, slot, "grow/after", 1), 0u);
    sync_and_save();
    EXPECT_EQ(fsck(), "");
    std::string want = "::/grow/\n::/grow/after\n";
    for (int i = 1; i < 12; i += 2) want += "::/grow/" + names[static_cast<size_t>(i)] + "\n";
    // Both sides are sorted with the same C collation, so only the set of paths is compared.
    std::string got = out("mdir -i $IMG -b -/ ::/ | LC_ALL=C sort");
    std::string want_sorted = out("printf '" + want + "' | LC_ALL=C sort");
    EXPECT_EQ(got, want_sorted);
    EXPECT_EQ(out("mtype -i $IMG '::/grow/" + names[5] + "'"), names[5]);
}

// Nine names share the six-character base and extension, taking tails ~1 to ~9; a tenth needs ~10
// and dir_add refuses it with 0.
TEST_F(FatWrite, TenthNumericTailIsRefused) {
    make();
    load();
    ASSERT_NE(mount(), 0u);
    for (int i = 1; i <= 9; ++i) {
        std::string n = "LongFileName" + std::to_string(i) + ".text";
        ASSERT_NE(fat::dir_add(kd, slot, 2, n.c_str(), 0, fat::A_ARCHIVE, 0), 0u) << n;
    }
    EXPECT_EQ(fat::dir_add(kd, slot, 2, "LongFileName10.text", 0, fat::A_ARCHIVE, 0), 0u);
    sync_and_save();
    EXPECT_EQ(fsck(), "");
    std::string shorts = out("mdir -i $IMG ::/");
    EXPECT_NE(shorts.find("LONGFI~9 TEX"), std::string::npos) << shorts;
}

// The write asks for ten clusters more than are free; it stops after the free clusters and the
// size covers only what was written.
TEST_F(FatWrite, FullVolumeKeepsWhatFitted) {
    make(34000, 1);
    load();
    ASSERT_NE(mount(), 0u);
    u64 free = fat::sb(kd, slot).free;
    u64 f = fat::f_create(kd, slot, "filler", 1);
    ASSERT_NE(f, 0u);
    std::string data = pattern((free + 10) * 512, 4);
    u64 n = write(f, 0, data);
    EXPECT_EQ(n, free * 512);
    EXPECT_EQ(fat::f_attr(kd, slot, f, vfs::attr::size), n);
    EXPECT_EQ(fat::sb(kd, slot).free, 0u);
    // With no cluster left, a directory can't be created and a write past the end returns 0
    // without growing the size.
    EXPECT_EQ(fat::f_create(kd, slot, "dir", 2), 0u);
    EXPECT_EQ(write(f, n + 100, "x"), 0u);
    EXPECT_EQ(fat::f_attr(kd, slot, f, vfs::attr::size), n);  // no promise of bytes without clusters
    EXPECT_EQ(fat::sync(kd, slot), 0u);
    save();
    EXPECT_EQ(fsck(), "");
    EXPECT_EQ(read(f), data.substr(0, n));
    std::ofstream(dir + "/want", std::ios::binary) << data.substr(0, n);
    EXPECT_EQ(sh("mtype -i $IMG ::/filler | cmp -s - want"), 0);
}

// The RAM device writes straight into img, so the FSInfo bytes can be read there: the first change
// sets count and hint to 0xFFFFFFFF, and sync writes the real count and a hint of 2.
TEST_F(FatWrite, FsinfoIsInvalidatedByChangesAndRewrittenBySync) {
    make();
    load();
    ASSERT_NE(mount(), 0u);
    u64 info = fat::le16(reinterpret_cast<u64>(img.data() + 48)) * 512;
    u64 free = le32(img, info + 488);
    u64 f = fat::f_create(kd, slot, "x", 1);
    ASSERT_EQ(write(f, 0, "abc"), 3u);
    EXPECT_EQ(le32(img, info + 488), 0xFFFFFFFFu);
    EXPECT_EQ(le32(img, info + 492), 0xFFFFFFFFu);
    EXPECT_EQ(fat::sync(kd, slot), free - 1);
    EXPECT_EQ(le32(img, info + 488), free - 1);
    EXPECT_EQ(le32(img, info + 492), 2u);
    // An unknown count is counted from the first FAT at the next sync.
    fat::sb(kd, slot).free_known = 0;
    EXPECT_EQ(fat::sync(kd, slot), free - 1);
    // Upper four bits of an entry survive a change, in every copy.
    fat::State& s = fat::sb(kd, slot);
    u64 c = fat::nget(kd, f, fat::nf::first);
    // The upper four bits of a FAT32 entry are not part of the cluster number; 0xA0 is set in the
    // top byte of every copy, and fat_set must keep it, giving 0xAFFFFFF8.
    for (u64 i = 0; i < s.nfats; ++i) img[(s.fat_start + i * s.fat_size) * 512 + c * 4 + 3] |= 0xA0;
    ASSERT_EQ(fat::fat_set(kd, slot, c, 0x0FFFFFF8), 1u);
    for (u64 i = 0; i < s.nfats; ++i) EXPECT_EQ(le32(img, (s.fat_start + i * s.fat_size) * 512 + c * 4), 0xAFFFFFF8u);
}

TEST_F(FatWrite, SyncOfTheMountsLeavesACleanVolume) {
    make();
    load();
    ASSERT_NE(mount(), 0u);
    const std::string big = pattern(50000, 8);
    ASSERT_NE(fat::f_create(kd, slot, "dir", 2), 0u);
    for (int i = 1; i <= 30; ++i) {
        u64 f = fat::f_create(kd, slot, ("dir/" + std::to_string(i) + " written file").c_str(), 1);
        ASSERT_NE(f, 0u) << i;
        ASSERT_EQ(write(f, 0, big.substr(0, 1000u * static_cast<u64>(i))), 1000u * static_cast<u64>(i));
    }
    ASSERT_EQ(fat::f_unlink(kd, slot, "dir/7 written file"), 0u);
    // While changed, the free count on disk says unknown.
    u64 info = fat::le16(reinterpret_cast<u64>(img.data() + 48)) * 512;
    EXPECT_EQ(le32(img, info + 488), 0xFFFFFFFFu);
    // The sync call's step, without an unmount.
    vfs::sync_mounts(kd);
    save();
    EXPECT_EQ(fsck(), "");
    fat::State& s = fat::sb(kd, slot);
    u64 free = 0;
    // Counts the free entries of the first FAT, clusters 2 to count + 1, masking each to its low
    // 28 bits; the FSInfo count must equal it.
    for (u64 c = 2; c <= s.count + 1; ++c) free += (le32(img, s.fat_start * 512 + c * 4) & 0x0FFFFFFF) == 0 ? 1 : 0;
    EXPECT_EQ(le32(img, info + 488), free);
    EXPECT_EQ(s.dirty, 0u);
    // File 29 holds 29000 bytes of the pattern.
    std::ofstream(dir + "/want", std::ios::binary) << big.substr(0, 29000);
    EXPECT_EQ(sh("mtype -i $IMG '::/dir/29 written file' | cmp -s - want"), 0) << out("mdir -i $IMG ::/dir");
}

TEST_F(FatWrite, MountedThroughTheVfs) {
    make();
    ASSERT_EQ(sh("echo via vfs > v && mcopy -i $IMG v ::/v.txt"), 0);
    load();
    // The VFS needs a root with a /mnt directory: a second FAT volume is
    // enough, as slot 0 is just another mount to it.
    mnt::init(kd);
    ASSERT_EQ(mnt::alloc(kd, true), 0u);
    mnt::set(kd, 0, mnt::f::kind, vfs::K_FAT);
    mnt::set(kd, 0, mnt::f::dev, blk::DEV_RAM);
    mnt::set(kd, 0, mnt::f::first, 0);
    mnt::set_path(kd, 0, "/");
    u64 r = fat::mount_probe(kd, 0);
    ASSERT_NE(r, 0u);
    mnt::set_root(kd, 0, r);
    ASSERT_NE(vfs::v_create(kd, 0, "/mnt", 2), 0u);
    u64 s = vfs::mount_at(kd, vfs::K_FAT, blk::DEV_RAM, 0, img.size() / 512, "/mnt", 0);
    ASSERT_EQ(s, 1u);
    u64 v = vfs::resolve(kd, "/mnt/v.txt");
    ASSERT_NE(v, 0u);
    char b[16] = {};
    EXPECT_EQ(vfs::v_read(kd, s, v, 0, reinterpret_cast<u64>(b), sizeof b), 8u);
    EXPECT_EQ(std::string(b), "via vfs\n");
    EXPECT_EQ(vfs::umount_index(kd, s), 0u);
    // After the unmount, no node record may still carry tag 2.
    for (u64 id = 1; id <= fat::NODES; ++id) EXPECT_NE(fat::nget(kd, id, fat::nf::tag), 2u) << id;
    // Read-only: the VFS refuses every change before FAT sees it.
    s = vfs::mount_at(kd, vfs::K_FAT, blk::DEV_RAM, 0, img.size() / 512, "/mnt", 1);
    ASSERT_EQ(s, 1u);
    v = vfs::resolve(kd, "/mnt/v.txt");
    EXPECT_EQ(vfs::v_create(kd, s, "/mnt/new", 1), 0u);
    EXPECT_EQ(vfs::v_write(kd, s, v, 0, reinterpret_cast<u64>(b), 1), errno_::neg(errno_::erofs));
    EXPECT_EQ(vfs::v_unlink(kd, s, "/mnt/v.txt"), errno_::erofs);
    EXPECT_EQ(vfs::v_read(kd, s, v, 4, reinterpret_cast<u64>(b), sizeof b), 4u);
}

}  // namespace
