// The virtual-machine calls 1500-1504: create, run, status, destroy and read
// a reported value, each through a capability of kind 9. The capability's
// object is the VM's slot with the slot's generation above it, so a
// capability outlives nothing: once its VM is gone it names no VM, even
// when a new one takes the slot. A VM made here lives while capabilities
// name it and its owner lives; the last one closed or the owner's end
// destroys it.
//
// A VM is the host's to grant: the host's root makes as many as there are
// slots, any other user one at a time, and nobody inside a container any.
#include "kernel/hv/hv.hpp"
#include "kernel/hv/hv_vm.hpp"
#include "kernel/ipc/cap.hpp"
#include "kernel/ipc/perm.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sched/ctr.hpp"
#include "kernel/sched/release.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sys/sys.hpp"
#include "kernel/sched/shares.hpp"

namespace sys {

namespace {

constexpr u64 RIGHTS_GRANTABLE = 0x7B;
constexpr u64 R_VALUE = 0x01, R_RUN = 0x02, R_STATUS = 0x20, R_DESTROY = 0x40;
constexpr u64 NO_CAP = 100, NOT_VM = 101, NO_RIGHT = 102;
constexpr u64 KIND_MAX = 8, STAT_BYTES = 40;
constexpr u64 NO_SLOT = ~u64{0};
constexpr u64 USER_SHARE = shares::share_of(shares::T::vm_slots);

u64 cap_err(i64 n) { return static_cast<u64>(cap::err(n)); }

u64 object_of(u64 vm, u64 generation) { return (generation << 8) | vm; }

// The VM an object names, or VM_MAX when that VM no longer exists.
u64 vm_named(Kd kd, u64 object) {
    u64 vm = object & 0xFF, gen = object >> 8;
    if (vm >= hv::VM_MAX || !hv::vm_valid(kd, vm) || hv::vm_generation(kd, vm) != gen) return hv::VM_MAX;
    return vm;
}

// Capabilities of every task that name the VM, leaving out the slot whose
// table is about to be cleared.
u64 caps_naming(Kd kd, u64 vm, u64 skip) {
    u64 want = object_of(vm, hv::vm_generation(kd, vm)), n = 0;
    for (u64 t = 0; t < cap::TASKS; ++t) {
        if (t == skip) continue;
        for (u64 i = 0; i < cap::SLOTS; ++i)
            if (cap::kind_at(kd, t, i) == cap::KIND_VM && cap::object_at(kd, t, i) == want) ++n;
    }
    return n;
}

// VMs made by these calls carry a nonzero count of their capabilities; the
// hypervisor's own VMs carry 0 and are left alone. A VM whose count falls
// to 0, or whose owner ends, is destroyed.
void collect(Kd kd, u64 skip) {
    for (u64 vm = 0; vm < hv::VM_MAX; ++vm) {
        if (!hv::vm_valid(kd, vm) || hv::vget(kd, vm, hv::VF_REFS) == 0) continue;
        bool owner_ends = skip != NO_SLOT && hv::vm_owner(kd, vm) == skip;
        u64 n = owner_ends ? 0 : caps_naming(kd, vm, skip);
        hv::vset(kd, vm, hv::VF_REFS, n);
        // A VM running on another CPU stays marked and goes at the next release.
        if (n == 0 && !hv::vm_destroy(kd, vm) && hv::vm_valid(kd, vm)) hv::vset(kd, vm, hv::VF_REFS, 1);
    }
}


u64 vm_of(Kd kd, u64 task, u64 handle, u64 right) {
    u64 i = cap::find(kd, task, handle);
    if (i == cap::NONE) return NO_CAP;
    if (cap::kind_at(kd, task, i) != cap::KIND_VM) return NOT_VM;
    u64 vm = vm_named(kd, cap::object_at(kd, task, i));
    if (vm == hv::VM_MAX) return NO_CAP;
    if (!cap::rights_contains(cap::rights_at(kd, task, i), right)) return NO_RIGHT;
    return vm;
}

u64 vm_error(u64 code) {
    if (code == NOT_VM) return cap_err(cap::E_KIND);
    if (code == NO_RIGHT) return cap_err(cap::E_RIGHT);
    return cap_err(cap::E_BAD);
}

u64 do_vm_create(Kd kd, u64 task, u64 kind, u64 rights) {
    if (!hv::ready_on_demand(kd)) return cap_err(cap::E_NOOP);
    if (kind > KIND_MAX) return cap_err(cap::E_ARG);
    if (ctr::ctr_of(kd, task) != 0) return errno_::neg(errno_::eperm);
    u64 key = sched::share_key(kd, task);
    u64 share = key == sched::NO_SHARE ? 0 : USER_SHARE;
    u64 vm = hv::vm_create(kd, kind, task, wrap_add<u64>(key, 1), share);
    if (vm >= hv::VM_MAX) return cap_err(cap::E_FULL);
    u64 h = cap::insert(kd, task, cap::KIND_VM, cap::rights_restrict(rights, RIGHTS_GRANTABLE),
                        object_of(vm, hv::vm_generation(kd, vm)));
    if (h == 0) {
        hv::vm_destroy(kd, vm);
        return cap_err(cap::E_FULL);
    }
    hv::vset(kd, vm, hv::VF_REFS, 1);
    return h;
}

u64 do_vm_stat(Kd kd, u64 task, u64 handle, u64 buffer) {
    u64 vm = vm_of(kd, task, handle, R_STATUS);
    if (vm >= hv::VM_MAX) return vm_error(vm);
    if (buffer == 0) return 0;
    if (!proc::user_writable(kd, task, buffer, STAT_BYTES)) return cap_err(cap::E_ARG);
    u64 rec[5] = {hv::vm_state(kd, vm), hv::vm_exits(kd, vm), hv::vm_result(kd, vm), hv::vm_guest(kd, vm),
                  hv::exits_total(kd)};
    if (!copy_out(kd, task, buffer, reinterpret_cast<u64>(rec), sizeof rec)) return cap_err(cap::E_ARG);
    return 0;
}

}  // namespace

void release_vms(Kd kd, u64 slot, u64 why) {
    if (why & release::END) collect(kd, slot);
}

u64 vm_call(Kd kd, u64 task, u64 nr, u64 a0, u64 a1) {
    switch (nr) {
    case 1500: return do_vm_create(kd, task, a0, a1);
    case 1501: {
        u64 vm = vm_of(kd, task, a0, R_RUN);
        if (vm >= hv::VM_MAX) return vm_error(vm);
        // The handle's own generation: the slot may be made again meanwhile.
        u64 r = hv::vm_run(kd, vm, cap::object_at(kd, task, cap::find(kd, task, a0)) >> 8);
        return r == hv::RUN_BUSY ? errno_::neg(errno_::ebusy) : r;
    }
    case 1502: return do_vm_stat(kd, task, a0, a1);
    case 1503: {
        u64 vm = vm_of(kd, task, a0, R_DESTROY);
        if (vm >= hv::VM_MAX) return vm_error(vm);
        if (!hv::vm_destroy(kd, vm)) return errno_::neg(errno_::ebusy);
        hv::vset(kd, vm, hv::VF_REFS, 0);
        cap::close(kd, task, a0);
        return 0;
    }
    case 1504: {
        u64 vm = vm_of(kd, task, a0, R_VALUE);
        if (vm >= hv::VM_MAX) return vm_error(vm);
        return hv::vm_value_of(kd, vm, a1);
    }
    default: return cap_err(cap::E_ARG);
    }
}

// After a capability is closed: a VM no capability names any more goes.
void vm_caps_changed(Kd kd) { collect(kd, NO_SLOT); }

}  // namespace sys
