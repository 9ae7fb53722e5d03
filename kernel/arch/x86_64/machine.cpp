// x86-64 implementation of the machine layer: one instruction or a short
// fixed sequence each. The only inline assembly of the compiled kernel.
#include "kernel/arch/machine.hpp"
#include "kernel/arch/x86_64/blend4.hpp"
#include "kernel/sched/meter.hpp"

// Marks the start of the kernel's data; `kdata_base` returns its address as an integer.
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
// `rep insw` reads `n` 16-bit words from `port` into memory starting at `addr`. The instruction
// advances RDI and counts RCX down, so both are in-out operands.
void in16_many(u16 port, u64 addr, u64 n) {
    asm volatile("rep insw" : "+D"(addr), "+c"(n) : "d"(port) : "memory");
}
// A byte written to port 0x80 does nothing except take one bus cycle. Devices that need a short
// pause between port accesses get it this way.
void io_wait() { out8(0x80, 0); }


// Every atomic here takes the target's address as an integer and uses sequentially consistent
// ordering.
u64 atomic_load(u64 a) { return __atomic_load_n(reinterpret_cast<u64*>(a), __ATOMIC_SEQ_CST); }
void atomic_store(u64 a, u64 v) { __atomic_store_n(reinterpret_cast<u64*>(a), v, __ATOMIC_SEQ_CST); }
u64 atomic_fetch_add(u64 a, u64 d) { return __atomic_fetch_add(reinterpret_cast<u64*>(a), d, __ATOMIC_SEQ_CST); }
// `expected` is a local copy, so the value the builtin writes back on failure is thrown away.
// Callers learn only whether the swap happened.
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

// The hold meter sees every change of the flag here; without its word the
// hooks cost one load each.
void irq_on() {
    // The hook is told whether interrupts were already on before this `sti`, so redundant enables
    // can be told apart.
    if (meter::enabled()) meter::irq_on_hook(irq_are_on());
    asm volatile("sti" ::: "memory");
}
void irq_off() {
    // The flag is read before `cli`, and only when the meter is enabled. The caller's return
    // address goes to the hook, which ties the off-section to its call site.
    bool was_on = meter::enabled() && irq_are_on();
    asm volatile("cli" ::: "memory");
    if (meter::enabled()) meter::irq_off_hook(was_on, reinterpret_cast<u64>(__builtin_return_address(0)));
}
u64 irq_save() {
    u64 f;
    // `pushfq`, `popq` and `cli` share one asm block, so the saved RFLAGS shows the state from
    // before `cli`. Bit 0x200 is the interrupt flag.
    asm volatile("pushfq; popq %0; cli" : "=r"(f)::"memory");
    if (meter::enabled()) meter::irq_off_hook((f & 0x200) != 0, reinterpret_cast<u64>(__builtin_return_address(0)));
    return f;
}
void irq_restore(u64 flags) {
    // Restore only ever turns interrupts back on and never off. With nested save/restore, the
    // inner restore sees the flag clear in its saved word and leaves interrupts off until the
    // outer restore.
    if (flags & 0x200) irq_on();
}
bool irq_are_on() {
    u64 f;
    asm volatile("pushfq; popq %0" : "=r"(f));
    return (f & 0x200) != 0;
}
void idle() { asm volatile("hlt" ::: "memory"); }
void idle_irq_on() {
    if (meter::enabled()) meter::irq_on_hook(irq_are_on());
    // `sti` takes effect only after the next instruction. An interrupt pending at this point
    // therefore wakes `hlt` and is not taken in a gap before it.
    asm volatile("sti; hlt" ::: "memory");
}
void pause() { asm volatile("pause"); }
// `monitor` arms the address that a later `mwait_irq_on` waits on. It must come first.
void monitor(u64 addr) { asm volatile("monitor" ::"a"(addr), "c"(0), "d"(0) : "memory"); }
void mwait_irq_on(u32 hint) {
    if (meter::enabled()) meter::irq_on_hook(irq_are_on());
    // The `sti` shadow covers `mwait` in the same way it covers `hlt` above. The hint goes in EAX,
    // and ECX is zero for no extensions.
    asm volatile("sti; mwait" ::"a"(hint), "c"(0) : "memory");
}
void halt_forever() {
    // `hlt` can resume, for example after a non-maskable interrupt, so the loop disables
    // interrupts and halts again.
    for (;;) asm volatile("cli; hlt" ::: "memory");
}
void trap_here() { asm volatile("ud2"); }

