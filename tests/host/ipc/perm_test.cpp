// The permission rules on a RAM-disk ofs: the class choice of a node check
// by owner, group, supplementary group, others and root; the signal rule;
// the directory walk's cut points; the owner and mode of new nodes and the
// set-id bits on exec.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kernel/ipc/perm.hpp"
#include "kernel/sched/sched.hpp"
#include "tests/host/fs/ofs_world.hpp"

namespace {

namespace f = sched::f;
constexpr u64 T = 1, U = 2;  // task slots

class Perm : public ofs_world::Disk {
   protected:
    void SetUp() override {
        Disk::SetUp();
        fresh(3, 4096);
        ids(T, 1000, 100);
        ids(U, 0, 0);
    }
    void ids(u64 slot, u64 uid, u64 gid) {
        for (u64 fl : {f::uid, f::euid, f::suid}) sched::tset(kd, slot, fl, uid);
        for (u64 fl : {f::gid, f::egid, f::sgid}) sched::tset(kd, slot, fl, gid);
    }
    u64 node(const char* p, u64 mode, u64 uid, u64 gid, u64 type = fs::T_FILE) {
        u64 n = mk(p, type);
        EXPECT_NE(n, 0u) << p;
        EXPECT_TRUE(fs::set_meta(kd, n, mode, uid, gid));
        return n;
    }
};

struct NodeCase {
    const char* what;
    u64 uid, gid, mode, node_uid, node_gid, want;
    bool dir, want_ok;
};

TEST_F(Perm, NodeChecksPickOneClass) {
    const u64 R = perm::R, W = perm::W, X = perm::X;
    const NodeCase cases[] = {
        {"root reads mode 000", 0, 0, 0000, 5, 5, R, false, true},
        {"root writes mode 000", 0, 0, 0000, 5, 5, W, false, true},
        {"root runs a 0644 file", 0, 0, 0644, 5, 5, X, false, false},
        {"root runs a 0001 file", 0, 0, 0001, 5, 5, X, false, true},
        {"root searches a 0644 dir", 0, 0, 0644, 5, 5, X, true, true},
        {"owner without read, group with it", 1000, 100, 0070, 1000, 100, R, false, false},
        {"owner reads 0400", 1000, 100, 0400, 1000, 7, R, false, true},
        {"owner writes 0400", 1000, 100, 0400, 1000, 7, W, false, false},
        {"group reads 0040", 1000, 100, 0040, 5, 100, R, false, true},
        {"group read, others not 0004", 1000, 100, 0004, 5, 100, R, false, false},
        {"others read 0004", 1000, 100, 0004, 5, 6, R, false, true},
        {"others want rw of 0004", 1000, 100, 0004, 5, 6, R | W, false, false},
        {"nothing wanted", 1000, 100, 0000, 5, 6, 0, false, true},
        {"others search 0001 dir", 1000, 100, 0001, 5, 6, X, true, true},
    };
    for (const NodeCase& c : cases) {
        u64 before = perm::denied(kd), checks = perm::checks(kd);
        bool ok = perm::may_attr(kd, T, c.mode, c.node_uid, c.node_gid, c.want, c.uid, c.gid, c.dir);
        EXPECT_EQ(ok, c.want_ok) << c.what;
        EXPECT_EQ(perm::checks(kd), checks + 1) << c.what;
        EXPECT_EQ(perm::denied(kd), before + (c.want_ok ? 0 : 1)) << c.what;
    }
}

TEST_F(Perm, SupplementaryGroupsAndTheirSwitch) {
    const u64 extra[] = {300, 42};
    ASSERT_TRUE(sched::groups_set(kd, T, extra, 2));
    EXPECT_TRUE(perm::may_attr(kd, T, 0040, 5, 42, perm::R, 1000, 100, false));
    EXPECT_EQ(perm::walk_stat(kd, perm::w::grphits), 1u);
    EXPECT_FALSE(perm::may_attr(kd, T, 0040, 5, 43, perm::R, 1000, 100, false));
    mode(mode::nogroups);
    EXPECT_FALSE(perm::may_attr(kd, T, 0040, 5, 42, perm::R, 1000, 100, false));
    EXPECT_TRUE(perm::may_attr(kd, T, 0004, 5, 42, perm::R, 1000, 100, false));
    EXPECT_EQ(perm::walk_stat(kd, perm::w::grphits), 1u);
}

TEST_F(Perm, AuditOnlyCountsButAllows) {
    mode(mode::noperm);
    EXPECT_TRUE(perm::may_attr(kd, T, 0000, 5, 5, perm::R, 1000, 100, false));
    EXPECT_TRUE(perm::may_ids(kd, T, 0, perm::R, 1000, 100));
    EXPECT_EQ(perm::denied(kd), 2u);
}

TEST_F(Perm, NodeChecksUseEffectiveOrRealIds) {
    u64 n = node("/f", 0600, 1000, 100);
    sched::tset(kd, T, f::euid, 0);  // set-uid root program run by 1000
    sched::tset(kd, T, f::uid, 2000);
    EXPECT_TRUE(perm::may(kd, T, n, perm::R | perm::W));
    EXPECT_FALSE(perm::may_real(kd, T, n, perm::R));
    sched::tset(kd, T, f::uid, 1000);
    EXPECT_TRUE(perm::may_real(kd, T, n, perm::R));
    EXPECT_FALSE(perm::may(kd, T, 0, 0));  // no node
}

struct SigCase {
    const char* what;
    u64 euid, t_uid, t_euid;
    bool ok;
};

TEST_F(Perm, SignalRule) {
    const SigCase cases[] = {
        {"root", 0, 5, 5, true},
        {"same real uid", 1000, 1000, 0, true},
        {"same effective uid", 1000, 0, 1000, true},
        {"stranger", 1000, 2000, 2000, false},
        {"uid 0 target", 1000, 0, 0, false},
    };
    for (const SigCase& c : cases) {
        sched::tset(kd, T, f::euid, c.euid);
        sched::tset(kd, T, f::uid, 4242);  // the sender's real uid does not count
        sched::tset(kd, U, f::uid, c.t_uid);
        sched::tset(kd, U, f::euid, c.t_euid);
        EXPECT_EQ(perm::may_signal(kd, T, U), c.ok) << c.what;
    }
    EXPECT_EQ(perm::denied(kd), 2u);
}

// Which directories a walk checks: every one it passes, never the last name.
TEST_F(Perm, WalkChecksEachTraversedDirectory) {
    node("/a", 0755, 0, 0, fs::T_DIR);
    node("/a/b", 0755, 0, 0, fs::T_DIR);
    node("/a/b/c", 0700, 0, 0, fs::T_DIR);  // last component: not searched
    u64 root = fs::path(kd, "/");
    fs::set_meta(kd, root, 0755, 0, 0);
    auto walk = [&](const char* p) {
        char buf[64];
        std::strcpy(buf, p);
        bool ok = perm::walk(kd, T, buf);
        EXPECT_STREQ(buf, p) << "the path is restored";
        return ok;
    };
    EXPECT_TRUE(walk("/a/b/c"));
    EXPECT_TRUE(walk("/a/b/c/"));
    EXPECT_FALSE(walk("/a/b/c/d"));  // c is passed through now
    fs::set_meta(kd, fs::path(kd, "/a/b"), 0750, 0, 0);
    EXPECT_FALSE(walk("/a/b/c"));
    EXPECT_TRUE(walk("/a/b"));
    EXPECT_TRUE(walk("/a//b"));  // cut as /a/, b itself not searched
    EXPECT_FALSE(walk("/a//b/x"));
    EXPECT_TRUE(walk("/missing/x/y"));  // left to the caller's own lookup
    fs::set_meta(kd, root, 0700, 0, 0);
    EXPECT_FALSE(walk("/a"));
    EXPECT_FALSE(walk("/"));  // a leading slash always searches the root
    EXPECT_EQ(perm::walk_stat(kd, perm::w::walks), 10u);
    EXPECT_EQ(perm::walk_stat(kd, perm::w::walkdeny), 5u);
    mode(mode::nowalk);
    EXPECT_TRUE(walk("/a"));
    EXPECT_EQ(perm::walk_stat(kd, perm::w::walkdeny), 6u);
}

// A link leads the lookup through directories no cut of the path names:
// those are searched too, and a last link only when it is followed.
TEST_F(Perm, WalkChecksTheDirectoriesOfLinkTargets) {
    fs::set_meta(kd, fs::path(kd, "/"), 0755, 0, 0);
    node("/pub", 0755, 0, 0, fs::T_DIR);
    node("/priv", 0700, 0, 0, fs::T_DIR);
    node("/priv/d", 0755, 0, 0, fs::T_DIR);
    node("/priv/d/f", 0644, 0, 0);
    node("/open", 0755, 0, 0, fs::T_DIR);
    node("/open/d", 0755, 0, 0, fs::T_DIR);
    ASSERT_NE(fs::symlink_path(kd, "/priv/d", "/pub/l"), 0u);
    ASSERT_NE(fs::symlink_path(kd, "../open/d", "/pub/ok"), 0u);
    ASSERT_NE(fs::symlink_path(kd, "/pub/l", "/pub/chain"), 0u);
    struct Case {
        const char* path;
        bool follow_last, ok;
    } cases[] = {
        {"/pub/l/f", true, false},      // /priv is searched inside the target
        {"/pub/chain/f", true, false},  // also behind a second link
        {"/pub/l", true, false},        // the followed last link reaches /priv
        {"/pub/l", false, true},        // the link itself: only /pub searched
        {"/pub/ok/x", true, true},      // a relative target through open dirs
        {"/priv/d/f", true, false},
    };
    for (const Case& c : cases) {
        char buf[64];
        std::strcpy(buf, c.path);
        EXPECT_EQ(perm::walk(kd, T, buf, c.follow_last), c.ok) << c.path << " follow=" << c.follow_last;
        EXPECT_STREQ(buf, c.path);
        EXPECT_TRUE(perm::walk(kd, U, buf, c.follow_last)) << "root: " << c.path;
    }
}

TEST_F(Perm, NewNodesTakeUmaskAndEffectiveIds) {
    u64 n = mk("/new");
    sched::tset(kd, T, f::umask, 022);
    sched::tset(kd, T, f::euid, 77);
    sched::tset(kd, T, f::egid, 88);
    ASSERT_TRUE(perm::on_create(kd, T, n, 0666));
    EXPECT_EQ(fs::inode_mode(kd, n), 0644u);
    EXPECT_EQ(fs::inode_uid(kd, n), 77u);
    EXPECT_EQ(fs::inode_gid(kd, n), 88u);
    sched::tset(kd, T, f::umask, 0777 | 0x7000);  // only 12 bits count
    ASSERT_TRUE(perm::on_create(kd, T, n, 04777));
    EXPECT_EQ(fs::inode_mode(kd, n), 04000u);
}

TEST_F(Perm, SetIdBitsOnExec) {
    u64 suid = node("/suid", 04755, 0, 0);
    u64 sgid = node("/sgid", 02755, 5, 55);
    u64 plain = node("/plain", 0755, 9, 9);
    EXPECT_FALSE(perm::apply_exec(kd, T, plain));
    EXPECT_EQ(perm::euid(kd, T), 1000u);
    EXPECT_TRUE(perm::apply_exec(kd, T, suid));
    EXPECT_EQ(perm::euid(kd, T), 0u);
    EXPECT_EQ(sched::tget(kd, T, f::suid), 0u);
    EXPECT_EQ(perm::uid_of(kd, T), 1000u);
    perm::apply_exec(kd, T, sgid);
    EXPECT_EQ(perm::egid(kd, T), 55u);
    EXPECT_EQ(sched::tget(kd, T, f::sgid), 55u);
    EXPECT_EQ(perm::gid_of(kd, T), 100u);
    EXPECT_EQ(kstate::get(kd, layout::PERM_COUNTERS + perm::c::suidexec), 1u);
    ids(T, 1000, 100);
    mode(mode::nosuid);
    EXPECT_FALSE(perm::apply_exec(kd, T, suid));
    EXPECT_EQ(perm::euid(kd, T), 1000u);
}

}  // namespace
