// Request pinning: tokens, the object kept alive while a request is in
// flight, requests that go stale when their handle is closed or replaced,
// cancelling, ending, and tokens that outlived their request.
#include <gtest/gtest.h>

#include <vector>

#include "kernel/ipc/handle.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/modewords.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

using namespace handle;

// Two task slots. The tests also use 32 as a task number that req_begin refuses with E_BAD and
// that req_end_task finds nothing under.
constexpr u64 A = 3, B = 4;

class Pin : public ::testing::Test {
protected:
    // Each test starts from a reset fake. The fake's kdata is pointed at this fixture's data after
    // the reset, so every handle call sees this test's state. Tasks A and B are then cleared.
    void SetUp() override {
        fake::reset();
        fake::m().kdata = k.kd();
        clear_task(kd(), A, 42);
        clear_task(kd(), B, 43);
    }
    Kd kd() const { return k.kd(); }
    u64 ctr(Counter c) const { return counter(kd(), c); }
    // An open file with key `key` behind a handle of task t, as a descriptor holds it.
    u64 open(u64 t, u64 key, u64 rights, u64* object = nullptr) {
        // obj_get gives the object entry for (KIND_FILE, key), and insert returns task t's handle
        // to it. A handle's low 32 bits name its slot.
        u64 o = obj_get(kd(), KIND_FILE, key);
        if (object) *object = o;
        return insert(kd(), t, o, rights);
    }
    // req_begin returns a positive token on success and an error code such as E_RIGHT or E_FULL
    // otherwise, so a non-positive result fails the test here.
    u64 begin(u64 t, u64 h, u64 want) {
        i64 q = req_begin(kd(), t, h, want);
        EXPECT_GT(q, 0);
        return static_cast<u64>(q);
    }
    fake::Kdata k;
};

// A token is the slot's generation in the high word and the slot index plus one in the low word.
// Slot 0 at generation 1 gives (1<<32)|1, and the next free slot gives low word 2.
TEST_F(Pin, TokenShape) {
    u64 h = open(A, 7, R_READ);
    u64 q = begin(A, h, R_READ);
    EXPECT_EQ(q, (1ull << 32) | 1);  // generation 1, slot 0
    EXPECT_EQ(req_find(kd(), q), 0u);
    EXPECT_EQ(req_owner(kd(), q), A);
    EXPECT_EQ(req_state(kd(), q), REQ_FLIGHT);
    EXPECT_EQ(req_object(kd(), q), 7);
    EXPECT_EQ(obj_flight(kd(), resolve(kd(), A, h)), 1u);
    EXPECT_EQ(ctr(BEGUN), 1u);
    u64 q2 = begin(A, h, 0);
    EXPECT_EQ(q2, (1ull << 32) | 2);
    EXPECT_EQ(req_live(kd()), 2u);
}

// Refusals take no request slot: after four refused begins, the next good one still gets low word
// 1, which is slot 0.
TEST_F(Pin, MissingRightRefusedWithoutASlot) {
    u64 h = open(A, 7, R_READ);
    EXPECT_EQ(req_begin(kd(), A, h, R_WRITE), E_RIGHT);
    EXPECT_EQ(ctr(DENIED), 1u);
    EXPECT_EQ(req_live(kd()), 0u);
    EXPECT_EQ(req_begin(kd(), A, 0, 0), E_BAD);
    EXPECT_EQ(req_begin(kd(), B, h, 0), E_BAD);  // another task's value
    EXPECT_EQ(req_begin(kd(), 32, h, 0), E_BAD);
    EXPECT_EQ(begin(A, h, R_READ) & 0xFFFFFFFF, 1u);  // the first slot is still free
}

