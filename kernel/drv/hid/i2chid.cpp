/*
 * Finds I2C addresses of HID devices in the ACPI tables, finds a PCI controller whose
 * component-type register reads COMP_TYPE, and drives it by polling its registers. stage runs the
 * whole path: acpi_scan fills the slave table, find_ctrl stores the controller's MMIO base, and
 * versuche sets up the controller for one address, reads the 30-byte HID descriptor and then the
 * report descriptor into hidrep's raw buffer for HID_SLOT, and parses it. All state sits in 8-byte
 * words at layout::I2CHID_STATE, indexed by the f:: and hd:: numbers, with a scratch buffer at
 * layout::I2CHID_BUF. poll reads input reports only after versuche has succeeded.
 */
#include "kernel/drv/hid/i2chid.hpp"

#include "kernel/acpi/acpi.hpp"
#include "kernel/arch/arch.hpp"
#include "kernel/bus/pci.hpp"
#include "kernel/drv/hid/hidin.hpp"
#include "kernel/drv/hid/hidrep.hpp"
#include "kernel/drv/hid/hidtest.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/serial.hpp"

namespace i2chid {

namespace {

constexpr u64 MODE_I2CHID = 835, MODE_NOI2C = 836;
constexpr u64 IC_CON = 0x00, IC_TAR = 0x04, IC_DATA_CMD = 0x10, IC_FS_SCL_HCNT = 0x1C, IC_FS_SCL_LCNT = 0x20,
              IC_INTR_MASK = 0x30, IC_RAW_INTR_STAT = 0x34, IC_RX_TL = 0x38, IC_TX_TL = 0x3C, IC_CLR_INTR = 0x40,
              IC_CLR_TX_ABRT = 0x54, IC_ENABLE = 0x6C, IC_TXFLR = 0x74, IC_RXFLR = 0x78, IC_ENABLE_STATUS = 0x9C,
              IC_COMP_TYPE = 0xFC;
// The number of register reads a wait makes before it gives up; it is a count, not a time.
constexpr u64 SPIN = 100000;
constexpr u64 TX_ABRT = 1 << 6;
constexpr u64 DESC_BYTES = 30;

// g and s multiply the field index by 8, so field k is the k-th 64-bit word of this record.
u64 rec(Kd kd) { return kd + layout::I2CHID_STATE; }
u64 r32(u64 base, u64 reg) { return arch::dev_read32(base + reg); }
void w32(u64 base, u64 reg, u64 v) { arch::dev_write32(base + reg, static_cast<u32>(v)); }
u64 le16(u64 a, u64 off) { return kstate::get8(a + off) | kstate::get8(a + off + 1) << 8; }

// Returns true once the transmit FIFO level reads below 8, leaving room for one more command word.
bool wait_space(u64 base) {
    for (u64 i = 0; i < SPIN; ++i)
        if (r32(base, IC_TXFLR) < 8) return true;
    return false;
}

// Reading IC_CLR_TX_ABRT clears the abort, so the next transfer does not see the old abort again;
// each abort adds one to f::aborts.
bool aborted(Kd kd, u64 base) {
    if ((r32(base, IC_RAW_INTR_STAT) & TX_ABRT) == 0) return false;
    (void)r32(base, IC_CLR_TX_ABRT);
    kstate::add(rec(kd), 8 * f::aborts, 1);
    return true;
}

}  // namespace

u64 g(Kd kd, u64 field) { return kstate::get(rec(kd), 8 * field); }
void s(Kd kd, u64 field, u64 v) { kstate::set(rec(kd), 8 * field, v); }
u64 buf(Kd kd) { return kd + layout::I2CHID_BUF; }

bool present(Kd kd) { return g(kd, f::present) == 1; }
bool found(Kd kd) { return g(kd, f::found) == 1; }
u64 slaves(Kd kd) { return g(kd, f::slaves); }
u64 slave_at(Kd kd, u64 i) { return i < SLAVES_MAX ? g(kd, f::slave_table + i) : 0; }
u64 hd_field(Kd kd, u64 i) { return g(kd, f::hd + index_in(i, 13)); }

bool kennt(Kd kd, u64 n, u64 addr) {
    for (u64 i = 0; i < n && i < SLAVES_MAX; ++i)
        if (slave_at(kd, i) == addr) return true;
    return false;
}

// Walks the bytes one at a time and returns how many new addresses it stored, writing them from
// table index base on. Other bytes are also compared with the 32-bit value below, and each match
// adds one to f::pnp_hits.
u64 scan_block(Kd kd, u64 addr, u64 len, u64 base) {
    u64 p = 0, found_ = 0;
    while (p + 18 <= len) {
        if (kstate::get8(addr + p) != 0x8E) {
            if (p + 4 <= len && kstate::get32(addr + p) == 0x500CD041) kstate::add(rec(kd), 8 * f::pnp_hits, 1);
            ++p;
            continue;
        }
        // l is the record's length field, so the whole record spans l + 3 bytes; a is the 16-bit
        // address at offset 16.
        u64 l = le16(addr, p + 1), type = kstate::get8(addr + p + 5), t = le16(addr, p + 10),
            a = le16(addr, p + 16);
        // A rejected candidate moves on by one byte only. The loop condition p + 18 <= len keeps
        // len - p from going below zero.
        if (type != 1 || l < 15 || l + 3 > len - p || t < 6 || a == 0 || a >= 0x80) {
            ++p;
            continue;
        }
        // Duplicate addresses are skipped, and once the table holds SLAVES_MAX entries any further
        // addresses are dropped, though the record is still skipped as a whole.
        if (!kennt(kd, base + found_, a) && base + found_ < SLAVES_MAX) {
            s(kd, f::slave_table + base + found_, a);
            ++found_;
        }
        p += l + 3;
    }
    return found_;
}

// Scans each table's body after its 36-byte header and passes the running total as base, so
// addresses from later tables are appended and checked for duplicates against all earlier ones.
u64 acpi_scan(Kd kd) {
    s(kd, f::pnp_hits, 0);
    s(kd, f::slaves, 0);
    u64 n = acpi::table_count(kd), got = 0;
    for (u64 i = 0; i < n; ++i) {
        u64 t = acpi::table_at(kd, i);
        if (t == 0) continue;
        u64 len = acpi::rd32(t + 4);
        // A table length of 36 or less leaves no body to scan; 0x200000 or more is not mapped.
        if (len <= 36 || len >= 0x200000) continue;
        u64 body = acpi::map(t, len);
        if (body == 0) continue;
        got += scan_block(kd, body + 36, len - 36, got);
    }
    s(kd, f::tables, n);
    s(kd, f::slaves, got);
    return got;
}

// Takes the first PCI function with this class and subclass that has a memory BAR 0 whose
// component-type register matches; the low four BAR bits are flag bits and are masked off.
bool suche_klasse(Kd kd, u64 cls, u64 subclass) {
    for (u64 i = 0; i < pci::count(kd); ++i) {
        if (pci::get(kd, i, pci::F_CLASS) != cls || pci::get(kd, i, pci::F_SUBCLASS) != subclass) continue;
        u64 bar = pci::bar(kd, i, 0);
        if (bar == 0 || pci::bar_is_io(kd, i, 0)) continue;
        u64 base = bar & ~0xFull;
        if (r32(base, IC_COMP_TYPE) != COMP_TYPE) continue;
        s(kd, f::present, 1);
        s(kd, f::ctrl, pci::get(kd, i, pci::F_BDF));
        s(kd, f::mmio, base);
        return true;
    }
    return false;
}

// The second class pair is tried only if the first finds nothing.
bool find_ctrl(Kd kd) { return suche_klasse(kd, 0x0C, 0x80) || suche_klasse(kd, 0x11, 0x80); }

// The controller is disabled before it is configured. The wait for the enable-status bit gives up
// after 1000 reads and carries on either way. The interrupt mask is zeroed because transfers are
// polled.
void dw_setup(Kd kd, u64 addr) {
    u64 b = g(kd, f::mmio);
    w32(b, IC_ENABLE, 0);
    for (u64 i = 0; i < 1000 && (r32(b, IC_ENABLE_STATUS) & 1) != 0; ++i) {
    }
    w32(b, IC_CON, 0x65);
    w32(b, IC_TAR, addr & 0x7F);
    w32(b, IC_FS_SCL_HCNT, 0x3C);
    w32(b, IC_FS_SCL_LCNT, 0x82);
    w32(b, IC_RX_TL, 0);
    w32(b, IC_TX_TL, 0);
    w32(b, IC_INTR_MASK, 0);
    w32(b, IC_ENABLE, 1);
}

// Returns the number of bytes read, or 0 on a TX abort, a full FIFO or a receive timeout. Bit 10
// marks the first command word of each direction, and bit 9 marks the last word of the transfer.
u64 dw_xfer(Kd kd, const u8* wbytes, u64 w, u64 rbuf, u64 r) {
    u64 b = g(kd, f::mmio);
    (void)r32(b, IC_CLR_INTR);
    for (u64 i = 0; i < w; ++i) {
        u64 cmd = wbytes[i] | (i == 0 ? 1u << 10 : 0) | (i + 1 == w && r == 0 ? 1u << 9 : 0);
        if (!wait_space(b)) return 0;
        w32(b, IC_DATA_CMD, cmd);
    }
    u64 j = 0, q = 0;
    for (;;) {
        if (j == r) return aborted(kd, b) ? 0 : j;
        // Each pass queues at most one more read command (0x100) and then waits for one received
        // byte, so the number of queued reads stays just ahead of the bytes taken.
        if (q < r && wait_space(b)) {
            w32(b, IC_DATA_CMD, 0x100 | (q == 0 ? 1u << 10 : 0) | (q + 1 == r ? 1u << 9 : 0));
            ++q;
        }
        if (aborted(kd, b)) return 0;
        u64 spins = 0;
        while (spins < SPIN && r32(b, IC_RXFLR) == 0) ++spins;
        if (spins == SPIN) {
            kstate::add(rec(kd), 8 * f::timeouts, 1);
            return 0;
        }
        kstate::set8(rbuf + j, r32(b, IC_DATA_CMD) & 0xFF);
        ++j;
    }
}

// The 16-bit register number is sent low byte first, followed by a read of n bytes.
u64 reg_read(Kd kd, u64 reg, u64 rbuf, u64 n) {
    const u8 w[2] = {static_cast<u8>(reg & 0xFF), static_cast<u8>(reg >> 8 & 0xFF)};
    return dw_xfer(kd, w, 2, rbuf, n);
}

// Accepts only a descriptor length of 30..64, version 0x0100 and a report-descriptor length of
// 1..RAW_MAX, and stores nothing on refusal. Otherwise bytes 0..25 are stored as 13 little-endian
// words, in the order of the hd:: indices.
bool hid_desc(Kd kd, u64 bytes, u64 n) {
    if (n < DESC_BYTES) return false;
    u64 len = le16(bytes, 0), ver = le16(bytes, 2), rdlen = le16(bytes, 4);
    if (len < 30 || len > 64 || ver != 0x0100 || rdlen == 0 || rdlen > hidrep::RAW_MAX) return false;
    for (u64 i = 0; i < 13; ++i) s(kd, f::hd + i, le16(bytes, 2 * i));
    return true;
}

bool versuche(Kd kd, u64 addr, u64 reg) {
    dw_setup(kd, addr);
    if (reg_read(kd, reg, buf(kd), DESC_BYTES) != DESC_BYTES) return false;
    if (!hid_desc(kd, buf(kd), DESC_BYTES)) return false;
    // The report descriptor is read straight into hidrep's raw buffer for HID_SLOT; its length
    // comes from the descriptor just checked, so it is at most RAW_MAX.
    u64 n = hd_field(kd, hd::rdlen), raw = hidrep::raw_of(kd, HID_SLOT);
    if (reg_read(kd, hd_field(kd, hd::rdreg), raw, n) != n) return false;
    if (hidrep::parse(kd, HID_SLOT, raw, n) != hidrep::OK) return false;
    s(kd, f::found, 1);
    s(kd, f::desc_reg, reg);
    hidrep::say(kd, HID_SLOT);
    return true;
}

// Reads up to maxin bytes with no register written first. The first two bytes give the report
// length including themselves: for l = 8, six report bytes starting at buf + 2 go to hidin.
void poll(Kd kd) {
    u64 max = hd_field(kd, hd::maxin);
    if (!found(kd) || max < 2 || max > 1024) return;
    if (dw_xfer(kd, nullptr, 0, buf(kd), max) < 2) return;
    u64 l = le16(buf(kd), 0);
    if (l <= 2 || l > max) return;
    kstate::add(rec(kd), 8 * f::reports, 1);
    hidin::report(kd, HID_SLOT, buf(kd) + 2, l - 2);
}

void say(Kd kd) {
    serial::puts("i2chid: regler=");
    serial::dec(g(kd, f::present));
    serial::puts(" mmio=");
    serial::hex(g(kd, f::mmio));
    serial::puts(" adressen=");
    serial::dec(slaves(kd));
    serial::puts(" tabellen=");
    serial::dec(g(kd, f::tables));
    serial::puts(" pnp0c50=");
    serial::dec(g(kd, f::pnp_hits));
    serial::puts(" ding=");
    serial::dec(g(kd, f::found));
    serial::nl();
    for (u64 i = 0; i < slaves(kd) && i < SLAVES_MAX; ++i) {
        serial::puts("i2chid: adr=");
        serial::hex(slave_at(kd, i));
        serial::nl();
    }
}

// The controller is looked for and the summary is logged even when no address was found. Each
// address is tried at descriptor register 0x0001 and then 0x0020, and the first address that
// parses ends the search.
void stage(Kd kd) {
    if (!kstate::mode_on(kd, MODE_I2CHID)) return;
    if (kstate::mode_on(kd, MODE_NOI2C)) {
        serial::puts("i2chid: noi2c");
        serial::nl();
        return;
    }
    acpi_scan(kd);
    find_ctrl(kd);
    say(kd);
    if (!present(kd)) return;
    for (u64 i = 0; i < slaves(kd) && i < SLAVES_MAX; ++i)
        if (versuche(kd, slave_at(kd, i), 0x0001) || versuche(kd, slave_at(kd, i), 0x0020)) return;
}

// Returns the number of passed checks, at most 6. The canned descriptor decodes to rdlen 0x1B1,
// rdreg 2, inreg 3, maxin 0x1D, cmdreg 5, datareg 6, vid 0x06F3 and pid 0x2501.
u64 selftest(Kd kd) {
    u8 d[DESC_BYTES] = {30, 0, 0x00, 0x01, 0xB1, 0x01, 2, 0, 3, 0, 0x1D, 0, 4, 0, 0x0C, 0, 5, 0, 6, 0, 0xF3, 0x06, 0x01, 0x25};
    u64 a = reinterpret_cast<u64>(d);
    u64 n = 0;
    if (hid_desc(kd, a, DESC_BYTES)) ++n;
    if (hd_field(kd, hd::rdlen) == 0x1B1 && hd_field(kd, hd::rdreg) == 2) ++n;
    if (hd_field(kd, hd::inreg) == 3 && hd_field(kd, hd::maxin) == 0x1D) ++n;
    if (hd_field(kd, hd::cmdreg) == 5 && hd_field(kd, hd::datareg) == 6) ++n;
    if (hd_field(kd, hd::vid) == 0x06F3 && hd_field(kd, hd::pid) == 0x2501) ++n;
    // Byte 3 changes the version to 0x0200, which must be refused, and a length of 12 is below
    // DESC_BYTES, which must be refused too.
    d[3] = 0x02;
    bool refused = !hid_desc(kd, a, DESC_BYTES);
    d[3] = 0x01;
    if (refused && !hid_desc(kd, a, 12)) ++n;
    hid_desc(kd, a, DESC_BYTES);  // the canned values stay stored
    return n;
}

void scan_test(Kd kd) {
    for (u64 i = 0; i < SLAVES_MAX; ++i) s(kd, f::slave_table + i, 0);
    s(kd, f::slaves, 0);
    s(kd, f::pnp_hits, 0);
    u64 n = hidtest::aload(buf(kd));
    // The canned ACPI sample is scanned after its 36-byte header, starting at table index 0.
    u64 k = scan_block(kd, buf(kd) + 36, n - 36, 0);
    s(kd, f::slaves, k);
    serial::puts("i2ctest: laenge=");
    serial::dec(n);
    serial::puts(" treffer=");
    serial::dec(k);
    serial::puts(" pnp0c50=");
    serial::dec(g(kd, f::pnp_hits));
    serial::puts(" prueb=");
    serial::dec(selftest(kd));
    serial::nl();
    for (u64 i = 0; i < k; ++i) {
        serial::puts("i2ctest: adr=");
        serial::hex(slave_at(kd, i));
        serial::nl();
    }
}

}  // namespace i2chid
