// Hardware and network words, the boot-time PCI scan and interrupt set-up.
#pragma once
#include "kernel/lib/types.hpp"

namespace hw {

void parse(Kd kd, u64 cmd);
u64 net_fallback(Kd kd);
void stage(Kd kd);
void blech_stage(Kd kd);
u64 cmd_copy(Kd kd);
void disk(Kd kd);
// Masks the timer line on the PIC.
void timer_off(Kd kd);
// True once the tick was switched off on purpose ("notimer").
bool timer_is_off(Kd kd);

}  // namespace hw
