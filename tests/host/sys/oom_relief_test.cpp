// Every refusal of frames asks the killer in the frame allocator, whichever
// call asked: root's fork copy, page tables, map pages and segments, a
// stack page, and a user's own claims, succeed once the killer has ended
// the greedy user's process; so does a stack page a ring-3 fault needs; a
// context that cannot sleep, or a victim in the asker's own process, keeps
// the refusal.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <ostream>
#include <string>

#include "kernel/arch/x86_64/trap.hpp"
#include "kernel/bus/bus.hpp"
#include "kernel/fs/unixsock.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/modewords.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sched/signal.hpp"
#include "kernel/sync/atomic.hpp"
#include "kernel/sync/fslock.hpp"
#include "kernel/sys/sys.hpp"
#include "tests/host/fake/arena.hpp"
#include "tests/host/fake/fake_machine.hpp"
#include "tests/host/fs/io_world.hpp"

namespace {

using namespace io_world;
namespace mb = sys::mapbits;

// ME asks for frames; GREEDY (uid 1000) holds the most; CHILD is a fork's
// new slot; IDLE_TASK the CPU's idle task.
constexpr u64 GREEDY = 4, CHILD = 5, IDLE_TASK = 6;
constexpr u64 GREEDY_PAGES = 600;
// ME's stack: its top, and a page below it no touch has made yet.
constexpr u64 STACK_TOP = 0x40080000, STACK_PAGE = 0x40070000;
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
        sched::tset(kd(), ME, f::user_sp, STACK_TOP);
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
    {"root's stack grows by a page", 0,
     [](OomRelief& w) { return proc::grow_stack(w.kd(), ME, STACK_PAGE, STACK_PAGE); }},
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

// A page fault from ring 3 interrupted no kernel work: the stack page it
// needs waits for the killer's victim as a call would, and the access runs
// again with no signal. Inside a handler it cannot wait.
extern "C" void KERNEL_TRAP(u64 frame, u64 kd);

// The faulting instruction, and a SIGSEGV handler in the same text.
constexpr u64 FAULT_RIP = 0x40101040, HANDLER = 0x40101000;

struct UserFault {
    u64 words[trap::SS / 8 + 1] = {};
    explicit UserFault(u64 at) {
        words[trap::VECTOR / 8] = 14;
        words[trap::ERROR / 8] = 6;  // not present, a write, from ring 3
        words[trap::CS / 8] = 0x23;
        words[trap::SS / 8] = 0x1B;
        words[trap::RIP / 8] = FAULT_RIP;
        words[trap::RSP / 8] = at;
        fake::m().cr2 = at;
    }
    u64 at() { return reinterpret_cast<u64>(words); }
};

TEST_F(OomRelief, ARing3StackFaultWaitsForTheVictimAndRunsAgain) {
    // Were the page refused, the fault's SIGSEGV would go to a handler,
    // whose frame lands on the page below, made already.
    ASSERT_NE(proc::map_page_zero(kd(), ME, STACK_PAGE - PAGE, true, false), 0u);
    signal_::aset(signal_::act(kd(), ME, signal_::sigsegv) + signal_::act_f::handler, HANDLER);
    at_the_floor(mem::For::root);
    UserFault fault(STACK_PAGE);
    KERNEL_TRAP(fault.at(), kd());
    EXPECT_EQ(fault.words[trap::RIP / 8], FAULT_RIP) << "no handler: the access runs again";
    EXPECT_FALSE(proc::page_free(kd(), ME, STACK_PAGE)) << "the page is made";
    EXPECT_EQ(sys::oom_kills(kd()), 1u);
    EXPECT_TRUE(ended);
    EXPECT_EQ(signal_::pending(kd(), ME), 0u) << "no fault signal";
    EXPECT_TRUE(fslock::can_sleep(kd())) << "back out of the handler";
}

TEST_F(OomRelief, AStackFaultInsideAHandlerDoesNotWait) {
    at_the_floor(mem::For::root);
    fslock::trap_in(kd());
    EXPECT_EQ(proc::stack_growth(kd(), ME, STACK_PAGE, STACK_PAGE, 6), proc::Growth::refused);
    fslock::trap_out(kd());
    EXPECT_TRUE(proc::page_free(kd(), ME, STACK_PAGE));
    EXPECT_EQ(sys::oom_kills(kd()), 0u);
    EXPECT_FALSE(ended);
    // Below the stack's reach it is no stack page at all.
    EXPECT_EQ(proc::stack_growth(kd(), ME, STACK_PAGE, STACK_PAGE + 2 * proc::STACK_REACH, 6), proc::Growth::outside);
}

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
