// Crash reports.
#pragma once
#include "kernel/lib/types.hpp"

namespace crash {

void init(Kd kd);
void knall(Kd kd, u64 code);
void kern_bericht(Kd kd, u64 regs, u64 rip, u64 cs, u64 rflags, u64 rsp, u64 ss, u64 err, u64 cr2, u64 vector,
                  u64 trace, u64 trace_count);
void prog_bericht(Kd kd, u64 regs, u64 rip, u64 cs, u64 rflags, u64 rsp, u64 ss, u64 err, u64 cr2, u64 vector,
                  u64 pid, const char* name, u64 trace, u64 trace_count);
u64 last_file(Kd kd);

}  // namespace crash
