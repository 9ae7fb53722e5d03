// Cuts of a file whose pointer tree is mostly holes (512 bytes every
// 32 KiB from 2 MiB on, as a user can make one): every truncate follows
// only the pointers that are there, not every block index up to the old
// size, gives back the blocks past the new end together with the pointer
// blocks that named them, and goes in steps, each of which leaves a volume
// the checker calls clean, also to a crash in between.
#include <array>
#include <cstdlib>
#include <functional>
#include <set>

#include "kernel/block/bcache.hpp"
#include "kernel/arch/cpu.hpp"
#include "kernel/fs/ofsm.hpp"
#include "kernel/sched/sched.hpp"
#include "tests/host/fake/ata_fake.hpp"
#include "tests/host/fake/fake_machine.hpp"
#include "tests/host/fs/ofs_world.hpp"

namespace {

using ofs_world::CacheFrames;
using ofs_world::Disk;
using ofs_world::Rec;
using ofs_world::Recorder;
using ofs_world::pattern;

constexpr u64 START = 2 << 20, STRIDE = 32 << 10;

// The sparse file's bytes below size: a block of pattern at each write.
std::string sparse_body(u64 writes, u64 size) {
    std::string s(size, '\0');
    for (u64 i = 0; i < writes && START + i * STRIDE < size; ++i) {
        std::string w = pattern(512, i + 1);
        u64 at = START + i * STRIDE, n = size - at < 512 ? size - at : 512;
        s.replace(at, n, w.substr(0, n));
    }
    return s;
}

class Cut : public Disk {
   protected:
    void sparse(u64 ino, u64 writes, u64 upto = ~0ull) {
        for (u64 i = 0; i < writes; ++i) {
            u64 at = START + i * STRIDE;
            if (at >= upto) break;
            std::string w = pattern(512, i + 1);
            if (upto - at < w.size()) w.resize(upto - at);
            ASSERT_EQ(put(ino, at, w), w.size());
        }
    }
    u64 views() { return ofsm::counter(kd, ofsm::w::hits) + ofsm::counter(kd, ofsm::w::misses); }
};

TEST_F(Cut, ASparseFileCutFollowsOnlyItsPointersAndGivesBackItsPointerBlocks) {
    constexpr u64 WRITES = 200, OLD = START + (WRITES - 1) * STRIDE + 512;
    enum How { SHRINK, TRUNC, UNLINK };
    const struct {
        const char* name;
        How how;
        u64 size;  // the new size
    } cases[] = {
        {"ftruncate to nothing", SHRINK, 0},
        {"ftruncate into a write", SHRINK, START + 100 * STRIDE + 100},
        {"ftruncate into the holes before the writes", SHRINK, START - 5000},
        {"ftruncate past the first pointer block of a level", SHRINK, START + 64 * STRIDE},
        {"open with O_TRUNC", TRUNC, 0},
        {"the last unlink", UNLINK, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reboot();
        fresh(3, 8000);
        u64 free0 = fs::free_blocks(kd);
        // What the file keeps, as a file written with only that takes it.
        u64 ref = mk("/ref");
        sparse(ref, WRITES, c.size);
        if (c.size != 0) ASSERT_TRUE(fs::shrink_to(kd, ref, c.size));
        u64 kept = free0 - fs::free_blocks(kd);
        ASSERT_TRUE(fs::unlink_path(kd, "/ref"));
        ASSERT_EQ(fs::free_blocks(kd), free0);

        u64 ino = mk("/s");
        sparse(ino, WRITES);
        ASSERT_EQ(fs::inode_size(kd, ino), OLD);
        u64 pointers = free0 - fs::free_blocks(kd) - WRITES;
        u64 v0 = views();
        if (c.how == SHRINK) ASSERT_TRUE(fs::shrink_to(kd, ino, c.size));
        if (c.how == TRUNC) fs::file_truncate(kd, ino);
        if (c.how == UNLINK) ASSERT_TRUE(fs::unlink_path(kd, "/s"));
        // A look at each pointer block and at the inode's fields, where a
        // walk of every index up to the old size looks tens of thousands
        // of times.
        EXPECT_LE(views() - v0, 2 * pointers + 64);
        if (c.how == UNLINK) {
            EXPECT_EQ(fs::free_blocks(kd), free0);
            EXPECT_EQ(fs::inode_type(kd, ino), fs::T_FREE);
        } else {
            EXPECT_EQ(free0 - fs::free_blocks(kd), kept);
            EXPECT_EQ(fs::inode_size(kd, ino), c.size);
            EXPECT_EQ(get(ino), sparse_body(WRITES, c.size));
        }
        expect_clean();
        if (HasFailure()) return;
    }
}

// How the disk orders a section's writes: the journal commits it whole;
// without it the block cache writes the inode table before the pointer
// blocks and the frees last; without the cache every write goes out as it
// is made.
struct Mode {
    const char* name;
    bool journal, cache;
};
// By name: gtest would print the bytes of the record, padding and all.
void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

class Steps : public Cut, public ::testing::WithParamInterface<Mode> {
   protected:
    static constexpr u64 BLOCKS = 3000;
    CacheFrames frames;
    std::vector<u8>& medium() { return fake::ata().drive[0].disk; }
    void drive() {
        fresh(3, BLOCKS, GetParam().journal);
        drive_again();
    }
    // The same image on a cold drive, mounted anew.
    void drive_again() {
        fake::ata_reset();
        fake::ata_disk(0, BLOCKS);
        medium() = img;
        blk::use_ata(kd, BLOCKS);
        if (GetParam().cache) frames.give(kd, 40);
        ASSERT_TRUE(fs::mount(kd));
    }
    // The volume as a mount after a crash leaves it (the journal replayed).
    void settle_image(const std::vector<u8>& d) {
        img = d;
        if (!GetParam().journal) return;
        reboot();
        ASSERT_TRUE(fs::mount(kd));
    }
};

// A clock so slow that each step ends after its first pointer block of
// data blocks; at every crash point, with the writes since the last flush
// on the medium or lost (all but the newest), the checker finds nothing
// wrong with the volume (leaked blocks aside) and the file no longer than
// before, no shorter than asked, each of its bytes what it held or zero.
TEST_P(Steps, EveryCrashPointBetweenAndInsideStepsLeavesACleanVolume) {
    constexpr u64 WRITES = 24, OLD = START + (WRITES - 1) * STRIDE + 512;
    for (u64 to : {START + 10 * STRIDE + 100, u64{0}}) {
        SCOPED_TRACE(to);
        reboot();
        drive();
        u64 free0 = fs::free_blocks(kd);
        u64 ino = mk("/s");
        sparse(ino, WRITES);
        Recorder rec;
        std::vector<Rec>& recs = rec.recs;
        std::vector<u8> base = medium();
        kstate::set(kd, layout::TSC_KHZ, 1);
        ASSERT_TRUE(fs::shrink_to(kd, ino, to));
        kstate::set(kd, layout::TSC_KHZ, 0);
        rec.stop();
        EXPECT_EQ(fs::inode_size(kd, ino), to);
        EXPECT_EQ(get(ino), sparse_body(WRITES, to));
        if (to == 0) EXPECT_EQ(fs::free_blocks(kd), free0);
        img = medium();
        expect_clean();

        std::string old_body = sparse_body(WRITES, OLD);
        std::vector<u8> ordered = base, flushed = base;
        size_t points = 0;
        std::set<u64> sizes;
        for (size_t k = 0; k <= recs.size(); ++k) {
            if (k > 0) {
                const Rec& r = recs[k - 1];
                if (r.flush) flushed = ordered;
                else std::memcpy(ordered.data() + r.lba * 512, r.data.data(), 512);
            }
            // The journal makes each step whole (its crash points are the
            // journal's own test): the states after its flushes are the steps'.
            if (GetParam().journal && k > 0 && !recs[k - 1].flush) continue;
            for (bool lose : {false, true}) {
                if (lose && (k == 0 || recs[k - 1].flush || !GetParam().cache)) continue;
                std::vector<u8> d = lose ? flushed : ordered;
                if (lose) std::memcpy(d.data() + recs[k - 1].lba * 512, recs[k - 1].data.data(), 512);
                settle_image(d);
                ++points;
                std::string at = std::string(lose ? "lost" : "ordered") + " record " + std::to_string(k);
                // Without the journal a crash between a block's unnaming and
                // the clearing of its bit leaks it (marked, named by nothing),
                // as every unlink may: space lost, no damage.
                ofsck::Result r = check();
                ASSERT_TRUE(r.mountable) << at;
                for (const std::string& p : r.problems)
                    ASSERT_NE(p.find("marked but unused"), std::string::npos) << at << "\n" << r.text();
                ofsck::Image im(img);
                std::string got;
                ASSERT_TRUE(im.read_path("/s", &got)) << at;
                ASSERT_GE(got.size(), to) << at;
                ASSERT_LE(got.size(), OLD) << at;
                sizes.insert(got.size());
                for (u64 b = 0; b < got.size(); ++b)
                    ASSERT_TRUE(got[b] == old_body[b] || got[b] == 0) << at << " byte " << b;
            }
        }
        EXPECT_GT(points, WRITES);
        // The file got shorter a step at a time, each step on the disk.
        u64 cut = to == 0 ? WRITES : WRITES - 11;
        EXPECT_GE(sizes.size(), cut / 2) << "sizes seen";
    }
}

// However fast the disk answers, a step of a cut reads only a few blocks
// with interrupts off: the pointer tree of a sparse file on a cold disk is
// read a few pointer blocks at a time, by ftruncate and by an open with
// O_TRUNC (the last unlink's reaper cuts in the same steps).
TEST_P(Steps, EachStepOfACutReadsAFewBlocksFromTheDisk) {
    constexpr u64 WRITES = 300;
    for (bool trunc : {false, true}) {
        SCOPED_TRACE(trunc ? "open with O_TRUNC" : "ftruncate to nothing");
        reboot();
        fresh(3, BLOCKS, GetParam().journal);
        u64 ino = mk("/s");
        sparse(ino, WRITES);
        fake::ata_reset();
        fake::ata_disk(0, BLOCKS);
        medium() = img;
        blk::use_ata(kd, BLOCKS);
        if (GetParam().cache) frames.give(kd, 40);
        ASSERT_TRUE(fs::mount(kd));
        fake::m().irq = true;
        fake::m().off_reads = fake::m().off_reads_max = 0;
        u64 reads0 = fake::ata().commands.size();
        if (trunc) fs::file_truncate(kd, ino);
        else ASSERT_TRUE(fs::shrink_to(kd, ino, 0));
        fake::m().irq = false;
        // The pointer blocks were read, many steps' worth, never more than
        // two steps' worth with interrupts off.
        EXPECT_GT(fake::ata().commands.size() - reads0, 2 * fs::STEP_BLOCKS);
        EXPECT_LE(fake::m().off_reads_max, 2 * fs::STEP_BLOCKS);
        EXPECT_EQ(fs::inode_size(kd, ino), 0u);
        img = medium();
        expect_clean();
        if (HasFailure()) return;
    }
}

// The last unlink of a large file from a call, which runs with interrupts
// off: the name's removal and each step of its blocks' reaper are written
// in stretches of their own, interrupts on between them.
TEST_P(Steps, AnUnlinksNameAndTheStepsOfItsBlocksGoInStretchesOfTheirOwn) {
    constexpr u64 WRITES = 300;
    reboot();
    drive();
    u64 ino = mk("/s");
    sparse(ino, WRITES);
    img = medium();
    reboot();
    drive_again();
    // The caller is a process that may sleep.
    cpu::set(kd, cpu::here(kd), cpu::IDLE, 1);
    sched::tset(kd, 1, sched::f::kind, sched::KIND_IDLE);
    sched::tset(kd, 5, sched::f::kind, sched::KIND_PROCESS);
    cpu::set(kd, cpu::here(kd), cpu::CURRENT, 5);
    // The first look for free inodes and blocks after the mount is over,
    // as it is for a call after others: the unlink lets the interrupts in
    // nowhere before its act.
    fs::ready_to_make(kd);
    fake::m().irq = false;
    fake::m().off_reads = fake::m().off_reads_max = 0;
    fake::m().off_writes = fake::m().off_writes_max = 0;
    u64 left = 0;
    ASSERT_TRUE(fs::unlink_path(kd, "/s", &left));
    ASSERT_EQ(left, ino);
    fs::closed(kd, left);
    EXPECT_LE(fake::m().off_reads_max, 2 * fs::STEP_BLOCKS);
    EXPECT_LE(fake::m().off_writes_max, 2 * fs::STEP_BLOCKS);
    EXPECT_EQ(fs::inode_type(kd, ino), fs::T_FREE);
    cpu::set(kd, cpu::here(kd), cpu::IDLE, 0);
    img = medium();
    expect_clean();
}

INSTANTIATE_TEST_SUITE_P(Orders, Steps,
                         ::testing::Values(Mode{"journal", true, true}, Mode{"cache", false, true},
                                           Mode{"plain", false, false}),
                         [](const ::testing::TestParamInfo<Mode>& i) { return std::string(i.param.name); });

}  // namespace
