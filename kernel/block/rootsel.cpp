/*
 * Classifies the PCI storage and USB host controllers once into a record of candidates, warnings
 * and host controllers, then chooses the root. mount_root walks the block-device list and brings
 * each disk's driver up. It tries the whole device first, then the device's own root partition,
 * and stops at the first that mounts. scan runs at most once, guarded by the record's scanned
 * word, and every reader of the lists calls it first. The chosen kind and window stay in the
 * record for the getters; the rest prints the findings on the serial line.
 */
#include "kernel/block/rootsel.hpp"

#include "kernel/block/blk.hpp"
#include "kernel/block/blkdev.hpp"
#include "kernel/block/part.hpp"
#include "kernel/bus/pci.hpp"
#include "kernel/drv/blk/ahci.hpp"
#include "kernel/drv/blk/nvme.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/serial.hpp"
#include "kernel/usb/usb.hpp"

namespace rootsel {

namespace {

using usb::msc_blocks;
using usb::msc_ready;

// Block count assumed for a disk of another kind whose block layer reports 0 blocks.
constexpr u64 WINDOW_FALLBACK = 4096;

void tag() { serial::puts("rootsel: "); }

// Prints v's lowest `digits` nibbles, most significant first: v=0x1B4, digits=4 walks shifts 12,
// 8, 4, 0 and prints 01B4.
void hex_n(u64 v, u64 digits) {
    for (u64 s = digits * 4; s > 0; s -= 4) serial::put(static_cast<u8>(serial::digit((v >> (s - 4)) & 0xF)));
}

void nums(u64 vendor, u64 device) {
    hex_n(vendor, 4);
    serial::put(':');
    hex_n(device, 4);
}

// Appends to a list of 8, counting what does not fit.
void add(u64 (*list)[5], u64* count, const u64 (&row)[5]) {
    // Only the first LIST rows are stored, but count keeps growing past LIST, which report uses to
    // announce that entries were lost.
    if (*count < LIST)
        for (u64 f = 0; f < 5; ++f) list[*count][f] = row[f];
    *count += 1;
}

// Keeps r.cand sorted by kind ascending, the order order_line prints: inserting kind 2 into kinds
// {1, 4} shifts the 4 one row right and gives {1, 2, 4}.
void add_cand(Record& r, const u64 (&row)[5]) {
    u64 n = r.cands;
    r.cands += 1;
    // A row past the eighth is counted but dropped, even when its kind would sort before stored
    // ones.
    if (n >= LIST) return;
    u64 at = n;
    // The comparison is strict, so a row of an equal kind lands after the earlier ones and
    // controllers of one kind keep their PCI order.
    while (at > 0 && r.cand[at - 1][0] > row[0]) {
        for (u64 f = 0; f < 5; ++f) r.cand[at][f] = r.cand[at - 1][f];
        --at;
    }
    for (u64 f = 0; f < 5; ++f) r.cand[at][f] = row[f];
}

void attempt(const char* kind, const char* what) {
    tag();
    serial::puts(kind);
    serial::puts(what);
    serial::nl();
}

}  // namespace

Record& sc(Kd kd) { return *reinterpret_cast<Record*>(kd + layout::ROOTSEL_RECORD); }

const char* kind_name(u64 kind) {
    switch (kind) {
    case 1: return "nvme";
    case 2: return "ahci";
    case 3: return "usb";
    case 4: return "ide";
    default: return "keins";
    }
}

u64 blkdev_kind(u64 kind) { return kind >= 1 && kind <= 4 ? kind : 0; }

void scan(Kd kd) {
    Record& r = sc(kd);
    // Runs at most once, so later calls from the getters reuse the lists; tried is not reset here.
    if (r.scanned != 0) return;
    r.scanned = 1;
    r.cands = r.warns = r.hcs = r.picked = r.picked_first = r.picked_blocks = 0;
    for (u64 i = 0; i < pci::count(kd) && i < pci::CAPACITY; ++i) {
        u64 cls = pci::get(kd, i, pci::F_CLASS), sub = pci::get(kd, i, pci::F_SUBCLASS);
        u64 pif = pci::get(kd, i, pci::F_PROG_IF), b = pci::get(kd, i, pci::F_BDF);
        u64 ven = pci::get(kd, i, pci::F_VENDOR), dev = pci::get(kd, i, pci::F_DEVICE);
        // Only storage functions whose subclass and prog-if match one of three pairs become
        // candidates of kinds 1, 2 and 4. Every other storage subclass becomes a warning, whose
        // kind and detail column warn_lines turns into text.
        if (cls == 0x01) {
            if (sub == 0x08 && pif == 0x02) add_cand(r, {1, b, ven, dev, 0});
            else if (sub == 0x06 && pif == 0x01) add_cand(r, {2, b, ven, dev, 0});
            else if (sub == 0x01) add_cand(r, {4, b, ven, dev, 0});
            else if (sub == 0x04) add(r.warn, &r.warns, {1, b, ven, dev, 4});
            else if (sub == 0x06) add(r.warn, &r.warns, {2, b, ven, dev, pif});
            else if (sub == 0x07) add(r.warn, &r.warns, {4, b, ven, dev, 7});
            else if (sub == 0x00) add(r.warn, &r.warns, {5, b, ven, dev, 0});
            else add(r.warn, &r.warns, {6, b, ven, dev, sub});
        } else if (cls == 0x0C && sub == 0x03) {
            // Column 0 holds the prog-if, which hc_lines uses to name the controller type.
            add(r.hc, &r.hcs, {pif, b, ven, dev, 3});
        } else if (cls == 0x08 && sub == 0x05) {
            add(r.warn, &r.warns, {3, b, ven, dev, 5});
        }
    }
    // USB becomes a single kind-3 candidate carrying the first host controller's bdf, vendor and
    // device, sorted in among the others.
    if (r.hcs != 0) add_cand(r, {3, r.hc[0][1], r.hc[0][2], r.hc[0][3], 0});
}

// Returns the block-device number for the kind, or NOT_USABLE. NVMe is initialised only while it
// reports no blocks, and AHCI only when its mode is not 1. USB and IDE are only asked whether they
// are ready.
u64 bring_up(Kd kd, u64 kind) {
    switch (kind) {
    case 1:
        if (nvme::present(kd) == 0) return NOT_USABLE;
        if (nvme::blocks(kd) == 0 && nvme::init(kd, 1, 1) == 0) return NOT_USABLE;
        return nvme::blocks(kd) != 0 ? blk::DEV_NVME : NOT_USABLE;
    case 2:
        if (ahci::mode(kd) != 1 && ahci::init(kd) == 0) return NOT_USABLE;
        return ahci::present(kd) != 0 ? blk::DEV_AHCI : NOT_USABLE;
    case 3: return msc_ready(kd) != 0 ? blk::DEV_USB0 : NOT_USABLE;
    case 4: return blk::present(kd) != 0 ? blk::DEV_ATA0 : NOT_USABLE;
    default: return NOT_USABLE;
    }
}

// Kinds 1 to 3 ask their driver; any other kind asks the block layer, so an IDE disk reporting 0
// blocks gets a 4096-block window.
u64 blocks_of(Kd kd, u64 kind, u64 device) {
    if (kind == 1) return nvme::blocks(kd);
    if (kind == 2) return ahci::blocks(kd);
    if (kind == 3) return msc_blocks(kd);
    u64 n = blk::blocks_on(kd, device);
    return n != 0 ? n : WINDOW_FALLBACK;
}

u64 mount_own_part(Kd kd, u64 dev) {
    if (part::scan(kd, dev) == 0) return NO_OWN_PART;
    u64 i = part::find_kind(kd, dev, part::KIND_ROOT);
    if (i >= part::ROWS) return NO_OWN_PART;
    // The window moves before the mount, so on OWN_PART_FAILED it still points at the partition.
    blk::use_at(kd, dev, part::start(kd, i), part::blocks(kd, i));
    if (!fs::mount(kd)) return OWN_PART_FAILED;
    blk::wset(kd, blk::w::root_part, i);
    return i;
}

// Tries the whole device from block 0 first, and looks for an own root partition only if that
// fails. Returns 1 with picked_first and picked_blocks set to the window that mounted, else 0.
u64 try_mount_on(Kd kd, u64 device, u64 blocks) {
    Record& r = sc(kd);
    blk::use_at(kd, device, 0, blocks);
    if (fs::mount(kd)) {
        r.picked_first = 0;
        r.picked_blocks = blocks;
        return 1;
    }
    u64 i = mount_own_part(kd, device);
    if (i >= part::ROWS) return 0;
    r.picked_first = part::start(kd, i);
    r.picked_blocks = part::blocks(kd, i);
    return 1;
}

// Walks blkdev's disk list, not the scanned candidates. The first disk that mounts ends the walk,
// so later disks are never brought up.
u64 mount_root(Kd kd, u64 skip_nvme, u64 skip_ahci) {
    Record& r = sc(kd);
    scan(kd);
    u64 n = blkdev::disks(kd);
    for (u64 i = 0; i < n; ++i) {
        u64 kind = blkdev::kind_at(kd, i);
        // Counted before the skip check, so skipped and failing disks count as tries too.
        r.tried += 1;
        attempt("versuch ", kind_name(kind));
        if ((kind == 1 && skip_nvme != 0) || (kind == 2 && skip_ahci != 0)) {
            attempt(kind_name(kind), " -- uebersprungen, gehoert hw.disk");
            continue;
        }
        u64 device = bring_up(kd, kind);
        if (device == NOT_USABLE) {
            attempt(kind_name(kind), " -- kommt nicht");
            continue;
        }
        if (try_mount_on(kd, device, blocks_of(kd, kind, device)) != 0) {
            r.picked = kind;
            tag();
            serial::puts(kind_name(kind));
            serial::puts(" -- WURZEL, Bloecke=");
            serial::dec(r.picked_blocks);
            serial::puts("  first=");
            serial::dec(r.picked_first);
            serial::nl();
            return 1;
        }
        attempt(kind_name(kind), " -- keine Wurzel darauf");
    }
    attempt("", "kein Geraet traegt eine Wurzel -- Ende hier");
    return 0;
}

// Prints the candidate kinds in sorted order, e.g. kinds 1 and 3 as nvme > usb, or LEER when there
// is none.
void order_line(Kd kd) {
    Record& r = sc(kd);
    tag();
    serial::puts("reihenfolge: ");
    if (r.cands == 0) serial::puts("LEER -- kein Plattencontroller");
    for (u64 i = 0; i < r.cands && i < LIST; ++i) {
        if (i != 0) serial::puts(" > ");
        serial::puts(kind_name(r.cand[i][0]));
    }
    serial::nl();
}

// Each warning prints vendor:device and then the text for its kind; the RAID kind adds a second
// line about the firmware setting.
void warn_lines(Kd kd) {
    Record& r = sc(kd);
    for (u64 i = 0; i < r.warns && i < LIST; ++i) {
        tag();
        nums(r.warn[i][2], r.warn[i][3]);
        switch (r.warn[i][0]) {
        case 1:
            serial::puts(" steht im RAID-Modus (01:04)");
            serial::nl();
            tag();
            serial::puts("im BIOS \"SATA Mode\" von RAID/RST auf AHCI stellen, dann neu");
            break;
        case 2:
            serial::puts(" ist SATA, aber nicht AHCI -- Schnittstelle ");
            hex_n(r.warn[i][4], 2);
            break;
        case 3: serial::puts(" ist ein SD/eMMC-Regler -- kein Treiber"); break;
        case 4: serial::puts(" ist SAS -- kein Treiber"); break;
        case 5: serial::puts(" ist SCSI -- kein Treiber"); break;
        default:
            serial::puts(" ist ein Plattencontroller ohne Treiber (01:");
            hex_n(r.warn[i][4], 2);
            serial::put(')');
        }
        serial::nl();
    }
}

void hc_lines(Kd kd) {
    Record& r = sc(kd);
    for (u64 i = 0; i < r.hcs && i < LIST; ++i) {
        u64 pif = r.hc[i][0];
        tag();
        serial::puts(pif == 0x30   ? "usb xHCI    bdf="
                     : pif == 0x20 ? "usb EHCI    bdf="
                     : pif == 0x10 ? "usb OHCI    bdf="
                     : pif == 0x00 ? "usb UHCI    bdf="
                                   : "usb andere  bdf=");
        serial::hex(r.hc[i][1]);
        serial::put(' ');
        nums(r.hc[i][2], r.hc[i][3]);
        // Prog-ifs below 0x20, the UHCI and OHCI lines among them, are marked as having no driver.
        if (pif < 0x20) serial::puts("  (kein Treiber)");
        serial::nl();
    }
}

// Prints the disks and host controllers but not the order or warning lines. The closing notice
// appears when any list counted more than LIST entries.
void report(Kd kd) {
    scan(kd);
    blkdev::print_disks(kd);
    hc_lines(kd);
    Record& r = sc(kd);
    if (r.cands > LIST || r.warns > LIST || r.hcs > LIST) attempt("", "mehr Geraete als Plaetze in der Liste");
}

u64 cands(Kd kd) {
    scan(kd);
    return sc(kd).cands;
}
u64 warns(Kd kd) {
    scan(kd);
    return sc(kd).warns;
}
u64 hcs(Kd kd) {
    scan(kd);
    return sc(kd).hcs;
}
// These getters bound i by LIST only, not by the count.
u64 cand_kind(Kd kd, u64 i) { return i < LIST ? sc(kd).cand[i][0] : 0; }
u64 cand_bdf(Kd kd, u64 i) { return i < LIST ? sc(kd).cand[i][1] : 0; }
u64 warn_kind(Kd kd, u64 i) { return i < LIST ? sc(kd).warn[i][0] : 0; }
u64 hc_progif(Kd kd, u64 i) { return i < LIST ? sc(kd).hc[i][0] : 0; }
u64 picked(Kd kd) { return sc(kd).picked; }
u64 picked_first(Kd kd) { return sc(kd).picked_first; }
u64 picked_blocks(Kd kd) { return sc(kd).picked_blocks; }
u64 tried(Kd kd) { return sc(kd).tried; }

}  // namespace rootsel
