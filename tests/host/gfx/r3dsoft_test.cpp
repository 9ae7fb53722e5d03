// The software 3D pipeline and its test stage: fixed point, the sine table,
// matrices, triangles, and the stage's lines and final picture against an
// independent Python model (tests/host/gfx/r3d_model.py).
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "kernel/gfx/r3dsoft.hpp"
#include "kernel/gfx/r3dtest.hpp"
#include "kernel/serial.hpp"
#include "tests/host/fake/arena.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

using r3dsoft::ONE;

struct Bed {
    fake::Kdata k;
    fake::Arena arena{64 << 20};
    Bed() {
        fake::reset();
        fake::m().kdata = k.kd();
        serial::state_reset();
        fake::boot_memory(arena, k.kd());
    }
    Kd kd() const { return k.kd(); }
};

// A triangle of three corners (x, y, z, u, v, r, g, b, -).
struct Tri {
    i64 w[27] = {};
    Tri(std::initializer_list<std::array<i64, 3>> pts, i64 rgb = 255 * ONE) {
        u64 i = 0;
        for (auto& p : pts) {
            w[9 * i] = p[0], w[9 * i + 1] = p[1], w[9 * i + 2] = p[2];
            w[9 * i + 5] = w[9 * i + 6] = w[9 * i + 7] = rgb;
            ++i;
        }
    }
    u64 at() const { return reinterpret_cast<u64>(w); }
};

TEST(R3dFixed, ArithmeticAndRoots) {
    EXPECT_EQ(r3dsoft::fx_mul(2 * ONE, 3 * ONE), 6 * ONE);
    EXPECT_EQ(r3dsoft::fx_mul(-2 * ONE, 3 * ONE), -6 * ONE);
    EXPECT_EQ(r3dsoft::fx_mul(-1, 1), 0);  // truncated toward zero
    EXPECT_EQ(r3dsoft::fx_div(6 * ONE, 3 * ONE), 2 * ONE);
    EXPECT_EQ(r3dsoft::fx_div(6 * ONE, 0), 0);
    EXPECT_EQ(r3dsoft::fx_div(-ONE, 2 * ONE), -0x8000);
    i64 r = r3dsoft::root_fx(4 * ONE);
    EXPECT_GE(r, 2 * ONE - 64);
    EXPECT_LE(r, 2 * ONE + 64);
    EXPECT_EQ(r3dsoft::root_fx(-ONE), 0);
    EXPECT_NEAR(static_cast<double>(r3dsoft::root_fx(10000 * ONE)) / ONE, 101.2, 0.1);  // eight steps fall short
    EXPECT_EQ(r3dsoft::fx_to_int_s(-3 * ONE / 2), -1);
    EXPECT_EQ(r3dsoft::fx_to_int_s(3 * ONE / 2), 1);
    EXPECT_TRUE(r3dsoft::slt(-5, 3));
    EXPECT_FALSE(r3dsoft::slt(3, -5));
    EXPECT_EQ(r3dsoft::min3(3, -7, 2), -7);
    EXPECT_EQ(r3dsoft::max3(3, -7, 2), 3);
    // Products past 64 bits wrap instead of stopping the kernel.
    r3dsoft::fx_mul(i64(1) << 62, i64(1) << 40);
    r3dsoft::fx_div(i64(1) << 62, 1);
}

