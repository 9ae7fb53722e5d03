/*
 * Checks the kernel's atomic word operations and its lock table on the host. Each lock has a
 * 64-byte slot in kernel data holding an owner word (CPU number plus one, 0 when free) and
 * counters for takes and spins. The tests exercise take, try and give, an off mask that turns
 * chosen locks into no-ops, and spin counting under real threads. The last tests check that a
 * waiter past the spin limit prints a stuck report and halts. Each test starts with reset fakes, a
 * fresh Kdata, no mask and initialised locks.
 */
#include "kernel/sync/atomic.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>

#include "kernel/lib/layout.hpp"
#include "kernel/serial.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

class Atomic : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        serial::state_reset();
        kd_ = std::make_unique<fake::Kdata>();
        clear_locks();
    }
    // Static so the mask test can run it again before each case.
    static void clear_locks() {
        atomic::set_off(0);
        for (u64 i = 0; i < atomic::LOCK_COUNT; ++i) atomic::lock_init(i);
    }
    // The spin limit is global, so a changed limit would otherwise last into later tests.
    void TearDown() override { atomic::set_spin_limit(atomic::SPIN_LIMIT); }
    std::unique_ptr<fake::Kdata> kd_;
};

// A global, so the captureless lambdas in the case table can reach it and still convert to plain
// function pointers.
u64 word = 0;
u64 at() { return reinterpret_cast<u64>(&word); }

}  // namespace

TEST_F(Atomic, WordOperationsReturnTheOldValue) {
    struct Case {
        const char* what;
        u64 before;
        u64 (*op)();
        u64 result;
        u64 after;
    };
    // The store case returns 0 from the lambda itself; only its after value tests store. The wrap
    // cases run modulo 2^64: ~0 + 2 gives 1, and 1 - 2 gives ~0.
    const Case cases[] = {
        {"cas hit", 5, [] { return atomic::cas(at(), 5, 9); }, 5, 9},
        {"cas miss", 5, [] { return atomic::cas(at(), 0, 9); }, 5, 5},
        {"cas of equal values", 7, [] { return atomic::cas(at(), 7, 7); }, 7, 7},
        {"fetch_add", 40, [] { return atomic::fetch_add(at(), 2); }, 40, 42},
        {"fetch_add wraps", ~0ull, [] { return atomic::fetch_add(at(), 2); }, ~0ull, 1},
        {"fetch_sub", 42, [] { return atomic::fetch_sub(at(), 2); }, 42, 40},
        {"fetch_sub below zero wraps", 1, [] { return atomic::fetch_sub(at(), 2); }, 1, ~0ull},
        {"load", 123, [] { return atomic::load(at()); }, 123, 123},
        {"store", 1, [] { atomic::store(at(), 77); return u64{0}; }, 0, 77},
    };
    for (const Case& c : cases) {
        word = c.before;
        EXPECT_EQ(c.op(), c.result) << c.what;
        EXPECT_EQ(word, c.after) << c.what;
    }
}

TEST_F(Atomic, LockTableEntriesLieOnTheirOwnCacheLines) {
    for (u64 i = 0; i < atomic::LOCK_COUNT; ++i) {
        // Slot i starts 64*i bytes into the table, so id 2 starts at LOCK_TABLE + 128.
        EXPECT_EQ(atomic::slot(i), kd_->kd() + layout::LOCK_TABLE + 64 * i);
        EXPECT_EQ(atomic::slot(i) % 64, 0u);
    }
}

TEST_F(Atomic, TakeTryAndGiveKeepOwnerAndCounters) {
    // CPU 3 is stored as owner 4.
    atomic::lock_take(atomic::LOCK_FS, 3);
    EXPECT_EQ(atomic::lock_owner(atomic::LOCK_FS), 4u);
    EXPECT_EQ(atomic::lock_takes(atomic::LOCK_FS), 1u);
    EXPECT_EQ(atomic::lock_spins(atomic::LOCK_FS), 0u);

    // A try on a held lock changes nothing.
    EXPECT_FALSE(atomic::lock_try(atomic::LOCK_FS, 0));
    EXPECT_EQ(atomic::lock_owner(atomic::LOCK_FS), 4u);
    EXPECT_EQ(atomic::lock_takes(atomic::LOCK_FS), 1u);
    EXPECT_EQ(atomic::lock_spins(atomic::LOCK_FS), 0u);

    // Any CPU may give it back.
    atomic::lock_give(atomic::LOCK_FS);
    EXPECT_EQ(atomic::lock_owner(atomic::LOCK_FS), 0u);

    // CPU 1 becomes owner 2, and the take count rises to 2.
    EXPECT_TRUE(atomic::lock_try(atomic::LOCK_FS, 1));
    EXPECT_EQ(atomic::lock_owner(atomic::LOCK_FS), 2u);
    EXPECT_EQ(atomic::lock_takes(atomic::LOCK_FS), 2u);
    atomic::lock_give(atomic::LOCK_FS);

    // Other locks were never touched.
    for (u64 i = 0; i < atomic::LOCK_COUNT; ++i) {
        if (i == atomic::LOCK_FS) continue;
        EXPECT_EQ(atomic::lock_owner(i), 0u) << i;
        EXPECT_EQ(atomic::lock_takes(i), 0u) << i;
    }
}

TEST_F(Atomic, InitClearsOwnerAndCounters) {
    atomic::lock_take(atomic::LOCK_NET, 0);
    atomic::lock_init(atomic::LOCK_NET);
    EXPECT_EQ(atomic::lock_owner(atomic::LOCK_NET), 0u);
    EXPECT_EQ(atomic::lock_takes(atomic::LOCK_NET), 0u);
}

