// The permission rules on a RAM-disk ofs: the class choice of a node check
// by owner, group, supplementary group, others and root; the signal rule;
// the directory walk's cut points; the owner and mode of new nodes and the
// set-id bits on exec.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kernel/ipc/perm.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/modewords.hpp"
#include "kernel/sched/ctr.hpp"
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
    u64 ctr = 0, t_ctr = 0;  // the sender's and the target's containers
};

// The uids compared are owners: a uid in a container is not the same uid
// of the host or of another container.
TEST_F(Perm, SignalRule) {
    const SigCase cases[] = {
        {"root", 0, 5, 5, true},
        {"same real uid", 1000, 1000, 0, true},
        {"same effective uid", 1000, 0, 1000, true},
        {"stranger", 1000, 2000, 2000, false},
        {"uid 0 target", 1000, 0, 0, false},
        {"same uid in a container", 1000, 1000, 1000, false, 0, 3},
        {"same uid in another container", 1000, 1000, 1000, false, 4, 3},
        {"same uid in the same container", 1000, 1000, 1000, true, 3, 3},
        {"a container's root in its container", 0, 1000, 1000, true, 3, 3},
    };
    for (const SigCase& c : cases) {
        sched::tset(kd, T, f::euid, c.euid);
        sched::tset(kd, T, f::uid, 4242);  // the sender's real uid does not count
        sched::tset(kd, U, f::uid, c.t_uid);
        sched::tset(kd, U, f::euid, c.t_euid);
        ctr::set_ctr(kd, T, c.ctr);
        ctr::set_ctr(kd, U, c.t_ctr);
        EXPECT_EQ(perm::may_signal(kd, T, U), c.ok) << c.what;
    }
    EXPECT_EQ(perm::denied(kd), 4u);
}

// The one walker on an ofs image: which directories it searches (every one
// it passes, those inside link targets too, never the last name), where
// links and ".." lead, and the errors it gives; the physical path it
// leaves names the node without any link.
class Walk : public Perm {
   protected:
    void SetUp() override {
        Perm::SetUp();
        fs::set_meta(kd, fs::path(kd, "/"), 0755, 0, 0);
        node("/pub", 0755, 0, 0, fs::T_DIR);
        node("/pub/file", 0644, 0, 0);
        node("/priv", 0700, 0, 0, fs::T_DIR);
        node("/priv/d", 0755, 0, 0, fs::T_DIR);
        node("/priv/d/f", 0644, 0, 0);
        node("/open", 0755, 0, 0, fs::T_DIR);
        node("/open/d", 0755, 0, 0, fs::T_DIR);
        node("/open/d/g", 0644, 0, 0);
        node("/box", 0755, 0, 0, fs::T_DIR);
        node("/box/open", 0755, 0, 0, fs::T_DIR);
        node("/box/open/d", 0755, 0, 0, fs::T_DIR);
        node("/box/open/d/g", 0644, 0, 0);
        const char* links[][2] = {
            {"/priv/d", "/pub/l"},       {"../priv/d/f", "/pub/rel"}, {"../open/d", "/pub/ok"},
            {"/pub/l", "/pub/chain"},    {"/pub/loop2", "/pub/loop1"}, {"loop1", "/pub/loop2"},
            {"/pub/nowhere", "/pub/dangling"}, {"/priv/d/f", "/box/esc"}, {"../../../open/d/g", "/box/up"},
            {"/", "/box/top"},
        };
        for (auto& l : links) ASSERT_NE(fs::symlink_path(kd, l[0], l[1]), 0u) << l[1];
    }
};

struct WalkCase {
    const char* path;
    bool follow;
    u64 err;           // for uid 1000
    const char* phys;  // the physical path when err is 0
    bool exists;
};

