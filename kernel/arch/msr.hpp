// MSR access that survives a refused read or write: the fault resumes at
// the routine's failure exit and the caller gets false.
#pragma once
#include "kernel/lib/types.hpp"

namespace msr {

u64 vector(Kd kd, u64 n);
bool rd(Kd kd, u32 msr, u64* out);
bool wr(Kd kd, u32 msr, u64 value);
u64 rd0(Kd kd, u32 msr);
u64 catch_rip(Kd kd, u64 rip);

}  // namespace msr
