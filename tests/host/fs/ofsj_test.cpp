// The block journal: slots, commit records, replay, and what happens when
// the journal area or a home block cannot be written.
#include <algorithm>
#include <string>
#include <vector>

#include "kernel/fs/ofsj.hpp"
#include "tests/host/fake/ata_fake.hpp"
#include "tests/host/fs/ofs_world.hpp"

namespace {

using ofs_world::a;
using ofs_world::Disk;
using ofs_world::pattern;

// The image is 4000 sectors, so the blocks from 3000 up that the tests write directly lie well
// inside it and past the journal area.
constexpr u64 BLOCKS = 4000;
constexpr u64 COMMIT_MAGIC = ofsj::COMM_MAGIC;

// Each test starts on a freshly formatted version 3 image with the journal format mode set. It
// checks that the journal begins at block 66 and is switched on before anything else is written.
class Journal : public Disk {
   protected:
    u64 j = 0;
    void SetUp() override {
        Disk::SetUp();
        fresh(3, BLOCKS, true);
        j = fs::journal_start(kd);
        ASSERT_EQ(j, 66u);
        ASSERT_TRUE(fs::journal_on(kd));
    }
    // Reads the i-th 8-byte word of a sector straight from the RAM image, i running 0 to 63 for
    // one 512-byte block. This only sees the live disk while img is it, not between to_ata and
    // from_ata.
    u64 word(u64 block, u64 i) { return *reinterpret_cast<u64*>(img.data() + block * 512 + i * 8); }
    void fill(u8* b, u8 v) { std::memset(b, v, 512); }
    // Moves the image to the fake ATA drive so writes can fail.
    fake::AtaDrive& to_ata() {
        // The drive gets a copy of img, and img is stale from here until from_ata copies the
        // drive's contents back. Words and checks on img must wait for that.
        fake::ata_disk(0, img.size() / 512);
        fake::ata().drive[0].disk = img;
        blk::use_ata(kd, img.size() / 512);
        return fake::ata().drive[0];
    }
    void from_ata() { img = fake::ata().drive[0].disk; }
};

// The guard stays open for the whole test, so nothing commits. The second write to block 3000
// reuses slot 0 and counts as a rewrite, home still reads 0, and a read returns the slot's newer
// contents.
TEST_F(Journal, OneSlotPerBlockAndReadsComeFromTheSlot) {
    u8 b[512];
    fs::Guard g(kd);
    u64 before = ofsj::counter(kd, ofsj::g::rewrites);
    fill(b, 1);
    ASSERT_TRUE(ofsj::write(kd, 3000, a(b)));
    fill(b, 2);
    ASSERT_TRUE(ofsj::write(kd, 3000, a(b)));
    EXPECT_EQ(ofsj::slots(kd), 1u);
    EXPECT_EQ(ofsj::counter(kd, ofsj::g::rewrites), before + 1);
    EXPECT_EQ(img[3000 * 512], 0);
    u8 r[512];
    ASSERT_TRUE(ofsj::read(kd, 3000, a(r)));
    EXPECT_EQ(r[0], 2);
    EXPECT_EQ(ofsj::find(kd, 3000), 0u);
    EXPECT_EQ(ofsj::find(kd, 3001), ~0ull);
}

// Sixty-five blocks spill one past the first list block. The head holds the count 65 in word 2,
// block j+1 lists 3000 through 3063 in its 64 words, and j+2 starts with 3064 followed by zeros.
TEST_F(Journal, CommitWritesListsHeadAndCommitThenCopiesHome) {
    u8 b[512];
    {
        fs::Guard g(kd);
        for (u64 i = 0; i < 65; ++i) {
            fill(b, static_cast<u8>(i + 1));
            ASSERT_TRUE(ofsj::write(kd, 3000 + i, a(b)));
        }
    }
    for (u64 i = 0; i < 65; ++i) EXPECT_EQ(img[(3000 + i) * 512 + 7], i + 1);
    EXPECT_EQ(word(j, 0), ofsj::HEAD_MAGIC);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&img[j * 512]), 8), "OFSJHEAD");
    EXPECT_EQ(word(j, 2), 65u);
    EXPECT_EQ(word(j + 1, 63), 3063u);
    EXPECT_EQ(word(j + 2, 0), 3064u);
    for (u64 i = 1; i < 64; ++i) EXPECT_EQ(word(j + 2, i), 0u);
    // The commit block is erased once everything is home.
    EXPECT_EQ(word(j + 521, 0), 0u);
    // An empty guard must commit nothing: the image stays byte for byte the same and the commit
    // counter does not move.
    u64 commits = ofsj::counter(kd, ofsj::g::commits);
    std::vector<u8> before = img;
    { fs::Guard g(kd); }
    EXPECT_EQ(img, before);
    EXPECT_EQ(ofsj::counter(kd, ofsj::g::commits), commits);
    expect_clean();
}

