// PCI configuration access (mechanism 1, ports 0xCF8/0xCFC, the first 256
// bytes of each function) and the device table that the boot scan fills and
// every driver reads afterwards.
#pragma once
#include "kernel/lib/types.hpp"

namespace pci {

constexpr u64 CAPACITY = 32;        // table entries; also the "not found" index
constexpr u64 ANY_PROG_IF = 0x100;  // find_class: match any programming interface

// Field selectors of a table entry: byte offsets inside its 256-byte block.
constexpr u64 F_BDF = 0x00;
constexpr u64 F_VENDOR = 0x08;
constexpr u64 F_DEVICE = 0x10;
constexpr u64 F_CLASS = 0x18;
constexpr u64 F_SUBCLASS = 0x20;
constexpr u64 F_PROG_IF = 0x28;
constexpr u64 F_HEADER = 0x30;
constexpr u64 F_IRQ_LINE = 0x38;
constexpr u64 F_IRQ_PIN = 0x40;
constexpr u64 F_MSI = 0x48;
constexpr u64 F_MSIX = 0x50;
constexpr u64 F_BAR_BASE = 0x60;   // + 0x18 * n
constexpr u64 F_BAR_SIZE = 0x68;   // + 0x18 * n
constexpr u64 F_BAR_FLAGS = 0x70;  // + 0x18 * n
constexpr u64 BAR_STRIDE = 0x18;
constexpr u64 BARS = 6;

constexpr u64 CAP_MSI = 0x05;
constexpr u64 CAP_MSIX = 0x11;

u64 bdf_bus(u64 bdf);
u64 bdf_dev(u64 bdf);
u64 bdf_fn(u64 bdf);

// Configuration space. No lock: callers keep accesses from overlapping.
u64 addr_of(u64 bdf, u64 reg);
u64 in32(u64 port);
void out32(u64 port, u64 value);
u64 cfg_read32(u64 bdf, u64 reg);
u64 cfg_read16(u64 bdf, u64 reg);
u64 cfg_read8(u64 bdf, u64 reg);
void cfg_write32(u64 bdf, u64 reg, u64 value);
void cfg_write16(u64 bdf, u64 reg, u64 value);
void cfg_write8(u64 bdf, u64 reg, u64 value);
void enable_master(u64 bdf);
void disable_master(u64 bdf);
bool master_on(u64 bdf);
u64 cap_find(u64 bdf, u64 id);

// The device table.
u64 scan(Kd kd);
u64 count(Kd kd);
u64 get(Kd kd, u64 index, u64 selector);
u64 bar(Kd kd, u64 index, u64 n);
u64 bar_size(Kd kd, u64 index, u64 n);
u64 bar_flags(Kd kd, u64 index, u64 n);
bool bar_is_io(Kd kd, u64 index, u64 n);
u64 find_class(Kd kd, u64 cls, u64 subclass, u64 prog_if);
u64 find_bdf(Kd kd, u64 bdf);
void list(Kd kd);
void kind(u64 cls, u64 subclass, u64 prog_if);
void hexn(u64 value, u64 n);

// Internal steps, public for the host tests.
void scan_bus(Kd kd, u64 bus);
void scan_dev(Kd kd, u64 bus, u64 dev);
void record(Kd kd, u64 bdf);
void size_bars(u64 entry, u64 bdf, u64 bars);
u64 entry(Kd kd, u64 index);
u64 eget(u64 entry, u64 selector);
void eset(u64 entry, u64 selector, u64 value);

}  // namespace pci
