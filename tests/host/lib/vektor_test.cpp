// The vector library: its edge cases, fills against an independent Python
// model (exact, tests/host/lib/vektor_model.py) and against Pillow's drawing
// of the ideal shapes (tolerant).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/lib/vektor.hpp"

namespace {

// The library keeps its path, clips, gradient, cache and stroke style between calls. Each test and
// script therefore starts from these defaults: stroke width 64, end and corner styles 0.
void fresh() {
    vektor::path_new();
    vektor::clip_off();
    vektor::clip_path_off();
    vektor::gradient_off();
    vektor::cache_leeren();
    vektor::stroke_width(64);
    vektor::stroke_end(0);
    vektor::stroke_corner(0);
}

// VESK_SOURCE_DIR comes from the build and locates the Python model next to this file.
std::string here(const char* f) { return std::string(VESK_SOURCE_DIR) + "/tests/host/lib/" + f; }

// The input goes in through a file named after the process id and stdin redirection. Output is
// split at newlines, so a final line without one is dropped, and a failed popen yields no lines.
std::vector<std::string> run(const std::string& cmd, const std::string& input = "") {
    std::string in = "/tmp/vesk_vektor_" + std::to_string(::getpid()) + ".txt";
    std::ofstream(in) << input;
    std::vector<std::string> out;
    FILE* p = popen((cmd + " < " + in).c_str(), "r");
    std::string cur;
    for (int c; p && (c = std::fgetc(p)) != EOF;) {
        if (c == '\n') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += static_cast<char>(c);
        }
    }
    if (p) pclose(p);
    std::remove(in.c_str());
    return out;
}

// Formats a raster as "C width height x0 y0", followed by each pixel's coverage as two lowercase
// hex digits, row by row. When there are no pixels it writes "-" instead; this is the form the
// model prints.
std::string result_line() {
    std::ostringstream o;
    o << "C " << vektor::width() << " " << vektor::height() << " " << vektor::ux0() << " " << vektor::uy0() << " ";
    std::string hex;
    static const char* hx = "0123456789abcdef";
    for (u64 y = 0; y < vektor::height(); ++y)
        for (u64 x = 0; x < vektor::width(); ++x) {
            // deckung takes absolute pixel coordinates, so the raster origin is added to the local
            // x and y.
            u64 v = vektor::deckung(vektor::ux0() + static_cast<i64>(x), vektor::uy0() + static_cast<i64>(y));
            hex += hx[v >> 4];
            hex += hx[v & 15];
        }
    o << (hex.empty() ? "-" : hex);
    return o.str();
}

// Runs one script of the model's commands through the library.
std::vector<std::string> play(const std::string& script) {
    fresh();
    std::vector<std::string> out;
    std::istringstream in(script);
    std::string line;
    std::vector<i64> xs, ys;
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::string c;
        // Blank lines are skipped; every other line is a command word followed by integer
        // arguments.
        if (!(w >> c)) continue;
        std::vector<i64> a;
        for (i64 v; w >> v;) a.push_back(v);
        if (c == "new") vektor::path_new();
        else if (c == "move") vektor::move_to(a[0], a[1]);
        else if (c == "line") vektor::line(a[0], a[1]);
        else if (c == "quad") vektor::quad(a[0], a[1], a[2], a[3]);
        else if (c == "kubik") vektor::kubik(a[0], a[1], a[2], a[3], a[4], a[5]);
        else if (c == "close") vektor::close_path();
        else if (c == "rechteck") vektor::rechteck(a[0], a[1], a[2], a[3]);
        else if (c == "rundeck") vektor::rundeck(a[0], a[1], a[2], a[3], a[4]);
        else if (c == "ellipse") vektor::ellipse(a[0], a[1], a[2], a[3]);
        else if (c == "polygon") {
            xs.clear(), ys.clear();
            // a[0] goes to polygon_round's last argument and the rest are x, y pairs; a trailing
            // odd value is ignored.
            for (size_t i = 1; i + 1 < a.size(); i += 2) xs.push_back(a[i]), ys.push_back(a[i + 1]);
            vektor::polygon_round(reinterpret_cast<u64>(xs.data()), reinterpret_cast<u64>(ys.data()), xs.size(), a[0]);
        } else if (c == "style") {
            vektor::stroke_width(a[0]);
            vektor::stroke_end(a[1]);
            vektor::stroke_corner(a[2]);
        } else if (c == "stroke") vektor::strichen();
        else if (c == "rastern") {
            // Each rastern appends one result line, and these lines are what gets compared with
            // the model.
            vektor::rastern(static_cast<u64>(a[0]));
            out.push_back(result_line());
        }
    }
    return out;
}

