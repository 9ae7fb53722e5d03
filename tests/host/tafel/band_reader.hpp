// Reads text back from a host framebuffer by matching every character cell
// against the built-in font, so tests can assert what a picture says.
#pragma once
#include <string>
#include <vector>

#include "kernel/gfx/fb.hpp"
#include "kernel/gfx/font.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "tests/host/fake/kdata.hpp"
#include "tests/host/fake/panel.hpp"

namespace bandread {

// A w x h panel in host memory, registered as the framebuffer of kd.
struct Screen {
    std::vector<u32> px;
    u64 w, h;
    Screen(Kd kd, u64 w_, u64 h_) : px(w_ * h_, 0), w(w_), h(h_) {
        fake::panel(fb::st(kd), w, h, w, reinterpret_cast<u64>(px.data()));
        // An empty page-table root: the board's page-directory figures read 0.
        alignas(4096) static u64 root[512];
        kstate::set(kd, layout::PAGE_ROOT, reinterpret_cast<u64>(root));
    }
    u32 at(u64 x, u64 y) const { return px[y * w + x]; }
};

// The character whose glyph the k-scaled cell at (x, y) shows (pixels other
// than bg are ink); '\1' when no glyph matches, ' ' for an empty cell.
inline char cell(Kd kd, const Screen& s, u64 x, u64 y, u64 k, u32 bg) {
    u64 rows[16];
    for (u64 r = 0; r < 16; ++r) {
        u64 bits = 0;
        for (u64 c = 0; c < 8; ++c)
            if (s.at(x + c * k, y + r * k) != bg) bits |= 0x80u >> c;
        rows[r] = bits;
    }
    u64 f = reinterpret_cast<u64>(fb::st(kd).font);
    for (u64 ch = font::FIRST; ch <= font::LAST; ++ch) {
        bool same = true;
        for (u64 r = 0; r < 16 && same; ++r) same = font::row(f, ch, r) == rows[r];
        if (same) return static_cast<char>(ch);
    }
    return '\1';
}

// n cells from (x, y) on, trailing blanks removed.
inline std::string text(Kd kd, const Screen& s, u64 x, u64 y, u64 k, u64 n, u32 bg) {
    std::string out;
    for (u64 i = 0; i < n && x + 8 * k * (i + 1) <= s.w && y + 16 * k <= s.h; ++i)
        out += cell(kd, s, x + 8 * k * i, y, k, bg);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// The first ink colour inside a rectangle, 0 when there is none.
inline u32 ink(const Screen& s, u64 x, u64 y, u64 w, u64 h, u32 bg) {
    for (u64 yy = y; yy < y + h && yy < s.h; ++yy)
        for (u64 xx = x; xx < x + w && xx < s.w; ++xx)
            if (s.at(xx, yy) != bg) return s.at(xx, yy);
    return 0;
}

}  // namespace bandread