TEST(R3dFixed, MatricesAndTransforms) {
    i64 m[16], n[16], o[16], p[4];
    auto at = [](i64* v) { return reinterpret_cast<u64>(v); };
    r3dsoft::dreh_y(at(m), ONE, 0);
    r3dsoft::point_draw_matrix(at(m), ONE, 0, 0, at(p));
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[2], -ONE);
    r3dsoft::verschieben(at(m), ONE, 2 * ONE, 3 * ONE);
    r3dsoft::point_draw_matrix(at(m), 0, 0, 0, at(p));
    EXPECT_EQ(p[0], ONE);
    EXPECT_EQ(p[1], 2 * ONE);
    EXPECT_EQ(p[2], 3 * ONE);
    EXPECT_EQ(p[3], ONE);
    r3dsoft::proj_set(at(m), ONE, ONE, 5 * ONE, 5 * ONE);
    EXPECT_EQ(r3dsoft::mget(at(m), 2, 2), ONE);
    EXPECT_EQ(r3dsoft::mget(at(m), 3, 2), 0);
    EXPECT_EQ(r3dsoft::mget(at(m), 2, 3), ONE);
    EXPECT_EQ(r3dsoft::mget(at(m), 3, 3), 0);
    // Z/W is 0 at the near plane.
    r3dsoft::proj_set(at(m), ONE, ONE, ONE, 100 * ONE);
    r3dsoft::point_draw_matrix(at(m), 0, 0, ONE, at(p));
    EXPECT_EQ(p[3], ONE);
    EXPECT_LE(std::abs(p[2]), 2);
    r3dsoft::dreh_x(at(m), ONE, 0);
    r3dsoft::dreh_y(at(n), ONE, 0);
    r3dsoft::mat_mul(at(o), at(m), at(n));
    r3dsoft::point_draw_matrix(at(o), 0, ONE, 0, at(p));  // y turns to -z, then -z to -x
    EXPECT_EQ(p[0], -ONE);
    EXPECT_EQ(p[1], 0);
}

TEST(R3dPipeline, StartEndTextureAndTheSineTable) {
    Bed b;
    Kd kd = b.kd();
    EXPECT_EQ(r3dsoft::selbsttest(kd), 0u);  // the table claims are skipped before a start
    std::vector<u32> px(64 * 48);
    u64 buf = reinterpret_cast<u64>(px.data());
    EXPECT_FALSE(r3dsoft::start(kd, buf, 64, 48, 4 * 64 - 1));
    EXPECT_FALSE(r3dsoft::start(kd, 0, 64, 48, 256));
    EXPECT_FALSE(r3dsoft::aktiv(kd));
    u64 free0 = mem::frames_free(kd);
    ASSERT_TRUE(r3dsoft::start(kd, buf, 64, 48, 256));
    EXPECT_EQ(free0 - mem::frames_free(kd), 6u + 2);  // 64 x 48 x 8 bytes of depth, and the table
    EXPECT_EQ(r3dsoft::selbsttest(kd), 0u);
    const std::pair<u64, i64> sines[] = {{0, 0}, {1, 0x192}, {64, 0x61CF}, {128, 0xB4BF}, {255, 0xFF9B},
                                         {256, ONE}, {384, 0xB4D0}, {512, 0}, {640, -0xB402}, {768, -ONE},
                                         {1023, -0x205}, {1152, 0xB4BF}};
    for (auto [a, v] : sines) EXPECT_EQ(r3dsoft::sin_fx(kd, a), v) << a;
    u32 tex[4] = {1, 2, 3, 4};
    EXPECT_TRUE(r3dsoft::textur(kd, reinterpret_cast<u64>(tex), 1, 1));
    EXPECT_FALSE(r3dsoft::textur(kd, reinterpret_cast<u64>(tex + 1), 48, 1));
    EXPECT_EQ(r3dsoft::state(kd).tex, reinterpret_cast<u64>(tex));
    i64 m[16] = {};
    r3dsoft::matrix(kd, 3, reinterpret_cast<u64>(m));
    EXPECT_EQ(r3dsoft::state(kd).mat[2][0], ONE);
    r3dsoft::end(kd);
    EXPECT_EQ(free0 - mem::frames_free(kd), 2u);  // the depth buffer went back, the table stays
    EXPECT_EQ(r3dsoft::state(kd).tex, 0u);
    r3dsoft::end(kd);
    u64 table = r3dsoft::state(kd).sine;
    ASSERT_TRUE(r3dsoft::start(kd, buf, 64, 48, 256));
    EXPECT_EQ(r3dsoft::state(kd).sine, table);
    ASSERT_TRUE(r3dsoft::start(kd, buf, 64, 48, 256));  // started twice: one depth buffer held
    EXPECT_EQ(free0 - mem::frames_free(kd), 6u + 2);
    r3dsoft::end(kd);
    EXPECT_EQ(free0 - mem::frames_free(kd), 2u);
}