TEST_F(Walk, TableOfPathsAsAUser) {
    const u64 ACC = errno_::eacces, NOENT = errno_::enoent, NOTDIR = errno_::enotdir, LOOP = errno_::eloop;
    const WalkCase cases[] = {
        {"/priv/d/f", true, ACC, nullptr, false},
        {"/priv", true, 0, "/priv", true},      // the last name is not searched
        {"/priv/", true, 0, "/priv", true},
        {"/priv/nothing", true, ACC, nullptr, false},  // nothing is told behind it
        {"/pub/l/f", true, ACC, nullptr, false},       // /priv searched inside the target
        {"/pub/chain/f", true, ACC, nullptr, false},   // behind a second link too
        {"/pub/l", true, ACC, nullptr, false},         // the followed last link reaches /priv
        {"/pub/l", false, 0, "/pub/l", true},          // the link itself: only /pub searched
        {"/pub/rel", true, ACC, nullptr, false},       // a relative target into /priv
        {"/pub/ok/g", true, 0, "/open/d/g", true},
        {"/pub/ok/../d/g", true, 0, "/open/d/g", true},  // ".." of the target, not of the link
        {"/pub/./../pub//file", true, 0, "/pub/file", true},
        {"/..", true, 0, "/", true},
        {"/pub/loop1", true, LOOP, nullptr, false},
        {"/pub/loop1", false, 0, "/pub/loop1", true},
        {"/pub/dangling", true, 0, "/pub/nowhere", false},  // the name a create would make
        {"/pub/file/x", true, NOTDIR, nullptr, false},
        {"/pub/file/", true, NOTDIR, nullptr, false},
        {"/missing/x", true, NOENT, nullptr, false},
        {"/pub/new", true, 0, "/pub/new", false},
        {"/box/esc", true, ACC, nullptr, false},  // outside a container the target is the host's
        {"/box/top/priv/d", true, ACC, nullptr, false},
    };
    for (const WalkCase& c : cases) {
        perm::Found f;
        EXPECT_EQ(perm::lookup(kd, T, c.path, c.follow, f), c.err) << c.path << " follow=" << c.follow;
        EXPECT_EQ(f.err, c.err) << c.path;
        if (c.err != 0) continue;
        EXPECT_STREQ(f.path, c.phys) << c.path;
        EXPECT_EQ(f.node != 0, c.exists) << c.path;
        if (c.exists) EXPECT_EQ(f.node, fs::path_nofollow(kd, c.phys)) << c.path;
    }
    // Root searches everything, links lead to the same places.
    perm::Found f;
    EXPECT_EQ(perm::lookup(kd, U, "/pub/chain/f", true, f), 0u);
    EXPECT_STREQ(f.path, "/priv/d/f");
    EXPECT_EQ(f.node, fs::path(kd, "/priv/d/f"));
    EXPECT_EQ(f.dir, fs::path(kd, "/priv/d"));
    // The user's old answer: refused only where a directory refuses.
    char buf[64];
    std::strcpy(buf, "/pub/l/f");
    EXPECT_FALSE(perm::walk(kd, T, buf));
    EXPECT_STREQ(buf, "/pub/l/f");
    EXPECT_TRUE(perm::walk(kd, U, buf));
    std::strcpy(buf, "/missing/x");
    EXPECT_TRUE(perm::walk(kd, T, buf));
    std::strcpy(buf, "/pub/l/f");
    EXPECT_EQ(perm::settle(kd, U, buf), 0u);
    EXPECT_STREQ(buf, "/priv/d/f");
}

// A walk's work is bounded: eight links of 200 "s/.." steps each are
// fewer expansions than the limit but more lookups than a path alone can
// ask (ELOOP); a path or an expansion longer than a path may be answers
// ENAMETOOLONG; ".." goes back to the directory the walk came down through.
TEST_F(Walk, BoundsAnswerLikeLinux) {
    node("/pub/s", 0755, 0, 0, fs::T_DIR);
    node("/pub/s/t", 0755, 0, 0, fs::T_DIR);
    std::string steps;
    while (steps.size() < 1000) steps += "s/../";
    for (int k = 1; k <= 8; ++k) {
        std::string text = steps + (k < 8 ? "m" + std::to_string(k + 1) : std::string("file"));
        ASSERT_NE(fs::symlink_path(kd, text.c_str(), ("/pub/m" + std::to_string(k)).c_str()), 0u) << k;
    }
    // Three links of the same kind stay inside the bound.
    ASSERT_NE(fs::symlink_path(kd, (steps + "m7").c_str(), "/pub/short"), 0u);
    std::string deep = "/pub/" + std::string(600, '/') + "s";
    std::string long_path = "/pub/" + std::string(1100, 'x');
    std::string grow(700, '/');
    ASSERT_NE(fs::symlink_path(kd, (grow + "pub").c_str(), "/pub/grow"), 0u);
    std::string over = "/pub/grow/";
    while (over.size() < 420) over += "./";
    over += "file";
    struct Case {
        std::string path;
        u64 err;
        const char* phys;
    } cases[] = {
        {"/pub/m1", errno_::eloop, nullptr},
        {"/pub/short", 0, "/pub/file"},
        {"/pub/s/t/../t/../../s/t/../../file", 0, "/pub/file"},
        {deep, 0, "/pub/s"},
        {long_path, errno_::enametoolong, nullptr},
        {over, errno_::enametoolong, nullptr},
    };
    for (const Case& c : cases) {
        for (u64 who : {T, U}) {
            perm::Found f;
            EXPECT_EQ(perm::lookup(kd, who, c.path.c_str(), true, f), c.err) << c.path.substr(0, 40) << " as " << who;
            if (c.err != 0) continue;
            EXPECT_STREQ(f.path, c.phys) << c.path.substr(0, 40);
            EXPECT_EQ(f.node, fs::path_nofollow(kd, c.phys)) << c.path.substr(0, 40);
        }
    }
}

