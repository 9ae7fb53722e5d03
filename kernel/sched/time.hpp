// Clocks and the time zone. (time_: the C library owns the name time.)
#pragma once
#include "kernel/lib/types.hpp"

namespace time_ {

void init(Kd kd);
// Keeps offsets of 0 to 1440 minutes; any other value is ignored.
void set_tz(Kd kd, u64 minutes);
void set_rtc_utc(Kd kd, u64 flag);
// Turns the boot wall-clock reading from local time into UTC.
void tz_anwenden(Kd kd);
u64 tz_minutes(Kd kd);
u64 boot_seconds(Kd kd);
u64 tsc();
// TSC frequency in kHz, 0 until it is measured.
u64 khz(Kd kd);

}  // namespace time_