struct Scene : testing::Test {
    Bed b;
    std::vector<u32> px = std::vector<u32>(100 * 80);
    i64 proj[16], view[16];
    void SetUp() override {
        ASSERT_TRUE(r3dsoft::start(b.kd(), reinterpret_cast<u64>(px.data()), 100, 80, 400));
        r3dsoft::clear(b.kd(), 0);
        // Orthographic-like: W = 1 everywhere, screen y downwards.
        r3dsoft::einheitsmatrix(reinterpret_cast<u64>(proj));
        r3dsoft::matrix(b.kd(), 2, reinterpret_cast<u64>(proj));
    }
    void draw(const Tri& t) { r3dsoft::dreieck(b.kd(), t.at()); }
    u32 at(u64 x, u64 y) { return px[y * 100 + x]; }
};

TEST_F(Scene, WindingDepthAndTheBox) {
    Kd kd = b.kd();
    // Clockwise on the screen (y up in clip space is down on the screen).
    Tri cw({{{-ONE / 2, ONE / 2, 0}}, {{ONE / 2, ONE / 2, 0}}, {{0, -ONE / 2, 0}}}, 200 * ONE);
    Tri ccw({{{-ONE / 2, ONE / 2, 0}}, {{0, -ONE / 2, 0}}, {{ONE / 2, ONE / 2, 0}}}, 200 * ONE);
    draw(ccw);
    EXPECT_EQ(r3dsoft::bildpunkte(kd), 0u);
    EXPECT_EQ(r3dsoft::dreiecke(kd), 1u);
    EXPECT_EQ(r3dsoft::punkte(kd), 0u);
    draw(cw);
    u64 n = r3dsoft::bildpunkte(kd);
    EXPECT_GT(n, 400u);
    EXPECT_EQ(r3dsoft::punkte(kd), 3u);
    // Default light (0,0,-1): this face's normal points along -z... brightness is the ambient or full.
    u32 c = at(50, 45);
    EXPECT_NE(c, 0u);
    // A farther triangle behind it changes nothing; a nearer one repaints.
    i64 far = ONE / 2, near = -ONE / 2;
    Tri back({{{-ONE, ONE, far}}, {{ONE, ONE, far}}, {{0, -ONE, far}}}, 10 * ONE);
    draw(back);
    EXPECT_EQ(at(50, 45), c);
    Tri front({{{-ONE, ONE, near}}, {{ONE, ONE, near}}, {{0, -ONE, near}}}, 10 * ONE);
    draw(front);
    EXPECT_NE(at(50, 45), c);
    // Entirely left of the buffer: nothing, and the vertex count stays.
    u64 v = r3dsoft::punkte(kd);
    Tri left({{{-4 * ONE, ONE / 2, 0}}, {{-3 * ONE, ONE / 2, 0}}, {{-7 * ONE / 2, 0, 0}}});
    draw(left);
    EXPECT_EQ(r3dsoft::punkte(kd), v);
    // A corner behind the eye drops the whole triangle.
    i64 m[16];
    r3dsoft::einheitsmatrix(reinterpret_cast<u64>(m));
    m[11] = ONE;  // W = z + 1 ... with z = -2 for one corner W is negative
    m[15] = ONE;
    r3dsoft::matrix(kd, 2, reinterpret_cast<u64>(m));
    u64 before = r3dsoft::bildpunkte(kd);
    Tri behind({{{-ONE / 2, ONE / 2, 0}}, {{ONE / 2, ONE / 2, 0}}, {{0, -ONE / 2, -2 * ONE}}});
    draw(behind);
    EXPECT_EQ(r3dsoft::bildpunkte(kd), before);
    r3dsoft::end(kd);
    u64 t = r3dsoft::dreiecke(kd);
    draw(cw);  // inactive: nothing, not even counted
    EXPECT_EQ(r3dsoft::dreiecke(kd), t);
}

