// The search for a free block on a large volume that is nearly full: the
// bitmap blocks it would pass are looked at before the call's act, a few
// per hold with the interrupts let in between, and a bitmap block found to
// mark nothing free is not read again until a block in it is freed. The
// blocks come out in the order a plain search from the hint gives. What is
// bounded is the blocks the file system reads from the drive in one
// stretch with interrupts off, the ones the drive's read-ahead answers
// too: each stands for a disk read on a volume larger than the test's.
#include <functional>

#include "kernel/arch/cpu.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sync/fslock.hpp"
#include "tests/host/fs/ofs_world.hpp"

namespace {

using ofs_world::Disk;
using ofs_world::pattern;

class Alloc : public Disk {
   protected:
    // 40 bitmap blocks.
    static constexpr u64 MAPS = 40, BLOCKS = MAPS * 4096;

    void mark(u64 b, bool taken) {
        u8& byte = img[fs::bm_start(kd) * 512 + b / 8];
        byte = static_cast<u8>(taken ? byte | 1u << (b % 8) : byte & ~(1u << (b % 8)));
    }
    // A formatted volume with the empty files /f, /g and /h, whose data
    // blocks are all marked taken but the ones in free, mounted on the ATA
    // drive; the caller a process of uid that may sleep.
    void volume(const std::vector<u64>& free, u64 uid) {
        attach(BLOCKS);
        ASSERT_TRUE(fs::format_as(kd, 3, 256));
        ASSERT_EQ(fs::bm_blocks(kd), MAPS);
        for (const char* p : {"/f", "/g", "/h"}) ASSERT_NE(mk(p), 0u);
        // The root directory's blocks stay taken.
        for (u64 b = fs::data_start(kd); b < BLOCKS; ++b) mark(b, true);
        for (u64 b : free) mark(b, false);
        // Marked clean: the mount takes the bitmap as it is.
        set_sbw(fs::sb::state, 0);
        reboot();
        fake::ata_disk(0, BLOCKS);
        fake::ata().drive[0].disk = img;
        blk::use_ata(kd, BLOCKS);
        ASSERT_TRUE(fs::mount(kd));
        cpu::set(kd, cpu::here(kd), cpu::CURRENT, 5);
        sched::tset(kd, 5, sched::f::euid, uid);
        cpu::set(kd, cpu::here(kd), cpu::IDLE, 1);
        sched::tset(kd, 1, sched::f::kind, sched::KIND_IDLE);
        sched::tset(kd, 5, sched::f::kind, sched::KIND_PROCESS);
        ASSERT_TRUE(fslock::can_sleep(kd));
        fake::m().irq = false;
        fake::m().on_irq_on = [this] { pause(); };
        restart();
    }
    void TearDown() override {
        cpu::set(kd, cpu::here(kd), cpu::IDLE, 0);
        fake::m().on_irq_on = nullptr;
    }

