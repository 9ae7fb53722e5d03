// The waiting, clock and identity calls on a task with a real user address
// space: wait4 with its reaping and status word, getppid, the getuid family,
// nanosleep driven switch by switch, uname and the clocks.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "kernel/lib/errno.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/modewords.hpp"
#include "kernel/time/time.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sched/signal.hpp"
#include "kernel/sys/sys.hpp"
#include "tests/host/fs/io_world.hpp"

namespace {

using namespace io_world;

// Each constant is the u64 a call returns for that error, so results are compared with EXPECT_EQ
// directly and a success can never match one of them.
const u64 FAULT = err(errno_::efault), INVAL = err(errno_::einval), CHILD = err(errno_::echild),
          INTR = err(errno_::eintr);
// KID and KID2 are task slots and KID_PID and KID2_PID are their pids: wait and its results speak
// in pids, while state(), tget and tset take slots.
constexpr u64 KID = 4, KID2 = 5, KID_PID = 20, KID2_PID = 21;
// One user buffer serves as the wait status, the nanosleep request and remainder (ST, ST+8, ST+16,
// ST+24) and the clock records up to ST+40; uname writes 390 bytes from here.
constexpr u64 ST = USER + 0x200;  // the status word / time records
// All bits set is -1 as a u64, wait4's pid for any child.
constexpr u64 ANY = ~0ull;

class Calls : public World {
   public:
    void SetUp() override {
        World::SetUp();
        // The slot high-water mark starts at 6 for every test; the pstat test counts slot 7 as
        // above it.
        kstate::set(kd(), layout::SCHED_WORDS, 6);  // high-water mark
    }
    // The child gets ME as its parent slot and its exit code stored as given; wait builds the
    // status word from that code.
    void child(u64 slot, u64 pid, u64 state, u64 code) {
        process(slot, pid, state);
        sched::tset(kd(), slot, f::parent_slot, ME);
        sched::tset(kd(), slot, f::exit, code);
    }
    // Waits on behalf of ME with the raw wait4 arguments: a pid (ANY, 0, a pid, or a negative
    // group), a user status address (0 for none) and the option bits.
    u64 wait(u64 pid, u64 st, u64 opt) { return sys::do_wait4(kd(), ME, pid, st, opt); }
    u64 state(u64 slot) { return sched::tget(kd(), slot, f::state); }
    // Copies eight bytes out of the user page, so a record is read whatever the alignment of va.
    u64 word(u64 va) {
        u64 v;
        std::memcpy(&v, at(va), 8);
        return v;
    }
    void put64(u64 va, u64 v) { std::memcpy(at(va), &v, 8); }
    // Each switch away lasts one timer tick of the clock a sleep reads;
    // then runs what the test adds.
    void ticking(std::function<void(u64)> then = nullptr) {
        // The hook runs at each switch with the running switch count n. The tick is added before
        // the test's own step, so a signal sent at switch n arrives after n ticks have passed.
        s.hook = [this, then](u64 n) {
            kstate::add(kd(), layout::TICKS, 1);
            if (then) then(n);
        };
    }
};

// ---- wait4 ------------------------------------------------------------------

struct WaitCase {
    // Used only by SCOPED_TRACE, so a failure names its row.
    const char* what;
    // The child's state and exit code before the call, then the pid, status address and options
    // given to wait4.
    u64 kid_state, kid_code, pid, status, options;
    // The expected return, the 32-bit status word (checked only when a child was reported into ST)
    // and the child's state afterwards.
    u64 want, want_status, kid_after;
};

TEST_F(Calls, Wait4Table) {
    const u64 Z = sched::ZOMBIE, R = sched::READY, FR = sched::FREE;
    // Worked status words: an exit code of 3 gives 3 << 8 = 0x300; 128 + 9 = 137 with no signal
    // recorded gives 137 << 8 = 0x8900; 0x1FF keeps its low byte 0xFF, giving 0xFF00. Every
    // refused row leaves the zombie in place.
    const WaitCase cases[] = {
        {"any child after exit(3)", Z, 3, ANY, ST, 0, KID_PID, 0x300, FR},
        {"pid 0 is any child", Z, 3, 0, ST, 0, KID_PID, 0x300, FR},
        {"that child by pid", Z, 7, KID_PID, ST, 0, KID_PID, 0x700, FR},
        {"killed by SIGKILL", Z, 128 + 9, ANY, ST, 0, KID_PID, 0x8900, FR},
        {"only the low byte counts", Z, 0x1FF, ANY, ST, 0, KID_PID, 0xFF00, FR},
        {"no status word", Z, 3, ANY, 0, 0, KID_PID, 0, FR},
        {"WNOHANG with a living child", R, 0, ANY, ST, 1, 0, 0, R},
        {"WNOHANG with a zombie reaps it", Z, 4, ANY, ST, 1, KID_PID, 0x400, FR},
        {"a pid that is no child", Z, 3, 999, ST, 0, CHILD, 0, Z},
        {"a process-group wait finds nothing", Z, 3, static_cast<u64>(-5), ST, 0, CHILD, 0, Z},
        {"status in the kernel", Z, 3, ANY, 0x100000, 0, FAULT, 0, Z},
        {"status in a read-only page", Z, 3, ANY, RO_PAGE, 0, FAULT, 0, Z},
        {"status unmapped", Z, 3, ANY, UNMAPPED, 0, FAULT, 0, Z},
        {"status past the window", Z, 3, ANY, sys::WINDOW_END - 2, 0, FAULT, 0, Z},
        {"status wrapping around", Z, 3, ANY, ~0ull - 1, 0, FAULT, 0, Z},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row starts from a fresh world, paired with the TearDown at the end of the loop, so
        // a child reaped by one row cannot change the next.
        SetUp();
        child(KID, KID_PID, c.kid_state, c.kid_code);
        // A filler pattern, so a status the call did not write cannot pass as a written one.
        put64(ST, 0xAAAAAAAAAAAAAAAAull);
        EXPECT_EQ(wait(c.pid, c.status, c.options), c.want);
        // The word is read only when the call reported a child into ST; after a WNOHANG 0, an
        // error or a null status there is nothing to check.
        if (c.status == ST && !errno_::is_error(c.want) && c.want != 0) EXPECT_EQ(get32(ST), c.want_status);
        EXPECT_EQ(state(KID), c.kid_after);
        // Whether or not the wait slept, the caller comes back RUNNING.
        EXPECT_EQ(state(ME), sched::RUNNING);
        TearDown();
    }
}

// A child a signal ended reports the signal in the low seven bits; one
// that stopped reports 0x7F and the stop signal once, with WUNTRACED only.
TEST_F(Calls, Wait4ReportsSignalsAndStops) {
    const struct {
        const char* what;
        // code is the stored exit code, sig the terminating signal recorded for the slot,
        // want_status the word wait must produce.
        u64 code, sig, want_status;
    } ends[] = {
        {"killed by SIGKILL", 128 + 9, 9, 9},
        {"a page fault", 128 + 14, 11, 11},
        {"SIGPIPE", 128 + 13, 13, 13},
        {"an exit code the kernel chose", 137, 0, 137 << 8},
    };
    // The same code reads differently with a recorded signal: 128 + 14 with signal 11 gives a
    // status of 11 and not 142 << 8, while 137 with no signal gives 137 << 8 = 0x8900.
    for (const auto& c : ends) {
        SCOPED_TRACE(c.what);
        SetUp();
        child(KID, KID_PID, sched::ZOMBIE, c.code);
        // LX_TERM_SIG holds one 8-byte word per slot, indexed by the slot number.
        kstate::set(kd(), layout::LX_TERM_SIG + 8 * KID, c.sig);
        EXPECT_EQ(wait(ANY, ST, 0), KID_PID);
        EXPECT_EQ(get32(ST), c.want_status);
        TearDown();
    }
    // The option bits carry the Linux values WNOHANG = 1 and WUNTRACED = 2.
    const u64 NOHANG = 1, UNTRACED = 2;
    child(KID, KID_PID, sched::STOPPED, 0);
    // LX_STOP_REPORT is a per-slot word holding the stop signal still to be reported.
    kstate::set(kd(), layout::LX_STOP_REPORT + 8 * KID, signal_::sigtstp);
    EXPECT_EQ(wait(ANY, ST, NOHANG), 0u) << "without WUNTRACED a stop is not reported";
    EXPECT_EQ(wait(ANY, ST, UNTRACED), KID_PID);
    // The stop status puts the signal in bits 8 to 15 above the low byte 0x7F.
    EXPECT_EQ(get32(ST), (signal_::sigtstp << 8) | 0x7Fu);
    EXPECT_EQ(state(KID), sched::STOPPED) << "a stopped child is not reaped";
    // The first report used up the stop, so the same options now find nothing and WNOHANG returns
    // 0.
    EXPECT_EQ(wait(ANY, ST, UNTRACED | NOHANG), 0u) << "each stop is reported once";
}

// A signal that arrives while the parent waits ends the wait with EINTR
// (a fatal one then ends the parent on its way out); a child that ended
// at the same time is still reported first.
TEST_F(Calls, Wait4EndsOnASignalAfterLookingAtTheChildren) {
    child(KID, KID_PID, sched::READY, 0);
    // The signal arrives during the second switch of the wait.
    s.hook = [this](u64 n) {
        if (n == 2) signal_::send_task(kd(), ME, signal_::sigkill);
    };
    EXPECT_EQ(wait(ANY, ST, 0), INTR);
    // The wait ends at the first check after the signal and does not sleep through another switch.
    EXPECT_EQ(s.count, 2u);
    // do_wait4 only returns EINTR; the caller is not ended inside the call and is RUNNING again.
    EXPECT_EQ(state(ME), sched::RUNNING);
    EXPECT_EQ(state(KID), sched::READY);
    // The signal still pending, the child ends.
    sched::tset(kd(), KID, f::exit, 5);
    sched::tset(kd(), KID, f::state, sched::ZOMBIE);
    EXPECT_EQ(wait(KID_PID, ST, 0), KID_PID) << "the pending signal does not hide the child's end";
    EXPECT_EQ(get32(ST), 5u << 8);
}

// A continued child is reported once as 0xFFFF, with WCONTINUED only; a
// stop not yet reported when the child was continued is not reported.
TEST_F(Calls, Wait4ReportsAContinuedChildOnce) {
    // WCONTINUED carries the Linux value 8.
    const u64 NOHANG = 1, UNTRACED = 2, CONTINUED = 8;
    child(KID, KID_PID, sched::STOPPED, 0);
    kstate::set(kd(), layout::LX_STOP_REPORT + 8 * KID, signal_::sigstop);
    // A child that is still stopped has no continuation to report.
    EXPECT_EQ(wait(ANY, ST, CONTINUED | NOHANG), 0u) << "a stopped child is not continued";
    // SIGCONT moves the stopped child out of STOPPED and drops its unreported stop.
    ASSERT_TRUE(signal_::send_task(kd(), KID, signal_::sigcont));
    EXPECT_NE(state(KID), sched::STOPPED);
    EXPECT_EQ(wait(ANY, ST, UNTRACED | NOHANG), 0u) << "the stop is over";
    EXPECT_EQ(wait(ANY, ST, NOHANG), 0u) << "without WCONTINUED the continuation is not reported";
    // Zeroing the word proves that 0xFFFF below was written by this call.
    put64(ST, 0);
    EXPECT_EQ(wait(ANY, ST, CONTINUED | NOHANG), KID_PID);
    EXPECT_EQ(get32(ST), 0xFFFFu);
    EXPECT_EQ(wait(ANY, ST, CONTINUED | NOHANG), 0u) << "each continuation is reported once";
}

// With no children at all, WNOHANG (option 1) also gives ECHILD instead of 0.
TEST_F(Calls, Wait4WithoutChildren) {
    EXPECT_EQ(wait(ANY, ST, 0), CHILD);
    EXPECT_EQ(wait(ANY, ST, 1), CHILD);
    // Another task's child is not the caller's.
    process(KID, KID_PID, sched::ZOMBIE);
    sched::tset(kd(), KID, f::parent_slot, OTHER);
    EXPECT_EQ(wait(ANY, ST, 0), CHILD);
    // The other task's zombie is left unreaped.
    EXPECT_EQ(state(KID), sched::ZOMBIE);
}

TEST_F(Calls, Wait4SleepsUntilTheChildEnds) {
    child(KID, KID_PID, sched::READY, 0);
    // During an any-child wait the caller stays WAITING with an awaited pid of 0; at switch 3 the
    // child ends with 42.
    s.hook = [this](u64 n) {
        EXPECT_EQ(state(ME), sched::WAITING);
        EXPECT_EQ(sched::tget(kd(), ME, f::awaited_pid), 0u);
        if (n == 3) {
            sched::tset(kd(), KID, f::exit, 42);
            sched::tset(kd(), KID, f::state, sched::ZOMBIE);
        }
    };
    // The wait returns right after the third switch, with 42 << 8 = 0x2A00 and the child's slot
    // freed.
    EXPECT_EQ(wait(ANY, ST, 0), KID_PID);
    EXPECT_EQ(s.count, 3u);
    EXPECT_EQ(get32(ST), 42u << 8);
    EXPECT_EQ(state(KID), sched::FREE);
}

TEST_F(Calls, Wait4ForOnePidIgnoresTheOther) {
    child(KID, KID_PID, sched::READY, 0);
    child(KID2, KID2_PID, sched::ZOMBIE, 9);
    s.hook = [this](u64 n) {
        // A wait for one pid records that pid as awaited for the whole sleep.
        EXPECT_EQ(sched::tget(kd(), ME, f::awaited_pid), KID_PID);
        if (n == 2) sched::tset(kd(), KID, f::state, sched::ZOMBIE);
    };
    // KID2 was a zombie from the start, yet the wait sleeps until KID ends at switch 2.
    EXPECT_EQ(wait(KID_PID, ST, 0), KID_PID);
    EXPECT_EQ(state(KID2), sched::ZOMBIE);
    // The zombie left behind is then taken by an any-child wait, with 9 << 8.
    EXPECT_EQ(wait(ANY, ST, 0), KID2_PID);
    EXPECT_EQ(get32(ST), 9u << 8);
}

// A status word that turns unwritable while the parent sleeps costs an
// error, never the child's exit code.
TEST_F(Calls, Wait4KeepsTheZombieWhenTheStatusCannotBeStored) {
    child(KID, KID_PID, sched::ZOMBIE, 5);
    // The status cannot be stored, so the wait fails with EFAULT and the child stays a zombie.
    EXPECT_EQ(wait(ANY, RO_PAGE, 0), FAULT);
    EXPECT_EQ(state(KID), sched::ZOMBIE);
    // The same zombie is then reported in full, exit code 5 included.
    EXPECT_EQ(wait(ANY, ST, 0), KID_PID);
    EXPECT_EQ(get32(ST), 5u << 8);
}

TEST_F(Calls, Wait4FirstChildModeWaitsForThatChildOnly) {
    // In this mode an any-child wait passes over KID2, already a zombie, and waits for KID, the
    // first child made here.
    kstate::mode_add(kd(), mode::waitfirst);
    child(KID, KID_PID, sched::READY, 0);
    child(KID2, KID2_PID, sched::ZOMBIE, 9);
    s.hook = [this](u64 n) {
        if (n == 1) sched::tset(kd(), KID, f::state, sched::ZOMBIE);
    };
    EXPECT_EQ(wait(ANY, ST, 0), KID_PID);
    EXPECT_EQ(state(KID2), sched::ZOMBIE);
}

// ---- getppid and the getuid family -------------------------------------------

TEST_F(Calls, GetppidReadsWhoeverHoldsTheParentSlot) {
    // The parent pid is read from whatever task holds the parent slot at the moment of the call.
    sched::tset(kd(), ME, f::parent_slot, OTHER);
    EXPECT_EQ(sys::do_getppid(kd(), ME), OTHER_PID);
    sched::tset(kd(), OTHER, f::pid, 55);
    // Changing that task's pid changes the answer, so the pid is not kept with the caller.
    EXPECT_EQ(sys::do_getppid(kd(), ME), 55u);
    // A parent slot outside the table gives 0, not an error.
    sched::tset(kd(), ME, f::parent_slot, 1000);
    EXPECT_EQ(sys::do_getppid(kd(), ME), 0u);
}

// The six id fields are all set first and then all read back, so each read shows its own field and
// no other.
TEST_F(Calls, GetidTable) {
    const struct {
        u64 field, value;
    } rows[] = {{f::uid, 1000}, {f::gid, 100}, {f::euid, 0}, {f::egid, 5}, {f::suid, 7}, {f::sgid, 8}};
    for (const auto& r : rows) sched::tset(kd(), ME, r.field, r.value);
    for (const auto& r : rows) EXPECT_EQ(sys::do_getid(kd(), ME, r.field), r.value);
    // Any field other than the six ids is refused, the pid field included.
    EXPECT_EQ(sys::do_getid(kd(), ME, f::pid), INVAL);
    EXPECT_EQ(sys::do_getid(kd(), ME, ~0ull), INVAL);
}

// ---- nanosleep ----------------------------------------------------------------

struct SleepCase {
    // sec and nsec form the request; switches is how many ticks the sleep should take.
    const char* what;
    u64 sec, nsec, want, switches;
};

TEST_F(Calls, NanosleepTable) {
    // With ticking(), one switch is one 10 ms tick and a sleep rounds up to whole ticks: 1.5 s is
    // 150, 1 ns is 1, 10 ms + 1 ns is 2, and 60.999999999 s and 61 s are both 6100.
    const SleepCase cases[] = {
        {"1.5 s", 1, 500000000, 0, 150},   {"1 ns", 0, 1, 0, 1},
        {"10 ms", 0, 10000000, 0, 1},      {"10 ms + 1 ns", 0, 10000001, 0, 2},
        {"zero", 0, 0, 0, 0},              {"60 s + 999999999 ns", 60, 999999999, 0, 6100},
        {"61 s: long sleeps too", 61, 0, 0, 6100}, {"negative seconds", ~0ull, 0, INVAL, 0},
        {"nsec of a second", 0, 1000000000, INVAL, 0}, {"huge nsec", 0, ~0ull, INVAL, 0},
    };
    // One hook for all rows; only the switch count is reset per row, and the clock keeps moving,
    // so each sleep is measured from its own start.
    ticking();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        s.count = 0;
        put64(ST, c.sec);
        put64(ST + 8, c.nsec);
        // A refused request returns before any switch, so those rows also expect 0 switches.
        EXPECT_EQ(sys::do_nanosleep(kd(), ME, ST), c.want);
        EXPECT_EQ(s.count, c.switches);
    }
}

