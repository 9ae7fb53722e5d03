// eBPF self-tests.
#pragma once
#include "kernel/lib/types.hpp"

namespace ebpftest {

void selftest(Kd kd);
void bench(Kd kd);
void load_drop_icmp(Kd kd);
void drop_probe(Kd kd);

}  // namespace ebpftest
