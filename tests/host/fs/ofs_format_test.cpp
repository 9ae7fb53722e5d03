// Format and mount: the geometry of each version, the window boundaries,
// the superblock checks of mount and their log lines.
#include "kernel/arch/cpu.hpp"
#include "kernel/arch/x86_64/smp.hpp"
#include "kernel/block/rootsel.hpp"
#include "tests/host/fake/ata_fake.hpp"
#include "tests/host/fs/ofs_world.hpp"

namespace {

using ofs_world::Disk;

struct Geo {
    u64 version, blocks;
    bool journal;
    u64 bm_blocks, itable, data_start, jstart, total;
};

class Format : public Disk {};

// Each row is formatted on a freshly booted, freshly attached image and then mounted again after a
// reboot, so the layout is read back from the superblock written to the image.
TEST_F(Format, LaysOutEachVersionAsTheTableSays) {
    // Worked from the rows: with 128 inodes, version 2's table is 32 blocks, so data starts at 2 +
    // 32 = 34. Version 3's table is 64 blocks: with three bitmap blocks for 10000 blocks, data
    // starts at 4 + 64 = 68. With the journal, its 522 blocks sit at 68 and data moves to 590.
    const Geo cases[] = {
        {2, 42, false, 1, 2, 34, 0, 42},
        {2, 4096, false, 1, 2, 34, 0, 4096},
        // One bitmap block covers 4096 blocks; a larger window records only those.
        {2, 8192, false, 1, 2, 34, 0, 4096},
        {3, 10000, false, 3, 4, 68, 0, 10000},
        {3, 10000, true, 3, 4, 590, 68, 10000},
        {3, 4096, false, 1, 2, 66, 0, 4096},
        {3, 4097, false, 2, 3, 67, 0, 4097},
    };
    for (const Geo& c : cases) {
        // Labels any failure inside the loop with the row's version, window and journal flag.
        SCOPED_TRACE(testing::Message() << "v" << c.version << " " << c.blocks << (c.journal ? " j" : ""));
        reboot();
        attach(c.blocks);
        // The journal mode has to be set before format_as, since only then is the journal area
        // laid out.
        if (c.journal) mode(mode::jrnlfmt);
        ASSERT_TRUE(fs::format_as(kd, c.version, 128));
        EXPECT_EQ(fs::bm_blocks(kd), c.bm_blocks);
        EXPECT_EQ(fs::itable(kd), c.itable);
        EXPECT_EQ(fs::data_start(kd), c.data_start);
        EXPECT_EQ(fs::journal_start(kd), c.jstart);
        EXPECT_EQ(fs::journal_on(kd), c.journal);
        EXPECT_EQ(sbw(fs::sb::total), c.total);
        EXPECT_EQ(sbw(fs::sb::magic), fs::MAGIC);
        EXPECT_EQ(img[0], 'S');
        EXPECT_EQ(img[7], 'V');
        // The root directory takes one block, on version 3 two: its two
        // 264-byte entries straddle them.
        u64 root_blocks = c.version == 3 ? 2 : 1;
        // Blocks past what the bitmap covers are not counted as free. For v2 with 8192 blocks:
        // min(8192, 1 * 4096) - 34 - 1 = 4061.
        EXPECT_EQ(fs::free_blocks(kd), std::min(c.total, c.bm_blocks * 4096) - c.data_start - root_blocks);
        EXPECT_EQ(fs::used_inodes(kd), 1u);
        expect_clean();
        // A fresh format always mounts again.
        reboot();
        ASSERT_TRUE(fs::mount(kd));
        EXPECT_EQ(fs::version(kd), c.version);
        EXPECT_EQ(fs::journal_on(kd), c.journal);
        // The root directory resolves to inode 1 after the remount.
        EXPECT_EQ(fs::path(kd, "/"), 1u);
    }
}

// The smallest window is the data start plus eight blocks. 41 is refused and 42 = 34 + 8 is
// accepted.
TEST_F(Format, RefusesAWindowBelowDataStartPlusEight) {
    attach(41);
    EXPECT_FALSE(fs::format_as(kd, 2, 128));
    // A refused format leaves every byte of the image zero.
    EXPECT_EQ(std::count(img.begin(), img.end(), 0), static_cast<long>(img.size()));
    attach(42);
    ASSERT_TRUE(fs::format_as(kd, 2, 128));
    // 42 - 34 data start - 1 root block = 7 free blocks.
    EXPECT_EQ(fs::free_blocks(kd), 7u);
    // The root directory took the first data block.
    EXPECT_EQ(fs::inode_get(kd, 1, fs::f::direct), 34u);
    attach(10000);
    mode(mode::jrnlfmt);
    EXPECT_TRUE(fs::format_as(kd, 3, 128));
    // With 596 blocks there is one bitmap block, so itable is 2 and the table ends at 66. The
    // journal ends at 66 + 522 = 588, and 588 + 8 = 596 is the minimum; 595 is one short.
    attach(595);
    EXPECT_FALSE(fs::format_as(kd, 3, 128));
    attach(596);
    EXPECT_TRUE(fs::format_as(kd, 3, 128));
}

// format without a version gives 2. The ofs3fmt mode makes it write version 3, with its 264-byte
// directory entries.
TEST_F(Format, FormatPicksTheVersionFromTheCommandLine) {
    attach(2048);
    ASSERT_TRUE(fs::format(kd));
    EXPECT_EQ(sbw(fs::sb::version), 2u);
    mode(mode::ofs3fmt);
    ASSERT_TRUE(fs::format(kd));
    EXPECT_EQ(sbw(fs::sb::version), 3u);
    EXPECT_EQ(sbw(fs::sb::dirent_size), 264u);
}

TEST_F(Format, MountLogsTheVersionAndBlocks) {
    fresh(3, 10000);
    reboot();
    ASSERT_TRUE(fs::mount(kd));
    // The log line must carry the version and the window size, here 3 and 10000.
    EXPECT_NE(last_log().find("eingehängt, Fassung/Blöcke 3 10000"), std::string::npos) << last_log();
    EXPECT_TRUE(fs::ready(kd));
    // A successful mount also sets the kernel state word that records the volume as mounted.
    EXPECT_EQ(kstate::get(kd, layout::OFS_MOUNTED), 1u);
}

TEST_F(Format, MountRefusesAWrongMagicWithItsLine) {
    // A blank image has a zero magic word, and the log line shows that value.
    attach(100);
    EXPECT_FALSE(fs::mount(kd));
    EXPECT_NE(last_log().find("falsche Kennung im Superblock, 0"), std::string::npos) << last_log();
    EXPECT_FALSE(fs::ready(kd));
    // A RAM device of size zero gives no superblock to read, which is a separate refusal with its
    // own line.
    blk::ram_init(kd, 0, 0);
    EXPECT_FALSE(fs::mount(kd));
    EXPECT_NE(last_log().find("Superblock nicht lesbar, kein Einhängen"), std::string::npos);
}

// One superblock word to overwrite, the value to put there, and whether mount must still succeed
// afterwards.
struct Patch {
    u64 off, value;
    bool mounts;
};

TEST_F(Format, MountChecksEverySuperblockField) {
    // Only version 0 and the two total values are accepted. Every other row must make the mount
    // fail.
    const Patch cases[] = {
        {fs::sb::block_size, 1024, false},
        {fs::sb::version, 4, false},
        {fs::sb::version, 0, true},
        {fs::sb::inode_size, 96, false},
        {fs::sb::inode_size, 384, false},
        {fs::sb::inode_size, 1024, false},
        {fs::sb::dirent_size, 16, false},
        {fs::sb::dirent_size, 600, false},
        {fs::sb::name_len, 20, false},
        {fs::sb::name_len, 258, false},
        {fs::sb::bm_start, 0, false},
        {fs::sb::itable, 1, false},
        {fs::sb::data_start, 5, false},
        {fs::sb::data_start, 2048, false},
        {fs::sb::total, 0, true},
        {fs::sb::total, 1u << 30, true},
        {fs::sb::root, 2, false},
        {fs::sb::root, 0, false},
        {fs::sb::root, 1000, false},
        {fs::sb::bm_blocks, ~0ull, false},
        {fs::sb::inodes, ~0ull, false},
    };
    for (const Patch& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.off << " = " << c.value);
        reboot();
        fresh(3, 2048);
        set_sbw(c.off, c.value);
        reboot();
        // ready must follow the mount result, so a refused mount never leaves the volume usable.
        EXPECT_EQ(fs::mount(kd), c.mounts);
        EXPECT_EQ(fs::ready(kd), c.mounts);
    }
    // Version 0 reads as version 1 (eleven direct pointers); a total of 0 as the window.
    reboot();
    // Version 0 and a total of 0 together on a version-2 image, to see what each is read as.
    fresh(2, 2048);
    set_sbw(fs::sb::version, 0);
    set_sbw(fs::sb::total, 0);
    reboot();
    ASSERT_TRUE(fs::mount(kd));
    EXPECT_EQ(fs::version(kd), 1u);
    EXPECT_EQ(fs::directs(kd), 11u);
    EXPECT_EQ(fs::total_blocks(kd), 2048u);
    // The root inode keeps mode 0755 under the version-1 reading.
    EXPECT_EQ(fs::inode_mode(kd, 1), 0755u);
}

