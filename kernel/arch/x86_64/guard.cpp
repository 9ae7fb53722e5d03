#include "kernel/arch/x86_64/guard.hpp"

namespace guard {

void parse(Kd, u64) {}
void apply(Kd) {}
void report(Kd) {}
void raw_read(Kd) {}
void raw_exec(Kd) {}
void report_aps(Kd) {}

}  // namespace guard
