// A volume is outside input: names, link counts and block owners on the
// disk are checked against each other before the kernel acts on them. The
// fixtures are the states a power cut without the journal leaves in the
// middle of a rename or a directory delete, and crafted ones: names of free
// inodes, an inode sharing a named file's block, a bitmap that marks
// nothing. The mount's rebuild mends them, and the independent checker
// finds the image clean after it.
#include <string>

#include "tests/host/fs/ofs_world.hpp"

namespace {

using ofs_world::Disk;
using ofs_world::pattern;

class Rebuilt : public Disk {
   protected:
    void SetUp() override {
        Disk::SetUp();
        fresh(3, 2048);
    }
    // A fresh kernel state over the image, marked changed (or clean), mounted.
    void mount_marked(bool changed = true) {
        set_sbw(fs::sb::state, changed ? fs::CHANGED : 0);
        reboot();
        ASSERT_TRUE(fs::mount(kd));
    }
    u64 at(const char* p) { return fs::path(kd, p); }
    void expect_checked_clean() {
        ofsck::Result r = check();
        EXPECT_TRUE(r.clean()) << r.text();
        EXPECT_EQ(sbw(fs::sb::state), 0u);
    }
};

// A cut in the middle of a rename leaves a file with two names and link
// count 1. Unmended, unlinking one name frees the inode the other still
// names, and the next file takes it: the old name then reads the new file.
TEST_F(Rebuilt, TwoNamesWithLinkCountOneGetTheirCountAndSurviveAnUnlink) {
    const std::string mine = pattern(700, 1), theirs = pattern(900, 2);
    ASSERT_EQ(put("/a", mine), mine.size());
    u64 ino = at("/a");
    ASSERT_TRUE(fs::dir_add(kd, fs::root(kd), "b", ino));
    ASSERT_EQ(fs::inode_links(kd, ino), 1u);
    mount_marked();
    EXPECT_EQ(fs::inode_links(kd, ino), 2u);
    expect_checked_clean();
    ASSERT_TRUE(fs::unlink_path(kd, "/a"));
    ASSERT_EQ(put("/c", theirs), theirs.size());
    EXPECT_NE(at("/c"), ino) << "the new file took the inode /b names";
    EXPECT_EQ(get("/b"), mine);
    EXPECT_EQ(get("/c"), theirs);
    EXPECT_TRUE(check().clean()) << check().text();
}

// The names pass goes a window of inodes at a time, so a volume of many
// inodes gets its names and link counts checked as a small one does: a
// file low in the table and one in its last window, each with two names and
// link count 1, come up with count 2, and unlinking one name leaves the
// file the other reaches.
TEST_F(Rebuilt, NamesAndLinkCountsAreCheckedOnAVolumeOfManyInodes) {
    constexpr u64 INODES = 70000;
    reboot();
    attach(40000);
    ASSERT_TRUE(fs::format_as(kd, 3, INODES));
    ASSERT_EQ(fs::inode_count(kd), INODES);
    const std::string low = pattern(700, 1), high = pattern(1300, 2), theirs = pattern(900, 3);
    ASSERT_EQ(put("/a", low), low.size());
    const u64 ia = at("/a"), ih = INODES - 3;
    ASSERT_TRUE(fs::dir_add(kd, fs::root(kd), "b", ia));
    ASSERT_TRUE(fs::inode_init(kd, ih, fs::T_FILE));
    ASSERT_EQ(put(ih, 0, high), high.size());
    ASSERT_TRUE(fs::dir_add(kd, fs::root(kd), "h1", ih));
    ASSERT_TRUE(fs::dir_add(kd, fs::root(kd), "h2", ih));
    mount_marked();
    EXPECT_EQ(fs::inode_links(kd, ia), 2u);
    EXPECT_EQ(fs::inode_links(kd, ih), 2u);
    expect_checked_clean();
    ASSERT_TRUE(fs::unlink_path(kd, "/a"));
    ASSERT_TRUE(fs::unlink_path(kd, "/h1"));
    ASSERT_EQ(put("/c", theirs), theirs.size());
    EXPECT_NE(at("/c"), ia) << "the new file took the inode /b names";
    EXPECT_EQ(get("/b"), low);
    EXPECT_EQ(get("/h2"), high);
    EXPECT_EQ(fs::inode_links(kd, ih), 1u);
    EXPECT_EQ(get("/c"), theirs);
    EXPECT_TRUE(check().clean()) << check().text();
}

// A directory named three times, from where the tree reaches it, a second
// time in the same directory, and from a directory cut off from the tree
// (its ".." names itself, or the root, which no longer names it), keeps
// the first name the tree reaches, with the subtree below it; and an entry
// naming the root is dropped.
TEST_F(Rebuilt, ADirectoryNamedTwiceKeepsTheNameTheRootReaches) {
    struct Case {
        const char* what;
        bool loop;  // the cut-off directory's ".." names itself, the subtree's names it
    };
    for (const Case& c : {Case{"cut off, its .. a loop", true}, Case{"cut off, its .. the root", false}}) {
        SCOPED_TRACE(c.what);
        reboot();
        fresh(3, 2048);
        const std::string data = pattern(800, 6);
        u64 z = mk("/z", fs::T_DIR), usr = mk("/usr", fs::T_DIR), lib = mk("/usr/lib", fs::T_DIR);
        ASSERT_TRUE(z != 0 && usr != 0 && lib != 0);
        ASSERT_LT(z, usr) << "the cut-off directory comes first in the walk";
        ASSERT_EQ(put("/usr/lib/x", data), data.size());
        ASSERT_TRUE(fs::dir_add(kd, z, "lib", lib));
        ASSERT_EQ(fs::dir_remove(kd, fs::root(kd), "z"), z);
        if (c.loop) {
            ASSERT_EQ(fs::dir_remove(kd, z, ".."), fs::root(kd));
            ASSERT_TRUE(fs::dir_add(kd, z, "..", z));
            ASSERT_EQ(fs::dir_remove(kd, lib, ".."), usr);
            ASSERT_TRUE(fs::dir_add(kd, lib, "..", z));
        }
        ASSERT_TRUE(fs::dir_add(kd, usr, "up", fs::root(kd)));
        ASSERT_TRUE(fs::dir_add(kd, usr, "lib2", lib));
        mount_marked();
        EXPECT_EQ(at("/usr/lib"), lib);
        EXPECT_EQ(get("/usr/lib/x"), data);
        EXPECT_EQ(at("/usr/lib/.."), usr);
        EXPECT_EQ(fs::path_nofollow(kd, "/usr/up"), 0u);
        EXPECT_EQ(fs::path_nofollow(kd, "/usr/lib2"), 0u);
        EXPECT_EQ(fs::inode_type(kd, z), fs::T_FREE) << "the cut-off directory names nothing any more";
        expect_checked_clean();
        EXPECT_NE(mk("/usr/lib/y"), 0u);
        EXPECT_TRUE(check().clean()) << check().text();
    }
}

// Directories: one a cut in the middle of its delete left named but
// without "." and ".." (its inode cut to size 0 before the parent's entry
// went), one a cut in the middle of its move left with two names. Each
// comes up named once, its "." itself and its ".." the directory holding it.
TEST_F(Rebuilt, DirectoriesGetTheirDotEntriesAndOneName) {
    for (bool twice : {false, true}) {
        SCOPED_TRACE(twice ? "named twice" : "without . and ..");
        reboot();
        fresh(3, 2048);
        ASSERT_NE(mk("/p", fs::T_DIR), 0u);
        ASSERT_NE(mk("/q", fs::T_DIR), 0u);
        u64 d = mk("/p/d", fs::T_DIR);
        ASSERT_NE(d, 0u);
        if (twice) {
            ASSERT_TRUE(fs::dir_add(kd, at("/q"), "d2", d));
        } else {
            ASSERT_TRUE(fs::inode_set(kd, d, fs::f::size, 0));
            ASSERT_TRUE(fs::inode_set(kd, d, fs::f::direct, 0));
        }
        ASSERT_FALSE(check().problems.empty() && check().leaked.empty()) << "the fixture shows no fault";
        mount_marked();
        expect_checked_clean();
        u64 named = (at("/p/d") == d ? 1 : 0) + (at("/q/d2") == d ? 1 : 0);
        EXPECT_EQ(named, 1u);
        const char* up = at("/p/d") == d ? "/p/d/.." : "/q/d2/..";
        EXPECT_EQ(at(up), at(at("/p/d") == d ? "/p" : "/q"));
        std::string in = std::string(at("/p/d") == d ? "/p/d" : "/q/d2") + "/x";
        EXPECT_NE(mk(in.c_str()), 0u);
        EXPECT_TRUE(check().clean()) << check().text();
    }
}

// A name of a free inode, or of one past the table, answers no node; the
// rebuild drops such names, so the next file to take the free inode is not
// reached by the old name either.
TEST_F(Rebuilt, NamesOfFreeInodesAndOfInodesPastTheTableReachNothing) {
    const u64 free_ino = 40, past = fs::inode_count(kd) + 5;
    ASSERT_EQ(fs::inode_type(kd, free_ino), fs::T_FREE);
    ASSERT_TRUE(fs::dir_add(kd, fs::root(kd), "ghost", free_ino));
    ASSERT_TRUE(fs::dir_add(kd, fs::root(kd), "past", past));
    ASSERT_NE(mk("/d", fs::T_DIR), 0u);
    ASSERT_TRUE(fs::dir_add(kd, at("/d"), "ghost", free_ino));
    mount_marked(false);
    for (const char* p : {"/ghost", "/past", "/past/x", "/d/ghost"}) {
        SCOPED_TRACE(p);
        EXPECT_EQ(at(p), 0u);
        EXPECT_EQ(fs::path_nofollow(kd, p), 0u);
    }
    EXPECT_EQ(mk("/past/x"), 0u);
    mount_marked();
    expect_checked_clean();
    // Every inode up to the one the names named taken by new files.
    for (u64 i = 0; i < free_ino; ++i) {
        std::string p = "/n" + std::to_string(i);
        mk(p.c_str());
    }
    ASSERT_NE(fs::inode_type(kd, free_ino), fs::T_FREE);
    EXPECT_EQ(at("/ghost"), 0u);
    EXPECT_EQ(at("/d/ghost"), 0u);
    EXPECT_TRUE(check().clean()) << check().text();
}

// An inode no name reaches that maps a named file's block: one in use on
// a volume marked changed, and an orphan (link count 0) on a clean one.
// The mount frees it and leaves the named file whole, its block taken.
TEST_F(Rebuilt, AnUnnamedInodeSharingANamedFilesBlockLeavesTheFileWhole) {
    for (bool orphan : {false, true}) {
        SCOPED_TRACE(orphan ? "orphan on a clean volume" : "unnamed on a changed volume");
        reboot();
        fresh(3, 2048);
        const std::string secret = pattern(3 * 512, 3);
        ASSERT_EQ(put("/secret", secret), secret.size());
        u64 s = at("/secret"), shared = fs::file_block(kd, s, 1, false);
        ASSERT_NE(shared, 0u);
        u64 u = fs::inode_alloc(kd, fs::T_FILE);
        ASSERT_NE(u, 0u);
        ASSERT_TRUE(fs::inode_set(kd, u, fs::f::size, 512));
        ASSERT_TRUE(fs::inode_set(kd, u, fs::f::direct, shared));
        if (orphan) ASSERT_TRUE(fs::inode_set(kd, u, fs::f::links, 0));
        mount_marked(!orphan);
        EXPECT_EQ(fs::inode_type(kd, u), fs::T_FREE);
        EXPECT_EQ(get("/secret"), secret);
        expect_checked_clean();
        // New blocks come from elsewhere.
        ASSERT_NE(mk("/nd", fs::T_DIR), 0u);
        for (int i = 0; i < 6; ++i) {
            std::string p = "/nd/f" + std::to_string(i);
            ASSERT_EQ(put(p.c_str(), pattern(600, 10 + i)), 600u);
        }
        EXPECT_EQ(get("/secret"), secret);
        EXPECT_TRUE(check().clean()) << check().text();
    }
}

// A bitmap that marks nothing of the data area: every block a named file
// maps (data and pointer blocks) is marked again, and what the next files
// take overwrites none of them.
TEST_F(Rebuilt, ABitmapThatMarksNothingComesUpWithEveryNamedFileWhole) {
    const std::string big = pattern(90 * 512 + 7, 4), small = pattern(300, 5);
    ASSERT_NE(mk("/bin", fs::T_DIR), 0u);
    ASSERT_EQ(put("/bin/init", big), big.size());
    ASSERT_EQ(put("/bin/sh", small), small.size());
    const u64 ds = fs::data_start(kd), total = fs::total_blocks(kd), bm = fs::bm_start(kd);
    for (u64 b = ds; b < total; ++b)
        img[(bm + b / 4096) * 512 + (b % 4096) / 8] &= static_cast<u8>(~(1u << (b % 8)));
    ASSERT_TRUE(check().damaged());
    mount_marked();
    expect_checked_clean();
    EXPECT_EQ(get("/bin/init"), big);
    for (int i = 0; i < 12; ++i) {
        std::string p = "/f" + std::to_string(i);
        ASSERT_EQ(put(p.c_str(), pattern(5 * 512, 20 + i)), 5 * 512u);
    }
    EXPECT_EQ(get("/bin/init"), big);
    EXPECT_EQ(get("/bin/sh"), small);
    EXPECT_TRUE(check().clean()) << check().text();
}

}  // namespace
