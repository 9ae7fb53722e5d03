// The message bus as pure logic on a zeroed state block: tasks are task
// records with a pid and a user id, data and headers are host buffers.
// Segments need frames and address spaces: tests/host/sys/buscall_test.cpp.
#include "kernel/bus/bus.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kernel/desk/session.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/sched/ctr.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/serial.hpp"
#include "kernel/sync/atomic.hpp"
#include "tests/host/fake/booted.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

namespace f = sched::f;
using sched::tset;

// These are slots in the task table, not pids. SetUp gives each slot its pid and uid. ALICE and
// BOB share uid 1000, so the share tests count them as one user. CAROL and DAVE share uid 2000,
// and DAVE's pid 70000 needs more than 16 bits.
constexpr u64 ROOT = 1, ALICE = 2, BOB = 3, CAROL = 4, DAVE = 5;

// Every test starts from a reset fake machine and this fixture's own zeroed state block. Five
// tasks are made before bus::init, and the serial output is cleared afterwards. The helpers pack
// names and adapt host strings to the bus calls.
class Bus : public ::testing::Test {
   protected:
    void SetUp() override {
        fake::reset();
        serial::state_reset();
        // Bus calls reach the machine through fake::m().kdata. A test that points it at another
        // block has to point it back at kd() before the fixture's helpers run again.
        fake::m().kdata = kd();
        task(ROOT, 101, 0);
        task(ALICE, 102, 1000);
        task(BOB, 103, 1000);
        task(CAROL, 104, 2000);
        task(DAVE, 70000, 2000);  // a pid above 16 bits
        // Init runs after the tasks exist. The line it announces is cleared next, so every check
        // on sent() sees only what the test itself caused.
        bus::init(kd());
        sent().clear();
    }
    // set_spin_limit takes no state block, so the limit lives outside the fixture. Restoring the
    // default keeps the stuck-lock test's limit of 1000 from reaching later tests.
    void TearDown() override { bus::set_spin_limit(bus::SPIN_LIMIT); }

    Kd kd() const { return k.kd(); }
    std::string& sent() { return fake::m().com1.sent; }
    // Writes state, pid, uid and an euid equal to the uid. Calling it again on a used slot puts
    // another process there as far as the bus can tell. Tests use this to make an owner or
    // subscriber look gone.
    void task(u64 slot, u64 pid, u64 uid) {
        tset(kd(), slot, f::state, sched::READY);
        tset(kd(), slot, f::pid, pid);
        tset(kd(), slot, f::uid, uid);
        tset(kd(), slot, f::euid, uid);
    }
    u64 stat(u64 off) { return bus::stat(kd(), off); }
    // Packs the name into two words. At most 16 bytes are copied and the rest stays zero, so a
    // longer name is cut to 16 and "" becomes two zero words. The rule defaults to 0, which in
    // AccessRulesRefuseWithALine lets any caller send.
    i64 reg(u64 slot, const char* name, u64 rule = 0) {
        u64 w[2] = {};
        std::memcpy(w, name, std::min<size_t>(std::strlen(name), 16));
        return bus::reg(kd(), slot, w[0], w[1], rule);
    }
    // Uses the same packing as reg, so a name matches exactly what reg stored.
    i64 find(const char* name) {
        u64 w[2] = {};
        std::memcpy(w, name, std::min<size_t>(std::strlen(name), 16));
        return bus::find(kd(), w[0], w[1]);
    }
    // The service is cast to u64, so a negative error passed in from reg becomes a huge index. The
    // default payload is the one byte "x", and the length is always data.size().
    i64 send(u64 slot, i64 service, u64 word, const std::string& data = "x") {
        return bus::send(kd(), slot, static_cast<u64>(service), word, data.size(), data.data());
    }
    // Received payload and header, or the error as the only header word.
    struct Got {
        i64 r;
        std::string data;
        // Judging by the tests, the words are: sender pid, sender uid (with the container above
        // bit 32), service, kind, the caller's word, and the length as sent rather than as copied.
        u64 hdr[6];
    };
    // The buffer holds 64 bytes, so max must not exceed 64. Got{} zeroes the header, so words recv
    // does not write read as 0. The data is set only for a positive result, leaving it empty on
    // zero or an error.
    Got recv(u64 slot, u64 max = 64) {
        Got g{};
        char buf[64] = {};
        g.r = bus::recv(kd(), slot, buf, max, g.hdr);
        if (g.r > 0) g.data.assign(buf, static_cast<size_t>(g.r));
        return g;
    }
    // Types defaults to 1, a nonzero value that ClipboardArgumentsAreChecked shows is accepted. A
    // segment of 0 means the item names no segment.
    i64 clip(u64 slot, const std::string& s, u64 types = 1, u64 seg = 0) {
        return bus::clip_set(kd(), slot, types, s.size(), seg, s.data());
    }
    // Always reads as ALICE, into 192 bytes, the most an item keeps inline. Both zero and an error
    // give "", so callers that need to tell them apart pass r.
    std::string clip_read(u64 age, i64* r = nullptr, u64* hdr = nullptr) {
        char buf[192] = {};
        i64 n = bus::clip_get(kd(), ALICE, age, buf, sizeof buf, hdr);
        if (r) *r = n;
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }

    fake::Kdata k;
};

// ---- Start, counters, lock ----------------------------------------------------

TEST_F(Bus, InitAnnouncesItselfAndStartsTheSequenceAtTwo) {
    // A second block is needed to see the announcement line, because SetUp already ran init on the
    // fixture's block and cleared its line.
    fake::Kdata other;
    fake::m().kdata = other.kd();
    sent().clear();
    bus::init(other.kd());
    EXPECT_EQ(sent(), "bus: 64 Dienste, 128 Nachrichten\n");
    EXPECT_EQ(bus::stat(other.kd(), bus::h::init), 1u);
    // On a fresh block the first sequence number handed out is 2.
    EXPECT_EQ(bus::seq_next(other.kd()), 2u);
    // Points the machine back at the fixture's block for TearDown and the destructor.
    fake::m().kdata = kd();
}

TEST_F(Bus, CountersReadAtAnyOffsetUpToTheZeroTail) {
    ASSERT_GE(reg(ALICE, "a"), 0);
    EXPECT_EQ(stat(bus::h::regs), 1u);
    // An offset is a byte offset and need not be aligned. Here it straddles regs (1) and sends
    // (0), and both bytes it picks up are zero.
    EXPECT_EQ(stat(bus::h::regs + 1), 0u) << "unaligned: the high bytes of regs and the low of sends";
    EXPECT_EQ(stat(bus::h::seq), 1u);
    // 0xC0 and 0xC8 lie in the zero tail of the counter area.
    EXPECT_EQ(stat(0xC0), 0u);
    EXPECT_EQ(stat(0xC8), 0u);
    for (int i = 0; i < 3; ++i) clip(ALICE, "t");
    // Read as a raw offset, 0x90 counts the three clipboard sets just made.
    EXPECT_EQ(stat(0x90), 3u);
    // The lock word reads 0 once every holder has given it back. takes is nonzero because reg and
    // clip each took the lock.
    EXPECT_EQ(stat(bus::h::lock), 0u);
    EXPECT_GT(stat(bus::h::takes), 0u);
}

