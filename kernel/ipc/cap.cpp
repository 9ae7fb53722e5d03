#include "kernel/ipc/cap.hpp"

namespace cap {

void clear_task(Kd, u64) {}

}  // namespace cap
