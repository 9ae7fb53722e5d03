/*
 * Holds the built-in font bitmap, copies it to a caller's buffer in ten equal parts and reads
 * glyph rows from such a copy.
 */
#include "kernel/gfx/font.hpp"

namespace {

// The symbol name is read back by the boot tests' screen model.
extern "C" const u8 vesk_bitmap_font[font::BYTES] = {
#include "kernel/gfx/font_bits.inc"
};

// With PART = 152, part 3 starts at byte 456 of the bitmap.
u64 src(u64 part) { return reinterpret_cast<u64>(vesk_bitmap_font) + part * font::PART; }

}  // namespace

namespace font {

// 0x7E − 0x20 + 1 = 95 glyphs, matching BYTES / ROWS.
u64 glyphs() { return LAST - FIRST + 1; }

void put(u64 dst, u64 s, u64 count) {
    for (u64 i = 0; i < count; ++i) *reinterpret_cast<u8*>(dst + i) = *reinterpret_cast<const u8*>(s + i);
}

void teil0(u64 dst) { put(dst, src(0), PART); }
void teil1(u64 dst) { put(dst + PART, src(1), PART); }
void teil2(u64 dst) { put(dst + 2 * PART, src(2), PART); }
void teil3(u64 dst) { put(dst + 3 * PART, src(3), PART); }
void teil4(u64 dst) { put(dst + 4 * PART, src(4), PART); }
void teil5(u64 dst) { put(dst + 5 * PART, src(5), PART); }
void teil6(u64 dst) { put(dst + 6 * PART, src(6), PART); }
void teil7(u64 dst) { put(dst + 7 * PART, src(7), PART); }
void teil8(u64 dst) { put(dst + 8 * PART, src(8), PART); }
void teil9(u64 dst) { put(dst + 9 * PART, src(9), PART); }

// Each part lands at its own offset, so dst needs BYTES bytes; 10 parts of 152 cover all 1520.
void load(u64 dst) {
    teil0(dst);
    teil1(dst);
    teil2(dst);
    teil3(dst);
    teil4(dst);
    teil5(dst);
    teil6(dst);
    teil7(dst);
    teil8(dst);
    teil9(dst);
}

u64 row(u64 f, u64 ch, u64 r) {
    if (r >= ROWS) return 0;
    if (ch < FIRST || ch > LAST) ch = '?';
    // Glyphs are stored in character order, ROWS bytes each: 'A' (0x41) row 3 is at byte 33·16 + 3
    // = 531.
    return *reinterpret_cast<const u8*>(f + (ch - FIRST) * ROWS + r);
}

}  // namespace font
