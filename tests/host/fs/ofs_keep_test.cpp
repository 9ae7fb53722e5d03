// What the native file system keeps: inodes that open files still name
// after their last name went (however many, across a crash too), and the
// blocks and inodes kept for the host's root.
#include "kernel/arch/cpu.hpp"
#include "kernel/fs/file.hpp"
#include "kernel/ipc/uio.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sync/fslock.hpp"
#include "tests/host/fs/ofs_world.hpp"

namespace {

using ofs_world::Disk;
using ofs_world::pattern;

class Keep : public Disk {
   protected:
    // Files made, filled with their own bytes, opened and unlinked.
    std::vector<u64> orphans(u64 n, u64* entries = nullptr) {
        std::vector<u64> inos;
        for (u64 i = 0; i < n; ++i) {
            std::string p = "/o" + std::to_string(i);
            u64 ino = mk(p.c_str());
            EXPECT_NE(ino, 0u);
            put(ino, 0, pattern(700, i));
            u64 of = file::open_alloc(kd, file::K_OFS_FILE, ino, file::RDWR);
            EXPECT_NE(of, file::NONE);
            if (entries != nullptr) entries[i] = of;
            EXPECT_TRUE(fs::unlink_path(kd, p.c_str()));
            inos.push_back(ino);
        }
        return inos;
    }
    // The image mounted again, the caller a uid-1000 task that may sleep
    // (the scheduler's idle task is another one).
    void remount_as_sleeping_user(u64 blocks) {
        reboot();
        fake::ata_disk(0, blocks);
        fake::ata().drive[0].disk = img;
        blk::use_ata(kd, blocks);
        ASSERT_TRUE(fs::mount(kd));
        run_as(1000);
        cpu::set(kd, cpu::here(kd), cpu::IDLE, 1);
        sched::tset(kd, 1, sched::f::kind, sched::KIND_IDLE);
        sched::tset(kd, 5, sched::f::kind, sched::KIND_PROCESS);
        ASSERT_TRUE(fslock::can_sleep(kd));
    }
    // The task the file system asks about runs as uid.
    void run_as(u64 uid) {
        cpu::set(kd, cpu::here(kd), cpu::CURRENT, 5);
        sched::tset(kd, 5, sched::f::euid, uid);
    }
};

TEST_F(Keep, EveryUnlinkedOpenFileKeepsItsInodeUntilItsLastEntryGoes) {
    fresh(2, 4096);
    file::init(kd);
    u64 inodes = fs::used_inodes(kd);
    u64 of[40];
    std::vector<u64> held = orphans(40, of);
    // New files never get a number still held, nor its blocks.
    for (u64 i = 0; i < 40; ++i) {
        u64 ino = mk(("/n" + std::to_string(i)).c_str());
        ASSERT_NE(ino, 0u);
        for (u64 h : held) ASSERT_NE(ino, h);
        put(ino, 0, pattern(700, 100 + i));
    }
    for (u64 i = 0; i < 40; ++i) {
        EXPECT_EQ(fs::inode_links(kd, held[i]), 0u);
        EXPECT_EQ(get(held[i]), pattern(700, i)) << i;
    }
    for (u64 i = 0; i < 40; ++i) fs::unlink_path(kd, ("/n" + std::to_string(i)).c_str());
    // The image of a machine stopped now shows them as orphans, nothing worse.
    ofsck::Result r = check();
    EXPECT_TRUE(r.clean()) << r.text();
    EXPECT_EQ(r.orphans, 40u);
    // 700 bytes each: two blocks come back with every file.
    u64 blocks = fs::free_blocks(kd);
    for (u64 i = 0; i < 40; ++i) file::open_unref(kd, of[i]);
    EXPECT_EQ(fs::used_inodes(kd), inodes);
    EXPECT_EQ(fs::free_blocks(kd), blocks + 80);
    r = check();
    EXPECT_TRUE(r.clean()) << r.text();
    EXPECT_EQ(r.orphans, 0u);
}

TEST_F(Keep, TwoEntriesOnOneFileAndAStaleCloseFreeNothingTooEarly) {
    fresh(3, 4096);
    file::init(kd);
    u64 f = mk("/f");
    put(f, 0, pattern(900));
    u64 a = file::open_alloc(kd, file::K_OFS_FILE, f, 0), b = file::open_alloc(kd, file::K_OFS_FILE, f, 0);
    ASSERT_TRUE(fs::unlink_path(kd, "/f"));
    file::open_unref(kd, a);
    EXPECT_EQ(get(f), pattern(900));
    file::open_unref(kd, b);
    EXPECT_EQ(fs::inode_type(kd, f), fs::T_FREE);
    // The number goes to a new file; a late word about the old one's
    // entry leaves it alone.
    EXPECT_EQ(mk("/g"), f);
    put(f, 0, "new");
    fs::closed(kd, f);
    EXPECT_EQ(get("/g"), "new");
    expect_clean();
}

TEST_F(Keep, AReservedEntryHoldsTheInodeItIsBoundTo) {
    fresh(3, 4096);
    file::init(kd);
    u64 f = mk("/f");
    put(f, 0, pattern(600));
    u64 of = file::open_reserve(kd, file::RDONLY);
    ASSERT_NE(of, file::NONE);
    // Bound before the walk's lock goes: an unlink then keeps the inode.
    {
        fs::Guard g(kd);
        file::open_bind(kd, of, file::K_OFS_FILE, fs::path(kd, "/f"), 0);
    }
    ASSERT_TRUE(fs::unlink_path(kd, "/f"));
    EXPECT_NE(mk("/g"), f);
    EXPECT_EQ(get(f), pattern(600));
    file::open_unref(kd, of);
    EXPECT_EQ(fs::inode_type(kd, f), fs::T_FREE);
    // An entry given back unbound names nothing.
    u64 spare = file::open_reserve(kd, file::RDONLY);
    file::open_unref(kd, spare);
    EXPECT_FALSE(file::open_used(kd, spare));
    expect_clean();
}

// The machine stops with files and a directory unlinked while open: the
// checker counts them as orphans, the next mount (after the journal's
// replay) frees them, and the checker agrees.
TEST_F(Keep, AMountFreesWhatACrashLeftUnlinkedButOpen) {
    for (bool journal : {false, true}) {
        SCOPED_TRACE(journal);
        reboot();
        fresh(3, 4096, journal);
        file::init(kd);
        u64 blocks = fs::free_blocks(kd), inodes = fs::used_inodes(kd);
        orphans(20);
        u64 d = mk("/d", fs::T_DIR);
        ASSERT_NE(file::open_alloc(kd, file::K_OFS_DIR, d, 0), file::NONE);
        ASSERT_TRUE(fs::unlink_path(kd, "/d"));
        ofsck::Result r = check();
        EXPECT_TRUE(r.clean()) << r.text();
        EXPECT_EQ(r.orphans, 21u);
        reboot();
        ASSERT_TRUE(fs::mount(kd));
        EXPECT_EQ(fs::used_inodes(kd), inodes);
        EXPECT_EQ(fs::free_blocks(kd), blocks);
        r = check();
        EXPECT_TRUE(r.clean()) << r.text();
        EXPECT_EQ(r.orphans, 0u);
    }
}

// A damaged image whose unnamed inode still counts a link stays a problem
// on a volume the kernel marked clean. Marked changed, where a power cut
// leaves such inodes, it is leaked space the next mount frees.
TEST_F(Keep, TheCheckerStillFlagsAnUnnamedInodeWithLinks) {
    fresh(2, 2048);
    u64 f = mk("/f");
    fs::dir_remove(kd, fs::root(kd), "f");
    ASSERT_EQ(fs::inode_links(kd, f), 1u);
    set_sbw(fs::sb::state, 0);
    ofsck::Result r = check();
    EXPECT_FALSE(r.clean());
    EXPECT_TRUE(r.damaged()) << r.text();
    EXPECT_EQ(r.orphans, 0u);
    set_sbw(fs::sb::state, fs::CHANGED);
    r = check();
    EXPECT_FALSE(r.damaged()) << r.text();
    EXPECT_EQ(r.leaked_inodes, std::vector<u64>{f});
    reboot();
    ASSERT_TRUE(fs::mount(kd));
    EXPECT_EQ(fs::inode_type(kd, f), fs::T_FREE);
    EXPECT_TRUE(check().clean()) << check().text();
}

TEST_F(Keep, OtherUsersLeaveTheReserveToTheHostsRoot) {
    fresh(2, 2048);
    u64 keep_b = fs::reserved_blocks(kd), keep_i = fs::reserved_inodes(kd);
    EXPECT_GT(keep_b, 0u);
    EXPECT_GT(keep_i, 0u);
    run_as(1000);
    // Names until refused: the reserved inodes stay free.
    u64 made = 0;
    while (mk(("/u" + std::to_string(made)).c_str()) != 0) ++made;
    EXPECT_EQ(fs::inode_count(kd) - fs::used_inodes(kd), keep_i);
    // Blocks until refused, one at a time and in runs.
    u64 f = mk("/big");
    EXPECT_EQ(f, 0u);
    fs::unlink_path(kd, "/u0");
    f = mk("/big");
    ASSERT_NE(f, 0u);
    std::string chunk = pattern(4096);
    u64 off = 0;
    while (put(f, off, chunk) == chunk.size()) off += chunk.size();
    while (put(f, off, "x") == 1) ++off;
    EXPECT_EQ(fs::free_blocks(kd), keep_b);
    EXPECT_EQ(fs::block_alloc(kd), 0u);
    // The host's root goes on; so does the kernel for a task that is not root.
    run_as(0);
    u64 r = mk("/root-file");
    ASSERT_NE(r, 0u);
    EXPECT_EQ(put(r, 0, pattern(2000)), 2000u);
    run_as(1000);
    EXPECT_EQ(mk("/user-again"), 0u);
    {
        fs::AsKernel k(kd);
        u64 report = mk("/report");
        ASSERT_NE(report, 0u);
        EXPECT_EQ(put(report, 0, pattern(1500)), 1500u);
    }
    EXPECT_EQ(fs::block_alloc(kd), 0u);
    // Giving back makes room for the user again.
    ASSERT_TRUE(fs::unlink_path(kd, "/big"));
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(fs::unlink_path(kd, ("/u" + std::to_string(i)).c_str()));
    EXPECT_NE(mk("/user-again"), 0u);
    EXPECT_EQ(put("/user-again", pattern(3000)), 3000u);
    expect_clean();
}

// The counts the reserve is judged by are made again by a new mount.
TEST_F(Keep, TheReserveHoldsAcrossARemount) {
    fresh(3, 4096, true);
    run_as(1000);
    u64 f = mk("/big");
    ASSERT_NE(f, 0u);
    std::string chunk = pattern(8192);
    u64 off = 0;
    while (put(f, off, chunk) == chunk.size()) off += chunk.size();
    while (put(f, off, "x") == 1) ++off;
    u64 keep_b = fs::reserved_blocks(kd);
    EXPECT_EQ(fs::free_blocks(kd), keep_b);
    reboot();
    ASSERT_TRUE(fs::mount(kd));
    run_as(1000);
    EXPECT_EQ(fs::block_alloc(kd), 0u);
    run_as(0);
    EXPECT_NE(fs::block_alloc(kd), 0u);
}

}  // namespace

