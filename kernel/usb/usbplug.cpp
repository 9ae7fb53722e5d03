// Root ports that change while the system runs: the port watch and the
// silence watchdog in the timer interrupt, the hot-plug pass and the
// tear-down of unplugged devices in task context.
#include "kernel/drv/usb/xhci.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/modewords.hpp"
#include "kernel/serial.hpp"
#include "kernel/sync/atomic.hpp"
#include "kernel/usb/usb.hpp"

namespace usb {

namespace {

// Tracks root ports after start through a pending mask with one bit per port. port_watch sets bits
// from the timer hook; hotplug_work takes the whole mask at once and attaches or removes devices
// by comparing presence now with was_there. The busy word lets one pass run at a time, and
// port_watch and silence_check stand aside while it is set. silence_check drains and services when
// reports stall, and it re-arms the interrupt endpoints of devices that have never reported.
constexpr u64 MAX_PORT = 63;
constexpr u64 SILENT_LIMIT = 19;  // the 20th silent check re-arms
// wd_rearms is never lowered here, so each device gets at most three watchdog re-arms.
constexpr u64 REARMS = 3;

u64 pending_addr(Kd kd) { return reinterpret_cast<u64>(&gl(kd).pending); }

// Ports above 63 are not watched: bit p of the 64-bit mask stands for port p, and bit 0 is unused.
u64 port_count(Kd kd) { return xhci::ports(kd) < MAX_PORT ? xhci::ports(kd) : MAX_PORT; }

// The timer hook sets bits while a pass may be taking the mask on another
// CPU: both sides change it by compare-and-swap.
void pending_or(Kd kd, u64 bits) {
    u64 a = pending_addr(kd);
    for (;;) {
        u64 old = atomic::load(a);
        if (atomic::cas(a, old, old | bits) == old) return;
    }
}

// Returns the mask as it was and leaves it zero; bits set after the swap wait for the next pass.
u64 pending_take(Kd kd) {
    u64 a = pending_addr(kd);
    for (;;) {
        u64 old = atomic::load(a);
        if (atomic::cas(a, old, 0) == old) return old;
    }
}

}  // namespace

u64 busy(Kd kd) { return gl(kd).busy; }

// msc_slot holds device index plus one; a result of MSC_SLOTS means the device has no slot.
u64 msc_slot_of_dev(Kd kd, u64 d) {
    for (u64 s = 0; s < MSC_SLOTS; ++s)
        if (gl(kd).msc_slot[s] == d + 1) return s;
    return MSC_SLOTS;
}

void port_watch(Kd kd) {
    Globals& g = gl(kd);
    if (g.ready == 0 || g.busy != 0 || kstate::mode_on(kd, mode::usbsafe)) return;
    u64 n = port_count(kd);
    for (u64 p = 1; p <= n; ++p) {
        if (xhci::port_has_change(kd, p) == 0) continue;
        // Changes are cleared at the controller before the bit is set, so the same change is not
        // reported again on the next tick.
        xhci::port_clear_changes(kd, p);
        pending_or(kd, 1ull << p);
        ++g.port_changes;
    }
}

// Removes every used device whose root port matches, including those behind a hub on that port.
void gone(Kd kd, u64 port) {
    Globals& g = gl(kd);
    unmark(kd, port);
    for (u64 d = 0; d < DEVS; ++d) {
        Dev& r = dev(kd, d);
        if (r.used == 0 || r.port != port) continue;
        serial::puts("usb: unplug port=");
        serial::dec(port);
        serial::puts(" driver=");
        drv_name(r.driver);
        serial::nl();
        // The bound keyboard and mouse are stored as index plus one, so they are compared with d +
        // 1.
        if (g.keyboard == d + 1) g.keyboard = 0;
        if (g.mouse == d + 1) g.mouse = 0;
        u64 s = msc_slot_of_dev(kd, d);
        if (s < MSC_SLOTS) {
            msc_slot_set(kd, s, 0);
            r.msc_blocks = r.msc_bsize = 0;
            ++g.msc_removed;
        }
        drop_dev(kd, d);
        // devices never goes below zero.
        if (g.devices > 0) --g.devices;
        ++g.unplugs;
    }
}

void hotplug_work(Kd kd) {
    Globals& g = gl(kd);
    if (g.ready == 0 || g.busy != 0 || atomic::load(pending_addr(kd)) == 0) return;
    // The hold loop and the watcher task may both come here: one pass at a time.
    if (atomic::cas(reinterpret_cast<u64>(&g.busy), 0, 1) != 0) return;
    u64 mask = pending_take(kd);
    u64 n = port_count(kd);
    for (u64 p = 1; p <= n; ++p) {
        if ((mask >> p & 1) == 0) continue;
        // Only a change in presence acts. A change bit on a port that stays connected, or stays
        // empty, does nothing.
        bool now = xhci::port_connected(kd, p) != 0;
        if (now && !was_there(kd, p)) {
            ++g.hotplugs;
            mark(kd, p);
            attach(kd, p);
        } else if (!now && was_there(kd, p)) {
            gone(kd, p);
        }
    }
    atomic::store(reinterpret_cast<u64>(&g.busy), 0);
}

// Runs gone for the port of each used device, in index order.
void unplug_now(Kd kd) {
    if (gl(kd).ready == 0) return;
    for (u64 d = 0; d < DEVS; ++d)
        if (dev(kd, d).used != 0) gone(kd, dev(kd, d).port);
}

void silence_check(Kd kd) {
    Globals& g = gl(kd);
    if (g.ready == 0 || g.busy != 0) return;
    bool quiet = false;
    for (u64 d = 0; d < DEVS; ++d) {
        Dev& r = dev(kd, d);
        if (r.used == 0 || r.int_dci == 0) continue;
        // One device with no new reports since the previous check is enough to drain the event
        // ring and run service once.
        if (r.reps == r.wd_reps) quiet = true;
        r.wd_reps = r.reps;
    }
    if (quiet) {
        ++g.wd_drains;
        xhci::drain(kd);
        service(kd);
    }
    for (u64 d = 0; d < DEVS; ++d) {
        Dev& r = dev(kd, d);
        // Only devices that have never reported count silent checks. Any report, or having no
        // interrupt endpoint, resets the count.
        if (r.used == 0 || r.int_dci == 0 || r.reps != 0) {
            r.wd_silent = 0;
            continue;
        }
        // The re-arm comes on the 20th silent check in a row, and at most REARMS times per device.
        if (++r.wd_silent <= SILENT_LIMIT || r.wd_rearms >= REARMS) continue;
        ++r.wd_rearms;
        ++g.wd_rearms;
        r.wd_silent = 0;
        if (xhci::ep_halted(kd, r.slot, r.int_dci)) {
            unstall(kd, d, r.int_dci);
            ++r.heals;
            ++g.heals;
        }
        u64 rec = xhci::ep_find(kd, r.slot, r.int_dci);
        // last_seq is resynced before the arm, so a completion already in the record is not taken
        // for a new report.
        if (rec < xhci::EPS) r.last_seq = xhci::ep_seq(kd, rec);
        arm(kd, d);
    }
}

}  // namespace usb
