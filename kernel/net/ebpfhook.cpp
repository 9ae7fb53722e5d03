#include "kernel/net/ebpfhook.hpp"

namespace ebpfhook {

void init(Kd) {}
void set_on(Kd, u64) {}

}  // namespace ebpfhook
