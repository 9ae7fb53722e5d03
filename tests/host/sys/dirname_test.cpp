// The name calls in a large directory: each searches the directory for its
// last name in bounded steps before it acts, with interrupts on between
// them, and then acts where the search found the entry or room for it
// without searching again. And a name whose entry names a free inode (left
// by a cut the mount did not mend) is taken over by the call that makes
// the name again, never shadowed by a second entry.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kernel/block/blk.hpp"
#include "kernel/fs/file.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/ofsm.hpp"
#include "kernel/ipc/perm.hpp"
#include "kernel/klog.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/sync/fslock.hpp"
#include "kernel/sys/sys.hpp"
#include "tests/host/fs/io_world.hpp"
#include "tests/host/fs/ram_volume.hpp"

namespace {

using namespace io_world;

constexpr u64 PATH = USER + 0x100;
constexpr u64 PATH2 = USER + 0x600;
constexpr u64 REC = USER + 0x3000;
constexpr u64 IDLE = 31;
constexpr u64 O_RDWR_CREAT = 2 | 0x40;

class DirNames : public World {
   public:
    void SetUp() override {
        World::SetUp();
        // The task may sleep, as a process in a system call does.
        ASSERT_TRUE(ram_volume(kd(), img, 32768, 8000, IDLE));
        fake::m().irq = true;
    }
    void TearDown() override {
        fake::m().on_irq_restore = nullptr;
        World::TearDown();
    }

    u64 call1(u64 (*fn)(Kd, u64, u64), const std::string& p) {
        put(PATH, p + std::string(1, '\0'));
        return fn(kd(), ME, PATH);
    }
    u64 call2(u64 (*fn)(Kd, u64, u64, u64), const std::string& a, const std::string& b) {
        put(PATH, a + std::string(1, '\0'));
        put(PATH2, b + std::string(1, '\0'));
        return fn(kd(), ME, PATH, PATH2);
    }
    u64 create(const std::string& p) {
        put(PATH, p + std::string(1, '\0'));
        u64 fd = sys::do_open(kd(), ME, PATH, O_RDWR_CREAT, 0644);
        if (errno_::is_error(fd)) return fd;
        sys::do_close(kd(), ME, fd);
        return 0;
    }
    u64 mkdir(const std::string& p) {
        put(PATH, p + std::string(1, '\0'));
        return sys::do_mkdir(kd(), ME, PATH, 0755);
    }
    // The inode stat gives for p, 0 when it finds nothing.
    u64 stat(const std::string& p) {
        put(PATH, p + std::string(1, '\0'));
        u64 r = sys::do_stat(kd(), ME, PATH, REC);
        if (r == err(errno_::enoent)) return 0;
        EXPECT_EQ(r, 0u) << p;
        sys::StatRec s{};
        std::memcpy(&s, at(REC), sizeof s);
        return s.ino;
    }
    // Entries of dir named name.
    int entries(u64 dir, const char* name) {
        int n = 0;
        std::vector<u8> b(512);
        for (u64 i = 0; i < fs::slot_count(kd(), dir); ++i)
            if (fs::entry_slot(kd(), dir, i, reinterpret_cast<u64>(b.data())) != 0 &&
                std::strcmp(reinterpret_cast<const char*>(b.data() + 8), name) == 0)
                ++n;
        return n;
    }

    // Blocks the file system looked at between two times interrupts came
    // on: the most in one stretch since watch().
    u64 views() { return ofsm::counter(kd(), ofsm::w::hits) + ofsm::counter(kd(), ofsm::w::misses); }
    void watch() {
        last = views();
        most = 0;
        stretches = 0;
        arm();
    }
    void arm() {
        fake::m().on_irq_restore = [this] {
            u64 now = views();
            if (now - last > most) most = now - last;
            last = now;
            ++stretches;
            arm();
        };
    }
    u64 unwatch() {
        fake::m().on_irq_restore = nullptr;
        u64 now = views();
        if (now - last > most) most = now - last;
        return most;
    }