// The system's own call 35 is a short sleep; clock_nanosleep (flags 0 above) is not.
TEST_F(Calls, TheShortSleepRefusesMoreThanAMinute) {
    // The first row sleeps like the general call: 6100 ticks; 61 s and more are refused without
    // sleeping, and with 1000 s the nanosecond field does not change the answer.
    const SleepCase cases[] = {
        {"60 s + 999999999 ns", 60, 999999999, 0, 6100},
        {"61 s", 61, 0, INVAL, 0},
        {"1000 s", 1000, 0, INVAL, 0},
        {"nsec of a second first", 1000, 1000000000, INVAL, 0},
    };
    ticking();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        s.count = 0;
        put64(ST, c.sec);
        put64(ST + 8, c.nsec);
        // The arguments after the request are the remainder address (0 for none), the clock id (1
        // here) and the flags.
        EXPECT_EQ(sys::do_nanosleep(kd(), ME, ST, 0, 1, sys::SLEEP_SHORT), c.want);
        EXPECT_EQ(s.count, c.switches);
    }
}

TEST_F(Calls, NanosleepBadRequests) {
    // A null pointer, a kernel address, an unmapped page, a request that runs into the unmapped
    // page or past the window, and one that wraps the address range are all refused before any
    // sleep.
    for (u64 a : {u64{0}, u64{0x100000}, UNMAPPED, UNMAPPED - 8, sys::WINDOW_END - 8, u64{~0ull - 4}})
        EXPECT_EQ(sys::do_nanosleep(kd(), ME, a), FAULT) << a;
    // A read-only request is fine: it is only read.
    EXPECT_EQ(sys::do_nanosleep(kd(), ME, RO_PAGE), 0u);
}

