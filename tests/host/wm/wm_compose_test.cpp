// Composition: whole frames compared pixel for pixel with an independent
// Python model (tests/host/wm/compose_model.py); the shadow and rounding
// primitives; vsync presentation; frame-time statistics; the tear reader.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "kernel/arch/machine.hpp"
#include "kernel/lib/checked.hpp"
#include "lib/ecke.hpp"
#include "tests/host/wm/wm_bed.hpp"

using wmtest::Bed;

namespace {

// Describes one window for both `scene` and `model`. The position is signed so a window can start
// off the screen. An opacity of 255 means `set_opac` is never called, and `seed` selects the
// client pattern.
struct Spec {
    i64 x, y;
    u64 w, h;
    bool deco;
    u64 opac, seed;
};

// Gives a deterministic client colour for each position and seed, with red from x*7+y*13+seed*50,
// green from x*3+seed and blue from y*5, each masked to 8 bits. For example, pattern(1, 2, 1) is
// red 83, green 4, blue 10, so 0x53040A.
u32 pattern(u64 x, u64 y, u64 seed) {
    return static_cast<u32>(((x * 7 + y * 13 + seed * 50) & 255) << 16 | ((x * 3 + seed) & 255) << 8 |
                            ((y * 5) & 255));
}

// These values go to `set_form` in `scene` and, in the same order, onto the model's command line,
// so both renderers start from identical settings.
constexpr u64 R = 6, SF = 60, NF = 6, SU = 40, NU = 3;

// Builds the scene; the last window has the focus.
void scene(Bed& b, const std::vector<Spec>& specs) {
    Kd kd = b.kd();
    wm::set_cursor(kd, 0);
    wm::set_form(kd, 0, R);
    wm::set_form(kd, 1, SF);
    wm::set_form(kd, 2, NF);
    wm::set_form(kd, 4, SU);
    wm::set_form(kd, 5, NU);
    // Windows are created in spec order, and the model receives them in the same order.
    for (const Spec& s : specs) {
        u64 slot = b.create(s.x, s.y, s.w, s.h);
        ASSERT_NE(slot, wm::NONE);
        // Only settings that differ from a fresh window are changed: `deco` false and opacity
        // other than 255.
        if (!s.deco) wm::set_deco(kd, slot, false);
        if (s.opac != 255) wm::set_opac(kd, slot, s.opac);
        // Every client pixel is written with `pattern`, so the model can recompute each one from
        // the spec alone.
        for (u64 y = 0; y < s.h; ++y)
            for (u64 x = 0; x < s.w; ++x) wm::wpixel(kd, slot, x, y, pattern(x, y, s.seed));
        wm::move_win(kd, slot, s.x, s.y);
    }
}

// Runs the Python model and returns its frame as one u32 per pixel. The optional `scale=N` and
// `rings` words come before the screen size and the form values. If `popen` fails the result is
// empty, and callers catch that by asserting the size is w*h.
std::vector<u32> model(Bed& b, const std::vector<Spec>& specs, bool rings = false, u64 scale = 1) {
    std::string cmd = "/usr/bin/python3 " + std::string(VESK_SOURCE_DIR) + "/tests/host/wm/compose_model.py " +
                      (scale != 1 ? "scale=" + std::to_string(scale) + " " : "") + (rings ? "rings " : "") +
                      std::to_string(b.w) +
                      " " + std::to_string(b.h) + " " + std::to_string(R) + " " + std::to_string(SF) + " " +
                      std::to_string(NF) + " " + std::to_string(SU) + " " + std::to_string(NU);
    for (size_t i = 0; i < specs.size(); ++i) {
        const Spec& s = specs[i];
        // Each window is passed as x,y,w,h,deco,focus,opac,seed. The focus field is 1 only for the
        // last spec, which matches the focus `scene` leaves behind.
        cmd += " " + std::to_string(s.x) + "," + std::to_string(s.y) + "," + std::to_string(s.w) + "," +
               std::to_string(s.h) + "," + (s.deco ? "1" : "0") + "," + (i + 1 == specs.size() ? "1" : "0") +
               "," + std::to_string(s.opac) + "," + std::to_string(s.seed);
    }
    std::vector<u32> out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    std::string text;
    char buf[4096];
    // Reads until `fread` returns 0, so output of any length is collected.
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
    pclose(p);
    // The output is parsed as groups of eight hex digits. One newline before a group is skipped,
    // and a trailing partial group is dropped by the second bound check.
    for (size_t at = 0; at + 8 <= text.size(); at += 8) {
        if (text[at] == '\n') ++at;
        if (at + 8 > text.size()) break;
        out.push_back(static_cast<u32>(std::stoul(text.substr(at, 8), nullptr, 16)));
    }
    return out;
}

// Counts mismatches over the shorter of the two vectors only, so callers check sizes first.
// `first` is written only when at least one pixel differs.
u64 differ(const std::vector<u32>& got, const std::vector<u32>& want, std::string* first) {
    u64 n = 0;
    for (size_t i = 0; i < got.size() && i < want.size(); ++i) {
        if (got[i] == want[i]) continue;
        if (n++ == 0) {
            char buf[96];
            std::snprintf(buf, sizeof buf, "first at %zu: got %08X want %08X", i, got[i], want[i]);
            *first = buf;
        }
    }
    return n;
}

// Five windows, with the last one focused in both `scene` and `model`.
const std::vector<Spec> OVERLAP = {
    {10, 20, 60, 40, true, 255, 1},    // unfocused, under the next one
    {40, 40, 70, 30, true, 255, 2},    // focused, shadow over the first
    {100, 5, 40, 20, false, 128, 3},   // translucent, undecorated
    {-20, 100, 50, 30, true, 255, 4},  // partly off the screen
    {120, 90, 60, 40, true, 255, 5},   // focused window last
};

}  // namespace