// Coordinates are in 64ths of a pixel: the small-rectangle test shows 64 x 64 units filling
// exactly one pixel. The scripts raster with arguments 0 and 1 and cover curves, stroke styles, a
// shape wider than the raster and a stroke with many corners.
const char* SCRIPTS[] = {
    "rechteck 0 0 640 320\nrastern 0\n",
    "rechteck 32 0 64 64\nrastern 0\nnew\nrechteck 8 8 16 16\nrastern 0\n",
    "rundeck 10 20 1000 700 150\nrastern 0\n",
    "ellipse 500 400 300 200\nrastern 0\nnew\nellipse -100 -50 333 77\nrastern 1\n",
    "polygon 100 0 0 900 100 700 800 100 600 0 -300\nrastern 0\n",
    "polygon 0 10 10 700 30 350 600\nrastern 1\n",
    "rechteck 0 0 640 640\nrechteck 320 320 640 640\nrastern 0\nrastern 1\n",
    "move 0 0\nquad 900 100 400 800\nkubik -300 100 1200 900 100 300\nline 700 20\nrastern 0\nrastern 1\n",
    "style 200 2 1\nmove 100 100\nline 900 150\nline 500 700\nline 1200 900\nstroke\nrastern 0\n",
    "style 90 0 0\nmove 100 100\nline 900 150\nline 500 700\nstroke\nrastern 0\n",
    "style 64 0 0\nmove 0 0\nline 640 0\nstroke\nrastern 0\n",
    "rechteck 0 0 19200 640\nrastern 0\n",
    "style 100 0 1\nmove 0 0\nline 200 300\nline 400 0\nline 600 300\nline 800 0\nline 1000 300\nline 1200 0\n"
    "line 1400 300\nline 1600 0\nline 1800 300\nline 2000 0\nline 2200 300\nline 2400 0\nline 2600 300\n"
    "line 2800 0\nline 3000 300\nline 3200 0\nline 3400 300\nline 3600 0\nline 3800 300\nstroke\nrastern 0\n",
};

TEST(Vektor, FillsEqualThePythonModel) {
    for (const char* s : SCRIPTS) {
        // The script text goes to the model on stdin, and the model prints one result line per
        // rastern.
        auto want = run(std::string("/usr/bin/python3 ") + here("vektor_model.py"), s);
        auto got = play(s);
        ASSERT_FALSE(want.empty()) << "python3 is needed";
        EXPECT_EQ(got, want) << s;
    }
}

