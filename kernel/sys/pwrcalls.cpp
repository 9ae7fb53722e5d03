// The power calls: values of the power layer, the battery scans and the ACPI
// event layer by selector (1750), the host root's profile, brightness and blanking
// (1751), a battery text (1752), and the energy monitor (1830).
#include "kernel/acpi/acpiev.hpp"
#include "kernel/gfx/gfx.hpp"
#include "kernel/ipc/perm.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/pwr/batt.hpp"
#include "kernel/pwr/pmon.hpp"
#include "kernel/pwr/pwr.hpp"
#include "kernel/sched/ctr.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sys/sys.hpp"

namespace sys {

namespace {

constexpr u64 HIGHEST = 55;
u64 err(u64 e) { return errno_::neg(e); }
u64 yes(bool b) { return b ? 1 : 0; }

// The selectors that read a battery; they answer only while one is present.
u64 battery_value(Kd kd, u64 sel) {
    // The event layer's readings are used for the percent and state selectors only when the layer
    // is ready and reports a battery. Every other selector here reads the battery scan, even when
    // the event layer has the battery.
    bool ev = acpiev::ready(kd) && acpiev::batt_present(kd);
    namespace o = batt::o;
    switch (sel) {
    case 25: return ev ? acpiev::batt_percent(kd) : batt::percent(kd);
    case 26: return batt::minutes(kd);
    case 27: return ev ? acpiev::batt_state(kd) : batt::value(kd, o::state);
    case 28: return batt::value(kd, o::rate);
    case 29: return batt::value(kd, o::remaining);
    case 30: return batt::value(kd, o::full);
    case 31: return batt::value(kd, o::design);
    case 32: return batt::value(kd, o::voltage);
    case 41: return batt::value(kd, o::warning);
    case 42: return batt::value(kd, o::low);
    case 43: return batt::value(kd, o::unit);
    // Any selector that do_pwrget's switch does not handle lands here, but only after the presence
    // check. So selector 99 gives ENODEV with no battery and EINVAL with one.
    default: return err(errno_::einval);
    }
}

}  // namespace

u64 do_pwrget(Kd kd, u64 task, u64 sel) {
    // This is answered before the readiness check, and its answer is its own number, one past the
    // switch's last case, 54.
    if (sel == HIGHEST) return HIGHEST;
    // Apart from HIGHEST, selector 0 is the only one answered while the power layer is not ready.
    // It reports that readiness as 1 or 0.
    if (sel == 0) return yes(pwr::ready(kd));
    if (!pwr::ready(kd)) return err(errno_::enodev);
    namespace o = pwr::o;
    bool ev = acpiev::ready(kd);
    switch (sel) {
    case 1: return pwr::cur_profile(kd);
    case 2: return pwr::caps(kd);
    case 3: return pwr::value(kd, o::ratios);
    case 4: return pwr::value(kd, o::ratiosrc);
    case 5: return pwr::value(kd, o::perfctl);
    case 6: return pwr::value(kd, o::perfback);
    case 7: return pwr::value(kd, o::hwpreq);
    case 8: return pwr::value(kd, o::hwpback);
    case 9: return pwr::value(kd, o::misc);
    case 10: return pwr::value(kd, o::miscback);
    case 11: return pwr::value(kd, o::miscorig);
    case 12: return pwr::value(kd, o::cstate);
    case 13: return pwr::value(kd, o::mwaits);
    case 14: return pwr::value(kd, o::hlts);
    case 15: return pwr::value(kd, o::idleruns);
    case 16: return pwr::temp_c(kd);
    case 17: return yes(pwr::temp_ok(kd));
    case 18: return pwr::value(kd, o::tjmax);
    case 19: return pwr::value(kd, o::throttles);
    case 20: return pwr::value(kd, o::throttled);
    case 21: return pwr::value(kd, o::applies);
    case 22: return pwr::value(kd, o::profile_changes);
    case 23: return pwr::value(kd, o::last_hint);
    // A battery counts as present when either the battery scan or a ready event layer reports one.
    case 24: return yes(batt::present(kd) || (ev && acpiev::batt_present(kd)));
    case 33: return yes(batt::ac_known(kd));
    // A ready event layer can only report AC as online. When it says offline or is not ready, the
    // answer falls back to the battery scan's view.
    case 34: return yes(ev && acpiev::ac_online(kd) ? true : batt::ac_online(kd));
    case 35: return batt::why_(kd);
    case 36: return batt::value(kd, batt::o::tables);
    case 37: return pwr::value(kd, o::tzraw);
    case 38: return pwr::bright(kd);
    case 39: return pwr::value(kd, o::blanked);
    case 40: return pwr::value(kd, o::blank_count);
    case 44: return pwr::value(kd, o::allowed_max);
    case 45: return yes(ev);
    case 46: return acpiev::why(kd);
    case 47: return yes(acpiev::lid_present(kd));
    case 48: return acpiev::lid_state(kd);
    case 49: return acpiev::events(kd);
    case 50: return acpiev::wakeups(kd);
    case 51: return acpiev::gpe_armed(kd);
    case 52: return acpiev::sci_gsi(kd);
    // Taking an event hides it from the power service: only the host's
    // root (the service runs as root) takes; everyone else peeks.
    case 53: return perm::host_root(kd, task) ? acpiev::take_change(kd) : acpiev::changed(kd);
    // Root consumes the pending button through button_take. Everyone else gets 1 or 0 for whether
    // one is pending, and it stays pending.
    case 54:
        if (perm::host_root(kd, task)) return acpiev::button_take(kd);
        return yes(acpiev::button_pending(kd) != 0);
    default: break;
    }
    // Selectors 25 to 32 and 41 to 43 need a battery known to either source, checked here before
    // battery_value reads it.
    if (!batt::present(kd) && !(ev && acpiev::batt_present(kd))) return err(errno_::enodev);
    return battery_value(kd, sel);
}

u64 do_pwrset(Kd kd, u64 task, u64 what, u64 v) {
    if (!pwr::ready(kd)) return err(errno_::enodev);
    // Permission is checked before the request is validated, so a caller that is not root gets
    // EPERM even for an unknown what.
    if (!perm::host_root(kd, task)) return err(errno_::eperm);
    if (what == 0) {
        // A profile above 2 is refused before set_profile is called. A false return from
        // set_profile is also reported as EINVAL.
        if (v > 2 || !pwr::set_profile(kd, v)) return err(errno_::einval);
        return 0;
    }
    if (what == 1) {
        // Brightness runs from 0 to 100 inclusive. A value out of range gives EINVAL even when no
        // display is ready.
        if (v > 100) return err(errno_::einval);
        if (!gfx::ready(kd)) return err(errno_::enodev);
        pwr::set_bright(kd, v);
        return 0;
    }
    if (what == 2) {
        if (!gfx::ready(kd)) return err(errno_::enodev);
        // Any nonzero v blanks the screen, and only 0 unblanks it.
        if (v != 0)
            pwr::blank(kd);
        else
            pwr::unblank(kd);
        return 0;
    }
    return err(errno_::einval);
}

u64 do_pwrstr(Kd kd, u64 task, u64 which, u64 ubuf, u64 size) {
    if (!pwr::ready(kd)) return err(errno_::enodev);
    if (which > 3) return err(errno_::einval);
    // Only the battery scan's presence counts here. A battery known only to the event layer gives
    // ENODEV.
    if (!batt::present(kd)) return err(errno_::enodev);
    const char* text = reinterpret_cast<const char*>(batt::text_at(kd, which));
    u64 n = 0;
    while (n < 63 && text[n] != 0) ++n;
    // The buffer must hold the text and its terminator. For a 3-character text, size must be at
    // least 4; a smaller buffer is refused rather than filled with a cut text.
    if (size < n + 1) return err(errno_::einval);
    char copy[64];
    for (u64 i = 0; i < n; ++i) copy[i] = text[i];
    copy[n] = 0;
    if (!copy_out(kd, task, ubuf, reinterpret_cast<u64>(copy), n + 1)) return err(errno_::efault);
    // The length returned leaves out the terminator that was copied.
    return n;
}

u64 pwr_call(Kd kd, u64 task, u64 nr, u64 a0, u64 a1, u64 a2) {
    if (nr == 1750) return do_pwrget(kd, task, a0);
    if (nr == 1751) return do_pwrset(kd, task, a0, a1);
    // Every number other than 1750 and 1751 is served as the text call.
    return do_pwrstr(kd, task, a0, a1, a2);
}

u64 do_pmon(Kd kd, u64 task, u64 sub, u64 i, u64 j) {
    const u64 inval = err(errno_::einval);
    switch (sub) {
    case 0: return j < pmon::SCALARS ? pmon::scalar(kd, j) : inval;
    case 1:
    case 2: {
        // A slot index out of range gives ESRCH rather than EINVAL.
        if (i >= pmon::TASKS) return err(errno_::esrch);
        // A slot the caller may not see reads as empty, not as an error.
        bool seen = ctr::visible(kd, task, i);
        if (sub == 2) return seen ? pmon::name_at(kd, i, j) : 0;
        // j 0 to 5 are monitor fields, 6 is the pid, 7 is liveness, and 8 to 10 are scheduler
        // kind, state and ticks. A bad j gives EINVAL even for a slot the caller cannot see.
        if (j > 10) return inval;
        if (!seen) return 0;
        if (j < 6) return pmon::tget(kd, i, j);
        if (j == 6) return pmon::task_pid(kd, i);
        if (j == 7) return yes(pmon::task_alive(kd, i));
        if (j == 8) return sched::tget(kd, i, sched::f::kind);
        if (j == 9) return sched::tget(kd, i, sched::f::state);
        return sched::tget(kd, i, sched::f::ticks);
    }
    case 3:
        if (i >= pmon::RING || j > 1) return inval;
        return j == 0 ? pmon::sample_rate(kd, i) : pmon::sample_tick(kd, i);
    case 4: return i < pmon::BUCKETS && j < 3 ? pmon::bucket_at(kd, i, j) : inval;
    case 5:
        // Only the host root may change the monitor. Reading it needs no privilege.
        if (!perm::host_root(kd, task)) return err(errno_::eperm);
        if (i == 0) {
            pmon::roll_day(kd);
        } else if (i == 1) {
            pmon::reset_window(kd);
        } else if (i == 2) {
            // The interval must lie between 1 and 1000 inclusive.
            if (j < 1 || j > 1000) return inval;
            pmon::set_scalar(kd, pmon::s::interval, j);
        } else if (i == 3) {
            // Any nonzero j is stored as 1.
            pmon::set_on(kd, j != 0 ? 1 : 0);
        } else {
            return inval;
        }
        return 0;
    case 6: return i < pmon::PROGRAMS && j < 6 ? pmon::prog_get(kd, i, j) : inval;
    case 7: return i < pmon::PROGRAMS ? pmon::prog_name_at(kd, i, j) : inval;
    default: return inval;
    }
}

}  // namespace sys
