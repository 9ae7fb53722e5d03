// Capabilities: the table with its generations, nonces and rights, and the
// capability and handle system calls (2000-2211) on a real address space,
// including the values a ring-3 program can make up.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "kernel/ipc/cap.hpp"
#include "kernel/ipc/handle.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/modewords.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/serial.hpp"
#include "kernel/sys/sys.hpp"
#include "tests/host/fake/arena.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

// Checks the per-task capability table through its cap:: functions, then through the numbered
// calls that sys::native runs for slot A. The Cap fixture clears two task slots with distinct
// pids, so each slot gets its own nonce. CapCall also boots the fake physical arena, marks both
// slots as running processes and builds an address space only for A, so every buffer a call reads
// or writes belongs to A. The tests build values from flipped bits, foreign nonces and
// out-of-range indexes, and check that each is refused and that the other task's table is left as
// it was.
constexpr u64 A = 3, B = 4;
constexpr u64 PID_A = 42, PID_B = 43;

// Casts a negative code to the u64 a call returns, so e(-4) is 0xFFFFFFFFFFFFFFFC and compares
// directly with call().
u64 e(i64 n) { return static_cast<u64>(n); }  // a small negative code as the call returns it

// ---- The table -------------------------------------------------------------

class Cap : public ::testing::Test {
protected:
    // Each test starts from a reset fake kernel data block. Clearing slots A and B with PID_A and
    // PID_B sets their nonces, and every value below is built from those nonces.
    void SetUp() override {
        fake::reset();
        fake::m().kdata = k.kd();
        cap::clear_task(kd(), A, PID_A);
        cap::clear_task(kd(), B, PID_B);
    }
    Kd kd() const { return k.kd(); }
    fake::Kdata k;
};

TEST_F(Cap, ValueHelpers) {
    // The low word holds the slot index plus one, and the high word holds the generation cut to 32
    // bits: index 2 with 0x1FFFFFFFF gives 0x00000003 low and 0xFFFFFFFF high.
    EXPECT_EQ(cap::handle_make(0, 0xDEADBEEF), 0xDEADBEEF00000001ull);
    EXPECT_EQ(cap::handle_make(15, 1), 0x0000000100000010ull);
    EXPECT_EQ(cap::handle_make(2, 0x1FFFFFFFFull), 0xFFFFFFFF00000003ull);
    // handle_slot subtracts one from the low word, so 5 reads as slot 4, and a zero low word wraps
    // to 0xFFFFFFFF, which handle_valid rejects.
    EXPECT_EQ(cap::handle_slot(0xABCD000000000005ull), 4u);
    EXPECT_EQ(cap::handle_slot(0xABCD000000000000ull), 0xFFFFFFFFu);
    EXPECT_EQ(cap::handle_gen(0xABCD000000000005ull), 0xABCD0000u);
    EXPECT_TRUE(cap::handle_valid(1));
    EXPECT_FALSE(cap::handle_valid(0xFFFFFFFF00000000ull));
    // Rights are masked to 0x3FF: 0x6B & 0x10 is 0, 0xFFFF restricted by 0xFFFF is 0x3FF, and the
    // union of 0x400 and 0x3 drops 0x400.
    EXPECT_EQ(cap::rights_restrict(0x7B, 0x3FF), 0x7Bu);
    EXPECT_EQ(cap::rights_restrict(0x6B, 0x10), 0u);
    EXPECT_EQ(cap::rights_restrict(0xFFFF, 0xFFFF), 0x3FFu);
    EXPECT_EQ(cap::rights_union(0x400, 0x3), 0x3u);
    // Containment is a subset test: 0x22 lies inside 0x3A, but bit 0x1 does not.
    EXPECT_TRUE(cap::rights_contains(0x3A, 0x22));
    EXPECT_FALSE(cap::rights_contains(0x3A, 0x1));
    EXPECT_EQ(cap::err(5), -5);
}

