// Asynchronous request slots and completion queues: ids and generations,
// the legal state transitions, the worker's circular take and the hold,
// queue order, overflow and wrap, cancelling (owner only in the call layer),
// abandoning at exit, the counters at their fixed places, the lock word, and
// pins that end with their request.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kernel/ipc/async.hpp"
#include "kernel/ipc/handle.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/modewords.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sys/aio.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

using namespace async;

// Task slots A and B, and the pids that SetUp stores for them; sub picks PID_A for A and PID_B for
// any other owner.
constexpr u64 A = 3, B = 4;
constexpr u64 PID_A = 42, PID_B = 43;
// The result given to finish for a cancelled request; aio_errno maps E_CANCELLED and -11 to it,
// and ResultsAndCounters counts it as a failure.
constexpr u64 CANCELED = static_cast<u64>(-125);

// Each test starts from fresh fake kernel data, an initialised async table and two tasks whose
// handle tables are cleared.
class Async : public ::testing::Test {
protected:
    void SetUp() override {
        // The fake must be reset and pointed at k's data before init, so that init and every later
        // call work on this test's state.
        fake::reset();
        fake::m().kdata = k.kd();
        init(kd());
        handle::clear_task(kd(), A, PID_A);
        handle::clear_task(kd(), B, PID_B);
        // Completions go only to the process that still has the owner's pid.
        sched::tset(kd(), A, sched::f::pid, PID_A);
        sched::tset(kd(), B, sched::f::pid, PID_B);
    }
    Kd kd() const { return k.kd(); }
    u64 ctr(Counter c) const { return counter(kd(), c); }
    // Claims a slot with buffer 0x40001000, length 8 and aux 5. It returns the new id, or 0 when
    // no slot is free (see FullTable).
    u64 sub(u64 owner, u64 udata = 0, u64 op = OP_READ, u64 token = 0) {
        return claim(kd(), owner, owner == A ? PID_A : PID_B, op, token, 0x40001000, 8, udata, 5);
    }
    // Runs slot i to its end as a worker would, with result r.
    void run(u64 i, u64 r) {
        // take_one must move the slot from QUEUED to RUNNING first. Results in the top 4095 values
        // end FAILED and others DONE: r = static_cast<u64>(-9) fails, r = 8 or 0 is done. post
        // then queues the completion for the owner and frees the slot.
        ASSERT_TRUE(take_one(kd(), i));
        finish(kd(), i, r, r >= static_cast<u64>(-4095) ? FAILED : DONE);
        post(kd(), i);
    }
    // Each record is four words, as the tests read them: id, udata, result, op.
    std::vector<u64> reap_all(u64 task) {
        std::vector<u64> out;
        u64 rec[4];
        while (reap_one(kd(), task, rec)) out.insert(out.end(), rec, rec + 4);
        return out;
    }
    fake::Kdata k;
};

TEST_F(Async, IdShapeAndGenerations) {
    // An id is the generation in the high half and slot + 1 in the low half, so the first claim of
    // slot 0 gives (1 << 32) | 1.
    u64 id = sub(A);
    EXPECT_EQ(id, (1ull << 32) | 1);
    EXPECT_EQ(slot_of(id), 0u);
    EXPECT_EQ(gen_of(id), 1u);
    run(0, 8);
    // Posting freed slot 0, and claiming it again raises its generation to 2.
    EXPECT_EQ(sub(A), (2ull << 32) | 1);
    // A generation at its top wraps to 1, never to 0.
    release(kd(), 0);
    // The generation lives in the high half of the owner field. Setting it to its largest value
    // makes the next claim wrap it.
    a_set(kd(), 0, F_OWNER, GEN_MASK << 32);
    EXPECT_EQ(sub(A), (1ull << 32) | 1);
    // Slot 63 with generation 5 gives low half 64. slot_of(0) yields LOW32 because the low half
    // minus one wraps.
    EXPECT_EQ(make_id(63, 5), (5ull << 32) | 64);
    EXPECT_EQ(slot_of(0), LOW32);
}

