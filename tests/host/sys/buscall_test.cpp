// System call 1960 and the bus's shared segments on a fake physical arena:
// processes with real address spaces, so segments are real frames mapped
// into two windows, user buffers are real pages, and reaping gives frames
// back through the allocator.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kernel/arch/cpu.hpp"
#include "kernel/bus/bus.hpp"
#include "kernel/desk/session.hpp"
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

namespace f = sched::f;
using sched::tget;
using sched::tset;

constexpr u64 MiB = 1024 * 1024, PAGE = 4096;
// OWNER and PEER share uid 1000, STRANGER has 2000 and ROOT has 0. SetUp gives them pids 201 to
// 204.
constexpr u64 OWNER = 1, PEER = 2, STRANGER = 3, ROOT = 4;
constexpr u64 DATA = proc::WINDOW_LOW;  // the data page of every fresh space
// No fresh space maps this address, so it is used to draw EFAULT.
constexpr u64 UNMAPPED = 0x4B000000;
// Bus-level refusals come back as bus codes cast to u64, not as negated errnos. b() casts the
// other bus codes the same way.
constexpr u64 DENIED = static_cast<u64>(bus::E_DENIED);

u64 err(u64 e) { return errno_::neg(e); }
u64 b(i64 v) { return static_cast<u64>(v); }

class BusCall : public ::testing::Test {
   protected:
    // The fake machine and the serial and scheduler state are reset first. The arena is then
    // booted as memory, and only after that are address spaces built for the four processes.
    // bus::init and proc::init run last, with OWNER current on CPU 0.
    void SetUp() override {
        fake::reset();
        serial::state_reset();
        sched::state_reset();
        fake::m().kdata = kd();
        // A zero base means the host gave no low address range, so no test here can run.
        ASSERT_NE(arena.base(), 0u) << "no low host address range for the fake physical arena";
        fake::boot_memory(arena, kd());
        sched::init(kd());
        kstate::set(kd(), layout::SCHED_WORDS, 8);  // high-water mark
        process(OWNER, 201, 1000);
        process(PEER, 202, 1000);
        process(STRANGER, 203, 2000);
        process(ROOT, 204, 0);
        cpu::set(kd(), 0, cpu::CURRENT, OWNER);
        bus::init(kd());
        proc::init(kd());
    }

    Kd kd() const { return k.kd(); }
    // Each process is its own thread group (tgid = pid) with uid equal to euid. A zero page root
    // from space_build fails the test.
    void process(u64 slot, u64 pid, u64 uid) {
        tset(kd(), slot, f::kind, sched::KIND_PROCESS);
        tset(kd(), slot, f::state, sched::RUNNING);
        tset(kd(), slot, f::pid, pid);
        tset(kd(), slot, f::tgid, pid);
        tset(kd(), slot, f::uid, uid);
        tset(kd(), slot, f::euid, uid);
        u64 root = proc::space_build(kd(), slot);
        ASSERT_NE(root, 0u);
        tset(kd(), slot, f::page_root, root);
    }
    u64 call(u64 slot, u64 op, u64 a1 = 0, u64 a2 = 0, u64 a3 = 0, u64 a4 = 0) {
        return sys::do_bus(kd(), slot, op, a1, a2, a3, a4);
    }
    // Bytes in a task's window, through its own page tables.
    void put(u64 slot, u64 va, const std::string& s) {
        // Each byte is translated on its own, so a string that crosses a page boundary follows the
        // task's own mapping page by page.
        for (u64 i = 0; i < s.size(); ++i) *reinterpret_cast<char*>(proc::translate(kd(), slot, va + i)) = s[i];
    }
    std::string get(u64 slot, u64 va, u64 n) {
        std::string s(n, '\0');
        for (u64 i = 0; i < n; ++i) s[i] = *reinterpret_cast<char*>(proc::translate(kd(), slot, va + i));
        return s;
    }
    // The 8 bytes are read from a single translated address, so va must not straddle a page.
    u64 word(u64 slot, u64 va) { return fake::r64(proc::translate(kd(), slot, va)); }
    // A frame counts as in use when its bit, addr / PAGE, is set in the allocator bitmap.
    bool frame_used(u64 addr) { return mem::bit_get(kstate::get(kd(), layout::MEM_BITMAP), addr / PAGE); }
    // Reaped by another task, as a zombie is.
    void reap(u64 slot) {
        tset(kd(), slot, f::state, sched::ZOMBIE);
        u64 was = sched::current(kd());
        if (was == slot) cpu::set(kd(), 0, cpu::CURRENT, 0);
        ASSERT_EQ(proc::reap(kd(), slot), 1u);
        cpu::set(kd(), 0, cpu::CURRENT, was);
    }
    // The name is written at DATA and passed to op 1 with its length and rule. Tests pass the
    // result as the first argument of op 3.
    u64 reg(u64 slot, const std::string& name, u64 rule = 0) {
        put(slot, DATA, name);
        return call(slot, 1, DATA, name.size(), rule);
    }

