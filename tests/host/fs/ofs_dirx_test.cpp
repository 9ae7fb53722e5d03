// The directory index: large directories answer lookups, creates and
// unlinks from it, and what it says always matches the entries on disk,
// through churn, a dropped transaction, a freed and reused directory inode
// and a remount; its table alone against a map.
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kernel/fs/dirx.hpp"
#include "kernel/fs/file.hpp"
#include "kernel/fs/ofs.hpp"
#include "tests/host/fake/ata_fake.hpp"
#include "tests/host/fs/ofs_world.hpp"

namespace {

using ofs_world::a;
using ofs_world::Disk;

class DirIndex : public Disk {
   protected:
    std::map<std::string, u64> model;  // path -> inode

    void start(bool journal) {
        attach(8192);
        if (journal) mode(mode::jrnlfmt);
        ASSERT_TRUE(fs::format_as(kd, 3, 1024));
    }

    // Every name of the model found with its inode, the listing of dir
    // exactly the model's names in it.
    void agree(const std::string& dir) {
        for (auto& [p, ino] : model)
            if (p.rfind(dir + "/", 0) == 0) EXPECT_EQ(fs::path(kd, p.c_str()), ino) << p;
        u64 d = fs::path(kd, dir.c_str());
        ASSERT_NE(d, 0u);
        std::set<std::string> listed;
        u8 e[512];
        for (u64 n = 0; fs::entry_at(kd, d, n, a(e)) != 0; ++n) {
            std::string name(reinterpret_cast<char*>(e + 8));
            if (name == "." || name == "..") continue;
            EXPECT_TRUE(listed.insert(dir + "/" + name).second) << "listed twice: " << name;
        }
        std::set<std::string> want;
        for (auto& [p, ino] : model)
            if (p.rfind(dir + "/", 0) == 0) want.insert(p);
        EXPECT_EQ(listed, want);
    }
};

TEST_F(DirIndex, NamesStayFoundThroughChurnAndRemount) {
    start(true);
    ASSERT_NE(mk("/d", fs::T_DIR), 0u);
    for (int i = 0; i < 300; ++i) {
        std::string p = "/d/n" + std::to_string(i);
        u64 ino = mk(p.c_str());
        ASSERT_NE(ino, 0u) << p;
        model[p] = ino;
    }
    agree("/d");
    // A name that is there cannot be made twice; one that is not is not found.
    EXPECT_EQ(mk("/d/n17"), 0u);
    EXPECT_EQ(fs::path(kd, "/d/n300"), 0u);
    EXPECT_EQ(fs::path(kd, "/d/n1x"), 0u);
    for (int i = 0; i < 300; i += 3) {
        std::string p = "/d/n" + std::to_string(i);
        ASSERT_TRUE(fs::unlink_path(kd, p.c_str())) << p;
        model.erase(p);
        EXPECT_EQ(fs::path(kd, p.c_str()), 0u) << p;
    }
    // New names fill the freed slots first, then go on at the end.
    for (int i = 0; i < 150; ++i) {
        std::string p = "/d/m" + std::to_string(i);
        u64 ino = mk(p.c_str());
        ASSERT_NE(ino, 0u) << p;
        model[p] = ino;
    }
    EXPECT_EQ(fs::slot_count(kd, fs::path(kd, "/d")), 2u + 300 + 50);
    ASSERT_EQ(fs::rename_path(kd, "/d/n1", "/d/renamed"), 0u);
    model["/d/renamed"] = model["/d/n1"];
    model.erase("/d/n1");
    ASSERT_EQ(fs::rename_path(kd, "/d/m5", "/d/n2"), 0u);  // replaces n2
    model["/d/n2"] = model["/d/m5"];
    model.erase("/d/m5");
    agree("/d");
    expect_clean();
    reboot();
    ASSERT_TRUE(fs::mount(kd));
    agree("/d");
}

TEST_F(DirIndex, ADroppedTransactionTakesItsNamesBack) {
    start(true);
    ASSERT_NE(mk("/d", fs::T_DIR), 0u);
    for (int i = 0; i < 100; ++i) {
        std::string p = "/d/f" + std::to_string(i);
        model[p] = mk(p.c_str());
        ASSERT_NE(model[p], 0u);
    }
    agree("/d");
    ofsj::begin(kd);
    ASSERT_NE(mk("/d/late"), 0u);
    ASSERT_TRUE(fs::unlink_path(kd, "/d/f7"));
    EXPECT_NE(fs::path(kd, "/d/late"), 0u);
    EXPECT_EQ(fs::path(kd, "/d/f7"), 0u);
    ofsj::abort(kd);
    EXPECT_EQ(fs::path(kd, "/d/late"), 0u);
    agree("/d");
    u64 late = mk("/d/late");
    ASSERT_NE(late, 0u);
    model["/d/late"] = late;
    agree("/d");
    expect_clean();
}

TEST_F(DirIndex, AFreedDirectoryInodeTakesItsIndexAlong) {
    start(false);
    ASSERT_NE(mk("/old", fs::T_DIR), 0u);
    u64 old = fs::path(kd, "/old");
    for (int i = 0; i < 80; ++i) ASSERT_NE(mk(("/old/x" + std::to_string(i)).c_str()), 0u);
    EXPECT_NE(fs::path(kd, "/old/x5"), 0u);
    for (int i = 0; i < 80; ++i) ASSERT_TRUE(fs::unlink_path(kd, ("/old/x" + std::to_string(i)).c_str()));
    ASSERT_TRUE(fs::unlink_path(kd, "/old"));
    // The lowest free inodes come back: the new directory gets the old one's.
    ASSERT_NE(mk("/new", fs::T_DIR), 0u);
    u64 nw = fs::path(kd, "/new");
    for (int i = 0; i < 70; ++i) {
        std::string p = "/new/y" + std::to_string(i);
        model[p] = mk(p.c_str());
    }
    EXPECT_TRUE(nw == old || fs::path(kd, "/old") == 0);
    for (int i = 0; i < 80; ++i) EXPECT_EQ(fs::path(kd, ("/new/x" + std::to_string(i)).c_str()), 0u) << i;
    agree("/new");
    expect_clean();
}

TEST(DirIndexTable, AnswersAsAMapAndGivesUpWhenFull) {
    fake::Kdata k;
    Kd kd = k.kd();
    dirx::clear(kd);
    // Five directories for four tags: the least recently used goes.
    u64 tags[5];
    for (u64 d = 0; d < 5; ++d) {
        tags[d] = dirx::claim(kd, 100 + d, 7);
        ASSERT_GE(tags[d], 1u);
        ASSERT_LE(tags[d], dirx::DIRS);
        for (u64 s = 0; s < 50; ++s) ASSERT_TRUE(dirx::insert(kd, tags[d], dirx::hash(std::to_string(s).c_str(), 24), s));
        if (d == 3) EXPECT_EQ(dirx::find(kd, 100, 7), tags[0]);  // 100 used again: 101 is the oldest now
    }
    EXPECT_EQ(dirx::find(kd, 101, 7), 0u);
    for (u64 d : {0u, 2u, 3u, 4u}) {
        u64 t = dirx::find(kd, 100 + d, 7);
        ASSERT_EQ(t, tags[d]) << d;
        for (u64 s = 0; s < 50; ++s) {
            std::set<u64> got;
            dirx::each(kd, t, dirx::hash(std::to_string(s).c_str(), 24), [&](u64 slot) {
                got.insert(slot);
                return false;
            });
            EXPECT_EQ(got.count(s), 1u) << d << " " << s;
            for (u64 g : got) EXPECT_EQ(dirx::hash(std::to_string(g).c_str(), 24), dirx::hash(std::to_string(s).c_str(), 24));
        }
    }
    u64 t = dirx::find(kd, 102, 7);
    dirx::remove(kd, t, dirx::hash("9", 24), 9);
    EXPECT_FALSE(dirx::each(kd, t, dirx::hash("9", 24), [](u64 slot) { return slot == 9; }));
    // Another generation: everything is forgotten.
    EXPECT_EQ(dirx::find(kd, 102, 8), 0u);
    EXPECT_EQ(dirx::find(kd, 103, 7), 0u);
    // A directory larger than the table is given up, not half indexed.
    t = dirx::claim(kd, 200, 8);
    u64 s = 0;
    while (dirx::insert(kd, t, s & 0x3FFF, s)) ++s;
    EXPECT_GT(s, dirx::ENTRIES / 2);
    EXPECT_LT(s, dirx::ENTRIES);
    dirx::too_big(kd, t);
    EXPECT_EQ(dirx::find(kd, 200, 8), dirx::TOO_BIG);
    t = dirx::claim(kd, 201, 8);
    EXPECT_TRUE(dirx::insert(kd, t, 1, 1));
    EXPECT_FALSE(dirx::insert(kd, t, 1, dirx::MAX_SLOTS));
}

// Listing a directory through the VFS operation, entry n after entry n - 1
// as getdents asks: the names in slot order, each once, whatever changes
// between two calls, and at a cost linear in the directory's size.
class Listing : public DirIndex {
   protected:
    // The names of dir in slot order, read slot by slot without the listing.
    std::vector<std::string> walk(u64 dir) {
        std::vector<std::string> out;
        u8 e[512];
        for (u64 s = 0, n = fs::slot_count(kd, dir); s < n; ++s)
            if (fs::entry_slot(kd, dir, s, a(e)) != 0) out.emplace_back(reinterpret_cast<char*>(e + 8));
        return out;
    }
    // Entry n through the VFS operation; "" past the end.
    std::string nth(u64 dir, u64 n) {
        char name[300] = {};
        return ofs::o_readdir(kd, 0, dir, n, name) == 0 ? std::string() : std::string(name);
    }
    std::vector<std::string> list(u64 dir) {
        std::vector<std::string> out;
        for (u64 n = 0;; ++n) {
            std::string s = nth(dir, n);
            if (s.empty()) return out;
            out.push_back(s);
        }
    }
    u64 reads() { return blk::cache_hits(kd) + blk::cache_misses(kd); }
};

TEST_F(Listing, ReadsEachBlockABoundedNumberOfTimes) {
    attach(16384);
    mode(mode::jrnlfmt);
    ASSERT_TRUE(fs::format_as(kd, 3, 4096));
    // A directory ten times the size of another.
    std::vector<std::string> made[2];
    const char* dirs[2] = {"/small", "/big"};
    for (int k = 0; k < 2; ++k) {
        ASSERT_NE(mk(dirs[k], fs::T_DIR), 0u);
        made[k] = {".", ".."};
        for (int i = 0; i < (k == 0 ? 300 : 3000); ++i) {
            made[k].push_back("file" + std::to_string(i));
            ASSERT_NE(mk((std::string(dirs[k]) + "/" + made[k].back()).c_str()), 0u) << i;
        }
    }
    // The same volume on the ATA fake, where every block read is counted.
    fake::ata_disk(0, 16384);
    fake::ata().drive[0].disk = img;
    blk::use_ata(kd, 16384);
    double per_entry[2] = {};
    for (int k = 0; k < 2; ++k) {
        u64 d = fs::path(kd, dirs[k]);
        u64 blocks = (fs::slot_count(kd, d) * fs::dirent_size(kd) + fs::BLOCK - 1) / fs::BLOCK;
        u64 before = reads();
        EXPECT_EQ(list(d), made[k]);
        u64 spent = reads() - before;
        per_entry[k] = static_cast<double>(spent) / made[k].size();
        std::printf("listing %zu entries in %llu blocks: %llu block reads\n", made[k].size(),
                    static_cast<unsigned long long>(blocks), static_cast<unsigned long long>(spent));
        // A few block reads per entry (the blocks holding it and the ones
        // that map it), however far into the directory it lies; a walk from
        // the start for every entry costs thousands.
        EXPECT_GT(spent, 0u);
        EXPECT_LE(spent, 24 * made[k].size()) << dirs[k];
        // Listed again from the start: the same names at no more cost.
        before = reads();
        EXPECT_EQ(list(d), made[k]);
        EXPECT_LE(reads() - before, spent) << dirs[k];
    }
    // Ten times the entries, not more per entry.
    EXPECT_LE(per_entry[1], per_entry[0] * 1.25);
}

struct Change {
    u64 at;          // after this many entries were listed
    const char* op;  // "rm" a name, "mk" a name, "drop" a transaction with both
    const char* name;
};

TEST_F(Listing, EveryAnswerIsTheEntryAFreshWalkGivesThroughChanges) {
    // Small (walked) and large (indexed) directories, with and without the journal.
    const std::vector<Change> changes = {
        {3, "rm", "f0"},   {3, "rm", "f2"},    {5, "rm", "f4"},    {5, "mk", "new0"},   {8, "rm", "f30"},
        {9, "mk", "new1"}, {12, "rm", "f11"},  {12, "mk", "new2"}, {14, "drop", "f20"}, {16, "rm", "f16"},
        {16, "rm", "f15"}, {20, "mk", "new3"}, {20, "rm", "f1"},
    };
    for (int count : {40, 150}) {
        for (bool journal : {false, true}) {
            SCOPED_TRACE(std::to_string(count) + (journal ? " journal" : " plain"));
            fake::reset();
            fake::m().kdata = kd;
            std::memset(k.mem, 0, layout::KDATA_SIZE);
            serial::state_reset();
            klog::init(kd);
            start(journal);
            u64 d = mk("/d", fs::T_DIR);
            ASSERT_NE(d, 0u);
            std::vector<std::string> made = {".", ".."};
            for (int i = 0; i < count; ++i) {
                made.push_back("f" + std::to_string(i));
                ASSERT_NE(mk(("/d/" + made.back()).c_str()), 0u);
            }
            // Unchanged: exactly the names made, in the order made.
            ASSERT_EQ(walk(d), made);
            EXPECT_EQ(list(d), made);
            u64 next = 0;
            for (u64 n = 0;; ++n) {
                for (; next < changes.size() && changes[next].at == n; ++next) {
                    const Change& c = changes[next];
                    std::string p = std::string("/d/") + c.name;
                    if (std::string(c.op) == "rm") {
                        EXPECT_TRUE(fs::unlink_path(kd, p.c_str())) << p;
                    } else if (std::string(c.op) == "mk") {
                        EXPECT_NE(mk(p.c_str()), 0u) << p;
                    } else {
                        // A transaction that changes the directory and is dropped.
                        ofsj::begin(kd);
                        EXPECT_TRUE(fs::unlink_path(kd, p.c_str())) << p;
                        EXPECT_NE(mk("/d/gone"), 0u);
                        EXPECT_EQ(nth(d, n), walk(d).size() > n ? walk(d)[n] : "");
                        ofsj::abort(kd);
                    }
                }
                std::vector<std::string> now = walk(d);
                std::string got = nth(d, n);
                EXPECT_EQ(got, n < now.size() ? now[n] : "") << "entry " << n;
                if (got.empty()) break;
            }
            EXPECT_EQ(next, changes.size());
            // Asked out of order, the answers stay those of the walk.
            std::vector<std::string> now = walk(d);
            for (u64 n : {7u, 3u, 4u, 0u, 25u, 24u, 26u})
                EXPECT_EQ(nth(d, n), n < now.size() ? now[n] : "") << n;
            expect_clean();
        }
    }
}

}  // namespace
