// The found-device list, the USB core's report lines and figures, and the
// lock LEDs of the bound boot keyboard.
#include "kernel/drv/hid/hidin.hpp"
#include "kernel/drv/hid/kbd.hpp"
#include "kernel/drv/usb/xhci.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/serial.hpp"
#include "kernel/usb/usb.hpp"
#include "kernel/usb/usbutil.hpp"
#include "kernel/gfx/gfx.hpp"

namespace usb {

namespace {

// found_device_list fields (word index).
constexpr u64 F_USED = 0, F_PLACE = 1, F_SPEED = 2, F_IDS = 3, F_DCLASS = 4, F_ICLASS = 5, F_IFACES = 6,
              F_PROGRESS = 7;

// Each found-device entry is 64 bytes: eight 8-byte words indexed by the F_ field numbers.
u64 entry(Kd kd, u64 i) { return kd + layout::USB_FOUND + i * 64; }
// Writes to entries at or past FOUND are dropped, and fg reads them as 0.
void fset(Kd kd, u64 i, u64 field, u64 v) {
    if (i < FOUND) kstate::set(entry(kd, i), field * 8, v);
}
// Packs class, subclass and protocol one byte each: 3, 1, 2 gives 0x030102.
u64 triple(u64 c, u64 s, u64 p) { return (c & 0xFF) << 16 | (s & 0xFF) << 8 | (p & 0xFF); }

void item(const char* label, u64 v) {
    serial::puts(label);
    serial::dec(v);
}

}  // namespace

u64 fg(Kd kd, u64 i, u64 field) { return i < FOUND ? kstate::get(entry(kd, i), field * 8) : 0; }
u64 fund_count(Kd kd) { return gl(kd).found_count; }
// F_PLACE keeps the root port in bits 0-7 and the hub port in bits 8-15.
u64 fund_port(Kd kd, u64 i) { return fg(kd, i, F_PLACE) & 0xFF; }
u64 fund_hubport(Kd kd, u64 i) { return fg(kd, i, F_PLACE) >> 8 & 0xFF; }
u64 fund_speed(Kd kd, u64 i) { return fg(kd, i, F_SPEED); }
// F_IDS holds the vendor in bits 16-31 and the product in bits 0-15.
u64 fund_vid(Kd kd, u64 i) { return fg(kd, i, F_IDS) >> 16 & 0xFFFF; }
u64 fund_pid(Kd kd, u64 i) { return fg(kd, i, F_IDS) & 0xFFFF; }
u64 fund_dcls(Kd kd, u64 i) { return fg(kd, i, F_DCLASS) >> 16 & 0xFF; }
u64 fund_dsub(Kd kd, u64 i) { return fg(kd, i, F_DCLASS) >> 8 & 0xFF; }
u64 fund_dpro(Kd kd, u64 i) { return fg(kd, i, F_DCLASS) & 0xFF; }
u64 fund_icls(Kd kd, u64 i) { return fg(kd, i, F_ICLASS) >> 16 & 0xFF; }
u64 fund_isub(Kd kd, u64 i) { return fg(kd, i, F_ICLASS) >> 8 & 0xFF; }
u64 fund_ipro(Kd kd, u64 i) { return fg(kd, i, F_ICLASS) & 0xFF; }
u64 fund_ifaces(Kd kd, u64 i) { return fg(kd, i, F_IFACES); }
// F_PROGRESS holds flags in byte 0 and the driver number in byte 1.
u64 fund_flags(Kd kd, u64 i) { return fg(kd, i, F_PROGRESS) & 0xFF; }
u64 fund_drv(Kd kd, u64 i) { return fg(kd, i, F_PROGRESS) >> 8 & 0xFF; }

// Appends an entry and returns its index. When all FOUND entries are taken it returns the last
// index, so the caller's updates land in that last entry.
u64 found_new(Kd kd, u64 port, u64 hub_port, u64 speed) {
    Globals& g = gl(kd);
    if (g.found_count >= FOUND) return FOUND - 1;
    u64 i = g.found_count;
    // Zeroing clears fields left by an earlier device in the same entry.
    zero(entry(kd, i), 64);
    fset(kd, i, F_USED, 1);
    fset(kd, i, F_PLACE, (port & 0xFF) | (hub_port & 0xFF) << 8);
    fset(kd, i, F_SPEED, speed);
    ++g.found_count;
    return i;
}

// Flags only accumulate: the bits are masked to eight and ORed into byte 0.
void fund_flag(Kd kd, u64 i, u64 bits) { fset(kd, i, F_PROGRESS, fg(kd, i, F_PROGRESS) | (bits & 0xFF)); }
void fund_id(Kd kd, u64 i, u64 vendor, u64 product) { fset(kd, i, F_IDS, (vendor & 0xFFFF) << 16 | (product & 0xFFFF)); }
void fund_dev_class(Kd kd, u64 i, u64 c, u64 s, u64 p) { fset(kd, i, F_DCLASS, triple(c, s, p)); }
void fund_if_class(Kd kd, u64 i, u64 c, u64 s, u64 p) { fset(kd, i, F_ICLASS, triple(c, s, p)); }
void fund_ifaces_set(Kd kd, u64 i, u64 n) { fset(kd, i, F_IFACES, n); }
// Keeps the flag byte and replaces byte 1; anything above bit 15 is cleared.
void fund_driver_set(Kd kd, u64 i, u64 driver) {
    fset(kd, i, F_PROGRESS, (fg(kd, i, F_PROGRESS) & 0xFF) | (driver & 0xFF) << 8);
}

// Walks a configuration buffer descriptor by descriptor, using each length byte. It records class,
// subclass and protocol from the first descriptor of type 4 that is at least 9 bytes and fits in
// len. Example: two 9-byte descriptors put the second at offset 9. A length byte under 2 stops the
// walk, so a zero length cannot loop.
void first_iface(Kd kd, u64 i, u64 buf, u64 len) {
    u64 off = 0;
    while (off + 2 <= len) {
        u64 bl = b8(buf, off);
        if (bl < 2) return;
        if (b8(buf, off + 1) == 4 && bl >= 9 && off + 9 <= len) {
            fund_if_class(kd, i, b8(buf, off + 5), b8(buf, off + 6), b8(buf, off + 7));
            return;
        }
        off += bl;
    }
}

// ---- reports ----

void say(Kd kd) {
    // Prints one summary line: device count, keyboard, mouse and storage state, and controller
    // counters.
    const Globals& g = gl(kd);
    item("usb: devices=", g.devices);
    item(" kbd=", have_kbd(kd) ? 1 : 0);
    item(" mouse=", have_mouse(kd) ? 1 : 0);
    item(" msc=", msc_ready(kd));
    item(" enums=", g.enums);
    item(" fails=", g.fails);
    item(" events=", xhci::events(kd));
    item(" irqs=", xhci::irqs(kd));
    item(" cmds=", xhci::cmds(kd));
    serial::nl();
}

void hid_report(Kd kd) {
    const Globals& g = gl(kd);
    item("hid: gen=", g.gen_devices);
    item(" rdlen=", g.last_desc);
    item(" rdfail=", g.desc_fails);
    serial::nl();
    hidin::say(kd);
}

// Does nothing until the core is ready, and ends with the HID line from hid_report.
void report(Kd kd) {
    if (!ready(kd)) return;
    const Globals& g = gl(kd);
    item("usb: keys=", g.keys);
    item(" reports=", g.reports);
    item(" moves=", g.moves);
    item(" events=", xhci::events(kd));
    item(" irqs=", xhci::irqs(kd));
    item(" xhcierr=", xhci::errors(kd));
    item(" mscio=", g.msc_io);
    item(" mscerr=", g.msc_errors);
    item(" unplugs=", g.unplugs);
    item(" hotplugs=", g.hotplugs);
    item(" devices=", g.devices);
    item(" selftest=", selftest(kd));
    item(" mx=", gfx::mouse_x(kd));
    item(" my=", gfx::mouse_y(kd));
    item(" mbtn=", gfx::mouse_buttons(kd));
    item(" mpkt=", gfx::mouse_packets(kd));
    item(" mclk=", gfx::mouse_clicks(kd));
    serial::nl();
    hid_report(kd);
}

// Counts how many of eight controller and core checks pass, so the result runs from 0 to 8. Two of
// the checks are that events are at least commands and that xhci errors are 0.
u64 selftest(Kd kd) {
    u64 n = 0;
    u64 ports = xhci::ports(kd), ctx = xhci::ctx_size(kd);
    if (xhci::ready(kd)) ++n;
    if (ports >= 1 && ports <= 255) ++n;
    if (xhci::slots(kd) != 0) ++n;
    if (ctx == 32 || ctx == 64) ++n;
    if (xhci::cmds(kd) != 0) ++n;
    if (xhci::events(kd) >= xhci::cmds(kd)) ++n;
    if (gl(kd).devices <= DEVS) ++n;
    if (xhci::errors(kd) == 0) ++n;
    return n;
}

u64 stat(Kd kd, u64 sel) {
    const Globals& g = gl(kd);
    // The slot figure is reported capped at 4.
    u64 slots = xhci::slots(kd) < 4 ? xhci::slots(kd) : 4;
    // Selectors 0 to 23 pick a figure; any other gives 0.
    switch (sel) {
        case 0: return ready(kd) ? 1 : 0;
        case 1: return g.devices;
        case 2: return have_kbd(kd) ? 1 : 0;
        case 3: return have_mouse(kd) ? 1 : 0;
        case 4: return msc_ready(kd);
        case 5: return msc_blocks(kd);
        case 6: return msc_bsize(kd);
        case 7: return g.keys;
        case 8: return g.reports;
        case 9: return g.moves;
        case 10: return xhci::events(kd);
        case 11: return xhci::irqs(kd);
        case 12: return g.enums;
        case 13: return g.unplugs;
        case 14: return g.hotplugs;
        case 15: return g.msc_io;
        case 16: return g.msc_errors;
        case 17: return xhci::errors(kd);
        case 18: return xhci::ports(kd);
        case 19: return slots;
        case 20: return xhci::ctx_size(kd);
        case 21: return xhci::cmds(kd);
        case 22: return selftest(kd);
        case 23: return g.fails;
        default: return 0;
    }
}

// ---- getters ----

namespace {

// Reads one Dev field through a member pointer; an index at or past DEVS gives 0.
u64 dfield(Kd kd, u64 d, u64 Dev::*f) { return d < DEVS ? dev(kd, d).*f : 0; }

}  // namespace

u64 enums(Kd kd) { return gl(kd).enums; }
u64 keys(Kd kd) { return gl(kd).keys; }
u64 hid_keys(Kd kd) { return hidin::counter(kd, hidin::c::keys); }
u64 hid_los(Kd kd) { return hidin::counter(kd, hidin::c::releases); }
u64 hid_bew(Kd kd) { return hidin::counter(kd, hidin::c::moves); }
u64 hotplugs(Kd kd) { return gl(kd).hotplugs; }
u64 msc_errors(Kd kd) { return gl(kd).msc_errors; }
u64 msc_ios(Kd kd) { return gl(kd).msc_io; }
u64 kbd_dev(Kd kd) { return gl(kd).keyboard; }
u64 mouse_dev(Kd kd) { return gl(kd).mouse; }
u64 dev_reps(Kd kd, u64 d) { return dfield(kd, d, &Dev::reps); }
u64 dev_arms(Kd kd, u64 d) { return dfield(kd, d, &Dev::arms); }
u64 dev_cc(Kd kd, u64 d) { return dfield(kd, d, &Dev::last_code); }
u64 dev_errs(Kd kd, u64 d) { return dfield(kd, d, &Dev::errors); }
u64 dev_heal(Kd kd, u64 d) { return dfield(kd, d, &Dev::heals); }
// Only d is range-checked; the slot and the interrupt DCI go to the controller as stored.
u64 dev_epstate(Kd kd, u64 d) { return d < DEVS ? xhci::ep_state(kd, dev(kd, d).slot, dev(kd, d).int_dci) : 0; }
u64 dev_intdci(Kd kd, u64 d) { return dfield(kd, d, &Dev::int_dci); }
u64 dev_iface(Kd kd, u64 d) { return dfield(kd, d, &Dev::iface); }
u64 dev_generic(Kd kd, u64 d) { return dfield(kd, d, &Dev::generic); }
u64 dev_slot(Kd kd, u64 d) { return dfield(kd, d, &Dev::slot); }
u64 dev_rohw(Kd kd, u64 d) { return dfield(kd, d, &Dev::last_raw); }
u64 dev_rohn(Kd kd, u64 d) { return dfield(kd, d, &Dev::raw_reps); }
// Byte i of the device's report buffer, or 0 when d or i is out of range.
u64 dev_roh(Kd kd, u64 d, u64 i) { return d < DEVS && i < REPORT_BYTES ? b8(report_buf(kd, d), i) : 0; }
u64 heilungen(Kd kd) { return gl(kd).heals; }
u64 wiedern(Kd kd) { return gl(kd).wd_rearms; }
u64 wachen(Kd kd) { return gl(kd).wd_drains; }
u64 without_space(Kd kd) { return gl(kd).without_space; }
u64 hubs(Kd kd) { return gl(kd).hubs; }
u64 hubports(Kd kd) { return gl(kd).hub_ports; }
u64 fails(Kd kd) { return gl(kd).fails; }
u64 leds_try(Kd kd) { return gl(kd).led_tries; }
u64 leds_sent(Kd kd) { return gl(kd).led_sent; }
u64 leds_fail(Kd kd) { return gl(kd).led_failed; }
u64 leds_last(Kd kd) { return gl(kd).led_last; }
u64 attached_map(Kd kd) { return gl(kd).attached; }
u64 pending(Kd kd) { return gl(kd).port_changes; }

// ---- keyboard LEDs ----

bool set_leds(Kd kd, u64 bits) {
    // Sends the lock-LED byte to the bound keyboard's interface. Returns false when no used
    // keyboard is bound, when another send is under way, or when the transfer fails.
    Globals& g = gl(kd);
    // keyboard holds index plus one, so both 0 and values above DEVS are rejected before indexing.
    if (g.keyboard == 0 || g.keyboard > DEVS || dev(kd, g.keyboard - 1).used == 0) return false;
    // led_busy turns away a second send that comes in while one is in flight. It is cleared
    // whether or not the transfer succeeds.
    if (g.led_busy != 0) return false;
    g.led_busy = 1;
    ++g.led_tries;
    const Dev& r = dev(kd, g.keyboard - 1);
    u64 b = kd + layout::USB_BUFFERS + buf::LED;
    // Only the low three bits are sent.
    set8(b, bits & 7);
    bool ok = xhci::control(kd, r.slot, 0x21, 0x09, 0x0200, r.iface, 1, b, false) >= 0;
    // led_last records the bits tried, even when the send fails.
    g.led_last = bits & 7;
    g.led_busy = 0;
    if (!ok) {
        ++g.led_failed;
        return false;
    }
    ++g.led_sent;
    return true;
}

void led_service(Kd kd) {
    // Runs only when the keyboard layer has marked the lock state dirty.
    if (!ready(kd) || !have_kbd(kd) || kbd::locks_dirty() == 0) return;
    // The dirty mark is cleared before the send, so a failed send is not retried until the locks
    // change again.
    kbd::locks_clean();
    // led_beat is 4 or 0 and is XORed in. Example: locks 1 with the beat on sends 5, and a lock
    // already lit in bit 2 goes dark while the beat is on.
    set_leds(kd, kbd::locks(kd) ^ gl(kd).led_beat);
}

void beat_leds(Kd kd, u64 on) {
    if (!ready(kd) || !have_kbd(kd)) return;
    u64 want = on != 0 ? 4 : 0;
    // A send happens only when the beat state changes.
    if (want == gl(kd).led_beat) return;
    gl(kd).led_beat = want;
    set_leds(kd, kbd::locks(kd) ^ want);
}

}  // namespace usb
