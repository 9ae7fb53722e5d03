// HID input: reports of keyboards, mice and touch pads (generic HID through
// the slot's field table, or the fixed boot protocol) turned into set-1 scan
// codes for the keyboard decoder and PS/2-shaped pointer packets.
#pragma once
#include "kernel/lib/types.hpp"

namespace hidin {

constexpr u64 SLOTS = 8;  // as the parser's

// Counters (word index).
namespace c {
constexpr u64 keys = 0, releases = 1, moves = 2, wheels = 3, touches = 4, drops = 5, reports = 6, overruns = 7,
              pad_x = 8, pad_y = 9, pad_fingers = 10, pad_scrolls = 11, pad_clicks = 12, trace = 13;
}

u64 report(Kd kd, u64 slot, u64 addr, u64 len);
void kbd_report_boot(Kd kd, u64 slot, u64 addr);
void mouse_report_boot(Kd kd, u64 slot, u64 addr, u64 len);
void mouse_report(Kd kd, u64 slot, u64 buttons, i64 x, i64 y, i64 wheel, bool has_wheel);
void press(Kd kd, u64 usage);
void release(Kd kd, u64 usage);
u64 pad(Kd kd, u64 slot, u64 rid, u64 data);
void stage(Kd kd);
void reset_dev(Kd kd, u64 slot);
bool is_down(Kd kd, u64 slot, u64 usage);
u64 down_count(Kd kd, u64 slot);
void say(Kd kd);
void set_trace(Kd kd, bool on);
bool spur_an(Kd kd);
u64 counter(Kd kd, u64 word);

u64 scancode(u64 usage);
bool is_ext(u64 usage);
u64 bits(u64 addr, u64 off, u64 n);
i64 sbits(u64 addr, u64 off, u64 n);
u64 klemme8(i64 v);
i64 teile(i64 a, i64 d);

// Boot tests: the replay of the canned reports ("hidpad") and the timing of
// five input paths ("hidlat").
void wiedergabe(Kd kd);
void latenz(Kd kd);
u64 selftest(Kd kd);

}  // namespace hidin
