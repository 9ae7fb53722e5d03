// Signals on a fake machine: a task table filled by hand, a small four-level
// address space built from host pages (so the kernel's page walks find real
// memory behind user addresses), and stand-ins for the two kernel paths that
// never return: the switch away from an ended task (vectors entry 55) and
// the return to ring 3 through user_iret (entry 68).
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kernel/arch/cpu.hpp"
#include "kernel/arch/x86_64/trap.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/modewords.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sched/signal.hpp"
#include "kernel/serial.hpp"
#include "kernel/sync/atomic.hpp"
#include "tests/host/fake/kdata.hpp"
#include "tests/host/fake/user_space.hpp"

using namespace signal_;
namespace f = sched::f;

namespace {

// Task-table slots used by the tests; slot 0 is never filled here. SLOTS_USED is one past the
// highest slot: SetUp stores it as the table's high-water mark, and GroupKills clears every filled
// slot up to it.
constexpr u64 ME = 1, PARENT = 2, OTHER = 3, KTASK = 4, SLOTS_USED = 5;
// The pids differ from the slot numbers, so a call that mixes up a pid and a slot fails a check.
// PID 7 is why the killed lines read "pid=7".
constexpr u64 PID = 7, PARENT_PID = 8, OTHER_PID = 9, KTASK_PID = 10;
// TRAMP is also stored in vectors[67]; the frame checks read it back as the return address placed
// under each handler frame. HANDLER and HANDLER2 are only user addresses that the kernel writes
// into RIP.
constexpr u64 TRAMP = 0x600100, HANDLER = 0x600200, HANDLER2 = 0x600300, USER_RIP = 0x600500;
// Nine writable pages from 0x40000000 end at 0x40009000. SP sits 16 bytes below that top, so a
// frame built under it stays in the mapped stack, while 0x40020000 (used below as unmapped) is
// mapped by nothing.
constexpr u64 STACK_LOW = 0x40000000, STACK_PAGES = 9, SP = 0x40008FF0;
constexpr u64 RO_PAGE = 0x40010000;  // mapped, not writable
// The negated error numbers as the system calls return them in a u64, so a result compares with
// them directly.
constexpr u64 ERR_FAULT = errno_::neg(errno_::efault), ERR_INVAL = errno_::neg(errno_::einval),
              ERR_SRCH = errno_::neg(errno_::esrch), ERR_PERM = errno_::neg(errno_::eperm),
              ERR_INTR = errno_::neg(errno_::eintr);
constexpr u64 PAGE = 4096;

// Where a handler frame lands for a user stack pointer: step over the red zone, make room for
// frame_f::SIZE bytes, and round down to 16. The return address sits at the word just below the
// result.
u64 frame_below(u64 sp) { return (sp - RED_ZONE - frame_f::SIZE) & ~0xFull; }

// The world outside the task under test.
struct World {
    // The kernel data whose task table and CPU words the two fakes read and write.
    Kd kd = 0;
    // The jump target set by run() before it calls its function; both fakes jump back to it.
    jmp_buf env;
    bool armed = false;
    int how = 0;  // 1 switched away for good (the task ended), 2 resumed ring 3
    // The context address handed to the fake user_iret, which tests compare with ctx_of for the
    // task.
    u64 resumed = 0;
    // Counts every call of the fake switch, including the final one away from an ended task.
    u64 switches = 0;
    // Lets a test post signals while the task is stopped or pausing; the argument lets it act on
    // one particular switch only.
    std::function<void(u64)> on_switch;  // runs while the task is off the CPU (switch number)
};
// The fakes are plain functions stored by address in the vectors table, so they cannot capture the
// fixture. They reach it through this pointer, which SetUp sets and TearDown clears.
World* g = nullptr;

// A switch away from a zombie never comes back; any other switch comes back
// at once, as if the task had been picked again.
void fake_switch(u64, u64) {
    // Counted before the zombie check, so the last switch away from an ended task is included;
    // this is why SigkillEndsAStoppedTask sees 2.
    g->switches++;
    // An ended task is ZOMBIE. Jumping back to run() models a switch that never returns, and run()
    // reports 1 for it.
    if (sched::tget(g->kd, ME, f::state) == sched::ZOMBIE) {
        g->how = 1;
        longjmp(g->env, 1);
    }
    // The hook runs before the task is made current again, so whatever it posts is seen by the
    // kernel code that called the switch once that code resumes.
    if (g->on_switch) g->on_switch(g->switches);
    // Makes ME current and RUNNING again, as if picked by the scheduler. A state the hook set,
    // such as READY after SIGCONT, is overwritten here.
    cpu::set(g->kd, 0, cpu::CURRENT, ME);
    sched::tset(g->kd, ME, f::state, sched::RUNNING);
}

// Records the context the kernel would return to ring 3 with and leaves through run(), which
// reports 2. The kernel code after the iret is never reached.
void fake_iret(u64 ctx) {
    g->resumed = ctx;
    g->how = 2;
    longjmp(g->env, 1);
}

using fake::UserSpace;

// Each test gets a fresh machine with four tasks in slots 1 to 4, of which only ME has memory and
// runs on CPU 0. The fake switch and iret are wired in through the vectors table, and run()
// catches their jumps.
class Signal : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        // The fake machine and the kernel code share this fixture's kernel data.
        fake::m().kdata = kd();
        serial::state_reset();
        sched::state_reset();
        sched::init(kd());
        // Entries 55 and 68 are the two paths that never return. Entry 67 holds no code: it holds
        // the trampoline address the kernel writes as each handler's return address.
        vectors[55] = reinterpret_cast<u64>(&fake_switch);
        vectors[67] = TRAMP;
        vectors[68] = reinterpret_cast<u64>(&fake_iret);
        // The kernel finds the vectors table through layout::VECTORS. Because the array is a
        // fixture member, each test starts from a fresh copy.
        kstate::set(kd(), layout::VECTORS, reinterpret_cast<u64>(vectors));
        w.kd = kd();
        g = &w;
        // Only ME has a parent, PARENT; the other three have parent slot 0. Only ME is RUNNING, as
        // the task on CPU 0.
        process(ME, PID, PARENT, sched::RUNNING);
        process(PARENT, PARENT_PID, 0, sched::READY);
        process(OTHER, OTHER_PID, 0, sched::READY);
        process(KTASK, KTASK_PID, 0, sched::READY);
        // KTASK is first made a process and then turned into a kernel worker, so tests can check
        // that such tasks take no signals and belong to no group.
        sched::tset(kd(), KTASK, f::kind, sched::KIND_WORKER);
        kstate::set(kd(), layout::SCHED_WORDS, SLOTS_USED);  // high-water mark
        // Only ME gets a page root. UserWordsReachBothPagesOfAStraddlingWord relies on OTHER
        // having none.
        sched::tset(kd(), ME, f::page_root, space.root);
        // The true argument maps each stack page writable; RO_PAGE alone is mapped read-only.
        for (u64 i = 0; i < STACK_PAGES; ++i) space.map(STACK_LOW + i * PAGE, true);
        // ro_host is the host memory behind RO_PAGE, which ro_clean compares with zeroes.
        ro_host = space.map(RO_PAGE, false);
        cpu::set(kd(), 0, cpu::CURRENT, ME);
        tf_reset();
        // Drops whatever the resets and init sent to the fake serial port, so each check of out()
        // sees only the test's own lines.
        out().clear();
    }
    void TearDown() override { g = nullptr; }

    Kd kd() const { return k.kd(); }
    // The text sent to the fake COM1. The "killed" lines are read from here.
    std::string& out() { return fake::m().com1.sent; }
    // Marks a slot as a ring-3 process with pgid, sid and tgid all equal to its pid, so each task
    // leads its own group, session and thread group until a test changes that.
    void process(u64 slot, u64 pid, u64 parent, u64 state) {
        sched::tset(kd(), slot, f::kind, sched::KIND_PROCESS);
        sched::tset(kd(), slot, f::state, state);
        sched::tset(kd(), slot, f::pid, pid);
        sched::tset(kd(), slot, f::parent_slot, parent);
        for (u64 fld : {f::pgid, f::sid, f::tgid}) sched::tset(kd(), slot, fld, pid);
        sched::tset(kd(), slot, f::prio, 2);
    }
    u64 get(u64 slot, u64 fld) { return sched::tget(kd(), slot, fld); }
    void put(u64 slot, u64 fld, u64 v) { sched::tset(kd(), slot, fld, v); }
    // Writes the three words of a signal's action record directly. This bypasses do_sigaction and
    // its refusals, so it can also set SIGKILL's or signal 0's action.
    void action(u64 slot, u64 sig, u64 handler, u64 flags = 0, u64 mask = 0) {
        u64 a = act(kd(), slot, sig);
        aset(a + act_f::handler, handler);
        aset(a + act_f::flags, flags);
        aset(a + act_f::mask, mask);
    }
    u64 handler(u64 sig) { return aget(act(kd(), ME, sig) + act_f::handler); }
    u64 flags(u64 sig) { return aget(act(kd(), ME, sig) + act_f::flags); }
    // Reads a user word of ME through the kernel's own page walk.
    u64 user(u64 va) { return peek64(kd(), ME, va); }
    // A ring-3 trap frame of the task: rip in the program, rsp on its stack.
    void tf_reset() {
        // Every word gets a distinct filler, 0x1000 plus its index, so each saved register can be
        // told apart. The low two bits of 0x2B and 0x23 are 3, the ring-3 privilege level.
        for (u64 i = 0; i < CONTEXT_WORDS; ++i) tf[i] = 0x1000 + i;
        tf[trap::RIP / 8] = USER_RIP;
        tf[trap::CS / 8] = 0x2B;
        tf[trap::RFLAGS / 8] = 0x246;
        tf[trap::RSP / 8] = SP;
        tf[trap::SS / 8] = 0x23;
    }
    u64 tfa() { return reinterpret_cast<u64>(tf); }
    // The filler tf_reset leaves in RBX, computed the same way as in tf_reset.
    u64 tf_rbx() const { return 0x1000 + trap::RBX / 8; }
    u64 tfw(u64 off) { return tf[off / 8]; }
    // Runs fn; 0 when it returned, else how it left (World::how).
    template <typename F> int run(F&& fn) {
        // how is cleared first so that a function which returns normally reads as 0.
        w.how = 0;
        // setjmp returns 0 on the first pass. A longjmp from either fake returns here again with
        // 1, skipping the rest of fn.
        if (setjmp(w.env) == 0) {
            w.armed = true;
            fn();
            w.armed = false;
            return 0;
        }
        w.armed = false;
        // A fake may leave a kernel path partway through with the task lock still taken. It is
        // given back here so the next call in the same test does not find it held.
        if (atomic::lock_owner(atomic::LOCK_TASKS) != 0) atomic::lock_give(atomic::LOCK_TASKS);
        return w.how;
    }
    // The task ended: the code it ended with.
    u64 ended() {
        // An ended task must be ZOMBIE; its exit field then holds the code it ended with.
        EXPECT_EQ(get(ME, f::state), u64(sched::ZOMBIE));
        return get(ME, f::exit);
    }
    // Puts the task back to a running state after it ended.
    void revive() {
        // Clears pending signals and fault_exit and makes ME current again, so each table row
        // starts as a fresh running task after the previous row ended it.
        put(ME, f::state, sched::RUNNING);
        cpu::set(kd(), 0, cpu::CURRENT, ME);
        put(ME, f::sig_pending, 0);
        put(ME, f::fault_exit, 0);
        tf_reset();
    }
    // Nothing was ever stored into the read-only page.
    bool ro_clean() {
        // A page of zeroes to compare with. The read-only page starts zeroed, so any difference
        // means a store reached it.
        static const u8 zero[PAGE] = {};
        return std::memcmp(reinterpret_cast<void*>(ro_host), zero, PAGE) == 0;
    }

    fake::Kdata k;
    World w;
    UserSpace space;
    // 86 words, enough for the highest index SetUp sets (68); the other entries stay 0.
    u64 vectors[86] = {};
    // The trap frame the tests pass by address (tfa()) as the interrupted ring-3 context.
    u64 tf[CONTEXT_WORDS] = {};
    u64 ro_host = 0;
};

}  // namespace