// Border, title bar and close box at UI scales 2 to 4, with decorated,
// translucent undecorated and rounded opaque undecorated windows.
TEST(WmCompose, UiScalesMatchTheModel) {
    const std::vector<Spec> specs = {
        {8, 20, 90, 60, true, 255, 1},
        {150, 10, 60, 50, false, 128, 2},
        {130, 110, 70, 40, false, 255, 3},
        {60, 70, 100, 50, true, 255, 4},
    };
    // A fresh bed for each scale, so nothing from the previous scale remains.
    for (u64 s = 2; s <= 4; ++s) {
        Bed b(240, 200);
        wm::set_uiscale(b.kd(), s);
        // The border scales linearly, so scale 3 gives 6.
        ASSERT_EQ(wm::border(b.kd()), 2 * s);
        scene(b, specs);
        std::vector<u32> want = model(b, specs, false, s);
        ASSERT_EQ(want.size(), b.w * b.h) << "python3 is needed";
        // Damages the whole screen so that every pixel is recomposed at this scale.
        wm::damage_all(b.kd());
        wm::compose(b.kd());
        std::string first;
        EXPECT_EQ(differ(b.back, want, &first), 0u) << "scale " << s << ": " << first;
    }
}

TEST(WmCompose, OverlapShadowsAndCornersMatchTheModel) {
    Bed b(200, 140);
    std::vector<Spec> specs = OVERLAP;
    // Every window but the last loses the focus to its successor.
    scene(b, specs);
    std::vector<u32> want = model(b, specs);
    ASSERT_EQ(want.size(), b.w * b.h) << "python3 is needed";
    // The first compose covers the whole screen without explicit damage: 200*140 = 28000 pixels.
    EXPECT_EQ(wm::compose(b.kd()), b.w * b.h);
    std::string first;
    EXPECT_EQ(differ(b.back, want, &first), 0u) << first;
    // Without vsync the frame is on the screen at once.
    EXPECT_EQ(differ(std::vector<u32>(b.screen.begin(), b.screen.begin() + b.w * b.h), want, &first), 0u)
        << first;
    EXPECT_EQ(wm::frame_no(b.kd()), 1u);
    EXPECT_EQ(wm::composites(b.kd()), 1u);
    // Recomposing small pieces (one across a shadow edge, one through two
    // rounded corners) gives the same picture.
    for (auto [x0, y0, x1, y1] : {std::array<i64, 4>{60, 50, 75, 80}, {0, 95, 30, 140}, {105, 0, 200, 30}}) {
        wm::damage(b.kd(), x0, y0, x1, y1);
        // The return is the damaged area, for example 15*30 = 450 for the first piece.
        EXPECT_EQ(wm::compose(b.kd()), static_cast<u64>((x1 - x0) * (y1 - y0)));
        EXPECT_EQ(differ(b.back, want, &first), 0u) << first << " after " << x0 << "," << y0;
    }
    // Window 1 was painted again by the partial composes, not only in the first frame.
    EXPECT_GT(wm::win_paints(b.kd(), 1), 1u);
    EXPECT_GT(wm::shadow_builds(b.kd()), 0u);
}