void fill_words(u64 d, u64 v, u64 n) {
    // `n` counts 8-byte words here, and `cld` makes the string instruction move upward.
    asm volatile("cld; rep stosq" : "+D"(d), "+c"(n) : "a"(v) : "memory");
}
void copy_words(u64 d, u64 s, u64 n) {
    asm volatile("cld; rep movsq" : "+D"(d), "+S"(s), "+c"(n)::"memory");
}
void copy_octets(u64 d, u64 s, u64 n) {
    // Unlike `copy_words`, `n` here counts bytes.
    asm volatile("cld; rep movsb" : "+D"(d), "+S"(s), "+c"(n)::"memory");
}

u64 kdata_base() { return reinterpret_cast<u64>(kdata); }
// PML4 entry 256, which boot.S points at the identity map's tables.
u64 direct_base() { return 0xFFFF800000000000ull; }
u64 page_root() {
    u64 v;
    asm volatile("mov %%cr3, %0" : "=r"(v));
    return v;
}
void page_root_set(u64 v) { asm volatile("mov %0, %%cr3" ::"r"(v) : "memory"); }
// Writing CR3 back with its own value drops the cached translations that are not marked global.
void tlb_flush_all() { page_root_set(page_root()); }
void tlb_flush_page(u64 a) { asm volatile("invlpg (%0)" ::"r"(a) : "memory"); }
void callee_saved(u64* out) {
    // Writes six words to `out`: RSP+8 as seen inside this function, then RBX, R12, R13, R14 and
    // R15. RBP is not saved. `out` must have room for 48 bytes.
    asm volatile(
        "lea 8(%%rsp), %%rax\n\t"
        "mov %%rax, 0(%0)\n\t"
        "mov %%rbx, 8(%0)\n\t"
        "mov %%r12, 16(%0)\n\t"
        "mov %%r13, 24(%0)\n\t"
        "mov %%r14, 32(%0)\n\t"
        "mov %%r15, 40(%0)"
        :
        : "r"(out)
        : "rax", "memory");
}

u64 cycles() {
    u32 lo, hi;
    asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
    // EDX holds the high half of the counter and EAX the low half.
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
void lgdt(u64 d) { asm volatile("lgdt (%0)" ::"r"(d) : "memory"); }
u64 gdt_base() {
    // `sgdt` stores a 10-byte pseudo-descriptor. The struct is packed so that `base` lies at
    // offset 2, directly after the 16-bit limit.
    struct __attribute__((packed)) {
        u16 limit;
        u64 base;
    } d;
    asm volatile("sgdt %0" : "=m"(d));
    return d.base;
}
void ltr(u16 sel) { asm volatile("ltr %0" ::"r"(sel) : "memory"); }

void fault_divide() {
    u64 zero = 0;
    // Divides 42 by a register that holds zero, which raises the divide-error exception.
    asm volatile("mov $42, %%eax; xor %%edx, %%edx; divq %0" ::"r"(zero) : "rax", "rdx");
}
void fault_read(u64 addr) { asm volatile("mov (%0), %%rax" ::"r"(addr) : "rax", "memory"); }
void fault_write(u64 addr) { asm volatile("movq $1, (%0)" ::"r"(addr) : "memory"); }
// Writing ESP zero-extends into RSP, so RSP becomes 0. The push then writes at 0xFFFFFFFFFFFFFFF8,
// the top of the address space.
void fault_stack() { asm volatile("xor %%esp, %%esp; push %%rax" ::: "memory"); }

void fxsave(u64 area) { asm volatile("fxsave64 (%0)" ::"r"(area) : "memory"); }
void fxrstor(u64 area) { asm volatile("fxrstor64 (%0)" ::"r"(area) : "memory"); }
void xsave(u64 area, u64 mask) {
    // The feature mask is split with its high half in EDX and its low half in EAX, the form
    // `xsave`, `xsaveopt` and `xrstor` all read.
    asm volatile("xsave64 (%0)" ::"r"(area), "a"(static_cast<u32>(mask)), "d"(static_cast<u32>(mask >> 32))
                 : "memory");
}
void xsaveopt(u64 area, u64 mask) {
    asm volatile("xsaveopt64 (%0)" ::"r"(area), "a"(static_cast<u32>(mask)), "d"(static_cast<u32>(mask >> 32))
                 : "memory");
}
void xrstor(u64 area, u64 mask) {
    asm volatile("xrstor64 (%0)" ::"r"(area), "a"(static_cast<u32>(mask)), "d"(static_cast<u32>(mask >> 32))
                 : "memory");
}
u64 xgetbv(u32 reg) {
    u32 lo, hi;
    asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(reg));
    return (static_cast<u64>(hi) << 32) | lo;
}
void xsetbv(u32 reg, u64 v) {
    asm volatile("xsetbv" ::"c"(reg), "a"(static_cast<u32>(v)), "d"(static_cast<u32>(v >> 32)) : "memory");
}
void clts() { asm volatile("clts" ::: "memory"); }

