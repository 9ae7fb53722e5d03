// The firmware tables the CPU probe needs: the RSDP, the RSDT or XSDT and
// the MADT with its processor entries.
#pragma once
#include "kernel/lib/types.hpp"

namespace acpi {

constexpr u64 MAX_CPUS = 8;
constexpr u64 NO_CPU = 256;  // an empty entry of the processor list
// Tables above this address lie outside the kernel's identity map.
constexpr u64 REACH = 0x40000000;

// Words of the ACPI results in kdata.
constexpr u64 A_RSDP = 0x00, A_REVISION = 0x08, A_MADT = 0x10, A_LAPIC = 0x18, A_IOAPIC = 0x20,
              A_VALID = 0x28, A_COUNT = 0x30, A_CPUS = 0x38;

u64 find(Kd kd);
// The same from a known RSDP, with tables reachable in [0x1000, limit).
u64 find_at(Kd kd, u64 rsdp, u64 limit);
u64 cpus(Kd kd, u64 i);
bool valid(Kd kd);
u64 revision(Kd kd);
u64 madt(Kd kd);
u64 lapic_addr(Kd kd);
u64 ioapic_addr(Kd kd);

// Byte sum of [addr, addr + len) modulo 256.
u64 sum8(u64 addr, u64 len);
// The RSDP at addr: signature and 20-byte checksum.
bool rsdp_ok(u64 addr);
// Address of the RSDP in the BIOS areas, 0 when none.
u64 rsdp_search();
// Records the processors of the MADT at addr; returns their count.
u64 madt_scan(Kd kd, u64 addr);

}  // namespace acpi
