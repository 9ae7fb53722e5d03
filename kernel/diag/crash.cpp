#include "kernel/diag/crash.hpp"

namespace crash {

void init(Kd) {}
void knall(Kd, u64) {}
void kern_bericht(Kd, u64, u64, u64, u64, u64, u64, u64, u64, u64, u64, u64) {}
void prog_bericht(Kd, u64, u64, u64, u64, u64, u64, u64, u64, u64, u64, const char*, u64, u64) {}
u64 last_file(Kd) { return 0; }

}  // namespace crash