// ---- Tables ------------------------------------------------------------------

TEST_F(Signal, NamesDefaultsAndBits) {
    struct Row {
        u64 sig;
        const char* name;
        u64 def;
    } rows[] = {
        {0, "?  ", DEF_TERM},    {1, "HUP", DEF_TERM},    {2, "INT", DEF_TERM},    {3, "QIT", DEF_CORE},
        {4, "ILL", DEF_CORE},    {5, "TRP", DEF_CORE},    {6, "ABR", DEF_CORE},    {7, "BUS", DEF_CORE},
        {8, "FPE", DEF_CORE},    {9, "KIL", DEF_TERM},    {10, "US1", DEF_TERM},   {11, "SEG", DEF_CORE},
        {12, "US2", DEF_TERM},   {13, "PIP", DEF_TERM},   {14, "ALR", DEF_TERM},   {15, "TRM", DEF_TERM},
        {16, "STK", DEF_TERM},   {17, "CHL", DEF_IGNORE}, {18, "CNT", DEF_CONT},   {19, "STP", DEF_STOP},
        {20, "TSP", DEF_STOP},   {21, "TIN", DEF_STOP},   {22, "TOU", DEF_STOP},   {23, "URG", DEF_IGNORE},
        {24, "XCP", DEF_TERM},   {25, "XFS", DEF_TERM},   {26, "VTA", DEF_TERM},   {27, "PRF", DEF_TERM},
        {28, "WIN", DEF_IGNORE}, {29, "IO ", DEF_TERM},   {30, "PWR", DEF_TERM},   {31, "SYS", DEF_CORE},
        {32, "?  ", DEF_TERM},   {40, "?  ", DEF_TERM},   {~0ull, "?  ", DEF_TERM},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.sig);
        out().clear();
        // say_name prints three characters. Signals 0, 32 and 40 and ~0 print "?  " and default to
        // terminate.
        say_name(r.sig);
        EXPECT_EQ(out(), r.name);
        EXPECT_EQ(default_of(r.sig), r.def);
        // For 1 to 31, bit(s) is 1 << (s - 1); for example SIGUSR1 (10) gives 0x200. Any other
        // number gives 0.
        EXPECT_EQ(bit(r.sig), r.sig >= 1 && r.sig <= 31 ? 1ull << (r.sig - 1) : 0);
        // Only 9 (SIGKILL) and 19 (SIGSTOP) can be neither caught nor ignored.
        EXPECT_EQ(uncatchable(r.sig), r.sig == 9 || r.sig == 19);
    }
}

TEST_F(Signal, ExceptionVectorsMapToSignals) {
    // Indexed by x86 exception vector. 0 (divide error) gives SIGFPE; 1 (debug) and 3 (breakpoint)
    // give SIGTRAP; 6 (invalid opcode) gives SIGILL; 16 (x87) and 19 (SIMD) give SIGFPE; 17
    // (alignment check) gives SIGBUS; every other vector gives SIGSEGV.
    const u64 want[32] = {sigfpe,  sigtrap, sigsegv, sigtrap, sigsegv, sigsegv, sigill,  sigsegv,
                          sigsegv, sigsegv, sigsegv, sigsegv, sigsegv, sigsegv, sigsegv, sigsegv,
                          sigfpe,  sigbus,  sigsegv, sigfpe,  sigsegv, sigsegv, sigsegv, sigsegv,
                          sigsegv, sigsegv, sigsegv, sigsegv, sigsegv, sigsegv, sigsegv, sigsegv};
    for (u64 v = 0; v < 32; ++v) EXPECT_EQ(signal_of(v), want[v]) << v;
    // Past the 32 exception vectors, including 0x20 and ~0, the mapping falls back to SIGSEGV.
    EXPECT_EQ(signal_of(0x20), sigsegv);
    EXPECT_EQ(signal_of(~0ull), sigsegv);
}

TEST_F(Signal, LethalFollowsTheActionClass) {
    struct Row {
        u64 sig, handler;
        bool lethal;
    } rows[] = {
        {sigkill, HANDLER_DEFAULT, true},  {sigkill, HANDLER, true},          {sigstop, HANDLER_DEFAULT, false},
        {sigterm, HANDLER_DEFAULT, true},  {sigsegv, HANDLER_DEFAULT, true},  {sigquit, HANDLER_DEFAULT, true},
        {sigchld, HANDLER_DEFAULT, false}, {sigcont, HANDLER_DEFAULT, false}, {sigtstp, HANDLER_DEFAULT, false},
        {sigterm, HANDLER_IGNORE, false},  {sigsegv, HANDLER, false},         {0, HANDLER_DEFAULT, false},
        {32, HANDLER_DEFAULT, false},
    };
    for (const Row& r : rows) {
        // Actions accumulate across rows. A handler set for SIGKILL does not make it survivable,
        // and signals 0 and 32 get no action and are never lethal.
        if (r.sig >= 1 && r.sig < 32) action(ME, r.sig, r.handler);
        EXPECT_EQ(lethal(kd(), ME, r.sig), r.lethal) << r.sig << " " << r.handler;
    }
}

// ---- Posting -----------------------------------------------------------------

TEST_F(Signal, PostingSetsBitsWakesAndResumesByTheRules) {
    // The four stop signals, which a posted SIGCONT drops from the pending set.
    const u64 STOPS = bit(sigstop) | bit(sigtstp) | bit(sigttin) | bit(sigttou);
    struct Row {
        u64 state, sig, before;
        bool posted;
        u64 after, state_after;
    } rows[] = {
        {sched::RUNNING, sigusr1, 0, true, bit(sigusr1), sched::RUNNING},
        {sched::SLEEPING, sigusr1, 0, true, bit(sigusr1), sched::READY},
        {sched::WAITING, sigusr1, 0, true, bit(sigusr1), sched::READY},
        {sched::POLLING, sigusr1, 0, true, bit(sigusr1), sched::READY},
        {sched::CREATED, sigusr1, 0, true, bit(sigusr1), sched::CREATED},
        {sched::STOPPED, sigusr1, 0, true, bit(sigusr1), sched::STOPPED},
        {sched::STOPPED, sigterm, 0, true, bit(sigterm), sched::STOPPED},
        {sched::STOPPED, sigcont, STOPS | bit(sigusr1), true, bit(sigcont) | bit(sigusr1), sched::READY},
        {sched::STOPPED, sigkill, 0, true, bit(sigkill), sched::READY},
        {sched::RUNNING, sigtstp, bit(sigcont), true, bit(sigtstp), sched::RUNNING},
        {sched::RUNNING, sigttou, bit(sigcont) | bit(sighup), true, bit(sigttou) | bit(sighup), sched::RUNNING},
        {sched::RUNNING, sigcont, bit(sigtstp), true, bit(sigcont), sched::RUNNING},
        {sched::FREE, sigusr1, 0, false, 0, sched::FREE},
        {sched::ZOMBIE, sigkill, 0, false, 0, sched::ZOMBIE},
        {sched::RUNNING, 0, 0, false, 0, sched::RUNNING},
        {sched::RUNNING, 32, 0, false, 0, sched::RUNNING},
    };
    u64 count = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.state) + " " + std::to_string(r.sig));
        // Each row sets OTHER's state and pending bits, then posts. A stopped task taking SIGCONT
        // loses all four stops, keeps SIGUSR1 and becomes READY. A posted stop signal clears a
        // pending SIGCONT.
        put(OTHER, f::state, r.state);
        put(OTHER, f::sig_pending, r.before);
        EXPECT_EQ(send_task(kd(), OTHER, r.sig), r.posted);
        EXPECT_EQ(get(OTHER, f::sig_pending), r.after);
        EXPECT_EQ(get(OTHER, f::state), r.state_after);
        if (r.posted) ++count;
        // posted is a running total of accepted posts only. The FREE, ZOMBIE, 0 and 32 rows leave
        // it unchanged.
        EXPECT_EQ(posted(kd()), count);
    }
    // Slot 32 lies outside the table, so the post is refused and counted nowhere.
    EXPECT_FALSE(send_task(kd(), 32, sigusr1));
    EXPECT_EQ(posted(kd()), count);
}

TEST_F(Signal, ABlockedSignalStillWakesButDoesNotInterrupt) {
    put(OTHER, f::state, sched::SLEEPING);
    put(OTHER, f::sig_blocked, bit(sigusr1));
    // A blocked signal still wakes a sleeper to READY and stays pending. It neither interrupts nor
    // is offered by next_signal, which returns 0.
    EXPECT_TRUE(send(kd(), OTHER, sigusr1));
    EXPECT_EQ(get(OTHER, f::state), u64(sched::READY));
    EXPECT_EQ(pending(kd(), OTHER), bit(sigusr1));
    EXPECT_FALSE(interrupted(kd(), OTHER));
    EXPECT_EQ(next_signal(kd(), OTHER), 0u);
    // An unblocked SIGUSR2 interrupts and is the next signal, even though the blocked SIGUSR1 was
    // pending first.
    EXPECT_TRUE(send_task(kd(), OTHER, sigusr2));
    EXPECT_TRUE(interrupted(kd(), OTHER));
    EXPECT_EQ(next_signal(kd(), OTHER), sigusr2);
    // An out-of-range slot is never interrupted.
    EXPECT_FALSE(interrupted(kd(), 40));
}

// ---- The pending-signal loop and handler frames ---------------------------------

TEST_F(Signal, LowestSignalFirstAndOneHandlerPerReturn) {
    action(ME, sigusr1, HANDLER);
    action(ME, sigusr2, HANDLER2);
    // SIGUSR2 (12) is posted before SIGUSR1 (10), so the order of posting is not what decides
    // which signal runs first.
    send_task(kd(), ME, sigusr2);
    send_task(kd(), ME, sigusr1);
    check_trap(kd(), ME, tfa());
    u64 fr = frame_below(SP);
    EXPECT_EQ(tfw(trap::RIP), HANDLER);
    EXPECT_EQ(user(fr + frame_f::sig), sigusr1);
    EXPECT_EQ(pending(kd(), ME), bit(sigusr2));
    // While a handler runs, its own signal is blocked; the lower one is taken, and the higher one
    // waits.
    EXPECT_EQ(get(ME, f::sig_blocked), bit(sigusr1));
    EXPECT_EQ(get(ME, f::sig_last), sigusr1);

    // The handler returns: rt_sigreturn unblocks SIGUSR1 and enters SIGUSR2 at once.
    u64 sys[16] = {};
    // A 16-word system-call frame as laid out further down. Word 15 (byte 0x78) is rsp, set here
    // to the frame's address as it is after the handler's ret.
    sys[0x78 / 8] = fr;
    // 2 means the call left through the fake iret. With SIGUSR1 unblocked, the pending SIGUSR2 is
    // entered straight from rt_sigreturn.
    EXPECT_EQ(run([&] { do_sigreturn(kd(), ME, reinterpret_cast<u64>(sys)); }), 2);
    u64 ctx = ctx_of(kd(), ME);
    EXPECT_EQ(w.resumed, ctx);
    EXPECT_EQ(kstate::get(ctx, trap::RIP), HANDLER2);
    // The new handler receives its signal number in RDI.
    EXPECT_EQ(kstate::get(ctx, trap::RDI), sigusr2);
    EXPECT_EQ(get(ME, f::sig_blocked), bit(sigusr2));
    EXPECT_EQ(pending(kd(), ME), 0u);
    // Both deliveries are counted, the first by check_trap and the second inside rt_sigreturn.
    EXPECT_EQ(handled(kd()), 2u);
}

