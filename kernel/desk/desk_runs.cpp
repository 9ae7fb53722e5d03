/*
 * Drives a synthetic pointer and scripted window demonstrations from the Runs block at DESK_RUNS
 * inside kd. parse reads the command line and sets either a flood rate or a run length.
 * mauslauf_schritt then sends one packet per call until run_len is reached and keeps the elapsed
 * time in microseconds; mausflut_schritt turns elapsed ticks into a batch of packets. Both go
 * through packet, which feeds a fake USB report to ps2m, tells the window manager about any change
 * and bounces the pointer at the screen edges. Each demonstration starts a tick clock on its first
 * call and acts at fixed tick thresholds, so it must be called repeatedly.
 */
#include "kernel/desk/desk_runs.hpp"

#include "kernel/drv/hid/ps2m.hpp"
#include "kernel/gfx/fb.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/modewords.hpp"
#include "kernel/serial.hpp"
#include "kernel/time/time.hpp"
#include "kernel/wm/wm.hpp"

namespace kgui {

namespace {

// Bounds every command-line scan to 4096 bytes, so a line with no terminator is not read past
// that.
constexpr u64 SCAN_MAX = 4096;
// The flood rate is packets per 100 ticks, and at most 10 ticks of backlog are made up. Every
// 250th flood packet carries a click.
constexpr u64 FLOOD_DIGITS = 6, RUN_DIGITS = 7, BACKLOG_TICKS = 10, CLICK_EVERY = 250;

u64 tick(Kd kd) { return kstate::get(kd, layout::TICKS); }
void say(const char* s) { serial::puts(s); }
void num(u64 v) { serial::dec(v); }

// The value after the first "word" of the command line, at most `digits`
// digits; found is false when the word is not there.
u64 value_after(const u8* line, const char* word, u64 digits, bool& found) {
    // An absent word gives 0 with found false. A word with no digits after it gives 0 with found
    // true. The first occurrence wins.
    found = false;
    u64 wl = 0;
    while (word[wl] != 0) ++wl;
    for (u64 i = 0; i < SCAN_MAX && line[i] != 0; ++i) {
        u64 k = 0;
        while (k < wl && i + k < SCAN_MAX && line[i + k] == static_cast<u8>(word[k])) ++k;
        if (k != wl) continue;
        found = true;
        u64 v = 0, at = i + wl;
        // Reads digits right after the word and stops at the first non-digit or at `digits`
        // digits: "mauslauf=12345678" with 7 digits yields 1234567.
        for (u64 d = 0; d < digits && at + d < SCAN_MAX; ++d) {
            u8 c = line[at + d];
            if (c < '0' || c > '9') break;
            v = v * 10 + (c - '0');
        }
        return v;
    }
    return 0;
}

// One synthetic packet of the shared run and flood path, counter c.
void packet(Kd kd, u64 c, u64 extra_status) {
    Runs& r = runs(kd);
    // Direction 0 sends dx 3 and direction 1 sends 0xFD, which is -3 in 8 bits; status bit 0x10
    // marks dx negative and 0x20 marks dy negative, as in the PS/2 packet layout.
    u64 st = r.dir == 0 ? 0x08 : 0x18, dx = r.dir == 0 ? 3 : 0xFD, dy = 0;
    // Every 14 packets the pointer steps one up, and seven packets later one down, so the vertical
    // drift cancels out.
    if (c % 14 == 0) dy = 1;
    else if (c % 14 == 7) dy = 0xFF, st |= 0x20;
    ps2m::usb_packet(kd, st | extra_status, dx, dy, 0, false);
    // The change is consumed and the window manager is told only when ps2m reports one.
    if (ps2m::changed(kd) != 0) {
        ps2m::take_change(kd);
        wm::on_mouse(kd);
    }
    u64 x = ps2m::x(kd), w = fb::width(kd);
    // Turns left once the pointer is within 16 pixels of the right edge (x 1008 on a 1024-wide
    // screen) and right again below x 17.
    if (x + 16 >= w) r.dir = 1;
    else if (x < 17) r.dir = 0;
}

void start_pointer(Kd kd) {
    u64 w = fb::width(kd), h = fb::height(kd);
    ps2m::adopt(kd, w, h);
    // Centres the pointer horizontally, two thirds of the way down: 1024x768 gives (512, 512).
    ps2m::set_pos(kd, w / 2, 2 * h / 3);
}

// Ticks since a demonstration's first call, which only starts its clock;
// false on that first call.
bool clock_of(Kd kd, u64& t0, u64& t) {
    u64 now = tick(kd);
    // t0 of zero means not started, so a start at tick 0 is stored as 1 to keep that marker free.
    if (t0 == 0) {
        t0 = now == 0 ? 1 : now;
        return false;
    }
    // A clock that reads earlier than t0 gives 0 instead of wrapping.
    t = now >= t0 ? now - t0 : 0;
    return true;
}

// wm::create takes the title as the string's address.
u64 title(const char* s) { return reinterpret_cast<u64>(s); }

}  // namespace

Runs& runs(Kd kd) { return *reinterpret_cast<Runs*>(kd + DESK_RUNS); }

void parse(Kd kd, u64 cmd) {
    if (cmd == 0) return;
    const u8* line = reinterpret_cast<const u8*>(cmd);
    bool found = false;
    u64 rate = value_after(line, "mausflut=", FLOOD_DIGITS, found);
    // The flood takes priority: when "mausflut=" is present, "mauslauf=" is not read and run_len
    // keeps its value.
    if (found) {
        runs(kd).flood_rate = rate;
        return;
    }
    runs(kd).run_len = value_after(line, "mauslauf=", RUN_DIGITS, found);
}

void mauslauf_schritt(Kd kd) {
    Runs& r = runs(kd);
    if (r.run_len == 0 || !wm::ready(kd) || r.run_done >= r.run_len) return;
    // The first step places the pointer and starts the timer. run_us is updated after every
    // packet, so after the last one it holds the duration of the whole run.
    if (r.run_done == 0) {
        start_pointer(kd);
        r.run_t0 = time_::mono_ns(kd);
    }
    packet(kd, r.run_done, 0);
    r.run_done += 1;
    r.run_us = wrap_sub<u64>(time_::mono_ns(kd), r.run_t0) / 1000;
}

void mausflut_schritt(Kd kd) {
    Runs& r = runs(kd);
    if (r.flood_rate == 0 || !wm::ready(kd)) return;
    u64 now = tick(kd);
    // The first call only arms the flood: it places the pointer, records the tick and sends
    // nothing.
    if (r.flood_last == 0) {
        start_pointer(kd);
        r.flood_last = now == 0 ? 1 : now;
        return;
    }
    // At most one batch per tick. With rate 250, 4 elapsed ticks send 10 packets, and 30 elapsed
    // ticks are capped to 10 and send 25.
    if (now <= r.flood_last) return;
    u64 elapsed = now - r.flood_last;
    if (elapsed > BACKLOG_TICKS) elapsed = BACKLOG_TICKS;
    r.flood_last = now;
    u64 n = elapsed * r.flood_rate / 100;
    for (u64 i = 0; i < n; ++i) {
        u64 c = r.flood_sent;
        // Packets 0, 250, 500 and so on set status bit 0x01 and are counted in flood_clicks.
        u64 click = c % CLICK_EVERY == 0 ? 1 : 0;
        r.flood_clicks += click;
        packet(kd, c, click);
        r.flood_sent += 1;
    }
}

bool mauslauf_offen(Kd kd) { return runs(kd).run_len != 0 && runs(kd).run_done < runs(kd).run_len; }
u64 mauslauf_zahl(Kd kd) { return runs(kd).run_done; }
u64 mauslauf_dauer(Kd kd) { return runs(kd).run_us; }
u64 mausflut_klickzahl(Kd kd) { return runs(kd).flood_clicks; }

void anim_vorfuehrung(Kd kd) {
    // This clock lives in the window manager's before_t0 word, so it is read, advanced and written
    // back on each call.
    u64 t0 = wm::before_t0(kd), t = 0;
    bool running = clock_of(kd, t0, t);
    wm::set_before_t0(kd, t0);
    if (!running) return;
    // At 50 ticks a window is opened once with its animation. before_win holds slot+1, so 0 means
    // none. If create failed, step 2 at 150 ticks closes nothing.
    if (t > 49 && wm::before_step(kd) == 0) {
        wm::set_before_step(kd, 1);
        u64 s = wm::create(kd, 0, 220, 180, 320, 200, 0, title("Aufgehen"));
        if (s < wm::SLOTS) {
            wm::fill(kd, s, 0, 0, 320, 200, 0x2E6FD9);
            wm::fill(kd, s, 20, 20, 280, 160, 0xE8EEF7);
            wm::set_before_win(kd, s + 1);
            wm::open_anim(kd, s);
        }
    }
    if (t > 149 && wm::before_step(kd) == 1) {
        wm::set_before_step(kd, 2);
        if (wm::before_win(kd) != 0) wm::close_anim(kd, wm::before_win(kd) - 1);
    }
}

void zieh_vorfuehrung(Kd kd) {
    Runs& r = runs(kd);
    u64 t = 0;
    if (!clock_of(kd, r.drag_t0, t)) return;
    // At 50 ticks the window is created and a drag begins at grab point (40,20) inside it.
    if (t > 49 && r.drag_step == 0) {
        r.drag_step = 1;
        u64 s = wm::create(kd, 0, 120, 380, 360, 240, 0, title("Ziehen"));
        if (s < wm::SLOTS) {
            wm::fill(kd, s, 0, 0, 360, 240, 0x2E6FD9);
            wm::fill(kd, s, 16, 16, 150, 100, 0xF8FAFC);
            wm::fill(kd, s, 200, 140, 140, 80, 0xFFC857);
            r.drag_win = s + 1;
        }
        say("zieh: angefasst");
        serial::nl();
        if (s < wm::SLOTS) wm::drag_begin_pub(kd, s, 40, 20);
    }
    // From tick 60 to 99 the window moves 9 right and 4 up per tick: at t=99, k=39 gives (471,
    // 224).
    if (r.drag_win != 0 && t > 59 && t < 100) {
        i64 k = static_cast<i64>(t - 60);
        wm::move_win(kd, r.drag_win - 1, 120 + 9 * k, 380 - 4 * k);
    }
    // Position and swing are logged from tick 55 to 190, which covers before, during and after the
    // motion and after the release at 180.
    if (r.drag_win != 0 && t > 54 && t < 191) {
        u64 s = r.drag_win - 1;
        say("zieh: t=");
        num(t);
        say("  x=");
        num(static_cast<u64>(wm::win_x_pub(kd, s)));
        say("  y=");
        num(static_cast<u64>(wm::win_y_pub(kd, s)));
        say("  sx=");
        num(static_cast<u64>(wm::swing_dx(kd, s)));
        say("  sy=");
        num(static_cast<u64>(wm::swing_dy(kd, s)));
        serial::nl();
    }
    if (t > 179 && r.drag_step == 1) {
        r.drag_step = 2;
        if (r.drag_win != 0) wm::drag_end_pub(kd, r.drag_win - 1);
        say("zieh: losgelassen");
        serial::nl();
    }
}

void blur_rahmen(Kd kd, u64 slot, u64 w, u64 h) {
    // Windows under 4 pixels in either side are skipped, because h-4 or w-4 would underflow.
    if (w < 4 || h < 4) return;
    wm::fill(kd, slot, 0, 0, w, 4, 0xFFFFFF);
    wm::fill(kd, slot, 0, h - 4, w, 4, 0xFFFFFF);
    wm::fill(kd, slot, 0, 0, 4, h, 0xFFFFFF);
    wm::fill(kd, slot, w - 4, 0, 4, h, 0xFFFFFF);
}

void blur_vorfuehrung(Kd kd) {
    Runs& r = runs(kd);
    u64 t = 0;
    // Runs only once, 50 ticks after the first call.
    if (!clock_of(kd, r.blur_t0, t) || r.blur_done != 0 || t < 50) return;
    r.blur_done = 1;
    u64 W = wm::max_w(kd), H = wm::max_h(kd);
    u64 s = wm::create(kd, 0, 0, 0, W, H, 0, title("Muster"));
    if (s < wm::SLOTS) {
        wm::set_deco(kd, s, false);
        wm::set_layer(kd, s, 0);
        for (u64 y = 0; y < H; y += 64)
            for (u64 x = 0; x < W; x += 64) {
                // Tiles are 64 pixels, and the colour comes from k = column + row: k 2, 6, … is
                // green, other even k amber, odd k blue. Edge tiles are clipped to the remaining
                // width or height.
                u64 k = x / 64 + y / 64;
                u64 c = k % 4 == 2 ? 0x10B981 : k % 2 == 0 ? 0xF59E0B : 0x1E3A8A;
                wm::fill(kd, s, x, y, W - x < 64 ? W - x : 64, H - y < 64 ? H - y : 64, c);
            }
        wm::flush_win(kd, s);
    }
    // Panels of the start menu and of a second bar over the pattern.
    u64 m = wm::create(kd, 0, 80, 120, 320, 520, 0, title("Startmen\xC3\xBC"));
    if (m < wm::SLOTS) {
        wm::set_deco(kd, m, false);
        wm::set_layer(kd, m, 4);
        wm::fill(kd, m, 0, 0, 320, 520, 0xF8FAFC);
        blur_rahmen(kd, m, 320, 520);
        // An opacity of 150 lets the pattern show through the panels, which sit on layers 4 and 2
        // above the pattern's layer 0.
        wm::set_opac(kd, m, 150);
        wm::flush_win(kd, m);
    }
    // The second bar, 48 high, sits 96 pixels above the bottom and is skipped on screens shorter
    // than 96.
    if (H >= 96) {
        u64 b = wm::create(kd, 0, 0, static_cast<i64>(H - 96), W, 48, 0, title("Leiste2   "));
        if (b < wm::SLOTS) {
            wm::set_deco(kd, b, false);
            wm::set_layer(kd, b, 2);
            wm::fill(kd, b, 0, 0, W, 48, 0xF8FAFC);
            blur_rahmen(kd, b, W, 48);
            wm::set_opac(kd, b, 150);
            wm::flush_win(kd, b);
        }
    }
    say("blur: vorgefuehrt");
    serial::nl();
}

void zieh_marken(Kd kd) {
    Runs& r = runs(kd);
    // Runs once. Reads six look words from WM_LOOK and applies them as forms 9 to 14, skipping
    // LOOK_ABSENT. The cache switch comes between the first three and the last three.
    if (r.marks_done != 0) return;
    r.marks_done = 1;
    u64 v[6];
    for (u64 i = 0; i < 6; ++i) v[i] = kstate::get(kd, layout::WM_LOOK + i * 8);
    for (u64 i = 0; i < 3; ++i)
        if (v[i] != LOOK_ABSENT) wm::set_form(kd, 9 + i, v[i]);
    if (kstate::mode_on(kd, mode::wmnocache)) wm::set_blur_cache(kd, false);
    for (u64 i = 3; i < 6; ++i)
        if (v[i] != LOOK_ABSENT) wm::set_form(kd, 9 + i, v[i]);
}

}  // namespace kgui
