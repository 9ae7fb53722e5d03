// The USB stage, the controller choice, the root-port scan and the
// enumeration of one device.
#include "kernel/usb/usb.hpp"

#include "kernel/arch/arch.hpp"
#include "kernel/drv/hid/hidin.hpp"
#include "kernel/drv/usb/xhci.hpp"
#include "kernel/klog.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/modewords.hpp"
#include "kernel/serial.hpp"
#include "kernel/usb/usbutil.hpp"
#include "lib/wlan/usbchip.hpp"

namespace usb {

namespace {

// Tests one mode bit in the kernel state at kd.
bool on(Kd kd, u64 m) { return kstate::mode_on(kd, m); }

// Clears all DEVS device records in one pass, so no record survives from an earlier controller
// attempt.
void clear_devices(Kd kd) { zero(kd + layout::USB_DEVICES, DEVS * sizeof(Dev)); }

// Scores one record for the controller choice. A keyboard or mouse with subclass 1 and protocol 1
// or 2 counts 8, any other keyboard or mouse 3, a generic HID 1, and anything else or an unused
// record 0.
u64 points_of(const Dev& d) {
    if (d.used == 0) return 0;
    if (d.driver == DRV_KBD || d.driver == DRV_MOUSE)
        return d.isub == 1 && (d.ipro == 1 || d.ipro == 2) ? 8 : 3;
    return d.driver == DRV_HIDGEN ? 1 : 0;
}

}  // namespace

// The globals and the device records sit at fixed offsets in the kernel state region kd. dev does
// not check d, so callers keep d below DEVS.
Globals& gl(Kd kd) { return *reinterpret_cast<Globals*>(kd + layout::USB_GLOBALS); }
Dev& dev(Kd kd, u64 d) { return reinterpret_cast<Dev*>(kd + layout::USB_DEVICES)[d]; }

u64 ctrl_buf(Kd kd) { return kd + layout::USB_BUFFERS + buf::CTRL; }
// Each device owns a REPORT_BYTES slice of the report area, so device 2 starts 128 bytes in.
u64 report_buf(Kd kd, u64 d) { return kd + layout::USB_BUFFERS + buf::REPORTS + d * REPORT_BYTES; }

// ---- stage and controller choice ----

void mark(Kd kd, u64 port) { gl(kd).attached |= 1ull << (port % 64); }
// As in mark, the port number is taken modulo 64, so ports 1 and 65 share one bit of the attached
// map.
void unmark(Kd kd, u64 port) { gl(kd).attached &= ~(1ull << (port % 64)); }
bool was_there(Kd kd, u64 port) { return (gl(kd).attached >> (port % 64) & 1) != 0; }
// Scores exist only for units 0 to 3. Other units read as 0 and writes to them are dropped, which
// matches the cap of four controllers in stage.
u64 pkt_get(Kd kd, u64 unit) { return unit < 4 ? gl(kd).scores[unit] : 0; }
void pkt_set(Kd kd, u64 unit, u64 score) {
    if (unit < 4) gl(kd).scores[unit] = score;
}
u64 wahl(Kd kd) { return gl(kd).chosen; }

// Sums points_of over all DEVS records. For example, a boot keyboard plus a boot mouse gives 16.
u64 punkte(Kd kd) {
    u64 n = 0;
    for (u64 d = 0; d < DEVS; ++d) n += points_of(dev(kd, d));
    return n;
}

// busy stays 1 for the whole scan. Root ports are numbered from 1 to the controller's port count,
// and each connected port is marked in attached before attach runs on it.
void scan(Kd kd) {
    Globals& g = gl(kd);
    g.busy = 1;
    u64 n = xhci::ports(kd);
    xhci::power_all(kd);
    xhci::drain(kd);
    for (u64 p = 1; p <= n; ++p) {
        if (xhci::port_connected(kd, p) == 0) continue;
        mark(kd, p);
        attach(kd, p);
    }
    // When the first pass enumerated nothing, the scan waits 300 ms, drains events and tries
    // again, skipping ports the first pass already marked.
    if (g.devices == 0) {
        xhci::udelay(kd, 300000);
        xhci::drain(kd);
        for (u64 p = 1; p <= n; ++p) {
            if (xhci::port_connected(kd, p) == 0 || was_there(kd, p)) continue;
            mark(kd, p);
            attach(kd, p);
        }
    }
    g.busy = 0;
}

// Tries one controller from a clean slate. It tears down the previous controller and clears
// readiness, all device records, the counts, the attached map and the mass-storage slots, then
// initialises unit, scans and returns the punkte score. A failed init returns 0.
u64 versuch(Kd kd, u64 unit, u64 irq_on) {
    Globals& g = gl(kd);
    xhci::teardown(kd);
    g.ready = 0;
    clear_devices(kd);
    g.devices = g.keyboard = g.mouse = g.attached = 0;
    for (u64& s : g.msc_slot) s = 0;
    if (xhci::init_at(kd, unit, irq_on) == 0) {
        serial::puts("usb: init fehlt hc");
        serial::dec(unit);
        serial::nl();
        return 0;
    }
    serial::puts("usb: xhci slots=");
    serial::dec(xhci::slots(kd));
    serial::puts("  ports=");
    serial::dec(xhci::ports(kd));
    serial::puts("  ctx=");
    serial::dec(xhci::ctx_size(kd));
    serial::puts("  irq=");
    serial::dec(irq_on != 0 ? 1 : 0);
    serial::puts("  hc=");
    serial::dec(unit);
    serial::nl();
    // ready becomes 1 only after a successful init; the failure path above leaves it at 0.
    g.ready = 1;
    scan(kd);
    xhci::bericht(kd);
    say(kd);
    return punkte(kd);
}

// Returns early when the usb mode is off, when nousb is set or when no xHCI controller is present.
// Otherwise it tries each controller in turn, up to four, and keeps the one with the highest
// score.
void stage(Kd kd) {
    if (!on(kd, mode::usb)) {
        serial::puts("usb: skipped");
        serial::nl();
        return;
    }
    // The globals are zeroed before the mode flags are copied in, so rangtest below already sees
    // no_hid and hidgen but not yet no_msc.
    zero(kd + layout::USB_GLOBALS, sizeof(Globals));
    clear_devices(kd);
    Globals& g = gl(kd);
    if (on(kd, mode::nohid)) g.no_hid = 1;
    if (on(kd, mode::hidgen) && !on(kd, mode::nurboot)) g.hidgen = 1;
    hidin::stage(kd);
    serial::puts("usb: rang ok=");
    serial::dec(rangtest(kd));
    serial::puts(" / ");
    serial::dec(rangtest_max());
    serial::nl();
    if (on(kd, mode::nomsc)) g.no_msc = 1;
    if (on(kd, mode::nousb)) {
        serial::puts("usb: nousb");
        serial::nl();
        return;
    }
    if (!xhci::present(kd)) {
        serial::puts("usb: no controller");
        serial::nl();
        return;
    }
    u64 irq_on = on(kd, mode::usbnoirq) ? 0 : 1;
    u64 n = xhci::count_hc(kd);
    // Only four score slots exist, so at most four controllers are tried.
    if (n > 4) n = 4;
    u64 best = 0;
    for (u64 i = 0; i < n; ++i) {
        pkt_set(kd, i, versuch(kd, i, irq_on));
        // Only a strictly higher score moves best, so a tie keeps the lower index. With scores 8,
        // 8 and 0 the choice is hc0.
        if (pkt_get(kd, i) > pkt_get(kd, best)) best = i;
    }
    // The controller tried last is the one still set up, so a second versuch is needed only when
    // best is another one. For example, with n=3 and best=0, controller 0 is initialised and
    // scanned again.
    if (best != n - 1) versuch(kd, best, irq_on);
    g.chosen = best;
    serial::puts("usb: wahl ");
    for (u64 i = 0; i < n; ++i) {
        serial::puts("hc");
        serial::dec(i);
        serial::put('=');
        serial::dec(pkt_get(kd, i));
        serial::put(' ');
    }
    serial::puts(" -> h");
    serial::put('c');
    serial::dec(best);
    serial::nl();
}

// ---- enumeration ----

u64 mps0_of(u64 speed) { return speed <= 2 ? 8 : speed == 3 ? 64 : 512; }

// Kinds above DRV_HUB print as none.
void drv_name(u64 kind) {
    static const char* const names[] = {"none", "kbd", "mouse", "msc", "hidgen", "hub"};
    serial::puts(kind < 6 ? names[kind] : "none");
}

// Takes the first unused record, zeroes it and sets used. It returns DEVS and counts without_space
// when all four records are taken.
u64 alloc_dev(Kd kd) {
    for (u64 d = 0; d < DEVS; ++d) {
        if (dev(kd, d).used != 0) continue;
        zero(reinterpret_cast<u64>(&dev(kd, d)), sizeof(Dev));
        dev(kd, d).used = 1;
        return d;
    }
    ++gl(kd).without_space;
    return DEVS;
}

// If the record holds an xHCI slot, the slot is forgotten, disabled and its DCBAA entry cleared
// before the record is zeroed, which returns used to 0.
void drop_dev(Kd kd, u64 d) {
    u64 slot = dev(kd, d).slot;
    if (slot != 0) {
        xhci::forget_slot(kd, slot);
        xhci::slot_disable(kd, slot);
        xhci::dcbaa_set(kd, slot, 0);
    }
    zero(reinterpret_cast<u64>(&dev(kd, d)), sizeof(Dev));
}

// Fills the input slot context. The first word holds the route string in bits 0-19, the speed in
// 20-23, the hub flag in 26 and the context-entry count in 27-31. The second word holds the root
// port and, for a hub, its port count. The third holds the transaction-translator slot and port.
void build_slot(Kd kd, u64 d, u64 entries) {
    const Dev& r = dev(kd, d);
    u64 c = xhci::in_slot(kd);
    zero(c, xhci::ctx_size(kd));
    bool hub = r.driver == DRV_HUB;
    wr32(c + 0, (r.route & 0xFFFFF) | (r.speed & 0xF) << 20 | (hub ? 1ull << 26 : 0) | (entries & 0x1F) << 27);
    wr32(c + 4, (r.port & 0xFF) << 16 | (hub ? (r.hub_ports & 0xFF) << 24 : 0));
    wr32(c + 8, (r.tt_slot & 0xFF) | (r.tt_port & 0xFF) << 8);
    wr32(c + 12, 0);
}

// Fills the input context of the default control endpoint, DCI 1. 0x26 packs endpoint type 4
// (control) with an error count of 3, the max packet size goes in the upper half, the dequeue
// pointer carries cycle bit 1, and the average TRB length is 8.
void build_ep0(Kd kd, u64 d, u64 rec) {
    u64 c = xhci::in_ep(kd, 1);
    zero(c, xhci::ctx_size(kd));
    wr32(c + 0, 0);
    wr32(c + 4, (dev(kd, d).mps0 & 0xFFFF) << 16 | 0x26);
    u64 ring = xhci::ep_ring(kd, rec) | 1;
    wr32(c + 8, ring & 0xFFFFFFFF);
    wr32(c + 12, ring >> 32);
    wr32(c + 16, 8);
}

// Points the DCBAA entry at a zeroed output context, opens a ring for DCI 1, builds the slot and
// EP0 contexts with one entry and issues Address Device. Add flags 3 select the slot context and
// EP0. A failed ep_open returns 0 before any command is sent.
u64 address(Kd kd, u64 d) {
    Dev& r = dev(kd, d);
    u64 out = xhci::devctx(kd, r.slot);
    zero(out, xhci::dctx_bytes(kd));
    xhci::dcbaa_set(kd, r.slot, out);
    u64 rec = xhci::ep_open(kd, r.slot, 1);
    if (rec >= xhci::EPS) return 0;
    build_slot(kd, d, 1);
    build_ep0(kd, d, rec);
    wr32(xhci::in_control(kd), 0);
    wr32(xhci::in_control(kd) + 4, 3);
    return xhci::address_device(kd, r.slot, false) == xhci::CC_SUCCESS ? 1 : 0;
}

// GET_DESCRIPTOR for the device descriptor: the first 8 bytes give bMaxPacketSize0 in byte 7, then
// all 18 bytes are read.
u64 describe(Kd kd, u64 d) {
    Dev& r = dev(kd, d);
    u64 b = ctrl_buf(kd);
    zero(b, 64);
    if (xhci::control(kd, r.slot, 0x80, 6, 0x0100, 0, 8, b, true) < 8) return 0;
    u64 m = b8(b, 7);
    // Below speed 4 byte 7 is the size itself. From speed 4 it is an exponent, so 9 gives 512, and
    // 16 or more gives 0, which the check below ignores.
    u64 size = r.speed < 4 ? m : (m < 16 ? 1ull << m : 0);
    // A changed size is pushed to the controller with Evaluate Context, with add flags 2 naming
    // EP0 only. An example is a full-speed device assumed at 8 that reports 64.
    if (size > 7 && size != r.mps0) {
        r.mps0 = size;
        u64 rec = xhci::ep_find(kd, r.slot, 1);
        if (rec < xhci::EPS) {
            build_ep0(kd, d, rec);
            wr32(xhci::in_control(kd), 0);
            wr32(xhci::in_control(kd) + 4, 2);
            xhci::evaluate_context(kd, r.slot);
        }
    }
    zero(b, 64);
    if (xhci::control(kd, r.slot, 0x80, 6, 0x0100, 0, 18, b, true) < 18) return 0;
    r.vendor = b16(b, 8);
    r.product = b16(b, 10);
    // r.found is the found-list index plus one. Bytes 4 to 6 hold the device class, subclass and
    // protocol.
    fund_dev_class(kd, r.found - 1, b8(b, 4), b8(b, 5), b8(b, 6));
    return 1;
}

// Reads the 9-byte configuration header for wTotalLength, bNumInterfaces and bConfigurationValue,
// then the whole configuration. It then picks an interface with parse, opens its endpoints and
// sends Set Configuration. It returns 0 on a short read, when no interface is chosen or when
// endpoint setup fails.
u64 configure(Kd kd, u64 d) {
    Dev& r = dev(kd, d);
    u64 b = ctrl_buf(kd);
    zero(b, CTRL_BYTES);
    if (xhci::control(kd, r.slot, 0x80, 6, 0x0200, 0, 9, b, true) < 9) return 0;
    u64 total = b16(b, 2);
    if (total < 9) return 0;
    // A configuration longer than CTRL_BYTES is cut to 512 bytes, and only that part is read and
    // parsed.
    if (total > CTRL_BYTES) total = CTRL_BYTES;
    r.config = b8(b, 5);
    r.ifaces = b8(b, 4);
    if (r.found >= 1 && r.found <= FOUND) fund_ifaces_set(kd, r.found - 1, r.ifaces);
    zero(b, CTRL_BYTES);
    i64 got = xhci::control(kd, r.slot, 0x80, 6, 0x0200, 0, total, b, true);
    if (got < 0 || static_cast<u64>(got) < total) return 0;
    parse(kd, d, b, total);
    // When no interface was chosen, the first interface's class is recorded instead, so the found
    // list still shows what the device is.
    if (r.driver != DRV_NONE) fund_if_class(kd, r.found - 1, r.icls, r.isub, r.ipro);
    else first_iface(kd, r.found - 1, b, total);
    if (r.driver == DRV_NONE) return 0;
    if (endpoints(kd, d) == 0) return 0;
    // Set Configuration is request 9 with the configuration value in wValue and no data stage. Any
    // non-negative result counts as success.
    return xhci::control(kd, r.slot, 0x00, 9, r.config, 0, 0, 0, false) >= 0 ? 1 : 0;
}

// A root-port attach has route 0, no parent (DEVS) and a port reset still to do.
u64 attach(Kd kd, u64 port) { return attach_at(kd, port, 0, DEVS, 0, false, 0); }

// Resets the port unless a hub already did so and passed in the speed. It then enables a slot,
// fills a record and runs address, describe and configure; each failure drops the record and
// returns 0. Found-list flags 1, 2, 4 and 8 mark the steps passed.
u64 attach_at(Kd kd, u64 port, u64 route, u64 parent, u64 hub_port, bool reset_done, u64 speed) {
    Globals& g = gl(kd);
    if (!reset_done) {
        if (xhci::port_reset(kd, port) == 0) {
            klog::sayn(kd, 1, "usb", "Anschluss lässt sich nicht zurücksetzen", port);
            ++g.fails;
            return 0;
        }
        speed = xhci::port_speed(kd, port);
    }
    u64 slot = xhci::slot_enable(kd);
    if (slot == 0) {
        ++g.fails;
        return 0;
    }
    u64 d = alloc_dev(kd);
    if (d >= DEVS) {
        xhci::slot_disable(kd, slot);
        ++g.fails;
        return 0;
    }
    Dev& r = dev(kd, d);
    r.slot = slot;
    r.port = port;
    r.speed = speed;
    r.mps0 = mps0_of(speed);
    r.route = route;
    r.parent_port = hub_port;
    if (parent < DEVS) {
        const Dev& p = dev(kd, parent);
        r.parent_slot = p.slot;
        // A device below speed 3 behind a speed-3 parent uses that parent as its transaction
        // translator, and deeper devices inherit the parent's translator. Root-port devices keep
        // both fields at 0.
        if (speed < 3 && p.speed == 3) {
            r.tt_slot = p.slot;
            r.tt_port = hub_port;
        } else {
            r.tt_slot = p.tt_slot;
            r.tt_port = p.tt_port;
        }
    }
    // The found-list index is stored plus one, so a found value of 0 means no entry.
    u64 f = found_new(kd, port, hub_port, speed);
    r.found = f + 1;
    if (address(kd, d) == 0) {
        drop_dev(kd, d);
        return 0;
    }
    fund_flag(kd, f, 1);
    if (describe(kd, d) == 0) {
        drop_dev(kd, d);
        return 0;
    }
    fund_flag(kd, f, 2);
    fund_id(kd, f, r.vendor, r.product);
    if (configure(kd, d) == 0) {
        drop_dev(kd, d);
        return 0;
    }
    fund_flag(kd, f, 4);
    ++g.enums;
    ++g.devices;
    bind(kd, d);
    fund_driver_set(kd, f, r.driver);
    if (r.driver != DRV_NONE) fund_flag(kd, f, 8);
    serial::puts("usb: port=");
    serial::dec(r.port);
    serial::puts(" route=");
    serial::dec(r.route);
    serial::puts(" speed=");
    serial::dec(r.speed);
    serial::puts(" slot=");
    serial::dec(r.slot);
    serial::puts(" id=");
    hex4(r.vendor);
    serial::put(':');
    hex4(r.product);
    serial::puts(" class=");
    hex2(r.icls);
    serial::put(':');
    hex2(r.isub);
    serial::put(':');
    hex2(r.ipro);
    serial::puts(" driver=");
    drv_name(r.driver);
    serial::nl();
    wlan_melden(r.vendor, r.product);
    return 1;
}

// Prints only for a vendor:product pair that usbchip reports as a wireless stick.
void wlan_melden(u64 vendor, u64 product) {
    if (!usbchip::ist_wlan_stick(vendor, product)) return;
    u8 name[usbchip::NAME_BYTES] = {};
    usbchip::name_get(vendor, product, name);
    serial::puts("wifi-usb: ");
    serial::puts(reinterpret_cast<const char*>(name));
    serial::puts(" (");
    hex4(vendor);
    serial::put(':');
    hex4(product);
    serial::puts("), kein Treiber");
    serial::nl();
}

// ---- getters ----

bool ready(Kd kd) { return gl(kd).ready != 0; }
u64 count(Kd kd) { return gl(kd).devices; }
u64 reports(Kd kd) { return gl(kd).reports; }
u64 unplugs(Kd kd) { return gl(kd).unplugs; }
bool have_kbd(Kd kd) { return gl(kd).keyboard != 0; }
bool have_mouse(Kd kd) { return gl(kd).mouse != 0; }


}  // namespace usb
