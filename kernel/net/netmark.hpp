// The title-bar badges of windows whose owner does not have the full
// network: a funnel (allow list), a wave (fake network) or a slash (no
// network), each inside a ring, 12x12 pixels.
#pragma once
#include "kernel/lib/types.hpp"

namespace netmark {

constexpr u64 SIZE = 12, ICONS = 3;
enum : u64 { ALLOW_LIST = 0, FAKE_NET = 1, NO_NET = 2, NO_MARK = 3 };
enum : u64 { R_NONE = 0, R_RING = 1, R_SLASH = 2, R_WAVE = 4 };

// Row y of a badge, bit 11 the leftmost pixel; 0 outside the badges.
u64 mask_at(u64 icon, u64 row);
// The same row as twelve 4-bit roles, pixel x in bits 4x..4x+3.
u64 role_at(u64 icon, u64 row);
// The badge a window of this task carries: its view - 1, or NO_MARK for
// the full network (whose rows are all empty).
u64 icon_of(Kd kd, u64 task);

}  // namespace netmark
