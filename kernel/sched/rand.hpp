// The kernel random generator. (rand_: the C library owns the name rand.)
#pragma once
#include "kernel/lib/types.hpp"

namespace rand_ {

void init(Kd kd);
void fixed_set(Kd kd, u64 on);
void stir(Kd kd, u64 value);

}  // namespace rand_
