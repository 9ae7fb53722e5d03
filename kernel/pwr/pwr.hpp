// The processor's power profiles, its temperature and throttling, the idle
// wait with MWAIT or HLT, and the software brightness and screen blanking.
// Everything lives in one record whose byte offsets are an interface:
// `value` reads any word of it.
#pragma once
#include "kernel/lib/types.hpp"

namespace pwr {

// Offsets of the power record.
namespace o {
constexpr u64 ready = 0x00, profile = 0x08, caps = 0x10, perfctl = 0x18, perfback = 0x20, hwpreq = 0x28,
              hwpback = 0x30, misc = 0x38, miscback = 0x40, profile_changes = 0x48, mwaits = 0x50, hlts = 0x58,
              idleruns = 0x60, temp = 0x68, tempok = 0x70, tjmax = 0x78, throttles = 0x80, throttled = 0x88,
              ratios = 0x90, ratiosrc = 0x98, applies = 0xA0, cstate = 0xA8, last_hint = 0xB0, tzraw = 0xB8,
              miscorig = 0xC0, allowed_max = 0xC8, last_activity = 0xD0, blank_timeout = 0xD8,
              brightness = 0xE0, blanked = 0xE8, blank_count = 0xF0, brightness_set = 0xF8,
              monitor_lines = 0x100, saved_brightness = 0x308, screen_request = 0x310, last_key_count = 0x320,
              last_throttle_check = 0x328, msr_faults = 0x330, end = 0x338;
}

// Capability bits of `caps`.
namespace cap {
constexpr u64 speedstep = 0x1, mwait = 0x2, dts = 0x4, turbo = 0x8, hwp = 0x10, hwp_epp = 0x20, aperf = 0x40,
              platform = 0x80, arat = 0x100, thermal_zone = 0x200;
}

// The processor registers this module drives.
namespace reg {
constexpr u32 platform_info = 0xCE, turbo_limit = 0x1AD, hwp_caps = 0x771, pm_enable = 0x770, hwp_request = 0x774,
              perf_ctl = 0x199, misc_enable = 0x1A0, perf_bias = 0x1B0, therm_status = 0x19C, temp_target = 0x1A2;
}

void probe(Kd kd);
bool set_profile(Kd kd, u64 profile);
void apply(Kd kd);
void throttle_check(Kd kd);
void idle_wait(Kd kd, bool mwait_ok);
void tick(Kd kd);
u64 value(Kd kd, u64 offset);
void set_value(Kd kd, u64 offset, u64 v);
bool ready(Kd kd);
u64 caps(Kd kd);
u64 cur_profile(Kd kd);
u64 temp_c(Kd kd);
bool temp_ok(Kd kd);

// The MSR values a profile writes.
u64 perfctl_word(Kd kd, u64 profile);
u64 hwp_word(Kd kd, u64 profile);
u64 misc_word(Kd kd, u64 profile);
void read_temp(Kd kd);

// Brightness and blanking.
u64 bright(Kd kd);
void set_bright(Kd kd, u64 level);
void blank(Kd kd);
void unblank(Kd kd);
void screen_tick(Kd kd);
void screen_work(Kd kd);
void note_activity(Kd kd);
u32 scale_rgb(u64 pixel, u64 from, u64 to);
void rescale(Kd kd, u64 from, u64 to);

}  // namespace pwr
