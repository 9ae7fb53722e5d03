// The shared block cache over a recording fake device: write-back order and
// runs, what an eviction writes and when, failures, and the separation of
// devices.
#include "kernel/block/bcache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "tests/host/fake/kdata.hpp"

namespace {

using Block = std::array<u8, 512>;

struct Cmd {
    bool write;
    u64 dev, lba, n;
};

// Devices as maps of blocks; every command is logged.
struct World {
    std::map<std::pair<u64, u64>, Block> disk;
    std::vector<Cmd> log;
    std::vector<std::pair<u64, u64>> fail_writes;  // (dev, lba) whose writes fail
    u64 fail_runs = 0;                              // reads of more than one block that fail
    std::function<void(const Cmd&, u64 buf, bool ok)> on_write;
};
World* world = nullptr;

Block fill(u8 v) {
    Block b;
    b.fill(v);
    return b;
}

u64 dev_read(Kd, u64 dev, u64 lba, u64 n, u64 buf) {
    world->log.push_back({false, dev, lba, n});
    if (n > 1 && world->fail_runs > 0) {
        world->fail_runs--;
        return 0;
    }
    for (u64 j = 0; j < n; ++j) {
        auto it = world->disk.find({dev, lba + j});
        Block b = it == world->disk.end() ? fill(0) : it->second;
        std::memcpy(reinterpret_cast<void*>(buf + j * 512), b.data(), 512);
    }
    return 1;
}

u64 dev_write(Kd, u64 dev, u64 lba, u64 n, u64 buf) {
    world->log.push_back({true, dev, lba, n});
    bool ok = true;
    for (u64 j = 0; j < n; ++j)
        for (auto& f : world->fail_writes)
            if (f.first == dev && f.second == lba + j) ok = false;
    if (world->on_write) world->on_write(world->log.back(), buf, ok);
    if (!ok) return 0;
    for (u64 j = 0; j < n; ++j)
        std::memcpy(world->disk[{dev, lba + j}].data(), reinterpret_cast<const void*>(buf + j * 512), 512);
    return 1;
}

constexpr bcache::Io IO{dev_read, dev_write};
// A device that takes runs of up to LONG_RUN blocks.
u64 long_runs(u64) { return bcache::LONG_RUN; }
constexpr bcache::Io IO_LONG{dev_read, dev_write, long_runs};

class Bcache : public ::testing::Test {
   protected:
    fake::Kdata k;
    Kd kd = k.kd();
    World w;
    std::vector<void*> frames;
    const bcache::Io* io = &IO;

