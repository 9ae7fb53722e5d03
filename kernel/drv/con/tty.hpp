// Terminals.
#pragma once
#include "kernel/lib/types.hpp"

namespace tty {

void init(Kd kd);

}  // namespace tty