TEST_F(Cap, NonceIs32BitsOfTheSharedMixing) {
    std::set<u64> seen;
    bool high = false;
    for (u64 pid = 0; pid < 1000; ++pid) {
        u64 n = cap::nonce_for(pid);
        EXPECT_LE(n, 0xFFFFFFFFu);
        // The capability nonce is 32 bits, and its low 31 bits equal the handle nonce for the same
        // pid. At least one of the 1000 pids sets bit 31, and more than 990 of them give distinct
        // values.
        EXPECT_EQ(n & 0x7FFFFFFF, handle::nonce_for(pid));
        high |= n > 0x7FFFFFFF;
        seen.insert(n);
    }
    EXPECT_TRUE(high);
    EXPECT_GT(seen.size(), 990u);
    EXPECT_EQ(cap::nonce_of(kd(), A), cap::nonce_for(PID_A));
    // Slot 32 is past the table, so its nonce reads 0.
    EXPECT_EQ(cap::nonce_of(kd(), 32), 0u);
}

TEST_F(Cap, InsertFindAndAccessors) {
    u64 h = cap::insert(kd(), A, cap::KIND_VM, 0xFFFF, 0x1234);
    // The first value in an empty table names slot 0 (low word 1), with generation 1 xored with
    // the task's nonce in the high word. Rights 0xFFFF are stored as 0x3FF.
    EXPECT_EQ(h, cap::handle_make(0, 1 ^ cap::nonce_of(kd(), A)));
    EXPECT_EQ(cap::find(kd(), A, h), 0u);
    EXPECT_EQ(cap::kind_at(kd(), A, 0), cap::KIND_VM);
    EXPECT_EQ(cap::rights_at(kd(), A, 0), 0x3FFu);
    EXPECT_EQ(cap::object_at(kd(), A, 0), 0x1234u);
    EXPECT_EQ(cap::handle_at(kd(), A, 0), h);
    EXPECT_EQ(cap::handle_at(kd(), A, 1), 0u);
    EXPECT_EQ(cap::used(kd(), A), 1u);
    // Out-of-range indexes read as empty.
    EXPECT_EQ(cap::kind_at(kd(), A, 16), 0u);
    EXPECT_EQ(cap::rights_at(kd(), 32, 0), 0u);
    EXPECT_EQ(cap::object_at(kd(), ~0ull, 0), 0u);
    EXPECT_EQ(cap::handle_at(kd(), A, ~0ull), 0u);
    EXPECT_EQ(cap::used(kd(), 32), 0u);
}

TEST_F(Cap, FindRefusesMalformedForeignAndClosedValues) {
    u64 h = cap::insert(kd(), A, 1, 0x3A, 1);
    u64 g = h & 0xFFFFFFFF00000000ull;
    // Each value fails a different test: a zero low word, slot 16 (17 minus one) and slot 98 are
    // out of range, 0xFFFFFFFF wraps, g | 2 names the empty slot 1, and flipping bit 32 or bit 63
    // changes the generation-and-nonce word.
    const u64 bad[] = {0,     g, g | 17, g | 0x63, g | 0xFFFFFFFF, g | 2, h ^ (1ull << 32), h ^ (1ull << 63),
                       ~0ull};
    for (u64 v : bad) EXPECT_EQ(cap::find(kd(), A, v), cap::NONE) << std::hex << v;
    EXPECT_EQ(cap::find(kd(), B, h), cap::NONE);  // another pid, another nonce
    EXPECT_EQ(cap::find(kd(), 32, h), cap::NONE);
    // close returns true once. After that the value no longer resolves, and a second close returns
    // false.
    EXPECT_TRUE(cap::close(kd(), A, h));
    EXPECT_EQ(cap::find(kd(), A, h), cap::NONE);
    EXPECT_FALSE(cap::close(kd(), A, h));
    EXPECT_FALSE(cap::close(kd(), 32, h));
}

