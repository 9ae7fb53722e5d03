// The kernel-log call (1860) and the forced crash (1861).
#include "kernel/diag/crash.hpp"
#include "kernel/ipc/perm.hpp"
#include "kernel/klog.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/modewords.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/serial.hpp"
#include "kernel/sys/sys.hpp"

namespace sys {

namespace {

constexpr u64 LINE_BYTES = 256, PROG_TEXT = 95, LEVEL_MAX = 3;

// Lines from users: at most RATE_LINES in each window of RATE_TICKS (one
// second), for all of them together, so that nobody floods out the messages
// the kernel keeps.
constexpr u64 RATE_LINES = 10, RATE_TICKS = 100;
constexpr u64 RATE_START = 0, RATE_COUNT = 8, RATE_REFUSED = 16;

u64 err(u64 e) { return errno_::neg(e); }
bool user_line_allowed(Kd kd) {
    u64 at = kd + layout::LIMIT_KLOG_RATE, now = kstate::get(kd, layout::TICKS);
    u64* start = reinterpret_cast<u64*>(at + RATE_START);
    u64* count = reinterpret_cast<u64*>(at + RATE_COUNT);
    u64 s = __atomic_load_n(start, __ATOMIC_ACQUIRE);
    if (now < s || now - s >= RATE_TICKS) {
        // One CPU opens the new window; the others count in it.
        if (__atomic_compare_exchange_n(start, &s, now, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            __atomic_store_n(count, 0, __ATOMIC_RELEASE);
    }
    if (__atomic_add_fetch(count, 1, __ATOMIC_ACQ_REL) <= RATE_LINES) return true;
    kstate::add(at, RATE_REFUSED, 1);
    return false;
}

}  // namespace

u64 do_klog(Kd kd, u64 task, u64 sub, u64 a, u64 ubuf, u64 n) {
    switch (sub) {
    case 0: return klog::seq(kd);
    case 1: return klog::first_seq(kd);
    case 2: return klog::lost(kd);
    case 3: return klog::filtered(kd);
    case 4: return klog::min_level(kd);
    case 5: return klog::ser_level(kd);
    case 6: return klog::SLOTS;
    case 10: {
        // What the kernel logged is for the host's administrator.
        if (!perm::host_root(kd, task)) return err(errno_::eperm);
        u8 line[LINE_BYTES] = {};
        if (a == 0) return 0;
        u64 len = klog::line_at(kd, a, line, LINE_BYTES);
        if (len > n) len = n;
        if (len == 0) return 0;
        return copy_out(kd, task, ubuf, reinterpret_cast<u64>(line), len) ? len : err(errno_::efault);
    }
    case 20:
    case 21:
        if (!perm::host_root(kd, task)) return err(errno_::eperm);
        if (a > LEVEL_MAX) return err(errno_::einval);
        if (sub == 20)
            klog::set_min(kd, a);
        else
            klog::set_ser(kd, a);
        return 0;
    case 22: {
        char raw[PROG_TEXT] = {};
        if (n > PROG_TEXT) n = PROG_TEXT;
        if (n != 0 && !copy_in(kd, task, reinterpret_cast<u64>(raw), ubuf, n)) return err(errno_::efault);
        u64 level = a > LEVEL_MAX ? klog::INFO : a;
        if (!perm::host_root(kd, task)) {
            // A user's line is information at most: it raises no alarm.
            if (level > klog::INFO) level = klog::INFO;
            if (!user_line_allowed(kd)) return err(errno_::eagain);
        }
        // Whoever wrote it, the line is one line: it never forges one of the kernel's own.
        char text[klog::TEXT_MAX + 1] = {};
        text[serial::escape(raw, n, text, klog::TEXT_MAX)] = 0;
        klog::say(kd, level, "prog", text);
        return n;
    }
    case 30: return crash::open(kd);
    default: return err(errno_::einval);
    }
}

u64 do_krach(Kd kd, u64 task, u64 kind) {
    if (!kstate::mode_on(kd, mode::krach) || !perm::host_root(kd, task)) return err(errno_::eperm);
    crash::knall(kd, kind);
    return err(errno_::eperm);
}

}  // namespace sys