    void SetUp() override { world = &w; }
    void TearDown() override {
        for (void* f : frames) std::free(f);
        world = nullptr;
    }
    void give(u64 nframes, bool bounce = true) {
        bcache::reset(kd);
        for (u64 i = 0; i < nframes; ++i) {
            frames.push_back(std::aligned_alloc(4096, 4096));
            ASSERT_TRUE(bcache::give(kd, reinterpret_cast<u64>(frames.back())));
        }
        if (bounce) {
            frames.push_back(std::aligned_alloc(4096, 8192));
            bcache::give_bounce(kd, reinterpret_cast<u64>(frames.back()));
        }
    }
    // Entries, a bounce buffer of LONG_RUN blocks and a read-ahead buffer.
    void give_long(u64 nframes) {
        give(nframes, false);
        io = &IO_LONG;
        for (int i = 0; i < 2; ++i)
            frames.push_back(std::aligned_alloc(4096, bcache::LONG_RUN * bcache::BLOCK));
        bcache::give_bounce(kd, reinterpret_cast<u64>(frames[frames.size() - 2]), bcache::LONG_RUN);
        bcache::give_ahead(kd, reinterpret_cast<u64>(frames.back()), bcache::LONG_RUN);
    }
    u64 later(u64 dev, u64 lba, u8 v) {
        Block b = fill(v);
        return bcache::write(kd, *io, dev, lba, reinterpret_cast<u64>(b.data()), true);
    }
    u8 get(u64 dev, u64 lba, u64 ahead = 1) {
        Block b = fill(0xEE);
        EXPECT_EQ(bcache::read(kd, *io, dev, lba, reinterpret_cast<u64>(b.data()), ahead), 1u);
        return b[0];
    }
    u8 on_disk(u64 dev, u64 lba) {
        auto it = w.disk.find({dev, lba});
        return it == w.disk.end() ? 0 : it->second[0];
    }
    std::vector<Cmd> reads() const {
        std::vector<Cmd> out;
        for (auto& c : w.log)
            if (!c.write) out.push_back(c);
        return out;
    }
    std::vector<Cmd> writes() const {
        std::vector<Cmd> out;
        for (auto& c : w.log)
            if (c.write) out.push_back(c);
        return out;
    }
};

// A device with a flush that is logged as a command of its own (n = 0).
u64 dev_flush(Kd, u64 dev) {
    world->log.push_back({true, dev, ~0ull, 0});
    return 1;
}
constexpr bcache::Io IO_FLUSH{dev_read, dev_write, nullptr, dev_flush};

// New blocks go out before everything else of their device, whatever their
// numbers, with the flush between; when they cannot, nothing that waited
// with them goes at all.
TEST_F(Bcache, NewBlocksReachTheDiskFlushedBeforeWhatNamesThem) {
    give(2);
    io = &IO_FLUSH;
    auto fresh = [&](u64 lba, u8 v) {
        Block b = fill(v);
        return bcache::write(kd, *io, 1, lba, reinterpret_cast<u64>(b.data()), true, true);
    };
    ASSERT_EQ(later(1, 3, 0x31), 1u);
    ASSERT_EQ(fresh(40, 0x40), 1u);
    ASSERT_EQ(later(1, 41, 0x41), 1u);
    ASSERT_EQ(fresh(9, 0x09), 1u);
    ASSERT_EQ(later(1, 40, 0x44), 1u);  // still new: written again before it went out
    ASSERT_EQ(later(3, 2, 0x32), 1u);
    ASSERT_EQ(bcache::write_back(kd, *io, 1), 1u);
    std::vector<std::pair<u64, u64>> got;
    for (const Cmd& c : w.log) got.emplace_back(c.lba, c.n);
    std::vector<std::pair<u64, u64>> want = {{9, 1}, {40, 1}, {~0ull, 0}, {3, 1}, {41, 1}};
    EXPECT_EQ(got, want);
    EXPECT_EQ(on_disk(1, 40), 0x44);
    EXPECT_EQ(bcache::dirty(kd, 3), 1u);
    // Written back, a block is no longer new.
    w.log.clear();
    ASSERT_EQ(later(1, 40, 0x45), 1u);
    ASSERT_EQ(later(1, 2, 0x02), 1u);
    ASSERT_EQ(bcache::write_back(kd, *io, 1), 1u);
    ASSERT_EQ(w.log.size(), 2u);
    EXPECT_EQ(w.log[0].lba, 2u);

    // A new block that fails: the others stay off the disk, and so does
    // the flush that would have let them follow.
    w.log.clear();
    w.fail_writes = {{1, 50}};
    ASSERT_EQ(fresh(50, 0x50), 1u);
    ASSERT_EQ(later(1, 3, 0x33), 1u);
    EXPECT_EQ(bcache::write_back(kd, *io, 1), 0u);
    ASSERT_EQ(w.log.size(), 1u);
    EXPECT_EQ(w.log[0].lba, 50u);
    EXPECT_EQ(on_disk(1, 3), 0x31);
    EXPECT_EQ(bcache::dirty(kd, 1), 0u);
    EXPECT_EQ(get(1, 3), 0x31);
    EXPECT_EQ(bcache::dirty(kd, 3), 1u);
}

TEST_F(Bcache, LaterWritesWaitAndGoOutInBlockOrderAsRuns) {
    struct Case {
        std::vector<u64> lbas;  // written in this order
        std::vector<std::pair<u64, u64>> runs;  // (first, count) expected, in order
    };
    const Case cases[] = {
        {{7, 3, 5, 4, 6}, {{3, 5}}},
        {{40, 10, 11, 30}, {{10, 2}, {30, 1}, {40, 1}}},
        // A run is cut at the bounce buffer's 16 blocks.
        {{0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17}, {{0, 16}, {16, 2}}},
        // A block written twice goes out once, with its last contents.
        {{9, 9, 9}, {{9, 1}}},
    };
    for (const Case& c : cases) {
        give(4);
        w = World{};
        u8 v = 1;
        for (u64 lba : c.lbas) ASSERT_EQ(later(1, lba, v++), 1u);
        EXPECT_TRUE(w.log.empty()) << "nothing reaches the device before the write-back";
        std::set<u64> unique(c.lbas.begin(), c.lbas.end());
        EXPECT_EQ(bcache::dirty(kd, 1), unique.size());
        ASSERT_EQ(bcache::write_back(kd, IO, 1), 1u);
        std::vector<Cmd> got = writes();
        ASSERT_EQ(got.size(), c.runs.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].lba, c.runs[i].first);
            EXPECT_EQ(got[i].n, c.runs[i].second);
        }
        // Every block holds the last value written to it.
        for (size_t i = 0; i < c.lbas.size(); ++i) {
            u8 last = 0;
            for (size_t j = 0; j < c.lbas.size(); ++j)
                if (c.lbas[j] == c.lbas[i]) last = static_cast<u8>(j + 1);
            EXPECT_EQ(on_disk(1, c.lbas[i]), last);
        }
        EXPECT_EQ(bcache::dirty(kd, 1), 0u);
        // Clean now: a second write-back writes nothing.
        size_t before = w.log.size();
        EXPECT_EQ(bcache::write_back(kd, IO, 1), 1u);
        EXPECT_EQ(w.log.size(), before);
    }
}

TEST_F(Bcache, WithoutBounceEveryBlockIsOneCommand) {
    give(2, false);
    for (u64 lba : {3, 1, 2}) later(1, lba, static_cast<u8>(lba));
    ASSERT_EQ(bcache::write_back(kd, IO, 1), 1u);
    std::vector<Cmd> got = writes();
    ASSERT_EQ(got.size(), 3u);
    for (u64 i = 0; i < 3; ++i) EXPECT_EQ(got[i].lba, i + 1);
}

// The journal's rule: what was written before a write-back (its barrier)
// reaches the disk before anything written after it, also when evictions
// push blocks out in between.
TEST_F(Bcache, EvictionNeverLetsALaterBlockPassAnEarlierOne) {
    give(1);  // eight entries
    later(1, 100, 1);
    later(1, 50, 2);
    ASSERT_EQ(bcache::write_back(kd, IO, 1), 1u);
    size_t barrier = w.log.size();
    // Twenty dirty blocks through eight entries: evictions write back.
    for (u64 i = 0; i < 20; ++i) ASSERT_EQ(later(1, 200 + i * 3, static_cast<u8>(10 + i)), 1u);
    for (size_t i = 0; i < barrier; ++i) EXPECT_LT(w.log[i].lba, 200u);
    for (size_t i = barrier; i < w.log.size(); ++i) EXPECT_GE(w.log[i].lba, 200u);
    EXPECT_GT(w.log.size(), barrier) << "the cache is full: some blocks had to go out";
    // Nothing is lost: every block reads back its value, from the cache or the disk.
    for (u64 i = 0; i < 20; ++i) EXPECT_EQ(get(1, 200 + i * 3), 10 + i);
    EXPECT_EQ(get(1, 100), 1);
    EXPECT_EQ(get(1, 50), 2);
    ASSERT_EQ(bcache::write_back(kd, IO, 1), 1u);
    for (u64 i = 0; i < 20; ++i) EXPECT_EQ(on_disk(1, 200 + i * 3), 10 + i);
}

