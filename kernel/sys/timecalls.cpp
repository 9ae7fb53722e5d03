// The clock, sleep and identity calls: uname, nanosleep (and clock_nanosleep),
// gettimeofday, time, clock_gettime and clock_getres. They check the user
// arguments, convert and copy; the clocks themselves are time_'s.
#include "kernel/lib/errno.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sched/signal.hpp"
#include "kernel/time/time.hpp"
#include "kernel/sys/sys.hpp"

namespace sys {

namespace {

constexpr u64 NS = 1000000000, TICK_NS = 10000000, TICKS_PER_SEC = 100;
constexpr u64 CLOCK_LAST = 7, CLOCK_REALTIME = 0, CLOCK_MONOTONIC = 1, CLOCK_PROCESS_CPUTIME = 2,
              CLOCK_THREAD_CPUTIME = 3, CLOCK_REALTIME_COARSE = 5, CLOCK_BOOTTIME = 7;
// Seconds beyond which a sleep is as good as for ever (about 270 years):
// nanoseconds and ticks of it still fit in 64 bits.
constexpr u64 SLEEP_SEC_CAP = 1ull << 33;
static_assert(SLEEP_SEC_CAP * NS + NS <= ~0ull / 2);
constexpr u64 UTS_FIELD = 65, UTS_BYTES = 6 * UTS_FIELD;

u64 fault() { return errno_::neg(errno_::efault); }
u64 inval() { return errno_::neg(errno_::einval); }

// Both words of a timespec or timeval, or nothing when the range is not
// fully writable.
bool put_pair(Kd kd, u64 task, u64 a, u64 first, u64 second) {
    u64 w[2] = {first, second};
    return copy_out(kd, task, a, reinterpret_cast<u64>(w), sizeof w);
}

}  // namespace

void uts_setz(u64 record, u64 field, const char* text, u64 length) {
    for (u64 i = 0; i < length && i < UTS_FIELD - 1; ++i)
        reinterpret_cast<char*>(record)[field * UTS_FIELD + i] = text[i];
}

u64 do_uname(Kd kd, u64 task, u64 buf) {
    char rec[UTS_BYTES] = {};
    u64 r = reinterpret_cast<u64>(rec);
    uts_setz(r, 0, "Linux", 5);
    uts_setz(r, 1, "vesk", 4);
    uts_setz(r, 2, "6.1.0", 5);
    uts_setz(r, 3, "Vesk", 4);
    uts_setz(r, 4, "x86_64", 6);
    return copy_out(kd, task, buf, r, UTS_BYTES) ? 0 : fault();
}

namespace {

// The clock's reading for an absolute sleep; false for a clock one cannot sleep on.
bool sleep_clock_now(Kd kd, u64 clock, u64* now) {
    switch (clock) {
        case CLOCK_REALTIME: *now = time_::real_ns(kd); return true;
        case CLOCK_MONOTONIC:
        case CLOCK_BOOTTIME: *now = time_::mono_ns(kd); return true;
        default: return false;
    }
}

constexpr u64 ABSOLUTE_ROUNDS = 4;

u64 want_ns(const u64* w) { return (w[0] > SLEEP_SEC_CAP ? SLEEP_SEC_CAP : w[0]) * NS + w[1]; }

u64 ticks_for(u64 sec, u64 nsec) {
    if (sec > SLEEP_SEC_CAP) sec = SLEEP_SEC_CAP;
    return sec * TICKS_PER_SEC + (nsec + TICK_NS - 1) / TICK_NS;
}

}  // namespace

u64 do_nanosleep(Kd kd, u64 task, u64 req, u64 rem, u64 clock, u64 flags) {
    u64 w[2] = {};
    if (!copy_in(kd, task, reinterpret_cast<u64>(w), req, sizeof w)) return fault();
    // Both bounds come before any arithmetic; a negative second is refused.
    if (w[1] >= NS || static_cast<i64>(w[0]) < 0) return inval();
    if ((flags & SLEEP_SHORT) != 0 && w[0] > SHORT_SLEEP_MAX_SEC) return inval();
    u64 now = 0;
    if (!sleep_clock_now(kd, clock, &now)) return inval();
    // Timer ticks can come in a burst after the host stalled, so the clock
    // itself says when the time has come, for a relative sleep too; each
    // round sleeps what it says is left.
    bool relative = (flags & SLEEP_ABSOLUTE) == 0;
    u64 want = want_ns(w);
    if (relative && !add_ok(now, want, &want)) want = ~0ull;
    for (u64 round = 0; round < ABSOLUTE_ROUNDS; ++round) {
        u64 t = 0;
        sleep_clock_now(kd, clock, &t);
        if (t >= want) return 0;
        u64 left = want - t, ticks = ticks_for(left / NS, left % NS);
        for (u64 done = 0; done < ticks; ++done) {
            if (signal_::interrupted(kd, task)) {
                sleep_clock_now(kd, clock, &t);
                left = t < want ? want - t : 0;
                if (relative && rem != 0) put_pair(kd, task, rem, left / NS, left % NS);
                return errno_::neg(errno_::eintr);
            }
            sched::sleep_ticks(kd, 1);
        }
    }
    return 0;
}

u64 cpu_ns(Kd kd, u64 task, bool whole_process) {
    if (task >= sched::SLOTS) return 0;
    if (!whole_process) return sched::tget(kd, task, sched::f::ticks) * TICK_NS;
    // The threads of a process share its thread-group id (its pid when it has no threads).
    u64 group = sched::tget(kd, task, sched::f::tgid);
    if (group == 0) group = sched::tget(kd, task, sched::f::pid);
    u64 total = 0;
    for (u64 s = 0; s < sched::SLOTS; ++s) {
        if (sched::tget(kd, s, sched::f::state) == sched::FREE) continue;
        u64 g = sched::tget(kd, s, sched::f::tgid);
        if (g == 0) g = sched::tget(kd, s, sched::f::pid);
        if (s == task || g == group) total += sched::tget(kd, s, sched::f::ticks);
    }
    return total * TICK_NS;
}

u64 do_gettimeofday(Kd kd, u64 task, u64 tv) {
    if (tv == 0) return 0;
    u64 ns = time_::real_ns(kd);
    return put_pair(kd, task, tv, ns / NS, ns % NS / 1000) ? 0 : fault();
}

u64 do_time(Kd kd, u64 task, u64 t) {
    u64 s = time_::now_sec(kd);
    if (t != 0 && !copy_out(kd, task, t, reinterpret_cast<u64>(&s), sizeof s)) return fault();
    return s;
}

u64 do_clock_gettime(Kd kd, u64 task, u64 clock, u64 ts) {
    if (clock > CLOCK_LAST) return inval();
    u64 ns = 0;
    if (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)
        ns = time_::real_ns(kd);
    else if (clock == CLOCK_PROCESS_CPUTIME || clock == CLOCK_THREAD_CPUTIME)
        ns = cpu_ns(kd, task, clock == CLOCK_PROCESS_CPUTIME);
    else
        ns = time_::mono_ns(kd);
    if (!put_pair(kd, task, ts, ns / NS, ns % NS)) return fault();
    kstate::add(kd, layout::REPORT_CLOCK_READS, 1);
    return 0;
}

u64 do_clock_getres(Kd kd, u64 task, u64 clock, u64 ts) {
    if (clock > CLOCK_LAST) return inval();
    if (ts == 0) return 0;
    return put_pair(kd, task, ts, 0, time_::khz(kd) != 0 ? 1 : TICK_NS) ? 0 : fault();
}

}  // namespace sys
