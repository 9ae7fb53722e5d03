// The EHCI controller: handover, reset and start, the fixed async and
// periodic schedules, control, bulk and interrupt transfers by polling.
// The boot stage with its keyboard and stick is in ehci_dev.cpp.
#include "kernel/drv/usb/ehci.hpp"

#include "kernel/arch/arch.hpp"
#include "kernel/arch/x86_64/apic.hpp"
#include "kernel/bus/pci.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/time/time.hpp"

namespace ehci {

namespace {

// Operational register offsets, added to st(kd).op, which init sets to the MMIO base plus the byte
// read at offset 0.
constexpr u64 USBCMD = 0x00, USBSTS = 0x04, USBINTR = 0x08, FRINDEX = 0x0C, CTRLDSSEGMENT = 0x10,
              PERIODICLISTBASE = 0x14, ASYNCLISTADDR = 0x18, CONFIGFLAG = 0x40, PORTSC0 = 0x44;
constexpr u64 STS_HALTED = 1 << 12, STS_PERIODIC = 1 << 14, STS_ASYNC = 1 << 15;
constexpr u64 CMD_PERIODIC = 1 << 4, CMD_ASYNC = 1 << 5;
constexpr u64 PS_CONNECT = 1, PS_ENABLED = 4, PS_RESET = 1 << 8, PS_POWER = 1 << 12, PS_OWNER = 1 << 13;
constexpr u64 PS_W1C = 0xFFFFFFD5;  // keeps every bit but the three change bits
constexpr u64 WAIT_READS = 800000;
constexpr u64 QTD_WAIT = 4000000;
constexpr u64 QTD_MIN_MS = 250;
constexpr u64 TERMINATE = 1;
constexpr u64 PID_OUT = 0, PID_IN = 1, PID_SETUP = 2;
constexpr u64 ERROR_BITS = 0x78;  // Halted, Data Buffer Error, Babble, Transaction Error
// There are three QH slots, 96 octets apart: 0 is the fixed head of the async ring, 1 is the async
// QH rewritten for each control or bulk transfer, and 2 is the only periodic QH.
constexpr u64 QH_HEAD = 0, QH_ASYNC = 1, QH_INT = 2;
// qTD slots, 64 octets apart: control transfers use 1 to 3, bulk uses 5 and the interrupt transfer
// uses 8, whose token poll_once reads directly.
constexpr u64 QTD_SETUP = 1, QTD_DATA = 2, QTD_STATUS = 3, QTD_BULK = 5, QTD_INT = 8;

u64 rd32(Kd kd, u64 off) { return arch::dev_read32(st(kd).op + off); }
void wr32(Kd kd, u64 off, u64 v) { arch::dev_write32(st(kd).op + off, trunc<u32>(v)); }
u64 m32(u64 addr) { return arch::dev_read32(addr); }
void w32(u64 addr, u64 v) { arch::dev_write32(addr, trunc<u32>(v)); }
void zero(u64 addr, u64 bytes) {
    for (u64 i = 0; i < bytes; i += 4) w32(addr + i, 0);
}
void spin(u64 n) {
    for (u64 i = 0; i < n; ++i) arch::pause();
}

bool wait_sts(Kd kd, u64 mask, u64 want) {
    for (u64 i = 0; i < WAIT_READS; ++i)
        if ((rd32(kd, USBSTS) & mask) == want) return true;
    return false;
}

// control, bulk and int_arm call this to switch a schedule off before rewriting its QH and qTDs,
// and back on afterwards. Each time it waits for the status bit to follow the command bit.
void schedule(Kd kd, u64 cmd_bit, u64 sts_bit, bool on) {
    u64 c = rd32(kd, USBCMD);
    wr32(kd, USBCMD, on ? c | cmd_bit : c & ~cmd_bit);
    wait_sts(kd, sts_bit, on ? sts_bit : 0);
}

u64 qh_at(Kd kd, u64 i) { return kd + layout::EHCI_QHS + i * 96; }
u64 qtd_at(Kd kd, u64 i) { return kd + layout::EHCI_QTDS + i * 64; }

// Queue head for (address, endpoint, max packet): high speed, toggle from
// the qTDs, Mult 1.
void qh_set(Kd kd, u64 i, u64 link, u64 addr, u64 ep, u64 mps, u64 caps, u64 first) {
    // The 48 zeroed octets include the overlay, so no token from an earlier transfer remains. q+16
    // points the overlay at the first qTD and q+20 ends the alternate link.
    u64 q = qh_at(kd, i);
    zero(q, 48);
    w32(q + 0, link);
    w32(q + 4, (addr & 0x7F) | (ep & 0xF) << 8 | 2 << 12 | 1 << 14 | (mps & 0x7FF) << 16);
    w32(q + 8, 0x40000000 | caps);
    w32(q + 16, first);
    w32(q + 20, TERMINATE);
}

// The token carrying Active (0x80) is written last, after a write barrier, so the controller never
// starts on a half-built qTD. The second buffer pointer is the next 4 KiB page: buf 0x12345678
// gives 0x12346000.
void qtd(Kd kd, u64 i, u64 next, u64 pid, u64 length, u64 toggle, u64 buf) {
    u64 t = qtd_at(kd, i);
    zero(t, 64);
    w32(t + 0, next);
    w32(t + 4, TERMINATE);
    w32(t + 12, buf);
    w32(t + 16, (buf + 4096) & ~0xFFFull);
    arch::barrier_write();
    w32(t + 8, 0x80 | (pid & 3) << 8 | 3 << 10 | (length & 0x7FFF) << 16 | (toggle & 1) << 31);
}

// The schedules point the controller at 32-bit addresses: kdata lies below
// 4 GiB in the identity map.
u64 lo(u64 addr) { return addr & 0xFFFFFFFF; }

u64 find(Kd kd) { return pci::find_class(kd, 0x0C, 0x03, 0x20); }

}  // namespace

State& st(Kd kd) { return *reinterpret_cast<State*>(kd + layout::EHCI_STATE); }
Dev& dev(Kd kd, u64 d) { return reinterpret_cast<Dev*>(kd + layout::EHCI_DEVICES)[d]; }

bool present(Kd kd) { return find(kd) < pci::CAPACITY; }

// EECP comes from HCCPARAMS bits 8 to 15; a value below 0x40 means no extended capability, and a
// capability ID other than 1 is left alone. If the BIOS-owned bit 16 is clear, the controller is
// already free. Otherwise the OS-owned bit 24 is set and up to 200000 reads wait for bit 16 to
// drop. On timeout handed_off stays 0 and init goes on regardless.
void handoff(Kd kd, u64 index) {
    State& s = st(kd);
    u64 b = pci::get(kd, index, pci::F_BDF);
    s.eecp = s.hcc >> 8 & 0xFF;
    s.handed_off = 0;
    if (s.eecp < 0x40) return;
    u64 v = pci::cfg_read32(b, s.eecp);
    if ((v & 0xFF) != 1) return;
    if ((v & 1u << 16) == 0) {
        s.handed_off = 1;
        return;
    }
    pci::cfg_write32(b, s.eecp, v | 1u << 24);
    for (u64 i = 0; i < 200000; ++i) {
        if ((pci::cfg_read32(b, s.eecp) & 1u << 16) == 0) {
            s.handed_off = 1;
            return;
        }
    }
}

// why records the failing step: 1 means no controller, 2 no BAR, 3 mapping returned 0, 4 reset
// never cleared, and 5 the controller never left halt. The order of steps is stop, wait for halt,
// reset, build schedules, run, then enable both schedules.
bool init(Kd kd) {
    State& s = st(kd);
    s.why = 0;
    u64 index = find(kd);
    if (index >= pci::CAPACITY) {
        s.why = 1;
        return false;
    }
    u64 bar = pci::bar(kd, index, 0) & ~0xFull;
    if (bar == 0) {
        s.why = 2;
        return false;
    }
    s.bdf = pci::get(kd, index, pci::F_BDF);
    pci::enable_master(s.bdf);
    u64 base = apic::map_device(kd, bar);
    if (base == 0) {
        s.why = 3;
        return false;
    }
    s.base = base;
    s.caplen = arch::dev_read8(base);
    s.op = base + s.caplen;
    s.ports = arch::dev_read32(base + 4) & 0xF;
    s.hcc = arch::dev_read32(base + 8);
    s.next_addr = 1;
    s.tag = 1;
    handoff(kd, index);
    wr32(kd, USBCMD, rd32(kd, USBCMD) & ~1ull);
    wait_sts(kd, STS_HALTED, STS_HALTED);
    wr32(kd, USBCMD, 2);
    bool reset = false;
    for (u64 i = 0; i < WAIT_READS && !reset; ++i) reset = (rd32(kd, USBCMD) & 2) == 0;
    if (!reset) {
        s.why = 4;
        return false;
    }
    zero(kd + layout::EHCI_FRAMES, 4096);
    zero(qh_at(kd, 0), 3 * 96);
    zero(qtd_at(kd, 0), 16 * 64);
    zero(kd + layout::EHCI_DEVICES, DEVS * sizeof(Dev));
    u64 q0 = qh_at(kd, QH_HEAD), q1 = qh_at(kd, QH_ASYNC), q2 = qh_at(kd, QH_INT);
    // The async ring is q0 and q1 linked to each other, with | 2 marking a QH link. q0 carries the
    // head-of-list bit (1 << 15) and is never given qTDs, so the ring stays intact while q1 is
    // rewritten.
    w32(q0 + 0, lo(q1) | 2);
    w32(q0 + 4, 2 << 12 | 1 << 15);
    w32(q0 + 8, 0x40000000);
    w32(q0 + 16, TERMINATE);
    w32(q0 + 20, TERMINATE);
    w32(q1 + 0, lo(q0) | 2);
    w32(q1 + 16, TERMINATE);
    w32(q1 + 20, TERMINATE);
    w32(q2 + 0, TERMINATE);
    w32(q2 + 16, TERMINATE);
    w32(q2 + 20, TERMINATE);
    for (u64 i = 0; i < 1024; ++i) w32(kd + layout::EHCI_FRAMES + 4 * i, lo(q2) | 2);
    wr32(kd, USBINTR, 0);
    wr32(kd, CTRLDSSEGMENT, 0);
    wr32(kd, PERIODICLISTBASE, lo(kd + layout::EHCI_FRAMES));
    wr32(kd, ASYNCLISTADDR, lo(q0));
    wr32(kd, FRINDEX, 0);
    wr32(kd, USBCMD, 0x00080001);
    if (!wait_sts(kd, STS_HALTED, 0)) {
        s.why = 5;
        return false;
    }
    // The schedules are enabled only once the controller runs. Setting CONFIGFLAG to 1 routes the
    // ports to this controller rather than to the companion.
    wr32(kd, USBCMD, rd32(kd, USBCMD) | CMD_PERIODIC | CMD_ASYNC);
    wr32(kd, CONFIGFLAG, 1);
    s.ready = 1;
    return true;
}

// Success means the qTD's Active bit cleared with no error bit set. The wait fails early when the
// async QH's overlay token shows Halted (0x40 at q+24), or after QTD_WAIT reads plus, with a known
// clock, QTD_MIN_MS; at khz = 2000000 that is 500000000 TSC ticks.
bool await_qtd(Kd kd, u64 i) {
    State& s = st(kd);
    u64 t = qtd_at(kd, i) + 8, q = qh_at(kd, QH_ASYNC) + 24;
    // The count alone is no time: a controller model starved of host time
    // (an emulator under load) needs longer than 4,000,000 reads, so with a
    // measured clock the wait also lasts at least QTD_MIN_MS.
    u64 start = time_::tsc(), khz = time_::khz(kd);
    for (u64 n = 0;; ++n) {
        u64 tok = m32(t);
        if ((tok & 0x80) == 0) {
            if ((tok & ERROR_BITS) != 0) break;
            return true;
        }
        if ((m32(q) & 0x40) != 0) break;
        if (n >= QTD_WAIT && (khz == 0 || wrap_sub(time_::tsc(), start) >= khz * QTD_MIN_MS)) break;
    }
    ++s.errors;
    return false;
}

// The 8-byte setup packet packs type, request, value, index and length. The qTDs are built back to
// front so each link target already exists. With no data, the status stage sits in the DATA slot
// as a zero-length IN with toggle 1; otherwise the status stage runs opposite to the data. last is
// the qTD whose completion ends the transfer.
bool control(Kd kd, u64 addr, u64 mps, u64 type, u64 req, u64 value, u64 index, u64 length, u64 buf, bool dir_in) {
    u64 setup = kd + layout::EHCI_SETUP;
    w32(setup, (type & 0xFF) | (req & 0xFF) << 8 | (value & 0xFFFF) << 16);
    w32(setup + 4, (index & 0xFFFF) | (length & 0xFFFF) << 16);
    schedule(kd, CMD_ASYNC, STS_ASYNC, false);
    u64 last = QTD_STATUS;
    if (length == 0) {
        last = QTD_DATA;
        qtd(kd, QTD_DATA, TERMINATE, PID_IN, 0, 1, 0);
        qtd(kd, QTD_SETUP, lo(qtd_at(kd, QTD_DATA)), PID_SETUP, 8, 0, lo(setup));
    } else {
        qtd(kd, QTD_STATUS, TERMINATE, dir_in ? PID_OUT : PID_IN, 0, 1, 0);
        qtd(kd, QTD_DATA, lo(qtd_at(kd, QTD_STATUS)), dir_in ? PID_IN : PID_OUT, length, 1, lo(buf));
        qtd(kd, QTD_SETUP, lo(qtd_at(kd, QTD_DATA)), PID_SETUP, 8, 0, lo(setup));
    }
    qh_set(kd, QH_ASYNC, lo(qh_at(kd, QH_HEAD)) | 2, addr, 0, mps, 0, lo(qtd_at(kd, QTD_SETUP)));
    schedule(kd, CMD_ASYNC, STS_ASYNC, true);
    ++st(kd).ctrl_xfers;
    return await_qtd(kd, last);
}

// Returns the bytes moved, which is length minus the count left in the token: 512 requested with
// 499 left gives 13. Returns FAILED when await_qtd fails. The caller keeps track of the toggle.
u64 bulk(Kd kd, u64 addr, u64 ep, u64 mps, u64 length, u64 buf, bool dir_in, u64 toggle) {
    schedule(kd, CMD_ASYNC, STS_ASYNC, false);
    qtd(kd, QTD_BULK, TERMINATE, dir_in ? PID_IN : PID_OUT, length, toggle, lo(buf));
    qh_set(kd, QH_ASYNC, lo(qh_at(kd, QH_HEAD)) | 2, addr, ep, mps, 0, lo(qtd_at(kd, QTD_BULK)));
    schedule(kd, CMD_ASYNC, STS_ASYNC, true);
    if (!await_qtd(kd, QTD_BULK)) return FAILED;
    u64 left = m32(qtd_at(kd, QTD_BULK) + 8) >> 16 & 0x7FFF;
    return left > length ? 0 : length - left;
}

// Each packet flips the toggle, and a zero-length transfer counts as one packet. For example, 31
// bytes at mps 512 flip it once, and 1024 bytes at mps 512 flip it twice, back to the start.
u64 toggle_after(u64 length, u64 mps, u64 toggle) {
    if (mps == 0) return toggle;
    u64 packets = length == 0 ? 1 : (length + mps - 1) / mps;
    return (toggle + packets) % 2;
}

// Uses the periodic QH with an S-mask of 0x01, so the transfer is tried in microframe 0 of every
// frame. The report lands in EHCI_REPORT, where kbd_report reads it.
void int_arm(Kd kd, u64 addr, u64 ep, u64 mps, u64 length, u64 toggle) {
    schedule(kd, CMD_PERIODIC, STS_PERIODIC, false);
    qtd(kd, QTD_INT, TERMINATE, PID_IN, length, toggle, lo(kd + layout::EHCI_REPORT));
    qh_set(kd, QH_INT, TERMINATE, addr, ep, mps, 0x01, lo(qtd_at(kd, QTD_INT)));
    schedule(kd, CMD_PERIODIC, STS_PERIODIC, true);
}

u64 portsc(Kd kd, u64 p) { return rd32(kd, PORTSC0 + 4 * p); }
void portsc_set(Kd kd, u64 p, u64 v) { wr32(kd, PORTSC0 + 4 * p, v & PS_W1C); }
void portsc_ack(Kd kd, u64 p, u64 bits) { wr32(kd, PORTSC0 + 4 * p, (portsc(kd, p) & PS_W1C) | bits); }

// Returns 0 when nothing is connected, 2 for a port that is enabled and owned by this controller,
// and 1 for any other connected port.
u64 port_speed(Kd kd, u64 p) {
    u64 v = portsc(kd, p);
    if ((v & PS_CONNECT) == 0) return 0;
    return (v & PS_ENABLED) != 0 && (v & PS_OWNER) == 0 ? 2 : 1;
}

// Powers the port if needed, clears the connect-change bit, holds reset for a counted spin, then
// waits for the hardware to end the reset. A device still not enabled after reset is not high
// speed, so the port is handed to the companion through PS_OWNER and the call fails.
bool port_reset(Kd kd, u64 p) {
    if ((portsc(kd, p) & PS_POWER) == 0) {
        portsc_set(kd, p, portsc(kd, p) | PS_POWER);
        spin(800000);
    }
    if ((portsc(kd, p) & PS_CONNECT) == 0) return false;
    portsc_ack(kd, p, 2);
    portsc_set(kd, p, (portsc(kd, p) & ~PS_ENABLED) | PS_RESET);
    spin(1600000);
    portsc_set(kd, p, portsc(kd, p) & ~PS_RESET);
    for (u64 i = 0; i < 3200000 && (portsc(kd, p) & PS_RESET) != 0; ++i) {
    }
    spin(800000);
    if ((portsc(kd, p) & PS_ENABLED) != 0) return true;
    portsc_set(kd, p, portsc(kd, p) | PS_OWNER);
    return false;
}

}  // namespace ehci