TEST_F(Calls, NanosleepEndsOnASignal) {
    // A 2 s request is 200 ticks.
    put64(ST, 2);
    put64(ST + 8, 0);
    // The remainder slot holds a marker to show that a sleep given no remainder address never
    // writes there.
    put64(ST + 16, 0x1234);
    ticking([this](u64 n) {
        if (n == 3) signal_::send_task(kd(), ME, 10);
    });
    // The signal at switch 3 ends the sleep at once with EINTR.
    EXPECT_EQ(sys::do_nanosleep(kd(), ME, ST), INTR);
    EXPECT_EQ(s.count, 3u);
    EXPECT_EQ(word(ST + 16), 0x1234u);  // rem untouched
}

TEST_F(Calls, AnInterruptedSleepReportsWhatIsLeft) {
    put64(ST, 2);
    put64(ST + 8, 0);
    ticking([this](u64 n) {
        if (n == 3) signal_::send_task(kd(), ME, 10);
    });
    // The remainder address is ST+16, on clock 1 with no flags.
    EXPECT_EQ(sys::do_nanosleep(kd(), ME, ST, ST + 16, 1, 0), INTR);
    // 200 ticks less the 3 slept leaves 197 ticks, 1.97 s: 1 second and 970000000 ns.
    EXPECT_EQ(word(ST + 16), 1u);
    EXPECT_EQ(word(ST + 24), 970000000u) << "197 ticks were left";
}

