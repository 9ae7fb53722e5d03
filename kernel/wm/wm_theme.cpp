// The theme: eleven decoration colours and eighteen look parameters, each
// stored as value + 1 so that "never set" reads as the default, and the
// decoration sizes that follow the UI scale.
#include "kernel/gfx/fb.hpp"
#include "kernel/wm/wm.hpp"
#include "kernel/wm/wm_intern.hpp"

namespace wm {

namespace {
// Colours are read through deco_rgb and look parameters through form_or; both undo the one-offset
// or fall back when nothing was stored. The setters clamp the value, count the write, and flush
// cached blurs only when the stored value actually changes. Setting colour 9 or 10 pushes the new
// text or background colour into every kind-1 window at once. The decoration sizes multiply fixed
// base sizes by uisc, which keeps the scale within 1 to 4.
constexpr u64 DEFAULT_COLOURS[DECO_COLOURS] = {0x3A4654, 0x2C3848, 0x909CA8, 0x4C9AE8, 0x1C4E7E, 0xFFFFFF,
                                               0xD04040, 0xFFFFFF, 0x1E2A38, 0xE0E6EC, 0x10141A};

// The largest value each look parameter stores; colours keep their low 24 bits.
constexpr u64 FORM_MAX[FORMS] = {24,  100, 16,  0,  100, 16, 24,  1,   500,
                                 120, 100, 100, 16, 100, 16, 100, 100, 0};

// Parameters 3 and 17 are colours, so their FORM_MAX entry of 0 is never read. Every other
// parameter is capped, and 15 and 16 also get a floor of 20. For example, set_form(16, 5) reads
// back 20, and set_form(1, 250) reads back 100.
u64 clamp_form(u64 i, u64 v) {
    if (i == 3 || i == 17) return v & 0xFFFFFF;
    v = v > FORM_MAX[i] ? FORM_MAX[i] : v;
    return (i == 15 || i == 16) && v < 20 ? 20 : v;
}
}  // namespace

// Indices past the table give white rather than failing.
u64 deco_fallback(u64 i) { return i < DECO_COLOURS ? DEFAULT_COLOURS[i] : 0xFFFFFF; }

u64 deco_rgb(Kd kd, u64 i) {
    if (i >= DECO_COLOURS) return 0;
    u64 e = glob(kd).deco_colours[i];
    // Black set by a caller is stored as 1 and reads back 0, so it stays distinct from an unset 0.
    return e != 0 ? e - 1 : deco_fallback(i);
}

u64 rgb24(Kd kd, u64 c) { return fb::rgb(kd, c >> 16 & 255, c >> 8 & 255, c & 255); }
u64 deco(Kd kd, u64 i) { return rgb24(kd, deco_rgb(kd, i)); }

u64 set_deco_colour(Kd kd, u64 i, u64 c) {
    if (i >= DECO_COLOURS) return 0;
    Globals& g = glob(kd);
    // Cached blurs hold the tint colour baked in.
    if (g.deco_colours[i] != (c & 0xFFFFFF) + 1) blur_leeren(kd);
    g.deco_colours[i] = (c & 0xFFFFFF) + 1;
    g.deco_writes += 1;
    // The desktop colour is also kept pre-converted in g.desktop, so it must be refreshed here.
    if (i == 8) g.desktop = deco(kd, 8);
    if (i == 9 || i == 10) {
        for (u64 s = 0; s < SLOTS; ++s) {
            // Kind-1 windows take the new colour directly; for a background change the buffer is
            // refilled and redrawn so the change shows immediately.
            if (!valid(kd, s) || win(kd, s).kind != 1) continue;
            Win& r = win(kd, s);
            if (i == 9) {
                r.text_colour = deco(kd, 9);
            } else {
                r.back_colour = deco(kd, 10);
                fill(kd, s, 0, 0, r.w, r.h, r.back_colour);
                hook::term_redraw(kd, s);
                damage_win(kd, s);
            }
        }
    }
    return 1;
}

u64 deco_writes(Kd kd) { return glob(kd).deco_writes; }

u64 form(Kd kd, u64 i) { return form_or(kd, i, 0); }

u64 form_or(Kd kd, u64 i, u64 fallback) {
    if (i >= FORMS || glob(kd).forms[i] == 0) return fallback;
    return glob(kd).forms[i] - 1;
}

u64 set_form(Kd kd, u64 i, u64 v) {
    if (i >= FORMS) return 0;
    Globals& g = glob(kd);
    v = clamp_form(i, v);
    bool glass = i == 12 || i == 15 || i == 16 || i == 17;
    // The parameters counted as glass here also reset glass_state, but only when their value
    // changes.
    if (glass && g.forms[i] != v + 1) g.glass_state = 0;
    // Cached blurs hold the radius, tint and grain of the theme baked in.
    if (g.forms[i] != v + 1) blur_leeren(kd);
    g.forms[i] = v + 1;
    g.form_writes += 1;
    return 1;
}

u64 form_writes(Kd kd) { return glob(kd).form_writes; }
// Parameter 16 is a percentage, unset meaning 100, scaled to 0–255: 100 gives 255 and 20 gives 51.
u64 deco_alpha(Kd kd) { return form_or(kd, 16, 100) * 255 / 100; }
u64 uisc(Kd kd) {
    u64 s = glob(kd).scale;
    // An unset scale of 0 or any value above 4 counts as 1.
    return s >= 1 && s <= 4 ? s : 1;
}
void set_uiscale(Kd kd, u64 s) {
    if (s >= 1 && s <= 4) glob(kd).scale = s;
}
u64 cap_hover(Kd kd) { return glob(kd).cap_hover; }
u64 cap_hits(Kd kd) { return glob(kd).cap_hits; }

u64 title_h(Kd kd) { return 22 * uisc(kd); }
u64 border(Kd kd) { return 2 * uisc(kd); }
u64 title_pad(Kd kd) { return 10 * uisc(kd); }
u64 grip(Kd kd) { return 8 * uisc(kd); }
// At scale 2 this is 4 + 4 = 8 pixels.
u64 grip_oben(Kd kd) { return border(kd) + 2 * uisc(kd); }
u64 close_w(Kd kd) { return 14 * uisc(kd); }
u64 cap_w(Kd kd) { return 30 * uisc(kd); }
u64 max_w(Kd kd) {
    u64 w = glob(kd).screen_w;
    // An unknown width of 0 or a larger one caps at 4096, the same cap place_win uses.
    return w == 0 || w > 4096 ? 4096 : w;
}
u64 max_h(Kd kd) {
    u64 h = glob(kd).screen_h;
    return h == 0 || h > 2304 ? 2304 : h;
}

// This is the left edge of the three caption buttons. At scale 1 with x=100 and outer_w 400, it is
// 100+400-2-90 = 408.
i64 cap_x0(Kd kd, u64 slot) {
    return win(kd, slot).x + static_cast<i64>(outer_w(kd, slot)) - static_cast<i64>(border(kd)) -
           static_cast<i64>(3 * cap_w(kd));
}

}  // namespace wm