// The first new name after a mount on a volume whose low inodes are all in
// use: the search for a free inode, and for a user the count of free inodes
// and blocks, go in holds of a few disk reads each, not one long stretch.
TEST_F(Keep, TheFirstNewNameAfterAMountReadsAFewBlocksPerHold) {
    constexpr u64 BLOCKS = 8192, INODES = 4096, USED = 2400;
    for (u64 uid : {0ull, 1000ull}) {
        SCOPED_TRACE(uid);
        attach(BLOCKS);
        ASSERT_TRUE(fs::format_as(kd, 3, INODES));
        ASSERT_NE(mk("/d", fs::T_DIR), 0u);
        for (u64 i = 0; i < USED; ++i) ASSERT_NE(mk(("/d/f" + std::to_string(i)).c_str()), 0u);
        u64 free_before = fs::inode_count(kd) - fs::used_inodes(kd);
        reboot();
        fake::ata_disk(0, BLOCKS);
        fake::ata().drive[0].disk = img;
        blk::use_ata(kd, BLOCKS);
        ASSERT_TRUE(fs::mount(kd));
        run_as(uid);
        fake::m().irq = true;
        fake::m().off_reads = fake::m().off_reads_max = 0;
        u64 reads_before = fake::ata().commands.size();
        u64 ino = mk("/new");
        ASSERT_NE(ino, 0u);
        // The table was read, but never more than two steps' worth with
        // interrupts off (a step's blocks, the bitmap and the act).
        EXPECT_GT(fake::ata().commands.size() - reads_before, USED / fs::inodes_per_block(kd) / 8);
        EXPECT_LE(fake::m().off_reads_max, 2 * fs::STEP_BLOCKS);
        // It is the lowest free inode, and the free inodes were counted
        // right: a user is refused exactly at the reserve.
        EXPECT_EQ(ino, USED + 3);
        EXPECT_EQ(fs::inode_count(kd) - fs::used_inodes(kd), free_before - 1);
        if (uid != 0) {
            u64 made = 0;
            while (mk(("/u" + std::to_string(made)).c_str()) != 0) ++made;
            EXPECT_EQ(fs::inode_count(kd) - fs::used_inodes(kd), fs::reserved_inodes(kd));
        }
        fake::m().irq = false;
        img = fake::ata().drive[0].disk;
        expect_clean();
        reboot();
    }
}

