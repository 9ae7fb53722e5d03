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
bool is_taskbar(Kd kd, u64 task);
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