// An ignored signal is dropped when posted: a parent that ignores SIGCHLD
// must not see its blocking read end with EINTR when a child ends.
TEST_F(Signal, IgnoredSignalsAreDroppedWhenPostedUnlessBlocked) {
    // SIGCHLD, SIGURG and SIGWINCH are ignored by default, and SIGUSR1 by its action. send_task
    // still reports true for each, though nothing stays pending.
    action(ME, sigusr1, HANDLER_IGNORE);
    put(ME, f::state, sched::SLEEPING);
    for (u64 s : {sigchld, sigurg, sigusr1, sigwinch}) EXPECT_TRUE(send_task(kd(), ME, s));
    EXPECT_EQ(pending(kd(), ME), 0u);
    EXPECT_FALSE(interrupted(kd(), ME));
    EXPECT_EQ(get(ME, f::state), u64(sched::READY)) << "a waiter still looks again";
    // Blocked, it waits for its unblocking; with a handler it is no longer ignored.
    put(ME, f::sig_blocked, bit(sigchld));
    // Blocked, SIGCHLD is kept pending. SIGWINCH with a handler is kept too.
    send_task(kd(), ME, sigchld);
    action(ME, sigwinch, HANDLER);
    send_task(kd(), ME, sigwinch);
    EXPECT_EQ(pending(kd(), ME), bit(sigchld) | bit(sigwinch));
    put(ME, f::sig_pending, 0);
    put(ME, f::sig_blocked, 0);
    // What is posted and taken runs its action: SIGCONT's default.
    send_task(kd(), ME, sigcont);
    // SIGCONT's default action runs and no handler is entered. run_pending reports false, and the
    // trap frame's RIP stays USER_RIP.
    EXPECT_FALSE(run_pending(kd(), ME, tfa()));
    EXPECT_EQ(pending(kd(), ME), 0u);
    EXPECT_EQ(taken(kd()), 1u);
    EXPECT_EQ(defaults_run(kd()), 1u);
    EXPECT_EQ(handled(kd()), 0u);
    EXPECT_EQ(tfw(trap::RIP), USER_RIP);
}

TEST_F(Signal, NosigTakesNothingNotEvenSigkill) {
    // With the nosig mode word set, check_trap returns without taking anything (run reports 0),
    // and both signals stay pending.
    kstate::mode_add(kd(), mode::nosig);
    send_task(kd(), ME, sigkill);
    send_task(kd(), ME, sigterm);
    EXPECT_EQ(run([&] { check_trap(kd(), ME, tfa()); }), 0);
    EXPECT_EQ(pending(kd(), ME), bit(sigkill) | bit(sigterm));
    EXPECT_EQ(get(ME, f::state), u64(sched::RUNNING));
}

TEST_F(Signal, HandlerFrameHoldsTheContextAndTheOldMask) {
    action(ME, sigusr1, HANDLER);
    put(ME, f::sig_blocked, bit(sighup));
    u64 saved[CONTEXT_WORDS];
    // A copy of the context before delivery, to compare with the one saved in the frame.
    std::memcpy(saved, tf, sizeof tf);
    EXPECT_TRUE(deliver(kd(), ME, sigusr1, tfa()));
    u64 fr = frame_below(SP);
    // The frame is 16-byte aligned and lies wholly below the red zone under the interrupted stack
    // pointer.
    EXPECT_EQ(fr % 16, 0u);
    EXPECT_LE(fr + frame_f::SIZE, SP - RED_ZONE);
    // The word under the frame is the trampoline address, so the handler's ret lands there.
    EXPECT_EQ(user(fr - 8), TRAMP);
    EXPECT_EQ(user(fr + frame_f::marker), FRAME_MARKER);
    EXPECT_EQ(user(fr + frame_f::mask), bit(sighup));
    EXPECT_EQ(user(fr + frame_f::sig), sigusr1);
    for (u64 i = 0; i < CONTEXT_WORDS; ++i) EXPECT_EQ(user(fr + frame_f::context + 8 * i), saved[i]) << i;
    EXPECT_EQ(tfw(trap::RIP), HANDLER);
    // RSP points at that return address, as just after a call into the handler.
    EXPECT_EQ(tfw(trap::RSP), fr - 8);
    EXPECT_EQ(tfw(trap::RDI), sigusr1);
    // Without FLAG_SIGINFO the handler gets no siginfo or ucontext pointers; RSI and RDX are 0.
    EXPECT_EQ(tfw(trap::RSI), 0u);
    EXPECT_EQ(tfw(trap::RDX), 0u);
    // Registers the delivery does not set keep their interrupted values.
    EXPECT_EQ(tfw(trap::RBX), saved[trap::RBX / 8]);
    EXPECT_EQ(tfw(trap::RFLAGS), saved[trap::RFLAGS / 8]);
    // sig_frame records the frame, which do_sigreturn later compares with the stack it is called
    // on.
    EXPECT_EQ(get(ME, f::sig_frame), fr);
    EXPECT_EQ(get(ME, f::sig_count), 1u);
    // The new mask is the old one plus the handled signal; the frame keeps the old mask for
    // rt_sigreturn.
    EXPECT_EQ(get(ME, f::sig_blocked), bit(sighup) | bit(sigusr1));
    EXPECT_EQ(handled(kd()), 1u);
    EXPECT_EQ(taken(kd()), 1u);
}

TEST_F(Signal, ActionFlagsAndMaskDuringTheHandler) {
    const u64 S = sigusr1;
    struct Row {
        u64 flags, mask, blocked, handler_after, flags_after;
    } rows[] = {
        {0, 0, bit(S), HANDLER, 0},
        {FLAG_NODEFER, 0, 0, HANDLER, FLAG_NODEFER},
        {FLAG_RESETHAND | 0x5, 0, bit(S), HANDLER_DEFAULT, 0x5},
        {FLAG_RESETHAND | FLAG_NODEFER, bit(sigalrm), bit(sigalrm), HANDLER_DEFAULT, FLAG_NODEFER},
        {0, bit(sigkill) | bit(sigstop) | bit(sighup), bit(sighup) | bit(S), HANDLER, 0},
    };
    // Row two: NODEFER leaves the signal unblocked. Row three: RESETHAND puts the default back and
    // clears only its own flag (0x5 stays). Row four: the action's mask is applied. Row five:
    // SIGKILL and SIGSTOP are stripped from the mask.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.flags);
        // Each row starts from an empty mask and a fresh trap frame, so earlier deliveries do not
        // carry over.
        put(ME, f::sig_blocked, 0);
        tf_reset();
        action(ME, S, HANDLER, r.flags, r.mask);
        EXPECT_TRUE(deliver(kd(), ME, S, tfa()));
        EXPECT_EQ(get(ME, f::sig_blocked), r.blocked);
        EXPECT_EQ(handler(S), r.handler_after);
        EXPECT_EQ(flags(S), r.flags_after);
    }
    // A handler whose own signal was blocked: posted again it waits for rt_sigreturn.
    put(ME, f::sig_blocked, 0);
    tf_reset();
    action(ME, S, HANDLER);
    send_task(kd(), ME, S);
    check_trap(kd(), ME, tfa());
    send_task(kd(), ME, S);
    // RIP now points at HANDLER, inside the first delivery.
    u64 inside = tfw(trap::RIP);
    check_trap(kd(), ME, tfa());
    // The second post waits: RIP is unchanged and the signal stays pending.
    EXPECT_EQ(tfw(trap::RIP), inside);
    EXPECT_EQ(pending(kd(), ME), bit(S));
    // Everything that can be blocked is: SIGKILL still ends the task.
    action(ME, sigusr2, HANDLER2, 0, ~0ull);
    put(ME, f::sig_pending, 0);
    put(ME, f::sig_blocked, 0);
    send_task(kd(), ME, sigusr2);
    check_trap(kd(), ME, tfa());
    // Everything ends up blocked except SIGKILL and SIGSTOP.
    EXPECT_EQ(get(ME, f::sig_blocked), ~0ull & ~(bit(sigkill) | bit(sigstop)));
    send_task(kd(), ME, sigkill);
    EXPECT_TRUE(interrupted(kd(), ME));
    EXPECT_EQ(run([&] { check_trap(kd(), ME, tfa()); }), 1);
    // 137 is 128 + 9, SIGKILL's number.
    EXPECT_EQ(ended(), 137u);
}

// Every row makes frame construction or the handler address fail. The delivery then ends the task
// as SIGSEGV would, without touching the read-only page.
TEST_F(Signal, AFrameThatCannotBeBuiltEndsTheTaskAsBySigsegv) {
    struct Row {
        const char* why;
        u64 sp, handler;
    } rows[] = {
        {"stack pointer 0", 0, HANDLER},
        {"below the red zone and frame", 300, HANDLER},
        {"unmapped stack", 0x40020000, HANDLER},
        {"read-only stack page", RO_PAGE + 0xF00, HANDLER},
        {"stack pointer at the top of the address space", ~0ull, HANDLER},
        {"frame straddles the window start", STACK_LOW + 100, HANDLER},
        {"non-canonical handler", SP, 0x800000000000ull},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        // The previous row ended ME, so it is made running again.
        revive();
        out().clear();
        u64 before = sched::killed_total(kd());
        action(ME, sigusr1, r.handler);
        // The interrupted stack pointer chosen for this row. The non-canonical row uses the normal
        // SP and fails on the handler address instead, since 0x800000000000 has bit 47 set with
        // the bits above it clear.
        tf[trap::RSP / 8] = r.sp;
        EXPECT_EQ(run([&] {
                      send_task(kd(), ME, sigusr1);
                      check_trap(kd(), ME, tfa());
                  }),
                  1);
        // 139 is 128 + 11, SIGSEGV's number.
        EXPECT_EQ(ended(), 139u);
        // The name printed after "SIG" is say_name's three characters, hence "SIGSEG".
        EXPECT_EQ(out(), "signal: pid=7 SIGSEG -- killed\n");
        EXPECT_EQ(sched::killed_total(kd()), before + 1);
        // No frame is recorded when none was built.
        EXPECT_EQ(get(ME, f::sig_frame), 0u);
        EXPECT_TRUE(ro_clean());
    }
}

// ---- Default actions ---------------------------------------------------------

TEST_F(Signal, TerminatingDefaultsEndTheTask) {
    // Codes are 128 plus the signal: 143 for SIGTERM (15), 130 for SIGINT (2), 157 for SIGIO (29),
    // 159 for SIGSYS (31). A nonzero fault_exit replaces the code and suppresses the killed line.
    struct Row {
        u64 sig, fault_exit, code;
        const char* line;
    } rows[] = {
        {sigterm, 0, 143, "signal: pid=7 SIGTRM -- killed\n"},
        {sigint, 0, 130, "signal: pid=7 SIGINT -- killed\n"},
        {sigquit, 0, 131, "signal: pid=7 SIGQIT -- killed\n"},
        {sigkill, 0, 137, "signal: pid=7 SIGKIL -- killed\n"},
        {sigio, 0, 157, "signal: pid=7 SIGIO  -- killed\n"},
        {sigsys, 0, 159, "signal: pid=7 SIGSYS -- killed\n"},
        {sigterm, 128, 128, ""},
        {sigsegv, 142, 142, ""},
    };
    u64 n = 0;
    // The parent catches SIGCHLD: ignored, the post would be dropped.
    action(PARENT, sigchld, HANDLER);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.sig);
        revive();
        // Cleared each row, so the check below sees this row's SIGCHLD.
        put(PARENT, f::sig_pending, 0);
        put(ME, f::fault_exit, r.fault_exit);
        out().clear();
        EXPECT_EQ(run([&] {
                      send_task(kd(), ME, r.sig);
                      check_trap(kd(), ME, tfa());
                  }),
                  1);
        EXPECT_EQ(ended(), r.code);
        EXPECT_EQ(out(), r.line);
        EXPECT_EQ(get(ME, f::sig_last), r.sig);
        // fault_exit is consumed by the ending and left at 0.
        EXPECT_EQ(get(ME, f::fault_exit), 0u);
        // killed_total counts every ending, including the silent fault_exit rows.
        EXPECT_EQ(sched::killed_total(kd()), ++n);
        EXPECT_EQ(pending(kd(), PARENT), bit(sigchld));
    }
    // Each row ran one default action.
    EXPECT_EQ(defaults_run(kd()), n);
}

