// Small helpers shared by the framebuffer's files (fb.cpp, fb_draw.cpp,
// fb_damage.cpp, fb_console.cpp, fb_selftest.cpp); not for callers.
#pragma once
#include "kernel/gfx/fb.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/types.hpp"

namespace fb::local {

inline constexpr u64 HUGE = SLOT_SIZE;

inline u32* px(u64 addr) { return reinterpret_cast<u32*>(addr); }

inline u64 counted(u64& field, u64 delta) { return kstate::add(reinterpret_cast<u64>(&field), 0, delta); }

}  // namespace fb::local
