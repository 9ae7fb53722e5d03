// The stacking order grouped by layer, hiding and showing, decoration, and
// the questions the other parts ask of the order.
#include "kernel/wm/wm.hpp"
#include "kernel/wm/wm_intern.hpp"

namespace wm {

u64 zslot(Kd kd, u64 layer) {
    // Counts windows at or below this layer. With the order grouped by layer, that count minus one
    // is the top position of the layer. For example, layers 0, 1, 1 and 2 give 3 for layer 1, so
    // its top is position 2.
    u64 n = 0;
    for (u64 s = 0; s < SLOTS; ++s)
        if (valid(kd, s) && win(kd, s).layer <= layer) ++n;
    return n;
}

void move_to_z(Kd kd, u64 slot, u64 t) {
    if (!valid(kd, slot)) return;
    u64 old = win(kd, slot).z;
    // Positions stay dense from 0 to count-1, so a target at or past count is refused.
    if (t == old || t >= glob(kd).count) return;
    for (u64 s = 0; s < SLOTS; ++s) {
        if (s == slot || !valid(kd, s)) continue;
        u64& p = win(kd, s).z;
        // Windows between the old and new positions shift one step toward the gap. For example,
        // moving from 1 to 3 takes the windows at 2 and 3 down to 1 and 2.
        if (old < t && p > old && p <= t)
            p -= 1;
        else if (t < old && p >= t && p < old)
            p += 1;
    }
    win(kd, slot).z = t;
    damage_win(kd, slot);
}

u64 at_z(Kd kd, u64 z) {
    for (u64 s = 0; s < SLOTS; ++s)
        if (valid(kd, s) && win(kd, s).z == z) return s;
    return NONE;
}

void raise_win(Kd kd, u64 slot) {
    if (!valid(kd, slot)) return;
    // With layering off, a raise goes to the top of the whole stack instead of the top of the
    // window's layer.
    u64 t = glob(kd).nolayer != 0 ? glob(kd).count : zslot(kd, win(kd, slot).layer);
    if (t == 0) return;
    move_to_z(kd, slot, t - 1);
}

namespace {
// The used window with the highest position among those the test accepts.
template <typename Test>
u64 highest(Kd kd, Test ok) {
    u64 best = NONE;
    for (u64 s = 0; s < SLOTS; ++s) {
        if (!valid(kd, s) || !ok(win(kd, s))) continue;
        // Positions are distinct, so the strict comparison picks exactly one window.
        if (best == NONE || win(kd, s).z > win(kd, best).z) best = s;
    }
    return best;
}
}  // namespace

u64 topmost(Kd kd) {
    return highest(kd, [](const Win&) { return true; });
}
u64 top_visible(Kd kd) {
    // Only shown windows of layer 1 count, which makes this the fallback when focus has to move.
    return highest(kd, [](const Win& r) { return r.layer == 1 && (r.flags & F_HIDDEN) == 0; });
}
u64 panel_win(Kd kd) {
    return highest(kd, [](const Win& r) { return r.layer == 2 && r.strut != 0; });
}
u64 top_layer_win(Kd kd) {
    return highest(kd, [](const Win& r) { return r.layer == 2; });
}

void set_layer(Kd kd, u64 slot, u64 layer) {
    // Layers 0 to 7 are accepted. Setting the layer a window already has does nothing, not even a
    // raise.
    if (!valid(kd, slot) || layer > 7 || win(kd, slot).layer == layer) return;
    Globals& g = glob(kd);
    Win& r = win(kd, slot);
    r.layer = layer;
    // A focused window leaving layers 1 and 3, and not marked F_KEYS, gives up focus. It passes to
    // the previous focus if that is another valid, shown window, and otherwise to the top visible
    // layer-1 window.
    if (layer != 1 && layer != 3 && g.focus == slot + 1 && (r.flags & F_KEYS) == 0) {
        g.focus = 0;
        u64 p = g.prev_focus;
        if (p != 0 && p != slot + 1 && valid(kd, p - 1) && (win(kd, p - 1).flags & F_HIDDEN) == 0) {
            set_focus(kd, p - 1);
        } else {
            u64 t = top_visible(kd);
            if (t != NONE) set_focus(kd, t);
        }
    }
    // The window is raised to the top of its new layer, and the whole screen is damaged because
    // windows of other layers may now overlap differently.
    raise_win(kd, slot);
    damage_all(kd);
}

void set_hidden(Kd kd, u64 slot, bool hide) {
    Globals& g = glob(kd);
    // With nomin set, both hiding and showing are ignored, as selftest claim 23 expects.
    if (!valid(kd, slot) || g.nomin != 0) return;
    Win& r = win(kd, slot);
    bool hidden = (r.flags & F_HIDDEN) != 0;
    if (hide && !hidden) {
        r.flags |= F_HIDDEN;
        // Any running animation and swing are cancelled, so the hidden window keeps no motion
        // state.
        r.anim_kind = A_NONE, r.anim_p = 1000;
        r.swing_x = r.swing_y = 0, r.swing_phase = 0;
        g.hides += 1;
        // A strut window changes the work area when it disappears or returns.
        if (r.strut != 0) recalc_work(kd);
        damage_win(kd, slot);
        if (g.focus == slot + 1) {
            g.focus = 0;
            u64 t = top_visible(kd);
            if (t != NONE) set_focus(kd, t);
        }
        // Drag and resize references are 1-based like focus, and are dropped so no gesture
        // continues on a hidden window.
        if (g.drag_win == slot + 1) g.drag_win = 0;
        if (g.resize_win == slot + 1) g.resize_win = 0;
    } else if (!hide && hidden) {
        r.flags &= ~F_HIDDEN;
        r.anim_kind = A_NONE, r.anim_p = 1000;
        g.shows += 1;
        if (r.strut != 0) recalc_work(kd);
        damage_win(kd, slot);
    }
}

void set_deco(Kd kd, u64 slot, bool on) {
    if (!valid(kd, slot)) return;
    // Damage before and after: decoration changes the outer frame size, so both the old and the
    // new extent need repainting.
    damage_win(kd, slot);
    if (on)
        win(kd, slot).flags &= ~F_UNDECO;
    else
        win(kd, slot).flags |= F_UNDECO;
    damage_win(kd, slot);
}

// Out-of-range slots report layer 1 and, below, neither hidden nor decorated.
u64 win_layer(Kd kd, u64 slot) { return slot < SLOTS ? win(kd, slot).layer : 1; }
bool win_hidden(Kd kd, u64 slot) { return slot < SLOTS && (win(kd, slot).flags & F_HIDDEN) != 0; }
bool win_deco(Kd kd, u64 slot) { return slot < SLOTS && deko(kd, slot); }
void set_nolayer(Kd kd, bool on) { glob(kd).nolayer = on ? 1 : 0; }
void set_nomin(Kd kd, bool on) { glob(kd).nomin = on ? 1 : 0; }
bool nolayer(Kd kd) { return glob(kd).nolayer != 0; }
bool nomin(Kd kd) { return glob(kd).nomin != 0; }
u64 hides(Kd kd) { return glob(kd).hides; }
u64 shows(Kd kd) { return glob(kd).shows; }

u64 hit(Kd kd, i64 x, i64 y) {
    // Walks from the top position down, so the first window containing the point is the one drawn
    // in front.
    for (u64 z = glob(kd).count; z > 0; --z) {
        u64 s = at_z(kd, z - 1);
        if (s == NONE) continue;
        const Win& r = win(kd, s);
        // Layers 6 and up, hidden windows and F_TAB windows never take a hit.
        if (r.layer >= 6 || (r.flags & (F_HIDDEN | F_TAB)) != 0) continue;
        if (x >= r.x && y >= r.y && x < r.x + static_cast<i64>(outer_w(kd, s)) &&
            y < r.y + static_cast<i64>(outer_h(kd, s)))
            return s;
    }
    return NONE;
}

}  // namespace wm