TEST_F(Signal, StopWaitsForContinue) {
    action(PARENT, sigchld, HANDLER);
    bool seen = false;
    // Runs while ME is off the CPU.
    w.on_switch = [&](u64) {
        seen = true;
        EXPECT_EQ(get(ME, f::state), u64(sched::STOPPED));
        EXPECT_EQ(stopped_count(kd()), 1u);
        EXPECT_EQ(pending(kd(), PARENT), bit(sigchld));
        // A stopped task stays stopped when SIGUSR1 arrives; only SIGCONT makes it READY.
        send_task(kd(), ME, sigusr1);  // stays stopped, the signal pending
        EXPECT_EQ(get(ME, f::state), u64(sched::STOPPED));
        send_task(kd(), ME, sigcont);
        EXPECT_EQ(get(ME, f::state), u64(sched::READY));
    };
    action(ME, sigusr1, HANDLER);
    send_task(kd(), ME, sigstop);
    // 0: the stop returned after the continue instead of ending the task.
    EXPECT_EQ(run([&] { check_trap(kd(), ME, tfa()); }), 0);
    EXPECT_TRUE(seen);
    EXPECT_EQ(w.switches, 1u);
    EXPECT_EQ(stops(kd()), 1u);
    // sig_stop records which signal stopped the task.
    EXPECT_EQ(get(ME, f::sig_stop), sigstop);
    // The fake switch set RUNNING when it resumed the task.
    EXPECT_EQ(get(ME, f::state), u64(sched::RUNNING));
    EXPECT_EQ(stopped_count(kd()), 0u);
    // SIGUSR1 (10) comes before SIGCONT (18): its handler now, the continue at the next return.
    EXPECT_EQ(tfw(trap::RIP), HANDLER);
    // Only SIGCONT is left pending.
    EXPECT_EQ(pending(kd(), ME), bit(sigcont));
}

TEST_F(Signal, SigkillEndsAStoppedTask) {
    // The first switch is the stop. SIGKILL wakes the stopped task, and the second switch is the
    // one away from the zombie.
    w.on_switch = [&](u64 n) {
        if (n == 1) send_task(kd(), ME, sigkill);
    };
    send_task(kd(), ME, sigtstp);
    EXPECT_EQ(run([&] { check_trap(kd(), ME, tfa()); }), 1);
    EXPECT_EQ(ended(), 137u);
    EXPECT_EQ(w.switches, 2u);
}

TEST_F(Signal, AContinueThatArrivedFirstWinsOverTheStop) {
    // A SIGCONT already pending when the stop's default action runs.
    put(ME, f::sig_pending, bit(sigcont));
    // The stop is skipped: do_default reports true, no switch happens, and the task stays RUNNING.
    EXPECT_TRUE(do_default(kd(), ME, sigttin));
    EXPECT_EQ(w.switches, 0u);
    EXPECT_EQ(get(ME, f::state), u64(sched::RUNNING));
    EXPECT_TRUE(do_default(kd(), ME, sigcont));
    // The continue and ignore defaults report true as well.
    EXPECT_TRUE(do_default(kd(), ME, sigchld));
}

// ---- Faults ------------------------------------------------------------------

TEST_F(Signal, UnhandledFaultsEndWith128PlusVector) {
    struct Row {
        u64 vector, sig;
    } rows[] = {{14, sigsegv}, {13, sigsegv}, {0, sigfpe}, {6, sigill}, {17, sigbus}, {19, sigfpe}, {3, sigtrap}};
    u64 n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.vector);
        revive();
        out().clear();
        // The fault's own signal starts out blocked, along with SIGHUP.
        put(ME, f::sig_blocked, bit(r.sig) | bit(sighup));
        EXPECT_TRUE(lethal(kd(), ME, signal_of(r.vector)));
        EXPECT_EQ(run([&] {
                      // fault returns the signal, sets fault_exit to 128 + vector, and unblocks
                      // that signal while leaving SIGHUP blocked, so check_trap can take it.
                      EXPECT_EQ(fault(kd(), ME, r.vector), r.sig);
                      EXPECT_EQ(get(ME, f::fault_exit), 128 + r.vector);
                      EXPECT_EQ(get(ME, f::sig_blocked), bit(sighup));
                      check_trap(kd(), ME, tfa());
                  }),
                  1);
        // For example, page fault 14 ends with 142, and SIMD error 19 with 147.
        EXPECT_EQ(ended(), 128 + r.vector);
        EXPECT_EQ(out(), "") << "no killed line after a fault";
        // faults is a per-task count; killed_total counts these endings as well, with no line
        // printed.
        EXPECT_EQ(get(ME, f::faults), ++n);
        EXPECT_EQ(sched::killed_total(kd()), n);
    }
}

TEST_F(Signal, ACaughtFaultStaysCaughtUnlessItRecursInItsHandler) {
    action(ME, sigsegv, HANDLER);
    EXPECT_FALSE(lethal(kd(), ME, sigsegv));
    for (u64 round = 1; round <= 2; ++round) {
        // Vector 14 maps to SIGSEGV, whose handler is entered each round.
        fault(kd(), ME, 14);
        check_trap(kd(), ME, tfa());
        EXPECT_EQ(tfw(trap::RIP), HANDLER) << round;
        EXPECT_EQ(handler(sigsegv), HANDLER) << "no reset without SA_RESETHAND";
        EXPECT_EQ(flags(sigsegv), 0u);
        EXPECT_EQ(get(ME, f::sig_blocked), bit(sigsegv));
        // The handler leaves by a long jump that restores the mask.
        put(ME, f::sig_blocked, 0);
        tf_reset();
    }
    // Both rounds delivered a frame.
    EXPECT_EQ(get(ME, f::sig_count), 2u);
    // The same fault inside the handler, while blocked: now lethal.
    put(ME, f::sig_blocked, bit(sigsegv));
    EXPECT_EQ(run([&] {
                  fault(kd(), ME, 14);
                  check_trap(kd(), ME, tfa());
              }),
              1);
    EXPECT_EQ(ended(), 142u);
    // The fault counter includes the two caught faults.
    EXPECT_EQ(get(ME, f::faults), 3u);
}

TEST_F(Signal, SiginfoHandlersGetSiginfoAndUcontext) {
    using namespace info_f;
    // Where the frame lands when siginfo and ucontext are added. It spans SI_AT + SI_SIZE bytes
    // and uses the same rounding as frame_below.
    const u64 below = (SP - RED_ZONE - (SI_AT + SI_SIZE)) & ~0xFull;
    struct Row {
        const char* what;
        u64 sig;
        std::function<void()> raise;
        u64 code, word16;
    } rows[] = {
        {"page fault", sigsegv, [&] { note_fault(kd(), ME, 14, 6, 0x1234); fault(kd(), ME, 14); }, 1, 0x1234},
        {"protection", sigsegv, [&] { note_fault(kd(), ME, 14, 7, 0x40010008); fault(kd(), ME, 14); }, 2, 0x40010008},
        {"general protection", sigsegv, [&] { note_fault(kd(), ME, 13, 0, USER_RIP); fault(kd(), ME, 13); }, 0x80, 0},
        {"invalid opcode", sigill, [&] { note_fault(kd(), ME, 6, 0, USER_RIP); fault(kd(), ME, 6); }, 2, USER_RIP},
        {"divide", sigfpe, [&] { note_fault(kd(), ME, 0, 0, USER_RIP); fault(kd(), ME, 0); }, 1, USER_RIP},
        {"kill", sigusr1, [&] { EXPECT_EQ(do_kill(kd(), ME, PID, sigusr1), 0u); }, 0, PID | 1000ull << 32},
        {"tgkill", sigusr2, [&] { EXPECT_EQ(do_tgkill(kd(), ME, PID, sigusr2), 0u); }, 0xFFFFFFFA, PID | 1000ull << 32},
        {"kernel", sigpipe, [&] { send_task(kd(), ME, sigpipe); }, 0x80, 0},
    };
    // ME's uid 1000 shows up as si_uid in the kill and tgkill rows.
    put(ME, f::uid, 1000);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        tf_reset();
        put(ME, f::sig_blocked, bit(sighup));
        // No handler here returns, so each row starts with no recorded frame.
        put(ME, f::sig_frame, 0);
        action(ME, r.sig, HANDLER, FLAG_SIGINFO);
        r.raise();
        check_trap(kd(), ME, tfa());
        ASSERT_EQ(tfw(trap::RIP), HANDLER);
        // The handler's stack starts at the return address under the larger frame.
        EXPECT_EQ(tfw(trap::RSP), below - 8);
        EXPECT_EQ(tfw(trap::RDI), r.sig);
        u64 si = tfw(trap::RSI), uc = tfw(trap::RDX);
        EXPECT_EQ(si, below + SI_AT);
        EXPECT_EQ(uc, below + UC_AT);
        EXPECT_EQ(user(si), r.sig) << "si_signo, si_errno 0";
        // si_code is the low half of the second word. A page fault with error 6 (present bit
        // clear) gives 1, with error 7 gives 2. General protection and kernel posts give 0x80,
        // kill gives 0, and tgkill gives 0xFFFFFFFA (-6 in 32 bits).
        EXPECT_EQ(user(si + 8) & 0xFFFFFFFF, r.code);
        // The third word is si_addr for faults, or si_pid in the low half and si_uid in the high
        // half for kill and tgkill, for example 7 | 1000 << 32.
        EXPECT_EQ(user(si + 16), r.word16);
        // The ucontext holds the interrupted registers at Linux's gregs indices: 16 RIP, 15 RSP,
        // 11 RBX.
        EXPECT_EQ(user(uc + UC_GREGS + 8 * 16), USER_RIP) << "REG_RIP";
        EXPECT_EQ(user(uc + UC_GREGS + 8 * 15), SP) << "REG_RSP";
        EXPECT_EQ(user(uc + UC_GREGS + 8 * 11), tf_rbx()) << "REG_RBX";
        EXPECT_EQ(user(uc + UC_SIGMASK), bit(sighup));
        // The frame's signal word carries FRAME_HAS_UC, which tells rt_sigreturn to read the
        // ucontext.
        EXPECT_EQ(user(below + frame_f::sig), r.sig | FRAME_HAS_UC);
    }
}

