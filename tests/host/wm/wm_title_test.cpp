// Title text against FreeType: every glyph of a kerned title stands at the
// pixel column FreeType's advances and kerning give it, and a title too
// long for its room ends with the last glyph FreeType says fits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "kernel/gfx/ttf.hpp"
#include "tests/host/wm/wm_bed.hpp"

using wmtest::Bed;

namespace {

const char* SANS = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr u64 PX = 15;
constexpr i64 X = 100, BASE = 50;
const char* TEXT = "AVATAR To Wa Yo, Tj LT";

struct Place {
    i64 col, width;
};

// FreeType's column and bitmap width of every character (tests/host/wm/ftpen.c).
std::vector<Place> freetype(const std::string& text) {
    std::string exe = testing::TempDir() + "vesk_ftpen_" + std::to_string(getpid());
    std::string build = "cc -O1 -o " + exe + " " + std::string(VESK_SOURCE_DIR) +
                        "/tests/host/wm/ftpen.c $(pkg-config --cflags --libs freetype2)";
    std::vector<Place> out;
    if (std::system(build.c_str()) != 0) return out;
    std::string cmd = exe + " " + SANS + " " + std::to_string(PX) + " " + std::to_string(X) + " '" + text + "'";
    FILE* p = popen(cmd.c_str(), "r");
    long c = 0;
    unsigned w = 0;
    while (p != nullptr && std::fscanf(p, "%ld %u", &c, &w) == 2) out.push_back({c, static_cast<i64>(w)});
    if (p != nullptr) pclose(p);
    std::remove(exe.c_str());
    return out;
}

struct Scene {
    Bed b{400, 100};
    std::vector<u64> arena = std::vector<u64>((8u << 20) / 8);
    std::vector<u8> bytes;
    u64 font = ttf::MAX_FONTS, slot = wm::NONE;
    Scene() {
        Kd kd = b.kd();
        std::ifstream in(SANS, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
        ttf::init(kd, reinterpret_cast<u64>(arena.data()), arena.size() * 8);
        font = ttf::load_font(kd, reinterpret_cast<u64>(bytes.data()), bytes.size());
        wm::set_fonts(kd, font, PX, font, 16);
        slot = b.create(10, 10, 100, 40);
    }
    // The title painted from x on a black screen, ending at limit.
    std::vector<u32> paint(const std::string& title, i64 x, i64 limit) {
        Kd kd = b.kd();
        std::fill(b.back.begin(), b.back.end(), 0);
        wm::set_title(kd, slot, reinterpret_cast<u64>(title.c_str()));
        wm::title_text(kd, slot, font, x, BASE, 0xFFFFFF, 0, 0, 400, 100, limit);
        return b.back;
    }
};

}  // namespace

TEST(WmTitle, GlyphsStandWhereFreeTypePlacesThem) {
    std::vector<Place> ft = freetype(TEXT);
    std::string text = TEXT;
    ASSERT_EQ(ft.size(), text.size()) << "cc and libfreetype-dev are needed";
    Scene sc;
    ASSERT_LT(sc.font, ttf::MAX_FONTS);
    // Kerning moves glyphs: the A before V stands closer than the A before R.
    ASSERT_EQ(text.substr(0, 2) + text.substr(4, 2), "AVAR");
    ASSERT_LT(ft[1].col - ft[0].col, ft[5].col - ft[4].col);
    std::vector<u32> whole = sc.paint(text, X, 1000);
    // The same glyphs one by one, each at FreeType's column.
    std::vector<u32> single(whole.size(), 0);
    for (u64 i = 0; i < text.size(); ++i) {
        std::string one(1, text[i]);
        sc.b.back = single;
        Kd kd = sc.b.kd();
        wm::set_title(kd, sc.slot, reinterpret_cast<u64>(one.c_str()));
        wm::title_text(kd, sc.slot, sc.font, ft[i].col, BASE, 0xFFFFFF, 0, 0, 400, 100, 1000);
        single = sc.b.back;
    }
    u64 off = 0;
    for (u64 i = 0; i < whole.size(); ++i) off += whole[i] != single[i];
    EXPECT_EQ(off, 0u);
}

TEST(WmTitle, FitsWhatFreeTypeSaysFits) {
    std::vector<Place> ft = freetype(TEXT);
    std::string text = TEXT;
    ASSERT_EQ(ft.size(), text.size()) << "cc and libfreetype-dev are needed";
    Scene sc;
    u64 tried = 0;
    for (const Place& at : ft) {
        // A room ending 2 pixels past a glyph's right edge; only rooms no
        // glyph comes within 2 pixels of are taken, so a pixel of rounding
        // on either side decides nothing.
        i64 room = at.col + at.width + 2;
        u64 n = 0;
        while (n < ft.size() && ft[n].col + ft[n].width <= room) ++n;
        bool clear = true;
        for (u64 i = 0; i <= n && i < ft.size(); ++i)
            if (ft[i].col + ft[i].width > room - 2 && ft[i].col + ft[i].width < room + 2) clear = false;
        if (!clear || n == 0 || n == ft.size()) continue;
        std::vector<u32> cut = sc.paint(text, X, room + 4);
        EXPECT_EQ(cut, sc.paint(text.substr(0, n), X, 1000)) << "room " << room << ": " << n << " glyphs";
        if (ft[n].width > 0) EXPECT_NE(cut, sc.paint(text.substr(0, n + 1), X, 1000)) << "room " << room;
        ++tried;
    }
    EXPECT_GE(tried, 5u);
}
