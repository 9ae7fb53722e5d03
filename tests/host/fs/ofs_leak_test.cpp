// Power cuts on a volume without the journal. Its write-backs free a block
// in two steps (the names go, then, after a flush, the bit) and take one in
// two (the bit, then the name), so a cut between them leaves blocks marked
// that nothing names: leaked space, which the checker counts apart from
// damage. The first change of a mount marks the superblock before anything
// else reaches the disk; the next mount of a marked volume rebuilds the
// bitmap from what the inodes name, in bounded steps, and gives the leaked
// blocks back without freeing one that something names.
#include <array>
#include <cstdlib>
#include <functional>
#include <map>

#include "kernel/block/bcache.hpp"
#include "kernel/fs/ofsj.hpp"
#include "tests/host/fake/ata_fake.hpp"
#include "tests/host/fs/ofs_world.hpp"

namespace {

using ofs_world::CacheFrames;
using ofs_world::Disk;
using ofs_world::Rec;
using ofs_world::Recorder;
using ofs_world::pattern;

// Every file the independent reader finds, by path, with its contents.
using Files = std::map<std::string, std::string>;
void files_in(const ofsck::Image& im, u64 dir, const std::string& at, Files* out) {
    for (const ofsck::Entry& e : im.list(dir)) {
        if (e.name == "." || e.name == "..") continue;
        std::string p = at + "/" + e.name;
        if (e.type == fs::T_DIR) {
            (*out)[p] = "dir";
            files_in(im, e.inode, p, out);
        } else {
            im.read_file(e.inode, &(*out)[p]);
        }
    }
}
Files files_of(const std::vector<u8>& img) {
    ofsck::Image im(img);
    ofsck::Geometry g;
    Files f;
    if (im.geometry(&g, nullptr)) files_in(im, g.root, "", &f);
    return f;
}

bool bit(const std::vector<u8>& img, u64 b) { return (img[512 + b / 8] >> (b % 8) & 1) != 0; }
void set_bit(std::vector<u8>& img, u64 b) {
    img[512 + b / 8] = static_cast<u8>(img[512 + b / 8] | 1u << (b % 8));
}
void clear_bit(std::vector<u8>& img, u64 b) {
    img[512 + b / 8] = static_cast<u8>(img[512 + b / 8] & ~(1u << (b % 8)));
}

class Leak : public Disk {
   protected:
    CacheFrames frames;
    // A small block cache for the ATA drive, so write-backs happen in the
    // middle of calls too.
    void cache() { frames.give(kd, 4); }
    // A fresh kernel state over img, mounted.
    bool mount_again() {
        reboot();
        return fs::mount(kd);
    }
    // Free data blocks, the last ones of the volume.
    std::vector<u64> free_tail(u64 n) {
        std::vector<u64> out;
        for (u64 b = img.size() / 512; b-- > fs::data_start(kd) && out.size() < n;)
            if (!bit(img, b)) out.push_back(b);
        return out;
    }
};

class Cut : public Leak, public ::testing::WithParamInterface<bool> {};

TEST_P(Cut, EveryPowerCutLeavesOnlyLeakedSpaceThatTheNextMountGivesBack) {
    constexpr u64 BLOCKS = 3000;
    fresh(3, BLOCKS, false);
    std::string big = pattern(150 * 512, 1), mid = pattern(40 * 512 + 9, 2), small = pattern(700, 3);
    ASSERT_EQ(put("/big", big), big.size());
    ASSERT_EQ(put("/mid", mid), mid.size());
    ASSERT_NE(mk("/d", fs::T_DIR), 0u);
    ASSERT_EQ(put("/d/s", small), small.size());
    ASSERT_EQ(put("/d/u", small), small.size());
    // Every write done: marked clean, as a rebuild leaves it, and mounted.
    set_sbw(fs::sb::state, 0);
    expect_clean();
    ASSERT_TRUE(mount_again());
    const std::vector<u8> base = img;

    fake::ata_reset();
    fake::ata_disk(0, BLOCKS);
    fake::ata().drive[0].disk = img;
    blk::use_ata(kd, BLOCKS);
    if (GetParam()) cache();
    Recorder rec;
    std::vector<Rec>& recs = rec.recs;
    // Deletes of files, new files and a directory, writes that take
    // blocks, a cut of a file that keeps its name. (Not renames and
    // directory deletes: a cut in their middle leaves a file with two names
    // and one link, or a named directory without its entries.)
    std::string fresh_bytes = pattern(90 * 512, 4);
    ASSERT_TRUE(fs::unlink_path(kd, "/big"));
    ASSERT_EQ(put("/new", fresh_bytes), fresh_bytes.size());
    ASSERT_TRUE(fs::shrink_to(kd, fs::path(kd, "/mid"), 3 * 512 + 1));
    ASSERT_TRUE(fs::unlink_path(kd, "/d/s"));
    ASSERT_NE(mk("/e", fs::T_DIR), 0u);
    ASSERT_TRUE(fs::unlink_path(kd, "/new"));
    ASSERT_EQ(put("/e/t", small), small.size());
    ASSERT_TRUE(fs::unlink_path(kd, "/d/u"));
    rec.stop();
    ASSERT_FALSE(ofsj::stuck(kd));
    img = fake::ata().drive[0].disk;
    expect_clean();
    ASSERT_GT(recs.size(), 40u);
    ASSERT_FALSE(recs[0].flush);
    EXPECT_EQ(recs[0].lba, 0u) << "the superblock's mark goes first";

    // The disk after the first k writes, in order; each mounted as after a
    // reboot.
    std::vector<u8> disk = base;
    u64 leaky = 0, points = 0;
    for (size_t k = 0; k <= recs.size(); ++k) {
        if (k > 0 && !recs[k - 1].flush)
            std::memcpy(disk.data() + recs[k - 1].lba * 512, recs[k - 1].data.data(), 512);
        if (k > 0 && recs[k - 1].flush) continue;
        ++points;
        img = disk;
        ofsck::Result r = check();
        ASSERT_FALSE(r.damaged()) << "cut after write " << k << "\n" << r.text();
        if (!r.leaked.empty()) {
            ++leaky;
            EXPECT_TRUE(r.changed) << "leaked blocks on a volume marked clean, cut after write " << k;
        }
        Files before = files_of(img);
        ASSERT_TRUE(mount_again()) << k;
        r = check();
        EXPECT_TRUE(r.clean()) << "mounted after the cut after write " << k << "\n" << r.text();
        EXPECT_EQ(sbw(fs::sb::state), 0u) << k;
        EXPECT_TRUE(files_of(img) == before) << "the mount changed a file, cut after write " << k;
        // The next mount finds nothing to do: it writes nothing.
        std::vector<u8> once = img;
        ASSERT_TRUE(mount_again());
        EXPECT_TRUE(img == once) << "a second mount wrote, cut after write " << k;
        if (HasFailure()) return;
    }
    EXPECT_GT(leaky, 3u) << "of " << points << " cut points";
}

INSTANTIATE_TEST_SUITE_P(BlockCache, Cut, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& i) {
    return i.param ? "cached" : "direct";
});