// Pillow draws the ideal shape (16x16 samples a pixel); the library's curves
// are cubic approximations sampled 4x4: no pixel differs by more than 96 of
// 255 and the summed difference stays below 4 % of the summed coverage.
TEST(Vektor, FillsStayCloseToPillow) {
    struct Shape {
        const char* kind;
        std::vector<i64> g;
    } shapes[] = {
        {"ellipse", {6400, 5120, 4000, 2500}},
        {"ellipse", {3200, 3200, 1280, 1280}},
        {"rundeck", {640, 960, 9000, 6000, 1600}},
        {"polygon", {100, 200, 9000, 800, 5000, 8000}},
    };
    for (auto& sh : shapes) {
        fresh();
        std::string k = sh.kind;
        std::vector<i64> xs, ys;
        if (k == "ellipse") vektor::ellipse(sh.g[0], sh.g[1], sh.g[2], sh.g[3]);
        if (k == "rundeck") vektor::rundeck(sh.g[0], sh.g[1], sh.g[2], sh.g[3], sh.g[4]);
        if (k == "polygon") {
            for (size_t i = 0; i < sh.g.size(); i += 2) xs.push_back(sh.g[i]), ys.push_back(sh.g[i + 1]);
            vektor::polygon_round(reinterpret_cast<u64>(xs.data()), reinterpret_cast<u64>(ys.data()), xs.size(), 0);
        }
        // rastern returns 1 when it produced a raster; an empty path gives 0.
        ASSERT_EQ(vektor::rastern(0), 1u);
        // The model gets the library's raster origin and size, followed by the shape's own
        // numbers, so both render the same window.
        std::string cmd = std::string("/usr/bin/python3 ") + here("vektor_model.py") + " pillow " + k + " " +
                          std::to_string(vektor::ux0()) + " " + std::to_string(vektor::uy0()) + " " +
                          std::to_string(vektor::width()) + " " + std::to_string(vektor::height());
        for (i64 v : sh.g) cmd += " " + std::to_string(v);
        auto out = run(cmd);
        ASSERT_EQ(out.size(), 1u) << "python3-pil is needed";
        // Drops the two-character prefix before the hex digits.
        std::string hex = out[0].substr(2);
        ASSERT_EQ(hex.size(), 2 * vektor::width() * vektor::height());
        i64 diff = 0, ink = 0, worst = 0;
        for (u64 i = 0; i < vektor::width() * vektor::height(); ++i) {
            i64 theirs = std::stoll(hex.substr(2 * i, 2), nullptr, 16);
            i64 ours = static_cast<i64>(vektor::deckung(vektor::ux0() + static_cast<i64>(i % vektor::width()),
                                                        vektor::uy0() + static_cast<i64>(i / vektor::width())));
            diff += std::abs(ours - theirs);
            worst = std::max(worst, std::abs(ours - theirs));
            ink += theirs;
        }
        EXPECT_LE(worst, 96) << k;
        // The summed absolute difference must stay within 4 % of the summed reference coverage:
        // diff * 100 <= ink * 4.
        EXPECT_LE(diff * 100, ink * 4) << k;
    }
}

