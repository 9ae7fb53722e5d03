// Rounded corners: the anti-aliased coverage of one corner pixel of radius r,
// sampled 4 x 4 where the circle crosses it, and how many pixels at the start
// of a corner row lie outside the fully covered area.
#pragma once
#include "kernel/lib/types.hpp"

namespace ecke {

u64 corner_cov(u64 dx, u64 dy, u64 r);
u64 corner_skip(u64 r, u64 row);
// Pixels that needed sampling so far (a statistic; two CPUs may lose counts).
u64 aa_px();
void aa_reset();

}  // namespace ecke
