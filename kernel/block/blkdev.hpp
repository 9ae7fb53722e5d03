// The disk-controller inventory's fixed table of PCI storage classes.
#pragma once
#include "kernel/lib/types.hpp"

namespace blkdev {

constexpr u64 DISKS = 8;
constexpr u64 UNSUPPORTED = 16;
constexpr u64 KIND_NONE = 0, KIND_NVME = 1, KIND_AHCI = 2, KIND_USB = 3, KIND_IDE = 4;

// disk_list and unsupported_controller_list.
struct Lists {
    u64 probed, count;
    u64 disk[DISKS][6];  // kind, bdf, PCI index, vendor, device, index within its kind
    u64 unsupported_count;
    u64 unsupported[UNSUPPORTED][3];  // vendor, device, reason
};

Lists& lists(Kd kd);
void probe(Kd kd);
u64 disks(Kd kd);
u64 unsupported_count(Kd kd);
u64 kind_at(Kd kd, u64 i);
u64 kind_on(Kd kd, u64 i);
u64 bdf_at(Kd kd, u64 i);
u64 unsupported_vendor(Kd kd, u64 i);
u64 unsupported_device(Kd kd, u64 i);
u64 unsupported_reason(Kd kd, u64 i);
u64 dev_of(u64 kind);
u64 dev_at(Kd kd, u64 i);
u64 init_on(Kd kd, u64 i);
u64 present_on(Kd kd, u64 i);
u64 blocks_on(Kd kd, u64 i);
u64 bsize_on(Kd kd, u64 i);
u64 read_on(Kd kd, u64 i, u64 block, u64 buffer);
u64 write_on(Kd kd, u64 i, u64 block, u64 buffer);
u64 flush_on(Kd kd, u64 i);
void print_disks(Kd kd);
void order_line(Kd kd);
void selftest(Kd kd);
// The "blkself" stage: the self-test lines, then per disk that came up its
// partition scan and a write, read and compare of block SELF_BLOCK (the gap
// before the first partition), and the same for the ATA slave when it answers.
constexpr u64 SELF_BLOCK = 2047;
constexpr u64 SLAVE_BLOCKS = 163840;
void self_stage(Kd kd);
u64 self_pattern(u64 dev, u64 j);
const char* kind_name(u64 kind);
const char* reason_text(u64 reason);
void add_disk(Kd kd, u64 kind, u64 bdf, u64 index, u64 vendor, u64 device, u64 within);
void note_unsupported(Kd kd, u64 vendor, u64 device, u64 reason);

// controller_kind of a PCI class/subclass/prog-if: 1 nvme, 2 ahci, 3 usb, 4 ide, 0 none.
u64 driver_for(u64 cls, u64 sub, u64 pif);
// unsupported_reason of a class without a driver (0 when none is printed).
u64 reason_for(u64 cls, u64 sub, u64 pif);
// Prints the thirteen "blkdev: tab" lines.
void print_table(Kd kd);

}  // namespace blkdev
