// Root file-system selection: walks the disk-controller list (NVMe, AHCI,
// USB, IDE), brings each driver up and leaves the root window on the first
// disk whose whole device or own root partition mounts; and its own
// classification of the storage and USB host controllers for the report.
#pragma once
#include "kernel/block/part.hpp"
#include "kernel/lib/types.hpp"

namespace rootsel {

constexpr u64 LIST = 8;
constexpr u64 NOT_USABLE = 255;

// root_selection_record
struct Record {
    u64 scanned, cands, warns, hcs, picked, picked_first, picked_blocks, tried;
    u64 cand[LIST][5];  // kind, bdf, vendor, device, 0
    u64 warn[LIST][5];  // warning kind, bdf, vendor, device, detail
    u64 hc[LIST][5];    // prog-if, bdf, vendor, device, 3
};

Record& sc(Kd kd);
u64 mount_root(Kd kd, u64 skip_nvme, u64 skip_ahci);
void scan(Kd kd);
void report(Kd kd);
u64 try_mount_on(Kd kd, u64 device, u64 blocks);
// Mounts the native file system from the first own root partition of dev and
// notes that partition as the root's: its row, with the root window left on
// it. NO_OWN_PART when the table holds none (the window untouched),
// OWN_PART_FAILED when its mount failed (the window still on the partition).
constexpr u64 NO_OWN_PART = part::ROWS, OWN_PART_FAILED = part::ROWS + 1;
u64 mount_own_part(Kd kd, u64 dev);
u64 bring_up(Kd kd, u64 kind);
u64 blocks_of(Kd kd, u64 kind, u64 device);
u64 blkdev_kind(u64 kind);
void order_line(Kd kd);
void warn_lines(Kd kd);
void hc_lines(Kd kd);
const char* kind_name(u64 kind);

u64 cands(Kd kd);
u64 warns(Kd kd);
u64 hcs(Kd kd);
u64 cand_kind(Kd kd, u64 i);
u64 cand_bdf(Kd kd, u64 i);
u64 warn_kind(Kd kd, u64 i);
u64 hc_progif(Kd kd, u64 i);
u64 picked(Kd kd);
u64 picked_first(Kd kd);
u64 picked_blocks(Kd kd);
u64 tried(Kd kd);

}  // namespace rootsel
