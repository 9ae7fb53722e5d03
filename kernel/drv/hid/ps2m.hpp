// The system's single pointer and the PS/2 mouse behind the 8042's auxiliary
// port. Every mouse source (PS/2 bytes, HID mice, synthetic packets) ends in
// the shared pointer_state record.
#pragma once
#include "kernel/lib/types.hpp"

namespace ps2m {

// pointer_state fields (byte offsets); the window manager reads x, y, buttons.
namespace f {
constexpr u64 present = 0x00, id = 0x08, phase = 0x10, byte0 = 0x18, byte1 = 0x20, byte2 = 0x28, byte3 = 0x30,
              x = 0x38, y = 0x40, max_x = 0x48, max_y = 0x50, buttons = 0x58, wheel = 0x60, packets = 0x68,
              drops = 0x70, moves = 0x78, changed = 0x80, prev_buttons = 0x88, clicks = 0x90, irqs = 0x98,
              polls = 0xA0, irq_mode = 0xA8, spurious = 0xB0;
}
constexpr u64 TIMEOUT = 0x100;

u64 g(Kd kd, u64 field);
void s(Kd kd, u64 field, u64 v);

u64 init(Kd kd, u64 width, u64 height);
void adopt(Kd kd, u64 width, u64 height);
void set_bounds(Kd kd, u64 width, u64 height);
void set_pos(Kd kd, u64 x, u64 y);
void usb_packet(Kd kd, u64 status, u64 dx, u64 dy, u64 wheel, bool has_wheel);
void irq(Kd kd);
u64 poll_one(Kd kd);
void consume(Kd kd, u64 byte);
void apply(Kd kd, u64 wheel);
void set_poll(Kd kd, bool on);
bool polling(Kd kd);
u64 changed(Kd kd);
bool take_change(Kd kd);
bool present(Kd kd);
u64 id(Kd kd);
u64 x(Kd kd);
u64 y(Kd kd);
u64 buttons(Kd kd);
u64 wheel(Kd kd);
u64 packets(Kd kd);
u64 drops(Kd kd);
u64 moves(Kd kd);
u64 clicks(Kd kd);
u64 irqs(Kd kd);
u64 polls(Kd kd);
u64 spurious(Kd kd);
u64 status();
void reset_counters(Kd kd);
u64 selftest(Kd kd);
constexpr u64 selftest_max() { return 10; }
i64 delta(u64 byte, bool negative);

}  // namespace ps2m
