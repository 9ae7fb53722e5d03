// x86-64 implementation of the machine layer: one instruction or a short
// fixed sequence each. The only inline assembly of the compiled kernel.
#include "kernel/arch/machine.hpp"

extern "C" u8 kdata[];

namespace machine {

void out8(u16 port, u8 v) { asm volatile("outb %0, %1" ::"a"(v), "Nd"(port)); }
void out16(u16 port, u16 v) { asm volatile("outw %0, %1" ::"a"(v), "Nd"(port)); }
void out32(u16 port, u32 v) { asm volatile("outl %0, %1" ::"a"(v), "Nd"(port)); }
u8 in8(u16 port) {
    u8 v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
u16 in16(u16 port) {
    u16 v;
    asm volatile("inw %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
u32 in32(u16 port) {
    u32 v;
    asm volatile("inl %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
void io_wait() { out8(0x80, 0); }

u8 read8(u64 a) { return *reinterpret_cast<volatile u8*>(a); }
u16 read16(u64 a) { return *reinterpret_cast<volatile u16*>(a); }
u32 read32(u64 a) { return *reinterpret_cast<volatile u32*>(a); }
u64 read64(u64 a) { return *reinterpret_cast<volatile u64*>(a); }
void write8(u64 a, u8 v) { *reinterpret_cast<volatile u8*>(a) = v; }
void write16(u64 a, u16 v) { *reinterpret_cast<volatile u16*>(a) = v; }
void write32(u64 a, u32 v) { *reinterpret_cast<volatile u32*>(a) = v; }
void write64(u64 a, u64 v) { *reinterpret_cast<volatile u64*>(a) = v; }

u64 atomic_load(u64 a) { return __atomic_load_n(reinterpret_cast<u64*>(a), __ATOMIC_SEQ_CST); }
void atomic_store(u64 a, u64 v) { __atomic_store_n(reinterpret_cast<u64*>(a), v, __ATOMIC_SEQ_CST); }
u64 atomic_fetch_add(u64 a, u64 d) { return __atomic_fetch_add(reinterpret_cast<u64*>(a), d, __ATOMIC_SEQ_CST); }
bool atomic_cas(u64 a, u64 expected, u64 desired) {
    return __atomic_compare_exchange_n(reinterpret_cast<u64*>(a), &expected, desired, false,
                                       __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}
u64 atomic_swap(u64 a, u64 v) { return __atomic_exchange_n(reinterpret_cast<u64*>(a), v, __ATOMIC_SEQ_CST); }

void barrier() { asm volatile("mfence" ::: "memory"); }
void barrier_read() { asm volatile("lfence" ::: "memory"); }
void barrier_write() { asm volatile("sfence" ::: "memory"); }
void barrier_device() { asm volatile("sfence" ::: "memory"); }
void cache_writeback() { asm volatile("wbinvd" ::: "memory"); }

void irq_on() { asm volatile("sti" ::: "memory"); }
void irq_off() { asm volatile("cli" ::: "memory"); }
u64 irq_save() {
    u64 f;
    asm volatile("pushfq; popq %0; cli" : "=r"(f)::"memory");
    return f;
}
void irq_restore(u64 flags) {
    if (flags & 0x200) irq_on();
}
bool irq_are_on() {
    u64 f;
    asm volatile("pushfq; popq %0" : "=r"(f));
    return (f & 0x200) != 0;
}
void idle() { asm volatile("hlt" ::: "memory"); }
void pause() { asm volatile("pause"); }
void halt_forever() {
    for (;;) asm volatile("cli; hlt" ::: "memory");
}
void trap_here() { asm volatile("ud2"); }

void fill_words(u64 d, u64 v, u64 n) {
    asm volatile("cld; rep stosq" : "+D"(d), "+c"(n) : "a"(v) : "memory");
}
void copy_words(u64 d, u64 s, u64 n) {
    asm volatile("cld; rep movsq" : "+D"(d), "+S"(s), "+c"(n)::"memory");
}
void copy_octets(u64 d, u64 s, u64 n) {
    asm volatile("cld; rep movsb" : "+D"(d), "+S"(s), "+c"(n)::"memory");
}

u64 kdata_base() { return reinterpret_cast<u64>(kdata); }
u64 page_root() {
    u64 v;
    asm volatile("mov %%cr3, %0" : "=r"(v));
    return v;
}
void page_root_set(u64 v) { asm volatile("mov %0, %%cr3" ::"r"(v) : "memory"); }
void tlb_flush_all() { page_root_set(page_root()); }
void tlb_flush_page(u64 a) { asm volatile("invlpg (%0)" ::"r"(a) : "memory"); }
u64 cycles() {
    u32 lo, hi;
    asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return (static_cast<u64>(hi) << 32) | lo;
}
bool has_io_ports() { return true; }

u64 cr0() {
    u64 v;
    asm volatile("mov %%cr0, %0" : "=r"(v));
    return v;
}
void cr0_set(u64 v) { asm volatile("mov %0, %%cr0" ::"r"(v) : "memory"); }
u64 cr2() {
    u64 v;
    asm volatile("mov %%cr2, %0" : "=r"(v));
    return v;
}
u64 cr4() {
    u64 v;
    asm volatile("mov %%cr4, %0" : "=r"(v));
    return v;
}
void cr4_set(u64 v) { asm volatile("mov %0, %%cr4" ::"r"(v) : "memory"); }
u64 msr_read(u32 msr) {
    u32 lo, hi;
    asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
    return (static_cast<u64>(hi) << 32) | lo;
}
void msr_write(u32 msr, u64 v) {
    asm volatile("wrmsr" ::"c"(msr), "a"(static_cast<u32>(v)), "d"(static_cast<u32>(v >> 32)) : "memory");
}

void lidt(u64 d) { asm volatile("lidt (%0)" ::"r"(d) : "memory"); }
void ltr(u16 sel) { asm volatile("ltr %0" ::"r"(sel) : "memory"); }

void fault_divide() {
    u64 zero = 0;
    asm volatile("mov $42, %%eax; xor %%edx, %%edx; divq %0" ::"r"(zero) : "rax", "rdx");
}
void fault_read(u64 addr) { asm volatile("mov (%0), %%rax" ::"r"(addr) : "rax", "memory"); }
void fault_write(u64 addr) { asm volatile("movq $1, (%0)" ::"r"(addr) : "memory"); }
void fault_stack() { asm volatile("xor %%esp, %%esp; push %%rax" ::: "memory"); }

CpuidResult cpuid(u32 leaf, u32 subleaf) {
    CpuidResult r;
    asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
    return r;
}
bool rdrand64(u64* out) {
    u64 v;
    u8 ok;
    asm volatile("rdrand %0; setc %1" : "=r"(v), "=qm"(ok)::"cc");
    *out = ok ? v : 0;
    return ok != 0;
}
bool rdseed64(u64* out) {
    u64 v;
    u8 ok;
    asm volatile("rdseed %0; setc %1" : "=r"(v), "=qm"(ok)::"cc");
    *out = ok ? v : 0;
    return ok != 0;
}

}  // namespace machine
