// Terminals.
#pragma once
#include "kernel/lib/types.hpp"

namespace tty {

void init(Kd kd);
// One figure of terminal t chosen by a tty_info_selector (system call 1101).
u64 info(Kd kd, u64 t, u64 what);

}  // namespace tty
