// The VM table: eight slots (the slot number is the VM number everywhere),
// each owning a VMCB page, four nested-page-table frames and a run of guest
// memory frames; the guest register blocks; creation, destruction, nested
// paging; and the run loop that enters a guest.
#pragma once
#include "kernel/lib/types.hpp"
#include "kernel/sched/shares.hpp"

namespace hv {

constexpr u64 VM_MAX = 8;  // also "no VM" for creation

// vm_state.
constexpr u64 VM_FREE = 0, VM_READY = 1, VM_HALTED = 2, VM_FINISHED = 3, VM_KILLED = 4;

// vm_stop_reason.
constexpr u64 STOP_NONE = 0, STOP_HALT = 1, STOP_SIGNED_OFF = 2, STOP_SHUTDOWN = 3, STOP_UNHANDLED = 4,
              STOP_BUDGET = 5, STOP_VMRUN_FAILED = 6, STOP_BAD_VM = 6, STOP_NPF = 7;
// Not a stop reason of the VM: the run was refused because another CPU is
// running the VM now, or this CPU cannot enter guests. Nothing changed; the
// system call answers it with -EBUSY.
constexpr u64 RUN_BUSY = 8;
// The running flag while a VM is being destroyed (a run holds its CPU + 1),
// and while a free slot is taken by a creation that has not ended.
constexpr u64 DESTROYING = ~0ull, MAKING = ~0ull - 1;

// Guest kinds (guest_kind).
constexpr u64 KIND_HELLO = 0, KIND_PM = 1, KIND_LOOP = 2, KIND_FAULT = 3, KIND_CRASH = 4, KIND_BENCH = 5,
              KIND_LM = 6, KIND_DEV = 7, KIND_LINUX = 8;

constexpr u64 BUDGET = 4096, BUDGET_LOOP = 64;
// A run ends with STOP_BUDGET as well once this many host interrupts have
// taken the processor back from the guest, so a guest that spins without
// exits of its own holds the calling CPU for about that many timer ticks.
// Counted, not read off the clock: a lagging host makes its clock catch up
// several ticks at one interrupt, and a run bounded by the clock would end
// short of its budget by as much as the machine under it is loaded.
constexpr u64 RUN_INTERRUPTS = 200;
// Big VMs are mapped by one page directory of 2 MiB entries.
constexpr u64 BIG_MAX_MIB = 1024;

// vm_record, the fields in their order; after them the words the host
// keeps besides them.
struct VmRecord {
    u64 state;
    u64 vmcb;         // physical address of the VMCB page
    u64 npt;          // physical address of the 4 nested-page-table frames
    u64 mem_base;     // host-physical address of guest-physical 0
    u64 pages;        // guest memory in 4 KiB pages
    u64 asid;
    u64 exits;
    u64 result;       // sign-off value
    u64 signed_off;
    u64 owner;
    u64 kind;
    u64 last_exit;
    u64 kill_reason;
    u64 budget;       // guest entries left
    u64 run_base;     // guest memory run as allocated
    u64 run_len;
    u64 big2m;        // 2 MiB nested entries; 0 for a small VM
    u64 ticks;        // timer ticks injected
    u64 since_tick;   // guest entries since the last injected tick
    // Beyond the record proper.
    u64 running;      // CPU + 1 while a run is in progress (taken atomically)
    u64 generation;   // grows with every creation in this slot, never 0 for a live VM
    u64 refs;         // capabilities that name the VM (the VM system calls keep it)
    u64 value_seen;   // bit n: the VM's own value slot n was written
    u64 fpu_guest;    // save area of the guest's vector state, 0 until its first run
    u64 fpu_host;     // where the running task's vector state waits during an entry
    u64 guest_xcr0;   // XCR0 as the guest last set it, 0 for the host's
    u64 charged;      // whose share the VM counts against (user id + 1), 0 for the host's own
    u64 spare[5];
};
static_assert(sizeof(VmRecord) == 32 * 8);
static_assert(__builtin_offsetof(VmRecord, budget) == 13 * 8 && __builtin_offsetof(VmRecord, since_tick) == 18 * 8);

// Field indices for vget/vset.
enum VmField : u64 {
    VF_STATE, VF_VMCB, VF_NPT, VF_MEM_BASE, VF_PAGES, VF_ASID, VF_EXITS, VF_RESULT, VF_SIGNED_OFF, VF_OWNER,
    VF_KIND, VF_LAST_EXIT, VF_KILL_REASON, VF_BUDGET, VF_RUN_BASE, VF_RUN_LEN, VF_BIG2M, VF_TICKS,
    VF_SINCE_TICK, VF_RUNNING, VF_GENERATION, VF_REFS, VF_VALUE_SEEN,
};

// guest_gpr_block indices.
constexpr u64 G_RBX = 0, G_RCX = 1, G_RDX = 2, G_RBP = 3, G_R8 = 4, G_R9 = 5, G_R10 = 6, G_R11 = 7, G_R12 = 8,
              G_R13 = 9, G_R14 = 10, G_R15 = 11, G_RDI = 12, G_RSI = 13, GPR_WORDS = 14;

// Record access (vm not range-checked: callers pass 0..7).
VmRecord& vm_at(Kd kd, u64 vm);
u64 vget(Kd kd, u64 vm, u64 field);
void vset(Kd kd, u64 vm, u64 field, u64 value);
u64 gpr_block(Kd kd, u64 vm);
u64 gpr(u64 block, u64 index);
void gpr_set(u64 block, u64 index, u64 value);

// Queries; 0 / false for vm 8 and above.
bool vm_valid(Kd kd, u64 vm);
u64 vm_state(Kd kd, u64 vm);
u64 vm_result(Kd kd, u64 vm);
u64 vm_exits(Kd kd, u64 vm);
u64 vm_big(Kd kd, u64 vm);
u64 vm_pages(Kd kd, u64 vm);
u64 vm_guest(Kd kd, u64 vm);
u64 vm_owner(Kd kd, u64 vm);
u64 vm_generation(Kd kd, u64 vm);
u64 vm_slot(Kd kd);
u64 pages_for(u64 kind);
u64 hole_page(u64 kind);

// A VM's own value slots: hypercall 1 writes them beside the shared ones,
// so one VM's reports can be read without another VM's in between.
u64 vm_value_of(Kd kd, u64 vm, u64 n);
bool vm_value_seen(Kd kd, u64 vm, u64 n);
void vm_value_put(Kd kd, u64 vm, u64 n, u64 value);

// Creation and destruction. A creation charged to someone (charge != 0:
// a share key plus one, with share != 0) is refused once that one holds the
// VM slots' declared share or only ROOT_VMS slots are free
// (sched::share_admits; share 0: no limit); the slot
// is taken and the share counted under the creation lock, so two CPUs never
// make the same slot and a share is never overrun.
constexpr u64 ROOT_VMS = shares::reserve_of(shares::T::vm_slots);
static_assert(shares::size_of(shares::T::vm_slots) == VM_MAX);
u64 vm_create(Kd kd, u64 kind, u64 owner, u64 charge = 0, u64 share = 0);
u64 vms_charged(Kd kd, u64 charge);
u64 vm_create_big(Kd kd, u64 kind, u64 owner, u64 mib);
bool vm_destroy(Kd kd, u64 vm);
u64 vm_free_all(Kd kd);
bool npt_build(Kd kd, u64 vm);
u64 npt_build_big(Kd kd, u64 vm);
bool npt_map(Kd kd, u64 vm, u64 address);

// The run loop (kernel/hv/hv_run.cpp).
// generation, when not 0, must still be the VM's once the run holds it.
u64 vm_run(Kd kd, u64 vm, u64 generation = 0);
bool may_inject(Kd kd, u64 vm, u64 vmcb);
bool tick_inject(Kd kd, u64 vm, u64 vmcb);

}  // namespace hv
