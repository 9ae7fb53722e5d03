/*
 * Runs the ATA block layer against a fake channel, PCI bus and serial port. It checks identify and
 * probe sizes, the per-drive read cache with its read-ahead runs, error fallback and reporting,
 * windows that map block numbers to absolute sectors, the 28-bit address limit, the shared block
 * cache in front of the drive, PRD table building, and the bus-master DMA path with its PIO
 * fallbacks. Each fixture resets the fake machine and points it at a fresh kernel-data block
 * before any blk call. Device 1 reaches drive 0 and device 3 reaches drive 1, as the holds checks
 * show. Issued commands are read back from the fake's log and filtered by opcode.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/block/bcache.hpp"
#include "kernel/block/blk.hpp"
#include "kernel/bus/pci.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/serial.hpp"
#include "tests/host/fake/arena.hpp"
#include "tests/host/fake/ata_fake.hpp"
#include "tests/host/fake/kdata.hpp"
#include "tests/host/fake/pci_fake.hpp"

namespace {

// Fixture for the PIO tests: a fake kernel-data block, one 512-byte sector buffer, and helpers
// that read the fake channel's command log and the serial output.
struct Ata : ::testing::Test {
    fake::Kdata k;
    Kd kd = k.kd();
    u8 buf[512] = {};
    void SetUp() override {
        fake::reset();
        fake::m().kdata = kd;  // reset forgets the state block
        serial::state_reset();
    }
    // The block calls take buffers as plain addresses, so the sector buffer is passed through this
    // cast.
    u64 b() { return reinterpret_cast<u64>(buf); }
    std::string& sent() { return fake::m().com1.sent; }
    // Disk of n sectors whose byte j of sector s is (s * 7 + j) & 0xFF.
    void disk(int which, u64 n) {
        fake::ata_disk(which, n);
        auto& d = fake::ata().drive[which].disk;
        // Each drive's bytes are also offset by which * 100, so the two drives differ at the same
        // sector and a read from the wrong drive fails holds. For example, drive 1, sector 2, byte
        // 3 is (14 + 3 + 100) & 0xFF = 117.
        for (u64 i = 0; i < d.size(); ++i) d[i] = static_cast<u8>((i / 512) * 7 + i % 512 + which * 100);
    }
    // True when buf equals sector s of the fake drive's image byte for byte.
    bool holds(int which, u64 s) {
        return std::memcmp(buf, fake::ata().drive[which].disk.data() + s * 512, 512) == 0;
    }
    // Returns the logged commands with opcode c, in the order they were issued. These tests use
    // 0x20 for sector reads and 0x30 for sector writes.
    std::vector<fake::AtaCommand> cmds(u8 c) {
        std::vector<fake::AtaCommand> v;
        for (auto& x : fake::ata().commands)
            if (x.cmd == c) v.push_back(x);
        return v;
    }
};

// identify reports the fake's 28-bit size. capacity takes the 48-bit count only while lba48 is
// set, and caps it at 2^28: 500000000 exceeds 268435456, so the cap wins, while 1000 passes
// unchanged.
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
    // probe_ata0 returns the same size and records it, so blocks_on for device 1 then reports
    // 0x0FFFFFFF.
    EXPECT_EQ(blk::probe_ata0(kd), 0x0FFFFFFFu);
    EXPECT_EQ(blk::blocks_on(kd, 1), 0x0FFFFFFFu);
}

TEST_F(Ata, NoDriveOnTheChannel) {
    // Ports that nothing answers read all ones.
    EXPECT_EQ(blk::present(kd), 0u);
    // With nothing attached, every probe and query answers 0, including device 3's block count.
    EXPECT_EQ(blk::identify(kd, 0), 0u);
    EXPECT_EQ(blk::probe_ata0(kd), 0u);
    EXPECT_EQ(blk::ata1_present(kd), 0u);
    EXPECT_EQ(blk::probe_ata1(kd, 163840), 0u);
    EXPECT_EQ(blk::blocks_on(kd, 3), 0u);
}

// The slave counts only when its sector 0 reads. probe_ata1 is given an assumed size of 50, yet
// blocks_on reports the identified size. Marking sector 0 bad fails the probe and sets device 3's
// size back to 0.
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
    // A drive stuck busy makes identify time out. The result is 0, the channel is reset at least
    // once, and no "ata:" line is printed.
    disk(0, 100);
    fake::ata().stuck_busy = true;
    EXPECT_EQ(blk::identify(kd, 0), 0u);
    EXPECT_EQ(sent().find("ata:"), std::string::npos);
    EXPECT_GE(fake::ata().resets, 1u);
}

TEST_F(Ata, SequentialReadsCostOneCommand) {
    // Eight consecutive reads from sector 0 cost one miss and seven hits. The miss issues a single
    // read command of 8 sectors, and the hits are served from that run.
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
    // Read-ahead never passes the disk's end: sector 99 of a 100-sector disk reads a run of 1, and
    // sector 100 is refused.
    disk(0, 100);
    blk::probe_ata0(kd);
    ASSERT_EQ(blk::read_on(kd, 1, 99, b()), 1u);
    EXPECT_TRUE(holds(0, 99));
    EXPECT_EQ(cmds(0x20).back().count, 1u);
    EXPECT_EQ(blk::read_on(kd, 1, 100, b()), 0u);
    // Through the window the limit is the window's end.
    blk::use_at(kd, 1, 10, 13);
    // Window block 10 is sector 10 + 10 = 20, and the window ends at 10 + 13 = 23, so the run is
    // 23 - 20 = 3 sectors.
    ASSERT_EQ(blk::read(kd, 10, b()), 1u);
    EXPECT_TRUE(holds(0, 20));
    EXPECT_EQ(cmds(0x20).back().lba, 20u);
    EXPECT_EQ(cmds(0x20).back().count, 3u);
}

TEST_F(Ata, WindowMapsToAbsoluteBlocks) {
    // use_at maps window block n to sector first + n. Block 99 lands on 2048 + 99 = 2147, block
    // 100 equals the window size and is refused, and block 1 is written at 2049.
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
    // Cache entries belong to one drive. Device 3's cached run from sector 8 does not answer
    // device 1's read of sector 10, and that read does not push device 3's run out, so device 3's
    // sector 10 is still a hit.
    disk(0, 100);
    disk(1, 100);
    blk::probe_ata0(kd);
    blk::probe_ata1(kd, 100);
    // From here the hit and miss counters start from zero, so only the reads below are counted.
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
    // Any write empties the read cache, even a write to the RAM disk. Sector 1, cached by the run
    // from sector 0, becomes a second miss.
    disk(0, 100);
    blk::probe_ata0(kd);
    std::vector<u8> ram(8 * 512);
    ASSERT_EQ(blk::read_on(kd, 1, 0, b()), 1u);
    // Sets up the RAM disk over 8 sectors of host memory, reached as device 0.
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
    // The read after the drive write is the third miss, so the copy cached before the write was
    // dropped and not served.
    EXPECT_EQ(blk::cache_misses(kd), 3u);
}

TEST_F(Ata, NinthMissReusesEntryZero) {
    // Replacement goes round the eight entries in order. The ninth miss, at 900, lands in entry 0
    // although entry 0 had just answered a hit, and entry 1 still holds the run from 100.
    disk(0, 1000);
    blk::probe_ata0(kd);
    for (u64 i = 0; i < 8; ++i) ASSERT_EQ(blk::read_on(kd, 1, i * 100, b()), 1u);
    ASSERT_EQ(blk::read_on(kd, 1, 1, b()), 1u);  // hit in entry 0
    ASSERT_EQ(blk::read_on(kd, 1, 900, b()), 1u);
    EXPECT_EQ(blk::wg(kd, 0, blk::e::first), 900u);
    EXPECT_EQ(blk::wg(kd, 1, blk::e::first), 100u);
    // cache_invalidate clears every entry's valid flag but leaves the miss count at 9; cache_reset
    // then zeroes the counters.
    blk::cache_invalidate(kd);
    for (u64 i = 0; i < 8; ++i) EXPECT_EQ(blk::wg(kd, i, blk::e::valid), 0u);
    EXPECT_EQ(blk::cache_misses(kd), 9u);
    blk::cache_reset(kd);
    EXPECT_EQ(blk::cache_misses(kd), 0u);
    EXPECT_EQ(blk::cache_hits(kd), 0u);
}

TEST_F(Ata, FailedRunFallsBackToSingleSectorReads) {
    // When the read-ahead run is refused once, the requested sector is read alone and returned.
    // The report line names sector 4 with n=1. Nothing is left cached, so the later read of sector
    // 5 is a miss.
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
    // A bad sector fails the run and both single-sector tries, which is three errors per call, so
    // three calls give 9. Report lines stop after n=8 while the error count keeps rising.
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
    // Counts occurrences of the report prefix for sector 30, searching again from one past each
    // match.
    for (size_t p = 0; (p = sent().find("ata: read fehl b=30  st=0x41  n=", p)) != std::string::npos; ++p) ++lines;
    EXPECT_EQ(lines, 8u);
    EXPECT_NE(sent().find("n=8\n"), std::string::npos);
    EXPECT_EQ(sent().find("n=9\n"), std::string::npos);
}

TEST_F(Ata, RunFailureMidwayReportsTheFailingSector) {
    // With sector 13 bad, the run from 10 fails partway through. The first report line names 13,
    // the sector that failed, and sector 10 is then read alone.
    disk(0, 100);
    blk::probe_ata0(kd);
    fake::ata().drive[0].bad.insert(13);
    ASSERT_EQ(blk::read_on(kd, 1, 10, b()), 1u);  // the run fails at 13, the single read of 10 works
    EXPECT_TRUE(holds(0, 10));
    EXPECT_EQ(sent().rfind("ata: read fehl b=13", 0), 0u);
}

TEST_F(Ata, WriteRetriesOnceAfterAReset) {
    // A write refused once is retried after a reset and lands; the fake counts two resets during
    // the call. A write to bad sector 11 fails both tries, adding 2 errors to the earlier 1 for a
    // total of 3.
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
    // After the probe the drive sticks busy. Reads, writes and the flush all fail, and the
    // recorded status is the 0x80 the stuck fake leaves.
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
    // flush goes to the drive the current window is on. use_ata places it on drive 0, and use_at
    // with device 3 moves it to drive 1, whose flush count alone rises.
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
    // A window starting at LBA28_LIMIT - 1 puts block 1 on LBA28_LIMIT itself. Reads and writes
    // there are refused before any command is logged, and a run of 8 from LBA28_LIMIT - 4 is
    // refused as a whole.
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
    // First ~0 - 2 plus block 5 would wrap round to sector 2. The empty command log shows the
    // overflow is caught before any sector is addressed.
    EXPECT_EQ(blk::read(kd, 5, b()), 0u);
    EXPECT_EQ(blk::write(kd, 5, b()), 0u);
    EXPECT_TRUE(fake::ata().commands.empty());
}

// The shared block cache in front of the drive: frames of its own, and the
// file-system lock held as the file systems hold it.
struct AtaCached : Ata {
    std::vector<void*> frames;
    // Gives the shared block cache eight 4 KiB frames and an 8 KiB bounce buffer of 16 sectors,
    // which bounds a run's length. TearDown frees them all.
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
    // Keeps only the data transfers, reads 0x20 and writes 0x30, and leaves out other commands
    // such as the flush.
    std::vector<fake::AtaCommand> data_cmds() {
        std::vector<fake::AtaCommand> v;
        for (auto& x : fake::ata().commands)
            if (x.cmd == 0x20 || x.cmd == 0x30) v.push_back(x);
        return v;
    }
};

TEST_F(AtaCached, AMissReadsTheCachesRunInOneCommand) {
    // A miss through the block cache reads its run in one command of up to 16 sectors, ending
    // early at the window's end. The counts are 4096 - 4090 = 6; 100 - 95 = 5 blocks from sector
    // 2048 + 95 = 2143; and 1 for the last block.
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
        // forget_on drops what earlier cases cached on the device, so each case begins with a
        // miss.
        blk::forget_on(kd, c.dev);
        fake::ata().commands.clear();
        int drive = c.dev == 3 ? 1 : 0;
        // Holds blk::Exclusive across the reads, the way the file systems call the cached path.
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
    // write_later blocks wait in the cache until flush, then go out sorted by sector as runs. 200
    // to 216 is 17 contiguous blocks, but the 16-sector bounce limit cuts it into 16 and 1, and
    // the flush command 0xE7 comes last.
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
    // The 16-block write run is refused once, then goes out as 16 single-sector writes, 17 write
    // commands in all, each landing its own fill byte.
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

    // With 1005 bad, the read-ahead run from 1000 fails, but block 1000 is still served. 1005
    // fails on its own, and 1004 still reads.
    fake::ata().drive[0].bad.insert(1005);
    fake::ata().commands.clear();
    ASSERT_EQ(blk::read(kd, 1000, b()), 1u);
    EXPECT_TRUE(holds(0, 1000));
    EXPECT_NE(sent().find("ata: read fehl b=1005"), std::string::npos);
    EXPECT_EQ(blk::read(kd, 1005, b()), 0u);
    ASSERT_EQ(blk::read(kd, 1004, b()), 1u);
    EXPECT_TRUE(holds(0, 1004));
}

// The PRD table of a transfer: one entry per piece between 64 KiB
// boundaries (a count of 0 is 64 KiB), the last one marked.
TEST(AtaPrd, RegionsNeverCrossA64KiBBoundary) {
    struct Piece {
        u64 addr, count;
    };
    // Each entry packs the address in bits 0 to 31, the byte count in 32 to 47 and the end mark in
    // bit 63. For example, 0x20000 bytes from 0x2FE00 split into 0x200 up to 0x30000, a full 64
    // KiB piece written as count 0, and the remaining 0xFE00.
    struct Case {
        u64 phys, bytes, max;
        std::vector<Piece> want;  // empty: refused
    };
    const Case cases[] = {
        {0x100000, 512, 16, {{0x100000, 512}}},
        {0xFE00, 1024, 16, {{0xFE00, 512}, {0x10000, 512}}},
        {0x20000, 0x10000, 16, {{0x20000, 0}}},
        {0x21000, 0x2000, 16, {{0x21000, 0x2000}}},
        {0x2FE00, 0x20000, 16, {{0x2FE00, 0x200}, {0x30000, 0}, {0x40000, 0xFE00}}},
        {0x2FE00, 0x20000, 2, {}},                 // more pieces than the table holds
        {0x1001, 512, 16, {}},                     // odd address
        {0x1000, 0, 16, {}},
        {0x3FFFFF00, 512, 16, {}},                 // past the first GiB
        {0x40000000, 512, 16, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.phys);
        // One slot more than the largest max, prefilled with a pattern, so any write past the last
        // entry shows.
        u64 table[17];
        std::fill(std::begin(table), std::end(table), 0xA5A5A5A5A5A5A5A5ull);
        u64 n = blk::ata_prd_build(reinterpret_cast<u64>(table), c.phys, c.bytes, c.max);
        ASSERT_EQ(n, c.want.size());
        for (u64 i = 0; i < n; ++i) {
            EXPECT_EQ(table[i] & 0xFFFFFFFF, c.want[i].addr) << i;
            EXPECT_EQ((table[i] >> 32) & 0xFFFF, c.want[i].count) << i;
            EXPECT_EQ((table[i] >> 48) & 0x7FFF, 0u) << i;
            EXPECT_EQ(table[i] >> 63, i + 1 == n ? 1u : 0u) << i;
            u64 bytes = c.want[i].count == 0 ? 0x10000 : c.want[i].count;
            // The piece's first and last bytes must share their 64 KiB page, with count 0 read as
            // 0x10000.
            EXPECT_EQ(c.want[i].addr >> 16, (c.want[i].addr + bytes - 1) >> 16) << i;
        }
        if (n != 0) {
            EXPECT_EQ(table[n], 0xA5A5A5A5A5A5A5A5ull) << "nothing written past the last entry";
        }
    }
}

// The bus master of a PIIX IDE function: the state block and the buffers lie
// in arenas below 1 GiB, where kernel addresses are the controller's.
constexpr u16 BM = 0xC040;

struct AtaDma : ::testing::Test {
    // The kernel-data arena is KDATA_SIZE rounded up to a multiple of 64 KiB by adding 0xFFFF and
    // clearing the low 16 bits; 0x12345 would become 0x20000.
    fake::Arena kmem{(layout::KDATA_SIZE + 0xFFFF) & ~0xFFFFull};
    fake::Arena mem{1 << 20};
    Kd kd = 0;
    u64 buf = 0;
    void SetUp() override {
        ASSERT_NE(kmem.base(), 0u);
        ASSERT_NE(mem.base(), 0u);
        fake::reset();
        kd = kmem.base();
        fake::m().kdata = kd;
        serial::state_reset();
        // The test buffer sits at offset 0x80000 of the 1 MiB arena, inside the controller's
        // reach.
        buf = mem.at(0x80000);
    }
    // Replaces the whole fake machine, dropping its kdata pointer into the arena that is about to
    // be freed.
    void TearDown() override { fake::m() = fake::Machine{}; }
    std::string& sent() { return fake::m().com1.sent; }
    // The IDE function (prog_if 0x80: bus master, both channels at the
    // legacy ports) and a master of n sectors that does DMA.
    void machine(u8 prog_if = 0x80, bool bar4 = true, bool can = true) {
        // Adds the IDE function at 0:1.0 with class 0x01, subclass 0x01 and the given prog_if.
        // bar4 decides whether the bus-master I/O BAR exists, and can decides whether the drive
        // accepts DMA.
        auto& f = fake::pci_add(fake::pci_bdf(0, 1, 0), 0x8086, 0x7010, 0x01, 0x01, prog_if);
        if (bar4) f.io_bar(4, BM, 16);
        pci::scan(kd);
        fake::ata_disk(0, 4096);
        auto& d = fake::ata().drive[0].disk;
        // Drive 0's sectors follow the pattern s * 11 + j, not the one disk() writes.
        for (u64 i = 0; i < d.size(); ++i) d[i] = static_cast<u8>((i / 512) * 11 + i % 512);
        fake::ata().drive[0].dma = can;
        fake::ata().bm_base = BM;
    }
    bool holds(u64 at, u64 lba, u64 n) {
        return std::memcmp(reinterpret_cast<void*>(at), fake::ata().drive[0].disk.data() + lba * 512, n * 512) == 0;
    }
    std::vector<fake::AtaCommand> data_cmds() {
        std::vector<fake::AtaCommand> v;
        for (auto& x : fake::ata().commands)
            if (x.cmd == 0x20 || x.cmd == 0x30 || x.cmd == 0xC8 || x.cmd == 0xCA) v.push_back(x);
        return v;
    }
    void fill(u64 at, u64 n, u8 seed) {
        // The pattern varies by byte and by sector, and the same seed regenerates it, which lets
        // the tests rebuild expected data.
        for (u64 i = 0; i < n * 512; ++i) reinterpret_cast<u8*>(at)[i] = static_cast<u8>(seed + i * 3 + i / 512);
    }
};

TEST_F(AtaDma, RunsOfTheBlockCacheGoByDma) {
    // The probe prints the DMA line with the bus-master base and turns on only I/O space; bus
    // mastering waits for the first DMA command.
    machine();
    ASSERT_EQ(blk::probe_ata0(kd), 4096u);
    EXPECT_NE(sent().find("ata: dma=1  bm=0xc040\n"), std::string::npos) << sent();
    u16 bdf = fake::pci_bdf(0, 1, 0);
    EXPECT_EQ(fake::pci().fns[bdf].get32(0x04) & 0x05, 0x01u) << "I/O space on, bus mastering not yet";
    blk::use_ata(kd, 4096);
    bcache::reset(kd);
    // The cache frames come from the arena, so its entries lie where DMA can reach them.
    for (u64 i = 0; i < 8; ++i) bcache::give(kd, mem.at(0x20000 + i * 0x1000));
    // The bounce pages straddle a 64 KiB boundary: two PRD entries.
    bcache::give_bounce(kd, mem.at(0x2F000));
    fake::ata().commands.clear();
    blk::Exclusive g(kd);
    for (u64 i = 0; i < 16; ++i) {
        std::memset(reinterpret_cast<void*>(buf), 0, 512);
        ASSERT_EQ(blk::read(kd, 100 + i, buf), 1u);
        EXPECT_TRUE(holds(buf, 100 + i, 1)) << i;
    }
    // Sixteen sequential reads cost one read DMA command of 16 sectors. Its PRD table holds two 4
    // KiB pieces, split where the bounce buffer crosses the 64 KiB boundary at 0x30000.
    auto c = data_cmds();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].cmd, 0xC8);
    EXPECT_EQ(c[0].lba, 100u);
    EXPECT_EQ(c[0].count, 16u);
    auto& p = fake::ata().prds;
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].addr, mem.at(0x2F000));
    EXPECT_EQ(p[0].bytes, 0x1000u);
    EXPECT_FALSE(p[0].last);
    EXPECT_EQ(p[1].addr, mem.at(0x30000));
    EXPECT_EQ(p[1].bytes, 0x1000u);
    EXPECT_TRUE(p[1].last);

    for (u64 i = 0; i < 16; ++i) {
        fill(buf, 1, static_cast<u8>(i));
        ASSERT_EQ(blk::write_later(kd, 300 + i, buf), 1u);
    }
    fake::ata().commands.clear();
    ASSERT_EQ(blk::flush(kd), 1u);
    c = data_cmds();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].cmd, 0xCA);
    EXPECT_EQ(c[0].lba, 300u);
    EXPECT_EQ(c[0].count, 16u);
    EXPECT_EQ(fake::ata().commands.back().cmd, 0xE7) << "the flush after the data";
    for (u64 i = 0; i < 16; ++i) {
        fill(buf, 1, static_cast<u8>(i));
        EXPECT_TRUE(holds(buf, 300 + i, 1)) << i;
    }
    // One block written through: a one-sector WRITE DMA.
    fill(buf, 1, 0x77);
    ASSERT_EQ(blk::write(kd, 7, buf), 1u);
    EXPECT_TRUE(holds(buf, 7, 1));
    EXPECT_EQ(data_cmds().back().cmd, 0xCA);
    EXPECT_EQ(data_cmds().back().count, 1u);
    // The count of three is the 16-sector read, the 16-sector write-back and the one-block write.
    blk::say_dma(kd);
    EXPECT_NE(sent().find("ata: dma=1  befehle=3  fehl=0  verloren=0  pio=0\n"), std::string::npos) << sent();
    EXPECT_EQ(fake::ata().bm_status & 0x07, 0u) << "interrupt and error bits cleared, stopped";
    EXPECT_EQ(fake::pci().fns[bdf].get32(0x04) & 0x05, 0x05u) << "bus mastering on since the first command";
    // Counts configuration writes to the command register that set the bus-master bit.
    auto switched_on = [&] {
        u64 n = 0;
        for (auto& w : fake::pci().writes)
            if (w.bdf == bdf && w.reg == 0x04) n += (w.value & 0x04) != 0;
        return n;
    };
    EXPECT_EQ(switched_on(), 1u) << "switched on once, not per command";
    // ata_dma_rest clears bus mastering, and the next DMA write has to turn it on again.
    blk::ata_dma_rest(kd);
    EXPECT_EQ(fake::pci().fns[bdf].get32(0x04) & 0x05, 0x01u) << "off for a sleep";
    fill(buf, 1, 0x78);
    ASSERT_EQ(blk::write(kd, 8, buf), 1u);
    EXPECT_TRUE(holds(buf, 8, 1));
    EXPECT_EQ(data_cmds().back().cmd, 0xCA);
    EXPECT_EQ(switched_on(), 2u) << "on again for the next command";
}

// A sleep can take the function's ports away (the firmware does not give
// them back): the next transfer finds BAR4 changed, never touches the old
// ports or turns bus mastering on, and goes by PIO from then on.
TEST_F(AtaDma, APortLostInASleepLeavesPio) {
    machine();
    ASSERT_EQ(blk::probe_ata0(kd), 4096u);
    ASSERT_EQ(blk::ata_read_run(10, buf, 2, 0), 1u);
    blk::ata_dma_rest(kd);
    u16 bdf = fake::pci_bdf(0, 1, 0);
    // Rewrites BAR4 and clears the command register without the driver knowing. The next run then
    // goes as one PIO read, with no DMA transfer and no configuration write, and DMA stays off.
    fake::pci().fns[bdf].set32(0x20, 0x1);
    fake::pci().fns[bdf].set32(0x04, 0);
    fake::ata().commands.clear();
    u64 transfers = fake::ata().dma_transfers;
    fake::pci().writes.clear();
    ASSERT_EQ(blk::ata_read_run(20, buf, 2, 0), 1u);
    EXPECT_TRUE(holds(buf, 20, 2));
    ASSERT_EQ(data_cmds().size(), 1u);
    EXPECT_EQ(data_cmds()[0].cmd, 0x20);
    EXPECT_EQ(fake::ata().dma_transfers, transfers);
    EXPECT_TRUE(fake::pci().writes.empty()) << "the command register is left alone";
    EXPECT_EQ(blk::ata_dma_get(kd, blk::dma::on), 0u);
}

// Whatever ends a DMA command early, its transfer goes again by PIO, and the
// caller learns success only when the data moved.
TEST_F(AtaDma, AFailedDmaCommandGoesAgainByPio) {
    // The drive errors midway, the controller reports an error, or the drive refuses the command
    // outright. Each is tried for reads and writes of different sizes.
    enum How { DRIVE_ERR_MIDWAY, CONTROLLER_ERROR, REFUSED };
    struct Case {
        How how;
        bool write;
        u64 n;
    };
    const Case cases[] = {
        {DRIVE_ERR_MIDWAY, false, 16}, {DRIVE_ERR_MIDWAY, true, 16}, {CONTROLLER_ERROR, false, 8},
        {CONTROLLER_ERROR, true, 8},   {REFUSED, false, 1},          {REFUSED, true, 4},
    };
    machine();
    ASSERT_EQ(blk::probe_ata0(kd), 4096u);
    u64 round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(round);
        // Rounds use sectors 32 apart, beyond the largest run of 16, so no round sees another
        // round's data.
        u64 lba = 1000 + round * 32;
        auto& ch = fake::ata();
        if (c.how == DRIVE_ERR_MIDWAY) ch.dma_fail_next = 1;
        if (c.how == CONTROLLER_ERROR) ch.bm_fail_next = 1;
        if (c.how == REFUSED) ch.fail_next = 1;
        ch.commands.clear();
        u64 failed = blk::ata_dma_get(kd, blk::dma::failed);
        if (c.write) {
            fill(buf, c.n, static_cast<u8>(round * 40));
            ASSERT_EQ(blk::ata_write_run(lba, buf, c.n, 0), 1u);
            EXPECT_TRUE(holds(buf, lba, c.n));
        } else {
            std::memset(reinterpret_cast<void*>(buf), 0xEE, c.n * 512);
            ASSERT_EQ(blk::ata_read_run(lba, buf, c.n, 0), 1u);
            EXPECT_TRUE(holds(buf, lba, c.n));
        }
        auto d = data_cmds();
        ASSERT_EQ(d.size(), 2u);
        EXPECT_EQ(d[0].cmd, c.write ? 0xCA : 0xC8);
        EXPECT_EQ(d[1].cmd, c.write ? 0x30 : 0x20);
        for (auto& x : d) {
            EXPECT_EQ(x.lba, lba);
            EXPECT_EQ(x.count, c.n);
        }
        EXPECT_EQ(blk::ata_dma_get(kd, blk::dma::failed), failed + 1);
        EXPECT_EQ(blk::ata_dma_get(kd, blk::dma::on), 1u) << "a failed command keeps DMA on";
        // resets accumulates across rounds, so each failure adds exactly one reset.
        EXPECT_EQ(ch.resets, round + 1) << "the channel is reset after the failure";
        ++round;
    }
    // The next command goes by DMA again.
    fake::ata().commands.clear();
    ASSERT_EQ(blk::ata_read_run(50, buf, 2, 0), 1u);
    EXPECT_EQ(data_cmds().size(), 1u);
    EXPECT_EQ(data_cmds()[0].cmd, 0xC8);
}

TEST_F(AtaDma, ABadSectorFailsByDmaAndByPio) {
    // With 205 bad, each of the four calls fails, both by DMA and by the PIO retry: the run 200 to
    // 215, the single read, the run 205 to 208 and the single write. The DMA failure count is
    // therefore 4.
    machine();
    ASSERT_EQ(blk::probe_ata0(kd), 4096u);
    fake::ata().drive[0].bad.insert(205);
    std::memset(reinterpret_cast<void*>(buf), 0, 16 * 512);
    EXPECT_EQ(blk::ata_read_run(200, buf, 16, 0), 0u);
    EXPECT_EQ(blk::ata_read_on(205, buf, 0), 0u);
    fill(buf, 16, 9);
    EXPECT_EQ(blk::ata_write_run(205, buf, 4, 0), 0u);
    EXPECT_EQ(blk::ata_write_on(205, buf, 0), 0u);
    EXPECT_EQ(blk::ata_dma_get(kd, blk::dma::failed), 4u);
    EXPECT_NE(sent().find("ata: read fehl b=205"), std::string::npos) << "the PIO retry names the sector";
    // The sectors before the bad one do not make the neighbours fail.
    EXPECT_EQ(blk::ata_read_run(190, buf, 15, 0), 1u);
    EXPECT_TRUE(holds(buf, 190, 15));
}

// No DMA where the function has no bus master, puts the primary channel at
// ports of its own, the drive cannot, or the buffer is out of reach.
TEST_F(AtaDma, PioWhereDmaCannotGo) {
    // Cases in order: everything in place; prog_if 0x00; prog_if 0x81; no BAR4; a drive without
    // DMA, where DMA stays on but reads use 0x20; and a heap buffer outside the arena, also read
    // by 0x20.
    struct Case {
        u8 prog_if;
        bool bar4, can, low_buffer;
        u64 on;
        u8 cmd;
    };
    const Case cases[] = {
        {0x80, true, true, true, 1, 0xC8},  {0x00, true, true, true, 0, 0x20},
        {0x81, true, true, true, 0, 0x20},  {0x80, false, true, true, 0, 0x20},
        {0x80, true, false, true, 1, 0x20}, {0x80, true, true, false, 1, 0x20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.prog_if) << c.bar4 << c.can << c.low_buffer);
        fake::reset();
        fake::m().kdata = kd;
        // Zeroes the kernel-data block so that DMA state from the previous case does not carry
        // over.
        std::memset(reinterpret_cast<void*>(kd), 0, layout::KDATA_SIZE);
        machine(c.prog_if, c.bar4, c.can);
        ASSERT_EQ(blk::probe_ata0(kd), 4096u);
        EXPECT_EQ(blk::ata_dma_get(kd, blk::dma::on), c.on);
        std::vector<u8> heap(512 * 4);
        u64 at = c.low_buffer ? buf : reinterpret_cast<u64>(heap.data());
        fake::ata().commands.clear();
        ASSERT_EQ(blk::ata_read_run(40, at, 4, 0), 1u);
        EXPECT_TRUE(holds(at, 40, 4));
        auto d = data_cmds();
        ASSERT_EQ(d.size(), 1u);
        EXPECT_EQ(d[0].cmd, c.cmd);
        // Only the heap-buffer case counts a PIO fallback: DMA is on and the drive can do it, but
        // the buffer lies out of reach.
        EXPECT_EQ(blk::ata_dma_get(kd, blk::dma::pio), c.on == 1 && c.can && !c.low_buffer ? 1u : 0u);
    }
    // With no IDE function on the bus, the probe prints nothing and say_dma reports DMA off with
    // every count at 0.
    fake::reset();
    fake::m().kdata = kd;
    std::memset(reinterpret_cast<void*>(kd), 0, layout::KDATA_SIZE);
    serial::state_reset();
    fake::ata_disk(0, 64);
    fake::ata().drive[0].dma = true;
    ASSERT_EQ(blk::probe_ata0(kd), 64u);
    EXPECT_EQ(sent(), "") << "no IDE function";
    blk::say_dma(kd);
    EXPECT_EQ(sent(), "ata: dma=0  befehle=0  fehl=0  verloren=0  pio=0\n");
}

// A controller that takes the command and never ends it costs one wait, then
// DMA is off and the transfers go by PIO.
TEST_F(AtaDma, AControllerThatNeverEndsIsGivenUp) {
    // bm_hang makes the controller take the command and never finish it. The run still completes
    // by PIO, DMA goes off with the lost count at 1, and the next run uses 0x20 straight away.
    machine();
    ASSERT_EQ(blk::probe_ata0(kd), 4096u);
    fake::ata().bm_hang = true;
    fake::ata().commands.clear();
    ASSERT_EQ(blk::ata_read_run(60, buf, 3, 0), 1u);
    EXPECT_TRUE(holds(buf, 60, 3));
    EXPECT_EQ(blk::ata_dma_get(kd, blk::dma::on), 0u);
    EXPECT_EQ(blk::ata_dma_get(kd, blk::dma::lost), 1u);
    fake::ata().commands.clear();
    ASSERT_EQ(blk::ata_read_run(70, buf, 3, 0), 1u);
    ASSERT_EQ(data_cmds().size(), 1u);
    EXPECT_EQ(data_cmds()[0].cmd, 0x20);
}

}  // namespace
