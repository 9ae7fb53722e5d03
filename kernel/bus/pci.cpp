/*
 * Fills the PCI device table in kdata by walking configuration space from bus 0 through bridges,
 * and serves configuration reads and writes, capability lookups and table queries to drivers. scan
 * clears the count and the seen-bus bitmap, then scan_bus visits each bus once and scan_dev tries
 * all 32 device numbers, probing functions 1 to 7 only when function 0's header marks a
 * multi-function device. record copies each function's identity, interrupt fields and MSI and
 * MSI-X capability offsets into the next Entry and sizes its BARs; a PCI-to-PCI bridge then leads
 * the walk into its secondary bus. Every access selects an address through CONFIG_ADDRESS and then
 * moves data through CONFIG_DATA, so two accesses must never interleave.
 */
#include "kernel/bus/pci.hpp"

#include "kernel/arch/arch.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/serial.hpp"

namespace {

constexpr u64 CONFIG_ADDRESS = 0xCF8;
constexpr u64 CONFIG_DATA = 0xCFC;
// Bit 31 of the address written to CONFIG_ADDRESS; without it the data port does not reach
// configuration space.
constexpr u64 ENABLE = 0x80000000;
// A vendor ID that reads as all ones means no function answers at that address.
constexpr u64 NO_VENDOR = 0xFFFF;

constexpr u64 REG_VENDOR = 0x00;
constexpr u64 REG_COMMAND = 0x04;
constexpr u64 REG_STATUS = 0x06;
constexpr u64 REG_PROG_IF = 0x09;
constexpr u64 REG_SUBCLASS = 0x0A;
constexpr u64 REG_CLASS = 0x0B;
constexpr u64 REG_HEADER = 0x0E;
constexpr u64 REG_BAR0 = 0x10;
constexpr u64 REG_CARDBUS_CAPS = 0x14;
constexpr u64 REG_SECONDARY = 0x19;
constexpr u64 REG_CAPS = 0x34;
constexpr u64 REG_IRQ_LINE = 0x3C;
constexpr u64 REG_IRQ_PIN = 0x3D;

constexpr u64 STATUS_CAPS = 0x10;
constexpr u64 CMD_IO = 0x1;
constexpr u64 CMD_MEMORY = 0x2;
constexpr u64 CMD_MASTER = 0x4;
// Bounds the capability walk, so a list whose pointers form a loop still ends.
constexpr u64 CAP_STEPS = 48;

constexpr u64 HEADER_DEVICE = 0;
constexpr u64 HEADER_CARDBUS = 2;

// base and size are in bytes (size 0 when the BAR is absent or unsized); flags holds the
// register's low four bits, and bit 0 set marks an I/O BAR.
struct Bar {
    u64 base;
    u64 size;
    u64 flags;
};

// Laid out at the selector offsets of pci.hpp, which the static_asserts pin, so eget and eset can
// read fields by byte offset; each entry takes 256 bytes.
struct Entry {
    u64 bdf;
    u64 vendor;
    u64 device;
    u64 cls;
    u64 subclass;
    u64 prog_if;
    u64 header;
    u64 irq_line;
    u64 irq_pin;
    u64 msi;
    u64 msix;
    u64 reserved0;
    Bar bar[pci::BARS];
    u64 reserved1[2];
};
static_assert(__builtin_offsetof(Entry, bdf) == pci::F_BDF);
static_assert(__builtin_offsetof(Entry, vendor) == pci::F_VENDOR);
static_assert(__builtin_offsetof(Entry, device) == pci::F_DEVICE);
static_assert(__builtin_offsetof(Entry, cls) == pci::F_CLASS);
static_assert(__builtin_offsetof(Entry, subclass) == pci::F_SUBCLASS);
static_assert(__builtin_offsetof(Entry, prog_if) == pci::F_PROG_IF);
static_assert(__builtin_offsetof(Entry, header) == pci::F_HEADER);
static_assert(__builtin_offsetof(Entry, irq_line) == pci::F_IRQ_LINE);
static_assert(__builtin_offsetof(Entry, irq_pin) == pci::F_IRQ_PIN);
static_assert(__builtin_offsetof(Entry, msi) == pci::F_MSI);
static_assert(__builtin_offsetof(Entry, msix) == pci::F_MSIX);
static_assert(__builtin_offsetof(Entry, bar) == pci::F_BAR_BASE);
static_assert(__builtin_offsetof(Bar, size) == pci::F_BAR_SIZE - pci::F_BAR_BASE);
static_assert(__builtin_offsetof(Bar, flags) == pci::F_BAR_FLAGS - pci::F_BAR_BASE);
static_assert(sizeof(Bar) == pci::BAR_STRIDE);
static_assert(sizeof(Entry) == 0x100);

struct Table {
    Entry entry[pci::CAPACITY];
    u64 count;
    // One bit per bus number: four 64-bit words cover all 256 buses.
    u64 bus_seen[4];
};
static_assert(layout::PCI_TABLE + __builtin_offsetof(Table, count) == layout::PCI_COUNT);
static_assert(layout::PCI_TABLE + __builtin_offsetof(Table, bus_seen) == layout::PCI_BUS_SEEN);
static_assert(layout::PCI_TABLE + sizeof(Table) <= layout::PCI_TABLE_END);

// The table lives inside kdata at layout::PCI_TABLE.
Table& table(Kd kd) { return *reinterpret_cast<Table*>(kd + layout::PCI_TABLE); }
// Turns an entry address from pci::entry back into a reference.
Entry& at(u64 entry) { return *reinterpret_cast<Entry*>(entry); }

// Packs bus into bits 8 to 15, device into bits 3 to 7 and function into bits 0 to 2: bus 1,
// device 2, function 3 gives 0x100 | 0x10 | 3 = 0x113.
u64 make_bdf(u64 bus, u64 dev, u64 fn) { return (bus & 0xFF) << 8 | (dev & 0x1F) << 3 | (fn & 7); }

// Sub-dword writes go straight to their bytes of the data window, so the
// rest of the dword (RW1C status bits above all) is never written back.
void select(u64 bdf, u64 reg) { pci::out32(CONFIG_ADDRESS, pci::addr_of(bdf, reg)); }
// Picks the byte of the data window that holds the register: reg 0x06 with mask 2 gives port
// 0xCFE, reg 0x0B with mask 3 gives port 0xCFF.
u16 data_port(u64 reg, u64 mask) { return narrow<u16>(CONFIG_DATA + (reg & mask)); }

// A bus is entered at most once, so bridges that claim the same secondary
// bus cannot list its functions twice or make the walk grow without bound.
bool first_visit(Kd kd, u64 bus) {
    // bus / 64 picks the word and bus % 64 the bit: bus 70 is bit 6 of word 1.
    u64& word = table(kd).bus_seen[(bus & 0xFF) / 64];
    u64 bit = 1ull << (bus % 64);
    if (word & bit) return false;
    word |= bit;
    return true;
}

// Only the low seven bits of the header type count, since bit 7 is the multi-function flag; type 0
// has six BARs, CardBus one, and any other type two.
u64 bar_count(u64 header) {
    switch (header & 0x7F) {
        case HEADER_DEVICE:
            return 6;
        case HEADER_CARDBUS:
            return 1;  // 0x14 holds the capability pointer and secondary status
        default:
            return 2;
    }
}

// Writes all ones, reads back which address bits are hardwired to zero, then restores the original
// value; the caller masks off the flag bits and derives the size from the result.
u64 probe(u64 bdf, u64 reg, u64 original) {
    pci::cfg_write32(bdf, reg, 0xFFFFFFFF);
    u64 mask = pci::cfg_read32(bdf, reg);
    pci::cfg_write32(bdf, reg, original);
    return mask;
}

void set_bar(u64 entry, u64 n, u64 base, u64 size, u64 flags) {
    Bar& b = at(entry).bar[n];
    b.base = base;
    b.size = size;
    b.flags = flags;
}

// The field's offset plus n strides: the size of BAR 2 sits at 0x68 + 2 * 0x18 = 0x98.
u64 bar_field(Kd kd, u64 index, u64 n, u64 field) {
    return pci::get(kd, index, field + index_in(n, pci::BARS) * pci::BAR_STRIDE);
}

}  // namespace

