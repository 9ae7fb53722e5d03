// xHCI root ports (PORTSC) and the controller's serial report lines, with
// the self-test of the BIOS handover on fake capability blocks.
#include "kernel/arch/arch.hpp"
#include "kernel/arch/x86_64/apic.hpp"
#include "kernel/bus/pci.hpp"
#include "kernel/drv/usb/xhci.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/modewords.hpp"
#include "kernel/serial.hpp"

namespace xhci {

namespace {

// Only these bits are written back on PORTSC writes; the rest go as 0, so PED and the
// write-1-to-clear change bits are not hit by accident.
constexpr u64 KEEP = 0x0E00C200;     // PP, PIC and the wake enables
// Bits 17..23.
constexpr u64 CHANGES = 0x00FE0000;  // CSC .. CEC
constexpr u64 CCS = 1, PED = 2, PR = 0x10, PP = 0x200, PRC = 0x200000;

// Port register sets start at op+0x400, 16 bytes each, 1-based: port 3 is at op+0x420. p must be
// at least 1.
u64 psc_addr(Kd kd, u64 p) { return st(kd).op + 0x400 + 0x10 * (p - 1); }

void h(u64 v, u64 n) { pci::hexn(v, n); }
void yes(u64 v) { serial::put(v != 0 ? '1' : '0'); }
// " label" and "x" with n hex digits: the reports print "0x" as "0" in the
// label and a separate "x".
void xh(const char* label, u64 v, u64 n) {
    serial::puts(label);
    serial::put('x');
    h(v, n);
}
void flag(const char* label, u64 v) {
    serial::puts(label);
    yes(v);
}
// Prefix of every report line for controller unit.
void hc(u64 unit) {
    serial::puts("usb: hc");
    serial::dec(unit);
}

}  // namespace

u64 portsc(Kd kd, u64 p) { return arch::dev_read32(psc_addr(kd, p)); }
void portsc_write(Kd kd, u64 p, u64 v) { arch::dev_write32(psc_addr(kd, p), trunc<u32>(v)); }
u64 port_connected(Kd kd, u64 p) { return portsc(kd, p) & CCS; }
u64 port_enabled(Kd kd, u64 p) { return (portsc(kd, p) & PED) != 0 ? 1 : 0; }
u64 port_speed(Kd kd, u64 p) { return portsc(kd, p) >> 10 & 0xF; }
u64 port_has_change(Kd kd, u64 p) { return (portsc(kd, p) & CHANGES) != 0 ? 1 : 0; }

void port_power(Kd kd, u64 p) {
    u64 v = portsc(kd, p);
    // Writes only when power is off.
    if ((v & PP) == 0) portsc_write(kd, p, (v & KEEP) | PP);
}

// Powers every port, waits 200 ms once for all of them, and returns how many now report power.
u64 power_all(Kd kd) {
    u64 n = ports(kd);
    for (u64 p = 1; p <= n; ++p) port_power(kd, p);
    udelay(kd, 200000);
    u64 on = 0;
    for (u64 p = 1; p <= n; ++p)
        if ((portsc(kd, p) & PP) != 0) ++on;
    return on;
}

void port_clear_changes(Kd kd, u64 p) {
    u64 v = portsc(kd, p);
    // Writes back exactly the change bits now set, clearing just those (write 1 to clear).
    portsc_write(kd, p, (v & KEEP) | (v & CHANGES));
}

// An enabled port is left alone when the usbnoreset mode is on. Otherwise a stale PRC is cleared
// first, so the poll after PR only sees this reset's completion. Returns the port's enabled state,
// or 0 when a port that was not enabled fails to finish its reset.
u64 port_reset(Kd kd, u64 p) {
    bool was_on = (portsc(kd, p) & PED) != 0;
    if (was_on) {
        if (kstate::mode_on(kd, mode::usbnoreset)) {
            port_clear_changes(kd, p);
            return 1;
        }
        ++st(kd).reset_preenabled;
    }
    portsc_write(kd, p, (portsc(kd, p) & KEEP) | PRC);
    udelay(kd, 100000);
    portsc_write(kd, p, (portsc(kd, p) & KEEP) | PR);
    bool done = false;
    // Up to 500 polls 1 ms apart, then 20 ms settle after success.
    for (u64 i = 0; i < 500; ++i) {
        if ((portsc(kd, p) & PRC) != 0) {
            done = true;
            break;
        }
        udelay(kd, 1000);
    }
    if (done) {
        port_clear_changes(kd, p);
        udelay(kd, 20000);
        return port_enabled(kd, p);
    }
    // A failed reset on a port that was already enabled still reports its enabled state.
    ++st(kd).reset_fails;
    if (!was_on) return 0;
    port_clear_changes(kd, p);
    return port_enabled(kd, p);
}

u64 reset_fails(Kd kd) { return st(kd).reset_fails; }
u64 reset_vorbelegt(Kd kd) { return st(kd).reset_preenabled; }

// ---- reports ----

void header_line(Kd kd, u64 unit) {
    const State& s = st(kd);
    hc(unit);
    xh(" bdf=0", s.bdf, 4);
    // Low 16 bits of config dword 0 are the vendor id, high 16 the device id.
    u64 id = pci::cfg_read32(s.bdf, 0);
    serial::puts(" id=");
    h(id & 0xFFFF, 4);
    serial::put(':');
    h(id >> 16, 4);
    xh(" bar=0", s.bar0, 8);
    serial::puts(" hciv=");
    h(s.hciversion, 4);
    serial::puts(" slots=");
    serial::dec(s.max_slots);
    serial::puts(" ports=");
    serial::dec(s.ports);
    serial::puts(" ctx=");
    serial::dec(s.ctx_size);
    serial::nl();
}

// Walks at most 16 capabilities printing their ids. For id 2 it also prints byte 3 as the major
// revision and the port range from dword 2 (first port in byte 0, count in byte 1): first 1 with
// count 4 prints p1..4.
void xecp_line(Kd kd, u64 unit) {
    u64 base = st(kd).base;
    u64 off = xecp_first(base);
    hc(unit);
    xh(" xecp=0", off, 4);
    if (off == 0) serial::puts(" keine");
    for (u64 n = 0; off != 0 && n < 16; ++n) {
        u64 v = arch::dev_read32(base + off);
        serial::puts(" id=");
        serial::dec(v & 0xFF);
        if ((v & 0xFF) == 2) {
            u64 d2 = arch::dev_read32(base + off + 8);
            u64 first = d2 & 0xFF, count = d2 >> 8 & 0xFF;
            serial::puts(" usb");
            serial::dec(v >> 24);
            serial::puts(" p");
            serial::dec(first);
            serial::puts("..");
            // A capability naming no ports prints its offset as the last port.
            serial::dec(first + count > 0 ? first + count - 1 : 0);
        }
        u64 next = v >> 8 & 0xFF;
        if (next == 0) break;
        off += next * 4;
    }
    serial::nl();
}

// The wait count is in milliseconds because each handover step slept 1000 µs.
void leg_line(Kd kd, u64 unit) {
    const State& s = st(kd);
    hc(unit);
    if (s.leg_cap == 0) {
        serial::puts(" legsup=KEINE (nie fremd besetzt)");
    } else {
        xh(" legsup=0", s.leg_cap, 4);
        xh(" vor=0", s.leg_before, 8);
        flag(" bios=", s.leg_before >> 16 & 1);
        flag(" os=", s.leg_before >> 24 & 1);
        xh(" nach=0", s.leg_after, 8);
        flag(" bios=", s.leg_after >> 16 & 1);
        flag(" os=", s.leg_after >> 24 & 1);
        serial::puts(" nach");
        serial::dec(s.leg_wait);
        serial::puts("ms");
        if (s.leg_forced != 0) serial::puts(" BIOS-Bit von Hand geloescht");
    }
    serial::puts(" halt=");
    serial::dec(s.halted);
    serial::puts(" hcrst=");
    serial::dec(s.reset_done);
    serial::nl();
}

void port_line(Kd kd, u64 p) {
    u64 v = portsc(kd, p);
    serial::puts(" p");
    // Zero-pads ports below 10 so the columns line up.
    if (p < 10) serial::put('0');
    serial::dec(p);
    xh(" psc=0", v, 8);
    flag(" pp=", v & PP);
    flag(" ccs=", v & CCS);
    flag(" ped=", v & PED);
    flag(" pr=", v & PR);
    serial::puts(" spd=");
    serial::dec(v >> 10 & 0xF);
}

// A summary line first, then four ports per line: with 6 ports, lines hold ports 1..4 and 5..6.
void port_lines(Kd kd, u64 unit) {
    u64 n = ports(kd), pp = 0, ccs = 0, ped = 0;
    for (u64 p = 1; p <= n; ++p) {
        u64 v = portsc(kd, p);
        if ((v & PP) != 0) ++pp;
        if ((v & CCS) != 0) ++ccs;
        if ((v & PED) != 0) ++ped;
    }
    hc(unit);
    u64 kind = st(kd).irq_kind;
    serial::puts(" melde=");
    serial::puts(kind == IRQ_MSIX ? "msi-x" : kind == IRQ_MSI ? "msi" : "intx");
    serial::puts(" strom=");
    serial::dec(pp);
    serial::put('/');
    serial::dec(n);
    serial::puts(" verbunden=");
    serial::dec(ccs);
    serial::puts(" frei=");
    serial::dec(ped);
    serial::nl();
    for (u64 p = 1; p <= n; ++p) {
        if (p % 4 == 1) hc(unit);
        port_line(kd, p);
        if (p % 4 == 0 || p == n) serial::nl();
    }
}

void bericht(Kd kd) {
    u64 unit = st(kd).unit;
    header_line(kd, unit);
    xecp_line(kd, unit);
    leg_line(kd, unit);
    port_lines(kd, unit);
}

// Reads each controller through its own fresh mapping without touching State, so it works with
// none brought up. Ownership comes from the legacy capability's bit 16; PORTSC is addressed as
// psc_addr does, from base+caplen.
void uebersicht(Kd kd) {
    u64 n = count_hc(kd);
    serial::puts("usb: regler=");
    serial::dec(n);
    serial::nl();
    for (u64 u = 0; u < n; ++u) {
        u64 i = nth_hc(kd, u);
        hc(u);
        xh(" bdf=0", pci::get(kd, i, pci::F_BDF), 4);
        serial::puts(" id=");
        h(pci::get(kd, i, pci::F_VENDOR), 4);
        serial::put(':');
        h(pci::get(kd, i, pci::F_DEVICE), 4);
        u64 bar0 = pci::bar(kd, i, 0);
        // A zero or I/O-space BAR is not mapped and the controller is reported unreachable.
        u64 base = bar0 == 0 || pci::bar_is_io(kd, i, 0) ? 0 : apic::map_device(kd, bar0);
        if (base == 0) {
            serial::puts(" NICHT ZU ERREICHEN");
            serial::nl();
            continue;
        }
        u64 caplen = arch::dev_read32(base) & 0xFF, ports = arch::dev_read32(base + 4) >> 24;
        u64 leg = xecp_find(base, 1);
        serial::puts(" ports=");
        serial::dec(ports);
        serial::puts(" besitz=");
        serial::puts(leg == 0 ? "frei" : (arch::dev_read32(base + leg) & 1u << 16) != 0 ? "BIOS" : "OS");
        if (caplen != 0) {
            u64 pp = 0, ccs = 0;
            for (u64 p = 1; p <= ports; ++p) {
                u64 v = arch::dev_read32(base + caplen + 0x400 + 0x10 * (p - 1));
                if ((v & PP) != 0) ++pp;
                if ((v & CCS) != 0) ++ccs;
            }
            serial::puts(" strom=");
            serial::dec(pp);
            serial::puts(" verbunden=");
            serial::dec(ccs);
        }
        serial::nl();
    }
}

// Builds a fake register block in the scratch page and runs handover against it. HCCPARAMS1
// 0x400004 gives xecp_first (0x40*4) = 0x100; the capability there has id 2 and next 4, leading to
// id 1 at 0x110. The fields handover changes are restored afterwards.
void legtest(Kd kd) {
    State& s = st(kd);
    u64 page = kd + layout::XHCI_SCRATCH;
    u64 saved[6] = {s.base, s.leg_cap, s.leg_before, s.leg_after, s.leg_wait, s.leg_forced};
    u64 good = 0, bad = 0;
    for (u64 c = 0; c < 2; ++c) {
        arch::fill_words(page, 0, 512 / 8);
        arch::dev_write32(page + 0x10, 0x400004);
        arch::dev_write32(page + 0x100, 0x402);
        // Case 0 sets only BIOS-owned, which never clears, so handover waits all 1000 ms and
        // forces it. Case 1 already has OS-owned and BIOS clear, so there is no wait.
        arch::dev_write32(page + 0x110, c == 0 ? 0x10001 : 0x1000001);
        arch::dev_write32(page + 0x114, 0xE00F);
        s.base = page;
        bool r = handover(kd);
        u64 ctl = arch::dev_read32(page + 0x114);
        // Both cases must find the capability at 0x110, end with BIOS clear and OS set, and leave
        // bits 13..15 of the control dword zero.
        bool ok = r && s.leg_cap == 0x110 && (s.leg_after & 1u << 16) == 0 && (s.leg_after & 1u << 24) != 0 &&
                  (ctl & 0xE000) == 0 &&
                  (c == 0 ? s.leg_forced == 1 && s.leg_wait == 1000 : s.leg_forced == 0 && s.leg_wait == 0);
        serial::puts("usbleg: fall ");
        serial::dec(c);
        xh(" cap=", s.leg_cap, 4);
        xh(" soll=", 0x110, 4);
        xh(" vor=", s.leg_before, 8);
        xh(" nach=", s.leg_after, 8);
        flag(" bios=", s.leg_after >> 16 & 1);
        flag(" os=", s.leg_after >> 24 & 1);
        serial::puts(" ms=");
        serial::dec(s.leg_wait);
        serial::puts(" hart=");
        serial::dec(s.leg_forced);
        xh(" ctl=", ctl, 8);
        serial::puts(ok ? " OK" : " GEFALLEN");
        serial::nl();
        if (ok) ++good;
        else ++bad;
    }
    serial::puts("usbleg: gut=");
    serial::dec(good);
    serial::puts(" schlecht=");
    serial::dec(bad);
    serial::nl();
    arch::fill_words(page, 0, 512 / 8);
    s.base = saved[0];
    s.leg_cap = saved[1];
    s.leg_before = saved[2];
    s.leg_after = saved[3];
    s.leg_wait = saved[4];
    s.leg_forced = saved[5];
}

}  // namespace xhci