// Each bad token is refused: low word 0, low word 65 (past the 64 slots), a wrong generation, the
// unused slot 1, all ones, and the live token with bit 40 flipped. req_find reports a miss as
// REQUESTS.
TEST_F(Pin, MalformedTokensAreRefused) {
    u64 h = open(A, 7, R_READ);
    u64 q = begin(A, h, 0);
    const u64 bad[] = {0, 1ull << 32, (1ull << 32) | 65, (1ull << 32) | 0xFFFFFFFF, (2ull << 32) | 1,
                       (1ull << 32) | 2, ~0ull, q ^ (1ull << 40)};
    for (u64 t : bad) {
        EXPECT_EQ(req_find(kd(), t), REQUESTS) << std::hex << t;
        EXPECT_EQ(req_owner(kd(), t), NO_TASK) << std::hex << t;
        EXPECT_EQ(req_state(kd(), t), REQ_FREE) << std::hex << t;
        EXPECT_EQ(req_object(kd(), t), E_BAD) << std::hex << t;
        EXPECT_FALSE(req_cancel(kd(), A, t)) << std::hex << t;
        EXPECT_EQ(req_end(kd(), t), 0u) << std::hex << t;
    }
    EXPECT_EQ(req_state(kd(), q), REQ_FLIGHT);  // untouched by all of that
    // Bit 63 is not part of the generation.
    EXPECT_EQ(req_find(kd(), q | (1ull << 63)), 0u);
}

// Closing the descriptor drops the last reference. The request's pin keeps the entry alive and
// counts a DEFERRED free.
TEST_F(Pin, DroppedHandleMakesTheRequestStaleAndEndFreesTheObject) {
    u64 o = 0;
    u64 h = open(A, 5, R_READ, &o);
    u64 q = begin(A, h, R_READ);
    EXPECT_TRUE(drop(kd(), A, h));  // the descriptor is closed
    EXPECT_TRUE(obj_live(kd(), o));  // the pin keeps it
    EXPECT_EQ(obj_refs(kd(), o), 0u);
    EXPECT_EQ(ctr(DEFERRED), 1u);
    EXPECT_EQ(inflight_on(kd(), KIND_FILE, 5), 1u);
    u64 stale = ctr(STALE);
    // The first req_object after the drop turns the request stale and counts it once.
    EXPECT_EQ(req_object(kd(), q), E_STALE);
    EXPECT_EQ(req_state(kd(), q), REQ_STALE);
    EXPECT_EQ(ctr(STALE), stale + 1);
    EXPECT_EQ(req_object(kd(), q), E_STALE);  // stays stale
    EXPECT_FALSE(req_cancel(kd(), A, q));
    // req_end returns key + 1 when it frees the object, and 0 when something else still holds it.
    EXPECT_EQ(req_end(kd(), q), 6u);  // key + 1: the caller tears open file 5 down
    EXPECT_FALSE(obj_live(kd(), o));
    EXPECT_EQ(ctr(CLOSED), 1u);
    EXPECT_EQ(req_live(kd()), 0u);
}

// The handle slot is reused for file 9, but the pinned entry is not handed out again. The old
// request stays stale instead of reaching file 9.
TEST_F(Pin, ReusedHandleSlotDoesNotReachTheNewObject) {
    u64 o = 0;
    u64 h = open(A, 5, R_READ, &o);
    u64 q = begin(A, h, R_READ);
    drop(kd(), A, h);
    u64 o2 = 0;
    u64 h2 = open(A, 9, R_READ, &o2);  // the same handle slot, another file
    EXPECT_EQ(h2 & 0xFFFFFFFF, h & 0xFFFFFFFF);
    EXPECT_NE(o2, o);  // the pinned entry is not handed out again
    EXPECT_EQ(req_object(kd(), q), E_STALE);
    EXPECT_EQ(req_end(kd(), q), 6u);
    EXPECT_TRUE(obj_live(kd(), o2));
}

// obj_unref returns false when the last reference goes while a request is in flight. A new obj_get
// for key 5 then makes a separate entry, and only the pinned one counts as in flight.
TEST_F(Pin, SameKeyWhilePinnedMakesASecondEntry) {
    u64 o = 0;
    u64 h = open(A, 5, R_READ, &o);
    u64 q = begin(A, h, R_READ);
    EXPECT_FALSE(obj_unref(kd(), o));  // last reference, but in flight
    EXPECT_TRUE(obj_live(kd(), o));
    u64 o2 = obj_get(kd(), KIND_FILE, 5);
    EXPECT_NE(o2, o);
    EXPECT_EQ(inflight_on(kd(), KIND_FILE, 5), 1u);
    EXPECT_EQ(req_end(kd(), q), 6u);
    EXPECT_TRUE(obj_live(kd(), o2));
}

