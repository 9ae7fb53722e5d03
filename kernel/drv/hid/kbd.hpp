// The keyboard: scan-code set 1 from the PS/2 controller, USB and I2C
// keyboards, turned into the key byte stream (layout characters in UTF-8,
// control codes, VT escape sequences), hot keys, Super chords and layout
// switches. Runs in interrupt context without locks.
#pragma once
#include "kernel/lib/types.hpp"

namespace kbd {

// keyboard_state fields (byte offsets; the window manager reads shift and ctrl).
namespace f {
constexpr u64 shift = 0x00, ctrl = 0x08, e0 = 0x10, seqs = 0x18, alt = 0x20, hot_w = 0x28, hot_r = 0x30,
              hot_pushes = 0x38, altgr = 0x40, layout = 0x48, switches = 0x50, super_ = 0x58, chord_seq = 0x60,
              chord_key = 0x68, chord_ns = 0x70, hot_ring = 0x78;
}  // namespace f
constexpr u64 HOT_SLOTS = 16;
constexpr u64 RING = 64;
// lock word bits
constexpr u64 NUMLOCK = 1, CAPSLOCK = 2, SCROLLLOCK = 4;
// hot key codes
constexpr u64 HOT_LEFT = 0x81, HOT_RIGHT = 0x82, HOT_UP = 0x83, HOT_DOWN = 0x84, HOT_F11 = 0x8B, HOT_F12 = 0x8C;

u64 g(Kd kd, u64 field);

void irq(Kd kd);
void on_code(Kd kd, u64 code);
void deliver(Kd kd, u64 byte);
void emit(Kd kd, u64 codepoint);
u64 mods_of(Kd kd);
u64 arrow(u64 code);
u64 code_of(u64 layout, u64 code, bool shift, bool altgr);
void num_send(Kd kd, u64 n);

// The key byte ring: every byte delivered since start (64 kept).
u64 delivered(Kd kd);
u64 written(Kd kd);
u64 ring_byte(Kd kd, u64 i);
u64 waiting(Kd kd);
u64 take(Kd kd);

u64 locks(Kd kd);
void lock_toggle(u64 bit);
void locks_set(u64 bits);
u64 locks_dirty();
void locks_clean();
// Back to the state of a fresh run (the host tests start each case here).
void state_reset();

// Layouts.
u64 translate(u64 code);
u64 shifted(u64 code);
u64 de_code(u64 code, bool shift, bool altgr);
u64 de_plain(u64 code);
u64 de_shift(u64 code);
u64 de_altgr(u64 code);
// Layouts: 0 US, 1 German.
constexpr u64 LAYOUTS = 2;
u64 layout(Kd kd);
u64 switches(Kd kd);
u64 set_layout(Kd kd, u64 layout);

// Hot keys and chords.
void push_hot(Kd kd, u64 code, u64 mods);
u64 hot_waiting(Kd kd);
u64 hot_take(Kd kd);
void old_key(Kd kd, u64 code);
u64 super_down(Kd kd);
u64 hotkey_seq(Kd kd);
u64 hotkey_key(Kd kd);
u64 hotkey_ns(Kd kd);

// Screen-lock record shared with the screen-lock call, the lid and the desktop.
namespace lockf {
constexpr u64 locked = 0x00, locker_pid = 0x08, last_activity = 0x10, events = 0x18, locks = 0x20;
}
u64 screen_locked(Kd kd);

}  // namespace kbd
