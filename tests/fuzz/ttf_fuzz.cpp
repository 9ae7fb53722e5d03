// Fonts come from files anyone can make: mutated TrueType fonts through the
// reader, the cmap and kern lookups, the outline builder, the rasteriser and
// the glyph cache.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kernel/gfx/ttf.hpp"
#include "tests/host/fake/kdata.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 256 * 1024) return -1;
    static fake::Kdata k;
    static std::vector<u64> arena(2 * 1024 * 1024 / 8);
    std::memset(k.mem, 0, layout::KDATA_SIZE);
    fake::reset();
    fake::m().kdata = k.kd();
    // An exact copy, so reading one byte past the font is caught.
    std::vector<uint8_t> font(data, data + size);
    Kd kd = k.kd();
    ttf::init(kd, reinterpret_cast<u64>(arena.data()), arena.size() * 8);
    u64 f = ttf::load_font(kd, reinterpret_cast<u64>(font.data()), font.size());
    if (f == ttf::FAIL) return 0;
    static const u64 cps[] = {0, ' ', 'A', 'g', 0xE9, 0x20AC, 0xFFFF, 0x1F600, 0x10FFFF};
    for (u64 cp : cps) ttf::glyph_of(kd, f, cp);
    u64 n = ttf::glyphs(kd, f);
    for (u64 g = 0; g < n && g < 64; ++g) {
        ttf::advance26(kd, f, g, 13);
        ttf::kern26(kd, f, g, g + 1, 13);
    }
    ttf::line_height(kd, f, 200);
    ttf::text_width26(kd, f, reinterpret_cast<u64>("Ag\xC3\xA9!"), 5, 30);
    for (u64 cp : {u64('A'), u64('g'), u64(0x1F600)})
        for (u64 px : {u64(9), u64(48), u64(200)}) {
            u64 s = ttf::glyph(kd, f, cp, px);
            ttf::g_pixel(kd, s, 1, 1);
        }
    // Glyphs by index too, since a broken cmap would hide them.
    for (u64 g = 0; g < n && g < 24; ++g) ttf::rasterize(kd, f, g, 1 + (g * 37) % 200, 0);
    return 0;
}
