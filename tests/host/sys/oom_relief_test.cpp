// Every refusal of frames asks the killer in the frame allocator, whichever
// call asked: root's fork copy, page tables, map pages and segments, and a
// user's own claims, succeed once the killer has ended the greedy user's
// process; a context that cannot sleep, or a victim in the asker's own
// process, keeps the refusal.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <ostream>
#include <string>

#include "kernel/bus/bus.hpp"
#include "kernel/fs/unixsock.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/modewords.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sched/signal.hpp"
#include "kernel/sync/atomic.hpp"
#include "kernel/sys/sys.hpp"
#include "tests/host/fake/arena.hpp"
#include "tests/host/fs/io_world.hpp"

namespace {

using namespace io_world;
namespace mb = sys::mapbits;

// ME asks for frames; GREEDY (uid 1000) holds the most; CHILD is a fork's
// new slot; IDLE_TASK the CPU's idle task.
constexpr u64 GREEDY = 4, CHILD = 5, IDLE_TASK = 6;
constexpr u64 GREEDY_PAGES = 600;
constexpr u64 RW = mb::read | mb::write;

class OomRelief : public World {
   public:
    fake::Arena arena{16 << 20};
    void SetUp() override {
        World::SetUp();
        ASSERT_NE(arena.base(), 0u);
        fake::boot_memory(arena, kd());
        bus::init(kd());
        unixsock::init(kd());
        process(GREEDY, 40, sched::READY);
        process(CHILD, 41, sched::READY);
        sched::tset(kd(), IDLE_TASK, f::kind, sched::KIND_IDLE);
        cpu::set(kd(), 0, cpu::IDLE, IDLE_TASK);
        kstate::set(kd(), layout::SCHED_WORDS, IDLE_TASK + 1);
        for (u64 fld : {f::uid, f::euid}) sched::tset(kd(), GREEDY, fld, 1000);
        // A fork's child has its bare space before the copy.
        u64 bare = proc::space_build_empty(kd(), CHILD);
        ASSERT_NE(bare, 0u);
        sched::tset(kd(), CHILD, f::page_root, bare);
        for (u64 t : {ME, GREEDY}) {
            u64 root = proc::space_build(kd(), t);
            ASSERT_NE(root, 0u);
            sched::tset(kd(), t, f::page_root, root);
        }
        own = sys::do_map(kd(), ME, 0, 4 * PAGE, RW, mb::anon | mb::priv, ~0ull, 0);
        ASSERT_LT(own, sys::WINDOW_END);
        ASSERT_LT(sys::do_map(kd(), GREEDY, 0, GREEDY_PAGES * PAGE, RW, mb::anon | mb::priv, ~0ull, 0),
                  sys::WINDOW_END);
        // The greedy process ends when its SIGKILL is taken: its space goes.
        s.count = 0;
        s.hook = [this](u64) {
            back_on_kernel_root();
            kstate::add(kd(), layout::TICKS, 1);
            if (ended || (signal_::pending(kd(), GREEDY) & signal_::bit(9)) == 0) return;
            proc::free_space(kd(), GREEDY);
            sched::tset(kd(), GREEDY, f::state, sched::ZOMBIE);
            ended = true;
        };
    }
    void back_on_kernel_root() { fake::m().cr3 = arena.at(fake::BootLayout::KPML4); }
    // Free frames stand where `who`'s work is refused.
    void at_the_floor(mem::For who) {
        u64 free = mem::frames_free(kd());
        kstate::set(kd(), layout::MEM_USER_RESERVE, who == mem::For::root ? 4 * free + 4 : free);
    }
    u64 own = 0;
    bool ended = false;
};

struct Claim {
    const char* what;
    u64 uid;  // of ME, the asker
    std::function<bool(OomRelief&)> claim;
};

const Claim CLAIMS[] = {
    {"root's fork copies its pages", 0, [](OomRelief& w) { return proc::copy_space(w.kd(), ME, CHILD) != 0; }},
    {"root's image gets a page", 0,
     [](OomRelief& w) { return proc::map_page_zero(w.kd(), ME, sys::BIG_FLOOR, true, false) != 0; }},
    {"root's space gets a page table", 0,
     [](OomRelief& w) { return proc::pt_for(w.kd(), ME, sys::BIG_FLOOR + 0x400000, true) != 0; }},
    {"root's segment gets its frames", 0, [](OomRelief& w) { return bus::seg_new(w.kd(), ME, 8) >= 0; }},
    {"root's anonymous map", 0,
     [](OomRelief& w) {
         return sys::do_map(w.kd(), ME, 0, 8 * PAGE, RW, mb::anon | mb::priv, ~0ull, 0) < sys::WINDOW_END;
     }},
    {"root's new task gets its kernel stack", 0,
     [](OomRelief& w) { return sched::create(w.kd(), sched::KIND_PROCESS, 2, 0, 0) != 0; }},
    {"a smaller user's page", 1001,
     [](OomRelief& w) { return proc::map_page_zero(w.kd(), ME, sys::BIG_FLOOR, true, false) != 0; }},
};

void PrintTo(const Claim& c, std::ostream* os) { *os << c.what; }

class OomReliefClaims : public OomRelief, public ::testing::WithParamInterface<Claim> {};

TEST_P(OomReliefClaims, SucceedOnceTheKillerEndedTheGreedyProcess) {
    const Claim& c = GetParam();
    for (u64 fld : {f::uid, f::euid}) sched::tset(kd(), ME, fld, c.uid);
    at_the_floor(c.uid == 0 ? mem::For::root : mem::For::user);
    EXPECT_TRUE(c.claim(*this)) << c.what;
    EXPECT_EQ(sys::oom_kills(kd()), 1u) << c.what;
    EXPECT_EQ(sys::oom_last_pid(kd()), 40u) << c.what;
    EXPECT_TRUE(ended) << c.what;
    EXPECT_EQ(signal_::pending(kd(), ME) & signal_::bit(9), 0u) << c.what << ": the asker lives";
}

INSTANTIATE_TEST_SUITE_P(Claims, OomReliefClaims, ::testing::ValuesIn(CLAIMS), [](const auto& info) {
    std::string n;
    for (const char* p = info.param.what; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
});

// Under a spinning lock nobody may wait for a victim: the refusal stands and
// nobody is killed by it. A victim in the asker's own process ends, but the
// asker does not wait for itself.
TEST_F(OomRelief, NoWaitWhereNoneIsPossible) {
    at_the_floor(mem::For::root);
    atomic::spin_held(0, true);
    EXPECT_EQ(proc::map_page_zero(kd(), ME, sys::BIG_FLOOR, true, false), 0u);
    atomic::spin_held(0, false);
    EXPECT_EQ(sys::oom_kills(kd()), 0u);
    EXPECT_FALSE(ended);

    for (u64 fld : {f::uid, f::euid}) sched::tset(kd(), ME, fld, 1000);
    sched::tset(kd(), GREEDY, f::tgid, PID);  // a thread of ME's
    at_the_floor(mem::For::user);
    EXPECT_EQ(proc::map_page_zero(kd(), ME, sys::BIG_FLOOR, true, false), 0u);
    EXPECT_EQ(sys::oom_kills(kd()), 1u);
    EXPECT_EQ(s.count, 0u) << "no sleep";
}

// A process's kernel stack and FPU area are its creator's work: a user's
// new task stops at the reserve like its pages; a kernel task's does not.
TEST_F(OomRelief, AUsersNewTaskStopsAtTheReserve) {
    kstate::mode_add(kd(), mode::nooom);
    for (u64 fld : {f::uid, f::euid}) sched::tset(kd(), ME, fld, 1000);
    at_the_floor(mem::For::user);
    u64 free = mem::frames_free(kd());
    EXPECT_EQ(sched::create(kd(), sched::KIND_PROCESS, 2, 0, 0), 0u);
    EXPECT_EQ(mem::frames_free(kd()), free) << "nothing kept";
    EXPECT_NE(sched::create(kd(), sched::KIND_WORKER, 2, 0, 0), 0u) << "the kernel's own task";
    for (u64 fld : {f::uid, f::euid}) sched::tset(kd(), ME, fld, 0);
    EXPECT_NE(sched::create(kd(), sched::KIND_PROCESS, 2, 0, 0), 0u) << "root's, above root's part";
}

}  // namespace
