// Removable media: USB sticks mounted below /medien as they come and go.
// The module does not watch the hardware; the media watchers call kommt and
// geht. The VFS steps go through an operation record that the VFS registers;
// until it does, no arrival can mount.
#pragma once
#include "kernel/lib/types.hpp"

namespace wechsel {

constexpr u64 SLOTS = 8;
constexpr u64 NONE = 8;   // kommt: nothing was mounted
constexpr u64 BAD_SLOT = 22;  // eject: bad or empty slot, or not ready
constexpr u64 FS_FAT = 4;
constexpr u64 EVENT_ARRIVED = 1, EVENT_REMOVED = 2, EVENT_EJECTED = 3;

// carrier_slot
struct Slot {
    u64 used, dev, mount, first, blocks, fs;
    char path[16];
};

// removable_media_record
struct Record {
    u64 ready, mounted, arrivals, removals, ejects, errors, events, last_event, syncs;
    Slot slot[SLOTS];
};

// What arrival, removal and eject need of the VFS and the mount table.
struct VfsOps {
    u64 (*root_ready)(Kd kd);                     // 1 when the VFS has its root (bringing it up if needed)
    void (*make_dir)(Kd kd, const char* path);    // creates a directory; an existing one is fine
    u64 (*mount_at)(Kd kd, u64 fs, u64 dev, u64 first, u64 blocks, const char* path);  // mount slot, 8 failed
    u64 (*umount_index)(Kd kd, u64 mount);        // 0, or the errno of the refusal
    u64 (*opens)(Kd kd, u64 mount);               // open files on the mount
    u64 (*holds)(Kd kd, u64 mount, u64 dev);      // 1 when the mount slot is used and on dev
    // Forgets the mount without writing anything back. The mount slot stays
    // "gone" while files are still open on it, and their I/O answers -ENODEV,
    // until the last of them closes.
    void (*drop)(Kd kd, u64 mount);
};
void set_vfs(const VfsOps* ops);

Record& basis(Kd kd);
void init(Kd kd);
u64 kommt(Kd kd, u64 device);
u64 geht(Kd kd, u64 device);
u64 auswerfen(Kd kd, u64 slot);
u64 hat_dev(Kd kd, u64 device);
const char* medien_pfad();
void sag(Kd kd);
u64 fs_erkennen(Kd kd, u64 device, u64 block);

// Counters: media mounted, events, arrivals, removals, ejects.
u64 bereit(Kd kd);
u64 anzahl(Kd kd);
u64 ereignisse(Kd kd);
u64 angesteckt(Kd kd);
u64 abgezogen(Kd kd);
u64 ausgeworfen(Kd kd);
u64 fehler(Kd kd);
u64 letztes_ereignis(Kd kd);
u64 gesamt_sync(Kd kd);
// Per carrier slot 0..7 (0 for a slot above 7): block device, mount, blocks,
// and the address of its NUL-terminated mount path (0 when none).
u64 traeger_dev(Kd kd, u64 slot);
u64 traeger_mnt(Kd kd, u64 slot);
u64 traeger_bloecke(Kd kd, u64 slot);
u64 traeger_pfad(Kd kd, u64 slot);

}  // namespace wechsel
