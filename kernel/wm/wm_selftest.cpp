// The window-manager self-test: a fixed script of window operations on the
// live window table, counting the claims that hold. Claims that test two
// outcomes of one step (8/9, 13/14, 22/23) depend on a boot switch; only the
// one that fits the switch is asked, so a run has 31 claims and the fail
// bits name exactly those of them that did not hold.
#include "kernel/wm/wm.hpp"
#include "kernel/wm/wm_intern.hpp"

namespace wm {

namespace {
// Thirty-four numbered claims in all; three of them are one side of a switch-dependent pair, so
// selftest_max reports 31 as the most a run can hold.
constexpr u64 CLAIMS = 34;
// Bits 1 to 34: every numbered claim.
constexpr u64 ALL_BITS = ((u64{1} << (CLAIMS + 1)) - 1) & ~u64{1};
constexpr u64 bit(u64 k) { return u64{1} << k; }

// The claims a run asks: of each pair only the one that fits the switch.
u64 asked(Kd kd) {
    const Globals& g = glob(kd);
    // Each pair drops the claim that does not fit. For example, with nofocus 0, nodirty 1 and
    // nomin off, bits 9, 13 and 23 are cleared, so claims 8, 14 and 22 are asked.
    u64 off = (g.nofocus == 0 ? bit(9) : bit(8)) | (g.nodirty == 0 ? bit(14) : bit(13)) |
              (nomin(kd) ? bit(22) : bit(23));
    return ALL_BITS & ~off;
}

// Set to 1 for the length of a selftest run and back to 0 on both returns; hook::selftest_quiet
// hands it out.
u64 running = 0;

struct Run {
    Kd kd;
    u64 held = 0;
    // Only a claim that holds counts. It raises held and clears its fail bit, so failbits ends as
    // the asked claims that did not hold.
    void claim(u64 k, bool ok) {
        if (!ok) return;
        held += 1;
        pass_ok(kd, k);
    }
};

u64 make(Kd kd, i64 x, i64 y, u64 w, u64 h, u64 kind, const char* title) {
    // Kind 0 is a plain window, and the title pointer travels as a u64. A result of NONE means the
    // window could not be made.
    return create(kd, 0, x, y, w, h, kind, reinterpret_cast<u64>(title));
}

bool work_is(Kd kd, u64 x, u64 y, u64 w, u64 h) {
    return work_x(kd) == x && work_y(kd) == y && work_w(kd) == w && work_h(kd) == h;
}

// Claims 26 to 34: struts, the work area, maximising and restoring.
void struts_and_max(Run& t, u64 W, u64 H) {
    Kd kd = t.kd;
    u64 bar = make(kd, 0, 0, W, 28, 0, "bar");
    // Without the bar none of claims 26 to 34 is tested, and their bits stay set in failbits.
    if (bar == NONE) return;
    // Undecorated, the bar's outer frame is exactly its 28-row client area, so the strut below
    // matches its height.
    set_deco(kd, bar, false);
    // A bottom strut belongs to a window at the bottom edge.
    move_win(kd, bar, 0, static_cast<i64>(H) - 28);
    // Claim 26 expects side 0 with 28 to take 28 rows off the bottom of the work area.
    t.claim(26, set_strut(kd, bar, 0, 28) != 0 && work_is(kd, 0, 0, W, H - 28));
    // Made at the largest allowed size, so maximising must shrink it into the work area.
    u64 mx = make(kd, 40, 40, max_w(kd), max_h(kd), 0, "max");
    Globals& g = glob(kd);
    // diag1 records the maximised window's slot and diag2 becomes 1 once maximise succeeds, so a
    // failing run shows how far this part got.
    g.diag1 = mx;
    bool maxed = mx != NONE && maximize(kd, mx, 1) != 0;
    if (maxed) g.diag2 = 1;
    auto frame_is = [&](i64 x, i64 y, u64 w, u64 h) {
        return mx != NONE && win(kd, mx).x == x && win(kd, mx).y == y && outer_w(kd, mx) == w && outer_h(kd, mx) == h;
    };
    // Claims 27 and 28 are asked only when maximising worked; otherwise their fail bits stay set.
    if (maxed) {
        t.claim(27, frame_is(static_cast<i64>(work_x(kd)), static_cast<i64>(work_y(kd)), work_w(kd), work_h(kd)));
        t.claim(28, win(kd, mx).y + static_cast<i64>(outer_h(kd, mx)) <= win(kd, bar).y);
    }
    move_win(kd, bar, 0, 0);
    resize_win(kd, bar, 44, H);
    // With the bar moved to the left edge as a 44-wide column, side 2 makes a left strut. Claim 29
    // checks the work area and claim 30 checks that the maximised frame was refitted to it.
    if (set_strut(kd, bar, 2, 44) != 0) {
        t.claim(29, work_is(kd, 44, 0, W - 44, H));
        t.claim(30, frame_is(44, 0, W - 44, H));
    }
    // With struts ignored, the maximised window must span the whole screen width from x 0. Turning
    // them back on must return it to x 44.
    set_nostrut(kd, true);
    bool wide = mx != NONE && win(kd, mx).x == 0 && outer_w(kd, mx) == W;
    set_nostrut(kd, false);
    t.claim(31, wide && win(kd, mx).x == 44);
    // A strut of width 0 removes the left strut, giving the full width back.
    set_strut(kd, bar, 2, 0);
    t.claim(32, work_x(kd) == 0 && work_w(kd) == W);
    // Side 1 with 30 makes a top strut. Destroying the bar must then remove it, and work_y is read
    // before the destroy to compare both states.
    set_strut(kd, bar, 1, 30);
    u64 top = work_y(kd);
    destroy(kd, bar);
    t.claim(33, top == 30 && work_y(kd) == 0 && work_h(kd) == H);
    if (mx == NONE) return;
    // Un-maximising must restore the position and size the window had before claim 27, and must
    // clear the maximised state.
    maximize(kd, mx, 0);
    const Win& m = win(kd, mx);
    t.claim(34, m.x == 40 && m.y == 40 && m.w == max_w(kd) && m.h == max_h(kd) && !is_max(kd, mx));
    destroy(kd, mx);
}
}  // namespace

namespace hook {
u64 selftest_quiet() { return running; }
}  // namespace hook

u64 selftest_max() { return CLAIMS - 3; }  // one of each of the three pairs
u64 failbits(Kd kd) { return glob(kd).failbits; }
// k % 64 keeps the shift below the width of u64.
void pass_ok(Kd kd, u64 k) { glob(kd).failbits &= ~(u64{1} << (k % 64)); }
u64 diag1(Kd kd) { return glob(kd).diag1; }
u64 diag2(Kd kd) { return glob(kd).diag2; }

u64 selftest(Kd kd) {
    // Nothing runs and failbits stays untouched when the manager is not ready.
    if (!ready(kd)) return 0;
    Globals& g = glob(kd);
    running = 1;
    // Every asked claim starts as failed; each claim that holds clears its own bit.
    g.failbits = asked(kd);
    g.diag1 = NONE;
    g.diag2 = 0;
    Run t{kd};

    u64 eins = make(kd, 40, 40, 200, 100, 0, "eins");
    // The first window must also get a pixel buffer. Without it nothing else can be tested, so the
    // run ends early.
    t.claim(1, eins != NONE && win_buf(kd, eins) != 0);
    if (eins == NONE) {
        running = 0;
        return t.held;
    }
    u64 zwei = make(kd, 100, 70, 200, 100, 0, "zwei");
    // A newer window is stacked above an older one of the same layer.
    t.claim(2, zwei != NONE && win_z(kd, zwei) > win_z(kd, eins));
    // (150,100) lies inside both windows, (50,60) only in eins, and (700,500) in neither.
    t.claim(3, hit(kd, 150, 100) == zwei);
    t.claim(4, hit(kd, 50, 60) == eins);
    t.claim(5, hit(kd, 700, 500) == NONE);
    raise_win(kd, eins);
    t.claim(6, hit(kd, 150, 100) == eins && (zwei == NONE || win_z(kd, eins) > win_z(kd, zwei)));
    set_focus(kd, zwei);
    t.claim(7, zwei != NONE && focus(kd) == zwei);
    // Queue lengths are read before the key so each claim can compare counts rather than absolute
    // values.
    u64 we = ev_waiting(kd, eins), wz = ev_waiting(kd, zwei);
    on_key(kd, 0x41);
    bool z1 = ev_waiting(kd, zwei) == wz + 1, e1 = ev_waiting(kd, eins) == we + 1;
    if (g.nofocus == 0)
        t.claim(8, z1 && ev_waiting(kd, eins) == we);
    else
        t.claim(9, z1 && e1);
    bool key_seen = false;
    u64 rec[2];
    // Draining zwei's queue looks for a key record whose code sits in the upper 32 bits of the
    // second word.
    while (ev_pop(kd, zwei, reinterpret_cast<u64>(rec)) != 0)
        if (rec[0] == EV_KEY && rec[1] >> 32 == 0x41) key_seen = true;
    t.claim(10, key_seen);

    fill(kd, eins, 0, 0, 200, 100, 0);
    // (199,99) is the last pixel of the 200x100 buffer, and x 200 lies one past the right edge.
    // Claim 11 checks that the in-range pixel kept its colour.
    wpixel(kd, eins, 199, 99, 0xFF00);
    wpixel(kd, eins, 200, 99, 0xFF0000);
    t.claim(11, wget(kd, eins, 199, 99) == 0xFF00 && wget(kd, eins, 0, 0) == 0);
    move_win(kd, eins, 300, 200);
    t.claim(12, win(kd, eins).x == 300 && wget(kd, eins, 199, 99) == 0xFF00);
    if (g.nodirty == 0)
        t.claim(13, g.dirty_on != 0 && dirty_x0(kd) <= 40 && dirty_x1(kd) >= 300);
    else
        t.claim(14, g.dirty_on != 0 && dirty_x0(kd) == 0 && dirty_x1(kd) == g.screen_w);

    u64 s = uisc(kd);
    // Kind 1 is a terminal, and its size is scaled by uisc so the grid has room at any UI scale.
    u64 term = make(kd, 10, 300, 200 * s, 100 * s, 1, "term");
    t.claim(15, term != NONE && term_cols(kd, term) > 4 && term_rows(kd, term) > 2);
    if (term != NONE) {
        const char text[] = {'a', 'b', '\n', 'c'};
        // "ab", newline, "c": the newline moves the cursor to column 0 of row 1, and "c" moves it
        // on to column 1, hence (1,1).
        term_write(kd, term, reinterpret_cast<u64>(text), 4);
        t.claim(16, term_cx(kd, term) == 1 && term_cy(kd, term) == 1);
    }
    u64 n = count(kd);
    destroy(kd, zwei);
    bool stacked = true;
    // After a destroy, every position below count must still name a slot, so no gap is left in the
    // order.
    for (u64 z = 0; z < count(kd); ++z) stacked = stacked && at_z(kd, z) < SLOTS;
    t.claim(17, count(kd) == n - 1 && !valid(kd, zwei) && stacked);
    bool r1 = resize_win(kd, eins, 120, 60) != 0 && win(kd, eins).w == 120;
    // The 4096x4096 resize must be refused and leave the width of 120 unchanged.
    t.claim(18, r1 && resize_win(kd, eins, 4096, 4096) == 0 && win(kd, eins).w == 120);
    if (term != NONE) {
        u64 cols = term_cols(kd, term);
        bool ok = resize_win(kd, term, 100, 60) != 0;
        t.claim(19, ok && term_cols(kd, term) < cols && term_cols(kd, term) > 0);
        destroy(kd, term);
    }

    u64 tisch = make(kd, 0, 0, 320, 200, 0, "tisch");
    if (tisch != NONE) {
        // Layer 0 puts tisch below eins even though tisch is newer. Raising keeps it there unless
        // layering is switched off.
        set_layer(kd, tisch, 0);
        t.claim(20, win_z(kd, tisch) < win_z(kd, eins));
        raise_win(kd, tisch);
        t.claim(21, win_z(kd, tisch) < win_z(kd, eins) || nolayer(kd));
        // Hit-test where "eins" stands now: the middle of its frame.
        u64 buf = win_buf(kd, eins);
        // Taken from the frame's middle, so the point stays inside eins after the move and resize
        // above.
        i64 hx = win(kd, eins).x + static_cast<i64>(outer_w(kd, eins) / 2);
        i64 hy = win(kd, eins).y + static_cast<i64>(outer_h(kd, eins) / 2);
        u64 h1 = hit(kd, hx, hy);
        set_hidden(kd, eins, true);
        u64 h2 = hit(kd, hx, hy);
        set_hidden(kd, eins, false);
        // With nomin, set_hidden does nothing and eins must still be hit. Otherwise the hidden
        // window must be missed while keeping its buffer.
        if (!nomin(kd))
            t.claim(22, h1 == eins && h2 != eins && win_buf(kd, eins) == buf);
        else
            t.claim(23, h1 == eins && h2 == eins);
        set_deco(kd, tisch, false);
        const Win& d = win(kd, tisch);
        // Undecorated, the outer size equals the client size and there is no top inset.
        t.claim(24, outer_w(kd, tisch) == d.w && outer_h(kd, tisch) == d.h && iny(kd, tisch) == 0);
        destroy(kd, tisch);
    }

    // The strut switch is saved here and restored before returning, so the test leaves it as it
    // found it.
    bool noted = nostrut(kd);
    set_nostrut(kd, false);
    u64 W = g.screen_w, H = g.screen_h;
    t.claim(25, work_is(kd, 0, 0, W, H));
    struts_and_max(t, W, H);

    destroy(kd, eins);
    set_nostrut(kd, noted);
    damage_all(kd);
    running = 0;
    return t.held;
}

}  // namespace wm
