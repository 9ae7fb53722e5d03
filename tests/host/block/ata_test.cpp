#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/block/bcache.hpp"
#include "kernel/block/blk.hpp"
#include "kernel/serial.hpp"
#include "tests/host/fake/ata_fake.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

struct Ata : ::testing::Test {
    fake::Kdata k;
    Kd kd = k.kd();
    u8 buf[512] = {};
    void SetUp() override {
        fake::reset();
        fake::m().kdata = kd;  // reset forgets the state block
        serial::state_reset();
    }
    u64 b() { return reinterpret_cast<u64>(buf); }
    std::string& sent() { return fake::m().com1.sent; }
    // Disk of n sectors whose byte j of sector s is (s * 7 + j) & 0xFF.
    void disk(int which, u64 n) {
        fake::ata_disk(which, n);
        auto& d = fake::ata().drive[which].disk;
        for (u64 i = 0; i < d.size(); ++i) d[i] = static_cast<u8>((i / 512) * 7 + i % 512 + which * 100);
    }
    bool holds(int which, u64 s) {
        return std::memcmp(buf, fake::ata().drive[which].disk.data() + s * 512, 512) == 0;
    }
    std::vector<fake::AtaCommand> cmds(u8 c) {
        std::vector<fake::AtaCommand> v;
        for (auto& x : fake::ata().commands)
            if (x.cmd == c) v.push_back(x);
        return v;
    }
};

TEST_F(Ata, IdentifySizesAndClampsTo2To28) {
    disk(0, 1000);
    EXPECT_EQ(blk::present(kd), 1u);
    EXPECT_EQ(blk::identify(kd, 0), 1000u);
    auto& d = fake::ata().drive[0];
    d.lba48 = true;
    d.size48 = 1000;
    EXPECT_EQ(blk::capacity(kd), 1000u);
    d.size28 = 0x0FFFFFFF;
    d.size48 = 500000000;
    EXPECT_EQ(blk::capacity(kd), 268435456u);
    d.lba48 = false;  // the 48-bit count counts only when the drive says it has one
    EXPECT_EQ(blk::capacity(kd), 0x0FFFFFFFu);
    EXPECT_EQ(blk::probe_ata0(kd), 0x0FFFFFFFu);
    EXPECT_EQ(blk::blocks_on(kd, 1), 0x0FFFFFFFu);
}

TEST_F(Ata, NoDriveOnTheChannel) {
    // Ports that nothing answers read all ones.
    EXPECT_EQ(blk::present(kd), 0u);
    EXPECT_EQ(blk::identify(kd, 0), 0u);
    EXPECT_EQ(blk::probe_ata0(kd), 0u);
    EXPECT_EQ(blk::ata1_present(kd), 0u);
    EXPECT_EQ(blk::probe_ata1(kd, 163840), 0u);
    EXPECT_EQ(blk::blocks_on(kd, 3), 0u);
}

TEST_F(Ata, SlaveProbeNeedsItsFirstSector) {
    disk(0, 100);
    EXPECT_EQ(blk::ata1_present(kd), 0u);
    EXPECT_EQ(blk::probe_ata1(kd, 50), 0u);
    disk(1, 60);
    EXPECT_EQ(blk::probe_ata1(kd, 50), 1u);
    EXPECT_EQ(blk::blocks_on(kd, 3), 60u) << "the disk's own size, not the one assumed";
    disk(1, 500);
    EXPECT_EQ(blk::probe_ata1(kd, 50), 1u);
    EXPECT_EQ(blk::blocks_on(kd, 3), 500u);
    EXPECT_EQ(blk::read_on(kd, 3, 499, b()), 1u) << "the last sector of the larger disk";
    fake::ata().drive[1].bad.insert(0);
    EXPECT_EQ(blk::probe_ata1(kd, 50), 0u);
    EXPECT_EQ(blk::blocks_on(kd, 3), 0u);
}

TEST_F(Ata, IdentifyTimeoutGivesZeroWithoutAReportLine) {
    disk(0, 100);
    fake::ata().stuck_busy = true;
    EXPECT_EQ(blk::identify(kd, 0), 0u);
    EXPECT_EQ(sent().find("ata:"), std::string::npos);
    EXPECT_GE(fake::ata().resets, 1u);
}