// Ticks that come in a burst (the host stalled, then caught up) do not
// end a relative sleep early: the clock decides.
TEST_F(Calls, ARelativeSleepLastsAsLongAsTheClockSays) {
    // 250 ms is 25 ticks.
    put64(ST, 0);
    put64(ST + 8, 250000000);
    // Ticks arrive twice as fast as the clock moves: two sleeps of one tick
    // per tick of the clock.
    s.hook = [this](u64 n) {
        // Only even switches move the clock, so each switch advances it by half a tick.
        if (n % 2 == 0) kstate::add(kd(), layout::TICKS, 1);
    };
    s.count = 0;
    u64 t0 = time_::mono_ns(kd());
    EXPECT_EQ(sys::do_nanosleep(kd(), ME, ST, 0, 1, 0), 0u);
    // Ending after a count of 25 switches would leave only 12 ticks on the clock, about 125 ms.
    EXPECT_GE(s.count, 40u) << "a count of 25 ticks would end it at half the time";
    // The clock moves in 10 ms ticks, so this bound stays a whole tick below the 250 ms asked for.
    EXPECT_GE(time_::mono_ns(kd()) - t0, 200000000u);
}

TEST_F(Calls, AnAbsoluteSleepRunsUntilTheClockSaysSo) {
    // A time taken apart below into seconds (at / NS) and nanoseconds (at % NS).
    const u64 NS = 1000000000;
    u64 now = time_::mono_ns(kd());
    // The clock decides: a round sleeps the ticks it says are left, and
    // another follows while it is short of the time (at most four rounds).
    struct {
        const char* what;
        u64 at;
        u64 least, most;
    } const cases[] = {
        {"in the past", now > NS ? now - NS : 0, 0, 0},
        {"now", now, 0, 0},
        {"25 ms ahead", now + 25000000, 2, 4 * 3},
        {"a minute ahead", now + 60 * NS, 5999, 4 * 6000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        s.count = 0;
        put64(ST, c.at / NS);
        put64(ST + 8, c.at % NS);
        // Clock 1 and SLEEP_ABSOLUTE: the request is a point on that clock, not a length.
        EXPECT_EQ(sys::do_nanosleep(kd(), ME, ST, 0, 1, sys::SLEEP_ABSOLUTE), 0u);
        // A time already reached sleeps 0 switches; 25 ms ahead takes 2 to 12.
        EXPECT_LE(s.count, c.most);
        EXPECT_GE(s.count, c.least) << "not a relative sleep of the same numbers";
    }
    // A time near the end of the number range: a long sleep, ended by a
    // signal, with no overflow on the way.
    put64(ST, (1ull << 63) - 1);
    // The largest seconds value with a valid nanosecond field, so the target is as far ahead as
    // the fields allow.
    put64(ST + 8, 999999999);
    s.count = 0;
    s.hook = [this](u64 n) {
        if (n == 2) signal_::send_task(kd(), ME, 10);
    };
    // The signal at switch 2 ends the absolute sleep.
    EXPECT_EQ(sys::do_nanosleep(kd(), ME, ST, 0, 1, sys::SLEEP_ABSOLUTE), INTR);
    // The same numbers as a relative sleep are also accepted and end with EINTR.
    EXPECT_EQ(sys::do_nanosleep(kd(), ME, ST, 0, 1, 0), INTR);
    // Without the hook, the calls below get no tick or signal from the switches.
    s.hook = nullptr;
    put64(ST, 0);
    put64(ST + 8, 0);
    // Clock 2 is refused as a sleep clock even though clock_gettime accepts it.
    EXPECT_EQ(sys::do_nanosleep(kd(), ME, ST, 0, 2, 0), INVAL) << "no sleeping on a CPU-time clock";
    EXPECT_EQ(sys::do_nanosleep(kd(), ME, ST, 0, 99, sys::SLEEP_ABSOLUTE), INVAL);
}

TEST_F(Calls, CpuTimeClocksCountTheTicksRun) {
    // 250 ticks of 10 ms is 2.5 s of CPU time for the caller.
    sched::tset(kd(), ME, f::ticks, 250);
    sched::tset(kd(), ME, f::tgid, PID);
    sched::tset(kd(), KID, f::state, sched::READY);
    // Sharing the caller's tgid makes KID a thread of the same process.
    sched::tset(kd(), KID, f::tgid, PID);  // a thread of the same process
    sched::tset(kd(), KID, f::ticks, 30);
    // Clock 3 counts the calling thread alone: 250 ticks gives 2 s and 500000000 ns.
    ASSERT_EQ(sys::do_clock_gettime(kd(), ME, 3, ST), 0u);
    EXPECT_EQ(word(ST), 2u);
    EXPECT_EQ(word(ST + 8), 500000000u);
    // Clock 2 sums the process's threads: 250 + 30 = 280 ticks, 2.8 s.
    ASSERT_EQ(sys::do_clock_gettime(kd(), ME, 2, ST), 0u);
    EXPECT_EQ(word(ST), 2u);
    EXPECT_EQ(word(ST + 8), 800000000u) << "the process clock adds its threads";
}

// ---- uname and the clocks -----------------------------------------------------

TEST_F(Calls, Uname) {
    // 390 bytes is six fields of 65; the filler shows that the zero padding below was written by
    // the call.
    std::memset(at(ST), 0xEE, 390);
    EXPECT_EQ(sys::do_uname(kd(), ME, ST), 0u);
    // The sixth field is empty and must still be zero-filled to its full 65 bytes.
    const char* want[] = {"Linux", "vesk", "6.1.0", "Vesk", "x86_64", ""};
    for (u64 i = 0; i < 6; ++i) {
        EXPECT_EQ(std::string(reinterpret_cast<char*>(at(ST + 65 * i))), want[i]);
        // Every byte after the string up to the end of its field must be 0.
        for (u64 j = std::strlen(want[i]); j < 65; ++j) EXPECT_EQ(*at(ST + 65 * i + j), 0) << i << " " << j;
    }
    // A read-only page, a buffer that runs into the unmapped page and a null pointer all give
    // EFAULT.
    EXPECT_EQ(sys::do_uname(kd(), ME, RO_PAGE), FAULT);
    EXPECT_EQ(sys::do_uname(kd(), ME, UNMAPPED - 100), FAULT);
    EXPECT_EQ(sys::do_uname(kd(), ME, 0), FAULT);
}

struct ClockCase {
    const char* what;
    // Each row holds its call as a closure, so calls with different arguments fit in one table.
    std::function<u64(Calls&)> call;
    u64 want;
};

TEST_F(Calls, ClockArgumentTable) {
    // Clock ids 0 to 7 are accepted and 8 and above are refused. A null result is an error for
    // gettime, but accepted by getres and gettimeofday. RO_PAGE - 8 writes its second word into
    // the read-only page.
    const ClockCase cases[] = {
        {"gettime 0", [](Calls& t) { return sys::do_clock_gettime(t.kd(), ME, 0, ST); }, 0},
        {"gettime 7", [](Calls& t) { return sys::do_clock_gettime(t.kd(), ME, 7, ST); }, 0},
        {"gettime 8", [](Calls& t) { return sys::do_clock_gettime(t.kd(), ME, 8, ST); }, INVAL},
        {"gettime huge", [](Calls& t) { return sys::do_clock_gettime(t.kd(), ME, ~0ull, ST); }, INVAL},
        {"gettime to null", [](Calls& t) { return sys::do_clock_gettime(t.kd(), ME, 1, 0); }, FAULT},
        {"gettime read-only", [](Calls& t) { return sys::do_clock_gettime(t.kd(), ME, 1, RO_PAGE); }, FAULT},
        {"gettime straddling", [](Calls& t) { return sys::do_clock_gettime(t.kd(), ME, 1, RO_PAGE - 8); }, FAULT},
        {"getres 0 to null", [](Calls& t) { return sys::do_clock_getres(t.kd(), ME, 0, 0); }, 0},
        {"getres 8", [](Calls& t) { return sys::do_clock_getres(t.kd(), ME, 8, 0); }, INVAL},
        {"getres unmapped", [](Calls& t) { return sys::do_clock_getres(t.kd(), ME, 1, UNMAPPED); }, FAULT},
        {"gettimeofday null", [](Calls& t) { return sys::do_gettimeofday(t.kd(), ME, 0); }, 0},
        {"gettimeofday kernel", [](Calls& t) { return sys::do_gettimeofday(t.kd(), ME, 0x100000); }, FAULT},
        {"time kernel", [](Calls& t) { return sys::do_time(t.kd(), ME, 0x100000); }, FAULT},
        {"time wrapping", [](Calls& t) { return sys::do_time(t.kd(), ME, ~0ull - 3); }, FAULT},
    };
    // The rows share one world with no reset between them, since none of them leaves a change
    // behind.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(*this), c.want);
    }
}