// 512 distinct blocks fill every slot. In the second section the 513th new block is refused, yet a
// rewrite of a held block is still accepted, and the refusal poisons the section so its end drops
// it instead of committing.
TEST_F(Journal, FiveHundredTwelveBlocksCommitAndTheNextOneFails) {
    u8 b[512];
    fill(b, 7);
    {
        fs::Guard g(kd);
        for (u64 i = 0; i < 512; ++i) ASSERT_TRUE(ofsj::write(kd, 3000 + i, a(b)));
        EXPECT_EQ(ofsj::room(kd), 0u);
    }
    EXPECT_EQ(img[3511 * 512], 7);
    fill(b, 9);
    {
        fs::Guard g(kd);
        for (u64 i = 0; i < 512; ++i) ASSERT_TRUE(ofsj::write(kd, 3000 + i, a(b)));
        EXPECT_FALSE(ofsj::write(kd, 3600, a(b)));
        EXPECT_TRUE(ofsj::write(kd, 3000, a(b)));
        EXPECT_TRUE(ofsj::poisoned(kd));
    }
    // Dropped whole: nothing reached home.
    EXPECT_EQ(img[3000 * 512], 7);
    EXPECT_EQ(img[3600 * 512], 0);
}

TEST_F(Journal, ALongWriteCommitsInChunksAtAnyDepth) {
    u64 ino = mk("/big");
    // 600 KiB is 1200 blocks, more than the 512 slots. The write must therefore commit at least
    // two chunks of its own even under the outer guard.
    std::string s = pattern(600 * 1024);
    u64 chunks = ofsj::counter(kd, ofsj::g::chunks);
    {
        // Inside a larger section the write still lands whole.
        fs::Guard g(kd);
        ASSERT_EQ(put(ino, 0, s), s.size());
    }
    EXPECT_GE(ofsj::counter(kd, ofsj::g::chunks), chunks + 2);
    EXPECT_EQ(get(ino), s);
    reboot();
    ASSERT_TRUE(fs::mount(kd));
    EXPECT_EQ(get("/big"), s);
    expect_clean();
}

TEST_F(Journal, ACrashAfterTheCommitBlockIsReplayedOnce) {
    fake::AtaDrive& d = to_ata();
    u64 ino = mk("/f");
    ASSERT_NE(ino, 0u);
    // The file's first data block cannot be written home: the commit stops
    // after its commit block, and the file system refuses changes.
    u64 data_block = fs::data_start(kd) + 2;
    d.bad.insert(data_block);
    // The write still reports 7 bytes, but the file system then turns read-only. Creating,
    // writing, renaming and unlinking are refused, while reads still see the new text.
    EXPECT_EQ(put(ino, 0, "journal"), 7u);
    EXPECT_TRUE(fs::read_only(kd));
    EXPECT_EQ(get(ino), "journal");
    EXPECT_EQ(mk("/g"), 0u);
    EXPECT_EQ(put(ino, 0, "x"), 0u);
    EXPECT_EQ(fs::rename_path(kd, "/f", "/g"), fs::E_ROFS);
    EXPECT_FALSE(fs::unlink_path(kd, "/f"));
    from_ata();
    // The commit block at j+521 still carries the commit magic. With 512 slots listed 64 per
    // block, the lists take j+1 to j+8, the payload j+9 to j+520, and the commit block follows,
    // 522 blocks in all.
    EXPECT_EQ(word(j + 521, 0), COMMIT_MAGIC);
    EXPECT_TRUE(check().pending_journal);

    // Mounting replays the transaction, logs it on the serial line and erases the commit block.
    reboot();
    ASSERT_TRUE(fs::mount(kd));
    EXPECT_NE(serial_out().find("ofsj: nachgetragen="), std::string::npos);
    EXPECT_EQ(get("/f"), "journal");
    EXPECT_EQ(word(j + 521, 0), 0u);
    EXPECT_EQ(ofsj::counter(kd, ofsj::g::replays), 1u);
    expect_clean();
    // A second reboot finds nothing to replay. No journal line appears, and the replay counter,
    // reset with the kernel state, stays 0.
    reboot();
    ASSERT_TRUE(fs::mount(kd));
    EXPECT_EQ(serial_out().find("ofsj"), std::string::npos);
    EXPECT_EQ(ofsj::counter(kd, ofsj::g::replays), 0u);
}

