#include "kernel/bus/bus.hpp"

namespace bus {

void init(Kd) {}
u64 noti_post(Kd, u64, u64, u64, const char*) { return 0; }
void forget_task(Kd, u64) {}

}  // namespace bus
