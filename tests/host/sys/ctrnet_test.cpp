// The network side of containers: a task entering one takes its view, root
// inside a container stays within that view and never reaches tasks
// outside it, and a re-root cannot climb out through "..".
#include <gtest/gtest.h>

#include <string>

#include "kernel/ipc/uio.hpp"
#include "kernel/net/netview.hpp"
#include "kernel/sched/ctr.hpp"
#include "kernel/sys/sys.hpp"
#include "tests/host/fs/io_world.hpp"

namespace {

using namespace io_world;

u64 a(const void* p) { return reinterpret_cast<u64>(p); }

class CtrNet : public World {
   public:
    std::vector<u8> cwds = std::vector<u8>(32 * 0x200, 0);
    const u64 PERM = err(errno_::eperm), SRCH = err(errno_::esrch);
    void SetUp() override {
        World::SetUp();
        kstate::set(kd(), layout::CWD_TABLE_PTR, a(cwds.data()));
        uio::reset(kd(), ME);
        sched::tset(kd(), ME, f::euid, 0);
        sched::tset(kd(), OTHER, f::euid, 1000);
    }
    u64 ctr(u64 nr, u64 a0, u64 a1 = 0, u64 a2 = 0) { return sys::ctr_call(kd(), ME, nr, a0, a1, a2); }
    u64 net(u64 nr, u64 a0, u64 a1 = 0, u64 a2 = 0) { return sys::net_call(kd(), ME, nr, a0, a1, a2); }
    // A container with root /srv/box and the given view for those who enter.
    u64 box(u64 view) {
        put(USER, std::string("/srv/box") + '\0');
        u64 c = ctr(1332, 0);
        EXPECT_EQ(ctr(1331, c, 5, USER), 0u);
        EXPECT_EQ(ctr(1331, c, 3, view), 0u);
        return c;
    }
    std::string root_of(u64 c) {
        std::string r;
        for (u64 i = 0; i < ctr(1330, 14, c); ++i) r += static_cast<char>(ctr(1330, 16, c, i));
        return r;
    }
};

TEST_F(CtrNet, EnteringGivesTheContainersViewAndChildrenKeepIt) {
    netview::allow_add(kd(), ME, 0x0A000000, 0, 8);
    u64 c = box(netview::ALLOW), d = box(netview::FULL);
    ASSERT_EQ(ctr(1333, c), 0u);
    EXPECT_EQ(net(1310, 0, 0), u64(netview::ALLOW));
    EXPECT_EQ(net(1310, 0, 1), 1u) << "the list the task brought along stays";
    EXPECT_EQ(netview::decide(kd(), ME, 0x0A010203, 80), netview::USE_REAL);
    EXPECT_EQ(netview::decide(kd(), ME, 0x0B000001, 80), netview::USE_FAKE);
    netview::inherit(kd(), ME, OTHER);
    ctr::inherit(kd(), ME, OTHER);
    EXPECT_EQ(netview::view_of(kd(), OTHER), netview::ALLOW);
    EXPECT_EQ(netview::floor_of(kd(), OTHER), netview::ALLOW);

    // A container whose view is the full network leaves the view alone.
    sched::tset(kd(), KTASK, f::euid, 0);
    netview::set_view(kd(), KTASK, netview::FAKE);
    EXPECT_EQ(sys::ctr_call(kd(), KTASK, 1333, d, 0, 0), 0u);
    EXPECT_EQ(netview::view_of(kd(), KTASK), netview::FAKE);
}

TEST_F(CtrNet, RootInsideStaysWithinTheContainersView) {
    u64 c = box(netview::FAKE);
    ASSERT_EQ(ctr(1333, c), 0u);
    struct Row {
        u64 view;
        u64 result;
    };
    const Row rows[] = {{netview::FULL, PERM}, {netview::ALLOW, PERM}, {netview::NONE, 0}, {netview::FAKE, 0}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.view);
        EXPECT_EQ(net(1311, 0, r.view), r.result);
    }
    EXPECT_EQ(netview::view_of(kd(), ME), netview::FAKE) << "root may still widen back up to the floor";