TEST_F(Bcache, AnEvictedDirtyBlockTakesItsWholeDeviceOutFirst) {
    give(1);
    for (u64 i = 0; i < 8; ++i) later(1, 10 + i, static_cast<u8>(i + 1));
    EXPECT_TRUE(w.log.empty());
    later(1, 99, 42);  // a ninth block: one entry must go
    std::vector<Cmd> got = writes();
    ASSERT_EQ(got.size(), 1u) << "the eight blocks in one run";
    EXPECT_EQ(got[0].lba, 10u);
    EXPECT_EQ(got[0].n, 8u);
    EXPECT_EQ(on_disk(1, 99), 0) << "the new block waits for the next write-back";
    EXPECT_EQ(bcache::dirty(kd, 1), 1u);
}

TEST_F(Bcache, ADevicesBlocksAreNeverServedForAnother) {
    give(2);
    w.disk[{1, 7}] = fill(0x11);
    w.disk[{3, 7}] = fill(0x33);
    EXPECT_EQ(get(1, 7), 0x11);
    EXPECT_EQ(get(3, 7), 0x33);
    EXPECT_EQ(get(1, 7), 0x11);
    later(3, 8, 0x38);
    Block b = fill(0);
    EXPECT_EQ(bcache::peek(kd, 1, 8, reinterpret_cast<u64>(b.data())), 0u);
    EXPECT_EQ(get(1, 8), 0);
    // Writing back one device leaves the other's dirty block waiting.
    later(1, 9, 0x19);
    ASSERT_EQ(bcache::write_back(kd, IO, 1), 1u);
    EXPECT_EQ(on_disk(1, 9), 0x19);
    EXPECT_EQ(on_disk(3, 8), 0);
    EXPECT_EQ(bcache::dirty(kd, 3), 1u);
    // Forgetting a device (new media) forgets only its blocks.
    bcache::drop(kd, 1);
    EXPECT_FALSE(bcache::cached(kd, 1, 7));
    EXPECT_TRUE(bcache::cached(kd, 3, 7));
    w.disk[{1, 7}] = fill(0x71);
    EXPECT_EQ(get(1, 7), 0x71);
    EXPECT_EQ(get(3, 7), 0x33);
}

TEST_F(Bcache, ReadAheadKeepsNewerDirtyBlocks) {
    give(4);
    for (u64 i = 0; i < 16; ++i) w.disk[{2, i}] = fill(static_cast<u8>(0x40 + i));
    later(2, 5, 0x99);
    EXPECT_EQ(get(2, 0, 16), 0x40);
    ASSERT_EQ(w.log.size(), 1u);
    EXPECT_EQ(w.log[0].n, 16u) << "one command for the run";
    EXPECT_EQ(get(2, 5), 0x99);
    for (u64 i = 1; i < 16; ++i)
        if (i != 5) EXPECT_EQ(get(2, i), 0x40 + i);
    EXPECT_EQ(w.log.size(), 1u) << "the rest came from the run";
}

TEST_F(Bcache, AFailedWriteBackIsReportedAndForgetsTheBlock) {
    give(2);
    w.disk[{1, 21}] = fill(0x21);
    later(1, 20, 1);
    later(1, 21, 2);
    later(1, 30, 3);
    w.fail_writes = {{1, 21}};
    EXPECT_EQ(bcache::write_back(kd, IO, 1), 0u);
    EXPECT_EQ(on_disk(1, 30), 0) << "what follows the failed run may name what it held: it stays off the disk";
    EXPECT_FALSE(bcache::cached(kd, 1, 21));
    EXPECT_FALSE(bcache::cached(kd, 1, 30));
    EXPECT_EQ(bcache::dirty(kd, 1), 0u);
    w.fail_writes.clear();
    EXPECT_EQ(get(1, 21), 0x21) << "what the disk holds, not the copy it refused";
}

// A device that takes a write-back's runs together: each batch is logged
// as the runs it held, which go through dev_write (and its failures).
std::vector<std::vector<Cmd>> batches;
void dev_write_runs(Kd kd, u64 dev, bcache::Run* runs, u64 n) {
    batches.emplace_back();
    for (u64 r = 0; r < n; ++r) {
        batches.back().push_back({true, dev, runs[r].lba, runs[r].n});
        runs[r].ok = dev_write(kd, dev, runs[r].lba, runs[r].n, runs[r].buf);
    }
}
constexpr bcache::Io IO_BATCH{dev_read, dev_write, long_runs, nullptr, dev_write_runs};

// A device that reads scattered blocks together: each batch is logged as
// the blocks it asked for; reads of the lbas in fail_reads fail.
std::vector<std::vector<u64>> read_batches;
std::set<u64> fail_reads;
void dev_read_runs(Kd kd, u64 dev, bcache::Run* runs, u64 n) {
    read_batches.emplace_back();
    for (u64 r = 0; r < n; ++r) {
        read_batches.back().push_back(runs[r].lba);
        runs[r].ok = fail_reads.count(runs[r].lba) != 0 ? 0 : dev_read(kd, dev, runs[r].lba, runs[r].n, runs[r].buf);
    }
}
constexpr bcache::Io IO_SCATTER{dev_read, dev_write, long_runs, nullptr, dev_write_runs, dev_read_runs};

