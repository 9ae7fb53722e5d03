// A small drawing library for 32-bit pixel surfaces in memory: a target that
// describes a surface, clipped pixel access, channel mixing and blending,
// rectangles, borders and lines, anti-aliased rounded fills, rings and
// frames, and the caption icons. It writes only into the memory its target
// describes and knows nothing of the screen.
#pragma once
#include "kernel/lib/types.hpp"

namespace core {

// pixel_target: pixel (x, y) lies at base + y * stride + 4x as blue, green,
// red and a fourth byte written as 0.
struct Target {
    u64 base, width, height, stride;
};

// caption_surface_state
constexpr u32 HOVER = 1, PRESSED = 2;

Target* target_new(Target* t, u64 base, u64 width, u64 height, u64 stride);
void put(const Target* t, u64 x, u64 y, u64 colour);
u64 get(const Target* t, u64 x, u64 y);
u64 mix_channel(u64 a, u64 b, u64 t);
void blend_px(const Target* t, u64 x, u64 y, u64 colour, u64 alpha);
void fill_rect(const Target* t, u64 x, u64 y, u64 w, u64 h, u64 colour);
void fill_all(const Target* t, u64 colour);
void line_h(const Target* t, u64 x, u64 y, u64 length, u64 thickness, u64 colour);
void line_v(const Target* t, u64 x, u64 y, u64 length, u64 thickness, u64 colour);
void border(const Target* t, u64 x, u64 y, u64 w, u64 h, u64 thickness, u64 colour);
u64 corner_coverage(u64 px, u64 py, u64 cx, u64 cy, u64 r);
void round_fill(const Target* t, u64 x, u64 y, u64 w, u64 h, u64 r, u64 colour);
void ring_one(const Target* t, u64 x, u64 y, u64 w, u64 h, u64 r, u64 colour);
void round_frame(const Target* t, u64 x, u64 y, u64 w, u64 h, u64 r, u64 thickness, u64 colour);
void cap_minimize(const Target* t, u64 x, u64 y, u64 size, u64 thickness, u64 colour);
void cap_maximize(const Target* t, u64 x, u64 y, u64 size, u64 thickness, u64 colour);
void cap_restore(const Target* t, u64 x, u64 y, u64 size, u64 thickness, u64 colour);
void cap_close(const Target* t, u64 x, u64 y, u64 size, u64 thickness, u64 colour);
void cap_surface(const Target* t, u64 x, u64 y, u64 w, u64 h, u64 r, u32 state, u64 normal, u64 hover,
                 u64 pressed);

}  // namespace core