// A lock held past the spin limit is reported once and still waited for;
// the operation runs only once the holder gives it back.
TEST_F(Bus, AStuckLockIsReportedOnceAndNeverBypassed) {
    // A low limit makes the spin report come within the 100 ms the holder waits.
    bus::set_spin_limit(1000);
    // The test thread holds the lock itself, so the reg below has to spin until the holder thread
    // gives it back.
    bus::take(kd());
    std::atomic<bool> done{false};
    std::thread holder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // done is still false here, which proves reg had not returned while the lock was held.
        EXPECT_FALSE(done.load()) << "the register ran while the lock was held";
        bus::give(kd());
    });
    i64 r = reg(ALICE, "wartet");
    done = true;
    holder.join();
    EXPECT_EQ(r, 0);
    // Exactly one report line, even though the spin count passes the limit many times over.
    EXPECT_EQ(sent(), "bus: Sperre haengt\n");
    EXPECT_EQ(stat(bus::h::lock), 0u);
    EXPECT_GT(stat(bus::h::spins), 1000u);
}

// ---- Services -------------------------------------------------------------------

TEST_F(Bus, NamesAreUniqueAndTheTableHolds64) {
    // The empty name registers as service 0. A second registration of the same name, even by
    // another task, gets E_FULL.
    EXPECT_EQ(reg(ALICE, ""), 0) << "the empty name is a name";
    EXPECT_EQ(reg(BOB, ""), bus::E_FULL);
    // Rule 3 is out of range; the tests use rules 0, 1 and 2.
    EXPECT_EQ(reg(ALICE, "x", 3), bus::E_ARG);
    // ROOT fills indexes 1 to 63 in order, and reg returns the index. Root is used so the per-user
    // service share does not stop the loop.
    for (int i = 1; i < 64; ++i) EXPECT_EQ(reg(ROOT, ("s" + std::to_string(i)).c_str()), i);
    EXPECT_EQ(reg(ROOT, "s64"), bus::E_FULL);
    EXPECT_EQ(find("s17"), 17);
    EXPECT_EQ(find("nobody"), bus::E_NONE);
    EXPECT_EQ(stat(bus::h::regs), 64u);
}

TEST_F(Bus, ASendToAGoneOwnerFreesTheService) {
    i64 s = reg(ALICE, "weg");
    task(ALICE, 999, 1000);  // the slot now holds another process
    // The stored owner pid no longer matches the slot, so the send fails with E_NONE. The name is
    // also released, as the next find shows.
    EXPECT_EQ(send(BOB, s, 1), bus::E_NONE);
    EXPECT_EQ(find("weg"), bus::E_NONE);
    // 64 is one past the last service index.
    EXPECT_EQ(send(BOB, 64, 1), bus::E_ARG);
}

TEST_F(Bus, MessagesArriveInOrderCutTo64BytesWithTheirHeader) {
    i64 s = reg(ALICE, "svc");
    // 100 bytes are sent. The receiver gets 64 of them, but header word 5 still says 100.
    EXPECT_EQ(send(BOB, s, 7, std::string(100, 'q')), 0);
    EXPECT_EQ(send(CAROL, s, 8, "zwei"), 0);
    Got a = recv(ALICE);
    EXPECT_EQ(a.r, 64);
    EXPECT_EQ(a.data, std::string(64, 'q'));
    // BOB's pid 103 and uid 1000, then the service, the sent kind, the word 7 and the length 100.
    const u64 want[6] = {103, 1000, static_cast<u64>(s), bus::KIND_SENT, 7, 100};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(a.hdr[i], want[i]) << i;
    Got b = recv(ALICE, 0);
    EXPECT_EQ(b.r, 0) << "maximum 0 copies nothing and still takes the message";
    EXPECT_EQ(b.hdr[4], 8u);
    EXPECT_EQ(recv(ALICE).r, bus::E_EMPTY);
    // BOB's box was never written, so it is empty from the start.
    EXPECT_EQ(recv(BOB).r, bus::E_EMPTY);
    EXPECT_EQ(stat(bus::h::sends), 2u);
    EXPECT_EQ(stat(bus::h::recvs), 2u);
}

TEST_F(Bus, APayloadAtTheLimitAndOnePast) {
    i64 s = reg(ALICE, "grenze");
    // Lengths around 64, the message limit, and 192, the clipboard inline limit. Every message is
    // received before the next send, so the pool never fills.
    for (u64 n : {0u, 1u, 63u, 64u, 65u, 192u, 193u}) {
        std::string data(n, 'g');
        // The length doubles as the word, which tells the rounds apart in a failure message.
        ASSERT_EQ(send(BOB, s, n, data), 0) << n;
        Got got = recv(ALICE);
        EXPECT_EQ(got.r, static_cast<i64>(std::min<u64>(n, 64))) << n;
        EXPECT_EQ(got.data, std::string(std::min<u64>(n, 64), 'g')) << n;
        EXPECT_EQ(got.hdr[5], n) << "the header keeps the length given";
    }
}

TEST_F(Bus, AFullPoolDropsTheMessageButCountsTheSend) {
    i64 s = reg(ALICE, "voll");
    // Only the host's root, which has no share, fills the pool.
    for (u64 i = 0; i < bus::MESSAGES; ++i) ASSERT_EQ(send(ROOT, s, i), 0) << i;
    EXPECT_EQ(send(ROOT, s, 999), bus::E_FULL);
    // The drop is counted on the receiver's box, while the send counter still rises: 128 queued
    // plus 1 refused gives 129.
    EXPECT_EQ(bus::box_dropped(kd(), ALICE), 1u);
    EXPECT_EQ(stat(bus::h::drops), 1u);
    EXPECT_EQ(stat(bus::h::sends), 129u);
    EXPECT_EQ(stat(bus::h::queued), 128u);
    // The 128 queued messages come out in the order they were sent.
    for (u64 i = 0; i < bus::MESSAGES; ++i) ASSERT_EQ(recv(ALICE).hdr[4], i);
    EXPECT_EQ(send(BOB, s, 1), 0) << "the pool is free again";
}

