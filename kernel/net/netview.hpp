// Per-task network views.
#pragma once
#include "kernel/lib/types.hpp"

namespace netview {

void fallback_set(Kd kd, u64 mode);
// A new task starts with its creator's view and allow list.
void inherit(Kd kd, u64 parent, u64 child);

}  // namespace netview
