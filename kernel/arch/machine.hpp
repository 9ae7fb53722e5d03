// The x86-64 machine layer: every port, device-memory access, fence,
// interrupt-flag change, control register, MSR and CPUID of the kernel goes
// through here. The image links kernel/arch/x86_64/machine.cpp; the host
// tests link a fake with the same functions.
#pragma once
#include "kernel/lib/types.hpp"

namespace machine {

void out8(u16 port, u8 v);
void out16(u16 port, u16 v);
void out32(u16 port, u32 v);
u8 in8(u16 port);
u16 in16(u16 port);
u32 in32(u16 port);
// n 16-bit reads of port into memory at addr, one string instruction.
void in16_many(u16 port, u64 addr, u64 n);
void io_wait();

#if VESK_KERNEL
// In the image a memory access is one volatile load or store: inline, so
// the state accessors built on them cost no call on every path.
inline u8 read8(u64 a) { return *reinterpret_cast<volatile u8*>(a); }
inline u16 read16(u64 a) { return *reinterpret_cast<volatile u16*>(a); }
inline u32 read32(u64 a) { return *reinterpret_cast<volatile u32*>(a); }
inline u64 read64(u64 a) { return *reinterpret_cast<volatile u64*>(a); }
inline void write8(u64 a, u8 v) { *reinterpret_cast<volatile u8*>(a) = v; }
inline void write16(u64 a, u16 v) { *reinterpret_cast<volatile u16*>(a) = v; }
inline void write32(u64 a, u32 v) { *reinterpret_cast<volatile u32*>(a) = v; }
inline void write64(u64 a, u64 v) { *reinterpret_cast<volatile u64*>(a) = v; }
#else
u8 read8(u64 addr);
u16 read16(u64 addr);
u32 read32(u64 addr);
u64 read64(u64 addr);
void write8(u64 addr, u8 v);
void write16(u64 addr, u16 v);
void write32(u64 addr, u32 v);
void write64(u64 addr, u64 v);
#endif

u64 atomic_load(u64 addr);
void atomic_store(u64 addr, u64 v);
u64 atomic_fetch_add(u64 addr, u64 delta);
bool atomic_cas(u64 addr, u64 expected, u64 desired);
u64 atomic_swap(u64 addr, u64 v);

void barrier();
void barrier_read();
void barrier_write();
void barrier_device();
void cache_writeback();

void irq_on();
void irq_off();
u64 irq_save();
void irq_restore(u64 flags);
bool irq_are_on();
void idle();
// Interrupts on and a halt in one step (the instruction after STI still runs
// with them off): an interrupt that came while they were off ends the halt
// instead of being taken just before it.
void idle_irq_on();
// MONITOR on an address (ECX = EDX = 0); MWAIT with a hint (ECX = 0), with
// interrupts enabled just before it so the next interrupt ends the wait.
void monitor(u64 addr);
void mwait_irq_on(u32 hint);
void pause();
[[noreturn]] void halt_forever();
void trap_here();

void fill_words(u64 dst, u64 value, u64 count);
void copy_words(u64 dst, u64 src, u64 count);
void copy_octets(u64 dst, u64 src, u64 count);

u64 kdata_base();
// Where the kernel's direct map of physical memory begins; 0 where physical
// addresses are the kernel's own already (the host build).
u64 direct_base();
u64 page_root();
void page_root_set(u64 v);
void tlb_flush_all();
void tlb_flush_page(u64 addr);
u64 cycles();
// A stack pointer in the caller's frame, then rbx, r12, r13, r14, r15.
void callee_saved(u64* out);
bool has_io_ports();

u64 cr0();
void cr0_set(u64 v);
u64 cr2();
u64 cr4();
void cr4_set(u64 v);
u64 msr_read(u32 msr);
void msr_write(u32 msr, u64 v);

// Descriptor-table registers.
void lidt(u64 descriptor);
void lgdt(u64 descriptor);
void ltr(u16 selector);
// The base of the descriptor table this CPU has loaded.
u64 gdt_base();

// Deliberate processor faults for the fault-path self-tests.
void fault_divide();
void fault_read(u64 addr);
void fault_write(u64 addr);
void fault_stack();

// x87/SSE/AVX state. Areas are 64-byte aligned save images; masks select
// XSAVE state components (EDX:EAX). ECX names the extended control register.
void fxsave(u64 area);
void fxrstor(u64 area);
void xsave(u64 area, u64 mask);
void xsaveopt(u64 area, u64 mask);
void xrstor(u64 area, u64 mask);
u64 xgetbv(u32 reg);
void xsetbv(u32 reg, u64 v);
void clts();
// XMM0-XMM15 as one 256-byte block (register i at bytes 16i..16i+15,
// unaligned), and the chained lane sum XMMi += XMM(i+1) for i = 0..14.
// Nothing compiled may use the registers between these calls.
void vec_load(u64 block);
void vec_store(u64 block);
void vec_add_chain();
// The SSE2 blended span of the framebuffer (kernel/arch/x86_64/blend4.hpp).
void blend_span4(u64 p, u64 n, u32 c, u64 a);

struct CpuidResult {
    u32 eax, ebx, ecx, edx;
};
CpuidResult cpuid(u32 leaf, u32 subleaf);
// One RDRAND / RDSEED attempt: true with the value when the processor
// reports success (carry set), false and 0 otherwise.
bool rdrand64(u64* out);
bool rdseed64(u64* out);

// Supervisor-mode execution and access prevention.
constexpr u64 CR4_SMEP = 1ull << 20;
constexpr u64 CR4_SMAP = 1ull << 21;
// The user-access window: STAC sets RFLAGS.AC, CLAC clears it. Both are
// undefined instructions on a processor without SMAP.
void stac();
void clac();
// Whether RFLAGS.AC is set right now (the window is open).
bool ac_open();

// Deliberate ring-0 touches of a user page for the SMEP/SMAP self-test. A
// protection fault at either resumes at the routine's failure exit (the
// trap dispatcher moves rip there; for the call it also drops the return
// address the call pushed).
constexpr u64 PROBE_FAULTED = 0x100;
// The byte at addr, or PROBE_FAULTED when the read faulted.
u64 probe_read8(u64 addr);
// Calls addr; true when it came back, false when the call faulted.
bool probe_call(u64 addr);
struct ProbeSites {
    u64 read_at;    // the probe's reading instruction
    u64 read_fail;  // where a fault there resumes
    u64 call_back;  // the return address the probe's call pushes
    u64 call_fail;  // where a faulted call resumes, that return address dropped
};
ProbeSites probe_sites();

// Bytes between the kernel and a user address of the current tables, for
// the caller's open access window. A page fault inside the copy (a page
// unmapped or write-protected meanwhile) resumes at the failure exit:
// false, with part of the bytes perhaps moved.
bool user_copy(u64 dst, u64 src, u64 n);
struct CopySites {
    u64 at;    // the copying instructions: words, then the bytes left
    u64 tail;
    u64 fail;  // where a fault in either resumes
};
CopySites copy_sites();

}  // namespace machine