TEST(Vektor, PathsAndShapesCountTheirPointsAndEdges) {
    fresh();
    vektor::rechteck(0, 0, 640, 320);
    EXPECT_EQ(vektor::path_points(), 4u);
    EXPECT_EQ(vektor::path_edges(), 2u);  // the vertical sides only
    fresh();
    vektor::move_to(5, 5);
    vektor::close_path();  // one point: stays open
    EXPECT_EQ(vektor::path_edges(), 0u);
    vektor::line(50, 70);
    vektor::close_path();
    // After the close, the segment from (5, 5) to (50, 70) and the closing segment back make two
    // edges.
    EXPECT_EQ(vektor::path_edges(), 2u);
    vektor::line(0, 0);  // after a closed subpath: a new one
    vektor::line(10, 10);
    vektor::line(0, 20);
    vektor::move_to(100, 100);  // abandons the open one
    vektor::line(200, 300);
    vektor::kanten_bauen();
    // The expected 4 includes the 2 edges already built from the closed subpath.
    EXPECT_EQ(vektor::path_edges(), 4u);
    fresh();
    vektor::quad(1, 2, 30, 40);  // nothing open: only a move
    EXPECT_EQ(vektor::path_points(), 1u);
    EXPECT_EQ(vektor::point_x(0), 30);
    fresh();
    vektor::kubik(1, 2, 3, 4, 50, 60);
    EXPECT_EQ(vektor::path_points(), 1u);
    EXPECT_EQ(vektor::point_y(0), 60);
    vektor::quad(100, 0, 640, 640);  // open now: sixteen points
    // 17 is the single point from kubik plus those sixteen.
    EXPECT_EQ(vektor::path_points(), 17u);
    fresh();
    vektor::rundeck(0, 0, 640, 640, 1000);  // r cut to half the width
    EXPECT_EQ(vektor::path_points(), 69u);
    // With r cut to 320, the second point lies at x = 320, half of the 640 width.
    EXPECT_EQ(vektor::point_x(1), 320);
    fresh();
    vektor::rundeck(0, 0, 640, 640, -5);
    // A negative radius gives a plain rectangle of 4 points.
    EXPECT_EQ(vektor::path_points(), 4u);
    fresh();
    vektor::ellipse(0, 0, 0, 100);
    // A zero width adds no points.
    EXPECT_EQ(vektor::path_points(), 0u);
    vektor::kreis(0, 0, 640);
    // kreis with radius 640 gives 65 points, and index 64 lands exactly on y = -640.
    EXPECT_EQ(vektor::path_points(), 65u);
    EXPECT_EQ(vektor::point_y(64), -640);  // the sixteenth point is the end point exactly
    fresh();
    i64 xs[] = {0, 640, 0}, ys[] = {0, 0, 640};
    vektor::polygon_round(reinterpret_cast<u64>(xs), reinterpret_cast<u64>(ys), 2, 100);
    // With 2 vertices polygon_round adds nothing.
    EXPECT_EQ(vektor::path_points(), 0u);
    vektor::polygon_round(reinterpret_cast<u64>(xs), reinterpret_cast<u64>(ys), 3, 0);
    EXPECT_EQ(vektor::path_points(), 3u);
    fresh();
    vektor::polygon_round(reinterpret_cast<u64>(xs), reinterpret_cast<u64>(ys), 3, 64);
    // With last argument 64, each of the 3 corners turns into 17 points.
    EXPECT_EQ(vektor::path_points(), 3u * 17);
    fresh();
    for (i64 i = 0; i < 700; ++i) vektor::line(i, i);
    // The path stops at 640 points and the other 60 lines are dropped. Closing it then builds 640
    // edges, all added to the running total.
    EXPECT_EQ(vektor::path_points(), 640u);
    u64 before = vektor::kanten_gesamt();
    vektor::close_path();
    EXPECT_EQ(vektor::path_edges(), 640u);
    EXPECT_EQ(vektor::kanten_gesamt(), before + 640);
}

TEST(Vektor, IntegerHelpers) {
    // rdiv rounds to nearest, halves away from zero: 3 / 2 = 1.5 gives 2 and -3 / 2 gives -2. A
    // zero divisor gives 0.
    EXPECT_EQ(vektor::rdiv(3, 2), 2);
    EXPECT_EQ(vektor::rdiv(-3, 2), -2);
    EXPECT_EQ(vektor::rdiv(-3, -2), 2);
    EXPECT_EQ(vektor::rdiv(1, 3), 0);
    EXPECT_EQ(vektor::rdiv(2, 3), 1);
    EXPECT_EQ(vektor::rdiv(5, 0), 0);
    // root is the floor square root, 0 for negatives. 3037000499 is the largest value whose square
    // fits in i64, so these cases test the top of the range.
    EXPECT_EQ(vektor::root(15), 3);
    EXPECT_EQ(vektor::root(16), 4);
    EXPECT_EQ(vektor::root(0), 0);
    EXPECT_EQ(vektor::root(-9), 0);
    for (i64 r : {i64(3037000498), i64(3037000499), i64(1) << 31, i64(99999), i64(46341)}) {
        EXPECT_EQ(vektor::root(r * r), r);
        EXPECT_EQ(vektor::root(r * r - 1), r - 1);
    }
    EXPECT_EQ(vektor::root(9223372036854775806), 3037000499);
    // tdiv truncates towards zero, so -3.5 becomes -3, and it gives 0 for a zero divisor.
    EXPECT_EQ(vektor::tdiv(-7, 2), -3);
    EXPECT_EQ(vektor::tdiv(7, 0), 0);
    EXPECT_EQ(vektor::imin(3, -3), -3);
    EXPECT_EQ(vektor::imax(3, -3), 3);
    EXPECT_EQ(vektor::iabs(-4), 4);
}