// Blocks about to be read one by one where they lie apart come in together:
// only those not here, each once, at most a batch of commands at a time;
// what is dirty here is never replaced by the disk's copy; a failed read
// leaves its block to the read that follows; without the device's batch
// nothing is read ahead of time.
TEST_F(Bcache, PrefetchReadsTheMissingBlocksTogether) {
    give(8);  // 64 entries
    io = &IO_SCATTER;
    read_batches.clear();
    fail_reads = {130};
    for (u64 l = 100; l < 200; ++l) w.disk[{1, l}] = fill(static_cast<u8>(l));
    EXPECT_EQ(get(1, 110), 110);
    ASSERT_EQ(later(1, 120, 0xAA), 1u);
    std::vector<u64> want;
    std::vector<u64> lbas;
    for (u64 l = 100; l < 200; l += 5) lbas.push_back(l);  // 20 blocks apart
    lbas.push_back(105);                                  // asked twice
    w.log.clear();
    EXPECT_EQ(bcache::prefetch(kd, *io, 1, lbas.data(), lbas.size()), 17u);
    ASSERT_EQ(read_batches.size(), 2u);
    EXPECT_EQ(read_batches[0].size(), bcache::BATCH);
    std::vector<u64> asked;
    for (auto& b : read_batches) asked.insert(asked.end(), b.begin(), b.end());
    for (u64 l : lbas)
        if (l != 110 && l != 120 && std::count(want.begin(), want.end(), l) == 0) want.push_back(l);
    EXPECT_EQ(asked, want) << "110 is here, 120 is dirty here, 105 once";
    // What came in answers the reads that follow without the device.
    w.log.clear();
    for (u64 l : lbas)
        if (l != 130) EXPECT_EQ(get(1, l), l == 120 ? 0xAA : static_cast<u8>(l)) << l;
    EXPECT_TRUE(reads().empty());
    EXPECT_EQ(get(1, 130), 130) << "the failed one is read again";
    EXPECT_EQ(reads().size(), 1u);
    EXPECT_EQ(bcache::dirty(kd, 1), 1u);

    // A bound on the reads passes over what is here: 100-195 are, so of
    // these the first three missing ones come in.
    read_batches.clear();
    u64 more[] = {195, 300, 190, 305, 310, 315};
    EXPECT_EQ(bcache::prefetch(kd, *io, 1, more, 6, 3), 3u);
    ASSERT_EQ(read_batches.size(), 1u);
    EXPECT_EQ(read_batches[0], (std::vector<u64>{300, 305, 310}));
    EXPECT_FALSE(bcache::cached(kd, 1, 315));

    // A device without the batch: nothing.
    io = &IO_BATCH;
    read_batches.clear();
    w.log.clear();
    u64 other[] = {320, 330};
    EXPECT_EQ(bcache::prefetch(kd, *io, 1, other, 2), 0u);
    EXPECT_TRUE(w.log.empty());
    EXPECT_FALSE(bcache::cached(kd, 1, 320));
    fail_reads.clear();
}

// A write-back of dev while the drive refuses lba; the batches it sent are
// left in `batches`.
u64 write_back_refusing(World& w, Kd kd, const bcache::Io& io, u64 dev, u64 lba) {
    w.fail_writes = {{dev, lba}};
    batches.clear();
    u64 r = bcache::write_back(kd, io, dev);
    w.fail_writes.clear();
    return r;
}

// A device that works on several commands at once gets a write-back's runs
// in batches: up to BATCH runs, as long as the long ones fit side by side
// in the bounce buffer, in block order; every block lands, and a run that
// fails forgets its own blocks only.
TEST_F(Bcache, WriteBackHandsRunsOverInBatches) {
    give_long(80);  // 640 entries
    io = &IO_BATCH;
    batches.clear();
    // 20 single blocks, then three runs of 200: the bounce buffer takes one
    // run of 200 at a time.
    for (u64 i = 0; i < 20; ++i) later(1, 1000 + 2 * i, static_cast<u8>(i + 1));
    for (u64 r = 0; r < 3; ++r)
        for (u64 j = 0; j < 200; ++j) later(1, 2000 + r * 1000 + j, static_cast<u8>(r * 50 + j % 50 + 30));
    ASSERT_EQ(bcache::write_back(kd, *io, 1), 1u);
    std::vector<u64> sizes;
    std::vector<Cmd> order;
    for (auto& b : batches) {
        sizes.push_back(b.size());
        order.insert(order.end(), b.begin(), b.end());
    }
    EXPECT_EQ(sizes, (std::vector<u64>{bcache::BATCH, 5, 1, 1}));
    ASSERT_EQ(order.size(), 23u);
    for (size_t i = 1; i < order.size(); ++i) EXPECT_LT(order[i - 1].lba, order[i].lba);
    for (u64 i = 0; i < 20; ++i) EXPECT_EQ(on_disk(1, 1000 + 2 * i), i + 1);
    for (u64 r = 0; r < 3; ++r)
        for (u64 j = 0; j < 200; j += 37) EXPECT_EQ(on_disk(1, 2000 + r * 1000 + j), r * 50 + j % 50 + 30);
    EXPECT_EQ(bcache::dirty(kd, 1), 0u);

    batches.clear();
    for (u64 i = 0; i < 6; ++i) later(1, 5000 + 10 * i, static_cast<u8>(i + 100));
    w.fail_writes = {{1, 5020}};
    EXPECT_EQ(bcache::write_back(kd, *io, 1), 0u);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].size(), 6u);
    EXPECT_FALSE(bcache::cached(kd, 1, 5020));
    for (u64 i : {0, 1, 3, 4, 5}) {
        EXPECT_EQ(on_disk(1, 5000 + 10 * i), i + 100);
        EXPECT_TRUE(bcache::cached(kd, 1, 5000 + 10 * i));
    }
    EXPECT_EQ(bcache::dirty(kd, 1), 0u);
}