TEST_F(Scene, BrightnessAndColourRules) {
    Kd kd = b.kd();
    // Normal of a triangle in the z = 0 plane (x then y): +z; the light goes along -z.
    Tri facing({{{0, 0, 0}}, {{0, ONE, 0}}, {{ONE, 0, 0}}});
    Tri away({{{0, 0, 0}}, {{ONE, 0, 0}}, {{0, ONE, 0}}});
    Tri flat({{{0, 0, 0}}, {{ONE, 0, 0}}, {{2 * ONE, 0, 0}}});
    EXPECT_EQ(r3dsoft::helligkeit(kd, away.at()), ONE);  // normal -z faces the light: 1.25 clamped
    EXPECT_EQ(r3dsoft::helligkeit(kd, facing.at()), 0x4000);
    EXPECT_EQ(r3dsoft::helligkeit(kd, flat.at()), 0x4000);
    // Colours: weights summing to one step below 1.0 give 254 of 255.
    Tri white({{{0, 0, 0}}, {{ONE, 0, 0}}, {{0, ONE, 0}}});
    EXPECT_EQ(r3dsoft::color_on(kd, white.at(), ONE, 0, 0, ONE), 0xFFFFFFu);
    EXPECT_EQ(r3dsoft::color_on(kd, white.at(), ONE / 2, ONE / 2 - 1, 0, ONE) & 0xFF, 254u);
    u32 tex[4] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
    ASSERT_TRUE(r3dsoft::textur(kd, reinterpret_cast<u64>(tex), 2, 2));
    Tri uv({{{0, 0, 0}}, {{ONE, 0, 0}}, {{0, ONE, 0}}});
    uv.w[3] = 3 * ONE + ONE / 2 + 1;  // past 1.0: wraps to column 1
    EXPECT_EQ(r3dsoft::color_on(kd, uv.at(), ONE, 0, 0, ONE), 0x00FF00u);
    EXPECT_EQ(r3dsoft::color_on(kd, uv.at(), 0, ONE, 0, ONE / 2), 0x7F0000u);
}