    // Tasks outside the container are out of reach, as for signals.
    EXPECT_EQ(net(1311, OTHER_PID, netview::NONE), SRCH);
    EXPECT_EQ(net(1310, OTHER_PID, 0), SRCH);
    EXPECT_EQ(net(1312, OTHER_PID, 0, 0), SRCH);
    EXPECT_EQ(netview::view_of(kd(), OTHER), netview::FULL);

    // The administrator outside may do anything to a member.
    ctr::inherit(kd(), ME, OTHER);
    EXPECT_EQ(sys::net_call(kd(), KTASK, 1311, PID, netview::FULL, 0), 0u);
    EXPECT_EQ(netview::view_of(kd(), ME), netview::FULL);
    // Root inside reaches the other member, within the floor.
    EXPECT_EQ(net(1311, OTHER_PID, netview::ALLOW), PERM);
    EXPECT_EQ(net(1311, OTHER_PID, netview::NONE), 0u);
}

TEST_F(CtrNet, RootInsideAnAllowListContainerOnlyNarrowsItsList) {
    u64 c = box(netview::ALLOW);
    ASSERT_EQ(ctr(1333, c), 0u);
    const u64 NET10 = 0x0A000000, HOST = 0x0A000102;
    EXPECT_EQ(net(1312, 0, NET10, 8), PERM) << "an empty list admits nothing; this would widen it";
    // The administrator puts 10/8 on it; the member may then add what lies inside.
    ASSERT_EQ(sys::net_call(kd(), KTASK, 1312, PID, NET10, 8), 0u);
    EXPECT_EQ(net(1312, 0, HOST, 443u << 16 | 32), 0u);
    EXPECT_EQ(net(1312, 0, 0x0B000000, 8), PERM);
    EXPECT_EQ(net(1310, 0, 1), 2u);
    EXPECT_EQ(net(1312, 0, 0, 0), 0u) << "clearing narrows";
    EXPECT_EQ(net(1310, 0, 1), 0u);
}

TEST_F(CtrNet, ReRootIsComparedAfterFolding) {
    u64 c = box(netview::FULL);
    const u64 escapes = ctr::escapes(kd());
    struct Row {
        const char* path;
        bool taken;
        const char* root;
    };
    const Row rows[] = {
        {"/srv/box/../../etc", false, "/srv/box"},
        {"/srv/box/..", false, "/srv/box"},
        {"/srv/box/./../box", false, "/srv/box"},
        {"/srv/box//a/./b/../c/", true, "/srv/box/a/c"},
        {"/srv/box/a/c/x/..", false, "/srv/box/a/c"},
        {"/srv/box/a/c/../cd", false, "/srv/box/a/c"},
        {"/srv/box/a/c/d/", true, "/srv/box/a/c/d"},
    };
    u64 refused = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path);
        put(USER + 0x200, std::string(r.path) + '\0');
        EXPECT_EQ(ctr(1331, c, 5, USER + 0x200), r.taken ? 0u : PERM);
        EXPECT_EQ(root_of(c), r.root);
        refused += r.taken ? 0 : 1;
    }
    EXPECT_EQ(ctr::escapes(kd()), escapes + refused);
    // A fresh container takes a folded root; one that folds to "/" is empty.
    u64 d = ctr(1332, 0);
    put(USER + 0x200, std::string("/a/../..") + '\0');
    EXPECT_EQ(ctr(1331, d, 5, USER + 0x200), err(errno_::einval));
    put(USER + 0x200, std::string("/a/../b/.") + '\0');
    EXPECT_EQ(ctr(1331, d, 5, USER + 0x200), 0u);
    EXPECT_EQ(root_of(d), "/b");
}

}  // namespace
