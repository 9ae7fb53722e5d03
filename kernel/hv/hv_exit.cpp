/*
 * Handles a guest's VM exits. handle logs the exit when tracing is on, counts it, and dispatches
 * by exit code to the CPUID, port I/O, MSR, HLT, nested page fault, hypercall and CR-write
 * handlers. These edit the VMCB page and the saved register block at regs, move RIP past the
 * instruction, and return a STOP code for the caller. RAX and RSP live in the VMCB and the other
 * registers live in regs. Port I/O goes to the vdev models, and guest bytes are read through the
 * VM record's memory base. Serial-log helpers for the hypervisor's output follow.
 */
#include "kernel/hv/hv_exit.hpp"

#include "kernel/hv/hv.hpp"
#include "kernel/hv/hv_dev.hpp"
#include "kernel/hv/hv_vm.hpp"
#include "kernel/hv/vmcb.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/serial.hpp"

namespace hv {

namespace {

constexpr u64 LOW32 = 0xFFFFFFFFull;
// "Vesk", "Hype", "rvis", first letter in the lowest byte.
constexpr u64 SIG_VESK = 0x6B736556, SIG_HYPE = 0x65707948, SIG_RVIS = 0x73697672;

// RAX goes to the VMCB, while RBX, RCX and RDX go to the saved register block.
void answer(u64 vmcb_page, u64 regs, u64 a, u64 b, u64 c, u64 d) {
    vmcb::wr(vmcb_page, vmcb::RAX, a);
    gpr_set(regs, G_RBX, b);
    gpr_set(regs, G_RCX, c);
    gpr_set(regs, G_RDX, d);
}

// The VMCB field behind an emulated MSR, 0 for none.
u64 msr_field(u64 m) {
    // The whole 32-bit ECX value is compared. EFER is handled separately in do_msr.
    switch (m) {
    case 0xC0000100: return vmcb::FS + vmcb::SEG_BASE;
    case 0xC0000101: return vmcb::GS + vmcb::SEG_BASE;
    case 0xC0000102: return vmcb::KERNEL_GS_BASE;
    case 0xC0000081: return vmcb::STAR;
    case 0xC0000082: return vmcb::LSTAR;
    case 0xC0000083: return vmcb::CSTAR;
    case 0xC0000084: return vmcb::SFMASK;
    default: return 0;
    }
}

// Source register of MOV to CR by its ModRM rm field.
u64 reg_of(u64 vmcb_page, u64 regs, u64 rm) {
    // Without REX, an rm of 7 or more reads RDI, so r8–r15 are never selected.
    switch (rm) {
    case 0: return vmcb::rd(vmcb_page, vmcb::RAX);
    case 1: return gpr(regs, G_RCX);
    case 2: return gpr(regs, G_RDX);
    case 3: return gpr(regs, G_RBX);
    case 4: return vmcb::rd(vmcb_page, vmcb::RSP);
    case 5: return gpr(regs, G_RBP);
    case 6: return gpr(regs, G_RSI);
    default: return gpr(regs, G_RDI);
    }
}

// Only size, LOCK and CS/SS/DS/ES override bytes are skipped. REP, FS or GS overrides end the
// scan, and the opcode test then fails.
bool quiet_prefix(u64 b) { return b == 0x66 || b == 0x67 || b == 0xF0 || b == 0x2E || b == 0x36 || b == 0x3E || b == 0x26; }

}  // namespace

// Tracing and the exit counter run before anything else, including for invalid exits.
u64 handle(Kd kd, u64 vm, u64 page, u64 regs, u64 code) {
    spur(kd, page, code);
    count(kd, bucket(code));
    if (code == EXIT_INVALID) {
        set(kd, LAST_VMRUN_FAIL, vmcb::rd(page, vmcb::EXITINFO1));
        return STOP_VMRUN_FAILED;
    }
    switch (code) {
    case EXIT_CPUID:
        do_cpuid(kd, page, regs);
        // Skip sizes are 2 for CPUID and MSR, 3 for VMMCALL and 1 for HLT. VMMCALL skips before
        // its handler, so RIP is already past it when a stop is returned.
        skip(page, 2);
        return STOP_NONE;
    case EXIT_VMMCALL: {
        skip(page, 3);
        return do_hypercall(kd, vm, page, regs);
    }
    case EXIT_IOIO:
        do_io(kd, vm, page, regs);
        // For IOIO exits, EXITINFO2 holds the address of the next instruction.
        vmcb::wr(page, vmcb::RIP, vmcb::rd(page, vmcb::EXITINFO2));
        return STOP_NONE;
    case EXIT_MSR:
        do_msr(kd, page, regs);
        skip(page, 2);
        return STOP_NONE;
    case EXIT_HLT:
        skip(page, 1);
        // HLT with IF clear stops the VM. With IF set, the guest resumes.
        return (vmcb::rd(page, vmcb::RFLAGS) & 0x200) == 0 ? STOP_HALT : STOP_NONE;
    case EXIT_INTR: return STOP_NONE;
    case EXIT_NPF: return do_npf(kd, vm, page);
    case EXIT_SHUTDOWN: return STOP_SHUTDOWN;
    default: break;
    }
    // Exit codes 0x10–0x1F are writes to CR0–CR15.
    if (code >= 0x10 && code <= 0x1F) return do_crwrite(kd, vm, page, regs, code - 0x10);
    return STOP_UNHANDLED;
}

// Only the low 32 bits of RAX are used as the leaf, and ECX is ignored. Leaf 0 returns EBX, ECX
// and EDX such that EBX, EDX, ECX read in the same order as leaf 0x40000000's EBX, ECX, EDX.
// Unlisted leaves return all zeros.
void do_cpuid(Kd, u64 page, u64 regs) {
    u64 leaf = vmcb::rd(page, vmcb::RAX) & LOW32;
    if (leaf == 0) answer(page, regs, 1, SIG_VESK, SIG_RVIS, SIG_HYPE);
    else if (leaf == 1) answer(page, regs, 0x601, 0, 0x80000000, 0x0100A171);
    else if (leaf == 0x40000000) answer(page, regs, 0x40000001, SIG_VESK, SIG_HYPE, SIG_RVIS);
    else answer(page, regs, 0, 0, 0, 0);
}

void do_io(Kd kd, u64 vm, u64 page, u64 regs) {
    (void)regs;
    // Bit 0 is IN, bit 4 is 8-bit, bit 5 is 16-bit and bits 31–16 are the port.
    u64 info = vmcb::rd(page, vmcb::EXITINFO1);
    u64 port = (info >> 16) & 0xFFFF;
    bool in = (info & 1) != 0, size8 = (info & 0x10) != 0, size16 = (info & 0x20) != 0;
    bump(kd, IO_EXITS, 1);
    u64 rax = vmcb::rd(page, vmcb::RAX);
    u64 base = vdev_base(kd);
    if (!in) {
        // An OUT to an unclaimed port is dropped. UART_BYTES grows by how much the model's output
        // count changed.
        if (!vdev::claims(port)) return;
        u64 before = vdev::uart_out_count(kd, base, vm);
        vdev::io_write(kd, base, vm, port, rax, "gast| ");
        bump(kd, UART_BYTES, wrap_sub(vdev::uart_out_count(kd, base, vm), before));
        return;
    }
    // Unclaimed ports read as all ones. 8- and 16-bit reads keep the rest of RAX, while a 32-bit
    // read zero-extends. For example, RAX 0x1234 with an 8-bit read of 0x60 gives 0x1260.
    u64 value = vdev::claims(port) ? vdev::io_read(kd, base, vm, port) : LOW32;
    if (size8) rax = (rax & ~0xFFull) | (value & 0xFF);
    else if (size16) rax = (rax & ~0xFFFFull) | (value & 0xFFFF);
    else rax = value & LOW32;
    vmcb::wr(page, vmcb::RAX, rax);
}

void do_msr(Kd kd, u64 page, u64 regs) {
    // EXITINFO1 is nonzero for WRMSR.
    bool write = vmcb::rd(page, vmcb::EXITINFO1) != 0;
    u64 m = gpr(regs, G_RCX) & LOW32;
    bump(kd, MSR_EXITS, 1);
    msr_spur(kd, m, write);
    u64 field = msr_field(m);
    if (!write) {
        u64 v = 0;
        if (m == MSR_EFER) v = vmcb::rd(page, vmcb::EFER);
        else if (field != 0) v = vmcb::rd(page, field);
        else if (m == 0x10) v = tsc();
        // Unknown MSRs read 0, and MSR 0x10 reads the host's TSC.
        vmcb::wr(page, vmcb::RAX, v & LOW32);
        gpr_set(regs, G_RDX, v >> 32);
        return;
    }
    u64 v = (vmcb::rd(page, vmcb::RAX) & LOW32) | ((gpr(regs, G_RDX) & LOW32) << 32);
    if (m == MSR_EFER) {
        if (on(kd, O_OHNELME)) return;
        u64 old = vmcb::rd(page, vmcb::EFER);
        // Only bits 0x901 come from the guest. LMA (0x400) is kept from the old value, since CR0
        // writes set it, and bit 12 is always set.
        vmcb::wr(page, vmcb::EFER, (old & ~0x901ull) | (v & 0x901) | 0x1000);
        bump(kd, EFER_WRITES, 1);
    } else if (field != 0) {
        vmcb::wr(page, field, v);
        bump(kd, KNOWN_MSR_WRITES, 1);
    } else {
        // Other MSR writes are counted and then discarded.
        bump(kd, OTHER_MSR_WRITES, 1);
    }
}

u64 do_npf(Kd kd, u64 vm, u64 page) {
    // EXITINFO2 is the faulting guest physical address, and npt_map decides whether to back it.
    u64 address = vmcb::rd(page, vmcb::EXITINFO2);
    if (npt_map(kd, vm, address)) {
        bump(kd, NPF_MAPPED, 1);
        return STOP_NONE;
    }
    set(kd, LAST_NPF_REFUSED, address);
    return STOP_NPF;
}

u64 do_crwrite(Kd kd, u64 vm, u64 page, u64 regs, u64 cr) {
    bump(kd, CR_EXITS, 1);
    // A length of 0 means the decode failed and RIP is left unchanged.
    u64 len = decode_movcr(kd, vm, page, regs, cr);
    if (len > 0) {
        skip(page, len);
        return STOP_NONE;
    }
    bump(kd, CR_DECODE_FAIL, 1);
    return STOP_UNHANDLED;
}

u64 decode_movcr(Kd kd, u64 vm, u64 page, u64 regs, u64 cr) {
    // guest_byte reads the address as an offset into guest memory, which matches a linear address
    // only while CR0.PG is clear.
    if ((vmcb::rd(page, vmcb::CR0) & 0x80000000) != 0) return 0;
    u64 at = wrap_add(vmcb::seg_base(page, vmcb::CS), vmcb::rd(page, vmcb::RIP));
    u64 prefixes = 0;
    // A fifth prefix byte fails the decode.
    while (quiet_prefix(guest_byte(kd, vm, wrap_add(at, prefixes)))) {
        if (++prefixes > 4) return 0;
    }
    u64 op = wrap_add(at, prefixes);
    // Out-of-range bytes read as 0, which fails this test. Only MOV to CR (0F 22) is accepted.
    if (guest_byte(kd, vm, op) != 0x0F || guest_byte(kd, vm, wrap_add(op, u64{1})) != 0x22) return 0;
    u64 modrm = guest_byte(kd, vm, wrap_add(op, u64{2}));
    // The ModRM CR field must match the CR named by the exit code.
    if ((modrm >> 6) != 3 || ((modrm >> 3) & 7) != cr) return 0;
    u64 value = reg_of(page, regs, modrm & 7) & LOW32;
    if (cr == 0) {
        u64 efer = vmcb::rd(page, vmcb::EFER);
        // Setting PG while EFER.LME is set turns on LMA, and clearing PG turns it off. For
        // example, EFER 0x100 with value 0x80000011 gives EFER 0x500.
        if ((value & 0x80000000) != 0 && (efer & 0x100) != 0) efer |= 0x400;
        if ((value & 0x80000000) == 0) efer &= ~0x400ull;
        vmcb::wr(page, vmcb::EFER, efer);
        vmcb::wr(page, vmcb::CR0, value);
    } else if (cr == 3) {
        vmcb::wr(page, vmcb::CR3, value);
    } else if (cr == 4) {
        vmcb::wr(page, vmcb::CR4, value);
    }
    // CRs other than 0, 3 and 4 are skipped without any state change.
    return prefixes + 3;
}

// It returns 0 for a bad VM, an address at or past pages*4096, or a VM with no memory. That looks
// the same as a real 0 byte.
u64 guest_byte(Kd kd, u64 vm, u64 address) {
    if (vm >= VM_MAX) return 0;
    const VmRecord& r = vm_at(kd, vm);
    if ((address >> 12) >= r.pages || r.mem_base == 0) return 0;
    return kstate::get8(mem::kva(r.mem_base + address, 1));
}

u64 do_hypercall(Kd kd, u64 vm, u64 page, u64 regs) {
    bump(kd, HYPERCALLS, 1);
    // The function number comes from EAX, and the value and slot from EBX and ECX, each cut to 32
    // bits.
    u64 fn = vmcb::rd(page, vmcb::RAX) & LOW32;
    u64 value = gpr(regs, G_RBX) & LOW32, slot = gpr(regs, G_RCX) & LOW32;
    if (fn == HC_VALUE) {
        value_put(kd, slot, value);
        vm_value_put(kd, vm, slot, value);
    } else if (fn == HC_SIGN_OFF) {
        VmRecord& r = vm_at(kd, vm);
        r.result = value;
        r.signed_off = 1;
        return STOP_SIGNED_OFF;
    } else if (fn == HC_INTERRUPT) {
        // An event already waiting (a timer tick) is not thrown away.
        if ((vmcb::rd(page, vmcb::EVENTINJ) & vmcb::EVENT_VALID) == 0) {
            // This injects vector 0x20 with only the valid bit added.
            vmcb::wr(page, vmcb::EVENTINJ, 0x20 | vmcb::EVENT_VALID);
            bump(kd, INJECTED, 1);
        }
    }
    return STOP_NONE;
}

// Compares the host's current LSTAR with the kernel's recorded syscall vector.
bool host_intact(Kd kd) { return rdmsr(MSR_LSTAR) == vector(kd, V_SYSCALL); }

void say(const char* text) { serial::puts(text); }
// Prints name=decimal followed by a space. kx does the same in hex.
void kv(const char* name, u64 number) {
    serial::puts(name);
    serial::put('=');
    serial::dec(number);
    serial::put(' ');
}
void kx(const char* name, u64 number) {
    serial::puts(name);
    serial::put('=');
    serial::hex(number);
    serial::put(' ');
}
void yesno(const char* name, bool flag) {
    serial::puts(name);
    serial::put('=');
    serial::puts(flag ? "yes " : "no ");
}

void guest_line_end() {
    if (!serial::at_line_start()) serial::nl();
}

// The prefix is printed when guest_out(kd) is 0. Only newline and printable ASCII are printed,
// while every byte is counted.
void guest_putc(Kd kd, u64 c) {
    if (guest_out(kd) == 0) say("gast| ");
    bump(kd, UART_BYTES, 1);
    if (c == 0x0A) serial::nl();
    else if (c >= 0x20 && c < 0x7F) serial::put(static_cast<u8>(c));
}

// Prints nothing unless O_GASTSPUR is on.
void spur(Kd kd, u64 page, u64 code) {
    if (!on(kd, O_GASTSPUR)) return;
    say("hv: sp ");
    kx("c", code);
    kx("rip", vmcb::rd(page, vmcb::RIP));
    kx("i1", vmcb::rd(page, vmcb::EXITINFO1));
    kx("i2", vmcb::rd(page, vmcb::EXITINFO2));
    serial::nl();
}

void msr_spur(Kd kd, u64 m, bool is_write) {
    if (!on(kd, O_GASTSPUR)) return;
    say("hv: msr ");
    serial::hex(m);
    serial::put(' ');
    if (is_write) serial::puts("wr");
    serial::nl();
}

}  // namespace hv