// The stage on a host buffer: its quoted lines, and the final picture equal
// to the Python model's rendering of the same scene.
TEST(R3dStage, LinesAndTheFinalPictureMatchTheModel) {
    Bed b;
    Kd kd = b.kd();
    const u64 W = 160, H = 120;
    std::vector<u32> px(W * H);
    r3dtest::Screen scr{reinterpret_cast<u64>(px.data()), W, H, W * 4};
    std::string cmd = "quiet r3d";
    r3dtest::run(kd, reinterpret_cast<u64>(cmd.c_str()), scr);
    const std::string& log = fake::m().com1.sent;
    EXPECT_NE(log.find("r3d: backend=software (r3dsoft)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("r3d: selbsttest ALLE OK\n"), std::string::npos) << log;
    // The fake TSC moves 1,000 a reading: 100 ticks per ms, 16 ticks a frame.
    EXPECT_TRUE(std::regex_search(log, std::regex("r3d: mess  160x120  ns/bild=160000  fps=6250\\.00  bilder=60  "
                                                  "bildpunkte=[1-9][0-9]*\n")))
        << log;
    // Both timings see one step of the fake TSC: nothing left for rastering.
    EXPECT_NE(log.find("r3d: teil  loeschen=160000  rastern=0 ns\n"), std::string::npos) << log;
    EXPECT_FALSE(r3dsoft::aktiv(kd));
    FILE* p = popen(("/usr/bin/python3 " + std::string(VESK_SOURCE_DIR) + "/tests/host/gfx/r3d_model.py 160 120 128").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[W * 8 + 16];
    ASSERT_NE(fgets(line, sizeof line, p), nullptr) << "python3 is needed";
    u64 differ = 0, cube = 0;
    for (u64 y = 0; y < H && fgets(line, sizeof line, p); ++y)
        for (u64 x = 0; x < W; ++x) {
            u32 want = static_cast<u32>(std::stoul(std::string(line + 8 * x, 8), nullptr, 16));
            differ += px[y * W + x] != want;
            cube += want != r3dtest::BACKGROUND;
        }
    pclose(p);
    EXPECT_EQ(differ, 0u);
    EXPECT_GT(cube, 1000u);
}

TEST(R3dStage, WordsAndNumbers) {
    Bed b;
    Kd kd = b.kd();
    std::string none = "logall smp", some = "x r3dhold";
    EXPECT_FALSE(r3dtest::wanted(reinterpret_cast<u64>(none.c_str())));
    EXPECT_FALSE(r3dtest::wanted(0));
    EXPECT_TRUE(r3dtest::wanted(reinterpret_cast<u64>(some.c_str())));
    EXPECT_TRUE(r3dtest::wants_hold(reinterpret_cast<u64>(some.c_str())));
    r3dtest::stage(kd, reinterpret_cast<u64>(none.c_str()));
    r3dtest::stage(kd, 0);
    EXPECT_EQ(fake::m().com1.sent, "");
    // No screen yet: one line.
    r3dtest::stage(kd, reinterpret_cast<u64>(some.c_str()));
    EXPECT_EQ(fake::m().com1.sent, "r3d: kein Bildschirm -- der Rasterer braucht einen\n");
    EXPECT_EQ(r3dtest::ns_von(600000000, 60, 1000000), 10000000u);
    EXPECT_EQ(r3dtest::ns_von(5, 0, 100), 0u);
    fake::m().com1.sent.clear();
    r3dtest::line_measure(kd, 800, 600, 10000000, 60);
    r3dtest::line_measure(kd, 800, 600, 100000000001ull, 60);
    r3dtest::line_measure(kd, 800, 600, 0, 60);
    EXPECT_EQ(fake::m().com1.sent,
              "r3d: mess  800x600  ns/bild=10000000  fps=100.00  bilder=60  bildpunkte=0\n"
              "r3d: mess  800x600  ns/bild=100000000001  fps=0.00  bilder=60  bildpunkte=0\n"
              "r3d: mess  800x600  ns/bild=0  fps=0  bilder=60  bildpunkte=0\n");
}

// The measurement borrows PIT channel 2 for 10 ms and hands the speaker port
// back as it found it; a channel that never rises is a failed measurement.
TEST(R3dStage, ClockMeasurementArmsTenMillisecondsAndRestoresTheGate) {
    Bed b;
    fake::m().cycle_step = 1000;
    fake::m().in_values[0x61] = 0x22;  // output already high, speaker bit set
    u64 khz = r3dtest::khz_messen(b.kd());
    std::vector<std::pair<u16, u32>> got;
    for (const auto& w : fake::m().writes) got.emplace_back(w.port, w.value);
    std::vector<std::pair<u16, u32>> want = {{0x61, 0x21}, {0x43, 0xB0}, {0x42, 0x9C}, {0x42, 0x2E}, {0x61, 0x22}};
    EXPECT_EQ(got, want);
    EXPECT_GT(khz, 0u);
    fake::m().in_values[0x61] = 0x02;
    fake::m().writes.clear();
    EXPECT_EQ(r3dtest::khz_messen(b.kd()), 0u);
    ASSERT_FALSE(fake::m().writes.empty());
    EXPECT_EQ(fake::m().writes.back().port, 0x61);
    EXPECT_EQ(fake::m().writes.back().value, 0x02u);
}

}  // namespace