TEST_F(Cap, RefilledSlotGetsANewGeneration) {
    u64 h1 = cap::insert(kd(), A, 1, 0x3A, 1);
    ASSERT_TRUE(cap::close(kd(), A, h1));
    u64 h2 = cap::insert(kd(), A, 1, 0x3A, 1);
    // Closing and inserting again reuses slot 0, but the stored generation moves from 1 to 2, so
    // the old value fails and only the new one resolves.
    EXPECT_EQ(h2 & 0xFFFFFFFF, 1u);
    EXPECT_EQ(h2, cap::handle_make(0, 2 ^ cap::nonce_of(kd(), A)));
    EXPECT_EQ(cap::find(kd(), A, h1), cap::NONE);
    EXPECT_EQ(cap::find(kd(), A, h2), 0u);
}

TEST_F(Cap, GenerationWrapsTo1) {
    // The generation is the first u64 of slot 0 in A's table, which holds 16 entries of 32 bytes
    // per task. Insert bumps it, so 0xFFFFFFFF wraps past 0 to 1.
    auto* gen = reinterpret_cast<u64*>(kd() + layout::CAP_TABLE + 32 * 16 * A);
    *gen = 0xFFFFFFFF;
    u64 h = cap::insert(kd(), A, 1, 1, 1);
    EXPECT_EQ(*gen, 1u);
    EXPECT_EQ(cap::find(kd(), A, h), 0u);
}

TEST_F(Cap, NegativeLookingValuesAreValid) {
    // Find a pid whose first value has bit 63 set.
    for (u64 pid = 1; pid < 100; ++pid) {
        // Each pid renews A's nonce and empties the table, so every pass tests slot 0 under a
        // fresh nonce until the high word of the value reaches 0x80000000.
        cap::clear_task(kd(), A, pid);
        u64 h = cap::insert(kd(), A, 1, 0x3A, 1);
        if ((h >> 32) < 0x80000000) continue;
        // Such a value reads as an i64 far below any small error code, yet find still resolves it.
        EXPECT_LT(static_cast<i64>(h), -9);
        EXPECT_EQ(cap::find(kd(), A, h), 0u);
        return;
    }
    FAIL() << "no pid below 100 gives a value with bit 63 set";
}

TEST_F(Cap, InsertRefusals) {
    // Kinds 0 and 10 are refused, and so is slot 32. The loop uses kinds 1 to 9 and fills all 16
    // slots in order, so the seventeenth insert returns 0.
    EXPECT_EQ(cap::insert(kd(), A, 0, 1, 1), 0u);
    EXPECT_EQ(cap::insert(kd(), A, 10, 1, 1), 0u);
    EXPECT_EQ(cap::insert(kd(), 32, 1, 1, 1), 0u);
    EXPECT_EQ(cap::used(kd(), A), 0u);
    for (u64 i = 0; i < 16; ++i) EXPECT_EQ(cap::insert(kd(), A, 1 + i % 9, 1, i) & 0xFFFFFFFF, i + 1);
    EXPECT_EQ(cap::insert(kd(), A, 1, 1, 1), 0u);
    EXPECT_EQ(cap::used(kd(), A), 16u);
}

TEST_F(Cap, ClearTaskEmptiesAndRenews) {
    for (u64 i = 0; i < 5; ++i) cap::insert(kd(), A, 1, 1, i);
    // Clearing with a pid empties the table, sets the nonce from that pid and restarts the
    // generations at 1.
    cap::clear_task(kd(), A, 99);
    EXPECT_EQ(cap::used(kd(), A), 0u);
    EXPECT_EQ(cap::nonce_of(kd(), A), cap::nonce_for(99));
    u64 h = cap::insert(kd(), A, 1, 1, 1);
    EXPECT_EQ(h, cap::handle_make(0, 1 ^ cap::nonce_for(99)));  // generations start again
    sched::tset(kd(), 7, sched::f::pid, 555);
    // Without a pid, clear_task takes the pid stored in the scheduler slot, here 555.
    cap::clear_task(kd(), 7);
    EXPECT_EQ(cap::nonce_of(kd(), 7), cap::nonce_for(555));
}

