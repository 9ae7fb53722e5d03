// xHCI bring-up, rings, commands, events and transfers. Root ports and the
// serial reports are in xhci_port.cpp.
#include "kernel/drv/usb/xhci.hpp"

#include "kernel/arch/arch.hpp"
#include "kernel/arch/x86_64/apic.hpp"
#include "kernel/bus/pci.hpp"
#include "kernel/bus/pciirq.hpp"
#include "kernel/klog.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/sync/atomic.hpp"
#include "kernel/time/time.hpp"

namespace xhci {

namespace {

// Capability, operational and runtime registers.
constexpr u64 HCSPARAMS1 = 0x04, HCSPARAMS2 = 0x08, HCCPARAMS1 = 0x10, DBOFF = 0x14, RTSOFF = 0x18;
// Operational registers, at offsets from s.op (base plus CAPLENGTH).
constexpr u64 USBCMD = 0x00, USBSTS = 0x04, CRCR = 0x18, DCBAAP = 0x30, CONFIG = 0x38;
// Interrupter 0's registers, at offsets from s.rt.
constexpr u64 IMAN = 0x20, IMOD = 0x24, ERSTSZ = 0x28, ERSTBA = 0x30, ERDP = 0x38;
// USBSTS bits: halted, event interrupt (write 1 to clear) and controller not ready.
constexpr u64 STS_HALTED = 1, STS_EINT = 0x8, STS_CNR = 0x800;
constexpr u64 LINK = 0x1802;  // Link TRB with Toggle Cycle
// TRB type values, compared with bits 10..15 of an event's control dword.
constexpr u64 T_TRANSFER = 32, T_COMMAND = 33;
// A count of register reads, not a time, so how long it lasts depends on the machine.
constexpr u64 HALT_POLLS = 2000000;

// kd is an address: every ring, context and table sits at a fixed offset from it.
u64 area(Kd kd, u64 off) { return kd + off; }

u64 rd32(u64 base, u64 off) { return arch::dev_read32(base + off); }
void wr32(u64 base, u64 off, u64 v) { arch::dev_write32(base + off, trunc<u32>(v)); }
// The low dword is written first, then the high one, as two separate 32-bit writes.
void wr64(u64 base, u64 off, u64 v) {
    wr32(base, off, v & 0xFFFFFFFF);
    wr32(base, off + 4, v >> 32);
}

// Clears whole 8-byte words only; a byte count that is not a multiple of 8 leaves its tail.
void zero(u64 addr, u64 bytes) { arch::fill_words(addr, 0, bytes / 8); }

// A short packet counts as success, so a device that sends less than was asked for does not fail
// the transfer.
bool good_code(u64 code) { return code == CC_SUCCESS || code == CC_SHORT; }

// Each ring takes RING_TRBS*16 = 256 bytes, so ring 3 starts at XHCI_RINGS + 768.
u64 ring_of(Kd kd, u64 i) { return area(kd, layout::XHCI_RINGS) + i * RING_TRBS * 16; }

// The zeroed TRBs all carry cycle bit 0 while the producer cycle restarts at 1, so none of them
// looks valid to the controller. seq, code and residue are kept.
void empty_ring(Kd kd, u64 i) {
    zero(ring_of(kd, i), RING_TRBS * 16);
    ep(kd, i).enq = 0;
    ep(kd, i).cycle = 1;
}

// Returns as soon as the masked USBSTS equals want. halt passes HCHalted=1 and the start of the
// controller passes 0.
bool poll_sts(Kd kd, u64 mask, u64 want) {
    for (u64 i = 0; i < HALT_POLLS; ++i)
        if ((rd32(st(kd).op, USBSTS) & mask) == want) return true;
    return false;
}

// Reads dwords 2 and 3 of an event: the completion code is in status bits 24..31 and the slot in
// control bits 24..31. For transfer events the endpoint id is in bits 16..20 and the residue in
// the low 24 bits. Event types other than command and transfer only bump the event counter.
void handle_event(Kd kd, u64 t) {
    State& s = st(kd);
    ++s.events;
    u64 status = arch::dev_read32(t + 8), control = arch::dev_read32(t + 12);
    u64 type = control >> 10 & 0x3F;
    if (type == T_COMMAND) {
        s.last_code = status >> 24;
        s.last_slot = control >> 24;
        ++s.cmd_done;
    } else if (type == T_TRANSFER) {
        u64 code = status >> 24;
        if (!good_code(code)) ++s.errors;
        // A transfer event for a slot/endpoint without a record is dropped after counting its
        // error; bumping seq is what wait_ep and command watch.
        u64 i = ep_find(kd, control >> 24, control >> 16 & 0x1F);
        if (i < EPS) {
            ep(kd, i).code = code;
            ep(kd, i).residue = status & 0xFFFFFF;
            ++ep(kd, i).seq;
        }
    }
}

// Consumes events while their cycle bit equals ev_cycle, at most EVENT_TRBS per call. When ev_deq
// wraps from 255 to 0, the expected cycle flips, so entries left from the previous lap stop
// matching.
u64 walk(Kd kd) {
    State& s = st(kd);
    if (s.running == 0) return 0;
    u64 ring = area(kd, layout::XHCI_EVENT_RING);
    u64 n = 0;
    while (n < EVENT_TRBS) {
        u64 t = ring + s.ev_deq * 16;
        if ((arch::dev_read32(t + 12) & 1) != s.ev_cycle) break;
        handle_event(kd, t);
        ++n;
        if (++s.ev_deq == EVENT_TRBS) {
            s.ev_deq = 0;
            s.ev_cycle ^= 1;
        }
    }
    // Written even when no event was taken. Bit 3 (0x8) is Event Handler Busy, which is cleared by
    // writing 1.
    wr64(s.rt, ERDP, (ring + s.ev_deq * 16) | 0x8);
    return n;
}

// Bytes moved of a completion: requested minus residue, never negative.
i64 moved(u64 requested, u64 residue) {
    // With 512 requested, residue 12 gives 500, and residue 600 gives 0.
    return residue > requested ? 0 : static_cast<i64>(requested - residue);
}

}  // namespace

// No bounds check here; callers keep i below EPS.
State& st(Kd kd) { return *reinterpret_cast<State*>(kd + layout::XHCI_STATE); }
Ep& ep(Kd kd, u64 i) { return reinterpret_cast<Ep*>(kd + layout::XHCI_EPS)[i]; }

// ---- controllers on the bus ----

bool is_hc(Kd kd, u64 i) {
    // PCI class 0x0C (serial bus), subclass 0x03 (USB), programming interface 0x30 (xHCI).
    return pci::get(kd, i, pci::F_CLASS) == 0x0C && pci::get(kd, i, pci::F_SUBCLASS) == 0x03 &&
           pci::get(kd, i, pci::F_PROG_IF) == 0x30;
}

u64 count_hc(Kd kd) {
    u64 n = 0;
    // The scan stops at pci::CAPACITY even if the bus reports more functions.
    for (u64 i = 0; i < pci::count(kd) && i < pci::CAPACITY; ++i)
        if (is_hc(kd, i)) ++n;
    return n;
}

bool present(Kd kd) { return count_hc(kd) != 0; }

// Returns the PCI table index of the n-th xHCI function, counting from 0, or pci::CAPACITY when
// there are fewer.
u64 nth_hc(Kd kd, u64 n) {
    u64 seen = 0;
    for (u64 i = 0; i < pci::count(kd) && i < pci::CAPACITY; ++i) {
        if (!is_hc(kd, i)) continue;
        if (seen == n) return i;
        ++seen;
    }
    return pci::CAPACITY;
}

// ---- bring-up ----

u64 max_slot(Kd kd) {
    // The number of device contexts that fit the single 4096-byte XHCI_DEV_CTX page, capped at 4.
    // With ctx_size 32 that is 4096/1024 = 4; with 64 it is 4096/2048 = 2. Needs ctx_size set by
    // init_at.
    u64 n = 4096 / dctx_bytes(kd);
    if (n == 0) n = 1;
    return n > 4 ? 4 : n;
}

// 32 contexts per device (slot plus 31 endpoints), each ctx_size bytes.
u64 dctx_bytes(Kd kd) { return 32 * st(kd).ctx_size; }

void udelay(Kd kd, u64 us) {
    u64 hz = apic::tsc_hz(kd);
    if (hz == 0) {
        // Without a known TSC rate this spins an uncalibrated 200 pauses per microsecond.
        for (u64 i = 0; i < us * 200; ++i) arch::pause();
        return;
    }
    // Ticks per microsecond are truncated first: at 2.5 GHz that is 2500 per µs. A rate below 1
    // MHz gives 0 and no wait at all.
    u64 want = hz / 1000000 * us;
    u64 t0 = time_::tsc();
    while (time_::tsc() - t0 < want) arch::pause();
}

// HCCPARAMS1 bits 16..31 hold the first extended capability's offset in dwords; times 4 gives
// bytes from base, and 0 means none.
u64 xecp_first(u64 base) { return (rd32(base, HCCPARAMS1) >> 16) * 4; }

u64 xecp_find(u64 base, u64 id) {
    u64 off = xecp_first(base);
    // Each capability keeps its id in bits 0..7 and the dword offset to the next one in bits
    // 8..15. The 64-hop cap ends a chain that loops.
    for (u64 n = 0; off != 0 && n < 64; ++n) {
        u64 v = rd32(base, off);
        if ((v & 0xFF) == id) return off;
        u64 next = v >> 8 & 0xFF;
        if (next == 0) return 0;
        off += next * 4;
    }
    return 0;
}

// Finds the legacy-support capability (id 1), sets the OS-owned bit 24 and waits up to 1000 ms for
// the BIOS-owned bit 16 to drop. If it is still set, bit 16 is cleared by hand. Wait count,
// before/after words and the forced flag are kept for leg_line and legtest. Returns true when
// there is no capability or bit 16 ends clear; init_at ignores the result.
bool handover(Kd kd) {
    State& s = st(kd);
    u64 cap = xecp_find(s.base, 1);
    s.leg_cap = cap;
    s.leg_wait = 0;
    s.leg_forced = 0;
    if (cap == 0) {
        s.leg_before = s.leg_after = 0;
        return true;
    }
    u64 v = rd32(s.base, cap);
    s.leg_before = v;
    wr32(s.base, cap, v | 1u << 24);
    u64 waited = 0;
    for (u64 i = 0; i < 1000; ++i) {
        if ((rd32(s.base, cap) & 1u << 16) == 0) break;
        udelay(kd, 1000);
        ++waited;
    }
    s.leg_wait = waited;
    if ((rd32(s.base, cap) & 1u << 16) != 0) {
        wr32(s.base, cap, (rd32(s.base, cap) & ~(1ull << 16)) | 1u << 24);
        s.leg_forced = 1;
    }
    s.leg_after = rd32(s.base, cap);
    // Keeps control/status bits 1..3, 5..12 and 17..19, zeroes the rest, and writes ones to bits
    // 29..31. legtest checks that bits 13..15 end up zero.
    wr32(s.base, cap + 4, (rd32(s.base, cap + 4) & 0xE1FEE) | 0xE0000000);
    return (rd32(s.base, cap) & 1u << 16) == 0;
}

bool halt(Kd kd) {
    // Clears only the run bit (bit 0) and keeps the other USBCMD bits.
    wr32(st(kd).op, USBCMD, rd32(st(kd).op, USBCMD) & ~1ull);
    return poll_sts(kd, STS_HALTED, STS_HALTED);
}

// Must follow halt. Writing 0x2 sets the reset bit and clears every other command bit. Success
// needs the reset bit to self-clear and CNR to drop.
bool reset(Kd kd) {
    u64 op = st(kd).op;
    wr32(op, USBCMD, 0x2);
    for (u64 i = 0; i < HALT_POLLS; ++i)
        if ((rd32(op, USBCMD) & 0x2) == 0 && (rd32(op, USBSTS) & STS_CNR) == 0) return true;
    return false;
}

bool scratchpad(Kd kd) {
    u64 p2 = rd32(st(kd).base, HCSPARAMS2);
    // The scratchpad count is split: bits 21..25 are the high five bits and 27..31 the low five. A
    // high part of 1 with a low part of 2 gives 34 pages.
    u64 n = (p2 >> 21 & 0x1F) << 5 | (p2 >> 27 & 0x1F);
    u64 dcbaa = area(kd, layout::XHCI_DCBAA), arr = area(kd, layout::XHCI_SCRATCH);
    if (n == 0) {
        arch::dev_write64(dcbaa, 0);
        return true;
    }
    // The pointer array is one 4096-byte page, room for 512 eight-byte entries.
    if (n > 512) return false;
    zero(arr, 4096);
    for (u64 i = 0; i < n; ++i) {
        u64 f = mem::frame_alloc(kd);
        if (f == 0) return false;
        zero(f, 4096);
        arch::dev_write64(arr + i * 8, f);
    }
    // DCBAA entry 0 points at the scratchpad array; dcbaa_set never touches entry 0.
    arch::dev_write64(dcbaa, arr);
    return true;
}

u64 init_at(Kd kd, u64 unit, u64 irq_on) {
    State& s = st(kd);
    // Kept at 0 until the controller runs, so walk, irq and teardown ignore a half-built
    // controller.
    s.running = 0;
    s.unit = unit;
    s.halted = s.reset_done = 0;
    u64 index = nth_hc(kd, unit);
    if (index >= pci::CAPACITY) {
        klog::sayn(kd, 0, "xhci", "kein xHCI-Regler an Einheit ", unit);
        return 0;
    }
    u64 bar0 = pci::bar(kd, index, 0);
    if (bar0 == 0 || pci::bar_is_io(kd, index, 0)) {
        klog::sayh(kd, 3, "xhci", "BAR0 unbrauchbar, phys ", bar0);
        return 0;
    }
    klog::sayh(kd, 1, "xhci", "Regler gefunden, BAR0 ", bar0);
    u64 base = apic::map_device(kd, bar0);
    if (base == 0) return 0;
    s.base = base;
    s.bar0 = bar0;
    s.bdf = pci::get(kd, index, pci::F_BDF);
    u64 cap0 = rd32(base, 0);
    u64 caplen = cap0 & 0xFF;
    s.hciversion = cap0 >> 16;
    // A length of 0 or 0xFF cannot place the operational registers, so bring-up stops.
    if (caplen == 0 || caplen == 0xFF) return 0;
    u64 p1 = rd32(base, HCSPARAMS1), c1 = rd32(base, HCCPARAMS1);
    s.op = base + caplen;
    // The low 5 bits of RTSOFF and the low 2 bits of DBOFF are masked off before use as offsets.
    s.rt = base + (rd32(base, RTSOFF) & ~0x1Full);
    s.db = base + (rd32(base, DBOFF) & ~0x3ull);
    s.max_slots = p1 & 0xFF;
    s.ports = p1 >> 24;
    // HCCPARAMS1 bit 2 selects 64-byte contexts.
    s.ctx_size = (c1 & 4) != 0 ? 64 : 32;
    if (s.max_slots == 0 || s.ports == 0) return 0;
    // Bus mastering is enabled before the controller is given any memory to read or write.
    pci::enable_master(s.bdf);
    handover(kd);
    if (!halt(kd)) return 0;
    s.halted = 1;
    if (!reset(kd)) return 0;
    s.reset_done = 1;
    u64 en = max_slot(kd);
    // Enables no more slots than the device-context page holds, so slot_enable can reject any slot
    // above max_slot.
    wr32(s.op, CONFIG, en < s.max_slots ? en : s.max_slots);

    // All of this is cleared after the reset. DCBAA has 128 entries, matching dcbaa_set's range of
    // 1..127.
    zero(area(kd, layout::XHCI_DCBAA), 128 * 8);
    zero(area(kd, layout::XHCI_CMD_RING), CMD_TRBS * 16);
    zero(area(kd, layout::XHCI_EVENT_RING), EVENT_TRBS * 16);
    zero(area(kd, layout::XHCI_INPUT_CTX), 4096);
    zero(area(kd, layout::XHCI_DEV_CTX), 4096);
    zero(area(kd, layout::XHCI_RINGS), EPS * RING_TRBS * 16);
    zero(area(kd, layout::XHCI_EPS), EPS * sizeof(Ep));
    s.eps = 0;
    s.cmd_enq = 0;
    s.cmd_cycle = 1;
    s.ev_deq = 0;
    s.ev_cycle = 1;
    s.cmd_done = s.events = s.irqs = s.cmds = s.errors = 0;
    s.walking = 0;
    // Must come after the DCBAA is zeroed, since it writes entry 0.
    if (!scratchpad(kd)) return 0;

    wr64(s.op, DCBAAP, area(kd, layout::XHCI_DCBAA));
    // Bit 0 is the ring cycle state, 1 to match cmd_cycle.
    wr64(s.op, CRCR, area(kd, layout::XHCI_CMD_RING) | 1);
    u64 erst = area(kd, layout::XHCI_ERST), ev = area(kd, layout::XHCI_EVENT_RING);
    // A one-entry segment table: ring address, EVENT_TRBS entries, and a reserved dword.
    arch::dev_write64(erst, ev);
    arch::dev_write32(erst + 8, EVENT_TRBS);
    arch::dev_write32(erst + 12, 0);
    // Size and dequeue pointer are written before ERSTBA, because writing ERSTBA makes the
    // controller take up the table.
    wr32(s.rt, ERSTSZ, 1);
    wr64(s.rt, ERDP, ev | 0x8);
    wr64(s.rt, ERSTBA, erst);
    wr32(s.rt, IMOD, 4000);

    // A failed MSI-X setup aborts bring-up; a failed MSI setup falls back to INTx.
    if (pci::get(kd, index, pci::F_MSIX) != 0) {
        if (!pciirq::msix_arm(kd, index, VECTOR, irq_on)) return 0;
        s.irq_kind = IRQ_MSIX;
    } else if (pci::get(kd, index, pci::F_MSI) != 0 && pciirq::msi_arm(kd, index, VECTOR, irq_on)) {
        s.irq_kind = IRQ_MSI;
    } else {
        pciirq::intx_arm(kd, index, VECTOR, irq_on);
        s.irq_kind = IRQ_INTX;
    }
    // Bit 0 clears any pending interrupt (write 1 to clear); bit 1, interrupt enable, is set only
    // when irq_on.
    wr32(s.rt, IMAN, 0x1 | (irq_on != 0 ? 0x2 : 0));
    // Sets USBCMD bits 0, 2 and 3: run, interrupter enable and host system error enable.
    wr32(s.op, USBCMD, 0x0D);
    if (!poll_sts(kd, STS_HALTED, 0)) return 0;
    s.running = 1;
    // 1 on success. Every failure returns 0 and may leave structures partly set.
    return 1;
}

void teardown(Kd kd) {
    // Safe to call twice; running is cleared before the halt, so irq and drain stop walking.
    if (st(kd).running == 0) return;
    st(kd).running = 0;
    halt(kd);
}

// ---- getters ----

bool ready(Kd kd) { return st(kd).running != 0; }
u64 slots(Kd kd) { return st(kd).max_slots; }
u64 ports(Kd kd) { return st(kd).ports; }
u64 ctx_size(Kd kd) { return st(kd).ctx_size; }
u64 bdf(Kd kd) { return st(kd).bdf; }
u64 irqs(Kd kd) { return st(kd).irqs; }
u64 events(Kd kd) { return st(kd).events; }
u64 cmds(Kd kd) { return st(kd).cmds; }
u64 errors(Kd kd) { return st(kd).errors; }
// Reads the register only while running and returns 0 otherwise.
u64 usbsts(Kd kd) { return ready(kd) ? rd32(st(kd).op, USBSTS) : 0; }
u64 iman(Kd kd) { return ready(kd) ? rd32(st(kd).rt, IMAN) : 0; }
u64 bar_pde(Kd kd) { return apic::pde_at(kd, st(kd).base); }

// ---- rings, commands, events ----

void trb(u64 addr, u64 param, u64 status, u64 control) {
    arch::dev_write32(addr + 0, trunc<u32>(param));
    arch::dev_write32(addr + 4, trunc<u32>(param >> 32));
    arch::dev_write32(addr + 8, trunc<u32>(status));
    arch::barrier_write();
    arch::dev_write32(addr + 12, trunc<u32>(control));
}

// Returns the address of the written TRB. When enq reaches 15, a Link TRB with the current cycle
// and toggle flag goes into the last slot, pointing back to the start, and the cycle flips: 15
// usable TRBs per lap.
u64 ring_push(Kd kd, u64 i, u64 param, u64 status, u64 control) {
    Ep& e = ep(kd, i);
    u64 ring = ring_of(kd, i);
    u64 at = ring + e.enq * 16;
    trb(at, param, status, control | e.cycle);
    if (++e.enq == RING_TRBS - 1) {
        trb(ring + (RING_TRBS - 1) * 16, ring, 0, e.cycle | LINK);
        e.enq = 0;
        e.cycle ^= 1;
    }
    return at;
}

void doorbell(Kd kd, u64 slot, u64 target) {
    // The barrier makes the TRB writes visible before the doorbell. Doorbell 0 belongs to the
    // controller's command ring.
    arch::barrier();
    wr32(st(kd).db, 4 * (slot & 0xFF), target & 0xFF);
}

u64 command(Kd kd, u64 param, u64 status, u64 control) {
    State& s = st(kd);
    // Snapshots cmd_done, then polls drain until it grows by one and returns that completion's
    // code. Drain does nothing before running, so a command issued then ends as NO_COMPLETION.
    u64 c = s.cmd_done;
    u64 ring = area(kd, layout::XHCI_CMD_RING);
    trb(ring + s.cmd_enq * 16, param, status, control | s.cmd_cycle);
    if (++s.cmd_enq == CMD_TRBS - 1) {
        trb(ring + (CMD_TRBS - 1) * 16, ring, 0, s.cmd_cycle | LINK);
        s.cmd_enq = 0;
        s.cmd_cycle ^= 1;
    }
    ++s.cmds;
    doorbell(kd, 0, 0);
    // After POLLS drains with no completion, it counts an error and returns NO_COMPLETION (0xFF).
    for (u64 i = 0; i < POLLS; ++i) {
        drain(kd);
        if (s.cmd_done >= c + 1) return s.last_code;
    }
    ++s.errors;
    return NO_COMPLETION;
}

u64 ep_find(Kd kd, u64 slot, u64 dci) {
    u64 n = st(kd).eps;
    for (u64 i = 0; i < n && i < EPS; ++i)
        if (ep(kd, i).slot == slot && ep(kd, i).dci == dci && slot != 0) return i;
    return EPS;
}

// An existing record keeps its index and seq and only has its ring emptied. New records are only
// appended, and forgotten ones stay counted in eps, so at most EPS distinct pairs can be opened
// between init_at calls.
u64 ep_open(Kd kd, u64 slot, u64 dci) {
    u64 i = ep_find(kd, slot, dci);
    if (i < EPS) {
        empty_ring(kd, i);
        return i;
    }
    State& s = st(kd);
    if (s.eps >= EPS) return EPS;
    i = s.eps;
    Ep& e = ep(kd, i);
    e.slot = slot;
    e.dci = dci;
    e.ring = ring_of(kd, i);
    e.seq = e.code = e.residue = 0;
    ++s.eps;
    empty_ring(kd, i);
    return i;
}

void ep_reset_ring(Kd kd, u64 i) {
    if (i < EPS) empty_ring(kd, i);
}

void forget_slot(Kd kd, u64 slot) {
    // Zeroing slot hides the record from ep_find; seq restarts at 0.
    for (u64 i = 0; i < st(kd).eps && i < EPS; ++i) {
        if (ep(kd, i).slot != slot) continue;
        ep(kd, i).slot = 0;
        ep(kd, i).dci = 0;
        ep(kd, i).seq = 0;
    }
}

// Out-of-range indices read as 0.
u64 ep_ring(Kd kd, u64 i) { return i < EPS ? ep(kd, i).ring : 0; }
u64 ep_seq(Kd kd, u64 i) { return i < EPS ? ep(kd, i).seq : 0; }
u64 ep_code(Kd kd, u64 i) { return i < EPS ? ep(kd, i).code : 0; }

// Interrupts are off for the walk on this CPU; another CPU (the USB
// interrupt beside a block request) must not walk the same ring at once,
// or an event would be counted twice and a transfer taken as finished
// before it was. The loser returns at once: every waiter polls again.
u64 drain(Kd kd) {
    u64 flags = arch::irq_save();
    u64 lock = reinterpret_cast<u64>(&st(kd).walking);
    u64 n = 0;
    // cas returns the old value, so 0 means this CPU took the walk.
    if (atomic::cas(lock, 0, 1) == 0) {
        n = walk(kd);
        atomic::store(lock, 0);
    }
    arch::irq_restore(flags);
    return n;
}

void irq(Kd kd) {
    // Counted even while not running. USBSTS EINT and IMAN's pending bit are both cleared by
    // writing 1, and the OR keeps IMAN's enable bit.
    State& s = st(kd);
    ++s.irqs;
    if (s.running == 0) return;
    wr32(s.op, USBSTS, STS_EINT);
    wr32(s.rt, IMAN, rd32(s.rt, IMAN) | 1);
    drain(kd);
}

u64 slot_enable(Kd kd) {
    // Control 0x2400 is TRB type 9 (0x2400 >> 10). Returns 0 on failure or when the slot lies
    // outside the device-context page's room.
    u64 code = command(kd, 0, 0, 0x2400);
    u64 slot = st(kd).last_slot;
    if (code != CC_SUCCESS || slot < 1 || slot > max_slot(kd)) return 0;
    return slot;
}

// Returns the raw completion code, as do the commands below.
u64 slot_disable(Kd kd, u64 slot) { return command(kd, 0, 0, (slot & 0xFF) << 24 | 0x2800); }

u64 address_device(Kd kd, u64 slot, bool bsr) {
    // The input context goes in the parameter; bit 9 of control asks for address without the
    // SET_ADDRESS request.
    return command(kd, in_control(kd), 0, (slot & 0xFF) << 24 | 0x2C00 | (bsr ? 0x200 : 0));
}

u64 configure_endpoint(Kd kd, u64 slot) { return command(kd, in_control(kd), 0, (slot & 0xFF) << 24 | 0x3000); }
u64 evaluate_context(Kd kd, u64 slot) { return command(kd, in_control(kd), 0, (slot & 0xFF) << 24 | 0x3400); }

u64 reset_endpoint(Kd kd, u64 slot, u64 dci) {
    return command(kd, 0, 0, (slot & 0xFF) << 24 | (dci & 0x1F) << 16 | 0x3800);
}

// The ring is emptied first, then the controller is pointed at its start with dequeue cycle 1,
// matching the fresh producer cycle.
u64 set_dequeue(Kd kd, u64 slot, u64 dci, u64 i) {
    ep_reset_ring(kd, i);
    return command(kd, ep_ring(kd, i) | 1, 0, (slot & 0xFF) << 24 | (dci & 0x1F) << 16 | 0x4000);
}

u64 in_control(Kd kd) { return area(kd, layout::XHCI_INPUT_CTX); }
u64 in_slot(Kd kd) { return in_control(kd) + ctx_size(kd); }
// Input control context at 0, slot at 1*ctx, endpoint dci at (dci+1)*ctx. With ctx 32, dci 1 lies
// at in_control + 64.
u64 in_ep(Kd kd, u64 dci) { return in_control(kd) + (dci + 1) * ctx_size(kd); }
// Slots are 1-based: slot 1 sits at offset 0.
u64 devctx(Kd kd, u64 slot) { return area(kd, layout::XHCI_DEV_CTX) + (slot - 1) * dctx_bytes(kd); }

void dcbaa_set(Kd kd, u64 slot, u64 addr) {
    if (slot >= 1 && slot <= 127) arch::dev_write64(area(kd, layout::XHCI_DCBAA) + slot * 8, addr);
}

u64 dev_ctx(Kd kd, u64 slot) {
    return slot >= 1 && slot <= 127 ? arch::dev_read64(area(kd, layout::XHCI_DCBAA) + slot * 8) : 0;
}

// Reads the controller's device context from DCBAA. The endpoint state is bits 0..2 of the context
// at dci*ctx_size, and it is 0 when the slot has none.
u64 ep_state(Kd kd, u64 slot, u64 dci) {
    u64 c = dev_ctx(kd, slot);
    if (c == 0 || dci < 1 || dci > 31) return 0;
    return arch::dev_read32(c + dci * ctx_size(kd)) & 7;
}

bool ep_halted(Kd kd, u64 slot, u64 dci) {
    u64 s = ep_state(kd, slot, dci);
    // State 2 is halted, 4 is error.
    return s == 2 || s == 4;
}

// ---- transfers ----

// A device pulled from its root port never finishes what was queued for it
// (the controller drops it without an event), and a block request waits with
// interrupts off: the port's word ends the wait, not the whole poll budget,
// which on a slow machine stops the clock for many seconds.
namespace {
bool slot_gone(Kd kd, u64 slot) {
    u64 c = dev_ctx(kd, slot);
    if (c == 0) return false;
    // The root port number is in bits 16..23 of slot context dword 1; a port outside 1..ports is
    // never taken as gone.
    u64 port = arch::dev_read32(c + 4) >> 16 & 0xFF;
    return port >= 1 && port <= st(kd).ports && port_connected(kd, port) == 0;
}
}  // namespace

// target is an absolute seq value. The port is looked at on the first drain and then every
// GONE_POLLS drains. A timeout and a vanished device both count an error and return false.
bool wait_ep(Kd kd, u64 i, u64 target) {
    for (u64 n = 0; n < POLLS; ++n) {
        drain(kd);
        if (ep(kd, i).seq >= target) return true;
        if (n % GONE_POLLS == 0 && slot_gone(kd, ep(kd, i).slot)) break;
    }
    ++st(kd).errors;
    return false;
}

i64 control(Kd kd, u64 slot, u64 req_type, u64 req, u64 value, u64 index, u64 length, u64 buf, bool dir_in) {
    u64 i = ep_find(kd, slot, 1);
    if (i >= EPS) return -1;
    u64 s0 = ep(kd, i).seq;
    // The 8-byte setup packet travels inside the Setup TRB itself (0x40 immediate data, length 8);
    // trt is 3 for IN data, 2 for OUT data, 0 for none.
    u64 setup = (req_type & 0xFF) | (req & 0xFF) << 8 | (value & 0xFFFF) << 16 | (index & 0xFFFF) << 32 |
                (length & 0xFFFF) << 48;
    u64 trt = length > 0 ? (dir_in ? 3 : 2) : 0;
    ring_push(kd, i, setup, 8, 0x800 | 0x40 | trt << 16);
    u64 expected = 1;
    if (length > 0) {
        // Data stage (type 3) with IOC and ISP; bit 16 gives direction. Length is masked to 17
        // bits while the setup field holds 16.
        ring_push(kd, i, buf, length & 0x1FFFF, 0xC24 | (dir_in ? 1ull : 0) << 16);
        expected = 2;
    }
    // The status stage runs against the data direction: IN unless the data stage was IN. Only the
    // data and status TRBs raise events, hence expected is 1 or 2.
    ring_push(kd, i, 0, 0, 0x1020 | (length > 0 && dir_in ? 0ull : 1ull) << 16);
    doorbell(kd, slot, 1);
    i64 bytes = 0;
    if (length > 0) {
        // The data event's code and residue are read before the status event overwrites them.
        // Returns -1 to -5 for the failing step, else bytes moved.
        if (!wait_ep(kd, i, s0 + 1)) return -2;
        if (!good_code(ep(kd, i).code)) return -3;
        bytes = moved(length, ep(kd, i).residue);
    }
    if (!wait_ep(kd, i, s0 + expected)) return -4;
    if (!good_code(ep(kd, i).code)) return -5;
    return bytes;
}

i64 bulk(Kd kd, u64 slot, u64 dci, u64 buf, u64 length) {
    u64 i = ep_find(kd, slot, dci);
    if (i >= EPS) return -1;
    u64 s0 = ep(kd, i).seq;
    // Normal TRB (type 1) with IOC and ISP.
    ring_push(kd, i, buf, length & 0x1FFFF, 0x424);
    doorbell(kd, slot, dci);
    if (!wait_ep(kd, i, s0 + 1)) return -2;
    u64 code = ep(kd, i).code;
    // A failed code comes back as -(16+code): a stall (6) gives -22, apart from -1 and -2.
    if (!good_code(code)) return -static_cast<i64>(16 + code);
    return moved(length, ep(kd, i).residue);
}

// Queues without waiting; the caller follows completion through ep_seq and ep_code. Returns 1 if
// queued, 0 when there is no record.
u64 int_queue(Kd kd, u64 slot, u64 dci, u64 buf, u64 length) {
    u64 i = ep_find(kd, slot, dci);
    if (i >= EPS) return 0;
    ring_push(kd, i, buf, length & 0x1FFFF, 0x424);
    doorbell(kd, slot, dci);
    return 1;
}

}  // namespace xhci
