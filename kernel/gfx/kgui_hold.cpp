// The hold at the end of the desktop's bring-up ("wmhold"): for a fixed
// number of seconds the window manager, the watchers, the demonstrations
// and the synthetic pointer run a pass per timer tick, each pass ending in
// a presented frame; then the hold's reports.
#include "kernel/arch/x86_64/apic.hpp"
#include "kernel/desk/desk.hpp"
#include "kernel/desk/desk_report.hpp"
#include "kernel/desk/desk_runs.hpp"
#include "kernel/drv/con/tty.hpp"
#include "kernel/drv/gpu/vgpu.hpp"
#include "kernel/drv/hid/kbd.hpp"
#include "kernel/gfx/fb.hpp"
#include "kernel/gfx/gfx.hpp"
#include "kernel/gfx/kgui.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/modewords.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/serial.hpp"
#include "kernel/tafel/tafel.hpp"
#include "kernel/usb/usb.hpp"
#include "kernel/wm/wm.hpp"

namespace kgui {

namespace {

void say(const char* s) { serial::puts(s); }
void num(u64 v) { serial::dec(v); }
void line_end() { serial::nl(); }
bool on(Kd kd, u64 m) { return kstate::mode_on(kd, m); }

constexpr u64 PATCH_W = 96, PATCH_H = 20, PATCH_RIGHT = 104, PATCH_BOTTOM = 24;

// One pass of the hold; cycles counts the TSC since the hold began.
void pass(Kd kd, u64 cycles, u64 hz) {
    Runs& r = runs(kd);
    if (on(kd, mode::wmax) && r.max_done == 0 && cycles > hz) {
        r.max_done = 1;
        say_max(kd);
    }
    wm::poll(kd);
    usb::hotplug_work(kd);
    wechsel_schritt(kd);
    sperre_wache(kd);
    abmelde_wache(kd);
    if (on(kd, mode::wmanim)) anim_vorfuehrung(kd);
    if (on(kd, mode::wmzieh)) {
        zieh_marken(kd);
        zieh_vorfuehrung(kd);
    }
    if (on(kd, mode::wmacryl)) {
        zieh_marken(kd);
        blur_vorfuehrung(kd);
    }
    if (on(kd, mode::wmruhe)) wm::damage_all(kd);
    if (on(kd, mode::vgpuereig) && r.event_forced == 0) {
        r.event_forced = 1;
        vgpu::ereignis_erzwingen(kd);
    }
    if (on(kd, mode::vgpuuhr)) uhr(kd);
    mausflut_schritt(kd);
    mauslauf_schritt(kd);
    // The tear reader samples the screen around each step of the frame, so
    // a single CPU measures too.
    wm::anim_tick(kd);
    wm::swing_tick(kd);
    wm::leser_tick(kd);
    wm::compose(kd);
    wm::leser_tick(kd);
    wm::present(kd);
    gfx::bild_fertig(kd);
    wm::leser_tick(kd);
}

}  // namespace

void uhr(Kd kd) {
    u64 W = fb::width(kd), H = fb::height(kd);
    if (W < PATCH_RIGHT || H < PATCH_BOTTOM) return;
    u64 t = kstate::get(kd, layout::TICKS);
    u64 x = W - PATCH_RIGHT, y = H - PATCH_BOTTOM;
    fb::fill(kd, x, y, PATCH_W, PATCH_H, fb::rgb(kd, t * 7 % 256, t * 13 % 256, 128));
    wm::damage(kd, static_cast<i64>(x), static_cast<i64>(y), static_cast<i64>(x + PATCH_W),
               static_cast<i64>(y + PATCH_H));
}

// With a probe window the hold lasts until a second after it was closed (at
// most a minute), so input sent from outside ends in its ring.
void hold(Kd kd, u64 probe_slot) {
    say("wm: hold");
    line_end();
    u64 hz = apic::tsc_hz(kd);
    u64 secs = halt_secs(kd);
    say("wm: halt sek=");
    num(secs);
    line_end();
    bool locked = wm::sperre_an(kd);
    // "wmspur" lets a test from outside follow the hold: the pointer's
    // places, the keys echoed into the terminal window, what reached that
    // window, and the cursor's commands.
    bool spur = on(kd, mode::wmspur);
    u64 px = wm::curx(kd), py = wm::cury(kd);
    u64 defs = vgpu::cursor_defs(kd), moves = vgpu::cursor_moves(kd), ups = vgpu::st(kd).cursor_uploads;
    u64 con = tty::console(), lf = tty::lflag(kd, con);
    if (spur) tty::set_lflag(kd, con, lf | tty::ECHO);
    u64 typed = kbd::delivered(kd);
    u64 limit = probe_slot < wm::SLOTS ? 60 : secs;
    u64 t0 = apic::tsc();
    while (hz != 0 && wrap_sub<u64>(apic::tsc(), t0) < limit * hz) {
        if (probe_slot < wm::SLOTS && !wm::valid(kd, probe_slot)) {
            probe_slot = wm::NONE;
            t0 = apic::tsc();
            limit = 1;
        }
        // A lock or unlock changes which windows may be shown.
        if (wm::sperre_an(kd) != locked) {
            locked = !locked;
            wm::damage_all(kd);
        }
        pass(kd, wrap_sub<u64>(apic::tsc(), t0), hz);
        // Where the pointer stands once it is on the screen there.
        if (spur && (wm::curx(kd) != px || wm::cury(kd) != py)) {
            px = wm::curx(kd), py = wm::cury(kd);
            say("wm: zeiger x=");
            num(px);
            say(" y=");
            num(py);
            line_end();
        }
        sched::sleep_ticks(kd, 1);
    }
    if (spur) {
        tty::set_lflag(kd, con, lf);
        // The echo shared the serial line: the report starts on a line of its own.
        if (kbd::delivered(kd) != typed) line_end();
        wm::term_dump(kd, wm::term_win(kd));
    }
    if (spur && wm::hwcur_an(kd)) {
        say("wm: hwcur defs=");
        num(vgpu::cursor_defs(kd) - defs);
        say(" moves=");
        num(vgpu::cursor_moves(kd) - moves);
        say(" uploads=");
        num(vgpu::st(kd).cursor_uploads - ups);
        line_end();
    }
    wm::damage_all(kd);
    wm::compose(kd);
    wm_bench2(kd);
    // The bench's last composition is the picture the boot goes on with.
    gfx::bild_fertig(kd);
    say_vsync(kd);
    say_gpu(kd);
    vgpu::say(kd);
    say("wm: go");
    line_end();
    say_wm_input(kd);
    say_mauslauf(kd);
    say_wig(kd);
    say_wins(kd);
}

}  // namespace kgui