// A free inode before a long run of used ones, taken again: the next new
// name's search passes the run without reading its table blocks again, on
// the volume as made and as mounted, and still takes the lowest free inode.
TEST_F(Keep, AFreedInodeRemadeBeforeALongRunLeavesTheNextSearchAFewReads) {
    constexpr u64 BLOCKS = 8192, INODES = 4096, USED = 2400;
    for (bool remount : {false, true}) {
        SCOPED_TRACE(remount);
        // A disk whose reads are counted, through its small read cache.
        attach(BLOCKS);
        fake::ata_disk(0, BLOCKS);
        blk::use_ata(kd, BLOCKS);
        ASSERT_TRUE(fs::format_as(kd, 3, INODES));
        ASSERT_NE(mk("/d", fs::T_DIR), 0u);
        u64 first = mk("/d/f0");
        ASSERT_NE(first, 0u);
        for (u64 i = 1; i < USED; ++i) ASSERT_NE(mk(("/d/f" + std::to_string(i)).c_str()), 0u);
        if (remount) {
            img = fake::ata().drive[0].disk;
            reboot();
            fake::ata_disk(0, BLOCKS);
            fake::ata().drive[0].disk = img;
            blk::use_ata(kd, BLOCKS);
            ASSERT_TRUE(fs::mount(kd));
        }
        u64 warm = mk("/warm");
        ASSERT_EQ(warm, USED + 3);
        ASSERT_TRUE(fs::unlink_path(kd, "/d/f0"));
        ASSERT_EQ(mk("/again"), first);
        u64 before = blk::device_reads(kd);
        fs::ready_to_make(kd);
        EXPECT_LE(blk::device_reads(kd) - before, 2u);
        // Nothing below it was passed: the lowest free inode comes next.
        EXPECT_EQ(mk("/next"), warm + 1);
        ASSERT_TRUE(fs::unlink_path(kd, "/d/f7"));
        EXPECT_EQ(mk("/seven"), first + 7);
        EXPECT_EQ(mk("/then"), warm + 2);
        img = fake::ata().drive[0].disk;
        expect_clean();
        reboot();
    }
}