    fake::Arena arena{32 * MiB};
    fake::Kdata k;
};

// ---- The call itself ------------------------------------------------------------

TEST_F(BusCall, NobusAnswersEveryOperationWithENODEV) {
    // Under nobus every operation, including 0, 99 and ~0, returns ENODEV before any argument is
    // looked at.
    kstate::mode_add(kd(), mode::nobus);
    for (u64 op : {0ull, 1ull, 4ull, 8ull, 22ull, 24ull, 99ull, ~0ull})
        EXPECT_EQ(call(OWNER, op, DATA, 4), err(errno_::enodev)) << op;
}

TEST_F(BusCall, UnknownOperationsAreInvalid) {
    for (u64 op : {0ull, 25ull, 1960ull}) EXPECT_EQ(call(OWNER, op), err(errno_::einval)) << op;
    // Op 1 with an unmapped name and op 3 with an unmapped buffer both give EFAULT.
    EXPECT_EQ(call(OWNER, 1, UNMAPPED, 5), err(errno_::efault));
    EXPECT_EQ(call(OWNER, 3, 0, UNMAPPED, 8), err(errno_::efault));
}

TEST_F(BusCall, NamesAreCutTo16Bytes) {
    // The two 20-byte names differ only after byte 16, so op 2 finds the registered one.
    EXPECT_EQ(reg(OWNER, "abcdefghijklmnopXXXX"), 0u);
    put(PEER, DATA, "abcdefghijklmnopYYYY");
    EXPECT_EQ(call(PEER, 2, DATA, 20), 0u);
    EXPECT_EQ(call(PEER, 2, DATA, 0), b(bus::E_NONE)) << "length 0 names the empty name";
}

TEST_F(BusCall, ReceiveCopiesDataAndHeaderOut) {
    u64 s = reg(OWNER, "post");
    put(PEER, DATA, std::string(300, 'p'));
    // 300 bytes are sent with 0x77. Op 4 returns 64 for a 500-byte buffer, and the byte after
    // those 64 keeps its 0xEE, so exactly 64 are copied.
    EXPECT_EQ(call(PEER, 3, s, DATA, 300, 0x77), 0u);
    put(OWNER, DATA, std::string(512, '\xEE'));
    EXPECT_EQ(call(OWNER, 4, DATA, 500, DATA + 256), 64u);
    EXPECT_EQ(get(OWNER, DATA, 65), std::string(64, 'p') + '\xEE');
    // The header is six 8-byte words from DATA + 256: sender pid 202, uid 1000, s, KIND_SENT, 0x77
    // and 192.
    const u64 want[6] = {202, 1000, s, bus::KIND_SENT, 0x77, 192};
    for (u64 i = 0; i < 6; ++i) EXPECT_EQ(word(OWNER, DATA + 256 + 8 * i), want[i]) << i;
    // An empty mailbox writes nothing, header included.
    put(OWNER, DATA + 256, std::string(48, '\x11'));
    EXPECT_EQ(call(OWNER, 4, DATA, 64, DATA + 256), b(bus::E_EMPTY));
    EXPECT_EQ(get(OWNER, DATA + 256, 48), std::string(48, '\x11'));
    // Header address 0: only the data.
    call(PEER, 3, s, DATA, 2, 0);
    EXPECT_EQ(call(OWNER, 4, DATA + 1024, 64, 0), 2u);
    EXPECT_EQ(get(OWNER, DATA + 256, 48), std::string(48, '\x11'));
    // A buffer that cannot be written loses the message.
    call(PEER, 3, s, DATA, 2, 0);
    // box_count drops to 0, showing the message was taken off before the copy failed.
    EXPECT_EQ(call(OWNER, 4, UNMAPPED, 64, 0), err(errno_::efault));
    EXPECT_EQ(bus::box_count(kd(), OWNER), 0u);
}

