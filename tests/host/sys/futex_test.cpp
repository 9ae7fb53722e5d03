// futex: the value check before a wait, wakes that take a waiter's key and
// count at most n, requeues that move waiters to another word, and the
// child-tid word cleared at thread exit with one waiter woken.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sched/release.hpp"
#include "kernel/sched/signal.hpp"
#include "kernel/sys/sys.hpp"
#include "tests/host/fake/fake_machine.hpp"
#include "tests/host/fs/io_world.hpp"

namespace {

using namespace io_world;

constexpr u64 W = USER + 0x400, W2 = USER + 0x800;  // futex words
const u64 AGAIN = err(errno_::eagain), FAULT = err(errno_::efault), INVAL = err(errno_::einval);

class Futex : public World {
   public:
    // The other tasks share the space: a switch to one leaves its root
    // loaded, where the host cannot follow user addresses directly.
    static void back_on_kernel_root() { fake::m().cr3 = 0x1000; }
    void SetUp() override {
        World::SetUp();
        for (u64 s : {OTHER, KTASK}) sched::tset(kd(), s, f::page_root, space.root);  // one shared space
        u32 v = 5;
        std::memcpy(at(W), &v, 4);
    }
    u64 key() { return proc::word_key(kd(), ME, W); }
    u64& waiting(u64 slot) { return *reinterpret_cast<u64*>(kd() + layout::FUTEX_KEYS + 8 * slot); }
};

TEST_F(Futex, WaitChecksTheValueAndTheAddress) {
    EXPECT_EQ(sys::do_futex(kd(), ME, W, 0, 6, 0), AGAIN);
    EXPECT_EQ(waiting(ME), 0u) << "no key left behind";
    EXPECT_EQ(sys::do_futex(kd(), ME, W + 2, 0, 5, 0), INVAL) << "unaligned";
    EXPECT_EQ(sys::do_futex(kd(), ME, W + 2, 1, 1, 0), INVAL) << "unaligned";
    EXPECT_EQ(sys::do_futex(kd(), ME, UNMAPPED, 0, 5, 0), FAULT);
    EXPECT_EQ(sys::do_futex(kd(), ME, 0x1000, 1, 1, 0), FAULT) << "outside the user window";
    u64 ts[2] = {0, 1000000000};
    std::memcpy(at(USER + 0x500), ts, sizeof ts);
    EXPECT_EQ(sys::do_futex(kd(), ME, W, 0, 5, USER + 0x500), INVAL) << "nanoseconds out of range";
    // What is not built answers -EINVAL, never -ENOSYS: FUTEX_FD, WAKE_OP,
    // the PI operations, the bitset ones.
    for (u64 op : {2u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 5u | 128u, 9u | 128u | 256u})
        EXPECT_EQ(sys::do_futex(kd(), ME, W, op, 5, 0, W2, 5), INVAL) << op;
}

// FUTEX_REQUEUE and FUTEX_CMP_REQUEUE: wake up to val waiters of the first
// word, move up to the count in the timeout argument to the second, and
// answer how many were woken and moved.
TEST_F(Futex, RequeueWakesSomeAndMovesTheRest) {
    struct Case {
        const char* what;
        u64 op, wake, move, uaddr2, val3;
        u64 answer;  // woken plus moved, or -errno with both waiters untouched
    } cases[] = {
            {"move one, wake none (musl's hand-on)", 3 | 128, 0, 1, W2, 0, 1},
            {"wake one, move the other", 3, 1, 1, W2, 0, 2},
            {"wake both", 3, 2, 5, W2, 0, 2},
            {"move both", 3, 0, 2, W2, 0, 2},
            {"compared and equal", 4 | 128, 0, 5, W2, 5, 2},
            {"compared and different", 4, 1, 5, W2, 6, AGAIN},
            {"negative wake count", 3, 0xFFFFFFFF, 1, W2, 0, INVAL},
            {"negative move count", 4, 0, 0x80000000, W2, 5, INVAL},
            {"unaligned second word", 3, 0, 1, W2 + 1, 0, INVAL},
            {"unmapped second word", 3, 0, 1, UNMAPPED, 0, FAULT},
    };
    const u64 moved_to = proc::word_key(kd(), ME, W2);
    for (auto& c : cases) {
        waiting(OTHER) = key();
        waiting(KTASK) = key();
        EXPECT_EQ(sys::do_futex(kd(), ME, W, c.op, c.wake, c.move, c.uaddr2, c.val3), c.answer) << c.what;
        u64 woken = 0, moved = 0, untouched = 0;
        for (u64 slot : {OTHER, KTASK}) {
            woken += waiting(slot) == 0;
            moved += waiting(slot) == moved_to;
            untouched += waiting(slot) == key();
        }
        if (c.answer > 2) {
            EXPECT_EQ(untouched, 2u) << c.what;
            continue;
        }
        EXPECT_EQ(woken, c.wake < 2 ? c.wake : 2) << c.what;
        EXPECT_EQ(woken + moved, c.answer) << c.what;
    }
}

// A waiter moved to another word wakes by that word's wake alone: a wake
// of its old word, or a kick that changed nothing, leaves it waiting.
TEST_F(Futex, AMovedWaiterWakesByItsNewWord) {
    u64 answers[4] = {};
    s.count = 0;
    s.hook = [&](u64 n) {
        back_on_kernel_root();
        if (n == 1) answers[0] = sys::do_futex(kd(), OTHER, W, 3 | 128, 0, 1, W2, 0);
        if (n == 2) sched::poll_kick(kd());
        if (n == 3) answers[1] = sys::do_futex(kd(), OTHER, W, 1 | 128, 10, 0);
        if (n == 4) answers[2] = sys::do_futex(kd(), OTHER, W2, 1 | 128, 10, 0);
        if (n > 4) answers[3] = 1;  // the waiter went on waiting
    };
    EXPECT_EQ(sys::do_futex(kd(), ME, W, 0 | 128, 5, 0), 0u);
    s.hook = nullptr;
    EXPECT_EQ(answers[0], 1u) << "one moved";
    EXPECT_EQ(answers[1], 0u) << "nobody waits on the old word";
    EXPECT_EQ(answers[2], 1u) << "the new word's wake";
    EXPECT_EQ(answers[3], 0u);
    EXPECT_EQ(s.count, 4u);
    EXPECT_EQ(waiting(ME), 0u);
}

// A waiter that gives up (a signal) leaves no key behind; one whose word
// changes under a kick ends its wait.
TEST_F(Futex, AWaiterLeavesNoKeyBehind) {
    s.count = 0;
    s.hook = [&](u64 n) {
        back_on_kernel_root();
        if (n == 2) signal_::send_task(kd(), ME, 10);
    };
    EXPECT_EQ(sys::do_futex(kd(), ME, W, 0, 5, 0), err(errno_::eintr));
    EXPECT_EQ(waiting(ME), 0u);
    sched::tset(kd(), ME, f::sig_pending, 0);
    s.count = 0;
    s.hook = [&](u64 n) {
        back_on_kernel_root();
        if (n == 3) {
            u32 v = 6;
            std::memcpy(at(W), &v, 4);
            sched::poll_kick(kd());
        }
    };
    EXPECT_EQ(sys::do_futex(kd(), ME, W, 0, 5, 0), AGAIN);
    EXPECT_EQ(s.count, 3u);
    EXPECT_EQ(waiting(ME), 0u);
    s.hook = nullptr;
}

TEST_F(Futex, WakeTakesKeysAndCountsAtMostN) {
    waiting(OTHER) = key();
    waiting(KTASK) = key();
    sched::tset(kd(), OTHER, f::state, sched::POLLING);
    EXPECT_EQ(sys::do_futex(kd(), ME, W, 1 | 128, 1, 0), 1u);
    EXPECT_EQ(waiting(OTHER), 0u);
    EXPECT_EQ(waiting(KTASK), key()) << "only one was asked for";
    EXPECT_EQ(sched::tget(kd(), OTHER, f::state), u64(sched::READY));
    EXPECT_EQ(sys::do_futex(kd(), ME, W + 4, 1, 10, 0), 0u) << "another word wakes nobody";
    EXPECT_EQ(sys::do_futex(kd(), ME, W, 1, 10, 0), 1u);
    EXPECT_EQ(waiting(KTASK), 0u);
}

// A task ended in its wait (its group's exit, a kill) keeps no key: the
// next wake goes to a waiter that is there.
TEST_F(Futex, AnEndedWaiterKeepsNoKey) {
    waiting(OTHER) = key();
    waiting(KTASK) = key();
    sys::release_tid(kd(), OTHER, release::END);
    EXPECT_EQ(waiting(OTHER), 0u);
    EXPECT_EQ(sys::do_futex(kd(), ME, W, 1, 1, 0), 1u);
    EXPECT_EQ(waiting(KTASK), 0u) << "the one still waiting is woken";
}

TEST_F(Futex, ThreadExitClearsTheTidWordAndWakesOneJoiner) {
    u32 tid = 77;
    std::memcpy(at(W), &tid, 4);
    sched::tset(kd(), ME, f::clear_tid, W);
    waiting(OTHER) = key();
    waiting(KTASK) = key();
    sys::clear_child_tid(kd(), ME);
    u32 v = 1;
    std::memcpy(&v, at(W), 4);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(waiting(OTHER), 0u);
    EXPECT_EQ(waiting(KTASK), key());
    EXPECT_EQ(sched::tget(kd(), ME, f::clear_tid), 0u);
    // A read-only word is left alone and nobody is woken.
    sched::tset(kd(), ME, f::clear_tid, RO_PAGE);
    waiting(OTHER) = proc::word_key(kd(), ME, RO_PAGE);
    sys::clear_child_tid(kd(), ME);
    EXPECT_NE(waiting(OTHER), 0u);
}

// A frame an unmap gave back goes to the next space that asks for one. A
// waiter left on it (another thread unmapped its page) takes neither a wake
// nor a requeue of the frame's next owner, whose own waiter is the one woken.
TEST_F(Futex, AWaiterOnAFreedFrameNeverMeetsItsNextOwner) {
    constexpr u64 NEXT = 4, V = USER + 0x3000, VW = V + (W & 0xFFF), VW2 = V + 0x900;
    for (bool requeue : {false, true}) {
        fake::UserSpace next;  // the frame's next owner, OTHER and NEXT its threads
        process(NEXT, 10, sched::READY);
        kstate::set(kd(), layout::SCHED_WORDS, NEXT + 1);
        for (u64 t : {OTHER, NEXT}) sched::tset(kd(), t, f::page_root, next.root);
        u64 mine = 0, moved = 0, woke = 0;
        s.count = 0;
        s.hook = [&](u64 n) {
            back_on_kernel_root();
            if (n == 1) {
                next.map_frame(V, space.unmap(USER), true);
                // NEXT waits on its word (a second wait cannot sleep here).
                waiting(NEXT) = proc::word_key(kd(), NEXT, VW);
                if (requeue) moved = sys::do_futex(kd(), OTHER, VW, 3 | 128, 0, 1, VW2);
                woke = sys::do_futex(kd(), OTHER, requeue ? VW2 : VW, 1 | 128, 1, 0);
            }
            if (n > 1) signal_::send_task(kd(), ME, 10);  // ends a wait that was never woken
        };
        mine = sys::do_futex(kd(), ME, W, 0 | 128, 5, 0);
        s.hook = nullptr;
        const char* what = requeue ? "requeue, then wake" : "wake";
        EXPECT_NE(mine, 0u) << what << ": the old owner's waiter took the wake";
        EXPECT_EQ(waiting(NEXT), 0u) << what << ": the new owner's waiter is woken";
        EXPECT_EQ(woke, 1u) << what;
        EXPECT_EQ(moved, requeue ? 1u : 0u) << what;
        EXPECT_EQ(waiting(ME), 0u) << what;
        space.map_frame(USER, next.unmap(V), true);
        sched::tset(kd(), ME, f::sig_pending, 0);
    }
}

// Processes that map one memory object meet at its words; a waiter whose
// key names a frame about to be freed (the object's page, or the PML4 of a
// space it was requeued into) has its wait ended first.
TEST_F(Futex, SharedObjectWordsMeetAndFreedFramesEndTheirWaits) {
    constexpr u64 V = USER + 0x3000, VW = V + (W & 0xFFF), VW2 = USER + 0x5900;
    fake::UserSpace next;
    sched::tset(kd(), OTHER, f::page_root, next.root);
    u64 frame = space.unmap(USER);
    space.map_frame(USER, frame, true, proc::FOREIGN);
    next.map_frame(V, frame, true, proc::FOREIGN);
    next.map(VW2 & ~(PAGE - 1), true);
    EXPECT_EQ(proc::word_key(kd(), OTHER, VW), key()) << "one object, one key";
    EXPECT_NE(proc::word_key(kd(), OTHER, VW2), proc::word_key(kd(), ME, VW2)) << "own memory keys by space";
    struct Case {
        const char* what;
        std::function<u64()> act;  // done while ME waits
        u64 answer;
    } cases[] = {
            {"a wake from the other space", [&] { return sys::do_futex(kd(), OTHER, VW, 1, 1, 0); }, 1},
            {"the object's frame freed", [&] { sys::futex_forget(kd(), frame); return u64{1}; }, 1},
            {"moved into the other space, which ends",
             [&] {
                 u64 r = sys::do_futex(kd(), OTHER, VW, 3, 0, 1, VW2);
                 if (waiting(ME) != proc::word_key(kd(), OTHER, VW2)) return u64{99};
                 sys::futex_forget(kd(), next.root);
                 return r;
             },
             1},
    };
    for (auto& c : cases) {
        u64 answer = 0;
        s.count = 0;
        s.hook = [&](u64 n) {
            back_on_kernel_root();
            if (n == 1) answer = c.act();
            if (n > 1) signal_::send_task(kd(), ME, 10);
        };
        EXPECT_EQ(sys::do_futex(kd(), ME, W, 0, 5, 0), 0u) << c.what;
        s.hook = nullptr;
        EXPECT_EQ(answer, c.answer) << c.what;
        EXPECT_EQ(waiting(ME), 0u) << c.what;
        sched::tset(kd(), ME, f::sig_pending, 0);
    }
}

}  // namespace

