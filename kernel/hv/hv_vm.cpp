/*
 * Manages the fixed table of VM records. To create a VM, it claims a free slot under the creation
 * lock by setting the slot's running word to MAKING, then takes a control page, four nested-table
 * frames and guest memory. It resets the record in finish, loads the guest program, builds the
 * nested tables, and only then marks the slot ready and clears running. The running word is the
 * slot's lock, shared with vm_run and vm_destroy: creation, run and teardown each take it by
 * compare-and-swap from 0, so none of them works on a slot another holds. Most accessors return 0
 * for out-of-range slots.
 */
#include "kernel/hv/hv_vm.hpp"

#include "kernel/arch/cpu.hpp"
#include "kernel/arch/machine.hpp"
#include "kernel/arch/x86_64/fpu.hpp"
#include "kernel/hv/hv.hpp"
#include "kernel/hv/hv_dev.hpp"
#include "kernel/hv/vmcb.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sync/atomic.hpp"
#include "kernel/sched/shares.hpp"

namespace hv {

namespace {

constexpr u64 PAGE = 4096, BIG = 2 * 1024 * 1024, NPT_FRAMES = 4;
// 7 is present, writable and user; 0x87 adds the page-size bit for a 2 MiB entry.
constexpr u64 NP_BITS = 7, NP_BIG_BITS = 0x87;

// Address of entry i in a table frame, through the kernel's mapping of that frame.
u64 npt_entry(u64 table, u64 i) { return mem::kva(table, PAGE) + 8 * i; }

// Every frame a VM holds, given back; fields left 0 were never taken.
void give_back(Kd kd, u64 vmcb_page, u64 npt, u64 run, u64 run_len) {
    if (vmcb_page != 0) mem::frame_free(kd, vmcb_page);
    if (npt != 0) mem::frame_free_run(kd, npt, NPT_FRAMES);
    if (run != 0) mem::frame_free_run(kd, run, run_len);
}

// Steps shared by both sizes once the frames are held.
u64 finish(Kd kd, u64 slot, u64 kind, u64 owner, u64 vmcb_page, u64 npt, u64 mem_base, u64 pages, u64 run,
           u64 run_len, u64 budget) {
    VmRecord& r = vm_at(kd, slot);
    // The generation rises each time the slot is made and skips 0, because vm_run treats
    // generation 0 as matching any. charged is kept because claim has just set it.
    u64 gen = wrap_add(r.generation, u64{1}), charged = r.charged;
    // Every field is zeroed except the running word, which still holds MAKING for this creation.
    for (u64 i = 0; i < sizeof(VmRecord) / 8; ++i)
        if (i != VF_RUNNING) vset(kd, slot, i, 0);
    r.generation = gen == 0 ? 1 : gen;
    r.charged = charged;
    r.vmcb = vmcb_page;
    r.npt = npt;
    r.mem_base = mem_base;
    r.pages = pages;
    r.run_base = run;
    r.run_len = run_len;
    r.kind = kind;
    r.owner = owner;
    r.budget = budget;
    // ASIDs wrap within what the processor offers: every VMRUN flushes the
    // whole TLB, so handing one out again mixes no translations, while one
    // at or above the count would make every VMRUN fail.
    u64 asid = get(kd, NEXT_ASID);
    u64 count = nasid(kd);
    // With a count of 16 and a next ASID of 16, this gives 1. A count below 2 leaves the number
    // unbounded, and 0 is never handed out.
    if (asid == 0 || (count >= 2 && asid >= count)) asid = 1;
    r.asid = asid;
    set(kd, NEXT_ASID, wrap_add(asid, u64{1}));
    // All value slots are cleared and their seen bits dropped, so a new guest never reads its
    // predecessor's values.
    for (u64 i = 0; i < VALUE_SLOTS; ++i) vm_value_put(kd, slot, i, 0);
    r.value_seen = 0;
    return slot;
}

// A free slot, taken for a creation; VM_MAX when none is free or the
// charge's share is spent.
u64 claim(Kd kd, u64 charge, u64 share) {
    WordGuard guard(create_lock(kd), cpu::here(kd));
    // A charge with a share is counted under key charge − 1; otherwise the key is NO_SHARE and no
    // per-charge count is taken.
    u64 key = charge != 0 && share != 0 ? charge - 1 : sched::NO_SHARE, free = 0;
    for (u64 i = 0; i < VM_MAX; ++i) {
        const VmRecord& r = vm_at(kd, i);
        // Only free slots that no run or creation holds are counted for the share check.
        if (r.state == VM_FREE && r.running == 0) ++free;
    }
    if (!sched::share_admits(key, key != sched::NO_SHARE ? vms_charged(kd, charge) : 0, free, shares::T::vm_slots))
        return VM_MAX;
    for (u64 i = 0; i < VM_MAX; ++i) {
        VmRecord& r = vm_at(kd, i);
        // The compare-and-swap takes the slot from 0 to MAKING, so two creations racing for one
        // slot cannot both win.
        if (r.state != VM_FREE || !machine::atomic_cas(reinterpret_cast<u64>(&r.running), 0, MAKING)) continue;
        r.charged = charge;
        return i;
    }
    return VM_MAX;
}

// A claimed slot given up before its VM was made.
void unclaim(Kd kd, u64 slot) {
    // charged is cleared before the running word is released, so the freed slot carries no charge.
    vm_at(kd, slot).charged = 0;
    machine::atomic_store(reinterpret_cast<u64>(&vm_at(kd, slot).running), 0);
}

void load_program(Kd kd, u64 slot) {
    VmRecord& r = vm_at(kd, slot);
    u64 mem = mem::kva(r.mem_base, r.pages * PAGE);
    // Program bounds come in pairs from the HVV words 2·kind+1 and 2·kind+2. A program is copied
    // to guest-physical 0x1000 only when it is nonempty and at most 0x1000 bytes long.
    u64 from = hvv(kd, 2 * r.kind + 1), to = hvv(kd, 2 * r.kind + 2);
    if (from != 0 && to > from && to - from <= 0x1000) copy(mem + 0x1000, from, to - from);
    // The two 0x5A bytes at guest 0x800 are the pattern that guest 1 reads back as 0x5A5A.
    kstate::set8(mem + 0x800, 0x5A);
    kstate::set8(mem + 0x801, 0x5A);
}

void last_steps(Kd kd, u64 slot) {
    vmcb_setup(kd, slot);
    u64 block = gpr_block(kd, slot);
    for (u64 i = 0; i < GPR_WORDS; ++i) gpr_set(block, i, 0);
    vdev::reset(kd, vdev_base(kd), slot);
    vm_at(kd, slot).state = VM_READY;
    bump(kd, VMS_MADE, 1);
    // The running word is released last, so a run never sees a half-made VM.
    machine::atomic_store(reinterpret_cast<u64>(&vm_at(kd, slot).running), 0);
}

}  // namespace

// No bounds check here: callers pass a vm below VM_MAX.
VmRecord& vm_at(Kd kd, u64 vm) { return *reinterpret_cast<VmRecord*>(kd + layout::HV_VMS + sizeof(VmRecord) * vm); }
u64 vget(Kd kd, u64 vm, u64 field) {
    return field < sizeof(VmRecord) / 8 ? kstate::get(reinterpret_cast<u64>(&vm_at(kd, vm)), 8 * field) : 0;
}
void vset(Kd kd, u64 vm, u64 field, u64 value) {
    if (field < sizeof(VmRecord) / 8) kstate::set(reinterpret_cast<u64>(&vm_at(kd, vm)), 8 * field, value);
}
// Sixteen words per VM.
u64 gpr_block(Kd kd, u64 vm) { return kd + layout::HV_GPRS + 16 * 8 * vm; }
u64 gpr(u64 block, u64 index) { return kstate::get(block, 8 * index); }
void gpr_set(u64 block, u64 index, u64 value) { kstate::set(block, 8 * index, value); }

bool vm_valid(Kd kd, u64 vm) { return vm < VM_MAX && vm_at(kd, vm).state != VM_FREE; }
u64 vm_state(Kd kd, u64 vm) { return vm < VM_MAX ? vm_at(kd, vm).state : 0; }
u64 vm_result(Kd kd, u64 vm) { return vm < VM_MAX ? vm_at(kd, vm).result : 0; }
u64 vm_exits(Kd kd, u64 vm) { return vm < VM_MAX ? vm_at(kd, vm).exits : 0; }
u64 vm_big(Kd kd, u64 vm) { return vm < VM_MAX ? vm_at(kd, vm).big2m : 0; }
u64 vm_pages(Kd kd, u64 vm) { return vm < VM_MAX ? vm_at(kd, vm).pages : 0; }
u64 vm_guest(Kd kd, u64 vm) { return vm < VM_MAX ? vm_at(kd, vm).kind : 0; }
u64 vm_owner(Kd kd, u64 vm) { return vm < VM_MAX ? vm_at(kd, vm).owner : 0; }
u64 vm_generation(Kd kd, u64 vm) { return vm_valid(kd, vm) ? vm_at(kd, vm).generation : 0; }

u64 vm_slot(Kd kd) {
    for (u64 i = 0; i < VM_MAX; ++i)
        if (vm_at(kd, i).state == VM_FREE && vm_at(kd, i).running != MAKING) return i;
    return VM_MAX;
}

u64 vms_charged(Kd kd, u64 charge) {
    u64 n = 0;
    for (u64 i = 0; i < VM_MAX; ++i) {
        const VmRecord& r = vm_at(kd, i);
        // Counts the slots this charge holds, whether made or still being made.
        if (r.charged == charge && (r.state != VM_FREE || r.running == MAKING)) ++n;
    }
    return n;
}

u64 pages_for(u64 kind) { return kind == KIND_LM ? 12 : 8; }
// Page 7 is left out of the small nested table, so the guest's first touch of it is a nested page
// fault that npt_map can answer.
u64 hole_page(u64) { return 7; }

u64 vm_value_of(Kd kd, u64 vm, u64 n) {
    return vm < VM_MAX && n < VALUE_SLOTS ? kstate::get(kd + layout::HV_VM_VALUES, 8 * (VALUE_SLOTS * vm + n)) : 0;
}
bool vm_value_seen(Kd kd, u64 vm, u64 n) {
    return vm < VM_MAX && n < VALUE_SLOTS && ((vm_at(kd, vm).value_seen >> n) & 1) != 0;
}
void vm_value_put(Kd kd, u64 vm, u64 n, u64 value) {
    if (vm >= VM_MAX || n >= VALUE_SLOTS) return;
    kstate::set(kd + layout::HV_VM_VALUES, 8 * (VALUE_SLOTS * vm + n), value);
    vm_at(kd, vm).value_seen |= 1ull << n;
}

// Without nested paging guest-physical addresses would be host-physical: no
// VM is made then.
bool may_create(Kd kd, u64 kind) { return ready(kd) && kind <= KIND_LINUX && !on(kd, O_NONPT); }

u64 vm_create(Kd kd, u64 kind, u64 owner, u64 charge, u64 share) {
    if (!may_create(kd, kind)) return VM_MAX;
    u64 slot = claim(kd, charge, share);
    if (slot == VM_MAX) return VM_MAX;
    u64 pages = pages_for(kind);
    // A user's VM is that user's work: its control page, nested tables and
    // guest memory stop at the frame reserve as the user's own pages do.
    mem::For who = charge != 0 && share != 0 ? mem::For::user : mem::For::root;
    u64 page = mem::frame_alloc_for(kd, who), npt = mem::frame_run_for(kd, NPT_FRAMES, who),
        run = mem::frame_run_for(kd, pages, who);
    if (page == 0 || npt == 0 || run == 0) {
        give_back(kd, page, npt, run, pages);
        unclaim(kd, slot);
        return VM_MAX;
    }
    // Guest memory starts at the run itself; only the loop guest gets BUDGET_LOOP.
    finish(kd, slot, kind, owner, page, npt, run, pages, run, pages, kind == KIND_LOOP ? BUDGET_LOOP : BUDGET);
    for (u64 i = 0; i < pages; ++i) vmcb::zero_page(run + i * PAGE);
    load_program(kd, slot);
    npt_build(kd, slot);
    last_steps(kd, slot);
    return slot;
}

u64 vm_create_big(Kd kd, u64 kind, u64 owner, u64 mib) {
    if (!may_create(kd, kind)) return VM_MAX;
    // One page directory maps 1 GiB; a larger request is refused outright.
    if (mib > BIG_MAX_MIB) return VM_MAX;
    u64 slot = claim(kd, 0, 0);
    if (slot == VM_MAX) return VM_MAX;
    // The size is rounded up to 2 MiB units: 8 MiB gives 4 units (2048 pages), 3 MiB gives 2, and
    // 0 still gets one.
    u64 units = (mib + 1) / 2;
    if (units == 0) units = 1;
    // The 512 spare frames let the base move up to the next 2 MiB boundary while staying inside
    // the run.
    u64 pages = units * 512, run_len = pages + 512;
    u64 page = mem::frame_alloc(kd), npt = mem::frame_run(kd, NPT_FRAMES), run = mem::frame_run(kd, run_len);
    if (page == 0 || npt == 0 || run == 0) {
        give_back(kd, page, npt, run, run_len);
        unclaim(kd, slot);
        return VM_MAX;
    }
    // A run starting at 0x1234000 gets the base 0x1400000.
    u64 base = (run + BIG - 1) & ~(BIG - 1);
    finish(kd, slot, kind, owner, page, npt, base, pages, run, run_len, BUDGET);
    // All of it: frames given back by others may hold what no guest should read.
    for (u64 i = 0; i < pages; ++i) vmcb::zero_page(base + i * PAGE);
    load_program(kd, slot);
    vm_at(kd, slot).big2m = npt_build_big(kd, slot);
    last_steps(kd, slot);
    return slot;
}

bool vm_destroy(Kd kd, u64 vm) {
    if (!vm_valid(kd, vm)) return false;
    VmRecord& r = vm_at(kd, vm);
    // A guest running on another CPU keeps its frames until its run ends.
    // The running flag is taken for the teardown, so a run cannot start on
    // frames being given back; a run re-checks the state once it holds it.
    if (!machine::atomic_cas(reinterpret_cast<u64>(&r.running), 0, DESTROYING)) return false;
    // Freeing by run_base and run_len returns the whole run, including the spare frames below a
    // big VM's aligned base.
    give_back(kd, r.vmcb, r.npt, r.run_base, r.run_len);
    fpu::area_free(kd, r.fpu_guest);
    fpu::area_free(kd, r.fpu_host);
    r.state = VM_FREE;
    r.vmcb = 0;
    r.npt = 0;
    r.mem_base = 0;
    r.run_base = 0;
    r.run_len = 0;
    r.fpu_guest = 0;
    r.fpu_host = 0;
    r.guest_xcr0 = 0;
    r.charged = 0;
    machine::atomic_store(reinterpret_cast<u64>(&r.running), 0);
    return true;
}

u64 vm_free_all(Kd kd) {
    u64 n = 0;
    for (u64 i = 0; i < VM_MAX; ++i)
        if (vm_destroy(kd, i)) ++n;
    return n;
}

// One 4K table maps guest-physical pages 0 up to min(pages, 512) one to one onto mem_base, leaving
// out the hole page.
bool npt_build(Kd kd, u64 vm) {
    const VmRecord& r = vm_at(kd, vm);
    if (r.npt == 0 || r.mem_base == 0) return false;
    u64 pml4 = r.npt, pdpt = r.npt + PAGE, pd = r.npt + 2 * PAGE, pt = r.npt + 3 * PAGE;
    for (u64 i = 0; i < NPT_FRAMES; ++i) vmcb::zero_page(r.npt + i * PAGE);
    kstate::set(npt_entry(pml4, 0), 0, pdpt | NP_BITS);
    kstate::set(npt_entry(pdpt, 0), 0, pd | NP_BITS);
    kstate::set(npt_entry(pd, 0), 0, pt | NP_BITS);
    u64 hole = hole_page(r.kind);
    for (u64 i = 0; i < r.pages && i < 512; ++i)
        if (i != hole) kstate::set(npt_entry(pt, i), 0, (r.mem_base + i * PAGE) | NP_BITS);
    return true;
}

u64 npt_build_big(Kd kd, u64 vm) {
    const VmRecord& r = vm_at(kd, vm);
    if (r.npt == 0 || r.mem_base == 0) return 0;
    u64 pml4 = r.npt, pdpt = r.npt + PAGE, pd = r.npt + 2 * PAGE;
    for (u64 i = 0; i < 3; ++i) vmcb::zero_page(r.npt + i * PAGE);
    kstate::set(npt_entry(pml4, 0), 0, pdpt | NP_BITS);
    kstate::set(npt_entry(pdpt, 0), 0, pd | NP_BITS);
    // Each PD entry maps 2 MiB, and there are at most 512 entries, 1 GiB. The count is returned
    // and stored as big2m.
    u64 units = r.pages / 512;
    if (units > 512) units = 512;
    for (u64 n = 0; n < units; ++n) kstate::set(npt_entry(pd, n), 0, (r.mem_base + n * BIG) | NP_BIG_BITS);
    return units;
}

bool npt_map(Kd kd, u64 vm, u64 address) {
    const VmRecord& r = vm_at(kd, vm);
    u64 page = address / PAGE;
    // Only small VMs get pages on demand, and only pages inside their memory and covered by the
    // one table.
    if (r.npt == 0 || r.big2m != 0 || page >= r.pages || page >= 512) return false;
    u64 e = npt_entry(r.npt + 3 * PAGE, page);
    // An entry that is already present is left unchanged and reported as false.
    if ((kstate::get(e, 0) & 1) != 0) return false;
    kstate::set(e, 0, (r.mem_base + page * PAGE) | NP_BITS);
    return true;
}

}  // namespace hv
