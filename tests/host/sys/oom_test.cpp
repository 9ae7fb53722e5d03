// The out-of-memory victim: who is eligible, who wins, when the handler acts
// at all, and the line it prints; then, on real frames, what counts to whom
// (own pages, memory objects named or mapped, segments), whose processes a
// refusal may end: the refusing user's and a greedier user's, never an idle
// user's for another's greed, and the host root's only at root's own.
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "kernel/bus/bus.hpp"
#include "kernel/fs/unixsock.hpp"
#include "kernel/ipc/handle.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/modewords.hpp"
#include "kernel/sched/ctr.hpp"
#include "kernel/sched/signal.hpp"
#include "kernel/sys/sys.hpp"
#include "tests/host/fake/arena.hpp"
#include "tests/host/fs/io_world.hpp"

namespace {

using namespace io_world;

constexpr u64 A = 4, B = 5, C = 6, D = 7, RESERVE = 64;
// Whose page was refused: the host root's, or uid 1000's.
constexpr u64 ROOT = sched::NO_SHARE, USER = 1000;

class Oom : public World {
   public:
    void SetUp() override {
        World::SetUp();
        process(A, 20, sched::READY);
        process(B, 21, sched::SLEEPING);
        kstate::set(kd(), layout::SCHED_WORDS, 6);
        pages(ME, 10);
        pages(OTHER, 10);
        kstate::set(kd(), layout::MEM_USER_RESERVE, RESERVE);
        kstate::set(kd(), layout::MEM_FREE, RESERVE);
        fake::m().com1.sent.clear();
    }
    void pages(u64 slot, u64 n) { sched::tset(kd(), slot, f::pages_mapped, n); }
    bool killed(u64 slot) { return (signal_::pending(kd(), slot) & signal_::bit(9)) != 0; }
    std::string log() { return fake::m().com1.sent; }
};

TEST_F(Oom, TheLargestOrdinaryProcessIsPicked) {
    pages(A, 300);
    pages(B, 500);
    EXPECT_EQ(sys::oom_pick(kd(), ROOT), B);
    pages(A, 500);
    EXPECT_EQ(sys::oom_pick(kd(), ROOT), A) << "a tie goes to the lower slot";
}

TEST_F(Oom, TheFirstProcessDesktopProgramsZombiesAndKernelTasksAreSpared) {
    pages(A, 900);
    pages(B, 800);
    sched::tset(kd(), A, f::pid, 1);
    EXPECT_EQ(sys::oom_pick(kd(), ROOT), B);
    sched::tset(kd(), B, f::oom_exempt, 1);
    EXPECT_EQ(sys::oom_pick(kd(), ROOT), ME);
    pages(KTASK, 5000);
    sched::tset(kd(), ME, f::state, sched::ZOMBIE);
    EXPECT_EQ(sys::oom_pick(kd(), ROOT), OTHER) << "a kernel task is never chosen";
    for (u64 s : {ME, OTHER}) sched::tset(kd(), s, f::state, sched::FREE);
    EXPECT_EQ(sys::oom_pick(kd(), ROOT), sys::NO_VICTIM);
    EXPECT_EQ(sys::oom_handle(kd(), ME), 0u);
    EXPECT_EQ(sys::oom_kills(kd()), 0u);
    EXPECT_FALSE(killed(A) || killed(B) || killed(KTASK));
}

TEST_F(Oom, TheHandlerKillsOnlyAtTheReserveAndLogsTheVictim) {
    sched::tset(kd(), B, f::pid, 7);
    pages(B, 500);
    kstate::set(kd(), layout::MEM_FREE, RESERVE + 1);
    EXPECT_EQ(sys::oom_handle(kd(), ME), 0u) << "one frame above the reserve";
    EXPECT_FALSE(killed(B));
    kstate::set(kd(), layout::MEM_FREE, RESERVE);
    fake::m().com1.sent.clear();
    EXPECT_EQ(sys::oom_handle(kd(), ME), 1u);
    EXPECT_TRUE(killed(B));
    EXPECT_EQ(log(), "oom: kill pid=7  pages=500  frei=64\n");
    EXPECT_EQ(sys::oom_kills(kd()), 1u);
    EXPECT_EQ(sys::oom_syncs(kd()), 1u);
    EXPECT_EQ(sys::oom_last_pid(kd()), 7u);
    // Still pending SIGKILL, still the largest: chosen again.
    EXPECT_EQ(sys::oom_handle(kd(), ME), 1u);
    EXPECT_EQ(sys::oom_kills(kd()), 2u);
}

// Whose page was refused is the asking task's: a user's refusal ends a
// user's process, even a smaller one, never the host root's.
TEST_F(Oom, TheHandlerAsksWhoseRefusalItIs) {
    pages(B, 500);
    for (u64 fld : {f::uid, f::euid}) sched::tset(kd(), OTHER, fld, 1000);
    EXPECT_EQ(sys::oom_handle(kd(), OTHER), 1u);
    EXPECT_TRUE(killed(OTHER));
    EXPECT_FALSE(killed(B));
    EXPECT_EQ(sys::oom_handle(kd(), ME), 1u);
    EXPECT_TRUE(killed(B)) << "root's own refusal, root holding the most";
}

TEST_F(Oom, NooomNeverKills) {
    pages(A, 500);
    kstate::set(kd(), layout::MEM_FREE, 0);
    kstate::mode_add(kd(), mode::nooom);
    EXPECT_EQ(sys::oom_handle(kd(), ME), 0u);
    EXPECT_FALSE(killed(A));
    EXPECT_EQ(sys::oom_kills(kd()), 0u);
    EXPECT_EQ(sys::oom_syncs(kd()), 0u);
}

// ---- What counts to whom, on real frames ----

// One process of a fixture: its ids and container, its own pages, and what
// else it holds: a memory object it names by a descriptor, one it only maps
// (as a shared anonymous map is held), a bus segment it owns.
struct Holding {
    u64 slot, uid, ctr, own;
    u64 named = 0, mapped = 0, segment = 0;
    u64 euid = ~0ull;  // the uid unless given
};
struct Pick {
    const char* name;
    u64 refused;
    std::vector<Holding> holds;
    u64 victim;
};

const Pick PICKS[] = {
    {"a user's refusal spares root's larger process", USER, {{A, 0, 0, 900}, {B, 1000, 0, 100}}, B},
    {"root's refusal ends root's largest while no user holds more", ROOT, {{A, 0, 0, 900}, {B, 1000, 0, 100}}, A},
    {"root's refusal spares root once a user holds more in all",
     ROOT,
     {{A, 0, 0, 900}, {B, 1000, 0, 500}, {C, 1000, 0, 450}},
     B},
    {"two users are counted apart", ROOT, {{A, 0, 0, 900}, {B, 1000, 0, 500}, {C, 1001, 0, 450}}, A},
    {"a container is one user, and its root no root of the host",
     ROOT,
     {{A, 0, 0, 900}, {B, 0, 1, 500}, {C, 1000, 1, 450}},
     B},
    {"a memory object counts to the process naming it and to its user",
     ROOT,
     {{A, 0, 0, 600}, {B, 1000, 0, 10, 700}, {C, 1000, 0, 300}},
     B},
    {"a memory object counts to the process mapping it",
     ROOT,
     {{A, 0, 0, 600}, {B, 1000, 0, 100}, {C, 1000, 0, 50, 0, 700}},
     C},
    {"a segment counts to its owner", ROOT, {{A, 0, 0, 400}, {B, 1000, 0, 10, 0, 0, 500}, {C, 1000, 0, 100}}, B},
    {"root's own objects count to root", ROOT, {{A, 0, 0, 100, 700}, {B, 1000, 0, 600}}, A},
    {"a user's refusal spares root whatever root holds",
     USER,
     {{A, 0, 0, 100, 700}, {B, 1000, 0, 600}},
     B},
    {"a user's refusal ends its own process, not an idle user's larger one",
     USER,
     {{A, 1001, 0, 600}, {B, 1000, 0, 400}, {C, 1000, 0, 350}},
     B},
    {"a user's memory objects count to its total",
     USER,
     {{A, 1001, 0, 600}, {B, 1000, 0, 100, 400}, {C, 1000, 0, 300}},
     B},
    {"root's refusal ends a user holding more than root, not a smaller user's larger process",
     ROOT,
     {{A, 0, 0, 900}, {B, 1000, 0, 500}, {C, 1000, 0, 450}, {D, 1001, 0, 600}},
     B},
    {"a set-uid-root program counts to the user who ran it",
     USER,
     {{A, 1000, 0, 300, 0, 0, 0, 0}, {B, 1001, 0, 500}, {C, 1000, 0, 250}},
     A},
    {"a container's refusal ends a process of the container",
     1ull << 32 | 1,
     {{A, 0, 1, 200}, {B, 1000, 1, 250}, {C, 1001, 0, 300}},
     B},
};

void PrintTo(const Pick& p, std::ostream* os) { *os << p.name; }

class OomPick : public World, public ::testing::WithParamInterface<Pick> {
   public:
    fake::Arena arena{16 << 20};
    void SetUp() override {
        World::SetUp();
        fake::boot_memory(arena, kd());
        bus::init(kd());
        for (u64 s : {A, B, C, D}) {
            process(s, 16 + s, sched::READY);
            handle::clear_task(kd(), s, sched::pid_of(kd(), s));
            file::init_task(kd(), s);
        }
        kstate::set(kd(), layout::SCHED_WORDS, D + 1);
    }
    void hold(const Holding& h) {
        sched::tset(kd(), h.slot, f::uid, h.uid);
        sched::tset(kd(), h.slot, f::euid, h.euid == ~0ull ? h.uid : h.euid);
        ctr::set_ctr(kd(), h.slot, h.ctr);
        sched::tset(kd(), h.slot, f::pages_mapped, h.own);
        if (h.named != 0) {
            u64 fd = sys::do_memfd(kd(), h.slot, 0, 0);
            ASSERT_LT(fd, file::NO_FD);
            ASSERT_EQ(sys::do_ftruncate(kd(), h.slot, fd, h.named * PAGE), 0u);
        }
        if (h.mapped != 0) {
            u64 root = proc::space_build(kd(), h.slot);
            ASSERT_NE(root, 0u);
            sched::tset(kd(), h.slot, f::page_root, root);
            u64 m = unixsock::shm_new(kd(), h.ctr, sched::share_key(kd(), h.slot));
            ASSERT_EQ(unixsock::shm_grow(kd(), m, h.mapped), 0u);
            for (u64 i = 0; i < h.mapped; ++i)
                ASSERT_EQ(proc::map_frame(kd(), h.slot, 0x40200000 + i * PAGE, unixsock::shm_frame(kd(), m, i), true,
                                          proc::object_mark(m)),
                          1u);
            unixsock::shm_unref(kd(), m);
        }
        if (h.segment != 0) ASSERT_GE(bus::seg_new(kd(), h.slot, h.segment), 0);
    }
};

TEST_P(OomPick, Victim) {
    const Pick& p = GetParam();
    for (const Holding& h : p.holds) hold(h);
    u64 held = 0;
    EXPECT_EQ(sys::oom_pick(kd(), p.refused, &held), p.victim);
    const Holding* v = nullptr;
    for (const Holding& h : p.holds)
        if (h.slot == p.victim) v = &h;
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(held, v->own + v->named + v->mapped + v->segment);
}

// uid 1000 fills memory while uid 1001's idle daemon holds more than any
// one of 1000's processes: 1000's refusals end 1000's processes, until 1001
// holds more than 1000 in all.
TEST_F(OomPick, AnIdleUsersProcessSurvivesAnotherUsersGreed) {
    hold({A, 1001, 0, 400});
    hold({B, 1000, 0, 300});
    hold({C, 1000, 0, 250});
    EXPECT_EQ(sys::oom_pick(kd(), USER), B);
    EXPECT_EQ(sys::oom_pick(kd(), 1001), A) << "1001's own refusal";
    hold({D, 1001, 0, 200});
    EXPECT_EQ(sys::oom_pick(kd(), USER), A) << "1001 holds 600, 1000 550";
}

INSTANTIATE_TEST_SUITE_P(Table, OomPick, ::testing::ValuesIn(PICKS), [](const auto& info) {
    std::string n;
    for (const char* c = info.param.name; *c; ++c) n += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return n;
});

}  // namespace
