// The eBPF receive hook.
#pragma once
#include "kernel/lib/types.hpp"

namespace ebpfhook {

void init(Kd kd);
void set_on(Kd kd, u64 on);

}  // namespace ebpfhook
