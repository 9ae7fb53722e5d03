// Containers: the record operations with their limits, path folding and
// confinement, visibility, and the container calls as a task makes them.
#include "kernel/sched/ctr.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kernel/ipc/uio.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/sys/sys.hpp"
#include "tests/host/fs/io_world.hpp"

namespace {

using namespace io_world;

// Turns a host pointer into the u64 address that the kernel calls take, so test buffers and string
// literals can be passed in directly.
u64 a(const void* p) { return reinterpret_cast<u64>(p); }

class Ctr : public World {
   public:
    std::vector<u8> cwds = std::vector<u8>(32 * 0x200, 0);
    void SetUp() override {
        World::SetUp();
        // Points the kernel state's CWD_TABLE_PTR at the zeroed 32 × 0x200-byte vector, giving the
        // path calls a table to read. ME's uio state is then reset before each test.
        kstate::set(kd(), layout::CWD_TABLE_PTR, a(cwds.data()));
        uio::reset(kd(), ME);
    }
    // Grows the string by one zero byte past its text, but passes fold only the original length.
    // The first n bytes that fold reports are the folded path.
    std::string folded(std::string p) {
        p.resize(p.size() + 1);
        u64 n = ctr::fold(a(p.data()), p.size() - 1);
        return p.substr(0, n);
    }
    // Copies the path into a 1200-byte zeroed buffer so jail has room to put the root in front of
    // it in place. A return of 0 means the confined path would not fit under cap.
    std::string jailed(u64 slot, const std::string& p, u64 cap = 1000) {
        std::vector<char> buf(1200, 0);
        std::copy(p.begin(), p.end(), buf.begin());
        u64 n = ctr::jail(kd(), slot, a(buf.data()), p.size(), cap);
        return n == 0 ? "refused" : std::string(buf.data(), n);
    }
    u64 call(u64 nr, u64 a0, u64 a1 = 0, u64 a2 = 0) { return sys::ctr_call(kd(), ME, nr, a0, a1, a2); }
};

// Slots 1 to 7 are handed out, and then 0 means full. Freed slot 3 comes back with its memory
// limit cleared and its state CREATED. Eight allocations and one free show in the counters.
TEST_F(Ctr, AllocUntilFullAndReuseAfterFree) {
    for (u64 c = 1; c <= 7; ++c) EXPECT_EQ(ctr::alloc(kd()), c);
    EXPECT_EQ(ctr::alloc(kd()), 0u);
    ctr::mem_limit_set(kd(), 3, 5);
    ctr::free_slot(kd(), 3);
    EXPECT_EQ(ctr::alloc(kd()), 3u);
    EXPECT_EQ(ctr::mem_limit(kd(), 3), 0u);
    EXPECT_EQ(ctr::state_of(kd(), 3), ctr::CREATED);
    EXPECT_EQ(ctr::created(kd()), 8u);
    EXPECT_EQ(ctr::destroyed(kd()), 1u);
}

// Freeing slot 1 does not make the number reusable while a ZOMBIE task still carries it. Once that
// task is FREE, 1 is handed out again.
TEST_F(Ctr, ANumberAZombieStillCarriesIsNotReused) {
    EXPECT_EQ(ctr::alloc(kd()), 1u);
    ctr::set_ctr(kd(), OTHER, 1);
    sched::tset(kd(), OTHER, f::state, sched::ZOMBIE);
    ctr::free_slot(kd(), 1);
    EXPECT_EQ(ctr::alloc(kd()), 2u) << "the zombie would join whoever got 1";
    sched::tset(kd(), OTHER, f::state, sched::FREE);
    EXPECT_EQ(ctr::alloc(kd()), 1u);
}

// Worked: 9 plus 1 reaches the limit of 10 exactly. A further 1 is refused, and so is ~0, whose
// sum would wrap; that makes two denials. Uncharging 7 and then 5 from 10 ends at 0, not a wrap,
// while the peak keeps 10. Slot 0 charges nothing and always succeeds.
TEST_F(Ctr, MemoryChargesLimitsAndPeak) {
    u64 c = ctr::alloc(kd());
    EXPECT_FALSE(ctr::may_limit(kd(), c, 0));
    EXPECT_TRUE(ctr::may_limit(kd(), c, 5));
    ctr::mem_limit_set(kd(), c, 10);
    EXPECT_TRUE(ctr::mem_charge(kd(), c, 9));
    EXPECT_TRUE(ctr::mem_charge(kd(), c, 1));
    EXPECT_FALSE(ctr::mem_charge(kd(), c, 1));
    EXPECT_FALSE(ctr::mem_charge(kd(), c, ~0ull)) << "no wrap past the limit";
    EXPECT_EQ(ctr::mem_used(kd(), c), 10u);
    EXPECT_EQ(ctr::mem_peak(kd(), c), 10u);
    EXPECT_EQ(ctr::mem_denials(kd(), c), 2u);
    ctr::mem_uncharge(kd(), c, 7);
    ctr::mem_uncharge(kd(), c, 5);
    EXPECT_EQ(ctr::mem_used(kd(), c), 0u);
    EXPECT_EQ(ctr::mem_peak(kd(), c), 10u);
    EXPECT_TRUE(ctr::may_limit(kd(), c, 4));
    EXPECT_FALSE(ctr::may_limit(kd(), c, 11));
    EXPECT_TRUE(ctr::mem_charge(kd(), 0, 1000)) << "no container, nothing to charge";
    EXPECT_TRUE(ctr::cpu_share_set(kd(), c, 100));
    EXPECT_FALSE(ctr::cpu_share_set(kd(), c, 101));
}

// "/srv/box/" is stored without its trailing slash, so its length is 8. A reroot must go strictly
// below the root: the same path, the sibling prefix "/srv/boxer" and the parent are refused. The
// relative "srv" keeps the old root, but "///" is refused and leaves length 0. A 40-character name
// keeps only indices 0 to 30.
TEST_F(Ctr, RootsMoveOnlyDeeper) {
    u64 c = ctr::alloc(kd());
    EXPECT_TRUE(ctr::root_set(kd(), c, a("/srv/box/")));
    EXPECT_EQ(ctr::root_len(kd(), c), 8u);
    for (const char* p : {"/srv/box", "/srv/boxer", "/srv"}) EXPECT_FALSE(ctr::may_reroot(kd(), c, a(p))) << p;
    EXPECT_TRUE(ctr::may_reroot(kd(), c, a("/srv/box/a")));
    EXPECT_FALSE(ctr::root_set(kd(), c, a("srv")));
    EXPECT_EQ(ctr::root_len(kd(), c), 8u);
    EXPECT_FALSE(ctr::root_set(kd(), c, a("///")));
    EXPECT_EQ(ctr::root_len(kd(), c), 0u);
    std::string name(40, 'n');
    ctr::name_set(kd(), c, a(name.c_str()));
    EXPECT_EQ(ctr::name_at(kd(), c, 30), 'n');
    EXPECT_EQ(ctr::name_at(kd(), c, 31), 0u);
}

// Worked: "/" plus 991 x's is 992 bytes; after the 8-byte root that makes 1000, which the cap of
// 1000 refuses. With 990 x's the result is 999 bytes and fits.
TEST_F(Ctr, FoldAndJail) {
    EXPECT_EQ(folded("/a//b/./c/../d"), "/a/b/d");
    EXPECT_EQ(folded("/.."), "/");
    EXPECT_EQ(folded("//"), "/");
    EXPECT_EQ(jailed(ME, "/etc/passwd"), "/etc/passwd") << "no container";
    u64 c = ctr::alloc(kd());
    ctr::root_set(kd(), c, a("/srv/box"));
    ctr::set_ctr(kd(), ME, c);
    EXPECT_EQ(jailed(ME, "/etc/passwd"), "/srv/box/etc/passwd");
    EXPECT_EQ(jailed(ME, "/../../etc"), "/srv/box/etc");
    EXPECT_EQ(jailed(ME, "/"), "/srv/box/");
    EXPECT_EQ(jailed(ME, "/" + std::string(991, 'x')), "refused") << "1000 bytes";
    EXPECT_EQ(jailed(ME, "/" + std::string(990, 'x')).size(), 999u);
}

// A task outside every container sees everyone. A member sees only tasks in its own container.
TEST_F(Ctr, MembersSeeOnlyTheirContainer) {
    EXPECT_TRUE(ctr::visible(kd(), ME, OTHER));
    ctr::set_ctr(kd(), ME, 2);
    EXPECT_FALSE(ctr::visible(kd(), ME, OTHER));
    EXPECT_TRUE(ctr::visible(kd(), OTHER, ME)) << "outside sees in";
    ctr::set_ctr(kd(), OTHER, 2);
    EXPECT_TRUE(ctr::visible(kd(), ME, OTHER));
    sched::tset(kd(), OTHER, f::container, 9);
    EXPECT_EQ(ctr::ctr_of(kd(), OTHER), 0u) << "a number above 7 is no container";
}

// The steps run in order because each call acts on the state the earlier ones left. Creating a
// container needs euid 0, and the first one made is 1.
TEST_F(Ctr, CallsCreateSetEnterAndConfine) {
    const u64 PERM = err(errno_::eperm), INVAL = err(errno_::einval), SRCH = err(errno_::esrch);
    put(USER, std::string("box") + '\0');
    put(USER + 0x100, std::string("/srv/a") + '\0');
    put(USER + 0x200, std::string("/srv") + '\0');
    put(USER + 0x300, std::string("/srv/a/b/") + '\0');
    put(USER + 0x400, std::string("/srv/a/bc") + '\0');
    sched::tset(kd(), ME, f::euid, 1000);
    EXPECT_EQ(call(1332, USER), PERM);
    sched::tset(kd(), ME, f::euid, 0);
    u64 c = call(1332, USER);
    ASSERT_EQ(c, 1u);
    EXPECT_EQ(call(1330, 15, c, 0), u64('b'));
    EXPECT_EQ(call(1330, 15, c, 40), 0u);
    EXPECT_EQ(call(1330, 18, 0), 8u);
    EXPECT_EQ(call(1333, c), INVAL) << "no root yet";
    // The refused call with zero arguments is counted in escapes.
    EXPECT_EQ(call(1331, c, 0, 0), PERM);
    EXPECT_EQ(ctr::escapes(kd()), 1u);
    // Root paths must each go deeper than the current root. "/srv/a" is accepted, then "/srv" is
    // refused. "/srv/a/b/" is accepted twice, and "/srv/a/bc" is refused because it lies beside
    // "/srv/a/b" rather than below it.
    EXPECT_EQ(call(1331, c, 5, USER + 0x100), 0u);
    EXPECT_EQ(call(1331, c, 5, USER + 0x200), PERM);
    EXPECT_EQ(call(1331, c, 5, USER + 0x300), 0u);
    EXPECT_EQ(call(1331, c, 5, USER + 0x300), 0u) << "a trailing slash keeps the same root";
    EXPECT_EQ(call(1331, c, 5, USER + 0x400), PERM);
    EXPECT_EQ(call(1330, 14, c), 8u);
    EXPECT_EQ(call(1331, c, 4, 3), 0u);
    EXPECT_EQ(call(1333, c), SRCH);
    EXPECT_EQ(call(1331, c, 4, 1), 0u);
    EXPECT_EQ(call(1331, c, 1, 101), INVAL);
    EXPECT_EQ(call(1331, 5, 1, 50), SRCH);
    EXPECT_EQ(call(1333, c), 0u);
    // After entering, ME reports c as its container. Member calls that would create containers,
    // enter another container or change settings are refused.
    EXPECT_EQ(call(1330, 0, 0), c);
    EXPECT_EQ(call(1330, 1, 0), u64(ctr::ENTERED));
    EXPECT_EQ(call(1330, 1, 2), PERM) << "another container";
    EXPECT_EQ(call(1332, 0), PERM) << "a member is no administrator";
    EXPECT_EQ(call(1331, c, 4, 0), PERM);
    // Paths from inside are confined; the working directory stays inside.
    put(USER + 0x500, std::string("../../etc") + '\0');
    // The relative "../../etc" is folded against the working directory and cannot climb above the
    // root "/srv/a/b".
    u64 err = 0, buf = sys::user_path(kd(), ME, USER + 0x500, &err);
    ASSERT_NE(buf, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf)), "/srv/a/b/etc");
}

}  // namespace