// A device that keeps its order gets the older blocks one run at a time, so
// a failed run stops the ones after it although the device would take them
// together; the new blocks still go in batches. Off again, batches return.
TEST_F(Bcache, ADeviceThatKeepsItsOrderGetsTheOlderRunsOneAtATime) {
    give(4);
    io = &IO_BATCH;
    bcache::keep_order(kd, 1, true);
    auto fresh = [&](u64 lba, u8 v) {
        Block b = fill(v);
        return bcache::write(kd, *io, 1, lba, reinterpret_cast<u64>(b.data()), true, true);
    };
    for (u64 i = 0; i < 4; ++i) ASSERT_EQ(fresh(100 + 2 * i, static_cast<u8>(i + 1)), 1u);
    for (u64 i = 0; i < 4; ++i) ASSERT_EQ(later(1, 10 + 3 * i, static_cast<u8>(i + 11)), 1u);
    batches.clear();
    ASSERT_EQ(bcache::write_back(kd, *io, 1), 1u);
    std::vector<u64> sizes;
    for (auto& b : batches) sizes.push_back(b.size());
    EXPECT_EQ(sizes, (std::vector<u64>{4, 1, 1, 1, 1}));

    for (u64 i = 0; i < 4; ++i) later(1, 10 + 3 * i, static_cast<u8>(i + 21));
    EXPECT_EQ(write_back_refusing(w, kd, *io, 1, 13), 0u);
    EXPECT_EQ(batches.size(), 2u);
    EXPECT_EQ(on_disk(1, 10), 21);
    EXPECT_EQ(on_disk(1, 16), 13) << "what follows the failed run stays off the disk";
    EXPECT_EQ(on_disk(1, 19), 14);
    EXPECT_EQ(bcache::dirty(kd, 1), 0u);

    bcache::keep_order(kd, 1, false);
    for (u64 i = 0; i < 4; ++i) later(1, 10 + 3 * i, static_cast<u8>(i + 31));
    batches.clear();
    ASSERT_EQ(bcache::write_back(kd, *io, 1), 1u);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].size(), 4u);
}

// With group starts the ordered device gets a group at a time, its runs in
// one batch: a bitmap group, an inode-table group and the rest. A run never
// spans two groups, a failed group keeps the groups after it off the disk,
// and the starts hold for their device only.
TEST_F(Bcache, AnOrderedDeviceWithGroupsGetsAGroupAtATime) {
    give(4);
    io = &IO_BATCH;
    bcache::keep_order(kd, 1, true);
    bcache::keep_order(kd, 2, true);
    const u64 starts[2] = {20, 40};
    bcache::order_groups(kd, 1, starts, 2);
    struct Case {
        u64 dev;
        std::vector<u64> lbas;
        std::vector<std::vector<std::pair<u64, u64>>> batches;  // (lba, blocks) per batch
    };
    const Case cases[] = {
        {1, {3, 7, 21, 30, 45, 50}, {{{3, 1}, {7, 1}}, {{21, 1}, {30, 1}}, {{45, 1}, {50, 1}}}},
        // Contiguous blocks across a start: two runs in two groups.
        {1, {18, 19, 20, 21, 41}, {{{18, 2}}, {{20, 2}}, {{41, 1}}}},
        // One group only: one batch.
        {1, {41, 43, 60, 61}, {{{41, 1}, {43, 1}, {60, 2}}}},
        // Another device keeps its order a run at a time.
        {2, {3, 21, 22}, {{{3, 1}}, {{21, 2}}}},
    };
    u8 v = 1;
    for (const Case& c : cases) {
        for (u64 lba : c.lbas) ASSERT_EQ(later(c.dev, lba, v++), 1u);
        batches.clear();
        ASSERT_EQ(bcache::write_back(kd, *io, c.dev), 1u);
        std::vector<std::vector<std::pair<u64, u64>>> got;
        for (auto& b : batches) {
            got.emplace_back();
            for (auto& r : b) got.back().emplace_back(r.lba, r.n);
        }
        EXPECT_EQ(got, c.batches) << "device " << c.dev << " first lba " << c.lbas[0];
    }

    // New blocks and the first group, which names nothing, go in one batch.
    {
        Block b = fill(0x6E);
        ASSERT_EQ(bcache::write(kd, *io, 1, 60, reinterpret_cast<u64>(b.data()), true, true), 1u);
        for (u64 lba : {45u, 25u, 3u}) ASSERT_EQ(later(1, lba, 0x6F), 1u);
        batches.clear();
        ASSERT_EQ(bcache::write_back(kd, *io, 1), 1u);
        std::vector<std::vector<u64>> got;
        for (auto& b : batches) {
            got.emplace_back();
            for (auto& r : b) got.back().push_back(r.lba);
        }
        EXPECT_EQ(got, (std::vector<std::vector<u64>>{{3, 60}, {25}, {45}}));
    }

    // A failed inode-table run: the bitmap group is on the disk, the rest
    // of its group may be, nothing after it is.
    for (u64 lba : {5u, 25u, 27u, 45u}) later(1, lba, 0x70);
    EXPECT_EQ(write_back_refusing(w, kd, *io, 1, 25), 0u);
    EXPECT_EQ(batches.size(), 2u);
    EXPECT_EQ(on_disk(1, 5), 0x70);
    EXPECT_NE(on_disk(1, 45), 0x70) << "the group after a failed one stays off the disk";
    EXPECT_EQ(bcache::dirty(kd, 1), 0u);

    // Starts out of order are refused: a run at a time again.
    const u64 bad[2] = {40, 20};
    bcache::order_groups(kd, 1, bad, 2);
    for (u64 lba : {3u, 7u}) later(1, lba, 0x71);
    batches.clear();
    ASSERT_EQ(bcache::write_back(kd, *io, 1), 1u);
    EXPECT_EQ(batches.size(), 2u);
}