TEST(WmCompose, RingShadowsMatchTheModel) {
    Bed b(200, 140);
    // With the old shadow style the model gets `rings`, and no shadow table is built.
    wm::set_shadow_old(b.kd(), true);
    scene(b, OVERLAP);
    std::vector<u32> want = model(b, OVERLAP, true);
    ASSERT_EQ(want.size(), b.w * b.h) << "python3 is needed";
    wm::compose(b.kd());
    std::string first;
    EXPECT_EQ(differ(b.back, want, &first), 0u) << first;
    EXPECT_EQ(wm::shadow_builds(b.kd()), 0u);
}

TEST(WmCompose, HiddenAndMovedWindowsLeaveNoTrace) {
    Bed b(200, 140);
    std::vector<Spec> specs = OVERLAP;
    scene(b, specs);
    wm::compose(b.kd());
    // Hide the translucent window, move the focused one away and back.
    wm::set_hidden(b.kd(), 2, true);
    wm::move_win(b.kd(), 4, 0, 0);
    wm::compose(b.kd());
    wm::move_win(b.kd(), 4, 120, 90);
    wm::compose(b.kd());
    // The final frame must equal a scene that never had the hidden window, with nothing left at
    // the spot the focused window briefly occupied.
    std::vector<Spec> rest = {specs[0], specs[1], specs[3], specs[4]};
    std::vector<u32> want = model(b, rest);
    ASSERT_EQ(want.size(), b.w * b.h);
    std::string first;
    EXPECT_EQ(differ(b.back, want, &first), 0u) << first;
}

TEST(WmShadow, Arithmetic) {
    // `isqrt` rounds down (15 gives 3, 17 gives 4), and the largest u64 gives 0xFFFFFFFF.
    EXPECT_EQ(wm::isqrt(0), 0u);
    EXPECT_EQ(wm::isqrt(1), 1u);
    EXPECT_EQ(wm::isqrt(15), 3u);
    EXPECT_EQ(wm::isqrt(16), 4u);
    EXPECT_EQ(wm::isqrt(17), 4u);
    EXPECT_EQ(wm::isqrt(~0ull), 0xFFFFFFFFu);
    EXPECT_EQ(wm::shadow_ramp(100, 0, 8), 127u);
    EXPECT_EQ(wm::shadow_ramp(100, 4, 16), 204u);
    EXPECT_EQ(wm::shadow_ramp(100, 4, 80), 0u);
    // A zero last argument yields no shadow.
    EXPECT_EQ(wm::shadow_ramp(100, 4, 0), 0u);
}

TEST(WmShadow, BuildKeysAndExtent) {
    Bed b;
    Kd kd = b.kd();
    wm::set_form(kd, 1, 100);
    wm::set_form(kd, 2, 4);
    wm::set_form(kd, 4, 100);
    wm::set_form(kd, 5, 4);
    wm::shadow_build(kd);
    EXPECT_EQ(b.g().shadow_extent, 4u);
    // With these forms the extent is 4, and ramp row 0 falls in equal steps of 51 from 204 to 0.
    const u8 want[] = {204, 153, 102, 51, 0};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(b.g().shadow_ramp[0][i], want[i]) << i;
    u64 key = wm::shadow_key(kd);
    EXPECT_NE(key, 0u);
    // Changing form 16 changes the cache key, which means a rebuild.
    wm::set_form(kd, 16, 50);
    EXPECT_NE(wm::shadow_key(kd), key);
    EXPECT_EQ(wm::shadow_staerke(kd, 1), 50u);
    // Changing forms 0 and 2 widens the extent from 4 to 40.
    wm::set_form(kd, 0, 24);
    wm::set_form(kd, 2, 16);
    wm::shadow_build(kd);
    EXPECT_EQ(b.g().shadow_extent, 40u);
    // Strength or size 0: nothing drawn, nothing built.
    u64 builds = wm::shadow_builds(kd);
    wm::set_form(kd, 1, 0);
    wm::set_form(kd, 4, 0);
    u64 s = b.create(50, 50, 40, 20);
    wm::paint_shadow(kd, s, 0, 0, 320, 200);
    EXPECT_EQ(wm::shadow_builds(kd), builds);
    EXPECT_EQ(wm::shadow_px(kd), 0u);
}

