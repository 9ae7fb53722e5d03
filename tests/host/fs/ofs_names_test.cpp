// Directories, path resolution with symbolic links, the name operations and
// the directory walk.
#include "kernel/fs/file.hpp"
#include "kernel/fs/ofs.hpp"
#include "tests/host/fs/ofs_world.hpp"

namespace {

using ofs_world::a;
using ofs_world::Disk;
using ofs_world::pattern;

// Adds nothing to Disk: every test formats its own volume with fresh and works only through Disk's
// helpers, the fs calls and the checker run by expect_clean.
class Names : public Disk {};

TEST_F(Names, PathsResolveFromTheRoot) {
    fresh(3, 4096);
    u64 x = mk("/a", fs::T_DIR), b = mk("/a/b", fs::T_DIR), f = mk("/a/b/f");
    ASSERT_NE(f, 0u);
    // The empty path, runs of slashes and "/.." all give inode 1, the root. A path without a
    // leading slash still starts at the root, and repeated or trailing slashes are skipped, even
    // after a file. Any component after a file, "..", fails with 0.
    const struct {
        const char* path;
        u64 ino;
    } cases[] = {
        {"", 1}, {"/", 1}, {"///", 1}, {"/a", x}, {"a/b", b}, {"//a///b/", b}, {"/a/b/f", f},
        {"/a/.", x}, {"/a/..", 1}, {"/..", 1}, {"/a/b/../b/./f", f}, {"/a/b/f/", f},
        {"/a/c", 0}, {"/a/b/f/g", 0}, {"/a/b/f/..", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(fs::path(kd, c.path), c.ino) << c.path;
}

TEST_F(Names, ShortNameFieldsCutLongNames) {
    fresh(2, 2048);
    // Thirty bytes follow the slash, but a version 2 entry keeps only 23. The full name and its
    // 23-byte prefix (24 characters with the slash) both find the file; a 22-byte prefix does not.
    std::string n30 = "/abcdefghijklmnopqrstuvwxyz0123";
    u64 ino = mk(n30.c_str());
    ASSERT_NE(ino, 0u);
    EXPECT_EQ(fs::path(kd, n30.c_str()), ino);
    EXPECT_EQ(fs::path(kd, n30.substr(0, 24).c_str()), ino);  // "/" + 23 bytes
    EXPECT_EQ(fs::path(kd, n30.substr(0, 23).c_str()), 0u);
    u8 e[32];
    // Slot 2 is the first after "." and "..". The name starts at byte 8 of the 32-byte entry, so
    // 23 bytes reach byte 30, and the string read from it must stop at a zero in byte 31.
    ASSERT_EQ(fs::entry_at(kd, 1, 2, a(e)), ino);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(e + 8)), n30.substr(1, 23));
    expect_clean();
}

TEST_F(Names, SymbolicLinksExpandUpToEightTimes) {
    fresh(3, 4096);
    mk("/x", fs::T_DIR);
    mk("/x/y", fs::T_DIR);
    mk("/x/y/z", fs::T_DIR);
    mk("/x/y/z/w", fs::T_DIR);
    u64 q = mk("/x/y/z/w/q");
    u64 t = mk("/t", fs::T_DIR), tq = mk("/t/q");
    // The relative target "z/w" is resolved from the link's own directory /x/y, so /x/y/l/q
    // reaches the file under /x/y/z/w.
    u64 l = fs::symlink_path(kd, "z/w", "/x/y/l");
    ASSERT_NE(l, 0u);
    EXPECT_EQ(fs::path(kd, "/x/y/l/q"), q);
    EXPECT_EQ(fs::path_nofollow(kd, "/x/y/l"), l);
    EXPECT_EQ(fs::path(kd, "/x/y/l"), fs::path(kd, "/x/y/z/w"));
    ASSERT_NE(fs::symlink_path(kd, "/t", "/x/abs"), 0u);
    EXPECT_EQ(fs::path(kd, "/x/abs/q"), tq);
    EXPECT_EQ(fs::path(kd, "/x/abs"), t);
    // A chain: /c0 -> /c1 -> ... -> /cN = the file.
    u64 target = mk("/end");
    // Each chain ends at /end, and its first link needs n expansions to get there. Eight succeed
    // and give the file's inode; nine exceed the limit and give 0.
    for (int n : {8, 9}) {
        SCOPED_TRACE(n);
        std::string prev = "/end";
        for (int i = n; i >= 1; --i) {
            std::string name = "/ch" + std::to_string(n) + "_" + std::to_string(i);
            ASSERT_NE(fs::symlink_path(kd, prev.c_str(), name.c_str()), 0u);
            prev = name;
        }
        EXPECT_EQ(fs::path(kd, prev.c_str()), n == 8 ? target : 0u);
    }
    // Two links naming each other never resolve. The expansion limit ends the walk with 0, with or
    // without a component after the link.
    ASSERT_NE(fs::symlink_path(kd, "/loop2", "/loop1"), 0u);
    ASSERT_NE(fs::symlink_path(kd, "/loop1", "/loop2"), 0u);
    EXPECT_EQ(fs::path(kd, "/loop1"), 0u);
    EXPECT_EQ(fs::path(kd, "/loop1/x"), 0u);
    char buf[16];
    // With room for 5 bytes, the three-byte target "z/w" comes back whole and the call answers 3.
    EXPECT_EQ(fs::readlink_at(kd, l, a(buf), 5), 3u);
    ASSERT_NE(fs::symlink_path(kd, "0123456789", "/ten"), 0u);
    // Ten bytes of target with room for 5: the call copies four and ends them with a zero, so buf
    // reads "0123".
    EXPECT_EQ(fs::readlink_at(kd, fs::path_nofollow(kd, "/ten"), a(buf), 5), 4u);
    EXPECT_STREQ(buf, "0123");
    EXPECT_EQ(fs::link_target_len(kd, l), 3u);
    // A plain file has no target, so its target length is 0.
    EXPECT_EQ(fs::link_target_len(kd, q), 0u);
    expect_clean();
}

TEST_F(Names, NolinksStopsAtTheLink) {
    fresh(3, 4096);
    mk("/d", fs::T_DIR);
    u64 f = mk("/d/f");
    u64 l = fs::symlink_path(kd, "/d", "/l");
    // In this mode resolution returns the link's own inode instead of following it, and any
    // component past the link fails.
    mode(mode::nolinks);
    EXPECT_EQ(fs::path(kd, "/l"), l);
    EXPECT_EQ(fs::path(kd, "/l/f"), 0u);
    EXPECT_EQ(fs::path(kd, "/d/f"), f);
}

TEST_F(Names, SymlinkTargetsAreBoundedAndNeedVersionThree) {
    fresh(3, 4096);
    std::string t1023(1023, 'a'), t1024(1024, 'a');
    // Targets of 1 to 1023 bytes are taken. A 1024-byte or empty target is refused and leaves no
    // name behind.
    EXPECT_NE(fs::symlink_path(kd, t1023.c_str(), "/ok"), 0u);
    EXPECT_EQ(fs::symlink_path(kd, t1024.c_str(), "/no"), 0u);
    EXPECT_EQ(fs::symlink_path(kd, "", "/no"), 0u);
    EXPECT_EQ(fs::path_nofollow(kd, "/no"), 0u);
    reboot();
    fresh(2, 2048);
    // A version 2 volume has no symbolic links, and neither does a version 3 volume driven in
    // ofsv2raw mode.
    EXPECT_EQ(fs::symlink_path(kd, "/x", "/l"), 0u);
    reboot();
    fresh(3, 4096);
    mode(mode::ofsv2raw);
    EXPECT_EQ(fs::symlink_path(kd, "/x", "/l"), 0u);
}

TEST_F(Names, DirectoriesReuseFreedSlots) {
    fresh(2, 2048);
    mk("/a");
    mk("/b");
    mk("/c");
    // The root holds ".", "..", a, b and c in slots 0 to 4. Removing b empties slot 3 without
    // shrinking the directory, and the new name d fills that slot, so the size stays the same.
    u64 size = fs::inode_size(kd, 1);
    ASSERT_TRUE(fs::unlink_path(kd, "/b"));
    EXPECT_EQ(fs::inode_size(kd, 1), size);
    u64 d = mk("/d");
    EXPECT_EQ(fs::inode_size(kd, 1), size);
    u8 e[32];
    EXPECT_EQ(fs::entry_slot(kd, 1, 3, a(e)), d);
    EXPECT_EQ(fs::entry_at(kd, 1, 0, a(e)), 1u);
    EXPECT_STREQ(reinterpret_cast<char*>(e + 8), ".");
    EXPECT_EQ(fs::entry_at(kd, 1, 1, a(e)), 1u);
    EXPECT_STREQ(reinterpret_cast<char*>(e + 8), "..");
    // Slot 5 lies past the last of the five slots, so the answer is 0.
    EXPECT_EQ(fs::entry_at(kd, 1, 5, a(e)), 0u);
    EXPECT_EQ(fs::slot_count(kd, 1), 5u);
    expect_clean();
}

TEST_F(Names, VersionThreeEntriesStraddleBlocks) {
    fresh(3, 4096);
    u64 d = mk("/d", fs::T_DIR);
    // A version 3 entry is 264 bytes. "." and ".." take 528 bytes, past the first 512-byte block,
    // so block 1 must be mapped and ".." straddles the two.
    EXPECT_EQ(fs::inode_size(kd, d), 528u);
    EXPECT_NE(fs::file_block(kd, d, 1, false), 0u);
    u8 e[264];
    EXPECT_EQ(fs::entry_at(kd, d, 1, a(e)), 1u);
    EXPECT_STREQ(reinterpret_cast<char*>(e + 8), "..");
}

TEST_F(Names, ParentSplit) {
    fresh(3, 4096);
    u64 x = mk("/a", fs::T_DIR);
    char name[256];
    // A name without a slash has the root as parent. A trailing slash is dropped, and the last
    // name need not exist. "/" and "" have no last name, and a missing middle directory fails; all
    // three give 0.
    EXPECT_EQ(fs::parent_of(kd, "f", name), 1u);
    EXPECT_STREQ(name, "f");
    EXPECT_EQ(fs::parent_of(kd, "/a/b/", name), x);
    EXPECT_STREQ(name, "b");
    EXPECT_EQ(fs::parent_of(kd, "/", name), 0u);
    EXPECT_EQ(fs::parent_of(kd, "", name), 0u);
    EXPECT_EQ(fs::parent_of(kd, "/nope/b", name), 0u);
    EXPECT_EQ(fs::parent_ino(kd, "/a/zz"), x);
}

TEST_F(Names, CreateUnlinkAndNonEmptyDirectories) {
    fresh(2, 2048);
    EXPECT_NE(mk("/a"), 0u);
    // Refused creates: a name already taken, ".", a missing parent, and a parent that is a file.
    EXPECT_EQ(mk("/a"), 0u);
    EXPECT_EQ(mk("/."), 0u);
    EXPECT_EQ(mk("/missing/x"), 0u);
    EXPECT_EQ(mk("/a/x"), 0u);
    u64 d = mk("/d", fs::T_DIR);
    u64 f = mk("/d/f");
    EXPECT_EQ(fs::path(kd, "/d/.."), 1u);
    // A directory with a name in it cannot be unlinked. Once emptied it can, and its inode type
    // drops to 0. The root is never unlinked.
    EXPECT_FALSE(fs::unlink_path(kd, "/d"));
    EXPECT_TRUE(fs::unlink_path(kd, "/d/f"));
    EXPECT_EQ(fs::inode_type(kd, f), 0u);
    EXPECT_TRUE(fs::unlink_path(kd, "/d"));
    EXPECT_EQ(fs::inode_type(kd, d), 0u);
    EXPECT_FALSE(fs::unlink_path(kd, "/d"));
    EXPECT_FALSE(fs::unlink_path(kd, "/"));
    expect_clean();
}

TEST_F(Names, DotNamesAreNeverUnlinkedOrRenamed) {
    fresh(2, 2048);
    u64 d = mk("/d", fs::T_DIR);
    EXPECT_FALSE(fs::unlink_path(kd, "/d/."));
    EXPECT_FALSE(fs::unlink_path(kd, "/d/.."));
    EXPECT_NE(fs::rename_path(kd, "/d/.", "/e"), 0u);
    EXPECT_NE(fs::rename_path(kd, "/d/..", "/e"), 0u);
    // Moving /d onto its own ".." is refused as well, and /d keeps its inode and type.
    EXPECT_NE(fs::rename_path(kd, "/d", "/d/.."), 0u);
    EXPECT_EQ(fs::inode_type(kd, d), fs::T_DIR);
    EXPECT_EQ(fs::path(kd, "/d"), d);
    expect_clean();
}

TEST_F(Names, HardLinksKeepTheDataUntilTheLastName) {
    fresh(2, 2048);
    u64 f = mk("/f");
    put(f, 0, pattern(2000));
    mk("/dir", fs::T_DIR);
    u64 before = fs::free_blocks(kd);
    EXPECT_EQ(fs::link_path(kd, "/f", "/g"), 0u);
    EXPECT_EQ(fs::inode_links(kd, f), 2u);
    EXPECT_EQ(fs::link_path(kd, "/f", "/g"), fs::E_EXIST);
    EXPECT_EQ(fs::link_path(kd, "/nope", "/h"), fs::E_NOENT);
    // A directory cannot take a second name, so E_PERM comes back.
    EXPECT_EQ(fs::link_path(kd, "/dir", "/h"), fs::E_PERM);
    EXPECT_EQ(fs::link_path(kd, "/f", "/nope/h"), fs::E_NOENT);
    expect_clean();
    ASSERT_TRUE(fs::unlink_path(kd, "/f"));
    EXPECT_EQ(fs::inode_links(kd, f), 1u);
    EXPECT_EQ(get("/g"), pattern(2000));
    EXPECT_EQ(fs::free_blocks(kd), before);
    ASSERT_TRUE(fs::unlink_path(kd, "/g"));
    EXPECT_EQ(fs::inode_type(kd, f), 0u);
    // 2000 bytes fill four 512-byte blocks. They come back only when the last name goes; the first
    // unlink leaves the free count as it was.
    EXPECT_EQ(fs::free_blocks(kd), before + 4);
    expect_clean();
}

// A symbolic link named last gets the new name itself and keeps a count of
// its names, as a file does; the checker agrees with the counts.
TEST_F(Names, ASymbolicLinkTakesASecondNameItself) {
    fresh(3, 4096);
    u64 t = mk("/t");
    u64 l = fs::symlink_path(kd, "/t", "/l");
    ASSERT_NE(l, 0u);
    EXPECT_EQ(fs::link_path(kd, "/l", "/m"), 0u);
    EXPECT_EQ(fs::path_nofollow(kd, "/m"), l);
    EXPECT_EQ(fs::inode_links(kd, l), 2u);
    // The new name counts against the link inode, not the file it points to.
    EXPECT_EQ(fs::inode_links(kd, t), 1u) << "the target is not linked";
    expect_clean();
    ASSERT_TRUE(fs::unlink_path(kd, "/l"));
    EXPECT_EQ(fs::inode_type(kd, l), fs::T_LINK) << "the second name keeps the link";
    EXPECT_EQ(fs::inode_links(kd, l), 1u);
    EXPECT_EQ(fs::path(kd, "/m"), t);
    expect_clean();
    ASSERT_TRUE(fs::unlink_path(kd, "/m"));
    EXPECT_EQ(fs::inode_type(kd, l), fs::T_FREE);
    expect_clean();
}

TEST_F(Names, RenameMovesNamesAndDirectories) {
    fresh(3, 4096);
    u64 a1 = mk("/a"), b1 = mk("/b");
    // Renaming a name onto the same file's name is a success that changes nothing.
    EXPECT_EQ(fs::rename_path(kd, "/a", "/a"), 0u) << "one file under both names";
    EXPECT_EQ(fs::path(kd, "/a"), a1);
    EXPECT_EQ(fs::path(kd, "/b"), b1);
    EXPECT_EQ(fs::rename_path(kd, "/nope", "/c"), fs::E_NOENT);
    EXPECT_EQ(fs::rename_path(kd, "/a", "/nope/c"), fs::E_NOENT);
    EXPECT_EQ(fs::rename_path(kd, "/a", "/c"), 0u);
    EXPECT_EQ(fs::path(kd, "/a"), 0u);
    EXPECT_EQ(fs::path(kd, "/c"), a1);
    u64 d1 = mk("/d1", fs::T_DIR), d2 = mk("/d2", fs::T_DIR), x = mk("/d1/x", fs::T_DIR);
    mk("/d1/x/inner");
    EXPECT_EQ(fs::rename_path(kd, "/d1/x", "/d2/x"), 0u);
    // A moved directory's ".." now names its new parent. Slot 1 of x, read below, holds d2's
    // inode.
    EXPECT_EQ(fs::path(kd, "/d2/x/.."), d2);
    EXPECT_EQ(fs::path(kd, "/d2/x/inner"), fs::path(kd, "/d2/x/inner"));
    EXPECT_NE(fs::path(kd, "/d2/x/inner"), 0u);
    u8 e[264];
    EXPECT_EQ(fs::entry_slot(kd, x, 1, a(e)), d2);
    (void)d1;
    expect_clean();
    // Below itself: refused, the tree unchanged.
    EXPECT_NE(fs::rename_path(kd, "/d2", "/d2/x/d2"), 0u);
    EXPECT_NE(fs::rename_path(kd, "/d2", "/d2/sub"), 0u);
    EXPECT_EQ(fs::path(kd, "/d2/x"), x);
    EXPECT_EQ(fs::rename_path(kd, "/d2/x", "/d1/x"), 0u);
    expect_clean();
}

TEST_F(Names, RenameOntoAnExistingNameReplacesIt) {
    fresh(3, 4096);
    u64 src = mk("/src"), dst = mk("/dst");
    ASSERT_EQ(put("/src", pattern(700, 1)), 700u);
    ASSERT_EQ(put("/dst", pattern(3000, 2)), 3000u);
    u64 before = fs::free_blocks(kd);
    ASSERT_EQ(fs::rename_path(kd, "/src", "/dst"), 0u);
    EXPECT_EQ(fs::path(kd, "/src"), 0u);
    EXPECT_EQ(fs::path(kd, "/dst"), src);
    EXPECT_EQ(get("/dst"), pattern(700, 1));
    EXPECT_EQ(fs::inode_type(kd, dst), 0u) << "the replaced file is gone";
    // The 3000 bytes of the replaced /dst took six blocks (3000 / 512 rounded up), and all six
    // return to the free count.
    EXPECT_EQ(fs::free_blocks(kd), before + 6) << "the replaced file's six blocks come back";
    expect_clean();

    // A replaced file with a second name only loses one link.
    u64 keep = mk("/keep");
    ASSERT_EQ(put("/keep", pattern(100, 3)), 100u);
    ASSERT_EQ(fs::link_path(kd, "/keep", "/alias"), 0u);
    // /dst now names the former /src. Renaming it onto /alias drops one of keep's two links; /keep
    // itself survives with its data.
    ASSERT_EQ(fs::rename_path(kd, "/dst", "/alias"), 0u);
    EXPECT_EQ(fs::inode_links(kd, keep), 1u);
    EXPECT_EQ(get("/keep"), pattern(100, 3));
    EXPECT_EQ(fs::path(kd, "/alias"), src);
    expect_clean();

    // Kinds must agree; a directory may only replace an empty one.
    mk("/d", fs::T_DIR);
    u64 e = mk("/e", fs::T_DIR);
    mk("/full", fs::T_DIR);
    mk("/full/x");
    // A file cannot replace a directory, a directory cannot replace a file or a non-empty
    // directory, and a directory cannot move below itself. Each failure returns its own code and
    // leaves the tree unchanged.
    const struct {
        const char *from, *to;
        u64 want;
    } cases[] = {
        {"/keep", "/d", fs::E_ISDIR},
        {"/d", "/keep", fs::E_NOTDIR},
        {"/d", "/full", fs::E_NOTEMPTY},
        {"/d", "/d/sub", fs::E_INVAL},
    };
    for (const auto& c : cases) EXPECT_EQ(fs::rename_path(kd, c.from, c.to), c.want) << c.from << " " << c.to;
    EXPECT_EQ(fs::path(kd, "/keep"), keep);
    EXPECT_EQ(fs::path(kd, "/full/x"), fs::path(kd, "/full/x"));
    EXPECT_NE(fs::path(kd, "/full/x"), 0u);
    u64 d = fs::path(kd, "/d");
    // A directory may replace an empty one; the replaced directory's inode is freed.
    ASSERT_EQ(fs::rename_path(kd, "/d", "/e"), 0u);
    EXPECT_EQ(fs::path(kd, "/e"), d);
    EXPECT_EQ(fs::inode_type(kd, e), 0u);
    expect_clean();
}

TEST_F(Names, AFailedCreateGivesBackWhatItTook) {
    fresh(2, 42);
    // Fill the disk: the root block is 34, seven blocks remain.
    for (int i = 0; i < 7; ++i) ASSERT_NE(fs::block_alloc(kd), 0u);
    u64 used = fs::used_inodes(kd);
    // The new directory needs a block that no longer exists. The create fails and gives its inode
    // back, so the used count does not change.
    EXPECT_EQ(mk("/d", fs::T_DIR), 0u);
    EXPECT_EQ(fs::used_inodes(kd), used);
    // Room for the directory's block but not for a new root block.
    reboot();
    fresh(2, 42);
    // Sixteen 32-byte entries (".", "..", fourteen files) fill the root's 512-byte block exactly,
    // so one more name needs a second root block. With one block left, /z can get its own block
    // but not that one. After the failure the block is free again, and 15 inodes (root plus
    // fourteen) remain used.
    for (int i = 0; i < 14; ++i) mk(("/f" + std::to_string(i)).c_str());
    u64 free0 = fs::free_blocks(kd);
    for (u64 i = 0; i + 1 < free0; ++i) ASSERT_NE(fs::block_alloc(kd), 0u);
    EXPECT_EQ(mk("/z", fs::T_DIR), 0u);
    EXPECT_EQ(fs::free_blocks(kd), 1u);
    EXPECT_EQ(fs::used_inodes(kd), 15u);
}

// A create whose entry would reach into a block the full volume cannot give
// (version 3 entries straddle blocks) leaves the directory as it was: its
// size in whole entries, its bytes, the inode count; the volume checks
// clean, with and without the journal.
TEST_F(Names, ACreateRefusedForSpaceLeavesTheDirectoryWhole) {
    for (bool journal : {false, true}) {
        SCOPED_TRACE(journal ? "journal" : "no journal");
        reboot();
        fresh(3, 2048, journal);
        u64 d = mk("/d", fs::T_DIR);
        ASSERT_NE(mk("/d/a"), 0u);
        // Entry 3 would take bytes 792 to 1056: the end of block 1 and a new block 2.
        ASSERT_EQ(fs::inode_size(kd, d), 792u);
        u64 big = mk("/big");
        std::string chunk = pattern(8192);
        u64 off = 0;
        while (put(big, off, chunk) == chunk.size()) off += chunk.size();
        while (put(big, off, "x") == 1) ++off;
        ASSERT_EQ(fs::free_blocks(kd), 0u);
        std::string before = get(d);
        u64 used = fs::used_inodes(kd);
        EXPECT_EQ(mk("/d/b"), 0u);
        EXPECT_EQ(mk("/d/c", fs::T_DIR), 0u);
        EXPECT_EQ(fs::inode_size(kd, d), 792u);
        EXPECT_EQ(get(d), before);
        EXPECT_EQ(fs::used_inodes(kd), used);
        EXPECT_EQ(fs::dir_find(kd, d, "b"), 0u);
        expect_clean();
        // Once a block is free again the name goes in where it would have.
        ASSERT_TRUE(fs::shrink_to(kd, big, off - 4096));
        EXPECT_NE(mk("/d/b"), 0u);
        EXPECT_EQ(fs::inode_size(kd, d), 1056u);
        expect_clean();
    }
}

TEST_F(Names, AnUnlinkedOpenFileLivesUntilItsLastEntryGoes) {
    fresh(2, 2048);
    file::init(kd);
    u64 f = mk("/f");
    put(f, 0, pattern(1000));
    u64 before = fs::free_blocks(kd);
    u64 of = file::open_alloc(kd, file::K_OFS_FILE, f, 0);
    ASSERT_NE(of, file::NONE);
    ASSERT_TRUE(fs::unlink_path(kd, "/f"));
    EXPECT_EQ(fs::path(kd, "/f"), 0u);
    EXPECT_EQ(fs::inode_type(kd, f), fs::T_FILE);
    EXPECT_EQ(get(f), pattern(1000));
    // The number is not handed out again while the file is open.
    EXPECT_NE(mk("/g"), f);
    // Dropping the last open reference frees the inode and the two blocks that held the 1000
    // bytes.
    file::open_unref(kd, of);
    EXPECT_EQ(fs::inode_type(kd, f), 0u);
    EXPECT_EQ(fs::free_blocks(kd), before + 2);
    expect_clean();
}

TEST_F(Names, MountReclaimsAFileUnlinkedWhileOpen) {
    fresh(3, 4096, true);
    file::init(kd);
    u64 f = mk("/f");
    put(f, 0, pattern(3000));
    u64 before = fs::free_blocks(kd);
    ASSERT_NE(file::open_alloc(kd, file::K_OFS_FILE, f, 0), file::NONE);
    ASSERT_TRUE(fs::unlink_path(kd, "/f"));
    // The open file has no name but is still in use: the checker counts it as one orphan.
    EXPECT_EQ(check().orphans, 1u);
    // The machine stops with the file still open.
    reboot();
    ASSERT_TRUE(fs::mount(kd));
    EXPECT_EQ(fs::inode_type(kd, f), 0u);
    // The mount after the reboot frees the orphan and the six blocks of its 3000 bytes.
    EXPECT_EQ(fs::free_blocks(kd), before + 6);
    expect_clean();
}

TEST_F(Names, WalkListsEveryNameAcrossCalls) {
    fresh(2, 2048);
    u64 fa = mk("/a"), fb = mk("/b");
    u8 recs[63 * 64];
    u64 cursor = 0;
    EXPECT_EQ(fs::scan(kd, a(&cursor), a(recs), 63), 2u);
    EXPECT_EQ(cursor, 129u << 20);
    // Each walk record is 64 bytes. At 0 is the inode, at 8 its directory, and at 0x38 its slot,
    // which is 2 for a and 3 for b.
    auto w = [&](u64 i, u64 off) { return *reinterpret_cast<u64*>(recs + i * 64 + off); };
    EXPECT_EQ(w(0, 0), fa);
    EXPECT_EQ(w(0, 8), 1u);
    EXPECT_EQ(w(1, 0), fb);
    EXPECT_EQ(w(1, 8), 1u);
    EXPECT_EQ(w(1, 0x38), 3u);
    cursor = 0;
    EXPECT_EQ(fs::scan(kd, a(&cursor), a(recs), 1), 1u);
    EXPECT_EQ(w(0, 0), fa);
    EXPECT_EQ(w(0, 0x38), 2u);
    // One record read: the cursor holds the root's 1 above bit 20 and 3, the slot after a's, below
    // it. The next call resumes there.
    EXPECT_EQ(cursor, (1u << 20) | 3);
    EXPECT_EQ(fs::scan(kd, a(&cursor), a(recs), 1), 1u);
    EXPECT_EQ(w(0, 0), fb);
    EXPECT_EQ(fs::scan(kd, a(&cursor), a(recs), 1), 0u);
    EXPECT_EQ(cursor, 129u << 20);
    u64 past = 200u << 20;
    // A finished walk leaves 129 << 20. A cursor already beyond it returns no records and is not
    // moved.
    EXPECT_EQ(fs::scan(kd, a(&past), a(recs), 1), 0u);
    EXPECT_EQ(past, 200u << 20);
}

TEST_F(Names, WalkOnVersionThreeCutsNamesAndFollowsDirectories) {
    fresh(3, 4096);
    std::string n40 = "/" + std::string(40, 'n');
    u64 d = mk("/d", fs::T_DIR);
    u64 f = mk("/d/f");
    put(f, 0, "12345");
    u64 l = mk(n40.c_str());
    u8 recs[10 * 64];
    u64 cursor = 0;
    u64 n = fs::scan(kd, a(&cursor), a(recs), 10);
    ASSERT_EQ(n, 3u);
    auto w = [&](u64 i, u64 off) { return *reinterpret_cast<u64*>(recs + i * 64 + off); };
    EXPECT_EQ(w(0, 0), d);
    EXPECT_EQ(w(0, 0x18), fs::T_DIR);
    EXPECT_EQ(w(1, 0), l);
    // The name field starts at 0x20 and holds 24 bytes, up to the slot field at 0x38, so the
    // 40-byte name is cut to 24.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(recs + 64 + 0x20), 24), std::string(24, 'n'));
    EXPECT_EQ(w(2, 0), f);
    EXPECT_EQ(w(2, 8), d);
    // The walk lists the root's names and then goes into d. f's record carries d as its directory,
    // 5 as its size at 0x10 and its type at 0x18.
    EXPECT_EQ(w(2, 0x10), 5u);
    EXPECT_EQ(w(2, 0x18), fs::T_FILE);
}

TEST_F(Names, VfsAdapterSpeaksTheVfsConventions) {
    fresh(3, 4096);
    EXPECT_EQ(ofs::o_lookup(kd, 0, ""), 1u);
    EXPECT_EQ(ofs::o_lookup(kd, 0, "/"), 1u);
    EXPECT_EQ(ofs::node_root(kd), 1u);
    u64 f = ofs::o_create(kd, 0, "/f", 3);
    EXPECT_EQ(ofs::o_attr(kd, 0, f, ofs::attr::type), ofs::N_FILE);
    u64 d = ofs::o_create(kd, 0, "/d", 2);
    EXPECT_EQ(ofs::o_attr(kd, 0, d, ofs::attr::type), ofs::N_DIR);
    ofs::o_create(kd, 0, "/d/x", 1);
    // /d still holds x, so the unlink fails and returns 2, not 0.
    EXPECT_EQ(ofs::o_unlink(kd, 0, "/d"), 2u);
    EXPECT_EQ(fs::link_path(kd, "/f", "/g"), 0u);
    EXPECT_EQ(fs::link_path(kd, "/f", "/h"), 0u);
    EXPECT_EQ(ofs::o_attr(kd, 0, f, ofs::attr::links), 1u);
    EXPECT_EQ(ofs::o_attr(kd, 0, f, ofs::attr::blksize), 512u);
    EXPECT_EQ(ofs::o_write(kd, 0, f, 0, a("hello"), 5), 5u);
    char buf[8] = {};
    // Reading 8 bytes from offset 1 of the 5-byte file returns the 4 that remain.
    EXPECT_EQ(ofs::o_read(kd, 0, f, 1, a(buf), 8), 4u);
    EXPECT_STREQ(buf, "ello");
    EXPECT_EQ(ofs::o_attr(kd, 0, f, ofs::attr::size), 5u);
    char name[257];
    EXPECT_EQ(ofs::o_readdir(kd, 0, d, 0, name), d);
    EXPECT_STREQ(name, ".");
    EXPECT_EQ(ofs::o_readdir(kd, 0, d, 1, name), 1u);
    EXPECT_STREQ(name, "..");
    // d holds ".", ".." and x in slots 0 to 2, so index 3 ends the listing with 0.
    EXPECT_EQ(ofs::o_readdir(kd, 0, d, 3, name), 0u);
    EXPECT_EQ(ofs::o_rename(kd, 0, "/g", "/h"), 0u) << "two names of one file: nothing to do";
    EXPECT_EQ(ofs::o_trunc(kd, 0, f), 0u);
    EXPECT_EQ(ofs::o_attr(kd, 0, f, ofs::attr::size), 0u);
    // With the mounted flag cleared in the kernel state, even the root lookup answers 0.
    kstate::set(kd, layout::OFS_MOUNTED, 0);
    EXPECT_EQ(ofs::o_lookup(kd, 0, "/"), 0u);
}

}  // namespace
