// Hubs: the hub descriptor, the slot marked as a hub, and one scan of the
// downstream ports at start, each connected device enumerated behind it.
#include "kernel/drv/usb/xhci.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/serial.hpp"
#include "kernel/usb/usb.hpp"
#include "kernel/usb/usbutil.hpp"

namespace usb {

namespace {

// Takes a hub from its descriptor to attached children. hub_start reads the descriptor into the
// hub buffer, updates the slot context with a configure command, then hands over to hub_scan.
// hub_scan powers every port, waits once, and resets and attaches each connected port. hub_scan
// reads the power-on time from byte 5 of that same hub buffer, so nothing may reuse the buffer
// between hub_desc and the scan. Each child gets the hub's root port and a route string extended
// by hub_route.
constexpr u64 PORT_CONNECTION = 1, PORT_ENABLE = 2, PORT_LOW_SPEED = 1 << 9, PORT_HIGH_SPEED = 1 << 10,
              C_PORT_CONNECTION = 1 << 16, C_PORT_RESET = 1 << 20;
constexpr u64 F_PORT_RESET = 4, F_PORT_POWER = 8, F_C_PORT_CONNECTION = 16, F_C_PORT_RESET = 20;

u64 hub_buf(Kd kd) { return kd + layout::USB_BUFFERS + buf::HUB; }

}  // namespace

// A route string holds one port per four-bit tier, five tiers deep. The port, masked to four bits,
// goes into the first empty tier. Example: route 0x3 with port 2 gives 0x23. A route with all five
// tiers filled comes back unchanged.
u64 hub_route(u64 route, u64 port) {
    for (u64 tier = 0; tier < 5; ++tier)
        if ((route >> (4 * tier) & 0xF) == 0) return route | (port & 0xF) << (4 * tier);
    return route;
}

// Turns a power-on time in 2 ms units into microseconds, held between 100 ms and 400 ms. Example:
// 10 gives 100000 and 250 gives 400000.
u64 hub_power_wait(u64 pwr_on_2ms) {
    u64 us = pwr_on_2ms * 2000;
    return us < 100000 ? 100000 : us > 400000 ? 400000 : us;
}

bool hub_desc(Kd kd, u64 d) {
    Dev& r = dev(kd, d);
    u64 b = hub_buf(kd);
    zero(b, 64);
    // The descriptor type depends on whether the hub's speed is below 4.
    u64 type = r.speed < 4 ? 0x29 : 0x2A;
    i64 got = xhci::control(kd, r.slot, 0xA0, 6, type << 8, 0, 9, b, true);
    u64 n = b8(b, 2);
    // A reply of 8 bytes or fewer fails, and so does a port count outside 1 to 15. The count is
    // read from a buffer zeroed beforehand.
    if (got <= 8 || n < 1 || n > 15) return false;
    r.hub_ports = n;
    return true;
}

bool hub_slot_update(Kd kd, u64 d) {
    const Dev& r = dev(kd, d);
    // The context-entries field is taken from the current device context, so rebuilding the slot
    // context keeps it.
    u64 entries = kstate::get32(xhci::dev_ctx(kd, r.slot)) >> 27 & 0x1F;
    build_slot(kd, d, entries);
    // With drop word 0 and add word 1, the configure command touches only the slot context.
    wr32(xhci::in_control(kd), 0);
    wr32(xhci::in_control(kd) + 4, 1);
    return xhci::configure_endpoint(kd, r.slot) == xhci::CC_SUCCESS;
}

u64 hub_port_status(Kd kd, u64 d, u64 port) {
    u64 b = kd + layout::USB_BUFFERS + buf::PORT;
    zero(b, 8);
    // The status word goes in the low 16 bits and the change word in the high 16. A short read
    // gives 0, which reads as no device.
    if (xhci::control(kd, dev(kd, d).slot, 0xA3, 0, 0, port, 4, b, true) < 4) return 0;
    return b16(b, 0) | b16(b, 2) << 16;
}

bool hub_feature(Kd kd, u64 d, u64 set, u64 feature, u64 port) {
    return xhci::control(kd, dev(kd, d).slot, 0x23, set != 0 ? 3 : 1, feature, port, 0, 0, false) >= 0;
}

bool hub_port_reset(Kd kd, u64 d, u64 port) {
    if (!hub_feature(kd, d, 1, F_PORT_RESET, port)) return false;
    bool done = false;
    // Polls for the reset-change bit up to 800 times, a millisecond apart, so about 0.8 s in all.
    for (u64 i = 0; i < 800 && !done; ++i) {
        done = (hub_port_status(kd, d, port) & C_PORT_RESET) != 0;
        if (!done) xhci::udelay(kd, 1000);
    }
    if (!done) return false;
    // The change bit is cleared, then 20 ms pass before the enable bit decides the result.
    hub_feature(kd, d, 0, F_C_PORT_RESET, port);
    xhci::udelay(kd, 20000);
    return (hub_port_status(kd, d, port) & PORT_ENABLE) != 0;
}

u64 hub_speed(Kd kd, u64 d, u64 status) {
    // Behind a hub above speed 3 every child is speed 4. Otherwise the high-speed bit is tested
    // before the low-speed bit.
    if (dev(kd, d).speed > 3) return 4;
    if ((status & PORT_HIGH_SPEED) != 0) return 3;
    return (status & PORT_LOW_SPEED) != 0 ? 2 : 1;
}

void hub_scan(Kd kd, u64 h) {
    u64 n = dev(kd, h).hub_ports;
    u64 wait = hub_power_wait(b8(hub_buf(kd), 5));
    for (u64 p = 1; p <= n; ++p) hub_feature(kd, h, 1, F_PORT_POWER, p);
    xhci::udelay(kd, wait);
    for (u64 p = 1; p <= n; ++p) {
        u64 s = hub_port_status(kd, h, p);
        // Clearing the connection change keeps it from showing again; the connection bit itself
        // still decides.
        if ((s & C_PORT_CONNECTION) != 0) hub_feature(kd, h, 0, F_C_PORT_CONNECTION, p);
        if ((s & PORT_CONNECTION) == 0) continue;
        // 100 ms pass between seeing a connection and resetting the port.
        xhci::udelay(kd, 100000);
        if (!hub_port_reset(kd, h, p)) continue;
        u64 speed = hub_speed(kd, h, hub_port_status(kd, h, p));
        // The child gets the hub's root port, so removing that root port also removes everything
        // behind the hub.
        attach_at(kd, dev(kd, h).port, hub_route(dev(kd, h).route, p), h, p, true, speed);
    }
}

void hub_start(Kd kd, u64 d) {
    Globals& g = gl(kd);
    // Without a descriptor the hub is neither counted nor scanned.
    if (!hub_desc(kd, d)) {
        serial::puts("usb: hub descr FEHLT");
        serial::nl();
        return;
    }
    const Dev& r = dev(kd, d);
    ++g.hubs;
    g.hub_ports += r.hub_ports;
    bool ok = hub_slot_update(kd, d);
    serial::puts("usb: hub p=");
    serial::dec(r.port);
    serial::puts(" ports=");
    serial::dec(r.hub_ports);
    serial::puts(" slot=");
    serial::dec(r.slot);
    // A failed slot update is logged, but the scan still runs.
    if (!ok) serial::puts(" CFG FEHLT");
    serial::nl();
    hub_scan(kd, d);
}

}  // namespace usb
