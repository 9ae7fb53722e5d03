// The hypervisor's boot self-test: claim lines, guest runs, the capability,
// exit and benchmark lines.
#pragma once
#include "kernel/lib/types.hpp"

namespace hv {

u64 zusage(const char* text, u64 observed, u64 expected);
u64 zusage_true(const char* text, bool flag);
u64 lauf(Kd kd, u64 kind, const char* name);
u64 lauf_big(Kd kd, u64 kind, const char* name, u64 mib);
void report_cpu(Kd kd);
void report_exits(Kd kd);
void bench(Kd kd);

}  // namespace hv
