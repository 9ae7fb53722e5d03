// Clocks and the time zone. (time_: the C library owns the name time.)
// The TSC, a monotonic nanosecond clock since boot, wall-clock time taken
// once from the CMOS RTC and carried forward by the monotonic clock, and
// the civil-date arithmetic between dates and seconds since 1970.
#pragma once
#include "kernel/lib/types.hpp"

namespace time_ {

// RTC field numbers for rtc_field; any other number reads the second.
constexpr u64 F_YEAR = 0, F_MONTH = 1, F_DAY = 2, F_HOUR = 3, F_MINUTE = 4, F_SECOND = 5;

u64 tsc();

// A polled wait with a time floor: under emulation a busy host can let the
// polls run out long before a device has answered, so the wait is given up
// only after its polls and `us` of the TSC both passed (the polls alone
// while the TSC's rate, hz, is unknown), after polls * stretch at the latest.
class PollFloor {
   public:
    PollFloor(u64 hz, u64 us, u64 polls, u64 stretch);
    // Whether to give up with `made` polls made.
    bool over(u64 made) const;

   private:
    u64 floor_, polls_, most_;
};

// TSC frequency in kHz, 0 until it is measured.
u64 khz(Kd kd);
// The byte of one CMOS register; the index must fit in 8 bits.
u64 cmos(u64 reg);
// One RTC field in binary, the hour in 24-hour form, the year as 2000 + yy.
u64 rtc_field(u64 field);
u64 days_from_civil(u64 y, u64 m, u64 d);
u64 epoch_of(u64 y, u64 mo, u64 d, u64 h, u64 mi, u64 s);
// Writes year, month, day, hour, minute, second as six words at out.
void split(u64 secs, u64 out);

// Reads the RTC and starts the time base; returns the boot epoch (0 when
// the RTC reading was refused).
u64 init(Kd kd);
// Measures the TSC against PIT channel 2 once the tick is seen to advance,
// against the tick when the channel gives no clean reading; kHz, or 0 with
// the old value kept.
u64 calibrate(Kd kd);
u64 raw_ns(Kd kd);
u64 mono_ns(Kd kd);
// Moves the monotonic clock on to at least ns, never back; the wall clock
// does not move with it.
void advance_to(Kd kd, u64 ns);
u64 real_ns(Kd kd);
u64 now_sec(Kd kd);
u64 now_local(Kd kd);
u64 boot_sec(Kd kd);

// Keeps offsets of 0 to 1440 minutes east of UTC; any other value is ignored.
void set_tz(Kd kd, u64 minutes);
u64 tz_min(Kd kd);
void set_rtc_utc(Kd kd, u64 flag);
u64 rtc_utc(Kd kd);
// Turns the boot wall-clock reading from local time into UTC, always from
// the uncorrected RTC reading, so a second call changes nothing more.
void tz_anwenden(Kd kd);

// Older spellings kept for existing callers.
inline u64 tz_minutes(Kd kd) { return tz_min(kd); }
inline u64 boot_seconds(Kd kd) { return boot_sec(kd); }

}  // namespace time_
