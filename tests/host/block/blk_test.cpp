/*
 * Exercises the block layer's device window through a 64-block RAM buffer. The tests cover reads
 * and writes inside and past its bounds, switching the window between the RAM disk and numbered
 * disk devices, USB slot and device numbering, flush results, and the root-size fallback. Each
 * test gets a fresh fake state block, which is wired into the fake machine after the reset. The
 * RAM image's bytes depend on both block and offset, so a block read from the wrong place fails
 * the memcmp.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernel/block/blk.hpp"
#include "kernel/lib/kutil.hpp"
#include "kernel/serial.hpp"
#include "tests/host/fake/ata_fake.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

struct Blk : ::testing::Test {
    fake::Kdata k;
    Kd kd = k.kd();
    // 64 blocks of 512 bytes; most tests hand this buffer to ram_init as the RAM disk.
    std::vector<u8> ram = std::vector<u8>(64 * 512);
    u8 buf[512] = {};
    void SetUp() override {
        fake::reset();
        fake::m().kdata = kd;  // reset forgets the state block
        serial::state_reset();
        // Byte i holds (i / 512 + i) truncated to u8, so blocks differ from their neighbours. For
        // example, byte 0 of block 5 is 5 + 2560 = 2565, which is 5 mod 256, and byte 0 of block 6
        // is 3078, which is 6 mod 256.
        for (size_t i = 0; i < ram.size(); ++i) ram[i] = static_cast<u8>(i / 512 + i);
    }
    // The blk interface takes raw addresses as u64, so the buffers are passed by their numeric
    // address.
    u64 base() { return reinterpret_cast<u64>(ram.data()); }
    u64 b() { return reinterpret_cast<u64>(buf); }
};

// Before any ram_init or use_* call there is no window: zero blocks, and every transfer returns 0
// where success is 1.
TEST_F(Blk, StartsWithNoWindow) {
    EXPECT_EQ(blk::blocks(kd), 0u);
    EXPECT_EQ(blk::read(kd, 0, b()), 0u);
    EXPECT_EQ(blk::write(kd, 0, b()), 0u);
    EXPECT_EQ(blk::read_on(kd, 0, 0, b()), 0u);
}

TEST_F(Blk, RamDiskReadsAndWritesInsideItsBounds) {
    blk::ram_init(kd, base(), 64);
    EXPECT_EQ(blk::device(kd), 0u);
    EXPECT_EQ(blk::blocks(kd), 64u);
    ASSERT_EQ(blk::read(kd, 5, b()), 1u);
    EXPECT_EQ(std::memcmp(buf, ram.data() + 5 * 512, 512), 0);
    std::memset(buf, 0x5A, 512);
    ASSERT_EQ(blk::write(kd, 63, b()), 1u);
    EXPECT_EQ(ram[63 * 512], 0x5A);
    EXPECT_EQ(ram[63 * 512 + 511], 0x5A);
    // Block 64 equals the block count, so it is the first index out of range; both directions
    // refuse it.
    EXPECT_EQ(blk::read(kd, 64, b()), 0u);
    EXPECT_EQ(blk::write(kd, 64, b()), 0u);
    EXPECT_EQ(blk::read_on(kd, 0, 64, b()), 0u);
    // An index of all ones would overflow any offset computed from it; the read must still be
    // refused, not wrapped.
    EXPECT_EQ(blk::read_on(kd, 0, ~0ull, b()), 0u);
    ASSERT_EQ(blk::read_on(kd, 0, 7, b()), 1u);
    EXPECT_EQ(std::memcmp(buf, ram.data() + 7 * 512, 512), 0);
}

// Device 9 has no row of its own, so the test expects it to behave as the RAM disk for reads, size
// and presence.
TEST_F(Blk, UnknownDeviceNumbersTakeTheRamDiskPath) {
    blk::ram_init(kd, base(), 64);
    ASSERT_EQ(blk::read_on(kd, 9, 3, b()), 1u);
    EXPECT_EQ(std::memcmp(buf, ram.data() + 3 * 512, 512), 0);
    EXPECT_EQ(blk::blocks_on(kd, 9), 64u);
    EXPECT_EQ(blk::present_on(kd, 9), 1u);
}

TEST_F(Blk, SettingADiskWindowForgetsTheRamDisk) {
    blk::ram_init(kd, base(), 64);
    // use_at(kd, device, first, blocks) selects device 2 with a window starting at block 100 and
    // 50 blocks long; afterwards device 0 refuses transfers.
    blk::use_at(kd, 2, 100, 50);
    EXPECT_EQ(blk::read_on(kd, 0, 3, b()), 0u);
    EXPECT_EQ(blk::write_on(kd, 0, 3, b()), 0u);
    EXPECT_EQ(blk::first(kd), 100u);
    EXPECT_EQ(blk::device(kd), 2u);
    // The RAM disk's size is the window's once it is gone, not its old one.
    EXPECT_EQ(blk::blocks_on(kd, 0), 50u);
    // The size reported for device 0 follows whatever use_ata sets last.
    blk::use_ata(kd, 3000);
    EXPECT_EQ(blk::blocks_on(kd, 0), 3000u);
}

TEST_F(Blk, RamDiskThatWouldWrapTheAddressSpaceIsRefused) {
    // Only 1024 bytes, two blocks, lie between this base and the top of the address space. The
    // count still reads back as 64, but block 63 would run past the end, so the read is refused.
    blk::ram_init(kd, ~0ull - 1024, 64);
    EXPECT_EQ(blk::blocks(kd), 64u);
    EXPECT_EQ(blk::read(kd, 63, b()), 0u);
    // A count of all ones makes base + count * 512 overflow, so even block 1 is refused.
    blk::ram_init(kd, base(), ~0ull);
    EXPECT_EQ(blk::read(kd, 1, b()), 0u);
}

TEST_F(Blk, DeviceTableSizesAndPresence) {
    // use_nvme(kd, 777) records 777 as the window size for device 2 without any controller
    // present.
    blk::use_nvme(kd, 777);
    // The NVMe size is the namespace's, not the window's: no controller, no blocks.
    EXPECT_EQ(blk::blocks_on(kd, 2), 0u);
    EXPECT_EQ(blk::present_on(kd, 2), 0u);
    EXPECT_EQ(blk::blocks_on(kd, 1), 777u);  // master not probed yet
    EXPECT_EQ(blk::blocks_on(kd, 3), 0u);
    EXPECT_EQ(blk::blocks_on(kd, 4), 0u);
    EXPECT_EQ(blk::present_on(kd, 4), 0u);
    EXPECT_EQ(blk::blocks_on(kd, 5), 0u);
    EXPECT_EQ(blk::present_on(kd, 5), 0u);
    EXPECT_EQ(blk::read_on(kd, 2, 0, b()), 0u);  // no controller behind it
    // use_ahci selects device 5 and use_ata selects device 1; use_ata also resets the window's
    // first block to 0.
    blk::use_ahci(kd, 9);
    EXPECT_EQ(blk::device(kd), 5u);
    blk::use_ata(kd, 11);
    EXPECT_EQ(blk::device(kd), 1u);
    EXPECT_EQ(blk::first(kd), 0u);
}

TEST_F(Blk, UsbSlotNumbers) {
    // The expected pairs fix the mapping: devices 4, 6 and 8 are slots 0, 1 and 3. Non-USB devices
    // 5 and 0 give 4, and usb_dev(7) gives device 4.
    EXPECT_EQ(blk::usb_slot(4), 0u);
    EXPECT_EQ(blk::usb_slot(6), 1u);
    EXPECT_EQ(blk::usb_slot(8), 3u);
    EXPECT_EQ(blk::usb_slot(5), 4u);
    EXPECT_EQ(blk::usb_slot(0), 4u);
    EXPECT_EQ(blk::usb_dev(0), 4u);
    EXPECT_EQ(blk::usb_dev(1), 6u);
    EXPECT_EQ(blk::usb_dev(3), 8u);
    EXPECT_EQ(blk::usb_dev(7), 4u);
    for (u64 d : {4u, 6u, 7u, 8u}) EXPECT_EQ(blk::is_usb(d), 1u);
    // Device 7 is counted as USB by the previous line, but none of these plain device numbers is
    // removable.
    for (u64 d : {0u, 1u, 2u, 3u, 5u, 9u}) EXPECT_EQ(blk::removable(d), 0u);
    EXPECT_EQ(blk::dev_name(7), 7u);
}

TEST_F(Blk, FlushOfDevicesWithoutACacheSendsNothing) {
    // A 64-block fake ATA disk on drive 0, so any command sent to it would be recorded.
    fake::ata_disk(0, 64);
    // Devices 0 (RAM) and 4 (USB) report a successful flush.
    for (u64 dev : {0u, 4u}) {
        blk::use_at(kd, dev, 0, 10);
        EXPECT_EQ(blk::flush(kd), 1u);
    }
    // A cached controller that is not up cannot have flushed anything.
    for (u64 dev : {2u, 5u}) {
        blk::use_at(kd, dev, 0, 10);
        EXPECT_EQ(blk::flush(kd), 0u);
    }
    // None of the four flushes reached the fake ATA drive with a command.
    EXPECT_TRUE(fake::ata().commands.empty());
}

TEST_F(Blk, CopyMovesOneBlock) {
    // dst is 8 bytes longer and zeroed, so a copy that went past 512 bytes would show in dst[512].
    u8 src[512], dst[520] = {};
    for (int i = 0; i < 512; ++i) src[i] = static_cast<u8>(i * 3);
    blk::copy(reinterpret_cast<u64>(src), reinterpret_cast<u64>(dst));
    EXPECT_EQ(std::memcmp(src, dst, 512), 0);
    EXPECT_EQ(dst[512], 0);
}

// With no disk the root size is 4096 blocks; once a 1000-block ATA disk exists, its size is used.
TEST_F(Blk, RootBlocksFallsBackTo4096WithoutADisk) {
    EXPECT_EQ(kutil::root_blocks(kd), 4096u);
    fake::ata_disk(0, 1000);
    EXPECT_EQ(kutil::root_blocks(kd), 1000u);
}

}  // namespace
