/*
 * Sets up the syscall MSRs for a CPU, grants ring-3 access to single pages of the current address
 * space, and runs a ring-3 self-test. run calls setup, maps the entry page read-only and a fresh
 * frame as a writable stack, and enters ring 3 through a stub taken from the vector table. handle
 * serves the test's syscalls: 1 prints its argument, 2 leaves ring 3 so run can resume after the
 * enter call and undo the stack mapping. The lowest-level helpers wrap the machine's MSR access.
 */
#include "kernel/arch/x86_64/user.hpp"

#include "kernel/arch/arch.hpp"
#include "kernel/arch/cpu.hpp"
#include "kernel/arch/msr.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/modewords.hpp"
#include "kernel/serial.hpp"

namespace user {

namespace {

constexpr u32 MSR_EFER = 0xC0000080, MSR_STAR = 0xC0000081, MSR_LSTAR = 0xC0000082, MSR_SFMASK = 0xC0000084,
              MSR_GS_BASE = 0xC0000101, MSR_KERNEL_GS_BASE = 0xC0000102;
constexpr u64 V_SYSCALL_ENTRY = 48, V_USER_ENTRY = 49, V_LEAVE_USER = 51, V_ENTER_USER = 50;
constexpr u64 ADDR_MASK = 0x000FFFFFFFFFF000ull;

// On syscall the processor clears TF, DF, IF, IOPL, NT and AC, so ring 3
// cannot hand the kernel a trap flag, a reversed string direction or an
// open SMAP window.
constexpr u64 SYSCALL_FLAG_MASK = 0x47700;

}  // namespace

void wrmsr(u32 m, u64 v) { machine::msr_write(m, v); }
u64 rdmsr(u32 m) { return machine::msr_read(m); }
void gs_set(u64 addr) { wrmsr(MSR_GS_BASE, addr); }
u64 gs_base() { return rdmsr(MSR_GS_BASE); }
bool cpu_has_nx() {
    if (machine::cpuid(0x80000000, 0).eax < 0x80000001) return false;
    return (machine::cpuid(0x80000001, 0).edx >> 20) & 1;
}
u64 vector(Kd kd, u64 index) { return msr::vector(kd, index); }
u64 not_(u64 v) { return ~v; }

void setup_here(Kd kd, u64 record) {
    // STAR selects kernel CS 0x08 for syscall and user selector base 0x1B for sysret.
    wrmsr(MSR_STAR, 0x001B000800000000ull);
    wrmsr(MSR_LSTAR, vector(kd, V_SYSCALL_ENTRY));
    wrmsr(MSR_SFMASK, SYSCALL_FLAG_MASK);
    // EFER bit 0 enables syscall/sysret; bit 11 (0x800) enables no-execute, recorded in NX_ENABLED
    // for the page-table code.
    u64 e = rdmsr(MSR_EFER) | 1;
    if (cpu_has_nx()) {
        e |= 0x800;
        kstate::set(kd, layout::NX_ENABLED, 1);
    } else {
        kstate::set(kd, layout::NX_ENABLED, 0);
    }
    wrmsr(MSR_EFER, e);
    // The record is the kernel's GS base; ring 3 starts with a GS base of 0,
    // parked in the swap register until the first entry to ring 3.
    gs_set(record);
    wrmsr(MSR_KERNEL_GS_BASE, 0);
}

void setup(Kd kd) { setup_here(kd, cpu::record(kd, 0)); }

// Sets the user bit on the PML4 and PDPT entries on the way down, taking both as present. A 2 MiB
// page at PD level is split into the spare table: 512 4 KiB entries that are present, writable and
// still kernel-only, with only the PD entry user-accessible. The leaf keeps only its frame address
// and gets 7 (writable) or 5 (read-only), both user. It returns false if the PD entry has no
// table.
bool map_user_pt(Kd kd, u64 va, bool writable, u64 spare) {
    u64 pml4 = arch::page_root() & ADDR_MASK;
    u64 pml4e = pml4 + 8 * ((va >> 39) & 511);
    kstate::set(pml4e, 0, kstate::get(pml4e, 0) | 4);
    u64 pdpt = kstate::get(pml4e, 0) & ADDR_MASK;
    u64 pdpte = pdpt + 8 * ((va >> 30) & 511);
    kstate::set(pdpte, 0, kstate::get(pdpte, 0) | 4);
    u64 pd = kstate::get(pdpte, 0) & ADDR_MASK;
    u64 pde = pd + 8 * ((va >> 21) & 511);
    u64 e = kstate::get(pde, 0);
    u64 pt;
    if (e & 0x80) {
        u64 big = e & 0x000FFFFFFFE00000ull;
        for (u64 j = 0; j < 512; ++j) kstate::set(spare, 8 * j, (big + 4096 * j) | 3);
        kstate::set(pde, 0, spare | 7);
        pt = spare;
    } else {
        pt = e & ADDR_MASK;
        if (pt == 0) return false;
    }
    u64 pte = pt + 8 * ((va >> 12) & 511);
    kstate::set(pte, 0, (kstate::get(pte, 0) & ADDR_MASK) | (writable ? 7 : 5));
    arch::tlb_flush_all();
    return true;
}

bool map_user(Kd kd, u64 va, bool writable, u64 spare_index) {
    // Index 0 uses the program spare table, any other index the user spare table, both inside kd.
    u64 spare = kd + (spare_index == 0 ? layout::PROGRAM_SPARE_TABLE : layout::USER_SPARE_TABLE);
    return map_user_pt(kd, va, writable, spare);
}

// Clears only the user bit, so the page stays mapped for the kernel; it returns silently at a
// non-present level or a 2 MiB page.
void unmap_user(Kd, u64 va) {
    u64 pml4e = (arch::page_root() & ADDR_MASK) + 8 * ((va >> 39) & 511);
    u64 e = kstate::get(pml4e, 0);
    if (!(e & 1)) return;
    u64 pdpte = (e & ADDR_MASK) + 8 * ((va >> 30) & 511);
    e = kstate::get(pdpte, 0);
    if (!(e & 1)) return;
    u64 pde = (e & ADDR_MASK) + 8 * ((va >> 21) & 511);
    e = kstate::get(pde, 0);
    if (!(e & 1) || (e & 0x80) || (e & ADDR_MASK) == 0) return;
    u64 pte = (e & ADDR_MASK) + 8 * ((va >> 12) & 511);
    kstate::set(pte, 0, kstate::get(pte, 0) & ~4ull);
    arch::tlb_flush_all();
}

using EnterFn = u64 (*)(u64 rip, u64 rsp);
using LeaveFn = void (*)();

// The stack frame's address is also used as its virtual address, and ring 3 starts 16 bytes below
// the page's end. RING3_TEST_SWITCH is 1 only while the test runs. Interrupts are turned back on
// after the return only if they were on before.
bool run(Kd kd) {
    setup(kd);
    u64 entry = vector(kd, V_USER_ENTRY);
    u64 stack = mem::frame_alloc(kd);
    if (stack == 0) return false;
    if (!map_user(kd, entry, false, 0) || !map_user(kd, stack, true, 1)) {
        serial::puts("ring3: no page for ring 3");
        serial::nl();
        mem::frame_free(kd, stack);
        return false;
    }
    serial::puts("ring3: entering at rip=");
    serial::hex(entry);
    serial::puts("  stack=");
    serial::hex(stack);
    serial::nl();
    kstate::set(kd, layout::RING3_TEST_SWITCH, 1);
    bool irq_were_on = arch::irq_are_on();
    reinterpret_cast<EnterFn>(vector(kd, V_ENTER_USER))(entry, stack + 0xFF0);
    if (irq_were_on) arch::irq_on();
    kstate::set(kd, layout::RING3_TEST_SWITCH, 0);
    serial::puts("ring3: back in ring 0");
    serial::nl();
    unmap_user(kd, stack);
    mem::frame_free(kd, stack);
    return true;
}

// Syscall 1 returns 1 when the ring3fault mode is on; any number other than 1 and 2 returns -1.
i64 handle(u64 nr, u64 arg, Kd kd) {
    if (nr == 1) {
        serial::puts("ring3: syscall 1 arg ");
        serial::dec(arg);
        serial::nl();
        return kstate::mode_on(kd, mode::ring3fault) ? 1 : 0;
    }
    if (nr == 2) {
        serial::puts("ring3: syscall 2, back to ring 0");
        serial::nl();
        reinterpret_cast<LeaveFn>(vector(kd, V_LEAVE_USER))();
    }
    return -1;
}

}  // namespace user