// The same on a volume of 40,000 inodes of 256 bytes (two a table block):
// the map reaches to the table's end, so a run of used inodes far into it
// is passed without reading it again either.
TEST_F(Keep, TheFreeInodeMapReachesTheEndOfALargeTable) {
    constexpr u64 BLOCKS = 32768, INODES = 40000, FREE = 36001, RUN_END = 39000;
    attach(BLOCKS);
    fake::ata_disk(0, BLOCKS);
    blk::use_ata(kd, BLOCKS);
    ASSERT_TRUE(fs::format_as(kd, 3, INODES));
    ASSERT_EQ(fs::inodes_per_block(kd), 2u);
    // Used inodes up to RUN_END, but for one.
    for (u64 i = 2; i <= RUN_END; ++i)
        if (i != FREE) ASSERT_TRUE(fs::inode_init(kd, i, fs::T_FILE)) << i;
    ASSERT_EQ(mk("/a"), FREE);
    ASSERT_TRUE(fs::unlink_path(kd, "/a"));
    ASSERT_EQ(mk("/b"), FREE);
    u64 before = blk::device_reads(kd);
    fs::ready_to_make(kd);
    EXPECT_LE(blk::device_reads(kd) - before, 2u);
    EXPECT_EQ(mk("/c"), RUN_END + 1);
}

