#include "kernel/ipc/handle.hpp"

namespace handle {

void clear_task(Kd, u64) {}

}  // namespace handle
