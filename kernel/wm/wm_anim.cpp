// Window animations (open, close, minimise) driven by the timer tick count,
// and the drag effects: lift, tilt and the swing that trails a drag.
#include "kernel/lib/kstate.hpp"
#include "kernel/wm/wm.hpp"

namespace wm {

namespace {
// Reads the tick count from state word 0. anim_p multiplies each difference by 10 before comparing
// it with a length in milliseconds.
u64 now(Kd kd) { return kstate::get(kd, 0); }
}  // namespace

// The animation length comes from form entry 8, with 120 as the fallback. Counted as ticks times
// 10, a length of 120 ends after 12 ticks.
u64 motion_ms(Kd kd) { return form_or(kd, 8, 120); }
bool anim_off(Kd kd) { return glob(kd).noanim == 1 || motion_ms(kd) == 0; }
void set_noanim(Kd kd, u64 on) { glob(kd).noanim = on != 0 ? 1 : 0; }

// Returns 1 when the animation is recorded. Returns 0 for an invalid slot or while animations are
// off. The start tick and length are stored per window, so changing form entry 8 later leaves
// running animations as they were.
u64 anim_start(Kd kd, u64 slot, u64 kind) {
    if (!valid(kd, slot) || anim_off(kd)) return 0;
    Win& r = win(kd, slot);
    r.anim_kind = kind;
    r.anim_t0 = now(kd);
    r.anim_ms = motion_ms(kd);
    r.anim_p = 0;
    glob(kd).anims += 1;
    damage_win(kd, slot);
    return 1;
}

// Progress is in thousandths and clamped at 1000. With a length of 120 and 6 ticks gone, elapsed
// is 60 and the result is 500. A zero length gives 1000 at once, and a clock at or before the
// start tick gives 0.
u64 anim_p(Kd kd, u64 slot) {
    const Win& r = win(kd, slot);
    if (r.anim_ms == 0) return 1000;
    u64 t = now(kd);
    if (t <= r.anim_t0) return 0;
    u64 elapsed = (t - r.anim_t0) * 10;
    if (r.anim_ms <= elapsed) return 1000;
    return elapsed * 1000 / r.anim_ms;
}

// A quadratic ease-out on thousandths: p = 500 gives q = 500, so the result is 1000 - 250 = 750.
// The clamp keeps the unsigned q from wrapping.
u64 ease_out(u64 p) {
    if (p > 1000) p = 1000;
    u64 q = 1000 - p;
    return 1000 - q * q / 1000;
}

// Visibility in thousandths. An opening window rises from 0 to 1000, while closing and minimising
// fall from 1000 to 0. A window with no animation counts as fully shown.
u64 anim_mix(Kd kd, u64 slot) {
    const Win& r = win(kd, slot);
    if (r.anim_kind == A_NONE) return 1000;
    u64 e = ease_out(anim_p(kd, slot));
    return r.anim_kind == A_OPEN ? e : 1000 - e;
}

u64 anim_tick(Kd kd) {
    // A closing animation ends in a destroy: the whole pass runs under the
    // lock, so an upload in progress finishes before the window changes.
    InputLock lock(kd);
    Globals& g = glob(kd);
    if (g.ready == 0) return 0;
    g.anim_ticks += 1;
    u64 running = 0;
    for (u64 s = 0; s < SLOTS; ++s) {
        if (!valid(kd, s) || win(kd, s).anim_kind == A_NONE) continue;
        Win& r = win(kd, s);
        u64 p = anim_p(kd, s);
        // Damaged on every tick, the last one included, so the final frame is repainted as well.
        damage_win(kd, s);
        if (p < 1000) {
            r.anim_p = p;
            g.anim_frames += 1;
            ++running;
            continue;
        }
        u64 kind = r.anim_kind;
        // The kind is read and cleared before it is acted on, so a finished close or minimise is
        // carried out once.
        r.anim_kind = A_NONE, r.anim_p = 1000;
        if (kind == A_CLOSE)
            destroy(kd, s);
        else if (kind == A_MIN)
            set_hidden(kd, s, true);
    }
    return running;
}

bool anim_laeuft(Kd kd, u64 slot) { return valid(kd, slot) && win(kd, slot).anim_kind != A_NONE; }
u64 anims(Kd kd) { return glob(kd).anims; }
u64 anim_frames(Kd kd) { return glob(kd).anim_frames; }
u64 anim_ticks(Kd kd) { return glob(kd).anim_ticks; }
u64 before_t0(Kd kd) { return glob(kd).before_t0; }
u64 before_step(Kd kd) { return glob(kd).before_step; }
u64 before_win(Kd kd) { return glob(kd).before_win; }
void set_before_t0(Kd kd, u64 v) { glob(kd).before_t0 = v; }
void set_before_step(Kd kd, u64 v) { glob(kd).before_step = v; }
void set_before_win(Kd kd, u64 v) { glob(kd).before_win = v; }

// ---- Drag effects ----

namespace {
// Every drag effect reads as 0 while animations are off.
u64 effect(Kd kd, u64 i) { return anim_off(kd) ? 0 : form(kd, i); }
// drag_win holds slot + 1, so 0 means no window is being dragged.
bool dragged(Kd kd, u64 slot) { return glob(kd).drag_win == slot + 1; }
}  // namespace

u64 drag_tilt_on(Kd kd) { return effect(kd, 10); }

// Scale in thousandths: an effect value of 30 draws the dragged window at 1030, 3 % larger.
u64 drag_scale(Kd kd, u64 slot) { return dragged(kd, slot) ? 1000 + effect(kd, 9) : 1000; }

// Painting stays on while any swing offset remains, so a window keeps being drawn until its swing
// has settled, even after the drag ends.
bool drag_paint_on(Kd kd, u64 slot) {
    if (!valid(kd, slot)) return false;
    if (dragged(kd, slot) && (effect(kd, 9) != 0 || effect(kd, 11) != 0)) return true;
    return win(kd, slot).swing_x != 0 || win(kd, slot).swing_y != 0;
}

// The margin of lift plus 48 pixels on every side also covers the scaled and lifted image.
void damage_win_lift(Kd kd, u64 slot) {
    if (!valid(kd, slot)) return;
    i64 m = static_cast<i64>(lift_px(kd, slot)) + 48;
    const Win& r = win(kd, slot);
    damage(kd, r.x - m, r.y - m, r.x + static_cast<i64>(outer_w(kd, slot)) + m,
           r.y + static_cast<i64>(outer_h(kd, slot)) + m);
}

}  // namespace wm
