#include "kernel/ipc/async.hpp"

namespace async {

void abandon(Kd, u64) {}

}  // namespace async