// Ending while a handle still holds the object frees nothing and retires the token, so later calls
// with it answer 0 or E_BAD.
TEST_F(Pin, EndWithAHandleLeftKeepsTheObject) {
    u64 o = 0;
    u64 h = open(A, 5, R_WRITE, &o);
    u64 q = begin(A, h, R_WRITE);
    EXPECT_EQ(req_end(kd(), q), 0u);
    EXPECT_TRUE(obj_live(kd(), o));
    EXPECT_EQ(obj_flight(kd(), o), 0u);
    EXPECT_EQ(req_end(kd(), q), 0u);  // the token died with its request
    EXPECT_EQ(req_object(kd(), q), E_BAD);
    EXPECT_TRUE(drop(kd(), A, h));
    EXPECT_FALSE(obj_live(kd(), o));
}

// Only the owner may cancel, and only once. A cancelled request leaves the live count but is still
// found by its token until req_end.
TEST_F(Pin, CancelOnlyByTheOwnerOnlyOnce) {
    u64 h = open(A, 5, R_WRITE);
    u64 q = begin(A, h, R_WRITE);
    EXPECT_FALSE(req_cancel(kd(), B, q));
    EXPECT_TRUE(req_cancel(kd(), A, q));
    EXPECT_EQ(ctr(CANCELS), 1u);
    EXPECT_EQ(req_state(kd(), q), REQ_CANCELLED);
    EXPECT_FALSE(req_cancel(kd(), A, q));
    EXPECT_EQ(req_state(kd(), q), REQ_CANCELLED);
    EXPECT_EQ(req_object(kd(), q), E_CANCELLED);
    EXPECT_EQ(req_live(kd()), 0u);
    EXPECT_EQ(req_owner(kd(), q), A);  // still found until it ends
    EXPECT_EQ(req_end(kd(), q), 0u);   // the handle still holds the file
    EXPECT_EQ(req_owner(kd(), q), NO_TASK);
}

// Ending a request and starting another in the same slot raises that slot's generation to 2. The
// old token then misses everywhere.
TEST_F(Pin, TokenOfAReusedSlotIsRefused) {
    u64 h = open(A, 5, R_READ);
    u64 q1 = begin(A, h, R_READ);
    req_end(kd(), q1);
    u64 q2 = begin(A, h, R_READ);
    EXPECT_EQ(q2 & 0xFFFFFFFF, q1 & 0xFFFFFFFF);
    EXPECT_EQ(q2 >> 32, 2u);
    EXPECT_EQ(req_find(kd(), q1), REQUESTS);
    EXPECT_EQ(req_state(kd(), q1), REQ_FREE);
    EXPECT_FALSE(req_cancel(kd(), A, q1));
    EXPECT_EQ(req_end(kd(), q1), 0u);
    EXPECT_EQ(req_state(kd(), q2), REQ_FLIGHT);
}

// 64 requests fill the table, and each one adds to the object's flight count.
TEST_F(Pin, FullRequestTable) {
    u64 o = 0;
    u64 h = open(A, 5, R_READ, &o);
    std::vector<u64> qs;
    for (u64 i = 0; i < REQUESTS; ++i) qs.push_back(begin(A, h, R_READ));
    EXPECT_EQ(req_begin(kd(), A, h, R_READ), E_FULL);
    EXPECT_EQ(req_live(kd()), 64u);
    EXPECT_EQ(obj_flight(kd(), o), 64u);
    for (u64 q : qs) EXPECT_EQ(req_end(kd(), q), 0u);
    EXPECT_EQ(obj_flight(kd(), o), 0u);
    EXPECT_EQ(req_live(kd()), 0u);
}

// Whichever of the last request end and the last drop happens second frees the object.
TEST_F(Pin, ObjectIsFreedByWhicheverComesLast) {
    // The last request ends after the last reference ...
    u64 o = 0;
    u64 h = open(A, 5, R_READ, &o);
    u64 q1 = begin(A, h, R_READ), q2 = begin(A, h, R_READ);
    EXPECT_TRUE(drop(kd(), A, h));
    EXPECT_EQ(req_end(kd(), q1), 0u);
    EXPECT_TRUE(obj_live(kd(), o));
    EXPECT_EQ(req_end(kd(), q2), 6u);
    EXPECT_FALSE(obj_live(kd(), o));
    // ... or the last reference goes after the last request.
    h = open(A, 6, R_READ, &o);
    u64 q3 = begin(A, h, R_READ);
    EXPECT_EQ(req_end(kd(), q3), 0u);
    EXPECT_TRUE(drop(kd(), A, h));
    EXPECT_FALSE(obj_live(kd(), o));
}