// The same search from a call, which runs with interrupts off: between
// its holds they come on, so no stretch with them off reads more than a
// couple of steps' worth.
TEST_F(Keep, TheFirstNewNameAfterAMountLetsInterruptsInBetweenItsHolds) {
    constexpr u64 BLOCKS = 8192, INODES = 4096, USED = 2400;
    attach(BLOCKS);
    ASSERT_TRUE(fs::format_as(kd, 3, INODES));
    ASSERT_NE(mk("/d", fs::T_DIR), 0u);
    for (u64 i = 0; i < USED; ++i) ASSERT_NE(mk(("/d/f" + std::to_string(i)).c_str()), 0u);
    remount_as_sleeping_user(BLOCKS);
    fake::m().irq = false;
    fake::m().off_reads = fake::m().off_reads_max = 0;
    u64 reads_before = fake::ata().commands.size();
    ASSERT_NE(mk("/new"), 0u);
    EXPECT_GT(fake::ata().commands.size() - reads_before, USED / fs::inodes_per_block(kd) / 8);
    EXPECT_LE(fake::m().off_reads_max, 2 * fs::STEP_BLOCKS);
    cpu::set(kd, cpu::here(kd), cpu::IDLE, 0);
    img = fake::ata().drive[0].disk;
    expect_clean();
}

// A user's sysinfo of the free blocks and the used inodes after a mount:
// the counts come in steps of a few blocks with interrupts on between
// them, and they are what a count of the whole volume finds, after a new
// name and a write too.
TEST_F(Keep, ASysinfoCountAfterAMountReadsAFewBlocksPerHold) {
    constexpr u64 BLOCKS = 8192, INODES = 4096, USED = 2400;
    attach(BLOCKS);
    ASSERT_TRUE(fs::format_as(kd, 3, INODES));
    ASSERT_NE(mk("/d", fs::T_DIR), 0u);
    for (u64 i = 0; i < USED; ++i) ASSERT_NE(mk(("/d/f" + std::to_string(i)).c_str()), 0u);
    remount_as_sleeping_user(BLOCKS);
    fake::m().irq = false;
    fake::m().off_reads = fake::m().off_reads_max = 0;
    u64 used = uio::sysinfo(kd, 7), free = uio::sysinfo(kd, 5);
    EXPECT_LE(fake::m().off_reads_max, 2 * fs::STEP_BLOCKS);
    fake::m().irq = true;
    EXPECT_EQ(used, fs::used_inodes(kd));
    EXPECT_EQ(free, fs::free_blocks(kd));
    ASSERT_NE(mk("/new"), 0u);
    ASSERT_EQ(put("/new", std::string(3000, 'x')), 3000u);
    EXPECT_EQ(uio::sysinfo(kd, 7), fs::used_inodes(kd));
    EXPECT_EQ(uio::sysinfo(kd, 5), fs::free_blocks(kd));
    cpu::set(kd, cpu::here(kd), cpu::IDLE, 0);
}

