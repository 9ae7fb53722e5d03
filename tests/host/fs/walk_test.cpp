// The one path walker across mounts: a path or a link target that crosses
// into procfs or a second mount of ofs goes on there, the directories of
// every file system on the way are searched as the task, and ".." leaves a
// mount for the directory it is mounted on.
#include <gtest/gtest.h>

#include "kernel/fs/fs.hpp"
#include "kernel/fs/mnt.hpp"
#include "kernel/fs/vfs.hpp"
#include "kernel/ipc/perm.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/sched/sched.hpp"
#include "tests/host/fs/ofs_world.hpp"

namespace {

constexpr u64 T = 1;  // a task of uid 1000

class WalkVfs : public ofs_world::Disk {
   protected:
    u64 proc = 0, second = 0;
    void SetUp() override {
        Disk::SetUp();
        fresh(3, 4096);
        if (!fs::ready(kd)) ASSERT_TRUE(fs::mount(kd));
        for (u64 fl : {sched::f::uid, sched::f::euid, sched::f::suid}) sched::tset(kd, T, fl, 1000);
        fs::set_meta(kd, fs::root(kd), 0755, 0, 0);
        dir("/proc", 0755);
        dir("/mnt", 0755);
        dir("/pub", 0755);
        dir("/priv", 0700);
        dir("/priv/d", 0755);
        ASSERT_NE(mk("/priv/d/f"), 0u);
        ASSERT_NE(mk("/pub/file"), 0u);
        ASSERT_NE(fs::symlink_path(kd, "/proc", "/pub/tp"), 0u);
        ASSERT_NE(fs::symlink_path(kd, "/mnt/priv/d", "/pub/tm"), 0u);
        ASSERT_NE(fs::symlink_path(kd, "../../pub/file", "/pub/up"), 0u);
        ASSERT_TRUE(vfs::mount_root(kd));
        proc = vfs::mount_at(kd, vfs::K_PROC, 0, 0, 0, "/proc", 0);
        second = vfs::mount_at(kd, vfs::K_OFS, 0, 0, 0, "/mnt", 0);
        ASSERT_EQ(proc, 1u);
        ASSERT_EQ(second, 2u);
    }
    void dir(const char* p, u64 mode) {
        u64 n = mk(p, fs::T_DIR);
        ASSERT_NE(n, 0u) << p;
        fs::set_meta(kd, n, mode, 0, 0);
    }
};

TEST_F(WalkVfs, PathsAndLinksCrossMounts) {
    struct Case {
        const char* path;
        u64 err;
        const char* phys;
        u64 mount;
    } cases[] = {
        {"/proc/meminfo", 0, "/proc/meminfo", 1},
        {"/pub/tp/meminfo", 0, "/proc/meminfo", 1},  // a link into procfs
        {"/pub/tp/../pub/file", 0, "/pub/file", 0},  // ".." leaves procfs for /
        {"/mnt/pub/file", 0, "/mnt/pub/file", 2},
        {"/mnt/pub/up", 0, "/pub/file", 0},          // relative ".." out of the mount
        {"/mnt/priv/d/f", errno_::eacces, nullptr, 0},  // the same 0700 directory, mounted twice
        {"/pub/tm/f", errno_::eacces, nullptr, 0},      // and reached through a link
        {"/mnt/..", 0, "/", 0},
        {"/proc/nothing/x", errno_::enoent, nullptr, 0},
    };
    for (const auto& c : cases) {
        perm::Found f;
        EXPECT_EQ(perm::lookup(kd, T, c.path, true, f), c.err) << c.path;
        if (c.err != 0) continue;
        EXPECT_STREQ(f.path, c.phys) << c.path;
        EXPECT_EQ(f.mount, c.mount) << c.path;
        EXPECT_NE(f.node, 0u) << c.path;
        // The physical path routes to the same mount and node.
        EXPECT_EQ(vfs::mount_for(kd, f.path), c.mount) << c.path;
        EXPECT_EQ(vfs::resolve(kd, f.path), f.node) << c.path;
    }
    // Root passes the 0700 directory on the second mount too.
    perm::Found f;
    for (u64 fl : {sched::f::uid, sched::f::euid}) sched::tset(kd, T, fl, 0);
    EXPECT_EQ(perm::lookup(kd, T, "/pub/tm/f", true, f), 0u);
    EXPECT_STREQ(f.path, "/mnt/priv/d/f");
    EXPECT_EQ(f.mount, second);
    EXPECT_EQ(f.node, fs::path(kd, "/priv/d/f"));
}

}  // namespace