// With noflight no pin is taken, so the drop frees the object at once and req_end has nothing left
// to free.
TEST_F(Pin, NoflightDoesNotPin) {
    kstate::mode_add(kd(), mode::noflight);
    u64 o = 0;
    u64 h = open(A, 5, R_READ, &o);
    u64 q = begin(A, h, R_READ);
    EXPECT_EQ(obj_flight(kd(), o), 0u);
    EXPECT_TRUE(drop(kd(), A, h));
    EXPECT_FALSE(obj_live(kd(), o));  // what the pin protects against
    EXPECT_EQ(req_object(kd(), q), E_STALE);
    EXPECT_EQ(req_end(kd(), q), 0u);
}

TEST_F(Pin, NogenFollowsTheHandle) {
    u64 o = 0;
    u64 h = open(A, 5, R_READ, &o);
    u64 q = begin(A, h, R_READ);
    // The request's handle slot now names another object.
    kstate::mode_add(kd(), mode::nogen);
    u64 o2 = obj_get(kd(), KIND_FILE, 9);
    // The reference stored for A's handle is overwritten in place with o2's current generation and
    // index + 1, as insert would store it.
    auto* ref = reinterpret_cast<u64*>(kd() + layout::HANDLE_TABLE + 24 * 16 * A + 16);
    *ref = (obj_gen(kd(), o2) << 32) | (o2 + 1);
    // With nogen, req_object follows the handle to whatever it names now, here file 9.
    EXPECT_EQ(req_object(kd(), q), 9);
}

TEST_F(Pin, StaleCheckWithoutNogen) {
    u64 o = 0;
    u64 h = open(A, 5, R_READ, &o);
    u64 q = begin(A, h, R_READ);
    u64 o2 = obj_get(kd(), KIND_FILE, 9);
    auto* ref = reinterpret_cast<u64*>(kd() + layout::HANDLE_TABLE + 24 * 16 * A + 16);
    *ref = (obj_gen(kd(), o2) << 32) | (o2 + 1);
    // Without nogen, the generation kept with the request no longer matches, so the request is
    // stale.
    EXPECT_EQ(req_object(kd(), q), E_STALE);
}

// Records the keys req_end_task hands to its callback, which get the plain key rather than key +
// 1.
std::vector<u64> settled;
void settle(Kd, u64 key) { settled.push_back(key); }

TEST_F(Pin, EndingAnOwnersRequestsFreesWhatOnlyTheyHeld) {
    settled.clear();
    u64 o1 = 0, o2 = 0;
    u64 h1 = open(A, 5, R_READ, &o1), h2 = open(A, 6, R_READ, &o2);
    u64 hb = open(B, 7, R_READ);
    u64 q1 = begin(A, h1, 0), q2 = begin(A, h2, 0), q3 = begin(A, h2, 0), qb = begin(B, hb, 0);
    req_cancel(kd(), A, q3);
    drop(kd(), A, h1);  // o1 is held by its pin alone
    // Every request of A ends, the cancelled q3 included. Only o1, held by its pin alone, is freed
    // and reported. o2 survives because h2 still references it.
    req_end_task(kd(), A, settle);
    EXPECT_EQ(settled, std::vector<u64>{5});
    EXPECT_FALSE(obj_live(kd(), o1));
    EXPECT_TRUE(obj_live(kd(), o2));
    EXPECT_EQ(obj_flight(kd(), o2), 0u);
    for (u64 q : {q1, q2, q3}) EXPECT_EQ(req_find(kd(), q), REQUESTS);
    EXPECT_EQ(req_state(kd(), qb), REQ_FLIGHT);  // another owner's request stays
    // Task 32 owns nothing. B's request ends with no callback, and its handle still holds the
    // file.
    req_end_task(kd(), 32, settle);
    req_end_task(kd(), B, nullptr);
    EXPECT_EQ(req_live(kd()), 0u);
}

}  // namespace