// Queued messages count against their sender until received: one user's
// tasks together hold MSG_SHARE, users leave MSG_RESERVE, and what the
// receiver takes gives the sender its share back.
TEST_F(Bus, QueuedMessagesKeepTheSendersShareAndTheRootReserve) {
    // Three more users, uids 3000 to 5000. Together with 1000 and 2000 there are five non-root
    // users, and DAVE is never filled.
    constexpr u64 U3 = 7, U4 = 8, U5 = 9;
    task(U3, 107, 3000);
    task(U4, 108, 4000);
    task(U5, 109, 5000);
    // Owned by root with rule 0, so every slot may send to it and only the share limits apply.
    i64 s = reg(ROOT, "postfach");
    ASSERT_GE(s, 0);
    auto fill = [&](u64 slot) {
        u64 n = 0;
        while (n < bus::MESSAGES && send(slot, s, n) == 0) ++n;
        return n;
    };
    u64 alice = fill(ALICE), bob = fill(BOB);
    EXPECT_EQ(alice + bob, bus::MSG_SHARE) << "one user from two tasks";
    u64 users = alice + bob + fill(CAROL) + fill(U3) + fill(U4) + fill(U5);
    EXPECT_EQ(users, bus::MESSAGES - bus::MSG_RESERVE) << "users leave the reserve";
    EXPECT_EQ(send(ROOT, s, 1), 0) << "the host's root still sends";
    // ALICE is refused again, with her user's share spent and the pool at its reserve.
    EXPECT_NE(send(ALICE, s, 1), 0);
    // Received, two of Alice's messages leave the pool above the reserve
    // and Alice below her share.
    recv(ROOT);
    recv(ROOT);
    EXPECT_EQ(send(ALICE, s, 1), 0) << "a received message gives its sender's share back";
}

TEST_F(Bus, AccessRulesRefuseWithALine) {
    struct Case {
        u64 rule, caller;
        i64 want;
    } cases[] = {
        {0, CAROL, 0}, {1, BOB, 0}, {1, CAROL, bus::E_DENIED}, {1, ROOT, 0}, {2, BOB, bus::E_DENIED}, {2, ROOT, 0},
    };
    for (const Case& c : cases) {
        // A fresh init for each case makes the service index 0 and leaves only this case's line on
        // the serial output, which the expected line's dienst=0 depends on.
        bus::init(kd());
        sent().clear();
        i64 s = reg(ALICE, "regel", c.rule);
        EXPECT_EQ(send(c.caller, s, 0), c.want) << c.rule << " " << c.caller;
        if (c.want == bus::E_DENIED) {
            // The line carries the refused caller's pid and uid: BOB is 103 and 1000, CAROL is 104
            // and 2000.
            std::string line = "bus: ABGELEHNT dienst=0 pid=" + std::to_string(c.caller == BOB ? 103 : 104) +
                               " uid=" + std::to_string(c.caller == BOB ? 1000 : 2000) +
                               " regel=" + std::to_string(c.rule) + "\n";
            EXPECT_EQ(sent(), line);
        }
    }
}

// ---- Publish and subscribe --------------------------------------------------------

TEST_F(Bus, ASecondSubscriptionIsNeverAddedEvenBehindAFreeEntry) {
    i64 s = reg(ALICE, "news");
    ASSERT_EQ(bus::sub(kd(), CAROL, s), 0);
    ASSERT_EQ(bus::sub(kd(), BOB, s), 0);
    // Dropping CAROL's subscription leaves a free entry ahead of BOB's. The repeated sub must find
    // BOB's existing entry rather than take the hole, otherwise the publication would land twice.
    bus::forget_task(kd(), CAROL, 104);  // frees the entry before Bob's
    ASSERT_EQ(bus::sub(kd(), BOB, s), 0);
    // The return value is the number of subscribers reached, here only BOB.
    EXPECT_EQ(bus::pub(kd(), ALICE, s, 3, "neu"), 1);
    EXPECT_EQ(bus::box_count(kd(), BOB), 1u);
    Got g = recv(BOB);
    EXPECT_EQ(g.data, "neu");
    EXPECT_EQ(g.hdr[3], bus::KIND_PUBLISHED);
    // A publication carries kind PUBLISHED and word 0. The 3 passed to pub is the length of "neu".
    EXPECT_EQ(g.hdr[4], 0u);
    EXPECT_EQ(bus::sub(kd(), BOB, 64), bus::E_ARG);
}

TEST_F(Bus, TheSubscriptionTableHolds128) {
    constexpr u64 ROOT2 = 6;
    // A second uid-0 task. Root is used because it is outside the per-user subscription share, so
    // two tasks times 64 services fill all 128 entries.
    task(ROOT2, 106, 0);
    for (u64 sv = 0; sv < 64; ++sv) {
        ASSERT_EQ(bus::sub(kd(), ROOT, sv), 0);
        ASSERT_EQ(bus::sub(kd(), ROOT2, sv), 0);
    }
    EXPECT_EQ(bus::sub(kd(), ALICE, 0), bus::E_FULL);
    // The table is full, but the call still succeeds because ROOT already holds a subscription to
    // service 5.
    EXPECT_EQ(bus::sub(kd(), ROOT, 5), 0) << "an existing subscription needs no room";
}

// ---- Shares -----------------------------------------------------------------------

// Services, subscriptions and segments: each user takes its share from two
// tasks together, a task of that user running with euid 0 gets no more,
// users together leave the reserve, and the host's root still gets one.
TEST_F(Bus, EveryTableKeepsAShareAndTheRootReserve) {
    constexpr u64 SUID = 6, U3 = 7, U4 = 8, U5 = 9;
    task(SUID, 106, 1000);
    // This task's real uid is 1000 but its effective uid is 0. The test expects it to spend uid
    // 1000's share, not root's.
    tset(kd(), SUID, f::euid, 0);  // a set-uid-root program uid 1000 ran
    task(U3, 107, 3000);
    task(U4, 108, 4000);
    task(U5, 109, 5000);
    struct Row {
        const char* table;
        u64 size, share, reserve;
        std::function<i64(u64 slot, u64 i)> take;
    };
    // Segments need frames and address spaces, so the machine is booted into an 8 MiB arena before
    // any seg_new.
    fake::Arena arena{8 << 20};
    ASSERT_NE(arena.base(), 0u);
    fake::boot_machine(arena, kd());
    const Row rows[] = {
        {"services", bus::SERVICES, bus::SVC_SHARE, bus::SVC_RESERVE,
         [&](u64 slot, u64 i) { return reg(slot, ("s" + std::to_string(slot) + "-" + std::to_string(i)).c_str()); }},
        {"subscriptions", bus::SUBSCRIPTIONS, bus::SUB_SHARE, bus::SUB_RESERVE,
         [&](u64 slot, u64 i) { return bus::sub(kd(), slot, i % bus::SERVICES); }},
        {"segments", bus::SEGMENTS, bus::SEG_SHARE, bus::SEG_RESERVE,
         [&](u64 slot, u64) { return bus::seg_new(kd(), slot, 1); }},
    };
    // The tables are apart: each row fills its own on the same state.
    for (const Row& r : rows) {
        // Subscriptions of one task differ by service: a task holds 64 at most.
        auto fill = [&](u64 slot, u64 from) {
            u64 n = 0;
            while (n < 64 && r.take(slot, from + n) >= 0) ++n;
            return n;
        };
        u64 alice = fill(ALICE, 0), bob = fill(BOB, 32), suid = fill(SUID, 0);
        EXPECT_EQ(alice + bob + suid, r.share) << r.table << ": one user from three tasks";
        EXPECT_EQ(suid, 0u) << r.table << ": euid 0 spends the real uid's share";
        u64 users = alice + bob + fill(CAROL, 0) + fill(U3, 0) + fill(U4, 0) + fill(U5, 0);
        // However many users try, their total stays below the table size minus its reserve.
        EXPECT_EQ(users, std::min(6 * r.share, r.size - r.reserve)) << r.table << ": users leave the reserve";
        EXPECT_GE(r.take(ROOT, 40), 0) << r.table << ": the host's root gets one past them";
    }
}

