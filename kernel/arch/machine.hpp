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
void io_wait();

u8 read8(u64 addr);
u16 read16(u64 addr);
u32 read32(u64 addr);
u64 read64(u64 addr);
void write8(u64 addr, u8 v);
void write16(u64 addr, u16 v);
void write32(u64 addr, u32 v);
void write64(u64 addr, u64 v);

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
void pause();
[[noreturn]] void halt_forever();
void trap_here();

void fill_words(u64 dst, u64 value, u64 count);
void copy_words(u64 dst, u64 src, u64 count);
void copy_octets(u64 dst, u64 src, u64 count);

u64 kdata_base();
u64 page_root();
void page_root_set(u64 v);
void tlb_flush_all();
void tlb_flush_page(u64 addr);
u64 cycles();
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
void ltr(u16 selector);

// Deliberate processor faults for the fault-path self-tests.
void fault_divide();
void fault_read(u64 addr);
void fault_write(u64 addr);
void fault_stack();

struct CpuidResult {
    u32 eax, ebx, ecx, edx;
};
CpuidResult cpuid(u32 leaf, u32 subleaf);
// One RDRAND / RDSEED attempt: true with the value when the processor
// reports success (carry set), false and 0 otherwise.
bool rdrand64(u64* out);
bool rdseed64(u64* out);

}  // namespace machine