// An eviction's write-back has nobody to answer to: its failure must reach
// the next write-back of that device (the journal's barrier, the end of a
// section), or the step that wrote the lost blocks would be taken as done.
// Until then nothing written later to that device is taken, since it may
// name the lost blocks; a write-back answers the failure once and the
// device takes writes again.
TEST_F(Bcache, AFailedEvictionWriteBackRefusesLaterWritesUntilAWriteBackAnswersIt) {
    give(1);
    for (u64 i = 0; i < 8; ++i) later(1, 10 + i, static_cast<u8>(i + 1));
    w.fail_writes = {{1, 12}};
    EXPECT_EQ(later(3, 50, 0x35), 1u) << "no room: the eviction writes device 1 back, and that fails";
    w.fail_writes.clear();
    EXPECT_EQ(on_disk(1, 12), 0);
    EXPECT_EQ(bcache::dirty(kd, 1), 0u);
    size_t n = w.log.size();
    EXPECT_EQ(later(1, 99, 42), 0u) << "a block that may name the lost ones is refused";
    EXPECT_EQ(w.log.size(), n);
    EXPECT_FALSE(bcache::cached(kd, 1, 99));
    EXPECT_EQ(bcache::write_back(kd, IO, 3), 1u) << "another device's write-back is not blamed";
    EXPECT_EQ(bcache::write_back(kd, IO, 1), 0u) << "the lost blocks fail the barrier";
    EXPECT_EQ(on_disk(1, 99), 0);
    EXPECT_EQ(bcache::write_back(kd, IO, 1), 1u) << "reported once";
    EXPECT_EQ(later(1, 99, 42), 1u) << "then writes are taken again";
    EXPECT_EQ(bcache::write_back(kd, IO, 1), 1u);
    EXPECT_EQ(on_disk(1, 99), 42);

    // The write whose own eviction fails is refused too, and it is the
    // device's next write-back that answers.
    for (u64 i = 0; i < 8; ++i) later(1, 20 + i, 5);
    w.fail_writes = {{1, 22}};
    EXPECT_EQ(later(1, 70, 6), 0u);
    w.fail_writes.clear();
    EXPECT_EQ(bcache::dirty(kd, 1), 0u);
    EXPECT_EQ(on_disk(1, 70), 0);
    EXPECT_EQ(bcache::write_back(kd, IO, 1), 0u);

    // A dropped device forgets what it lost along with its blocks.
    for (u64 i = 0; i < 8; ++i) later(1, 10 + i, 7);
    w.fail_writes = {{1, 12}};
    later(1, 98, 7);
    w.fail_writes.clear();
    bcache::drop(kd, 1);
    EXPECT_EQ(later(1, 98, 8), 1u);
    EXPECT_EQ(bcache::write_back(kd, IO, 1), 1u);
    EXPECT_EQ(on_disk(1, 98), 8);
}

TEST_F(Bcache, WriteThroughGoesOutAtOnceAndAFailureDropsTheCopy) {
    give(2);
    EXPECT_EQ(get(1, 4), 0);
    Block b = fill(0x44);
    ASSERT_EQ(bcache::write(kd, IO, 1, 4, reinterpret_cast<u64>(b.data()), false), 1u);
    EXPECT_EQ(on_disk(1, 4), 0x44);
    EXPECT_EQ(get(1, 4), 0x44);
    size_t n = w.log.size();
    EXPECT_EQ(get(1, 4), 0x44);
    EXPECT_EQ(w.log.size(), n) << "served from the cache";
    w.fail_writes = {{1, 4}};
    b = fill(0x55);
    EXPECT_EQ(bcache::write(kd, IO, 1, 4, reinterpret_cast<u64>(b.data()), false), 0u);
    EXPECT_FALSE(bcache::cached(kd, 1, 4));
    EXPECT_EQ(get(1, 4), 0x44);
}

TEST_F(Bcache, WithoutFramesEverythingGoesToTheDevice) {
    bcache::reset(kd);
    Block b = fill(0x61);
    EXPECT_EQ(bcache::write(kd, IO, 1, 3, reinterpret_cast<u64>(b.data()), true), 1u);
    EXPECT_EQ(on_disk(1, 3), 0x61);
    EXPECT_EQ(get(1, 3), 0x61);
    EXPECT_EQ(bcache::capacity(kd), 0u);
}

TEST_F(Bcache, AFailedRunStillServesTheBlockAskedFor) {
    give(2);
    for (u64 i = 0; i < 16; ++i) w.disk[{1, 40 + i}] = fill(static_cast<u8>(0x60 + i));
    w.fail_runs = 1;
    EXPECT_EQ(get(1, 40, 16), 0x60);
    ASSERT_EQ(w.log.size(), 2u);
    EXPECT_EQ(w.log[0].n, 16u);
    EXPECT_EQ(w.log[1].lba, 40u);
    EXPECT_EQ(w.log[1].n, 1u) << "the block alone after the run failed";
    EXPECT_TRUE(bcache::cached(kd, 1, 40));
    EXPECT_FALSE(bcache::cached(kd, 1, 41)) << "nothing of the failed run is kept";
    EXPECT_EQ(get(1, 41, 15), 0x61);
    EXPECT_EQ(w.log.back().n, 15u);
}

