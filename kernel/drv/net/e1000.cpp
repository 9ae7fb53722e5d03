/*
 * Drives Intel 8254x controllers (family 0) and ICH/PCH integrated LAN (family 1) for up to two
 * units, whose state lives in kd. init_on finds the nth matching PCI device and maps BAR0. It
 * resets family 0 directly, and brings up family 1 through a logged sequence of steps: ULP exit,
 * PHY wake under the software semaphore, global reset, then PHY power-up. It then sets the link
 * and MAC, builds 64-entry receive and transmit rings in one frame run, and picks MSI, INTx or
 * polling. Receive buffers are lent out by rx_take_on, tracked in rx_held and returned by
 * rx_recycle_on; transmits are queued by tx_queue_on and published by one tail write in
 * tx_flush_on. OPS exposes all of this to netdev.
 */
#include "kernel/drv/net/e1000.hpp"
#include "kernel/net/nicfields.hpp"

#include "kernel/acpi/aml.hpp"
#include "kernel/arch/arch.hpp"
#include "kernel/arch/x86_64/apic.hpp"
#include "kernel/bus/pci.hpp"
#include "kernel/klog.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/serial.hpp"
#include "kernel/sync/atomic.hpp"

namespace e1000 {

namespace {

constexpr u64 CTRL = 0x0000, STATUS = 0x0008, EECD = 0x0010, EERD = 0x0014, CTRL_EXT = 0x0018, MDIC = 0x0020,
              FEXTNVM3 = 0x003C, FEXTNVM7 = 0x00E4, EXTCNF_CTRL = 0x0F00, KABGTXD = 0x3004, H2ME = 0x5B50,
              FWSM = 0x5B54, ICR = 0x00C0, ITR = 0x00C4, IMS = 0x00D0, IMC = 0x00D8, RCTL = 0x0100,
              TCTL = 0x0400, TIPG = 0x0410, RDBAL = 0x2800, RDBAH = 0x2804, RDLEN = 0x2808, RDH = 0x2810,
              RDT = 0x2818, RDTR = 0x2820, RADV = 0x282C, TDBAL = 0x3800, TDBAH = 0x3804, TDLEN = 0x3808,
              TDH = 0x3810, TDT = 0x3818, TIDV = 0x3820, TADV = 0x382C, MTA = 0x5200, RAL0 = 0x5400,
              RAH0 = 0x5404;
constexpr u64 CTRL_RST = 1u << 26, CTRL_SLU = 1u << 6, CTRL_ASDE = 1u << 5, CTRL_LRST = 1u << 3,
              CTRL_ILOS = 1u << 7, CTRL_VME = 1u << 30;
constexpr u64 RAH_AV = 1u << 31;
// Upper bound on pause-loop rounds for the reset and EEPROM polls.
constexpr u64 SPIN = 2000000;
// Offsets inside the unit's frame run: receive descriptors, transmit descriptors, then per-slot
// receive and transmit buffers.
constexpr u64 RX_DESC = 0x0000, TX_DESC = 0x1000, RX_BUFS = 0x2000, TX_BUFS = 0x12000;
// DD and EOP are bits in a descriptor's status byte at offset 12.
constexpr u64 DD = 1, EOP = 2;
// Number of empty INTx interrupts allowed inside one window before irq_on masks the line.
constexpr u64 STORM_LIMIT = 20000;
constexpr u64 SWFLAG = 1u << 5;
constexpr u64 EXT_FORCE_SMBUS = 1u << 11, EXT_LPCD = 1u << 2;
constexpr u64 CTRL_GIO_DISABLE = 1u << 2, CTRL_LANPHYPC_OVERRIDE = 1u << 16, CTRL_LANPHYPC_VALUE = 1u << 17;
constexpr u64 FWSM_RSPCIPHY = 1u << 6, FWSM_ULP_DONE = 1u << 10, FWSM_VALID = 1u << 15;
constexpr u64 MDIC_WRITE = 0x04000000, MDIC_READ = 0x08000000, MDIC_READY = 1u << 28, MDIC_ERROR = 1u << 30;
constexpr u64 NO_PHY = 0xFFFFFFFF;
// Warning bits pile up in u.warn across bringup, and fail and the final up line print them.
constexpr u64 W_SWFLAG_BUSY = 0x001, W_SWFLAG_LOST = 0x002, W_NO_PHY = 0x004, W_PHY_BLOCKED = 0x008,
              W_ME_ULP = 0x010, W_ULP_NO_PHY = 0x020, W_GIO = 0x040, W_NVM = 0x080, W_PENDING = 0x100;

const u16 IDS_8254X[] = {0x100E, 0x100F, 0x1015, 0x1026, 0x1028, 0x10D3};
const u16 IDS_ICH[] = {0x153A, 0x153B, 0x1559, 0x155A, 0x156F, 0x1570, 0x15A0, 0x15A1, 0x15A2, 0x15A3,
                       0x15B7, 0x15B8, 0x15B9, 0x15BB, 0x15BC, 0x15BD, 0x15BE, 0x15D7, 0x15D8, 0x15E3,
                       0x0D4E, 0x0D4F, 0x0D53, 0x0D55, 0x1A1C, 0x1A1D, 0x1A1E, 0x1A1F};

u64 rd32(u64 base, u64 off) { return arch::dev_read32(base + off); }
void wr32(u64 base, u64 off, u64 v) { arch::dev_write32(base + off, trunc<u32>(v)); }
u64 reg(Unit& u, u64 off) { return rd32(u.mmio, off); }
void setreg(Unit& u, u64 off, u64 v) { wr32(u.mmio, off, v); }

// Descriptors are 16 bytes each, so entry i of a table is at ring + table + 16 * i.
u64 desc(Unit& u, u64 table, u64 i) { return u.ring + table + 16 * i; }
u64 dsc_u8(Unit& u, u64 table, u64 i, u64 off) { return machine::read8(desc(u, table, i) + off); }
void dsc_set_u8(Unit& u, u64 table, u64 i, u64 off, u64 v) {
    machine::write8(desc(u, table, i) + off, trunc<u8>(v));
}

// Counters are bumped atomically.
void count(u64& field, u64 by) { atomic::fetch_add(reinterpret_cast<u64>(&field), by); }

// Records the step number that fail reports; the serial trace is printed only for family 1.
void step(Unit& u, u64 n, const char* text) {
    u.step = n;
    if (u.family != 1) return;
    serial::puts("e1000: s");
    serial::dec(n);
    serial::puts(" ");
    serial::puts(text);
    serial::nl();
}

// no_registers skips register writes when the part does not answer or isn't mapped. Returns 0, so
// init_on can return fail(...) directly; ready and mmio are cleared.
u64 fail(Unit& u, const char* text, bool no_registers) {
    serial::puts("nic: init failed: e1000 step ");
    serial::dec(u.step);
    serial::puts(" -- ");
    serial::puts(text);
    serial::puts(" (warn=");
    serial::hex(u.warn);
    serial::puts(")");
    serial::nl();
    if (!no_registers && u.mmio != 0) {
        setreg(u, IMC, 0xFFFFFFFF);
        setreg(u, RCTL, 0);
        setreg(u, TCTL, 0);
    }
    pci::disable_master(u.bdf);
    u.ready = 0;
    u.mmio = 0;
    return 0;
}

// Masks all interrupts, sets the reset bit and waits up to SPIN rounds for it to clear; it masks
// again after reset, and the ICR read clears any pending causes.
bool chip_reset(Unit& u) {
    setreg(u, IMC, 0xFFFFFFFF);
    setreg(u, CTRL, reg(u, CTRL) | CTRL_RST);
    u64 spins = 0;
    while (reg(u, CTRL) & CTRL_RST) {
        if (++spins >= SPIN) return false;
        arch::pause();
    }
    setreg(u, IMC, 0xFFFFFFFF);
    reg(u, ICR);
    return true;
}

// EERD takes the word address at bit 8 with start bit 0; bit 4 means done, and the data is in the
// upper 16 bits. A timeout returns 0xFFFFFFFF, which read_mac rejects with its >= 0x10000 test.
u64 eeprom_word(Unit& u, u64 addr) {
    setreg(u, EERD, addr << 8 | 1);
    for (u64 spins = 0; spins < SPIN; ++spins) {
        u64 v = reg(u, EERD);
        if (v & 0x10) return v >> 16;
        arch::pause();
    }
    return 0xFFFFFFFF;
}

// The 48-bit address is split into the low 32 bits in RAL0 and the next 16 in RAH0, with the
// address-valid bit set.
void write_ra(Unit& u, u64 mac) {
    setreg(u, RAL0, mac & 0xFFFFFFFF);
    setreg(u, RAH0, (mac >> 32 & 0xFFFF) | RAH_AV);
}

// A valid non-zero receive-address register wins. Otherwise family 0 builds the MAC from EEPROM
// words 0 to 2, with w0 as the lowest two bytes, and family 1 uses the address saved before its
// reset. All-zero and all-ones addresses are refused, and a MAC found by a fallback is written
// back to the register.
bool read_mac(Unit& u) {
    u64 rah = reg(u, RAH0);
    u64 mac = reg(u, RAL0) | (rah & 0xFFFF) << 32;
    if ((rah & RAH_AV) && mac != 0) {
        u.mac = mac;
        return true;
    }
    if (u.family == 0) {
        u64 w0 = eeprom_word(u, 0), w1 = eeprom_word(u, 1), w2 = eeprom_word(u, 2);
        if (w0 >= 0x10000 || w1 >= 0x10000 || w2 >= 0x10000) return false;
        mac = w0 | w1 << 16 | w2 << 32;
        if (mac == 0) return false;
    } else {
        if (u.saved_mac == 0 || u.saved_mac == 0xFFFFFFFFFFFF) return false;
        mac = u.saved_mac;
    }
    u.mac = mac;
    write_ra(u, mac);
    return true;
}

// The tail starts at RING - 1 and rx_next at 0, so the hardware owns 63 descriptors and one slot
// always separates tail from head.
void rx_setup(Unit& u) {
    for (u64 i = 0; i < RING; ++i) {
        machine::write64(desc(u, RX_DESC, i), u.ring + RX_BUFS + i * BUF);
        dsc_set_u8(u, RX_DESC, i, 12, 0);
    }
    setreg(u, RDBAL, (u.ring + RX_DESC) & 0xFFFFFFFF);
    setreg(u, RDBAH, (u.ring + RX_DESC) >> 32);
    setreg(u, RDLEN, RING * 16);
    setreg(u, RDH, 0);
    setreg(u, RDT, RING - 1);
    u.rx_next = 0;
    u.rx_tail = RING - 1;
    u.rx_held = 0;
    setreg(u, RCTL, 0x4008002);
}

// Head and tail both start at 0, an empty ring; tx_head caches the last TDH value read by
// tx_room_on.
void tx_setup(Unit& u) {
    for (u64 i = 0; i < RING; ++i) {
        machine::write64(desc(u, TX_DESC, i), u.ring + TX_BUFS + i * BUF);
        machine::write16(desc(u, TX_DESC, i) + 8, 0);
        dsc_set_u8(u, TX_DESC, i, 11, 0);
        dsc_set_u8(u, TX_DESC, i, 12, 0);
    }
    setreg(u, TDBAL, (u.ring + TX_DESC) & 0xFFFFFFFF);
    setreg(u, TDBAH, (u.ring + TX_DESC) >> 32);
    setreg(u, TDLEN, RING * 16);
    setreg(u, TDH, 0);
    setreg(u, TDT, 0);
    u.tx_next = 0;
    u.tx_tail = 0;
    u.tx_head = 0;
    setreg(u, TIPG, 0x60200A);
    setreg(u, TCTL, 0x400FA);
}

// Clears PCI command bit 10 (interrupt disable) so INTx can assert. Vector 0, or a GSI of 0 or
// above 23, leaves irq_mode unchanged. When interrupts are not wanted the line is routed but
// masked, and the mode is still INTX.
void intx_arm(Kd kd, Unit& u, bool want_irq, u64 vector) {
    pci::cfg_write16(u.bdf, 4, pci::cfg_read16(u.bdf, 4) & ~0x400ull);
    if (vector == 0) return;
    u64 gsi = aml::gsi_or_line(kd, u.idx);
    if (gsi == 0 || gsi > 23) return;
    u.gsi = gsi;
    u.empty_irqs = 0;
    apic::route(kd, gsi, vector, apic::id(kd), true, true);
    if (!want_irq) apic::mask_gsi(kd, gsi);
    u.irq_mode = netdev::IRQ_INTX;
}

// ---- ICH/PCH integrated LAN (family 1) ----

void note(Unit& u, const char* text, u64 value) {
    if (u.family != 1) return;
    serial::puts("e1000:     ");
    serial::puts(text);
    serial::hex(value);
    serial::nl();
}

// Counts TSC ticks; when the frequency is unknown it falls back to 100 pauses per microsecond. At
// 3 GHz, 20 us gives 3000 * 20 = 60000 ticks; hz below 1 MHz would give a span of 0.
void udelay(Kd kd, u64 us) {
    u64 hz = apic::tsc_hz(kd);
    if (hz == 0) {
        for (u64 i = 0; i < us * 100; ++i) arch::pause();
        return;
    }
    u64 start = apic::tsc(), span = hz / 1000000 * us;
    while (apic::tsc() - start < span) arch::pause();
}
void mdelay(Kd kd, u64 ms) { udelay(kd, ms * 1000); }

// Packs the PHY address into bits 21 to 25, the register into 16 to 20 and the data into 0 to 15.
// It polls up to 1920 times 50 us (about 96 ms). An error bit, or a ready reply naming another
// register, returns NO_PHY.
u64 mdic_op(Kd kd, Unit& u, u64 addr, u64 r, u64 op, u64 data) {
    setreg(u, MDIC, op | (addr & 0x1F) << 21 | (r & 0x1F) << 16 | (data & 0xFFFF));
    for (u64 i = 0; i < 1920; ++i) {
        udelay(kd, 50);
        u64 v = reg(u, MDIC);
        if (!(v & MDIC_READY)) continue;
        if ((v & MDIC_ERROR) || (v >> 16 & 0x1F) != (r & 0x1F)) return NO_PHY;
        return v & 0xFFFF;
    }
    return NO_PHY;
}

// Pages 768 and up are reached at PHY address 1, lower pages at address 2.
u64 phy_addr_for(u64 page) { return page < 768 ? 2 : 1; }

// Registers below 16 need no page select. Otherwise page << 5 goes to register 31 at address 1,
// and page 768 is selected as 0.
bool phy_page(Kd kd, Unit& u, u64 page, u64 r) {
    if (r < 16) return true;
    u64 p = page == 768 ? 0 : page;
    return mdic_op(kd, u, 1, 31, MDIC_WRITE, p << 5) != NO_PHY;
}

// Page 0 reads that fail at address 2 are retried at address 1; phy_wr below does the same for
// writes.
u64 phy_rd(Kd kd, Unit& u, u64 page, u64 r) {
    if (!phy_page(kd, u, page, r)) return NO_PHY;
    u64 v = mdic_op(kd, u, phy_addr_for(page), r, MDIC_READ, 0);
    if (v == NO_PHY && page == 0) v = mdic_op(kd, u, 1, r, MDIC_READ, 0);
    return v;
}

bool phy_wr(Kd kd, Unit& u, u64 page, u64 r, u64 value) {
    if (!phy_page(kd, u, page, r)) return false;
    if (mdic_op(kd, u, phy_addr_for(page), r, MDIC_WRITE, value) != NO_PHY) return true;
    return page == 0 && mdic_op(kd, u, 1, r, MDIC_WRITE, value) != NO_PHY;
}

// Re-entrant through swflag_held. It waits up to about 100 ms for another owner to drop the flag,
// then sets it and waits up to about 1000 ms to see it stick; if it never sticks, the bit is
// cleared again. Each failure records its own warning bit.
bool swflag_take(Kd kd, Unit& u) {
    if (u.swflag_held) return true;
    u64 v = reg(u, EXTCNF_CTRL);
    for (u64 i = 0; (v & SWFLAG) && i < 100; ++i) {
        mdelay(kd, 1);
        v = reg(u, EXTCNF_CTRL);
    }
    if (v & SWFLAG) {
        u.warn |= W_SWFLAG_BUSY;
        return false;
    }
    setreg(u, EXTCNF_CTRL, v | SWFLAG);
    for (u64 i = 0; i < 1000; ++i) {
        if (reg(u, EXTCNF_CTRL) & SWFLAG) {
            u.swflag_held = 1;
            return true;
        }
        mdelay(kd, 1);
    }
    setreg(u, EXTCNF_CTRL, reg(u, EXTCNF_CTRL) & ~SWFLAG);
    u.warn |= W_SWFLAG_LOST;
    return false;
}

void swflag_give(Unit& u) {
    if (!u.swflag_held) return;
    setreg(u, EXTCNF_CTRL, reg(u, EXTCNF_CTRL) & ~SWFLAG);
    u.swflag_held = 0;
}

// Tries twice to read the PHY ID registers 2 and 3; all-ones or NO_PHY counts as absent. The low
// nibble of register 3 is masked out of phy_id. Without valid firmware it also clears bit 0 of
// page 769 register 23 and the forced-SMBus bit.
bool phy_accessible(Kd kd, Unit& u) {
    for (u64 attempt = 0; attempt < 2; ++attempt) {
        u64 id1 = phy_rd(kd, u, 0, 2);
        if (id1 == NO_PHY || id1 == 0xFFFF) continue;
        u64 id2 = phy_rd(kd, u, 0, 3);
        if (id2 == NO_PHY || id2 == 0xFFFF) continue;
        u.phy_id = id1 << 16 | (id2 & 0xFFF0);
        if (!(reg(u, FWSM) & FWSM_VALID)) {
            u64 smb = phy_rd(kd, u, 769, 23);
            if (smb != NO_PHY) phy_wr(kd, u, 769, 23, smb & ~1ull);
            setreg(u, CTRL_EXT, reg(u, CTRL_EXT) & ~EXT_FORCE_SMBUS);
        }
        return true;
    }
    u.phy_id = NO_PHY;
    return false;
}

// Drives LANPHYPC low through the override for 20 us and then releases it; the STATUS reads push
// the writes out first. It then waits up to 100 ms for LPCD and 30 ms more.
void toggle_lanphypc(Kd kd, Unit& u) {
    setreg(u, FEXTNVM3, (reg(u, FEXTNVM3) & ~0x0C000000ull) | 0x08000000);
    u64 ctrl = reg(u, CTRL);
    setreg(u, CTRL, (ctrl | CTRL_LANPHYPC_OVERRIDE) & ~CTRL_LANPHYPC_VALUE);
    reg(u, STATUS);
    udelay(kd, 20);
    setreg(u, CTRL, ctrl & ~(CTRL_LANPHYPC_OVERRIDE | CTRL_LANPHYPC_VALUE));
    reg(u, STATUS);
    for (u64 i = 0; i < 20; ++i) {
        mdelay(kd, 5);
        if (reg(u, CTRL_EXT) & EXT_LPCD) break;
    }
    mdelay(kd, 30);
}

// Returns true only if FWSM_RSPCIPHY never shows up within about 300 ms.
bool phy_reset_blocked(Kd kd, Unit& u) {
    for (u64 i = 0; i < 30; ++i) {
        if (reg(u, FWSM) & FWSM_RSPCIPHY) return false;
        mdelay(kd, 10);
    }
    return !(reg(u, FWSM) & FWSM_RSPCIPHY);
}

bool ulp_applies(u64 device) {
    return device != 0x153A && device != 0x153B && device != 0x15A0 && device != 0x15A1;
}

// With valid firmware it handshakes through H2ME bit 12 and waits up to 2.5 s for ULP_DONE to
// clear, recording W_ME_ULP on timeout. Otherwise software does the exit itself, holding the
// semaphore and toggling LANPHYPC first.
void ulp_off(Kd kd, Unit& u) {
    if (!ulp_applies(u.device_id)) {
        note(u, "ulp: not used on this part, devid=", u.device_id);
        return;
    }
    if (reg(u, FWSM) & FWSM_VALID) {
        setreg(u, H2ME, (reg(u, H2ME) & ~(1ull << 11)) | 1ull << 12);
        u64 waits = 0;
        while ((reg(u, FWSM) & FWSM_ULP_DONE) && waits < 250) {
            mdelay(kd, 10);
            ++waits;
        }
        if (waits >= 250) u.warn |= W_ME_ULP;
        setreg(u, H2ME, reg(u, H2ME) & ~(1ull << 12));
        note(u, "ulp: me handshake, 10ms x ", waits);
        return;
    }
    if (!swflag_take(kd, u)) return;
    toggle_lanphypc(kd, u);
    u64 smb = phy_rd(kd, u, 769, 23);
    if (smb == NO_PHY) {
        setreg(u, CTRL_EXT, reg(u, CTRL_EXT) | EXT_FORCE_SMBUS);
        mdelay(kd, 50);
        smb = phy_rd(kd, u, 769, 23);
        if (smb == NO_PHY) {
            u.warn |= W_ULP_NO_PHY;
            swflag_give(u);
            return;
        }
    }
    phy_wr(kd, u, 769, 23, smb & ~1ull);
    setreg(u, CTRL_EXT, reg(u, CTRL_EXT) & ~EXT_FORCE_SMBUS);
    u64 pm = phy_rd(kd, u, 770, 17);
    if (pm != NO_PHY) phy_wr(kd, u, 770, 17, pm | 1ull << 14);
    u64 ulp = phy_rd(kd, u, 779, 16);
    if (ulp != NO_PHY) {
        // Page 779 register 16 is written twice: first with the 0x1D74 bits cleared, then the same
        // value with bit 0 set.
        phy_wr(kd, u, 779, 16, ulp & ~0x1D74ull);
        phy_wr(kd, u, 779, 16, (ulp & ~0x1D74ull) | 1);
    }
    setreg(u, FEXTNVM7, reg(u, FEXTNVM7) & ~(1ull << 5));
    swflag_give(u);
    mdelay(kd, 50);
}

// Escalates step by step: a plain ID read, then forced SMBus, then, unless firmware blocks PHY
// reset, a LANPHYPC toggle and reads with and without SMBus. W_NO_PHY set here makes phy_power_up
// skip its work.
void phy_wake(Kd kd, Unit& u) {
    step(u, 4, "swflag (sw semaphore)");
    if (!swflag_take(kd, u)) {
        note(u, "swflag: not ours, extcnf=", reg(u, EXTCNF_CTRL));
        return;
    }
    step(u, 5, "phy id over mdic");
    bool ok = phy_accessible(kd, u);
    if (!ok) {
        step(u, 6, "force smbus, phy id again");
        setreg(u, CTRL_EXT, reg(u, CTRL_EXT) | EXT_FORCE_SMBUS);
        mdelay(kd, 50);
        ok = phy_accessible(kd, u);
    }
    if (!ok) {
        step(u, 7, "phy reset blocked by me?");
        if (phy_reset_blocked(kd, u)) {
            u.warn |= W_PHY_BLOCKED | W_NO_PHY;
        } else {
            step(u, 8, "lanphypc toggle");
            toggle_lanphypc(kd, u);
            if (!phy_accessible(kd, u)) {
                setreg(u, CTRL_EXT, reg(u, CTRL_EXT) & ~EXT_FORCE_SMBUS);
                if (!phy_accessible(kd, u)) u.warn |= W_NO_PHY;
            }
        }
    }
    note(u, "phy id=", u.phy_id);
    swflag_give(u);
}

// Waits up to 80 ms for STATUS bit 19 to clear after disabling GIO mastering, and warns on
// timeout. The semaphore taken before the global reset is not given back: the reset clears it, so
// only swflag_held is zeroed. The SW_FAIL_RESET switch forces the failure path.
bool ich_reset(Kd kd, Unit& u) {
    step(u, 9, "gio master disable");
    setreg(u, CTRL, reg(u, CTRL) | CTRL_GIO_DISABLE);
    u64 waits = 0;
    while ((reg(u, STATUS) & (1ull << 19)) && waits < 800) {
        udelay(kd, 100);
        ++waits;
    }
    if (waits >= 800) u.warn |= W_GIO;
    step(u, 10, "irq mask, rx/tx off, 10ms");
    if (pci::cfg_read16(u.bdf, 0xE4) & 0x100) u.warn |= W_PENDING;
    setreg(u, IMC, 0xFFFFFFFF);
    setreg(u, RCTL, 0);
    setreg(u, TCTL, 0x8);
    reg(u, STATUS);
    mdelay(kd, 10);
    u64 ctrl = reg(u, CTRL);
    swflag_take(kd, u);
    step(u, 11, "global reset, 20ms without any access");
    setreg(u, CTRL, ctrl | CTRL_RST);
    mdelay(kd, 20);
    u.swflag_held = 0;
    step(u, 12, "reset bit clear?");
    if (tflag(kd, SW_FAIL_RESET)) return false;
    u64 w = 0;
    while (reg(u, CTRL) & CTRL_RST) {
        if (w++ >= 100) return false;
        mdelay(kd, 1);
    }
    step(u, 13, "nvm auto-read done?");
    w = 0;
    // NVM auto-read completion (EECD bit 9) is awaited for about 10 ms; a timeout only warns.
    while (!(reg(u, EECD) & (1ull << 9))) {
        if (w++ >= 10) {
            u.warn |= W_NVM;
            break;
        }
        mdelay(kd, 1);
    }
    setreg(u, IMC, 0xFFFFFFFF);
    reg(u, ICR);
    setreg(u, KABGTXD, reg(u, KABGTXD) | 0x50000);
    return true;
}

// In BMCR, clears power-down (bit 11) and sets autonegotiation enable (bit 12) and restart (bit
// 9), writing only when power-down is set or autonegotiation is off.
void phy_power_up(Kd kd, Unit& u) {
    step(u, 14, "phy power up / autoneg");
    if ((u.warn & W_NO_PHY) || !swflag_take(kd, u)) return;
    u64 bmcr = phy_rd(kd, u, 0, 0);
    if (bmcr != NO_PHY) {
        note(u, "bmcr=", bmcr);
        if ((bmcr & (1ull << 11)) || !(bmcr & (1ull << 12)))
            phy_wr(kd, u, 0, 0, (bmcr & ~(1ull << 11)) | 1ull << 12 | 1ull << 9);
    }
    swflag_give(u);
}

// All-ones STATUS means the part does not answer, so fail skips register writes. The receive
// address is saved before the reset so read_mac can restore it.
bool ich_bringup(Kd kd, Unit& u) {
    step(u, 2, "first register read (status)");
    u64 status = reg(u, STATUS);
    if (status == 0xFFFFFFFF) {
        fail(u, "registers read 0xffffffff, part does not answer", true);
        return false;
    }
    note(u, "status=", status);
    note(u, "ctrl=", reg(u, CTRL));
    note(u, "ctrl_ext=", reg(u, CTRL_EXT));
    note(u, "fwsm=", reg(u, FWSM));
    note(u, "extcnf=", reg(u, EXTCNF_CTRL));
    u64 rah = reg(u, RAH0);
    if (rah & RAH_AV) u.saved_mac = reg(u, RAL0) | (rah & 0xFFFF) << 32;
    step(u, 3, "ulp off");
    ulp_off(kd, u);
    phy_wake(kd, u);
    if (!ich_reset(kd, u)) {
        fail(u, "chip did not come out of reset", false);
        return false;
    }
    phy_power_up(kd, u);
    return true;
}

// Capability 1 is PCI power management; non-zero low PMCSR bits mean a low-power state, so it
// writes D0 and waits 10 ms.
void pci_d0(Kd kd, Unit& u) {
    u64 cap = pci::cap_find(u.bdf, 1);
    if (cap == 0) return;
    u64 pmcsr = pci::cfg_read16(u.bdf, cap + 4);
    note(u, "pmcsr=", pmcsr);
    if (pmcsr & 3) {
        pci::cfg_write16(u.bdf, cap + 4, pmcsr & ~3ull);
        mdelay(kd, 10);
    }
}

// The message address is the local APIC base with the destination ID in bits 12 to 19. Control bit
// 7 means 64-bit addressing, which moves the data word from offset 8 to 12. It clears the
// multiple-message bits, sets enable only when asked, and sets the INTx disable bit.
bool msi_arm(Kd kd, Unit& u, u64 vector, bool enable) {
    u64 cap = pci::get(kd, u.idx, pci::F_MSI);
    if (cap == 0) return false;
    u64 ctl = pci::cfg_read16(u.bdf, cap + 2);
    pci::cfg_write32(u.bdf, cap + 4, apic::lapic_phys(kd) | (apic::id(kd) & 0xFF) << 12);
    if (ctl & 0x80) {
        pci::cfg_write32(u.bdf, cap + 8, 0);
        pci::cfg_write16(u.bdf, cap + 12, vector & 0xFF);
    } else {
        pci::cfg_write16(u.bdf, cap + 8, vector & 0xFF);
    }
    pci::cfg_write16(u.bdf, cap + 2, (ctl & ~0x71ull) | (enable ? 1 : 0));
    pci::cfg_write16(u.bdf, 4, pci::cfg_read16(u.bdf, 4) | 0x400);
    return true;
}

// Vector 0 leaves the unit polled. If MSI is refused, only the SW_FORCE_INTX switch makes the line
// register count as a GSI; otherwise the unit stays polled and INTx is disabled in the command
// register.
void ich_irq(Kd kd, Unit& u, bool want_irq, u64 vector) {
    step(u, 17, "interrupt: msi, else intx from _prt, else poll");
    u.irq_mode = netdev::IRQ_POLL;
    if (vector == 0) return;
    bool force_intx = tflag(kd, SW_FORCE_INTX);
    if (!force_intx && msi_arm(kd, u, vector, want_irq)) {
        u.irq_mode = netdev::IRQ_MSI;
        note(u, "irq=msi vec=", vector);
        return;
    }
    // No interrupt-route table is read yet, so only the forced INTx path
    // finds a line: the interrupt line register.
    u64 line = pci::get(kd, u.idx, pci::F_IRQ_LINE);
    u64 gsi = force_intx ? line : 0;
    if (gsi >= 1 && gsi <= 23) {
        pci::cfg_write16(u.bdf, 4, pci::cfg_read16(u.bdf, 4) & ~0x400ull);
        u.gsi = gsi;
        u.empty_irqs = 0;
        apic::route(kd, gsi, vector, apic::id(kd), true, true);
        if (!want_irq) apic::mask_gsi(kd, gsi);
        u.irq_mode = netdev::IRQ_INTX;
        note(u, "irq=intx gsi=", gsi);
        return;
    }
    note(u, "irq=none (polled), no msi and no _prt line, 0x3c=", line);
    pci::cfg_write16(u.bdf, 4, pci::cfg_read16(u.bdf, 4) | 0x400);
}

// STATUS bit 1 gives the link. For family 1 without a link it reads BMSR twice, because the link
// bit latches low until read, and takes bit 2 of the second read. Speed bits 6 and 7 map 0 to 10,
// 1 to 100 and anything else to 1000.
void read_link(Kd kd, Unit& u) {
    u64 status = reg(u, STATUS);
    u.link = status & 2 ? 1 : 0;
    if (u.family == 1 && !u.link && swflag_take(kd, u)) {
        phy_rd(kd, u, 0, 1);
        u64 bmsr = phy_rd(kd, u, 0, 1);
        if (bmsr != NO_PHY) u.link = bmsr >> 2 & 1;
        swflag_give(u);
    }
    u64 s = status >> 6 & 3;
    u.speed = u.link ? (s == 0 ? 10 : s == 1 ? 100 : 1000) : 0;
}

// Gives every descriptor from the held-back one up to the last one taken
// back to the controller, stopping at the first the caller still holds, so
// the controller never writes a buffer that is lent out. A tail write leaves
// an emulated machine each time: unless asked to, it waits until a quarter
// of the ring can go back at once (the taker asks once the ring is empty).
void rx_give_back(Unit& u, bool now) {
    // Example: rx_tail 62, rx_next 5, slot 1 held: t walks to 63 and then 0 and stops before 1, so
    // moved is 2 and RDT becomes 0 if the write happens. The loop never lets the tail reach
    // rx_next.
    u64 t = u.rx_tail, moved = 0;
    while ((t + 1) % RING != u.rx_next && !(u.rx_held >> t & 1)) {
        t = (t + 1) % RING;
        ++moved;
    }
    if (moved == 0 || (!now && moved < GIVE_BATCH)) return;
    u.rx_tail = t;
    setreg(u, RDT, t);
}

}  // namespace

static_assert(sizeof(Unit) <= layout::NET_UNIT_SIZE);
// Units sit at a fixed stride from E1000_UNITS, and the static_assert keeps Unit within that
// stride.
Unit& unit(Kd kd, u64 n) {
    return *reinterpret_cast<Unit*>(kd + layout::E1000_UNITS + n * layout::NET_UNIT_SIZE);
}

bool supports_8254x(u64 device) {
    for (u16 id : IDS_8254X)
        if (id == device) return true;
    return false;
}
bool supports_ich(u64 device) {
    for (u16 id : IDS_ICH)
        if (id == device) return true;
    return false;
}
bool supports(u64 device) { return supports_8254x(device) || supports_ich(device); }
u64 family_of(u64 device) { return supports_ich(device) ? 1 : 0; }

// Test switches live in unit 0 only, and tflag reads them there for every unit.
void set_flags(Kd kd, bool force_ich, bool fail_reset, bool force_intx) {
    unit(kd, 0).switches =
        (force_ich ? SW_FORCE_ICH : 0) | (fail_reset ? SW_FAIL_RESET : 0) | (force_intx ? SW_FORCE_INTX : 0);
}
bool tflag(Kd kd, u64 mask) { return (unit(kd, 0).switches & mask) != 0; }

// Counts Intel (0x8086) Ethernet controllers (class 2, subclass 0) with a supported ID and returns
// the PCI index of the nth; CAPACITY means none.
u64 find(Kd kd, u64 n) {
    u64 seen = 0;
    for (u64 i = 0; i < pci::count(kd) && i < pci::CAPACITY; ++i) {
        if (pci::get(kd, i, pci::F_VENDOR) != 0x8086 || pci::get(kd, i, pci::F_CLASS) != 2 ||
            pci::get(kd, i, pci::F_SUBCLASS) != 0 || !supports(pci::get(kd, i, pci::F_DEVICE)))
            continue;
        if (seen++ == n) return i;
    }
    return pci::CAPACITY;
}

// Only units 0 and 1 exist. The third parameter is ignored. ich_bringup reports its own failures,
// which is why its path returns 0 without calling fail.
u64 init_on(Kd kd, u64 n, bool, bool want_irq, u64 vector) {
    if (n > 1) return 0;
    Unit& u = unit(kd, n);
    u.ready = u.present = u.step = u.warn = u.irq_mode = u.gsi = u.empty_irqs = u.storm_start = u.storm = 0;
    u64 idx = find(kd, n);
    if (idx == pci::CAPACITY) {
        klog::sayn(kd, klog::DEBUG, "e1000", "keine Karte an dieser Einheit, u", n);
        return 0;
    }
    u.idx = idx;
    u.bdf = pci::get(kd, idx, pci::F_BDF);
    u.device_id = pci::get(kd, idx, pci::F_DEVICE);
    klog::sayh(kd, klog::INFO, "e1000", "Karte gefunden, devid ", u.device_id);
    u.family = tflag(kd, SW_FORCE_ICH) ? 1 : family_of(u.device_id);
    u.saved_mac = u.phy_id = u.swflag_held = 0;
    u.present = 1;

    step(u, 1, "pci: d0, bar0, memory + bus master");
    u64 bar = pci::bar(kd, idx, 0);
    if (bar == 0 || pci::bar_is_io(kd, idx, 0)) return fail(u, "bar0 missing or not memory", true);
    if (u.family == 1) pci_d0(kd, u);
    u64 mmio = apic::map_device(kd, bar);
    if (mmio == 0) return fail(u, "bar0 cannot be mapped", true);
    u.mmio = mmio;
    pci::enable_master(u.bdf);

    if (u.family == 0) {
        if (!chip_reset(u)) return fail(u, "chip did not come out of reset", false);
    } else if (!ich_bringup(kd, u)) {
        return 0;
    }

    step(u, 15, "mac: link up (slu/asde), address");
    setreg(u, CTRL, (reg(u, CTRL) | CTRL_SLU | CTRL_ASDE) & ~(CTRL_LRST | CTRL_ILOS | CTRL_VME));
    if (!read_mac(u)) return fail(u, "no mac address (ral/rah empty, no eeprom)", false);

    step(u, 16, "rings");
    // Clearing all 128 multicast table words makes no multicast hash match.
    for (u64 i = 0; i < 128; ++i) setreg(u, MTA + 4 * i, 0);
    // The run is zeroed before use, so every descriptor status starts without DD.
    u64 run = mem::frame_run(kd, RUN_FRAMES);
    if (run == 0) return fail(u, "no memory for the rings", false);
    machine::fill_words(run, 0, RUN_FRAMES * 4096 / 8);
    u.ring = run;
    rx_setup(u);
    tx_setup(u);

    if (u.family == 0)
        intx_arm(kd, u, want_irq, vector);
    else
        ich_irq(kd, u, want_irq, vector);
    // Without interrupts every cause is masked. With them, the moderation timers are set to 0 so
    // causes fire at once.
    if (!want_irq) {
        setreg(u, IMC, 0xFFFFFFFF);
    } else {
        const u64 delays[] = {ITR, RDTR, RADV, TIDV, TADV};
        for (u64 r : delays) setreg(u, r, 0);
        setreg(u, IMS, 0xD7);
    }
    // Reading ICR drops causes raised during setup before ready is set and the receive tail is
    // written again.
    reg(u, ICR);
    u.ready = 1;
    setreg(u, RDT, RING - 1);
    step(u, 18, "link state");
    read_link(kd, u);
    if (u.family == 1) {
        serial::puts("e1000: up phy=");
        serial::hex(u.phy_id);
        serial::puts(" link=");
        serial::dec(u.link);
        serial::puts(" irq=");
        serial::dec(u.irq_mode);
        serial::puts(" warn=");
        serial::hex(u.warn);
        serial::nl();
    }
    return 1;
}

// Returns the frame length and fills frame and token, or returns 0. The slot is marked held before
// the checks, so a bad frame can go straight through rx_recycle_on. The read barrier keeps the
// length and status reads after the DD check.
u64 rx_take_on(Kd kd, u64 n, u64* frame, u64* token) {
    Unit& u = unit(kd, n);
    if (!u.ready) return 0;
    u64 i = u.rx_next;
    // The descriptor is the controller's until it sets DD. Nothing more to
    // take: what was given back since the last tail write goes back now.
    if (!(dsc_u8(u, RX_DESC, i, 12) & DD)) {
        rx_give_back(u, true);
        return 0;
    }
    arch::barrier_read();
    u64 len = machine::read16(desc(u, RX_DESC, i) + 8);
    u64 status = dsc_u8(u, RX_DESC, i, 12), errors = dsc_u8(u, RX_DESC, i, 13);
    u.rx_next = (i + 1) % RING;
    u.rx_held |= 1ull << i;
    if (!(status & EOP) || errors != 0 || len == 0 || len > BUF) {
        count(u.rx_bad, 1);
        rx_recycle_on(kd, n, i);
        return 0;
    }
    *frame = u.ring + RX_BUFS + i * BUF;
    *token = i;
    count(u.rx_frames, 1);
    count(u.rx_octets, len);
    return len;
}

// Tokens out of range or not held are ignored, so recycling twice does nothing. Clearing status
// and errors hands the slot back as not done.
void rx_recycle_on(Kd kd, u64 n, u64 token) {
    Unit& u = unit(kd, n);
    if (token >= RING || !(u.rx_held >> token & 1)) return;
    dsc_set_u8(u, RX_DESC, token, 12, 0);
    dsc_set_u8(u, RX_DESC, token, 13, 0);
    u.rx_held &= ~(1ull << token);
    if (u.ready) rx_give_back(u, false);
}

namespace {
// Example: head 10, next 5: used = 64 - 10 + 5 = 59, so 4 slots are free. One slot always stays
// empty, so 63 used gives 0.
u64 room_after(Unit& u) {
    u64 head = u.tx_head % RING, tail = u.tx_next % RING;
    u64 used = tail >= head ? tail - head : RING - head + tail;
    return used >= RING - 1 ? 0 : RING - 1 - used;
}
}  // namespace

// A register read leaves the emulated machine on every call: the head is
// read again only once the room counted from its last value is used up.
// The count is never more than the ring holds free, and a full ring is
// always checked against the register.
u64 tx_room_on(Kd kd, u64 n) {
    Unit& u = unit(kd, n);
    if (!u.ready) return 0;
    u64 room = room_after(u);
    if (room != 0) return room;
    u.tx_head = reg(u, TDH) % RING;
    return room_after(u);
}

// Copies the frame into the slot's own buffer, so the caller's memory can be reused at once. The
// controller does not see it until tx_flush_on writes the tail.
u64 tx_queue_on(Kd kd, u64 n, u64 frame, u64 len) {
    Unit& u = unit(kd, n);
    if (!u.ready || len == 0 || len > BUF) return 0;
    if (tx_room_on(kd, n) == 0) {
        count(u.tx_drops, 1);
        return 0;
    }
    u64 i = u.tx_next % RING;
    nicfields::copy_frame(u.ring + TX_BUFS + i * BUF, frame, len);
    u64 d = desc(u, TX_DESC, i);
    machine::write64(d, u.ring + TX_BUFS + i * BUF);
    machine::write16(d + 8, trunc<u16>(len));
    machine::write8(d + 12, 0);
    machine::write8(d + 11, 0x0B);
    u.tx_next = (i + 1) % RING;
    count(u.tx_frames, 1);
    count(u.tx_octets, len);
    return 1;
}

// One tail write hands the controller every descriptor queued since the last.
void tx_flush_on(Kd kd, u64 n) {
    Unit& u = unit(kd, n);
    if (!u.ready || u.tx_tail == u.tx_next) return;
    // The barrier makes the descriptor writes visible before the tail write that publishes them.
    arch::barrier_write();
    u.tx_tail = u.tx_next;
    setreg(u, TDT, u.tx_next);
}

u64 tx_frame_on(Kd kd, u64 n, u64 frame, u64 len) {
    u64 r = tx_queue_on(kd, n, frame, len);
    tx_flush_on(kd, n);
    return r;
}

// The ICR read both fetches and clears the causes; bit 2 triggers a new link read. Storm tracking
// covers INTx only, since a shared line may fire for other devices. An empty interrupt starts a
// window of a tenth of a second of TSC ticks, or 300000000 ticks when the rate is unknown.
// STORM_LIMIT empty interrupts inside one window mask the GSI and switch to polling, and any real
// cause resets the count.
void irq_on(Kd kd, u64 n) {
    Unit& u = unit(kd, n);
    if (!u.present || u.mmio == 0) return;
    count(u.irqs, 1);
    u64 cause = reg(u, ICR);
    if (cause & 0x04) read_link(kd, u);
    if (u.irq_mode != netdev::IRQ_INTX) return;
    if (cause != 0) {
        u.empty_irqs = 0;
        return;
    }
    u64 now = apic::tsc();
    u64 hz = apic::tsc_hz(kd);
    u64 window = hz != 0 ? hz / 10 : 300000000;
    if (u.empty_irqs != 0 && now >= u.storm_start && now - u.storm_start <= window) {
        if (++u.empty_irqs >= STORM_LIMIT) {
            apic::mask_gsi(kd, u.gsi);
            u.storm = 1;
            u.irq_mode = netdev::IRQ_POLL;
            u.warn |= WARN_STORM;
        }
        return;
    }
    u.storm_start = now;
    u.empty_irqs = 1;
}

u64 irq_mode_on(Kd kd, u64 n) { return unit(kd, n).irq_mode; }
u64 rx_bad_on(Kd kd, u64 n) { return unit(kd, n).rx_bad; }
u64 warn_on(Kd kd, u64 n) { return unit(kd, n).warn; }
u64 step_on(Kd kd, u64 n) { return unit(kd, n).step; }
u64 storm_on(Kd kd, u64 n) { return unit(kd, n).storm; }

namespace {
u64 present_on(Kd kd, u64 n) { return unit(kd, n).present; }
// Reports whether the next receive descriptor is done, without taking it.
u64 poll_on(Kd kd, u64 n) {
    Unit& u = unit(kd, n);
    return u.ready && (dsc_u8(u, RX_DESC, u.rx_next, 12) & DD);
}
// Leaves present and the BAR mapping as they were; only interrupts, receive, transmit and bus
// mastering stop.
void shut_down_on(Kd kd, u64 n) {
    Unit& u = unit(kd, n);
    if (!u.present || u.mmio == 0) return;
    setreg(u, IMC, 0xFFFFFFFF);
    setreg(u, RCTL, 0);
    setreg(u, TCTL, 0);
    u.ready = 0;
    pci::disable_master(u.bdf);
}
}  // namespace

using F = nicfields::Legacy<unit, RING>;

// Entries are positional and must follow the field order of netdev::NicOps.
const netdev::NicOps OPS = {
    init_on,      present_on,   F::ready,    F::ready,      F::bdf,       F::idx,      F::irqs,
    F::rx_frames, F::tx_frames, F::tx_drops, F::rx_octets,  F::tx_octets, F::features, F::queue_size,
    F::msix,      F::notified,  F::link_up,  F::link_speed, F::mac_at,    rx_take_on,  rx_recycle_on,
    tx_room_on,   tx_frame_on,  poll_on,     irq_on,        shut_down_on, tx_queue_on, tx_flush_on,
};

}  // namespace e1000