// ---- The system calls ------------------------------------------------------

constexpr u64 MiB = 1024 * 1024;
constexpr u64 F = 4096;
constexpr u64 W0 = sys::WINDOW_LOW;
// REC lies in mapped window memory, so 8-byte records written there can be read back through
// word().
constexpr u64 REC = W0 + 0x8000;  // in the stack page

class CapCall : public ::testing::Test {
protected:
    // Only A gets a page root. B is a running process with tables but no address space, so the
    // tests drive B only with calls that take no buffer.
    void SetUp() override {
        fake::reset();
        serial::state_reset();
        fake::m().kdata = k.kd();
        ASSERT_NE(arena.base(), 0u) << "no low host address range for the fake physical arena";
        fake::boot_memory(arena, kd());
        task(A, PID_A);
        task(B, PID_B);
        u64 root = proc::space_build(kd(), A);
        ASSERT_NE(root, 0u);
        sched::tset(kd(), A, sched::f::page_root, root);
    }
    void task(u64 slot, u64 pid) {
        sched::tset(kd(), slot, sched::f::kind, sched::KIND_PROCESS);
        sched::tset(kd(), slot, sched::f::state, sched::RUNNING);
        sched::tset(kd(), slot, sched::f::pid, pid);
        cap::clear_task(kd(), slot, pid);
        handle::clear_task(kd(), slot, pid);
    }
    Kd kd() const { return k.kd(); }
    u64 call(u64 nr, u64 a0 = 0, u64 a1 = 0, u64 a2 = 0, u64 a3 = 0) {
        return sys::native(kd(), A, nr, a0, a1, a2, a3, 0);
    }
    // Reads 8 bytes at one of A's virtual addresses by translating it to a host pointer in the
    // fake arena; the address must be mapped.
    u64 word(u64 va) {
        u64 v = 0;
        std::memcpy(&v, reinterpret_cast<void*>(proc::translate(kd(), A, va)), 8);
        return v;
    }
    fake::Arena arena{16 * MiB};
    fake::Kdata k;
};

TEST_F(CapCall, NumbersWithoutAnOperation) {
    struct Case {
        u64 nr, result;
    } cases[] = {
        {2000, 1}, {2008, e(-4)}, {2050, e(-4)}, {2099, e(-4)}, {2100, e(-9)},
        {2200, 1}, {2212, e(-4)}, {2999, e(-4)}, {~0ull, e(-4)},
    };
    // call passes zeros for every argument. Numbers 2000 and 2200 return 1, numbers 2008 to 2099
    // and those from 2212 up return -4, and 2100 returns -9.
    for (const Case& c : cases) EXPECT_EQ(call(c.nr), c.result) << c.nr;
}

TEST_F(CapCall, MadeUpValuesNeverPanicNorReachAnotherTask) {
    cap::insert(kd(), A, 1, 0x3FF, 1);
    // Another task's capability, which nothing A makes up may close or change.
    u64 theirs = cap::insert(kd(), B, 1, 0x3A, 1);
    u64 their_count = sys::native(kd(), B, 2007, 0, 0, 0, 0, 0);
    ASSERT_EQ(their_count, 1u);
    // The probe values mix zero, slot-like small numbers, word and sign boundaries, and two of A's
    // own window addresses. Every pair goes into the argument positions of each call number in and
    // next to the two ranges.
    const u64 v[] = {0, 1, 16, 17, 0x63, 0xFFFFFFFF, 0x100000000ull, 1ull << 63, ~0ull, ~0ull - 1, W0, REC};
    for (u64 nr = 1995; nr <= 2012; ++nr)
        for (u64 a : v)
            for (u64 b : v) call(nr, a, b, b, a);
    for (u64 nr = 2198; nr <= 2215; ++nr)
        for (u64 a : v)
            for (u64 b : v) sys::native(kd(), A, nr, a, b, b, a, b);
    for (u64 a : v) {
        for (u64 b : v) sys::objinfo(kd(), A, a, b);
    }
    // B's count and B's capability must be unchanged after all of A's calls. The close through
    // 2003 comes last because it also removes B's entry.
    EXPECT_EQ(sys::native(kd(), B, 2007, 0, 0, 0, 0, 0), their_count);
    EXPECT_EQ(sys::native(kd(), B, 2003, theirs, 0, 0, 0, 0), 0u) << "still B's, and still open";
}

