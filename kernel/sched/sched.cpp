#include "kernel/sched/sched.hpp"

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

}  // namespace sched