TEST(WmShadow, RoundedFillsAndRings) {
    Bed b(64, 32);
    Kd kd = b.kd();
    // r = 8 on a 10 x 4 rectangle acts as r = 2.
    wm::fill_round(kd, 0, 0, 10, 4, 8, 0xFFFFFF, 255, 0, 0, 64, 32);
    // The corner pixel is anti-aliased as for radius 2, while (1,1) and (2,0) are fully inside.
    EXPECT_EQ(b.backpx(0, 0), wm::blend(0, 0xFFFFFF, ecke::corner_cov(1, 1, 2)));
    EXPECT_EQ(b.backpx(1, 1), 0xFFFFFFu);
    EXPECT_EQ(b.backpx(2, 0), 0xFFFFFFu);
    // A ring of radius 1 has full corner coverage of radius 1, no inner cut.
    wm::ring_round(kd, 20, 10, 6, 6, 1, 0xFFFFFF, 255, 0, 0, 64, 32);
    EXPECT_EQ(b.backpx(20, 10), wm::blend(0, 0xFFFFFF, ecke::corner_cov(0, 0, 1)));
    // (22,12) lies inside the ring and stays untouched, while (20,12) is on its left side and is
    // fully painted.
    EXPECT_EQ(b.backpx(22, 12), 0u);
    EXPECT_EQ(b.backpx(20, 12), 0xFFFFFFu);
    // Clipping: nothing outside the clip rectangle nor at negative places.
    std::vector<u32> before = b.back;
    // The clip here is [40,40) in x, which is empty.
    wm::fill_clip(kd, -5, -5, 100, 100, 0x00FF00, 255, 40, 0, 40, 32);
    // The rectangle lies entirely at negative coordinates, even though the clip includes them.
    wm::fill_clip(kd, -5, -5, 4, 4, 0x00FF00, 255, -100, -100, 64, 32);
    wm::px_clip(kd, -1, 3, 0x00FF00, 255, -10, -10, 64, 32);
    EXPECT_EQ(b.back, before);
    // A mask run left of the clip reads its mask from the matching offset.
    u8 mask[8] = {10, 20, 30, 40, 50, 60, 70, 255};
    // The run starts at x 30 but the clip starts at 35, so x 35 uses mask[5] = 60 and x 37 uses
    // mask[7] = 255, full colour. x 34 stays black.
    wm::mask_run(kd, 30, 20, 8, 0xFFFFFF, reinterpret_cast<u64>(mask), 1, 35, 0, 64, 32);
    EXPECT_EQ(b.backpx(34, 20), 0u);
    EXPECT_EQ(b.backpx(35, 20), wm::blend(0, 0xFFFFFF, 60));
    EXPECT_EQ(b.backpx(37, 20), 0xFFFFFFu);
}