// A layout format never writes is still accepted as long as its numbers agree: 128 inodes of 512
// bytes fill 128 table blocks, so data starts at 2 + 128 = 130.
TEST_F(Format, MountAcceptsOneInodePerBlock) {
    fresh(2, 2048);
    // A hand-made layout: 512-byte inodes, table of 128 blocks, data after it.
    set_sbw(fs::sb::inode_size, 512);
    set_sbw(fs::sb::data_start, 2 + 128);
    reboot();
    // The root inode now sits in block 2 alone; it is still inode 1's data.
    EXPECT_TRUE(fs::mount(kd));
    EXPECT_EQ(fs::inodes_per_block(kd), 1u);
}

// Overwrites the first word of the first table slot, which holds the root inode, with the file
// type. The failed mount must leave the version-2 defaults, not half-applied values from the
// rejected superblock.
TEST_F(Format, RootNotADirectoryRestoresTheDefaults) {
    fresh(3, 10000);
    u64 off = (fs::itable(kd)) * 512;
    *reinterpret_cast<u64*>(img.data() + off) = fs::T_FILE;
    reboot();
    EXPECT_FALSE(fs::mount(kd));
    EXPECT_EQ(fs::inode_count(kd), 128u);
    EXPECT_EQ(fs::data_start(kd), 34u);
    EXPECT_EQ(fs::inode_bytes(kd), 128u);
    EXPECT_EQ(fs::dirent_size(kd), 32u);
}