TEST_F(Calls, ClockValues) {
    u64 before = time_::mono_ns(kd());
    // Clock 1 is compared with mono_ns, the kernel's monotonic nanosecond count.
    ASSERT_EQ(sys::do_clock_gettime(kd(), ME, 1, ST), 0u);
    u64 sec = word(ST), ns = word(ST + 8);
    EXPECT_LT(ns, 1000000000u);
    EXPECT_GE(sec * 1000000000 + ns, before);
    // A second reading into ST+16 may not be earlier than the first.
    ASSERT_EQ(sys::do_clock_gettime(kd(), ME, 1, ST + 16), 0u);
    EXPECT_GE(word(ST + 16) * 1000000000 + word(ST + 24), sec * 1000000000 + ns);  // never backwards

    // gettimeofday writes seconds at ST and microseconds at ST+8, so the second field stays below
    // one million.
    ASSERT_EQ(sys::do_gettimeofday(kd(), ME, ST), 0u);
    EXPECT_LT(word(ST + 8), 1000000u);
    // time returns the seconds and also stores them at ST+32.
    u64 t = sys::do_time(kd(), ME, ST + 32);
    EXPECT_EQ(word(ST + 32), t);
    // The two calls read at slightly different moments, so their seconds may differ by one.
    EXPECT_LE(word(ST) > t ? word(ST) - t : t - word(ST), 1u);
    // With a null pointer, time still returns the current seconds.
    EXPECT_EQ(sys::do_time(kd(), ME, 0), time_::now_sec(kd()));

    // The resolution of clock 0: 1 ns when time_::khz is nonzero, otherwise the 10 ms tick.
    ASSERT_EQ(sys::do_clock_getres(kd(), ME, 0, ST), 0u);
    EXPECT_EQ(word(ST), 0u);
    EXPECT_EQ(word(ST + 8), time_::khz(kd()) != 0 ? 1u : 10000000u);
}

}  // namespace

