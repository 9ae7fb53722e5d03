// The nine pointer shapes: closed outlines on a 96-unit design grid,
// rasterised with 4x4 sub-samples into one coverage map of core, outline
// and shadow alphas per pixel.
#pragma once
#include "kernel/lib/types.hpp"

namespace cursor {

constexpr u64 SHAPES = 9;
constexpr u64 MAX_SIZE = 48;

u64 size(u64 scale);
u64 griff_x(u64 shape, u64 size);
u64 griff_y(u64 shape, u64 size);
void karte_bauen(u64 shape, u64 size);
u64 deck(u64 size, u64 x, u64 y);
u64 kern_a(u64 size, u64 x, u64 y);
u64 margin_a(u64 size, u64 x, u64 y);
u64 schatten_a(u64 size, u64 x, u64 y);
u64 karte_form();
u64 karte_gr();
u64 bauten();

void lade();
u64 ecken(u64 shape);
u64 first(u64 shape);
u64 px(u64 shape, u64 i);
u64 py(u64 shape, u64 i);
bool drin(u64 shape, u64 x, u64 y, u64 scale);
void width(u64 n, u64 before, u64 after);

}  // namespace cursor
