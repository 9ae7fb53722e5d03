// The compose run: the dirty rectangle repainted bottom to top into the
// back buffer (desktop, windows with shadow and frame, signature stripes,
// pointer), then flushed, or queued for the present step in vsync mode.
#include "kernel/arch/arch.hpp"
#include "kernel/arch/machine.hpp"
#include "kernel/drv/gpu/vgpu.hpp"
#include "kernel/drv/hid/kbd.hpp"
#include "kernel/gfx/cursor.hpp"
#include "kernel/gfx/fb.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/modewords.hpp"
#include "kernel/pwr/pwr.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/time/time.hpp"
#include "kernel/wm/wm.hpp"
#include "kernel/wm/wm_intern.hpp"
#include "kernel/wm/wm_tile.hpp"
#include "lib/ecke.hpp"

namespace wm {

i64 imax(i64 a, i64 b) { return a > b ? a : b; }
i64 imin(i64 a, i64 b) { return a < b ? a : b; }

namespace {

u64 u(i64 v) { return static_cast<u64>(v); }
i64 s(u64 v) { return static_cast<i64>(v); }

// A back-buffer row may be written when it lies on the drawing buffer and
// below the status band.
bool row_ok(Kd kd, i64 y) { return y >= 0 && u(y) < fb::height(kd) && u(y) >= fb::band_lo(kd); }

// Nearest-neighbour sampling of a client image into [dx, dx+sw) x [dy, dy+sh).
u64 sample(Kd kd, const Win& r, i64 dx, i64 dy, i64 sw, i64 sh, u64 alpha, i64 cx0, i64 cy0, i64 cx1,
           i64 cy1) {
    // Each destination pixel maps back to the source by proportion. With w = 400 and sw = 340, a
    // destination offset of 170 reads source column 170 * 400 / 340 = 200.
    i64 w = s(r.w), h = s(r.h);
    // x is clipped to the screen here, but y is not. Rows outside the drawing buffer or above the
    // band are skipped by row_ok.
    i64 x0 = imax(imax(dx, cx0), 0), x1 = imin(imin(dx + sw, cx1), s(fb::width(kd)));
    i64 y0 = imax(dy, cy0), y1 = imin(dy + sh, cy1);
    if (x1 <= x0 || y1 <= y0) return 0;
    const u32* src = reinterpret_cast<const u32*>(r.pixels);
    for (i64 y = y0; y < y1; ++y) {
        i64 sy = (y - dy) * h / sh;
        if (sy < 0 || sy >= h || !row_ok(kd, y)) continue;
        for (i64 x = x0; x < x1; ++x) {
            i64 sx = (x - dx) * w / sw;
            if (sx < 0 || sx >= w) continue;
            // The image's top byte is dropped. Full alpha writes the pixel, any lower alpha blends
            // it.
            u64 c = src[sy * w + sx] & 0xFFFFFF;
            if (alpha >= 255)
                fb::pixel(kd, u(x), u(y), c);
            else
                fb::pixel_a(kd, u(x), u(y), c, alpha);
        }
    }
    fb::dirty(kd, u(imax(y0, 0)), u(y1));
    // Returns the clipped rectangle's area, which includes rows that row_ok skipped. 0 means
    // nothing intersected the clip.
    return u((x1 - x0) * (y1 - y0));
}

}  // namespace

// Draws a window in mid-animation, scaled and faded around the centre of its client area.
void paint_win_anim(Kd kd, u64 slot, i64 cx0, i64 cy0, i64 cx1, i64 cy1) {
    Win& r = win(kd, slot);
    i64 m = s(anim_mix(kd, slot));
    // m = 0 gives 85 % size and alpha 0. m = 500 gives 925 thousandths and alpha 127. m = 1000
    // gives full size and alpha 255.
    i64 scale = 850 + m * 150 / 1000;
    u64 alpha = u(m * 255 / 1000);
    // At alpha 0 nothing is drawn, so the end of a close or minimise leaves no trace.
    if (alpha == 0 || r.pixels == 0) return;
    i64 w = s(r.w), h = s(r.h);
    if (w < 1 || h < 1) return;
    i64 sw = w * scale / 1000, sh = h * scale / 1000;
    if (sw < 1 || sh < 1) return;
    i64 cx = r.x + s(inx(kd, slot)), cy = r.y + s(iny(kd, slot));
    i64 dx = cx + (w - sw) / 2, dy = cy + (h - sh) / 2;
    // min_pos and min_size hold x and width in their low 32 bits and y and height in their high 32
    // bits. When a target size is set, this path replaces the uniform scale.
    if (r.anim_kind == A_MIN && (r.min_size & 0xFFFFFFFF) != 0) {
        i64 tx = s(r.min_pos & 0xFFFFFFFF), ty = s(r.min_pos >> 32);
        i64 tw = s(r.min_size & 0xFFFFFFFF), th = s(r.min_size >> 32);
        i64 q = 1000 - m;
        // q rises as the window fades, so the size moves from the window's own towards the
        // target's. With w = 400, tw = 100 and q = 500, sw is 250.
        sw = w + (tw - w) * q / 1000, sh = h + (th - h) * q / 1000;
        if (sw < 1 || sh < 1) return;
        i64 ox = cx + (w - sw) / 2, oy = cy + (h - sh) / 2;
        i64 tx2 = tx + (tw - sw) / 2, ty2 = ty + (th - sh) / 2;
        // The position moves from centred in the client area to centred in the target, at the same
        // rate as the size.
        dx = ox + (tx2 - ox) * q / 1000, dy = oy + (ty2 - oy) * q / 1000;
    }
    u64 n = sample(kd, r, dx, dy, sw, sh, alpha, cx0, cy0, cx1, cy1);
    if (n == 0) return;
    r.paints += 1;
    r.painted_px += n;
}

// Draws a window at its drag scale, pinned at an anchor point, then shifted by its swing offset.
void paint_win_drag(Kd kd, u64 slot, i64 cx0, i64 cy0, i64 cx1, i64 cy1) {
    Win& r = win(kd, slot);
    Globals& g = glob(kd);
    i64 w = s(r.w), h = s(r.h), sc = s(drag_scale(kd, slot));
    if (w < 1 || h < 1 || r.pixels == 0) return;
    i64 sw = w * sc / 1000, sh = h * sc / 1000;
    if (sw < 1 || sh < 1) return;
    i64 b = s(border(kd)), th = s(title_h(kd));
    i64 cx = r.x + b, cy = r.y + th;
    i64 ax = w / 2, ay = h / 2;
    // For the dragged window, the anchor moves from the centre towards the grab point by the tilt
    // percentage. At 0 it stays at the centre, at 100 it sits under the grab point, clamped to the
    // client area.
    if (g.drag_win == slot + 1) {
        i64 t = s(drag_tilt_on(kd));
        i64 gx = imin(imax(g.drag_dx - b, 0), w), gy = imin(imax(g.drag_dy - th, 0), h);
        ax = w / 2 + (gx - w / 2) * t / 100;
        ay = h / 2 + (gy - h / 2) * t / 100;
    }
    // Keeps the anchor fixed while scaling. With w = 400, ax = 200 and sw = 412, dx is cx - 6, so
    // the image grows 6 pixels on each side.
    i64 dx = cx + ax - ax * sw / w + r.swing_x, dy = cy + ay - ay * sh / h + r.swing_y;
    u64 n = sample(kd, r, dx, dy, sw, sh, 255, cx0, cy0, cx1, cy1);
    if (n == 0) return;
    r.paints += 1;
    r.painted_px += n;
    g.drag_px += n;
    // Marks this frame as a drag frame; frame_time reads the mark and clears it.
    g.drag_frame = 1;
}

// Paints the software pointer in three layers at the hotspot offset. Shadow goes only where there
// is neither core nor edge, at 90/255 of its alpha. The white edge comes next, and the black core
// goes on top.
void paint_cursor(Kd kd, i64 cx0, i64 cy0, i64 cx1, i64 cy1) {
    const Globals& g = glob(kd);
    u64 size = cur_w(kd);
    cursor::karte_bauen(g.shape, size);
    i64 ox = s(g.cur_x) - s(cur_ox(kd)), oy = s(g.cur_y) - s(cur_oy(kd));
    u64 white = fb::rgb(kd, 255, 255, 255);
    for (u64 j = 0; j < size; ++j) {
        for (u64 i = 0; i < size; ++i) {
            i64 x = ox + s(i), y = oy + s(j);
            if (x < cx0 || x >= cx1 || y < cy0 || y >= cy1 || x < 0 || y < 0) continue;
            u64 core = cursor::kern_a(size, i, j), edge = cursor::margin_a(size, i, j);
            u64 shade = cursor::schatten_a(size, i, j);
            if (core == 0 && edge == 0 && shade != 0) fb::pixel_a(kd, u(x), u(y), 0, shade * 90 / 255);
            if (edge != 0) fb::pixel_a(kd, u(x), u(y), white, edge);
            if (core != 0) fb::pixel_a(kd, u(x), u(y), 0, core);
        }
    }
}

bool sperre_an(Kd kd) { return kstate::get(kd + layout::SCREEN_LOCK, kbd::lockf::locked) != 0; }
u64 sperrer(Kd kd) { return kstate::get(kd + layout::SCREEN_LOCK, kbd::lockf::locker_pid); }
// Records the input time in nanoseconds as the lock's last activity.
void input_seen(Kd kd) { kstate::set(kd + layout::SCREEN_LOCK, kbd::lockf::last_activity, time_::mono_ns(kd)); }

// While the screen is locked only the lock program's windows are painted and
// get input: the window's owner must be the very process that claimed the
// lock, and still alive, so a pid gone and given again opens nothing.
bool darf(Kd kd, u64 slot) {
    if (!sperre_an(kd)) return true;
    u64 pid = sperrer(kd);
    if (pid == 0 || !valid(kd, slot)) return false;
    const Win& r = win(kd, slot);
    // The owner slot is range-checked before the scheduler table is read.
    if (r.owner_pid != pid || r.owner >= sched::SLOTS) return false;
    u64 st = sched::tget(kd, r.owner, sched::f::state);
    return st != sched::FREE && st != sched::ZOMBIE && sched::pid_of(kd, r.owner) == pid;
}

// While the hardware cursor is in use, compose skips the software pointer.
bool hwcur_an(Kd kd) { return !kstate::mode_on(kd, mode::nohwcur) && vgpu::cursor_bereit(kd); }

// A caller that finds a run already in progress returns 0 without waiting. Damage that run has not
// yet taken stays in the dirty rectangle for the next run.
u64 compose(Kd kd) {
    u64 lock = reinterpret_cast<u64>(&glob(kd).compose_lock);
    if (!machine::atomic_cas(lock, 0, 1)) return 0;
    u64 n = compose_one(kd);
    arch::atomic_store(lock, 0);
    return n;
}

// A blurred background reads every pixel under the window's frame, so a
// clip that meets such a frame is grown to hold all of it: the blur then
// sees only freshly composed pixels, however the damage was cut up.
static void blur_grow(Kd kd, u64& x0, u64& y0, u64& x1, u64& y1) {
    Globals& g = glob(kd);
    if (form(kd, 12) == 0) return;
    // Repeats until nothing grows, because a grown clip can reach frames it missed before.
    for (bool grown = true; grown;) {
        grown = false;
        for (u64 z = 0; z < g.count; ++z) {
            u64 slot = at_z(kd, z);
            if (slot == NONE || !blur_will(kd, slot) || !darf(kd, slot)) continue;
            const Win& r = win(kd, slot);
            i64 fx0 = imax(r.x, 0), fy0 = imax(r.y, 0);
            i64 fx1 = imin(r.x + s(outer_w(kd, slot)), s(g.screen_w)), fy1 = imin(r.y + s(outer_h(kd, slot)), s(g.screen_h));
            if (fx1 <= fx0 || fy1 <= fy0) continue;
            if (fx0 >= s(x1) || s(x0) >= fx1 || fy0 >= s(y1) || s(y0) >= fy1) continue;
            // A frame already wholly inside the clip needs no growth.
            if (fx0 >= s(x0) && fy0 >= s(y0) && fx1 <= s(x1) && fy1 <= s(y1)) continue;
            x0 = u(imin(fx0, s(x0))), y0 = u(imin(fy0, s(y0)));
            x1 = u(imax(fx1, s(x1))), y1 = u(imax(fy1, s(y1)));
            grown = true;
        }
    }
}

u64 compose_one(Kd kd) {
    Globals& g = glob(kd);
    if (g.ready == 0 || !fb::ready(kd) || g.dirty_on == 0) return 0;
    // A blanked screen stays dark; the damage waits for the unblanking.
    if (pwr::value(kd, pwr::o::blanked) != 0) return 0;
    // Taken with interrupts off, so damage added from an interrupt lands
    // either in this run or in the next, never between read and clear.
    u64 f = arch::irq_save();
    u64 x0 = g.dirty_x0, y0 = g.dirty_y0, x1 = g.dirty_x1, y1 = g.dirty_y1;
    g.dirty_on = 0;
    arch::irq_restore(f);
    // An empty rectangle clears the dirty flag and paints nothing.
    if (x1 <= x0 || y1 <= y0) return 0;
    g.frame_no += 1;
    hook::plug_sweep(kd);
    blur_grow(kd, x0, y0, x1, y1);
    u64 start = time_::tsc();
    // The desktop colour fills the clip first; everything after paints over it.
    fb::fill(kd, x0, y0, x1 - x0, y1 - y0, g.desktop);
    i64 c0 = s(x0), c1 = s(y0), c2 = s(x1), c3 = s(y1);
    if (g.tile_on != 0) paint_bars(kd, c0, c1, c2, c3);
    // Windows are drawn from z = 0 upward, so each one covers those before it.
    for (u64 z = 0; z < g.count; ++z) {
        u64 slot = at_z(kd, z);
        if (slot == NONE || (win(kd, slot).flags & (F_HIDDEN | F_TAB)) != 0 || !darf(kd, slot)) continue;
        paint_win(kd, slot, c0, c1, c2, c3);
    }
    // Signatures are drawn after every window, so none is covered by a window above it.
    if (g.sig_on != 0) {
        for (u64 z = 0; z < g.count; ++z) {
            u64 slot = at_z(kd, z);
            if (slot == NONE || (win(kd, slot).flags & (F_HIDDEN | F_TAB)) != 0) continue;
            paint_sig(kd, slot, c0, c1, c2, c3);
        }
    }
    if (g.preview_on != 0) paint_preview(kd, c0, c1, c2, c3);
    // The software pointer is painted last, above everything else.
    if (g.cursor_on != 0 && !hwcur_an(kd)) paint_cursor(kd, c0, c1, c2, c3);
    // A blanking that began while this frame was painted may have passed
    // over some of its pixels already: they go dark as well. The blanking
    // marks the screen before it touches a pixel, so one of the two sees
    // the other.
    arch::barrier();
    if (pwr::value(kd, pwr::o::blanked) != 0) fb::fill(kd, x0, y0, x1 - x0, y1 - y0, 0);
    // Without vsync the rows are flushed now. With vsync the rectangle joins the pending area that
    // present flushes, and skipped counts it.
    if (g.vsync == 0) {
        fb::dirty(kd, y0, y1);
        fb::flush(kd);
    } else {
        pend_add(kd, x0, y0, x1, y1);
        g.skipped += 1;
    }
    u64 area = (x1 - x0) * (y1 - y0);
    g.composites += 1;
    g.composed_px += area;
    u64 khz = time_::khz(kd), end = time_::tsc();
    // Frame time in microseconds, recorded only when the tick rate is known.
    if (khz >= 1000 && end > start) frame_time(kd, (end - start) / (khz / 1000));
    return area;
}

// Updates the frame statistics, split into drag and non-drag frames by the mark paint_win_drag
// leaves.
void frame_time(Kd kd, u64 t) {
    Globals& g = glob(kd);
    g.frame_us_sum += t;
    g.frame_us_n += 1;
    g.frame_us_last = t;
    if (t > g.frame_us_max) g.frame_us_max = t;
    if (t > 16000) g.frame_ueber16 += 1;
    if (g.drag_frame == 0) {
        g.ohne_frn += 1;
        g.ohne_frus += t;
        if (t > g.ohne_frmax) g.ohne_frmax = t;
    } else {
        g.drag_frame = 0;
        g.zieh_frn += 1;
        g.zieh_frus += t;
        if (t > g.zieh_frmax) g.zieh_frmax = t;
        if (t > 16700) g.zieh_frueber += 1;
    }
    // The bins double in width: bin 0 is below 1000 us, and t = 5000 lands in bin 3 (4000 to
    // 8000). Bin 7 takes everything from 64000 us up.
    u64 bin = 0, limit = 1000;
    while (bin < 7 && limit <= t) ++bin, limit *= 2;
    g.frame_fach[bin] += 1;
    // The w-variants leave out the first ten frames.
    if (g.frame_us_n > 10) {
        if (t > g.frame_us_maxw) g.frame_us_maxw = t;
        if (t > 16000) g.frame_ueber16w += 1;
    }
}

// Pending areas from several compose runs merge into one bounding rectangle.
void pend_add(Kd kd, u64 x0, u64 y0, u64 x1, u64 y1) {
    Globals& g = glob(kd);
    if (g.pending == 0) {
        g.pend_x0 = x0, g.pend_y0 = y0, g.pend_x1 = x1, g.pend_y1 = y1;
        g.pending = 1;
        return;
    }
    if (x0 < g.pend_x0) g.pend_x0 = x0;
    if (y0 < g.pend_y0) g.pend_y0 = y0;
    if (x1 > g.pend_x1) g.pend_x1 = x1;
    if (y1 > g.pend_y1) g.pend_y1 = y1;
}

u64 present(Kd kd) {
    Globals& g = glob(kd);
    if (g.ready == 0 || !fb::ready(kd) || g.pending == 0) return 0;
    u64 x0 = g.pend_x0, y0 = g.pend_y0, x1 = g.pend_x1, y1 = g.pend_y1;
    g.pending = 0;
    if (x1 <= x0 || y1 <= y0) return 0;
    // With page flipping the whole screen is flushed before the flip. Otherwise only the pending
    // rectangle is.
    if (fb::flip_on(kd)) {
        fb::flush_rect(kd, 0, 0, g.screen_w, g.screen_h);
        fb::flip(kd);
    } else {
        fb::flush_rect(kd, x0, y0, x1 - x0, y1 - y0);
    }
    g.presents += 1;
    fb::frame_done(kd);
    u64 area = (x1 - x0) * (y1 - y0);
    g.pxsum = wrap_add<u64>(g.pxsum, area);
    return area;
}

// Only the value 1 turns vsync on; any other value turns it off.
void set_vsync(Kd kd, u64 on) { glob(kd).vsync = on == 1 ? 1 : 0; }
bool vsync_on(Kd kd) { return glob(kd).vsync == 1; }
bool pending(Kd kd) { return glob(kd).pending != 0; }
u64 presents(Kd kd) { return glob(kd).presents; }
u64 skipped(Kd kd) { return glob(kd).skipped; }
u64 pxsum(Kd kd) { return glob(kd).pxsum; }
u64 frame_us_sum(Kd kd) { return glob(kd).frame_us_sum; }
u64 frame_us_n(Kd kd) { return glob(kd).frame_us_n; }
u64 frame_us_max(Kd kd) { return glob(kd).frame_us_max; }
u64 frame_us_last(Kd kd) { return glob(kd).frame_us_last; }
u64 frame_ueber16(Kd kd) { return glob(kd).frame_ueber16; }
u64 frame_us_maxw(Kd kd) { return glob(kd).frame_us_maxw; }
u64 frame_ueber16w(Kd kd) { return glob(kd).frame_ueber16w; }
// Bins beyond 7 read as 0.
u64 frame_fach(Kd kd, u64 bin) { return bin < 8 ? glob(kd).frame_fach[bin] : 0; }
u64 zieh_frn(Kd kd) { return glob(kd).zieh_frn; }
u64 zieh_frus(Kd kd) { return glob(kd).zieh_frus; }
u64 zieh_frmax(Kd kd) { return glob(kd).zieh_frmax; }
u64 zieh_frueber(Kd kd) { return glob(kd).zieh_frueber; }
u64 ohne_frn(Kd kd) { return glob(kd).ohne_frn; }
u64 ohne_frus(Kd kd) { return glob(kd).ohne_frus; }
u64 ohne_frmax(Kd kd) { return glob(kd).ohne_frmax; }
u64 downs(Kd kd) { return glob(kd).downs; }
u64 moves_seen(Kd kd) { return glob(kd).moves_seen; }
u64 hits_seen(Kd kd) { return glob(kd).hits_seen; }

}  // namespace wm
