// Capabilities: per-task rights over kernel objects.
#pragma once
#include "kernel/lib/types.hpp"

namespace cap {

// Drops every capability of the slot and renews its nonce.
void clear_task(Kd kd, u64 slot);

}  // namespace cap