TEST_F(CapCall, CountAndClose) {
    EXPECT_EQ(call(2007), 0u);
    u64 h = cap::insert(kd(), A, 1, 0x3A, 1);
    EXPECT_EQ(call(2007), 1u);
    // A value with a flipped generation bit gets -1 and leaves the entry in place. The real value
    // closes it once, and a second close gets -1.
    EXPECT_EQ(call(2003, h ^ (1ull << 32)), e(-1));
    EXPECT_EQ(call(2003, h), 0u);
    EXPECT_EQ(call(2003, h), e(-1));
    EXPECT_EQ(call(2007), 0u);
}

TEST_F(CapCall, AnotherTasksValueIsABadHandle) {
    u64 hb = cap::insert(kd(), B, 1, 0x3FF, 1);
    // A's entry sits in the same slot index as B's, so only the nonce in the high word tells the
    // two values apart. Calls 2001 to 2006 all answer -1, and B keeps its entry.
    cap::insert(kd(), A, 1, 0x3FF, 1);  // same slot index in the caller
    for (u64 nr : {2001, 2002, 2003, 2004, 2005, 2006}) EXPECT_EQ(call(nr, hb, REC, 1), e(-1)) << nr;
    EXPECT_EQ(cap::used(kd(), B), 1u);
}

TEST_F(CapCall, Inspect) {
    u64 h = cap::insert(kd(), A, cap::KIND_WINDOW, 0x6B, 0x0501);
    // A zero buffer means nothing is written, so the call succeeds on the right alone. With REC it
    // writes the kind at REC and the rights at REC+8.
    EXPECT_EQ(call(2005, h, 0), 0u) << "only the right is tested";
    EXPECT_EQ(call(2005, h, REC), 0u);
    EXPECT_EQ(word(REC), cap::KIND_WINDOW);
    EXPECT_EQ(word(REC + 8), 0x6Bu);
    // The 8-byte record must lie wholly inside mapped window memory: 0x600000 is outside it, W0-8
    // starts before it, W0+9F-8 runs into the unmapped page, and ~0-7 ends at the top of the
    // address space.
    EXPECT_EQ(call(2005, h, 0x600000), e(-4)) << "not in the window";
    EXPECT_EQ(call(2005, h, W0 - 8), e(-4)) << "straddles the window start";
    EXPECT_EQ(call(2005, h, W0 + 9 * F - 8), e(-4)) << "runs into an unmapped page";
    EXPECT_EQ(call(2005, h, ~0ull - 7), e(-4));
    // Without R_INSPECT the call answers -2 whatever the buffer, so the right is checked before
    // the address.
    u64 blind = cap::insert(kd(), A, 1, 0x3FF & ~cap::R_INSPECT, 1);
    EXPECT_EQ(call(2005, blind, 0), e(-2));
    EXPECT_EQ(call(2005, blind, REC), e(-2));
}

