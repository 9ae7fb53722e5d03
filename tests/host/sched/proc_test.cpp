#include <gtest/gtest.h>

#include "kernel/arch/cpu.hpp"
#include "kernel/fs/file.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/serial.hpp"
#include "kernel/sys/sys.hpp"
#include "tests/host/fake/arena.hpp"
#include "tests/host/fake/kdata.hpp"

TEST(Proc, BadEntryReportIsOneLineAndCounted) {
    fake::reset();
    serial::state_reset();
    fake::Kdata k;
    sched::tset(k.kd(), 4, sched::f::pid, 12);
    u64 before = proc::badentry_num(k.kd());
    proc::say_badentry(k.kd(), 4, 0xDEAD000000000000ull, 0x4007F000);
    EXPECT_EQ(fake::m().com1.sent,
              "proc: bad entry -- pid=12  entry=0xdead000000000000  ustack=0x4007f000  (kein sysret, Prozess beendet)\n");
    EXPECT_EQ(proc::badentry_num(k.kd()), before + 1);
}

// Reaping every ended task at once (the SMP stage's clean-up): an ended
// process gives back its space and its descriptors, not only its slot; an
// ended kernel task goes through the scheduler; a running one stays.
TEST(Proc, ReapAllReapsProcessesInFull) {
    fake::reset();
    serial::state_reset();
    sched::state_reset();
    fake::Arena arena{32 * 1024 * 1024};
    fake::Kdata k;
    Kd kd = k.kd();
    fake::m().kdata = kd;
    ASSERT_NE(arena.base(), 0u);
    fake::boot_memory(arena, kd);
    sched::init(kd);
    file::init(kd);  // the file layer and its release hooks
    proc::init(kd);  // and the space's
    kstate::set(kd, layout::SCHED_WORDS, 8);  // high-water mark
    cpu::set(kd, 0, cpu::CURRENT, 0);
    u64 before = mem::frames_free(kd);
    constexpr u64 ZPROC = 2, ZTASK = 3, ALIVE = 4;
    for (u64 s : {ZPROC, ALIVE}) {
        sched::tset(kd, s, sched::f::kind, sched::KIND_PROCESS);
        sched::tset(kd, s, sched::f::state, sched::RUNNING);
        sched::tset(kd, s, sched::f::pid, 300 + s);
        sched::tset(kd, s, sched::f::tgid, 300 + s);
        u64 root = proc::space_build(kd, s);
        ASSERT_NE(root, 0u);
        sched::tset(kd, s, sched::f::page_root, root);
    }
    u64 alive_frames = before - mem::frames_free(kd);
    ASSERT_EQ(sys::do_pipe(kd, ZPROC, proc::WINDOW_LOW), 0u);
    u64 fds = fake::r64(proc::translate(kd, ZPROC, proc::WINDOW_LOW));
    u64 rfd = fds & 0xFFFFFFFF;
    ASSERT_NE(file::fd_handle(kd, ZPROC, rfd), 0u);
    sched::tset(kd, ZPROC, sched::f::state, sched::ZOMBIE);
    sched::tset(kd, ZTASK, sched::f::kind, sched::KIND_GRINDER);
    sched::tset(kd, ZTASK, sched::f::state, sched::ZOMBIE);

    EXPECT_EQ(proc::reap_all(kd), 2u);
    EXPECT_EQ(sched::tget(kd, ZPROC, sched::f::state), sched::FREE);
    EXPECT_EQ(sched::tget(kd, ZTASK, sched::f::state), sched::FREE);
    EXPECT_EQ(sched::tget(kd, ALIVE, sched::f::state), sched::RUNNING);
    EXPECT_EQ(file::fd_handle(kd, ZPROC, rfd), 0u);
    // Only the live process's space is still out.
    EXPECT_EQ(before - mem::frames_free(kd), alive_frames / 2);
}

// The scheduler's own reap_all leaves ended processes for the full reap.
TEST(Proc, SchedReapAllLeavesProcesses) {
    fake::reset();
    sched::state_reset();
    fake::Kdata k;
    Kd kd = k.kd();
    kstate::set(kd, layout::SCHED_WORDS, 8);
    sched::tset(kd, 2, sched::f::kind, sched::KIND_PROCESS);
    sched::tset(kd, 2, sched::f::state, sched::ZOMBIE);
    EXPECT_EQ(sched::reap_all(kd), 0u);
    EXPECT_EQ(sched::tget(kd, 2, sched::f::state), sched::ZOMBIE);
}
