#include "kernel/diag/crash.hpp"

namespace crash {

void init(Kd) {}
void knall(Kd, u64) {}

}  // namespace crash
