// Frame signatures and the tear reader: every window carries stripes in
// the colour of the frame being composed; a reader on any CPU samples the
// top window's two stripes from the visible buffer and counts mixed frames.
#include "kernel/gfx/fb.hpp"
#include "kernel/wm/wm.hpp"

namespace wm {

namespace {
// One colour per frame number modulo 8. The eight are distinct, so sig_nr can map a sampled colour
// back to its index.
constexpr u64 SIGNATURES[8] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00,
                               0xFF00FF, 0x00FFFF, 0xFF8000, 0xFFFFFF};
}  // namespace

void set_sig(Kd kd, u64 on) { glob(kd).sig_on = on != 0 ? 1 : 0; }
bool sig_on(Kd kd) { return glob(kd).sig_on == 1; }
void set_leser(Kd kd, u64 on) { glob(kd).leser_on = on != 0 ? 1 : 0; }
u64 sig_colour(u64 n) { return SIGNATURES[n % 8]; }

u64 sig_nr(u64 c) {
    for (u64 i = 0; i < 8; ++i)
        if (SIGNATURES[i] == (c & 0xFFFFFF)) return i;
    return 8;
}

void paint_sig(Kd kd, u64 slot, i64 cx0, i64 cy0, i64 cx1, i64 cy1) {
    if (glob(kd).sig_on == 0 || !valid(kd, slot)) return;
    i64 ow = static_cast<i64>(outer_w(kd, slot)), oh = static_cast<i64>(outer_h(kd, slot));
    // Two 4-row stripes need at least 8 rows so they do not overlap.
    if (oh < 8) return;
    u64 c = sig_colour(glob(kd).frame_no);
    const Win& r = win(kd, slot);
    fill_clip(kd, r.x, r.y, ow, 4, c, 255, cx0, cy0, cx1, cy1);
    fill_clip(kd, r.x, r.y + oh - 4, ow, 4, c, 255, cx0, cy0, cx1, cy1);
}

void leser_tick(Kd kd) {
    Globals& g = glob(kd);
    if (g.leser_on != 1 || g.sig_on != 1) return;
    u64 slot = top_visible(kd);
    // Samples are skipped while the top window animates or a drag is running, since its stripes
    // may not be where the record says.
    if (slot == NONE || win(kd, slot).anim_kind != A_NONE || g.drag_win != 0) return;
    const Win& r = win(kd, slot);
    u64 ow = outer_w(kd, slot), oh = outer_h(kd, slot);
    if (ow < 1 || oh < 8 || r.x < 0 || r.y < 0) return;
    // Samples from the middle column: the second row of the top stripe and the second-to-last row
    // of the bottom stripe, both inside the 4-row stripes.
    u64 x = static_cast<u64>(r.x) + ow / 2, y0 = static_cast<u64>(r.y) + 1,
        y1 = static_cast<u64>(r.y) + oh - 2;
    u64 pair[2] = {0, 0};
    bool got = false;
    // Up to three attempts to read both pixels. If all fail, the sample is counted as discarded
    // instead of read.
    for (u64 i = 0; i < 3 && !got; ++i) got = fb::front_paar(kd, x, y0, y1, pair) != 0;
    if (!got) {
        g.verworfen += 1;
        return;
    }
    g.sample_top = pair[0], g.sample_bottom = pair[1];
    u64 t = sig_nr(pair[0]), b = sig_nr(pair[1]);
    g.liest += 1;
    // Two valid but different signatures mean the visible buffer shows parts of two composed
    // frames.
    if (t < 8 && b < 8 && t != b) {
        g.risse += 1;
        // Only the first tear's colours, rows and frame are kept. The colours are stored as
        // index+1 so that 0 means no tear recorded yet.
        if (g.tear_top == 0) {
            g.tear_top = t + 1, g.tear_bottom = b + 1;
            g.riss_y0 = y0, g.riss_y1 = y1;
            g.riss_frame = g.frame_no;
        }
    }
    // A sample with either pixel not a signature colour is counted separately and never as a tear.
    if (t == 8 || b == 8) g.without_sig += 1;
}

u64 frame_no(Kd kd) { return glob(kd).frame_no; }
u64 liest(Kd kd) { return glob(kd).liest; }
u64 risse(Kd kd) { return glob(kd).risse; }
u64 without_sig(Kd kd) { return glob(kd).without_sig; }
u64 verworfen(Kd kd) { return glob(kd).verworfen; }
u64 tear_top(Kd kd) { return glob(kd).tear_top; }
u64 tear_bottom(Kd kd) { return glob(kd).tear_bottom; }
u64 riss_y0(Kd kd) { return glob(kd).riss_y0; }
u64 riss_y1(Kd kd) { return glob(kd).riss_y1; }
u64 riss_frame(Kd kd) { return glob(kd).riss_frame; }

}  // namespace wm
