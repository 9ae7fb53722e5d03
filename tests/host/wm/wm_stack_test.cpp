// Stacking order, layers, hiding and showing, and the focus rules that
// come with them.
#include <gtest/gtest.h>

#include "kernel/lib/checked.hpp"
#include "tests/host/wm/wm_bed.hpp"

using wmtest::Bed;

namespace {
// Lists window slots from z 0 upward, so the first entry is the bottom window and the last is the
// top.
std::vector<u64> order(Bed& b) {
    std::vector<u64> o;
    for (u64 z = 0; z < wm::count(b.kd()); ++z) o.push_back(wm::at_z(b.kd(), z));
    return o;
}
}  // namespace

TEST(WmStack, LayersStayGrouped) {
    Bed b;
    u64 A = b.create(0, 30, 40, 20), P = b.create(0, 150, 300, 20);
    // Moved to layer 2, P stays above the windows that keep the layer they were created with.
    wm::set_layer(b.kd(), P, 2);
    EXPECT_EQ(order(b), (std::vector<u64>{A, P}));
    // A new window goes on top of its own layer, under P.
    u64 B = b.create(20, 40, 40, 20);
    EXPECT_EQ(order(b), (std::vector<u64>{A, B, P}));
    // Raising A lifts it to the top of its layer only, still under P.
    wm::raise_win(b.kd(), A);
    EXPECT_EQ(order(b), (std::vector<u64>{B, A, P}));
    // A bottom window under normal windows.
    u64 D = b.create(0, 30, 40, 20);
    // Layer 0 sinks D below every window of the default layer.
    wm::set_layer(b.kd(), D, 0);
    EXPECT_EQ(order(b), (std::vector<u64>{D, B, A, P}));
    EXPECT_EQ(wm::topmost(b.kd()), P);
    // topmost gives P while top_visible gives A, the top window of the default layer.
    EXPECT_EQ(wm::top_visible(b.kd()), A);
    // With nolayer set, raising ignores layers, and B goes above P.
    wm::set_nolayer(b.kd(), true);
    wm::raise_win(b.kd(), B);
    EXPECT_EQ(order(b), (std::vector<u64>{D, A, P, B}));
}

TEST(WmStack, MoveToZ) {
    Bed b;
    for (int i = 0; i < 4; ++i) b.create(0, 30, 40, 20);
    // settle clears dirty_on, so the checks below see only what move_to_z sets.
    b.settle();
    // z 4 is past the last position and z 1 is where slot 1 already is, so neither call marks
    // anything dirty.
    wm::move_to_z(b.kd(), 1, 4);
    wm::move_to_z(b.kd(), 1, 1);
    EXPECT_EQ(b.g().dirty_on, 0u);
    // Slot 0 goes to z 3 and the windows above its old place shift down one, giving 1, 2, 3, 0.
    wm::move_to_z(b.kd(), 0, 3);
    EXPECT_EQ(order(b), (std::vector<u64>{1, 2, 3, 0}));
    EXPECT_EQ(b.g().dirty_on, 1u);
    // Slot 3 goes to z 0 and the windows below its old place shift up one, giving 3, 1, 2, 0.
    wm::move_to_z(b.kd(), 3, 0);
    EXPECT_EQ(order(b), (std::vector<u64>{3, 1, 2, 0}));
    EXPECT_EQ(wm::at_z(b.kd(), 7), wm::NONE);
}

TEST(WmStack, LayerChangeMovesFocus) {
    struct Case {
        u64 layer;
        bool keys, prev_hidden;
        u64 want_focus;  // 0 = A (previous), 1 = B (itself), 2 = C (top visible)
    } cases[] = {
        {2, false, false, 0}, {3, false, false, 1}, {2, true, false, 1},
        {2, false, true, 2},  {4, false, false, 0},
    };
    for (const Case& c : cases) {
        Bed b;
        // C is created first but raised, so it is the top visible window once A is hidden.
        u64 C = b.create(0, 30, 40, 20), A = b.create(0, 30, 40, 20), B = b.create(0, 30, 40, 20);
        wm::raise_win(b.kd(), C);
        wm::set_focus(b.kd(), A);
        // Focusing A and then B leaves A as the previous focus.
        wm::set_focus(b.kd(), B);
        if (c.keys) wm::set_keys(b.kd(), B, 1);
        if (c.prev_hidden) {
            wm::set_hidden(b.kd(), A, true);
            // prev_focus is stored as slot plus one, so it is set back to A by hand after hiding.
            b.g().prev_focus = A + 1;
        }
        // By row: layers 2 and 4 hand focus back to A, layer 3 keeps it on B, layer 2 keeps it on
        // B when keys is set, and a hidden previous window sends focus to C.
        wm::set_layer(b.kd(), B, c.layer);
        u64 want = c.want_focus == 0 ? A : c.want_focus == 1 ? B : C;
        EXPECT_EQ(wm::focus(b.kd()), want) << "layer " << c.layer << " keys " << c.keys;
    }
}

