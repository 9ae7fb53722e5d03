// Working directories on a RAM-disk ofs: chdir's normalisation and its
// errors, relative paths joined to the directory, the copy a new task takes,
// and the simple kill, which leaves the ending to the target itself.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/ipc/uio.hpp"
#include "kernel/sched/ctr.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sched/signal.hpp"
#include "tests/host/fs/ofs_world.hpp"

namespace {

namespace f = sched::f;
// Task slots 1 and 2; U is the second task in the copy test and the target of the kill test.
constexpr u64 T = 1, U = 2;

class Cwd : public ofs_world::Disk {
   protected:
    // Backing store for the per-task directories, 32 * 0x200 bytes. It is filled with 0xEE rather
    // than zero, so only what uio::reset and the calls under test write there reads as a path.
    std::vector<u8> table = std::vector<u8>(32 * 0x200, 0xEE);
    // The path buffer handed to the kernel by address. resolve rewrites the joined path into it in
    // place, and the sentinel checks below scan all of it.
    char buf[0x800 + 1000 + 8] = {};

    void SetUp() override {
        Disk::SetUp();
        fresh(3, 4096);
        kstate::set(kd, layout::CWD_TABLE_PTR, ofs_world::a(table.data()));
        for (const char* d : {"/a", "/a/b", "/a/b/c"}) ASSERT_NE(mk(d, fs::T_DIR), 0u);
        ASSERT_NE(mk("/a/file"), 0u);
        uio::reset(kd, T);
        uio::reset(kd, U);
    }
    std::string cwd(u64 slot) {
        std::string s;
        for (u64 i = 0; i < uio::cwd_len(kd, slot); ++i) s += static_cast<char>(uio::cwd_at(kd, slot, i));
        return s;
    }
    // Resolves the path against slot T, then changes directory to what resolve wrote into buf; for
    // "c" from /a/b, buf holds "/a/b/c" before chdir_to runs.
    u64 cd(const char* p) {
        std::strcpy(buf, p);
        u64 n = uio::resolve(kd, T, ofs_world::a(buf), std::strlen(p));
        // A result with the top bit set is a negated errno, as errno_::neg gives. It is passed
        // back, and the directory is left alone.
        if (n >= (1ull << 63)) return n;
        return uio::chdir_to(kd, T, ofs_world::a(buf));
    }
    std::string joined(const char* p) {
        std::strcpy(buf, p);
        u64 n = uio::resolve(kd, T, ofs_world::a(buf), std::strlen(p));
        return n >= (1ull << 63) ? "error" : std::string(buf, n);
    }
};

TEST_F(Cwd, ChdirNormalisesAndRefusesNonDirectories) {
    EXPECT_EQ(cwd(T), "/");
    struct Row {
        const char* path;
        u64 result;
        const char* after;
    } rows[] = {
        {"/a/./b//c/..", 0, "/a/b"},
        {"c", 0, "/a/b/c"},
        {"../../..", 0, "/"},
        {"..", 0, "/"},
        {"/a/file", errno_::neg(errno_::enotdir), "/"},
        {"/nothere", errno_::neg(errno_::enoent), "/"},
        {"a", 0, "/a"},
        {"", 0, "/a"},
        {"b/", 0, "/a/b"},
    };
    // The rows run in order, each from the directory the previous row left. ".." at / stays at /,
    // failed rows keep the old directory, an empty path keeps /a, and a trailing slash is dropped.
    for (const Row& r : rows) {
        EXPECT_EQ(cd(r.path), r.result) << r.path;
        EXPECT_EQ(cwd(T), r.after) << r.path;
    }
    EXPECT_EQ(sched::tget(kd, T, f::cwd_inode), fs::path(kd, "/a/b"));
}

TEST_F(Cwd, RelativePathsJoinTheDirectory) {
    EXPECT_EQ(joined("x"), "/x");
    EXPECT_EQ(joined("/abs"), "/abs");
    ASSERT_EQ(cd("/a"), 0u);
    EXPECT_EQ(joined("x"), "/a/x");
    EXPECT_EQ(joined(""), "/a/");
    // The joined path must stay under 1000 bytes: "/" plus 998 bytes is 999 and passes, while "/"
    // plus 999 bytes is 1000 and fails.
    std::string long_abs = "/" + std::string(998, 'y');
    EXPECT_EQ(joined(long_abs.c_str()), long_abs);
    EXPECT_EQ(joined(("/" + std::string(999, 'y')).c_str()), "error");
    EXPECT_EQ(joined(std::string(997, 'y').c_str()), "error") << "/a/ plus 997 bytes is 1000";
    // From /a the prefix "/a/" adds 3 bytes, so 996 bytes make 999 and are kept.
    EXPECT_EQ(joined(std::string(996, 'y').c_str()).size(), 999u);
}

// Inside a container with a root, paths are confined to it and the stored
// directory is the one seen from inside, so the next join does not meet the
// root twice.
TEST_F(Cwd, AJailedDirectoryIsKeptAsSeenFromInside) {
    u64 c = ctr::alloc(kd);
    char root[] = "/a";
    ASSERT_TRUE(ctr::root_set(kd, c, ofs_world::a(root)));
    ctr::set_ctr(kd, T, c);
    EXPECT_EQ(joined("/b"), "/a/b");
    // Climbing above the root stops at the root, so the path ends at "/a/".
    EXPECT_EQ(joined("../../.."), "/a/");
    ASSERT_EQ(cd("b"), 0u);
    // The stored name is relative to the root, while the inode is that of /a/b outside it.
    EXPECT_EQ(cwd(T), "/b");
    EXPECT_EQ(sched::tget(kd, T, f::cwd_inode), fs::path(kd, "/a/b"));
    EXPECT_EQ(joined("c"), "/a/b/c");
    ASSERT_EQ(cd("c/../../.."), 0u);
    EXPECT_EQ(cwd(T), "/");
    EXPECT_EQ(sched::tget(kd, T, f::cwd_inode), fs::path(kd, "/a"));
    EXPECT_EQ(cd("/file"), errno_::neg(errno_::enotdir)) << "/a/file from inside";
}

// Two-path calls fetch their second path right behind the first: a join
// writes nothing past its own path and NUL.
TEST_F(Cwd, AJoinStaysInsideItsPath) {
    ASSERT_EQ(cd("/a/b"), 0u);
    std::memset(buf, 0x5A, sizeof buf);
    std::strcpy(buf, "x");
    u64 n = uio::resolve(kd, T, ofs_world::a(buf), 1);
    // "/a/b/" plus "x" is 6 bytes; the NUL goes at index 6, so the scan starts at 7.
    ASSERT_EQ(n, 6u);
    EXPECT_EQ(std::string(buf), "/a/b/x");
    for (u64 i = n + 1; i < sizeof buf; ++i) ASSERT_EQ(static_cast<u8>(buf[i]), 0x5Au) << i;
    std::memset(buf, 0x5A, sizeof buf);
    std::strcpy(buf, "/a/b/c/../..");
    ASSERT_EQ(uio::chdir_to(kd, T, ofs_world::a(buf)), 0u);
    EXPECT_EQ(cwd(T), "/a");
    // "/a/b/c/../.." is 12 bytes with its NUL at index 12, so chdir_to must leave every byte from
    // 13 on as 0x5A.
    for (u64 i = 13; i < sizeof buf; ++i) ASSERT_EQ(static_cast<u8>(buf[i]), 0x5Au) << i;
}

TEST_F(Cwd, ANewTaskCopiesItsCreatorsDirectory) {
    ASSERT_EQ(cd("/a/b"), 0u);
    // adopt copies T's directory into U; resetting U afterwards leaves T's own copy as it was.
    uio::adopt(kd, T, U);
    EXPECT_EQ(cwd(U), "/a/b");
    uio::reset(kd, U);
    EXPECT_EQ(cwd(U), "/");
    EXPECT_EQ(cwd(T), "/a/b");
}

// The directory is kept as a path, so one removed under the task keeps
// its name and lookups through it fail rather than finding something else.
TEST_F(Cwd, RemovedDirectoryLeavesLookupsFailing) {
    ASSERT_EQ(cd("/a/b/c"), 0u);
    ASSERT_TRUE(fs::unlink_path(kd, "/a/b/c"));
    EXPECT_EQ(cwd(T), "/a/b/c");
    std::strcpy(buf, "x");
    u64 n = uio::resolve(kd, T, ofs_world::a(buf), 1);
    // "/a/b/c/x" is 8 bytes: the join still uses the removed directory's name.
    ASSERT_EQ(n, 8u);
    EXPECT_EQ(fs::path(kd, buf), 0u);
    EXPECT_EQ(cd("."), errno_::neg(errno_::enoent));
    // ".." is resolved as text to /a/b, which still exists, so leaving the removed directory
    // works.
    EXPECT_EQ(cd(".."), 0u);
    EXPECT_EQ(cwd(T), "/a/b");
}

TEST_F(Cwd, SimpleKillPostsAForcedKillWithTheCode) {
    for (u64 s : {T, U}) {
        sched::tset(kd, s, f::kind, sched::KIND_PROCESS);
        sched::tset(kd, s, f::state, sched::READY);
        // This gives pids 41 and 42, so pid 42 names slot U.
        sched::tset(kd, s, f::pid, 40 + s);
    }
    EXPECT_EQ(uio::kill_pid(kd, T, 42, 77), 0u);
    EXPECT_EQ(sched::tget(kd, U, f::state), sched::READY) << "not made a zombie under its feet";
    EXPECT_NE(signal_::pending(kd, U) & signal_::bit(signal_::sigkill), 0u);
    EXPECT_EQ(sched::tget(kd, U, f::fault_exit), signal_::FORCED_CODE | 77);
    EXPECT_EQ(uio::kill_pid(kd, T, 99, 1), errno_::neg(errno_::esrch));
    sched::tset(kd, U, f::state, sched::ZOMBIE);
    EXPECT_EQ(uio::kill_pid(kd, T, 42, 1), errno_::neg(errno_::esrch));
    sched::tset(kd, U, f::state, sched::READY);
    sched::tset(kd, U, f::kind, sched::KIND_WORKER);
    EXPECT_EQ(uio::kill_pid(kd, T, 42, 1), errno_::neg(errno_::eperm));
    sched::tset(kd, U, f::kind, sched::KIND_PROCESS);
    // With the caller put in container 3 and U left as it was, pid 42 is no longer found.
    sched::tset(kd, T, f::container, 3);
    EXPECT_EQ(uio::kill_pid(kd, T, 42, 1), errno_::neg(errno_::esrch)) << "outside the caller's container";
}

}  // namespace
