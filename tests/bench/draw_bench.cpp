// Glyphs rasterised per second by our TrueType rasteriser beside FreeType's
// unhinted rendering of the same glyphs, and vector fills per second beside
// FreeType's outline rasteriser filling the same flattened outlines: the
// figures and the ratio ours/FreeType. FreeType computes exact area coverage
// with an active-edge scan; ours samples 4x4 and tests every edge per line.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "kernel/gfx/ttf.hpp"
#include "kernel/lib/vektor.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

// Best of five runs of about 0.2 s each, in calls per second.
double per_second(const std::function<void()>& call) {
    using clock = std::chrono::steady_clock;
    // One untimed call first, so first-use costs such as cold caches fall outside the timed runs.
    call();
    double best = 0;
    for (int run = 0; run < 5; ++run) {
        u64 calls = 0;
        auto t0 = clock::now();
        double secs = 0;
        do {
            call();
            ++calls;
            secs = std::chrono::duration<double>(clock::now() - t0).count();
        } while (secs < 0.2);
        // Each run's rate is calls divided by its own elapsed time, and only the fastest of the
        // five is kept, so a run slowed by other load does not lower the figure.
        best = std::max(best, static_cast<double>(calls) / secs);
    }
    return best;
}

void row(const char* what, u64 items, double ours, double theirs) {
    // per_second counts calls, and each call handles `items` units, so both rates are multiplied
    // by `items`; the ratio needs no scaling because the factor cancels.
    std::printf("%-34s ours %10.0f/s  FreeType %10.0f/s  ratio %.2f\n", what, ours * items, theirs * items,
                ours / theirs);
}

void glyphs(const char* path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file into memory; a missing or unreadable font leaves the vector empty, and
    // that font is then skipped without output.
    std::vector<u8> font((std::istreambuf_iterator<char>(in)), {});
    if (font.empty()) return;
    fake::Kdata k;
    // 4 << 17 u64 words is 524288 words; ttf::init takes the size in bytes, hence the factor 8 (4
    // MiB).
    std::vector<u64> arena(4 << 17);
    ttf::init(k.kd(), reinterpret_cast<u64>(arena.data()), arena.size() * 8);
    u64 f = ttf::load_font(k.kd(), reinterpret_cast<u64>(font.data()), font.size());
    FT_Library lib;
    FT_Face face;
    FT_Init_FreeType(&lib);
    FT_New_Memory_Face(lib, font.data(), static_cast<FT_Long>(font.size()), 0, &face);
    std::vector<u64> gs;
    // Code points 0x21 to 0x7E, the 94 printable ASCII characters without space; ours maps them to
    // glyph indices and FreeType is handed the same indices.
    for (u64 cp = 0x21; cp < 0x7F; ++cp) gs.push_back(ttf::glyph_of(k.kd(), f, cp));
    for (u64 size : {12u, 16u, 32u, 64u}) {
        FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(size));
        double ours = per_second([&] {
            for (u64 g : gs) {
                ttf::state(k.kd()).mark = ttf::FIXED;  // the bitmap storage, reused
                ttf::rasterize(k.kd(), f, g, size, 0);
            }
        });
        double theirs = per_second([&] {
            // Unhinted loading with rendering makes FreeType produce a bitmap from the raw
            // outline, the same work ours does.
            for (u64 g : gs) FT_Load_Glyph(face, static_cast<FT_UInt>(g), FT_LOAD_NO_HINTING | FT_LOAD_RENDER);
        });
        char what[96];
        // Only the file name after the last '/' is printed; with no '/', rfind gives npos, npos +
        // 1 wraps to 0 and the whole path is printed.
        std::snprintf(what, sizeof what, "glyphs %s %llu px", path + std::string(path).rfind('/') + 1,
                      static_cast<unsigned long long>(size));
        row(what, gs.size(), ours, theirs);
    }
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
}

// The current path's points as one FreeType outline of straight segments.
void fills() {
    FT_Library lib;
    FT_Init_FreeType(&lib);
    struct Shape {
        const char* name;
        std::function<void()> build;
    } shapes[] = {
        {"fill ellipse 200x120 px", [] { vektor::ellipse(6400 + 100, 3840 + 100, 6400, 3840); }},
        {"fill rounded rect 240x160 px", [] { vektor::rundeck(10, 10, 240 * 64, 160 * 64, 20 * 64); }},
        {"fill circle 32 px", [] { vektor::kreis(1100, 1100, 1024); }},
    };
    for (auto& sh : shapes) {
        vektor::path_new();
        sh.build();
        // The points the shape's build call left in the current path become the outline, one point
        // each, all tagged on-curve so every edge is a straight segment.
        u64 n = vektor::path_points();
        std::vector<FT_Vector> pts(n);
        std::vector<char> tags(n, FT_CURVE_TAG_ON);
        // y is negated because FreeType's y axis grows upward.
        for (u64 i = 0; i < n; ++i) pts[i] = {vektor::point_x(i), -vektor::point_y(i)};
        short end = static_cast<short>(n - 1);
        FT_Outline o{};
        o.n_contours = 1;
        o.n_points = static_cast<short>(n);
        o.points = pts.data();
        o.tags = tags.data();
        o.contours = &end;
        std::vector<u8> buf(256 * 256);
        FT_Bitmap bm{};
        bm.rows = 256;
        bm.width = 256;
        bm.pitch = 256;
        bm.buffer = buf.data();
        bm.num_grays = 256;
        bm.pixel_mode = FT_PIXEL_MODE_GRAY;
        // Shifting up by 256 px (256 * 64 in 26.6 units) moves the negated points from roughly
        // -256..0 px into the 256x256 bitmap.
        FT_Outline_Translate(&o, 0, 256 * 64);
        // The current path still holds the shape built above, so each call rasterises the same
        // outline again.
        double ours = per_second([&] { vektor::rastern(0); });
        double theirs = per_second([&] { FT_Outline_Get_Bitmap(lib, &o, &bm); });
        row(sh.name, 1, ours, theirs);
    }
    FT_Done_FreeType(lib);
}

}  // namespace

int main() {
    glyphs("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    glyphs("/usr/share/fonts/truetype/liberation/LiberationSerif-Regular.ttf");
    // Fills run after both fonts, whether or not either font was found.
    fills();
    return 0;
}
