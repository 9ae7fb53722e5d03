// The font reader, outlines and rasteriser on every face of fonts-dejavu-core
// and fonts-liberation, against FreeType, fontTools and an independent
// Python model of the rasteriser (tests/host/gfx/ttf_model.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "tests/host/gfx/ttf_testkit.hpp"

#ifdef HAVE_FREETYPE
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#endif

namespace {

using ttfkit::Bed;

// Builds a gtest parameter name from the font's file stem, with hyphens replaced by underscores,
// since gtest names may hold only letters, digits and underscores; for example
// ".../DejaVuSerif-BoldItalic.ttf" gives "DejaVuSerif_BoldItalic".
std::string face_name(const testing::TestParamInfo<std::string>& i) {
    std::string n = std::filesystem::path(i.param).stem().string();
    std::replace(n.begin(), n.end(), '-', '_');
    return n;
}

// Reads whitespace-separated signed integers until the stop token or the end of the stream. The
// stop token is consumed, so repeated calls read successive "|"-separated groups. std::stoll
// throws on a token that is not a number.
std::vector<i64> nums(std::istringstream& in, const char* stop) {
    std::vector<i64> v;
    std::string t;
    while (in >> t && t != stop) v.push_back(std::stoll(t));
    return v;
}

// Each test gets a fresh Bed and loads its parameter's face into it; the assertion requires that
// face to be font 0 of that Bed.
class Face : public testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        f = bed.load_file(GetParam());
        ASSERT_EQ(f, 0u) << GetParam();
    }
    Bed bed;
    u64 f = 4;
};

#ifdef HAVE_FREETYPE
// Owns one FreeType library and one face read from memory. The byte vector must outlive this
// object, because FreeType reads memory faces in place. If loading fails, face stays null, and the
// tests assert on that before use. The Unicode charmap is selected so that FT_Get_Char_Index takes
// code points.
struct Ft {
    FT_Library lib = nullptr;
    FT_Face face = nullptr;
    explicit Ft(const std::vector<u8>& bytes) {
        FT_Init_FreeType(&lib);
        FT_New_Memory_Face(lib, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &face);
        if (face) FT_Select_Charmap(face, FT_ENCODING_UNICODE);
    }
    ~Ft() {
        if (face) FT_Done_Face(face);
        FT_Done_FreeType(lib);
    }
};

// Compares header metrics and unscaled advances with FreeType. FreeType's height is ascender minus
// descender plus line gap. The loop runs three glyph ids past the end: FreeType fails on those,
// and the reader must then answer with the last glyph's advance.
TEST_P(Face, MetricsAndAdvancesMatchFreeType) {
    Ft ft(bed.fonts[0]);
    ASSERT_NE(ft.face, nullptr);
    Kd kd = bed.kd();
    EXPECT_EQ(ttf::upm(kd, f), ft.face->units_per_EM);
    EXPECT_EQ(ttf::glyphs(kd, f), static_cast<u64>(ft.face->num_glyphs));
    const ttf::FontRecord& r = ttf::font(kd, f);
    EXPECT_EQ(r.ascender, ft.face->ascender);
    EXPECT_EQ(r.descender, ft.face->descender);
    EXPECT_EQ(r.ascender - r.descender + r.line_gap, ft.face->height);
    for (u64 g = 0; g < ttf::glyphs(kd, f) + 3; ++g) {
        FT_Fixed adv = 0;
        u64 want = FT_Get_Advance(ft.face, static_cast<FT_UInt>(g), FT_LOAD_NO_SCALE, &adv) == 0
                       ? static_cast<u64>(adv)
                       : ttf::advance_units(kd, f, ttf::glyphs(kd, f) - 1);
        ASSERT_EQ(ttf::advance_units(kd, f, g), want) << "glyph " << g;
    }
}