// A read that continues the last one fetches a long run into the read-ahead
// buffer and serves the rest of it from there: one command, and the entries
// (the metadata's) are not pushed out by the file's data.
TEST_F(Bcache, ReadsFrontToBackGoThroughTheReadAheadBufferInLongRuns) {
    give_long(4);
    constexpr u64 N = bcache::RUN + 3 * bcache::LONG_RUN + 50;
    for (u64 i = 0; i < N; ++i) w.disk[{1, 1000 + i}] = fill(static_cast<u8>(i * 7 + 1));
    later(1, 5, 0x55);
    EXPECT_EQ(get(1, 5), 0x55);
    for (u64 i = 0; i < N; ++i) ASSERT_EQ(get(1, 1000 + i, N - i), static_cast<u8>(i * 7 + 1)) << i;
    std::vector<Cmd> got = reads();
    // The first miss reads a short run into the entries; the next miss
    // continues it and starts the long runs.
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].lba, 1000u);
    EXPECT_EQ(got[0].n, bcache::RUN);
    for (u64 r = 1; r < 4; ++r) {
        EXPECT_EQ(got[r].lba, 1000 + bcache::RUN + (r - 1) * bcache::LONG_RUN);
        EXPECT_EQ(got[r].n, bcache::LONG_RUN);
    }
    EXPECT_EQ(got[4].n, 50u) << "never past the end it was given";
    EXPECT_FALSE(bcache::cached(kd, 1, 1000 + bcache::RUN + 1));
    EXPECT_TRUE(bcache::cached(kd, 1, 5)) << "a dirty block stays";
    EXPECT_EQ(bcache::counter(kd, bcache::s::ahead_hits), N - bcache::RUN);
    // A read elsewhere is no continuation: a short run into the entries.
    EXPECT_EQ(get(1, 3000, 100), 0);
    EXPECT_EQ(w.log.back().n, bcache::RUN);
}

// Whatever changes a block after the read-ahead buffer took it, the next
// read answers the change: writes later and through, a dirty block newer
// than the disk when the run was read and written back and evicted since,
// a failed write-back, a device forgotten.
TEST_F(Bcache, ReadAheadNeverServesStaleData) {
    enum What { LATER, THROUGH, NEWER_DIRTY_EVICTED, FAILED_WRITE_BACK, DROPPED, OTHER_DEVICE };
    struct Case {
        What what;
        u64 lba;   // the block changed
        u8 want;   // what a read of it answers afterwards
    };
    for (const Case& c : {Case{LATER, 140, 0xA1}, Case{THROUGH, 150, 0xA2}, Case{NEWER_DIRTY_EVICTED, 160, 0xA3},
                          Case{FAILED_WRITE_BACK, 170, 0x7E}, Case{DROPPED, 180, 0x7F},
                          Case{OTHER_DEVICE, 190, static_cast<u8>(190 - 100 + 1)}}) {
        SCOPED_TRACE(c.what);
        w = World{};
        give_long(1);  // eight entries
        for (u64 i = 0; i < 300; ++i) w.disk[{1, 100 + i}] = fill(static_cast<u8>(i + 1));
        if (c.what == NEWER_DIRTY_EVICTED) later(1, c.lba, 0xA3);
        if (c.what == FAILED_WRITE_BACK) later(1, c.lba, 0xF0);
        // Front to back from 100: the run from 116 on sits in the buffer.
        for (u64 b = 100; b < 130; ++b) get(1, b, 400 - b);
        ASSERT_TRUE(reads().size() >= 2 && reads()[1].n == bcache::LONG_RUN);
        Block v = fill(c.want);
        switch (c.what) {
        case LATER: later(1, c.lba, c.want); break;
        case THROUGH:
            ASSERT_EQ(bcache::write(kd, *io, 1, c.lba, reinterpret_cast<u64>(v.data()), false), 1u);
            break;
        case NEWER_DIRTY_EVICTED:
            ASSERT_EQ(bcache::write_back(kd, *io, 1), 1u);
            for (u64 i = 0; i < 16; ++i) get(1, 5000 + i * 100);  // pushes every entry out
            ASSERT_FALSE(bcache::cached(kd, 1, c.lba));
            break;
        case FAILED_WRITE_BACK:
            w.disk[{1, c.lba}] = fill(0x7E);  // what the disk holds after the refused write
            w.fail_writes = {{1, c.lba}};
            EXPECT_EQ(bcache::write_back(kd, *io, 1), 0u);
            w.fail_writes.clear();
            break;
        case DROPPED:
            w.disk[{1, c.lba}] = fill(0x7F);  // new media
            bcache::drop(kd, 1);
            break;
        case OTHER_DEVICE:
            ASSERT_EQ(bcache::write(kd, *io, 3, c.lba, reinterpret_cast<u64>(v.data()), false), 1u);
            break;
        }
        // Evictions may have written the later block home already; either
        // way the read answers it.
        EXPECT_EQ(get(1, c.lba, 400 - c.lba), c.want);
        EXPECT_EQ(get(1, c.lba + 1, 400 - c.lba - 1), static_cast<u8>(c.lba + 1 - 100 + 1));
    }
}

// The journal's copy home: a clean payload's entry becomes the home block's,
// dirty until the next write-back, without a read; a dirty or missing
// payload is refused (the caller copies it the long way).
TEST_F(Bcache, AMovedCleanCopyIsAWriteOfTheSameContents) {
    give_long(2);
    later(1, 900, 0x90);
    EXPECT_EQ(bcache::move(kd, 1, 900, 50), 0u) << "not on the disk yet";
    ASSERT_EQ(bcache::write_back(kd, *io, 1), 1u);
    later(1, 50, 0x11);  // an older dirty copy of the home block is replaced
    size_t before = w.log.size();
    ASSERT_EQ(bcache::move(kd, 1, 900, 50), 1u);
    EXPECT_EQ(w.log.size(), before) << "no device command";
    EXPECT_EQ(bcache::dirty(kd, 1), 1u);
    EXPECT_FALSE(bcache::cached(kd, 1, 900));
    EXPECT_EQ(get(1, 50), 0x90);
    EXPECT_EQ(get(1, 900), 0x90) << "the payload reads back from the disk";
    EXPECT_EQ(bcache::move(kd, 1, 901, 51), 0u) << "nothing cached";
    EXPECT_EQ(bcache::move(kd, 3, 900, 52), 0u) << "another device's block";
    ASSERT_EQ(bcache::write_back(kd, *io, 1), 1u);
    EXPECT_EQ(on_disk(1, 50), 0x90);
    EXPECT_EQ(on_disk(1, 900), 0x90);
}

