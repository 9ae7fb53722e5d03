#include "kernel/arch/x86_64/fpu.hpp"

namespace fpu {

void parse(Kd, u64) {}
void apply(Kd) {}
void report(Kd) {}
void report_aps(Kd) {}
bool on_nm(Kd, u64) { return false; }

}  // namespace fpu
