#include <gtest/gtest.h>

#include <vector>

#include "kernel/arch/cpu.hpp"
#include "kernel/arch/x86_64/trap.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/serial.hpp"
#include "kernel/sync/atomic.hpp"
#include "tests/host/fake/kdata.hpp"
#include "tests/host/fake/two_cpus.hpp"

using namespace sched;

namespace {

class Sched : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        fake::m().kdata = kd();
        serial::state_reset();
        sched::state_reset();
        init(kd());
    }
    fake::Kdata k;
    u64 kd() { return k.kd(); }
    // A task record filled by hand, as creation would leave it.
    u64 put(u64 slot, u64 kind, u64 state, u64 pid) {
        tset(kd(), slot, f::kind, kind);
        tset(kd(), slot, f::state, state);
        tset(kd(), slot, f::pid, pid);
        tset(kd(), slot, f::prio, 2);
        if (slot_high_water(kd()) <= slot) kstate::set(kd(), layout::SCHED_WORDS, slot + 1);
        return slot;
    }
    std::string& out() { return fake::m().com1.sent; }
};

}  // namespace

TEST_F(Sched, StartUpMakesTheBootTaskPidOne) {
    EXPECT_EQ(find_pid(kd(), 1), 0u);
    EXPECT_EQ(alive_count(kd()), 1u);
    EXPECT_EQ(slot_high_water(kd()), 1u);
    EXPECT_EQ(tget(kd(), 0, f::state), u64(RUNNING));
    EXPECT_EQ(affinity(kd(), 0), 0u);
    EXPECT_EQ(affinity(kd(), 5), ANY_CPU);
    EXPECT_EQ(preempt_on(kd()), 1u);
    EXPECT_EQ(trace_index(kd()), 1u);
    EXPECT_EQ(find_pid(kd(), 77), NONE);
}

TEST_F(Sched, PickIsRoundRobinAndSkipsIdleTasks) {
    put(1, KIND_IDLE, READY, 2);
    put(2, KIND_WORKER, READY, 3);
    put(3, KIND_WORKER, SLEEPING, 4);
    put(4, KIND_WORKER, READY, 5);
    cpu::set(kd(), 0, cpu::IDLE, 1);
    EXPECT_EQ(pick(kd()), 2u);
    cpu::set(kd(), 0, cpu::CURRENT, 2);
    EXPECT_EQ(pick(kd()), 4u);
    cpu::set(kd(), 0, cpu::CURRENT, 4);
    tset(kd(), 4, f::state, RUNNING);
    EXPECT_EQ(pick(kd()), 2u);
    // Nothing ready: the running current task keeps the CPU, else the idle task.
    tset(kd(), 2, f::state, SLEEPING);
    tset(kd(), 0, f::state, SLEEPING);
    EXPECT_EQ(pick(kd()), 4u);
    tset(kd(), 4, f::state, ZOMBIE);
    EXPECT_EQ(pick(kd()), 1u);
}

TEST_F(Sched, AffinityAndRingThreeAdmission) {
    put(1, KIND_WORKER, READY, 2);
    set_affinity(kd(), 1, 2);
    EXPECT_FALSE(may_run(kd(), 1, 0));
    EXPECT_TRUE(may_run(kd(), 1, 2));
    EXPECT_NE(pick(kd()), 1u);

    put(2, KIND_PROCESS, READY, 3);
    gs_melden(1, true);
    gs_melden(2, true);
    gs_melden(3, false);
    struct {
        u64 all, blind;
        bool cpu[4];
    } cases[] = {{1, 0, {true, true, true, false}}, {1, 1, {true, true, true, true}}, {0, 0, {true, false, false, false}}};
    for (auto& c : cases) {
        ring3_all_set(c.all);
        r3blind_set(c.blind);
        for (u64 cpu = 0; cpu < 4; ++cpu) EXPECT_EQ(darf_ring3(kd(), 2, cpu), c.cpu[cpu]) << c.all << c.blind << cpu;
    }
    EXPECT_TRUE(darf_ring3(kd(), 1, 3));  // not a process
    EXPECT_EQ(gs_error(), 1u);
    EXPECT_TRUE(gs_ready(2));
    EXPECT_FALSE(gs_ready(9));
}

TEST_F(Sched, BudgetIsThePrioWithoutAContainer) {
    put(1, KIND_WORKER, READY, 2);
    tset(kd(), 1, f::prio, 3);
    EXPECT_EQ(budget_for(kd(), 1), 3u);
    tset(kd(), 1, f::container, 9);  // out of range: no share
    EXPECT_EQ(ctr_share_of(kd(), 1), 0u);
    EXPECT_EQ(budget_for(kd(), 1), 3u);
}

