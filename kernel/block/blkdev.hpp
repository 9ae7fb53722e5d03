// The disk-controller inventory's fixed table of PCI storage classes.
#pragma once
#include "kernel/lib/types.hpp"

namespace blkdev {

// controller_kind of a PCI class/subclass/prog-if: 1 nvme, 2 ahci, 3 usb, 4 ide, 0 none.
u64 driver_for(u64 cls, u64 sub, u64 pif);
// unsupported_reason of a class without a driver (0 when none is printed).
u64 reason_for(u64 cls, u64 sub, u64 pif);
// Prints the thirteen "blkdev: tab" lines.
void print_table(Kd kd);

}  // namespace blkdev
