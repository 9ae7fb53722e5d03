// A Linux kernel as a guest, and the zero-page self-test of the loader.
#pragma once
#include "kernel/lib/types.hpp"

namespace hv {

u64 linux_boot(Kd kd, u64 image, u64 length);
void linux_state(Kd kd, u64 vm, u64 entry, u64 rsi);
u64 linux_paging(u64 mem);
u64 linux_gdt(u64 mem);
u64 linux_cmdline(u64 buf);
void zp_selftest(Kd kd);

}  // namespace hv
