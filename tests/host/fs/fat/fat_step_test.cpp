// Work a user sizes on a FAT volume goes in steps: a chain freed by an
// unlink or a truncation, a chain walked or grown by a write far past the
// end. The volume sits on the ATA drive, as a second disk does; between
// two steps the interrupts come in, and no stretch with them off sends
// more than two steps' worth of reads or writes to the drive. fsck.fat
// finds the volume whole afterwards.
#include <gtest/gtest.h>

#include <string>

#include "kernel/arch/cpu.hpp"
#include "kernel/block/blk.hpp"
#include "kernel/fs/fat/fat.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sync/fslock.hpp"
#include "tests/host/fake/ata_fake.hpp"
#include "tests/host/fs/fat_world.hpp"

namespace {

using fat_world::pattern;

constexpr u64 BOUND = 16;  // the hold meter's bound on a user's call

class FatStep : public fat_world::World {
   protected:
    // A volume of clusters of spc sectors (512 bytes unless asked)
    // holding big.bin (bytes long) and an empty file, on the ATA drive; the
    // caller a process that may sleep.
    void volume(u64 bytes, u64 spc = 1) {
        make(34000 * spc, spc);  // enough clusters for FAT32
        std::ofstream(dir + "/big.bin", std::ios::binary) << pattern(bytes, 7);
        ASSERT_EQ(sh("mcopy -i $IMG big.bin ::/big.bin && touch small && mcopy -i $IMG small ::/small"), 0);
        load();
        fake::ata_disk(0, img.size() / 512);
        fake::ata().drive[0].disk = img;
        blk::use_ata(kd, img.size() / 512);
        slot = 1;
        mnt::set(kd, slot, mnt::f::used, 1);
        mnt::set(kd, slot, mnt::f::kind, vfs::K_FAT);
        mnt::set(kd, slot, mnt::f::dev, blk::DEV_ATA0);
        mnt::set(kd, slot, mnt::f::first, 0);
        mnt::set(kd, slot, mnt::f::blocks, img.size() / 512);
        ASSERT_NE(fat::mount_probe(kd, slot), 0u);
        cpu::set(kd, cpu::here(kd), cpu::CURRENT, 5);
        cpu::set(kd, cpu::here(kd), cpu::IDLE, 1);
        sched::tset(kd, 1, sched::f::kind, sched::KIND_IDLE);
        sched::tset(kd, 5, sched::f::kind, sched::KIND_PROCESS);
        ASSERT_TRUE(fslock::can_sleep(kd));
        fake::m().irq = false;
        arm();
        from = fake::ata().commands.size();
    }
    void TearDown() override {
        cpu::set(kd, cpu::here(kd), cpu::IDLE, 0);
        fake::m().on_irq_on = nullptr;
        World::TearDown();
    }
    // The drive's image back for the host's tools.
    void back() {
        ASSERT_EQ(fat::sync(kd, slot), fat::sb(kd, slot).free);
        img = fake::ata().drive[0].disk;
        save();
    }

