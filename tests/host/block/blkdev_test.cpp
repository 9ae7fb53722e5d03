// The disk-controller inventory and root selection's own classification,
// built from a fake PCI bus.
#include "kernel/block/blkdev.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kernel/block/rootsel.hpp"
#include "kernel/bus/pci.hpp"
#include "kernel/serial.hpp"
#include "tests/host/fake/kdata.hpp"
#include "tests/host/fake/pci_fake.hpp"

namespace {

// Each add puts a function on a new device number of bus 0, function 0, and scan runs the PCI scan
// that fills the disk inventory from the fake bus.
struct Inventory : ::testing::Test {
    fake::Kdata k;
    Kd kd = k.kd();
    // Device numbers start at 1. The bdf values printed in the tests follow device << 3, so the
    // first function shows 0x8 and the fifth shows 0x28.
    u32 next = 1;
    void SetUp() override {
        fake::reset();
        serial::state_reset();
        fake::m().kdata = kd;
    }
    // Adds a function on the next device number of bus 0.
    void add(u8 cls, u8 sub, u8 pif, u16 vendor = 0x1234, u16 device = 0x5678) {
        fake::pci_add(fake::pci_bdf(0, next++, 0), vendor, device, cls, sub, pif);
    }
    void scan() { pci::scan(kd); }
    std::string& sent() { return fake::m().com1.sent; }
    // The searched text must be followed by a newline in the COM1 output, so it has to end a line.
    bool has(const std::string& line) { return sent().find(line + "\n") != std::string::npos; }
};

}  // namespace

// Class 01 is storage: subclass 01 is IDE, 06 with interface 01 is AHCI, and 08 with interface 02
// is NVMe. Class 0C/03/30 is an xHCI USB host. The inventory sorts these regardless of their order
// on the bus.
TEST_F(Inventory, DriveableControllersInRootOrder) {
    add(0x01, 0x01, 0x80, 0x8086, 0x7010);  // IDE
    add(0x01, 0x06, 0x01, 0x8086, 0x2922);  // AHCI
    add(0x0C, 0x03, 0x30);                  // xHCI
    add(0x01, 0x06, 0x01, 0x8086, 0x2923);  // a second AHCI
    add(0x01, 0x08, 0x02, 0x1B36, 0x0010);  // NVMe, last on the bus
    add(0x02, 0x00, 0x00);                  // a network card: in neither list
    scan();
    ASSERT_EQ(blkdev::disks(kd), 5u);
    // Kind codes follow the printed order line below: 1 nvme, 2 ahci, 3 usb, 4 ide.
    const u64 kinds[] = {1, 2, 2, 3, 4};
    for (u64 i = 0; i < 5; ++i) EXPECT_EQ(blkdev::kind_at(kd, i), kinds[i]) << i;
    EXPECT_EQ(blkdev::lists(kd).disk[1][5], 0u);  // index within kind, PCI order kept
    EXPECT_EQ(blkdev::lists(kd).disk[2][5], 1u);
    // Column 4 of the AHCI list holds the device ID, so the second AHCI entry shows 0x2923.
    EXPECT_EQ(blkdev::lists(kd).disk[2][4], 0x2923u);
    EXPECT_EQ(blkdev::unsupported_count(kd), 0u);
    // Positions past the five entries read as kind 0.
    EXPECT_EQ(blkdev::kind_at(kd, 8), 0u);
    EXPECT_EQ(blkdev::dev_of(0), 0u);
    // dev_at maps a list position to its block device number: nvme 2, ahci 5, usb 4, ide 1. These
    // are the same numbers use_nvme, use_ahci and use_ata select in the blk tests.
    EXPECT_EQ(blkdev::dev_at(kd, 0), 2u);
    EXPECT_EQ(blkdev::dev_at(kd, 1), 5u);
    EXPECT_EQ(blkdev::dev_at(kd, 3), 4u);
    EXPECT_EQ(blkdev::dev_at(kd, 4), 1u);
    blkdev::print_disks(kd);
    EXPECT_TRUE(has("blkdev: reihenfolge: nvme > ahci > ahci > usb > ide")) << sent();
    EXPECT_TRUE(has("blkdev: d0=nvme bdf=0x28 QEMU (1b36:0010)")) << sent();
    EXPECT_TRUE(has("blkdev: d4=ide bdf=0x8 Intel (8086:7010)")) << sent();
}

