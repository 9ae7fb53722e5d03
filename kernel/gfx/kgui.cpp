/*
 * Brings up the framebuffer console during boot, runs its diagnostics and reports everything over
 * serial. graphics picks a resolution: an explicit setting first, then the native mode from vmode,
 * then 800x600 or 1024x768. It then reserves a back buffer, initialises fb and the virtual GPU,
 * runs the timing benchmarks and the display-mode report, and finally clears the screen and turns
 * on the console mirror. gfx_hold runs later stages in a fixed order: ring-3 painting, mode
 * switches, the test pattern, the power-layer check and a hold loop. Timings are TSC cycles
 * averaged by mean_cycles and turned into microseconds by us_of. The rest loads a TrueType font
 * from the filesystem for the glyph race and forwards race and reader calls to wig, ttf and wm.
 */
#include "kernel/gfx/kgui.hpp"

#include "kernel/arch/arch.hpp"
#include "kernel/arch/x86_64/apic.hpp"
#include "kernel/arch/x86_64/fpu.hpp"
#include "kernel/drv/gpu/vgpu.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/modewords.hpp"
#include "kernel/gfx/cursor.hpp"
#include "kernel/gfx/fb.hpp"
#include "kernel/gfx/vmode.hpp"
#include "kernel/gfx/ttf.hpp"
#include "kernel/gfx/wig.hpp"
#include "kernel/block/blk.hpp"
#include "kernel/block/part.hpp"
#include "kernel/block/rootsel.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/ipc/tip.hpp"
#include "kernel/ldr/bootmod.hpp"
#include "kernel/lib/kutil.hpp"
#include "kernel/lib/brand.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/muldiv.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/pwr/pwr.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/serial.hpp"
#include "kernel/tafel/tafel.hpp"
#include "kernel/usb/usb.hpp"
#include "kernel/wm/wm.hpp"

namespace {

void say(const char* s) { serial::puts(s); }
void num(u64 v) { serial::dec(v); }
void line_end() { serial::nl(); }

// Mean TSC cycles of reps runs of f.
template <typename F> u64 mean_cycles(u64 reps, F f) {
    u64 t0 = apic::tsc();
    for (u64 i = 0; i < reps; ++i) f();
    // wrap_sub keeps the difference right across a TSC wrap, and the mean is truncated. reps must
    // be nonzero; every caller here passes 4 or 5.
    return (wrap_sub<u64>(apic::tsc(), t0)) / reps;
}

}  // namespace