TEST_F(CapCall, DeriveNarrows) {
    u64 h = cap::insert(kd(), A, cap::KIND_VM, 0x7B, 77);
    // Asking 0x3FF from a 0x7B capability yields 0x7B in slot 1 (low word 2), with the kind and
    // the object copied.
    u64 d = call(2004, h, 0x3FF);
    ASSERT_EQ(d & 0xFFFFFFFF, 2u);
    EXPECT_EQ(cap::rights_at(kd(), A, 1), 0x7Bu);
    EXPECT_EQ(cap::kind_at(kd(), A, 1), cap::KIND_VM);
    EXPECT_EQ(cap::object_at(kd(), A, 1), 77u);
    u64 none = call(2004, h, 0);
    EXPECT_EQ(cap::rights_at(kd(), A, 2), 0u) << "a derive with no rights asked has none";
    // A derived capability with no rights, or with R_WRITE alone, cannot be derived from again, so
    // a right needed for deriving is lost once it is narrowed away.
    EXPECT_EQ(call(2004, none, 0x3FF), e(-2));
    u64 w = call(2004, h, cap::R_WRITE);
    EXPECT_EQ(call(2004, w, 0x3FF), e(-2)) << "the duplicate right is gone for good";
    while (cap::used(kd(), A) < 16) ASSERT_NE(call(2004, h, 0x3FF) & 0xFFFFFFFF, 0u);
    EXPECT_EQ(call(2004, h, 0x3FF), e(-5));
    EXPECT_EQ(call(2000), 1u);
}

TEST_F(CapCall, GrantMovesTheCapability) {
    u64 h = cap::insert(kd(), A, 1, 0x3A, 1);
    // Pid 4242 belongs to no task, so the grant fails with -3 and nothing moves.
    EXPECT_EQ(call(2006, h, 0x3FF, 4242), e(-3));
    EXPECT_EQ(cap::find(kd(), A, h), 0u) << "a refused grant leaves the capability";
    // The third argument is a pid, not a slot. The capability leaves A and lands in B's slot 0
    // with only the rights asked for, valid under B's nonce.
    u64 g = call(2006, h, cap::R_WRITE | cap::R_PASS, PID_B);
    EXPECT_EQ(cap::used(kd(), A), 0u);
    EXPECT_EQ(cap::used(kd(), B), 1u);
    EXPECT_EQ(cap::find(kd(), A, h), cap::NONE);
    ASSERT_EQ(cap::find(kd(), B, g), 0u) << "valid only in the target's table";
    EXPECT_EQ(cap::rights_at(kd(), B, 0), cap::R_WRITE | cap::R_PASS);
    EXPECT_EQ(cap::find(kd(), A, g), cap::NONE);
}

TEST_F(CapCall, GrantRefusals) {
    u64 nopass = cap::insert(kd(), A, 1, 0x2A, 1);
    // 0x2A is 0x3A without bit 0x10, and that alone makes the grant fail with -2.
    EXPECT_EQ(call(2006, nopass, 0x3FF, PID_B), e(-2));
    u64 h = cap::insert(kd(), A, 1, 0x3A, 1);
    // Filling B's 16 slots makes the grant fail with -5, while A keeps its entry in slot 1.
    for (u64 i = 0; i < 16; ++i) cap::insert(kd(), B, 1, 1, 1);
    EXPECT_EQ(call(2006, h, 0x3FF, PID_B), e(-5));
    EXPECT_EQ(cap::find(kd(), A, h), 1u) << "the caller keeps it";
    // Marking B's slot FREE makes PID_B unknown, even though the slot still stores that pid.
    sched::tset(kd(), B, sched::f::state, sched::FREE);
    EXPECT_EQ(call(2006, h, 0x3FF, PID_B), e(-3)) << "a free slot's pid is nobody's";
}

TEST_F(CapCall, GrantToItselfKeepsOneCopy) {
    u64 h = cap::insert(kd(), A, 1, 0x3A, 1);
    // Granting to the caller's own pid still moves the entry: slot 0 is closed, and slot 1 holds
    // the new value with 0x3A & 0x12 = 0x12.
    u64 g = call(2006, h, 0x12, PID_A);
    EXPECT_EQ(cap::used(kd(), A), 1u);
    EXPECT_EQ(cap::find(kd(), A, h), cap::NONE);
    EXPECT_EQ(cap::find(kd(), A, g), 1u);
    EXPECT_EQ(cap::rights_at(kd(), A, 1), 0x12u);
}