// The compiler keeps out of the vector registers (-mgeneral-regs-only), so
// what these leave in XMM0-XMM15 stays there until the next call.
void vec_load(u64 b) {
    // Sixteen unaligned 16-byte loads: XMMi comes from `b + 16*i`, so `b` must hold 256 bytes.
    asm volatile(
        "movdqu 0x00(%0), %%xmm0\n\tmovdqu 0x10(%0), %%xmm1\n\tmovdqu 0x20(%0), %%xmm2\n\t"
        "movdqu 0x30(%0), %%xmm3\n\tmovdqu 0x40(%0), %%xmm4\n\tmovdqu 0x50(%0), %%xmm5\n\t"
        "movdqu 0x60(%0), %%xmm6\n\tmovdqu 0x70(%0), %%xmm7\n\tmovdqu 0x80(%0), %%xmm8\n\t"
        "movdqu 0x90(%0), %%xmm9\n\tmovdqu 0xa0(%0), %%xmm10\n\tmovdqu 0xb0(%0), %%xmm11\n\t"
        "movdqu 0xc0(%0), %%xmm12\n\tmovdqu 0xd0(%0), %%xmm13\n\tmovdqu 0xe0(%0), %%xmm14\n\t"
        "movdqu 0xf0(%0), %%xmm15" ::"r"(b)
        : "memory", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10",
          "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
}
void vec_store(u64 b) {
    // Writes the same 256-byte layout that `vec_load` reads. The registers are only read here, so
    // none are listed as clobbered.
    asm volatile(
        "movdqu %%xmm0, 0x00(%0)\n\tmovdqu %%xmm1, 0x10(%0)\n\tmovdqu %%xmm2, 0x20(%0)\n\t"
        "movdqu %%xmm3, 0x30(%0)\n\tmovdqu %%xmm4, 0x40(%0)\n\tmovdqu %%xmm5, 0x50(%0)\n\t"
        "movdqu %%xmm6, 0x60(%0)\n\tmovdqu %%xmm7, 0x70(%0)\n\tmovdqu %%xmm8, 0x80(%0)\n\t"
        "movdqu %%xmm9, 0x90(%0)\n\tmovdqu %%xmm10, 0xa0(%0)\n\tmovdqu %%xmm11, 0xb0(%0)\n\t"
        "movdqu %%xmm12, 0xc0(%0)\n\tmovdqu %%xmm13, 0xd0(%0)\n\tmovdqu %%xmm14, 0xe0(%0)\n\t"
        "movdqu %%xmm15, 0xf0(%0)" ::"r"(b)
        : "memory");
}
void vec_add_chain() {
    // Each XMMi gets XMM(i+1) added, in ascending order, so every add uses the next register's old
    // value. For example, with lanes 1, 2 and 3 in XMM0 to XMM2, XMM0 becomes 3 and XMM1 becomes
    // 5. XMM15 is left unchanged.
    asm volatile(
        "paddq %%xmm1, %%xmm0\n\tpaddq %%xmm2, %%xmm1\n\tpaddq %%xmm3, %%xmm2\n\t"
        "paddq %%xmm4, %%xmm3\n\tpaddq %%xmm5, %%xmm4\n\tpaddq %%xmm6, %%xmm5\n\t"
        "paddq %%xmm7, %%xmm6\n\tpaddq %%xmm8, %%xmm7\n\tpaddq %%xmm9, %%xmm8\n\t"
        "paddq %%xmm10, %%xmm9\n\tpaddq %%xmm11, %%xmm10\n\tpaddq %%xmm12, %%xmm11\n\t"
        "paddq %%xmm13, %%xmm12\n\tpaddq %%xmm14, %%xmm13\n\tpaddq %%xmm15, %%xmm14" ::
            : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
              "xmm12", "xmm13", "xmm14");
}

void blend_span4(u64 p, u64 n, u32 c, u64 a) { blend4::span(p, n, c, a); }

CpuidResult cpuid(u32 leaf, u32 subleaf) {
    CpuidResult r;
    asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
    return r;
}
bool rdrand64(u64* out) {
    u64 v;
    u8 ok;
    // `rdrand` sets the carry flag when it delivered a value, and `setc` captures that flag. On
    // failure `*out` is set to 0 and the function returns false.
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

void stac() { asm volatile("stac" ::: "memory", "cc"); }
void clac() { asm volatile("clac" ::: "memory", "cc"); }
bool ac_open() {
    u64 f;
    asm volatile("pushfq; popq %0" : "=r"(f));
    // Bit 0x40000 is RFLAGS.AC, the bit `stac` sets and `clac` clears.
    return (f & 0x40000) != 0;
}

}  // namespace machine

// The self-test probes. Their labels are what the trap dispatcher compares a
// faulting rip (or the return address on the stack) with, so they are plain
// assembly rather than compiled code.
asm(R"(
    .pushsection .text
    .globl machine_probe_read8, machine_probe_read8_fail
    .globl machine_probe_call, machine_probe_call_back, machine_probe_call_fail
    .type machine_probe_read8, @function
    .type machine_probe_call, @function
machine_probe_read8:
    movzbl (%rdi), %eax
    ret
machine_probe_read8_fail:
    mov $0x100, %eax
    ret
machine_probe_call:
    call *%rdi
machine_probe_call_back:
    xor %eax, %eax
    ret
machine_probe_call_fail:
    mov $1, %eax
    ret
    .globl machine_user_copy, machine_user_copy_at, machine_user_copy_tail, machine_user_copy_fail
    .type machine_user_copy, @function
machine_user_copy:
    mov %rdx, %rcx
    shr $3, %rcx
    cld
machine_user_copy_at:
    rep movsq
    mov %rdx, %rcx
    and $7, %rcx
machine_user_copy_tail:
    rep movsb
    mov $1, %eax
    ret
machine_user_copy_fail:
    xor %eax, %eax
    ret
    .popsection
)");

extern "C" u64 machine_probe_read8(u64 addr);
extern "C" u64 machine_probe_call(u64 addr);
extern "C" char machine_probe_read8_fail[], machine_probe_call_back[], machine_probe_call_fail[];
extern "C" u64 machine_user_copy(u64 dst, u64 src, u64 n);
extern "C" char machine_user_copy_at[], machine_user_copy_tail[], machine_user_copy_fail[];

namespace machine {

// A read through `movzbl` yields 0 to 255, so a return of 0x100 cannot be a byte of data. This
// assert ties the constant to the `mov $0x100` in the assembly.
static_assert(PROBE_FAULTED == 0x100, "the read probe's failure exit returns 0x100");

// The normal path returns before `machine_probe_read8_fail`. `PROBE_FAULTED` therefore comes back
// only if control is moved to that label.
u64 probe_read8(u64 addr) { return machine_probe_read8(addr); }
// True when the called code returned to `machine_probe_call_back`, which yields 0. The fail label
// yields 1 and makes this false.
bool probe_call(u64 addr) { return machine_probe_call(addr) == 0; }
ProbeSites probe_sites() {
    // The first address is the faulting `movzbl` itself, because it is the probe's first
    // instruction. The call-back site is the return address that `call *%rdi` pushes.
    return ProbeSites{reinterpret_cast<u64>(&machine_probe_read8), reinterpret_cast<u64>(machine_probe_read8_fail),
                      reinterpret_cast<u64>(machine_probe_call_back), reinterpret_cast<u64>(machine_probe_call_fail)};
}

// The assembly copies `n/8` quadwords and then `n%8` bytes. For example, `n` = 13 gives one
// quadword and five bytes. Reaching the end returns 1, and the fail label returns 0.
bool user_copy(u64 dst, u64 src, u64 n) { return machine_user_copy(dst, src, n) == 1; }
CopySites copy_sites() {
    // These are the two `rep` instructions that touch the buffers and may fault, plus the exit to
    // resume at.
    return CopySites{reinterpret_cast<u64>(machine_user_copy_at), reinterpret_cast<u64>(machine_user_copy_tail),
                     reinterpret_cast<u64>(machine_user_copy_fail)};
}

}  // namespace machine
