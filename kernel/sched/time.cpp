/*
 * Keeps clock settings as state-block words: zone minutes, an RTC-is-UTC flag, boot seconds and
 * TSC rate; tz_anwenden shifts boot seconds by the zone, so set_tz and set_rtc_utc come before it.
 */
#include "kernel/sched/time.hpp"

#include "kernel/arch/arch.hpp"

#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"

namespace time_ {

void init(Kd) {}

void set_tz(Kd kd, u64 minutes) {
    if (minutes <= 1440) kstate::set(kd, layout::TIME_TZ_MINUTES, minutes);
}

void set_rtc_utc(Kd kd, u64 flag) { kstate::set(kd, layout::TIME_RTC_UTC, flag); }

void tz_anwenden(Kd kd) {
    if (kstate::get(kd, layout::TIME_RTC_UTC)) return;
    u64 shift = kstate::get(kd, layout::TIME_TZ_MINUTES) * 60;
    u64 boot = kstate::get(kd, layout::TIME_BOOT_SECONDS);
    // A 60-minute zone on 10000 boot seconds gives 6400; a shift not below boot leaves it
    // unchanged, so the unsigned value never wraps.
    if (shift < boot) kstate::set(kd, layout::TIME_BOOT_SECONDS, boot - shift);
}

u64 tz_minutes(Kd kd) { return kstate::get(kd, layout::TIME_TZ_MINUTES); }
u64 boot_seconds(Kd kd) { return kstate::get(kd, layout::TIME_BOOT_SECONDS); }
u64 tsc() { return arch::cycles(); }
u64 khz(Kd kd) { return kstate::get(kd, layout::TSC_KHZ); }

}  // namespace time_