// Segment pages are a user's together, wherever its segments are.
TEST_F(Bus, SegmentPagesKeepAShare) {
    fake::Arena arena{16 << 20};
    ASSERT_NE(arena.base(), 0u);
    fake::boot_machine(arena, kd());
    // Half of one user's page share. ALICE takes HALF and BOB HALF−1, so their user has one page
    // left: 2 more is refused, 1 more fits.
    constexpr u64 HALF = bus::SEG_USER_PAGES / 2;
    EXPECT_GE(bus::seg_new(kd(), ALICE, HALF), 0);
    EXPECT_GE(bus::seg_new(kd(), BOB, HALF - 1), 0);
    EXPECT_EQ(bus::seg_new(kd(), ALICE, 2), bus::E_FULL) << "one page past the share";
    EXPECT_GE(bus::seg_new(kd(), BOB, 1), 0) << "the last page of the share";
    EXPECT_GE(bus::seg_new(kd(), CAROL, HALF), 0) << "another user's share";
    // Root may take the largest segment past every user's share.
    EXPECT_GE(bus::seg_new(kd(), ROOT, bus::SEG_MAX_PAGES), 0);
}

TEST_F(Bus, PublishReachesLiveSubscribersOnly) {
    // Subscriptions taken before the service exists are judged at publish.
    bus::sub(kd(), CAROL, 0);  // rule 1 refuses uid 2000
    bus::sub(kd(), DAVE, 0);   // refused too, but its pid is above 16 bits
    i64 s = reg(ALICE, "ticker", 1);
    ASSERT_EQ(s, 0);
    bus::sub(kd(), BOB, s);    // same uid as the owner: allowed
    bus::sub(kd(), ROOT, s);
    // Four entries, two delivered. CAROL and DAVE fail rule 1, raising the denied counter by 2
    // without writing a line.
    EXPECT_EQ(bus::pub(kd(), ALICE, s, 1, "a"), 2);
    EXPECT_EQ(stat(bus::h::denied), 2u);
    EXPECT_TRUE(sent().empty()) << "refused subscribers are skipped without a line";
    task(BOB, 555, 1000);  // Bob's slot now holds another process
    // BOB's entry now names pid 103 while the slot holds 555, so only ROOT is reached.
    EXPECT_EQ(bus::pub(kd(), ALICE, s, 1, "b"), 1);
    task(BOB, 103, 1000);
    // Restoring pid 103 does not bring the entry back; the earlier publish removed it.
    EXPECT_EQ(bus::pub(kd(), ALICE, s, 1, "c"), 1) << "the stale entry was cleared";
    EXPECT_EQ(bus::pub(kd(), CAROL, s, 1, "d"), bus::E_DENIED);
    EXPECT_NE(sent().find("bus: ABGELEHNT dienst=0 pid=104 uid=2000 regel=1\n"), std::string::npos);
    EXPECT_EQ(bus::pub(kd(), ROOT, s, 1, "e"), 1) << "user 0 may publish";
    // a, b, c and e count as publications; the refused d does not.
    EXPECT_EQ(stat(bus::h::pubs), 4u);
}

TEST_F(Bus, SubscribersComparedByTheirFullPid) {
    i64 s = reg(ALICE, "voll");
    ASSERT_EQ(bus::sub(kd(), DAVE, s), 0);
    EXPECT_EQ(bus::pub(kd(), ALICE, s, 1, "x"), 1) << "pid 70000 is live";
    // Equal to 70000 in the low 16 bits only. Since nobody is reached, the check compares the
    // whole pid.
    task(DAVE, 70000 + 65536, 2000);  // equal in the low 16 bits only
    EXPECT_EQ(bus::pub(kd(), ALICE, s, 1, "y"), 0);
}

// Rule 1 admits the owner's uid in the owner's container: a container's
// root is not the host's root, a container's uid 1000 not the host's.
TEST_F(Bus, AnOwnerIsAUidAndAContainer) {
    constexpr u64 BOX_ROOT = 6, BOX_USER = 7, OTHER_USER = 8;
    task(BOX_ROOT, 201, 0);
    task(BOX_USER, 202, 1000);
    task(OTHER_USER, 203, 1000);
    // Containers 3 and 4. Tasks without set_ctr stay on the host.
    ctr::set_ctr(kd(), BOX_ROOT, 3);
    ctr::set_ctr(kd(), BOX_USER, 3);
    ctr::set_ctr(kd(), OTHER_USER, 4);
    struct Case {
        u64 owner, caller;
        bool admitted;
    } cases[] = {
        {ROOT, BOX_ROOT, false},   {ROOT, ROOT, true},         {ALICE, BOX_USER, false},
        {ALICE, BOB, true},        {BOX_USER, BOX_USER, true}, {BOX_USER, OTHER_USER, false},
        {BOX_USER, ALICE, false},  {BOX_USER, BOX_ROOT, false}, {BOX_USER, ROOT, true},
    };
    for (const Case& c : cases) {
        // A fresh init makes the rule-1 service index 0, which sub(…, 0) and may_call(…, 0) below
        // depend on.
        bus::init(kd());
        sent().clear();
        i64 s = reg(c.owner, "eigen", 1);
        ASSERT_EQ(s, 0);
        u64 denied = stat(bus::h::denied);
        i64 want = c.admitted ? 0 : bus::E_DENIED;
        EXPECT_EQ(send(c.caller, s, 0), want) << c.owner << " " << c.caller;
        EXPECT_EQ(bus::sub(kd(), c.caller, 0), want) << c.owner << " " << c.caller;
        EXPECT_EQ(bus::may_call(kd(), 0, c.caller), c.admitted) << c.owner << " " << c.caller;
        // A refused caller is counted twice, once for the send and once for the sub; may_call adds
        // nothing.
        EXPECT_EQ(stat(bus::h::denied) - denied, c.admitted ? 0u : 2u);
        if (c.caller != c.owner) EXPECT_EQ(bus::pub(kd(), c.owner, 0, 1, "p"), c.admitted ? 1 : 0);
    }
}