TEST(WmCompose, VsyncQueuesAndPresentShows) {
    Bed b(200, 140);
    Kd kd = b.kd();
    wm::set_cursor(kd, 0);
    wm::compose(kd);
    // From here on, compose only queues the frame.
    wm::set_vsync(kd, 1);
    u64 presents = wm::presents(kd);
    wm::damage(kd, 0, 0, 10, 10);
    wm::compose(kd);
    wm::damage(kd, 100, 100, 110, 120);
    wm::compose(kd);
    // Both composes are counted as skipped and the frame stays pending.
    EXPECT_EQ(wm::skipped(kd), 2u);
    EXPECT_TRUE(wm::pending(kd));
    // Written after composing, so it can reach the screen only if `present` copies the back
    // buffer.
    b.back[105 * 200 + 105] = 0x777777;
    // The two damages merge into their bounding box (0,0)-(110,120), so 110*120 = 13200 pixels.
    EXPECT_EQ(wm::present(kd), 13200u);
    EXPECT_EQ(b.shown(105, 105), 0x777777u);
    EXPECT_EQ(wm::presents(kd), presents + 1);
    // Nothing is pending any more, so nothing is copied.
    EXPECT_EQ(wm::present(kd), 0u);
    // An empty dirty rectangle clears its flag and counts nothing.
    b.g().dirty_on = 1;
    b.g().dirty_x0 = 5, b.g().dirty_x1 = 5;
    u64 frame = wm::frame_no(kd);
    EXPECT_EQ(wm::compose(kd), 0u);
    EXPECT_EQ(b.g().dirty_on, 0u);
    EXPECT_EQ(wm::frame_no(kd), frame);
    // A held lock makes a second compose return at once.
    wm::damage_all(kd);
    b.g().compose_lock = 1;
    EXPECT_EQ(wm::compose(kd), 0u);
    // The damage survives the refused compose and is drawn once the lock is released.
    EXPECT_EQ(b.g().dirty_on, 1u);
    b.g().compose_lock = 0;
    EXPECT_NE(wm::compose(kd), 0u);
}

TEST(WmCompose, FrameTimeBins) {
    Bed b;
    Kd kd = b.kd();
    struct Case {
        u64 t, bin;
    } cases[] = {{999, 0}, {1000, 1}, {1999, 1}, {2000, 2}, {63999, 6}, {64000, 7}, {900000, 7}};
    for (const Case& c : cases) {
        u64 before = wm::frame_fach(kd, c.bin);
        wm::frame_time(kd, c.t);
        EXPECT_EQ(wm::frame_fach(kd, c.bin), before + 1) << c.t;
    }
    // Bin 8 is never counted.
    EXPECT_EQ(wm::frame_fach(kd, 8), 0u);
    Bed f;
    kd = f.kd();
    for (int i = 0; i < 9; ++i) wm::frame_time(kd, 100);
    wm::frame_time(kd, 16001);
    // 16001 counts as over, and becomes `frame_us_max`, but leaves `frame_us_maxw` and
    // `frame_ueber16w` at 0.
    EXPECT_EQ(wm::frame_ueber16(kd), 1u);
    EXPECT_EQ(wm::frame_us_maxw(kd), 0u);
    wm::frame_time(kd, 16000);
    // 16000 is not counted as over, yet it sets `frame_us_maxw`.
    EXPECT_EQ(wm::frame_us_maxw(kd), 16000u);
    EXPECT_EQ(wm::frame_ueber16w(kd), 0u);
    EXPECT_EQ(wm::frame_us_max(kd), 16001u);
    // `drag_frame` is set before each frame because `frame_time` clears it. Of the two drag
    // frames, only 16701 counts as over.
    f.g().drag_frame = 1;
    wm::frame_time(kd, 16700);
    f.g().drag_frame = 1;
    wm::frame_time(kd, 16701);
    EXPECT_EQ(wm::zieh_frn(kd), 2u);
    EXPECT_EQ(wm::zieh_frueber(kd), 1u);
    // The other 11 frames in this bed: nine at 100, plus 16001 and 16000.
    EXPECT_EQ(wm::ohne_frn(kd), 11u);
    EXPECT_EQ(f.g().drag_frame, 0u);
}

TEST(WmCompose, AnimatedWindowWithMixZeroIsNotPainted) {
    Bed b(200, 140);
    Kd kd = b.kd();
    wm::set_cursor(kd, 0);
    u64 s = b.create(20, 30, 40, 20);
    // Kernel state slot 0 is the tick the animations read. The window opens at tick 50.
    kstate::set(kd, 0, 50);
    wm::open_anim(kd, s);
    wm::compose(kd);
    // At the start of the opening animation the window is skipped entirely, and the desktop shows
    // through.
    EXPECT_EQ(wm::win_paints(kd, s), 0u);
    EXPECT_EQ(b.backpx(30, 60), b.g().desktop);
    // Twelve ticks later the animation has advanced and the window is painted.
    kstate::set(kd, 0, 62);
    wm::anim_tick(kd);
    wm::compose(kd);
    EXPECT_EQ(wm::win_paints(kd, s), 1u);
    EXPECT_EQ(b.backpx(30, 60), wm::deco(kd, 10));
}

