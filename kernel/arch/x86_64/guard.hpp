// The SMEP and SMAP guard.
#pragma once
#include "kernel/lib/types.hpp"

namespace guard {

void parse(Kd kd, u64 cmd);
void apply(Kd kd);
void report(Kd kd);
void raw_read(Kd kd);
void raw_exec(Kd kd);
void report_aps(Kd kd);

}  // namespace guard