TEST_F(Atomic, LockOffMaskMakesTakeAndGiveNoOps) {
    struct Case {
        u64 mask;
        u64 off_ids;
    };
    // Bits pick lock ids: 0x12 sets bits 1 and 4, so locks 1 and 4 are off.
    const Case cases[] = {{0x12, 0x12}, {0xFF, 0xFF}, {0, 0}};
    for (const Case& c : cases) {
        clear_locks();
        atomic::set_off(c.mask);
        EXPECT_EQ(atomic::mask(), c.mask);
        for (u64 id = 0; id < atomic::LOCK_COUNT; ++id) {
            bool is_off = (c.off_ids >> id) & 1;
            EXPECT_EQ(atomic::off(id), is_off) << id;
            atomic::lock_take(id, 2);
            EXPECT_EQ(atomic::lock_owner(id), is_off ? 0u : 3u) << id;
            EXPECT_EQ(atomic::lock_takes(id), is_off ? 0u : 1u) << id;
            // A switched-off lock's try succeeds without counting, even
            // while its owner word says someone holds it.
            if (is_off) atomic::store(atomic::slot(id), 6);
            EXPECT_EQ(atomic::lock_try(id, 1), is_off) << id;
            EXPECT_EQ(atomic::lock_takes(id), is_off ? 0u : 1u) << id;
            atomic::lock_give(id);
            EXPECT_EQ(atomic::lock_owner(id), is_off ? 6u : 0u) << id;
        }
    }
}

// Spins are added to the counter only after the take finally succeeds.
TEST_F(Atomic, AWaitAddsItsFailedAttemptsOnceAfterSuccess) {
    const u64 id = atomic::LOCK_TASKS;
    atomic::set_spin_limit(~0ull);  // a slow host must not reach the stuck report
    atomic::lock_take(id, 1);
    std::atomic<bool> spinning{false};
    std::thread waiter([&] {
        spinning = true;
        atomic::lock_take(id, 0);
    });
    while (!spinning) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(atomic::lock_spins(id), 0u) << "counted while waiting";
    atomic::lock_give(id);
    waiter.join();
    EXPECT_EQ(atomic::lock_owner(id), 1u);
    EXPECT_EQ(atomic::lock_takes(id), 2u);
    EXPECT_GT(atomic::lock_spins(id), 0u);
    // No other lock spun, so the total equals this lock's count.
    EXPECT_EQ(atomic::lock_total_spins(), atomic::lock_spins(id));
}

// Three threads of 100000 rounds each must give exactly 300000 for both the shared value and the
// take count.
TEST_F(Atomic, ContendedTakersLoseNoCountsAndExcludeEachOther) {
    const u64 id = atomic::LOCK_SMP_TEST, rounds = 100000;
    atomic::set_spin_limit(~0ull);
    u64 shared = 0;
    auto body = [&](u64 cpu) {
        for (u64 i = 0; i < rounds; ++i) {
            atomic::lock_take(id, cpu);
            // A plain read-modify-write: only exclusion keeps it exact.
            u64 v = *static_cast<volatile u64*>(&shared);
            *static_cast<volatile u64*>(&shared) = v + 1;
            atomic::lock_give(id);
        }
    };
    std::thread a(body, 0), b(body, 1), c(body, 2);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(shared, 3 * rounds);
    EXPECT_EQ(atomic::lock_takes(id), 3 * rounds);
    EXPECT_EQ(atomic::lock_owner(id), 0u);
}

namespace {

// On the host the halt aborts; the serial line is the fake's memory, so the
// dying child writes what it sent to stderr for the death test to match.
void dump_serial(int) {
    const std::string& s = fake::m().com1.sent;
    (void)!write(2, s.data(), s.size());
    // Exit code 3 is what the death tests match; _exit ends the child at once without running exit
    // handlers.
    _exit(3);
}

// FS is held by CPU 1 (owner 2) and NET by CPU 4 (owner 5). CPU 0 then waits on FS, which no one
// frees, so the report shows id=2 owner=2 with 2=2 and 6=5.
void stuck_waiter() {
    std::signal(SIGABRT, dump_serial);
    atomic::set_spin_limit(1000);
    atomic::lock_take(atomic::LOCK_FS, 1);
    atomic::lock_take(atomic::LOCK_NET, 4);
    atomic::lock_take(atomic::LOCK_FS, 0);
}

}  // namespace

TEST_F(Atomic, AWaiterThatNeverGetsTheLockReportsEveryOwnerAndHalts) {
    // The anchors require the serial output to be exactly this one line.
    EXPECT_EXIT(stuck_waiter(), ::testing::ExitedWithCode(3),
                "^lock: stuck id=2  owner=2  0=0  1=0  2=2  3=0  4=0  5=0  6=5  7=0\n$");
}

namespace {

// Locks do not re-enter: CPU 0's second take spins until the default limit and reports owner 1 on
// id 0.
void stuck_at_the_default_limit() {
    std::signal(SIGABRT, dump_serial);
    atomic::lock_take(atomic::LOCK_TASKS, 0);
    atomic::lock_take(atomic::LOCK_TASKS, 0);
}

}  // namespace

TEST_F(Atomic, TakingAHeldLockTwiceOnOneCpuEndsInTheStuckReport) {
    EXPECT_EXIT(stuck_at_the_default_limit(), ::testing::ExitedWithCode(3),
                "^lock: stuck id=0  owner=1  0=1  1=0  2=0  3=0  4=0  5=0  6=0  7=0\n$");
}
