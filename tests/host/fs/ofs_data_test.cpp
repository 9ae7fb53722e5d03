// Allocation, block mapping at every indirect boundary, read, write and
// truncate.
#include <algorithm>

#include "tests/host/fake/ata_fake.hpp"
#include "tests/host/fs/ofs_world.hpp"

namespace {

using ofs_world::a;
using ofs_world::Disk;
using ofs_world::pattern;

class Data : public Disk {
   protected:
    // A version 1 volume: a version 2 format relabelled, as only old disks hold it.
    void fresh_v1(u64 blocks) {
        fresh(2, blocks);
        set_sbw(fs::sb::version, 1);
        reboot();
        ASSERT_TRUE(fs::mount(kd));
        ASSERT_EQ(fs::directs(kd), 11u);
    }
    // The volume moved to the fake ATA master (no block cache) and mounted
    // there; drive() is its medium.
    void on_drive() {
        u64 blocks = img.size() / 512;
        fake::ata_reset();
        fake::ata_disk(0, blocks);
        fake::ata().drive[0].disk = img;
        blk::use_ata(kd, blocks);
        ASSERT_TRUE(fs::mount(kd));
    }
    std::vector<u8>& drive() { return fake::ata().drive[0].disk; }
};

TEST_F(Data, AllocationIsNextFitFromTheHint) {
    fresh(2, 2048);
    EXPECT_EQ(fs::block_alloc(kd), 35u);
    EXPECT_EQ(fs::block_alloc(kd), 36u);
    for (u64 b = 37; b <= 50; ++b) ASSERT_EQ(fs::block_alloc(kd), b);
    fs::block_free(kd, 40);
    EXPECT_EQ(fs::block_alloc(kd), 40u);
    EXPECT_EQ(fs::block_alloc(kd), 51u);
    // Outside the allocatable range frees are ignored.
    u64 before = fs::free_blocks(kd);
    fs::block_free(kd, 5);
    fs::block_free(kd, 2048);
    fs::block_free(kd, ~0ull);
    EXPECT_EQ(fs::free_blocks(kd), before);
}

TEST_F(Data, AllocationWrapsToTheLowestFreeBlock) {
    fresh(2, 42);
    for (u64 b = 35; b < 42; ++b) ASSERT_EQ(fs::block_alloc(kd), b);
    EXPECT_EQ(fs::block_alloc(kd), 0u);
    fs::block_free(kd, 38);
    fs::block_free(kd, 36);
    EXPECT_EQ(fs::block_alloc(kd), 36u);
    EXPECT_EQ(fs::block_alloc(kd), 38u);
    EXPECT_EQ(fs::block_alloc(kd), 0u);
}

struct Edge {
    u64 version;
    u64 k;        // logical block
    u64 new_blocks;  // blocks a write of that block alone allocates in a fresh file
};

TEST_F(Data, MappingAllocatesEveryLevelAtItsBoundary) {
    const Edge cases[] = {
        {2, 0, 1},    {2, 7, 1},    {2, 8, 2},    {2, 71, 2},   {2, 72, 3},
        {2, 4167, 3}, {2, 4168, 0}, {3, 4167, 3}, {3, 4168, 4}, {3, 266311, 4},
        {3, 266312, 0},
        {1, 10, 1},   {1, 11, 2},   {1, 74, 2},   {1, 75, 3},   {1, 4170, 3}, {1, 4171, 0},
    };
    for (const Edge& c : cases) {
        SCOPED_TRACE(testing::Message() << "v" << c.version << " k=" << c.k);
        reboot();
        if (c.version == 1) fresh_v1(c.version == 3 ? 140000 : 4096);
        else fresh(c.version, c.version == 3 ? 20000 : 4096);
        u64 ino = mk("/f");
        ASSERT_NE(ino, 0u);
        u64 before = fs::free_blocks(kd);
        // A read maps nothing and allocates nothing.
        EXPECT_EQ(fs::file_block(kd, ino, c.k, false), 0u);
        EXPECT_EQ(fs::free_blocks(kd), before);
        u64 b = fs::file_block(kd, ino, c.k, true);
        EXPECT_EQ(b != 0, c.new_blocks != 0);
        EXPECT_EQ(before - fs::free_blocks(kd), c.new_blocks);
        if (b != 0) EXPECT_EQ(fs::file_block(kd, ino, c.k, false), b);
    }
}

TEST_F(Data, WritesAcrossEveryBoundaryReadBackAndCheckClean) {
    for (u64 v : {2u, 3u}) {
        SCOPED_TRACE(v);
        reboot();
        fresh(v, 6000);
        u64 ino = mk("/big");
        std::string data = pattern(80 * 512 + 100);
        // Direct, single and double indirect blocks in one write.
        ASSERT_EQ(put(ino, 0, data), data.size());
        EXPECT_EQ(fs::inode_size(kd, ino), data.size());
        EXPECT_EQ(get(ino), data);
        expect_clean();
        reboot();
        ASSERT_TRUE(fs::mount(kd));
        EXPECT_EQ(get(fs::path(kd, "/big")), data);
    }
}

TEST_F(Data, TripleIndirectFileRoundTrips) {
    fresh(3, 6000);
    u64 ino = mk("/t");
    u64 off = (8 + 64 + 4096) * 512 - 300;  // the last double block and the first triple one
    std::string s = pattern(900, 3);
    ASSERT_EQ(put(ino, off, s), s.size());
    EXPECT_EQ(fs::inode_size(kd, ino), off + s.size());
    EXPECT_EQ(get(ino, off, s.size()), s);
    EXPECT_EQ(get(ino, 1000, 600), std::string(600, '\0'));
    expect_clean();
    EXPECT_EQ(check().blocks_used, 2u + 8);
    u64 before = fs::free_blocks(kd);
    fs::file_truncate(kd, ino);
    EXPECT_EQ(fs::inode_size(kd, ino), 0u);
    // Three data blocks, the double's two pointer blocks, the triple's three.
    EXPECT_EQ(fs::free_blocks(kd) - before, 8u);
    expect_clean();
}

TEST_F(Data, ReadsStopAtTheSizeAndHolesReadAsZeros) {
    fresh(2, 2048);
    u64 ino = mk("/f");
    ASSERT_EQ(put(ino, 0, pattern(600)), 600u);
    char buf[1000];
    EXPECT_EQ(fs::read_at(kd, ino, 100, a(buf), 1000), 500u);
    EXPECT_EQ(fs::read_at(kd, ino, 600, a(buf), 10), 0u);
    EXPECT_EQ(fs::read_at(kd, ino, 601, a(buf), 10), 0u);
    EXPECT_EQ(fs::read_at(kd, 0, 0, a(buf), 10), 0u);
    EXPECT_EQ(fs::read_at(kd, 129, 0, a(buf), 10), 0u);

    u64 h = mk("/hole");
    u64 before = fs::free_blocks(kd);
    ASSERT_EQ(put(h, 5000, "0123456789"), 10u);
    EXPECT_EQ(fs::inode_size(kd, h), 5010u);
    // The data block and the single indirect block holding its pointer.
    EXPECT_EQ(before - fs::free_blocks(kd), 2u);
    for (u64 k = 0; k < 9; ++k) EXPECT_EQ(fs::file_block(kd, h, k, false), 0u);
    EXPECT_EQ(get(h, 0, 5000), std::string(5000, '\0'));
    // Writing inside never lowers the size; a write of nothing changes nothing.
    ASSERT_EQ(put(h, 0, "ab"), 2u);
    EXPECT_EQ(fs::inode_size(kd, h), 5010u);
    EXPECT_EQ(put(h, 9000, ""), 0u);
    EXPECT_EQ(fs::inode_size(kd, h), 5010u);
    expect_clean();
}

TEST_F(Data, AWritePastTheLargestFileStopsThere) {
    fresh(2, 4096 + 100);
    u64 ino = mk("/max");
    u64 max = fs::max_file(kd);
    EXPECT_EQ(max, 2134016u);
    std::string s = pattern(3000);
    EXPECT_EQ(put(ino, max - 1000, s), 1000u);
    EXPECT_EQ(fs::inode_size(kd, ino), max);
    expect_clean();
}

TEST_F(Data, AFullDiskGivesAShortWriteWithTheSizeOfWhatWasWritten) {
    fresh(2, 60);
    u64 ino = mk("/full");
    std::string s = pattern(40 * 512);
    u64 w = put(ino, 0, s);
    EXPECT_LT(w, s.size());
    EXPECT_GT(w, 0u);
    EXPECT_EQ(w % 512, 0u);
    EXPECT_EQ(fs::inode_size(kd, ino), w);
    EXPECT_EQ(fs::free_blocks(kd), 0u);
    EXPECT_EQ(get(ino), s.substr(0, w));
    expect_clean();
    ASSERT_TRUE(fs::unlink_path(kd, "/full"));
    EXPECT_EQ(fs::free_blocks(kd), 60u - 34 - 1);
    expect_clean();
}

TEST_F(Data, AWriteThatFailsHalfWayKeepsTheSizeOfWhatItWrote) {
    fresh(2, 2048);
    u64 ino = mk("/f");
    fake::ata_disk(0, 2048);
    fake::ata().drive[0].disk = img;
    blk::use_ata(kd, 2048);
    // The fourth block the write needs cannot be read or written.
    fake::ata().drive[0].bad.insert(fs::hint(kd) + 4);
    std::string s = pattern(6 * 512);
    EXPECT_EQ(put(ino, 0, s), 3u * 512);
    EXPECT_EQ(fs::inode_size(kd, ino), 3u * 512);
    EXPECT_EQ(get(ino), s.substr(0, 3 * 512));
    // The block that could not be written is named by nothing: a later
    // write that grows the file into it cannot show what it held before.
    EXPECT_EQ(fs::file_block(kd, ino, 3, false), 0u);
    // An indirect block that cannot be written is never handed out linked.
    u64 g = mk("/g");
    fake::ata().drive[0].bad.insert(fs::hint(kd) + 9);
    EXPECT_EQ(put(g, 0, pattern(20 * 512)), 8u * 512);
    EXPECT_EQ(fs::inode_size(kd, g), 8u * 512);
    EXPECT_EQ(fs::file_block(kd, g, 8, false), 0u);
}

// A write of many whole blocks takes the blocks a write of one block at a
// time takes, in the same places of the file, whatever the free space looks
// like: holes between files, a run across two bitmap blocks, free blocks
// below the hint (left by a dropped transaction) that the search wraps
// around to, a write the journal cuts into chunks.
TEST_F(Data, AWholeWriteTakesTheBlocksABlockAtATimeWriteTakes) {
    struct Case {
        const char* name;
        u64 version, blocks;
        bool journal;
        u64 before;  // blocks of a file written first, one block at a time
        u64 file;    // blocks of the file compared; 0: all the free ones hold but two
        bool drop;   // a transaction of 50 new blocks dropped first
    } cases[] = {
        {"holes", 2, 3000, false, 0, 300, false},
        {"holes, journal", 3, 3000, true, 0, 700, false},
        {"two bitmap blocks", 3, 9000, false, 4000, 300, false},
        {"below the hint", 3, 2000, true, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<u64> maps[2];
        u64 hints[2] = {}, frees[2] = {};
        for (int whole = 0; whole < 2; ++whole) {
            reboot();
            fresh(c.version, c.blocks, c.journal);
            on_drive();
            // Small files, every other one removed again.
            for (int i = 0; i < 12; ++i) put(("/s" + std::to_string(i)).c_str(), pattern(512 * (i % 5 + 1), i));
            for (int i = 0; i < 12; i += 2) ASSERT_TRUE(fs::unlink_path(kd, ("/s" + std::to_string(i)).c_str()));
            if (c.before != 0) {
                u64 b = mk("/before");
                for (u64 k = 0; k < c.before; ++k) ASSERT_EQ(put(b, k * 512, pattern(512, k)), 512u);
            }
            if (c.drop) {
                // A journal block that cannot be written drops the write's
                // transaction: its blocks are free again, below the hint.
                u64 d = mk("/dropped");
                u64 hint = fs::hint(kd);
                fake::ata().drive[0].bad.insert(fs::journal_start(kd) + 9 + 10);
                put(d, 0, pattern(50 * 512));
                fake::ata().drive[0].bad.clear();
                ASSERT_GT(fs::hint(kd), hint + 10);
                ASSERT_EQ(fs::inode_size(kd, d), 0u);
            }
            // All but two free blocks: data, two indirect roots and the
            // double's second-level blocks.
            u64 n = c.file, free = fs::free_blocks(kd);
            if (n == 0)
                for (n = free; n + 2 + (n - 72 + 63) / 64 > free - 2;) --n;
            u64 ino = mk("/f");
            ASSERT_NE(ino, 0u);
            std::string body = pattern(n * 512, 9);
            if (whole == 1) {
                ASSERT_EQ(put(ino, 0, body), body.size());
            } else {
                // Each block in two writes: no write covers a whole block.
                for (u64 k = 0; k < n; ++k) {
                    ASSERT_EQ(put(ino, k * 512, body.substr(k * 512, 100)), 100u);
                    ASSERT_EQ(put(ino, k * 512 + 100, body.substr(k * 512 + 100, 412)), 412u);
                }
            }
            for (u64 k = 0; k < n; ++k) maps[whole].push_back(fs::file_block(kd, ino, k, false));
            hints[whole] = fs::hint(kd);
            frees[whole] = fs::free_blocks(kd);
            EXPECT_EQ(get(ino), body);
            img = drive();
            expect_clean();
        }
        EXPECT_EQ(maps[1], maps[0]);
        EXPECT_EQ(hints[1], hints[0]);
        EXPECT_EQ(frees[1], frees[0]);
        // The search went around: the file holds blocks below where it began.
        if (c.drop) EXPECT_LT(*std::min_element(maps[1].begin(), maps[1].end()), maps[1][0]);
    }
}

// A write of whole new blocks writes each of them once, and the bitmap and
// pointer blocks once per run of them, not once per block: counted as the
// drive's write commands without the journal (no block cache) and as the
// journal's block writes with it.
TEST_F(Data, AWholeWriteWritesEachNewBlockOnce) {
    for (bool journal : {false, true}) {
        SCOPED_TRACE(journal);
        reboot();
        fresh(3, 4096, journal);
        mk("/f");
        on_drive();
        u64 ino = fs::path(kd, "/f");
        fake::ata().commands.clear();
        u64 journaled = ofsj::counter(kd, ofsj::g::writes);
        // 128 blocks: the direct ones, the single indirect ones, the first
        // double indirect ones.
        std::string body = pattern(64 * 1024, 3);
        ASSERT_EQ(put(ino, 0, body), body.size());
        u64 drive_writes = 0;
        for (const fake::AtaCommand& c : fake::ata().commands)
            if (c.cmd == 0x30 || c.cmd == 0xCA) ++drive_writes;
        u64 writes = journal ? ofsj::counter(kd, ofsj::g::writes) - journaled : drive_writes;
        EXPECT_GE(writes, 128u);
        EXPECT_LE(writes, 128u + 24);
        EXPECT_EQ(get(ino), body);
        img = drive();
        expect_clean();
    }
}

TEST_F(Data, TruncateFreesEveryBlockOfADoubleIndirectFile) {
    fresh(2, 4096);
    u64 before = fs::free_blocks(kd);
    u64 ino = mk("/d");
    ASSERT_EQ(put(ino, 0, pattern(200 * 512)), 200u * 512);
    // 200 data blocks, one single, one double and two second-level blocks.
    EXPECT_EQ(before - fs::free_blocks(kd), 204u);
    fs::file_truncate(kd, ino);
    EXPECT_EQ(fs::free_blocks(kd), before);
    EXPECT_EQ(fs::inode_size(kd, ino), 0u);
    EXPECT_EQ(fs::inode_type(kd, ino), fs::T_FILE);
    expect_clean();
}

// Freeing a file's blocks rewrites each bitmap block once per pointer block,
// not once per data block: on a journaled volume a truncate of a file with
// thousands of blocks stays a small transaction, of whole bitmap blocks.
TEST_F(Data, TruncateWritesEachBitmapBlockOncePerPointerBlock) {
    for (u64 version : {2, 3}) {
        reboot();
        fresh(version, 12000, version == 3);
        u64 before = fs::free_blocks(kd);
        u64 ino = mk("/big");
        std::string body = pattern(3000 * 512, 4);
        ASSERT_EQ(put(ino, 0, body), body.size());
        u64 writes = ofsj::counter(kd, ofsj::g::writes), commits = ofsj::counter(kd, ofsj::g::commits);
        ASSERT_TRUE(fs::unlink_path(kd, "/big"));
        EXPECT_EQ(fs::free_blocks(kd), before) << version;
        if (version == 3) {
            EXPECT_EQ(ofsj::counter(kd, ofsj::g::commits), commits + 1);
            // 3000 data blocks under 47 pointer blocks, in three bitmap blocks.
            EXPECT_LT(ofsj::counter(kd, ofsj::g::writes) - writes, 200u);
        }
        expect_clean();
    }
}

TEST_F(Data, ShrinkingGivesBlocksBackAndGrowingAgainReadsZeros) {
    fresh(2, 4096);
    u64 before = fs::free_blocks(kd);
    u64 ino = mk("/s");
    std::string data = pattern(200 * 512);
    ASSERT_EQ(put(ino, 0, data), 200u * 512);
    const struct {
        u64 size, taken;  // blocks in use after the cut: data, then the pointer blocks that stay
    } cases[] = {
        {150 * 512 + 7, 151 + 4},  // inside the double indirect range
        {40 * 512, 40 + 1},        // inside the single indirect range
        {700, 2},                  // inside a direct block: its tail becomes zero
        {0, 0},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(fs::shrink_to(kd, ino, c.size)) << c.size;
        EXPECT_EQ(fs::inode_size(kd, ino), c.size);
        EXPECT_EQ(before - fs::free_blocks(kd), c.taken) << c.size;
        EXPECT_EQ(get(ino), data.substr(0, c.size));
        expect_clean();
        // Growing again: a hole after the cut, whatever was there before.
        ASSERT_TRUE(fs::shrink_to(kd, ino, c.size + 3000));
        EXPECT_EQ(get(ino, c.size, 3000), std::string(3000, '\0')) << c.size;
        ASSERT_TRUE(fs::shrink_to(kd, ino, c.size));
        data = data.substr(0, c.size);
    }
    fs::file_truncate(kd, ino);
    EXPECT_EQ(fs::free_blocks(kd), before);
    expect_clean();
}

TEST_F(Data, ADamagedPointerIsNeverFollowed) {
    fresh(2, 2048);
    u64 ino = mk("/f");
    ASSERT_EQ(put(ino, 0, pattern(512)), 512u);
    // Point the first block at the superblock: reads see a hole, writes stop.
    ASSERT_TRUE(fs::inode_set(kd, ino, fs::f::direct, 0));
    ASSERT_TRUE(fs::inode_set(kd, ino, fs::f::direct, 0));
    ASSERT_TRUE(fs::inode_set(kd, ino, fs::f::single, 1));
    std::vector<u8> sb(img.begin(), img.begin() + 1024);
    EXPECT_EQ(put(ino, 8 * 512, "xyz"), 0u);
    EXPECT_EQ(get(ino, 0, 10), std::string(10, '\0'));
    fs::file_truncate(kd, ino);
    EXPECT_TRUE(std::equal(sb.begin(), sb.end(), img.begin()));
}

TEST_F(Data, InodeMetadataFollowsTheVersion) {
    fresh(3, 2048);
    u64 ino = mk("/m");
    EXPECT_EQ(fs::inode_get(kd, 0, 0), 0u);
    EXPECT_EQ(fs::inode_get(kd, 129, 0), 0u);
    EXPECT_FALSE(fs::inode_set(kd, 129, 0, 1));
    ASSERT_TRUE(fs::set_mode(kd, ino, 0107777));
    EXPECT_EQ(fs::inode_mode(kd, ino), 07777u);
    ASSERT_TRUE(fs::set_owner(kd, ino, 5, 6));
    EXPECT_TRUE(fs::set_owner(kd, ino, ~0ull, ~0ull));
    EXPECT_EQ(fs::inode_uid(kd, ino), 5u);
    EXPECT_EQ(fs::inode_gid(kd, ino), 6u);
    ASSERT_TRUE(fs::set_times(kd, ino, 11, 22, 33));
    ASSERT_TRUE(fs::set_times(kd, ino, 0, 0, 44));
    EXPECT_EQ(fs::inode_ctime(kd, ino), 11u);
    EXPECT_EQ(fs::inode_mtime(kd, ino), 22u);
    EXPECT_EQ(fs::inode_atime(kd, ino), 44u);
    // Lowest free inode first, reused after a removal.
    EXPECT_EQ(ino, 2u);
    EXPECT_EQ(mk("/n"), 3u);
    ASSERT_TRUE(fs::unlink_path(kd, "/m"));
    EXPECT_EQ(mk("/o"), 2u);
    EXPECT_EQ(fs::used_inodes(kd), 3u);

    reboot();
    fresh(2, 2048);
    ino = mk("/m");
    EXPECT_EQ(fs::inode_ctime(kd, ino), 0u);
    EXPECT_FALSE(fs::set_times(kd, ino, 1, 2, 3));
    EXPECT_EQ(fs::inode_mode(kd, 1), 0755u);
}

// The record a stat takes in one read says what each field's own reader
// says, on every version (times only on 3, mode and owner from 2 on).
TEST_F(Data, OneReadOfAnInodeAgreesWithEachFieldsReader) {
    for (u64 v : {1, 2, 3}) {
        reboot();
        if (v == 1) fresh_v1(2048);
        else fresh(v, 2048);
        u64 ino = mk("/m");
        ASSERT_NE(ino, 0u);
        ASSERT_EQ(put(ino, 0, pattern(1000)), 1000u);
        if (v >= 2) ASSERT_TRUE(fs::set_meta(kd, ino, 0640, 7, 8));
        if (v >= 3) ASSERT_TRUE(fs::set_times(kd, ino, 11, 22, 33));
        for (u64 n : {fs::root(kd), ino}) {
            fs::Attrs at;
            ASSERT_TRUE(fs::inode_attrs(kd, n, at)) << v;
            EXPECT_EQ(at.type, fs::inode_type(kd, n)) << v;
            EXPECT_EQ(at.size, fs::inode_size(kd, n)) << v;
            EXPECT_EQ(at.links, fs::inode_links(kd, n)) << v;
            EXPECT_EQ(at.mode, fs::inode_mode(kd, n)) << v;
            EXPECT_EQ(at.uid, fs::inode_uid(kd, n)) << v;
            EXPECT_EQ(at.gid, fs::inode_gid(kd, n)) << v;
            EXPECT_EQ(at.ctime, fs::inode_ctime(kd, n)) << v;
            EXPECT_EQ(at.mtime, fs::inode_mtime(kd, n)) << v;
            EXPECT_EQ(at.atime, fs::inode_atime(kd, n)) << v;
        }
        fs::Attrs at;
        EXPECT_TRUE(fs::inode_attrs(kd, ino, at));
        EXPECT_EQ(at.size, 1000u) << v;
        EXPECT_EQ(at.mode, v >= 2 ? 0640u : 0755u) << v;
        EXPECT_EQ(at.mtime, v >= 3 ? 22u : 0u) << v;
        EXPECT_FALSE(fs::inode_attrs(kd, 0, at));
        EXPECT_FALSE(fs::inode_attrs(kd, fs::inode_count(kd) + 1, at));
        EXPECT_EQ(at.type, 0u);
    }
}

}  // namespace