TEST_F(Sched, WakeUpsOnlyTurnTheirOwnStateToReady) {
    put(1, KIND_WORKER, POLLING, 2);
    put(2, KIND_WORKER, RUNNING, 3);
    put(3, KIND_WORKER, WAITING, 4);
    tset(kd(), 3, f::awaited_pid, 9);
    put(4, KIND_WORKER, WAITING, 5);
    u64 seq = poll_seq(kd());
    poll_kick(kd());
    EXPECT_EQ(poll_seq(kd()), seq + 1);
    EXPECT_EQ(tget(kd(), 1, f::state), u64(READY));
    EXPECT_EQ(tget(kd(), 2, f::state), u64(RUNNING));
    wake_pid(kd(), 7);
    EXPECT_EQ(tget(kd(), 3, f::state), u64(WAITING));  // waits for 9
    EXPECT_EQ(tget(kd(), 4, f::state), u64(READY));    // waits for any child
    poll_kick_one(kd(), 40);
    EXPECT_EQ(poll_seq(kd()), seq + 2);
}

TEST_F(Sched, PollSleepReturnsAtOnceWhenAKickCameInBetween) {
    u64 seq = poll_seq(kd());
    poll_kick(kd());
    poll_sleep(kd(), seq, 100);  // would switch away if the sequence still matched
    EXPECT_EQ(tget(kd(), 0, f::state), u64(RUNNING));
    EXPECT_EQ(atomic::lock_owner(atomic::LOCK_TASKS), 0u);
}

TEST_F(Sched, TickWakesSleepersWhoseTimeHasCome) {
    put(1, KIND_WORKER, SLEEPING, 2);
    tset(kd(), 1, f::wake_tick, 5);
    put(2, KIND_WORKER, POLLING, 3);
    tset(kd(), 2, f::wake_tick, 7);
    kstate::set(kd(), layout::TICKS, 5);
    preempt_set(kd(), 0);
    on_tick(kd());
    EXPECT_EQ(tget(kd(), 1, f::state), u64(READY));
    EXPECT_EQ(tget(kd(), 2, f::state), u64(POLLING));
    EXPECT_EQ(tget(kd(), 0, f::ticks), 1u);
    EXPECT_EQ(cpu::get(kd(), 0, cpu::TICKS), 1u);
}

TEST_F(Sched, ReparentHandsChildrenToInit) {
    put(1, KIND_PROCESS, RUNNING, 2);  // init
    put(2, KIND_PROCESS, RUNNING, 3);
    put(3, KIND_PROCESS, READY, 4);
    put(4, KIND_PROCESS, ZOMBIE, 5);
    tset(kd(), 3, f::parent_slot, 2);
    tset(kd(), 4, f::parent_slot, 2);
    reparent(kd(), 2);  // no init yet: the children belong to nobody
    EXPECT_EQ(tget(kd(), 3, f::parent_slot), sched::NONE);
    EXPECT_EQ(tget(kd(), 4, f::parent_slot), sched::NONE);
    EXPECT_EQ(reparent_total(kd()), 0u);
    tset(kd(), 3, f::parent_slot, 2);
    tset(kd(), 4, f::parent_slot, 2);
    init_slot_set(kd(), 2);
    reparent(kd(), 2);
    EXPECT_EQ(tget(kd(), 3, f::parent_slot), 1u);
    EXPECT_EQ(tget(kd(), 4, f::parent_slot), 1u);
    EXPECT_EQ(reparent_total(kd()), 2u);
    tset(kd(), 3, f::parent_slot, 1);
    reparent(kd(), 1);  // the init process itself ending keeps its children
    EXPECT_EQ(tget(kd(), 3, f::parent_slot), 1u);
}

TEST_F(Sched, ReapFreesOnlyZombiesOnce) {
    put(1, KIND_WORKER, ZOMBIE, 2);
    put(2, KIND_WORKER, READY, 3);
    EXPECT_TRUE(reap(kd(), 1));
    EXPECT_FALSE(reap(kd(), 1));
    EXPECT_FALSE(reap(kd(), 2));
    EXPECT_EQ(tget(kd(), 1, f::state), u64(FREE));
    EXPECT_EQ(tget(kd(), 1, f::pid), 2u);  // other fields stay readable
    EXPECT_EQ(find_pid(kd(), 2), NONE);
    tset(kd(), 0, f::state, ZOMBIE);
    EXPECT_FALSE(reap(kd(), 0));  // the caller itself
}