    // Blocks read from the drive so far (its read-ahead's answers too).
    u64 reads() { return blk::cache_hits(kd) + blk::cache_misses(kd); }
    // The stretches with interrupts off end where they come on (between
    // two holds of a call); the most blocks read in one of them.
    u64 last = 0, most = 0;
    std::function<void()> at_pause;
    void restart() {
        last = reads();
        most = 0;
    }
    void stretch_end() {
        u64 now = reads();
        most = now - last > most ? now - last : most;
        last = now;
    }
    void pause() {
        stretch_end();
        if (at_pause) at_pause();
        last = reads();
        fake::m().on_irq_on = [this] { pause(); };
    }
    // The most blocks one stretch of the calls since restart read.
    u64 most_in_stretch() {
        stretch_end();
        return most;
    }
    // The blocks a range of [from, to) gives.
    static std::vector<u64> range(u64 from, u64 to) {
        std::vector<u64> v;
        for (u64 b = from; b < to; ++b) v.push_back(b);
        return v;
    }
};

// The first write after the mount, by the host's root and by a user (who
// also needs the free blocks counted), on volumes whose free blocks lie
// at the end, in the middle, scattered with long full stretches between
// them, or nowhere: no stretch with interrupts off reads more than two
// steps' blocks, and the file gets the first free blocks from the start,
// as a plain search finds them.
TEST_F(Alloc, TheFirstWriteOnANearlyFullVolumeReadsAFewBitmapBlocksPerHold) {
    struct Case {
        const char* what;
        std::vector<u64> free;
        u64 uid, bytes;
    };
    const u64 last = BLOCKS - 4096;
    // Two free blocks in a bitmap block here and there: a page's blocks
    // come from four of them.
    std::vector<u64> scattered = {5 * 4096 + 3, 5 * 4096 + 4};
    for (u64 q = 25; q < MAPS; q += 2) {
        scattered.push_back(q * 4096 + q);
        scattered.push_back(q * 4096 + q + 1);
    }
    const Case cases[] = {
        {"a few at the end, root", {BLOCKS - 9, BLOCKS - 5, BLOCKS - 4, BLOCKS - 1}, 0, 1500},
        {"three in the middle, root", {20 * 4096 + 17, 20 * 4096 + 18, 20 * 4096 + 4000, BLOCKS - 1}, 0, 1500},
        {"the last three bitmap blocks' worth, a user", range(last - 2 * 4096, BLOCKS), 1000, 1500},
        {"scattered, a page, root", scattered, 0, 4096},
        {"none, root", {}, 0, 1500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reboot();
        fake::ata_reset();
        volume(c.free, c.uid);
        if (HasFatalFailure()) return;
        std::string bytes = pattern(c.bytes, 3);
        const u64 n = (c.bytes + 511) / 512;
        u64 ino = fs::path(kd, "/f");
        u64 put_in = put(ino, 0, bytes);
        EXPECT_LE(most_in_stretch(), 2 * fs::STEP_BLOCKS);
        if (c.free.size() < n) {
            EXPECT_EQ(put_in, 0u);
            continue;
        }
        ASSERT_EQ(put_in, bytes.size());
        for (u64 k = 0; k < n; ++k) EXPECT_EQ(fs::file_block(kd, ino, k, false), c.free[k]) << k;
        EXPECT_EQ(get(ino), bytes);
        // The next block, further on.
        restart();
        EXPECT_EQ(put("/g", "x"), 1u);
        EXPECT_EQ(fs::file_block(kd, fs::path(kd, "/g"), 0, false), c.free[n]);
        EXPECT_LE(most_in_stretch(), 2 * fs::STEP_BLOCKS);
    }
}

// Every failed write on a full volume goes through the search again: with
// the bitmap blocks known full, it reads none of them. A block freed in one
// of them is found again, first, as the hint moves back to it.
TEST_F(Alloc, AFullVolumeIsSearchedOnceAndAFreedBlockIsFoundAgain) {
    volume({BLOCKS - 1}, 0);
    if (HasFatalFailure()) return;
    u64 f = fs::path(kd, "/f");
    ASSERT_EQ(put(f, 0, "a"), 1u);
    EXPECT_EQ(fs::file_block(kd, f, 0, false), BLOCKS - 1);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        restart();
        u64 before = reads();
        EXPECT_EQ(put(f, 512, "b"), 0u);
        EXPECT_LE(reads() - before, i == 0 ? 2 * fs::STEP_BLOCKS : 6u);
        EXPECT_LE(most_in_stretch(), 2 * fs::STEP_BLOCKS);
    }
    // A block in the seventh bitmap block comes back: the next write takes it.
    const u64 back = 6 * 4096 + 100;
    fs::block_free(kd, back);
    ASSERT_EQ(put(f, 512, "b"), 1u);
    EXPECT_EQ(fs::file_block(kd, f, 1, false), back);
    EXPECT_EQ(put(f, 1024, "c"), 0u);
    EXPECT_EQ(get(f), std::string("a") + std::string(511, '\0') + "b");
}

// The search before the act lets other calls in between its holds. One
// that takes the block it found leaves the act the next one, no block
// handed out twice; one that frees a block before it has that block taken
// first, as the hint moves back to it.
TEST_F(Alloc, ACallBetweenTheHoldsLeavesTheActARightBlock) {
    const std::vector<u64> free = {30 * 4096 + 5, 30 * 4096 + 6, 39 * 4096 + 1, BLOCKS - 2};
    volume(free, 0);
    if (HasFatalFailure()) return;
    fs::ready_to_make(kd);
    EXPECT_EQ(fs::block_alloc(kd), free[0]);
    u64 f = fs::path(kd, "/f");
    ASSERT_EQ(put(f, 0, "a"), 1u);
    EXPECT_EQ(fs::file_block(kd, f, 0, false), free[1]);
    // The next search passes nine full bitmap blocks: at its first pause
    // a block before them comes back.
    const u64 back = 2 * 4096 + 9;
    bool paused = false;
    at_pause = [&] {
        if (!paused) fs::block_free(kd, back);
        paused = true;
    };
    u64 g = fs::path(kd, "/g");
    ASSERT_EQ(put(g, 0, "b"), 1u);
    EXPECT_TRUE(paused);
    EXPECT_EQ(fs::file_block(kd, g, 0, false), back);
    at_pause = nullptr;
    ASSERT_EQ(put("/h", "c"), 1u);
    EXPECT_EQ(fs::file_block(kd, fs::path(kd, "/h"), 0, false), free[2]);
    EXPECT_EQ(fs::free_blocks(kd), 1u);
}

}  // namespace