TEST_F(Ata, SequentialReadsCostOneCommand) {
    disk(0, 100);
    blk::probe_ata0(kd);
    for (u64 s = 0; s < 8; ++s) {
        ASSERT_EQ(blk::read_on(kd, 1, s, b()), 1u);
        EXPECT_TRUE(holds(0, s)) << s;
    }
    EXPECT_EQ(blk::cache_misses(kd), 1u);
    EXPECT_EQ(blk::cache_hits(kd), 7u);
    EXPECT_EQ(blk::cache_cmds(kd), 1u);
    EXPECT_EQ(blk::cache_runs(kd), 1u);
    auto r = cmds(0x20);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].count, 8u);
    EXPECT_EQ(blk::cg(kd, blk::c::last_hit), 7u);
}

TEST_F(Ata, ReadAheadStopsAtTheLimit) {
    disk(0, 100);
    blk::probe_ata0(kd);
    ASSERT_EQ(blk::read_on(kd, 1, 99, b()), 1u);
    EXPECT_TRUE(holds(0, 99));
    EXPECT_EQ(cmds(0x20).back().count, 1u);
    EXPECT_EQ(blk::read_on(kd, 1, 100, b()), 0u);
    // Through the window the limit is the window's end.
    blk::use_at(kd, 1, 10, 13);
    ASSERT_EQ(blk::read(kd, 10, b()), 1u);
    EXPECT_TRUE(holds(0, 20));
    EXPECT_EQ(cmds(0x20).back().lba, 20u);
    EXPECT_EQ(cmds(0x20).back().count, 3u);
}

TEST_F(Ata, WindowMapsToAbsoluteBlocks) {
    disk(0, 4096);
    blk::use_at(kd, 1, 2048, 100);
    ASSERT_EQ(blk::read(kd, 99, b()), 1u);
    EXPECT_TRUE(holds(0, 2147));
    EXPECT_EQ(blk::read(kd, 100, b()), 0u);
    std::memset(buf, 0xC3, 512);
    ASSERT_EQ(blk::write(kd, 1, b()), 1u);
    EXPECT_EQ(fake::ata().drive[0].disk[2049 * 512], 0xC3);
}

TEST_F(Ata, OtherDriveIsAMiss) {
    disk(0, 100);
    disk(1, 100);
    blk::probe_ata0(kd);
    blk::probe_ata1(kd, 100);
    blk::cache_reset(kd);
    ASSERT_EQ(blk::read_on(kd, 3, 8, b()), 1u);
    EXPECT_TRUE(holds(1, 8));
    ASSERT_EQ(blk::read_on(kd, 1, 10, b()), 1u);
    EXPECT_TRUE(holds(0, 10));
    EXPECT_EQ(blk::cache_misses(kd), 2u);
    EXPECT_EQ(blk::cache_hits(kd), 0u);
    ASSERT_EQ(blk::read_on(kd, 3, 10, b()), 1u);
    EXPECT_TRUE(holds(1, 10));
    EXPECT_EQ(blk::cache_hits(kd), 1u);
}

TEST_F(Ata, AnyWriteEmptiesTheCache) {
    disk(0, 100);
    blk::probe_ata0(kd);
    std::vector<u8> ram(8 * 512);
    ASSERT_EQ(blk::read_on(kd, 1, 0, b()), 1u);
    blk::ram_init(kd, reinterpret_cast<u64>(ram.data()), 8);
    ASSERT_EQ(blk::write_on(kd, 0, 1, b()), 1u);  // RAM disk, not the drive
    ASSERT_EQ(blk::read_on(kd, 1, 1, b()), 1u);
    EXPECT_EQ(blk::cache_misses(kd), 2u);
    EXPECT_EQ(blk::cache_hits(kd), 0u);
    // A write to the drive is seen by the next read.
    std::memset(buf, 0xEE, 512);
    ASSERT_EQ(blk::write_on(kd, 1, 2, b()), 1u);
    std::memset(buf, 0, 512);
    ASSERT_EQ(blk::read_on(kd, 1, 2, b()), 1u);
    EXPECT_EQ(buf[0], 0xEE);
    EXPECT_EQ(blk::cache_misses(kd), 3u);
}