TEST_F(Async, FindRefuses) {
    u64 id = sub(A);
    // find refuses id 0, slot 65 (past the table), the wrong generation, generation 0, an
    // unclaimed slot 1 and all ones.
    struct { u64 id; u64 want; } cases[] = {
        {id, 0}, {0, NONE}, {(1ull << 32) | 65, NONE}, {(2ull << 32) | 1, NONE}, {1, NONE},
        {(1ull << 32) | 2, NONE}, {~0ull, NONE},
    };
    for (auto& c : cases) EXPECT_EQ(find(kd(), c.id), c.want) << std::hex << c.id;
    run(0, 4);
    // After a post the slot's generation moves on, so the old id never matches again, even once
    // the slot is reused.
    EXPECT_EQ(find(kd(), id), NONE);  // posted: stale for ever
    sub(A);
    EXPECT_EQ(find(kd(), id), NONE);
}

TEST_F(Async, ClaimFillsBeforeQueued) {
    u64 id = claim(kd(), A, PID_A, OP_WRITE, 0, 0x40002000, 99, 0x1234, 7);
    u64 i = find(kd(), id);
    ASSERT_EQ(i, 0u);
    struct { u64 got, want; } f[] = {
        {state_of(kd(), i), QUEUED}, {op_of(kd(), i), OP_WRITE}, {owner_of(kd(), i), A},
        {pid_of(kd(), i), PID_A}, {buf_of(kd(), i), 0x40002000u}, {len_of(kd(), i), 99u},
        {udata_of(kd(), i), 0x1234u}, {res_of(kd(), i), 0u}, {aux_of(kd(), i), 7u},
    };
    for (auto& c : f) EXPECT_EQ(c.got, c.want);
    // claim_at returns 0 for an occupied slot and for index 64, and neither failure is counted as
    // submitted.
    EXPECT_EQ(claim_at(kd(), 0, A, PID_A, 1, 0, 0, 0, 0, 0), 0u);  // not free
    EXPECT_EQ(claim_at(kd(), 64, A, PID_A, 1, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(ctr(SUBMITTED), 1u);
}

TEST_F(Async, FullTable) {
    // Owners alternate, starting with B at slot 0, so each task ends with 32 of the 64 slots.
    for (u64 s = 0; s < SLOTS; ++s) ASSERT_NE(sub(s % 2 ? A : B), 0u);
    EXPECT_EQ(free_index(kd()), NONE);
    // A claim on a full table returns 0 and bumps FULL once.
    EXPECT_EQ(sub(A), 0u);
    EXPECT_EQ(ctr(FULL), 1u);
    EXPECT_EQ(used(kd()), 64u);
    EXPECT_EQ(live(kd()), 64u);
    EXPECT_EQ(live_for(kd(), A), 32u);
    run(17, 0);
    // free_index reports the slot that run just freed.
    EXPECT_EQ(free_index(kd()), 17u);
}

TEST_F(Async, TransitionsTable) {
    // from, operation, expected state afterwards
    enum Act { TAKE, REARM, CANCEL };
    // cancel_result: 0 when a queued or parked request is marked, 1 when a running one is marked,
    // 2 when there is nothing left to cancel.
    struct { u64 from; Act act; u64 want; u64 cancel_result; } cases[] = {
        {QUEUED, TAKE, RUNNING, 0}, {PARKED, TAKE, PARKED, 0},   {DONE, TAKE, DONE, 0},
        {PARKED, REARM, QUEUED, 0}, {RUNNING, REARM, RUNNING, 0}, {QUEUED, CANCEL, CANCELLED, 0},
        {PARKED, CANCEL, CANCELLED, 0}, {RUNNING, CANCEL, CANCELLED, 1}, {DONE, CANCEL, DONE, 2},
        {FAILED, CANCEL, FAILED, 2}, {CANCELLED, CANCEL, CANCELLED, 2}, {FREE, CANCEL, FREE, 2},
    };
    for (auto& c : cases) {
        // Each case re-initialises the table, so the claim always lands in slot 0; the FREE case
        // claims nothing.
        init(kd());
        if (c.from != FREE) sub(A);
        set_state(kd(), 0, c.from);
        if (c.act == TAKE) take_one(kd(), 0);
        if (c.act == REARM) rearm(kd());
        if (c.act == CANCEL) EXPECT_EQ(mark_cancel(kd(), A, 0), c.cancel_result);
        EXPECT_EQ(state_of(kd(), 0), c.want) << c.from << " " << c.act;
    }
    // mark_cancel also returns 2 for out-of-range index 64.
    EXPECT_EQ(mark_cancel(kd(), A, 64), 2u);
}

TEST_F(Async, TakeIsCircularAndHeld) {
    for (int n = 0; n < 4; ++n) sub(A);
    hold(kd(), 1);
    // While held, take_new gives nothing, but take_one still moves slot 3 to RUNNING.
    EXPECT_EQ(take_new(kd()), NONE);
    EXPECT_TRUE(take_one(kd(), 3));  // the hold does not stop a direct take
    hold(kd(), 0);
    EXPECT_EQ(take_new(kd()), 0u);
    EXPECT_EQ(take_new(kd()), 1u);
    set_state(kd(), 0, QUEUED);
    // The scan starts after slot 1, the slot taken last. It skips slot 3, which is running, takes
    // 2, and only then wraps back to slot 0.
    EXPECT_EQ(take_new(kd()), 2u);  // after the slot taken last, not from 0
    EXPECT_EQ(take_new(kd()), 0u);
    EXPECT_EQ(take_new(kd()), NONE);
    // WORKRUNS equals the four take_new calls that returned a slot.
    EXPECT_EQ(ctr(WORKRUNS), 4u);
}

// The workers' share: a user's requests run on two workers at most, users
// together leave one to the host's root, and a container's tasks are one user.
TEST_F(Async, TakeKeepsEachUserWithinItsShareOfTheWorkers) {
    constexpr u64 ROOT = 5, A2 = 6, BOX = 7;
    // Sets uid, euid and container for a task slot. A and A2 share uid 1000, BOX is uid 0 in
    // container 2, and ROOT is uid 0 on the host.
    auto user = [&](u64 slot, u64 uid, u64 ctr) {
        sched::tset(kd(), slot, sched::f::uid, uid);
        sched::tset(kd(), slot, sched::f::euid, uid);
        sched::tset(kd(), slot, sched::f::container, ctr);
    };
    user(A, 1000, 0);
    user(A2, 1000, 0);
    user(B, 1001, 0);
    user(BOX, 0, 2);
    user(ROOT, 0, 0);
    // Slots 0..6 in this order.
    for (u64 owner : {A, A, A, A2, B, BOX, ROOT}) claim(kd(), owner, 1, OP_READ, 0, 0x40001000, 8, owner, 5);
    auto take = [&] { return take_new(kd(), sys::aio_may_take); };
    EXPECT_EQ(take(), 0u);
    EXPECT_EQ(take(), 1u);
    // Slots 2 (A) and 3 (A2) are passed over because uid 1000 already runs two.
    EXPECT_EQ(take(), 4u) << "uid 1000 has its two; the other process of it waits too";
    // Slot 5 (BOX) would be a third user beside 1000 and 1001. It is skipped, and only host root
    // in slot 6 is taken.
    EXPECT_EQ(take(), 6u) << "three users run: only the host's root is taken";
    EXPECT_EQ(take(), NONE);
    set_state(kd(), 0, DONE);
    // With slot 0 done, uid 1000 has one running again, so slot 2 is taken.
    EXPECT_EQ(take(), 2u);
    EXPECT_EQ(take(), NONE);
    set_state(kd(), 4, DONE);
    // With B done, BOX fills the freed user place.
    EXPECT_EQ(take(), 5u) << "a container's root is a user like the others";
    EXPECT_EQ(take(), NONE);
    for (u64 s : {1u, 2u}) set_state(kd(), s, DONE);
    EXPECT_EQ(take(), 3u);
    // Without a rule every queued request is taken.
    EXPECT_EQ(claim(kd(), A, 1, OP_READ, 0, 0x40001000, 8, 0, 5) & LOW32, 8u);
    EXPECT_EQ(take_new(kd()), 7u);
}

TEST_F(Async, QueueOrderOverflowAndWrap) {
    std::vector<u64> ids;
    for (u64 n = 0; n < 17; ++n) {
        ids.push_back(sub(A, 100 + n));
        run(find(kd(), ids.back()), n);
    }
    // A queue holds 16 records. The 17th completion is dropped and counted in cq_lost, not in
    // POSTED.
    EXPECT_EQ(cq_used(kd(), A), 16u);
    EXPECT_EQ(cq_room(kd(), A), 0u);
    EXPECT_EQ(cq_lost(kd(), A), 1u);
    EXPECT_EQ(used(kd()), 0u);  // the dropped one was freed all the same
    EXPECT_EQ(ctr(POSTED), 16u);
    u64 rec[4];
    // reap_one returns the oldest record first.
    ASSERT_EQ(reap_one(kd(), A, rec), 1u);
    EXPECT_EQ(rec[0], ids[0]);
    EXPECT_EQ(rec[1], 100u);
    EXPECT_EQ(rec[3], OP_READ);
    // Twenty more across the wrap of the 16 entries come out in order.
    for (u64 n = 0; n < 20; ++n) {
        // Reaping one whenever the queue is full keeps room for each post. The queue then ends
        // with the last 16 of the 20 posts, udata 504 to 519.
        if (cq_room(kd(), A) == 0) reap_one(kd(), A, rec);
        run(find(kd(), sub(A, 500 + n)), n);
    }
    auto got = reap_all(A);
    ASSERT_EQ(got.size(), 16u * 4);
    for (u64 n = 0; n < 16; ++n) EXPECT_EQ(got[n * 4 + 1], 504 + n);
    EXPECT_EQ(reap_one(kd(), A, rec), 0u);
    // Task 32 has no queue, so reaping it yields nothing.
    EXPECT_EQ(reap_one(kd(), 32, rec), 0u);
    EXPECT_EQ(cq_lost(kd(), A), 1u);
}

// A worker on another thread posts while the owner reaps: whenever the owner
// sees a completion, the request's slot is already free again.
TEST_F(Async, SlotFreeBeforeCompletionIsSeen) {
    constexpr u64 ROUNDS = 20000;
    std::atomic<bool> stop{false};
    // Posts each taken request at once as DONE with result 4, until the main thread stops it.
    std::thread worker([&] {
        while (!stop.load()) {
            u64 i = take_new(kd());
            if (i >= SLOTS) continue;
            finish(kd(), i, 4, DONE);
            post(kd(), i);
        }
    });
    u64 seen_used = 0, rec[4];
    for (u64 n = 0; n < ROUNDS; ++n) {
        ASSERT_NE(sub(A, n), 0u);
        // Spins until this round's completion is visible. At that point the slot must already be
        // released, or seen_used counts it.
        while (reap_one(kd(), A, rec) == 0) {
        }
        if (live_for(kd(), A) != 0 || used(kd()) != 0) ++seen_used;
    }
    stop.store(true);
    worker.join();
    EXPECT_EQ(seen_used, 0u);
}

TEST_F(Async, ResultsAndCounters) {
    struct { u64 result; u64 state; Counter c; } cases[] = {
        {8, DONE, COMPLETED}, {0, DONE, COMPLETED}, {static_cast<u64>(-9), FAILED, FAILS},
        {CANCELED, FAILED, FAILS},
    };
    for (auto& c : cases) {
        u64 before = ctr(c.c);
        u64 i = find(kd(), sub(A));
        run(i, c.result);
        EXPECT_EQ(ctr(c.c), before + 1);
        auto rec = reap_all(A);
        ASSERT_EQ(rec.size(), 4u);
        EXPECT_EQ(rec[2], c.result);
    }
    // Every counter sits at its fixed place in the header.
    for (u64 c = 0; c < COUNTERS; ++c)
        EXPECT_EQ(counter(kd(), static_cast<Counter>(c)), kstate::get(kd(), 0x5c8 + c * 8));
    EXPECT_EQ(ctr(REAPED), 4u);
    EXPECT_EQ(bytes_per_request(), 112u);
}

TEST_F(Async, CancelQueuedPostsOnce) {
    u64 id = sub(A, 11);
    u64 i = find(kd(), id);
    // Marking a queued request returns 0. The caller then finishes it as CANCELLED and posts it,
    // after which a second mark returns 2.
    EXPECT_EQ(mark_cancel(kd(), A, i), 0u);
    finish(kd(), i, CANCELED, CANCELLED);
    post(kd(), i);
    EXPECT_EQ(mark_cancel(kd(), A, i), 2u);
    auto rec = reap_all(A);
    ASSERT_EQ(rec.size(), 4u);
    EXPECT_EQ(rec[0], id);
    EXPECT_EQ(rec[2], CANCELED);
    EXPECT_EQ(rec[3], OP_READ);
    EXPECT_EQ(ctr(CANCELS), 1u);
    // A cancelled post counts in CANCELS only, not as completed or failed.
    EXPECT_EQ(ctr(COMPLETED) + ctr(FAILS), 0u);
}

TEST_F(Async, CallLayerCancelAndStateOwnerOnly) {
    u64 id = sub(A, 1);
    struct { u64 caller; u64 id; u64 want; } cases[] = {
        {B, id, static_cast<u64>(-1)}, {A, id + 1, static_cast<u64>(-9)}, {A, 0, static_cast<u64>(-9)},
    };
    for (auto& c : cases) {
        EXPECT_EQ(sys::aio_state(kd(), c.caller, c.id), c.want);
        EXPECT_EQ(sys::aio_cancel(kd(), c.caller, c.id), c.want);
    }
    EXPECT_EQ(ctr(DENIED), 2u);
    EXPECT_EQ(sys::aio_state(kd(), A, id), QUEUED);
    EXPECT_EQ(sys::aio_cancel(kd(), A, id), 0u);
    // Cancelling a queued request in the call layer releases its slot and posts its completion, so
    // the id is then unknown.
    EXPECT_EQ(sys::aio_cancel(kd(), A, id), static_cast<u64>(-9));  // released at once
    EXPECT_EQ(cq_used(kd(), A), 1u);
    // A request that ended but is not yet posted is too late to cancel.
    u64 j = find(kd(), sub(A, 2));
    take_one(kd(), j);
    finish(kd(), j, 4, DONE);
    // A request finished as DONE but not yet posted cannot be cancelled: the call returns -11.
    EXPECT_EQ(sys::aio_cancel(kd(), A, make_id(j, gen_of(a_get(kd(), j, F_OWNER)) )), static_cast<u64>(-11));
}

TEST_F(Async, AbandonDropsQueuedAndParked) {
    u64 a1 = sub(A), a2 = sub(A);
    sub(B);
    set_state(kd(), find(kd(), a2), PARKED);
    run(find(kd(), sub(A, 9)), 3);  // one completion waits in A's queue
    // Drops A's queued and parked requests without posting them, and empties A's completion queue.
    // B's request stays.
    abandon(kd(), A);
    EXPECT_EQ(find(kd(), a1), NONE);
    EXPECT_EQ(find(kd(), a2), NONE);
    EXPECT_EQ(live_for(kd(), A), 0u);
    EXPECT_EQ(live_for(kd(), B), 1u);
    EXPECT_EQ(cq_used(kd(), A), 0u);
    EXPECT_EQ(ctr(ABANDONED), 2u);
    EXPECT_EQ(ctr(POSTED), 1u);  // nothing posted for the dropped ones
    // Task 32 is out of range, so abandon changes nothing.
    abandon(kd(), 32);           // out of range: nothing
}

TEST_F(Async, AbandonOffWithNoareap) {
    // The noareap mode turns abandon into a no-op.
    kstate::mode_add(kd(), mode::noareap);
    sub(A);
    abandon(kd(), A);
    EXPECT_EQ(live_for(kd(), A), 1u);
    EXPECT_EQ(ctr(ABANDONED), 0u);
}

TEST_F(Async, AbandonedRunningRequestIsNotFinishedByItsWorker) {
    u64 id = sub(A);
    u64 i = find(kd(), id);
    take_one(kd(), i);
    // Exit gave up waiting: the slot is freed and claimed again by B.
    finish(kd(), i, CANCELED, CANCELLED);
    // After release, B reclaims the same slot with a new generation. The old id then fails find,
    // which stops a worker from posting the stale request.
    release(kd(), i);
    u64 idb = sub(B);
    EXPECT_EQ(find(kd(), idb), i);
    EXPECT_EQ(find(kd(), id), NONE);  // what the worker checks before it posts
}

TEST_F(Async, PinEndsWithRequestAndGoesStale) {
    u64 o = handle::obj_get(kd(), handle::KIND_FILE, 9);
    u64 h = handle::insert(kd(), A, o, handle::R_READ);
    // req_begin returns a positive token on success, and the claim stores it with the request.
    i64 t = handle::req_begin(kd(), A, h, handle::R_READ);
    ASSERT_GT(t, 0);
    u64 token = static_cast<u64>(t);
    u64 i = find(kd(), sub(A, 0, OP_READ, token));
    EXPECT_EQ(handle::req_live(kd()), 1u);
    // The descriptor's handle goes away while the request waits: stale.
    handle::drop(kd(), A, h);
    // Dropping the handle makes the pinned object report E_STALE, which the call layer maps to
    // -116.
    EXPECT_EQ(handle::req_object(kd(), token), handle::E_STALE);
    EXPECT_EQ(sys::aio_errno(handle::E_STALE), static_cast<u64>(-116));
    take_one(kd(), i);
    // finish clears the slot's token and ends the pin, so req_find no longer knows it and returns
    // REQUESTS.
    finish(kd(), i, static_cast<u64>(-116), FAILED);
    EXPECT_EQ(token_of(kd(), i), 0u);
    EXPECT_EQ(handle::req_live(kd()), 0u);
    EXPECT_EQ(handle::req_find(kd(), token), handle::REQUESTS);
}

TEST_F(Async, CancelRunningCancelsPin) {
    u64 o = handle::obj_get(kd(), handle::KIND_FILE, 9);
    u64 h = handle::insert(kd(), A, o, handle::R_READ);
    u64 token = static_cast<u64>(handle::req_begin(kd(), A, h, handle::R_READ));
    u64 i = find(kd(), sub(A, 0, OP_READ, token));
    take_one(kd(), i);
    // Marking a running request returns 1 and also cancels its pin, so the object lookup reports
    // E_CANCELLED.
    EXPECT_EQ(mark_cancel(kd(), A, i), 1u);
    EXPECT_EQ(handle::req_state(kd(), token), handle::REQ_CANCELLED);
    EXPECT_EQ(handle::req_object(kd(), token), handle::E_CANCELLED);
    EXPECT_EQ(sys::aio_errno(handle::E_CANCELLED), CANCELED);
}

TEST_F(Async, ErrnoMapping) {
    struct { i64 e; u64 want; } cases[] = {
        {-1, static_cast<u64>(-9)}, {-2, static_cast<u64>(-9)}, {-5, static_cast<u64>(-11)},
        {-10, static_cast<u64>(-116)}, {-11, CANCELED}, {-3, static_cast<u64>(-22)}, {-99, static_cast<u64>(-22)},
    };
    for (auto& c : cases) EXPECT_EQ(sys::aio_errno(c.e), c.want) << c.e;
    // Reads need read rights and writes need write rights; close needs none.
    EXPECT_EQ(sys::aio_need(OP_READ), handle::R_READ);
    EXPECT_EQ(sys::aio_need(OP_WRITE), handle::R_WRITE);
    EXPECT_EQ(sys::aio_need(OP_CLOSE), 0u);
}

TEST_F(Async, SubmitRefusesBadOpsAndOverLimit) {
    // The noawork mode is set before the submits.
    kstate::mode_add(kd(), mode::noawork);
    struct { u64 op; u64 want; } bad[] = {{0, static_cast<u64>(-22)}, {7, static_cast<u64>(-22)},
                                          {~0ull, static_cast<u64>(-22)}};
    // Ops 0, 7 and all ones are refused with -22 before any handle check.
    for (auto& c : bad) EXPECT_EQ(sys::aio_submit(kd(), A, c.op, 0, 0, 0, 0), c.want);
    // Handles 15 and 1 << 40 are refused with -9.
    EXPECT_EQ(sys::aio_submit(kd(), A, OP_READ, 15, 0, 0, 0), static_cast<u64>(-9));   // no handle
    EXPECT_EQ(sys::aio_submit(kd(), A, OP_READ, 1ull << 40, 0, 0, 0), static_cast<u64>(-9));
    EXPECT_TRUE(ready(kd()));
    for (u64 n = 0; n < PER_TASK; ++n) sub(A);
    // Once A holds PER_TASK requests, a further submit gets -11, bumps FULL and claims no slot.
    EXPECT_EQ(sys::aio_submit(kd(), A, OP_POLL, 0, 0, 1, 0), static_cast<u64>(-11));
    EXPECT_EQ(ctr(FULL), 1u);
    EXPECT_EQ(used(kd()), PER_TASK);
}

TEST_F(Async, InfoSelectors) {
    sub(A);
    struct { u64 sel, arg, want; } cases[] = {
        {0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 0}, {4, 0, 0}, {5, 0, 112}, {6, (1ull << 32) | 1, QUEUED},
        {6, 12345, 0}, {9, 0, 16}, {10, 0, 64}, {20, 1, 1}, {20, 0, 0}, {11, 0, static_cast<u64>(-22)},
    };
    for (auto& c : cases) EXPECT_EQ(sys::aio_info(kd(), A, c.sel, c.arg), c.want) << c.sel;
}

TEST_F(Async, LockWordHoldsTaskPlusOne) {
    // The lock word stores the task plus one, so task 0 still reads 1 and 0 can mean free.
    lock_take(kd(), 5);
    EXPECT_EQ(kstate::get(kd(), layout::ASYNC_WORDS), 6u);
    lock_give(kd());
    EXPECT_EQ(kstate::get(kd(), layout::ASYNC_WORDS), 0u);
    lock_take(kd(), 0);
    EXPECT_EQ(kstate::get(kd(), layout::ASYNC_WORDS), 1u);
    lock_give(kd());
}

TEST_F(Async, OutOfRangeIsQuiet) {
    // Out-of-range slots and tasks read as 0 and ignore writes. Task 32's queue reads as empty
    // with 16 free places, and take_one on slot 64 fails.
    EXPECT_EQ(state_of(kd(), 64), 0u);
    EXPECT_EQ(a_get(kd(), 1000, F_OP), 0u);
    a_set(kd(), 64, F_OP, 1);
    set_state(kd(), 64, QUEUED);
    finish(kd(), 64, 0, DONE);
    post(kd(), 64);
    release(kd(), 64);
    EXPECT_EQ(cq_used(kd(), 32), 0u);
    EXPECT_EQ(cq_room(kd(), 32), 16u);
    cq_clear(kd(), 99);
    EXPECT_FALSE(take_one(kd(), 64));
}

}  // namespace