// The mount looks at every inode for orphans in steps of a few table
// blocks, letting the interrupts in between them. Meanwhile the volume is
// mounted and being checked: reads go on, a change from a caller that
// cannot wait is refused, and another mount is turned away. Once the scan
// is over the volume takes changes again.
TEST_F(Keep, TheMountsOrphanScanReadsAFewBlocksPerHold) {
    constexpr u64 BLOCKS = 8192, INODES = 4096, USED = 2400;
    attach(BLOCKS);
    mode(mode::jrnlfmt);
    ASSERT_TRUE(fs::format_as(kd, 3, INODES));
    ASSERT_NE(mk("/d", fs::T_DIR), 0u);
    for (u64 i = 0; i < USED; ++i) ASSERT_NE(mk(("/d/f" + std::to_string(i)).c_str()), 0u);
    ASSERT_EQ(put("/d/f7", "seven"), 5u);
    const u64 seven = fs::path(kd, "/d/f7");
    reboot();
    fake::ata_disk(0, BLOCKS);
    fake::ata().drive[0].disk = img;
    blk::use_ata(kd, BLOCKS);
    run_as(0);
    cpu::set(kd, cpu::here(kd), cpu::IDLE, 1);
    sched::tset(kd, 1, sched::f::kind, sched::KIND_IDLE);
    sched::tset(kd, 5, sched::f::kind, sched::KIND_PROCESS);
    ASSERT_TRUE(fslock::can_sleep(kd));
    u64 pauses = 0;
    bool seen_right = true;
    std::function<void()> between = [&] {
        ++pauses;
        seen_right = seen_right && fs::ready(kd) && fs::checking(kd) && fs::path(kd, "/d/f7") == seven &&
                     get(seven) == "seven";
        // A caller that cannot wait.
        cpu::set(kd, cpu::here(kd), cpu::NO_SWITCH, 1);
        seen_right = seen_right && mk("/late") == 0 && !fs::mount(kd);
        cpu::set(kd, cpu::here(kd), cpu::NO_SWITCH, 0);
        fake::m().on_irq_on = between;
    };
    fake::m().on_irq_on = between;
    fake::m().irq = false;
    fake::m().off_reads = fake::m().off_reads_max = 0;
    ASSERT_TRUE(fs::mount(kd));
    fake::m().on_irq_on = nullptr;
    EXPECT_LE(fake::m().off_reads_max, fs::STEP_BLOCKS + 4);
    EXPECT_GE(pauses, USED / fs::inodes_per_block(kd) / fs::STEP_BLOCKS);
    EXPECT_TRUE(seen_right);
    EXPECT_TRUE(fs::journal_on(kd)) << "the mount turned away switched the journal off";
    EXPECT_FALSE(fs::checking(kd));
    EXPECT_EQ(fs::path(kd, "/late"), 0u);
    EXPECT_EQ(mk("/now"), USED + 3);
    cpu::set(kd, cpu::here(kd), cpu::IDLE, 0);
    img = fake::ata().drive[0].disk;
    expect_clean();
}

// A process ends holding files whose names went (a holder killed in its
// sleep): their inodes go with its descriptors, each close in a step of
// its own with interrupts on between them, so no stretch with them off
// writes all of the files' freeing, with or without the journal.
TEST_F(Keep, AnEndingHoldersClosesWriteAFewBlocksPerStretch) {
    constexpr u64 BLOCKS = 4096, HELD = 12;
    for (bool journal : {false, true}) {
        SCOPED_TRACE(journal);
        reboot();
        fresh(3, BLOCKS, journal);
        remount_as_sleeping_user(BLOCKS);
        file::init(kd);
        u64 inodes = fs::used_inodes(kd);
        u64 of[HELD];
        std::vector<u64> held = orphans(HELD, of);
        for (u64 i = 0; i < HELD; ++i) ASSERT_TRUE(file::fd_set(kd, 5, file::FIRST_DYNAMIC + i, of[i]));
        fake::m().irq = false;
        fake::m().off_writes = fake::m().off_writes_max = 0;
        u64 commands = fake::ata().commands.size();
        file::close_all(kd, 5);
        u64 writes = 0;
        for (u64 i = commands; i < fake::ata().commands.size(); ++i) {
            u8 c = fake::ata().commands[i].cmd;
            writes += c == 0x30 || c == 0xCA || c == 0xE7;
        }
        EXPECT_GT(writes, 2 * fs::STEP_BLOCKS);
        EXPECT_LE(fake::m().off_writes_max, 2 * fs::STEP_BLOCKS);
        EXPECT_EQ(fs::used_inodes(kd), inodes);
        for (u64 h : held) EXPECT_EQ(fs::inode_type(kd, h), fs::T_FREE);
        cpu::set(kd, cpu::here(kd), cpu::IDLE, 0);
        img = fake::ata().drive[0].disk;
        expect_clean();
    }
}