TEST(WmTear, SignaturesAndTornFrames) {
    Bed b(200, 140);
    Kd kd = b.kd();
    wm::set_cursor(kd, 0);
    EXPECT_EQ(wm::sig_colour(9), 0x00FF00u);
    EXPECT_EQ(wm::sig_nr(0x12FF8000), 6u);
    EXPECT_EQ(wm::sig_nr(0x123456), 8u);
    u64 s = b.create(20, 30, 40, 20);
    wm::set_sig(kd, 1);
    wm::set_leser(kd, 1);
    // The next compose is frame 9, whose signature colour is green.
    b.g().frame_no = 8;
    wm::compose(kd);
    // Frame 9 paints green stripes, four rows at top and bottom.
    EXPECT_EQ(b.shown(40, 30), 0x00FF00u);
    EXPECT_EQ(b.shown(40, 33), 0x00FF00u);
    EXPECT_EQ(b.shown(40, 34), wm::deco(kd, 4));
    // The outer frame is 44 rows high, so its last row is 73, again striped.
    EXPECT_EQ(b.shown(40, 30 + 44 - 1), 0x00FF00u);
    wm::leser_tick(kd);
    // A matching top and bottom are read as one sample with no tear.
    EXPECT_EQ(wm::liest(kd), 1u);
    EXPECT_EQ(wm::risse(kd), 0u);
    // A torn frame built on purpose: top red, bottom blue.
    for (u64 x = 0; x < 200; ++x) b.screen[31 * 200 + x] = 0xFF0000, b.screen[72 * 200 + x] = 0x0000FF;
    wm::leser_tick(kd);
    EXPECT_EQ(wm::risse(kd), 1u);
    // Top and bottom now disagree, so one tear is recorded with its two rows and the frame number.
    EXPECT_EQ(wm::tear_top(kd), 1u);
    EXPECT_EQ(wm::tear_bottom(kd), 3u);
    EXPECT_EQ(wm::riss_y0(kd), 31u);
    EXPECT_EQ(wm::riss_y1(kd), 72u);
    EXPECT_EQ(wm::riss_frame(kd), 9u);
    // One signature and one other colour: no tear, but without signature.
    b.screen[72 * 200 + 42] = 0x123456;
    wm::leser_tick(kd);
    EXPECT_EQ(wm::risse(kd), 1u);
    EXPECT_EQ(wm::without_sig(kd), 1u);
    // Failed reads (stripe mode) are dropped after three tries.
    fb::st(kd).stripe = 1;
    wm::leser_tick(kd);
    // One tick in stripe mode already discards a read here.
    EXPECT_EQ(wm::verworfen(kd), 1u);
    fb::st(kd).stripe = 0;
    // Left of the screen, too low or dragged: not sampled.
    u64 n = wm::liest(kd);
    wm::move_win(kd, s, -1, 30);
    wm::leser_tick(kd);
    wm::move_win(kd, s, 20, 30);
    b.g().drag_win = s + 1;
    wm::leser_tick(kd);
    b.g().drag_win = 0;
    wm::set_leser(kd, 0);
    wm::leser_tick(kd);
    // None of the three ticks sampled anything.
    EXPECT_EQ(wm::liest(kd), n);
}

TEST(WmTear, LowWindowHasNoStripes) {
    Bed b(200, 140);
    Kd kd = b.kd();
    wm::set_cursor(kd, 0);
    u64 s = b.create(20, 30, 40, 20);
    wm::set_deco(kd, s, false);
    // A seven-row undecorated client is resized first, which returns 1.
    ASSERT_EQ(wm::resize_win(kd, s, 40, 7), 1u);
    wm::set_sig(kd, 1);
    wm::set_leser(kd, 1);
    wm::compose(kd);
    // The top row shows no stripe colour.
    EXPECT_EQ(b.shown(30, 30), wm::deco(kd, 10));
    wm::leser_tick(kd);
    EXPECT_EQ(wm::liest(kd), 0u);
}

