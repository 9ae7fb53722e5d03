// The built-in 8x16 bitmap font of the printable ASCII characters: one byte
// per pixel row, top row first, bit 7 the leftmost pixel.
#pragma once
#include "kernel/lib/types.hpp"

namespace font {

constexpr u64 FIRST = 0x20;
constexpr u64 LAST = 0x7E;
constexpr u64 ROWS = 16;
constexpr u64 BYTES = 95 * ROWS;  // 1520
constexpr u64 PART = BYTES / 10;  // 152

u64 glyphs();
// Writes the font to dst in its ten parts.
void load(u64 dst);
// Row bits of a character from a loaded copy; characters outside the font
// read as '?', rows past 15 as 0.
u64 row(u64 font, u64 ch, u64 row);
void put(u64 dst, u64 src, u64 count);
void teil0(u64 dst);
void teil1(u64 dst);
void teil2(u64 dst);
void teil3(u64 dst);
void teil4(u64 dst);
void teil5(u64 dst);
void teil6(u64 dst);
void teil7(u64 dst);
void teil8(u64 dst);
void teil9(u64 dst);

}  // namespace font
