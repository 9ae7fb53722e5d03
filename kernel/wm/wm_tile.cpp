// Windows as leaves of the tiling tree: which windows may be tiled, taking
// and releasing them, their floating geometry, placing every tiled window
// after a change of the tree, switching tiling on and off, floating and
// snapping one window, and repainting only what an edit changed.
#include "kernel/wm/wm_tile.hpp"

#include "kernel/lib/checked.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/tile/tile.hpp"
#include "kernel/wm/wm.hpp"
#include "kernel/wm/wm_intern.hpp"

namespace wm {

// Windows enter the tree through tile_take and leave through tile_release. Each stores or clears
// the leaf index plus one in tile_leaf, then runs tile_apply and damage_tile. tile_apply walks the
// tree depth first and calls place_win for each leaf's client. place_win always moves the window,
// but only when the client size changes does it grow the pixel buffer with reframe and call
// resized to repaint and send a resize event. Callers save_geom before a window is tiled so that
// restore_geom can bring back its floating position and size after release. Tree clients are slot
// + 1.
u64 tile_on(Kd kd) { return glob(kd).tile_on != 0 ? 1 : 0; }
u64 tiled(Kd kd, u64 slot) { return valid(kd, slot) && win(kd, slot).tile_leaf != 0 ? 1 : 0; }
u64 tile_node(Kd kd, u64 slot) { return tiled(kd, slot) != 0 ? win(kd, slot).tile_leaf - 1 : tile::NONE; }
u64 win_tabbed(Kd kd, u64 slot) { return slot < SLOTS && (win(kd, slot).flags & F_TAB) != 0 ? 1 : 0; }

// A window is tileable only on layer 1, with no strut, and neither undecorated nor hidden.
u64 kachelbar(Kd kd, u64 slot) {
    if (!valid(kd, slot)) return 0;
    const Win& r = win(kd, slot);
    return r.layer == 1 && r.strut == 0 && (r.flags & (F_UNDECO | F_HIDDEN)) == 0 ? 1 : 0;
}

u64 tile_take(Kd kd, u64 slot) {
    if (!valid(kd, slot) || win(kd, slot).tile_leaf != 0 || kachelbar(kd, slot) == 0) return 0;
    // If the insert fails the window stays floating and 0 is returned.
    u64 leaf = tile::insert(kd, slot + 1);
    if (leaf == tile::NONE) return 0;
    win(kd, slot).tile_leaf = leaf + 1;
    tile_apply(kd);
    damage_tile(kd);
    return 1;
}

u64 tile_release(Kd kd, u64 slot) {
    if (slot >= SLOTS || win(kd, slot).tile_leaf == 0) return 0;
    Win& r = win(kd, slot);
    u64 leaf = r.tile_leaf - 1;
    r.tile_leaf = 0;
    // An untiled window is never behind a tab, so the tab flag is cleared.
    r.flags &= ~F_TAB;
    tile::remove(kd, leaf);
    tile_apply(kd);
    damage_tile(kd);
    return 1;
}

void save_geom(Kd kd, u64 slot) {
    if (slot >= SLOTS) return;
    Win& r = win(kd, slot);
    // Each coordinate is packed as its low 32 bits: x=-5, y=10 gives 0xFFFFFFFB0000000A. sext32
    // reverses this.
    u64 x = static_cast<u64>(r.x) & 0xFFFFFFFF, y = static_cast<u64>(r.y) & 0xFFFFFFFF;
    r.saved_pos = x << 32 | y;
    r.saved_size = (r.w & 0xFFFFFFFF) << 32 | (r.h & 0xFFFFFFFF);
}

namespace {

// The low 32 bits are read as signed, so 0xFFFFFFFB becomes -5.
i64 sext32(u64 v) {
    u32 low = trunc<u32>(v & 0xFFFFFFFF);
    return static_cast<i64>(static_cast<i32>(low));
}

// A new client size: a terminal is set up again, any other window starts
// from its background so the owner repaints an empty buffer; the owner
// learns the size from a resize event.
void resized(Kd kd, u64 slot, u64 w, u64 h) {
    Win& r = win(kd, slot);
    r.w = w, r.h = h;
    if (r.kind == 1) hook::term_setup(kd, slot);
    else fill(kd, slot, 0, 0, w, h, r.back_colour);
    ev_push(kd, slot, EV_RESIZE, w, h, 0);
}

}  // namespace

void restore_geom(Kd kd, u64 slot) {
    if (slot >= SLOTS) return;
    Win& r = win(kd, slot);
    // A saved size of 0 means nothing was ever saved, so the current geometry is kept.
    if (r.saved_size == 0) return;
    r.x = sext32(r.saved_pos >> 32);
    r.y = sext32(r.saved_pos);
    u64 w = r.saved_size >> 32, h = r.saved_size & 0xFFFFFFFF;
    // The position is restored even if the size is not: a size under 32x16, or a failed reframe,
    // leaves the current buffer in place.
    if (w >= 32 && h >= 16 && reframe(kd, slot, w, h) != 0) resized(kd, slot, w, h);
    r.flags &= ~F_TAB;
}

u64 reframe(Kd kd, u64 slot, u64 w, u64 h) {
    InputLock lock(kd);
    Win& r = win(kd, slot);
    // The buffer only ever grows: 4 bytes per pixel, rounded up to whole 4096-byte frames. For
    // example, 100x50 needs 20000 bytes, which is 5 frames.
    u64 need = w * h * 4;
    if (need <= r.pixel_bytes) return 1;
    u64 frames = (need + 4095) / 4096;
    u64 buf = mem::frame_run(kd, frames);
    if (buf == 0) return 0;
    // The new run is installed before the old one is freed, so a failed allocation above leaves
    // the old buffer untouched.
    u64 old = r.pixels, old_bytes = r.pixel_bytes;
    r.pixels = buf;
    r.pixel_bytes = frames * 4096;
    if (old != 0) mem::frame_free_run(kd, old, old_bytes / 4096);
    return 1;
}

void place_win(Kd kd, u64 slot, u64 leaf) {
    u64 x = tile::n_x(kd, leaf), y = tile::n_y(kd, leaf), w = tile::n_w(kd, leaf), h = tile::n_h(kd, leaf);
    u64 b = border(kd), t = title_h(kd);
    // The client area is the cell minus two borders across and minus the title and one border
    // down, with floors of 32x16. At scale 1, a 400x300 cell gives 396x276.
    u64 cw = w > 2 * b + 32 ? w - 2 * b : 32;
    u64 ch = h > t + b + 16 ? h - t - b : 16;
    if (cw > 4096) cw = 4096;
    if (ch > 2304) ch = 2304;
    Win& r = win(kd, slot);
    r.x = narrow<i64>(x);
    r.y = narrow<i64>(y);
    // The position always follows the leaf; the buffer and the resize event happen only on a size
    // change.
    if (cw == r.w && ch == r.h) return;
    if (reframe(kd, slot, cw, ch) == 0) return;
    resized(kd, slot, cw, ch);
}

void tile_apply(Kd kd) {
    u64 root = tile::root(kd);
    if (root == tile::NONE) return;
    u64 i = 0;
    // tile::WALK bounds the depth-first walk.
    for (u64 n = root; n != tile::NONE && i < tile::WALK; n = tile::dfs_next(kd, n, root), ++i) {
        if (tile::n_kind(kd, n) != 0) continue;
        u64 c = tile::n_client(kd, n);
        // Leaves with no client, with a client out of range, or with an unused slot are skipped.
        if (c == 0 || c > SLOTS || win(kd, c - 1).used == 0) continue;
        place_win(kd, c - 1, n);
        // A leaf hidden behind a tab marks its window with F_TAB; a visible leaf clears it.
        if (tile::visible(kd, n) != 0) win(kd, c - 1).flags &= ~F_TAB;
        else win(kd, c - 1).flags |= F_TAB;
    }
    hook::plug_notify(kd, 5, tile::nodes(kd), tile::leaves(kd), 0);
}

void set_tile_on(Kd kd, u64 on) {
    Globals& g = glob(kd);
    if (g.ready == 0) return;
    // Only the low byte is tested, so 256 switches tiling off.
    if ((on & 0xFF) != 0) {
        g.tile_on = 1;
        for (u64 s = 0; s < SLOTS; ++s) {
            const Win& r = win(kd, s);
            // Windows already tiled, off layer 1, with a strut, or hidden are skipped here;
            // tile_take also skips undecorated ones.
            if (r.used == 0 || r.tile_leaf != 0 || r.layer != 1 || r.strut != 0 || (r.flags & F_HIDDEN) != 0)
                continue;
            save_geom(kd, s);
            tile_take(kd, s);
        }
    } else {
        g.tile_on = 0;
        for (u64 s = 0; s < SLOTS; ++s) {
            if (win(kd, s).used == 0 || win(kd, s).tile_leaf == 0) continue;
            tile_release(kd, s);
            // Release comes first, so the tile_apply inside it lays out the remaining windows
            // without this one before its floating geometry returns.
            restore_geom(kd, s);
        }
    }
    damage_all(kd);
}

// This toggles the window: a floating window is tiled, and a tiled one is floated back to its
// saved geometry and raised.
u64 tile_float(Kd kd, u64 slot) {
    if (!valid(kd, slot)) return 0;
    if (win(kd, slot).tile_leaf == 0) {
        save_geom(kd, slot);
        return tile_take(kd, slot);
    }
    tile_release(kd, slot);
    restore_geom(kd, slot);
    raise_win(kd, slot);
    damage_win(kd, slot);
    return 1;
}

u64 tile_snap(Kd kd, u64 slot, u64 where) {
    if (!valid(kd, slot)) return 0;
    // A floating window is tiled first so that it has a leaf to snap; if that fails, nothing
    // changes.
    if (win(kd, slot).tile_leaf == 0) {
        save_geom(kd, slot);
        if (tile_take(kd, slot) == 0) return 0;
    }
    tile::snap(kd, win(kd, slot).tile_leaf - 1, where);
    tile_apply(kd);
    damage_tile(kd);
    return 1;
}

void tile_area_work(Kd kd) {
    const Globals& g = glob(kd);
    tile::set_area(kd, g.work_x, g.work_y, g.work_w, g.work_h);
}

void damage_tile(Kd kd) {
    u64 w = tile::last_w(kd), h = tile::last_h(kd);
    // An empty last tile rectangle means there is nothing to repaint.
    if (w == 0 || h == 0) return;
    i64 x = narrow<i64>(tile::last_x(kd)), y = narrow<i64>(tile::last_y(kd));
    damage(kd, x, y, x + narrow<i64>(w), y + narrow<i64>(h));
}

namespace hook {

// The tree starts at the screen origin with the full size passed in.
void tile_init(Kd kd, u64 w, u64 h) { tile::init(kd, 0, 0, w, h); }
void tile_take(Kd kd, u64 slot) { wm::tile_take(kd, slot); }
void tile_release(Kd kd, u64 slot) { wm::tile_release(kd, slot); }
void tile_area_work(Kd kd) { wm::tile_area_work(kd); }
void tile_apply(Kd kd) { wm::tile_apply(kd); }
void tile_focus(Kd kd, u64 leaf) { tile::set_focus(kd, leaf); }

}  // namespace hook

}  // namespace wm
