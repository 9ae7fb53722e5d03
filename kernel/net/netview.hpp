// Per-task network views.
#pragma once
#include "kernel/lib/types.hpp"

namespace netview {

void fallback_set(Kd kd, u64 mode);

}  // namespace netview