// si_uid shows the sender's uid as the receiver sees it: its own
// container's uids as they are, another's (the host's seen from a container
// too) as the overflow uid, so a container's root never reads as root.
TEST_F(Signal, SiginfoShowsTheSendersUidAsTheReceiverSeesIt) {
    using namespace info_f;
    struct Row {
        const char* what;
        bool child_ends;  // SIGCHLD as OTHER ends, else OTHER's kill
        u64 uid, ctr;     // OTHER's
        u64 receiver_ctr;
        u64 want;
    } rows[] = {
        {"kill by a host user", false, 1000, 0, 0, 1000},
        {"kill by the host's root into a container", false, 0, 0, 1, 65534},
        {"kill by a container's root in it", false, 0, 1, 1, 0},
        {"kill by a container's user in it", false, 1000, 1, 1, 1000},
        {"a host user's child ends", true, 1000, 0, 0, 1000},
        {"a container's root ends, its parent in the host", true, 0, 1, 0, 65534},
        {"a container's user ends, its parent in the host", true, 1000, 1, 0, 65534},
        {"a container's user ends, its parent in another", true, 1000, 1, 2, 65534},
    };
    put(ME, f::uid, 1000);
    put(ME, f::euid, 1000);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        tf_reset();
        put(ME, f::sig_frame, 0);
        put(ME, f::sig_pending, 0);
        put(ME, f::sig_blocked, 0);
        // The receiver's container; 0 is the host.
        put(ME, f::container, r.receiver_ctr);
        put(OTHER, f::uid, r.uid);
        put(OTHER, f::euid, r.uid);
        put(OTHER, f::container, r.ctr);
        u64 sig = r.child_ends ? sigchld : sigusr1;
        action(ME, sig, HANDLER, FLAG_SIGINFO);
        if (r.child_ends) {
            put(OTHER, f::parent_slot, ME);
            // OTHER ends with ME as its parent, which posts SIGCHLD to ME.
            exiting(kd(), OTHER, 0);
        } else {
            put(OTHER, f::parent_slot, 0);
            // OTHER sends ME (pid 7) SIGUSR1.
            ASSERT_EQ(do_kill(kd(), OTHER, PID, sig), 0u);
        }
        check_trap(kd(), ME, tfa());
        ASSERT_EQ(tfw(trap::RIP), HANDLER);
        // si_pid is OTHER's 9. The high half is the uid as ME sees it: 65534 whenever sender and
        // receiver are in different containers.
        EXPECT_EQ(user(tfw(trap::RSI) + 16), OTHER_PID | r.want << 32);
    }
}

TEST_F(Signal, SigreturnResumesWithWhatTheHandlerLeftInTheUcontext) {
    using namespace info_f;
    action(ME, sigusr1, HANDLER, FLAG_SIGINFO);
    send_task(kd(), ME, sigusr1);
    check_trap(kd(), ME, tfa());
    u64 fr = get(ME, f::sig_frame), uc = tfw(trap::RDX);
    ASSERT_NE(fr, 0u);
    // The handler edits its ucontext; rt_sigreturn resumes with these values instead of the saved
    // frame's.
    ASSERT_TRUE(poke64(kd(), ME, uc + UC_GREGS + 8 * 16, 0x600777));  // REG_RIP
    ASSERT_TRUE(poke64(kd(), ME, uc + UC_GREGS + 8 * 13, 0x55));      // REG_RAX
    ASSERT_TRUE(poke64(kd(), ME, uc + UC_SIGMASK, bit(sigterm)));
    u64 sys[16] = {};
    sys[0x78 / 8] = fr;
    EXPECT_EQ(run([&] { do_sigreturn(kd(), ME, reinterpret_cast<u64>(sys)); }), 2);
    u64 ctx = ctx_of(kd(), ME);
    EXPECT_EQ(kstate::get(ctx, trap::RIP), 0x600777u);
    EXPECT_EQ(kstate::get(ctx, trap::RAX), 0x55u);
    // The stack pointer is left as interrupted, since the edits did not touch it.
    EXPECT_EQ(kstate::get(ctx, trap::RSP), SP);
    // The mask comes back from uc_sigmask, not from the frame's old mask.
    EXPECT_EQ(get(ME, f::sig_blocked), bit(sigterm));
    // A ucontext that points into the kernel half is refused.
    send_task(kd(), ME, sigusr1);
    tf_reset();
    check_trap(kd(), ME, tfa());
    fr = get(ME, f::sig_frame);
    // 0xFFFF800000001000 lies in the upper, kernel half of the address space.
    ASSERT_TRUE(poke64(kd(), ME, tfw(trap::RDX) + UC_GREGS + 8 * 16, 0xFFFF800000001000ull));
    sys[0x78 / 8] = fr;
    // The refusal returns EFAULT to the caller instead of going to user mode.
    EXPECT_EQ(do_sigreturn(kd(), ME, reinterpret_cast<u64>(sys)), ERR_FAULT);
}

// A handled fault stays the process's exit reason: a later fatal signal
// ends it with 128 + vector and no "killed" line.
TEST_F(Signal, AHandledFaultKeepsItsExitCodeForALaterEnd) {
    // Catching the fault still records 142 in fault_exit.
    action(ME, sigsegv, HANDLER);
    fault(kd(), ME, 14);
    check_trap(kd(), ME, tfa());
    EXPECT_EQ(get(ME, f::fault_exit), 142u);
    out().clear();
    EXPECT_EQ(run([&] {
                  send_task(kd(), ME, sigterm);
                  check_trap(kd(), ME, tfa());
              }),
              1);
    // The later SIGTERM ends with the fault's 142, not 143.
    EXPECT_EQ(ended(), 142u);
    EXPECT_EQ(out(), "");
}

TEST_F(Signal, AnIgnoredFaultDoesNotRepeatForEver) {
    // Ignoring SIGFPE would return to the same divide, which would fault again.
    action(ME, sigfpe, HANDLER_IGNORE);
    EXPECT_EQ(run([&] {
                  fault(kd(), ME, 0);
                  check_trap(kd(), ME, tfa());
              }),
              1);
    // 128 is 128 + 0, the divide vector.
    EXPECT_EQ(ended(), 128u);
}

TEST_F(Signal, AFaultEndsTheTaskEvenWithSignalsOff) {
    kstate::mode_add(kd(), mode::nosig);
    action(ME, sigsegv, HANDLER);
    // fault alone ends the task, without check_trap, even with a handler set and signals off.
    EXPECT_EQ(run([&] { fault(kd(), ME, 14); }), 1);
    EXPECT_EQ(ended(), 142u);
    EXPECT_EQ(sched::killed_total(kd()), 1u);
}

// ---- The system-call path and rt_sigreturn -------------------------------------

TEST_F(Signal, SystemCallReturnEntersTheHandlerAndSigreturnRestores) {
    // syscall_frame: r15 r14 r13 r12 rbp rbx r9 r8 r10 rdx rsi rdi rax rip rflags rsp
    u64 sys[16];
    // Distinct fillers 0x2000 + i, to trace where each word goes.
    for (u64 i = 0; i < 16; ++i) sys[i] = 0x2000 + i;
    sys[12] = 0x1234;  // the call's result
    sys[13] = USER_RIP;
    sys[14] = 0x246;
    sys[15] = SP;
    u64 before[16];
    std::memcpy(before, sys, sizeof sys);
    action(ME, sigusr1, HANDLER);
    send_task(kd(), ME, sigusr1);
    // check_sys delivers on the system-call return path and rewrites the syscall frame in place.
    check_sys(kd(), ME, reinterpret_cast<u64>(sys));
    u64 fr = frame_below(SP);
    EXPECT_EQ(sys[13], HANDLER);
    EXPECT_EQ(sys[15], fr - 8);
    EXPECT_EQ(sys[11], sigusr1);  // rdi
    EXPECT_EQ(sys[10], 0u);       // rsi
    EXPECT_EQ(sys[9], 0u);        // rdx
    // Every other word, the call's result in rax among them, is untouched.
    for (u64 i : {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 14}) EXPECT_EQ(sys[i], before[i]) << i;
    // The saved context: the registers by name, r11 and rcx cleared, user selectors.
    const u64 named[][2] = {{trap::R15, 0},  {trap::R14, 1},  {trap::R13, 2},  {trap::R12, 3},
                            {trap::RBP, 4},  {trap::RBX, 5},  {trap::R9, 6},   {trap::R8, 7},
                            {trap::R10, 8},  {trap::RDX, 9},  {trap::RSI, 10}, {trap::RDI, 11},
                            {trap::RAX, 12}, {trap::RIP, 13}, {trap::RFLAGS, 14}, {trap::RSP, 15}};
    for (auto& n : named) EXPECT_EQ(user(fr + frame_f::context + n[0]), before[n[1]]) << n[0];
    // The syscall instruction overwrites rcx and r11, so the saved context stores them as 0, along
    // with the vector and error words.
    for (u64 off : {trap::R11, trap::RCX, trap::VECTOR, trap::ERROR}) EXPECT_EQ(user(fr + frame_f::context + off), 0u);
    EXPECT_EQ(user(fr + frame_f::context + trap::CS), 0x2Bu);
    EXPECT_EQ(user(fr + frame_f::context + trap::SS), 0x23u);

    // The handler set TF, IOPL and AC in the saved flags; they do not come back.
    poke64(kd(), ME, fr + frame_f::context + trap::RFLAGS, 0x40000 | 0x3000 | 0x100 | 0x8D5);
    poke64(kd(), ME, fr + frame_f::context + trap::CS, 0x8);
    u64 ret[16] = {};
    ret[15] = fr;  // the handler's ret popped the return address
    EXPECT_EQ(run([&] { do_sigreturn(kd(), ME, reinterpret_cast<u64>(ret)); }), 2);
    u64 ctx = ctx_of(kd(), ME);
    EXPECT_EQ(kstate::get(ctx, trap::RIP), USER_RIP);
    EXPECT_EQ(kstate::get(ctx, trap::RSP), SP);
    EXPECT_EQ(kstate::get(ctx, trap::RAX), 0x1234u);
    EXPECT_EQ(kstate::get(ctx, trap::RDI), before[11]);
    // TF, IOPL and AC are dropped: 0x8D5 comes back with 0x202 forced on. CS is forced back to
    // 0x2B.
    EXPECT_EQ(kstate::get(ctx, trap::RFLAGS), 0x8D5u | 0x202u);
    EXPECT_EQ(kstate::get(ctx, trap::CS), 0x2Bu);
    EXPECT_EQ(kstate::get(ctx, trap::SS), 0x23u);
    EXPECT_EQ(get(ME, f::sig_blocked), 0u);
    // Returning from the only frame clears the recorded frame.
    EXPECT_EQ(get(ME, f::sig_frame), 0u);
}

TEST_F(Signal, SigreturnRefusesWhatItCannotTrust) {
    action(ME, sigusr1, HANDLER);
    send_task(kd(), ME, sigusr1);
    check_trap(kd(), ME, tfa());
    const u64 fr = frame_below(SP);
    // The mask is changed after delivery, so each refused row can show it was left alone.
    put(ME, f::sig_blocked, bit(sighup));
    struct Row {
        const char* why;
        u64 recorded, rsp, word_at, word;  // word_at 0: nothing overwritten
    } rows[] = {
        {"no recorded frame", 0, fr, 0, 0},
        {"another address", fr, fr + 16, 0, 0},
        {"marker overwritten", fr, fr, fr + frame_f::marker, 0x1234},
        {"unmapped frame", 0x40020000, 0x40020000, 0, 0},
        {"frame runs off the window", 0x4C5FFFF0, 0x4C5FFFF0, 0, 0},
        {"non-canonical rip", fr, fr, fr + frame_f::context + trap::RIP, 0x800000000000ull},
        {"non-canonical rsp", fr, fr, fr + frame_f::context + trap::RSP, 0xFFFF800000000000ull},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        // Keeps the overwritten word so the row can restore it for the next row.
        u64 kept = r.word_at ? user(r.word_at) : 0;
        if (r.word_at) poke64(kd(), ME, r.word_at, r.word);
        put(ME, f::sig_frame, r.recorded);
        u64 sys[16] = {};
        sys[15] = r.rsp;
        u64 res = 0;
        // 0 means do_sigreturn returned to its caller instead of leaving through the iret.
        EXPECT_EQ(run([&] { res = do_sigreturn(kd(), ME, reinterpret_cast<u64>(sys)); }), 0);
        EXPECT_EQ(res, ERR_FAULT);
        EXPECT_EQ(get(ME, f::sig_blocked), bit(sighup));
        // The recorded frame is unchanged by a refusal.
        EXPECT_EQ(get(ME, f::sig_frame), r.recorded);
        if (r.word_at) poke64(kd(), ME, r.word_at, kept);
    }
}