TEST_F(BusCall, TheReaderOperationsSelectTheirValue) {
    put(OWNER, DATA, std::string(300, 'c'));
    EXPECT_EQ(call(OWNER, 10, 3, DATA, 300, 5), 0u);
    // Op 10 stored 300 bytes with 5. Op 12 answers 192, 3, 201 and 1 for selectors 1, 0, 2 and 3.
    EXPECT_EQ(call(OWNER, 12, 0, 1), 192u) << "the call never stores more than 192, segment or not";
    EXPECT_EQ(call(OWNER, 12, 0, 0), 3u);
    EXPECT_EQ(call(OWNER, 12, 0, 2), 201u);
    EXPECT_EQ(call(OWNER, 12, 0, 3), 1u);
    // PEER's op 11 returns 192 and writes the 5 given to op 10 at header offset 0x18.
    EXPECT_EQ(call(PEER, 11, 0, DATA, 500, DATA + 512), 192u);
    EXPECT_EQ(word(PEER, DATA + 512 + 0x18), 5u);
    put(OWNER, DATA, "hallo");
    EXPECT_EQ(call(OWNER, 19, 7, DATA, 5), 0u);
    EXPECT_EQ(call(OWNER, 19, 9, DATA, 2), 0u);
    EXPECT_EQ(call(OWNER, 21, 4, 1), 7u) << "any other selector: the priority of age a2";
    EXPECT_EQ(call(OWNER, 21, 2, 0), 2u);
    EXPECT_EQ(call(OWNER, 21, 5), 2u);
    // Op 23 copies 5 bytes and op 21 with 1 still reads 2. Op 20 then copies 5 and the count falls
    // to 1, so only op 20 takes an entry out.
    EXPECT_EQ(call(OWNER, 23, 1, DATA + 100, 64), 5u);
    EXPECT_EQ(call(OWNER, 21, 1), 2u);
    EXPECT_EQ(call(OWNER, 20, 1, DATA + 100, 64), 5u);
    EXPECT_EQ(call(OWNER, 21, 1), 1u);
    // The clip_sets statistic counts the one op 10 call.
    EXPECT_EQ(call(OWNER, 22, bus::h::clip_sets), 1u);
    EXPECT_EQ(call(OWNER, 18, 0), 0u);
}

// ---- Shared segments ------------------------------------------------------------

TEST_F(BusCall, SegmentSizesAndTheTableAreBounded) {
    // Op 7 takes 1 to 512 pages: 0 and 513 are E_ARG, and 512 becomes segment 0.
    EXPECT_EQ(call(OWNER, 7, 0), b(bus::E_ARG));
    EXPECT_EQ(call(OWNER, 7, 513), b(bus::E_ARG));
    EXPECT_EQ(call(OWNER, 7, 512), 0u);
    // Only the host's root, which has no share, fills the table.
    for (u64 i = 1; i < bus::SEGMENTS; ++i) ASSERT_EQ(call(ROOT, 7, 1), i);
    u64 before = mem::frames_free(kd());
    EXPECT_EQ(call(ROOT, 7, 1), b(bus::E_FULL));
    EXPECT_EQ(mem::frames_free(kd()), before) << "the refused run went back";
    EXPECT_EQ(bus::stat(kd(), bus::h::seg_pages), 512u + 63u);
}

