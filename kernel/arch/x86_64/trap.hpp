// Trap dispatch, the timer tick and the fault reports.
#pragma once
#include "kernel/lib/types.hpp"

namespace trap {

// trap_frame word offsets.
constexpr u64 R15 = 0x00, R14 = 0x08, R13 = 0x10, R12 = 0x18, R11 = 0x20, R10 = 0x28, R9 = 0x30, R8 = 0x38,
              RDI = 0x40, RSI = 0x48, RBP = 0x50, RBX = 0x58, RDX = 0x60, RCX = 0x68, RAX = 0x70,
              VECTOR = 0x78, ERROR = 0x80, RIP = 0x88, CS = 0x90, RFLAGS = 0x98, RSP = 0xA0, SS = 0xA8;

void entry(u64 frame, Kd kd);
u64 word(u64 frame, u64 off);
bool user_fault(u64 frame, Kd kd);
void eoi(Kd kd, u64 vector);
u64 cr2();
void marken_nachfuehren(Kd kd);
void lower_chunk(Kd kd, u64 t0);
u64 isr_us_last();
u64 isr_us_max();
u64 ticks_lost();
u64 ticks_late();
u64 ticks_lost_at();
u64 bh_tief();

[[noreturn]] void report(u64 frame, Kd kd, u64 vector);
// addr: the faulting address (CR2 as the fault left it).
void report_user(u64 frame, Kd kd, u64 vector, u64 slot, bool lethal, u64 sig, u64 addr);
void trace_say(Kd kd, u64 slot, u64 rsp);
bool how_code(u64 v);
void kspur_bauen(Kd kd, u64 rsp, u64 rbp);
void kspur_kette(u64 lo, u64 fp, u64 limit);
void ktrace_say();
void registers(u64 frame);
u64 regblock_fuellen(u64 frame);
u64 stoppzahl(Kd kd);
void alle_stoppen(Kd kd);
u64 tote_pid();
u64 dead_num();
u64 kernel_trace_count();
u64 kernel_trace_at(u64 i);
u64 kernel_trace_method();
// Starts a run afresh (host tests).
void state_reset();

}  // namespace trap