TEST_F(Ata, NinthMissReusesEntryZero) {
    disk(0, 1000);
    blk::probe_ata0(kd);
    for (u64 i = 0; i < 8; ++i) ASSERT_EQ(blk::read_on(kd, 1, i * 100, b()), 1u);
    ASSERT_EQ(blk::read_on(kd, 1, 1, b()), 1u);  // hit in entry 0
    ASSERT_EQ(blk::read_on(kd, 1, 900, b()), 1u);
    EXPECT_EQ(blk::wg(kd, 0, blk::e::first), 900u);
    EXPECT_EQ(blk::wg(kd, 1, blk::e::first), 100u);
    blk::cache_invalidate(kd);
    for (u64 i = 0; i < 8; ++i) EXPECT_EQ(blk::wg(kd, i, blk::e::valid), 0u);
    EXPECT_EQ(blk::cache_misses(kd), 9u);
    blk::cache_reset(kd);
    EXPECT_EQ(blk::cache_misses(kd), 0u);
    EXPECT_EQ(blk::cache_hits(kd), 0u);
}

TEST_F(Ata, FailedRunFallsBackToSingleSectorReads) {
    disk(0, 100);
    blk::probe_ata0(kd);
    fake::ata().fail_next = 1;
    ASSERT_EQ(blk::read_on(kd, 1, 4, b()), 1u);
    EXPECT_TRUE(holds(0, 4));
    EXPECT_EQ(sent(), "ata: read fehl b=4  st=0x41  n=1\n");
    EXPECT_EQ(blk::ata_error(), 1u);
    for (u64 i = 0; i < 8; ++i) EXPECT_EQ(blk::wg(kd, i, blk::e::valid), 0u);
    ASSERT_EQ(blk::read_on(kd, 1, 5, b()), 1u);  // not cached: a miss
    EXPECT_EQ(blk::cache_hits(kd), 0u);
}

TEST_F(Ata, BadSectorFailsAndIsReportedEightTimesAtMost) {
    disk(0, 100);
    blk::probe_ata0(kd);
    fake::ata().drive[0].bad.insert(30);
    EXPECT_EQ(blk::read_on(kd, 1, 30, b()), 0u);  // run + two single reads
    EXPECT_EQ(blk::ata_error(), 3u);
    EXPECT_EQ(blk::ata_last_lba(), 30u);
    EXPECT_EQ(blk::ata_letzter_st(), 0x41u);
    EXPECT_EQ(blk::read_on(kd, 1, 30, b()), 0u);
    EXPECT_EQ(blk::read_on(kd, 1, 30, b()), 0u);
    EXPECT_EQ(blk::ata_error(), 9u);
    size_t lines = 0;
    for (size_t p = 0; (p = sent().find("ata: read fehl b=30  st=0x41  n=", p)) != std::string::npos; ++p) ++lines;
    EXPECT_EQ(lines, 8u);
    EXPECT_NE(sent().find("n=8\n"), std::string::npos);
    EXPECT_EQ(sent().find("n=9\n"), std::string::npos);
}

TEST_F(Ata, RunFailureMidwayReportsTheFailingSector) {
    disk(0, 100);
    blk::probe_ata0(kd);
    fake::ata().drive[0].bad.insert(13);
    ASSERT_EQ(blk::read_on(kd, 1, 10, b()), 1u);  // the run fails at 13, the single read of 10 works
    EXPECT_TRUE(holds(0, 10));
    EXPECT_EQ(sent().rfind("ata: read fehl b=13", 0), 0u);
}

TEST_F(Ata, WriteRetriesOnceAfterAReset) {
    disk(0, 100);
    blk::probe_ata0(kd);
    u64 resets = fake::ata().resets;
    fake::ata().fail_next = 1;
    std::memset(buf, 0x77, 512);
    ASSERT_EQ(blk::write_on(kd, 1, 9, b()), 1u);
    EXPECT_EQ(fake::ata().drive[0].disk[9 * 512 + 100], 0x77);
    EXPECT_EQ(fake::ata().resets - resets, 2u);
    EXPECT_EQ(sent(), "ata: write fehl b=9  st=0x41  n=1\n");
    fake::ata().drive[0].bad.insert(11);
    EXPECT_EQ(blk::write_on(kd, 1, 11, b()), 0u);
    EXPECT_EQ(blk::ata_error(), 3u);
}