    // The fake machine takes its hook once, as a pending interrupt.
    void arm() {
        fake::m().on_irq_on = [this] {
            stretch_end();
            arm();
        };
    }
    // The drive's reads and writes in each stretch with interrupts off: the
    // most of either in one, and how many stretches there were.
    u64 from = 0, most_reads = 0, most_writes = 0, stretches = 0;
    void stretch_end() {
        auto& cmds = fake::ata().commands;
        u64 r = 0, w = 0;
        for (u64 i = from; i < cmds.size(); ++i) {
            u8 c = cmds[i].cmd;
            r += c == 0x20 || c == 0x24 || c == 0xC8 || c == 0x25;
            w += c == 0x30 || c == 0x34 || c == 0xCA || c == 0x35;
        }
        from = cmds.size();
        most_reads = r > most_reads ? r : most_reads;
        most_writes = w > most_writes ? w : most_writes;
        stretches += r + w != 0;
    }
    void free_big(bool unlink);
    void measured() {
        stretch_end();
        EXPECT_LE(most_reads, BOUND);
        EXPECT_LE(most_writes, BOUND);
    }
};

// A file of 4,000 clusters goes with an unlink, or with the truncation of an
// open with O_TRUNC: every cluster is free again, in stretches of a few
// FAT sectors each.
void FatStep::free_big(bool unlink) {
    volume(4000 * 512);
    u64 free = fat::sb(kd, slot).free;
    u64 big = fat::f_lookup(kd, slot, "big.bin");
    ASSERT_NE(big, 0u);
    stretches = most_reads = most_writes = 0;
    if (unlink)
        EXPECT_EQ(fat::f_unlink(kd, slot, "big.bin"), 0u);
    else
        EXPECT_EQ(fat::f_trunc(kd, slot, big), 0u);
    measured();
    EXPECT_GT(stretches, 2u);
    EXPECT_EQ(fat::sb(kd, slot).free, free + 4000);
    EXPECT_EQ(fat::f_lookup(kd, slot, "big.bin") != 0, !unlink);
    back();
    EXPECT_EQ(fsck(), "");
}

TEST_F(FatStep, AnUnlinkedChainGoesAFewSectorsPerStretch) { free_big(true); }
TEST_F(FatStep, ATruncatedChainGoesAFewSectorsPerStretch) { free_big(false); }

// A write 2 MiB past the end of an empty file grows its chain by 4,097
// zeroed clusters, a few per stretch; a read of the last byte of a long
// chain walks it the same way.
TEST_F(FatStep, AWriteFarPastTheEndGrowsTheChainAFewClustersPerStretch) {
    volume(600 * 512);
    u64 free = fat::sb(kd, slot).free;
    u64 f = fat::f_lookup(kd, slot, "small");
    ASSERT_NE(f, 0u);
    const u64 far = 2 << 20;
    stretches = most_reads = most_writes = 0;
    EXPECT_EQ(write(f, far, "end"), 3u);
    measured();
    EXPECT_GT(stretches, 100u);
    EXPECT_EQ(fat::f_attr(kd, slot, f, vfs::attr::size), far + 3);
    EXPECT_EQ(fat::sb(kd, slot).free, free - far / 512 - 1);
    // The cursor of the chain forgotten, as after another file's reads.
    fat::sb(kd, slot).cc_first = 0;
    char got[3] = {};
    stretches = most_reads = most_writes = 0;
    EXPECT_EQ(fat::f_read(kd, slot, f, far, reinterpret_cast<u64>(got), 3), 3u);
    measured();
    EXPECT_EQ(std::string(got, 3), "end");
    back();
    EXPECT_EQ(fsck(), "");
    std::string want(far, '\0');
    want += "end";
    std::ofstream(dir + "/want", std::ios::binary) << want;
    EXPECT_EQ(sh("mtype -i $IMG ::/small | cmp -s - want"), 0);
}

// Clusters of 8 sectors: a new cluster's zeroing alone passes a step's
// commands, so each step takes one; the write still ends, with the file
// whole.
TEST_F(FatStep, AWritePastTheEndGrowsAChainOfLargeClustersOneAStep) {
    volume(600 * 512, 8);
    u64 free = fat::sb(kd, slot).free;
    u64 f = fat::f_lookup(kd, slot, "small");
    ASSERT_NE(f, 0u);
    const u64 far = 64 * 4096;
    stretches = most_reads = most_writes = 0;
    EXPECT_EQ(write(f, far, "end"), 3u);
    EXPECT_GE(stretches, 64u);
    EXPECT_EQ(fat::f_attr(kd, slot, f, vfs::attr::size), far + 3);
    EXPECT_EQ(fat::sb(kd, slot).free, free - far / 4096 - 1);
    back();
    EXPECT_EQ(fsck(), "");
}

}  // namespace
