// A memory file grown and cut by ftruncate: the work goes a page at a time
// with interrupts on between pages and a ready task let in, the object's
// size is the call's alone meanwhile, bytes past a shorter size read as
// zeros in every map and after a later growth, and the frames stay the
// object's until it goes.
#include <gtest/gtest.h>

#include "kernel/fs/unixsock.hpp"
#include "kernel/sync/fslock.hpp"
#include "tests/host/sys/spawn_world.hpp"

namespace {

using namespace spawn_world;

constexpr u64 RIVAL = 5, IDLE = 31;
constexpr u64 PAGES = 64;
constexpr u64 RW = 3, SHARED = 1;

class MemfdCut : public OfsWorld {
   protected:
    void SetUp() override {
        OfsWorld::SetUp();
        fslock::init(kd());
        unixsock::init(kd());
        sleepers(IDLE, 1);
        rival(RIVAL, sched::READY);
        fd = sys::do_memfd(kd(), ME, 0, 0);
        ASSERT_LT(fd, err(4095));
        m = sys::shm_of(kd(), ME, fd);
        ASSERT_LT(m, unixsock::SHMS);
    }
    void TearDown() override {
        sws.hook = nullptr;
        tset(kd(), RIVAL, f::state, sched::FREE);
        OfsWorld::TearDown();
    }
    // An ftruncate as a system call makes it: interrupts off at its start.
    // The switches to the ready task while it ran, and how many of them
    // found the object's size held by someone else.
    struct Run {
        u64 r, ran, not_mine;
    };
    Run truncate(u64 length) {
        Run run{0, 0, 0};
        sws.hook = [&](u64) {
            ++run.ran;
            if (unixsock::shm_sizer(kd(), m) != ME) ++run.not_mine;
            tset(kd(), RIVAL, f::state, sched::READY);
        };
        fake::m().irq = false;
        fake::m().off_words = fake::m().off_words_max = 0;
        run.r = sys::do_ftruncate(kd(), ME, fd, length);
        sws.hook = nullptr;
        fake::m().irq = true;
        return run;
    }
    u64 fd = 0, m = 0;
};

// The growth clears a frame a page and the cut zeroes a page at a time:
// no stretch with interrupts off writes more than a page, the ready task
// runs between the pages, and nobody else holds the size meanwhile.
TEST_F(MemfdCut, GrowthAndCutGoAPageAtATime) {
    Run grow = truncate(PAGES * 4096);
    ASSERT_EQ(grow.r, 0u);
    EXPECT_EQ(unixsock::shm_pages(kd(), m), PAGES);
    EXPECT_LE(fake::m().off_words_max, 512u) << "words cleared in one stretch of the growth";
    EXPECT_GE(grow.ran, PAGES - 1) << "the ready task ran between the growth's pages";
    EXPECT_EQ(grow.not_mine, 0u);
    for (u64 i = 0; i < PAGES; ++i) {
        u64 f = unixsock::shm_frame(kd(), m, i);
        ASSERT_NE(f, 0u) << i;
        fake::w64(mem::kva(f, 4096) + 8 * (i % 512), ~0ull);
    }
    Run cut = truncate(3);
    ASSERT_EQ(cut.r, 0u);
    EXPECT_EQ(unixsock::shm_size(kd(), m), 3u);
    EXPECT_LE(fake::m().off_words_max, 512u) << "words zeroed in one stretch of the cut";
    EXPECT_GE(cut.ran, PAGES - 1) << "the ready task ran between the cut's pages";
    EXPECT_EQ(cut.not_mine, 0u);
    EXPECT_EQ(unixsock::shm_sizer(kd(), m), sched::NONE) << "given back";
    EXPECT_EQ(fake::r64(mem::kva(unixsock::shm_frame(kd(), m, 0), 4096)), 0xFFFFFFull) << "the first 3 bytes stay";
    for (u64 i = 1; i < PAGES; ++i)
        EXPECT_EQ(fake::r64(mem::kva(unixsock::shm_frame(kd(), m, i), 4096) + 8 * (i % 512)), 0u) << i;
}

// Cuts to sizes inside a page, on a word's edge and past it: the bytes
// before the size stay, every byte after it reads zero through a map of
// the object and again after growing back, and the cut gives no frame back
// nor takes one.
TEST_F(MemfdCut, BytesPastACutReadZeroInTheMapAndAfterAGrowth) {
    ASSERT_EQ(sys::do_ftruncate(kd(), ME, fd, PAGES * 4096), 0u);
    const u64 at = sys::do_map(kd(), ME, 0, PAGES * 4096, RW, SHARED, fd, 0);
    ASSERT_LT(at, err(4095));
    for (u64 size : {u64{0}, u64{1}, u64{8}, u64{4095}, u64{4096 + 13}, u64{(PAGES - 1) * 4096 + 7}}) {
        for (u64 o = 0; o < PAGES * 4096; o += 8) put_at(ME, at + o, 0x0102030405060708ull);
        const u64 frames = mem::frames_free(kd());
        ASSERT_EQ(truncate(size).r, 0u) << size;
        EXPECT_EQ(mem::frames_free(kd()), frames) << size;
        ASSERT_EQ(truncate(PAGES * 4096).r, 0u) << size;
        u64 wrong = 0, first = ~0ull;
        for (u64 o = 0; o < PAGES * 4096; ++o) {
            u64 word = word_at(ME, at + o / 8 * 8);
            u8 byte = static_cast<u8>(word >> (8 * (o % 8)));
            u8 want = o < size ? static_cast<u8>(8 - o % 8) : 0;
            if (byte != want && wrong++ == 0) first = o;
        }
        EXPECT_EQ(wrong, 0u) << "size " << size << ", first wrong byte at " << first;
    }
    EXPECT_EQ(unixsock::shm_pages(kd(), m), PAGES);
}

}  // namespace

