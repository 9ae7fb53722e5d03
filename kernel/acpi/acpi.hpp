// The firmware's ACPI tables: the RSDP, the RSDT or XSDT, lookups by
// signature, the enumeration the AML loader walks (DSDT first) and the MADT
// with its processors, IO-APIC and interrupt source overrides.
//
// Every byte of firmware memory is read through one bounded window: `map`
// turns a physical range into a readable address only when the whole range
// lies inside it. The kernel's window is all RAM through mem::kva; host tests lay a
// RAM image under it with `window_set`.
#pragma once
#include "kernel/lib/types.hpp"

namespace acpi {

constexpr u64 MAX_CPUS = 8;
constexpr u64 NO_CPU = 256;  // an empty entry of the processor list
// The reach of a fresh kernel before the identity map has been measured.
constexpr u64 REACH = 0x40000000;
constexpr u64 HEADER = 36;            // common table header
constexpr u64 MAX_TABLE = 0x100000;   // longest table accepted
constexpr u64 MAX_OVERRIDES = 16;

// Words of the ACPI results in kdata.
constexpr u64 A_RSDP = 0x00, A_REVISION = 0x08, A_MADT = 0x10, A_LAPIC = 0x18, A_IOAPIC = 0x20,
              A_VALID = 0x28, A_COUNT = 0x30, A_CPUS = 0x38;

// ---- the physical-access window ----
// Readable address of [phys, phys + len), 0 when any byte lies outside the
// window.
u64 map(u64 phys, u64 len);
// Little-endian reads through the window; 0 outside it.
u64 rd8(u64 phys);
u64 rd16(u64 phys);
u64 rd32(u64 phys);
u64 rd64(u64 phys);
// Host tests: physical [lo, hi) is the memory at host.
void window_set(u64 lo, u64 hi, u64 host);
// The kernel's window: physical memory through mem::kva, up to limit.
void window_identity(u64 limit);
// Follows the identity map's size (mem.mapped_gib) unless a test window is set.
void limit_set(Kd kd);

// ---- tables ----
u64 find(Kd kd);
// The same from a known RSDP, with tables reachable in [0x1000, limit).
u64 find_at(Kd kd, u64 rsdp, u64 limit);
u64 cpus(Kd kd, u64 i);
bool valid(Kd kd);
u64 revision(Kd kd);
u64 madt(Kd kd);
u64 lapic_addr(Kd kd);
u64 ioapic_addr(Kd kd);

// Byte sum of [addr, addr + len) modulo 256 (through the window).
u64 sum8(u64 addr, u64 len);
// The RSDP at addr: signature and 20-byte checksum.
bool rsdp_ok(u64 addr);
// Address of the RSDP in the BIOS areas, 0 when none.
u64 rsdp_search();
// Records the processors, IO-APIC and overrides of the MADT at addr;
// returns the processor count.
u64 madt_scan(Kd kd, u64 addr);
// A valid table at addr: header and whole length in the window, length
// 36..1 MiB, bytes summing to 0.
bool header_ok(u64 addr);
// First valid table with the 4-byte signature, 0 when none.
u64 table(Kd kd, const char* sig);
// Number of enumeration indexes (root entries + 1 for the DSDT), 0 without root.
u64 table_count(Kd kd);
// Index 0: the FADT's DSDT; index i: root entry i - 1; 0 when absent or invalid.
u64 table_at(Kd kd, u64 i);

// ---- interrupt routing facts from the MADT ----
// GSI of an ISA IRQ after the source overrides (the IRQ itself without one).
u64 isa_gsi(Kd kd, u64 irq);
// Flags (MPS INTI: bits 0-1 polarity, 2-3 trigger) of the override for irq, 0 = bus default.
u64 isa_flags(Kd kd, u64 irq);
u64 override_count(Kd kd);
u64 ioapic_gsi_base(Kd kd);

}  // namespace acpi