TEST_F(BusCall, ASegmentStartsZeroed) {
    // A 4-page run is dirtied with 0xAB and freed so that op 7 gets the same run back, which
    // seg_frame confirms. Every byte must then read 0.
    u64 run = mem::frame_run(kd(), 4);
    std::memset(reinterpret_cast<void*>(run), 0xAB, 4 * PAGE);
    mem::frame_free_run(kd(), run, 4);
    ASSERT_EQ(call(OWNER, 7, 4), 0u);
    ASSERT_EQ(bus::seg_frame(kd(), 0, 0), run) << "the test needs the dirty run back";
    for (u64 i = 0; i < 4 * PAGE; ++i) ASSERT_EQ(reinterpret_cast<u8*>(run)[i], 0) << i;
}

TEST_F(BusCall, TwoProcessesSeeEachOthersWrites) {
    u64 seg = call(OWNER, 7, 2);
    // Op 24 grants the segment to pid 202, PEER. Both fresh spaces place the 2-page segment
    // directly below BIG_TOP, and OWNER's second mapping goes one segment size lower.
    ASSERT_EQ(call(OWNER, 24, seg, 202), 0u);
    u64 a = call(OWNER, 8, seg);
    u64 p = call(PEER, 8, seg);
    EXPECT_EQ(a, bus::BIG_TOP - 2 * PAGE);
    EXPECT_EQ(p, bus::BIG_TOP - 2 * PAGE);
    put(OWNER, a + PAGE + 10, "vom Besitzer");
    EXPECT_EQ(get(PEER, p + PAGE + 10, 12), "vom Besitzer");
    put(PEER, p, "zurueck");
    EXPECT_EQ(get(OWNER, a, 7), "zurueck");
    EXPECT_EQ(call(OWNER, 8, seg), a - 2 * PAGE) << "a second mapping lies 8 KiB lower";
    EXPECT_EQ(get(OWNER, a - 2 * PAGE, 7), "zurueck");
    // 64 lies beyond the table and 5 is an empty slot; both give EINVAL.
    EXPECT_EQ(call(OWNER, 8, 64), err(errno_::einval));
    EXPECT_EQ(call(OWNER, 8, 5), err(errno_::einval));
}

TEST_F(BusCall, OnlyTheOwnerRootOrAGranteeMaps) {
    call(OWNER, 7, 1);             // segment 0 cannot be named by an item
    u64 seg = call(OWNER, 7, 1);  // segment 1
    // STRANGER has no grant, PEER is not the owner and cannot grant, and ROOT may map.
    EXPECT_EQ(call(STRANGER, 8, seg), DENIED);
    EXPECT_EQ(call(PEER, 24, seg, 203), DENIED) << "only the owner grants";
    EXPECT_LT(call(ROOT, 8, seg), bus::BIG_TOP);
    // A clipboard item of the owner naming the segment offers it, to read
    // only, to those who see the item: the owner's user, not another.
    put(OWNER, DATA, "bild");
    // The owner's item from op 10 names the segment, letting PEER, with the same uid, map it
    // readable but not writable. The owner's own mapping stays writable.
    ASSERT_EQ(call(OWNER, 10, 1, DATA, 4, seg), 0u);
    EXPECT_EQ(call(STRANGER, 8, seg), DENIED);
    u64 at = call(PEER, 8, seg);
    ASSERT_LT(at, bus::BIG_TOP);
    EXPECT_TRUE(proc::user_ok(kd(), PEER, at, PAGE));
    EXPECT_FALSE(proc::user_writable(kd(), PEER, at, PAGE));
    u64 own = call(OWNER, 8, seg);
    ASSERT_LT(own, bus::BIG_TOP);
    EXPECT_TRUE(proc::user_writable(kd(), OWNER, own, PAGE));
    // An item of someone else naming it does not.
    session::set(kd(), session::f::session_uid, 1000);  // a drag is the seat owner's
    u64 other = call(OWNER, 7, 1);
    put(PEER, DATA, "fremd");
    // PEER's drag item from op 15 does not let PEER map the segment, but the owner's drag item
    // does. STRANGER stays denied.
    ASSERT_EQ(call(PEER, 15, 1, DATA, 5, other), 0u);
    EXPECT_EQ(call(PEER, 8, other), DENIED);
    ASSERT_EQ(call(OWNER, 15, 1, DATA, 4, other), 0u);
    EXPECT_LT(call(PEER, 8, other), bus::BIG_TOP) << "the owner's drag item names it";
    EXPECT_EQ(call(STRANGER, 8, other), DENIED) << "another user is not shown the drag";
    // Only ROOT drops the segment with op 9; a second drop returns E_NONE.
    EXPECT_EQ(call(STRANGER, 9, seg), DENIED);
    EXPECT_EQ(call(ROOT, 9, seg), 0u);
    EXPECT_EQ(call(ROOT, 9, seg), b(bus::E_NONE));
}

