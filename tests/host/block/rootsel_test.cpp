// Root selection over the fake IDE channel: the native file system on the
// whole disk, in the system's own root partition (made by sgdisk), or nowhere.
#include "kernel/block/rootsel.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kernel/block/blk.hpp"
#include "kernel/block/part.hpp"
#include "kernel/bus/pci.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/klog.hpp"
#include "kernel/serial.hpp"
#include "tests/host/fake/ata_fake.hpp"
#include "tests/host/fake/kdata.hpp"
#include "tests/host/fake/pci_fake.hpp"

namespace {

// Each test has one IDE controller (01:01:80) at bus 0 device 1 and a 16384-sector fake master
// disk, with klog set up first.
struct RootSel : ::testing::Test {
    fake::Kdata k;
    Kd kd = k.kd();
    void SetUp() override {
        fake::reset();
        fake::m().kdata = kd;
        serial::state_reset();
        klog::init(kd);
        fake::pci_add(fake::pci_bdf(0, 1, 0), 0x8086, 0x7010, 0x01, 0x01, 0x80);
        pci::scan(kd);
        fake::ata_disk(0, 16384);
    }
    std::string& sent() { return fake::m().com1.sent; }
    bool has(const std::string& line) { return sent().find(line + "\n") != std::string::npos; }
    // Formats the native file system on blocks [first, first + n) of the master.
    void format_at(u64 first, u64 n) {
        // The window limits the format to blocks first..first + n - 1. Switching to DEV_RAM with 0
        // blocks afterwards leaves root selection to choose its own window.
        blk::use_at(kd, blk::DEV_ATA0, first, n);
        ASSERT_TRUE(fs::format(kd));
        blk::use_at(kd, blk::DEV_RAM, 0, 0);
    }
    // ata_gpt writes a partition table onto drive 0 from these sgdisk arguments.
    bool sgdisk(const std::string& args) { return fake::ata_gpt(0, args); }
};

}  // namespace

TEST_F(RootSel, TheWholeDeviceIsTakenFirst) {
    format_at(0, 16384);
    blk::probe_ata0(kd);  // as the root launch does before
    // picked reports 4, the ide kind code from the inventory's order.
    EXPECT_EQ(rootsel::mount_root(kd, 0, 0), 1u);
    EXPECT_TRUE(has("rootsel: versuch ide")) << sent();
    EXPECT_TRUE(has("rootsel: ide -- WURZEL, Bloecke=16384  first=0")) << sent();
    EXPECT_EQ(rootsel::picked(kd), 4u);
    EXPECT_EQ(blk::device(kd), blk::DEV_ATA0);
    EXPECT_EQ(blk::first(kd), 0u);
    EXPECT_EQ(blk::blocks(kd), 16384u);
}

TEST_F(RootSel, TheOwnRootPartition) {
    if (std::system("PATH=$PATH:/usr/sbin:/sbin command -v sgdisk >/dev/null") != 0) GTEST_SKIP() << "no sgdisk";
    // Partition 1 is 1 MiB of Linux type at sector 2048. Partitions 2 and 3 both carry the root
    // type, and partition 2 starts at 4096 with 2 MiB, which is 4096 sectors.
    ASSERT_TRUE(sgdisk("-n 1:2048:+1M -t 1:0FC63DAF-8483-4772-8E79-3D69D8477DE4 -n 2:0:+2M "
                       "-t 2:5645534B-524F-4F54-9A3C-000000000001 -n 3:0:+1M -t 3:5645534B-524F-4F54-9A3C-000000000001"));
    // Only the first root partition holds the file system, so the second root partition is never
    // the one mounted.
    format_at(4096, 4096);
    EXPECT_EQ(rootsel::mount_root(kd, 0, 0), 1u);
    EXPECT_TRUE(has("part: mbr=2  gpt=1  parts=3")) << sent();
    EXPECT_TRUE(has("rootsel: ide -- WURZEL, Bloecke=4096  first=4096")) << sent();
    EXPECT_EQ(blk::first(kd), 4096u);
    EXPECT_EQ(blk::wget(kd, blk::w::root_part), 1u);  // the second row
    EXPECT_EQ(rootsel::picked_first(kd), 4096u);
}

TEST_F(RootSel, AnUnsizedIdeDiskIsTriedWith4096Blocks) {
    // Without probe_ata0 the disk's size is unknown, and the test expects the try to use 4096
    // blocks, the same fallback root_blocks gives.
    format_at(0, 16384);
    EXPECT_EQ(rootsel::mount_root(kd, 0, 0), 1u);
    EXPECT_TRUE(has("rootsel: ide -- WURZEL, Bloecke=4096  first=0")) << sent();
}

TEST_F(RootSel, NoRootAnywhere) {
    // Nothing was formatted, so the single IDE disk is tried, found empty, and nothing is picked.
    EXPECT_EQ(rootsel::mount_root(kd, 0, 0), 0u);
    EXPECT_TRUE(has("rootsel: ide -- keine Wurzel darauf")) << sent();
    EXPECT_TRUE(has("rootsel: kein Geraet traegt eine Wurzel -- Ende hier"));
    EXPECT_EQ(rootsel::picked(kd), 0u);
    EXPECT_EQ(rootsel::tried(kd), 1u);
}