namespace kgui {

// Computes cycles * 1000000 / tsc_hz. For example, 3,000,000 cycles at 3,000,000,000 Hz give 1000
// us.
u64 us_of(Kd kd, u64 cycles) {
    return mul_div(cycles, 1000000, apic::tsc_hz(kd));
}

u64 bnum(bool b) { return b ? 1 : 0; }

// The hardware cursor defined twice with one shape, moved, given a second
// shape and hidden: each shape's image goes to the host once.
void cursor_check(Kd kd) {
    // The cursor size follows the UI scale, it is placed at the screen centre, and its hotspot
    // comes from cursor::griff_x/griff_y for the shape in use.
    u64 sz = cursor::size(fb::uiscale(kd)), x = fb::width(kd) / 2, y = fb::height(kd) / 2;
    vgpu::cursor_zeigen(kd, 0, sz, x, y, cursor::griff_x(0, sz), cursor::griff_y(0, sz));
    vgpu::cursor_zeigen(kd, 0, sz, x, y, cursor::griff_x(0, sz), cursor::griff_y(0, sz));
    vgpu::cursor_bewegen(kd, x + 10, y + 10);
    vgpu::cursor_zeigen(kd, 2, sz, x, y, cursor::griff_x(2, sz), cursor::griff_y(2, sz));
    vgpu::cursor_aus(kd);
    say("vgpu: cursor defs=");
    num(vgpu::cursor_defs(kd));
    say("  moves=");
    num(vgpu::cursor_moves(kd));
    say("  uploads=");
    num(vgpu::st(kd).cursor_uploads);
    say("  err=");
    num(vgpu::cursor_fehler(kd));
    say("  shown=");
    num(bnum(vgpu::cursor_an(kd)));
    line_end();
}

void graphics(Kd kd, u64 mbi) {
    // No input-injection permit outlives the start of a graphics session.
    tip::init(kd);
    // Nothing below runs unless the graphics option is set.
    if (!fb::want(kd, fb::O_GFX)) return;
    // The default is 800x600, or 1024x768 with O_BIG. quelle records where the size came from: 0
    // for the default, 1 for an explicit resolution, 2 for the native mode.
    u64 w = fb::want(kd, fb::O_BIG) ? 1024 : 800, h = fb::want(kd, fb::O_BIG) ? 768 : 600, quelle = 0;
    bool res_given = fb::res_w(kd) != 0;
    if (res_given) {
        w = fb::res_w(kd), h = fb::res_h(kd), quelle = 1;
    } else {
        u64 nat = vmode::native(kd);
        // native packs the width above bit 16 and the height in the low 16 bits; 0x07800438 gives
        // 1920x1080. A zero result keeps the default.
        if (nat != 0) w = nat >> 16, h = nat & 0xFFFF, quelle = 2;
    }
    say("fb: nat=");
    num(vmode::edid_w(kd));
    say("x");
    num(vmode::edid_h(kd));
    say("  why=");
    num(vmode::edid_why(kd));
    line_end();

    u64 back = 0, back_len = 0;
    if (!fb::want(kd, fb::O_NODBL)) {
        // need_bytes may report 0, in which case 4 bytes per pixel are assumed.
        u64 need = fb::need_bytes(mbi, w, h);
        if (need == 0) need = w * h * 4;
        // Rounds up to whole frames and adds 8 spare frames, so a need of 10.2 frames reserves 19.
        u64 frames = (need + mem::FRAME - 1) / mem::FRAME + 8;
        back = mem::frame_run(kd, frames);
        // If the frame run cannot be had, back_len stays 0 and fb::init runs without a back
        // buffer.
        back_len = back != 0 ? frames * mem::FRAME : 0;
    }
    // The last argument asks for an uncached mapping under O_UC. A zero result means there is no
    // framebuffer, and the whole rest of the setup is skipped.
    if (fb::init(kd, mbi, w, h, back, back_len, fb::want(kd, fb::O_UC) ? 1 : 0) == 0) {
        say("fb: kein Rahmenpuffer");
        line_end();
        return;
    }
    if (fb::want(kd, fb::O_NOCURSOR)) fb::set_cursor(kd, 0);
    // The virtual GPU is tried only outside novgpu mode, and fb is told to use it only when
    // vgpu::init returns nonzero.
    if (!kstate::mode_on(kd, mode::novgpu) && vgpu::init(kd) != 0) fb::set_vgpu(kd, 1);
    vgpu::say(kd);
    if (vgpu::cursor_bereit(kd) && !kstate::mode_on(kd, mode::nohwcur)) cursor_check(kd);
    // DPI scaling applies only to a resolution that was not given explicitly. A nonzero
    // uiscale_want then overrides either case.
    if (!res_given) {
        u64 sc = vmode::dpi_scale(kd, fb::width(kd));
        if (sc != 0) fb::set_uiscale(kd, sc);
    }
    if (fb::st(kd).uiscale_want != 0) fb::set_uiscale(kd, fb::st(kd).uiscale_want);

    say("fb: ");
    num(fb::width(kd));
    say("x");
    num(fb::height(kd));
    say("x32  pitch=");
    num(fb::pitch(kd));
    say(fb::source(kd) == 1 ? "  src=mb  phys=" : "  src=vbe  phys=");
    serial::hex(fb::phys(kd));
    say("  win=");
    serial::hex(fb::addr(kd));
    say("  huge=");
    num(fb::huges(kd));
    say("  cols=");
    num(fb::cols(kd));
    say("  rows=");
    num(fb::rows(kd));
    say("  back=");
    if (fb::back(kd) == 0) say("none");
    else serial::hex(fb::back(kd));
    say("  uc=");
    num(bnum(fb::uncached(kd)));
    say("  wc=");
    num(fb::wc(kd));
    line_end();
    say("fb: skala x");
    num(fb::uiscale(kd));
    say("  quelle=");
    num(quelle);
    say("  streifen=");
    num(bnum(fb::stripe(kd)));
    say("  mm=");
    num(vmode::edid_mm_w(kd));
    line_end();
    u64 passed = fb::selftest(kd);
    say("fb: selftest ");
    num(passed);
    say(" / ");
    num(fb::selftest_max());
    say("  failed=");
    serial::hex(fb::failbits(kd));
    line_end();

    // The benchmarks and reports draw on the screen, so they run before the clear that readies the
    // console.
    gfx_bench(kd, fb::back(kd));
    paint_bench(kd);
    durchsatz(kd);
    vmode_stage(kd);

    // The status band is reserved above the console and shows its still
    // picture until the timer's passes fill it.
    tafel_band(kd);
    tafel_boot(kd, 1);
    // The screen is cleared and the cursor homed before echo is switched on, so the mirrored
    // console starts on an empty screen after the benchmark drawing.
    fb::clear(kd, 0);
    fb::home(kd);
    fb::set_echo(kd, 1);
    say("fb: console mirrored to screen");
    line_end();
}

void vmode_stage(Kd kd) {
    if (!vmode::want(kd, vmode::O_DISP)) return;
    u64 n = vmode::probe(kd);
    // Zero modes with vmode not ready means no display card. Zero modes with vmode ready still
    // prints the full report.
    if (n == 0 && !vmode::ready(kd)) {
        say("disp: keine Karte");
        line_end();
        return;
    }
    const vmode::State& v = vmode::st(kd);
    say("disp: vram=");
    num(vmode::vram(kd) / 1024);
    say(" KiB  depths=");
    serial::hex(vmode::depths(kd));
    say("  maplimit=");
    num(vmode::map_limit(kd));
    say("  probed=");
    num(v.probed);
    say("  refused=");
    num(v.refused);
    say("  toobig=");
    num(v.toobig);
    say("  unmappable=");
    // Probed modes that were not refused, not too big and not listed count as unmappable; for
    // example, probed 20, refused 3, toobig 2 and n 12 give 3.
    num(v.probed - v.refused - v.toobig - n);
    line_end();
    say("disp: modes ");
    num(n);
    line_end();
    for (u64 i = 0; i < n; ++i) {
        say("disp:   ");
        num(vmode::mode_w(kd, i));
        say("x");
        num(vmode::mode_h(kd, i));
        say("x ");
        num(vmode::mode_bpp(kd, i));
        line_end();
    }
    for (u64 i = 0; i < vmode::cand_count(); ++i) {
        if (vmode::cand_why(kd, i) == 0) continue;
        say("disp: out   ");
        num(vmode::cand_w(i));
        say("x");
        num(vmode::cand_h(i));
        say("  reason=");
        num(vmode::cand_why(kd, i));
        line_end();
    }
    say("disp: edid ");
    if (!vmode::edid_ok(kd)) {
        say("why=");
        num(vmode::edid_why(kd));
    } else {
        say("ok  nat=");
        num(vmode::edid_w(kd));
        say("x");
        num(vmode::edid_h(kd));
        say("  ven=");
        // The vendor is printed as three characters, each value from vendor_at cut to a byte.
        for (u64 i = 0; i < 3; ++i) serial::put(trunc<u8>(vmode::vendor_at(kd, i)));
        say("  mod=");
        for (u64 i = 0; i < 13; ++i) {
            u64 c = vmode::model_at(kd, i);
            // Only printable ASCII among the 13 model positions is written, so padding and control
            // bytes are dropped.
            if (c >= 0x20 && c <= 0x7E) serial::put(trunc<u8>(c));
        }
    }
    line_end();
    if (vmode::want(kd, vmode::O_EDID)) {
        say("disp: edid ");
        for (u64 i = 0; i < vmode::edid_bytes(); ++i) {
            serial::hex(vmode::edid_at(kd, i));
            say(" ");
        }
        line_end();
    }
    say("disp: selftest ");
    num(vmode::selftest(kd));
    say(" / ");
    num(vmode::selftest_max());
    line_end();
    say("disp: kacheln alle=");
    num(fb::win_slots());
    say("  frei=");
    num(fb::free_slots(kd));
    say("  belegt=");
    num(apic::window_slots(kd));
    say("  fb=");
    num(fb::slot0(kd));
    say("  laufmax=");
    num(fb::longest_run(kd));
    line_end();
    say("disp: custom selftest ");
    num(vmode::selftest_custom(kd));
    say(" / ");
    num(vmode::selftest_custom_max());
    line_end();
    say("fb: selftest2 ");
    num(fb::selftest2(kd, vmode::lut_addr(kd)));
    say(" / ");
    num(fb::selftest2_max());
    line_end();
    say("disp: geom ");
    num(fb::width(kd));
    say("x");
    num(fb::height(kd));
    say("  pitch=");
    num(fb::pitch(kd));
    say("  panel=");
    num(fb::panel_w(kd));
    say("x");
    num(fb::panel_h(kd));
    say("  ppitch=");
    num(fb::panel_pitch(kd));
    say("  rot=");
    num(fb::st(kd).rotation);
    say("  scale=");
    num(fb::st(kd).scale);
    say("  lut=");
    num(fb::st(kd).lut);
    say("  sat=");
    num(fb::st(kd).saturation);
    say("  drawback=");
    // Prints 1 when drawing goes to the back buffer rather than straight to the screen.
    num(bnum(fb::draw_at(kd) == fb::back(kd)));
    line_end();
}

// Returns 1 only when the system's own partition on the first ATA device was mounted, and 0
// otherwise.
u64 gui_root_from_part(Kd kd) {
    say("wm: rootpart scan");
    line_end();
    u64 i = rootsel::mount_own_part(kd, blk::DEV_ATA0);
    if (i == rootsel::NO_OWN_PART) {
        say("wm: keine OFS-Part.");
        line_end();
        return 0;
    }
    // An index past part::ROWS is not reported as a partition: the ATA disk is set up with
    // root_blocks instead, and 0 is still returned.
    if (i >= part::ROWS) {
        blk::use_ata(kd, kutil::root_blocks(kd));
        return 0;
    }
    say("wm: rootpart=");
    num(i);
    say("  first=");
    num(part::start(kd, i));
    say("  blocks=");
    num(part::blocks(kd, i));
    line_end();
    return 1;
}

// Busy-waits about ms milliseconds on the TSC and returns at once when no frequency is known. hz /
// 1000 truncates, so hz 2,500,000,999 counts 2,500,000 cycles per millisecond.
void disp_wait(Kd kd, u64 ms) {
    u64 hz = apic::tsc_hz(kd);
    if (hz == 0) return;
    u64 t0 = apic::tsc(), n = ms * (hz / 1000);
    while (wrap_sub<u64>(apic::tsc(), t0) < n) arch::pause();
}

// The old panel size is read before set_mode and the panel is read again afterwards, so the line
// shows both the request and the panel size actually left in place, with the return code and time
// taken.
void disp_switch(Kd kd, u64 w, u64 h) {
    u64 ow = fb::panel_w(kd), oh = fb::panel_h(kd);
    u64 t0 = apic::tsc();
    u64 rc = vmode::set_mode(kd, w, h, 32);
    u64 us = us_of(kd, wrap_sub<u64>(apic::tsc(), t0));
    say("disp: switch ");
    num(ow);
    say("x");
    num(oh);
    say(" -> ");
    num(w);
    say("x");
    num(h);
    say(" rc=");
    num(rc);
    say(" us=");
    num(us);
    say(" panel=");
    num(fb::panel_w(kd));
    say("x");
    num(fb::panel_h(kd));
    line_end();
}

// Times vmode::set_custom and prints the vmode state fields it leaves behind next to the resulting
// panel size.
void disp_own(Kd kd, u64 w, u64 h, u64 bpp) {
    u64 t0 = apic::tsc();
    u64 rc = vmode::set_custom(kd, w, h, bpp);
    u64 us = us_of(kd, wrap_sub<u64>(apic::tsc(), t0));
    const vmode::State& v = vmode::st(kd);
    say("disp: eigen ");
    num(w);
    say("x");
    num(h);
    say("x ");
    num(bpp);
    say(" rc=");
    num(rc);
    say("  why=");
    num(v.cust_why);
    say("  num=");
    num(v.cust_num);
    say("  vram=");
    num(v.vram);
    say("  maplimit=");
    num(v.map_limit);
    say("  custom=");
    num(v.customs);
    say(" panel=");
    num(fb::panel_w(kd));
    say("x");
    num(fb::panel_h(kd));
    say(" us=");
    num(us);
    line_end();
}

// Prints the pending state before and after waiting ms and polling once, so the second line shows
// whether the pending switch outlived the wait. Callers pass 15500 and 16500.
void confirm_lines(Kd kd, u64 ms) {
    say("disp: confirm pend=");
    num(bnum(vmode::pending(kd)));
    say(" left=");
    num(vmode::remaining(kd) / 1000);
    line_end();
    disp_wait(kd, ms);
    u64 after = vmode::poll(kd);
    say("disp: confirm pend=");
    num(bnum(vmode::pending(kd)));
    say(" after=");
    num(after);
    say(" panel=");
    num(fb::panel_w(kd));
    say("x");
    num(fb::panel_h(kd));
    line_end();
}

// Switches to the last listed mode and confirms it, then times the flush under several colour and
// rotation settings, each as the mean of 5 runs in microseconds.
void disp_bench(Kd kd) {
    u64 n = vmode::count(kd);
    if (n != 0) {
        u64 w = vmode::mode_w(kd, n - 1), h = vmode::mode_h(kd, n - 1);
        u64 rc = vmode::set_mode(kd, w, h, 32);
        vmode::confirm(kd);
        say("disp: bench want ");
        num(w);
        say("x");
        num(h);
        say(" rc=");
        num(rc);
        line_end();
    }
    u64 pw = fb::panel_w(kd), ph = fb::panel_h(kd);
    fb::clear(kd, fb::rgb(kd, 0x30, 0x60, 0x90));
    // LUT off, saturation 100 and rotation 0 make the first full flush the baseline without colour
    // or rotation work.
    fb::set_lut(kd, 0);
    fb::set_saturation(kd, 100);
    fb::set_rotation(kd, 0);
    auto full = [&] {
        return us_of(kd, mean_cycles(5, [&] {
                         fb::dirty_all(kd);
                         fb::flush(kd);
                     }));
    };
    u64 flush = full();
    fb::set_lut(kd, vmode::lut_addr(kd));
    u64 lut = full();
    u64 lutline = us_of(kd, mean_cycles(5, [&] {
                            // Only a partial dirty region is flushed here, which times the LUT
                            // path on a small area.
                            fb::dirty(kd, 0, 16);
                            fb::flush(kd);
                        }));
    fb::set_saturation(kd, 150);
    u64 sat = full();
    // Saturation and the LUT are reset before rotation is timed, so rot90 measures rotation alone.
    fb::set_saturation(kd, 100);
    fb::set_lut(kd, 0);
    u64 rot90 = 0;
    // Rotation is timed only if set_rotation accepts 90; otherwise rot90 prints 0.
    if (fb::set_rotation(kd, 90) != 0) {
        rot90 = full();
        fb::set_rotation(kd, 0);
    }
    say("disp: bench ");
    num(pw);
    say("x");
    num(ph);
    say("  px=");
    num(pw * ph);
    say("  flush=");
    num(flush);
    say(" us  lut=");
    num(lut);
    say(" us  lutline=");
    num(lutline);
    say(" us  sat=");
    num(sat);
    say(" us  rot90=");
    num(rot90);
    say(" us");
    line_end();
}

// Runs each requested display option in a fixed order. The final vmode::confirm confirms whatever
// mode those switches left before the switch, fail and revert counters are printed.
void display_hold(Kd kd) {
    if (!vmode::ready(kd)) return;
    if (vmode::want(kd, vmode::O_BIG)) disp_switch(kd, 1024, 768);
    if (vmode::want(kd, vmode::O_BACK)) disp_switch(kd, 800, 600);
    if (vmode::want(kd, vmode::O_BAD)) disp_switch(kd, 4096, 4096);
    if (vmode::want(kd, vmode::O_CONFIRM)) {
        disp_switch(kd, 1024, 768);
        confirm_lines(kd, 15500);
    }
    if (vmode::want(kd, vmode::O_EIGEN)) disp_own(kd, 1400, 1050, 32);
    if (vmode::want(kd, vmode::O_EIGENBAD)) {
        disp_own(kd, 3840, 2160, 32);
        disp_own(kd, 1366, 768, 32);
        disp_own(kd, 1400, 1050, 16);
    }
    if (vmode::want(kd, vmode::O_EIGENFRIST)) {
        disp_own(kd, 1400, 1050, 32);
        confirm_lines(kd, 16500);
    }
    if (vmode::want(kd, vmode::O_BENCH)) disp_bench(kd);
    if (vmode::want(kd, vmode::O_ROT)) {
        fb::set_rotation(kd, 90);
        say("disp: rot=");
        num(fb::st(kd).rotation);
        say("  img=");
        num(fb::width(kd));
        say("x");
        num(fb::height(kd));
        say(" panel=");
        num(fb::panel_w(kd));
        say("x");
        num(fb::panel_h(kd));
        line_end();
    }
    vmode::confirm(kd);
    const vmode::State& v = vmode::st(kd);
    say("disp: sw=");
    num(v.switches);
    say("  fail=");
    num(v.fails);
    say("  rev=");
    num(v.reverts);
    line_end();
}

// Saves the text cursor state and hides it, clears the screen, and times the mean of 5 runs, each
// printing 80 'X' characters and a newline. The cursor is restored afterwards, and the result is
// in microseconds.
u64 bench_line(Kd kd) {
    bool shown = fb::cursor_on(kd);
    fb::set_cursor(kd, 0);
    fb::clear(kd, 0);
    fb::home(kd);
    fb::flush(kd);
    u64 c = mean_cycles(5, [&] {
        for (u64 i = 0; i < 80; ++i) fb::putc(kd, 'X');
        fb::putc(kd, '\n');
    });
    fb::set_cursor(kd, shown ? 1 : 0);
    return us_of(kd, c);
}

void gfx_bench(Kd kd, u64 back) {
    if (apic::tsc_hz(kd) == 0) {
        say("        fbbench: no time base");
        line_end();
        return;
    }
    u64 k = fb::rgb(kd, 0x20, 0x30, 0x40);
    // Dropping the back buffer first lets the direct path be measured; that pass runs only if fb
    // then reports no back buffer.
    fb::set_back(kd, 0);
    if (fb::back(kd) == 0) {
        u64 fill = us_of(kd, mean_cycles(5, [&] { fb::clear(kd, k); }));
        u64 scroll = us_of(kd, mean_cycles(5, [&] { fb::scroll(kd); }));
        u64 line = bench_line(kd);
        say("        fbbench: direct    fill=");
        num(fill);
        say(" us  scroll=");
        num(scroll);
        say(" us  line=");
        num(line);
        say(" us");
        line_end();
    }
    // The buffered pass needs the buffer reserved in graphics and leaves that buffer in use
    // afterwards.
    if (back == 0) return;
    fb::set_back(kd, back);
    u64 fill = us_of(kd, mean_cycles(5, [&] { fb::clear(kd, k); }));
    u64 scroll = us_of(kd, mean_cycles(5, [&] { fb::scroll(kd); }));
    u64 flush = us_of(kd, mean_cycles(5, [&] {
                          fb::dirty_all(kd);
                          fb::flush(kd);
                      }));
    u64 line = bench_line(kd);
    say("        fbbench: buffered  fill=");
    num(fill);
    say(" us  scroll=");
    num(scroll);
    say(" us  flush=");
    num(flush);
    say(" us  line=");
    num(line);
    say(" us");
    line_end();
}

void paint_bench(Kd kd) {
    u64 w = fb::width(kd), h = fb::height(kd);
    if (apic::tsc_hz(kd) == 0 || w == 0 || h == 0) return;
    // paint_bench reports raw cycles, not microseconds, as the mean of 4 full-screen runs each.
    u64 fill = mean_cycles(4, [&] { fb::fill(kd, 0, 0, w, h, fb::rgb(kd, 0x20, 0x30, 0x40)); });
    // Counters are reset so that blends and reads count only the fill_a runs.
    fb::blend_reset(kd);
    u64 fill_a = mean_cycles(4, [&] { fb::fill_a(kd, 0, 0, w, h, fb::rgb(kd, 255, 255, 255), 0x80); });
    u64 px = w * h;
    say("        paintbench: ");
    num(w);
    say("x");
    num(h);
    say("  fill=");
    num(fill);
    say(" cyc  fill_a=");
    num(fill_a);
    say(" cyc  je-px=");
    // Per-pixel costs are in thousandths of a cycle. The factor is fill_a over fill times 1000:
    // fill 2,000,000 and fill_a 6,000,000 give 3000, meaning three times slower.
    num(mul_div(fill, 1000, px));
    say(" / ");
    num(mul_div(fill_a, 1000, px));
    say("/1000  faktor=");
    num(mul_div(fill_a, 1000, fill));
    say("/1000  blends=");
    num(fb::blends(kd));
    say("  reads=");
    num(fb::blend_reads(kd));
    say("  simd_px=");
    num(fb::simd_px(kd));
    say("  simd_ok=");
    num(bnum(fb::simd_ok(kd)));
    say("  fpu_en=");
    num(bnum(fpu::enabled(kd)));
    say("  skips=");
    num(fb::blend_skips(kd));
    say("  dbl=");
    num(bnum(fb::double_buffered(kd)));
    line_end();
    u64 counted = fb::blends(kd);
    u64 passed = fb::selftest3(kd);
    say("        paint: selftest  gezaehlt=");
    num(passed);
    say(" of ");
    num(fb::selftest3_max());
    // fill_a ran 4 times over every pixel, so exactly 4 * px blends are expected. counted was read
    // before selftest3 ran, so its blends are not included.
    say(counted == 4 * px ? "  ok" : "  FALSCH");
    line_end();
    // The counters are reset and the screen cleared, so the benchmark leaves no state behind.
    fb::blend_reset(kd);
    fb::clear(kd, 0);
}

void durchsatz(Kd kd) {
    if (apic::tsc_hz(kd) == 0) {
        say("        durchsatz: no time base");
        line_end();
        return;
    }
    u64 w = fb::width(kd), h = fb::height(kd);
    if (w == 0 || h == 0) return;
    // The byte count uses pitch times height, so any padding beyond the visible width counts too.
    u64 bytes = fb::pitch(kd) * h;
    u64 us = us_of(kd, mean_cycles(5, [&] { fb::clear(kd, fb::rgb(kd, 0x10, 0x20, 0x30)); }));
    say("        durchsatz: ");
    num(w);
    say("x");
    num(h);
    say("  bytes=");
    num(bytes);
    say("  us=");
    num(us);
    say("  mb_s=");
    // Bytes per microsecond equal decimal megabytes per second: 1,920,000 bytes in 1000 us give
    // 1920 and 1000 fps. A zero time prints 0 instead of dividing.
    num(us == 0 ? 0 : bytes / us);
    say("  fps=");
    num(us == 0 ? 0 : 1000000 / us);
    line_end();
    say("        durchsatz:   pde=");
    serial::hex(fb::pde_roh(kd));
    say("  pat=");
    serial::hex(fb::pat_roh(kd));
    say("  wc=");
    num(fb::wc(kd));
    say("  uc=");
    num(bnum(fb::uncached(kd)));
    say("  streifen=");
    num(bnum(fb::stripe(kd)));
    line_end();
}

// buf must hold 64 bytes. It is zeroed, and both appends stop at 63, so the string always stays
// terminated. The return value is the text length.
u64 testimage_header(char* buf) {
    for (u64 i = 0; i < 64; ++i) buf[i] = 0;
    u64 n = brand::anhaengen(buf, 0, brand::produkt(), 63);
    n = brand::anhaengen(buf, n, " K7 FRAMEBUFFER 01234", 63);
    buf[n] = 0;
    return n;
}

void pattern(Kd kd, const char* header, const char* second) {
    fb::set_cursor(kd, 0);
    fb::clear(kd, 0);
    u64 colours[4] = {fb::rgb(kd, 255, 0, 0), fb::rgb(kd, 0, 255, 0), fb::rgb(kd, 0, 0, 255),
                      fb::rgb(kd, 255, 255, 255)};
    // Four 100x100 squares in red, green, blue and white fill the top 400 pixels, and a yellow
    // line runs from (0,110) to (399,210) below them.
    for (u64 i = 0; i < 4; ++i) fb::fill(kd, 100 * i, 0, 100, 100, colours[i]);
    fb::line(kd, 0, 110, 399, 210, fb::rgb(kd, 255, 255, 0));
    fb::goto_(kd, 0, 14);
    say(header);
    line_end();
    say(second);
    line_end();
    fb::dirty_all(kd);
    fb::flush(kd);
}

// A ring-3 program paints the screen itself: the console's mirror stays off
// so that its bands are not scrolled away.
void gfx_user(Kd kd) {
    say("fb: ring 3 paints, mirror off");
    line_end();
    fb::set_echo(kd, 0);
    fb::set_cursor(kd, 0);
    fb::clear(kd, 0);
    fb::dirty_all(kd);
    fb::flush(kd);
    u64 w = fb::width(kd), h = fb::height(kd);
    // The process argument packs the width into bits 16-31 and the height into the low 16 bits;
    // 1024x768 gives 0x04000300.
    u64 slot = proc::create(kd, U_FB, (w & 0xFFFF) << 16 | (h & 0xFFFF), 2);
    i64 code = kutil::wait_for(kd, slot);
    say("fb: ring 3 exit=");
    // The exit code is printed as unsigned, so a negative code shows as a very large number.
    num(static_cast<u64>(code));
    line_end();
}

// A square of a known raw value, read back under the brightness and blanking
// of the power layer; then a pause for a screenshot.
void power_screen(Kd kd) {
    if (!kstate::mode_on(kd, mode::pwr)) return;
    if (!fb::ready(kd)) {
        kutil::pnum("px_none", 1);
        return;
    }
    // The echo state is saved and echo turned off so console output cannot scroll the test square,
    // and the state is restored at the end.
    bool echo = fb::echo_on(kd);
    fb::set_echo(kd, 0);
    constexpr u64 SQ_X = 100, SQ_Y = 100, SQ = 64, RAW = 0xC86432, AT = 120;
    // Samples the pixel at (120,120), which lies inside the square spanning 100 to 163, with only
    // the low 24 colour bits kept.
    auto sample = [&](const char* name) { kutil::phex(name, fb::get_pixel(kd, AT, AT) & 0xFFFFFF); };
    fb::fill(kd, SQ_X, SQ_Y, SQ, SQ, RAW);
    fb::flush(kd);
    sample("px_a");
    if (kstate::mode_on(kd, mode::pwrdim)) {
        pwr::set_bright(kd, 50);
        sample("px_b");
        pwr::set_bright(kd, 100);
        sample("px_c");
        pwr::set_bright(kd, 50);
    }
    if (kstate::mode_on(kd, mode::pwrblank)) {
        pwr::blank(kd);
        sample("px_d");
        kutil::pnum("px_e", pwr::value(kd, pwr::o::blank_count));
    }
    fb::flush(kd);
    say("pwr: shot");
    line_end();
    u64 hz = apic::tsc_hz(kd);
    if (hz != 0) {
        u64 t0 = apic::tsc();
        while (wrap_sub<u64>(apic::tsc(), t0) < 5 * hz) arch::pause();
    }
    say("pwr: shotgo");
    line_end();
    fb::set_echo(kd, echo ? 1 : 0);
}

void gfx_hold(Kd kd) {
    char header[64];
    // The header is built even when no framebuffer is ready; it is used only by the test pattern.
    testimage_header(header);
    if (fb::ready(kd)) {
        if (fb::want(kd, fb::O_USER)) gfx_user(kd);
        display_hold(kd);
        if (fb::want(kd, fb::O_TEST)) pattern(kd, header, "abcdefghijklm ABCDEFGHIJK");
        power_screen(kd);
        fb::flush(kd);
    }
    if (!fb::want(kd, fb::O_HOLD)) return;
    say("fb: hold");
    line_end();
    u64 hz = apic::tsc_hz(kd);
    if (hz != 0) {
        // The desktop loop has ended: devices plugged meanwhile are taken here.
        u64 t0 = apic::tsc();
        // About four seconds of polling, with USB hotplug and wechsel_schritt serviced on each
        // pass.
        while (wrap_sub<u64>(apic::tsc(), t0) < 4 * hz) {
            usb::hotplug_work(kd);
            wechsel_schritt(kd);
            arch::pause();
        }
    }
    say("fb: go");
    line_end();
}

// ---- fonts and the glyph race ----

u64 load_font(Kd kd, const char* path) {
    // Returns ttf::FAIL when there is no filesystem, the path is missing, the size lies outside
    // FONT_MIN..FONT_MAX or no frames are free. Otherwise the whole file is read into a fresh
    // frame run and handed to ttf::load_font.
    if (!fs::ready(kd)) return ttf::FAIL;
    u64 ino = fs::path(kd, path);
    if (ino == 0) return ttf::FAIL;
    u64 size = fs::inode_size(kd, ino);
    if (size < FONT_MIN || size > FONT_MAX) return ttf::FAIL;
    u64 run = mem::frame_run(kd, (size + mem::FRAME - 1) / mem::FRAME);
    if (run == 0) return ttf::FAIL;
    // A short read leaves the rest zero; the reader refuses what does not hold together.
    for (u64 off = 0; off < size;) {
        // Each read asks for at most one frame, and the last one only for the remainder.
        u64 want = size - off < mem::FRAME ? size - off : mem::FRAME;
        u64 got = fs::read_at(kd, ino, off, run + off, want);
        if (got == 0) break;
        off += got;
    }
    return ttf::load_font(kd, run, size);
}

// Returns the font index the race will use, or NO_RACE. If ttf already holds fonts, font 0 is used
// and nothing is loaded.
u64 grace_ready(Kd kd) {
    if (!wig::stage_setup(kd)) return NO_RACE;
    if (ttf::fonts(kd) != 0) {
        wig::race_ready(kd, 0);
        return 0;
    }
    if (!ttf::ready(kd)) {
        u64 arena = mem::frame_run(kd, RACE_ARENA_FRAMES);
        if (arena == 0) return NO_RACE;
        // If ttf cannot take the arena, the frames go back to the allocator before giving up.
        if (!ttf::init(kd, arena, RACE_ARENA_FRAMES * mem::FRAME)) {
            mem::frame_free_run(kd, arena, RACE_ARENA_FRAMES);
            return NO_RACE;
        }
    }
    if (!fs::ready(kd)) {
        bool disk = true;
        // The boot module, when present, is used as a RAM disk; otherwise the ATA disk is used if
        // present; with neither, mounting is not tried and the font load then fails.
        if (bootmod::ready(kd) != 0) blk::ram_init(kd, bootmod::base(kd), bootmod::blocks(kd));
        else if (blk::present(kd) != 0) blk::use_ata(kd, kutil::root_blocks(kd));
        else disk = false;
        // The font's line goes on where this one stops.
        if (disk) {
            say("  fs=");
            num(bnum(fs::mount(kd)));
        }
    }
    u64 f = load_font(kd, "/lib/sans.ttf");
    say("gui: grace font=");
    num(f);
    line_end();
    // Only an index below ttf::MAX_FONTS starts the race.
    if (f >= ttf::MAX_FONTS) return NO_RACE;
    wig::race_ready(kd, f);
    return f;
}

u64 grace_soll(Kd kd, u64 seed) { return wig::race_soll(kd, seed); }
u64 grace_core(Kd kd, u64 core, u64 rounds, u64 expected) { return wig::race_core(kd, core, rounds, expected); }
// Clearing the glyph cache makes the next race run start cold.
void grace_cold(Kd kd) { ttf::cache_clear(kd); }
void leser_tick(Kd kd) { wm::leser_tick(kd); }

}  // namespace kgui