// A shared map of a file fills its object from the file: the size stays
// the filler's through every read, so a second map of the file waits for
// the pages to be read (or given back) instead of mapping them meanwhile;
// a failed read gives back the pages it added and answers its error.
TEST_F(MemfdCut, AFillHoldsTheSizeThroughItsReadsAndAFailedOneGivesItsPagesBack) {
    struct Reads {
        Kd kd;
        u64 m, fail_at, reads = 0, not_held = 0;
    };
    auto read = [](void* ctx, u64 page, u64 to) -> u64 {
        auto* r = static_cast<Reads*>(ctx);
        ++r->reads;
        if (unixsock::shm_sizer(r->kd, r->m) != ME) ++r->not_held;
        if (page == r->fail_at) return errno_::neg(errno_::eio);
        fake::w64(to, 0x5A00 + page);
        return 4096;
    };
    Reads bad{kd(), m, 5};
    EXPECT_EQ(unixsock::shm_fill(kd(), m, 8, read, &bad), errno_::neg(errno_::eio));
    EXPECT_EQ(bad.reads, 6u);
    EXPECT_EQ(bad.not_held, 0u);
    EXPECT_EQ(unixsock::shm_pages(kd(), m), 0u) << "the pages of the failed fill stayed";
    EXPECT_EQ(unixsock::shm_sizer(kd(), m), sched::NONE);
    Reads good{kd(), m, ~0ull};
    ASSERT_EQ(unixsock::shm_fill(kd(), m, 8, read, &good), 0u);
    EXPECT_EQ(good.not_held, 0u);
    for (u64 i = 0; i < 8; ++i) EXPECT_EQ(fake::r64(mem::kva(unixsock::shm_frame(kd(), m, i), 4096)), 0x5A00 + i) << i;
    // A second filler finds them read and reads nothing.
    Reads again{kd(), m, ~0ull};
    EXPECT_EQ(unixsock::shm_fill(kd(), m, 8, read, &again), 0u);
    EXPECT_EQ(again.reads, 0u);
}