TEST_F(Inventory, ControllersWithoutADriverAndTheirReasons) {
    add(0x01, 0x04, 0x00, 0x1000, 0x0060);  // RAID
    add(0x01, 0x06, 0x00);                  // SATA, not AHCI
    add(0x01, 0x80, 0x00);                  // other storage: no reason printed
    add(0x01, 0x00, 0x00, 0x1000, 0x0012);  // SCSI
    add(0x08, 0x05, 0x01);                  // SD host
    add(0x01, 0x07, 0x00);                  // SAS
    add(0x01, 0x08, 0x00);                  // NVM class, not NVMe
    scan();
    EXPECT_EQ(blkdev::disks(kd), 0u);
    ASSERT_EQ(blkdev::unsupported_count(kd), 7u);
    // Reason 0 means no reason is printed; it belongs to the 01:80 function, which is why its line
    // ends after the IDs.
    const u64 reasons[] = {1, 2, 0, 5, 3, 4, 6};
    for (u64 i = 0; i < 7; ++i) EXPECT_EQ(blkdev::unsupported_reason(kd, i), reasons[i]) << i;
    blkdev::print_disks(kd);
    EXPECT_TRUE(has("blkdev: reihenfolge: LEER -- kein Plattencontroller"));
    EXPECT_TRUE(has("blkdev: kein Treiber fuer LSI/Broadcom (1000:0012)  -- SCSI, kein Treiber"));
    EXPECT_TRUE(has("blkdev: kein Treiber fuer MegaRAID (1000:0060)  -- RAID-Modus -- im BIOS \"SATA Mode\" auf AHCI stellen"));
    EXPECT_TRUE(has("blkdev: kein Treiber fuer (1234:5678)"));
    // Seven functions still fit in the list, so the overflow line must not appear.
    EXPECT_FALSE(has("blkdev: mehr Geraete als Plaetze in der Liste"));
    rootsel::scan(kd);
    EXPECT_EQ(rootsel::warns(kd), 7u);
    // Root selection's warning kinds match the inventory reasons, except that the unexplained
    // 01:80 function is reported with kind 6, like the NVM-class entry.
    const u64 warn_kinds[] = {1, 2, 6, 5, 3, 4, 6};
    for (u64 i = 0; i < 7; ++i) EXPECT_EQ(rootsel::warn_kind(kd, i), warn_kinds[i]) << i;
    rootsel::warn_lines(kd);
    EXPECT_TRUE(has("rootsel: 1000:0060 steht im RAID-Modus (01:04)"));
    EXPECT_TRUE(has("rootsel: im BIOS \"SATA Mode\" von RAID/RST auf AHCI stellen, dann neu"));
    EXPECT_TRUE(has("rootsel: 1234:5678 ist SATA, aber nicht AHCI -- Schnittstelle 00"));
    EXPECT_TRUE(has("rootsel: 1234:5678 ist ein Plattencontroller ohne Treiber (01:80)"));
}

TEST_F(Inventory, ANinthControllerIsDroppedAndSaidSo) {
    // Eight IDE functions fill the list. The ninth function, an NVMe, is dropped even though its
    // kind would sort first.
    for (int i = 0; i < 8; ++i) add(0x01, 0x01, 0x80);
    add(0x01, 0x08, 0x02);  // NVMe, ninth: dropped although it would sort first
    scan();
    EXPECT_EQ(blkdev::disks(kd), 8u);
    // The count keeps every function seen, nine, while disks reports only the eight that fit.
    EXPECT_EQ(blkdev::lists(kd).count, 9u);
    for (u64 i = 0; i < 8; ++i) EXPECT_EQ(blkdev::kind_at(kd, i), 4u);
    blkdev::print_disks(kd);
    EXPECT_TRUE(has("blkdev: mehr Geraete als Plaetze in der Liste"));
}

TEST_F(Inventory, ProbedOnce) {
    add(0x01, 0x06, 0x01);
    scan();
    EXPECT_EQ(blkdev::disks(kd), 1u);
    // A second scan does not redo the inventory, so the NVMe added afterwards is never counted.
    add(0x01, 0x08, 0x02);
    scan();
    EXPECT_EQ(blkdev::disks(kd), 1u);
}

TEST_F(Inventory, RootCandidatesAndUsbHosts) {
    // 0C/03/00 is a UHCI host; the test expects it to be listed as a USB host without a driver.
    add(0x0C, 0x03, 0x00);  // UHCI
    add(0x01, 0x01, 0x8A);
    add(0x0C, 0x03, 0x30, 0x1B36, 0x000D);  // xHCI
    add(0x01, 0x08, 0x02);
    scan();
    rootsel::scan(kd);
    // Both USB hosts collapse into one root candidate. Its bdf is the first host's (device 1,
    // 0x8), while hcs still counts both hosts.
    ASSERT_EQ(rootsel::cands(kd), 3u);  // one USB candidate for both host controllers
    EXPECT_EQ(rootsel::cand_kind(kd, 0), 1u);
    EXPECT_EQ(rootsel::cand_kind(kd, 1), 3u);
    EXPECT_EQ(rootsel::cand_bdf(kd, 1), 0x8u);  // the first host controller
    EXPECT_EQ(rootsel::cand_kind(kd, 2), 4u);
    EXPECT_EQ(rootsel::hcs(kd), 2u);
    rootsel::report(kd);
    EXPECT_TRUE(has("rootsel: usb UHCI    bdf=0x8 1234:5678  (kein Treiber)")) << sent();
    EXPECT_TRUE(has("rootsel: usb xHCI    bdf=0x18 1b36:000d"));
    // The inventory's order line lists usb once per host, whereas the order line printed by
    // rootsel lists it once.
    EXPECT_TRUE(has("blkdev: reihenfolge: nvme > usb > usb > ide"));
    rootsel::order_line(kd);
    EXPECT_TRUE(has("rootsel: reihenfolge: nvme > usb > ide"));
}

TEST_F(Inventory, RootSelectionTriesEveryDiskAndSkipsReservedOnes) {
    add(0x01, 0x08, 0x02);
    add(0x01, 0x06, 0x01);
    scan();
    // No controller answers behind the fake functions and nothing carries a root.
    EXPECT_EQ(rootsel::mount_root(kd, 1, 0), 0u);
    EXPECT_TRUE(has("rootsel: versuch nvme"));
    EXPECT_TRUE(has("rootsel: nvme -- uebersprungen, gehoert hw.disk"));
    EXPECT_TRUE(has("rootsel: versuch ahci"));
    EXPECT_TRUE(has("rootsel: ahci -- kommt nicht"));
    EXPECT_TRUE(has("rootsel: kein Geraet traegt eine Wurzel -- Ende hier"));
    EXPECT_EQ(rootsel::tried(kd), 2u);
    EXPECT_EQ(rootsel::picked(kd), 0u);
}
