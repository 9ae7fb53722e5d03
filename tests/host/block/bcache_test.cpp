// The shared block cache over a recording fake device: write-back order and
// runs, what an eviction writes and when, failures, and the separation of
// devices.
#include "kernel/block/bcache.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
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
};
World* world = nullptr;

Block fill(u8 v) {
    Block b;
    b.fill(v);
    return b;
}

u64 dev_read(Kd, u64 dev, u64 lba, u64 n, u64 buf) {
    world->log.push_back({false, dev, lba, n});
    for (u64 j = 0; j < n; ++j) {
        auto it = world->disk.find({dev, lba + j});
        Block b = it == world->disk.end() ? fill(0) : it->second;
        std::memcpy(reinterpret_cast<void*>(buf + j * 512), b.data(), 512);
    }
    return 1;
}

u64 dev_write(Kd, u64 dev, u64 lba, u64 n, u64 buf) {
    world->log.push_back({true, dev, lba, n});
    for (u64 j = 0; j < n; ++j)
        for (auto& f : world->fail_writes)
            if (f.first == dev && f.second == lba + j) return 0;
    for (u64 j = 0; j < n; ++j)
        std::memcpy(world->disk[{dev, lba + j}].data(), reinterpret_cast<const void*>(buf + j * 512), 512);
    return 1;
}

constexpr bcache::Io IO{dev_read, dev_write};

class Bcache : public ::testing::Test {
   protected:
    fake::Kdata k;
    Kd kd = k.kd();
    World w;
    std::vector<void*> frames;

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
    u64 later(u64 dev, u64 lba, u8 v) {
        Block b = fill(v);
        return bcache::write(kd, IO, dev, lba, reinterpret_cast<u64>(b.data()), true);
    }
    u8 get(u64 dev, u64 lba, u64 ahead = 1) {
        Block b = fill(0xEE);
        EXPECT_EQ(bcache::read(kd, IO, dev, lba, reinterpret_cast<u64>(b.data()), ahead), 1u);
        return b[0];
    }
    u8 on_disk(u64 dev, u64 lba) {
        auto it = w.disk.find({dev, lba});
        return it == w.disk.end() ? 0 : it->second[0];
    }
    std::vector<Cmd> writes() const {
        std::vector<Cmd> out;
        for (auto& c : w.log)
            if (c.write) out.push_back(c);
        return out;
    }
};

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
    EXPECT_EQ(on_disk(1, 30), 3) << "the other runs still go out";
    EXPECT_FALSE(bcache::cached(kd, 1, 21));
    EXPECT_EQ(bcache::dirty(kd, 1), 0u);
    w.fail_writes.clear();
    EXPECT_EQ(get(1, 21), 0x21) << "what the disk holds, not the copy it refused";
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

}  // namespace