// Checks every code point below 0x30000, then every 97th one up to 0x10FFFF, against FreeType's
// Unicode charmap. The second loop walks each entry FreeType lists, so mapped code points that the
// stride skips are still checked. The count of mapped points must pass 200, so the test fails if
// both sides map nothing. 0x110000 is one past the Unicode range and must give glyph 0.
TEST_P(Face, EveryCodePointMapsAsInFreeType) {
    Ft ft(bed.fonts[0]);
    ASSERT_NE(ft.face, nullptr);
    u64 mapped = 0;
    // Every code point of the planes these fonts use, then a stride through the rest.
    for (u64 cp = 0; cp <= 0x10FFFF; cp += cp < 0x30000 ? 1 : 97) {
        u64 want = FT_Get_Char_Index(ft.face, static_cast<FT_ULong>(cp));
        mapped += want != 0;
        ASSERT_EQ(ttf::glyph_of(bed.kd(), f, cp), want) << "U+" << std::hex << cp;
    }
    EXPECT_GT(mapped, 200u);
    FT_UInt gi = 0;
    for (FT_ULong cp = FT_Get_First_Char(ft.face, &gi); gi != 0; cp = FT_Get_Next_Char(ft.face, cp, &gi))
        ASSERT_EQ(ttf::glyph_of(bed.kd(), f, cp), gi) << "U+" << std::hex << cp;
    EXPECT_EQ(ttf::glyph_of(bed.kd(), f, 0x110000), 0u);
}

// The oracle's first line carries the pair count and the subtable count, and each later line
// carries left, right and value; substr(2) drops a two-character prefix. Each pair must match
// FreeType in font units and match kern26 at 16 px after scaling by s.
TEST_P(Face, KerningMatchesFontToolsAndFreeType) {
    Ft ft(bed.fonts[0]);
    auto lines = ttfkit::run_lines(std::string(ttfkit::PY) + " " + ttfkit::here("ttf_oracle.py") + " kern " +
                                   GetParam());
    ASSERT_FALSE(lines.empty()) << "python3-fonttools is needed";
    const ttf::FontRecord& r = ttf::font(bed.kd(), f);
    std::istringstream head(lines[0].substr(2));
    u64 count = 0, subtables = 0;
    head >> count >> subtables;
    EXPECT_EQ(r.kern_count, count);
    u64 unit_size = 16, s = ttf::scale_of(bed.kd(), f, unit_size);
    for (size_t i = 1; i < lines.size(); ++i) {
        std::istringstream in(lines[i].substr(2));
        u64 l, rr;
        i64 v;
        in >> l >> rr >> v;
        FT_Vector k{};
        FT_Get_Kerning(ft.face, static_cast<FT_UInt>(l), static_cast<FT_UInt>(rr), FT_KERNING_UNSCALED, &k);
        ASSERT_EQ(k.x, v);
        ASSERT_EQ(ttf::kern26(bed.kd(), f, l, rr, unit_size), ttf::f26(v, s)) << l << "," << rr;
        // FreeType adds up every kern subtable; only the first one counts here.
        if (subtables != 1) continue;
        // Probes the pair (rr + 1, l), which need not be in the table, and requires both readers
        // to agree on whether it kerns at all.
        ASSERT_EQ(ttf::kern26(bed.kd(), f, rr + 1, l, unit_size) != 0,
                  FT_Get_Kerning(ft.face, static_cast<FT_UInt>(rr + 1), static_cast<FT_UInt>(l),
                                 FT_KERNING_UNSCALED, &k) == 0 && k.x != 0);
    }
}
#endif