TEST_F(CapCall, ReadAndWriteChecksInOrder) {
    // Three capabilities: a window, one with write but not read (0x3A), and one whose object
    // number 70 lies beyond the open-file table.
    u64 win = cap::insert(kd(), A, cap::KIND_WINDOW, 0x3FF, 1);
    u64 wr = cap::insert(kd(), A, 1, 0x3A, 1);  // write, no read
    u64 far = cap::insert(kd(), A, 1, 0x3FF, 70);
    struct Case {
        u64 nr, h, buf, n, result;
        const char* why;
    } cases[] = {
        {2001, win, REC, 1, e(-6), "a window is no file"},
        {2001, win, 0, 1, e(-6), "the kind comes before the buffer"},
        {2001, wr, REC, 1, e(-2), "no read right"},
        {2001, wr, 0x600000, 1, e(-4), "the buffer is tested before the right"},
        {2002, wr, W0 - 1, 2, e(-4), "straddles the window start"},
        {2002, far, REC, 1, e(-8), "object beyond the open-file table"},
        {2002, wr, 0x600000, 0, e(-8), "nothing to move: any address, then the file decides"},
        // Only the first 4096 bytes are tested: the tail may lie in an unmapped page.
        {2002, wr, W0 + 9 * F - 4096, 10000, e(-8), "cut to 4096"},
        {2002, wr, W0 + 9 * F - 4095, 10000, e(-4), "4096 bytes reach the unmapped page"},
    };
    // Each case shows which check fires first: kind, then buffer, then right, then object. A zero
    // length skips the buffer test, and only the first 4096 bytes of a longer buffer are tested.
    // So a buffer starting 4096 bytes below the unmapped page passes, and one starting a byte
    // later fails.
    for (const Case& c : cases) EXPECT_EQ(call(c.nr, c.h, c.buf, c.n), c.result) << c.why;
}

TEST_F(CapCall, GrantConsole) {
    // grant_console puts a console capability on object 1, with the given rights, in slot 0 of the
    // empty table and returns its value. For slot 32 it returns 0.
    u64 h = sys::grant_console(kd(), A, 0x3A);
    ASSERT_EQ(cap::find(kd(), A, h), 0u);
    EXPECT_EQ(cap::kind_at(kd(), A, 0), cap::KIND_CONSOLE);
    EXPECT_EQ(cap::object_at(kd(), A, 0), 1u);
    EXPECT_EQ(cap::rights_at(kd(), A, 0), 0x3Au);
    EXPECT_EQ(sys::grant_console(kd(), 32, 0x3A), 0u);
}