TEST(Vektor, CoverageOfSmallRectanglesAndTheRules) {
    fresh();
    vektor::rechteck(0, 0, 64, 64);
    ASSERT_EQ(vektor::rastern(0), 1u);
    EXPECT_EQ(vektor::width(), 1u);
    // At 64 units per pixel, a 64 x 64 rectangle covers one pixel, coverage 255.
    EXPECT_EQ(vektor::deckung(0, 0), 255u);
    fresh();
    vektor::rechteck(32, 0, 64, 64);
    vektor::rastern(0);
    EXPECT_EQ(vektor::width(), 2u);
    // x from 32 to 96 covers the right half of pixel 0 and the left half of pixel 1, 128 each.
    EXPECT_EQ(vektor::deckung(0, 0), 128u);
    EXPECT_EQ(vektor::deckung(1, 0), 128u);
    fresh();
    vektor::rechteck(8, 8, 16, 16);
    vektor::rastern(0);
    // A 16 x 16 unit square is 1/16 of a pixel: 255 / 16 rounds to about 16.
    EXPECT_EQ(vektor::deckung(0, 0), 16u);
    fresh();
    vektor::rechteck(0, 0, 128, 128);
    vektor::rechteck(64, 0, 128, 128);
    vektor::rastern(0);
    // Pixel (1, 1) lies in both rectangles. Rule 0 keeps the doubly covered part filled; rule 1
    // empties it, while (0, 1), covered once, stays full.
    EXPECT_EQ(vektor::deckung(1, 1), 255u);
    vektor::rastern(1);
    EXPECT_EQ(vektor::deckung(1, 1), 0u);
    EXPECT_EQ(vektor::deckung(0, 1), 255u);
    fresh();
    vektor::rechteck(0, 0, 300 * 64, 64);
    vektor::rastern(0);
    // A shape 300 pixels wide is cut to 256 columns.
    EXPECT_EQ(vektor::width(), 256u);
    EXPECT_EQ(vektor::deckung(255, 0), 255u);
    EXPECT_EQ(vektor::deckung(256, 0), 0u);
    fresh();
    u64 shapes = vektor::formen_gerastert();
    // An empty path gives no raster and coverage 0, and it does not count as a rastered shape.
    EXPECT_EQ(vektor::rastern(0), 0u);
    EXPECT_EQ(vektor::deckung(0, 0), 0u);
    EXPECT_EQ(vektor::formen_gerastert(), shapes);
    // Crossings beyond 640 on one row are dropped.
    u64 n = 0;
    // Each call adds one crossing, and the count stops at 640.
    for (i64 i = 0; i < 700; ++i) n = vektor::cross_add(n, 700 - i, 1);
    EXPECT_EQ(n, 640u);
}