TEST_F(Sched, GuardOverflowIsReportedOnce) {
    std::vector<u64> run(17 * 512);
    u64 low = reinterpret_cast<u64>(run.data()) + 4096;
    guard_paint(low);
    put(3, KIND_WORKER, RUNNING, 9);
    tset(kd(), 3, f::stack_low, low);
    EXPECT_FALSE(guard_broken(kd(), 3));
    kstate::set(low - 8, 0, 1);
    EXPECT_TRUE(guard_broken(kd(), 3));
    EXPECT_EQ(guard_depth(kd(), 3), 8u);
    guard_check(kd(), 3);
    guard_check(kd(), 3);
    EXPECT_EQ(guard_faults(), 1u);
    EXPECT_EQ(guard_last_pid(), 9u);
    char want[128];
    snprintf(want, sizeof want, "KERNSTAPEL UEBERGELAUFEN: aufgabe 3  pid=9  tief=8  kstack=0x%llx\n",
             static_cast<unsigned long long>(low));
    EXPECT_EQ(out(), want);
    kstate::set(low - 4096, 0, 0);  // only the bottom word
    EXPECT_EQ(guard_depth(kd(), 3), 4096u);
}

TEST_F(Sched, StackHighOfAFreshStackIsTheSwitchFrame) {
    std::vector<u64> stack(8192);
    u64 low = reinterpret_cast<u64>(stack.data());
    for (u64& v : stack) v = STACK_PAINT;
    put(2, KIND_WORKER, CREATED, 3);
    tset(kd(), 2, f::stack_low, low);
    tset(kd(), 2, f::stack_top, low + STACK_SIZE);
    EXPECT_EQ(stack_high(kd(), 2), 0u);
    frame_build(low + STACK_SIZE, kd(), 2, KIND_WORKER, 0x1234, 0x5678);
    EXPECT_EQ(stack_high(kd(), 2), NEW_FRAME_BYTES);
    u64 sp = low + STACK_SIZE - NEW_FRAME_BYTES;
    EXPECT_EQ(kstate::get(sp, 0), 2u);
    EXPECT_EQ(kstate::get(sp, 8 * 9), kd());
    EXPECT_EQ(kstate::get(sp, 8 * 10), 2u);
    EXPECT_EQ(kstate::get(sp, 8 * 13), u64(KIND_WORKER));
    EXPECT_EQ(kstate::get(sp, 8 * 16), 0x1234u);
    EXPECT_EQ(kstate::get(sp, 8 * 17), 0x5678u);
}

TEST_F(Sched, TraceStopsWhenFullAndDumpsItsStart) {
    trace_index_set(kd(), 0);
    for (u64 i = 0; i < 5000; ++i) trace_push(kd(), 256 + i);
    EXPECT_EQ(trace_index(kd()), 4096u);
    EXPECT_EQ(kstate::get8(kd() + layout::SWITCH_TRACE + 4095), 4095u & 0xFF);
    trace_index_set(kd(), 0);
    for (u64 i = 0; i < 10; ++i) trace_push(kd(), i);
    trace_dump(kd(), "trace: ", 60);
    EXPECT_EQ(out(), "trace: 0 1 2 3 4 5 6 7 8 9 \n");
}

TEST_F(Sched, GroupsAndPlacement) {
    put(1, KIND_PROCESS, RUNNING, 2);
    u64 ids[17];
    for (u64 i = 0; i < 17; ++i) ids[i] = 100 + i;
    EXPECT_TRUE(groups_set(kd(), 1, ids, 16));
    EXPECT_FALSE(groups_set(kd(), 1, ids, 17));
    EXPECT_EQ(groups_count(kd(), 1), 16u);
    EXPECT_TRUE(groups_set(kd(), 1, ids, 2));
    EXPECT_TRUE(groups_has(kd(), 1, 101));
    EXPECT_FALSE(groups_has(kd(), 1, 102));  // beyond the count
    EXPECT_EQ(groups_at(kd(), 1, 16), 0u);
    groups_inherit(kd(), 2, 1);
    EXPECT_EQ(groups_count(kd(), 2), 2u);
    EXPECT_TRUE(groups_has(kd(), 2, 100));
}

TEST_F(Sched, DumpTasksLine) {
    put(1, KIND_WORKER, ZOMBIE, 3);
    tset(kd(), 1, f::work, 40);
    tset(kd(), 1, f::exit, 40);
    out().clear();
    dump_tasks(kd());
    EXPECT_EQ(out(),
              "task: pid=1  kind=0  prio=2  state=2  runs=0  ticks=0  work=0  end=0  exit=0\n"
              "task: pid=3  kind=2  prio=2  state=5  runs=0  ticks=0  work=40  end=0  exit=40\n");
}

