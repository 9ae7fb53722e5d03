// The open-file table.
#pragma once
#include "kernel/lib/types.hpp"

namespace file {

void init(Kd kd);

}  // namespace file
