// Moving, resizing, maximising, fullscreen and focus.
#include "kernel/mm/mem.hpp"
#include "kernel/sched/ctr.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/serial.hpp"
#include "kernel/time/time.hpp"
#include "kernel/wm/wm.hpp"
#include "kernel/wm/wm_intern.hpp"

namespace wm {

namespace {
// Coordinates are offset by 4096 so negative positions fit in 16 bits. Example: -10 is stored as
// 4086, and unpos16(4086) returns -10.
u64 pos16(i64 v) { return static_cast<u64>(v + 4096) & 0xFFFF; }
i64 unpos16(u64 field) { return static_cast<i64>(field & 0xFFFF) - 4096; }

bool size_ok(Kd kd, u64 slot, u64 w, u64 h) {
    // Decorated windows need at least 32x16, others 1x1; the upper limit is 4096x2304 for both.
    u64 wmin = deko(kd, slot) ? 32 : 1, hmin = deko(kd, slot) ? 16 : 1;
    return w >= wmin && w <= 4096 && h >= hmin && h <= 2304;
}

void damage_either(Kd kd, u64 slot) {
    if (drag_paint_on(kd, slot))
        damage_win_lift(kd, slot);
    else
        damage_win(kd, slot);
}
}  // namespace

void move_win(Kd kd, u64 slot, i64 x, i64 y) {
    if (!valid(kd, slot)) return;
    // The old rectangle is damaged before the move and the new one after it, so both areas are
    // redrawn.
    damage_either(kd, slot);
    win(kd, slot).x = x, win(kd, slot).y = y;
    damage_either(kd, slot);
    unter_leiste_messen(kd, slot);
}

void unter_leiste_messen(Kd kd, u64 slot) {
    u64 p = panel_win(kd);
    if (p == NONE || p == slot || !valid(kd, slot)) return;
    const Win& a = win(kd, slot);
    const Win& b = win(kd, p);
    // This is the intersection of the window's and the panel's outer rectangles. Only the largest
    // overlap seen is kept, and it is reported each time it grows.
    i64 x0 = imax(a.x, b.x), y0 = imax(a.y, b.y);
    i64 x1 = imin(a.x + static_cast<i64>(outer_w(kd, slot)), b.x + static_cast<i64>(outer_w(kd, p)));
    i64 y1 = imin(a.y + static_cast<i64>(outer_h(kd, slot)), b.y + static_cast<i64>(outer_h(kd, p)));
    if (x1 <= x0 || y1 <= y0) return;
    u64 area = static_cast<u64>((x1 - x0) * (y1 - y0));
    if (area > glob(kd).panel_overlap) {
        glob(kd).panel_overlap = area;
        schlieren_say(kd);
    }
}

u64 unter_leiste_px(Kd kd) { return glob(kd).panel_overlap; }

u64 resize_win(Kd kd, u64 slot, u64 w, u64 h) {
    // The old buffer is freed: no writer may be inside it.
    InputLock lock(kd);
    if (!valid(kd, slot) || !size_ok(kd, slot, w, h)) return 0;
    Win& r = win(kd, slot);
    // The buffer only ever grows, in whole pages; a smaller size reuses the current buffer.
    // Example: 100x100 needs 40000 bytes, which is 10 pages.
    if (w * h * 4 > r.pixel_bytes) {
        u64 n = (w * h * 4 + 4095) / 4096, old = r.pixels, old_n = r.pixel_bytes / 4096;
        // The larger buffer is charged to the window's container like the first.
        if (!ctr::mem_charge(kd, r.ctr, n - old_n)) return 0;
        u64 buf = mem::frame_run_for(kd, n, proc::frames_for(kd, r.owner));
        // On allocation failure the charge is undone and the window keeps its old buffer and size.
        if (buf == 0) {
            ctr::mem_uncharge(kd, r.ctr, n - old_n);
            return 0;
        }
        r.pixels = buf;
        r.pixel_bytes = n * 4096;
        // The old run is freed only after the new buffer is installed.
        mem::frame_free_run(kd, old, old_n);
    }
    // Damaging before and after the size change covers both the old and the new area.
    damage_win(kd, slot);
    r.w = w, r.h = h;
    if (r.kind == 1)
        hook::term_setup(kd, slot);
    else
        fill(kd, slot, 0, 0, w, h, r.back_colour);
    ev_push(kd, slot, EV_RESIZE, w, h, 0);
    damage_win(kd, slot);
    return 1;
}

u64 resize_from(Kd kd, u64 slot, u64 w, u64 h, Fresh& f) {
    InputLock lock(kd);
    // The prepared buffer must match the requested size exactly; otherwise nothing changes.
    if (!valid(kd, slot) || !size_ok(kd, slot, w, h) || f.pixels == 0 || f.w != w || f.h != h) return 0;
    Win& r = win(kd, slot);
    // The buffer was charged where the window's first one was.
    if (f.ctr != r.ctr) return 0;
    u64 old = r.pixels, old_n = r.pixel_bytes / 4096, colour = f.colour;
    damage_win(kd, slot);
    r.pixels = f.pixels;
    r.pixel_bytes = f.frames * 4096;
    // Clearing f leaves the caller without the buffer. The old run is freed and its pages
    // uncharged, while the new one was charged when prepared.
    f = Fresh{};
    mem::frame_free_run(kd, old, old_n);
    ctr::mem_uncharge(kd, r.ctr, old_n);
    r.w = w, r.h = h;
    // The colour changed while the buffer was painted: paint it again.
    bool painted = (r.back_colour & 0xFFFFFFFF) == colour;
    if (r.kind == 1)
        hook::term_setup(kd, slot, painted);
    else if (!painted)
        fill(kd, slot, 0, 0, w, h, r.back_colour);
    ev_push(kd, slot, EV_RESIZE, w, h, 0);
    damage_win(kd, slot);
    return 1;
}

u64 fit_work(Kd kd, u64 slot) {
    if (!valid(kd, slot)) return 0;
    const Globals& g = glob(kd);
    u64 w = g.work_w, h = g.work_h;
    // Decorated windows lose two borders of width and a title plus one border of height. Example:
    // 1920x1040, b=2, t=24 gives 1916x1014. A work area that is too small returns 0.
    if (deko(kd, slot)) {
        u64 b = border(kd), t = title_h(kd);
        if (w <= 2 * b || h <= t + b) return 0;
        w -= 2 * b, h -= t + b;
    }
    // On a failed resize the window is not moved either.
    if (resize_win(kd, slot, w, h) == 0) return 0;
    move_win(kd, slot, static_cast<i64>(g.work_x), static_cast<i64>(g.work_y));
    return 1;
}

void refit_max(Kd kd) {
    for (u64 s = 0; s < SLOTS; ++s)
        if (valid(kd, s) && (win(kd, s).flags & F_MAX) != 0) fit_work(kd, s);
}

u64 maximize(Kd kd, u64 slot, u64 on) {
    if (!valid(kd, slot)) return 0;
    Win& r = win(kd, slot);
    if (on != 0) {
        if ((r.flags & F_MAX) != 0) return 1;
        // Layout: x in bits 48-63, y in 32-47, w in 16-31, h in 0-15.
        r.max_saved = pos16(r.x) << 48 | pos16(r.y) << 32 | (r.w & 0xFFFF) << 16 | (r.h & 0xFFFF);
        u64 before = r.flags;
        r.flags |= F_MAX;
        // When fitting fails, the flags are restored so the window does not stay marked as
        // maximised.
        if (fit_work(kd, slot) == 0) {
            r.flags = before;
            return 0;
        }
        return 1;
    }
    if ((r.flags & F_MAX) == 0) return 1;
    r.flags &= ~F_MAX;
    // A failed restore resize is ignored, and unmaximising still returns 1.
    resize_win(kd, slot, r.max_saved >> 16 & 0xFFFF, r.max_saved & 0xFFFF);
    move_win(kd, slot, unpos16(r.max_saved >> 48), unpos16(r.max_saved >> 32));
    return 1;
}

u64 fullscreen(Kd kd, u64 slot, u64 on) {
    if (!valid(kd, slot)) return 0;
    Win& r = win(kd, slot);
    if (on != 0) {
        if ((r.flags & F_FULL) != 0) return 1;
        // Fullscreen keeps its own saved position and size, separate from max_saved.
        r.full_saved_pos = pos16(r.x) << 32 | pos16(r.y);
        r.full_saved_size = (r.w & 0xFFFF) << 32 | (r.h & 0xFFFF);
        u64 before = r.flags;
        r.flags |= F_FULL | F_UNDECO;
        if (resize_win(kd, slot, glob(kd).screen_w, glob(kd).screen_h) == 0) {
            r.flags = before;
            return 0;
        }
        move_win(kd, slot, 0, 0);
        // The window moves to layer 3 and to the top after covering the screen at (0, 0).
        set_layer(kd, slot, 3);
        raise_win(kd, slot);
        return 1;
    }
    if ((r.flags & F_FULL) == 0) return 1;
    set_layer(kd, slot, 1);
    r.flags &= ~(F_FULL | F_UNDECO);
    // A window that was also maximised is fitted back to the work area. If that fails, F_MAX is
    // dropped and the size saved at fullscreen entry is restored.
    if ((r.flags & F_MAX) != 0) {
        if (fit_work(kd, slot) != 0) return 1;
        r.flags &= ~F_MAX;
    }
    resize_win(kd, slot, r.full_saved_size >> 32 & 0xFFFF, r.full_saved_size & 0xFFFF);
    move_win(kd, slot, unpos16(r.full_saved_pos >> 32), unpos16(r.full_saved_pos));
    return 1;
}

bool is_full(Kd kd, u64 slot) { return valid(kd, slot) && (win(kd, slot).flags & F_FULL) != 0; }

void full_say(Kd kd, u64 slot) {
    if (!valid(kd, slot)) return;
    const Win& r = win(kd, slot);
    serial::puts("wm: voll id="), serial::dec(r.id);
    serial::puts(" an="), serial::dec((r.flags & F_FULL) != 0 ? 1 : 0);
    serial::puts(" x="), say_i(r.x);
    serial::puts(" y="), say_i(r.y);
    serial::puts(" w="), serial::dec(r.w);
    serial::puts(" h="), serial::dec(r.h);
    serial::puts(" fl="), serial::dec(r.flags);
    serial::puts(" lay="), serial::dec(r.layer);
    serial::nl();
}

void set_focus(Kd kd, u64 slot) {
    Globals& g = glob(kd);
    // Focus is stored as slot+1, with 0 meaning none. Hidden windows and the already focused
    // window are ignored.
    if (!valid(kd, slot) || (win(kd, slot).flags & F_HIDDEN) != 0 || g.focus == slot + 1) return;
    u64 before = g.focus;
    // The window losing focus gets a focus event with c=0, and the new one gets c=1 below.
    // prev_focus also holds slot+1.
    if (before != 0 && valid(kd, before - 1)) {
        damage_win(kd, before - 1);
        ev_push(kd, before - 1, EV_FOCUS, 0, 0, 0);
        g.prev_focus = before;
    }
    g.focus = slot + 1;
    g.focus_ns = time_::mono_ns(kd);
    hook::plug_notify(kd, 3, win(kd, slot).id, 0, 0);
    if (hook::selftest_quiet() == 0) {
        serial::puts("wm: fokus id="), serial::dec(win(kd, slot).id);
        serial::puts(" vor="), serial::dec(before != 0 && valid(kd, before - 1) ? win(kd, before - 1).id : 0);
        serial::nl();
    }
    ev_push(kd, slot, EV_FOCUS, 0, 0, 1);
    // tile_leaf is stored as leaf+1, so 0 means the window is not tiled.
    if (win(kd, slot).tile_leaf != 0) hook::tile_focus(kd, win(kd, slot).tile_leaf - 1);
    damage_win(kd, slot);
}

void set_keys(Kd kd, u64 slot, u64 on) {
    if (!valid(kd, slot)) return;
    if (on != 0) {
        win(kd, slot).flags |= F_KEYS;
        // Enabling keys also focuses the window, but only when it is visible.
        if ((win(kd, slot).flags & F_HIDDEN) == 0) set_focus(kd, slot);
    } else {
        win(kd, slot).flags &= ~F_KEYS;
    }
}

}  // namespace wm
