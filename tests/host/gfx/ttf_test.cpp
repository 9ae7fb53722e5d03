// The font reader's, outline builder's, rasteriser's and glyph cache's edge
// cases on small fonts that fontTools builds (tests/host/gfx/ttf_fixture.py),
// on damaged copies of a real font, and under two host threads.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "tests/host/gfx/ttf_testkit.hpp"

namespace {

using ttfkit::Bed;

const char* SANS = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
enum : u64 { NOTDEF, SQ, CIRC, N1, N2, N3, N4, N5, N6, SCALED, BIG, MANY, FAN1, FAN2, FAN3, FAN4 };

const std::vector<u8>& probe() {
    static std::vector<u8> bytes = [] {
        std::string path = "/tmp/vesk_ttf_probe_" + std::to_string(getpid()) + ".ttf";
        std::string cmd = std::string(ttfkit::PY) + " " + ttfkit::here("ttf_fixture.py") + " " + path;
        EXPECT_EQ(std::system(cmd.c_str()), 0) << "python3-fonttools is needed";
        auto b = ttfkit::read_file(path);
        std::remove(path.c_str());
        return b;
    }();
    return bytes;
}

// Position of the table record with this tag in a font's directory.
u64 record_of(const std::vector<u8>& f, const char* tag) {
    u64 n = (u64(f[4]) << 8) | f[5];
    for (u64 i = 0; i < n; ++i)
        if (std::memcmp(&f[12 + 16 * i], tag, 4) == 0) return 12 + 16 * i;
    return 0;
}
void put32(std::vector<u8>& f, u64 at, u64 v) {
    for (int i = 0; i < 4; ++i) f[at + i] = static_cast<u8>(v >> (24 - 8 * i));
}
void put16(std::vector<u8>& f, u64 at, u64 v) {
    f[at] = static_cast<u8>(v >> 8);
    f[at + 1] = static_cast<u8>(v);
}
u64 get32(const std::vector<u8>& f, u64 at) {
    return (u64(f[at]) << 24) | (u64(f[at + 1]) << 16) | (u64(f[at + 2]) << 8) | f[at + 3];
}

TEST(TtfLoad, RefusesWhatIsNotAUsableFont) {
    Bed bed;
    auto good = probe();
    ASSERT_FALSE(good.empty());
    auto with = [&](auto change) {
        auto f = good;
        change(f);
        return bed.load(f);
    };
    EXPECT_EQ(with([](auto& f) { f[0] = 2; }), 4u);
    EXPECT_EQ(with([](auto& f) { std::memcpy(f.data(), "true", 4); }), 0u);  // Apple's tag is accepted
    EXPECT_EQ(with([](auto& f) { put16(f, 4, 0); }), 4u);
    EXPECT_EQ(with([](auto& f) { put16(f, 4, 65); }), 4u);
    EXPECT_EQ(with([](auto& f) { f.resize(11); }), 4u);
    // A table whose offset is not below the byte count is absent.
    EXPECT_EQ(with([](auto& f) { put32(f, record_of(f, "glyf") + 8, f.size()); }), 4u);
    EXPECT_EQ(with([](auto& f) { put16(f, get32(f, record_of(f, "head") + 8) + 18, 0); }), 4u);
    EXPECT_EQ(with([](auto& f) { std::memcpy(&f[record_of(f, "cmap")], "cmaX", 4); }), 4u);
    EXPECT_EQ(ttf::fonts(bed.kd()), 1u);
    EXPECT_EQ(bed.load(good), 1u);
    EXPECT_EQ(bed.load(good), 2u);
    EXPECT_EQ(bed.load(good), 3u);
    EXPECT_EQ(bed.load(good), 4u);  // a fifth font
    EXPECT_EQ(ttf::fonts(bed.kd()), 4u);
    fake::Kdata cold;
    EXPECT_EQ(ttf::load_font(cold.kd(), reinterpret_cast<u64>(good.data()), good.size()), 4u);  // not ready
    EXPECT_FALSE(ttf::init(cold.kd(), 0, 1 << 20));
    EXPECT_FALSE(ttf::init(cold.kd(), bed.a(), ttf::ARENA_MIN - 1));
    EXPECT_FALSE(ttf::ready(cold.kd()));
}

TEST(TtfLoad, ALaterHeadRecordWins) {
    Bed bed;
    auto f = probe();
    // Turn the name record (after head in tag order) into a second head with another upm.
    u64 head = get32(f, record_of(f, "head") + 8), copy = f.size();
    f.insert(f.end(), f.begin() + static_cast<long>(head), f.begin() + static_cast<long>(head) + 54);
    put16(f, copy + 18, 2048);
    u64 name = record_of(f, "name");
    std::memcpy(&f[name], "head", 4);
    put32(f, name + 8, copy);
    ASSERT_EQ(bed.load(f), 0u);
    EXPECT_EQ(ttf::upm(bed.kd(), 0), 2048u);
    EXPECT_EQ(ttf::upm(bed.kd(), 1), 0u);
}

TEST(TtfReader, MetricsKerningAndWidths) {
    Bed bed;
    ASSERT_EQ(bed.load(probe()), 0u);
    Kd kd = bed.kd();
    EXPECT_EQ(ttf::scale_of(kd, 0, 16), 1024u);  // 26.6 equals font units at 16 px
    EXPECT_EQ(ttf::ascent(kd, 0, 16), 12);
    EXPECT_EQ(ttf::descent(kd, 0, 16), 3);
    EXPECT_EQ(ttf::line_height(kd, 0, 16), 18);
    EXPECT_EQ(ttf::line_height(kd, 0, 1), 2);
    EXPECT_EQ(ttf::f26(-1, 1), -1);  // arithmetic shift: towards minus infinity
    u64 a = ttf::glyph_of(kd, 0, 'A'), b = ttf::glyph_of(kd, 0, 'B');
    EXPECT_EQ(a, SQ);
    EXPECT_EQ(ttf::kern26(kd, 0, a, a, 16), -50);
    EXPECT_EQ(ttf::kern26(kd, 0, b, a, 16), 30);
    EXPECT_EQ(ttf::kern26(kd, 0, a, b, 16), 0);
    EXPECT_EQ(ttf::kern26(kd, 0, 0, a, 16), 0);
    EXPECT_EQ(ttf::kern26(kd, 1, a, a, 16), 0);
    EXPECT_EQ(ttf::advance26(kd, 0, a, 16), 600);
    EXPECT_EQ(ttf::advance_units(kd, 0, 5000), 600u);  // past numberOfHMetrics: the last entry
    EXPECT_EQ(ttf::text_width26(kd, 0, reinterpret_cast<u64>("AAA"), 3, 16), 3 * 600 - 2 * 50);
    EXPECT_EQ(ttf::text_width26(kd, 0, reinterpret_cast<u64>("BA"), 2, 16), 2 * 600 + 30);
    // One UTF-8 character, or two Latin-1 ones (both unmapped: glyph 0 twice).
    EXPECT_EQ(ttf::text_width26(kd, 0, reinterpret_cast<u64>("\xC3\xA9"), 2, 16), 600);
    EXPECT_EQ(ttf::text_width26_bytes(kd, 0, reinterpret_cast<u64>("\xC3\xA9"), 2, 16), 1200);
    EXPECT_EQ(ttf::glyphs(kd, 1), 0u);
    EXPECT_EQ(ttf::glyph_of(kd, 1, 'A'), 0u);
}

TEST(TtfReader, CmapChoiceAndFormat12Fallback) {
    Bed bed;
    auto f = probe();
    // Behind the font: a cmap of three format-4 subtables and a format-12 one.
    auto seg4 = [](u64 cp, u64 g) {
        std::vector<u8> s(16 + 4 * 4, 0);
        put16(s, 0, 4);
        put16(s, 2, s.size());
        put16(s, 6, 4);                   // two segments: cp, then 0xFFFF
        put16(s, 14, cp), put16(s, 16, 0xFFFF);
        put16(s, 20, cp), put16(s, 22, 0xFFFF);
        put16(s, 24, wrap_sub<u64>(g, cp) & 0xFFFF), put16(s, 26, 1);
        return s;
    };
    std::vector<u8> cmap(4 + 8 * 4, 0);
    put16(cmap, 2, 4);
    auto add = [&](u64 i, u64 plat, u64 enc, std::vector<u8> sub) {
        put16(cmap, 4 + 8 * i, plat), put16(cmap, 6 + 8 * i, enc), put32(cmap, 8 + 8 * i, cmap.size());
        cmap.insert(cmap.end(), sub.begin(), sub.end());
    };
    add(0, 1, 0, seg4('Q', CIRC));   // first of the format, not preferred
    add(1, 3, 1, seg4('Q', N1));     // preferred
    add(2, 0, 3, seg4('Q', N2));     // preferred, later: wins
    std::vector<u8> g12(28, 0);
    put16(g12, 0, 12), put32(g12, 12, 1), put32(g12, 16, 0x1F000), put32(g12, 20, 0x1F0FF), put32(g12, 24, BIG);
    add(3, 3, 10, g12);
    u64 at = f.size();
    f.insert(f.end(), cmap.begin(), cmap.end());
    ASSERT_EQ(bed.load(f), 0u);
    u64 base = reinterpret_cast<u64>(bed.fonts[0].data()), end = base + bed.fonts[0].size();
    u64 c4 = ttf::cmap4_of(base + at, end), c12 = ttf::cmap12_of(base + at, end);
    EXPECT_EQ(ttf::glyph4(c4, end, 'Q'), N2);
    EXPECT_EQ(ttf::glyph12(c12, end, 0x1F005), BIG + 5);
    EXPECT_EQ(ttf::glyph12(c12, end, 0x1F100), 0u);
    EXPECT_EQ(ttf::glyph4(c4, end, 0x1F005), 0u);  // above U+FFFF
    // Without a preferred format-4 subtable the first one stands.
    put16(bed.fonts[0], at + 12, 1), put16(bed.fonts[0], at + 20, 7);
    EXPECT_EQ(ttf::glyph4(ttf::cmap4_of(base + at, end), end, 'Q'), CIRC);
    // The font's own cmap: format 12 first, format 4 when format 12 gives 0.
    Kd kd = bed.kd();
    EXPECT_TRUE(ttf::has_cmap12(kd, 0));
    EXPECT_EQ(ttf::glyph_of(kd, 0, 0x1F600), CIRC);
    ttf::font(kd, 0).cmap4 = c4;
    ttf::font(kd, 0).cmap12 = c12;
    EXPECT_EQ(ttf::glyph_of(kd, 0, 0x1F001), BIG + 1);
    EXPECT_EQ(ttf::glyph_of(kd, 0, 'Q'), N2);
    ttf::font(kd, 0).cmap12 = 0;
    EXPECT_EQ(ttf::glyph_of(kd, 0, 0x1F001), 0u);
}

TEST(TtfOutline, SquaresCirclesCompositesAndLimits) {
    Bed bed;
    ASSERT_EQ(bed.load(probe()), 0u);
    u64 sz = 16;  // font units are 26.6 units here
    auto sq = bed.edges(0, SQ, sz);
    ASSERT_EQ(sq.size(), 2u);  // the two vertical sides
    for (auto& e : sq) EXPECT_EQ(e[0], e[2]);
    // Four off-curve points: four curves from implied midpoint to midpoint, no closing line.
    auto circ = bed.edges(0, CIRC, sz);
    u64 pieces = ttf::quad_steps(128, 128, 0, 256, 128, 384);
    EXPECT_EQ(circ.size(), 4 * pieces);
    EXPECT_EQ(circ.front()[0], 128);
    EXPECT_EQ(circ.front()[1], 128);
    EXPECT_EQ(circ.back()[2], 128);
    EXPECT_EQ(circ.back()[3], 128);
    // Components are moved, never scaled.
    auto scaled = bed.edges(0, SCALED, sz);
    auto moved = bed.edges(0, SQ, sz, 100, 0);
    EXPECT_EQ(scaled, moved);
    EXPECT_EQ(moved[0][0], sq[0][0] + 100);
    // Four levels of nesting are drawn, five are not.
    EXPECT_EQ(bed.edges(0, N4, sz), bed.edges(0, SQ, sz, 40, 0));
    EXPECT_TRUE(bed.edges(0, N5, sz).empty());
    // Too many contours or points: refused, drawn empty with the advance.
    EXPECT_TRUE(bed.edges(0, BIG, sz).empty());
    EXPECT_TRUE(bed.edges(0, MANY, sz).empty());
    EXPECT_TRUE(bed.edges(0, FAN4 + 1, sz).empty());  // past numGlyphs
    EXPECT_EQ(ttf::quad_steps(0, 0, 64, 0, 128, 0), 2u);
    EXPECT_EQ(ttf::quad_steps(0, 0, 64 * 200, 0, 0, 0), 32u);
}

// 64 x 64 x 64 x 64 squares: without a bound on the components followed this
// would run for hours under the cache lock.
TEST(TtfOutline, FannedCompositesEndAtTheComponentBudget) {
    Bed bed;
    ASSERT_EQ(bed.load(probe()), 0u);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(bed.edges(0, FAN4, 16).size(), ttf::MAX_EDGES);
    EXPECT_EQ(bed.edges(0, FAN1, 16).size(), 128u);  // within the budget: every copy
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
}

TEST(TtfOutline, TheEdgeListStopsAtItsCapacity) {
    Bed bed;
    u64 a = bed.a();
    ttf::edge_reset(a);
    for (i64 i = 0; i < 2000; ++i) ttf::edge_add(a, i, 0, i, 1);
    ttf::edge_add(a, 0, 5, 9, 5);
    EXPECT_EQ(ttf::edge_count(a), ttf::MAX_EDGES);
    EXPECT_EQ(ttf::ex0(a, ttf::MAX_EDGES - 1), 1535);
}

u64 raster(Bed& bed, u64 f, u64 g, u64 size) { return ttf::rasterize(bed.kd(), f, g, size, 7); }

TEST(TtfRaster, CoverageOfSimpleShapes) {
    Bed bed;
    ASSERT_EQ(bed.load(probe()), 0u);
    Kd kd = bed.kd();
    u64 a = bed.a();
    // A 512-unit square at 16 px is 8 x 8 full pixels.
    ASSERT_EQ(raster(bed, 0, SQ, 16), 7u);
    EXPECT_EQ(ttf::g_w(kd, 7), 8u);
    EXPECT_EQ(ttf::g_h(kd, 7), 8u);
    EXPECT_EQ(ttf::g_top(kd, 7), 8);
    EXPECT_EQ(ttf::g_pixel(kd, 7, 3, 3), 255u);
    EXPECT_EQ(ttf::rastered(kd), 1u);
    // Spans at the sample level.
    for (u64 c = 0; c < 4; ++c) kstate::set(a + ttf::arena_at::ROW, c * 8, 0);
    ttf::span(a, 32, 64 + 64, 0, 4);  // right half of pixel 0, all of pixel 1
    ttf::span(a, 128, 128 + 16, 0, 4); // the first sample column of pixel 2
    EXPECT_EQ(kstate::get(a + ttf::arena_at::ROW, 0), 2u);
    EXPECT_EQ(kstate::get(a + ttf::arena_at::ROW, 8), 4u);
    EXPECT_EQ(kstate::get(a + ttf::arena_at::ROW, 16), 1u);
    ttf::span(a, -1000, 1000, 0, 4);   // clamped to the box
    EXPECT_EQ(kstate::get(a + ttf::arena_at::ROW, 24), 4u);
    // Crossings: kept sorted, equal x in order of arrival, at most 128.
    u64 n = 0;
    for (i64 i = 0; i < 200; ++i) n = ttf::cross_add(a, n, 1000 - i, i % 2 ? 1 : -1);
    EXPECT_EQ(n, 128u);
    EXPECT_EQ(static_cast<i64>(kstate::get(a + ttf::arena_at::CROSS, 0)), 1000 - 127);
    n = ttf::cross_add(a, 0, 5, 1);
    n = ttf::cross_add(a, n, 5, -1);
    EXPECT_EQ(static_cast<i64>(kstate::get(a + ttf::arena_at::CROSS, 8)), 1);
    EXPECT_EQ(static_cast<i64>(kstate::get(a + ttf::arena_at::CROSS, 24)), -1);
}

TEST(TtfRaster, EmptyAndOversizedGlyphsKeepTheirAdvance) {
    Bed bed;
    ASSERT_EQ(bed.load(probe()), 0u);
    Kd kd = bed.kd();
    for (u64 g : {u64(BIG), u64(MANY)}) {
        ASSERT_EQ(raster(bed, 0, g, 16), 7u);
        EXPECT_EQ(ttf::g_w(kd, 7), 0u);
        EXPECT_EQ(ttf::g_data(kd, 7), 0u);
        EXPECT_EQ(ttf::g_adv(kd, 7), 600);
    }
    // The square at 200 px is 100 px; the scaled composite is still 100 px
    // high, and 101 wide because its offset puts it half a pixel off.
    ASSERT_EQ(raster(bed, 0, SCALED, 200), 7u);
    EXPECT_EQ(ttf::g_h(kd, 7), 100u);
    EXPECT_EQ(ttf::g_w(kd, 7), 101u);
    EXPECT_EQ(ttf::rastered(kd), 1u);
}

// ---- the cache ----

TEST(TtfCache, HitsMissesSlotsAndLimits) {
    Bed bed;
    ASSERT_EQ(bed.load_file(SANS), 0u);
    Kd kd = bed.kd();
    u64 s = ttf::glyph(kd, 0, 'A', 16);
    ASSERT_LT(s, 512u);
    EXPECT_EQ(ttf::misses(kd), 1u);
    EXPECT_EQ(ttf::glyph(kd, 0, 'A', 16), s);
    EXPECT_EQ(ttf::hits(kd), 1u);
    EXPECT_EQ(ttf::misses(kd), 1u);
    EXPECT_EQ(ttf::g_uses(kd, s), 1u);
    u64 sp = ttf::glyph(kd, 0, ' ', 16);
    EXPECT_LT(sp, 512u);
    EXPECT_EQ(ttf::g_w(kd, sp) + ttf::g_h(kd, sp) + ttf::g_data(kd, sp), 0u);
    EXPECT_GT(ttf::g_adv(kd, sp), 0);
    EXPECT_LT(ttf::glyph(kd, 0, 'A', 200), 512u);
    EXPECT_EQ(ttf::glyph(kd, 0, 'A', 201), 512u);
    EXPECT_EQ(ttf::glyph(kd, 0, 'A', 0), 512u);
    EXPECT_EQ(ttf::glyph(kd, 1, 'A', 16), 512u);
    EXPECT_EQ(ttf::g_pixel(kd, s, ttf::g_w(kd, s), 0), 0u);
    EXPECT_EQ(ttf::g_pixel(kd, 512, 0, 0), 0u);
    EXPECT_EQ(ttf::g_adv(kd, 512), 0);
    // Two code points of one glyph hold two slots; a code point without a glyph draws glyph 0.
    u64 k1 = ttf::glyph(kd, 0, 0x212B, 16), k2 = ttf::glyph(kd, 0, 0xC5, 16);
    EXPECT_NE(k1, k2);
    EXPECT_EQ(ttf::glyph_of(kd, 0, 0x4E00), 0u);
    EXPECT_LT(ttf::glyph(kd, 0, 0x4E00, 16), 512u);
    u64 used = ttf::cache_used(kd);
    EXPECT_EQ(used, 6u);
    ttf::cache_clear(kd);
    EXPECT_EQ(ttf::cache_used(kd), 0u);
    EXPECT_EQ(ttf::used_bytes(kd), 0u);
    u64 m = ttf::misses(kd);
    ttf::glyph(kd, 0, 'A', 16);
    EXPECT_EQ(ttf::misses(kd), m + 1);
    EXPECT_EQ(ttf::tafel_word(), 0u);
}

TEST(TtfCache, AFullTableAndAFullStorageAnswer512) {
    Bed bed;
    ASSERT_EQ(bed.load_file(SANS), 0u);
    Kd kd = bed.kd();
    for (u64 cp = 0x10000; cp < 0x10000 + 512; ++cp) ASSERT_LT(ttf::glyph(kd, 0, cp, 8), 512u);
    EXPECT_EQ(ttf::glyph(kd, 0, 'Z', 8), 512u);
    EXPECT_EQ(ttf::cache_used(kd), 512u);
    u64 h = ttf::hits(kd);
    for (u64 cp = 0x10000; cp < 0x10000 + 512; ++cp) ASSERT_LT(ttf::glyph(kd, 0, cp, 8), 512u);
    EXPECT_EQ(ttf::hits(kd), h + 512);

    Bed small(ttf::ARENA_MIN);
    ASSERT_EQ(small.load_file(SANS), 0u);
    Kd k2 = small.kd();
    u64 cp = 'A', last = 0;
    while (ttf::used_bytes(k2) + 8 < ttf::ARENA_MIN - ttf::FIXED && cp < 0x250) {
        last = ttf::glyph(k2, 0, cp++, 200);
        if (last == 512) break;
    }
    ASSERT_EQ(last, 512u);
    u64 used = ttf::cache_used(k2), bytes = ttf::used_bytes(k2), m = ttf::misses(k2);
    EXPECT_EQ(ttf::glyph(k2, 0, cp - 1, 200), 512u);  // tried again, failed again
    EXPECT_EQ(ttf::cache_used(k2), used);
    EXPECT_EQ(ttf::used_bytes(k2), bytes);
    EXPECT_EQ(ttf::misses(k2), m + 1);
    EXPECT_LT(ttf::glyph(k2, 0, ' ', 200), 512u);  // no bitmap needed
}

TEST(TtfCache, TheLockPassesTheHolderAndGivesUpWithoutTouchingTheTables) {
    Bed bed;
    ASSERT_EQ(bed.load_file(SANS), 0u);
    Kd kd = bed.kd();
    EXPECT_EQ(ttf::tafel_an(2), 1u);
    EXPECT_EQ(ttf::tafel_an(2), 0u);  // the holder again: served, not waiting
    u64 s = ttf::glyph_on(kd, 2, 0, 'A', 16);
    EXPECT_LT(s, 512u);
    EXPECT_EQ(ttf::tafel_word(), 3u);  // still held by CPU 2
    // Another CPU gives up after the spin limit and leaves the tables alone.
    ttf::set_spin_limit(1000);
    u64 lost = ttf::tafel_verloren(), used = ttf::cache_used(kd);
    EXPECT_EQ(ttf::glyph_on(kd, 1, 0, 'B', 16), 512u);
    EXPECT_EQ(ttf::glyph_on(kd, 1, 0, 'A', 16), 512u);
    EXPECT_EQ(ttf::tafel_verloren(), lost + 2);
    EXPECT_EQ(ttf::cache_used(kd), used);
    ttf::cache_clear(kd);  // cpu::here is 0 on the host: not the holder
    EXPECT_EQ(ttf::cache_used(kd), used);
    EXPECT_EQ(ttf::tafel_word(), 3u);
    ttf::board_clear(1);
    ttf::set_spin_limit(ttf::SPIN_GIVE_UP);
    EXPECT_EQ(ttf::glyph_on(kd, 1, 0, 'B', 16) < 512u, true);
    EXPECT_EQ(ttf::tafel_word(), 0u);
}

TEST(TtfCache, TwoThreadsNeverSeeATornGlyph) {
    Bed bed(8 << 20), ref(8 << 20);
    ASSERT_EQ(bed.load_file(SANS), 0u);
    ASSERT_EQ(ref.load_file(SANS), 0u);
    // The reference bitmaps, drawn alone.
    std::map<std::pair<u64, u64>, std::vector<u8>> want;
    auto pixels = [](Kd kd, u64 s) {
        std::vector<u8> v{static_cast<u8>(ttf::g_w(kd, s)), static_cast<u8>(ttf::g_h(kd, s)),
                          static_cast<u8>(ttf::g_top(kd, s))};
        for (u64 y = 0; y < ttf::g_h(kd, s); ++y)
            for (u64 x = 0; x < ttf::g_w(kd, s); ++x) v.push_back(static_cast<u8>(ttf::g_pixel(kd, s, x, y)));
        return v;
    };
    for (u64 cp = 'A'; cp <= 'z'; ++cp)
        for (u64 size : {11u, 19u, 30u}) want[{cp, size}] = pixels(ref.kd(), ttf::glyph(ref.kd(), 0, cp, size));
    std::atomic<u64> bad{0}, done{0};
    for (int pass = 0; pass < 6; ++pass) {
        ttf::cache_clear(bed.kd());
        auto body = [&](u64 cpu) {
            for (int round = 0; round < 3; ++round)
                for (u64 cp = 'A'; cp <= 'z'; ++cp)
                    for (u64 size : {11u, 19u, 30u}) {
                        u64 c = cpu ? 'A' + 'z' - cp : cp;
                        u64 s = ttf::glyph_on(bed.kd(), cpu, 0, c, size);
                        if (s >= 512 || pixels(bed.kd(), s) != want[{c, size}]) ++bad;
                        ++done;
                    }
        };
        std::thread t0(body, 0), t1(body, 1);
        t0.join();
        t1.join();
    }
    EXPECT_EQ(bad.load(), 0u);
    EXPECT_EQ(done.load(), 6u * 2 * 3 * 58 * 3);
    EXPECT_EQ(ttf::tafel_word(), 0u);
    EXPECT_EQ(ttf::hits(bed.kd()) + ttf::misses(bed.kd()), done.load());
}

TEST(TtfCache, SelfTestOnARealFont) {
    Bed bed;
    fake::Kdata cold;
    EXPECT_EQ(ttf::selftest(cold.kd(), 0), 0u);
    ASSERT_EQ(bed.load_file(SANS), 0u);
    EXPECT_EQ(ttf::selftest(bed.kd(), 0), ttf::selftest_max());
    EXPECT_EQ(ttf::selftest(bed.kd(), 1), 0u);
}

// ---- damaged fonts ----

// The font's last byte is the last byte before an unmapped page, so any read
// past the font ends the test.
struct Fenced {
    u8* base = nullptr;
    u64 span = 0;
    u8* data = nullptr;
    Fenced(const std::vector<u8>& src, u64 n) {
        u64 page = 4096, body = (n + page - 1) / page * page;
        span = body + page;
        base = static_cast<u8*>(mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(base + body, page, PROT_NONE);
        data = base + body - n;
        std::memcpy(data, src.data(), n);
    }
    ~Fenced() { munmap(base, span); }
};

TEST(TtfDamaged, CutFontsAreNeverReadPastTheirEnd) {
    auto full = ttfkit::read_file(SANS);
    ASSERT_GT(full.size(), 100000u);
    u64 loaded = 0;
    for (u64 n : {u64(12), u64(100), u64(400), u64(5000), full.size() / 3, full.size() / 2, full.size() - 7,
                  full.size() - 1}) {
        Fenced fen(full, n);
        Bed bed;
        u64 f = ttf::load_font(bed.kd(), reinterpret_cast<u64>(fen.data), n);
        if (f == 4) continue;
        ++loaded;
        Kd kd = bed.kd();
        for (u64 cp = 0; cp < 0x3000; cp += 7) ttf::glyph_of(kd, f, cp);
        ttf::glyph_of(kd, f, 0x1F600);
        for (u64 g = 0; g < ttf::glyphs(kd, f) + 2; g += 3) {
            ttf::advance_units(kd, f, g);
            ttf::kern26(kd, f, g, g + 1, 12);
            if (g % 30 == 0) ttf::rasterize(kd, f, g, 12, 1);
        }
        ttf::text_width26(kd, f, reinterpret_cast<u64>("Wave To"), 7, 20);
    }
    EXPECT_GE(loaded, 2u);
}

TEST(TtfDamaged, HostileCountsAndOffsetsAreRefused) {
    Bed bed;
    auto f = probe();
    u64 cmap = get32(f, record_of(f, "cmap") + 8);
    // A subtable offset near 2^32 and a loca entry far past the font.
    put32(f, cmap + 8, 0xFFFFFFF0);
    u64 loca = get32(f, record_of(f, "loca") + 8);
    u64 head = get32(f, record_of(f, "head") + 8);
    if (f[head + 51] == 0) put16(f, loca + 2 * SQ + 2, 0xFFFF);
    else put32(f, loca + 4 * SQ + 4, 0x7FFFFFF0);
    u64 kern = get32(f, record_of(f, "kern") + 8);
    put16(f, kern + 10, 0xFFFF);  // more pairs than the table holds
    Fenced fen(f, f.size());
    u64 n = ttf::load_font(bed.kd(), reinterpret_cast<u64>(fen.data), f.size());
    ASSERT_EQ(n, 0u);
    EXPECT_EQ(ttf::font(bed.kd(), 0).kern_count, 0u);
    EXPECT_EQ(ttf::glyph_of(bed.kd(), 0, 'B'), CIRC);
    EXPECT_TRUE(bed.edges(0, SQ, 16).empty());
    EXPECT_LT(ttf::glyph(bed.kd(), 0, 'A', 16), 512u);
}

}  // namespace
