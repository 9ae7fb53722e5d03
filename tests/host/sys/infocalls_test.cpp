// The small information calls: signal information (1102) read from the
// signal code's state, the Super chord (1314) and the keyboard layout (1703)
// from the keyboard's, the date fields of 1002 computed from seconds since
// 1970, and the closing report's counters (forks alone, pages mapped,
// clock_gettime calls) moving with what they count.
#include <gtest/gtest.h>

#include <cstring>

#include "kernel/drv/con/tty.hpp"
#include "kernel/drv/hid/kbd.hpp"
#include "kernel/ipc/uio.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/sched/signal.hpp"
#include "kernel/sys/sys.hpp"
#include "kernel/time/time.hpp"
#include "tests/host/fs/io_world.hpp"

namespace {

using namespace io_world;

const u64 INVAL = err(errno_::einval), SRCH = err(errno_::esrch), PERM = err(errno_::eperm);

// Each test runs against World's kernel state at kd(), as the caller ME with OTHER as a second
// task, so `si` and `counter` only shorten the two reads used most.
class Info : public World {
   public:
    // The pid defaults to 0 because rows below selector 20 ignore it; only selectors 20 and up
    // look up a target task.
    u64 si(u64 sel, u64 pid = 0) { return sys::do_siginfo(kd(), ME, sel, pid); }
    u64 counter(u64 off) { return kstate::get(kd(), off); }
};

// Caller and OTHER get different values (pending 0x200 against 0x4000), so a selector that read
// the wrong task's word would fail its row.
TEST_F(Info, SignalSelectorsReadTheCallersAndTheSystemsState) {
    sched::tset(kd(), ME, f::sig_pending, 0x200);
    sched::tset(kd(), ME, f::sig_blocked, 0x800);
    sched::tset(kd(), ME, f::sig_last, 12);
    sched::tset(kd(), ME, f::sig_count, 3);
    sched::tset(kd(), OTHER, f::sig_pending, 0x4000);
    sched::tset(kd(), OTHER, f::ticks, 77);
    sched::tset(kd(), OTHER, f::state, sched::STOPPED);
    // Selectors 3 to 7 read these five counters in this order, and each counter gets its own value
    // (31 to 71), so two swapped selectors would not pass.
    const u64 counters[][2] = {{layout::SIG_TAKEN, 31}, {layout::SIG_POSTED, 41}, {layout::SIG_HANDLED, 51},
                               {layout::SIG_DEFAULTS, 61}, {layout::SIG_STOPS, 71}};
    for (auto& c : counters) kstate::set(kd(), c[0], c[1]);
    // The word sits at byte offset 8 * G_SIGNALS inside the tty globals block; selector 10 returns
    // it, hence the 5 in the rows.
    kstate::set(kd() + layout::TTY_GLOBALS, 8 * tty::G_SIGNALS, 5);
    // Selectors 0–10 read the caller or the system, 11–19 are refused, and 20–22 read a target's
    // state, ticks and pending set. Selector 23 gives esrch for pid 999 but einval for a live pid,
    // so the pid is resolved before that selector is rejected.
    const struct {
        u64 sel, pid, want;
    } rows[] = {
        {0, 0, 0x200}, {1, 0, 0x800}, {2, 0, 12}, {3, 0, 31}, {4, 0, 41}, {5, 0, 51}, {6, 0, 61}, {7, 0, 71},
        {8, 0, 3},     {9, 0, signal_::stopped_count(kd())},   {10, 0, 5},
        // the pid is not looked at below 20
        {0, 999, 0x200}, {11, 0, INVAL}, {15, 0, INVAL}, {19, OTHER_PID, INVAL},
        {20, OTHER_PID, sched::STOPPED}, {21, OTHER_PID, 77}, {22, OTHER_PID, 0x4000}, {22, PID, 0x200},
        {20, 999, SRCH}, {23, 999, SRCH}, {23, OTHER_PID, INVAL}, {99, PID, INVAL},
    };
    for (auto& r : rows) EXPECT_EQ(si(r.sel, r.pid), r.want) << r.sel << " pid " << r.pid;
    // Row 9 only checks that the selector agrees with stopped_count; this pins the count itself
    // after OTHER was set to STOPPED.
    EXPECT_EQ(si(9), 1u) << "one task stopped now";
}

// The posted counter is read first, so the check needs only its step of one per send and not its
// absolute value.
TEST_F(Info, SignalSelectorsFollowSignalsSent) {
    u64 posted = si(4);
    ASSERT_TRUE(signal_::send(kd(), OTHER, signal_::sigusr1));
    EXPECT_EQ(si(4), posted + 1);
    EXPECT_EQ(si(22, OTHER_PID), signal_::bit(signal_::sigusr1));
    EXPECT_EQ(si(0), 0u) << "another task's signal is not the caller's";
}

TEST_F(Info, AnotherContainersProcessIsNotThere) {
    // Container 3 hides OTHER from the caller: the answer is esrch, as for a pid that does not
    // exist, and not eperm.
    sched::tset(kd(), ME, f::container, 3);
    EXPECT_EQ(si(20, OTHER_PID), SRCH);
    EXPECT_EQ(si(20, PID), sched::RUNNING) << "its own pid it still sees";
}

TEST_F(Info, HotkeySelectorsReadTheLastChord) {
    // The chord fields live in the KBD_STATE block; selectors 0 to 3 return sequence, key,
    // timestamp and Super flag, and 4 is out of range.
    u64 st = kd() + layout::KBD_STATE;
    kstate::set(st, kbd::f::chord_seq, 4);
    kstate::set(st, kbd::f::chord_key, 'e');
    kstate::set(st, kbd::f::chord_ns, 123456789);
    kstate::set(st, kbd::f::super_, 1);
    EXPECT_EQ(sys::do_hotkey(kd(), 0), 4u);
    EXPECT_EQ(sys::do_hotkey(kd(), 1), u64{'e'});
    EXPECT_EQ(sys::do_hotkey(kd(), 2), 123456789u);
    EXPECT_EQ(sys::do_hotkey(kd(), 3), 1u) << "Super is held";
    kstate::set(st, kbd::f::super_, 0);
    EXPECT_EQ(sys::do_hotkey(kd(), 3), 0u) << "Super is up";
    EXPECT_EQ(sys::do_hotkey(kd(), 4), INVAL);
}

TEST_F(Info, LayoutCallsGetSetCountAndSwitches) {
    // Operations: 0 gets the layout, 1 sets it, 2 counts layouts, 3 reads the switch counter. The
    // counter is read first because earlier state is unknown; the two accepted sets below make it
    // sw + 2.
    u64 sw = sys::kbd_call(kd(), ME, 3, 0);
    EXPECT_EQ(sys::kbd_call(kd(), ME, 2, 0), 2u);
    EXPECT_EQ(sys::kbd_call(kd(), ME, 1, 1), 0u);
    EXPECT_EQ(sys::kbd_call(kd(), ME, 0, 0), 1u);
    EXPECT_EQ(kbd::layout(kd()), 1u);
    // With a count of 2 the valid layouts are 0 and 1, so 2 is refused.
    EXPECT_EQ(sys::kbd_call(kd(), ME, 1, 2), INVAL);
    EXPECT_EQ(sys::kbd_call(kd(), ME, 0, 0), 1u) << "a refused layout changes nothing";
    EXPECT_EQ(sys::kbd_call(kd(), ME, 1, 1), 0u) << "setting the same layout still counts";
    EXPECT_EQ(sys::kbd_call(kd(), ME, 3, 0), sw + 2);
    EXPECT_EQ(sys::kbd_call(kd(), ME, 4, 0), INVAL);
    // The layout belongs to the whole host: a user or a container member may read it only.
    sched::tset(kd(), ME, f::euid, 1000);
    // Layout 0 is itself valid, so this eperm comes from the euid alone.
    EXPECT_EQ(sys::kbd_call(kd(), ME, 1, 0), PERM);
    sched::tset(kd(), ME, f::euid, 0);
    // Root inside container 3 is still refused a set, while get and the switch count still answer
    // with unchanged values.
    sched::tset(kd(), ME, f::container, 3);
    EXPECT_EQ(sys::kbd_call(kd(), ME, 1, 0), PERM);
    EXPECT_EQ(sys::kbd_call(kd(), ME, 0, 0), 1u);
    EXPECT_EQ(sys::kbd_call(kd(), ME, 3, 0), sw + 2);
}

TEST(DateField, FieldsOfSecondsSince1970) {
    const struct {
        // Each row holds seconds since 1970 and then year, month, day, hour, minute and second,
        // read through selectors SEL_YEAR + 0 to + 5. For example, 1970–1972 span 365 + 365 + 366
        // = 1096 days = 94694400 s, so 94694399 is the last second of 1972.
        u64 t, f[6];
    } rows[] = {
        {0, {1970, 1, 1, 0, 0, 0}},
        {94694399, {1972, 12, 31, 23, 59, 59}},
        {951782400, {2000, 2, 29, 0, 0, 0}},         // divisible by 400: a leap year
        {1709210096, {2024, 2, 29, 12, 34, 56}},
        {1798761599, {2026, 12, 31, 23, 59, 59}},
        {4107542399, {2100, 2, 28, 23, 59, 59}},     // divisible by 100: no leap day
        {4107542400, {2100, 3, 1, 0, 0, 0}},
    };
    for (auto& r : rows)
        for (u64 i = 0; i < 6; ++i) EXPECT_EQ(uio::date_field(r.t, uio::SEL_YEAR + i), r.f[i]) << r.t << " " << i;
    EXPECT_EQ(uio::date_field(1709210096, 99), 56u) << "other selectors read the second";
}

TEST_F(Info, SysinfoSelectorsOutsideTheTable) {
    // Selector 19 is already outside the table, so the valid selectors stop below it.
    for (u64 sel : {19u, 20u, 1000u}) EXPECT_EQ(uio::sysinfo(kd(), sel), INVAL) << sel;
    EXPECT_EQ(uio::sysinfo(kd(), 11), 6u);
    EXPECT_EQ(uio::sysinfo(kd(), 8), 512u);
    // Selector 10 returns the SYSCALL_TOTAL word as it is stored.
    kstate::set(kd(), layout::SYSCALL_TOTAL, 4321);
    EXPECT_EQ(uio::sysinfo(kd(), 10), 4321u);
    // Living tasks: a task that ends stops counting before it is reaped.
    u64 alive = uio::sysinfo(kd(), 9);
    EXPECT_GE(alive, 2u) << "the caller and the other process at least";
    // Marking OTHER a zombie lowers the count by one, without reaping it.
    sched::tset(kd(), OTHER, f::state, sched::ZOMBIE);
    EXPECT_EQ(uio::sysinfo(kd(), 9), alive - 1);
    // No native file system mounted.
    EXPECT_EQ(uio::sysinfo(kd(), 5), 0u);
    EXPECT_EQ(uio::sysinfo(kd(), 6), 128u);
    EXPECT_EQ(uio::sysinfo(kd(), 7), 0u);
    // The offset is in minutes: 120 is two hours east, and selector 18 reads it back.
    time_::set_tz(kd(), 120);
    EXPECT_EQ(uio::sysinfo(kd(), 18), 120u);
    // 2026-06-15 23:30 UTC is already the 16th at two hours east.
    kstate::set(kd(), layout::TIME_BOOT_EPOCH, 1781524800 + 11 * 3600 + 30 * 60);
    EXPECT_EQ(uio::sysinfo(kd(), uio::SEL_YEAR), 2026u);
    EXPECT_EQ(uio::sysinfo(kd(), uio::SEL_MONTH), 6u);
    EXPECT_EQ(uio::sysinfo(kd(), uio::SEL_DAY), 16u);
}

TEST_F(Info, ClockReadsAreCountedWhenAnswered) {
    // ST is a user address for the result. The counter is sampled first, and only the two accepted
    // reads move it: clock id 8 is refused, and a reply to UNMAPPED fails, so the count goes up
    // only once the answer is delivered.
    constexpr u64 ST = USER + 0x100;
    u64 n = counter(layout::REPORT_CLOCK_READS);
    ASSERT_EQ(sys::do_clock_gettime(kd(), ME, 1, ST), 0u);
    ASSERT_EQ(sys::do_clock_gettime(kd(), ME, 0, ST), 0u);
    EXPECT_EQ(counter(layout::REPORT_CLOCK_READS), n + 2);
    EXPECT_EQ(sys::do_clock_gettime(kd(), ME, 8, ST), INVAL);
    EXPECT_NE(sys::do_clock_gettime(kd(), ME, 1, UNMAPPED), 0u);
    EXPECT_EQ(counter(layout::REPORT_CLOCK_READS), n + 2) << "refused reads are not counted";
}

}  // namespace
