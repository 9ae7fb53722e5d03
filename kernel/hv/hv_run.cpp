// The run loop: one VM entered again and again on the calling CPU until
// exit handling stops it or its budget of entries or of host interrupts is spent.
#include "kernel/arch/arch.hpp"
#include "kernel/arch/cpu.hpp"
#include "kernel/arch/machine.hpp"
#include "kernel/arch/x86_64/fpu.hpp"
#include "kernel/hv/hv.hpp"
#include "kernel/hv/hv_dev.hpp"
#include "kernel/hv/hv_exit.hpp"
#include "kernel/hv/hv_vm.hpp"
#include "kernel/hv/vmcb.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/sched/sched.hpp"

namespace hv {

namespace {

// The world switch: VMCB, guest register block, host state page (all but
// the block physical). It opens host interrupts for the guest between CLGI
// and VMRUN and takes the ones that ended the guest at STGI, whatever the
// caller's interrupt flag, which it gives back on return.
using SwitchFn = void (*)(u64 vmcb, u64 regs, u64 host_state);

constexpr u64 TICK_EVERY = 64;

u64 stop_state(u64 reason) {
    switch (reason) {
    case STOP_SIGNED_OFF: return VM_FINISHED;
    case STOP_HALT: return VM_HALTED;
    case STOP_BUDGET: return VM_READY;
    default: return VM_KILLED;
    }
}

// One guest entry on this CPU; false when this CPU cannot enter guests.
// The guest's vector registers are swapped in around the switch, and no
// task switch may take the CPU while they are live (the switch itself
// opens host interrupts).
bool enter(Kd kd, SwitchFn fn, VmRecord& r, u64 block) {
    u64 flags = machine::irq_save();
    u64 here = cpu::here(kd);
    bool ok = cpu_ready(kd, here) && cpu_host_state(kd, here) != 0;
    if (ok) {
        cpu::set(kd, here, cpu::NO_SWITCH, 1);
        fpu::GuestUse use = fpu::guest_begin(kd, r.fpu_host, r.fpu_guest, r.guest_xcr0);
        fn(r.vmcb, block, cpu_host_state(kd, here));
        r.guest_xcr0 = fpu::guest_end(kd, use, r.fpu_host, r.fpu_guest);
        cpu::set(kd, here, cpu::NO_SWITCH, 0);
    }
    machine::irq_restore(flags);
    return ok;
}

// The ticks that fell into the guest were charged to the running task; once
// its slice is spent it gives the CPU up like any other task, and the run
// goes on wherever it is picked again.
void give_way(Kd kd) {
    if (sched::preempt_on(kd) && sched::tget(kd, sched::current(kd), sched::f::slice_left) == 0)
        sched::yield_now(kd);
}

// The two save areas a VM's entries need, made at its first run.
bool fpu_areas(Kd kd, VmRecord& r) {
    if (!fpu::enabled(kd)) return true;
    if (r.fpu_guest == 0) r.fpu_guest = fpu::area_new(kd);
    if (r.fpu_host == 0) r.fpu_host = fpu::area_new(kd);
    return r.fpu_guest != 0 && r.fpu_host != 0;
}

}  // namespace

bool may_inject(Kd kd, u64 vm, u64 page) {
    if ((vmcb::rd(page, vmcb::EVENTINJ) & vmcb::EVENT_VALID) != 0) return false;
    if ((vmcb::rd(page, vmcb::RFLAGS) & 0x200) == 0) return false;
    return (vdev::pic_imr(kd, vdev_base(kd), vm, false) & 1) == 0;
}

bool tick_inject(Kd kd, u64 vm, u64 page) {
    if (!may_inject(kd, vm, page)) return false;
    u64 v = vdev::pic_base(kd, vdev_base(kd), vm, false) & ~7ull;
    if (v == 0) v = 8;
    vmcb::wr(page, vmcb::EVENTINJ, (v & 0xFF) | vmcb::EVENT_VALID);
    bump(kd, INJECTED, 1);
    VmRecord& r = vm_at(kd, vm);
    r.ticks = wrap_add(r.ticks, u64{1});
    return true;
}

u64 vm_run(Kd kd, u64 vm, u64 generation) {
    if (vm >= VM_MAX) return STOP_BAD_VM;
    VmRecord& r = vm_at(kd, vm);
    if (r.state != VM_READY && r.state != VM_HALTED) return STOP_BAD_VM;
    auto fn = reinterpret_cast<SwitchFn>(hvv(kd, HVV_VMRUN));
    u64 here = cpu::here(kd);
    // One CPU at a time: a second caller is turned away, not queued.
    if (fn == nullptr || !machine::atomic_cas(reinterpret_cast<u64>(&r.running), 0, here + 1)) return RUN_BUSY;
    // Destroyed (and perhaps made again) between the check above and the flag.
    bool same = (r.state == VM_READY || r.state == VM_HALTED) && (generation == 0 || r.generation == generation);
    if (!same || !fpu_areas(kd, r)) {
        u64 why = same ? RUN_BUSY : STOP_BAD_VM;
        machine::atomic_store(reinterpret_cast<u64>(&r.running), 0);
        return why;
    }
    u64 page = r.vmcb, block = gpr_block(kd, vm);
    u64 old_state = r.state;
    r.state = VM_READY;
    u64 budget = r.budget;
    u64 interrupted = 0;
    u64 reason = STOP_BUDGET;
    bool entered = false;
    while (budget != 0 && interrupted < RUN_INTERRUPTS) {
        budget -= 1;
        r.since_tick = wrap_add(r.since_tick, u64{1});
        if (r.since_tick >= TICK_EVERY && tick_inject(kd, vm, page)) r.since_tick = 0;
        u64 t0 = tsc();
        if (!enter(kd, fn, r, block)) {
            budget += 1;
            reason = entered ? STOP_BUDGET : RUN_BUSY;
            break;
        }
        entered = true;
        u64 t1 = tsc();
        bump(kd, CYCLES_GUEST, wrap_sub(t1, t0));
        bump(kd, VMRUNS, 1);
        bump(kd, EXITS_TOTAL, 1);
        r.exits = wrap_add(r.exits, u64{1});
        u64 code = vmcb::rd(page, vmcb::EXITCODE);
        r.last_exit = code;
        if (code == EXIT_INTR) interrupted += 1;
        u64 why = handle(kd, vm, page, block, code);
        bump(kd, CYCLES_EXIT, wrap_sub(tsc(), t1));
        if (why != STOP_NONE) {
            reason = why;
            break;
        }
        give_way(kd);
    }
    r.budget = budget;
    if (reason == RUN_BUSY) {
        r.state = old_state;
        machine::atomic_store(reinterpret_cast<u64>(&r.running), 0);
        return RUN_BUSY;
    }
    r.state = stop_state(reason);
    if (r.state == VM_KILLED) {
        r.kill_reason = reason;
        bump(kd, KILLED, 1);
    }
    machine::atomic_store(reinterpret_cast<u64>(&r.running), 0);
    return reason;
}

}  // namespace hv
