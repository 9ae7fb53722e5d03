// Handles: per-task references to shared objects.
#pragma once
#include "kernel/lib/types.hpp"

namespace handle {

// Drops every handle of the slot and renews its nonce from its pid.
void clear_task(Kd kd, u64 slot);

}  // namespace handle
