#include "kernel/sched/sched.hpp"

#include "kernel/arch/cpu.hpp"

namespace {

// Words of the initialised data, set once by the command line.
u64 ring3_all = 1;
u64 r3blind = 0;
u64 gs_lie = 0;

}  // namespace

namespace sched {

void ring3_all_set(u64 v) { ring3_all = v; }
u64 ring3_alle_an() { return ring3_all; }
void r3blind_set(u64 v) { r3blind = v; }
u64 r3blind_an() { return r3blind; }
void gs_lie_set(u64 v) { gs_lie = v; }
u64 gs_luege_an() { return gs_lie; }
// The task slot this CPU runs.
u64 current(Kd kd) { return cpu::get(kd, cpu::here(kd), cpu::CURRENT); }
void on_tick(Kd) {}
u64 fpu_area(Kd, u64) { return 0; }
u64 kind_of(Kd, u64) { return KIND_BOOT; }
u64 pid_of(Kd, u64) { return 1; }
u64 stack_low(Kd, u64) { return 0; }

}  // namespace sched