// Random journal-like traffic on two devices through a cache of a few
// entries, checked against a model: every read answers the last value
// written; every write command is in block order within one call; no block
// reaches the disk while a block dirtied before the device's previous
// write-back is still waiting; an eviction that writes a device writes all of
// it; a failed write forgets exactly the blocks of that command.
TEST_F(Bcache, RandomTrafficKeepsTheJournalsOrderAndEveryValue) {
    for (u32 seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        give(seed % 3 + 1);  // 8, 16 or 24 entries
        io = &IO;
        // Even seeds read long runs through the read-ahead buffer as well.
        if (seed % 2 == 0) give_long(seed % 3 + 1);
        w = World{};
        std::map<std::pair<u64, u64>, u8> value;        // what a read must answer
        std::map<std::pair<u64, u64>, u64> pending;     // dirty, not on disk: epoch it was written in
        std::map<u64, u64> epoch;                       // write-backs asked of a device so far
        bool through = false;                           // the call under way is a write-through
        std::map<u64, u64> last_in_call;                // last block written per device in this call
        std::set<u64> wrote_back;                        // devices a write-back wrote in this call
        u64 failed_in_call = 0;
        w.on_write = [&](const Cmd& c, u64 buf, bool ok) {
            for (u64 j = 0; j < c.n; ++j) {
                u8 v = reinterpret_cast<const u8*>(buf)[j * 512];
                auto key = std::make_pair(c.dev, c.lba + j);
                if (!through) {
                    auto it = pending.find(key);
                    ASSERT_NE(it, pending.end()) << "a clean block written back: " << c.lba + j;
                    EXPECT_EQ(v, value[key]) << "not the last value of " << c.lba + j;
                    for (auto& [k, e] : pending)
                        if (k.first == c.dev && e < it->second && (k.second < c.lba || k.second >= c.lba + c.n))
                            ADD_FAILURE() << "block " << c.lba + j << " of epoch " << it->second << " passed block "
                                          << k.second << " of epoch " << e;
                }
                if (ok) pending.erase(key);
            }
            if (!through) {
                if (last_in_call.count(c.dev)) EXPECT_GT(c.lba, last_in_call[c.dev]) << "out of block order";
                last_in_call[c.dev] = c.lba + c.n - 1;
                wrote_back.insert(c.dev);
            }
            if (!ok) {
                ++failed_in_call;
                for (u64 j = 0; j < c.n; ++j) {
                    auto key = std::make_pair(c.dev, c.lba + j);
                    pending.erase(key);
                    value[key] = on_disk(c.dev, c.lba + j);
                }
            }
        };
        auto begin_call = [&](bool t) {
            through = t;
            last_in_call.clear();
            wrote_back.clear();
            failed_in_call = 0;
        };
        for (int step = 0; step < 600; ++step) {
            u64 dev = rng() % 2 == 0 ? 1 : 3;
            u64 lba = rng() % 40;
            int op = static_cast<int>(rng() % 100);
            w.fail_writes.clear();
            if (rng() % 25 == 0) w.fail_writes.push_back({dev, rng() % 40});
            auto before = pending;
            if (op < 50) {
                u8 v = static_cast<u8>(rng() % 255 + 1);
                begin_call(false);
                ASSERT_EQ(later(dev, lba, v), 1u);
                value[{dev, lba}] = v;
                pending[{dev, lba}] = epoch[dev];
            } else if (op < 60) {
                u8 v = static_cast<u8>(rng() % 255 + 1);
                begin_call(true);
                Block b = fill(v);
                u64 r = bcache::write(kd, *io, dev, lba, reinterpret_cast<u64>(b.data()), false);
                EXPECT_EQ(r, failed_in_call == 0 ? 1u : 0u);
                if (r == 1) value[{dev, lba}] = v;
            } else if (op < 75) {
                begin_call(false);
                u64 ahead = rng() % 2 == 0 ? 1 : rng() % 16 + 1;
                u8 got = get(dev, lba, ahead);
                auto it = value.find({dev, lba});
                EXPECT_EQ(got, it != value.end() ? it->second : 0) << lba;
            } else if (op < 85) {
                // A read front to back, as of a file: the device ends at 40.
                u64 n = rng() % 12 + 2;
                for (u64 b = lba; b < lba + n && b < 40; ++b) {
                    begin_call(false);
                    u8 got = get(dev, b, 40 - b);
                    auto it = value.find({dev, b});
                    EXPECT_EQ(got, it != value.end() ? it->second : 0) << b;
                }
            } else {
                begin_call(false);
                u64 r = bcache::write_back(kd, *io, dev);
                EXPECT_EQ(r, failed_in_call == 0 ? 1u : 0u);
                epoch[dev]++;
                for (auto& [k, e] : pending) EXPECT_NE(k.first, dev) << "left dirty: " << k.second;
            }
            // An eviction's write-back takes every block of its device that
            // waited before the call.
            for (u64 d : wrote_back)
                for (auto& [k, e] : before)
                    if (k.first == d) EXPECT_EQ(pending.count(k), 0u) << "left behind by a write-back: " << k.second;
            for (u64 d : {1u, 3u}) {
                u64 n = 0;
                for (auto& [k, e] : pending) n += k.first == d;
                ASSERT_EQ(bcache::dirty(kd, d), n);
            }
            if (HasFatalFailure()) return;
        }
        // Everything reaches its own device at the end.
        w.fail_writes.clear();
        for (u64 d : {1u, 3u}) {
            begin_call(false);
            ASSERT_EQ(bcache::write_back(kd, *io, d), 1u);
        }
        EXPECT_TRUE(pending.empty());
        for (auto& [k, v] : value) EXPECT_EQ(on_disk(k.first, k.second), v) << k.first << ":" << k.second;
    }
}

}  // namespace
