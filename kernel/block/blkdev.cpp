/*
 * Builds, once per kernel state, a list of disk controllers taken from the PCI device table, plus
 * a list of storage controllers that have no driver. Both lists live in a Lists block at a fixed
 * offset in the kernel state. probe classifies each PCI function with driver_for and reason_for.
 * The per-slot accessors then route presence, size, init, read, write and flush for disk slot i to
 * the NVMe, AHCI, USB mass-storage or legacy ATA code, chosen by the slot's kind. The rest prints
 * these lists to serial and runs a self test that brings each disk up, scans its partitions and
 * round-trips one block.
 */
#include "kernel/block/blkdev.hpp"

#include "kernel/block/blk.hpp"
#include "kernel/block/part.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/bus/pci.hpp"
#include "kernel/drv/blk/ahci.hpp"
#include "kernel/drv/blk/nvme.hpp"
#include "kernel/diag/chipname.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/serial.hpp"
#include "kernel/usb/usb.hpp"

namespace blkdev {

namespace {

using usb::msc_blocks;
using usb::msc_bsize;
using usb::msc_ready;

}  // namespace

// Names match the KIND_ constants, 1 nvme through 4 ide; 0 and any unknown value print as none.
const char* kind_name(u64 kind) {
    switch (kind) {
    case 1: return "nvme";
    case 2: return "ahci";
    case 3: return "usb";
    case 4: return "ide";
    default: return "none";
    }
}

// Texts for the codes returned by reason_for. 0 and unknown codes give null, which callers take as
// "print no reason".
const char* reason_text(u64 reason) {
    switch (reason) {
    case 1: return "RAID-Modus -- im BIOS \"SATA Mode\" auf AHCI stellen";
    case 2: return "SATA, aber nicht AHCI";
    case 3: return "SD/eMMC-Regler, kein Treiber";
    case 4: return "SAS, kein Treiber";
    case 5: return "SCSI, kein Treiber";
    case 6: return "NVM-Klasse, aber nicht NVMe-Schnittstelle";
    default: return nullptr;
    }
}

namespace {

void tag() { serial::puts("blkdev: "); }

// Prints the low byte of v as two hex digits, high nibble first. Bits above 8 are dropped, so
// 0x1A5 prints as A5.
void hex2(u64 v) {
    serial::put(static_cast<u8>(serial::digit((v >> 4) & 0xF)));
    serial::put(static_cast<u8>(serial::digit(v & 0xF)));
}

// Prints one row of the class table: the three codes, the driver kind they select and, only for
// kind 0, the reason text if one exists. Example: 01:06:00 gives none followed by reason 2's text.
void tab_line(u64 cls, u64 sub, u64 pif) {
    u64 kind = driver_for(cls, sub, pif);
    tag();
    serial::puts("tab ");
    hex2(cls);
    serial::put(':');
    hex2(sub);
    serial::put(':');
    hex2(pif);
    serial::puts(" -> ");
    serial::puts(kind_name(kind));
    if (kind == 0) {
        if (const char* r = reason_text(reason_for(cls, sub, pif))) {
            serial::puts("  ");
            serial::puts(r);
        }
    }
    serial::nl();
}

}  // namespace

// Rules are checked in order and the first match wins. NVMe and AHCI need all three codes to
// match. The USB row accepts any prog-if under 0C:03, and IDE any prog-if under 01:01, so 01:01:80
// and 01:01:8a both give 4.
u64 driver_for(u64 cls, u64 sub, u64 pif) {
    if (cls == 0x01 && sub == 0x08 && pif == 0x02) return 1;
    if (cls == 0x01 && sub == 0x06 && pif == 0x01) return 2;
    if (cls == 0x0C && sub == 0x03) return 3;
    if (cls == 0x01 && sub == 0x01) return 4;
    return 0;
}

// Only 08:05 and class 01 yield reasons. Within class 01, an unlisted subclass gives 0, and so
// does a 06 or 08 row whose prog-if does select a driver.
u64 reason_for(u64 cls, u64 sub, u64 pif) {
    if (cls == 0x08 && sub == 0x05) return 3;
    if (cls != 0x01) return 0;
    if (sub == 0x04) return 1;
    if (sub == 0x06 && pif != 0x01) return 2;
    if (sub == 0x07) return 4;
    if (sub == 0x00) return 5;
    if (sub == 0x08 && pif != 0x02) return 6;
    return 0;
}

// Each row goes through tab_line, so the output shows the live mapping of driver_for and
// reason_for rather than fixed text.
void print_table(Kd) {
    static constexpr u8 rows[13][3] = {
        {0x01, 0x08, 0x02}, {0x01, 0x06, 0x01}, {0x01, 0x06, 0x00}, {0x01, 0x01, 0x80}, {0x01, 0x01, 0x8a},
        {0x0c, 0x03, 0x30}, {0x0c, 0x03, 0x20}, {0x01, 0x04, 0x00}, {0x01, 0x07, 0x00}, {0x01, 0x00, 0x00},
        {0x01, 0x08, 0x00}, {0x08, 0x05, 0x01}, {0x02, 0x00, 0x00},
    };
    for (const auto& r : rows) tab_line(r[0], r[1], r[2]);
}


// The Lists block sits inside the kernel state at layout::BLKDEV_LISTS, and every accessor reaches
// it through this cast, so that layout entry must reserve at least sizeof(Lists).
Lists& lists(Kd kd) { return *reinterpret_cast<Lists*>(kd + layout::BLKDEV_LISTS); }

// Insertion sort by kind: rows with a greater kind shift one slot right, so slots stay ordered
// nvme, ahci, usb, ide. Equal kinds keep PCI order because the comparison is strict. Example:
// inserting kind 2 into kinds 1,3,4 moves 4 and 3 and lands at slot 1. count grows even when the
// list is full, so print_disks can report the overflow; readers clamp it through disks().
void add_disk(Kd kd, u64 kind, u64 bdf, u64 index, u64 vendor, u64 device, u64 within) {
    Lists& l = lists(kd);
    u64 n = l.count;
    l.count += 1;
    if (n >= DISKS) return;
    u64 at = n;
    while (at > 0 && l.disk[at - 1][0] > kind) {
        for (u64 f = 0; f < 6; ++f) l.disk[at][f] = l.disk[at - 1][f];
        --at;
    }
    const u64 row[6] = {kind, bdf, index, vendor, device, within};
    for (u64 f = 0; f < 6; ++f) l.disk[at][f] = row[f];
}

// Uses the same overflow rule as add_disk: entries past UNSUPPORTED are dropped but still counted.
void note_unsupported(Kd kd, u64 vendor, u64 device, u64 reason) {
    Lists& l = lists(kd);
    if (l.unsupported_count < UNSUPPORTED) {
        l.unsupported[l.unsupported_count][0] = vendor;
        l.unsupported[l.unsupported_count][1] = device;
        l.unsupported[l.unsupported_count][2] = reason;
    }
    l.unsupported_count += 1;
}

// Runs once per kernel state, because the probed flag makes later calls return at once; PCI
// changes after the first call are not seen. The loop is also capped at pci::CAPACITY.
void probe(Kd kd) {
    Lists& l = lists(kd);
    if (l.probed != 0) return;
    l.probed = 1;
    l.count = l.unsupported_count = 0;
    u64 per_kind[5] = {};
    for (u64 i = 0; i < pci::count(kd) && i < pci::CAPACITY; ++i) {
        u64 cls = pci::get(kd, i, pci::F_CLASS), sub = pci::get(kd, i, pci::F_SUBCLASS);
        u64 pif = pci::get(kd, i, pci::F_PROG_IF);
        u64 vendor = pci::get(kd, i, pci::F_VENDOR), device = pci::get(kd, i, pci::F_DEVICE);
        u64 kind = driver_for(cls, sub, pif);
        if (kind == KIND_NONE) {
            if (cls == 0x01) note_unsupported(kd, vendor, device, reason_for(cls, sub, pif));
            else if (cls == 0x08 && sub == 0x05) note_unsupported(kd, vendor, device, 3);
            continue;
        }
        // within is the number of earlier disks of the same kind. per_kind has five slots because
        // kinds run from 0 to 4.
        add_disk(kd, kind, pci::get(kd, i, pci::F_BDF), i, vendor, device, per_kind[kind]);
        per_kind[kind] += 1;
    }
}

// Probes on first use, then clamps the raw count, which may exceed DISKS, to the slots actually
// filled.
u64 disks(Kd kd) {
    probe(kd);
    return lists(kd).count < DISKS ? lists(kd).count : DISKS;
}

u64 unsupported_count(Kd kd) {
    probe(kd);
    return lists(kd).unsupported_count < UNSUPPORTED ? lists(kd).unsupported_count : UNSUPPORTED;
}

// Checks i only against the capacity, not against the current count, so callers loop below
// disks().
u64 kind_at(Kd kd, u64 i) { return i < DISKS ? lists(kd).disk[i][0] : 0; }
u64 kind_on(Kd kd, u64 i) { return kind_at(kd, i); }
u64 bdf_at(Kd kd, u64 i) { return i < DISKS ? lists(kd).disk[i][1] : 0; }
u64 unsupported_vendor(Kd kd, u64 i) { return i < UNSUPPORTED ? lists(kd).unsupported[i][0] : 0; }
u64 unsupported_device(Kd kd, u64 i) { return i < UNSUPPORTED ? lists(kd).unsupported[i][1] : 0; }
u64 unsupported_reason(Kd kd, u64 i) { return i < UNSUPPORTED ? lists(kd).unsupported[i][2] : 0; }

// Each kind maps to a single blk device, so two controllers of one kind reach the same device. Any
// other kind falls back to DEV_RAM.
u64 dev_of(u64 kind) {
    switch (kind) {
    case KIND_NVME: return blk::DEV_NVME;
    case KIND_AHCI: return blk::DEV_AHCI;
    case KIND_USB: return blk::DEV_USB0;
    case KIND_IDE: return blk::DEV_ATA0;
    default: return blk::DEV_RAM;
    }
}

u64 dev_at(Kd kd, u64 i) { return dev_of(kind_at(kd, i)); }

// Brings slot i's controller up and returns nonzero when it is usable. NVMe counts as already up
// once it reports blocks, and AHCI once its mode is 1. Otherwise the blk layer's state for that
// device is forgotten before the driver is initialised again. USB and IDE are only queried here,
// not initialised.
u64 init_on(Kd kd, u64 i) {
    switch (kind_at(kd, i)) {
    case KIND_NVME:
        if (nvme::present(kd) == 0) return 0;
        if (nvme::blocks(kd) != 0) return 1;
        blk::forget_on(kd, blk::DEV_NVME);
        return nvme::init(kd, 1, 1);
    case KIND_AHCI:
        if (ahci::mode(kd) == 1) return 1;
        blk::forget_on(kd, blk::DEV_AHCI);
        return ahci::init(kd);
    case KIND_USB: return msc_ready(kd);
    case KIND_IDE: return blk::present(kd);
    default: return 0;
    }
}

u64 present_on(Kd kd, u64 i) {
    switch (kind_at(kd, i)) {
    case KIND_NVME: return nvme::present(kd);
    case KIND_AHCI: return ahci::present(kd);
    case KIND_USB: return msc_ready(kd);
    case KIND_IDE: return blk::present(kd);
    default: return 0;
    }
}

u64 blocks_on(Kd kd, u64 i) {
    switch (kind_at(kd, i)) {
    case KIND_NVME: return nvme::blocks(kd);
    case KIND_AHCI: return ahci::blocks(kd);
    case KIND_USB: return msc_blocks(kd);
    case KIND_IDE: return blk::blocks_on(kd, blk::DEV_ATA0);
    default: return 0;
    }
}

// Returns the block size in bytes. The driver's shift is masked to 0..63 so the shift stays
// defined; a shift of 9 gives 512. IDE and unknown kinds report 512.
u64 bsize_on(Kd kd, u64 i) {
    switch (kind_at(kd, i)) {
    case KIND_NVME: return 1ull << (nvme::block_shift(kd) & 63);
    case KIND_AHCI: return 1ull << (ahci::block_shift(kd) & 63);
    case KIND_USB: return msc_bsize(kd);
    default: return 512;
    }
}

// I/O goes through the blk layer on the device picked by dev_of, so slot i only selects a kind.
u64 read_on(Kd kd, u64 i, u64 block, u64 buffer) { return blk::read_on(kd, dev_at(kd, i), block, buffer); }
u64 write_on(Kd kd, u64 i, u64 block, u64 buffer) { return blk::write_on(kd, dev_at(kd, i), block, buffer); }

// Writes back the blk layer's data for the device first; if that fails, the controller is not
// flushed and 0 is returned. USB and IDE have no controller flush and return 1 after a good
// write-back.
u64 flush_on(Kd kd, u64 i) {
    if (blk::write_back(kd, dev_at(kd, i)) == 0) return 0;
    switch (kind_at(kd, i)) {
    case KIND_NVME: return nvme::flush(kd);
    case KIND_AHCI: return ahci::flush(kd);
    default: return 1;
    }
}

namespace {

// Prints four hex digits, high nibble first: s takes 16, 12, 8, 4, giving shifts of 12, 8, 4 and
// 0, so 0x1234 prints 1234.
void hex4(u64 v) {
    for (u64 s = 16; s > 0; s -= 4) serial::put(static_cast<u8>(serial::digit((v >> (s - 4)) & 0xF)));
}

void nums(u64 vendor, u64 device) {
    serial::put('(');
    hex4(vendor);
    serial::put(':');
    hex4(device);
    serial::put(')');
}

// The controller's name when one is known, then its ids.
void named(u64 vendor, u64 device) {
    if (chipname::storage(vendor, device)) serial::put(' ');
    nums(vendor, device);
}

}  // namespace

// Prints the kinds in slot order joined by " > ", for example nvme > ahci > usb, which follows the
// sort done in add_disk.
void order_line(Kd kd) {
    u64 n = disks(kd);
    tag();
    serial::puts("reihenfolge: ");
    if (n == 0) serial::puts("LEER -- kein Plattencontroller");
    for (u64 i = 0; i < n; ++i) {
        if (i != 0) serial::puts(" > ");
        serial::puts(kind_name(kind_at(kd, i)));
    }
    serial::nl();
}

// The final check compares the raw counts, which keep counting past capacity, so that line appears
// whenever devices were dropped.
void print_disks(Kd kd) {
    order_line(kd);
    Lists& l = lists(kd);
    for (u64 i = 0; i < disks(kd); ++i) {
        tag();
        serial::put('d');
        serial::dec(i);
        serial::put('=');
        serial::puts(kind_name(l.disk[i][0]));
        serial::puts(" bdf=");
        serial::hex(l.disk[i][1]);
        serial::put(' ');
        named(l.disk[i][3], l.disk[i][4]);
        serial::nl();
    }
    for (u64 i = 0; i < unsupported_count(kd); ++i) {
        tag();
        serial::puts("kein Treiber fuer ");
        named(l.unsupported[i][0], l.unsupported[i][1]);
        if (const char* r = reason_text(l.unsupported[i][2])) {
            serial::puts("  -- ");
            serial::puts(r);
        }
        serial::nl();
    }
    if (l.count > DISKS || l.unsupported_count > UNSUPPORTED) {
        tag();
        serial::puts("mehr Geraete als Plaetze in der Liste");
        serial::nl();
    }
}

// Calls init_on for every disk, so it also brings controllers up. da is then 1 or 0, and blocks
// and bsize are what the drivers report afterwards.
void selftest(Kd kd) {
    for (u64 i = 0; i < disks(kd); ++i) {
        u64 up = init_on(kd, i);
        tag();
        serial::puts("self d");
        serial::dec(i);
        serial::put(' ');
        serial::puts(kind_name(kind_at(kd, i)));
        serial::puts("  da=");
        serial::dec(up != 0 ? 1 : 0);
        serial::puts("  bloecke=");
        serial::dec(blocks_on(kd, i));
        serial::puts("  bsize=");
        serial::dec(bsize_on(kd, i));
        serial::nl();
    }
}


// Returns byte j of the test block for device dev. Example: dev 0 gives 0x40, 0x47, 0x4E for j =
// 0, 1, 2. Each further dev adds 0x31, so different device numbers give shifted patterns.
u64 self_pattern(u64 dev, u64 j) { return (j * 7 + dev * 0x31 + 0x40) & 0xFF; }

namespace {

// Writes the device's pattern to SELF_BLOCK, reads it back and compares.
void round_trip(Kd kd, u64 dev, u64 page) {
    // The page is split in two: the first 512 bytes hold the pattern and the next 512 the
    // read-back. The read-back half is zeroed so stale bytes cannot pass as a match. The block's
    // previous contents are overwritten.
    u64 out = page, in = page + 512;
    for (u64 j = 0; j < 512; ++j) {
        kstate::set8(out + j, self_pattern(dev, j));
        kstate::set8(in + j, 0);
    }
    u64 wr = blk::write_on(kd, dev, SELF_BLOCK, out);
    u64 rd = blk::read_on(kd, dev, SELF_BLOCK, in);
    // A failed read leaves same at 0 and skips the comparison.
    u64 same = rd != 0 ? 1 : 0;
    for (u64 j = 0; j < 512 && same != 0; ++j)
        if (kstate::get8(in + j) != kstate::get8(out + j)) same = 0;
    tag();
    serial::puts("self dev=");
    serial::dec(dev);
    serial::puts("  wr=");
    serial::dec(wr);
    serial::puts("  rd=");
    serial::dec(rd);
    serial::puts("  same=");
    serial::dec(same);
    serial::nl();
}

// part::scan clears and refills the shared partition table for dev, so the rows printed belong
// only to this device. index_of is 1-based, and 0 marks a free row.
void check_dev(Kd kd, u64 dev, u64 page) {
    part::scan(kd, dev);
    for (u64 i = 0; i < part::ROWS; ++i) {
        if (part::index_of(kd, i) == 0) continue;
        tag();
        serial::puts("part");
        serial::dec(part::index_of(kd, i));
        serial::puts(" first=");
        serial::dec(part::start(kd, i));
        serial::puts("  blocks=");
        serial::dec(part::blocks(kd, i));
        serial::puts("  kind=");
        serial::dec(part::kind(kd, i));
        serial::puts("  scheme=");
        serial::dec(part::scheme(kd, i));
        serial::nl();
    }
    round_trip(kd, dev, page);
}

}  // namespace

// The ATA master is probed before selftest so its slot can report. The frame holds both 512-byte
// buffers; if allocation fails, only the self-test lines are printed.
void self_stage(Kd kd) {
    if (blk::present(kd) != 0) blk::probe_ata0(kd);
    selftest(kd);
    u64 page = mem::frame_alloc(kd);
    if (page == 0) return;
    for (u64 i = 0; i < disks(kd); ++i) {
        u64 k = kind_at(kd, i);
        // Two entries of one kind reach the same driver and disk.
        bool again = false;
        for (u64 j = 0; j < i; ++j) again = again || kind_at(kd, j) == k;
        // USB disks, absent disks and disks reporting no blocks get no partition scan and no write
        // test.
        if (again || k == KIND_USB || present_on(kd, i) == 0 || blocks_on(kd, i) == 0) continue;
        check_dev(kd, dev_at(kd, i), page);
    }
    // The ATA slave has no slot in the disk list, so it is probed with SLAVE_BLOCKS and tested
    // directly on DEV_ATA1.
    if (blk::ata1_present(kd) != 0 && blk::probe_ata1(kd, SLAVE_BLOCKS) != 0) check_dev(kd, blk::DEV_ATA1, page);
    mem::frame_free(kd, page);
    blk::say_cache(kd);
    blk::say_dma(kd);
}

}  // namespace blkdev