// 'S' lines describe a simple glyph as four groups: contour ends, on-curve flags, x and y. Glyphs
// past MAX_CONTOURS or MAX_POINTS are skipped, because the reader refuses them. Any other line is
// a composite given as records of five numbers each.
TEST_P(Face, OutlinesMatchFontTools) {
    auto lines = ttfkit::run_lines(std::string(ttfkit::PY) + " " + ttfkit::here("ttf_oracle.py") + " outlines " +
                                   GetParam());
    ASSERT_GT(lines.size(), 100u) << "python3-fonttools is needed";
    Kd kd = bed.kd();
    u64 a = bed.a(), simple = 0, composite = 0;
    u64 size = 64, s = ttf::scale_of(kd, f, size);
    for (const std::string& line : lines) {
        std::istringstream in(line.substr(2));
        u64 g;
        in >> g;
        if (line[0] == 'S') {
            auto ends = nums(in, "|"), on = nums(in, "|"), xs = nums(in, "|"), ys = nums(in, "|");
            if (ends.size() > ttf::MAX_CONTOURS || on.size() > ttf::MAX_POINTS) continue;
            u64 start = ttf::loca(kd, f, g), stop = ttf::loca(kd, f, g + 1);
            const ttf::FontRecord& r = ttf::font(kd, f);
            // Decodes the glyph's bytes, found between its loca offset and the next one, into the
            // arena; the call must report as many contours as fontTools lists.
            ASSERT_EQ(ttf::load_simple(kd, a, r.glyf + start, r.glyf + stop, ends.size()), ends.size()) << g;
            for (size_t c = 0; c < ends.size(); ++c) ASSERT_EQ(ttf::contour_end(a, c), static_cast<u64>(ends[c]));
            for (size_t p = 0; p < on.size(); ++p) {
                ASSERT_EQ(ttf::onkurve(a, p), on[p] == 1) << "glyph " << g << " point " << p;
                ASSERT_EQ(ttf::px_units(a, p), xs[p]) << "glyph " << g << " point " << p;
                ASSERT_EQ(ttf::py_units(a, p), ys[p]) << "glyph " << g << " point " << p;
            }
            ++simple;
        } else {
            // A composite's edges are its components' edges at fontTools' offsets.
            auto parts = nums(in, "|");
            ttf::edge_reset(a);
            // i + 4 < size + 1 means i + 5 <= size, so only complete five-number records are used.
            for (size_t i = 0; i + 4 < parts.size() + 1; i += 5) {
                // When a record's fourth number is zero, the component is placed at no offset;
                // otherwise its offsets are turned into 26.6 units at scale s.
                i64 dx = parts[i + 3] ? ttf::f26(parts[i + 1], s) : 0, dy = parts[i + 3] ? ttf::f26(parts[i + 2], s) : 0;
                ttf::glyph_edges(kd, f, static_cast<u64>(parts[i]), size, dx, dy, 1);
            }
            // Snapshots the edges collected since edge_reset; the composite's own edge list must
            // equal them, including their order.
            auto want = bed.current();
            ASSERT_EQ(bed.edges(f, g, size), want) << "composite " << g;
            ++composite;
        }
    }
    // Both floors fail the test if the oracle's output was mostly skipped.
    EXPECT_GT(simple, 100u);
    EXPECT_GT(composite + simple, ttf::glyphs(kd, f) / 2);
}

