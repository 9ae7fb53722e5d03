// Asynchronous request slots and completion queues.
#pragma once
#include "kernel/lib/types.hpp"

namespace async {

// At process exit: finishes or detaches the task's requests and drains its
// completion queue.
void abandon(Kd kd, u64 task);

}  // namespace async
