#include <gtest/gtest.h>

#include "kernel/sched/proc.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/serial.hpp"
#include "tests/host/fake/kdata.hpp"

TEST(Proc, BadEntryReportIsOneLineAndCounted) {
    fake::reset();
    serial::state_reset();
    fake::Kdata k;
    sched::tset(k.kd(), 4, sched::f::pid, 12);
    u64 before = proc::badentry_num();
    proc::say_badentry(k.kd(), 4, 0xDEAD000000000000ull, 0x4007F000);
    EXPECT_EQ(fake::m().com1.sent,
              "proc: bad entry -- pid=12  entry=0xdead000000000000  ustack=0x4007f000  (kein sysret, Prozess beendet)\n");
    EXPECT_EQ(proc::badentry_num(), before + 1);
}
