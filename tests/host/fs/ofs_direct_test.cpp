// A volume without the journal on a disk the block cache keeps: each
// outermost section's writes wait in the cache and go out together when it
// ends, in a few commands and one or two flushes, with every block the
// section took from the free ones on the medium before anything that names
// it. Checked on a fake drive that records every sector written and every
// flush: after each operation the drive holds it whole, and at no crash
// point does a file show what another file held in its blocks before.
#include <array>
#include <cstdlib>
#include <functional>
#include <map>

#include "kernel/block/bcache.hpp"
#include "tests/host/fake/ata_fake.hpp"
#include "tests/host/fs/ofs_world.hpp"

namespace {

using ofs_world::CacheFrames;
using ofs_world::Disk;
using ofs_world::Rec;
using ofs_world::Recorder;
using ofs_world::pattern;

constexpr u64 BLOCKS = 3000;

class Direct : public Disk {
   protected:
    CacheFrames frames;
    // A version 3 volume without the journal on the fake ATA master, with
    // the block cache: enough entries for a 64 KiB write, and a bounce
    // buffer for runs.
    void drive() {
        fresh(3, BLOCKS);
        fake::ata_disk(0, BLOCKS);
        fake::ata().drive[0].disk = img;
        blk::use_ata(kd, BLOCKS);
        frames.give(kd, 40);
        ASSERT_FALSE(fs::journal_on(kd));
    }
    const std::vector<u8>& medium() { return fake::ata().drive[0].disk; }
};

struct Op {
    const char* name;
    std::function<bool()> run;
    u64 most_writes;  // write commands it may take at most
};

// What each operation costs the drive, and that the drive holds it whole
// when it returns. One write at a time through the old path took a command
// per block and more (a 64 KiB write over 400).
TEST_F(Direct, EachOperationReachesTheDiskWholeInAFewCommands) {
    drive();
    std::string big = pattern(64 * 1024, 5), small = pattern(700, 6);
    const Op ops[] = {
        {"mkdir", [&] { return mk("/d", fs::T_DIR) != 0; }, 4},
        {"create", [&] { return mk("/d/a") != 0; }, 3},
        {"small write", [&] { return put(fs::path(kd, "/d/a"), 0, small) == small.size(); }, 4},
        {"create in a new block", [&] { return mk("/d/big") != 0; }, 4},
        // Sixteen blocks a command on IDE: eight for the data.
        {"64 KiB write", [&] { return put(fs::path(kd, "/d/big"), 0, big) == big.size(); }, 13},
        {"rename", [&] { return fs::rename_path(kd, "/d/a", "/a") == 0; }, 4},
        // The freed bits and the inode's free go after the rest, flushed.
        {"unlink big", [&] { return fs::unlink_path(kd, "/d/big"); }, 5},
        {"unlink", [&] { return fs::unlink_path(kd, "/a"); }, 5},
    };
    for (const Op& op : ops) {
        fake::ata().commands.clear();
        u64 flushes = fake::ata().drive[0].flushes;
        ASSERT_TRUE(op.run()) << op.name;
        u64 writes = 0, first = ~0ull;
        for (const fake::AtaCommand& c : fake::ata().commands)
            if (c.cmd == 0x30 || c.cmd == 0xCA) {
                if (writes++ == 0) first = c.lba;
            }
        // The first change of a mount marks the superblock first: a write
        // and a flush of their own.
        u64 mark = &op == &ops[0] ? 1 : 0;
        if (mark != 0) EXPECT_EQ(first, 0u) << op.name;
        EXPECT_LE(writes, op.most_writes + mark) << op.name;
        u64 f = fake::ata().drive[0].flushes - flushes;
        EXPECT_TRUE(f >= 1 && f <= 2 + mark) << op.name << ": " << f << " flushes";
        EXPECT_EQ(bcache::dirty(kd, blk::DEV_ATA0), 0u) << op.name;
        // The medium alone, read by the independent checker.
        img = medium();
        expect_clean();
    }
    ofsck::Image im(medium());
    std::string got;
    EXPECT_EQ(im.lookup("/a"), 0u);
    EXPECT_EQ(im.lookup("/d/big"), 0u);
    EXPECT_NE(im.lookup("/d"), 0u);
    // Reads leave nothing to write.
    fake::ata().commands.clear();
    EXPECT_NE(fs::path(kd, "/d"), 0u);
    EXPECT_TRUE(fake::ata().commands.empty());
}

// Blocks freed by one file and taken by the next: at every crash point,
// with the writes since the last flush on the medium or lost (all but the
// newest), each block a file shows is zeros or its own data, never what the
// other file left there.
TEST_F(Direct, NoCrashPointShowsAFileAnotherFilesData) {
    drive();
    Recorder rec;
    std::vector<Rec>& recs = rec.recs;
    std::vector<u8> base = medium();
    std::map<std::string, std::string> want;
    auto write = [&](const char* p, u64 n, u64 seed) {
        want[p] = pattern(n, seed);
        return put(mk(p), 0, want[p]) == n;
    };
    ASSERT_TRUE(write("/old1", 40 * 512, 11));
    ASSERT_TRUE(write("/old2", 90 * 512, 12));
    ASSERT_TRUE(fs::unlink_path(kd, "/old1"));
    ASSERT_TRUE(fs::unlink_path(kd, "/old2"));
    ASSERT_TRUE(write("/new1", 70 * 512, 21));
    ASSERT_TRUE(write("/new2", 50 * 512, 22));
    rec.stop();
    ASSERT_GT(recs.size(), 200u);

    std::vector<u8> ordered = base, flushed = base;
    size_t stale = 0, points = 0;
    for (size_t k = 0; k <= recs.size(); ++k) {
        if (k > 0) {
            const Rec& r = recs[k - 1];
            if (r.flush) flushed = ordered;
            else std::memcpy(ordered.data() + r.lba * 512, r.data.data(), 512);
        }
        for (bool lose : {false, true}) {
            if (lose && (k == 0 || recs[k - 1].flush)) continue;
            std::vector<u8> d = lose ? flushed : ordered;
            if (lose) std::memcpy(d.data() + recs[k - 1].lba * 512, recs[k - 1].data.data(), 512);
            ofsck::Image im(d);
            ++points;
            for (const auto& [p, body] : want) {
                u64 ino = im.lookup(p);
                std::string got;
                if (ino == 0 || !im.read_file(ino, &got)) continue;
                for (u64 at = 0; at < got.size(); at += 512) {
                    std::string blk = got.substr(at, 512);
                    if (blk == std::string(blk.size(), '\0') || blk == body.substr(at, blk.size())) continue;
                    ++stale;
                    ADD_FAILURE() << p << " block " << at / 512 << " at record " << k << (lose ? " (lost)" : "");
                    break;
                }
            }
            if (stale > 3) return;
        }
    }
    EXPECT_GT(points, 200u);
}

}  // namespace
