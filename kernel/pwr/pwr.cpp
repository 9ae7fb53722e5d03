/*
 * Sets the processor's power profile, reads its temperature and throttles on it, picks the idle
 * wait, and dims or blanks the screen in software, keeping all state in the power record through
 * g, s and bump. probe must run first: it fills caps, the packed ratios, tjmax and the original
 * misc word, and sets ready, which tick checks. set_profile clamps the request to allowed_max and
 * calls apply, which writes the MSRs and stores each read-back. idle_wait calls tick, which
 * handles key activity and the blanking timer and runs throttle_check every CHECK_EVERY ticks.
 */
#include "kernel/pwr/pwr.hpp"

#include "kernel/arch/arch.hpp"
#include "kernel/arch/cpu.hpp"
#include "kernel/arch/msr.hpp"
#include "kernel/drv/hid/kbd.hpp"
#include "kernel/gfx/gfx.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/modewords.hpp"
#include "kernel/serial.hpp"

namespace pwr {

// Every offset up to o::end must fit the region the layout reserves, so a field added past it
// stops the build.
static_assert(o::end <= layout::POWER_RECORD_END - layout::POWER_RECORD);

namespace {

constexpr u64 MISC_SPEEDSTEP = 1ull << 16, MISC_TURBO_OFF = 1ull << 38;
constexpr u64 PERF_TURBO_OFF = 1ull << 32;
constexpr u64 MONITOR_CPUS = 8;
// Hysteresis: throttling starts at 80 °C or more and lifts at 70 °C or less, and between the two
// the state stays as it is.
constexpr u64 THROTTLE_AT = 80, RELEASE_AT = 70, CHECK_EVERY = 64;
constexpr u64 KELVIN_0C = 2732, TZ_LIMIT = 5000;

u64 g(Kd kd, u64 off) { return kstate::get(kd + layout::POWER_RECORD, off); }
void s(Kd kd, u64 off, u64 v) { kstate::set(kd + layout::POWER_RECORD, off, v); }
void bump(Kd kd, u64 off) { kstate::add(kd + layout::POWER_RECORD, off, 1); }
u64 now(Kd kd) { return kstate::get(kd, layout::TICKS); }

// A register the processor lacks faults: the read gives 0 and the fault is counted.
u64 rdmsr(Kd kd, u32 m) {
    u64 v = 0;
    if (!msr::rd(kd, m, &v)) {
        bump(kd, o::msr_faults);
        return 0;
    }
    return v;
}
void wrmsr(Kd kd, u32 m, u64 v) {
    if (!msr::wr(kd, m, v)) bump(kd, o::msr_faults);
}
u32 cpuid_eax(u32 leaf) { return machine::cpuid(leaf, 0).eax; }
u32 cpuid_ecx(u32 leaf) { return machine::cpuid(leaf, 0).ecx; }
u32 cpuid_edx(u32 leaf) { return machine::cpuid(leaf, 0).edx; }

// Bytes of the packed ratios word: byte 0 minimum, byte 1 base, byte 2 turbo. With probe's
// defaults the word is 0x181008, so ratio(kd, BASE) is 16.
u64 ratio(Kd kd, u64 which) { return (g(kd, o::ratios) >> (8 * which)) & 0xFF; }
constexpr u64 MIN = 0, BASE = 1, TURBO = 2;
u64 ratio_of(Kd kd, u64 profile) { return ratio(kd, profile == 0 ? MIN : profile == 1 ? BASE : TURBO); }

// Leaf 6 is read only when leaf 0 reports it, so older processors get none of its bits.
u64 caps_from_cpuid() {
    u64 c = 0;
    u32 l1c = cpuid_ecx(1);
    if (l1c & (1u << 7)) c |= cap::speedstep;
    if (l1c & (1u << 3)) c |= cap::mwait;
    if (cpuid_eax(0) >= 6) {
        u32 a = cpuid_eax(6), x = cpuid_ecx(6);
        if (a & 1u) c |= cap::dts;
        if (a & 2u) c |= cap::turbo;
        if (a & (1u << 7)) c |= cap::hwp;
        if (a & (1u << 10)) c |= cap::hwp_epp;
        if (x & 1u) c |= cap::aperf;
        if (a & 4u) c |= cap::arat;
    }
    return c;
}

// Needs the dts cap, the valid bit 31 and a known tjmax. Bits 16–22 count degrees below tjmax:
// tjmax 100 and a field of 35 give 65 °C. A field above tjmax is refused rather than wrapped.
bool msr_temp(Kd kd, u64* out) {
    if ((g(kd, o::caps) & cap::dts) == 0) return false;
    u64 st = rdmsr(kd, reg::therm_status), tj = g(kd, o::tjmax);
    if ((st & (1ull << 31)) == 0 || tj == 0) return false;
    u64 below = (st >> 16) & 0x7F;
    if (below > tj) return false;
    *out = tj - below;
    return true;
}

}  // namespace

u64 value(Kd kd, u64 offset) { return g(kd, offset); }
void set_value(Kd kd, u64 offset, u64 v) { s(kd, offset, v); }
bool ready(Kd kd) { return g(kd, o::ready) != 0; }
u64 caps(Kd kd) { return g(kd, o::caps); }
u64 cur_profile(Kd kd) { return g(kd, o::profile); }
u64 temp_c(Kd kd) { return g(kd, o::temp); }
bool temp_ok(Kd kd) { return g(kd, o::tempok) != 0; }

// The defaults 8/16/24 stay when neither source is usable. Platform info supplies base and
// minimum, and turbo is raised to base if lower. Valid HWP capabilities then override all three.
// ratiosrc records 0, 1 or 2 for defaults, platform info or HWP.
void probe(Kd kd) {
    u64 c = caps_from_cpuid();
    u64 mn = 8, base = 16, turbo = 24, src = 0;
    u64 pi = rdmsr(kd, reg::platform_info);
    if (pi != 0) {
        u64 b = (pi >> 8) & 0xFF, m = (pi >> 40) & 0xFF;
        if (b != 0 && m != 0 && m <= b) {
            c |= cap::platform;
            mn = m;
            base = b;
            u64 t = rdmsr(kd, reg::turbo_limit) & 0xFF;
            turbo = t < base ? base : t;
            src = 1;
        }
    }
    if ((c & cap::hwp) != 0) {
        u64 hc = rdmsr(kd, reg::hwp_caps);
        u64 hi = hc & 0xFF, guar = (hc >> 8) & 0xFF, lo = (hc >> 24) & 0xFF;
        if (hc != 0 && hi != 0 && lo != 0 && lo <= hi) {
            mn = lo;
            base = guar;
            turbo = hi;
            src = 2;
        }
    }
    s(kd, o::ratios, mn | base << 8 | turbo << 16);
    s(kd, o::ratiosrc, src);
    s(kd, o::tjmax, (rdmsr(kd, reg::temp_target) >> 16) & 0xFF);
    s(kd, o::miscorig, rdmsr(kd, reg::misc_enable));
    // depth is one more than the highest nonzero nibble of leaf 5 EDX: 0x2120 has nibble 3 set,
    // giving 4. Without MWAIT it stays 1.
    u64 depth = 1;
    if ((c & cap::mwait) != 0) {
        u32 subs = cpuid_edx(5);
        for (u64 i = 1; i <= 7; ++i)
            if (((subs >> (4 * i)) & 0xF) != 0) depth = 1 + i;
    }
    s(kd, o::cstate, depth);
    s(kd, o::caps, c);
    s(kd, o::allowed_max, 2);
    // ready is written last, so tick never acts on a half-filled record.
    s(kd, o::ready, 1);
    if (g(kd, o::msr_faults) != 0) {
        serial::puts("pwr: msr-gp=");
        serial::dec(g(kd, o::msr_faults));
        serial::nl();
    }
}

u64 misc_word(Kd kd, u64 profile) {
    // The mask clears bits 16 and 38 of the original word. Profile 0 then sets both, profile 1
    // only bit 16, and profile 2 neither.
    u64 m = g(kd, o::miscorig) & 0xFFFFFFBFFFFEFFFFull;
    if (profile == 0) return m | MISC_SPEEDSTEP | MISC_TURBO_OFF;
    if (profile == 1) return m | MISC_SPEEDSTEP;
    return m;
}
u64 perfctl_word(Kd kd, u64 profile) {
    // The target ratio goes in bits 8–15: profile 1 with base 16 gives 0x1000. Profile 0 also sets
    // bit 32.
    u64 w = ratio_of(kd, profile) << 8;
    return profile == 0 ? w | PERF_TURBO_OFF : w;
}
// Minimum in byte 0, maximum in byte 1, preference in byte 3. With ratios 8/16/24, profile 1 gives
// 8 | 24<<8 | 0x80<<24 = 0x80001808.
u64 hwp_word(Kd kd, u64 profile) {
    u64 lo = profile == 2 ? ratio(kd, BASE) : ratio(kd, MIN);
    u64 hi = profile == 0 ? ratio(kd, BASE) : ratio(kd, TURBO);
    u64 pref = profile == 0 ? 0xFF : profile == 1 ? 0x80 : 0;
    return lo | hi << 8 | pref << 24;
}

// Each register is read back into the record so value() shows what the processor kept. A timeout
// of 0, from profile 2 or noblank, means screen_tick never blanks.
void apply(Kd kd) {
    u64 p = g(kd, o::profile);
    u64 m = misc_word(kd, p);
    wrmsr(kd, reg::misc_enable, m);
    s(kd, o::misc, m);
    s(kd, o::miscback, rdmsr(kd, reg::misc_enable));
    if ((g(kd, o::caps) & cap::hwp) == 0) {
        u64 w = perfctl_word(kd, p);
        wrmsr(kd, reg::perf_ctl, w);
        s(kd, o::perfctl, w);
        s(kd, o::perfback, rdmsr(kd, reg::perf_ctl));
    } else {
        wrmsr(kd, reg::pm_enable, 1);
        u64 w = hwp_word(kd, p);
        wrmsr(kd, reg::hwp_request, w);
        s(kd, o::hwpreq, w);
        s(kd, o::hwpback, rdmsr(kd, reg::hwp_request));
    }
    wrmsr(kd, reg::perf_bias, p == 0 ? 15 : p == 1 ? 8 : 0);
    u64 timeout = p == 0 ? 500 : p == 1 ? 3000 : 0;
    s(kd, o::blank_timeout, kstate::mode_on(kd, mode::noblank) ? 0 : timeout);
    bump(kd, o::applies);
}

// A profile above 2 is refused. Otherwise it is clamped to allowed_max, so asking for 2 while
// throttled stores 0 and still returns true. apply runs even when the profile is unchanged.
bool set_profile(Kd kd, u64 profile) {
    if (profile > 2) return false;
    u64 allowed = g(kd, o::allowed_max);
    if (profile > allowed) profile = allowed;
    if (profile != g(kd, o::profile)) bump(kd, o::profile_changes);
    s(kd, o::profile, profile);
    apply(kd);
    return true;
}

void read_temp(Kd kd) {
    u64 t = 0;
    if (msr_temp(kd, &t)) {
        s(kd, o::temp, t);
        s(kd, o::tempok, 1);
        return;
    }
    // Falls back to tzraw in tenths of a kelvin: 3232 gives (3232 − 2732) / 10 = 50 °C. Values
    // outside 2732–4999 leave tempok at 0.
    u64 tz = g(kd, o::tzraw);
    if (tz >= KELVIN_0C && tz < TZ_LIMIT) {
        s(kd, o::temp, (tz - KELVIN_0C) / 10);
        s(kd, o::tempok, 1);
        return;
    }
    s(kd, o::tempok, 0);
}

void throttle_check(Kd kd) {
    read_temp(kd);
    if (g(kd, o::tempok) == 0) return;
    u64 t = g(kd, o::temp);
    if (t >= THROTTLE_AT && g(kd, o::throttled) == 0) {
        s(kd, o::throttled, 1);
        s(kd, o::allowed_max, 0);
        bump(kd, o::throttles);
        serial::puts("pwr: throttle at ");
        serial::dec(t);
        serial::nl();
        s(kd, o::profile, 0);
        apply(kd);
    } else if (t <= RELEASE_AT && g(kd, o::throttled) != 0) {
        s(kd, o::throttled, 0);
        s(kd, o::allowed_max, 2);
        serial::puts("pwr: throttle off ");
        serial::dec(t);
        serial::nl();
    }
}

void idle_wait(Kd kd, bool mwait_ok) {
    bump(kd, o::idleruns);
    tick(kd);
    u64 i = cpu::here(kd);
    if (mwait_ok && (g(kd, o::caps) & cap::mwait) != 0) {
        u64 p = g(kd, o::profile), c = g(kd, o::cstate);
        // Profile 0 allows the deepest state, profile 1 at most 2, profile 2 only 1. depth falls
        // below 1 only when cstate is 0 before probe.
        u64 depth = p == 0 ? c : p == 1 ? (c < 2 ? c : 2) : 1;
        if (depth < 1) depth = 1;
        // The sub-state goes in hint bits 4–7: depth 3 gives 0x20.
        u64 hint = (depth - 1) * 16;
        s(kd, o::last_hint, hint);
        // Nothing ever stores to the line: the next interrupt ends the wait.
        arch::monitor(kd + layout::POWER_RECORD + o::monitor_lines + 64 * (i % MONITOR_CPUS));
        arch::mwait_irq_on(trunc<u32>(hint));
        bump(kd, o::mwaits);
        return;
    }
    arch::irq_on();
    arch::idle();
    bump(kd, o::hlts);
}

void tick(Kd kd) {
    if (!ready(kd)) return;
    u64 keys = kbd::delivered(kd);
    // A changed key count counts as activity and returns early, so that tick skips the timer and
    // the throttle check.
    if (keys != g(kd, o::last_key_count)) {
        s(kd, o::last_key_count, keys);
        s(kd, o::last_activity, now(kd));
        unblank(kd);
        return;
    }
    screen_tick(kd);
    screen_work(kd);
    u64 t = now(kd);
    // wrap_sub keeps the interval right when the tick counter wraps.
    if (wrap_sub(t, g(kd, o::last_throttle_check)) >= CHECK_EVERY) {
        s(kd, o::last_throttle_check, t);
        throttle_check(kd);
    }
}

// Brightness and blanking.

u64 bright(Kd kd) {
    u64 b = g(kd, o::brightness);
    // 0 with brightness_set clear means never set, read as 100. After blank or set_bright(0), the
    // flag keeps 0.
    return b == 0 && g(kd, o::brightness_set) == 0 ? 100 : b;
}

// Scales each of the low three bytes by to/from and caps it at 255, dropping the top byte:
// 0x806040 from 100 to 50 gives 0x403020. A from of 0 gives black.
u32 scale_rgb(u64 pixel, u64 from, u64 to) {
    if (from == 0) return 0;
    u64 out = 0;
    for (u64 k = 0; k < 3; ++k) {
        u64 sh = 8 * k;
        u64 c = (pixel >> sh) & 0xFF;
        u64 v = c * to / from;
        out |= (v > 255 ? 255 : v) << sh;
    }
    return trunc<u32>(out);
}

// Scales the pixels now on screen rather than a stored original, then flushes the whole screen.
void rescale(Kd kd, u64 from, u64 to) {
    if (from == to) return;
    u64 w = gfx::width(kd), h = gfx::height(kd);
    for (u64 y = 0; y < h; ++y)
        for (u64 x = 0; x < w; ++x) gfx::pixel(kd, x, y, scale_rgb(gfx::get_pixel(kd, x, y), from, to));
    gfx::dirty_all(kd);
    gfx::flush(kd);
}

void set_bright(Kd kd, u64 level) {
    if (level > 100) return;
    u64 old = bright(kd);
    s(kd, o::brightness, level);
    s(kd, o::brightness_set, 1);
    if (gfx::ready(kd)) rescale(kd, old, level);
}

void blank(Kd kd) {
    if (g(kd, o::blanked) != 0) return;
    u64 cur = bright(kd);
    s(kd, o::saved_brightness, cur);
    s(kd, o::blanked, 1);
    bump(kd, o::blank_count);
    // Marked before any pixel is read: a composition painting meanwhile
    // sees the mark when it is done and darkens what it painted.
    arch::barrier();
    if (gfx::ready(kd)) rescale(kd, cur, 0);
    s(kd, o::brightness, 0);
    s(kd, o::brightness_set, 1);
}

void unblank(Kd kd) {
    if (g(kd, o::blanked) == 0) return;
    u64 level = g(kd, o::saved_brightness);
    // A saved level of 0 would leave the screen dark, so it becomes 100.
    if (level == 0) level = 100;
    s(kd, o::blanked, 0);
    s(kd, o::brightness, level);
    s(kd, o::brightness_set, 1);
    if (gfx::ready(kd)) {
        // The blanking zeroed the drawing buffer, not the windows: the
        // compositor paints them again.
        gfx::wm_redraw(kd);
        gfx::dirty_all(kd);
        gfx::flush(kd);
    }
}

void screen_tick(Kd kd) {
    u64 timeout = g(kd, o::blank_timeout);
    if (g(kd, o::blanked) != 0 || g(kd, o::screen_request) != 0 || timeout == 0) return;
    u64 t = now(kd), last = g(kd, o::last_activity);
    // last < t skips a stamp that is equal to or later than now.
    if (last < t && t - last >= timeout) s(kd, o::screen_request, 1);
}

// The request is cleared before acting: 1 blanks, any other nonzero value unblanks.
void screen_work(Kd kd) {
    u64 r = g(kd, o::screen_request);
    if (r == 0) return;
    s(kd, o::screen_request, 0);
    if (r == 1)
        blank(kd);
    else
        unblank(kd);
}

void note_activity(Kd kd) {
    s(kd, o::last_activity, now(kd));
    // Only records the request; screen_work performs the unblank later.
    if (g(kd, o::blanked) != 0) s(kd, o::screen_request, 2);
}

}  // namespace pwr