// Three ways the journal stays off while the mount still succeeds: a length of 100 instead of 522,
// a start of 0, and the nojournal mode.
TEST_F(Format, AJournalAreaThatDoesNotFitLeavesTheJournalOff) {
    fresh(3, 10000, true);
    set_sbw(fs::sb::jlen, 100);
    reboot();
    ASSERT_TRUE(fs::mount(kd));
    EXPECT_FALSE(fs::journal_on(kd));
    set_sbw(fs::sb::jlen, 522);
    set_sbw(fs::sb::jstart, 0);
    reboot();
    ASSERT_TRUE(fs::mount(kd));
    EXPECT_FALSE(fs::journal_on(kd));
    set_sbw(fs::sb::jstart, 68);
    reboot();
    mode(mode::nojournal);
    ASSERT_TRUE(fs::mount(kd));
    EXPECT_FALSE(fs::journal_on(kd));
}

// Before any mount the defaults report version 1; the ofsv2raw mode alone changes that answer to
// 2.
TEST_F(Format, DefaultsHoldBeforeAnyMount) {
    EXPECT_EQ(fs::inode_count(kd), 128u);
    EXPECT_EQ(fs::data_start(kd), 34u);
    EXPECT_EQ(fs::version(kd), 1u);
    EXPECT_FALSE(fs::ready(kd));
    mode(mode::ofsv2raw);
    EXPECT_EQ(fs::version(kd), 2u);
}