TEST_F(Ata, HungDriveTimesOut) {
    disk(0, 100);
    blk::probe_ata0(kd);
    fake::ata().stuck_busy = true;
    EXPECT_EQ(blk::read_on(kd, 1, 3, b()), 0u);
    EXPECT_EQ(blk::write_on(kd, 1, 3, b()), 0u);
    EXPECT_EQ(blk::ata_letzter_st(), 0x80u);
    EXPECT_NE(sent().find("ata: read fehl b=3  st=0x80  n=1\n"), std::string::npos);
    blk::use_ata(kd, 100);
    EXPECT_EQ(blk::flush(kd), 0u);
}

TEST_F(Ata, FlushGoesToTheWindowsDrive) {
    disk(0, 100);
    disk(1, 100);
    blk::use_ata(kd, 100);
    EXPECT_EQ(blk::flush(kd), 1u);
    EXPECT_EQ(fake::ata().drive[0].flushes, 1u);
    blk::use_at(kd, 3, 0, 100);
    EXPECT_EQ(blk::flush(kd), 1u);
    EXPECT_EQ(fake::ata().drive[1].flushes, 1u);
    EXPECT_EQ(fake::ata().drive[0].flushes, 1u);
}

TEST_F(Ata, SectorsBeyond28BitsAreNeverAddressed) {
    disk(0, 100);
    // A window whose end lies past 2^28 must not wrap onto low sectors.
    blk::use_at(kd, 1, blk::LBA28_LIMIT - 1, 10);
    fake::ata().commands.clear();
    EXPECT_EQ(blk::read(kd, 1, b()), 0u);
    EXPECT_EQ(blk::write(kd, 1, b()), 0u);
    EXPECT_TRUE(fake::ata().commands.empty());
    EXPECT_EQ(blk::ata_read_run(blk::LBA28_LIMIT - 4, b(), 8, 0), 0u);
    // A window at the very end of the number range.
    blk::use_at(kd, 1, ~0ull - 2, 10);
    EXPECT_EQ(blk::read(kd, 5, b()), 0u);
    EXPECT_EQ(blk::write(kd, 5, b()), 0u);
    EXPECT_TRUE(fake::ata().commands.empty());
}

// The shared block cache in front of the drive: frames of its own, and the
// file-system lock held as the file systems hold it.
struct AtaCached : Ata {
    std::vector<void*> frames;
    void SetUp() override {
        Ata::SetUp();
        bcache::reset(kd);
        for (int i = 0; i < 8; ++i) {
            frames.push_back(std::aligned_alloc(4096, 4096));
            bcache::give(kd, reinterpret_cast<u64>(frames.back()));
        }
        frames.push_back(std::aligned_alloc(4096, 8192));
        bcache::give_bounce(kd, reinterpret_cast<u64>(frames.back()));
    }
    void TearDown() override {
        for (void* f : frames) std::free(f);
    }
    std::vector<fake::AtaCommand> data_cmds() {
        std::vector<fake::AtaCommand> v;
        for (auto& x : fake::ata().commands)
            if (x.cmd == 0x20 || x.cmd == 0x30) v.push_back(x);
        return v;
    }
};