namespace pci {

u64 bdf_bus(u64 bdf) { return (bdf >> 8) & 0xFF; }
u64 bdf_dev(u64 bdf) { return (bdf >> 3) & 0x1F; }
u64 bdf_fn(u64 bdf) { return bdf & 7; }

// Enable bit, then bdf in bits 8 to 23, then the dword-aligned register: bdf 0x113 with reg 0x3D
// gives 0x8001133C.
u64 addr_of(u64 bdf, u64 reg) { return ENABLE | (bdf & 0xFFFF) << 8 | (reg & 0xFC); }

u64 in32(u64 port) { return arch::dev_in32(narrow<u16>(port)); }
void out32(u64 port, u64 value) { arch::dev_out32(narrow<u16>(port), trunc<u32>(value)); }

u64 cfg_read32(u64 bdf, u64 reg) {
    select(bdf, reg);
    return in32(CONFIG_DATA);
}

// Both narrow reads fetch the whole dword and shift: reg 0x06 shifts by 16 to reach the status
// word, and reg 0x0E shifts by 16 to reach the header byte.
u64 cfg_read16(u64 bdf, u64 reg) { return (cfg_read32(bdf, reg) >> ((reg & 2) * 8)) & 0xFFFF; }
u64 cfg_read8(u64 bdf, u64 reg) { return (cfg_read32(bdf, reg) >> ((reg & 3) * 8)) & 0xFF; }

void cfg_write32(u64 bdf, u64 reg, u64 value) {
    select(bdf, reg);
    out32(CONFIG_DATA, value);
}

// Only the two addressed bytes are written, so the other half of the dword (status beside command,
// for instance) stays untouched.
void cfg_write16(u64 bdf, u64 reg, u64 value) {
    select(bdf, reg);
    arch::dev_out16(data_port(reg, 2), trunc<u16>(value));
}

void cfg_write8(u64 bdf, u64 reg, u64 value) {
    select(bdf, reg);
    arch::dev_out8(data_port(reg, 3), trunc<u8>(value));
}

// Turns on memory decoding and bus mastering and keeps every other command bit.
void enable_master(u64 bdf) {
    cfg_write16(bdf, REG_COMMAND, cfg_read16(bdf, REG_COMMAND) | CMD_MEMORY | CMD_MASTER);
}

// Clears bus mastering but leaves memory decoding on, so the device's registers stay reachable.
void disable_master(u64 bdf) {
    cfg_write16(bdf, REG_COMMAND, (cfg_read16(bdf, REG_COMMAND) & ~CMD_MASTER) | CMD_MEMORY);
}

bool master_on(u64 bdf) { return cfg_read16(bdf, REG_COMMAND) & CMD_MASTER; }

// Returns the offset of the first capability with the given ID, or 0. The list start sits at 0x14
// for a CardBus header and at 0x34 otherwise, and only when the status register reports a list.
// Pointers below 0x40 end the walk because they would point into the header; the low two bits are
// masked off.
u64 cap_find(u64 bdf, u64 id) {
    if (!(cfg_read16(bdf, REG_STATUS) & STATUS_CAPS)) return 0;
    bool cardbus = (cfg_read8(bdf, REG_HEADER) & 0x7F) == HEADER_CARDBUS;
    u64 ptr = cfg_read8(bdf, cardbus ? REG_CARDBUS_CAPS : REG_CAPS);
    for (u64 step = 0; step < CAP_STEPS; ++step) {
        ptr &= 0xFC;
        if (ptr < 0x40) return 0;
        if (cfg_read8(bdf, ptr) == (id & 0xFF)) return ptr;
        ptr = cfg_read8(bdf, ptr + 1);
    }
    return 0;
}

// The kernel address of the entry, for eget, eset and size_bars.
u64 entry(Kd kd, u64 index) { return reinterpret_cast<u64>(&table(kd).entry[index_in(index, CAPACITY)]); }

// The selector is rounded down to its 8-byte word: selector 0x6C reads the word at 0x68.
u64 eget(u64 entry, u64 selector) {
    return kstate::get(entry, index_in(selector / 8, sizeof(Entry) / 8) * 8);
}
void eset(u64 entry, u64 selector, u64 value) {
    kstate::set(entry, index_in(selector / 8, sizeof(Entry) / 8) * 8, value);
}

// I/O and memory decoding are off while BARs hold all ones, so the function does not answer at the
// probe addresses; the saved command word is restored at the end.
void size_bars(u64 entry, u64 bdf, u64 bars) {
    u64 command = cfg_read16(bdf, REG_COMMAND);
    cfg_write16(bdf, REG_COMMAND, command & ~(CMD_IO | CMD_MEMORY));
    u64 n = 0;
    while (n < bars && n < BARS) {
        u64 reg = REG_BAR0 + 4 * n;
        u64 v = cfg_read32(bdf, reg);
        u64 flags = v & 0xF;
        // I/O BAR: base and size come from the low 16 bits. A readback of 0xFFE1 leaves mask
        // 0xFFE0, so the size is (~0xFFE0 & 0xFFFF) + 1 = 0x20 ports.
        if (v & 1) {
            u64 mask = probe(bdf, reg, v) & 0xFFFC;
            set_bar(entry, n, v & 0xFFFC, mask ? (~mask & 0xFFFF) + 1 : 0, flags);
            n += 1;
        } else if (((v >> 1) & 3) == 2 && n + 1 < bars && n + 1 < BARS) {
            u64 high_reg = reg + 4;
            u64 h = cfg_read32(bdf, high_reg);
            cfg_write32(bdf, reg, 0xFFFFFFFF);
            cfg_write32(bdf, high_reg, 0xFFFFFFFF);
            u64 mask_low = cfg_read32(bdf, reg);
            u64 mask_high = cfg_read32(bdf, high_reg);
            cfg_write32(bdf, reg, v);
            cfg_write32(bdf, high_reg, h);
            // Low readback 0xFFF00000 with high 0xFFFFFFFF gives mask 0xFFFFFFFFFFF00000, so ~mask
            // + 1 is a size of 0x100000.
            u64 mask = (mask_low & 0xFFFFFFF0) | mask_high << 32;
            set_bar(entry, n, (v & 0xFFFFFFF0) | h << 32, mask ? ~mask + 1 : 0, flags);
            // The high half is no BAR of its own, so its slot is zeroed and list skips it.
            set_bar(entry, n + 1, 0, 0, 0);
            n += 2;
        } else {
            // Also a 64-bit BAR in the header's last register: the register
            // after it is no BAR, so only the low half is probed.
            u64 mask = probe(bdf, reg, v) & 0xFFFFFFF0;
            // 32-bit memory BAR: a readback of 0xFFFFF000 gives a size of 0x1000.
            set_bar(entry, n, v & 0xFFFFFFF0, mask ? (~mask & 0xFFFFFFFF) + 1 : 0, flags);
            n += 1;
        }
    }
    cfg_write16(bdf, REG_COMMAND, command);
}

// Functions found after the table is full are dropped silently; count grows only once the entry is
// complete.
void record(Kd kd, u64 bdf) {
    Table& t = table(kd);
    if (t.count >= CAPACITY) return;
    u64 e = entry(kd, t.count);
    // A rescan must not leave BAR slots of an earlier occupant behind.
    arch::fill_words(e, 0, sizeof(Entry) / 8);
    Entry& r = at(e);
    r.bdf = bdf & 0xFFFF;
    r.vendor = cfg_read16(bdf, REG_VENDOR);
    r.device = cfg_read16(bdf, REG_VENDOR + 2);
    r.cls = cfg_read8(bdf, REG_CLASS);
    r.subclass = cfg_read8(bdf, REG_SUBCLASS);
    r.prog_if = cfg_read8(bdf, REG_PROG_IF);
    r.header = cfg_read8(bdf, REG_HEADER);
    r.irq_line = cfg_read8(bdf, REG_IRQ_LINE);
    r.irq_pin = cfg_read8(bdf, REG_IRQ_PIN);
    r.msi = cap_find(bdf, CAP_MSI);
    r.msix = cap_find(bdf, CAP_MSIX);
    size_bars(e, bdf, bar_count(r.header));
    t.count += 1;
}

void scan_dev(Kd kd, u64 bus, u64 dev) {
    u64 first = make_bdf(bus, dev, 0);
    if (cfg_read16(first, REG_VENDOR) == NO_VENDOR) return;
    // Header bit 7 marks a multi-function device; without it only function 0 is probed.
    u64 functions = (cfg_read8(first, REG_HEADER) & 0x80) ? 8 : 1;
    for (u64 fn = 0; fn < functions; ++fn) {
        u64 bdf = make_bdf(bus, dev, fn);
        if (cfg_read16(bdf, REG_VENDOR) == NO_VENDOR) continue;
        record(kd, bdf);
        // Class 6, subclass 4 is a PCI-to-PCI bridge. The walk descends only into a secondary bus
        // numbered above the current one, and first_visit stops repeats as well.
        if (cfg_read8(bdf, REG_CLASS) == 6 && cfg_read8(bdf, REG_SUBCLASS) == 4) {
            u64 secondary = cfg_read8(bdf, REG_SECONDARY);
            if (secondary > bus) scan_bus(kd, secondary);
        }
    }
}

void scan_bus(Kd kd, u64 bus) {
    if (!first_visit(kd, bus)) return;
    for (u64 dev = 0; dev < 32; ++dev) scan_dev(kd, bus, dev);
}

// Starts from an empty table and bitmap; returns how many functions were recorded.
u64 scan(Kd kd) {
    Table& t = table(kd);
    t.count = 0;
    for (u64& w : t.bus_seen) w = 0;
    scan_bus(kd, 0);
    return t.count;
}

u64 count(Kd kd) { return table(kd).count; }

u64 get(Kd kd, u64 index, u64 selector) { return eget(entry(kd, index), selector); }

u64 bar(Kd kd, u64 index, u64 n) { return bar_field(kd, index, n, F_BAR_BASE); }
u64 bar_size(Kd kd, u64 index, u64 n) { return bar_field(kd, index, n, F_BAR_SIZE); }
u64 bar_flags(Kd kd, u64 index, u64 n) { return bar_field(kd, index, n, F_BAR_FLAGS); }
bool bar_is_io(Kd kd, u64 index, u64 n) { return bar_flags(kd, index, n) & 1; }

// A prog_if above 0xFF (ANY_PROG_IF) matches any interface; returns CAPACITY when nothing matches.
u64 find_class(Kd kd, u64 cls, u64 subclass, u64 prog_if) {
    const Table& t = table(kd);
    for (u64 i = 0; i < t.count && i < CAPACITY; ++i) {
        const Entry& e = t.entry[i];
        if (e.cls == cls && e.subclass == subclass && (prog_if > 0xFF || e.prog_if == prog_if)) return i;
    }
    return CAPACITY;
}

u64 find_bdf(Kd kd, u64 bdf) {
    const Table& t = table(kd);
    for (u64 i = 0; i < t.count && i < CAPACITY; ++i)
        if (t.entry[i].bdf == bdf) return i;
    return CAPACITY;
}

// Prints n hex digits, most significant first. Positions above 16 pass 0, so the shift never
// reaches 64 bits.
void hexn(u64 value, u64 n) {
    for (u64 i = n; i > 0; --i)
        serial::put(static_cast<u8>(serial::digit(i > 16 ? 0 : value >> (4 * (i - 1)))));
}

// Prints a short name chosen from the class, subclass and interface codes; "unknown" when no class
// matches.
void kind(u64 cls, u64 subclass, u64 prog_if) {
    const char* name = "unknown";
    if (cls == 6) {
        name = subclass == 0   ? "host-bridge"
               : subclass == 1 ? "isa-bridge"
               : subclass == 4 ? "pci-bridge"
                               : "bridge";
    } else if (cls == 1) {
        if (subclass == 1)
            name = "ide";
        else if (subclass == 6 && prog_if == 1)
            name = "ahci";
        else if (subclass == 8 && prog_if == 2)
            name = "nvme";
        else if (subclass == 0)
            name = "scsi";
        else
            name = "storage";
    } else if (cls == 2) {
        name = "network";
    } else if (cls == 3) {
        name = subclass == 0 ? "vga" : "display";
    } else if (cls == 0x0C) {
        name = subclass == 3 ? "usb" : "serial-bus";
    }
    serial::puts(name);
}

// One line per entry. BARs of size 0 are skipped and I/O BARs are marked "io"; the IRQ line is
// printed only when the pin is nonzero. A final line prints the device count.
void list(Kd kd) {
    const Table& t = table(kd);
    for (u64 i = 0; i < t.count && i < CAPACITY; ++i) {
        const Entry& e = t.entry[i];
        serial::puts("pci: ");
        hexn(bdf_bus(e.bdf), 2);
        serial::put(':');
        hexn(bdf_dev(e.bdf), 2);
        serial::put('.');
        hexn(bdf_fn(e.bdf), 1);
        serial::put(' ');
        hexn(e.vendor, 4);
        serial::put(':');
        hexn(e.device, 4);
        serial::puts(" class=");
        hexn(e.cls, 2);
        serial::put(':');
        hexn(e.subclass, 2);
        serial::put(':');
        hexn(e.prog_if, 2);
        serial::put(' ');
        kind(e.cls, e.subclass, e.prog_if);
        for (u64 n = 0; n < BARS; ++n) {
            const Bar& b = e.bar[n];
            if (b.size == 0) continue;
            serial::puts("  bar");
            serial::dec(n);
            serial::put('=');
            if (b.flags & 1) serial::puts("io");
            serial::hex(b.base);
            serial::put('/');
            serial::hex(b.size);
        }
        if (e.irq_pin != 0) {
            serial::puts("  irq=");
            serial::dec(e.irq_line);
        }
        if (e.msi) serial::puts("  msi");
        if (e.msix) serial::puts("  msix");
        serial::nl();
    }
    serial::puts("pci: devices=");
    serial::dec(t.count);
    serial::nl();
}

}  // namespace pci