// The header tells the senders apart: a container's sender carries its
// container above the uid, and its pid shows only inside its container.
TEST_F(Bus, TheHeaderTellsAContainersSenderApart) {
    constexpr u64 BOX_ROOT = 6, BOX_USER = 7;
    task(BOX_ROOT, 201, 0);
    task(BOX_USER, 202, 1000);
    ctr::set_ctr(kd(), BOX_ROOT, 3);
    ctr::set_ctr(kd(), BOX_USER, 3);
    struct Case {
        u64 sender, receiver, pid, uid;
    } cases[] = {
        {ROOT, ALICE, 101, 0},         {BOX_ROOT, ALICE, 201, 3ull << 32},
        {BOB, ALICE, 103, 1000},       {BOX_USER, ALICE, 202, 3ull << 32 | 1000},
        {ROOT, BOX_USER, 0, 0},        {BOX_ROOT, BOX_USER, 201, 3ull << 32},
        {BOB, BOX_USER, 0, 1000},
    };
    for (const Case& c : cases) {
        // Reset for each case so the names "kopf" and "blatt" are free again.
        bus::init(kd());
        i64 s = reg(c.receiver, "kopf");
        ASSERT_EQ(send(c.sender, s, 5), 0);
        Got g = recv(c.receiver);
        EXPECT_EQ(g.hdr[0], c.pid) << c.sender << " " << c.receiver;
        EXPECT_EQ(g.hdr[1], c.uid) << c.sender << " " << c.receiver;
        // A publication carries the publisher the same way.
        i64 p = reg(c.sender, "blatt");
        ASSERT_EQ(bus::sub(kd(), c.receiver, static_cast<u64>(p)), 0);
        ASSERT_EQ(bus::pub(kd(), c.sender, static_cast<u64>(p), 1, "p"), 1);
        Got q = recv(c.receiver);
        EXPECT_EQ(q.hdr[0], c.pid) << c.sender << " " << c.receiver;
        EXPECT_EQ(q.hdr[1], c.uid) << c.sender << " " << c.receiver;
    }
}

// ---- A task that goes ----------------------------------------------------------------

TEST_F(Bus, ForgetTaskRemovesWhatTheTaskLeft) {
    i64 mine = reg(BOB, "bobs");
    i64 other = reg(ALICE, "alices");
    ASSERT_EQ(bus::sub(kd(), BOB, other), 0);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(send(ALICE, mine, i), 0);
    // An open offer by BOB; clip_read below finds it after he is gone.
    ASSERT_EQ(bus::offer(kd(), BOB, 2), 0);
    // With the session uid at 1000, BOB's uid holds the seat and may set the drag item.
    session::set(kd(), session::f::session_uid, 1000);  // BOB speaks for the seat
    ASSERT_EQ(bus::drag_set(kd(), BOB, 1, 2, 0, "dd"), 0);
    bus::forget_task(kd(), BOB, 103);
    EXPECT_EQ(find("bobs"), bus::E_NONE);
    EXPECT_EQ(find("alices"), other);
    EXPECT_EQ(bus::box_count(kd(), BOB), 0u);
    // BOB's subscription to ALICE's service is gone, so nobody is reached.
    EXPECT_EQ(bus::pub(kd(), ALICE, other, 1, "z"), 0);
    EXPECT_EQ(bus::drag_active(kd(), ALICE), 0u);
    // The open offer stays in the history as an empty item that answers reads.
    i64 r = 0;
    u64 hdr[6] = {};
    EXPECT_EQ(clip_read(0, &r, hdr), "");
    EXPECT_EQ(r, 0);
    // Word 0 carries the 2 given to offer, and word 4 a length of 0.
    EXPECT_EQ(hdr[0], 2u);
    EXPECT_EQ(hdr[4], 0u);
    // All 128 messages are free again.
    i64 s = reg(CAROL, "neu");
    // A new service by CAROL, then a full pool of 128 sends by root. This succeeds only if BOB's
    // five queued messages were freed.
    for (u64 i = 0; i < bus::MESSAGES; ++i) ASSERT_EQ(send(ROOT, s, i), 0) << i;
}

// ---- Clipboard -----------------------------------------------------------------------

TEST_F(Bus, TheHistoryKeepsTheNewest20) {
    // 21 sets against a history of 20, so "item1" is pushed out.
    for (int i = 1; i <= 21; ++i) ASSERT_EQ(clip(ALICE, "item" + std::to_string(i)), 0);
    EXPECT_EQ(bus::clip_count(kd()), 20u);
    EXPECT_EQ(clip_read(0), "item21");
    // Age counts back from the newest at 0, so age 19 is the oldest kept, "item2".
    EXPECT_EQ(clip_read(19), "item2");
    i64 r = 0;
    clip_read(20, &r);
    EXPECT_EQ(r, bus::E_EMPTY);
    EXPECT_EQ(bus::clip_owner(kd(), ALICE, 0), 102u);
    EXPECT_EQ(bus::clip_len(kd(), ALICE, 19), 5u);
    // Past the history, types reads 0 rather than an error.
    EXPECT_EQ(bus::clip_types(kd(), ALICE, 20), 0u);
    EXPECT_EQ(stat(bus::h::clip_sets), 21u);
}

TEST_F(Bus, ClipboardArgumentsAreChecked) {
    struct Case {
        u64 types, length, seg;
        i64 want;
    } cases[] = {
        {0, 1, 0, bus::E_ARG},     {0x20, 1, 0, bus::E_ARG}, {0x1F, 192, 0, 0},
        {1, 193, 0, bus::E_ARG},   {1, 1000, 5, 0},          {1, 1, 64, bus::E_ARG},
    };
    // 1000 bytes, so every accepted length reads from valid memory.
    std::vector<char> data(1000, 'd');
    for (const Case& c : cases)
        EXPECT_EQ(bus::clip_set(kd(), ALICE, c.types, c.length, c.seg, data.data()), c.want)
            << c.types << " " << c.length << " " << c.seg;
    u64 hdr[6] = {};
    i64 r = 0;
    // Age 0 is the last accepted item, length 1000 with segment 5.
    clip_read(0, &r, hdr);
    EXPECT_EQ(r, 192) << "a long item keeps 192 bytes inline";
    EXPECT_EQ(hdr[4], 1000u);
    EXPECT_EQ(hdr[3], 5u);
    // Only two items were accepted, so age 5 is empty; no buffer or header is touched.
    EXPECT_EQ(bus::clip_get(kd(), ALICE, 5, nullptr, 0, nullptr), bus::E_EMPTY);
}