TEST_F(Journal, ABadChecksumDiscardsTheTransaction) {
    fake::AtaDrive& d = to_ata();
    u64 ino = mk("/f");
    d.bad.insert(fs::data_start(kd) + 2);
    EXPECT_EQ(put(ino, 0, "journal"), 7u);
    from_ata();
    std::vector<u8> home(img.begin(), img.begin() + (j * 512));
    // One payload byte changed on disk.
    img[(j + 9) * 512 + 100] ^= 1;
    reboot();
    ASSERT_TRUE(fs::mount(kd));
    EXPECT_EQ(serial_out().find("ofsj"), std::string::npos);
    EXPECT_EQ(word(j + 521, 0), 0u);
    // Everything below the journal area matches the disk before the reboot, so none of the
    // transaction's blocks went home. The commit block was cleared all the same.
    EXPECT_TRUE(std::equal(home.begin(), home.end(), img.begin()));
}

TEST_F(Journal, NothingToReplayWithAZeroCommitBlock) {
    std::vector<u8> before = img;
    // A zero commit block means nothing to replay. A start of 0, and a length of 521 (one short of
    // the 522 the layout needs), also return 0.
    EXPECT_EQ(ofsj::replay(kd, j, 522), 0u);
    EXPECT_EQ(img, before);
    EXPECT_EQ(ofsj::replay(kd, 0, 522), 0u);
    EXPECT_EQ(ofsj::replay(kd, j, 521), 0u);
}

TEST_F(Journal, NojournalStillReplaysButThenWritesHome) {
    fake::AtaDrive& d = to_ata();
    u64 ino = mk("/f");
    d.bad.insert(fs::data_start(kd) + 2);
    EXPECT_EQ(put(ino, 0, "journal"), 7u);
    from_ata();
    reboot();
    // The nojournal mode is added after the reboot. Mount still replays the pending transaction,
    // but afterwards the journal is off and creating a file makes no journal write.
    mode(mode::nojournal);
    ASSERT_TRUE(fs::mount(kd));
    EXPECT_NE(serial_out().find("ofsj: nachgetragen="), std::string::npos);
    EXPECT_FALSE(fs::journal_on(kd));
    u64 writes = ofsj::counter(kd, ofsj::g::writes);
    EXPECT_NE(mk("/g"), 0u);
    EXPECT_EQ(ofsj::counter(kd, ofsj::g::writes), writes);
    expect_clean();
}

TEST_F(Journal, AFailedPayloadWriteFailsTheWriteAndDropsTheTransaction) {
    u64 ino = mk("/f");
    ASSERT_EQ(put(ino, 0, "old"), 3u);
    fake::AtaDrive& d = to_ata();
    // Blocks j+9 through j+520 are the whole payload area, so every slot write of the commit
    // fails.
    for (u64 s = 0; s < 512; ++s) d.bad.insert(j + 9 + s);
    std::vector<u8> before = d.disk;
    // The failed write returns 0 and leaves the disk untouched. Once the drive works again the old
    // text is still there and the same write succeeds.
    EXPECT_EQ(put(ino, 0, "new"), 0u);
    EXPECT_EQ(mk("/g"), 0u);
    EXPECT_EQ(d.disk, before);
    d.bad.clear();
    EXPECT_EQ(get(ino), "old");
    EXPECT_EQ(put(ino, 0, "new"), 3u);
    EXPECT_EQ(get(ino), "new");
    from_ata();
    expect_clean();
}