TEST(Vektor, ClipsGradientsAndTheShapeCache) {
    fresh();
    vektor::rechteck(0, 0, 64 * 40, 64 * 40);
    vektor::rastern(0);
    vektor::clip_set(10, 10, 20, 20);
    // clip_set(10, 10, 20, 20) keeps pixels from 10 up to but not including 20 in both directions,
    // as the three probes show.
    EXPECT_EQ(vektor::deckung(20, 15), 0u);
    EXPECT_EQ(vektor::deckung(15, 9), 0u);
    EXPECT_EQ(vektor::deckung(10, 19), 255u);
    vektor::clip_off();
    // A clip mask of one half-covered pixel.
    vektor::path_new();
    vektor::rechteck(64 * 5 + 32, 64 * 5, 32, 64);
    vektor::rastern(0);
    vektor::clip_path();
    vektor::path_new();
    vektor::rechteck(0, 0, 64 * 40, 64 * 40);
    vektor::rastern(0);
    // The clip mask from the half-covered pixel (5, 5) scales the full fill to 128 there and
    // removes everything else.
    EXPECT_EQ(vektor::deckung(5, 5), 128u);
    EXPECT_EQ(vektor::deckung(6, 5), 0u);
    vektor::clip_path_off();
    EXPECT_EQ(vektor::deckung(6, 5), 255u);
    // Gradients.
    vektor::verlauf_linear(0, 0, 640, 0, 0x000000, 0xFF8040);
    // gradient_color returns its third argument unchanged when no gradient is on. With the linear
    // gradient over 640 units (10 pixels) along x, pixel 0 and anything before it get the first
    // colour, and pixel 10 and beyond get the second.
    EXPECT_EQ(vektor::gradient_color(0, 3, 7), 0x000000u);
    EXPECT_EQ(vektor::gradient_color(10, 3, 7), 0xFF8040u);
    EXPECT_EQ(vektor::gradient_color(99, 3, 7), 0xFF8040u);
    // Halfway, at pixel 5, each channel of the second colour is weighted 128 / 256.
    EXPECT_EQ(vektor::gradient_color(5, 0, 7), (0xFFu * 128 >> 8) << 16 | (0x80u * 128 >> 8) << 8 | (0x40u * 128 >> 8));
    EXPECT_EQ(vektor::gradient_color(-4, 0, 7), 0x000000u);
    vektor::verlauf_radial(0, 0, 0, 0x123456, 0xFFFFFF);
    // A radial gradient of radius 0 returns its first colour everywhere.
    EXPECT_EQ(vektor::gradient_color(50, 50, 7), 0x123456u);
    vektor::verlauf_radial(0, 0, 640, 0x000000, 0xFFFFFF);
    // Radius 640 is 10 pixels. (6, 8) is 10 away and gets the end colour; (3, 4) is 5 away and
    // gets half of 0xFF per channel, 0x7F.
    EXPECT_EQ(vektor::gradient_color(6, 8, 7), 0xFFFFFFu);
    EXPECT_EQ(vektor::gradient_color(3, 4, 7), 0x7F7F7Fu);
    vektor::gradient_off();
    EXPECT_EQ(vektor::gradient_color(3, 4, 7), 7u);
    // kanal with last argument 0 returns the first value, and with 256 the second.
    EXPECT_EQ(vektor::kanal(0xFF, 0x00, 0, 0), 255u);
    EXPECT_EQ(vektor::kanal(0xFF, 0x10, 0, 256), 0x10u);
    // The shape cache.
    fresh();
    u64 hits = vektor::cache_treffer(), misses = vektor::cache_error();
    for (u64 k = 0; k < 25; ++k) {
        vektor::path_new();
        vektor::rechteck(0, 0, 64 * static_cast<i64>(k + 1), 64);
        vektor::rastern(0);
        // Stores 25 rasters, 1 to 25 pixels wide, under keys 100 to 124.
        vektor::cache_ablegen(100 + k);
    }
    // The 25th store took the slot of the first key, the least recently used.
    EXPECT_EQ(vektor::cache_find(100, 1, 1, 0, 0), 0u);
    // A hit places the stored raster at the given origin (7, 9), so pixel (8, 9) is inside it.
    EXPECT_EQ(vektor::cache_find(101, 2, 1, 7, 9), 1u);
    EXPECT_EQ(vektor::ux0(), 7);
    EXPECT_EQ(vektor::uy0(), 9);
    EXPECT_EQ(vektor::deckung(8, 9), 255u);
    EXPECT_EQ(vektor::cache_find(101, 3, 1, 0, 0), 0u);  // right key, wrong width
    EXPECT_EQ(vektor::cache_find(124, 25, 1, 0, 0), 1u);
    // Two hits (keys 101 and 124) and two misses (key 100, and key 101 with width 3).
    EXPECT_EQ(vektor::cache_treffer(), hits + 2);
    EXPECT_EQ(vektor::cache_error(), misses + 2);
    vektor::path_new();
    vektor::rechteck(0, 0, 64 * 65, 64 * 64);  // more than 4096 bytes: not kept
    vektor::rastern(0);
    vektor::cache_ablegen(555);
    // The oversized raster was not stored, so the lookup misses.
    EXPECT_EQ(vektor::cache_find(555, 65, 64, 0, 0), 0u);
    vektor::cache_leeren();
    // After cache_leeren, a key found before misses.
    EXPECT_EQ(vektor::cache_find(124, 25, 1, 0, 0), 0u);
}