TEST_F(BusCall, FramesComeBackWithTheLastMapping) {
    // After the owner drops the 3-page segment, PEER still maps it, so slot 0 is parked and op 7
    // hands out slot 1.
    u64 seg = call(OWNER, 7, 3);
    u64 first = bus::seg_frame(kd(), seg, 0);
    call(OWNER, 24, seg, 202);
    ASSERT_LT(call(PEER, 8, seg), bus::BIG_TOP);
    EXPECT_EQ(call(OWNER, 9, seg), 0u);
    EXPECT_EQ(call(OWNER, 8, seg), err(errno_::einval)) << "a dropped segment cannot be mapped again";
    EXPECT_TRUE(frame_used(first)) << "the peer still maps it";
    EXPECT_EQ(bus::seg_parked(kd()), 1u);
    EXPECT_EQ(call(OWNER, 7, 1), 1u) << "a parked slot is not handed out";
    reap(PEER);
    // Reaping the last mapper frees the run, checked at its first and third frames, and the slot
    // is no longer parked.
    EXPECT_FALSE(frame_used(first));
    EXPECT_FALSE(frame_used(first + 2 * PAGE));
    EXPECT_EQ(bus::seg_parked(kd()), 0u);
}

TEST_F(BusCall, AReapedOwnerLeavesTheFramesToTheMappers) {
    u64 seg = call(OWNER, 7, 2);
    u64 first = bus::seg_frame(kd(), seg, 0);
    call(OWNER, 24, seg, 202);
    u64 p = call(PEER, 8, seg);
    put(PEER, p, "bleibt");
    // Reaping the owner sets seg_pages to 0, while PEER's mapping keeps the frames and their data.
    reap(OWNER);
    EXPECT_EQ(bus::seg_pages(kd(), seg), 0u);
    EXPECT_TRUE(frame_used(first));
    EXPECT_EQ(get(PEER, p, 6), "bleibt");
    reap(PEER);
    EXPECT_FALSE(frame_used(first));
}

TEST_F(BusCall, AForkedChildKeepsTheFramesToo) {
    u64 seg = call(OWNER, 7, 1);
    u64 first = bus::seg_frame(kd(), seg, 0);
    call(OWNER, 24, seg, 202);
    u64 p = call(PEER, 8, seg);
    // do_fork gets the address of a zeroed 22-word frame. Success is checked by a pid below 2^32,
    // since the negated error codes are far larger.
    u64 frame[22] = {};
    u64 pid = sys::do_fork(kd(), PEER, reinterpret_cast<u64>(frame));
    ASSERT_LT(pid, 1ull << 32);
    u64 child = sched::find_pid(kd(), pid);
    ASSERT_LT(child, sched::SLOTS);
    // After the owner's drop and PEER's reap, the child still maps the frames. It can write
    // through them, and they are freed only when it is reaped.
    call(OWNER, 9, seg);
    reap(PEER);
    EXPECT_TRUE(frame_used(first)) << "the child maps the segment";
    put(child, p, "kind");
    reap(child);
    EXPECT_FALSE(frame_used(first));
}

}  // namespace