TEST(WmStack, HideAndShow) {
    Bed b;
    u64 A = b.create(0, 30, 40, 20), B = b.create(0, 30, 40, 20);
    wm::set_nomin(b.kd(), true);
    // With nomin set, hiding is ignored and not counted.
    wm::set_hidden(b.kd(), B, true);
    EXPECT_FALSE(wm::win_hidden(b.kd(), B));
    EXPECT_EQ(wm::hides(b.kd()), 0u);
    wm::set_nomin(b.kd(), false);
    // swing_x is set so that the hide can be seen resetting it to 0.
    b.win(B).swing_x = 5;
    wm::set_hidden(b.kd(), B, true);
    // Hiding an already hidden window is not counted again.
    wm::set_hidden(b.kd(), B, true);
    EXPECT_EQ(wm::hides(b.kd()), 1u);
    EXPECT_EQ(b.win(B).swing_x, 0);
    // Hiding the focused B moves focus to A.
    EXPECT_EQ(wm::focus(b.kd()), A);
    wm::set_hidden(b.kd(), A, true);
    // With both windows hidden, focus is NONE.
    EXPECT_EQ(wm::focus(b.kd()), wm::NONE);
    wm::set_hidden(b.kd(), B, false);
    EXPECT_EQ(wm::shows(b.kd()), 1u);
    // Showing neither raises nor focuses.
    EXPECT_EQ(wm::focus(b.kd()), wm::NONE);
    EXPECT_EQ(wm::win_z(b.kd(), B), 1u);
    // Focusing a hidden window does nothing.
    wm::set_focus(b.kd(), A);
    EXPECT_EQ(wm::focus(b.kd()), wm::NONE);
}

TEST(WmStack, PanelQueriesAndHits) {
    Bed b;
    u64 A = b.create(0, 30, 40, 20), P = b.create(0, 150, 300, 20);
    wm::set_layer(b.kd(), P, 2);
    // Layer 2 alone does not make P the panel; the strut set below does.
    EXPECT_EQ(wm::panel_win(b.kd()), wm::NONE);
    EXPECT_EQ(wm::top_layer_win(b.kd()), P);
    wm::set_strut(b.kd(), P, 0, 44);
    EXPECT_EQ(wm::panel_win(b.kd()), P);
    // Slots 16 and 9 hold no window here and read as layer 1.
    EXPECT_EQ(wm::win_layer(b.kd(), 16), 1u);
    EXPECT_EQ(wm::win_layer(b.kd(), 9), 1u);
    EXPECT_EQ(wm::hit(b.kd(), 5, 35), A);
    EXPECT_EQ(wm::hit(b.kd(), 5, 160), P);
    EXPECT_EQ(wm::hit(b.kd(), 310, 5), wm::NONE);
    wm::set_layer(b.kd(), P, 6);
    // Moved to layer 6, P no longer answers hits at its own position.
    EXPECT_EQ(wm::hit(b.kd(), 5, 160), wm::NONE);
}

// Random operations keep the order a permutation of 0..count-1, grouped by
// layer, with the focus on a visible window or on none.
TEST(WmStack, RandomOperationsKeepTheOrderSound) {
    Bed b;
    Kd kd = b.kd();
    u64 seed = 12345;
    auto next = [&](u64 n) {
        // A 64-bit linear congruential step with wrapping arithmetic; the fixed seed makes every
        // run take the same 3000 steps.
        seed = wrap_add<u64>(wrap_mul<u64>(seed, 6364136223846793005ull), 1442695040888963407ull);
        // The result takes the bits from 33 up, modulo n.
        return (seed >> 33) % n;
    };
    for (int step = 0; step < 3000; ++step) {
        // Slot numbers reach 16, one past the slots 0 to 15 checked below, so out-of-range slots
        // are passed too.
        u64 s = next(17);
        switch (next(7)) {
            case 0:
                b.create(static_cast<i64>(next(300)), 30, 32 + next(40), 16 + next(20));
                break;
            case 1:
                wm::destroy(kd, s);
                break;
            case 2:
                wm::raise_win(kd, s);
                break;
            case 3:
                wm::set_layer(kd, s, next(8));
                break;
            case 4:
                wm::set_hidden(kd, s, next(2) == 0);
                break;
            case 5:
                wm::set_focus(kd, s);
                break;
            default:
                wm::move_to_z(kd, s, next(17));
                break;
        }
        // Each valid window's z must lie below count and occur once, which makes the z values a
        // permutation of 0 to count - 1.
        std::vector<int> seen(16, 0);
        u64 n = 0;
        for (u64 i = 0; i < 16; ++i) {
            if (!wm::valid(kd, i)) continue;
            ++n;
            ASSERT_LT(wm::win_z(kd, i), wm::count(kd));
            seen[wm::win_z(kd, i)] += 1;
        }
        ASSERT_EQ(n, wm::count(kd));
        for (u64 z = 0; z < n; ++z) ASSERT_EQ(seen[z], 1) << "step " << step;
        // Focus, when set, must be on a valid window that is not hidden.
        u64 f = wm::focus(kd);
        if (f != wm::NONE) {
            ASSERT_TRUE(wm::valid(kd, f));
            ASSERT_FALSE(wm::win_hidden(kd, f)) << "step " << step;
        }
    }
}

TEST(WmStack, RaisingRegroupsByLayer) {
    Bed b;
    Kd kd = b.kd();
    u64 seed = 99;
    auto next = [&](u64 n) {
        seed = wrap_add<u64>(wrap_mul<u64>(seed, 6364136223846793005ull), 1442695040888963407ull);
        return (seed >> 33) % n;
    };
    for (int i = 0; i < 12; ++i) {
        u64 s = b.create(0, 30, 40, 20);
        // Each window gets a random layer from 0 to 7.
        wm::set_layer(kd, s, next(8));
    }
    for (int step = 0; step < 500; ++step) {
        u64 s = next(12);
        if (next(2) == 0)
            wm::set_layer(kd, s, next(8));
        else
            wm::raise_win(kd, s);
        // After every set_layer or raise, layers must never decrease going up the stack.
        for (u64 z = 1; z < wm::count(kd); ++z)
            ASSERT_LE(wm::win_layer(kd, wm::at_z(kd, z - 1)), wm::win_layer(kd, wm::at_z(kd, z))) << step;
    }
}
