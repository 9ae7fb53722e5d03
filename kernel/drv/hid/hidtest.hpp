// Canned HID data for the boot tests: 20 report descriptors (real devices'
// and deliberately broken ones), 21 input reports, and an ACPI table sample
// with I2C serial-bus descriptors.
#pragma once
#include "kernel/lib/types.hpp"

namespace hidtest {

u64 count();
u64 len_of(u64 i);
u64 name_of(u64 i);
u64 oktett(u64 i, u64 k);
// Copies descriptor i to addr; its length (0 for an index beyond the table).
u64 load(u64 i, u64 addr);

u64 bcount();
u64 bdesc(u64 i);
u64 blen(u64 i);
u64 boktett(u64 i, u64 k);
u64 bload(u64 i, u64 addr);

u64 alen();
u64 aoktett(u64 k);
u64 aload(u64 addr);

}  // namespace hidtest