// A directory create outside any section is one commit. Writing a new path is two: one to create
// the file and one to write it.
TEST_F(Journal, EveryOperationIsOneTransaction) {
    u64 commits = ofsj::counter(kd, ofsj::g::commits);
    mk("/d", fs::T_DIR);
    EXPECT_EQ(ofsj::counter(kd, ofsj::g::commits), commits + 1);
    put("/d/f", pattern(3000));
    EXPECT_EQ(ofsj::counter(kd, ofsj::g::commits), commits + 3);  // create, write
    fs::rename_path(kd, "/d/f", "/g");
    EXPECT_EQ(ofsj::counter(kd, ofsj::g::commits), commits + 4);
}

// Which slot holds a block, asked after every step of a run through the
// journal's states (new blocks, rewrites, nested sections, chunks, commits,
// drops, an overflow), answers as a scan of the slots in order does: the
// model keeps the blocks in the order they took their slots.
TEST_F(Journal, FindAnswersAsAScanOfTheSlotsInEveryState) {
    struct Step {
        const char* op;  // "w" writes blocks first..first+n-1, "begin", "commit", "abort", "chunk"
        u64 first, n;
    };
    const std::vector<Step> steps = {
        {"begin", 0, 0},  {"w", 3000, 1},  {"w", 3000, 1},  {"w", 1700, 40},   {"w", 3100, 3},
        {"begin", 0, 0},  {"w", 1705, 10}, {"w", 3900, 1},  {"commit", 0, 0}, {"chunk", 0, 0},
        {"w", 3200, 64},  {"w", 3001, 1},  {"commit", 0, 0}, {"begin", 0, 0}, {"w", 3300, 200},
        {"abort", 0, 0},  {"begin", 0, 0}, {"w", 3000, 512}, {"w", 3512, 1},  {"w", 3000, 1},
        {"abort", 0, 0},  {"begin", 0, 0}, {"w", 2000, 5},  {"w", 1000, 300}, {"commit", 0, 0},
    };
    std::vector<u64> slots;  // block of each slot, in slot order
    u64 depth = 0;
    u8 b[512];
    fill(b, 3);
    for (u64 i = 0; i < steps.size(); ++i) {
        const Step& st = steps[i];
        std::string op = st.op;
        if (op == "begin") {
            // Only the outermost begin starts a fresh transaction, and a nested begin keeps the
            // slots already taken. Only the commit or abort that brings depth back to 0 ends it.
            if (depth++ == 0) slots.clear();
            ofsj::begin(kd);
        } else if (op == "commit") {
            EXPECT_TRUE(ofsj::commit(kd)) << i;
            if (--depth == 0) slots.clear();
        } else if (op == "abort") {
            ofsj::abort(kd);
            if (--depth == 0) slots.clear();
        } else if (op == "chunk") {
            // A chunk commits what is held and empties the slots at any depth, without ending the
            // section.
            EXPECT_TRUE(ofsj::chunk(kd)) << i;
            slots.clear();
        } else {
            for (u64 k = st.first; k < st.first + st.n; ++k) {
                bool held = std::find(slots.begin(), slots.end(), k) != slots.end();
                bool room = slots.size() < ofsj::SLOTS;
                // A write succeeds when the block already has a slot or a slot is free. After
                // {"w", 3000, 512} fills all 512, the write of 3512 fails while the rewrite of
                // 3000 still succeeds.
                EXPECT_EQ(ofsj::write(kd, k, a(b)), held || room) << i << " " << k;
                if (!held && room) slots.push_back(k);
            }
        }
        ASSERT_EQ(ofsj::slots(kd), slots.size()) << i;
        // Every block the steps use, and some no step does.
        for (u64 k = 0; k < 4000; k += (k >= 990 && k < 3950) ? 1 : 7) {
            auto at = std::find(slots.begin(), slots.end(), k);
            u64 want = at == slots.end() ? ~0ull : static_cast<u64>(at - slots.begin());
            ASSERT_EQ(ofsj::find(kd, k), want) << "step " << i << " block " << k;
        }
    }
    EXPECT_EQ(depth, 0u);
}

}  // namespace
