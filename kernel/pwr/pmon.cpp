#include "kernel/pwr/pmon.hpp"

namespace pmon {

void parse(Kd, u64) {}
void tick(Kd) {}
u64 name_at(Kd, u64, u64) { return 0; }
void flush(Kd, u64) {}

}  // namespace pmon
