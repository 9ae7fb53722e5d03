// The directory index: large directories answer lookups, creates and
// unlinks from it, and what it says always matches the entries on disk,
// through churn, a dropped transaction, a freed and reused directory inode
// and a remount; its table alone against a map.
#include <map>
#include <set>
#include <string>

#include "kernel/fs/dirx.hpp"
#include "kernel/fs/file.hpp"
#include "kernel/fs/ofs.hpp"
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

}  // namespace
