/*
 * Tracks up to eight removable media in slots of a record in kernel state, each slot mounted at
 * /medien/usbN. On arrival, kommt looks for a FAT32 volume, first among the device's partitions
 * and otherwise on the whole device. It mounts that volume through the registered VfsOps and posts
 * a notification. geht drops every slot on a vanished device without writeback, and auswerfen
 * unmounts one slot on request. Counters record arrivals, removals, ejects and errors for the
 * getters.
 */
#include "kernel/block/wechsel.hpp"

#include "kernel/arch/arch.hpp"
#include "kernel/block/blk.hpp"
#include "kernel/block/part.hpp"
#include "kernel/bus/bus.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/serial.hpp"

namespace wechsel {

namespace {

// Set by set_vfs; while it is null, kommt mounts nothing and auswerfen refuses every slot.
const VfsOps* vfs = nullptr;

constexpr char MEDIEN[] = "/medien";

u64 sector(Kd kd) { return kd + layout::WECHSEL_SECTOR; }

u64 platz_frei(Record& r) {
    for (u64 i = 0; i < SLOTS; ++i)
        if (r.slot[i].used == 0) return i;
    return SLOTS;
}

u64 platz_von_dev(Record& r, u64 device) {
    for (u64 i = 0; i < SLOTS; ++i)
        if (r.slot[i].used != 0 && r.slot[i].dev == device) return i;
    return SLOTS;
}

// Builds /medien/usb plus one digit of i and zero-fills the rest of the 16 bytes: slot 3 gives
// /medien/usb3, twelve characters and four NULs.
void pfad_bauen(Slot& s, u64 i) {
    const char base[] = "/medien/usb";
    u64 n = 0;
    for (; base[n] != 0; ++n) s.path[n] = base[n];
    s.path[n++] = static_cast<char>('0' + i % 10);
    while (n < sizeof s.path) s.path[n++] = 0;
}

// The text is usb, a sign for the event (+ arrived, - removed, ^ otherwise, ejects among them), a
// space and the slot's path. It is posted as task 0 with priority 1.
void melden(Kd kd, u64 event, u64 i) {
    Record& r = basis(kd);
    char text[24] = {'u', 's', 'b', event == EVENT_ARRIVED ? '+' : event == EVENT_REMOVED ? '-' : '^', ' '};
    u64 n = 5;
    if (i < SLOTS)
        for (u64 j = 0; j < sizeof r.slot[i].path && r.slot[i].path[j] != 0; ++j) text[n++] = r.slot[i].path[j];
    r.last_event = event;
    r.events += 1;
    bus::noti_post(kd, 0, 1, n, text);
}

void free_slot(Record& r, u64 i) {
    r.slot[i].used = 0;
    r.slot[i].mount = 0;
    if (r.mounted != 0) r.mounted -= 1;
}

void num(const char* label, u64 v) {
    serial::puts(label);
    serial::dec(v);
}

void say_kommt(u64 device, u64 parts, u64 first, u64 blocks, u64 fs, u64 mounted) {
    num("wechsel: kommt dev=", device);
    num("  parts=", parts);
    num("  first=", first);
    num("  blocks=", blocks);
    num("  fs=", fs);
    num("  mount=", mounted);
    serial::nl();
}

}  // namespace

void set_vfs(const VfsOps* ops) { vfs = ops; }

Record& basis(Kd kd) { return *reinterpret_cast<Record*>(kd + layout::WECHSEL_RECORD); }

void init(Kd kd) {
    arch::fill_words(kd + layout::WECHSEL_RECORD, 0, sizeof(Record) / 8);
    basis(kd).ready = 1;
}

const char* medien_pfad() { return MEDIEN; }

// Returns FS_FAT when the sector has the 0x55AA signature, 512, 1024, 2048 or 4096 bytes per
// sector and FAT32 at offset 0x52. A failed read or any mismatch gives 0.
u64 fs_erkennen(Kd kd, u64 device, u64 block) {
    // The sector buffer is shared, and the read runs beside file-system I/O.
    blk::Exclusive one(kd);
    u64 s = sector(kd);
    // Cleared first so that bytes left by an earlier read cannot satisfy the checks.
    arch::fill_words(s, 0, 64);
    if (blk::read_on(kd, device, block, s) == 0) return 0;
    if (kstate::get8(s + 510) != 0x55 || kstate::get8(s + 511) != 0xAA) return 0;
    u64 bps = kstate::get16(s + 11);
    if (bps != 512 && bps != 1024 && bps != 2048 && bps != 4096) return 0;
    const char fat32[] = "FAT32";
    for (u64 i = 0; i < 5; ++i)
        if (kstate::get8(s + 0x52 + i) != static_cast<u8>(fat32[i])) return 0;
    return FS_FAT;
}

u64 kommt(Kd kd, u64 device) {
    Record& r = basis(kd);
    if (r.ready == 0) init(kd);
    // With no VFS or no root there is nowhere to mount, and the arrival is not counted.
    if (vfs == nullptr || vfs->root_ready(kd) == 0) return NONE;
    vfs->make_dir(kd, MEDIEN);
    // A device already in the table is refused, so a repeated arrival does not mount it twice.
    if (platz_von_dev(r, device) < SLOTS) {
        serial::puts("wechsel: dev schon in der Tafel");
        serial::nl();
        return NONE;
    }
    // A stick the root launch already mounted elsewhere (on /usb) is left
    // alone: two mounts of one volume would write over each other.
    for (u64 m = 0; m < SLOTS; ++m)
        if (vfs->holds(kd, m, device) != 0) return NONE;
    u64 i = platz_frei(r);
    if (i == SLOTS) {
        serial::puts("wechsel: kein Platz frei");
        serial::nl();
        r.errors += 1;
        return NONE;
    }
    r.arrivals += 1;
    u64 parts = part::scan(kd, device);
    u64 first = 0, blocks = 0, fs = 0;
    bool taken = false;
    // Takes the first row on this device with a nonzero index_of and nonzero blocks whose start
    // block reads as FAT32.
    for (u64 p = 0; parts != 0 && p < part::ROWS && !taken; ++p) {
        if (part::index_of(kd, p) == 0 || part::dev_of(kd, p) != device || part::blocks(kd, p) == 0) continue;
        fs = fs_erkennen(kd, device, part::start(kd, p));
        if (fs == 0) continue;
        first = part::start(kd, p);
        blocks = part::blocks(kd, p);
        taken = true;
    }
    // With no matching partition, the whole device is checked from block 0, as for an
    // unpartitioned stick.
    if (!taken) {
        first = 0;
        blocks = blk::blocks_on(kd, device);
        fs = fs_erkennen(kd, device, 0);
    }
    if (fs == 0) {
        say_kommt(device, parts, first, blocks, fs, 0);
        serial::puts("wechsel: kein Dateisystem erkannt");
        serial::nl();
        r.errors += 1;
        return NONE;
    }
    Slot& s = r.slot[i];
    s.used = 1;
    s.dev = device;
    s.first = first;
    s.blocks = blocks;
    s.fs = fs;
    pfad_bauen(s, i);
    vfs->make_dir(kd, s.path);
    // The line follows the mount, so that what the file system prints while
    // mounting does not split it.
    u64 m = vfs->mount_at(kd, fs, device, first, blocks, s.path);
    say_kommt(device, parts, first, blocks, fs, m != NONE ? 1 : 0);
    // A failed mount gives the slot back; the directory made above stays.
    if (m == NONE) {
        s.used = 0;
        r.errors += 1;
        return NONE;
    }
    s.mount = m;
    r.mounted += 1;
    melden(kd, EVENT_ARRIVED, i);
    return i;
}

// Frees every slot on the device and returns how many; 0 when init never ran or no slot matches.
u64 geht(Kd kd, u64 device) {
    Record& r = basis(kd);
    if (r.ready == 0) return 0;
    u64 freed = 0;
    for (u64 i = 0; i < SLOTS; ++i) {
        Slot& s = r.slot[i];
        if (s.used == 0 || s.dev != device) continue;
        num("wechsel: geht  dev=", device);
        num("  mnt=", s.mount);
        num("  opens=", vfs != nullptr ? vfs->opens(kd, s.mount) : 0);
        serial::nl();
        // The medium is gone: nothing is written back.
        if (vfs != nullptr && vfs->holds(kd, s.mount, device) != 0) vfs->drop(kd, s.mount);
        free_slot(r, i);
        r.removals += 1;
        melden(kd, EVENT_REMOVED, i);
        ++freed;
    }
    return freed;
}

// The VFS may refuse; its errno is returned and the slot stays mounted. On success the slot is
// freed and counted as both a sync and an eject.
u64 auswerfen(Kd kd, u64 slot) {
    Record& r = basis(kd);
    if (r.ready == 0 || slot >= SLOTS || r.slot[slot].used == 0 || vfs == nullptr) return BAD_SLOT;
    u64 rc = vfs->umount_index(kd, r.slot[slot].mount);
    num("wechsel: auswerfen i=", slot);
    num("  rc=", rc);
    serial::nl();
    if (rc != 0) {
        r.errors += 1;
        return rc;
    }
    r.syncs += 1;
    free_slot(r, slot);
    r.ejects += 1;
    melden(kd, EVENT_EJECTED, slot);
    return 0;
}

u64 hat_dev(Kd kd, u64 device) { return platz_von_dev(basis(kd), device) < SLOTS ? 1 : 0; }

void sag(Kd kd) {
    Record& r = basis(kd);
    num("wechsel: traegern=", r.mounted);
    num("  kom=", r.arrivals);
    num("  geh=", r.removals);
    num("  aus=", r.ejects);
    num("  sync=", r.syncs);
    num("  evt=", r.events);
    num("  err=", r.errors);
    serial::nl();
}

u64 bereit(Kd kd) { return basis(kd).ready; }
u64 anzahl(Kd kd) { return basis(kd).mounted; }
u64 ereignisse(Kd kd) { return basis(kd).events; }
u64 angesteckt(Kd kd) { return basis(kd).arrivals; }
u64 abgezogen(Kd kd) { return basis(kd).removals; }
u64 ausgeworfen(Kd kd) { return basis(kd).ejects; }
u64 fehler(Kd kd) { return basis(kd).errors; }
u64 letztes_ereignis(Kd kd) { return basis(kd).last_event; }
u64 gesamt_sync(Kd kd) { return basis(kd).syncs; }
u64 traeger_dev(Kd kd, u64 slot) { return slot < SLOTS ? basis(kd).slot[slot].dev : 0; }
u64 traeger_mnt(Kd kd, u64 slot) { return slot < SLOTS ? basis(kd).slot[slot].mount : 0; }
u64 traeger_bloecke(Kd kd, u64 slot) { return slot < SLOTS ? basis(kd).slot[slot].blocks : 0; }
u64 traeger_pfad(Kd kd, u64 slot) {
    return slot < SLOTS ? reinterpret_cast<u64>(basis(kd).slot[slot].path) : 0;
}

}  // namespace wechsel
