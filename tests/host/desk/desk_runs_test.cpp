// The desktop's synthetic pointer runs and floods, checked against a model
// of the pointer written from the rules (3 pixels a packet, one up at every
// 14th, one down 7 later, turning 16 pixels before the right edge and below
// x 17), and the three demonstrations on their time lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/desk/desk_runs.hpp"
#include "kernel/drv/hid/ps2m.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/modewords.hpp"
#include "tests/host/wm/wm_bed.hpp"

namespace {

using wmtest::Bed;

// Writes the tick word directly; the flood and demonstration tests drive time this way.
void set_tick(Kd kd, u64 t) { kstate::set(kd, layout::TICKS, t); }

// Slot s's pixels are row-major with a stride of w.w 32-bit words. Callers mask off the top byte.
u32 px(Bed& b, u64 s, u64 x, u64 y) {
    const wm::Win& w = b.win(s);
    return reinterpret_cast<const u32*>(w.pixels)[y * w.w + x];
}

// Returns the first valid slot whose title matches exactly, or wm::NONE if none does.
u64 find_title(Bed& b, const std::string& t) {
    for (u64 s = 0; s < wm::SLOTS; ++s)
        if (wm::valid(b.kd(), s) && std::string(reinterpret_cast<const char*>(b.win(s).title)) == t) return s;
    return wm::NONE;
}

struct ParseCase {
    const char* line;
    u64 rate, run;
};

TEST(DeskParse, FloodWinsOverRunAndDigitsAreBounded) {
    // Any mausflut= zeroes the run, in either order, even with an empty value. Values keep at most
    // 7 digits for mauslauf and 6 for mausflut. A value that starts with a non-digit reads as 0,
    // and digits stop at the first non-digit, so 42x7 gives 42.
    const ParseCase cases[] = {
        {"vesk gfx mauslauf=100 wm", 0, 100},
        {"mausflut=1000 mauslauf=5", 1000, 0},
        {"mauslauf=5 mausflut=250", 250, 0},
        {"mauslauf=12345678", 0, 1234567},
        {"mausflut=1234567", 123456, 0},
        {"mausflut= mauslauf=9", 0, 0},
        {"mauslauf=x9", 0, 0},
        {"mauslauf=42x7", 0, 42},
        {"gfx wm", 0, 0},
        {"", 0, 0},
    };
    for (const ParseCase& c : cases) {
        // Each case gets a fresh fake::Kdata, so no value carries over from the line before.
        fake::Kdata k;
        kgui::parse(k.kd(), reinterpret_cast<u64>(c.line));
        EXPECT_EQ(kgui::runs(k.kd()).flood_rate, c.rate) << c.line;
        EXPECT_EQ(kgui::runs(k.kd()).run_len, c.run) << c.line;
    }
    fake::Kdata k;
    kgui::parse(k.kd(), 0);
    EXPECT_EQ(kgui::runs(k.kd()).run_len, 0u);
}

TEST(DeskParse, ScanStopsAfter4096Bytes) {
    // In far, mauslauf= starts at offset 4090 and its digits end at 4101, past the 4096-byte scan.
    // In near, it starts at 4080 and ends at 4091, inside it.
    std::string far(4090, 'a');
    far += "mauslauf=77";
    fake::Kdata k;
    kgui::parse(k.kd(), reinterpret_cast<u64>(far.c_str()));
    EXPECT_EQ(kgui::runs(k.kd()).run_len, 0u);
    std::string near(4080, 'a');
    near += "mauslauf=77";
    kgui::parse(k.kd(), reinterpret_cast<u64>(near.c_str()));
    EXPECT_EQ(kgui::runs(k.kd()).run_len, 77u);
}

// The pointer as the rules move it, one packet at a time.
struct Model {
    i64 x, y, w;
    int dir = 0;
    // Moves 3 pixels in the current direction, one up when c % 14 == 0 and one down when c % 14 ==
    // 7, then clamps. The new x decides the direction for the next step: left once x + 16 >= w,
    // right once x < 17.
    void step(u64 c, i64 max_x, i64 max_y) {
        x += dir == 0 ? 3 : -3;
        if (c % 14 == 0) y -= 1;
        else if (c % 14 == 7) y += 1;
        x = x < 0 ? 0 : x > max_x ? max_x : x;
        y = y < 0 ? 0 : y > max_y ? max_y : y;
        if (x + 16 >= w) dir = 1;
        else if (x < 17) dir = 0;
    }
};

TEST(DeskRun, HundredStepsMoveThreeHundredPixelsRight) {
    Bed b(1024, 768);
    Kd kd = b.kd();
    kgui::runs(kd).run_len = 100;
    u64 seen = wm::moves_seen(kd);
    EXPECT_TRUE(kgui::mauslauf_offen(kd));
    // The 50 calls after the run's 100th packet do nothing, so the counts stay at 100.
    for (int i = 0; i < 150; ++i) kgui::mauslauf_schritt(kd);
    EXPECT_FALSE(kgui::mauslauf_offen(kd));
    EXPECT_EQ(kgui::mauslauf_zahl(kd), 100u);
    EXPECT_TRUE(ps2m::present(kd));
    // From (512, 512): 300 right, 8 up at 0, 14, .., 98 and 7 down at 7, .., 91.
    EXPECT_EQ(ps2m::x(kd), 812u);
    EXPECT_EQ(ps2m::y(kd), 511u);
    EXPECT_EQ(ps2m::packets(kd), 100u);
    EXPECT_EQ(wm::moves_seen(kd) - seen, 100u);
    EXPECT_EQ(wm::curx(kd), 812u);
}

TEST(DeskRun, NothingWithoutLengthOrWindowManager) {
    // Neither a bed built with false nor a run length of zero produces a packet.
    Bed off(320, 200, false);
    kgui::runs(off.kd()).run_len = 10;
    kgui::mauslauf_schritt(off.kd());
    EXPECT_EQ(kgui::mauslauf_zahl(off.kd()), 0u);
    Bed b(320, 200);
    kgui::mauslauf_schritt(b.kd());
    EXPECT_EQ(kgui::mauslauf_zahl(b.kd()), 0u);
    EXPECT_FALSE(kgui::mauslauf_offen(b.kd()));
}

TEST(DeskRun, TurnsBeforeTheEdgesAsTheModelDoes) {
    Bed b(320, 200);
    Kd kd = b.kd();
    kgui::runs(kd).run_len = 400;
    // Turning right at 304 follows from 304 + 16 = 320 = w, reached after 48 steps from 160.
    // Turning left at 16 follows from 16 < 17, reached 96 steps after 304.
    Model m{160, 133, 320};
    i64 lo = 160, hi = 160;
    for (u64 c = 0; c < 400; ++c) {
        kgui::mauslauf_schritt(kd);
        m.step(c, 319, 199);
        ASSERT_EQ(ps2m::x(kd), static_cast<u64>(m.x)) << "step " << c;
        ASSERT_EQ(ps2m::y(kd), static_cast<u64>(m.y)) << "step " << c;
        ASSERT_EQ(kgui::runs(kd).dir, static_cast<u64>(m.dir)) << "step " << c;
        // The comma expression updates both extremes in one statement.
        lo = m.x < lo ? m.x : lo, hi = m.x > hi ? m.x : hi;
    }
    // Both turns were taken: at 304 before the right edge, below 17 on the left.
    EXPECT_EQ(hi, 304);
    EXPECT_EQ(lo, 16);
}

TEST(DeskFlood, RatePerTickWithBacklogCapAndClicks) {
    Bed b(1024, 768);
    Kd kd = b.kd();
    kgui::runs(kd).flood_rate = 1000;
    // The first call at tick 500 only sets the starting point, and a second call in the same tick
    // sends nothing.
    set_tick(kd, 500);
    kgui::mausflut_schritt(kd);
    EXPECT_EQ(kgui::runs(kd).flood_sent, 0u);
    EXPECT_EQ(ps2m::x(kd), 512u);
    kgui::mausflut_schritt(kd);
    EXPECT_EQ(kgui::runs(kd).flood_sent, 0u);  // no tick passed
    set_tick(kd, 501);
    kgui::mausflut_schritt(kd);
    EXPECT_EQ(kgui::runs(kd).flood_sent, 10u);
    EXPECT_EQ(kgui::mausflut_klickzahl(kd), 1u);  // packet 0 pressed
    set_tick(kd, 531);                            // 30 ticks late: 10 made up
    kgui::mausflut_schritt(kd);
    EXPECT_EQ(kgui::runs(kd).flood_sent, 110u);
    // Ticks 532 to 546 are 15 ticks of 10 packets each: 110 + 150 = 260. Presses fell on packets 0
    // and 250.
    for (u64 t = 532; t < 547; ++t) {
        set_tick(kd, t);
        kgui::mausflut_schritt(kd);
    }
    EXPECT_EQ(kgui::runs(kd).flood_sent, 260u);
    EXPECT_EQ(kgui::mausflut_klickzahl(kd), 2u);
    EXPECT_EQ(ps2m::packets(kd), 260u);
    // The press at packet 250 was released by packet 251.
    EXPECT_EQ(ps2m::buttons(kd) & 1, 0u);
}

TEST(DeskFlood, BelowOneHundredSendsNothingAtOneCallPerTick) {
    Bed b(320, 200);
    Kd kd = b.kd();
    kgui::runs(kd).flood_rate = 50;
    // The counts fit packets = elapsed ticks × rate / 100, rounded down. At rate 50 one tick gives
    // 0 and two ticks give 1; at rate 1000 one tick gives 10.
    for (u64 t = 10; t < 60; ++t) {
        set_tick(kd, t);
        kgui::mausflut_schritt(kd);
    }
    EXPECT_EQ(kgui::runs(kd).flood_sent, 0u);
    // Two ticks at once are one packet.
    set_tick(kd, 61);
    kgui::mausflut_schritt(kd);
    EXPECT_EQ(kgui::runs(kd).flood_sent, 1u);
}

TEST(DeskDemo, AnimationOpensAndClosesItsWindow) {
    Bed b(1024, 768);
    Kd kd = b.kd();
    // The first call records tick 1000 as the start. Step 1 comes at 1050, not at 1049.
    set_tick(kd, 1000);
    kgui::anim_vorfuehrung(kd);
    EXPECT_EQ(wm::before_t0(kd), 1000u);
    set_tick(kd, 1049);
    kgui::anim_vorfuehrung(kd);
    EXPECT_EQ(wm::before_step(kd), 0u);
    set_tick(kd, 1050);
    kgui::anim_vorfuehrung(kd);
    EXPECT_EQ(wm::before_step(kd), 1u);
    u64 s = find_title(b, "Aufgehen");
    ASSERT_LT(s, wm::SLOTS);
    EXPECT_EQ(wm::before_win(kd), s + 1);
    // Pixels (5,5) and (300,180) have the border colour and (20,20) and (299,179) the inner
    // colour, so the inner area ends at 299, 179.
    EXPECT_EQ(wm::win_x(kd, s), 220);
    EXPECT_EQ(wm::win_w(kd, s), 320u);
    EXPECT_EQ(px(b, s, 5, 5) & 0xFFFFFF, 0x2E6FD9u);
    EXPECT_EQ(px(b, s, 20, 20) & 0xFFFFFF, 0xE8EEF7u);
    EXPECT_EQ(px(b, s, 299, 179) & 0xFFFFFF, 0xE8EEF7u);
    EXPECT_EQ(px(b, s, 300, 180) & 0xFFFFFF, 0x2E6FD9u);
    set_tick(kd, 1150);
    kgui::anim_vorfuehrung(kd);
    EXPECT_EQ(wm::before_step(kd), 2u);
    u64 count = wm::count(kd);
    set_tick(kd, 1400);
    // A later tick creates no further window, so the window count stays the same.
    kgui::anim_vorfuehrung(kd);
    EXPECT_EQ(wm::count(kd), count);  // runs once
}

TEST(DeskDemo, DragTravelsOnItsTimeLine) {
    Bed b(1024, 768);
    Kd kd = b.kd();
    set_tick(kd, 200);
    kgui::zieh_vorfuehrung(kd);
    set_tick(kd, 249);
    kgui::zieh_vorfuehrung(kd);
    EXPECT_EQ(b.log().find("zieh:"), std::string::npos);
    // Nothing is logged from tick 200 through 249. At tick 250 the window is grabbed.
    set_tick(kd, 250);
    kgui::zieh_vorfuehrung(kd);
    EXPECT_NE(b.log().find("zieh: angefasst\n"), std::string::npos);
    u64 s = find_title(b, "Ziehen");
    ASSERT_LT(s, wm::SLOTS);
    EXPECT_EQ(px(b, s, 16, 16) & 0xFFFFFF, 0xF8FAFCu);
    EXPECT_EQ(px(b, s, 339, 219) & 0xFFFFFF, 0xFFC857u);
    // t in the log is the tick minus 200, so tick 299 logs t=99. No position line appears before
    // t=55.
    for (u64 t = 251; t <= 299; ++t) {
        set_tick(kd, t);
        kgui::zieh_vorfuehrung(kd);
    }
    EXPECT_EQ(wm::win_x_pub(kd, s), 471);
    EXPECT_EQ(wm::win_y_pub(kd, s), 224);
    EXPECT_NE(b.log().find("zieh: t=55  x=120  y=380  sx="), std::string::npos);
    EXPECT_NE(b.log().find("zieh: t=99  x=471  y=224  sx="), std::string::npos);
    EXPECT_EQ(b.log().find("zieh: t=54 "), std::string::npos);
    // Position lines stop after t=190, and the release comes between t=180 and t=181, logged once.
    // drag_win is 0 afterwards.
    for (u64 t = 300; t <= 400; ++t) {
        set_tick(kd, t);
        kgui::zieh_vorfuehrung(kd);
    }
    std::string log = b.log();
    EXPECT_NE(log.find("zieh: t=190 "), std::string::npos);
    EXPECT_EQ(log.find("zieh: t=191 "), std::string::npos);
    size_t released = log.find("zieh: losgelassen\n");
    ASSERT_NE(released, std::string::npos);
    EXPECT_LT(log.find("zieh: t=180 "), released);
    EXPECT_GT(log.find("zieh: t=181 "), released);
    EXPECT_EQ(log.find("zieh: losgelassen", released + 1), std::string::npos);
    EXPECT_EQ(wm::glob(kd).drag_win, 0u);
}

TEST(DeskDemo, BlurPanelsOverAPattern) {
    Bed b(1024, 768);
    Kd kd = b.kd();
    // The demonstration starts at tick 10 and shows at tick 60; no window exists at tick 59.
    set_tick(kd, 10);
    kgui::blur_vorfuehrung(kd);
    set_tick(kd, 59);
    kgui::blur_vorfuehrung(kd);
    EXPECT_EQ(wm::count(kd), 0u);
    set_tick(kd, 60);
    kgui::blur_vorfuehrung(kd);
    EXPECT_NE(b.log().find("blur: vorgefuehrt\n"), std::string::npos);
    u64 p = find_title(b, "Muster"), m = find_title(b, "Startmen\xC3\xBC"), bar = find_title(b, "Leiste2   ");
    ASSERT_LT(p, wm::SLOTS);
    ASSERT_LT(m, wm::SLOTS);
    ASSERT_LT(bar, wm::SLOTS);
    EXPECT_FALSE(wm::win_deco(kd, p));
    EXPECT_EQ(wm::win_layer(kd, p), 0u);
    EXPECT_EQ(wm::win_layer(kd, m), 4u);
    EXPECT_EQ(wm::win_layer(kd, bar), 2u);
    EXPECT_EQ(wm::win_opac(kd, m), 150u);
    EXPECT_EQ(wm::win_y(kd, bar), static_cast<i64>(wm::max_h(kd) - 96));
    // Tiles: k = x/64 + y/64; 2 mod 4 green, other even orange, odd blue.
    u64 W = wm::win_w(kd, p);
    // Samples are taken at y = ty × 64 + 63, the last row of each tile, so row 63 still belongs to
    // tile ty. For example, tx 1, ty 1 gives k 2, green; tx 0, ty 0 gives k 0, orange.
    for (u64 ty = 0; ty < 4; ++ty)
        for (u64 tx = 0; tx < 6; ++tx) {
            u64 k = tx + ty, want = k % 4 == 2 ? 0x10B981 : k % 2 == 0 ? 0xF59E0B : 0x1E3A8A;
            EXPECT_EQ(px(b, p, tx * 64 + 10, ty * 64 + 63) & 0xFFFFFF, want) << tx << "," << ty;
        }
    EXPECT_EQ(px(b, p, W - 1, 0) & 0xFFFFFF, ((W - 1) / 64) % 4 == 2 ? 0x10B981u : ((W - 1) / 64) % 2 == 0 ? 0xF59E0Bu : 0x1E3A8Au);
    // White frames four pixels wide.
    EXPECT_EQ(px(b, m, 3, 200) & 0xFFFFFF, 0xFFFFFFu);
    EXPECT_EQ(px(b, m, 4, 200) & 0xFFFFFF, 0xF8FAFCu);
    EXPECT_EQ(px(b, m, 316, 300) & 0xFFFFFF, 0xFFFFFFu);
    EXPECT_EQ(px(b, m, 315, 300) & 0xFFFFFF, 0xF8FAFCu);
    EXPECT_EQ(px(b, m, 200, 516) & 0xFFFFFF, 0xFFFFFFu);
    EXPECT_EQ(px(b, m, 200, 515) & 0xFFFFFF, 0xF8FAFCu);
    EXPECT_EQ(px(b, m, 200, 3) & 0xFFFFFF, 0xFFFFFFu);
    EXPECT_EQ(px(b, m, 200, 4) & 0xFFFFFF, 0xF8FAFCu);
    EXPECT_EQ(px(b, bar, 500, 44) & 0xFFFFFF, 0xFFFFFFu);
    EXPECT_EQ(px(b, bar, 500, 43) & 0xFFFFFF, 0xF8FAFCu);
    // The second call at tick 200 must not log the message again.
    set_tick(kd, 200);
    kgui::blur_vorfuehrung(kd);
    EXPECT_EQ(b.log().find("blur: vorgefuehrt", b.log().find("blur: vorgefuehrt") + 1), std::string::npos);
}

TEST(DeskDemo, EffectValuesAppliedOnceAndOnlyWhenGiven) {
    Bed b(320, 200);
    Kd kd = b.kd();
    Bed ref(320, 200);
    // Look entry i maps to form 9 + i on the reference bed, and absent entries are skipped, so 4
    // writes are expected. Comparing forms 8 to 15 also shows that no neighbouring form is
    // written.
    const u64 look[6] = {7, kgui::LOOK_ABSENT, 3, 5, 40, kgui::LOOK_ABSENT};
    for (u64 i = 0; i < 6; ++i) kstate::set(kd, layout::WM_LOOK + i * 8, look[i]);
    u64 writes = wm::form_writes(kd);
    kgui::zieh_marken(kd);
    for (u64 i = 0; i < 6; ++i)
        if (look[i] != kgui::LOOK_ABSENT) wm::set_form(ref.kd(), 9 + i, look[i]);
    for (u64 i = 8; i < 16; ++i) EXPECT_EQ(wm::form(kd, i), wm::form(ref.kd(), i)) << "form " << i;
    EXPECT_EQ(wm::form_writes(kd) - writes, 4u);
    // A changed look value applied later makes no writes, and form 9 keeps the first value, 7.
    kstate::set(kd, layout::WM_LOOK, 9);
    kgui::zieh_marken(kd);
    EXPECT_EQ(wm::form_writes(kd) - writes, 4u);
    EXPECT_EQ(wm::form(kd, 9), wm::form(ref.kd(), 9));
}

}  // namespace