TEST_F(AtaCached, AMissReadsTheCachesRunInOneCommand) {
    struct Case {
        u64 dev, first, blocks;  // the window
        u64 block;               // window block read first
        u64 lba, count;          // the one command expected
    };
    const Case cases[] = {
        {1, 0, 4096, 100, 100, 16},
        {1, 0, 4096, 4090, 4090, 6},    // stops at the window's end
        {1, 2048, 100, 95, 2143, 5},
        {1, 0, 4096, 4095, 4095, 1},
        {3, 0, 4096, 300, 300, 16},     // the slave
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.block);
        disk(0, 4096);
        disk(1, 4096);
        blk::probe_ata0(kd);
        blk::probe_ata1(kd, 4096);
        blk::use_at(kd, c.dev, c.first, c.blocks);
        blk::forget_on(kd, c.dev);
        fake::ata().commands.clear();
        int drive = c.dev == 3 ? 1 : 0;
        blk::Exclusive g(kd);
        for (u64 i = 0; i < c.count; ++i) {
            std::memset(buf, 0, sizeof buf);
            ASSERT_EQ(blk::read(kd, c.block + i, b()), 1u);
            EXPECT_TRUE(holds(drive, c.lba + i)) << i;
        }
        auto got = data_cmds();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].cmd, 0x20);
        EXPECT_EQ(got[0].drive, drive);
        EXPECT_EQ(got[0].lba, c.lba);
        EXPECT_EQ(got[0].count, c.count);
    }
}

TEST_F(AtaCached, AWriteBackRunIsOneCommandBeforeTheFlush) {
    disk(0, 4096);
    blk::probe_ata0(kd);
    blk::use_ata(kd, 4096);
    fake::ata().commands.clear();
    std::vector<u64> order = {207, 200, 215, 300, 201, 202, 203, 204, 205, 206,
                              208, 209, 210, 211, 212, 213, 214, 216, 17};
    blk::Exclusive g(kd);
    for (u64 lba : order) {
        std::memset(buf, static_cast<int>(lba & 0xFF), sizeof buf);
        ASSERT_EQ(blk::write_later(kd, lba, b()), 1u);
    }
    EXPECT_TRUE(fake::ata().commands.empty()) << "nothing before the barrier";
    ASSERT_EQ(blk::flush(kd), 1u);
    auto& all = fake::ata().commands;
    ASSERT_EQ(all.size(), 5u);
    const std::pair<u64, u64> runs[] = {{17, 1}, {200, 16}, {216, 1}, {300, 1}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(all[i].cmd, 0x30);
        EXPECT_EQ(all[i].lba, runs[i].first);
        EXPECT_EQ(all[i].count, runs[i].second);
    }
    EXPECT_EQ(all[4].cmd, 0xE7) << "the flush after every block";
    for (u64 lba : order) {
        const u8* at = fake::ata().drive[0].disk.data() + lba * 512;
        EXPECT_TRUE(std::all_of(at, at + 512, [&](u8 x) { return x == (lba & 0xFF); })) << lba;
    }
}

// A run the drive refuses goes again block by block; a bad block past the one
// asked for does not fail its read.
TEST_F(AtaCached, AFailedRunFallsBackToSingleBlocks) {
    disk(0, 4096);
    blk::probe_ata0(kd);
    blk::use_ata(kd, 4096);
    blk::Exclusive g(kd);
    for (u64 i = 0; i < 16; ++i) {
        std::memset(buf, static_cast<int>(0x80 + i), sizeof buf);
        ASSERT_EQ(blk::write_later(kd, 500 + i, b()), 1u);
    }
    fake::ata().commands.clear();
    fake::ata().fail_next = 1;
    ASSERT_EQ(blk::flush(kd), 1u);
    auto w = cmds(0x30);
    ASSERT_EQ(w.size(), 17u);
    EXPECT_EQ(w[0].count, 16u);
    for (u64 i = 0; i < 16; ++i) {
        EXPECT_EQ(w[i + 1].lba, 500 + i);
        EXPECT_EQ(w[i + 1].count, 1u);
        EXPECT_EQ(fake::ata().drive[0].disk[(500 + i) * 512 + 9], 0x80 + i);
    }
    EXPECT_NE(sent().find("ata: write fehl b=500"), std::string::npos);

    fake::ata().drive[0].bad.insert(1005);
    fake::ata().commands.clear();
    ASSERT_EQ(blk::read(kd, 1000, b()), 1u);
    EXPECT_TRUE(holds(0, 1000));
    EXPECT_NE(sent().find("ata: read fehl b=1005"), std::string::npos);
    EXPECT_EQ(blk::read(kd, 1005, b()), 0u);
    ASSERT_EQ(blk::read(kd, 1004, b()), 1u);
    EXPECT_TRUE(holds(0, 1004));
}

}  // namespace
