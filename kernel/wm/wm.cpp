// The window table and the window lifecycle: the records, the globals,
// creating and destroying windows, titles and the window report.
#include "kernel/wm/wm.hpp"

#include "kernel/desk/session.hpp"
#include "kernel/drv/con/tty.hpp"
#include "kernel/gfx/fb.hpp"
#include "kernel/gfx/ttf.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/modewords.hpp"
#include "kernel/sched/ctr.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sched/release.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/serial.hpp"
#include "kernel/time/time.hpp"
#include "kernel/wm/wm_intern.hpp"
#include "kernel/wm/wm_plug.hpp"

namespace wm {

// Keeps window records in a fixed table at WM_WINDOWS and shared settings in a Globals block at
// WM_GLOBALS, and runs each window's life through them. A window is made in two steps. prepare
// charges the owner's counter, then gets and paints the pixel buffer without touching the table.
// create_from takes a free slot, moves the Fresh buffers in and clears Fresh, so a later unprepare
// does nothing. destroy is the single end of every close path: it frees the buffers and repairs z
// order, focus, drag and hover state. Globals holds focus, drag and resize windows as slot plus
// one, with 0 for none.
static_assert(layout::WM_WINDOWS + SLOTS * WIN_STRIDE <= layout::WM_WINDOWS_END);
// Both the window table and the globals must fit their layout areas, or the build fails.
static_assert(layout::WM_GLOBALS + sizeof(Globals) <= layout::WM_GLOBALS_END);

// There is no range check here; callers pass a slot below SLOTS, as valid checks.
Win& win(Kd kd, u64 slot) { return *reinterpret_cast<Win*>(kd + layout::WM_WINDOWS + slot * WIN_STRIDE); }
Globals& glob(Kd kd) { return *reinterpret_cast<Globals*>(kd + layout::WM_GLOBALS); }

// These raw forms address fields by byte offset through kstate instead of through Win or Globals.
u64 wat(Kd kd, u64 slot) { return kd + layout::WM_WINDOWS + slot * WIN_STRIDE; }
u64 wg(Kd kd, u64 slot, u64 field) { return kstate::get(wat(kd, slot), field); }
void wsv(Kd kd, u64 slot, u64 field, u64 v) { kstate::set(wat(kd, slot), field, v); }
u64 gs(Kd kd, u64 field) { return kstate::get(kd + layout::WM_GLOBALS, field); }
void ss(Kd kd, u64 field, u64 v) { kstate::set(kd + layout::WM_GLOBALS, field, v); }

bool valid(Kd kd, u64 slot) { return slot < SLOTS && win(kd, slot).used != 0; }
bool ready(Kd kd) { return glob(kd).ready != 0; }
u64 count(Kd kd) { return glob(kd).count; }
// focus is stored as slot plus one, so 0 maps to NONE.
u64 focus(Kd kd) { return glob(kd).focus == 0 ? NONE : glob(kd).focus - 1; }
u64 focus_since(Kd kd) { return glob(kd).focus_ns; }

namespace {

// Four bytes per pixel, rounded up to 4096-byte frames: 100 by 100 gives 40000 bytes and 10
// frames.
u64 frames_for(u64 w, u64 h) { return (w * h * 4 + 4095) / 4096; }

// Copies up to cap-1 bytes and stops after a zero byte. The last byte is always zeroed, so a
// longer text is cut, and a source of 0 gives an empty text.
void copy_text(u8* field, u64 cap, u64 src) {
    if (src == 0) {
        field[0] = 0;
        return;
    }
    for (u64 i = 0; i + 1 < cap; ++i) {
        u8 b = static_cast<u8>(kstate::get8(src + i));
        field[i] = b;
        if (b == 0) break;
    }
    field[cap - 1] = 0;
}

// A slot left by a window keeps nothing of it: the next window starts clean.
// The slot is marked free last, once nothing of the old window is in it.
void wipe(Win& r) {
    u8* p = reinterpret_cast<u8*>(&r);
    for (u64 i = sizeof(r.used); i < sizeof(Win); ++i) p[i] = 0;
    // layer goes back to 1, the value a new window starts with.
    r.layer = 1;
    atomic::store(reinterpret_cast<u64>(&r.used), 0);
}

// A process's windows go with it, on its ending path, under the same lock
// as every other change of the window table.
void release_windows(Kd kd, u64 task, u64 why) {
    // Only the ending reason releases windows.
    if ((why & release::END) == 0) return;
    InputLock lock(kd);
    drop_owner(kd, task);
}

// Kernel windows (owner 0) and the seat owner's take the focus; another
// user's new window takes it only from a window of its own creator, and
// otherwise waits to be clicked.
bool may_take_focus(Kd kd, u64 owner) {
    if (owner == 0 || session::seat_owner(kd, owner)) return true;
    const Globals& g = glob(kd);
    if (g.focus == 0) return false;
    const Win& f = win(kd, g.focus - 1);
    // The pid check keeps a reused task slot from counting as the same creator.
    return f.used != 0 && f.owner == owner && f.owner_pid == sched::pid_of(kd, owner);
}

void say_signed(i64 v) {
    if (v < 0) {
        serial::put('-');
        // Negating v + 1 first keeps the most negative value from overflowing. Example: -5 becomes
        // 4, which is printed as 5.
        serial::dec(static_cast<u64>(-(v + 1)) + 1);
    } else {
        serial::dec(static_cast<u64>(v));
    }
}

}  // namespace

void say_i(i64 v) { say_signed(v); }

u64 init(Kd kd, u64 w, u64 h, u64 nodirty, u64 nofocus) {
    // A zero width or height leaves the table untouched and returns 0.
    if (w == 0 || h == 0) return 0;
    for (u64 s = 0; s < SLOTS; ++s) wipe(win(kd, s));
    Globals& g = glob(kd);
    g.count = g.focus = g.focus_ns = 0;
    // Ids start at 1 and only grow, so a reused slot gets a new id.
    g.next_id = 1;
    g.screen_w = w, g.screen_h = h;
    blur_leeren(kd);
    g.drag_win = g.resize_win = 0;
    g.cursor_on = 1;
    // The pointer starts at the centre of the screen.
    g.cur_x = w / 2, g.cur_y = h / 2;
    g.composites = g.blits = g.composed_px = 0;
    g.buttons = g.ev_drops = g.last_us = g.dirty_on = g.compose_lock = 0;
    g.nodirty = nodirty != 0 ? 1 : 0;
    g.nofocus = nofocus != 0 ? 1 : 0;
    g.hides = g.shows = g.nostrut = g.struts = g.workcalcs = 0;
    recalc_work(kd);
    g.desktop = deco(kd, 8);
    // Font 4 means no loaded font: the ascent lookups in this file run only for fonts below 4.
    g.font_ui = g.font_mono = 4;
    g.tile_on = g.preview_on = 0;
    for (u64& v : g.drag_tile) v = 0;
    for (u64& v : g.hotkeys) v = 0;
    // ready is set before the hooks below run, so they see a working window manager.
    g.ready = 1;
    // Windows of an ending process are dropped through this release hook.
    release::add(kd, release::O_FILES, release_windows);
    hook::tile_init(kd, w, h);
    hook::plug_init(kd, kstate::mode_on(kd, mode::wmplug) && !kstate::mode_on(kd, mode::plugaus));
    glass_start(kd);
    set_noglasgrow(kd, fb::glasgrow_aus(kd));
    if (g.noglasgrow != 0) schlieren_say(kd);
    damage_all(kd);
    return 1;
}

// Words of a new buffer painted between two chances for other tasks to run.
constexpr u64 PAINT_STEP = u64{1} << 15;

// A window's buffers are got and painted before the window is in the table,
// with no lock held: the work grows with the window's pixels, which its
// creator chooses. Nothing else sees the buffers until create_from publishes them.
u64 prepare(Kd kd, u64 owner, u64 w, u64 h, u64 kind, Fresh& f) {
    f = Fresh{};
    // Sizes outside 32 to 4096 wide or 16 to 2304 high are refused before anything is charged.
    if (!ready(kd) || w < 32 || h < 16 || w > 4096 || h > 2304) return 0;
    u64 n = frames_for(w, h);
    // Only owners that are task slots are charged to their counter; any other owner uses counter
    // 0.
    u64 c = owner < sched::SLOTS ? ctr::ctr_of(kd, owner) : 0;
    // The charge comes first, and the failure path below gives it back.
    if (!ctr::mem_charge(kd, c, n)) return 0;
    mem::For who = proc::frames_for(kd, owner);
    u64 buf = mem::frame_run_for(kd, n, who);
    // A terminal's cells are its owner's frame too: both or no window.
    u64 cells = buf != 0 && kind == 1 ? mem::frame_run_for(kd, 1, who) : 0;
    if (buf == 0 || (kind == 1 && cells == 0)) {
        if (buf != 0) mem::frame_free_run(kd, buf, n);
        ctr::mem_uncharge(kd, c, n);
        return 0;
    }
    f.pixels = buf, f.frames = n, f.cells = cells, f.ctr = c, f.w = w, f.h = h;
    f.colour = deco(kd, 10) & 0xFFFFFFFF;
    // Two pixels go into each 64-bit word, and words counts whole pairs.
    u64 two = f.colour | f.colour << 32, words = w * h / 2, since = time_::tsc();
    // A stretch at a time, letting interrupts in and a ready task run
    // between stretches: the largest window is 36 MiB of pixels.
    for (u64 done = 0; done < words;) {
        // Each step is PAINT_STEP words or whatever is left.
        u64 step = words - done < PAINT_STEP ? words - done : PAINT_STEP;
        fill_words(buf + 8 * done, two, step);
        done += step;
        proc::give_way(kd, &since);
    }
    // An odd pixel count leaves the last pixel out of the pairs. Example: 33 by 17 is 561 pixels,
    // 280 words, and pixel 560 is written here.
    if (w * h % 2 != 0) *reinterpret_cast<u32*>(buf + (w * h - 1) * 4) = static_cast<u32>(f.colour);
    return 1;
}

// Frees and uncharges whatever a Fresh still holds, then clears it, so a second call does nothing.
void unprepare(Kd kd, Fresh& f) {
    if (f.pixels != 0) {
        mem::frame_free_run(kd, f.pixels, f.frames);
        ctr::mem_uncharge(kd, f.ctr, f.frames);
    }
    if (f.cells != 0) mem::frame_free_run(kd, f.cells, 1);
    f = Fresh{};
}

// Under the lock: the slot is taken and the prepared buffers become the
// window's. NONE leaves them with the caller.
u64 create_from(Kd kd, u64 owner, i64 x, i64 y, u64 kind, u64 title, Fresh& f) {
    Globals& g = glob(kd);
    // An empty Fresh means nothing was prepared.
    if (g.ready == 0 || f.pixels == 0) return NONE;
    u64 slot = 0;
    while (slot < SLOTS && win(kd, slot).used != 0) ++slot;
    if (slot == SLOTS) return NONE;
    // Focus is decided before the new window is written, while focus still points at the current
    // window.
    bool take_focus = may_take_focus(kd, owner);
    Win& r = win(kd, slot);
    wipe(r);
    r.used = 1;
    r.ctr = f.ctr;
    r.id = g.next_id;
    g.next_id += 1;
    r.owner = owner;
    r.owner_pid = owner < sched::SLOTS ? sched::pid_of(kd, owner) : 0;
    r.x = x;
    // The top edge is kept at or below the top of the work area.
    r.y = imax(y, static_cast<i64>(g.work_y));
    r.w = f.w, r.h = f.h;
    r.pixels = f.pixels;
    // pixel_bytes is whole frames, which destroy turns back into a frame count.
    r.pixel_bytes = f.frames * 4096;
    r.kind = kind;
    r.ev_written = r.ev_read = 0;
    r.text_colour = deco(kd, 9);
    r.back_colour = deco(kd, 10);
    r.cells = f.cells;
    r.keys = 0;
    r.layer = 1;
    r.flags = r.strut = r.max_saved = 0;
    set_app(kd, slot, 0);
    r.swing_x = r.swing_y = r.swing_px = r.swing_py = 0;
    r.swing_phase = r.opacity = 0;
    // The new window takes z equal to the old count, one above every other window, before
    // raise_win is applied.
    r.z = g.count;
    g.count += 1;
    u64 colour = f.colour;
    // Once its buffers belong to the window, Fresh is cleared; only its colour is kept, for the
    // check below.
    f = Fresh{};
    raise_win(kd, slot);
    set_title(kd, slot, title);
    // The colour changed while the buffer was painted: paint it again.
    bool painted = (r.back_colour & 0xFFFFFFFF) == colour;
    if (!painted) fill(kd, slot, 0, 0, r.w, r.h, r.back_colour);
    // The terminal setup is told whether the buffer already has the right colour.
    if (kind == 1) hook::term_setup(kd, slot, painted);
    if (take_focus) set_focus(kd, slot);
    damage_win(kd, slot);
    if (g.tile_on != 0) hook::tile_take(kd, slot);
    // plug_notify gets 1 for a new window; destroy sends 2.
    hook::plug_notify(kd, 1, r.id, r.layer, 0);
    return slot;
}

u64 create(Kd kd, u64 owner, i64 x, i64 y, u64 w, u64 h, u64 kind, u64 title) {
    Fresh f;
    if (prepare(kd, owner, w, h, kind, f) == 0) return NONE;
    u64 slot = create_from(kd, owner, x, y, kind, title, f);
    // On NONE the buffers still belong to f and are freed here.
    if (slot == NONE) unprepare(kd, f);
    return slot;
}

// Every way a window goes ends here, and all of it runs under the window
// manager's lock: an upload or a terminal write holds the same lock from
// its check of the window to its last pixel, so the buffer is never freed
// under a writer, and a writer that comes later finds the slot empty.
u64 destroy(Kd kd, u64 slot) {
    InputLock lock(kd);
    if (!valid(kd, slot)) return 0;
    Globals& g = glob(kd);
    Win& r = win(kd, slot);
    hook::tile_release(kd, slot);
    damage_win(kd, slot);
    hook::plug_notify(kd, 2, r.id, 0, 0);
    wmplug::desk_drop(kd, r.id);
    // z and strut are read now because wipe clears them.
    u64 z = r.z;
    bool had_strut = r.strut != 0;
    // A bound tty stops writing into a slot that no longer holds its window.
    if (r.tty != 0) {
        u64 t = r.tty - 1;
        // The tty goes back to serial only if it still points at this slot as its window sink.
        if (tty::valid(kd, t) && tty::window_of(kd, t) == slot && tty::sink(kd, t) == tty::SINK_WINDOW) {
            tty::set_sink(kd, t, tty::SINK_SERIAL);
            tty::set_window(kd, t, NONE);
        }
    }
    // Buffer addresses and the counter are saved before wipe clears the record, and freed after
    // it.
    u64 pixels = r.pixels, frames = r.pixel_bytes / 4096, cells = r.cells, c = r.ctr;
    // Windows above the gone one move down one. Example: with z 0, 1 and 2, destroying z 1 leaves
    // 0 and 1.
    for (u64 s = 0; s < SLOTS; ++s)
        if (s != slot && win(kd, s).used != 0 && win(kd, s).z > z) win(kd, s).z -= 1;
    wipe(r);
    if (pixels != 0) {
        mem::frame_free_run(kd, pixels, frames);
        ctr::mem_uncharge(kd, c, frames);
    }
    if (cells != 0) mem::frame_free_run(kd, cells, 1);
    g.count -= 1;
    if (g.focus == slot + 1) {
        g.focus = 0;
        // Focus passes to the topmost visible window, if there is one.
        u64 t = top_visible(kd);
        if (t != NONE) set_focus(kd, t);
    }
    if (g.drag_win == slot + 1) g.drag_win = 0;
    if (g.resize_win == slot + 1) g.resize_win = 0;
    // cap_hover holds slot times 4 plus a button index, plus one: 10 means slot 2.
    if (g.cap_hover != 0 && (g.cap_hover - 1) / 4 == slot) g.cap_hover = 0;
    // The work area is recalculated only if this window reserved space.
    if (had_strut) recalc_work(kd);
    return 1;
}

u64 drop_owner(Kd kd, u64 task) {
    InputLock lock(kd);
    if (task >= sched::SLOTS || !ready(kd)) return 0;
    // A pid of 0 never matches, so a dead task slot destroys nothing.
    u64 pid = sched::pid_of(kd, task), n = 0;
    for (u64 s = 0; s < SLOTS; ++s) {
        const Win& r = win(kd, s);
        // destroy returns 1 for each window, so n is the number removed.
        if (r.used != 0 && r.owner == task && r.owner_pid == pid && pid != 0) n += destroy(kd, s);
    }
    return n;
}

u64 win_owner_pid(Kd kd, u64 slot) { return valid(kd, slot) ? win(kd, slot).owner_pid : 0; }

void set_title(Kd kd, u64 slot, u64 text) {
    // A title is set by range alone, even on a free slot; set_app needs a used slot.
    if (slot >= SLOTS) return;
    copy_text(win(kd, slot).title, TITLE_LEN, text);
}

u64 set_app(Kd kd, u64 slot, u64 text) {
    if (!valid(kd, slot)) return 0;
    copy_text(win(kd, slot).app, APP_LEN, text);
    return 1;
}

// Returns the address of the NUL-terminated title inside the table.
u64 win_title(Kd kd, u64 slot) { return slot < SLOTS ? reinterpret_cast<u64>(win(kd, slot).title) : 0; }
u64 win_app(Kd kd, u64 slot) { return slot < SLOTS ? reinterpret_cast<u64>(win(kd, slot).app) : 0; }

u64 open_anim(Kd kd, u64 slot) { return anim_start(kd, slot, A_OPEN); }

u64 close_anim(Kd kd, u64 slot) {
    InputLock lock(kd);
    if (!valid(kd, slot)) return 0;
    // The owner gets EV_CLOSE before the window goes.
    ev_push(kd, slot, EV_CLOSE, 0, 0, 0);
    // If the close animation starts, the window stays for now and 1 is returned; otherwise it is
    // destroyed at once and 0 is returned.
    if (anim_start(kd, slot, A_CLOSE) != 0) return 1;
    destroy(kd, slot);
    return 0;
}

u64 minimize_anim(Kd kd, u64 slot) {
    InputLock lock(kd);
    if (!valid(kd, slot)) return 0;
    // Same split as closing: a started animation gives 1, otherwise the window is hidden at once
    // and 0 is returned.
    if (anim_start(kd, slot, A_MIN) != 0) return 1;
    set_hidden(kd, slot, true);
    return 0;
}

u64 set_min_rect(Kd kd, u64 slot, u64 x, u64 y, u64 w, u64 h) {
    if (!valid(kd, slot)) return 0;
    Win& r = win(kd, slot);
    if (w != 0 && h != 0) {
        // x goes in the low 32 bits and y in the high 32. A zero width or height clears min_size
        // instead.
        r.min_pos = (x & 0xFFFFFFFF) | (y & 0xFFFFFFFF) << 32;
        r.min_size = (w & 0xFFFFFFFF) | (h & 0xFFFFFFFF) << 32;
    } else {
        r.min_size = 0;
    }
    return 1;
}

u64 min_rect_w(Kd kd, u64 slot) { return valid(kd, slot) ? win(kd, slot).min_size & 0xFFFFFFFF : 0; }

// The window chosen is the one destroyed: the choice is made under the lock.
u64 close_top(Kd kd) {
    InputLock lock(kd);
    u64 s = top_visible(kd);
    if (s == NONE) return NONE;
    ev_push(kd, s, EV_CLOSE, 0, 0, 0);
    destroy(kd, s);
    return s;
}

u64 term_win(Kd kd) {
    // Returns the lowest-numbered terminal window.
    for (u64 s = 0; s < SLOTS; ++s)
        if (valid(kd, s) && win(kd, s).kind == 1) return s;
    return NONE;
}

u64 close_term(Kd kd) {
    InputLock lock(kd);
    u64 s = term_win(kd);
    if (s == NONE) return NONE;
    ev_push(kd, s, EV_CLOSE, 0, 0, 0);
    destroy(kd, s);
    return s;
}

u64 by_id(Kd kd, u64 id) {
    for (u64 s = 0; s < SLOTS; ++s)
        if (valid(kd, s) && win(kd, s).id == id) return s;
    return NONE;
}

u64 cross_point(Kd kd, u64 slot) {
    if (!valid(kd, slot)) return 0;
    // The point is 2.5 caption widths right of the caption start, and halfway down the title bar
    // below the border. x goes in the high 32 bits and y in the low 32; the result is 0 if either
    // is negative. Example: border 2 and title height 24 give y equal to the window's y plus 12.
    i64 x = cap_x0(kd, slot) + static_cast<i64>(2 * cap_w(kd) + cap_w(kd) / 2);
    i64 b = static_cast<i64>(border(kd)), t = static_cast<i64>(title_h(kd));
    i64 y = win(kd, slot).y + b + (t - 1 - b) / 2;
    if (x < 0 || y < 0) return 0;
    return static_cast<u64>(x) << 32 | static_cast<u64>(y);
}

void wins_say(Kd kd) {
    if (!ready(kd)) return;
    const Globals& g = glob(kd);
    for (u64 s = 0; s < SLOTS; ++s) {
        const Win& r = win(kd, s);
        if (r.used == 0) continue;
        serial::puts("wm: fen i="), serial::dec(s);
        serial::puts(" id="), serial::dec(r.id);
        serial::puts(" x="), say_signed(r.x);
        serial::puts(" y="), say_signed(r.y);
        serial::puts(" w="), serial::dec(r.w);
        serial::puts(" h="), serial::dec(r.h);
        serial::puts(" lay="), serial::dec(r.layer);
        serial::puts(" fl="), serial::dec(r.flags);
        serial::puts(" z="), serial::dec(r.z);
        serial::puts(" malen="), serial::dec(r.paints);
        serial::puts(" px="), serial::dec(r.painted_px);
        // Decorated windows also report the title text position and colours.
        if (deko(kd, s)) {
            i64 b = static_cast<i64>(border(kd));
            i64 tx = r.x + b + static_cast<i64>(title_pad(kd));
            u64 view = hook::net_view(kd, r.owner);
            // Views 1 to 3 shift the title text 16 pixels to the right.
            if (view >= 1 && view <= 3) tx += 16;
            i64 tb = r.y + b;
            // The baseline adds the font ascent only when a UI font is loaded.
            if (g.font_ui < 4) tb += ttf::ascent(kd, g.font_ui, g.px_ui);
            bool focused = g.focus == s + 1;
            serial::puts(" tx="), say_signed(tx);
            serial::puts(" tb="), say_signed(tb);
            serial::puts(" tp="), serial::dec(g.px_ui);
            serial::puts(" tf="), serial::hex(deco_rgb(kd, focused ? 5 : 2));
            serial::puts(" tg="), serial::hex(deco_rgb(kd, focused ? 4 : 1));
            serial::puts(" tka="), serial::dec(title_old(kd));
        }
        serial::nl();
    }
}

void set_fonts(Kd kd, u64 ui, u64 pui, u64 mono, u64 pmono) {
    Globals& g = glob(kd);
    g.font_ui = ui, g.px_ui = pui, g.font_mono = mono, g.px_mono = pmono;
}
void set_cursor(Kd kd, u64 on) { glob(kd).cursor_on = on != 0 ? 1 : 0; }
bool cursor_on(Kd kd) { return glob(kd).cursor_on != 0; }
i64 term_asc(Kd kd) {
    const Globals& g = glob(kd);
    return g.font_mono < 4 ? ttf::ascent(kd, g.font_mono, g.px_mono) : 0;
}

i64 win_x(Kd kd, u64 slot) { return win(kd, slot).x; }
i64 win_y(Kd kd, u64 slot) { return win(kd, slot).y; }
u64 win_w(Kd kd, u64 slot) { return win(kd, slot).w; }
u64 win_h(Kd kd, u64 slot) { return win(kd, slot).h; }
u64 win_z(Kd kd, u64 slot) { return win(kd, slot).z; }
u64 win_buf(Kd kd, u64 slot) { return win(kd, slot).pixels; }
u64 win_owner(Kd kd, u64 slot) { return win(kd, slot).owner; }
u64 win_ctr(Kd kd, u64 slot) { return win(kd, slot).ctr; }
u64 win_kind(Kd kd, u64 slot) { return win(kd, slot).kind; }
u64 win_id(Kd kd, u64 slot) { return win(kd, slot).id; }
u64 win_paints(Kd kd, u64 slot) { return valid(kd, slot) ? win(kd, slot).paints : 0; }
u64 win_px(Kd kd, u64 slot) { return valid(kd, slot) ? win(kd, slot).painted_px : 0; }
u64 win_flags(Kd kd, u64 slot) { return valid(kd, slot) ? win(kd, slot).flags : 0; }
// is_max checks the range but not whether the slot is used.
bool is_max(Kd kd, u64 slot) { return slot < SLOTS && (win(kd, slot).flags & F_MAX) != 0; }
bool deko(Kd kd, u64 slot) { return (win(kd, slot).flags & F_UNDECO) == 0; }
u64 inx(Kd kd, u64 slot) { return deko(kd, slot) ? border(kd) : 0; }
u64 iny(Kd kd, u64 slot) { return deko(kd, slot) ? title_h(kd) : 0; }
// Decorated windows add a border on each side; outer_h adds the title height and one border.
u64 outer_w(Kd kd, u64 slot) { return win(kd, slot).w + (deko(kd, slot) ? 2 * border(kd) : 0); }
u64 outer_h(Kd kd, u64 slot) { return win(kd, slot).h + (deko(kd, slot) ? title_h(kd) + border(kd) : 0); }
u64 term_cols(Kd kd, u64 slot) { return win(kd, slot).cols; }
u64 term_rows(Kd kd, u64 slot) { return win(kd, slot).rows; }
u64 term_cx(Kd kd, u64 slot) { return win(kd, slot).cursor_col; }
u64 term_cy(Kd kd, u64 slot) { return win(kd, slot).cursor_row; }
u64 term_cellw(Kd kd, u64 slot) { return win(kd, slot).cell_w; }
u64 term_cellh(Kd kd, u64 slot) { return win(kd, slot).cell_h; }

u64 font_ui(Kd kd) { return glob(kd).font_ui; }
u64 font_mono(Kd kd) { return glob(kd).font_mono; }
u64 px_ui(Kd kd) { return glob(kd).px_ui; }
u64 px_mono(Kd kd) { return glob(kd).px_mono; }
u64 term_px(Kd kd) { return glob(kd).px_mono; }
u64 curx(Kd kd) { return glob(kd).cur_x; }
u64 cury(Kd kd) { return glob(kd).cur_y; }
u64 composites(Kd kd) { return glob(kd).composites; }
u64 blits(Kd kd) { return glob(kd).blits; }
u64 pixels(Kd kd) { return glob(kd).composed_px; }
u64 last_us(Kd kd) { return glob(kd).last_us; }
u64 evpush(Kd kd) { return glob(kd).ev_pushes; }
u64 evpop(Kd kd) { return glob(kd).ev_pops; }
u64 keyin(Kd kd) { return glob(kd).keys_in; }
u64 evdrops(Kd kd) { return glob(kd).ev_drops; }
u64 evkoal(Kd kd) { return glob(kd).ev_merged; }
u64 evterm(Kd kd) { return glob(kd).ev_to_tty; }

u64 set_opac(Kd kd, u64 slot, u64 opacity) {
    if (!valid(kd, slot)) return 0;
    // Opacity is stored plus one so that 0 can mean never set. Values above 255 become 255, so 300
    // reads back as 255.
    win(kd, slot).opacity = (opacity > 255 ? 255 : opacity) + 1;
    damage_win(kd, slot);
    return 1;
}

u64 win_opac(Kd kd, u64 slot) {
    // An unset opacity reads as 255.
    if (!valid(kd, slot) || win(kd, slot).opacity == 0) return 255;
    return win(kd, slot).opacity - 1;
}

}  // namespace wm