TEST_P(Face, SelfTestHoldsEveryClaim) {
    // selftest must return its maximum score, and the lock word must read 0 afterwards.
    EXPECT_EQ(ttf::selftest(bed.kd(), f), ttf::selftest_max());
    EXPECT_EQ(ttf::tafel_word(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Fonts, Face, testing::ValuesIn(ttfkit::faces()), face_name);

// Glyphs to draw from a face: every n-th glyph plus a few letters with curves.
std::vector<u64> sample(Bed& bed, u64 f, u64 every) {
    // Glyph 0 is left out of the stride. The appended letters may repeat glyphs already in the
    // stride, and a code point the face does not map adds glyph 0.
    std::vector<u64> gs;
    for (u64 g = 1; g < ttf::glyphs(bed.kd(), f); g += every) gs.push_back(g);
    for (u64 cp : {u64('A'), u64('g'), u64('@'), u64('&'), u64('O'), u64(0xE9), u64(0x20AC)})
        gs.push_back(ttf::glyph_of(bed.kd(), f, cp));
    return gs;
}

// One rendered glyph: bitmap size, left and top bearing, advance, and its pixels as two lowercase
// hex digits each, row by row.
struct Drawn {
    u64 w, h;
    i64 left, top, adv;
    std::string hex;
};

// Draws into cache slot 0, which each call overwrites. An empty bitmap becomes "-", so the
// formatted line always ends with a pixel field.
Drawn draw(Bed& bed, u64 f, u64 g, u64 size) {
    ttf::rasterize(bed.kd(), f, g, size, 0);
    Drawn d{ttf::g_w(bed.kd(), 0), ttf::g_h(bed.kd(), 0), ttf::g_left(bed.kd(), 0), ttf::g_top(bed.kd(), 0),
            ttf::g_adv(bed.kd(), 0), ""};
    static const char* hx = "0123456789abcdef";
    for (u64 y = 0; y < d.h; ++y)
        for (u64 x = 0; x < d.w; ++x) {
            u64 v = ttf::g_pixel(bed.kd(), 0, x, y);
            d.hex += hx[v >> 4];
            d.hex += hx[v & 15];
        }
    if (d.hex.empty()) d.hex = "-";
    return d;
}

class Raster : public testing::TestWithParam<std::string> {};

// Counts the edges that cross each horizontal sample line; the lines lie 16 units apart, offset by
// 8. Ranges are half-open, so a vertex shared by two edges counts once. Division truncates toward
// zero, so the start steps back one more line; for example, lo = 30 gives 8, then 24, 40, and lo =
// -20 gives -24. Both start at or below lo.
u64 max_crossings(Bed& bed, u64 f, u64 g, u64 size) {
    auto es = bed.edges(f, g, size);
    std::map<i64, u64> lines;
    for (auto& e : es) {
        i64 lo = std::min(e[1], e[3]), hi = std::max(e[1], e[3]);
        for (i64 sy = ((lo - 8) / 16) * 16 + 8 - 16; sy < hi; sy += 16)
            if (lo <= sy && sy < hi) ++lines[sy];
    }
    u64 m = 0;
    for (auto& [y, n] : lines) m = std::max(m, n);
    return m;
}

// A composite that scales or turns one of its components, at any depth.
bool has_transform(Bed& bed, u64 f, u64 g, u64 depth) {
    Kd kd = bed.kd();
    const ttf::FontRecord& r = ttf::font(kd, f);
    u64 start = ttf::loca(kd, f, g), stop = ttf::loca(kd, f, g + 1);
    // Ends at depth 4, on an empty glyph, or on a simple glyph, since a composite has a negative
    // contour count. Component records start 10 bytes into the glyph.
    if (depth > 4 || stop <= start || ttf::rs16(r.glyf + start) >= 0) return false;
    for (u64 p = r.glyf + start + 10;;) {
        u64 fl = ttf::rd16(p), comp = ttf::rd16(p + 2);
        // Any of the bits in 0xC8 counts as a transform. Returning here means the step below never
        // has to skip transform bytes.
        if (fl & 0xC8) return true;
        if (has_transform(bed, f, comp, depth + 1)) return true;
        // Skips the flags and the component index, then 4 argument bytes when bit 0 is set, or 2
        // otherwise; bit 0x20 says another record follows.
        p += 4 + ((fl & 1) ? 4 : 2);
        if (!(fl & 0x20)) return false;
    }
}

// A 16 MiB arena is used. The stride draws about twelve glyphs plus the seven letters at each
// size. Every line from the model must equal the formatted result exactly. The inked count must
// pass half, so the test fails if both sides draw nothing.
TEST_P(Raster, EqualsThePythonModelExactly) {
    Bed bed(16 << 20);
    u64 f = bed.load_file(GetParam());
    ASSERT_EQ(f, 0u);
    auto gs = sample(bed, f, ttf::glyphs(bed.kd(), f) / 12 + 1);
    for (u64 size : {7u, 16u, 33u, 64u}) {
        std::string cmd = std::string(ttfkit::PY) + " " + ttfkit::here("ttf_model.py") + " " + GetParam() + " " +
                          std::to_string(size);
        for (u64 g : gs) cmd += " " + std::to_string(g);
        auto lines = ttfkit::run_lines(cmd);
        ASSERT_EQ(lines.size(), gs.size()) << "python3-fonttools is needed";
        u64 inked = 0;
        for (size_t i = 0; i < gs.size(); ++i) {
            Drawn d = draw(bed, f, gs[i], size);
            std::ostringstream got;
            got << "R " << gs[i] << " " << size << " " << d.w << " " << d.h << " " << d.left << " " << d.top << " "
                << d.adv << " " << d.hex;
            ASSERT_EQ(got.str(), lines[i]);
            inked += d.w > 0;
        }
        EXPECT_GT(inked, gs.size() / 2);
    }
}

#ifdef HAVE_FREETYPE
// 4x4 sampling against FreeType's exact-area coverage of the unhinted
// outline: no pixel differs by more than 80 of 255, the summed difference
// of one glyph stays below 35 % of its ink (thin strokes at 12 px), and
// over all glyphs of the face below 8 %.
TEST_P(Raster, StaysCloseToFreeTypeUnhinted) {
    Bed bed(16 << 20);
    u64 f = bed.load_file(GetParam());
    ASSERT_EQ(f, 0u);
    Ft ft(bed.fonts[0]);
    auto gs = sample(bed, f, ttf::glyphs(bed.kd(), f) / 40 + 1);
    u64 compared = 0;
    i64 all_diff = 0, all_ink = 0;
    for (u64 size : {12u, 16u, 24u, 48u}) {
        FT_Set_Pixel_Sizes(ft.face, 0, static_cast<FT_UInt>(size));
        for (u64 g : gs) {
            Drawn d = draw(bed, f, g, size);
            if (FT_Load_Glyph(ft.face, static_cast<FT_UInt>(g), FT_LOAD_NO_HINTING) != 0) continue;
            // Beyond the limits (32 contours, 512 points, 128 crossings a line) the
            // glyph is drawn incomplete on purpose; scaled components are drawn unscaled.
            const FT_Outline& o = ft.face->glyph->outline;
            // Skips glyphs over the limits stated above, and composites with transforms, where
            // exact agreement is not expected.
            if (o.n_contours > 32 || o.n_points > 512 || max_crossings(bed, f, g, size) > 128) continue;
            if (has_transform(bed, f, g, 0)) continue;
            if (FT_Render_Glyph(ft.face->glyph, FT_RENDER_MODE_NORMAL) != 0) continue;
            const FT_Bitmap& b = ft.face->glyph->bitmap;
            i64 fl = ft.face->glyph->bitmap_left, ftop = ft.face->glyph->bitmap_top;
            // Builds the union of both bitmaps in a frame where y grows downward, so a bitmap's
            // top row sits at -top.
            i64 x0 = std::min<i64>(fl, d.left), y0 = std::min<i64>(-ftop, -d.top);
            i64 x1 = std::max<i64>(fl + b.width, d.left + static_cast<i64>(d.w));
            i64 y1 = std::max<i64>(-ftop + b.rows, -d.top + static_cast<i64>(d.h));
            // Both lookups return 0 outside their own bitmap, so pixels that lie in only one
            // bitmap count fully as difference.
            auto ours = [&](i64 x, i64 y) -> i64 {
                i64 bx = x - d.left, by = y + d.top;
                if (bx < 0 || by < 0 || bx >= static_cast<i64>(d.w) || by >= static_cast<i64>(d.h)) return 0;
                return static_cast<i64>(ttf::g_pixel(bed.kd(), 0, static_cast<u64>(bx), static_cast<u64>(by)));
            };
            auto theirs = [&](i64 x, i64 y) -> i64 {
                i64 bx = x - fl, by = y + ftop;
                if (bx < 0 || by < 0 || bx >= static_cast<i64>(b.width) || by >= static_cast<i64>(b.rows)) return 0;
                // pitch is FreeType's row stride in bytes.
                return b.buffer[by * b.pitch + bx];
            };
            i64 diff = 0, ink = 0, worst = 0;
            for (i64 y = y0; y < y1; ++y)
                for (i64 x = x0; x < x1; ++x) {
                    i64 dd = std::abs(ours(x, y) - theirs(x, y));
                    diff += dd;
                    worst = std::max(worst, dd);
                    ink += theirs(x, y);
                }
            // A glyph FreeType draws without ink has no ratio to test and is not counted.
            if (ink == 0) continue;
            std::string art;
            for (i64 y = y0; y < y1; ++y) {
                // v * 9 / 255 maps 0..255 onto the ten-character ramp; 255 gives index 9, '@'. The
                // picture shows our bitmap, then FreeType's, side by side.
                for (i64 x = x0; x < x1; ++x) art += " .:-=+*#%@"[ours(x, y) * 9 / 255];
                art += "   ";
                for (i64 x = x0; x < x1; ++x) art += " .:-=+*#%@"[theirs(x, y) * 9 / 255];
                art += "\n";
            }
            EXPECT_LE(worst, 80) << "glyph " << g << " size " << size << "\n" << art;
            // Integer form of diff / ink <= 35 %.
            EXPECT_LE(diff * 100, ink * 35) << "glyph " << g << " size " << size;
            all_diff += diff;
            all_ink += ink;
            ++compared;
        }
    }
    EXPECT_GT(compared, 40u);
    // The whole-face limit is 8 % of FreeType's total ink.
    EXPECT_LE(all_diff * 100, all_ink * 8);
    std::printf("compared %llu glyphs: difference %.2f %% of the ink\n", static_cast<unsigned long long>(compared),
                100.0 * static_cast<double>(all_diff) / static_cast<double>(all_ink));
}
#endif

// Five fixed faces, each named through face_name.
INSTANTIATE_TEST_SUITE_P(Fonts, Raster,
                         testing::Values("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                                         "/usr/share/fonts/truetype/dejavu/DejaVuSerif-BoldItalic.ttf",
                                         "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
                                         "/usr/share/fonts/truetype/liberation/LiberationSerif-Italic.ttf",
                                         "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf"),
                         face_name);

}  // namespace