TEST_F(Bus, AnOfferAnswersOnlyOnceItsOwnerFillsIt) {
    // Opens an offer with types 3 as an unfilled item at the top of the history. Types 0 is
    // refused.
    ASSERT_EQ(bus::offer(kd(), BOB, 3), 0);
    EXPECT_EQ(bus::offer(kd(), BOB, 0), bus::E_ARG);
    EXPECT_EQ(bus::offer_state(kd(), ALICE), 1u);
    i64 r = 0;
    clip_read(0, &r);
    EXPECT_EQ(r, bus::E_UNFILLED);
    std::string big(193, 'f');
    // The offer is in BOB's user's history, so CAROL's fill finds no offer. ALICE shares the uid,
    // but only the offering task may fill, and her refusal is counted.
    EXPECT_EQ(bus::fill(kd(), CAROL, 3, 0, "abc"), bus::E_EMPTY) << "another user sees no offer";
    EXPECT_EQ(bus::fill(kd(), ALICE, 3, 0, "abc"), bus::E_DENIED) << "the same user, not the offerer";
    EXPECT_EQ(stat(bus::h::denied), 1u);
    // 193 bytes without a segment are kept as 192.
    EXPECT_EQ(bus::fill(kd(), BOB, big.size(), 0, big.data()), 0);
    EXPECT_EQ(bus::clip_len(kd(), ALICE, 0), 192u) << "without a segment a fill stores 192";
    EXPECT_EQ(clip_read(0), std::string(192, 'f'));
    EXPECT_EQ(bus::fill(kd(), BOB, 1, 0, "x"), bus::E_ARG) << "the offer is already filled";
    ASSERT_EQ(bus::offer(kd(), BOB, 1), 0);
    ASSERT_EQ(clip(ALICE, "darueber"), 0);
    // ALICE's set now sits above BOB's newer offer. Once another item comes after it, the offer
    // can no longer be filled and stays unfilled at age 1.
    EXPECT_EQ(bus::fill(kd(), BOB, 1, 0, "x"), bus::E_ARG) << "someone else's set came after the offer";
    clip_read(1, &r);
    EXPECT_EQ(r, bus::E_UNFILLED);
    // Init empties the history, so the fill finds nothing. The counters show that only the one
    // successful fill and the two accepted offers were counted.
    bus::init(kd());
    EXPECT_EQ(bus::fill(kd(), BOB, 1, 0, "x"), bus::E_EMPTY);
    EXPECT_EQ(stat(bus::h::fills), 1u);
    EXPECT_EQ(stat(bus::h::offers), 2u);
}

TEST_F(Bus, EachUserInEachContainerHasItsOwnClipboard) {
    ASSERT_EQ(clip(ALICE, "alice"), 0);
    ASSERT_EQ(clip(CAROL, "carol"), 0);
    // DAVE has CAROL's uid but sits in container 3, which gives it a history of its own.
    ctr::set_ctr(kd(), DAVE, 3);  // uid 2000 as CAROL, in a container
    ASSERT_EQ(clip(DAVE, "dave"), 0);
    auto read = [&](u64 slot, u64 age) {
        // 16 bytes are enough for these names; a negative result is shown as "err" followed by its
        // value.
        char buf[16] = {};
        i64 n = bus::clip_get(kd(), slot, age, buf, sizeof buf, nullptr);
        return n < 0 ? "err" + std::to_string(n) : std::string(buf, static_cast<size_t>(n));
    };
    struct Case {
        u64 slot, age;
        std::string want;
    } cases[] = {{ALICE, 0, "alice"}, {BOB, 0, "alice"}, {ALICE, 1, "err-5"}, {CAROL, 0, "carol"},
                 {CAROL, 1, "err-5"}, {DAVE, 0, "dave"},   {DAVE, 1, "err-5"}, {ROOT, 0, "err-5"}};
    for (const Case& c : cases) EXPECT_EQ(read(c.slot, c.age), c.want) << c.slot << " " << c.age;
    // clip_count covers every history, while clip_count_for counts only what the reader may see.
    EXPECT_EQ(bus::clip_count(kd()), 3u);
    EXPECT_EQ(bus::clip_count_for(kd(), BOB), 1u);
    EXPECT_EQ(bus::clip_count_for(kd(), ROOT), 0u);
    EXPECT_EQ(bus::clip_owner(kd(), CAROL, 0), 104u);
    EXPECT_EQ(bus::clip_owner(kd(), DAVE, 0), 70000u);
    EXPECT_EQ(bus::clip_len(kd(), ROOT, 0), 0u);
}

TEST_F(Bus, ASegmentNamedByAnItemMapsReadOnlyForItsReaders) {
    fake::Arena arena{8 << 20};
    ASSERT_NE(arena.base(), 0u);
    fake::boot_machine(arena, kd());
    // Root takes segment 0 first, because an item's segment field uses 0 for none. ALICE's segment
    // is therefore nonzero.
    ASSERT_EQ(bus::seg_new(kd(), ROOT, 1), 0);  // an item's segment 0 means none
    i64 seg = bus::seg_new(kd(), ALICE, 1);
    ASSERT_GE(seg, 0);
    u64 s = static_cast<u64>(seg);
    // Access 2 allows writing and 1 reading. BOB has none until an item names the segment.
    EXPECT_EQ(bus::seg_access(kd(), ALICE, s), 2u);
    EXPECT_EQ(bus::seg_access(kd(), BOB, s), 0u);
    ASSERT_EQ(clip(ALICE, "bild", 1, s), 0);
    struct Case {
        u64 slot, want;
    } cases[] = {{ALICE, 2}, {BOB, 1}, {CAROL, 0}, {ROOT, 2}};
    for (const Case& c : cases) EXPECT_EQ(bus::seg_access(kd(), c.slot, s), c.want) << c.slot;
    EXPECT_EQ(bus::seg_map(kd(), CAROL, s), bus::E_DENIED);
    EXPECT_EQ(bus::seg_map(kd(), BOB, s), 0);
    // A grant gives writing.
    ASSERT_EQ(bus::seg_grant(kd(), ALICE, s, 103), 0);
    EXPECT_EQ(bus::seg_access(kd(), BOB, s), 2u);
}

