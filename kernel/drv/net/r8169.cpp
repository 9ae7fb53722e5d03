/*
 * Drives Realtek C+ Ethernet controllers, up to two units. init_on finds the n-th usable device
 * and maps its first memory BAR, then bring_up resets the chip, reads the MAC and lays out one
 * 130-frame run holding both descriptor tables and all buffers before enabling receive and
 * transmit. Received buffers go to the caller by index token and come back through rx_recycle_on,
 * which hands the descriptor back by setting OWN again; tx_frame_on copies each frame into its
 * ring slot and tx_reclaim moves tx_clean past descriptors the controller has released. Register
 * offsets and widths differ by variant: 1 for device 0x8139, 3 for the 8125 group, 2 for the rest.
 */
#include "kernel/drv/net/r8169.hpp"
#include "kernel/net/nicfields.hpp"

#include "kernel/arch/arch.hpp"
#include "kernel/arch/x86_64/apic.hpp"
#include "kernel/bus/pci.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/serial.hpp"
#include "kernel/sync/atomic.hpp"

namespace r8169 {

namespace {

constexpr u64 IDR0 = 0x00, IDR4 = 0x04, MAR0 = 0x08, MAR4 = 0x0C, TNPDS_LO = 0x20, TNPDS_HI = 0x24,
              THPDS_LO = 0x28, THPDS_HI = 0x2C, CMD = 0x37, TX_CONFIG = 0x40, RX_CONFIG = 0x44,
              CFG9346 = 0x50, MSR = 0x58, PHYAR = 0x60, BMSR = 0x64, PHYSTATUS = 0x6C, OCPDR = 0xB0,
              RX_MAX = 0xDA, CPCMD = 0xE0, RDSAR_LO = 0xE4, RDSAR_HI = 0xE8, MTPS = 0xEC;
// CMD_RE_TE enables receive and transmit; CMD_RE alone leaves transmit stopped, which selftest_on
// relies on.
constexpr u64 CMD_RST = 0x10, CMD_RE_TE = 0x0C, CMD_RE = 0x08;
constexpr u64 OWN = 1u << 31, EOR = 1u << 30, FS = 1u << 29, LS = 1u << 28, RES = 1u << 21;
// Offsets inside the run: 128 descriptors of 16 bytes fit under 0x1000 each; receive buffers take
// 128 * 2048 = 0x40000 bytes from 0x2000, so transmit buffers start at 0x42000 and end at 0x82000,
// exactly 130 frames of 4096 (RUN_FRAMES).
constexpr u64 RX_DESC = 0x0000, TX_DESC = 0x1000, RX_BUFS = 0x2000, TX_BUFS = 0x42000;
constexpr u64 SPIN = 2000000;
constexpr u64 IRQ_MASK = 0x807F;

const u16 IDS[] = {0x8139, 0x8169, 0x8168, 0x8161, 0x8167, 0x8136, 0x8125, 0x8126, 0x3000};

// Register helpers relative to the unit's mapped block; writes truncate the value to the register
// width.
u64 r8(Unit& u, u64 o) { return arch::dev_read8(u.mmio + o); }
u64 r16(Unit& u, u64 o) { return machine::read16(u.mmio + o); }
u64 r32(Unit& u, u64 o) { return arch::dev_read32(u.mmio + o); }
void w8(Unit& u, u64 o, u64 v) { machine::write8(u.mmio + o, trunc<u8>(v)); }
void w16(Unit& u, u64 o, u64 v) { machine::write16(u.mmio + o, trunc<u16>(v)); }
void w32(Unit& u, u64 o, u64 v) { arch::dev_write32(u.mmio + o, trunc<u32>(v)); }

// Descriptors are 16 bytes: dword 0 holds flags and length, dword 1 is cleared, dwords 2 and 3
// hold the 64-bit buffer address as low and high halves.
u64 d_at(Unit& u, u64 table, u64 i) { return u.ring + table + 16 * i; }
u64 d_dw0(Unit& u, u64 table, u64 i) { return machine::read32(d_at(u, table, i)); }
void d_set_dw0(Unit& u, u64 table, u64 i, u64 v) { machine::write32(d_at(u, table, i), trunc<u32>(v)); }
void d_set_dw1(Unit& u, u64 table, u64 i, u64 v) { machine::write32(d_at(u, table, i) + 4, trunc<u32>(v)); }
void d_set_addr(Unit& u, u64 table, u64 i, u64 a) {
    machine::write32(d_at(u, table, i) + 8, trunc<u32>(a & 0xFFFFFFFF));
    machine::write32(d_at(u, table, i) + 12, trunc<u32>(a >> 32));
}

// Counters are bumped atomically so that increments from the interrupt path and the caller's path
// do not overwrite each other.
void count(u64& field, u64 by) { atomic::fetch_add(reinterpret_cast<u64>(&field), by); }

// Variant 3 uses 32-bit mask and status registers at other offsets; all other variants use 16-bit
// ones.
void set_imr(Unit& u, u64 v) {
    if (u.variant == 3)
        w32(u, 0x38, v);
    else
        w16(u, 0x3C, v);
}
u64 get_isr(Unit& u) { return u.variant == 3 ? r32(u, 0x3C) : r16(u, 0x3E); }
void ack_isr(Unit& u, u64 bits) {
    if (u.variant == 3)
        w32(u, 0x3C, bits);
    else
        w16(u, 0x3E, bits);
}
// Writes every status bit back, clearing all pending causes, with the width matching the variant.
void ack_all(Unit& u) { ack_isr(u, u.variant == 3 ? 0xFFFFFFFF : 0xFFFF); }
// Each variant has its own register and value for telling the controller that new transmit
// descriptors are waiting.
void tx_kick(Unit& u) {
    if (u.variant == 1)
        w8(u, 0xD9, 0x40);
    else if (u.variant == 2)
        w8(u, 0x38, 0x40);
    else
        w16(u, 0x90, 1);
}

// The address is shifted left by 15 and masked to bits 16 to 30, so its lowest bit is dropped; the
// data comes back in the low 16 bits. A write sets bit 31 and carries the data in the low half.
u64 ocp_read(Unit& u, u64 addr) {
    w32(u, OCPDR, addr << 15 & 0x7FFF0000);
    return r32(u, OCPDR) & 0xFFFF;
}
void ocp_write(Unit& u, u64 addr, u64 data) {
    w32(u, OCPDR, 0x80000000 | (addr << 15 & 0x7FFF0000) | (data & 0xFFFF));
}

// OWN (0x80000000) gives the descriptor to the controller with a 0x800 = 2048-byte buffer size;
// the last one also carries EOR (0x40000000) so the controller wraps to descriptor 0.
u64 rx_opts(u64 i) { return i == RING - 1 ? 0xC0000800 : 0x80000800; }

// Every descriptor is filled before the barrier and before the table address reaches the
// controller, so it never fetches a half-written entry.
void rx_setup(Unit& u) {
    for (u64 i = 0; i < RING; ++i) {
        d_set_addr(u, RX_DESC, i, u.ring + RX_BUFS + i * BUF);
        d_set_dw1(u, RX_DESC, i, 0);
        d_set_dw0(u, RX_DESC, i, rx_opts(i));
    }
    arch::barrier_write();
    w32(u, RDSAR_LO, (u.ring + RX_DESC) & 0xFFFFFFFF);
    w32(u, RDSAR_HI, (u.ring + RX_DESC) >> 32);
    u.rx_next = 0;
}

// Transmit descriptors start without OWN, so the controller sends nothing until tx_frame_on sets
// it; only the last one carries EOR.
void tx_setup(Unit& u) {
    for (u64 i = 0; i < RING; ++i) {
        d_set_addr(u, TX_DESC, i, u.ring + TX_BUFS + i * BUF);
        d_set_dw1(u, TX_DESC, i, 0);
        d_set_dw0(u, TX_DESC, i, i == RING - 1 ? EOR : 0);
    }
    arch::barrier_write();
    w32(u, TNPDS_LO, (u.ring + TX_DESC) & 0xFFFFFFFF);
    w32(u, TNPDS_HI, (u.ring + TX_DESC) >> 32);
    u.tx_next = u.tx_clean = 0;
}

// Clears the INTx-disable bit in the PCI command register first, then routes the legacy line only
// for a nonzero vector and a line from 1 to 23. With want_irq false the line is routed but left
// masked.
void intx_arm(Kd kd, Unit& u, bool want_irq, u64 vector) {
    pci::cfg_write16(u.bdf, 4, pci::cfg_read16(u.bdf, 4) & ~0x400ull);
    if (vector == 0) return;
    u64 gsi = pci::get(kd, u.idx, pci::F_IRQ_LINE);
    if (gsi < 1 || gsi > 23) return;
    apic::route(kd, gsi, vector, apic::id(kd), true, true);
    if (!want_irq) apic::mask_gsi(kd, gsi);
}

// Advances tx_clean over each sent descriptor, stopping at the first one the controller still owns
// or at tx_next.
void tx_reclaim(Unit& u) {
    while (u.tx_clean != u.tx_next && !(d_dw0(u, TX_DESC, u.tx_clean) & OWN))
        u.tx_clean = (u.tx_clean + 1) % RING;
}

// Clearing mmio makes present_on and irq_on treat the unit as absent after a failed bring-up.
u64 fail_unmapped(Unit& u) {
    u.mmio = 0;
    return 0;
}

}  // namespace

static_assert(sizeof(Unit) <= layout::NET_UNIT_SIZE);
Unit& unit(Kd kd, u64 n) {
    return *reinterpret_cast<Unit*>(kd + layout::R8169_UNITS + n * layout::NET_UNIT_SIZE);
}

bool supports(u64 device) {
    for (u16 id : IDS)
        if (id == device) return true;
    return false;
}

// Order matters: 0x8139 is checked before is_8125, and an unsupported id yields 0.
u64 variant_of(u64 device) {
    if (device == 0x8139) return 1;
    if (is_8125(device)) return 3;
    return supports(device) ? 2 : 0;
}

bool is_8125(u64 device) { return device == 0x8125 || device == 0x8126 || device == 0x3000; }

// Device needs_cplus_rev is accepted only when its revision byte (config offset 8) is at least
// 0x20; every other supported id is accepted as is.
bool usable(Kd kd, u64 index) {
    u64 device = pci::get(kd, index, pci::F_DEVICE);
    if (!supports(device)) return false;
    return device != needs_cplus_rev || pci::cfg_read8(pci::get(kd, index, pci::F_BDF), 8) >= 0x20;
}

// Counts matching network controllers in PCI list order and returns the index of the n-th;
// pci::CAPACITY means none.
u64 find(Kd kd, u64 n) {
    u64 seen = 0;
    for (u64 i = 0; i < pci::count(kd) && i < pci::CAPACITY; ++i) {
        if (pci::get(kd, i, pci::F_VENDOR) != 0x10EC || pci::get(kd, i, pci::F_CLASS) != 2 ||
            pci::get(kd, i, pci::F_SUBCLASS) != 0 || !usable(kd, i))
            continue;
        if (seen++ == n) return i;
    }
    return pci::CAPACITY;
}

// Picks the first nonzero BAR that is not an I/O range; pci::BARS means none was found.
u64 find_bar(Kd kd, u64 index) {
    for (u64 b = 0; b < pci::BARS; ++b)
        if (pci::bar(kd, index, b) != 0 && !pci::bar_is_io(kd, index, b)) return b;
    return pci::BARS;
}

// Only units 0 and 1 are accepted; ready is cleared first so a failed init leaves the unit
// unusable. The use_msix flag is ignored.
u64 init_on(Kd kd, u64 n, bool, bool want_irq, u64 vector) {
    if (n > 1) return 0;
    Unit& u = unit(kd, n);
    u.ready = 0;
    u64 idx = find(kd, n);
    if (idx == pci::CAPACITY) return 0;
    u.idx = idx;
    u.bdf = pci::get(kd, idx, pci::F_BDF);
    u.device_id = pci::get(kd, idx, pci::F_DEVICE);
    u.variant = variant_of(u.device_id);
    u.revision = pci::cfg_read8(u.bdf, 8);
    u64 bar = find_bar(kd, idx);
    if (bar == pci::BARS) return 0;
    u.bar = bar;
    u64 mmio = apic::map_device(kd, pci::bar(kd, idx, bar));
    if (mmio == 0) return 0;
    return bring_up(kd, n, mmio, want_irq, vector);
}

u64 bring_up(Kd kd, u64 n, u64 mmio, bool want_irq, u64 vector) {
    Unit& u = unit(kd, n);
    u.mmio = mmio;
    pci::enable_master(u.bdf);

    // Issues a reset and waits until the reset bit clears, giving up after SPIN rounds.
    w8(u, CMD, CMD_RST);
    for (u64 spins = 0; r8(u, CMD) & CMD_RST; ++spins) {
        if (spins >= SPIN) return fail_unmapped(u);
        arch::pause();
    }
    // The MAC is the low 32 bits of IDR0 plus the low 16 of IDR4. Zero, all ones and an address
    // with bit 0 set (a group address) are refused.
    u64 mac = r32(u, IDR0) | (r32(u, IDR4) & 0xFFFF) << 32;
    if (mac == 0 || mac == 0xFFFFFFFFFFFF || (mac & 1)) return fail_unmapped(u);
    u.mac = mac;

    // Writes 0xC0 to CFG9346 here and 0 near the end, bracketing the configuration writes between
    // them.
    w8(u, CFG9346, 0xC0);
    w32(u, MAR0, 0);
    w32(u, MAR4, 0);
    // Clears bits 0x60 of the C+ command register; variant 1 additionally sets its low two bits.
    u64 cp = r16(u, CPCMD) & ~0x60ull;
    if (u.variant == 1) cp |= 3;
    w16(u, CPCMD, cp);
    if (u.variant == 3) {
        ocp_write(u, 0xEB58, ocp_read(u, 0xEB58) & ~1ull);
        w32(u, 0x4500, 0);
        w32(u, 0x4800, 0);
        w8(u, 0x34, 1);
    }
    // The whole run is zeroed before the descriptor tables are written into it.
    u64 run = mem::frame_run(kd, RUN_FRAMES);
    if (run == 0) return fail_unmapped(u);
    machine::fill_words(run, 0, RUN_FRAMES * 4096 / 8);
    u.ring = run;
    // The receive size limit 0x800 matches BUF.
    w16(u, RX_MAX, 0x800);
    if (u.variant != 1) w8(u, MTPS, 0x3B);
    rx_setup(u);
    tx_setup(u);
    w32(u, THPDS_LO, 0);
    w32(u, THPDS_HI, 0);
    intx_arm(kd, u, want_irq, vector);
    // Rings and the interrupt route are in place before receive and transmit are enabled.
    w8(u, CMD, CMD_RE_TE);
    w32(u, TX_CONFIG, 0x3000900);
    w32(u, RX_CONFIG, 0xE70A);
    w8(u, CFG9346, 0);
    // Stale causes are cleared before the mask is loaded, so no old event raises an interrupt;
    // without want_irq the mask stays 0.
    ack_all(u);
    set_imr(u, want_irq ? IRQ_MASK : 0);
    u.ready = 1;
    read_link(kd, n);
    return 1;
}

// Returns the frame length without its 4-byte trailer, or 0 when nothing is ready; the token is
// the descriptor index to pass to rx_recycle_on.
u64 rx_take_on(Kd kd, u64 n, u64* frame, u64* token) {
    Unit& u = unit(kd, n);
    if (!u.ready) return 0;
    u64 i = u.rx_next;
    u64 opts = d_dw0(u, RX_DESC, i);
    // OWN set: the controller may still be writing this buffer.
    if (opts & OWN) return 0;
    // The read barrier keeps the buffer reads after the OWN check.
    arch::barrier_read();
    u.rx_next = (i + 1) % RING;
    u64 len = opts & 0x3FFF;
    // Erroneous, split (missing first or last flag) and out-of-range frames are counted and
    // recycled at once. A length must be at least 5 so at least one byte remains after the 4-byte
    // trailer.
    if ((opts & RES) || !(opts & FS) || !(opts & LS) || len < 5 || len > BUF) {
        count(u.rx_errors, 1);
        rx_recycle_on(kd, n, i);
        return 0;
    }
    *frame = u.ring + RX_BUFS + i * BUF;
    *token = i;
    count(u.rx_frames, 1);
    count(u.rx_octets, len - 4);
    return len - 4;
}

// Tokens of RING or more are ignored. The barrier orders the address writes before OWN is handed
// back.
void rx_recycle_on(Kd kd, u64 n, u64 token) {
    Unit& u = unit(kd, n);
    if (token >= RING) return;
    d_set_addr(u, RX_DESC, token, u.ring + RX_BUFS + token * BUF);
    d_set_dw1(u, RX_DESC, token, 0);
    arch::barrier_write();
    d_set_dw0(u, RX_DESC, token, rx_opts(token));
}

// One slot is always left unused so tx_next == tx_clean means empty. Example: tx_clean 120,
// tx_next 5 gives used 128 - 120 + 5 = 13 and room 127 - 13 = 114.
u64 tx_room_on(Kd kd, u64 n) {
    Unit& u = unit(kd, n);
    if (!u.ready) return 0;
    tx_reclaim(u);
    u64 used = u.tx_next >= u.tx_clean ? u.tx_next - u.tx_clean : RING - u.tx_clean + u.tx_next;
    return used >= RING - 1 ? 0 : RING - 1 - used;
}

// Returns 1 when queued, 0 for a zero length, an oversize frame (counted in oversize) or a full
// ring (counted in tx_drops).
u64 tx_frame_on(Kd kd, u64 n, u64 frame, u64 len) {
    Unit& u = unit(kd, n);
    if (!u.ready || len == 0) return 0;
    if (len > BUF) {
        count(u.oversize, 1);
        return 0;
    }
    if (tx_room_on(kd, n) == 0) {
        count(u.tx_drops, 1);
        return 0;
    }
    u64 i = u.tx_next % RING;
    u64 buf = u.ring + TX_BUFS + i * BUF;
    nicfields::copy_frame(buf, frame, len);
    u64 sent = len;
    // Frames shorter than 60 bytes are zero-padded to 60, the Ethernet minimum without the
    // trailer; tx_octets still counts the unpadded length.
    if (len < 60) {
        for (u64 k = len; k < 60; ++k) machine::write8(buf + k, 0);
        sent = 60;
    }
    d_set_addr(u, TX_DESC, i, buf);
    d_set_dw1(u, TX_DESC, i, 0);
    // First barrier: address before OWN; second: OWN visible before the kick.
    arch::barrier_write();
    d_set_dw0(u, TX_DESC, i, (OWN | FS | LS | (i == RING - 1 ? EOR : 0)) | (sent & 0x3FFF));
    arch::barrier_write();
    u.tx_next = (i + 1) % RING;
    tx_kick(u);
    count(u.tx_frames, 1);
    count(u.tx_octets, len);
    return 1;
}

// Only status and counters are handled here: the cause is read and written back, link bit 0x20
// rereads the link and bits 0x50 count an overflow.
void irq_on(Kd kd, u64 n) {
    Unit& u = unit(kd, n);
    if (u.mmio == 0) return;
    count(u.irqs, 1);
    u64 isr = get_isr(u);
    if (isr != 0) ack_isr(u, isr);
    if (isr & 0x20) read_link(kd, n);
    if (isr & 0x50) count(u.rx_overflows, 1);
}

// Only variant 2 uses PHYAR; others get the 0xFFFFFFFF failure value. A read completes when bit 31
// becomes set, a write when it clears.
u64 mdio_read(Kd kd, u64 n, u64 reg) {
    Unit& u = unit(kd, n);
    if (u.variant != 2) return 0xFFFFFFFF;
    w32(u, PHYAR, (reg & 0x1F) << 16);
    for (u64 spins = 0; spins < SPIN; ++spins) {
        u64 v = r32(u, PHYAR);
        if (v & 0x80000000) return v & 0xFFFF;
        arch::pause();
    }
    return 0xFFFFFFFF;
}

bool mdio_write(Kd kd, u64 n, u64 reg, u64 value) {
    Unit& u = unit(kd, n);
    if (u.variant != 2) return false;
    w32(u, PHYAR, 0x80000000 | (reg & 0x1F) << 16 | (value & 0xFFFF));
    for (u64 spins = 0; spins < SPIN; ++spins) {
        if (!(r32(u, PHYAR) & 0x80000000)) return true;
        arch::pause();
    }
    return false;
}

// Variant 1 reads link from BMSR and MSR; others trust PHYSTATUS bit 2 first and fall back to the
// PHY's register 1. Speed comes from PHYSTATUS bits 0x10, 0x08, 0x04 as 1000, 100, 10, and is 0
// when down or on variant 1.
void read_link(Kd kd, u64 n) {
    Unit& u = unit(kd, n);
    u64 up;
    if (u.variant == 1) {
        up = (r16(u, BMSR) & 4) && !(r8(u, MSR) & 4);
    } else if (r8(u, PHYSTATUS) & 2) {
        up = 1;
    } else {
        u64 bmsr = mdio_read(kd, n, 1);
        up = bmsr != 0xFFFFFFFF && (bmsr & 4);
    }
    if (up != u.link) count(u.link_changes, 1);
    u.link = up;
    u64 ps = u.variant == 1 || !up ? 0 : r8(u, PHYSTATUS);
    u.speed = ps & 0x10 ? 1000 : ps & 0x08 ? 100 : ps & 0x04 ? 10 : 0;
}

u64 rx_errors_on(Kd kd, u64 n) { return unit(kd, n).rx_errors; }
u64 oversize_on(Kd kd, u64 n) { return unit(kd, n).oversize; }
u64 rx_overflow_on(Kd kd, u64 n) { return unit(kd, n).rx_overflows; }

void print_regs_on(Kd kd, u64 n) {
    Unit& u = unit(kd, n);
    if (u.mmio == 0) return;
    serial::puts("r8169: reg ");
    serial::puts("var=");
    serial::dec(u.variant);
    serial::puts(" rev=");
    serial::hex(u.revision);
    serial::puts(" bar=");
    serial::dec(u.bar);
    serial::puts(" cr=");
    serial::hex(r8(u, CMD));
    serial::puts(" cpcmd=");
    serial::hex(r16(u, CPCMD));
    serial::puts(" rcr=");
    serial::hex(r32(u, RX_CONFIG));
    serial::puts(" isr=");
    serial::hex(get_isr(u));
    if (u.variant == 1) {
        serial::puts(" msr=");
        serial::hex(r8(u, MSR));
    } else {
        serial::puts(" physta=");
        serial::hex(r8(u, PHYSTATUS));
    }
    if (u.variant == 3) serial::puts("  8125: aus der Quelle, NICHT gemessen");
    serial::nl();
}

// With transmit stopped, nothing drains the ring: 127 of the 136 frames fit, 9 are dropped and the
// 2049-byte frame is counted oversize. The ring and transmit counters are then reset and transmit
// re-enabled.
void selftest_on(Kd kd, u64 n) {
    Unit& u = unit(kd, n);
    if (!u.ready) return;
    u8 frame[64] = {};
    for (u64 i = 0; i < 6; ++i) frame[i] = frame[6 + i] = trunc<u8>(u.mac >> (8 * i));
    frame[12] = 0x88;
    frame[13] = 0xB5;
    u64 drops = u.tx_drops, over = u.oversize;
    w8(u, CMD, CMD_RE);
    u64 fit = 0;
    u64 addr = reinterpret_cast<u64>(frame);
    for (u64 k = 0; k < 136; ++k) fit += tx_frame_on(kd, n, addr, 64);
    tx_frame_on(kd, n, addr, 2049);
    serial::puts("r8169: self ");
    serial::puts("fit=");
    serial::dec(fit);
    serial::puts(" drop=");
    serial::dec(u.tx_drops - drops);
    serial::puts(" over=");
    serial::dec(u.oversize - over);
    serial::puts(" link=");
    serial::dec(u.link);
    serial::puts(" lchg=");
    serial::dec(u.link_changes);
    serial::puts(" rerr=");
    serial::dec(u.rx_errors);
    serial::puts(" ovw=");
    serial::dec(u.rx_overflows);
    serial::puts(" slots=");
    serial::dec(RING);
    serial::nl();
    u.tx_frames = u.tx_octets = 0;
    tx_setup(u);
    w8(u, CMD, CMD_RE_TE);
}

namespace {
u64 present_on(Kd kd, u64 n) { return unit(kd, n).mmio != 0; }
// True when the next receive descriptor has been returned by the controller.
u64 poll_on(Kd kd, u64 n) {
    Unit& u = unit(kd, n);
    return u.ready && !(d_dw0(u, RX_DESC, u.rx_next) & OWN);
}
// Masks and clears interrupts, stops receive and transmit, and only then turns off bus mastering.
void shut_down_on(Kd kd, u64 n) {
    Unit& u = unit(kd, n);
    if (u.mmio == 0) return;
    set_imr(u, 0);
    ack_all(u);
    w8(u, CMD, 0);
    u.ready = 0;
    pci::disable_master(u.bdf);
}
}  // namespace

using F = nicfields::Legacy<unit, RING>;

const netdev::NicOps OPS = {
    init_on,      present_on,   F::ready,    F::ready,      F::bdf,       F::idx,      F::irqs,
    F::rx_frames, F::tx_frames, F::tx_drops, F::rx_octets,  F::tx_octets, F::features, F::queue_size,
    F::msix,      F::notified,  F::link_up,  F::link_speed, F::mac_at,    rx_take_on,  rx_recycle_on,
    tx_room_on,   tx_frame_on,  poll_on,     irq_on,        shut_down_on, nullptr, nullptr,
};

}  // namespace r8169
