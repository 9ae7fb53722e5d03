// The kernel-log call (1860) and the forced crash (1861).
#include "kernel/diag/crash.hpp"
#include "kernel/ipc/perm.hpp"
#include "kernel/klog.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/modewords.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sys/sys.hpp"

namespace sys {

namespace {

constexpr u64 LINE_BYTES = 256, PROG_TEXT = 95, LEVEL_MAX = 3;

u64 err(u64 e) { return errno_::neg(e); }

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
        char text[PROG_TEXT + 1] = {};
        if (n > PROG_TEXT) n = PROG_TEXT;
        if (n != 0 && !copy_in(kd, task, reinterpret_cast<u64>(text), ubuf, n)) return err(errno_::efault);
        text[n] = 0;
        klog::say(kd, a > LEVEL_MAX ? klog::INFO : a, "prog", text);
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
