// Closing a window on one CPU while another uploads pixels into it or a
// terminal writes into it: every way a window goes (the end of its close
// animation, the desktop's close keys, a plain destroy) gives its buffer
// back under the window manager's lock, so a writer that holds the lock
// never meets a buffer that is being freed, and one that comes later finds
// the slot empty.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "kernel/gfx/wig.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sync/atomic.hpp"
#include "tests/host/fake/two_cpus.hpp"
#include "tests/host/fake/user_space.hpp"
#include "tests/host/wm/wm_bed.hpp"

namespace {

constexpr u64 TASK = 4, VA = 0x40010000;
constexpr u64 W = 256, H = 48;
constexpr u32 INK = 0x00ABCDEF, POISON = 0xDEADBEEF;

struct Closer {
    const char* name;
    u64 kind;  // 1: a terminal window
    std::function<void(wmtest::Bed&, u64)> close;
};

// Ends the close animation started on the window: the clock moves past it
// and the animation pass runs.
void end_close_anim(wmtest::Bed& b, u64 s) {
    wm::set_noanim(b.kd(), 0);
    ASSERT_EQ(wm::close_anim(b.kd(), s), 1u);
    kstate::set(b.kd(), 0, kstate::get(b.kd(), 0) + 1000);
    wm::anim_tick(b.kd());
}

const Closer closers[] = {
    {"close animation ends", 0, end_close_anim},
    {"close_top", 0, [](wmtest::Bed& b, u64) { wm::close_top(b.kd()); }},
    {"close_term", 1, [](wmtest::Bed& b, u64) { wm::close_term(b.kd()); }},
    {"close without animation", 0,
     [](wmtest::Bed& b, u64 s) {
         wm::set_noanim(b.kd(), 1);
         wm::close_anim(b.kd(), s);
     }},
    {"destroy", 0, [](wmtest::Bed& b, u64 s) { wm::destroy(b.kd(), s); }},
};

struct Two : wmtest::Bed {
    fake::UserSpace space;
    Two() : Bed(640, 400) {
        sched::tset(kd(), TASK, sched::f::kind, sched::KIND_PROCESS);
        sched::tset(kd(), TASK, sched::f::state, sched::READY);
        sched::tset(kd(), TASK, sched::f::page_root, space.root);
        sched::tset(kd(), TASK, sched::f::pid, 40);
        u32* src = reinterpret_cast<u32*>(space.map(VA, true));
        for (u64 i = 0; i < W; ++i) src[i] = INK;
        EXPECT_EQ(wig::init(kd()), 1u);
    }
    u64 open(u64 kind) { return wm::create(kd(), 0, 0, 40, W, H, kind, reinterpret_cast<u64>("w")); }
    // One upload of the whole window, every row from the same user row.
    u64 upload(u64 s) { return wig::blit(kd(), TASK, s, 0, 0, W, H, VA, 0); }
    u64 lock_word() { return atomic::load(kd() + layout::WM_INPUT_LOCK); }
};

// A window's frames go back to the allocator while the closing CPU still
// holds the window manager's lock: an upload cannot be between its check of
// the window and its last row. CPU 0 closes; this CPU holds the allocator's
// lock, so CPU 0 stops right at the freeing.
TEST(WmClose, EveryCloseFreesTheBufferUnderTheLock) {
    for (const Closer& c : closers) {
        SCOPED_TRACE(c.name);
        Two b;
        fake::TwoCpus two(b.kd());
        u64 s = b.open(c.kind);
        ASSERT_LT(s, wm::SLOTS);
        u64 free_before = mem::frames_free(b.kd());
        {
            u64 saved = mem::lock(b.kd());
            EXPECT_TRUE(two.waits_on_cpu0([&] { c.close(b, s); })) << "nothing was freed";
            EXPECT_EQ(b.lock_word(), 1u) << "the buffer is freed outside the window manager's lock";
            mem::unlock(b.kd(), saved);
        }
        two.join();
        EXPECT_FALSE(wm::valid(b.kd(), s));
        EXPECT_GT(mem::frames_free(b.kd()), free_before);
        EXPECT_EQ(b.lock_word(), 0u);
    }
}

// The end of a close animation changes nothing of the window before it has
// the lock: the pass waits for an upload in progress.
TEST(WmClose, TheAnimationPassWaitsForAnUploadInProgress) {
    Two b;
    fake::TwoCpus two(b.kd());
    u64 s = b.open(0);
    ASSERT_LT(s, wm::SLOTS);
    wm::set_noanim(b.kd(), 0);
    ASSERT_EQ(wm::close_anim(b.kd(), s), 1u);
    kstate::set(b.kd(), 0, kstate::get(b.kd(), 0) + 1000);
    b.settle();
    {
        wm::InputLock held(b.kd());
        EXPECT_TRUE(two.waits_on_cpu0([&] { wm::anim_tick(b.kd()); }));
        EXPECT_TRUE(wm::valid(b.kd(), s));
        EXPECT_EQ(b.win(s).anim_kind, wm::A_CLOSE);
        EXPECT_EQ(b.g().dirty_on, 0u) << "the pass damaged the window before the lock";
        EXPECT_EQ(b.upload(s), W * H) << "the upload still owns the whole window";
    }
    two.join();
    EXPECT_FALSE(wm::valid(b.kd(), s));
}

// A terminal's output reaches its cells under the same lock.
TEST(WmClose, TerminalOutputWaitsForTheLock) {
    Two b;
    fake::TwoCpus two(b.kd());
    u64 s = b.open(1);
    ASSERT_LT(s, wm::SLOTS);
    {
        wm::InputLock held(b.kd());
        EXPECT_TRUE(two.waits_on_cpu0([&] { wm::term_out(b.kd(), s, 'Q'); })) << "term_out took no lock";
        EXPECT_EQ(wm::cell_get(b.kd(), s, 0, 0), u64{' '});
        EXPECT_EQ(wm::term_outs(b.kd()), 0u);
        wm::destroy(b.kd(), s);
    }
    two.join();
    EXPECT_FALSE(wm::valid(b.kd(), s));
    EXPECT_EQ(wm::term_outs(b.kd()), 1u);
    EXPECT_EQ(wm::term_puts_n(b.kd()), 0u) << "the byte reached a window already gone";
}

// Every way of closing waits for an upload that is between its check of
// the window and its last row (this CPU holds the lock as that upload does):
// the upload still fills the whole live buffer, and once the close has run,
// a later upload finds the slot empty and leaves the freed frames alone.
TEST(WmClose, EveryCloseWaitsForAnUploadInProgress) {
    for (const Closer& c : closers) {
        SCOPED_TRACE(c.name);
        Two b;
        fake::TwoCpus two(b.kd());
        u64 s = b.open(c.kind);
        ASSERT_LT(s, wm::SLOTS);
        b.settle();
        u64 buf = wm::win_buf(b.kd(), s), bytes = b.win(s).pixel_bytes;
        {
            wm::InputLock held(b.kd());
            EXPECT_TRUE(two.waits_on_cpu0([&] { c.close(b, s); })) << "the close took no lock";
            EXPECT_TRUE(wm::valid(b.kd(), s));
            EXPECT_EQ(b.upload(s), W * H) << "the upload in progress lost its window";
        }
        two.join();
        ASSERT_FALSE(wm::valid(b.kd(), s));
        u32* px = reinterpret_cast<u32*>(buf);
        for (u64 i = 0; i < bytes / 4; ++i) px[i] = POISON;
        EXPECT_EQ(b.upload(s), 0u);
        u64 written = 0;
        for (u64 i = 0; i < bytes / 4; ++i) written += px[i] != POISON;
        EXPECT_EQ(written, 0u) << "pixels written into freed frames";
    }
}

}  // namespace
