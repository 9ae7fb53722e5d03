// Small services beside the board: the heartbeat that shows the timer still
// runs, the input pulse line, the media-change step with its report line,
// and the close test's report line.
#include "kernel/arch/arch.hpp"
#include "kernel/arch/cpu.hpp"
#include "kernel/drv/hid/ps2m.hpp"
#include "kernel/drv/usb/xhci.hpp"
#include "kernel/fs/vfs.hpp"
#include "kernel/gfx/fb.hpp"
#include "kernel/gfx/gfx.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/lib/version.hpp"
#include "kernel/modewords.hpp"
#include "kernel/serial.hpp"
#include "kernel/tafel/tafel.hpp"
#include "kernel/usb/usb.hpp"
#include "kernel/wm/wm.hpp"

namespace kgui {

namespace {

// The phase may flip at most once every 25 ticks.
constexpr u64 BEAT_TICKS = 25;

// This gives the kernel-data pointer to the accessors below, which take no Kd.
Kd here_kd() { return fb::kdata(); }
bool on(Kd kd, u64 m) { return kstate::mode_on(kd, m); }

}  // namespace

// Every call counts while the herz word is on, even when too early to flip. With pulsled on, each
// flip redraws both framebuffer beats, and every second flip toggles the USB LEDs, so the LEDs
// change at half the rate. For example, flips at ticks 25, 50, 75 and 100 make led_beats 1 to 4,
// and the LEDs toggle at 50 and 100.
void beat_tick(Kd kd) {
    if (!on(kd, mode::herz)) return;
    Beat& b = beat(kd);
    ++b.beat_calls;
    u64 now = kstate::get(kd, layout::TICKS);
    if (now < b.beat_last + BEAT_TICKS) return;
    b.beat_phase = 1 - b.beat_phase;
    b.beat_last = now;
    // This counts only the flips into phase 1; beat_brightnum reports it.
    b.beat_on_count += b.beat_phase;
    if (!on(kd, mode::pulsled)) return;
    fb::beat(kd, 0, b.beat_phase);
    fb::beat(kd, 1, b.beat_phase);
    gfx::bild_fertig(kd);
    ++b.led_beats;
    if (b.led_beats % 2 == 0) {
        b.led_phase = 1 - b.led_phase;
        usb::beat_leds(kd, b.led_phase);
    }
}

// Counts calls to beat_tick, not flips.
u64 beat_num() { return beat(here_kd()).beat_calls; }
u64 beat_brightnum() { return beat(here_kd()).beat_on_count; }

// Every append is bounded by cap and LIMIT, so a full buffer cuts the line short and can drop the
// final "\n". The mouse y value is appended after the loop, which makes the xy field read "x,y".
u64 pulse_line(Kd kd, u8* buf, u64 cap, u64 shells) {
    u64 n = puls_text(kd, buf, cap, 0, version::text());
    n = puls_text(kd, buf, cap, n, " wahl=");
    n = pulse_num(kd, buf, cap, n, usb::wahl(kd));
    n = puls_text(kd, buf, cap, n, " ");
    n = puls_text(kd, buf, cap, n, "eingabe: ");
    const struct {
        const char* label;
        u64 value;
    } fields[] = {
        {"ber=", usb::reports(kd)},
        {" irq=", xhci::irqs(kd)},
        {" ev=", xhci::events(kd)},
        {" sts=", xhci::usbsts(kd)},
        {" iman=", xhci::iman(kd)},
        {" mk=", kstate::get(kd, layout::TICKS)},
        {" if=", arch::irq_are_on() ? 1ull : 0ull},
        {" ta=", usb::hid_keys(kd)},
        {" lo=", usb::hid_los(kd)},
        {" bew=", usb::hid_bew(kd)},
        {" pk=", ps2m::packets(kd)},
        {" xy=", ps2m::x(kd)},
    };
    // The table order is the output order; each label carries its own leading space except the
    // first.
    for (const auto& f : fields) {
        n = puls_text(kd, buf, cap, n, f.label);
        n = pulse_num(kd, buf, cap, n, f.value);
    }
    n = puls_text(kd, buf, cap, n, ",");
    n = pulse_num(kd, buf, cap, n, ps2m::y(kd));
    n = puls_text(kd, buf, cap, n, " wm=");
    n = pulse_num(kd, buf, cap, n, wm::moves_seen(kd));
    n = puls_text(kd, buf, cap, n, " kl=");
    n = pulse_num(kd, buf, cap, n, wm::downs(kd));
    n = puls_text(kd, buf, cap, n, " sh=");
    n = pulse_num(kd, buf, cap, n, shells);
    return puls_text(kd, buf, cap, n, "\n");
}

// The terminal gets the line only for a real window and when the nopuls word is off. Serial always
// gets it, without its trailing newline, since serial::nl supplies one.
void input_pulse(Kd kd, u64 window, u64 shells) {
    u8 line[LINE_BUF] = {};
    u64 n = pulse_line(kd, line, sizeof line, shells);
    if (window < wm::NONE && !on(kd, mode::nopuls)) wm::term_write(kd, window, reinterpret_cast<u64>(line), n);
    wm::wins_say(kd);
    // When truncation has already dropped the newline, the whole line is printed.
    u64 shown = n > 0 && line[n - 1] == '\n' ? n - 1 : n;
    serial::LineHold hold(cpu::here(kd));
    serial::text(reinterpret_cast<u64>(line), shown);
    serial::nl();
}

// The mounts themselves are the USB watcher's media step, which takes its
// own claim, so the desktop, the hold loops and the watcher task never
// mount or drop one stick twice; this step reports what changed.
void wechsel_schritt(Kd kd) {
    // A line is reported only when the generation or removal count differs from the last seen. The
    // seen values are saved before media_step runs, so changes made by that step are reported on
    // the next call.
    Beat& b = beat(kd);
    u64 g = usb::msc_gen(kd), r = usb::msc_weg(kd);
    if (g != b.media_gen_seen || r != b.media_gone_seen) {
        serial::LineHold hold(cpu::here(kd));
        serial::puts("kgui: wechsel gen=");
        serial::dec(g);
        serial::puts("  weg=");
        serial::dec(r);
        serial::puts("  vfs=");
        serial::dec(vfs::ready(kd) ? 1 : 0);
        serial::nl();
    }
    b.media_gone_seen = r;
    b.media_gen_seen = g;
    usb::media_step(kd);
}

// Writes one serial line with the step count, the last value and the current window count.
void close_say(Kd kd, u64 steps, u64 last) {
    serial::LineHold hold(cpu::here(kd));
    serial::puts("zumachen n=");
    serial::dec(steps);
    serial::puts(" w=");
    serial::dec(last);
    serial::puts(" c=");
    serial::dec(wm::count(kd));
    serial::nl();
}

}  // namespace kgui
