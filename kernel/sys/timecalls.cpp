// The clock, sleep and identity calls: uname, nanosleep (and clock_nanosleep),
// gettimeofday, time, clock_gettime and clock_getres. They check the user
// arguments, convert and copy; the clocks themselves are time_'s.
#include "kernel/lib/errno.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sched/signal.hpp"
#include "kernel/time/time.hpp"
#include "kernel/sys/sys.hpp"

namespace sys {

namespace {

constexpr u64 NS = 1000000000, TICK_NS = 10000000, TICKS_PER_SEC = 100;
constexpr u64 SLEEP_MAX_SEC = 60;
constexpr u64 CLOCK_LAST = 7, CLOCK_REALTIME = 0, CLOCK_REALTIME_COARSE = 5;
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

u64 do_nanosleep(Kd kd, u64 task, u64 req) {
    u64 w[2] = {};
    if (!copy_in(kd, task, reinterpret_cast<u64>(w), req, sizeof w)) return fault();
    // Both bounds come before any arithmetic, so the product cannot overflow.
    if (w[1] >= NS || w[0] > SLEEP_MAX_SEC) return inval();
    u64 ticks = w[0] * TICKS_PER_SEC + (w[1] + TICK_NS - 1) / TICK_NS;
    for (; ticks != 0; --ticks) {
        if (signal_::interrupted(kd, task)) return errno_::neg(errno_::eintr);
        sched::sleep_ticks(kd, 1);
    }
    return 0;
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
    u64 ns = (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE) ? time_::real_ns(kd) : time_::mono_ns(kd);
    return put_pair(kd, task, ts, ns / NS, ns % NS) ? 0 : fault();
}

u64 do_clock_getres(Kd kd, u64 task, u64 clock, u64 ts) {
    if (clock > CLOCK_LAST) return inval();
    if (ts == 0) return 0;
    return put_pair(kd, task, ts, 0, time_::khz(kd) != 0 ? 1 : TICK_NS) ? 0 : fault();
}

}  // namespace sys
