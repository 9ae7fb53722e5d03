// The serial console.
#pragma once
#include "kernel/lib/types.hpp"

namespace sercon {

void parse(Kd kd, u64 cmd);
void init(Kd kd);
void report(Kd kd);

}  // namespace sercon
