#include "kernel/diag/hw.hpp"

#include "kernel/arch/x86_64/idt.hpp"

namespace hw {

void parse(Kd, u64) {}
u64 net_fallback(Kd) { return 0; }
void stage(Kd) {}
void blech_stage(Kd) {}
u64 cmd_copy(Kd) { return 0; }
void disk(Kd) {}
void timer_off(Kd) { idt::pic_mask(0xFD, 0xFF); }

}  // namespace hw