// The mark: a volume changed without the journal says so before the change
// reaches the disk; one changed only through the journal, or only read,
// stays clean, and so does its image.
TEST_F(Leak, OnlyAChangeWithoutTheJournalMarksTheVolume) {
    for (bool journal : {false, true}) {
        SCOPED_TRACE(journal);
        reboot();
        fresh(3, 2048, journal);
        ASSERT_EQ(put("/f", pattern(3000, 5)), 3000u);
        set_sbw(fs::sb::state, 0);
        ASSERT_TRUE(mount_again());
        std::vector<u8> before = img;
        EXPECT_EQ(get("/f"), pattern(3000, 5));
        EXPECT_NE(fs::path(kd, "/f"), 0u);
        EXPECT_TRUE(img == before) << "reads wrote";
        ASSERT_NE(mk("/g"), 0u);
        EXPECT_EQ(sbw(fs::sb::state), journal ? 0u : fs::CHANGED);
        expect_clean();
    }
}

// The checker: leaked space is no damage, and repair gives it back; a
// block named but not marked stays damage, and repair leaves such an image
// alone. An inode in use that no directory names is leaked on a volume
// marked changed (a cut leaves such inodes only there), damage elsewhere.
TEST_F(Leak, TheCheckerTellsLeakedSpaceFromDamage) {
    fresh(3, 2048);
    ASSERT_EQ(put("/f", pattern(5 * 512, 6)), 5 * 512u);
    const u64 used = fs::file_block(kd, fs::path(kd, "/f"), 2, false);
    ASSERT_NE(used, 0u);
    set_sbw(fs::sb::state, 0);
    const std::vector<u8> good = img;
    const std::vector<u64> spare = free_tail(3);
    ASSERT_NE(fs::dir_remove(kd, fs::root(kd), "f"), 0u);
    const std::vector<u8> unnamed = img;
    img = good;
    struct Row {
        const char* what;
        std::function<void(std::vector<u8>&)> make;
        u64 blocks, inodes;
        bool damaged;
    };
    auto state = [](std::vector<u8>& d, u64 v) { std::memcpy(d.data() + fs::sb::state, &v, 8); };
    const Row rows[] = {
        {"three free blocks marked",
         [&](std::vector<u8>& d) {
             for (u64 b : spare) set_bit(d, b);
         },
         3, 0, false},
        {"a used block unmarked", [&](std::vector<u8>& d) { clear_bit(d, used); }, 0, 0, true},
        {"both",
         [&](std::vector<u8>& d) {
             set_bit(d, spare[0]);
             clear_bit(d, used);
         },
         1, 0, true},
        {"a file without a name, marked changed",
         [&](std::vector<u8>& d) {
             d = unnamed;
             state(d, fs::CHANGED);
         },
         0, 1, false},
        {"a file without a name, marked clean",
         [&](std::vector<u8>& d) {
             d = unnamed;
             state(d, 0);
         },
         0, 0, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<u8> d = good;
        row.make(d);
        ofsck::Result r = ofsck::Image(d).check();
        EXPECT_EQ(r.leaked.size(), row.blocks) << r.text();
        EXPECT_EQ(r.leaked_inodes.size(), row.inodes) << r.text();
        EXPECT_EQ(r.damaged(), row.damaged) << r.text();
        EXPECT_FALSE(r.clean());
        if (row.blocks != 0)
            EXPECT_NE(r.text().find("leaked: " + std::to_string(row.blocks) + " blocks marked but unused"),
                      std::string::npos)
                << r.text();
        std::vector<u8> fixed = d;
        EXPECT_EQ(ofsck::repair(fixed), row.damaged ? 0u : row.blocks + row.inodes);
        if (row.damaged) {
            EXPECT_TRUE(fixed == d) << "repair changed a damaged image";
            continue;
        }
        EXPECT_TRUE(ofsck::Image(fixed).check().clean()) << ofsck::Image(fixed).check().text();
        if (row.inodes == 0) EXPECT_TRUE(fixed == good);
    }
}

// The rebuild goes in steps that read a bounded number of blocks, with the
// state lock let go between them. From its first step to its last the
// volume takes no changes but its own: every kind of change tried between
// two steps (here by a caller that cannot wait, so refused) leaves the
// volume as it was, reads go on, and the rebuild ends with the volume
// checked and the leaked blocks back, however often users try. Once it is
// over the changes go in again.
TEST_F(Leak, ARebuildTakesNoChangesUntilItEndsAndReadsLittleInEachStep) {
    constexpr u64 BLOCKS = 8192;
    fresh(3, BLOCKS);
    std::string a = pattern(3000 * 512, 7), b = pattern(600, 8);
    ASSERT_EQ(put("/a", a), a.size());
    ASSERT_EQ(put("/b", b), b.size());
    ASSERT_NE(mk("/d", fs::T_DIR), 0u);
    ASSERT_NE(mk("/u"), 0u);
    std::vector<u64> spare = free_tail(5);
    for (u64 x : spare) set_bit(img, x);
    set_sbw(fs::sb::state, 0);  // mounted without a rebuild, which the test drives
    reboot();
    fake::ata_reset();
    fake::ata_disk(0, BLOCKS);
    fake::ata().drive[0].disk = img;
    blk::use_ata(kd, BLOCKS);
    ASSERT_TRUE(fs::mount(kd));
    const u64 ia = fs::path(kd, "/a"), ib = fs::path(kd, "/b");
    struct Change {
        const char* what;
        std::function<bool()> went;  // true when the change went in
    };
    const Change changes[] = {
        {"create", [&] { return mk("/n") != 0; }},
        {"mkdir", [&] { return mk("/d/e", fs::T_DIR) != 0; }},
        {"write", [&] { return put(ib, 5000, "x") != 0; }},
        {"unlink", [&] { return fs::unlink_path(kd, "/u"); }},
        {"rename", [&] { return fs::rename_path(kd, "/b", "/d/b") == 0; }},
        {"link", [&] { return fs::link_path(kd, "/a", "/a2") == 0; }},
        {"symlink", [&] { return fs::symlink_path(kd, "/a", "/s") != 0; }},
        {"truncate", [&] { return fs::shrink_to(kd, ia, 512); }},
        {"inode", [&] { return fs::inode_alloc(kd, fs::T_FILE) != 0; }},
        {"block", [&] { return fs::block_alloc(kd) != 0; }},
    };
    fs::Rebuild r;
    u64 steps = 0, most = 0;
    bool more = true;
    while (more) {
        fake::ata().commands.clear();
        more = fs::rebuild_step(kd, r);
        ++steps;
        u64 reads = 0;
        for (const fake::AtaCommand& c : fake::ata().commands)
            if (c.cmd == 0x20 || c.cmd == 0x24 || c.cmd == 0xC8 || c.cmd == 0x25) ++reads;
        most = reads > most ? reads : most;
        EXPECT_TRUE(fs::free(kd)) << "the state lock held between steps";
        if (!more) break;
        ASSERT_TRUE(fs::checking(kd));
        for (const Change& c : changes) {
            SCOPED_TRACE(c.what);
            EXPECT_FALSE(c.went()) << "step " << steps;
        }
        EXPECT_EQ(get("/b"), b) << "step " << steps;
        EXPECT_EQ(get(ia, 512 * 2999), a.substr(512 * 2999));
    }
    EXPECT_FALSE(fs::checking(kd));
    img = fake::ata().drive[0].disk;
    ofsck::Result c = check();
    EXPECT_EQ(r.phase, fs::rb::DONE);
    EXPECT_EQ(r.freed, spare.size());
    EXPECT_TRUE(c.clean()) << c.text();
    EXPECT_EQ(sbw(fs::sb::state), 0u);
    EXPECT_EQ(get("/a"), a);
    EXPECT_GT(steps, 5u);
    EXPECT_LE(most, 40u) << "read commands in one step";
    // Checked: the volume takes changes again.
    for (const Change& ch : changes) {
        SCOPED_TRACE(ch.what);
        EXPECT_TRUE(ch.went());
    }
    EXPECT_EQ(get(fs::path(kd, "/d/b"), 0, b.size()), b);
    EXPECT_EQ(fs::path(kd, "/a2"), ia);
}

// However the volume looks (many names in many directories, files deep in
// their pointer trees, files mapping blocks past their size, names of free
// inodes), no step of the rebuild sends more than a step's blocks of reads
// to the disk, and the rebuild still ends with the volume checked and
// every file whole.
TEST_F(Leak, EveryRebuildStepReadsAtMostAStepsBlocks) {
    constexpr u64 BLOCKS = 16384, INODES = 4096;
    struct Case {
        const char* what;
        std::function<void()> make;
        u64 spared;  // blocks the rebuild gives back
    };
    const std::string deep = pattern(4400 * 512, 5);
    const Case cases[] = {
        {"many names",
         [&] {
             for (u64 d = 0; d < 16; ++d) {
                 std::string dir = "/d" + std::to_string(d);
                 ASSERT_NE(mk(dir.c_str(), fs::T_DIR), 0u);
                 for (u64 i = 0; i < 90; ++i)
                     ASSERT_EQ(put((dir + "/f" + std::to_string(i)).c_str(), pattern(600, i)), 600u);
             }
         },
         0},
        {"deep files",
         [&] {
             ASSERT_EQ(put("/deep", deep), deep.size());
             ASSERT_EQ(put("/deep2", deep.substr(0, 300 * 512)), 300u * 512);
         },
         0},
        {"mapped past the size",
         [&] {
             ASSERT_EQ(put("/long", deep), deep.size());
             // As a cut stopped half way leaves it: the size went down first.
             ASSERT_TRUE(fs::inode_set(kd, fs::path(kd, "/long"), fs::f::size, 4170 * 512));
         },
         4400 - 4170},
        {"names of free inodes",
         [&] {
             ASSERT_NE(mk("/e", fs::T_DIR), 0u);
             for (u64 i = 0; i < 200; ++i) ASSERT_NE(mk(("/e/g" + std::to_string(i)).c_str()), 0u);
             // As a cut between the write-back that frees an inode and the
             // one that drops its name leaves them.
             for (u64 i = 0; i < 200; i += 2)
                 ASSERT_TRUE(fs::inode_set(kd, fs::path(kd, ("/e/g" + std::to_string(i)).c_str()), fs::f::type,
                                           fs::T_FREE));
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reboot();
        fake::ata_reset();
        attach(BLOCKS);
        ASSERT_TRUE(fs::format_as(kd, 3, INODES));
        c.make();
        if (HasFatalFailure()) return;
        Files before = files_of(img);
        set_sbw(fs::sb::state, 0);  // mounted without a rebuild, which the test drives
        reboot();
        fake::ata_disk(0, BLOCKS);
        fake::ata().drive[0].disk = img;
        blk::use_ata(kd, BLOCKS);
        cache();
        ASSERT_TRUE(fs::mount(kd));
        fs::Rebuild r;
        u64 steps = 0, most = 0;
        for (bool more = true; more;) {
            u64 reads = blk::device_reads(kd);
            more = fs::rebuild_step(kd, r);
            ++steps;
            reads = blk::device_reads(kd) - reads;
            most = reads > most ? reads : most;
        }
        blk::flush(kd);
        img = fake::ata().drive[0].disk;
        EXPECT_EQ(r.phase, fs::rb::DONE);
        EXPECT_LE(most, fs::STEP_BLOCKS) << "disk reads in one step, of " << steps;
        ofsck::Result k = check();
        EXPECT_TRUE(k.clean()) << k.text();
        if (c.spared != 0) EXPECT_GE(r.freed, c.spared);
        Files after = files_of(img);
        for (const auto& [path, bytes] : before) {
            if (path.rfind("/e/", 0) == 0) continue;
            EXPECT_TRUE(after.count(path) == 1 && after[path] == bytes) << path;
        }
    }
}

}  // namespace