TEST(WmCompose, PresentWithPageFlippingShowsTheWholeScreen) {
    Bed b(200, 140);
    Kd kd = b.kd();
    wm::set_cursor(kd, 0);
    wm::set_vsync(kd, 1);
    fb::State& st = fb::st(kd);
    // Page 1 is shown; the hidden page 0 lies one screen height into `screen`.
    st.flip_on = 1, st.page = 1, st.height = 140;
    b.settle();
    wm::damage(kd, 0, 0, 10, 10);
    wm::compose(kd);
    // The whole back buffer changes after composing, but only 10x10 was damaged.
    for (u64 i = 0; i < 200 * 140; ++i) b.back[i] = 0x345678;
    // The return counts the damaged 10*10 area, although the whole buffer is copied.
    EXPECT_EQ(wm::present(kd), 100u);
    EXPECT_EQ(st.flips, 1u);
    EXPECT_EQ(st.page, 0u);
    // The whole back buffer went to the hidden page, which is now shown.
    EXPECT_EQ(b.screen[140 * 200 + 139 * 200 + 199], 0x345678u);
    // The last pixel of the first half of `screen` is still 0, so that region was not written by
    // `present`.
    EXPECT_EQ(b.screen[139 * 200 + 199], 0u);
}

TEST(WmCompose, AnimationPainterScalesAndFades) {
    Bed b(200, 140);
    Kd kd = b.kd();
    wm::set_cursor(kd, 0);
    u64 s = b.create(20, 30, 40, 20);
    for (u64 y = 0; y < 20; ++y)
        for (u64 x = 0; x < 40; ++x) wm::wpixel(kd, s, x, y, 0xFF000000u | pattern(x, y, 7));
    kstate::set(kd, 0, 100);
    wm::open_anim(kd, s);
    // 3 ticks of 120 ms: progress 250, eased 438, scale 915, alpha 111.
    kstate::set(kd, 0, 103);
    EXPECT_EQ(wm::anim_mix(kd, s), 438u);
    wm::compose(kd);
    // The client starts at (22,52). At scale 915 the image is 36 x 18 and is centred at (24,53).
    i64 cx = 22, cy = 52, sw = 40 * 915 / 1000, sh = 20 * 915 / 1000;  // 36 x 18
    i64 dx = cx + (40 - sw) / 2, dy = cy + (20 - sh) / 2;
    u32 desk = static_cast<u32>(b.g().desktop);
    // Also checks a one-pixel frame around the image, which must show only desktop.
    for (i64 y = dy - 1; y <= dy + sh; ++y)
        for (i64 x = dx - 1; x <= dx + sw; ++x) {
            u32 want = desk;
            // Each target pixel samples the nearest source pixel scaled back, and is blended at
            // alpha 111 over the desktop.
            if (x >= dx && x < dx + sw && y >= dy && y < dy + sh)
                want = static_cast<u32>(wm::blend(
                    desk,
                    pattern(static_cast<u64>((x - dx) * 40 / sw), static_cast<u64>((y - dy) * 20 / sh), 7),
                    111));
            EXPECT_EQ(b.backpx(static_cast<u64>(x), static_cast<u64>(y)), want) << x << "," << y;
        }
    // 36*18 = 648 pixels were drawn.
    EXPECT_EQ(wm::win_px(kd, s), static_cast<u64>(sw * sh));
    // Minimising into a target rectangle: half way the image sits between.
    kstate::set(kd, 0, 200);
    wm::set_min_rect(kd, s, 150, 120, 20, 10);
    EXPECT_EQ(wm::min_rect_w(kd, s), 20u);
    wm::minimize_anim(kd, s);
    kstate::set(kd, 0, 202);  // progress 166, eased 305, mix 695
    wm::damage_all(kd);
    wm::compose(kd);
    // With q = 305 the image is 34 x 17, moving from (25,53) towards (143,117), so it sits at
    // (60,72) with alpha 177.
    i64 q = 1000 - 695;
    i64 mw = 40 + (20 - 40) * q / 1000, mh = 20 + (10 - 20) * q / 1000;
    i64 ox = cx + (40 - mw) / 2, oy = cy + (20 - mh) / 2;
    i64 tx = 150 + (20 - mw) / 2, ty = 120 + (10 - mh) / 2;
    i64 mx = ox + (tx - ox) * q / 1000, my = oy + (ty - oy) * q / 1000;
    EXPECT_EQ(b.backpx(static_cast<u64>(mx), static_cast<u64>(my)),
              wm::blend(desk, pattern(0, 0, 7), 695 * 255 / 1000));
    // The pixel just left of the image and the one just right of its last row must be desktop.
    EXPECT_EQ(b.backpx(static_cast<u64>(mx - 1), static_cast<u64>(my)), desk);
    EXPECT_EQ(b.backpx(static_cast<u64>(mx + mw), static_cast<u64>(my + mh - 1)), desk);
    kstate::set(kd, 0, 300);
    wm::anim_tick(kd);
    // Once the minimise animation is finished, the window is hidden.
    EXPECT_TRUE(wm::win_hidden(kd, s));
}

