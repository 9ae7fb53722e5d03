// The hardware identity.
#pragma once
#include "kernel/lib/types.hpp"

namespace hwid {

void stage(Kd kd);
void late(Kd kd);

}  // namespace hwid
