// Links met by a task confined to a container root resolve inside it: an
// absolute target starts at the root, ".." stops there, a chain of links
// stays inside, and a task outside every container sees the links as they
// are.
#include <gtest/gtest.h>

#include <string>

#include "kernel/arch/cpu.hpp"
#include "kernel/sched/ctr.hpp"
#include "kernel/sched/sched.hpp"
#include "tests/host/fs/ofs_world.hpp"

namespace {

constexpr u64 T = 1;

class CtrLinks : public ofs_world::Disk {
   protected:
    u64 inner = 0, outer = 0, c = 0;
    void SetUp() override {
        Disk::SetUp();
        fresh(3, 4096);
        for (const char* d : {"/etc", "/srv", "/srv/box", "/srv/box/etc", "/srv/box/sub"}) mk(d, fs::T_DIR);
        outer = mk("/etc/secret");
        inner = mk("/srv/box/etc/secret");
        ASSERT_NE(outer, 0u);
        ASSERT_NE(inner, 0u);
        link("/etc", "/srv/box/abs");
        link("../../../../etc", "/srv/box/sub/up");
        link("../etc", "/srv/box/sub/rel");
        link("/abs/secret", "/srv/box/chain");
        link("/etc/secret", "/srv/box/last");
        c = ctr::alloc(kd);
        ASSERT_TRUE(ctr::root_set(kd, c, ofs_world::a("/srv/box")));
        sched::tset(kd, T, sched::f::state, sched::RUNNING);
        cpu::set(kd, 0, cpu::CURRENT, T);
    }
    void link(const char* target, const char* p) { ASSERT_NE(fs::symlink_path(kd, target, p), 0u) << p; }
};

TEST_F(CtrLinks, LinksResolveInsideTheRoot) {
    enum Where { IN, OUT, NONE };
    struct Case {
        const char* path;  // as path resolution hands it over: already below the root
        Where jailed, free;
    } cases[] = {
        {"/srv/box/abs/secret", IN, OUT},
        {"/srv/box/sub/up/secret", IN, OUT},
        {"/srv/box/sub/rel/secret", IN, IN},
        {"/srv/box/chain", IN, NONE},  // outside, /abs is no directory of the disk
        {"/srv/box/last", IN, OUT},
    };
    auto node = [&](Where w) { return w == IN ? inner : w == OUT ? outer : 0; };
    ctr::set_ctr(kd, T, c);
    for (const Case& k : cases) EXPECT_EQ(fs::path(kd, k.path), node(k.jailed)) << k.path;
    u64 self = fs::path_nofollow(kd, "/srv/box/last");
    EXPECT_EQ(fs::inode_type(kd, self), fs::T_LINK) << "an unfollowed last link stays the link";
    // Outside every container the same links lead where they point.
    ctr::set_ctr(kd, T, 0);
    for (const Case& k : cases) EXPECT_EQ(fs::path(kd, k.path), node(k.free)) << k.path;
}

TEST_F(CtrLinks, ALinkTooLongOnceConfinedFailsTheLookup) {
    // The target fits unconfined, but not with the root in front of it.
    std::string deep = "/" + std::string(1015, 'x');
    link(deep.c_str(), "/srv/box/long");
    ctr::set_ctr(kd, T, c);
    EXPECT_EQ(fs::path(kd, "/srv/box/long"), 0u);
}

}  // namespace