TEST_F(Sched, IdleGivesWayToAWokenTaskEvenWithoutPreemption) {
    put(1, KIND_IDLE, RUNNING, 2);
    cpu::set(kd(), 0, cpu::CURRENT, 1);
    cpu::set(kd(), 0, cpu::IDLE, 1);
    tset(kd(), 0, f::state, SLEEPING);
    tset(kd(), 0, f::wake_tick, 3);
    kstate::set(kd(), layout::TICKS, 3);
    preempt_set(kd(), 0);
    // The switch itself cannot run on the host: record where it would go.
    static u64 switched_to_sp;
    u64 vectors[86] = {};
    vectors[55] = reinterpret_cast<u64>(+[](u64, u64 new_sp) { switched_to_sp = new_sp; });
    kstate::set(kd(), layout::VECTORS, reinterpret_cast<u64>(vectors));
    tset(kd(), 0, f::saved_sp, 0xABC0);
    on_tick(kd());
    EXPECT_EQ(switched_to_sp, 0xABC0u);
    EXPECT_EQ(current(kd()), 0u);
    EXPECT_EQ(tget(kd(), 0, f::state), u64(RUNNING));
    EXPECT_EQ(tget(kd(), 1, f::state), u64(READY));
}

// After an interrupt: the idle task hands the CPU to a task the handler
// woke; a busy CPU, or an idle one with nobody ready, carries on.
TEST_F(Sched, LeaveIdleSwitchesOnlyFromIdleToAReadyTask) {
    static u64 switched_to_sp;
    switched_to_sp = 0;
    u64 vectors[86] = {};
    vectors[55] = reinterpret_cast<u64>(+[](u64, u64 new_sp) { switched_to_sp = new_sp; });
    kstate::set(kd(), layout::VECTORS, reinterpret_cast<u64>(vectors));
    put(1, KIND_IDLE, READY, 2);
    put(2, KIND_WORKER, POLLING, 3);
    tset(kd(), 2, f::saved_sp, 0xBEE0);
    cpu::set(kd(), 0, cpu::IDLE, 1);
    // The boot task runs: a woken task waits for the boot task to give way.
    poll_kick_one(kd(), 2);
    leave_idle(kd());
    EXPECT_EQ(current(kd()), 0u);
    EXPECT_EQ(switched_to_sp, 0u);
    // The idle task runs and nobody is ready: it stays.
    tset(kd(), 0, f::state, SLEEPING);
    tset(kd(), 2, f::state, POLLING);
    tset(kd(), 1, f::state, RUNNING);
    cpu::set(kd(), 0, cpu::CURRENT, 1);
    leave_idle(kd());
    EXPECT_EQ(current(kd()), 1u);
    EXPECT_EQ(switched_to_sp, 0u);
    EXPECT_EQ(atomic::lock_owner(atomic::LOCK_TASKS), 0u);
    // The handler woke task 2: it runs now.
    poll_kick_one(kd(), 2);
    leave_idle(kd());
    EXPECT_EQ(switched_to_sp, 0xBEE0u);
    EXPECT_EQ(current(kd()), 2u);
    EXPECT_EQ(tget(kd(), 2, f::state), u64(RUNNING));
    EXPECT_EQ(tget(kd(), 1, f::state), u64(READY));
    EXPECT_EQ(atomic::lock_owner(atomic::LOCK_TASKS), 0u);
}

// A network interrupt taken while the boot CPU's timer bottom half runs with
// interrupts on must not switch away from the idle task there: the bottom
// half would stay marked active, and every later tick would skip the
// scheduler. Outside the bottom half the same interrupt switches at once.
TEST_F(Sched, NetworkInterruptInTheTimerBottomHalfStaysInTheIdleTask) {
    static u64 switched_to_sp;
    switched_to_sp = 0;
    u64 vectors[86] = {};
    vectors[55] = reinterpret_cast<u64>(+[](u64, u64 new_sp) { switched_to_sp = new_sp; });
    kstate::set(kd(), layout::VECTORS, reinterpret_cast<u64>(vectors));
    trap::state_reset();
    put(0, KIND_WORKER, SLEEPING, 1);
    put(1, KIND_IDLE, RUNNING, 2);
    put(2, KIND_WORKER, POLLING, 3);
    tset(kd(), 2, f::saved_sp, 0xBEE0);
    cpu::set(kd(), 0, cpu::IDLE, 1);
    cpu::set(kd(), 0, cpu::CURRENT, 1);
    u64 frame[22] = {};
    frame[trap::VECTOR / 8] = 0x2D;  // the network cards' vector
    frame[trap::CS / 8] = 0x8;
    u64 f = reinterpret_cast<u64>(frame);
    fake::m().on_irq_on = [&] {
        poll_kick_one(kd(), 2);
        trap::entry(f, kd());
    };
    trap::lower_chunk(kd(), 0);
    EXPECT_EQ(switched_to_sp, 0u);
    EXPECT_EQ(current(kd()), 1u);
    trap::entry(f, kd());
    EXPECT_EQ(switched_to_sp, 0xBEE0u);
    EXPECT_EQ(current(kd()), 2u);
}

