// The open-file table.
#pragma once
#include "kernel/lib/types.hpp"

namespace file {

void init(Kd kd);
// At task exit and reaping: drops every descriptor the task holds.
void close_all(Kd kd, u64 task);
// Gives a new process the console descriptors 0, 1 and 2.
void init_task(Kd kd, u64 slot);

}  // namespace file