TEST_F(Walk, CountsAndTheAuditWords) {
    perm::Found f;
    u64 w0 = perm::walk_stat(kd, perm::w::walks), d0 = perm::walk_stat(kd, perm::w::walkdeny);
    EXPECT_EQ(perm::lookup(kd, T, "/priv/d/f", true, f), errno_::eacces);
    EXPECT_EQ(perm::lookup(kd, T, "/pub/file", true, f), 0u);
    EXPECT_EQ(perm::walk_stat(kd, perm::w::walks), w0 + 2);
    EXPECT_EQ(perm::walk_stat(kd, perm::w::walkdeny), d0 + 1);
    mode(mode::nowalk);
    EXPECT_EQ(perm::lookup(kd, T, "/priv/d/f", true, f), 0u);
    EXPECT_STREQ(f.path, "/priv/d/f");
    EXPECT_EQ(perm::walk_stat(kd, perm::w::walkdeny), d0 + 2);
}

// Audit only: the refused directory still counts as a walk denial and a
// denial, and the walk goes on.
TEST_F(Walk, AuditOnlyCountsTheRefusedDirectory) {
    mode(mode::noperm);
    perm::Found f;
    u64 d0 = perm::walk_stat(kd, perm::w::walkdeny), n0 = perm::denied(kd);
    EXPECT_EQ(perm::lookup(kd, T, "/priv/d/f", true, f), 0u);
    EXPECT_STREQ(f.path, "/priv/d/f");
    EXPECT_EQ(perm::walk_stat(kd, perm::w::walkdeny), d0 + 1);
    EXPECT_EQ(perm::denied(kd), n0 + 1);
}

// Every user of the rule goes through perm: a directory check by its mode
// (as the VFS asks before it changes a name) counts, grants through a
// supplementary group and refuses as a node check does.
TEST_F(Perm, ModeChecksOfTheCallLayerAreTheOneRule) {
    const u64 extra[] = {42};
    ASSERT_TRUE(sched::groups_set(kd, T, extra, 1));
    u64 c0 = perm::checks(kd), g0 = perm::walk_stat(kd, perm::w::grphits), n0 = perm::denied(kd);
    EXPECT_TRUE(perm::may_mode(kd, T, 0070, 5, 42, perm::W | perm::X, true));
    EXPECT_EQ(perm::walk_stat(kd, perm::w::grphits), g0 + 1);
    EXPECT_FALSE(perm::may_mode(kd, T, 0007, 5, 42, perm::W | perm::X, true));
    EXPECT_EQ(perm::checks(kd), c0 + 2);
    EXPECT_EQ(perm::denied(kd), n0 + 1);
    // Root may not run a file nobody may run, whoever asks.
    EXPECT_FALSE(perm::may_mode(kd, U, 0644, 5, 5, perm::X, false));
    EXPECT_TRUE(perm::may_mode(kd, U, 0644, 5, 5, perm::R | perm::W, false));
}

// A task in a container walks from its root: absolute targets start there,
// ".." stops there, and a path outside it is refused.
TEST_F(Walk, ContainerRootConfinesEveryLink) {
    u64 c = ctr::alloc(kd);
    ASSERT_NE(c, 0u);
    ASSERT_TRUE(ctr::root_set(kd, c, reinterpret_cast<u64>("/box")));
    ctr::set_ctr(kd, T, c);
    ctr::set_ctr(kd, U, c);
    const WalkCase cases[] = {
        {"/box/esc", true, errno_::enoent, nullptr, false},  // /priv/d/f inside is /box/priv/d/f
        {"/box/up", true, 0, "/box/open/d/g", true},        // ".." stops at the root
        {"/box/top/open/d/g", true, 0, "/box/open/d/g", true},
        {"/box/..", true, 0, "/box", true},
        {"/box/esc", false, 0, "/box/esc", true},
        {"/priv/d/f", true, errno_::eacces, nullptr, false},  // not below the root at all
        {"/boxer", true, errno_::eacces, nullptr, false},
    };
    for (u64 who : {T, U})
        for (const WalkCase& c : cases) {
            perm::Found f;
            EXPECT_EQ(perm::lookup(kd, who, c.path, c.follow, f), c.err) << c.path << " as " << who;
            if (c.err == 0) EXPECT_STREQ(f.path, c.phys) << c.path;
        }
    ctr::set_ctr(kd, T, 0);
    ctr::set_ctr(kd, U, 0);
}

TEST_F(Perm, StickyDirectoriesKeepOthersEntries) {
    struct Case {
        u64 euid, dir_mode, dir_uid, entry_uid;
        bool ok;
    } cases[] = {
        {1000, 01777, 0, 2000, false},  // another's entry in /tmp
        {1000, 01777, 0, 1000, true},   // its own
        {1000, 01777, 1000, 2000, true},  // the directory's owner
        {0, 01777, 5, 2000, true},        // root
        {1000, 00777, 0, 2000, true},     // no sticky bit
    };
    for (const Case& c : cases) {
        sched::tset(kd, T, f::euid, c.euid);
        EXPECT_EQ(perm::may_unname(kd, T, c.dir_mode, c.dir_uid, c.entry_uid), c.ok)
            << c.euid << " " << c.dir_uid << " " << c.entry_uid;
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