TEST_F(Signal, NestedHandlersEachReturnToTheirOwnFrame) {
    action(ME, sigusr1, HANDLER);
    action(ME, sigalrm, HANDLER2);
    send_task(kd(), ME, sigusr1);
    check_trap(kd(), ME, tfa());
    const u64 outer = frame_below(SP);
    // A tick interrupts the first handler deeper on its stack; the second signal gets its frame.
    tf[trap::RSP / 8] = outer - 8 - 0x40;
    send_task(kd(), ME, sigalrm);
    check_trap(kd(), ME, tfa());
    // The second frame goes under the first handler's stack, below the outer frame.
    const u64 inner = frame_below(outer - 8 - 0x40);
    EXPECT_EQ(tfw(trap::RIP), HANDLER2);
    // sig_frame tracks the innermost frame.
    EXPECT_EQ(get(ME, f::sig_frame), inner);
    u64 sys[16] = {};
    sys[15] = inner;
    EXPECT_EQ(run([&] { do_sigreturn(kd(), ME, reinterpret_cast<u64>(sys)); }), 2);
    EXPECT_EQ(kstate::get(ctx_of(kd(), ME), trap::RIP), HANDLER) << "back in the first handler";
    // After the inner return, sig_frame points at the outer frame again, so the outer one can
    // still be returned from.
    EXPECT_EQ(get(ME, f::sig_frame), outer);
    // The inner frame's saved mask was the first handler's mask with SIGUSR1 blocked.
    EXPECT_EQ(get(ME, f::sig_blocked), bit(sigusr1));
    sys[15] = outer;
    EXPECT_EQ(run([&] { do_sigreturn(kd(), ME, reinterpret_cast<u64>(sys)); }), 2);
    EXPECT_EQ(kstate::get(ctx_of(kd(), ME), trap::RIP), USER_RIP);
    EXPECT_EQ(get(ME, f::sig_frame), 0u);
    EXPECT_EQ(get(ME, f::sig_blocked), 0u);
}

TEST_F(Signal, OnlyRingThreeProcessesTakeSignals) {
    u64 sys[16] = {};
    sys[13] = USER_RIP;
    sys[15] = SP;
    action(KTASK, sigusr1, HANDLER);
    send_task(kd(), KTASK, sigusr1);
    // KTASK is a kernel worker: check_sys leaves its return address alone, and the signal stays
    // pending.
    check_sys(kd(), KTASK, reinterpret_cast<u64>(sys));
    EXPECT_EQ(sys[13], USER_RIP);
    EXPECT_EQ(pending(kd(), KTASK), bit(sigusr1));
    // An interrupt of ring 0 in a process delivers nothing either.
    action(ME, sigusr1, HANDLER);
    send_task(kd(), ME, sigusr1);
    // A CS of 0x8 has privilege level 0 in its low bits, so this is an interrupt of kernel code.
    tf[trap::CS / 8] = 0x8;
    check_trap(kd(), ME, tfa());
    EXPECT_EQ(tfw(trap::RIP), USER_RIP);
    // Out-of-range slots make both checks do nothing.
    check_trap(kd(), 40, tfa());
    check_sys(kd(), 40, reinterpret_cast<u64>(sys));
    EXPECT_EQ(pending(kd(), ME), bit(sigusr1));
}

// ---- Creation, exec, fork, exit ------------------------------------------------

TEST_F(Signal, ExecForkAndTheInitialState) {
    action(ME, sigusr1, HANDLER, FLAG_NODEFER, bit(sighup));
    action(ME, sigusr2, HANDLER_IGNORE, 3, 4);
    // Signal 0's action is also set, to see whether inherit and exec copy or clear it.
    action(ME, 0, 5, 6, 7);
    put(ME, f::sig_pending, bit(sigterm));
    put(ME, f::sig_blocked, bit(sigint));
    put(ME, f::sig_frame, 0x40008000);
    put(ME, f::alarm_tick, 500);
    put(ME, f::ctty, 3);
    put(ME, f::pgid, 70);

    // fork: the child copies actions, mask, group, session and terminal.
    put(OTHER, f::sig_pending, bit(sighup));
    put(OTHER, f::sig_frame, 0x40007000);
    put(OTHER, f::tgid, 1);
    // Copies ME into OTHER. The first slot is the source.
    inherit(kd(), ME, OTHER);
    // Every action record is copied word by word, signal 0's included.
    for (u64 s = 0; s < SIGNALS; ++s)
        for (u64 wd = 0; wd < act_f::SIZE; wd += 8)
            EXPECT_EQ(aget(act(kd(), OTHER, s) + wd), aget(act(kd(), ME, s) + wd)) << s;
    EXPECT_EQ(get(OTHER, f::sig_blocked), bit(sigint));
    EXPECT_EQ(get(OTHER, f::pgid), 70u);
    // The session comes from ME, whose sid is still PID.
    EXPECT_EQ(get(OTHER, f::sid), PID);
    EXPECT_EQ(get(OTHER, f::ctty), 3u);
    EXPECT_EQ(get(OTHER, f::sig_pending), 0u);
    EXPECT_EQ(get(OTHER, f::sig_frame), 0u);
    // The child's tgid is its own pid, not the value put there before.
    EXPECT_EQ(get(OTHER, f::tgid), OTHER_PID);

    // execve: handlers back to default unless ignored; masks and alarm stay.
    exec_reset(kd(), ME);
    // exec_reset turned the caught SIGUSR1 back to default and left the ignored SIGUSR2 ignored.
    // Signal 0's handler 5 becomes the default too.
    EXPECT_EQ(handler(sigusr1), HANDLER_DEFAULT);
    EXPECT_EQ(handler(sigusr2), HANDLER_IGNORE);
    EXPECT_EQ(handler(0), HANDLER_DEFAULT);
    // Flags and masks are cleared for signal 0, SIGUSR1 and SIGUSR2 alike, even for the one still
    // ignored.
    for (u64 s : {0, 10, 12}) {
        EXPECT_EQ(flags(s), 0u);
        EXPECT_EQ(aget(act(kd(), ME, s) + act_f::mask), 0u);
    }
    EXPECT_EQ(get(ME, f::sig_frame), 0u);
    EXPECT_EQ(get(ME, f::sig_pending), bit(sigterm));
    EXPECT_EQ(get(ME, f::sig_blocked), bit(sigint));
    EXPECT_EQ(get(ME, f::alarm_tick), 500u);

    // clear_task resets even an ignored handler and zeroes the four signal fields, but keeps the
    // process group.
    clear_task(kd(), ME);
    EXPECT_EQ(handler(sigusr2), HANDLER_DEFAULT);
    for (u64 fld : {f::sig_pending, f::sig_blocked, f::sig_frame, f::alarm_tick}) EXPECT_EQ(get(ME, fld), 0u);
    EXPECT_EQ(get(ME, f::pgid), 70u);
    // init_task makes the task lead its own group, session and thread group again.
    init_task(kd(), ME);
    for (u64 fld : {f::pgid, f::sid, f::tgid}) EXPECT_EQ(get(ME, fld), PID);
    // Out-of-range slots are accepted by all four calls.
    clear_task(kd(), 32);
    init_task(kd(), 32);
    inherit(kd(), 32, ME);
    exec_reset(kd(), 40);
}

TEST_F(Signal, ExitingTellsARingThreeParent) {
    // Only a ring-3 process parent in another slot is told. A boot-kind parent, the task itself,
    // slot 32 and ~0 get nothing.
    struct Row {
        u64 parent;
        u64 kind;
        bool told;
    } rows[] = {{PARENT, sched::KIND_PROCESS, true}, {PARENT, sched::KIND_BOOT, false},
                {ME, sched::KIND_PROCESS, false},     {32, sched::KIND_PROCESS, false},
                {~0ull, sched::KIND_PROCESS, false}};
    action(PARENT, sigchld, HANDLER);
    action(ME, sigchld, HANDLER);
    for (const Row& r : rows) {
        put(PARENT, f::sig_pending, 0);
        put(ME, f::sig_pending, 0);
        put(PARENT, f::kind, r.kind);
        put(ME, f::parent_slot, r.parent);
        exiting(kd(), ME);
        // ME's pending set is included, to catch a SIGCHLD posted to ME as its own parent.
        EXPECT_EQ(pending(kd(), PARENT) | pending(kd(), ME), r.told ? bit(sigchld) : 0) << r.parent;
    }
    // An out-of-range slot ending posts nothing.
    exiting(kd(), 32);
}

TEST_F(Signal, UserWordsReachBothPagesOfAStraddlingWord) {
    // Three bytes before the page end. Little-endian, 0x88 0x77 0x66 go in the first page and 0x55
    // down to 0x11 in the next.
    const u64 a = STACK_LOW + PAGE - 3;
    EXPECT_TRUE(poke64(kd(), ME, a, 0x1122334455667788ull));
    EXPECT_EQ(peek64(kd(), ME, a), 0x1122334455667788ull);
    // The word at the next page's start holds those five bytes, with its top three bytes zero.
    EXPECT_EQ(peek64(kd(), ME, STACK_LOW + PAGE), 0x1122334455u);
    // The word ending at the page end holds 0x667788 in its top three bytes.
    EXPECT_EQ(peek64(kd(), ME, STACK_LOW + PAGE - 8) >> 40, 0x667788u);
    const u64 last = STACK_LOW + STACK_PAGES * PAGE - 4;  // the next page is not mapped
    // The write is refused and the read gives 0 when any byte is unmapped.
    EXPECT_FALSE(poke64(kd(), ME, last, 1));
    EXPECT_EQ(peek64(kd(), ME, last), 0u);
    EXPECT_FALSE(poke64(kd(), ME, 0x40020000, 1));
    EXPECT_EQ(peek64(kd(), ME, 0x40020000), 0u);
    // A word starting at ~0 - 3 would run past the end of the address space.
    EXPECT_FALSE(poke64(kd(), ME, ~0ull - 3, 1));
    EXPECT_EQ(peek64(kd(), ME, ~0ull - 3), 0u);
    EXPECT_FALSE(poke64(kd(), OTHER, STACK_LOW, 1)) << "no address space";
}

// ---- Sending system calls ------------------------------------------------------

TEST_F(Signal, KillOfOneProcess) {
    EXPECT_EQ(do_kill(kd(), ME, 99, sigterm), ERR_SRCH);
    // Signal 0 only probes: it succeeds and posts nothing.
    EXPECT_EQ(do_kill(kd(), ME, OTHER_PID, 0), 0u);
    EXPECT_EQ(posted(kd()), 0u);
    EXPECT_EQ(do_kill(kd(), ME, OTHER_PID, 32), ERR_INVAL);
    EXPECT_EQ(do_kill(kd(), ME, OTHER_PID, ~0ull), ERR_INVAL);
    EXPECT_EQ(do_kill(kd(), ME, OTHER_PID, sigusr1), 0u);
    EXPECT_EQ(pending(kd(), OTHER), bit(sigusr1));
    // kill sets a kernel task's pending bit, unlike tgkill below.
    EXPECT_EQ(do_kill(kd(), ME, KTASK_PID, sigusr1), 0u) << "a kernel task gets the pending bit";
    put(OTHER, f::state, sched::ZOMBIE);
    // A zombie is still found by a probe, but a real signal to it is refused with ESRCH.
    EXPECT_EQ(do_kill(kd(), ME, OTHER_PID, 0), 0u) << "zombies are found by pid";
    EXPECT_EQ(do_kill(kd(), ME, OTHER_PID, sigterm), ERR_SRCH);
    EXPECT_EQ(send_pid(kd(), OTHER_PID, sigterm), ERR_SRCH);
    EXPECT_EQ(send_pid(kd(), 99, 0), ERR_SRCH);
}

