// The window calls (2100-2116, 2127) and the plug-in and desk calls
// (2117-2126): window capabilities turned into window slots, rights and
// privileges checked, user bytes staged in kernel buffers, and every failure
// mapped to a small capability error (-1 .. -9).
#pragma once
#include "kernel/lib/types.hpp"

namespace sysgui {

constexpr u64 FIRST = 2100, LAST = 2127;
// Rights of a window capability as created: read events, draw, duplicate,
// inspect, manage. Passing (0x10) is never given.
constexpr u64 R_EVENTS = 0x01, R_DRAW = 0x02, R_MANAGE = 0x40, WIN_RIGHTS = 0x6B;
constexpr u64 TEXT_MAX = 256, EVENT_BYTES = 16, LIST_BYTES = 128;

// Errors as returned (the negated small codes).
namespace e {
constexpr u64 bad = ~0ull, right = ~1ull, none = ~2ull, arg = ~3ull, full = ~4ull, kind = ~5ull, stale = ~7ull,
              not_ready = ~8ull;
}  // namespace e

u64 wm_call(Kd kd, u64 task, u64 nr, u64 a0, u64 a1, u64 a2, u64 a3, u64 a4);
u64 plug_call(Kd kd, u64 task, u64 nr, u64 a0, u64 a1, u64 a2, u64 a3);
// Window slot of a capability object, 16 when its window is gone.
u64 win_of(Kd kd, u64 object);
// May list other programs' windows: a taskbar owner, or the owner of a
// plug-in whose window right came from a grant root made.
bool darf_listen(Kd kd, u64 task);
void damage_bar(Kd kd);
u64 wm_list(Kd kd, u64 task, u64 slot, u64 buf, u64 len);
bool namen_gleich(u64 a, u64 b);
void desk_anwenden(Kd kd);
// The calling CPU's staging record.
u64 stage(Kd kd);

}  // namespace sysgui

// The GUI system calls of the tiling, display-setting, screenshot and
// input-injection families, and the screenshot grant they read the screen
// under. The display facade forwards 1810-1812, 1820-1823, 1841 and 1843
// here with the caller's task slot.
namespace sysgui {

u64 tile_call(Kd kd, u64 task, u64 nr, u64 a0, u64 a1);
u64 do_tileget(Kd kd, u64 item);
u64 do_tiledo(Kd kd, u64 task, u64 action);
u64 do_tileconf(Kd kd, u64 task, u64 addr, u64 len);
u64 do_tilebind(Kd kd, u64 index, u64 field);

u64 disp_call(Kd kd, u64 task, u64 nr, u64 a0, u64 a1, u64 a2);
u64 do_dispget(Kd kd, u64 item);
u64 do_dispset(Kd kd, u64 task, u64 item, u64 value);
u64 do_dispstr(Kd kd, u64 task, u64 which, u64 buf, u64 size);
// A display error code of the mode service as a negated errno.
u64 disp_rc(u64 code);
u64 disp_picture(Kd kd, u64 brightness, u64 contrast, u64 gamma);
// The EDID text (0 maker, 1 model) into out (16 bytes, cleared): its length.
u64 edid_text(Kd kd, u64 which, u8* out);

u64 shot_call(Kd kd, u64 task, u64 op, u64 a1, u64 a2);
u64 tipp_call(Kd kd, u64 task, u64 op, u64 a1, u64 a2);
bool shot_may_arm(Kd kd, u64 task);
bool shot_key_ok(Kd kd, u64 task);
u64 shot_copy(Kd kd, u64 task, u64 addr, u64 rows, u64 first);

// Who may steer the desktop: root of the host, the process holding the
// taskbar (a window with a strut), the owner of the focused window, and
// while the screen is locked its lock owner.
bool host_root(Kd kd, u64 task);
bool taskbar_owner(Kd kd, u64 task);
bool owns_focus(Kd kd, u64 task);
bool screen_locked(Kd kd);
bool lock_owner(Kd kd, u64 task);

}  // namespace sysgui

// The screenshot grant: which process may read the screen, until when and
// how far it has read, and the counters of arms, refusals and shots.
namespace shot {

constexpr u64 LIFETIME_NS = 60000000000ull;
constexpr u64 CHUNK = 65536;
namespace w {
constexpr u64 armed = 0x00, pid = 0x08, deadline = 0x10, next_row = 0x18, shots = 0x20, denied = 0x28,
              arms = 0x30, last_pid = 0x38, keyseq = 0x40;
}  // namespace w

u64 gs(Kd kd, u64 off);
void ss(Kd kd, u64 off, u64 v);
void init(Kd kd);
bool ready(Kd kd);
u64 width(Kd kd);
u64 height(Kd kd);
u64 row_bytes(Kd kd);
u64 image_bytes(Kd kd);
u64 rows_per_chunk(Kd kd);
// Pure forms for the host tests.
u64 rows_per_chunk_of(u64 row_bytes);
u64 rgb_of(u64 pixel, u64 red_pos, u64 green_pos, u64 blue_pos);
u64 rgb_at(Kd kd, u64 x, u64 y);
void arm(Kd kd, u64 pid);
bool armed(Kd kd);
void drop(Kd kd);
bool may_grab(Kd kd, u64 pid, u64 row);
void advance(Kd kd, u64 rows);
void deny(Kd kd);
u64 arm_pid(Kd kd);
u64 arm_deadline(Kd kd);
u64 next_row(Kd kd);
u64 shots(Kd kd);
u64 denied(Kd kd);
u64 arms(Kd kd);
u64 last_pid(Kd kd);
u64 keyseq(Kd kd);
void set_keyseq(Kd kd, u64 seq);
void say(Kd kd, u64 pid);

}  // namespace shot