// Under ofsv2raw a version-3 disk loses what version 3 adds: files are limited to 2134016 bytes,
// which is 4168 blocks of 512, so block 4168 is the first that cannot be mapped. New inodes also
// get no ctime, and symlinks are refused.
TEST_F(Format, Ofsv2rawMakesAVersionThreeDiskBehaveAsVersionTwo) {
    fresh(3, 10000);
    reboot();
    mode(mode::ofsv2raw);
    ASSERT_TRUE(fs::mount(kd));
    EXPECT_EQ(fs::version(kd), 2u);
    EXPECT_EQ(fs::max_file(kd), 2134016u);
    u64 f = fs::create_path(kd, "/f", fs::T_FILE);
    ASSERT_NE(f, 0u);
    EXPECT_EQ(fs::inode_get(kd, f, fs::f::ctime), 0u);
    EXPECT_EQ(fs::file_block(kd, f, 4168, true), 0u);
    EXPECT_EQ(fs::symlink_path(kd, "/f", "/l"), 0u);
}

// The top bit of the token from enter marks a nested entry on the same CPU. The lock becomes free
// only when the outer token is given back.
TEST_F(Format, LockNestsOnItsCpu) {
    u64 outer = fs::enter(kd);
    EXPECT_EQ(outer >> 63, 0u);
    EXPECT_FALSE(fs::free(kd));
    u64 inner = fs::enter(kd);
    EXPECT_EQ(inner >> 63, 1u);
    fs::leave(kd, inner);
    EXPECT_FALSE(fs::free(kd));
    fs::leave(kd, outer);
    EXPECT_TRUE(fs::free(kd));
}

// CPU 0 and CPU 40 both map to inode 1, and CPU 1 maps to inode 5. race_core reports no mismatched
// reads, with or without the blind flag.
TEST_F(Format, RaceFunctionsReadOneInodePerCpu) {
    fresh(2, 2048);
    EXPECT_EQ(fs::race_ino(kd, 0), 1u);
    EXPECT_EQ(fs::race_ino(kd, 1), 5u);
    EXPECT_EQ(fs::race_ino(kd, 40), 1u);
    EXPECT_EQ(fs::race_soll(kd, 0), fs::T_DIR);
    EXPECT_EQ(fs::race_core(kd, 0, fs::T_DIR, 50, false), 0u);
    EXPECT_EQ(fs::race_core(kd, 0, fs::T_DIR, 50, true), 0u);
}

// The ATA disk is blank at first, so root selection finds nothing. Once it holds the formatted
// image, the same call mounts it and makes ATA0 the device.
TEST_F(Format, RootSelectionMountsAnOfsDisk) {
    fresh(2, 2048);
    fake::ata_disk(0, 2048);
    reboot();
    EXPECT_EQ(rootsel::try_mount_on(kd, blk::DEV_ATA0, 2048), 0u);
    fake::ata().drive[0].disk = img;
    blk::cache_invalidate(kd);  // the disk changed under the read-ahead cache
    EXPECT_EQ(rootsel::try_mount_on(kd, blk::DEV_ATA0, 2048), 1u);
    EXPECT_TRUE(fs::ready(kd));
    EXPECT_EQ(blk::device(kd), blk::DEV_ATA0);
}

}  // namespace

// The SMP stage's inode race on the boot CPU alone: each CPU reads the type
// of its own inode and counts the reads that differ from what it expects.
TEST_F(Format, SmpInodeRaceReportsEachCpusInode) {
    fresh(2, 2048);
    // Only CPU 0 is registered and online, so the report has a single c0 line.
    cpu::register_(kd, 0);
    cpu::set_online(kd, 0, 1);
    struct {
        u64 opts;
        const char* lines;
    } cases[] = {
        {smp::OPT_FSRACE, "smp: fsrace kerne=1  runden=20000  blind=0  fehler=0\nsmp: fsrace   c0  inode=1=0\n"},
        {smp::OPT_FSRACE | smp::OPT_FSBLIND,
         "smp: fsrace kerne=1  runden=20000  blind=1  fehler=0\nsmp: fsrace   c0  inode=1=0\n"},
        {0, ""},
    };
    for (auto& c : cases) {
        // The serial output is cleared for each case, so each comparison sees only that case's
        // lines.
        fake::m().com1.sent.clear();
        smp::sset(kd, smp::S_MODE, c.opts);
        smp::fsrace(kd);
        // With no race option set, fsrace prints nothing.
        EXPECT_EQ(fake::m().com1.sent, c.lines);
    }
    // The expected type that fsrace records is a directory, because the root inode 1 is what CPU 0
    // reads.
    EXPECT_EQ(smp::sget(kd, smp::S_FS_EXPECTED), fs::T_DIR);
}
