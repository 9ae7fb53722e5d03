// The desktop's bring-up: fonts from the root file system, the pointer, the
// window manager with the terminal window on the console tty, the
// compositor's benches and the closing report; and the font reports.
#include "kernel/arch/arch.hpp"
#include "kernel/arch/cpu.hpp"
#include "kernel/arch/x86_64/apic.hpp"
#include "kernel/block/blk.hpp"
#include "kernel/desk/desk.hpp"
#include "kernel/drv/con/tty.hpp"
#include "kernel/drv/hid/ps2m.hpp"
#include "kernel/desk/desk_report.hpp"
#include "kernel/desk/desk_runs.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/gfx/fb.hpp"
#include "kernel/gfx/gfx.hpp"
#include "kernel/gfx/kgui.hpp"
#include "kernel/gfx/ttf.hpp"
#include "kernel/gfx/wig.hpp"
#include "kernel/ldr/bootmod.hpp"
#include "kernel/lib/brand.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/kutil.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/modewords.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/serial.hpp"
#include "kernel/tafel/tafel.hpp"
#include "kernel/wm/wm.hpp"
#include "kernel/wm/wm_plug.hpp"
#include "kernel/wm/wm_tile.hpp"

namespace kgui {

namespace {

void say(const char* s) { serial::puts(s); }
void num(u64 v) { serial::dec(v); }
// Prints a signed value. A negative is negated as -(v + 1) + 1 so that the most negative i64 never
// overflows: v = -5 gives 4 + 1 = 5, and -2^63 gives (2^63 - 1) + 1.
void snum(i64 v) {
    if (v < 0) {
        serial::put('-');
        serial::dec(static_cast<u64>(-(v + 1)) + 1);
    } else {
        serial::dec(static_cast<u64>(v));
    }
}
void line_end() { serial::nl(); }
bool on(Kd kd, u64 m) { return kstate::mode_on(kd, m); }

// 128 frames of 4096 bytes make 524288 bytes. ttf::init gets them as its working area, and the
// opening "wm:" line reports the same byte count as arena=.
constexpr u64 ARENA_FRAMES = 128;
constexpr u64 ARENA_BYTES = ARENA_FRAMES * 4096;

// Mean microseconds of n runs of f.
template <typename F>
u64 mean_us(Kd kd, u64 n, F f) {
    // All n runs are timed as one TSC span, with the subtraction taken modulo 2^64, and us_of's
    // total is then divided by n. The mean truncates to whole microseconds, and n must not be
    // zero.
    u64 t0 = apic::tsc();
    for (u64 i = 0; i < n; ++i) f();
    return us_of(kd, wrap_sub<u64>(apic::tsc(), t0)) / n;
}

// The root file system the fonts come from, when none is mounted yet.
void mount_root(Kd kd) {
    // A boot module wins over the ATA disk: its blocks become a RAM block device. With neither,
    // nothing is mounted and no report line is printed. The partition fallback is tried only for a
    // disk, never for a module.
    if (fs::ready(kd)) return;
    bool module = bootmod::ready(kd) != 0;
    if (module) blk::ram_init(kd, bootmod::base(kd), bootmod::blocks(kd));
    else if (blk::present(kd) != 0) blk::use_ata(kd, kutil::root_blocks(kd));
    else return;
    // A disk that is not ofs as a whole may still carry one in a partition.
    if (!fs::mount(kd) && !module) gui_root_from_part(kd);
    say("wm: mount=");
    num(bnum(fs::ready(kd)));
    line_end();
}

// The terminal window on the console tty, with its grid lines and greeting.
u64 terminal(Kd kd) {
    // Base geometry is 560x380 at (24,40), scaled by uisc. If the scaled window plus scaled
    // margins does not fit, the margin drops to the unscaled value, and the size shrinks only if
    // even that fails. Example: s=2 and W=1024 give w=1120 and x=48; 1024 < 1216, so x=24; 1024 <
    // 1168, so w=976.
    u64 s = wm::uisc(kd), W = fb::width(kd), H = fb::height(kd);
    u64 x = 24 * s, y = 40 * s, w = 560 * s, h = 380 * s;
    if (W < w + 2 * x) {
        x = 24;
        if (W < w + 48) w = W > 48 ? W - 48 : 0;
    }
    if (H < h + 2 * y) {
        y = 40;
        if (H < h + 80) h = H > 80 ? H - 80 : 0;
    }
    u64 slot = wm::create(kd, 0, static_cast<i64>(x), static_cast<i64>(y), w, h, 1,
                          reinterpret_cast<u64>("Terminal -- sh"));
    // A failed create yields a slot at or beyond SLOTS, which is returned as wm::NONE. The tty is
    // then neither bound nor redirected.
    if (slot >= wm::SLOTS) return wm::NONE;
    wm::set_app(kd, slot, reinterpret_cast<u64>("terminal"));
    // The window and the console tty are linked both ways, and the console's sink is switched to
    // the window. From here on, console output lands in this window.
    wm::bind_tty(kd, slot, tty::console());
    tty::set_window(kd, tty::console(), slot);
    tty::set_sink(kd, tty::console(), tty::SINK_WINDOW);
    u64 cols = wm::term_cols(kd, slot), rows = wm::term_rows(kd, slot);
    say("wm: term win=");
    num(slot);
    say("  cols=");
    num(cols);
    say("  rows=");
    num(rows);
    say("  cell=");
    // Divides the unscaled base sizes 560 and 380 by the grid's column and row counts, and a zero
    // count prints 0.
    num(cols == 0 ? 0 : 560 / cols);
    say("x");
    num(rows == 0 ? 0 : 380 / rows);
    line_end();
    say("wm: termgitter win=");
    num(slot);
    say(" x=");
    // The grid's screen origin is the window position plus its inner offsets, printed signed
    // because windows may start off-screen.
    snum(wm::win_x(kd, slot) + static_cast<i64>(wm::inx(kd, slot)));
    say(" y=");
    snum(wm::win_y(kd, slot) + static_cast<i64>(wm::iny(kd, slot)));
    say(" cellw=");
    num(wm::term_cellw(kd, slot));
    say(" cellh=");
    num(wm::term_cellh(kd, slot));
    say(" asc=");
    snum(wm::term_asc(kd));
    say(" px=");
    num(wm::term_px(kd));
    line_end();
    // The greeting is written only outside desk mode. The zeroed 64-byte buffer with an append
    // limit of 63 keeps a terminating zero, and n is the appended length that term_write gets.
    if (!on(kd, mode::desk)) {
        char line[64];
        for (char& c : line) c = 0;
        u64 n = brand::anhaengen(line, 0, brand::produkt(), 63);
        n = brand::anhaengen(line, n, " K10 WM 0123\n", 63);
        wm::term_write(kd, slot, reinterpret_cast<u64>(line), n);
        const char* second = "abcdefghijklm ABCDEFGHIJK +-*/\n";
        // 31 is the length of the string above, including its newline.
        wm::term_write(kd, slot, reinterpret_cast<u64>(second), 31);
    }
    return slot;
}

// With "wmsonde" a plain window nobody reads takes the focus for the hold,
// so keys and pointer input sent from outside end in its event ring, which
// starts empty.
u64 probe(Kd kd) {
    // The probe window is 240x120 scaled, placed 40*s from the right edge and 60*s from the top.
    // Example: s=1 and W=1024 give x=1024-240-40=744. A screen too narrow for that puts it at x=0.
    u64 s = wm::uisc(kd), W = fb::width(kd);
    u64 w = 240 * s, h = 120 * s;
    i64 x = static_cast<i64>(W > w + 40 * s ? W - w - 40 * s : 0), y = static_cast<i64>(60 * s);
    u64 slot = wm::create(kd, 0, x, y, w, h, 0, reinterpret_cast<u64>("Sonde"));
    say("wm: sonde win=");
    num(slot);
    if (slot < wm::SLOTS) {
        say(" id=");
        num(wm::win_id(kd, slot));
        say(" x=");
        snum(wm::win_x(kd, slot));
        say(" y=");
        snum(wm::win_y(kd, slot));
        say(" w=");
        num(wm::win_w(kd, slot));
        say(" h=");
        num(wm::win_h(kd, slot));
        u64 rec[2];
        // Pops two-word records until ev_pop returns 0, emptying whatever creation queued, so only
        // input sent during the hold remains.
        while (wm::ev_pop(kd, slot, reinterpret_cast<u64>(rec)) != 0) {
        }
    }
    // Runs whether or not create succeeded, so the report line always ends.
    line_end();
    return slot;
}

void closing_report(Kd kd) {
    say("wm: composites=");
    num(wm::composites(kd));
    say("  blits=");
    num(wm::blits(kd));
    say("  pixels=");
    num(wm::pixels(kd));
    say("  cached=");
    num(ttf::cache_used(kd));
    say("  hits=");
    num(ttf::hits(kd));
    say("  miss=");
    num(ttf::misses(kd));
    line_end();
    wm::glas_bericht(kd);
    // The mean frame time is the sum divided by the count, printed as 0 while no frame has been
    // counted. The eight bucket counts follow on their own line.
    u64 n = wm::frame_us_n(kd);
    say("bildzeit: n=");
    num(n);
    say("  mittel=");
    num(n == 0 ? 0 : wm::frame_us_sum(kd) / n);
    say(" us  max=");
    num(wm::frame_us_max(kd));
    say(" us  ueber16=");
    num(wm::frame_ueber16(kd));
    line_end();
    say("bildfach: ");
    for (u64 i = 0; i < 8; ++i) {
        num(wm::frame_fach(kd, i));
        say(" ");
    }
    say("  betrieb max=");
    num(wm::frame_us_maxw(kd));
    say(" us  ueber16=");
    num(wm::frame_ueber16w(kd));
    line_end();
    say("wm: windows=");
    num(wm::count(kd));
    say("  focus=");
    num(wm::focus(kd));
    line_end();
}

}  // namespace

// Counts ordered pairs of printable ASCII 0x20..0x7E, which is 95 x 95 = 9025 pairs, that have a
// nonzero kern at this size. The left glyph index is looked up once per row of the loop.
u64 kern_pairs(Kd kd, u64 f, u64 size) {
    u64 n = 0;
    for (u64 a = 0x20; a <= 0x7E; ++a) {
        u64 ga = ttf::glyph_of(kd, f, a);
        for (u64 b = 0x20; b <= 0x7E; ++b)
            if (ttf::kern26(kd, f, ga, ttf::glyph_of(kd, f, b), size) != 0) n += 1;
    }
    return n;
}

void say_font(Kd kd, u64 f, u64 size, const char* name) {
    // An index of MAX_FONTS or more prints nothing, so a failed load_font result can be passed
    // straight in.
    if (f >= ttf::MAX_FONTS) return;
    say("ttf: ");
    say(name);
    say("  glyphs=");
    num(ttf::glyphs(kd, f));
    say("  upm=");
    num(ttf::upm(kd, f));
    say("  asc=");
    snum(ttf::ascent(kd, f, size));
    say("  desc=");
    snum(ttf::descent(kd, f, size));
    say("  lh=");
    snum(ttf::line_height(kd, f, size));
    say("  kern=");
    num(kern_pairs(kd, f, size));
    say("  selftest ");
    num(ttf::selftest(kd, f));
    say(" / ");
    num(ttf::selftest_max());
    line_end();
}

u64 glyph_sum(Kd kd, u64 slot) {
    // This is 32-bit FNV-1a, using the well-known offset basis and prime and masking each step to
    // 32 bits. It runs over the glyph's coverage values row by row. A missing slot, or an empty
    // glyph whose n is 0 (so i % w never runs with w = 0), returns the offset basis.
    u64 h = 0x811C9DC5;
    if (slot >= ttf::SLOTS) return h;
    u64 w = ttf::g_w(kd, slot), n = w * ttf::g_h(kd, slot);
    for (u64 i = 0; i < n; ++i) h = ((h ^ ttf::g_pixel(kd, slot, i % w, i / w)) * 0x01000193) & 0xFFFFFFFF;
    return h;
}

void say_glyph(Kd kd, u64 f, u64 size, u64 cp) {
    // The glyph is rendered through ttf::glyph before its metrics are read. A missing glyph
    // reports zeros and prints no rows.
    u64 slot = ttf::glyph(kd, f, cp, size);
    bool none = slot >= ttf::SLOTS;
    u64 w = none ? 0 : ttf::g_w(kd, slot), h = none ? 0 : ttf::g_h(kd, slot);
    say("ttfglyph c=");
    num(cp);
    say("  px=");
    num(size);
    say("  w=");
    num(w);
    say("  h=");
    num(h);
    say("  left=");
    num(none ? 0 : static_cast<u64>(ttf::g_left(kd, slot)));
    say("  top=");
    num(none ? 0 : static_cast<u64>(ttf::g_top(kd, slot)));
    say("  adv=");
    num(none ? 0 : static_cast<u64>(ttf::g_adv(kd, slot)));
    say("  sum=");
    num(glyph_sum(kd, slot));
    line_end();
    const char* ramp = " .:-=+*#%@";
    for (u64 y = 0; y < h; ++y) {
        say("ttfrow ");
        num(y);
        say(" |");
        // Maps coverage 0..255 onto the ten-character ramp by value*10 >> 8: 255 gives 9 ('@'),
        // 128 gives 5 ('+'), and 0 gives a space.
        for (u64 x = 0; x < w; ++x) serial::put(static_cast<u8>(ramp[ttf::g_pixel(kd, slot, x, y) * 10 >> 8]));
        say("|");
        line_end();
    }
}

void wm_bench(Kd kd, u64 font, u64 base) {
    // Without a known TSC rate us_of has nothing to convert by, so the bench is skipped. The small
    // case damages a 12x18 rectangle at (300,300).
    if (apic::tsc_hz(kd) == 0) return;
    u64 full = mean_us(kd, 20, [&] {
        wm::damage_all(kd);
        wm::compose(kd);
    });
    u64 small = mean_us(kd, 20, [&] {
        wm::damage(kd, 300, 300, 312, 318);
        wm::compose(kd);
    });
    {
        // Ring-3 programs may already print: the line stays whole.
        serial::LineHold line(cpu::here(kd));
        say("wmbench: compose full=");
        num(full);
        say(" us  small=");
        num(small);
        say(" us  factor=");
        // The ratio is in hundredths, with a zero small time treated as 1. Example: full=4000 and
        // small=50 print 8000.
        num(full * 100 / (small == 0 ? 1 : small));
        line_end();
    }
    if (font >= ttf::MAX_FONTS) return;
    // Each pass renders the 95 printable code points at base+7 pixels. The second pass repeats the
    // same glyphs right after the first, so its time is compared against the cold one.
    u64 size = base + 7;
    auto pass = [&] {
        u64 t0 = apic::tsc();
        for (u64 c = 0x20; c <= 0x7E; ++c) ttf::glyph(kd, font, c, size);
        return us_of(kd, wrap_sub<u64>(apic::tsc(), t0));
    };
    u64 cold = pass(), warm = pass();
    {
        serial::LineHold line(cpu::here(kd));
        say("wmbench: glyph cold=");
        num(cold);
        say(" us  warm=");
        num(warm);
        say(" us  factor=");
        num(cold * 100 / (warm == 0 ? 1 : warm));
        say(" (je 95 Zn)");
        line_end();
    }
}

void wm_bench2(Kd kd) {
    if (apic::tsc_hz(kd) == 0) return;
    auto full_compose = [&] {
        wm::damage_all(kd);
        wm::compose(kd);
    };
    u64 full = mean_us(kd, 20, full_compose);
    u64 small = mean_us(kd, 20, [&] {
        wm::damage(kd, 300, 300, 312, 318);
        wm::compose(kd);
    });
    // Resetting the paint counters before one full composition makes shadowpx, aapx and shbuild
    // describe exactly one full frame.
    wm::paint_reset(kd);
    full_compose();
    {
        serial::LineHold line(cpu::here(kd));
        say("wmbench2: compose full=");
        num(full);
        say(" us  small=");
        num(small);
        say(" us  shadowpx=");
        num(wm::shadow_px(kd));
        say("  aapx=");
        num(wm::aa_px(kd));
        say("  shbuild=");
        num(wm::shadow_builds(kd));
        line_end();
    }
    wm::paint_reset(kd);
    // Each variant runs after a counter reset. Dividing the counters by the 20 runs gives
    // per-frame pixel figures. The old shadow mode and forms 1 and 4 are restored after their
    // runs.
    u64 maske = mean_us(kd, 20, full_compose);
    u64 m_sh = wm::shadow_px(kd) / 20, m_aa = wm::aa_px(kd) / 20;
    wm::set_shadow_old(kd, true);
    wm::paint_reset(kd);
    u64 ringe = mean_us(kd, 20, full_compose);
    u64 r_sh = wm::shadow_px(kd) / 20, r_aa = wm::aa_px(kd) / 20;
    wm::set_shadow_old(kd, false);
    u64 f1 = wm::form(kd, 1), f4 = wm::form(kd, 4);
    wm::set_form(kd, 1, 0);
    wm::set_form(kd, 4, 0);
    u64 ohne = mean_us(kd, 20, full_compose);
    wm::set_form(kd, 1, f1);
    wm::set_form(kd, 4, f4);
    say("wmbench2: ohne    full=");
    num(ohne);
    say(" us");
    line_end();
    say("wmbench2: maske   full=");
    num(maske);
    say(" us  shadowpx=");
    num(m_sh);
    say("  aapx=");
    num(m_aa);
    line_end();
    say("wmbench2: ringe   full=");
    num(ringe);
    say(" us  shadowpx=");
    num(r_sh);
    say("  aapx=");
    num(r_aa);
    line_end();
    // A last full composition after the reset leaves the screen drawn with the restored settings.
    wm::paint_reset(kd);
    full_compose();
}

void surface(Kd kd, bool early) {
    // With the wm mode off, the four mode words are printed in hex instead.
    if (!on(kd, mode::wm)) {
        say("wm: skipped  modus w0..3");
        for (u64 i = 0; i < 4; ++i) {
            say(" ");
            serial::hex(kstate::mode_word(kd, i));
        }
        line_end();
        return;
    }
    if (!fb::ready(kd)) {
        say("wm: kein Bildschirm");
        line_end();
        return;
    }
    // The glyph arena comes first, and any failure ends the bring-up before fonts or input are
    // touched.
    u64 arena = mem::frame_run(kd, ARENA_FRAMES);
    if (arena == 0 || !ttf::init(kd, arena, ARENA_BYTES)) {
        say("wm: kein Arbeitsbereich");
        line_end();
        return;
    }
    mount_root(kd);
    // The root file system must be mounted before the fonts are loaded. At least one of mono and
    // sans is required.
    u64 mono = load_font(kd, "/lib/mono.ttf"), sans = load_font(kd, "/lib/sans.ttf");
    u64 icons = load_font(kd, "/lib/icons.ttf"), bold = load_font(kd, "/lib/bold.ttf");
    constexpr u64 M = ttf::MAX_FONTS;
    if (mono >= M && sans >= M) {
        say("ttf: keine Schrift gefunden");
        line_end();
        return;
    }
    // The UI prefers sans and the terminal prefers mono, each falling back to the other font. At
    // scale 1 they are 15 and 16 pixels.
    u64 ui = sans < M ? sans : mono, term = mono < M ? mono : sans;
    u64 s = fb::uiscale(kd);
    u64 px_ui = 15 * s, px_term = 16 * s;
    say_font(kd, term, px_term, "mono");
    if (sans < M && sans != term) say_font(kd, sans, px_ui, "sans");
    if (bold < M) say_font(kd, bold, px_ui, "bold");
    u64 W = fb::width(kd), H = fb::height(kd);
    if (!on(kd, mode::nomouse)) {
        ps2m::init(kd, W, H);
        say("mouse: id=");
        num(ps2m::id(kd));
        say("  packets=");
        num(ps2m::packets(kd));
        say("  selftest ");
        num(ps2m::selftest(kd));
        say(" / ");
        num(ps2m::selftest_max());
        line_end();
        // The counters are reset after the self-test report, so later figures count only packets
        // from here on.
        ps2m::reset_counters(kd);
        ps2m::set_poll(kd, !on(kd, mode::nompoll));
    } else {
        say("mouse: kein Zeiger");
        line_end();
    }
    if (wm::init(kd, W, H, bnum(on(kd, mode::nodirty)), bnum(on(kd, mode::nofocus))) == 0) return;
    wm::set_nolayer(kd, on(kd, mode::nolayer));
    wm::set_nomin(kd, on(kd, mode::nomin));
    wm::set_nostrut(kd, on(kd, mode::nostrut));
    wm::set_vsync(kd, bnum(on(kd, mode::vsync) && !on(kd, mode::nopresent)));
    wm::set_noanim(kd, bnum(on(kd, mode::noanim)));
    wm::set_sig(kd, bnum(on(kd, mode::wmsig)));
    wm::set_leser(kd, bnum(on(kd, mode::wmsig)));
    wm::set_blur_cache(kd, !on(kd, mode::wmnocache));
    // The && chain calls flip_setup only when flip is asked for and noflip is not, so its side
    // effects happen only then.
    bool flip = on(kd, mode::flip) && !on(kd, mode::noflip) && fb::flip_setup(kd) != 0;
    say("fb: flip=");
    num(bnum(flip));
    line_end();
    wm::set_uiscale(kd, s);
    wm::set_fonts(kd, ui, px_ui, term, px_term);
    if (icons < M) say_font(kd, icons, 16, "icons");
    else {
        say("wm: no icon font");
        line_end();
    }
    if (on(kd, mode::nomouse)) wm::set_cursor(kd, 0);
    say("wm: ");
    num(W);
    say("x");
    num(H);
    say("  cursor=");
    num(bnum(wm::cursor_on(kd)));
    say("  dirty=");
    num(bnum(!on(kd, mode::nodirty)));
    say("  focus=");
    num(bnum(!on(kd, mode::nofocus)));
    say("  arena=");
    num(ARENA_BYTES);
    line_end();
    u64 held = wm::selftest(kd);
    say("wm: selftest ");
    num(held);
    say(" / ");
    num(wm::selftest_max());
    say("  failed=");
    serial::hex(wm::failbits(kd));
    say("  mw=");
    num(wm::diag1(kd));
    say("  max=");
    num(wm::diag2(kd));
    line_end();
    wig::init(kd);
    wig::set_icon_font(kd, icons);
    wig::set_bold_font(kd, bold);
    say("wig: selftest ");
    num(wig::selftest(kd));
    say(" / ");
    num(wig::selftest_max());
    line_end();
    tile_stage(kd, W, H);
    wmplug::stage(kd);
    if (on(kd, mode::tile) && !on(kd, mode::tileshot)) wm::set_tile_on(kd, 1);
    // The framebuffer console stops echoing, drops its cursor and clears the screen, which from
    // here belongs to the compositor.
    fb::set_echo(kd, 0);
    fb::set_cursor(kd, 0);
    fb::clear(kd, 0);
    wm::damage_all(kd);
    tafel_boot(kd, 1);
    st(10);
    u64 term_slot = terminal(kd);
    st(18);
    usb_bericht(kd, term_slot);
    st(19);
    tafel_boot(kd, 2);
    st(20);
    // A plain window-manager boot starts the ring-3 window test and does not
    // wait for it; the services' programs and the desktop have the screen
    // to themselves.
    bool services = on(kd, mode::wig) || on(kd, mode::wigfiles) || on(kd, mode::wigstart) || on(kd, mode::tileshot);
    if (!services && !on(kd, mode::desk)) {
        // The program's argument packs the width into bits 16..31 and the height into bits 0..15.
        // Example: 1024x768 gives 0x04000300.
        proc::create(kd, U_WCLICK, (W & 0xFFFF) << 16 | (H & 0xFFFF), 2);
        // Twelve ticks give the program time to open its window before one composition shows it.
        sched::sleep_ticks(kd, 12);
        wm::compose(kd);
    }
    u64 probe_slot = on(kd, mode::wmsonde) ? probe(kd) : wm::NONE;
    // k15 stays 0 unless the services' program was started, and k15_wait returns at once for 0.
    u64 k15 = 0;
    if (on(kd, mode::desk)) {
        st(21);
        i18n_bench(kd, ui, px_ui);
        st(22);
        desk_start(kd);
        st(23);
        speicherdruck_gui(kd);
    } else if (services) {
        k15 = k15_start(kd);
    }
    st(24);
    if (on(kd, mode::wmshell)) {
        u64 shell = shell_start(kd);
        st(25);
        if (shell == 0) {
            say("wm: KEINE SHELL, weiter");
            line_end();
        }
        st(26);
        i64 code = wait_wm(kd, shell, term_slot);
        st(40);
        if (shell != 0) {
            serial::LineHold line(cpu::here(kd));
            say("wm: sh exit=");
            num(static_cast<u64>(code));
            line_end();
        }
    }
    if (on(kd, mode::ttfdump))
        for (const char* p = "AVROegW."; *p != 0; ++p) say_glyph(kd, term, px_term, static_cast<u8>(*p));
    if (on(kd, mode::tile) && on(kd, mode::tileshot)) {
        // Tiling was left off earlier when tileshot was set, so it is switched on only here, right
        // before the demonstration.
        wm::set_tile_on(kd, 1);
        tile_shot(kd, W, H);
    }
    // The bench's compositions are followed by one full composition and present, so the closing
    // report counts a finished frame.
    wm_bench(kd, term, px_term);
    wm::damage_all(kd);
    wm::compose(kd);
    wm::present(kd);
    gfx::bild_fertig(kd);
    closing_report(kd);
    if (on(kd, mode::wig) && !on(kd, mode::desk)) k15_wait(kd, k15);
    // Brought up for a first program, the hold waits until that has ended.
    if (!on(kd, mode::wmhold) || early) return;
    hold(kd, probe_slot);
}

void surface_hold(Kd kd) {
    // This is the hold deferred by an early surface, run without a probe window.
    if (!on(kd, mode::wmhold)) return;
    hold(kd, wm::NONE);
}

}  // namespace kgui
