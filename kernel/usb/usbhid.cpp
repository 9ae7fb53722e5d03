// The HID path: starting keyboards, mice and generic HID devices, one
// interrupt transfer queued per device, completed reports handed to the
// HID input layer. A device uses its device index as its HID slot.
#include "kernel/drv/hid/hidin.hpp"
#include "kernel/drv/hid/hidrep.hpp"
#include "kernel/drv/usb/xhci.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/sync/atomic.hpp"
#include "kernel/usb/usb.hpp"
#include "kernel/usb/usbutil.hpp"

namespace usb {

namespace {

// Brings up HID interfaces and carries their interrupt reports. hid_start either reads and parses
// the report descriptor, or falls back to boot handling, and then queues one interrupt transfer
// through arm. service is entered from irq, poll and the watchdog. It spots a finished transfer
// when the endpoint record's sequence number differs from Dev::last_seq, hands good reports to
// deliver and queues the next transfer into the same report buffer. The in_service flag lets only
// one service pass run at a time.
constexpr u64 RAW_MAX = 1024;

// Sends a no-data class request with the given request and value to the device's interface; its
// result is not checked.
void hid_request(Kd kd, const Dev& r, u64 req, u64 value) { xhci::control(kd, r.slot, 0x21, req, value, r.iface, 0, 0, false); }

}  // namespace

// Reads rdesc_len bytes of report descriptor into the device's raw buffer and parses them. Returns
// 1 on success and 0 on any failure, and each failure counts once in desc_fails. A length of 0, or
// one over RAW_MAX, is refused before any transfer.
u64 hid_descriptor(Kd kd, u64 d, u64 slot, u64 iface) {
    Globals& g = gl(kd);
    u64 len = dev(kd, d).rdesc_len;
    if (len == 0 || len > RAW_MAX) {
        ++g.desc_fails;
        return 0;
    }
    u64 raw = hidrep::raw_of(kd, d);
    zero(raw, len);
    i64 got = xhci::control(kd, slot, 0x81, 6, 0x2200, iface, len, raw, true);
    // A short read fails too: with len 200 and 150 bytes returned, the parse never runs.
    if (got < 0 || static_cast<u64>(got) < len) {
        ++g.desc_fails;
        return 0;
    }
    // last_desc is recorded before parsing, so the length shows in the report even when the parse
    // then fails.
    g.last_desc = len;
    if (hidrep::parse(kd, d, raw, len) != 0) {
        ++g.desc_fails;
        return 0;
    }
    hidrep::say(kd, d);
    return 1;
}

// Bit 0 of the parsed kind wins over bits 1 and 2, so a device with both is claimed as a keyboard.
// keyboard and mouse hold the first such device as index plus one, with 0 for none; later devices
// keep their driver but are not bound.
void hid_claim(Kd kd, u64 d) {
    Globals& g = gl(kd);
    u64 k = hidrep::kind(kd, d);
    if ((k & 1) != 0) {
        dev(kd, d).driver = DRV_KBD;
        if (g.keyboard == 0) g.keyboard = d + 1;
    } else if ((k & 6) != 0) {
        dev(kd, d).driver = DRV_MOUSE;
        if (g.mouse == 0) g.mouse = d + 1;
    } else {
        dev(kd, d).driver = DRV_HIDGEN;
    }
}

// Each call queues one more transfer into the same report buffer, and arms counts them.
void arm(Kd kd, u64 d) {
    Dev& r = dev(kd, d);
    ++r.arms;
    xhci::int_queue(kd, r.slot, r.int_dci, report_buf(kd, d), r.report_len);
}

void hid_start(Kd kd, u64 d) {
    Globals& g = gl(kd);
    Dev& r = dev(kd, d);
    // The generic path needs the hidgen switch, a device index of 0 to 2 and a good descriptor; a
    // descriptor failure falls back to the boot path.
    bool read = g.hidgen != 0 && d <= 2 && hid_descriptor(kd, d, r.slot, r.iface) != 0;
    r.generic = 0;
    if (!read) {
        // A device claimed only as generic has no boot fallback, so it is left with no driver and
        // no queued transfer.
        if (r.driver == DRV_HIDGEN) {
            r.driver = DRV_NONE;
            return;
        }
        hid_request(kd, r, 0x0B, 0);
        hid_request(kd, r, 0x0A, 0);
    } else {
        r.generic = 1;
        ++g.gen_devices;
        hid_request(kd, r, 0x0B, 1);
        hid_request(kd, r, 0x0A, 0);
        hid_claim(kd, d);
    }
    // last_seq is synced to the endpoint's current sequence before the first arm, so an older
    // completion is not taken for a new report.
    u64 rec = xhci::ep_find(kd, r.slot, r.int_dci);
    if (rec < xhci::EPS) r.last_seq = xhci::ep_seq(kd, rec);
    arm(kd, d);
}

void raw_remember(Kd kd, u64 d) {
    u64 b = report_buf(kd, d);
    // Only the first eight bytes are kept, and an all-zero first word is not recorded.
    u64 v = kstate::get(b, 0);
    if (v == 0) return;
    dev(kd, d).last_raw = v;
    ++dev(kd, d).raw_reps;
}

void deliver(Kd kd, u64 d) {
    Globals& g = gl(kd);
    const Dev& r = dev(kd, d);
    u64 b = report_buf(kd, d);
    if (r.generic != 0) {
        hidin::report(kd, d, b, r.report_len);
    } else if (r.driver == DRV_KBD) {
        // The keyboard tally adds the keys the HID layer counted for this one report, taken as the
        // difference of its counter.
        u64 before = hidin::counter(kd, hidin::c::keys);
        hidin::kbd_report_boot(kd, d, b);
        g.keys += hidin::counter(kd, hidin::c::keys) - before;
    } else if (r.driver == DRV_MOUSE) {
        hidin::mouse_report_boot(kd, d, b, r.report_len);
        // moves counts mouse reports, not distance.
        ++g.moves;
    }
}

void service(Kd kd) {
    Globals& g = gl(kd);
    // The interrupt, a poll and the watchdog may come in on different CPUs.
    if (g.ready == 0 || atomic::cas(reinterpret_cast<u64>(&g.in_service), 0, 1) != 0) return;
    for (u64 d = 0; d < DEVS; ++d) {
        Dev& r = dev(kd, d);
        if (r.used == 0 || r.int_dci == 0) continue;
        u64 rec = xhci::ep_find(kd, r.slot, r.int_dci);
        if (rec >= xhci::EPS) continue;
        u64 seq = xhci::ep_seq(kd, rec);
        // An unchanged sequence means no transfer finished for this device since the last pass.
        if (seq == r.last_seq) continue;
        r.last_seq = seq;
        r.last_code = xhci::ep_code(kd, rec);
        // Short completions count as reports too.
        if (r.last_code == xhci::CC_SUCCESS || r.last_code == xhci::CC_SHORT) {
            ++g.reports;
            ++r.reps;
            raw_remember(kd, d);
            deliver(kd, d);
        } else {
            ++r.errors;
            // Only a halted endpoint is unstalled; other errors just lead to a re-arm.
            if (xhci::ep_halted(kd, r.slot, r.int_dci)) {
                unstall(kd, d, r.int_dci);
                ++r.heals;
                ++g.heals;
            }
        }
        // Every finished transfer, good or bad, gets its successor queued here.
        arm(kd, d);
    }
    // LED updates run while the service flag is still held.
    led_service(kd);
    atomic::store(reinterpret_cast<u64>(&g.in_service), 0);
}

void irq(Kd kd) {
    xhci::irq(kd);
    service(kd);
}

// Unlike irq, this returns before draining when the core is not ready.
void poll(Kd kd) {
    if (gl(kd).ready == 0) return;
    xhci::drain(kd);
    service(kd);
}

}  // namespace usb