    std::vector<u8> img;
    u64 last = 0, most = 0, stretches = 0;
};

constexpr int NAMES = 6000;
std::string big(int i) { return "/big/n" + std::to_string(i); }

// A directory of 6,000 names, more than its index holds: every name call
// on a name past what the index holds (or on one not there) searches the
// rest of the directory, about 180 blocks. None looks at more than a few
// search steps' blocks with interrupts off, and each does what it should.
TEST_F(DirNames, NameCallsInALargeDirectorySearchInBoundedSteps) {
    ASSERT_NE(fs::create_path(kd(), "/big", fs::T_DIR), 0u);
    for (int i = 0; i < NAMES; ++i) ASSERT_NE(fs::create_path(kd(), big(i).c_str(), fs::T_FILE), 0u) << i;
    ASSERT_NE(fs::create_path(kd(), "/big/sub", fs::T_DIR), 0u);
    u64 bigdir = fs::path(kd(), "/big");
    u64 blocks = fs::slot_count(kd(), bigdir) * fs::dirent_size(kd()) / fs::BLOCK;
    ASSERT_GT(blocks, 300u);
    // A fresh mount: the index is made again by the calls themselves.
    ASSERT_TRUE(fs::mount(kd()));
    u64 kept = stat(big(NAMES - 1));
    ASSERT_NE(kept, 0u);

    struct Case {
        const char* what;
        std::function<u64()> call;
        std::function<bool()> done;
    };
    u64 moved = stat(big(NAMES - 3));
    std::vector<Case> cases = {
        {"unlink", [&] { return call1(sys::do_unlink, big(NAMES - 2)); },
         [&] { return stat(big(NAMES - 2)) == 0; }},
        {"create", [&] { return create("/big/made"); }, [&] { return stat("/big/made") != 0; }},
        {"rename", [&] { return call2(sys::do_rename, big(NAMES - 3), "/big/moved"); },
         [&] { return stat("/big/moved") == moved && stat(big(NAMES - 3)) == 0; }},
        {"rename over", [&] { return call2(sys::do_rename, "/big/moved", big(NAMES - 4)); },
         [&] { return stat(big(NAMES - 4)) == moved && stat("/big/moved") == 0; }},
        {"link", [&] { return call2(sys::do_link, big(NAMES - 1), "/big/linked"); },
         [&] { return stat("/big/linked") == kept; }},
        {"symlink", [&] { return call2(sys::do_symlink, "n1", "/big/sym"); },
         [&] { return stat("/big/sym") == stat(big(1)); }},
        {"mkdir", [&] { return mkdir("/big/dir"); }, [&] { return stat("/big/dir") != 0; }},
        {"rmdir", [&] { return call1(sys::do_rmdir, "/big/dir"); }, [&] { return stat("/big/dir") == 0; }},
        {"create in a subdirectory", [&] { return create("/big/sub/f"); },
         [&] { return stat("/big/sub/f") != 0; }},
        {"unlink in a subdirectory", [&] { return call1(sys::do_unlink, "/big/sub/f"); },
         [&] { return stat("/big/sub/f") == 0; }},
    };
    for (const Case& c : cases) {
        watch();
        u64 r = c.call();
        u64 worst = unwatch();
        std::printf("%s: most blocks in one stretch %llu, stretches %llu\n", c.what,
                    static_cast<unsigned long long>(worst), static_cast<unsigned long long>(stretches));
        EXPECT_EQ(r, 0u) << c.what;
        EXPECT_TRUE(c.done()) << c.what;
        // A search step reads eight blocks (an entry straddling two looks
        // at both); the act's own reads of the inode table and journal
        // come on top, the same whatever the directory's size.
        EXPECT_LE(worst, 128u) << c.what << ": blocks looked at with interrupts off in one stretch (of " << blocks
                              << ")";
    }
    // The names left are all there, each once.
    EXPECT_EQ(entries(bigdir, "moved"), 0);
    EXPECT_EQ(entries(bigdir, ("n" + std::to_string(NAMES - 4)).c_str()), 1);
    EXPECT_EQ(entries(bigdir, "made"), 1);
    for (int i = 0; i < NAMES - 4; i += 97) EXPECT_NE(stat(big(i)), 0u) << i;
}

// The spot a call's search left is used only while the directory stays as
// it was: a name made or removed there between the walk and the act (here
// by the kernel's own calls, which keep no names still) sends the call
// back to search again.
int seams = 0, change_at = 0;
void (*change)(Kd) = nullptr;
void seam(Kd k) {
    if (++seams == change_at) change(k);
}

TEST_F(DirNames, AChangeBetweenWalkAndActSearchesAgain) {
    ASSERT_NE(fs::create_path(kd(), "/d", fs::T_DIR), 0u);
    for (int i = 0; i < 200; ++i)
        ASSERT_NE(fs::create_path(kd(), ("/d/n" + std::to_string(i)).c_str(), fs::T_FILE), 0u);
    u64 d = fs::path(kd(), "/d");
    perm::found_seam = seam;
    // The look before the walk, then the walk: the name is made after it.
    seams = 0;
    change_at = 2;
    change = [](Kd k) { fs::create_path(k, "/d/race", fs::T_FILE); };
    EXPECT_EQ(create("/d/race"), 0u);
    EXPECT_GT(seams, 2) << "the open acted on a spot that no longer held";
    EXPECT_EQ(entries(d, "race"), 1);

    // Both paths' looks, then both walks: the moved name changes slot after.
    u64 n5 = stat("/d/n5");
    seams = 0;
    change_at = 4;
    change = [](Kd k) {
        fs::rename_path(k, "/d/n5", "/d/tmp");
        fs::unlink_path(k, "/d/n0");
        fs::rename_path(k, "/d/tmp", "/d/n5");
    };
    EXPECT_EQ(call2(sys::do_rename, "/d/n5", "/d/n6"), 0u);
    EXPECT_GT(seams, 4) << "the rename acted on a spot that no longer held";
    perm::found_seam = nullptr;
    EXPECT_EQ(stat("/d/n6"), n5);
    EXPECT_EQ(stat("/d/n5"), 0u);
    EXPECT_EQ(entries(d, "n6"), 1);
    EXPECT_EQ(entries(d, "n5"), 0);
}

// An entry naming a free inode: each call that makes the name again takes
// the entry over, so the path reaches the new file and the name has one
// entry; a lookup never reaches the free inode.
TEST_F(DirNames, ANameOfAFreeInodeIsTakenOver) {
    ASSERT_NE(fs::create_path(kd(), "/d", fs::T_DIR), 0u);
    u64 d = fs::path(kd(), "/d");
    ASSERT_NE(fs::create_path(kd(), "/d/src", fs::T_FILE), 0u);
    u64 src = stat("/d/src");
    ASSERT_NE(fs::create_path(kd(), "/target", fs::T_FILE), 0u);
    u64 target = stat("/target");
    struct Case {
        const char* name;
        std::function<u64(const std::string&)> make;
        std::function<u64()> expect;  // the inode the name reaches after, 0 for any
    };
    std::vector<Case> cases = {
        {"c", [&](const std::string& p) { return create(p); }, [] { return 0ull; }},
        {"m", [&](const std::string& p) { return mkdir(p); }, [] { return 0ull; }},
        {"s", [&](const std::string& p) { return call2(sys::do_symlink, "src", p); }, [] { return 0ull; }},
        {"l", [&](const std::string& p) { return call2(sys::do_link, "/target", p); }, [&] { return target; }},
        {"r", [&](const std::string& p) { return call2(sys::do_rename, "/d/src", p); }, [&] { return src; }},
        {"k", [&](const std::string& p) { return fs::create_path(kd(), p.c_str(), fs::T_FILE) != 0 ? 0ull : 1ull; },
         [] { return 0ull; }},
    };
    for (const Case& c : cases) {
        std::string p = std::string("/d/") + c.name;
        // The stale entry: its inode freed with the entry left behind, as a
        // cut mid-unlink without the journal leaves it.
        u64 old = fs::create_path(kd(), p.c_str(), fs::T_FILE);
        ASSERT_NE(old, 0u);
        fs::inode_set(kd(), old, fs::f::links, 0);
        fs::inode_set(kd(), old, fs::f::type, fs::T_FREE);
        EXPECT_EQ(stat(p), 0u) << c.name;
        EXPECT_EQ(c.make(p), 0u) << c.name;
        u64 now = stat(p);
        EXPECT_NE(now, 0u) << c.name << ": the new file has no name";
        if (c.expect() != 0) EXPECT_EQ(now, c.expect()) << c.name;
        EXPECT_EQ(entries(d, c.name), 1) << c.name << ": a second entry of the name";
    }
}

}  // namespace