TEST_F(Signal, KillAcrossContainersLooksLikeNoProcess) {
    // ME and PARENT share container 2; OTHER is in container 3.
    put(ME, f::container, 2);
    put(PARENT, f::container, 2);
    put(OTHER, f::container, 3);
    // The container counter at offset 0x10 goes up by one for the refused kill into another
    // container.
    u64 escapes = kstate::get(kd(), layout::CONTAINER_COUNTERS + 0x10);
    EXPECT_EQ(do_kill(kd(), ME, OTHER_PID, sigterm), ERR_SRCH);
    EXPECT_EQ(kstate::get(kd(), layout::CONTAINER_COUNTERS + 0x10), escapes + 1);
    EXPECT_EQ(pending(kd(), OTHER), 0u);
    // A broadcast from container 2 reaches PARENT only, never OTHER or the caller.
    EXPECT_EQ(do_kill(kd(), ME, static_cast<u64>(-1), sigterm), 0u);
    EXPECT_EQ(pending(kd(), PARENT), bit(sigterm));
    EXPECT_EQ(pending(kd(), OTHER), 0u);
    EXPECT_EQ(pending(kd(), ME), 0u) << "never the caller";
    // From outside every container every ring-3 process but the caller is reached.
    put(ME, f::container, 0);
    put(PARENT, f::sig_pending, 0);
    EXPECT_EQ(do_kill(kd(), ME, static_cast<u64>(-1), sigterm), 0u);
    EXPECT_EQ(pending(kd(), PARENT), bit(sigterm));
    EXPECT_EQ(pending(kd(), OTHER), bit(sigterm));
    EXPECT_EQ(pending(kd(), KTASK), 0u);
    EXPECT_EQ(pending(kd(), ME), 0u);
}

TEST_F(Signal, GroupKills) {
    // OTHER and the kernel worker join ME's group (pgid PID).
    put(OTHER, f::pgid, PID);
    put(KTASK, f::pgid, PID);
    struct Row {
        u64 pid, sig, result;
        u64 me, other, parent;  // pending afterwards
    } rows[] = {
        {0, sigusr1, 0, bit(sigusr1), bit(sigusr1), 0},
        {static_cast<u64>(-static_cast<i64>(PID)), sigusr2, 0, bit(sigusr2), bit(sigusr2), 0},
        {static_cast<u64>(-static_cast<i64>(PARENT_PID)), sighup, 0, 0, 0, bit(sighup)},
        {static_cast<u64>(-99), sighup, ERR_SRCH, 0, 0, 0},
        {1ull << 63, sighup, ERR_SRCH, 0, 0, 0},
        {0, 0, 0, 0, 0, 0},                     // probing a group that exists
        {static_cast<u64>(-1), 0, 0, 0, 0, 0},  // probing every process
        {static_cast<u64>(-99), 0, ERR_SRCH, 0, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(static_cast<i64>(r.pid)) + " " + std::to_string(r.sig));
        // Clears the pending sets of all five slots before each row.
        for (u64 s = 0; s < SLOTS_USED; ++s) put(s, f::sig_pending, 0);
        EXPECT_EQ(do_kill(kd(), ME, r.pid, r.sig), r.result);
        EXPECT_EQ(pending(kd(), ME), r.me);
        EXPECT_EQ(pending(kd(), OTHER), r.other);
        EXPECT_EQ(pending(kd(), PARENT), r.parent);
        // The kernel worker shares the group id but is never reached.
        EXPECT_EQ(pending(kd(), KTASK), 0u) << "kernel tasks are no group members";
    }
}

TEST_F(Signal, GroupAndBroadcastKillsReachOnlyPermittedTasks) {
    for (u64 s : {ME, OTHER}) {
        put(s, f::uid, 1000);
        put(s, f::euid, 1000);
    }
    put(OTHER, f::pgid, PID);
    put(PARENT, f::pgid, PID);  // root's task in the caller's group
    // The group kill succeeds but skips PARENT, whose uid is root's.
    EXPECT_EQ(do_kill(kd(), ME, 0, sigterm), 0u);
    EXPECT_EQ(pending(kd(), OTHER), bit(sigterm));
    EXPECT_EQ(pending(kd(), PARENT), 0u);
    EXPECT_EQ(do_kill(kd(), ME, static_cast<u64>(-1), sigusr1), 0u);
    EXPECT_EQ(pending(kd(), PARENT), 0u);
    // A task whose real uid matches may be signalled even when it runs set-uid.
    put(PARENT, f::uid, 1000);
    EXPECT_EQ(do_kill(kd(), ME, static_cast<u64>(-1), sigusr1), 0u);
    EXPECT_EQ(pending(kd(), PARENT), bit(sigusr1));
    put(PARENT, f::uid, 0);
    put(PARENT, f::sig_pending, 0);
    // The noperm mode word lifts the uid check.
    kstate::mode_add(kd(), mode::noperm);
    EXPECT_EQ(do_kill(kd(), ME, static_cast<u64>(-1), sigusr1), 0u);
    EXPECT_EQ(pending(kd(), PARENT), bit(sigusr1));
}

TEST_F(Signal, TgkillNeedsAThreadIdAndPermission) {
    put(ME, f::euid, 1000);
    // Thread ids 0 and -1 are refused as invalid, as is signal 40.
    EXPECT_EQ(do_tgkill(kd(), ME, 0, sigterm), ERR_INVAL);
    EXPECT_EQ(do_tgkill(kd(), ME, static_cast<u64>(-1), sigterm), ERR_INVAL);
    EXPECT_EQ(do_tgkill(kd(), ME, OTHER_PID, 40), ERR_INVAL);
    // OTHER's uid is not yet 1000, so ME's euid 1000 may not signal it.
    EXPECT_EQ(do_tgkill(kd(), ME, OTHER_PID, sigterm), ERR_PERM);
    EXPECT_EQ(pending(kd(), OTHER), 0u);
    EXPECT_EQ(do_tgkill(kd(), ME, 99, sigterm), ERR_SRCH);
    put(KTASK, f::uid, 1000);
    EXPECT_EQ(do_tgkill(kd(), ME, KTASK_PID, sigkill), ERR_SRCH) << "kernel tasks take no signals";
    EXPECT_EQ(pending(kd(), KTASK), 0u);
    put(OTHER, f::uid, 1000);
    EXPECT_EQ(do_tgkill(kd(), ME, OTHER_PID, sigterm), 0u);
    EXPECT_EQ(pending(kd(), OTHER), bit(sigterm));
    // A task may always signal itself.
    EXPECT_EQ(do_tgkill(kd(), ME, PID, sigusr1), 0u);
    EXPECT_EQ(pending(kd(), ME), bit(sigusr1));
}

TEST_F(Signal, TerminalGroupSendAndStoppedCount) {
    put(OTHER, f::pgid, 50);
    put(PARENT, f::pgid, 50);
    put(KTASK, f::pgid, 50);
    put(PARENT, f::state, sched::ZOMBIE);
    // The result counts tasks posted: only OTHER, since PARENT is a zombie and KTASK a kernel
    // task.
    EXPECT_EQ(send_pgid(kd(), 50, sigint), 1u);
    EXPECT_EQ(pending(kd(), OTHER), bit(sigint));
    EXPECT_EQ(pending(kd(), KTASK), 0u);
    // Signal 0 posts nothing, so 0 are counted.
    EXPECT_EQ(send_pgid(kd(), 50, 0), 0u);
    EXPECT_EQ(send_pgid(kd(), 51, sigint), 0u);
    EXPECT_EQ(stopped_count(kd()), 0u);
    put(OTHER, f::state, sched::STOPPED);
    put(KTASK, f::state, sched::STOPPED);
    // The stopped count includes the kernel task.
    EXPECT_EQ(stopped_count(kd()), 2u);
    // SIGCONT reaches OTHER only; KTASK stays stopped, leaving a count of 1.
    EXPECT_EQ(send_pgid(kd(), 50, sigcont), 1u);
    EXPECT_EQ(get(OTHER, f::state), u64(sched::READY));
    EXPECT_EQ(stopped_count(kd()), 1u);
    put(ME, f::container, 4);
    // A caller in container 4 reaches none of the group's members in container 0.
    EXPECT_EQ(send_pgid_from(kd(), ME, 50, sighup), 0u);
}

// ---- Alarms and pause ----------------------------------------------------------

TEST_F(Signal, AlarmsFireOnceAtTheirTick) {
    // Ticks run at 100 per second: 5 s from tick 1000 is 1500.
    kstate::set(kd(), layout::TICKS, 1000);
    EXPECT_EQ(do_alarm(kd(), ME, 5), 0u);
    EXPECT_EQ(get(ME, f::alarm_tick), 1500u);
    kstate::set(kd(), layout::TICKS, 1250);
    // 250 ticks are left; alarm returns whole seconds, so 2.
    EXPECT_EQ(do_alarm(kd(), ME, 0), 2u) << "2.5 s left";
    EXPECT_EQ(get(ME, f::alarm_tick), 0u);
    // Cancelled, nothing fires.
    EXPECT_EQ(alarm_check(kd()), 0u);

    kstate::set(kd(), layout::TICKS, 1000);
    EXPECT_EQ(do_alarm(kd(), ME, 1), 0u);
    put(OTHER, f::alarm_tick, 1050);
    put(KTASK, f::alarm_tick, 1200);
    put(PARENT, f::alarm_tick, 1010);
    put(PARENT, f::state, sched::FREE);
    kstate::set(kd(), layout::TICKS, 1099);
    // At 1099 only OTHER's 1050 has passed. ME's deadline is 1100; PARENT's is cleared without a
    // post since its slot is free.
    EXPECT_EQ(alarm_check(kd()), 1u);  // OTHER; the free slot's deadline is cleared unposted
    EXPECT_EQ(pending(kd(), OTHER), bit(sigalrm));
    EXPECT_EQ(get(PARENT, f::alarm_tick), 0u);
    EXPECT_EQ(pending(kd(), ME), 0u);
    kstate::set(kd(), layout::TICKS, 1100);
    // A deadline equal to the current tick fires.
    EXPECT_EQ(alarm_check(kd()), 1u);
    EXPECT_EQ(pending(kd(), ME), bit(sigalrm));
    EXPECT_EQ(get(ME, f::alarm_tick), 0u);
    EXPECT_EQ(alarm_check(kd()), 0u) << "an alarm fires once";
    kstate::set(kd(), layout::TICKS, 5000);
    // The kernel worker's alarm is posted too.
    EXPECT_EQ(alarm_check(kd()), 1u);  // the kernel task's
}

TEST_F(Signal, AnAlarmTooFarAwayNeverComesRatherThanAtOnce) {
    kstate::set(kd(), layout::TICKS, 1000);
    // Each value times 100, plus the current 1000, would pass 2^64. ~0/100 - 5 seconds is ~0 - 515
    // ticks, for example. The deadline saturates at ~0 and never fires.
    for (u64 secs : {~0ull, 1ull << 60, ~0ull / 100 - 5}) {
        SCOPED_TRACE(secs);
        do_alarm(kd(), ME, secs);
        EXPECT_EQ(get(ME, f::alarm_tick), ~0ull);
        EXPECT_EQ(alarm_check(kd()), 0u);
    }
    // The remaining time at a ~0 deadline: (~0 - 1000) / 100.
    EXPECT_EQ(do_alarm(kd(), ME, 0), (~0ull - 1000) / 100);
}