// ---- process and CPU status -------------------------------------------------

namespace {

TEST_F(Calls, PstatFieldsAndWhatACallerMaySee) {
    child(KID, KID_PID, sched::SLEEPING, 0);
    sched::tset(kd(), KID, f::prio, 3);
    sched::tset(kd(), KID, f::ticks, 40);
    sched::tset(kd(), KID, f::faults, 2);
    // Fields 0 to 7 in order: state, pid, parent pid (the caller's PID), kind, priority, ticks, a
    // field that is 0 here, and faults.
    const u64 want[] = {sched::SLEEPING, KID_PID, PID, sched::KIND_PROCESS, 3, 40, 0, 2};
    for (u64 field = 0; field < 8; ++field) EXPECT_EQ(sys::do_pstat(kd(), ME, KID, field), want[field]) << field;
    // Field 10 is past the last field and is refused.
    EXPECT_EQ(sys::do_pstat(kd(), ME, KID, 10), INVAL);
    // Field 9 is 0 for a task with no address space and nonzero for the caller's own.
    EXPECT_EQ(sys::do_pstat(kd(), ME, KID, 9), 0u) << "no address space";
    EXPECT_EQ(sys::do_pstat(kd(), ME, ME, 9) > 0, true) << "the caller's own space";
    // A free slot answers 0 to every field; above the high-water mark too.
    for (u64 field : {0, 1, 8, 9, 10}) EXPECT_EQ(sys::do_pstat(kd(), ME, KID2, field), 0u) << field;
    // Slot 7 lies above the high-water mark of 6 and still answers 0; slot 32 is refused.
    EXPECT_EQ(sys::do_pstat(kd(), ME, 7, 1), 0u);
    EXPECT_EQ(sys::do_pstat(kd(), ME, 32, 1), INVAL);
    // From inside a container, a task of another is invisible.
    sched::tset(kd(), ME, f::container, 2);
    EXPECT_EQ(sys::do_pstat(kd(), ME, KID, 1), 0u);
    sched::tset(kd(), KID, f::container, 2);
    EXPECT_EQ(sys::do_pstat(kd(), ME, KID, 1), KID_PID);
}

// Two CPUs are registered; CPU 0 runs ME and is marked online, while CPU 1's counters and running
// task are set directly.
TEST_F(Calls, CpustatSelectors) {
    cpu::register_(kd(), 0);
    cpu::register_(kd(), 3);
    cpu::set(kd(), 0, cpu::CURRENT, ME);
    cpu::set_online(kd(), 0, 1);
    cpu::set(kd(), 1, cpu::TICKS, 77);
    cpu::set(kd(), 1, cpu::IDLE_TICKS, 70);
    cpu::set(kd(), 1, cpu::SWITCHES, 9);
    cpu::set(kd(), 1, cpu::BUSY_SWITCHES, 4);
    cpu::set(kd(), 1, cpu::CURRENT, OTHER);
    // Selectors 0 and 1 answer the CPU count and the online count even for CPU number 99.
    EXPECT_EQ(sys::do_cpustat(kd(), 99, 0), cpu::count(kd()));
    EXPECT_EQ(sys::do_cpustat(kd(), 99, 1), cpu::online_count(kd()));
    // The last CPU's selectors are checked against the values written for CPU 1.
    u64 c = cpu::count(kd()) - 1;
    // The second registration's value, 3, comes back through selector 3.
    EXPECT_EQ(sys::do_cpustat(kd(), c, 3), 3u);
    const u64 want[] = {0, 0, 0, 3, 77, 70, 9, 4, OTHER_PID};
    // Selectors 3 to 8 give that value, the ticks, idle ticks, switches, busy switches and the pid
    // of the running task.
    for (u64 sel = 3; sel <= 8; ++sel) EXPECT_EQ(sys::do_cpustat(kd(), c, sel), want[sel]) << sel;
    // Selector 8 turns the running slot into its pid: ME on CPU 0 gives PID.
    EXPECT_EQ(sys::do_cpustat(kd(), 0, 8), PID);
    // Selector 9 and CPU numbers from count upward (c + 1, 8) are refused.
    EXPECT_EQ(sys::do_cpustat(kd(), c, 9), INVAL);
    EXPECT_EQ(sys::do_cpustat(kd(), c + 1, 2), INVAL);
    EXPECT_EQ(sys::do_cpustat(kd(), 8, 2), INVAL);
    // A running value that names no task slot reads as pid 0.
    cpu::set(kd(), c, cpu::CURRENT, 99);
    EXPECT_EQ(sys::do_cpustat(kd(), c, 8), 0u) << "not a task slot";
}

}  // namespace
