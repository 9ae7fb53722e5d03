// Input routing: the pointer update (cursor, title drags, edge resizes,
// caption buttons and the close box, press/release/move events), the keys
// of the keyboard path (plug-in chords first, then the focused window or
// the lock program's window), and the input poll. All of it runs under the
// window manager's input lock with interrupts off: the mouse, keyboard and
// USB interrupts may call in while the desktop loop or another CPU is
// inside, and must wait rather than nest.
#include "kernel/drv/hid/kbd.hpp"
#include "kernel/drv/hid/ps2m.hpp"
#include "kernel/drv/snd/audio.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/serial.hpp"
#include "kernel/wm/wm.hpp"
#include "kernel/wm/wm_intern.hpp"
#include "kernel/wm/wm_plug.hpp"

namespace wm {

namespace {
constexpr u64 LEFT = 1, RIGHT = 2;
constexpr u64 EDGE_L = 1, EDGE_R = 2, EDGE_T = 4, EDGE_B = 8;
constexpr u64 NO_CAPTION = 3, CAP_MIN = 0, CAP_CLOSE = 2;

// The resize state (edges, client right and bottom at the start, client
// size at the start) and the key words (plug-in took a key, plug-in keys,
// tick of the last sweep).
enum Resize { R_EDGES, R_RIGHT, R_BOTTOM, R_W0, R_H0 };
enum KeyWord { K_PLUG_TOOK, K_PLUG_KEYS, K_SWEEP_TICK };

u64& rz(Kd kd, Resize i) { return glob(kd).gesture[i]; }
u64& kw(Kd kd, KeyWord i) { return glob(kd).key_words[i]; }
i64 sv(u64 v) { return static_cast<i64>(v); }
i64 smax(i64 a, i64 b) { return a > b ? a : b; }

void resize_step(Kd kd, u64 r, i64 px, i64 py) {
    const Win& w = win(kd, r);
    i64 ix = sv(inx(kd, r)), iy = sv(iny(kd, r)), x0 = w.x, y0 = w.y;
    i64 R = sv(rz(kd, R_RIGHT)), B = sv(rz(kd, R_BOTTOM));
    u64 e = rz(kd, R_EDGES);
    i64 minw = deko(kd, r) ? 32 : 1, minh = deko(kd, r) ? 16 : 1;
    i64 nw = (e & EDGE_R) != 0 ? px - (x0 + ix) : (e & EDGE_L) != 0 ? R - px : sv(rz(kd, R_W0));
    i64 nh = (e & EDGE_B) != 0 ? py - (y0 + iy) : (e & EDGE_T) != 0 ? B - py : sv(rz(kd, R_H0));
    nw = smax(minw, nw), nh = smax(minh, nh);
    i64 nx = (e & EDGE_L) != 0 ? R - nw - ix : x0, ny = (e & EDGE_T) != 0 ? B - nh - iy : y0;
    if ((e & EDGE_L) != 0 && nx < 0) nw = smax(minw, nw + nx), nx = 0;
    if ((e & EDGE_T) != 0 && ny < 0) nh = smax(minh, nh + ny), ny = 0;
    serial::puts("wm: zieh k="), serial::dec(e);
    serial::puts(" w="), serial::dec(static_cast<u64>(nw));
    serial::puts(" h="), serial::dec(static_cast<u64>(nh));
    serial::puts(" x="), serial::dec(static_cast<u64>(nx));
    u64 ow = w.w, oh = w.h;
    i64 ox = w.x, oy = w.y;
    u64 rc = resize_win(kd, r, static_cast<u64>(nw), static_cast<u64>(nh));
    serial::puts(" vorw="), serial::dec(ow);
    serial::puts(" vorh="), serial::dec(oh);
    serial::puts(" vorx="), serial::dec(static_cast<u64>(ox));
    serial::puts(" vory="), serial::dec(static_cast<u64>(oy));
    serial::puts(" rc="), serial::dec(rc);
    serial::nl();
    if (rc == 1 && (e & (EDGE_L | EDGE_T)) != 0) move_win(kd, r, nx, ny);
}

// A left press on window s at screen (px, py), client (cx, cy).
void left_press(Kd kd, u64 s, i64 px, i64 py, i64 cx, i64 cy, u64 buttons) {
    Globals& g = glob(kd);
    raise_win(kd, s);
    if (win(kd, s).layer == 1 || (win(kd, s).flags & F_KEYS) != 0) set_focus(kd, s);
    if (deko(kd, s)) {
        u64 b = cap_at(kd, s, px, py);
        if (b < NO_CAPTION) {
            g.cap_hits += 1;
            if (b == CAP_CLOSE) close_anim(kd, s);
            else if (b == CAP_MIN) minimize_anim(kd, s);
            else  // the maximise button
                maximize(kd, s, (win(kd, s).flags & F_MAX) == 0 ? 1 : 0);
            return;
        }
        const Win& w = win(kd, s);
        i64 cw = sv(close_w(kd));
        if (form(kd, 7) == 0) {
            i64 bx = w.x + sv(outer_w(kd, s)) - sv(border(kd)) - cw - 3, by = w.y + 4;
            if (bx <= px && px < bx + cw && by <= py && py < by + cw) {
                ev_push(kd, s, EV_CLOSE, 0, 0, 0);
                destroy(kd, s);
                return;
            }
        }
        i64 gr = sv(grip(kd)), ww = sv(w.w), hh = sv(w.h), t = sv(grip_oben(kd)), iy = sv(iny(kd, s));
        u64 e = 0;
        if (-gr < cx && cx < gr) e |= EDGE_L;
        if (ww - gr <= cx && cx < ww + gr) e |= EDGE_R;
        if (-iy <= cy && cy < -iy + t) e |= EDGE_T;
        if (hh - gr <= cy && cy < hh + gr) e |= EDGE_B;
        if (e != 0 && -gr < cx && cx < ww + gr && -iy <= cy && cy < hh + gr) {
            g.resize_win = s + 1;
            rz(kd, R_EDGES) = e;
            rz(kd, R_RIGHT) = static_cast<u64>(w.x + sv(inx(kd, s)) + ww);
            rz(kd, R_BOTTOM) = static_cast<u64>(w.y + iy + hh);
            rz(kd, R_W0) = w.w;
            rz(kd, R_H0) = w.h;
            return;
        }
        if (cy < 0) {
            drag_begin(kd, s);
            g.drag_win = s + 1;
            g.drag_dx = px - win(kd, s).x;
            g.drag_dy = py - win(kd, s).y;
            return;
        }
    }
    g.downs += 1;
    audio::click(kd);
    ev_push(kd, s, EV_DOWN, static_cast<u64>(cx), static_cast<u64>(cy), buttons | mods_of(kd));
}
}  // namespace

void on_mouse(Kd kd) {
    InputLock lock(kd);
    if (!ready(kd)) return;
    Globals& g = glob(kd);
    i64 px = sv(ps2m::x(kd)), py = sv(ps2m::y(kd));
    u64 buttons = ps2m::buttons(kd) & 7;
    if (static_cast<u64>(px) != g.cur_x || static_cast<u64>(py) != g.cur_y)
        move_pointer(kd, static_cast<u64>(px), static_cast<u64>(py));
    if (g.drag_win != 0) {
        u64 d = g.drag_win - 1;
        if ((buttons & LEFT) != 0) {
            move_win(kd, d, px - g.drag_dx, py - g.drag_dy);
            hook::drag_hover(kd, d, px, py);
            return;
        }
        g.drag_win = 0;
        drag_end(kd, d, win(kd, d).x, win(kd, d).y);
        // The press that began the drag was never delivered: neither is
        // its release.
        g.buttons &= ~LEFT;
    }
    if (g.resize_win != 0) {
        u64 r = g.resize_win - 1;
        if ((buttons & LEFT) == 0) {
            g.resize_win = 0;
            g.buttons &= ~LEFT;
        } else if (win(kd, r).tile_leaf != 0) {
            hook::tile_drag_resize(kd, r, px, py);
            return;
        } else {
            resize_step(kd, r, px, py);
            return;
        }
    }
    g.moves_seen += 1;
    u64 s = hit(kd, px, py);
    cap_track(kd, s, px, py);
    margin_cursor(kd, s, px, py);
    if (s == NONE) return;
    input_seen(kd);
    if (!darf(kd, s)) return;
    g.hits_seen += 1;
    i64 cx = px - win(kd, s).x - sv(inx(kd, s)), cy = py - win(kd, s).y - sv(iny(kd, s));
    u64 prev = g.buttons & 7;
    bool inside = cx >= 0 && cy >= 0;
    if (buttons != prev) {
        g.buttons = (g.buttons & ~u64{7}) | buttons;
        if ((buttons & LEFT) != 0 && (prev & LEFT) == 0) {
            left_press(kd, s, px, py, cx, cy, buttons);
            return;
        }
        if ((buttons & LEFT) == 0 && (prev & LEFT) != 0) {
            ev_push(kd, s, EV_UP, static_cast<u64>(cx), static_cast<u64>(cy), prev);
            return;
        }
        if ((buttons & RIGHT) != 0 && (prev & RIGHT) == 0) {
            if (inside) {
                g.downs += 1;
                ev_push(kd, s, EV_DOWN, static_cast<u64>(cx), static_cast<u64>(cy), buttons | mods_of(kd));
            }
            return;
        }
        if ((buttons & RIGHT) == 0 && (prev & RIGHT) != 0) {
            if (inside) ev_push(kd, s, EV_UP, static_cast<u64>(cx), static_cast<u64>(cy), prev);
            return;
        }
    }
    if (inside) ev_push(kd, s, EV_MOVE, static_cast<u64>(cx), static_cast<u64>(cy), buttons);
}

void on_key(Kd kd, u64 key) {
    InputLock lock(kd);
    if (!ready(kd) || key == 0) return;
    Globals& g = glob(kd);
    input_seen(kd);
    g.keys_in += 1;
    u64 m = (kbd::g(kd, kbd::f::shift) == 1 ? 2 : 0) | (kbd::g(kd, kbd::f::ctrl) == 1 ? 4 : 0);
    u64 p = wmplug::key_owner_now(kd, key, m);
    if (p < wmplug::SLOTS) {
        wmplug::notify(kd, 6, key, m, 0);
        kw(kd, K_PLUG_KEYS) += 1;
        kw(kd, K_PLUG_TOOK) = 1;
        // Which key it was stays with the plug-ins: the log may be read by others.
        serial::puts("wm: plugkey platz="), serial::dec(p);
        serial::nl();
        return;
    }
    if (g.nofocus != 0) {
        for (u64 s = 0; s < SLOTS; ++s)
            if (valid(kd, s) && darf(kd, s)) ev_push(kd, s, EV_KEY, key, 0, 0);
        return;
    }
    if (!sperre_an(kd)) {
        if (focus(kd) < SLOTS) ev_push(kd, focus(kd), EV_KEY, key, 0, 0);
        return;
    }
    for (u64 s = 0; s < SLOTS; ++s) {
        if (valid(kd, s) && darf(kd, s)) {
            ev_push(kd, s, EV_KEY, key, 0, 0);
            return;
        }
    }
}

u64 poll(Kd kd) {
    InputLock lock(kd);
    if (!ready(kd)) return 0;
    u64 tick = kstate::get(kd, 0);
    if (tick != kw(kd, K_SWEEP_TICK)) {
        kw(kd, K_SWEEP_TICK) = tick;
        wmplug::sweep(kd);
    }
    hook::hotkeys(kd);
    if (ps2m::present(kd) && ps2m::polling(kd)) {
        for (u64 i = 0; i < 64; ++i) {
            if (ps2m::poll_one(kd) == 0) break;
            if (ps2m::changed(kd) != 0) {
                ps2m::take_change(kd);
                on_mouse(kd);
            }
        }
    }
    if (ps2m::changed(kd) == 0) return 0;
    ps2m::take_change(kd);
    on_mouse(kd);
    return 1;
}

u64 plugkeys(Kd kd) { return glob(kd).key_words[K_PLUG_KEYS]; }

// The keyboard path asks for the tty right after a key: a key a plug-in
// took reaches no tty.
bool plug_took_key(Kd kd) {
    u64& took = glob(kd).key_words[K_PLUG_TOOK];
    if (took == 0) return false;
    took = 0;
    return true;
}

}  // namespace wm