TEST_F(Signal, PauseReturnsEintrWhenASignalComes) {
    send_task(kd(), ME, sigusr1);
    // An unblocked pending signal makes pause return EINTR without sleeping.
    EXPECT_EQ(do_pause(kd(), ME), ERR_INTR);
    EXPECT_EQ(w.switches, 0u);
    put(ME, f::sig_pending, 0);
    put(ME, f::sig_blocked, bit(sigusr2));
    // Switch 2 posts a blocked signal, which does not end the pause; switch 3 posts SIGHUP, which
    // does.
    w.on_switch = [&](u64 n) {
        if (n == 2) send_task(kd(), ME, sigusr2);  // blocked: no reason to stop
        if (n == 3) send_task(kd(), ME, sighup);
    };
    EXPECT_EQ(do_pause(kd(), ME), ERR_INTR);
    EXPECT_EQ(w.switches, 3u);
}

TEST_F(Signal, PauseGivesUpAfterSixtySeconds) {
    // With no signal ever posted, pause still returns EINTR, after 6000 switches.
    EXPECT_EQ(do_pause(kd(), ME), ERR_INTR);
    EXPECT_EQ(w.switches, 6000u);
}

// ---- rt_sigaction, rt_sigprocmask, rt_sigpending ---------------------------------

TEST_F(Signal, SigactionReadsAndWritesTheLinuxRecord) {
    const u64 buf = STACK_LOW + 0x100, old = STACK_LOW + 0x200;
    // Writes Linux's rt_sigaction record: handler, flags, restorer and mask at 0, 8, 16 and 24.
    auto rec = [&](u64 at, u64 h, u64 fl, u64 restorer, u64 m) {
        poke64(kd(), ME, at, h);
        poke64(kd(), ME, at + 8, fl);
        poke64(kd(), ME, at + 16, restorer);
        poke64(kd(), ME, at + 24, m);
    };
    rec(buf, HANDLER, FLAG_RESETHAND | 0x4000000, 0x600999, bit(sighup));
    EXPECT_EQ(do_sigaction(kd(), ME, sigusr1, buf, 0), 0u);
    EXPECT_EQ(handler(sigusr1), HANDLER);
    // The flags word is stored as given.
    EXPECT_EQ(flags(sigusr1), FLAG_RESETHAND | 0x4000000);
    EXPECT_EQ(aget(act(kd(), ME, sigusr1) + act_f::mask), bit(sighup));
    rec(old, 1, 2, 3, 4);
    // With no new record, the call only reports the current action.
    EXPECT_EQ(do_sigaction(kd(), ME, sigusr1, 0, old), 0u);
    EXPECT_EQ(user(old), HANDLER);
    EXPECT_EQ(user(old + 8), FLAG_RESETHAND | 0x4000000);
    EXPECT_EQ(user(old + 16), 0u) << "the restorer is written as 0";
    EXPECT_EQ(user(old + 24), bit(sighup));
    // One buffer for both: the action is returned and stays.
    rec(buf, 0x600777, 0, 0, 0);
    // The old action is written before the new one is read. With one buffer for both, the new read
    // sees the old record, so the action stays HANDLER.
    EXPECT_EQ(do_sigaction(kd(), ME, sigusr1, buf, buf), 0u);
    EXPECT_EQ(handler(sigusr1), HANDLER);
    EXPECT_EQ(user(buf), HANDLER);
    // Ignoring a pending signal discards it.
    send_task(kd(), ME, sigusr2);
    send_task(kd(), ME, sighup);
    rec(buf, HANDLER_IGNORE, 0, 0, 0);
    // Setting SIGUSR2 to ignored drops its pending bit; SIGHUP stays.
    EXPECT_EQ(do_sigaction(kd(), ME, sigusr2, buf, 0), 0u);
    EXPECT_EQ(pending(kd(), ME), bit(sighup));
}

TEST_F(Signal, SigactionRefusals) {
    const u64 buf = STACK_LOW + 0x100, old = STACK_LOW + 0x200;
    // buf holds HANDLER, so any row that got past its checks would change SIGUSR1.
    poke64(kd(), ME, buf, HANDLER);
    struct Row {
        const char* why;
        u64 sig, nw, old, result;
    } rows[] = {
        {"signal 0", 0, buf, 0, ERR_INVAL},
        {"signal 32", 32, buf, 0, ERR_INVAL},
        {"huge signal", ~0ull, 0, old, ERR_INVAL},
        {"changing SIGKILL", sigkill, buf, 0, ERR_INVAL},
        {"changing SIGSTOP", sigstop, buf, old, ERR_INVAL},
        {"unmapped new", sigusr1, 0x40020000, 0, ERR_FAULT},
        {"new below the window", sigusr1, 0x1000, 0, ERR_FAULT},
        {"new at the top of the address space", sigusr1, ~0ull - 8, 0, ERR_FAULT},
        {"unmapped old", sigusr1, buf, 0x40020000, ERR_FAULT},
        {"read-only old", sigusr1, buf, RO_PAGE, ERR_FAULT},
        {"old crossing into an unmapped page", sigusr1, buf, STACK_LOW + STACK_PAGES * PAGE - 16, ERR_FAULT},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        EXPECT_EQ(do_sigaction(kd(), ME, r.sig, r.nw, r.old), r.result);
        // After every refused row SIGUSR1 is still at its default; a bad old buffer also keeps the
        // new action from being applied.
        EXPECT_EQ(handler(sigusr1), HANDLER_DEFAULT);
    }
    // The read-only old buffer was never written.
    EXPECT_TRUE(ro_clean());
    // SIGKILL may be queried.
    poke64(kd(), ME, old, 0x55);
    // SIGKILL's action may be read, just not changed.
    EXPECT_EQ(do_sigaction(kd(), ME, sigkill, 0, old), 0u);
    EXPECT_EQ(user(old), HANDLER_DEFAULT);
}

TEST_F(Signal, SigprocmaskHowsAndTheTwoUnblockables) {
    // set and old are adjacent words in the stack.
    const u64 set = STACK_LOW + 0x300, old = STACK_LOW + 0x308;
    struct Row {
        u64 how, before, set, after, result;
    } rows[] = {
        {HOW_BLOCK, bit(sighup), bit(sigint), bit(sighup) | bit(sigint), 0},
        {HOW_UNBLOCK, bit(sighup) | bit(sigint), bit(sigint), bit(sighup), 0},
        {HOW_SETMASK, bit(sighup), bit(sigkill) | bit(sigstop) | bit(sigterm), bit(sigterm), 0},
        {HOW_BLOCK, 0, ~0ull, ~0ull & ~(bit(sigkill) | bit(sigstop)), 0},
        {3, bit(sighup), bit(sigint), bit(sighup), ERR_INVAL},
        {~0ull, bit(sighup), bit(sigint), bit(sighup), ERR_INVAL},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.how);
        put(ME, f::sig_blocked, r.before);
        poke64(kd(), ME, set, r.set);
        // old is filled with 0x77 to see whether it gets overwritten.
        poke64(kd(), ME, old, 0x77);
        EXPECT_EQ(do_sigprocmask(kd(), ME, r.how, set, old), r.result);
        EXPECT_EQ(get(ME, f::sig_blocked), r.after);
        // old is written even when how is invalid (3 or ~0), before the mask is changed.
        EXPECT_EQ(user(old), r.before) << "old is written first";
    }
    put(ME, f::sig_blocked, bit(sighup));
    // A null set only reads the mask.
    EXPECT_EQ(do_sigprocmask(kd(), ME, HOW_BLOCK, 0, old), 0u);
    EXPECT_EQ(do_sigprocmask(kd(), ME, HOW_BLOCK, 0x40020000, 0), ERR_FAULT);
    EXPECT_EQ(do_sigprocmask(kd(), ME, HOW_BLOCK, set, RO_PAGE), ERR_FAULT);
    EXPECT_EQ(do_sigprocmask(kd(), ME, HOW_BLOCK, set, ~0ull - 3), ERR_FAULT);
    // The refused calls left the mask unchanged.
    EXPECT_EQ(get(ME, f::sig_blocked), bit(sighup));
}

TEST_F(Signal, SigpendingWritesThePendingSet) {
    // The 8-byte word spans two pages, four bytes in each.
    const u64 at = STACK_LOW + 0xFFC;  // across a page boundary
    put(ME, f::sig_blocked, bit(sigusr1));
    send_task(kd(), ME, sigusr1);
    send_task(kd(), ME, sighup);
    EXPECT_EQ(do_sigpending(kd(), ME, at), 0u);
    // The pending set includes the blocked SIGUSR1.
    EXPECT_EQ(user(at), bit(sigusr1) | bit(sighup));
    EXPECT_EQ(do_sigpending(kd(), ME, 0), ERR_FAULT);
    EXPECT_EQ(do_sigpending(kd(), ME, RO_PAGE), ERR_FAULT);
    EXPECT_EQ(do_sigpending(kd(), ME, 0x40020000), ERR_FAULT);
}

// ---- Process groups and sessions -------------------------------------------------

TEST_F(Signal, ProcessGroupsAndSessions) {
    put(ME, f::pgid, 70);
    // setpgid(0, 0) means the caller and its own pid.
    EXPECT_EQ(do_setpgid(kd(), ME, 0, 0), 0u);
    EXPECT_EQ(get(ME, f::pgid), PID) << "setpgid(0, 0) leads a group of its own";
    EXPECT_EQ(do_getpgid(kd(), ME, 0), PID);
    // OTHER joins ME's session, so only parentage decides the next calls.
    put(OTHER, f::sid, PID);
    // OTHER's parent slot is still 0, so OTHER is not ME's child.
    EXPECT_EQ(do_setpgid(kd(), ME, OTHER_PID, 55), ERR_SRCH) << "neither the caller nor its child";
    put(OTHER, f::parent_slot, ME);
    // A negative group id is refused.
    EXPECT_EQ(do_setpgid(kd(), ME, OTHER_PID, static_cast<u64>(-2)), ERR_INVAL);
    EXPECT_EQ(do_setpgid(kd(), ME, OTHER_PID, 55), 0u);
    EXPECT_EQ(do_getpgid(kd(), ME, OTHER_PID), 55u);
    EXPECT_EQ(do_setpgid(kd(), ME, PARENT_PID, 55), ERR_SRCH) << "the parent is not the caller's child";
    put(PARENT, f::parent_slot, ME);
    // PARENT's session is its own pid, not ME's.
    EXPECT_EQ(do_setpgid(kd(), ME, PARENT_PID, 55), ERR_PERM) << "a child in another session";
    put(ME, f::container, 2);
    EXPECT_EQ(do_setpgid(kd(), ME, OTHER_PID, 55), ERR_SRCH) << "outside the caller's container";
    EXPECT_EQ(do_getpgid(kd(), ME, OTHER_PID), ERR_SRCH);
    put(ME, f::container, 0);
    EXPECT_EQ(do_setpgid(kd(), ME, 99, 55), ERR_SRCH);
    EXPECT_EQ(do_getpgid(kd(), ME, 99), ERR_SRCH);
    // pgid 0 means the target's own pid.
    EXPECT_EQ(do_setpgid(kd(), ME, OTHER_PID, 0), 0u);
    EXPECT_EQ(do_getpgid(kd(), ME, OTHER_PID), OTHER_PID);

    // setsid: refused for a group and session leader, allowed for a group leader of another session.
    EXPECT_EQ(do_setsid(kd(), ME), ERR_PERM);
    // sid 3 puts ME in another session while it still leads its group.
    put(ME, f::sid, 3);
    put(ME, f::ctty, 2);
    // setsid returns the new session id and drops the controlling terminal.
    EXPECT_EQ(do_setsid(kd(), ME), PID);
    EXPECT_EQ(get(ME, f::sid), PID);
    EXPECT_EQ(get(ME, f::pgid), PID);
    EXPECT_EQ(get(ME, f::ctty), 0u);
    // Now ME leads both its group and its session, so a second setsid is refused.
    EXPECT_EQ(do_setsid(kd(), ME), ERR_PERM);
}
