// The hot-key pass of the input poll: each chord from the keyboard's
// hot-key ring goes to the plug-in that claimed it, or to the tiling action
// the binding table names; the actions themselves and the window switcher.
#include "kernel/drv/hid/kbd.hpp"
#include "kernel/serial.hpp"
#include "kernel/tile/tile.hpp"
#include "kernel/wm/wm.hpp"
#include "kernel/wm/wm_intern.hpp"
#include "kernel/wm/wm_plug.hpp"
#include "kernel/wm/wm_tile.hpp"

namespace wm {

namespace {

constexpr u64 HOT_SEEN = 0;

// Apply the tree to the windows and repaint what changed.
u64 applied(Kd kd) {
    tile_apply(kd);
    damage_tile(kd);
    return 1;
}

// While the screen is locked a chord acts only on a window of the lock's owner.
bool may_act(Kd kd) {
    if (!sperre_an(kd)) return true;
    u64 f = focus(kd);
    return f < SLOTS && darf(kd, f);
}

}  // namespace

u64 hot_take_raw(Kd kd) { return kbd::hot_take(kd); }

u64 hotkeys(Kd kd) {
    InputLock lock(kd);
    u64 n = 0;
    for (; n < 16; ++n) {
        u64 v = hot_take_raw(kd);
        if (v == 0) break;
        glob(kd).hotkeys[HOT_SEEN] += 1;
        u64 code = v & 0xFF, mods = v >> 8 & 0xFF;
        if (wmplug::key_owner_now(kd, code, mods) < wmplug::SLOTS) {
            wmplug::notify(kd, 6, code, mods, 0);
            glob(kd).key_words[1] += 1;  // the plug-in key count of the key routing
            serial::puts("wm: plughot c="), serial::dec(code);
            serial::puts(" mod="), serial::dec(mods);
            serial::nl();
            continue;
        }
        u64 action = tile::bind_lookup(kd, code, mods);
        serial::puts("wm: hot c="), serial::dec(code);
        serial::puts(" mod="), serial::dec(mods);
        serial::puts(" act="), serial::dec(action);
        serial::nl();
        u64 ok = may_act(kd) ? tile_action(kd, action) : 0;
        serial::puts("wm: hot getan="), serial::dec(ok != 0 ? 1 : 0);
        serial::nl();
    }
    return n;
}

u64 tile_action(Kd kd, u64 action) {
    InputLock lock(kd);
    if (action == 0 || !ready(kd)) return 0;
    if (action == 29) {
        set_tile_on(kd, glob(kd).tile_on == 0 ? 1 : 0);
        return 1;
    }
    u64 f = focus(kd);
    if (f >= SLOTS) return 0;
    switch (action) {
        case 18:
            ev_push(kd, f, EV_CLOSE, 0, 0, 0);
            destroy(kd, f);
            return 1;
        case 17: return tile_float(kd, f);
        case 30: return next_window(kd, f);
        case 32: {
            bool going = (win(kd, f).flags & F_FULL) == 0;
            // A full-screen window leaves the tree; coming back it is tiled
            // again while tiling is on.
            if (going) tile_release(kd, f);
            u64 r = fullscreen(kd, f, going ? 1 : 0);
            if (!going && r == 1 && glob(kd).tile_on != 0) {
                save_geom(kd, f);
                tile_take(kd, f);
            }
            if (r == 1) full_say(kd, f);
            return r;
        }
        case 33:
            work_say(kd);
            wins_say(kd);
            return 1;
        default: break;
    }
    if (action >= 21 && action <= 28) return tile_snap(kd, f, action - 21);
    if (win(kd, f).tile_leaf == 0) return 0;
    u64 leaf = win(kd, f).tile_leaf - 1;
    if (action >= 1 && action <= 4) {
        u64 t = tile::dir_search(kd, leaf, action - 1);
        if (t == tile::NONE) return 0;
        tile::set_focus(kd, t);
        u64 c = tile::n_client(kd, t);
        if (c >= 1 && c <= SLOTS) {
            raise_win(kd, c - 1);
            set_focus(kd, c - 1);
        }
        return applied(kd);
    }
    if (action >= 5 && action <= 8) return tile::move_dir(kd, leaf, action - 5) != 0 ? applied(kd) : 0;
    if (action == 9 || action == 10) {
        tile::set_next_split(kd, action == 9 ? 1 : 2);
        return 1;
    }
    if (action >= 11 && action <= 13) return tile::set_layout(kd, leaf, action - 11) != 0 ? applied(kd) : 0;
    if (action == 14) {
        tile::rotate(kd, tile::root(kd), 1);
        return applied(kd);
    }
    if (action == 15) {
        tile::mirror(kd, tile::root(kd), 0);
        return applied(kd);
    }
    if (action == 16) {
        tile::balance(kd, tile::root(kd));
        return applied(kd);
    }
    if (action == 19 || action == 20)
        return tile::resize_at(kd, leaf, action == 19 ? 36036 : -36036) != 0 ? applied(kd) : 0;
    return 0;
}

u64 wechselbar(Kd kd, u64 slot) {
    if (!valid(kd, slot)) return 0;
    const Win& r = win(kd, slot);
    return (r.flags & F_HIDDEN) == 0 && r.layer == 1 ? 1 : 0;
}

u64 next_window(Kd kd, u64 from) {
    for (u64 k = 1; k <= SLOTS; ++k) {
        u64 s = (from + k) & 15;
        if (s == from || wechselbar(kd, s) == 0) continue;
        raise_win(kd, s);
        set_focus(kd, s);
        damage_win(kd, s);
        // A window behind a tab becomes the shown one: apply it now.
        if (win(kd, s).tile_leaf != 0) applied(kd);
        return 1;
    }
    return 0;
}

u64 hotkeys_seen(Kd kd) { return glob(kd).hotkeys[HOT_SEEN]; }

namespace hook {
void hotkeys(Kd kd) { wm::hotkeys(kd); }
}  // namespace hook

}  // namespace wm
