// Exit handling: what a guest sees of the host besides its devices (CPUID,
// MSRs, on-demand pages, MOV to CR, hypercalls), the exit traces and the
// serial printers of the hypervisor's reports.
#pragma once
#include "kernel/lib/types.hpp"

namespace hv {

// SVM exit codes.
constexpr u64 EXIT_CR_WRITE0 = 0x10, EXIT_INTR = 0x60, EXIT_CPUID = 0x72, EXIT_HLT = 0x78, EXIT_IOIO = 0x7B,
              EXIT_MSR = 0x7C, EXIT_SHUTDOWN = 0x7F, EXIT_VMMCALL = 0x81, EXIT_NPF = 0x400, EXIT_INVALID = ~0ull;

// Hypercall functions.
constexpr u64 HC_VALUE = 1, HC_SIGN_OFF = 2, HC_INTERRUPT = 3;

u64 handle(Kd kd, u64 vm, u64 vmcb, u64 regs, u64 exit_code);
void do_cpuid(Kd kd, u64 vmcb, u64 regs);
void do_io(Kd kd, u64 vm, u64 vmcb, u64 regs);
void do_msr(Kd kd, u64 vmcb, u64 regs);
u64 do_npf(Kd kd, u64 vm, u64 vmcb);
u64 do_crwrite(Kd kd, u64 vm, u64 vmcb, u64 regs, u64 cr);
u64 decode_movcr(Kd kd, u64 vm, u64 vmcb, u64 regs, u64 cr);
u64 guest_byte(Kd kd, u64 vm, u64 address);
u64 do_hypercall(Kd kd, u64 vm, u64 vmcb, u64 regs);
bool host_intact(Kd kd);

// Printers (no newline of their own).
void say(const char* text);
void kv(const char* name, u64 number);
void kx(const char* name, u64 number);
void yesno(const char* name, bool flag);
void guest_putc(Kd kd, u64 c);
// Ends a line a guest left open on the host log, so that what the host
// prints next starts a line of its own.
void guest_line_end();
void spur(Kd kd, u64 vmcb, u64 exit_code);
void msr_spur(Kd kd, u64 msr, bool is_write);

}  // namespace hv
