// The release path: hooks registered by subsystems run in their order for
// every end and exec, each once, with the reason; image generations are new
// at every call and never repeat; a worker acts for a task only inside its scope.
#include "kernel/sched/release.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/host/fake/kdata.hpp"

namespace {

struct Seen {
    char who;
    u64 slot, why;
};
std::vector<Seen> seen;

void hook_a(Kd, u64 slot, u64 why) { seen.push_back({'a', slot, why}); }
void hook_b(Kd, u64 slot, u64 why) { seen.push_back({'b', slot, why}); }
void hook_c(Kd, u64 slot, u64 why) { seen.push_back({'c', slot, why}); }
void hook_d(Kd, u64 slot, u64 why) { seen.push_back({'d', slot, why}); }
void hook_e(Kd, u64 slot, u64 why) { seen.push_back({'e', slot, why}); }

class ReleaseHooks : public ::testing::Test {
   protected:
    void SetUp() override { seen.clear(); }
    Kd kd() const { return k.kd(); }
    std::string order() {
        std::string s;
        for (const Seen& x : seen) s += x.who;
        return s;
    }
    fake::Kdata k;
};

TEST_F(ReleaseHooks, HooksRunInTheirOrderWhateverOrderTheyCameIn) {
    ASSERT_TRUE(release::add(kd(), 30, hook_c));
    ASSERT_TRUE(release::add(kd(), 10, hook_a));
    ASSERT_TRUE(release::add(kd(), 30, hook_d));  // same order: after the one before it
    ASSERT_TRUE(release::add(kd(), 20, hook_b));
    EXPECT_EQ(release::hooks(kd()), 4u);
    release::run(kd(), 7, release::END | release::SPACE_GOES);
    EXPECT_EQ(order(), "abcd");
    for (const Seen& x : seen) {
        EXPECT_EQ(x.slot, 7u);
        EXPECT_EQ(x.why, release::END | release::SPACE_GOES);
    }
    EXPECT_EQ(release::ends(kd()), 1u);
    EXPECT_EQ(release::execs(kd()), 0u);
}

TEST_F(ReleaseHooks, AHookAddedTwiceRunsOnce) {
    // Subsystems register at their init, which may run more than once.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(release::add(kd(), 10, hook_a));
    EXPECT_EQ(release::hooks(kd()), 1u);
    release::run(kd(), 2, release::EXEC);
    EXPECT_EQ(order(), "a");
    EXPECT_EQ(seen[0].why, release::EXEC);
    EXPECT_EQ(release::execs(kd()), 1u);
}

template <u64 N>
void numbered(Kd, u64, u64 why) {
    seen.push_back({static_cast<char>('0' + N), N, why});
}

template <u64... N>
u64 add_all(Kd kd, std::integer_sequence<u64, N...>) {
    return (u64{0} + ... + (release::add(kd, N, numbered<N>) ? 1 : 0));
}

TEST_F(ReleaseHooks, AFullTableAndANullHookAreRefused) {
    EXPECT_FALSE(release::add(kd(), 1, nullptr));
    EXPECT_EQ(add_all(kd(), std::make_integer_sequence<u64, release::HOOKS>{}), release::HOOKS);
    EXPECT_FALSE(release::add(kd(), 5, hook_a)) << "one more than the table holds";
    EXPECT_EQ(release::hooks(kd()), release::HOOKS);
    release::run(kd(), 1, release::END);
    EXPECT_EQ(seen.size(), release::HOOKS);
    EXPECT_EQ(order().find('a'), std::string::npos);
}

// An end is released by the ending task and, should it never get there, by
// its reaper: whichever comes second runs nothing. The address space and what
// only it kept go at the end, not at reaping, which runs only the hooks from
// O_REAPED on and never counts as an end; a new occupant of the slot has its
// own end.
TEST_F(ReleaseHooks, AnEndIsReleasedOnceAndReapingRunsOnlyTheLateHooks) {
    ASSERT_TRUE(release::add(kd(), release::O_REAPED, hook_e));
    ASSERT_TRUE(release::add(kd(), release::O_AFTER_SPACE, hook_d));
    ASSERT_TRUE(release::add(kd(), release::O_FILES, hook_b));
    ASSERT_TRUE(release::add(kd(), release::O_SPACE, hook_c));
    ASSERT_TRUE(release::add(kd(), release::O_REQUESTS, hook_a));
    release::run(kd(), 4, release::END);
    release::run(kd(), 4, release::END);
    EXPECT_EQ(order(), "abcd") << "the space goes with the end";
    EXPECT_EQ(release::ends(kd()), 1u);
    seen.clear();
    release::run(kd(), 4, release::REAP | release::SPACE_GOES);
    EXPECT_EQ(order(), "e");
    EXPECT_EQ(seen[0].why, release::REAP | release::SPACE_GOES);
    EXPECT_EQ(release::ends(kd()), 1u);
    seen.clear();
    release::run(kd(), 5, release::END);  // another slot ends on its own
    release::run(kd(), 4, release::EXEC);  // an exec is no end: it always runs
    EXPECT_EQ(order(), "abcdabcd");
    seen.clear();
    release::fresh(kd(), 4);
    release::run(kd(), 4, release::END);
    EXPECT_EQ(order(), "abcd") << "the slot's next occupant";
}

TEST_F(ReleaseHooks, ASlotOutsideTheTableRunsNothing) {
    ASSERT_TRUE(release::add(kd(), 10, hook_a));
    release::run(kd(), release::TASKS, release::END);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(release::ends(kd()), 0u);
}

TEST_F(ReleaseHooks, ImageGenerationsAreNewEveryTimeAndNeverZero) {
    EXPECT_EQ(release::image(kd(), 3), 0u);
    u64 a = release::fresh(kd(), 3), b = release::fresh(kd(), 4), c = release::fresh(kd(), 3);
    EXPECT_NE(a, 0u);
    EXPECT_NE(a, b);
    EXPECT_NE(a, c);
    EXPECT_NE(b, c);
    EXPECT_EQ(release::image(kd(), 3), c);
    EXPECT_EQ(release::image(kd(), 4), b);
    EXPECT_EQ(release::fresh(kd(), release::TASKS), 0u);
    EXPECT_EQ(release::image(kd(), release::TASKS), 0u);
}

TEST_F(ReleaseHooks, AWorkerActsForTheOwnerOnlyInsideItsScope) {
    EXPECT_EQ(release::acting(kd(), 9), 9u);
    {
        release::ActAs as(kd(), 9, 0);  // slot 0 is a real owner, not "nobody"
        EXPECT_EQ(release::acting(kd(), 9), 0u);
        EXPECT_EQ(release::acting(kd(), 8), 8u) << "other tasks act for themselves";
    }
    EXPECT_EQ(release::acting(kd(), 9), 9u);
    {
        release::ActAs as(kd(), 9, 5);
        EXPECT_EQ(release::acting(kd(), 9), 5u);
    }
    EXPECT_EQ(release::acting(kd(), 9), 9u);
}

}  // namespace
