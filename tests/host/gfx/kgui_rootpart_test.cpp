// The desktop's root from a partition of the ATA master: GPT disks made by
// sgdisk on the fake IDE channel, with and without an ofs in the system's
// own root partition.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "kernel/block/blk.hpp"
#include "kernel/bus/pci.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/gfx/kgui.hpp"
#include "kernel/klog.hpp"
#include "kernel/serial.hpp"
#include "tests/host/fake/ata_fake.hpp"
#include "tests/host/fake/kdata.hpp"
#include "tests/host/fake/pci_fake.hpp"

namespace {

constexpr u64 DISK_BLOCKS = 16384;
const char* LINUX = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
const char* OWN_ROOT = "5645534B-524F-4F54-9A3C-000000000001";

struct Case {
    const char* name;
    std::string sgdisk;  // partitions; empty: the disk holds no table
    u64 format_first;    // where an ofs is made, 0: nowhere
    u64 result;
    const char* line;    // the line after "wm: rootpart scan", "" for none
    u64 root_part;       // the noted partition index, NO_PART for none
    u64 window_first;    // where the root window stands afterwards
};

void PrintTo(const Case& c, std::ostream* o) { *o << c.name; }

struct RootPart : ::testing::TestWithParam<Case> {
    fake::Kdata k;
    Kd kd = k.kd();
    void SetUp() override {
        fake::reset();
        fake::m().kdata = kd;
        serial::state_reset();
        klog::init(kd);
        fake::pci_add(fake::pci_bdf(0, 1, 0), 0x8086, 0x7010, 0x01, 0x01, 0x80);
        pci::scan(kd);
        fake::ata_disk(0, DISK_BLOCKS);
    }
    std::string& sent() { return fake::m().com1.sent; }
    std::vector<std::string> wm_lines() {
        std::vector<std::string> out;
        std::string all = sent();
        for (size_t at = 0, end; (end = all.find('\n', at)) != std::string::npos; at = end + 1)
            if (all.compare(at, 4, "wm: ") == 0) out.push_back(all.substr(at, end - at));
        return out;
    }
    bool sgdisk(const std::string& args) { return fake::ata_gpt(0, args); }
};

TEST_P(RootPart, MountsTheOwnRootPartitionOrSaysWhyNot) {
    const Case& c = GetParam();
    if (!c.sgdisk.empty()) {
        if (std::system("PATH=$PATH:/usr/sbin:/sbin command -v sgdisk >/dev/null") != 0) GTEST_SKIP() << "no sgdisk";
        ASSERT_TRUE(sgdisk(c.sgdisk));
    }
    if (c.format_first != 0) {
        blk::use_at(kd, blk::DEV_ATA0, c.format_first, 4096);
        ASSERT_TRUE(fs::format(kd));
        ASSERT_NE(fs::create_path(kd, "/mark", fs::T_FILE), 0u);
        blk::flush(kd);
    }
    // As the bring-up leaves it: the whole disk tried and refused.
    blk::use_ata(kd, DISK_BLOCKS);
    ASSERT_FALSE(fs::mount(kd));
    sent().clear();

    EXPECT_EQ(kgui::gui_root_from_part(kd), c.result);
    std::vector<std::string> want{"wm: rootpart scan"};
    if (c.line[0] != 0) want.push_back(c.line);
    EXPECT_EQ(wm_lines(), want) << sent();
    EXPECT_EQ(fs::ready(kd), c.result == 1);
    // The file system mounted is the one made in the partition.
    if (c.result == 1) EXPECT_NE(fs::path(kd, "/mark"), 0u);
    EXPECT_EQ(blk::wget(kd, blk::w::root_part), c.root_part);
    EXPECT_EQ(blk::device(kd), blk::DEV_ATA0);
    EXPECT_EQ(blk::first(kd), c.window_first);
}

std::string parts(const std::string& second_type) {
    return std::string("-n 1:2048:+1M -t 1:") + LINUX + " -n 2:0:+2M -t 2:" + second_type;
}

INSTANTIATE_TEST_SUITE_P(
    Disks, RootPart,
    ::testing::Values(
        Case{"OfsInTheSecondPartition", parts(OWN_ROOT), 4096, 1, "wm: rootpart=1  first=4096  blocks=4096", 1, 4096},
        Case{"NoOwnRootPartition", parts(LINUX), 4096, 0, "wm: keine OFS-Part.", blk::w::NO_PART, 0},
        Case{"NoPartitionTable", "", 0, 0, "wm: keine OFS-Part.", blk::w::NO_PART, 0},
        // The partition is there but holds no ofs: silent, the whole disk again.
        Case{"OwnRootPartitionWithoutOfs", parts(OWN_ROOT), 0, 0, "", blk::w::NO_PART, 0}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
