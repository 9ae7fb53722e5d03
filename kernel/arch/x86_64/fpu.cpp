#include "kernel/arch/x86_64/fpu.hpp"

namespace fpu {

void parse(Kd, u64) {}
void apply(Kd) {}
void report(Kd) {}
void report_aps(Kd) {}
bool on_nm(Kd, u64) { return false; }
bool managed(Kd) { return false; }
u64 area_new(Kd) { return 0; }
void area_free(Kd, u64) {}
void switch_cpu(Kd, u64, u64, u64) {}
void inherit(Kd, u64, u64) {}
void reset_area(Kd, u64) {}
void owner_forget(Kd, u64) {}
u64 vector_test(Kd, u64) { return 0; }

}  // namespace fpu