// The handle calls that need no descriptor table.
TEST_F(CapCall, HandlePins) {
    // The handle takes over the single reference that obj_get gave the object.
    u64 o = handle::obj_get(kd(), handle::KIND_FILE, 9);
    u64 h = handle::insert(kd(), A, o, handle::R_READ | handle::R_PASS);
    EXPECT_EQ(call(2210), 1u);
    // Pinning asks for rights that the handle must hold: write gets -2, a forged generation gets
    // -1, and bits above the mask are dropped, so only read is asked for.
    EXPECT_EQ(call(2203, h, handle::R_WRITE), e(-2));
    EXPECT_EQ(call(2203, h ^ (1ull << 32), handle::R_READ), e(-1)) << "forged generation";
    u64 q = call(2203, h, handle::R_READ | 0xE000);  // bits above the mask are not asked for
    ASSERT_EQ(q >> 63, 0u);
    // While the handle lives, 2207 reports state 1 for the pin and 2204 returns object number 9.
    EXPECT_EQ(call(2207, q), 1u);
    EXPECT_EQ(call(2204, q), 9u);
    // Another task's view of the same pin.
    EXPECT_EQ(sys::native(kd(), B, 2204, q, 0, 0, 0, 0), e(-1));
    EXPECT_EQ(sys::native(kd(), B, 2205, q, 0, 0, 0, 0), e(-1));
    EXPECT_EQ(sys::native(kd(), B, 2206, q, 0, 0, 0, 0), e(-1));
    EXPECT_EQ(sys::native(kd(), B, 2207, q, 0, 0, 0, 0), e(-1));
    EXPECT_EQ(call(2207, q), 1u);
    // Dropping the handle leaves the pin as the object's last user: 2204 now answers -10 and the
    // state reads 3. Releasing the pin returns 1 and frees the object, and after that the pin
    // value is refused.
    EXPECT_TRUE(handle::drop(kd(), A, h));
    EXPECT_EQ(call(2204, q), e(-10));
    EXPECT_EQ(call(2207, q), 3u);
    EXPECT_EQ(call(2206, q), 1u) << "the pin was the object's last user";
    EXPECT_EQ(call(2206, q), e(-1));
    EXPECT_FALSE(handle::obj_live(kd(), o));
}

TEST_F(CapCall, HandleCancel) {
    u64 o = handle::obj_get(kd(), handle::KIND_FILE, 9);
    u64 h = handle::insert(kd(), A, o, handle::R_WRITE);
    u64 q = call(2203, h, handle::R_WRITE);
    // The first cancel succeeds and sets state 2. A second cancel answers -1, and 2204 answers
    // -11.
    EXPECT_EQ(call(2205, q), 0u);
    EXPECT_EQ(call(2207, q), 2u);
    EXPECT_EQ(call(2205, q), e(-1));
    EXPECT_EQ(call(2204, q), e(-11));
    // Releasing a cancelled pin returns 0 because the handle still holds a reference, so the
    // object stays live.
    EXPECT_EQ(call(2206, q), 0u) << "the handle still holds the object";
    EXPECT_TRUE(handle::obj_live(kd(), o));
}

TEST_F(CapCall, HandleDescriptorCalls) {
    // The task holds no descriptors.
    EXPECT_EQ(call(2201, 1), 0u);
    EXPECT_EQ(call(2202, 1), e(-1));
    EXPECT_EQ(call(2208, 1, 0x1FFF), e(-1));
    EXPECT_EQ(call(2209, 4242, 1, 0x1FFF, 5), e(-3));
    EXPECT_EQ(call(2209, PID_B, 1, 0x1FFF, 5), e(-2));
}

TEST_F(CapCall, ObjectInformationNeedsItsWord) {
    // Call 2211 answers -9 until mode::async is added to the kernel state. After that, selector 0
    // returns 0 while no objects exist.
    EXPECT_EQ(call(2211, 0, 0), e(-9));
    kstate::mode_add(kd(), mode::async);
    EXPECT_EQ(call(2211, 0, 0), 0u);
    // Two gets of the same kind and key make one object with two references. The table below gives
    // each selector's answer for that state, and selectors 10 and above answer -4.
    handle::obj_get(kd(), handle::KIND_FILE, 3);
    handle::obj_get(kd(), handle::KIND_FILE, 3);
    struct Case {
        u64 sel, arg, result;
    } cases[] = {
        {0, 0, 1}, {1, 0, 2}, {2, 0, 0}, {3, 0, 1}, {3, 1, 0}, {4, 0, 0}, {5, 0, 1}, {5, 64, 0},
        {6, 1, 0}, {7, 1, 0}, {8, 1, 64}, {9, 3, 0}, {10, 0, e(-4)}, {~0ull, 0, e(-4)},
    };
    for (const Case& c : cases) EXPECT_EQ(call(2211, c.sel, c.arg), c.result) << c.sel << " " << c.arg;
}

}  // namespace
