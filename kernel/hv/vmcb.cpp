/*
 * Gives access to a VM's VMCB page by its physical address: each accessor maps the page with
 * mem::kva and reads or writes a field of its width at an architectural offset. vmcb_setup fills a
 * new VM's block from its record with intercepts, the I/O and MSR permission maps, its ASID,
 * nested tables and a real-mode start state. skip moves the guest past an instruction the host
 * handled.
 */
#include "kernel/hv/vmcb.hpp"

#include "kernel/arch/machine.hpp"
#include "kernel/hv/hv.hpp"
#include "kernel/hv/hv_vm.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/mm/mem.hpp"

namespace vmcb {

namespace {
u64 at(u64 page, u64 offset) { return mem::kva(page, 4096) + offset; }
}  // namespace

u64 rd(u64 page, u64 offset) { return kstate::get(at(page, offset), 0); }
void wr(u64 page, u64 offset, u64 value) { kstate::set(at(page, offset), 0, value); }
u64 rd32(u64 page, u64 offset) { return kstate::get32(at(page, offset)); }
void wr32(u64 page, u64 offset, u64 value) { machine::write32(at(page, offset), trunc<u32>(value)); }
void wr16(u64 page, u64 offset, u64 value) { machine::write16(at(page, offset), trunc<u16>(value)); }
void wr8(u64 page, u64 offset, u64 value) { kstate::set8(at(page, offset), value & 0xFF); }

void seg(u64 page, u64 offset, u64 selector, u64 attributes, u64 limit, u64 base) {
    wr16(page, offset + SEG_SEL, selector);
    wr16(page, offset + SEG_ATTR, attributes);
    wr32(page, offset + SEG_LIMIT, limit);
    wr(page, offset + SEG_BASE, base);
}
u64 seg_base(u64 page, u64 offset) { return rd(page, offset + SEG_BASE); }
u64 seg_sel(u64 page, u64 offset) { return kstate::get16(at(page, offset + SEG_SEL)); }

void zero_page(u64 page) { machine::fill_words(mem::kva(page, 4096), 0, 512); }

}  // namespace vmcb

namespace hv {

void skip(u64 vmcb_page, u64 length) {
    // Advances the saved RIP by the instruction's length, so the next entry resumes after the
    // instruction rather than repeating it.
    vmcb::wr(vmcb_page, vmcb::RIP, wrap_add(vmcb::rd(vmcb_page, vmcb::RIP), length));
}

void vmcb_setup(Kd kd, u64 vm) {
    const VmRecord& r = vm_at(kd, vm);
    u64 p = r.vmcb;
    // Cleared first, so every field not written below starts at 0.
    vmcb::zero_page(p);
    if (on(kd, O_GASTCR)) vmcb::wr32(p, vmcb::CR_INTERCEPTS, vmcb::CR_WRITES_VALUE);
    vmcb::wr32(p, vmcb::INTERCEPTS1, vmcb::INTERCEPTS1_VALUE);
    vmcb::wr32(p, vmcb::INTERCEPTS2, vmcb::INTERCEPTS2_VALUE);
    vmcb::wr32(p, vmcb::EXC_INTERCEPTS, 0);
    vmcb::wr(p, vmcb::IOPM_BASE, get(kd, IOPM));
    vmcb::wr(p, vmcb::MSRPM_BASE, get(kd, MSRPM));
    vmcb::wr32(p, vmcb::ASID, r.asid);
    // TLB_CONTROL 1 flushes all TLB entries at the next VMRUN.
    vmcb::wr8(p, vmcb::TLB_CONTROL, 1);
    if (!on(kd, O_NONPT)) {
        vmcb::wr(p, vmcb::NP_ENABLE, 1);
        vmcb::wr(p, vmcb::N_CR3, r.npt);
    }
    // Without V_INTR masking a guest with interrupts off keeps the CPU for
    // good; only VMs the kernel made for itself may run that way.
    bool free_irq = on(kd, O_GASTFREI) && r.owner == 0;
    vmcb::wr32(p, vmcb::VINTR, free_irq ? 0 : vmcb::VINTR_MASKING);
    // Real mode with CS base 0x1000 (selector 0x100 times 16) and RIP 0: the guest starts at
    // guest-physical 0x1000, with its stack just below at 0xFF0 over SS base 0.
    vmcb::seg(p, vmcb::CS, 0x100, 0x9B, 0xFFFF, 0x1000);
    const u64 data_segs[] = {vmcb::ES, vmcb::SS, vmcb::DS, vmcb::FS, vmcb::GS};
    for (u64 s : data_segs) vmcb::seg(p, s, 0, 0x93, 0xFFFF, 0);
    vmcb::seg(p, vmcb::GDTR, 0, 0, 0xFFFF, 0);
    vmcb::seg(p, vmcb::LDTR, 0, 0x82, 0xFFFF, 0);
    vmcb::seg(p, vmcb::TR, 0, 0x8B, 0xFFFF, 0);
    // The crash kind gets an interrupt table of limit 0; every other kind gets a 64 KiB one.
    vmcb::seg(p, vmcb::IDTR, 0, 0, r.kind == KIND_CRASH ? 0 : 0xFFFF, 0);
    vmcb::wr8(p, vmcb::CPL, 0);
    // EFER has only bit 12 (SVME) set, which VMRUN requires in the guest state; CR0 0x10 leaves PE
    // and PG clear.
    vmcb::wr(p, vmcb::EFER, 0x1000);
    vmcb::wr(p, vmcb::CR0, 0x10);
    vmcb::wr(p, vmcb::CR3, 0);
    vmcb::wr(p, vmcb::CR4, 0);
    vmcb::wr(p, vmcb::DR6, 0xFFFF0FF0);
    vmcb::wr(p, vmcb::DR7, 0x400);
    vmcb::wr(p, vmcb::RFLAGS, 2);
    vmcb::wr(p, vmcb::RIP, 0);
    vmcb::wr(p, vmcb::RSP, 0xFF0);
    vmcb::wr(p, vmcb::RAX, 0);
    vmcb::wr(p, vmcb::G_PAT, vmcb::G_PAT_VALUE);
}

}  // namespace hv