TEST(Vektor, Strokes) {
    fresh();
    vektor::move_to(0, 0);
    vektor::line(640, 0);
    vektor::strichen();
    // A one-pixel horizontal line strokes into a 4-point rectangle reaching 32 units above and
    // below the line.
    ASSERT_EQ(vektor::path_points(), 4u);
    i64 want[4][2] = {{0, 32}, {640, 32}, {640, -32}, {0, -32}};
    for (u64 i = 0; i < 4; ++i) {
        EXPECT_EQ(vektor::point_x(i), want[i][0]);
        EXPECT_EQ(vektor::point_y(i), want[i][1]);
    }
    // Only the two vertical ends count as edges.
    EXPECT_EQ(vektor::path_edges(), 2u);
    vektor::rastern(0);
    EXPECT_EQ(vektor::uy0(), -1);
    EXPECT_EQ(vektor::width(), 10u);
    // The stroke straddles the row boundary y = 0, so rows -1 and 0 are each half covered, 128,
    // across 10 columns.
    EXPECT_EQ(vektor::deckung(0, -1), 128u);
    EXPECT_EQ(vektor::deckung(9, 0), 128u);
    fresh();
    vektor::stroke_end(2);
    vektor::move_to(0, 0);
    vektor::line(640, 0);
    vektor::strichen();
    // End style 2 extends the stroke past the start by half the width, to x = -32.
    EXPECT_EQ(vektor::point_x(0), -32);
    EXPECT_EQ(vektor::point_x(3), 0);
    fresh();
    vektor::stroke_width(1);
    vektor::move_to(0, 0);
    vektor::line(640, 0);
    vektor::strichen();
    EXPECT_EQ(vektor::path_points(), 2u);
    fresh();
    vektor::stroke_width(128);
    vektor::stroke_width(-5);
    vektor::rechteck(0, 0, 640, 640);
    vektor::strichen();
    EXPECT_EQ(vektor::path_points(), 12u);  // three sides, both ways
    EXPECT_EQ(vektor::point_y(0), 64);  // half of 128: the width -5 was ignored
    vektor::rastern(0);
    EXPECT_EQ(vektor::deckung(5, 5), 255u);  // the rectangle's own edges fill it too
    fresh();
    vektor::stroke_corner(1);
    // Twenty points alternating between y = 0 and y = 640 make a zigzag with many corners, which
    // with corner style 1 runs past the point limit.
    for (i64 i = 0; i < 20; ++i) vektor::line(i * 640, (i % 2) * 640);
    vektor::strichen();
    EXPECT_EQ(vektor::path_points(), 640u);  // 652 wanted, the last 12 dropped
    fresh();
    vektor::move_to(0, 0);
    vektor::line(0, 0);  // zero-length first segment: no square extension either
    vektor::line(640, 0);
    vektor::stroke_end(2);
    vektor::strichen();
    // The zero-length first segment is skipped, so even with end style 2 the first point stays at
    // x = 0 rather than -32 and sits 32 above the line.
    EXPECT_EQ(vektor::point_x(0), 0);
    EXPECT_EQ(vektor::point_y(0), 32);
}

}  // namespace