namespace {

using namespace io_world;

class Small : public World {};

TEST_F(Small, PrctlArchPrctlGetrandom) {
    EXPECT_EQ(sys::do_prctl(kd(), ME, 15, USER), 0u);
    EXPECT_EQ(sys::do_prctl(kd(), ME, 16, USER), err(errno_::einval));
    EXPECT_EQ(sys::do_arch_prctl(kd(), ME, 0x1002, 1ull << 47), err(errno_::einval));
    EXPECT_EQ(sys::do_arch_prctl(kd(), ME, 0x1002, USER + 0x40), 0u);
    EXPECT_EQ(sched::tget(kd(), ME, f::fs_base), USER + 0x40);
    EXPECT_EQ(sys::do_arch_prctl(kd(), ME, 0x1003, USER + 0x600), 0u);
    u64 v = 0;
    std::memcpy(&v, at(USER + 0x600), 8);
    EXPECT_EQ(v, USER + 0x40);
    EXPECT_EQ(sys::do_arch_prctl(kd(), ME, 0x1003, RO_PAGE), err(errno_::efault));
    EXPECT_EQ(sys::do_arch_prctl(kd(), ME, 0x1004, USER), err(errno_::einval)) << "GS is not offered";
    EXPECT_EQ(sys::do_getrandom(kd(), ME, USER, 0), 0u);
    EXPECT_EQ(sys::do_getrandom(kd(), ME, USER, 10000), 4096u);
    EXPECT_EQ(sys::do_getrandom(kd(), ME, RO_PAGE - 8, 16), err(errno_::efault));
}

}  // namespace