TEST_F(Sched, ACurrentTaskWokenBeforeItsSwitchIsRunningNotReady) {
    tset(kd(), 0, f::state, READY);  // made ready by a wake-up racing the switch
    schedule(kd());                  // nothing else is ready: it keeps the CPU
    EXPECT_EQ(tget(kd(), 0, f::state), u64(RUNNING));
}

// A wake-up needs no lock, so a task may read ready while it still runs on
// the CPU that is about to switch away from it: until that switch has saved
// its stack pointer no other CPU may take it, and no one may reap it.
TEST_F(Sched, ATaskStillOnAnotherCpuIsNeitherPickedNorReaped) {
    static u64 switched_to_sp;
    u64 vectors[86] = {};
    vectors[55] = reinterpret_cast<u64>(+[](u64, u64 new_sp) { switched_to_sp = new_sp; });
    kstate::set(kd(), layout::VECTORS, reinterpret_cast<u64>(vectors));
    fake::TwoCpus cpus(kd());  // the test runs as CPU 1
    put(1, KIND_IDLE, READY, 2);
    put(2, KIND_WORKER, READY, 3);
    tset(kd(), 2, f::saved_sp, 0x2000);
    cpu::set(kd(), 0, cpu::IDLE, 1);
    cpu::set(kd(), 1, cpu::IDLE, 1);
    cpu::set(kd(), 1, cpu::CURRENT, 1);
    set_affinity(kd(), 0, ANY_CPU);
    EXPECT_EQ(running_on(kd(), 0), 0u);
    EXPECT_EQ(running_on(kd(), 2), NONE_CPU);

    // CPU 0 switches from the boot task to task 2.
    EXPECT_FALSE(cpus.waits_on_cpu0([&] { schedule(kd()); }));
    cpus.join();
    EXPECT_EQ(switched_to_sp, 0x2000u);
    EXPECT_EQ(running_on(kd(), 2), 0u);
    EXPECT_EQ(running_on(kd(), 0), NONE_CPU);

    // Task 2, woken before its own switch away, is not CPU 1's to take; the
    // boot task, switched out completely, is.
    tset(kd(), 2, f::state, READY);
    tset(kd(), 0, f::state, SLEEPING);
    EXPECT_EQ(pick(kd()), 1u);
    tset(kd(), 0, f::state, READY);
    EXPECT_EQ(pick(kd()), 0u);

    // Ended but not yet switched away from: its stack is still in use.
    tset(kd(), 2, f::state, ZOMBIE);
    EXPECT_FALSE(reap(kd(), 2));
    EXPECT_EQ(tget(kd(), 2, f::state), u64(ZOMBIE));
}

TEST_F(Sched, RingThreeReport) {
    cpu::register_(kd(), 0);
    cpu::register_(kd(), 1);
    put(1, KIND_PROCESS, RUNNING, 7);
    tc_set(kd(), 1, PL_LAST_CPU, 1);
    tc_set(kd(), 1, PL_MASK, 3);
    tset(kd(), 1, f::runs, 5);
    put(2, KIND_WORKER, READY, 8);
    cpu::set(kd(), 0, cpu::SYSCALLS, 4);
    cpu::set(kd(), 1, cpu::SYSCALLS, 6);
    kstate::set(kd(), layout::SYSCALL_TOTAL, 9);  // one call still on its way to dispatch
    out().clear();
    ring3_bericht(kd());
    EXPECT_EQ(out(),
              "r3: pid=7  kern=1  maske=0x3  n=2  runs=5\n"
              "r3: prozesse=1  kerne=0x3  n=2  fremd=1  alle=1\n"
              "r3: syscalls  c0=4 c1=6  summe=10  abw=0\n");
    kstate::set(kd(), layout::SYSCALL_TOTAL, 20);
    out().clear();
    ring3_bericht(kd());
    EXPECT_NE(out().find("summe=10  abw=10\n"), std::string::npos);
}