// A container's root is root of its own container only: the host's
// segments and another container's are not its to map, grant or drop.
TEST_F(Bus, AContainersRootMastersOnlyItsContainersSegments) {
    fake::Arena arena{8 << 20};
    ASSERT_NE(arena.base(), 0u);
    fake::boot_machine(arena, kd());
    constexpr u64 BOX_ROOT = 6, BOX_ROOT2 = 7, OTHER_ROOT = 8;
    task(BOX_ROOT, 106, 0);
    task(BOX_ROOT2, 107, 0);
    task(OTHER_ROOT, 108, 0);
    ctr::set_ctr(kd(), BOX_ROOT, 3);
    ctr::set_ctr(kd(), BOX_ROOT2, 3);
    ctr::set_ctr(kd(), OTHER_ROOT, 4);
    ctr::set_ctr(kd(), DAVE, 3);  // a user of the same container
    // Root takes segment 0 first, so the segments under test are nonzero.
    ASSERT_EQ(bus::seg_new(kd(), ROOT, 1), 0);
    u64 host = static_cast<u64>(bus::seg_new(kd(), ROOT, 1));
    u64 box = static_cast<u64>(bus::seg_new(kd(), BOX_ROOT, 1));
    struct Case {
        u64 slot, seg, access;
        i64 grant;
    } cases[] = {{BOX_ROOT, host, 0, bus::E_DENIED},   {BOX_ROOT2, host, 0, bus::E_DENIED},
                 {OTHER_ROOT, box, 0, bus::E_DENIED},  {DAVE, box, 0, bus::E_DENIED},
                 {BOX_ROOT2, box, 2, 0},               {ROOT, box, 2, 0},
                 {ROOT, host, 2, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(bus::seg_access(kd(), c.slot, c.seg), c.access) << c.slot << " " << c.seg;
        EXPECT_EQ(bus::seg_map(kd(), c.slot, c.seg), c.access != 0 ? 0 : bus::E_DENIED) << c.slot << " " << c.seg;
        EXPECT_EQ(bus::seg_grant(kd(), c.slot, c.seg, 999), c.grant) << c.slot << " " << c.seg;
    }
    EXPECT_EQ(bus::seg_drop(kd(), BOX_ROOT, host), bus::E_DENIED);
    EXPECT_EQ(bus::seg_drop(kd(), OTHER_ROOT, box), bus::E_DENIED);
    // The refused drops left the host segment in place with its one page.
    EXPECT_EQ(bus::seg_pages(kd(), host), 1u);
    EXPECT_EQ(bus::seg_drop(kd(), BOX_ROOT2, box), 0);
    EXPECT_EQ(bus::seg_drop(kd(), ROOT, host), 0);
}

// A container's root publishes only on its own services.
TEST_F(Bus, AContainersRootIsNoHostRootOnTheServices) {
    ctr::set_ctr(kd(), DAVE, 3);
    tset(kd(), DAVE, f::uid, 0);
    tset(kd(), DAVE, f::euid, 0);
    // Rule 1 on ALICE's service admits uid 1000 and the host root, not a container's uid 0.
    i64 s = reg(ALICE, "privat", 1);
    ASSERT_GE(s, 0);
    EXPECT_EQ(bus::pub(kd(), DAVE, static_cast<u64>(s), 1, "x"), bus::E_DENIED);
    EXPECT_EQ(send(DAVE, s, 1), bus::E_DENIED);
    EXPECT_EQ(send(ROOT, s, 1), 0);
    // Host root may publish; 0 here means success with no subscribers.
    EXPECT_EQ(bus::pub(kd(), ROOT, static_cast<u64>(s), 1, "x"), 0);
}

TEST_F(Bus, SegmentFramesAreChargedToTheCreatorsContainer) {
    fake::Arena arena{8 << 20};
    ASSERT_NE(arena.base(), 0u);
    fake::boot_machine(arena, kd());
    constexpr u64 C = 2;
    ctr::set_ctr(kd(), ALICE, C);
    // Container 2 may use 10 frames in all.
    ctr::mem_limit_set(kd(), C, 10);
    i64 a = bus::seg_new(kd(), ALICE, 8);
    ASSERT_GE(a, 0);
    EXPECT_EQ(ctr::mem_used(kd(), C), 8u);
    // 8 + 4 would exceed 10, so nothing is charged. 8 + 2 fills the limit exactly.
    EXPECT_EQ(bus::seg_new(kd(), ALICE, 4), bus::E_FULL);
    EXPECT_EQ(ctr::mem_used(kd(), C), 8u);
    i64 b = bus::seg_new(kd(), ALICE, 2);
    ASSERT_GE(b, 0);
    EXPECT_EQ(ctr::mem_used(kd(), C), 10u);
    // The host's segments are nobody's charge.
    ASSERT_GE(bus::seg_new(kd(), BOB, 16), 0);
    EXPECT_EQ(ctr::mem_used(kd(), C), 10u);
    ASSERT_EQ(bus::seg_drop(kd(), ALICE, static_cast<u64>(a)), 0);
    EXPECT_EQ(ctr::mem_used(kd(), C), 2u);
    // What the ending process still owned goes back with it.
    bus::forget_task(kd(), ALICE, 102);
    EXPECT_EQ(ctr::mem_used(kd(), C), 0u);
}

// ---- Drag and drop ----------------------------------------------------------------------

TEST_F(Bus, OneDragItemAtATime) {
    // With the session uid at 1000, ALICE and BOB speak for the seat.
    session::set(kd(), session::f::session_uid, 1000);
    char buf[192] = {};
    u64 hdr[6] = {};
    EXPECT_EQ(bus::drag_get(kd(), ALICE, buf, 192, hdr), bus::E_EMPTY);
    // 193 bytes is over the limit and 0x40 is outside the accepted types, so both are refused
    // before any item exists.
    EXPECT_EQ(bus::drag_set(kd(), ALICE, 4, 193, 0, nullptr), bus::E_ARG);
    EXPECT_EQ(bus::drag_set(kd(), ALICE, 0x40, 1, 0, "a"), bus::E_ARG);
    ASSERT_EQ(bus::drag_set(kd(), ALICE, 4, 5, 0, "datei"), 0);
    // There is one item at a time, so BOB's set replaces ALICE's.
    ASSERT_EQ(bus::drag_set(kd(), BOB, 8, 4, 0, "bild"), 0);
    EXPECT_EQ(bus::drag_active(kd(), ALICE), 1u);
    EXPECT_EQ(bus::drag_types(kd(), ALICE), 8u);
    // A max of 2 copies two bytes. Header word 1 holds the setter's pid, 103.
    EXPECT_EQ(bus::drag_get(kd(), ALICE, buf, 2, hdr), 2);
    EXPECT_EQ(std::string(buf, 2), "bi");
    EXPECT_EQ(hdr[1], 103u);
    EXPECT_EQ(bus::drag_clear(kd(), ALICE), 0);
    EXPECT_EQ(bus::drag_active(kd(), ALICE), 0u);
    EXPECT_EQ(bus::drag_types(kd(), ALICE), 8u) << "the types stay readable";
    // Both accepted sets are counted; the refused ones and the clear are not.
    EXPECT_EQ(stat(bus::h::drags), 2u);
}

// The drag item is the seat's: only the seat owner sets or clears it; the
// seat owner and the setter's own uid in the setter's container read it.
TEST_F(Bus, TheDragItemBelongsToTheSeat) {
    ctr::set_ctr(kd(), DAVE, 3);
    tset(kd(), DAVE, f::uid, 0);
    tset(kd(), DAVE, f::euid, 0);  // a container's root
    // With no session set, the host root owns the seat and sets "wurz" (4 bytes, types 2).
    ASSERT_EQ(bus::drag_set(kd(), ROOT, 2, 4, 0, "wurz"), 0) << "no session: the host's root owns the seat";
    struct Case {
        u64 slot;
        i64 set, clear, got;
    } cases[] = {{ALICE, bus::E_DENIED, bus::E_DENIED, bus::E_EMPTY},
                 {CAROL, bus::E_DENIED, bus::E_DENIED, bus::E_EMPTY},
                 {DAVE, bus::E_DENIED, bus::E_DENIED, bus::E_EMPTY},
                 {ROOT, 0, 0, 4}};
    char buf[16] = {};
    // ROOT comes last, so it reads "wurz" before replacing it. Its success then skips the clear,
    // leaving the drag active.
    for (const Case& c : cases) {
        EXPECT_EQ(bus::drag_get(kd(), c.slot, buf, sizeof buf, nullptr), c.got) << c.slot;
        EXPECT_EQ(bus::drag_active(kd(), c.slot), c.got > 0 ? 1u : 0u) << c.slot;
        EXPECT_EQ(bus::drag_types(kd(), c.slot), c.got > 0 ? 2u : 0u) << c.slot;
        EXPECT_EQ(bus::drag_set(kd(), c.slot, 1, 3, 0, "neu"), c.set) << c.slot;
        if (c.set == 0) continue;
        EXPECT_EQ(bus::drag_clear(kd(), c.slot), c.clear) << c.slot;
        EXPECT_EQ(bus::drag_active(kd(), ROOT), 1u) << c.slot << " left the drag alone";
    }
    // Six refusals, a set and a clear from each of the three other tasks. The empty reads are not
    // counted.
    EXPECT_EQ(stat(bus::h::denied), 6u);
    // With a user's session the user holds the seat: the same uid reads its
    // drag, root still sees it, another user and the container do not.
    session::set(kd(), session::f::session_uid, 1000);
    // With the session uid at 1000, ALICE now sets the drag for the seat.
    ASSERT_EQ(bus::drag_set(kd(), ALICE, 1, 5, 0, "datei"), 0);
    struct Reader {
        u64 slot;
        i64 got;
    } readers[] = {{ALICE, 5}, {BOB, 5}, {ROOT, 5}, {CAROL, bus::E_EMPTY}, {DAVE, bus::E_EMPTY}};
    for (const Reader& r : readers) EXPECT_EQ(bus::drag_get(kd(), r.slot, buf, sizeof buf, nullptr), r.got) << r.slot;
    EXPECT_EQ(bus::drag_clear(kd(), ROOT), 0) << "root outside every container speaks for the seat";
}

// ---- Notifications -------------------------------------------------------------------------

TEST_F(Bus, TheRingKeepsTheNewest16Notifications) {
    for (u64 i = 1; i <= 17; ++i) {
        std::string t = "n" + std::to_string(i);
        // The priority is i, so age 0 has priority 17.
        ASSERT_EQ(bus::noti_post(kd(), ALICE, i, t.size(), t.c_str()), 0u);
    }
    EXPECT_EQ(bus::noti_count(kd()), 16u);
    EXPECT_EQ(bus::noti_total(kd()), 17u);
    char buf[64] = {};
    // Age 15 is the oldest of the 16 kept.
    EXPECT_EQ(bus::noti_peek(kd(), ALICE, 15, buf, 64), 2);
    EXPECT_EQ(std::string(buf, 2), "n2") << "the first one is gone";
    EXPECT_EQ(bus::noti_prio(kd(), ALICE, 0), 17u);
    EXPECT_EQ(bus::noti_peek(kd(), ALICE, 16, buf, 64), bus::E_EMPTY);
    // noti_seen counts the unseen notifications. A peek leaves it unchanged, while a get marks one
    // as seen, even with a one-byte buffer.
    EXPECT_EQ(bus::noti_seen(kd()), 16u);
    EXPECT_EQ(bus::noti_peek(kd(), ALICE, 0, buf, 64), 3);
    EXPECT_EQ(bus::noti_seen(kd()), 16u) << "a peek leaves it unseen";
    EXPECT_EQ(bus::noti_get(kd(), ALICE, 0, buf, 1), 1);
    EXPECT_EQ(bus::noti_seen(kd()), 15u);
    // BOB shares ALICE's uid, so he sees all 15 unseen ones she posted.
    EXPECT_EQ(bus::noti_count_for(kd(), BOB, true), 15u);
    std::string longer(100, 'L');
    bus::noti_post(kd(), ALICE, 9, longer.size(), longer.c_str());
    // A 100-byte text is kept as 64, and the post pushes another old entry out, leaving age 16
    // empty.
    EXPECT_EQ(bus::noti_len(kd(), ALICE, 0), 64u);
    EXPECT_EQ(bus::noti_get(kd(), ALICE, 0, buf, 64), 64);
    EXPECT_EQ(bus::noti_len(kd(), ALICE, 16), 0u);
}

// A notification is read by the seat owner and by the poster's own uid in
// the poster's container; the ages count only what the reader is shown.
TEST_F(Bus, NotificationsAreShownToTheSeatAndThePostersUser) {
    ctr::set_ctr(kd(), DAVE, 3);  // uid 2000 as CAROL, in a container
    auto post = [&](u64 slot, const std::string& t) { bus::noti_post(kd(), slot, 1, t.size(), t.c_str()); };
    // Posted oldest first, so from the root's view "root" is age 3 and "dave" age 0.
    post(ROOT, "root");
    post(ALICE, "alice");
    post(CAROL, "carol");
    post(DAVE, "dave");
    auto read = [&](u64 slot, u64 age) {
        char buf[16] = {};
        i64 n = bus::noti_peek(kd(), slot, age, buf, sizeof buf);
        return n < 0 ? "err" + std::to_string(n) : std::string(buf, static_cast<size_t>(n));
    };
    struct Case {
        u64 slot, age;
        std::string want;
    } cases[] = {{ROOT, 0, "dave"},  {ROOT, 3, "root"},   {ALICE, 0, "alice"}, {BOB, 0, "alice"},
                 {BOB, 1, "err-5"},  {CAROL, 0, "carol"}, {CAROL, 1, "err-5"}, {DAVE, 0, "dave"},
                 {DAVE, 1, "err-5"}};
    for (const Case& c : cases) EXPECT_EQ(read(c.slot, c.age), c.want) << c.slot << " " << c.age;
    char buf[16] = {};
    // CAROL sees only her own notification, so her age 1 does not exist.
    EXPECT_EQ(bus::noti_get(kd(), CAROL, 1, buf, sizeof buf), bus::E_EMPTY);
    EXPECT_EQ(bus::noti_count_for(kd(), ALICE, false), 1u);
    EXPECT_EQ(bus::noti_count_for(kd(), ROOT, false), 4u);
    EXPECT_EQ(bus::noti_len(kd(), CAROL, 1), 0u) << "root's is not there for another user";
    EXPECT_EQ(bus::noti_get(kd(), ALICE, 0, buf, sizeof buf), 5);
    // Reading ALICE's notification leaves three unseen for root.
    EXPECT_EQ(bus::noti_count_for(kd(), ROOT, true), 3u);
    // The session's user holds the seat and reads them all.
    session::set(kd(), session::f::session_uid, 2000);
    EXPECT_EQ(read(CAROL, 3), "root");
    EXPECT_EQ(read(DAVE, 1), "err-5") << "a container never speaks for the seat";
}

}  // namespace