namespace {

const std::vector<Spec> ROUNDED = {
    {20, 30, 60, 40, false, 255, 7},   // opaque undecorated: rounded, anti-aliased edges
    {130, 20, 50, 30, false, 100, 9},  // translucent undecorated: glass, square
    {70, 50, 70, 40, true, 255, 8},    // decorated with shadow, focused
};

// Cuts [x0, x1) x [y0, y1) into random pieces, guillotine style.
void partition(std::vector<std::array<i64, 4>>& out, i64 x0, i64 y0, i64 x1, i64 y1, u64& seed, int depth) {
    // A 64-bit linear congruential step. The top 31 bits decide whether to stop, the cut direction
    // and the cut place.
    seed = wrap_add<u64>(wrap_mul<u64>(seed, 6364136223846793005ull), 1442695040888963407ull);
    u64 r = seed >> 33;
    // Pieces stop when depth runs out, when a side is under 4, or at random for one value of r in
    // seven.
    if (depth == 0 || x1 - x0 < 4 || y1 - y0 < 4 || r % 7 == 0) {
        out.push_back({x0, y0, x1, y1});
        return;
    }
    if (r % 2 == 0) {
        // The cut lies in [x0+1, x1-1], so both halves are non-empty and together tile the
        // rectangle exactly. `seed` is shared by reference, so the sequence continues across the
        // recursion.
        i64 m = x0 + 1 + static_cast<i64>(r / 2 % static_cast<u64>(x1 - x0 - 1));
        partition(out, x0, y0, m, y1, seed, depth - 1);
        partition(out, m, y0, x1, y1, seed, depth - 1);
    } else {
        i64 m = y0 + 1 + static_cast<i64>(r / 2 % static_cast<u64>(y1 - y0 - 1));
        partition(out, x0, y0, x1, m, seed, depth - 1);
        partition(out, x0, m, x1, y1, seed, depth - 1);
    }
}

}  // namespace

TEST(WmCompose, RoundedAndGlassWindowsMatchTheModel) {
    Bed b(200, 140);
    scene(b, ROUNDED);
    std::vector<u32> want = model(b, ROUNDED);
    ASSERT_EQ(want.size(), b.w * b.h) << "python3 is needed";
    wm::compose(b.kd());
    std::string first;
    EXPECT_EQ(differ(b.back, want, &first), 0u) << first;
}

TEST(WmCompose, AnyPartitionOfClipsGivesOnePaint) {
    for (const auto* specs : {&OVERLAP, &ROUNDED}) {
        Bed b(200, 140);
        scene(b, *specs);
        wm::compose(b.kd());
        std::vector<u32> once = b.back;
        for (u64 seed0 : {1ull, 7ull, 12345ull}) {
            // Fills with a value the scene does not produce, so any pixel no piece covers shows up
            // as a difference.
            std::fill(b.back.begin(), b.back.end(), 0xDEADBEEF);
            std::vector<std::array<i64, 4>> parts;
            u64 seed = seed0;
            partition(parts, 0, 0, 200, 140, seed, 7);
            // Guarantees the rectangle was really split.
            ASSERT_GT(parts.size(), 8u);
            // Each piece is damaged and composed on its own; the union must equal one full
            // compose.
            for (auto [x0, y0, x1, y1] : parts) {
                wm::damage(b.kd(), x0, y0, x1, y1);
                wm::compose(b.kd());
            }
            std::string first;
            EXPECT_EQ(differ(b.back, once, &first), 0u) << first << " seed " << seed0 << " parts " << parts.size();
        }
    }
}
