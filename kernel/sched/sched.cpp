/*
 * Keeps the task table and each CPU's scheduling state. Tasks are created into free slots under
 * lock 0 (LOCK_TASKS), started from CREATED to READY, and picked round-robin from the slot after
 * the current one up to the high-water mark. switch_to swaps address space, kernel stack, FPU and
 * FS base, then calls the context-switch vector. The tick counts slices down, wakes sleepers and
 * pollers, and preempts; exit_task leaves a zombie that reap frees. Records live in kdata at
 * task_at, table-wide words at SCHED_WORDS, placement words at TASK_PLACEMENT and one on-CPU word
 * per slot. Wake-ups change state by compare-and-swap without the lock; schedule_locked is entered
 * with lock 0 held and never returns holding it.
 */
#include "kernel/sched/sched.hpp"

#include "kernel/arch/arch.hpp"
#include "kernel/arch/cpu.hpp"
#include "kernel/arch/msr.hpp"
#include "kernel/arch/x86_64/apic.hpp"
#include "kernel/arch/x86_64/fpu.hpp"
#include "kernel/diag/hw.hpp"
#include "kernel/ipc/perm.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/sched/ctr.hpp"
#include "kernel/sched/meter.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sched/signal.hpp"
#include "kernel/serial.hpp"
#include "kernel/sync/atomic.hpp"

namespace {

// Table-wide words in kdata.
constexpr u64 W_HIGH_WATER = layout::SCHED_WORDS + 0x00;
// The next pid to hand out: init starts it at 2 because the boot task in slot 0 takes pid 1, and
// new_pid advances it by one per call, so no two calls get the same pid.
constexpr u64 W_NEXT_PID = layout::SCHED_WORDS + 0x08;
constexpr u64 W_SWITCH_TOTAL = layout::SCHED_WORDS + 0x10;
constexpr u64 W_TRACE_INDEX = layout::SCHED_WORDS + 0x18;
constexpr u64 W_PREEMPT = layout::SCHED_WORDS + 0x20;
constexpr u64 W_BOOT_IDLE = layout::SCHED_WORDS + 0x28;
constexpr u64 W_KILLED = layout::SCHED_WORDS + 0x30;
// Holds the init slot plus one, so 0 means there is no init; reparent subtracts one to get the
// slot.
constexpr u64 W_INIT_REF = layout::SCHED_WORDS + 0x38;
// Counts children moved to init by reparent; moves to no heir are not counted.
constexpr u64 W_REPARENT = layout::SCHED_WORDS + 0x40;
// Advanced by every poll kick and read atomically by poll_seq; a poller compares it with the value
// it saw before it went to sleep.
constexpr u64 W_POLL_SEQ = layout::SCHED_WORDS + 0x48;
constexpr u64 W_ROOT_INODE = layout::SCHED_WORDS + 0x50;

// Indexes into the table read through msr::vector: the context-switch routine, the guard address
// built into new frames, slot 0's syscall stack top and the default body of created tasks.
constexpr u64 V_CONTEXT_SWITCH = 55, V_TASK_GUARD = 57, V_SYSCALL_STACK_TOP = 61, V_TASK_MAIN = 62;
// Trace entries are one byte each and the trace stops at this count instead of wrapping.
constexpr u64 TRACE_SIZE = 4096;
// The x86_64 FS base MSR, written with the incoming task's f::fs_base at every switch.
constexpr u64 MSR_FS_BASE = 0xC0000100;
constexpr u64 PAGE = 4096;
constexpr u64 LOCK0 = atomic::LOCK_TASKS;

// Words of the image's zeroed data, one set for the machine.
struct Words {
    // While 0, fill_created pins new processes to CPU 0 and darf_ring3 keeps processes off every
    // other CPU.
    u64 ring3_all = 1;
    // When set, darf_ring3 lets processes run on any CPU whatever its GS check says.
    u64 r3blind = 0;
    u64 gs_lie = 0;
    u64 guard_faults = 0, guard_last_pid = 0, guard_last_depth = 0;
    // One entry per CPU 0..7: 0 untested, 1 passed, 2 failed, written by gs_melden; a process may
    // run on a CPU other than 0 only when its entry is 1.
    u64 gs_state[8] = {};
};
// The one set of these words; state_reset puts it back to the defaults above.
Words w;

u64 here(Kd kd) { return cpu::here(kd); }
u64 word(Kd kd, u64 off) { return kstate::get(kd, off); }
void set_word(Kd kd, u64 off, u64 v) { kstate::set(kd, off, v); }
u64 state_addr(Kd kd, u64 slot) { return sched::task_at(kd, slot) + sched::f::state; }
// One word per slot, 0 when off every CPU and cpu + 1 while on one, so CPU 0 differs from none: a
// task on CPU 0 reads 1.
u64 on_cpu_addr(Kd kd, u64 slot) { return kd + layout::TASK_ON_CPU + 8 * slot; }

// Which CPU a task runs on, kept under lock 0 by every switch: a task's state
// may read ready while it still runs (a wake-up needs no lock), and another
// CPU switching to it then would load a stale stack pointer.
void mark_on(Kd kd, u64 slot, u64 cpu) { machine::atomic_store(on_cpu_addr(kd, slot), cpu + 1); }
void mark_off(Kd kd, u64 slot) { machine::atomic_store(on_cpu_addr(kd, slot), 0); }

// Turns a task from one sleeping state to ready only if it is still in it,
// so a wake-up racing with another CPU can never hand one task to two CPUs.
bool wake_from(Kd kd, u64 slot, u64 from) { return machine::atomic_cas(state_addr(kd, slot), from, sched::READY); }

}  // namespace

namespace sched {

// ---- records -------------------------------------------------------------

u64 slot_high_water(Kd kd) { return word(kd, W_HIGH_WATER); }
u64 switch_total(Kd kd) { return word(kd, W_SWITCH_TOTAL); }
u64 trace_index(Kd kd) { return word(kd, W_TRACE_INDEX); }
void trace_index_set(Kd kd, u64 v) { set_word(kd, W_TRACE_INDEX, v); }
u64 preempt_on(Kd kd) { return word(kd, W_PREEMPT); }
void preempt_set(Kd kd, u64 v) { set_word(kd, W_PREEMPT, v); }
u64 killed_total(Kd kd) { return word(kd, W_KILLED); }
void killed_add(Kd kd) { kstate::add(kd, W_KILLED, 1); }
u64 reparent_total(Kd kd) { return word(kd, W_REPARENT); }
// Takes the init slot plus one, the form reparent reads back; 0 says there is no init.
void init_slot_set(Kd kd, u64 slot_ref) { set_word(kd, W_INIT_REF, slot_ref); }
u64 init_slot_ref(Kd kd) { return word(kd, W_INIT_REF); }
u64 next_pid(Kd kd) { return word(kd, W_NEXT_PID); }
void next_pid_set(Kd kd, u64 pid) { set_word(kd, W_NEXT_PID, pid); }

// Records lie f::RECORD bytes apart from TASK_TABLE; slot 3 starts at TASK_TABLE + 3 * RECORD.
u64 task_at(Kd kd, u64 slot) { return kd + layout::TASK_TABLE + f::RECORD * slot; }
u64 tget(Kd kd, u64 slot, u64 field) { return kstate::get(task_at(kd, slot), field); }
void tset(Kd kd, u64 slot, u64 field, u64 value) { kstate::set(task_at(kd, slot), field, value); }

u64 vector(Kd kd, u64 index) { return msr::vector(kd, index); }

u64 current(Kd kd) { return cpu::get(kd, here(kd), cpu::CURRENT); }

u64 kind_of(Kd kd, u64 slot) { return tget(kd, slot, f::kind); }
// A slot outside the table reads as on no CPU; a stored 1 yields CPU 0.
u64 running_on(Kd kd, u64 slot) {
    u64 v = slot < SLOTS ? machine::atomic_load(on_cpu_addr(kd, slot)) : 0;
    return v == 0 ? NONE_CPU : v - 1;
}
u64 pid_of(Kd kd, u64 slot) { return tget(kd, slot, f::pid); }
u64 stack_low(Kd kd, u64 slot) { return tget(kd, slot, f::stack_low); }

// Scans every slot, not just up to the high-water mark, and skips only FREE ones, so a zombie's
// pid is still found; the lowest matching slot wins.
u64 find_pid(Kd kd, u64 pid) {
    for (u64 s = 0; s < SLOTS; ++s)
        if (tget(kd, s, f::state) != FREE && tget(kd, s, f::pid) == pid) return s;
    return NONE;
}

// Idle tasks never count, so a result above zero means real work is waiting; the idle task gives
// way on it.
u64 ready_count(Kd kd) {
    u64 n = 0, h = slot_high_water(kd);
    for (u64 s = 0; s < h; ++s)
        if (tget(kd, s, f::state) == READY && tget(kd, s, f::kind) != KIND_IDLE) ++n;
    return n;
}

u64 zombies(Kd kd, u64 kind) {
    u64 n = 0, h = slot_high_water(kd);
    for (u64 s = 0; s < h; ++s)
        if (tget(kd, s, f::state) == ZOMBIE && tget(kd, s, f::kind) == kind) ++n;
    return n;
}

// Counts every slot that is neither free nor a zombie, created-but-unstarted and sleeping tasks
// included.
u64 alive_count(Kd kd) {
    u64 n = 0, h = slot_high_water(kd);
    for (u64 s = 0; s < h; ++s) {
        u64 st = tget(kd, s, f::state);
        if (st != FREE && st != ZOMBIE) ++n;
    }
    return n;
}

// Each slot has 16 group words (128 bytes) from TASK_GROUPS.
u64 groups_slot(Kd kd, u64 slot, u64 i) { return kd + layout::TASK_GROUPS + 128 * slot + 8 * i; }
// Clamped to 16, so a larger stored count never reads past the slot's 16 words.
u64 groups_count(Kd kd, u64 slot) {
    u64 n = tget(kd, slot, f::group_count);
    return n > 16 ? 16 : n;
}
u64 groups_at(Kd kd, u64 slot, u64 i) { return i < 16 ? kstate::get(groups_slot(kd, slot, i), 0) : 0; }

bool groups_has(Kd kd, u64 slot, u64 gid) {
    u64 n = groups_count(kd, slot);
    for (u64 i = 0; i < n; ++i)
        if (groups_at(kd, slot, i) == gid) return true;
    return false;
}

void groups_clear(Kd kd, u64 slot) {
    tset(kd, slot, f::group_count, 0);
    for (u64 i = 0; i < 16; ++i) kstate::set(groups_slot(kd, slot, i), 0, 0);
}

// A list of more than 16 is refused before anything changes; otherwise the old list is zeroed
// first, so words past n read 0.
bool groups_set(Kd kd, u64 slot, const u64* list, u64 n) {
    if (n > 16) return false;
    groups_clear(kd, slot);
    for (u64 i = 0; i < n; ++i) kstate::set(groups_slot(kd, slot, i), 0, list[i]);
    tset(kd, slot, f::group_count, n);
    return true;
}

// Copies the creator's groups and zero-fills the rest, so the new slot keeps nothing from an
// earlier occupant.
void groups_inherit(Kd kd, u64 slot, u64 creator) {
    u64 n = groups_count(kd, creator);
    for (u64 i = 0; i < 16; ++i) kstate::set(groups_slot(kd, slot, i), 0, i < n ? groups_at(kd, creator, i) : 0);
    tset(kd, slot, f::group_count, n);
}

// Three placement words per slot (24 bytes), chosen by the PL_ index: last CPU, mask of CPUs run
// on, affinity.
u64 tc_get(Kd kd, u64 slot, u64 wd) { return kstate::get(kd + layout::TASK_PLACEMENT, 24 * slot + 8 * wd); }
void tc_set(Kd kd, u64 slot, u64 wd, u64 v) { kstate::set(kd + layout::TASK_PLACEMENT, 24 * slot + 8 * wd, v); }
u64 cpu_of(Kd kd, u64 slot) { return tc_get(kd, slot, PL_LAST_CPU); }
u64 cpu_mask(Kd kd, u64 slot) { return tc_get(kd, slot, PL_MASK); }
u64 affinity(Kd kd, u64 slot) { return tc_get(kd, slot, PL_AFFINITY); }
void set_affinity(Kd kd, u64 slot, u64 c) { tc_set(kd, slot, PL_AFFINITY, c); }
// ANY_CPU lets the task run anywhere; any other value names its one CPU.
bool may_run(Kd kd, u64 slot, u64 c) {
    u64 a = affinity(kd, slot);
    return a == ANY_CPU || a == c;
}

u64 fpu_area(Kd kd, u64 slot) { return slot < SLOTS ? tget(kd, slot, f::fpu_area) : 0; }
void fpu_set_area(Kd kd, u64 slot, u64 area) {
    if (slot < SLOTS) tset(kd, slot, f::fpu_area, area);
}

// Resets signal handling and makes the task leader of its own group, session and thread group; the
// pid must already be set, which fill_created and adopt ensure by calling fill_common first.
void clear_signals(Kd kd, u64 slot) {
    if (slot >= SLOTS) return;
    signal_::clear_actions(kd, slot);
    const u64 cleared[] = {f::sig_pending, f::sig_blocked, f::sig_frame, f::alarm_tick, f::sig_stop};
    for (u64 fld : cleared) tset(kd, slot, fld, 0);
    u64 pid = tget(kd, slot, f::pid);
    tset(kd, slot, f::pgid, pid);
    tset(kd, slot, f::sid, pid);
    tset(kd, slot, f::tgid, pid);
}

// Makes slot 0 the boot task, running on CPU 0 and pinned there; every other slot starts free with
// affinity ANY_CPU. The high-water mark of 1 limits every scan to slot 0 until a task is created,
// and every CPU's current task starts as slot 0.
void init(Kd kd) {
    for (u64 s = 0; s < SLOTS; ++s) {
        tset(kd, s, f::state, FREE);
        mark_off(kd, s);
    }
    set_word(kd, W_HIGH_WATER, 1);
    set_word(kd, W_NEXT_PID, 2);
    for (u64 id = 0; id < atomic::LOCK_COUNT; ++id) atomic::lock_init(id);
    for (u64 c = 0; c < cpu::MAX; ++c) cpu::set(kd, c, cpu::CURRENT, 0);
    preempt_set(kd, 1);

    tset(kd, 0, f::state, RUNNING);
    mark_on(kd, 0, 0);
    tset(kd, 0, f::pid, 1);
    tset(kd, 0, f::prio, 2);
    tset(kd, 0, f::slice_left, 2);
    tset(kd, 0, f::kind, KIND_BOOT);
    tset(kd, 0, f::pgid, 1);
    tset(kd, 0, f::sid, 1);
    tset(kd, 0, f::tgid, 1);
    tset(kd, 0, f::stack_top, vector(kd, V_SYSCALL_STACK_TOP));
    tset(kd, 0, f::page_root, word(kd, layout::PAGE_ROOT));
    for (u64 s = 0; s < SLOTS; ++s) set_affinity(kd, s, ANY_CPU);
    set_affinity(kd, 0, 0);
    tset(kd, 0, f::fpu_area, fpu::area_new(kd));
    set_kernel_stack(kd, vector(kd, V_SYSCALL_STACK_TOP));
    trace_push(kd, 1);
}

// ---- scheduler -----------------------------------------------------------

void guard_paint(u64 low) {
    // Fills the page just below the stack bottom with GUARD_PATTERN; guard_broken and guard_depth
    // later look for words that changed.
    for (u64 a = low - PAGE; a < low; a += 8) kstate::set(a, 0, GUARD_PATTERN);
}

// Lays out the first switch frame NEW_FRAME_BYTES below the top: 18 zeroed words, then kd, slot
// and kind at words 9, 10 and 13, the body at 16 and the guard address at 17, for the
// context-switch vector to pick up on the first switch.
void frame_build(u64 top, Kd kd, u64 slot, u64 kind, u64 body, u64 guard) {
    u64 sp = top - NEW_FRAME_BYTES;
    for (u64 i = 0; i < 18; ++i) kstate::set(sp, 8 * i, 0);
    kstate::set(sp, 0, 2);
    kstate::set(sp, 8 * 9, kd);
    kstate::set(sp, 8 * 10, slot);
    kstate::set(sp, 8 * 13, kind);
    kstate::set(sp, 8 * 16, body);
    kstate::set(sp, 8 * 17, guard);
}

// A zero bottom means the stack was already taken; otherwise STACK_FRAMES frames are freed from
// one page below low, the guard page included.
void free_stack(Kd kd, u64 low) {
    if (low == 0) return;
    for (u64 i = 0; i < STACK_FRAMES; ++i) mem::frame_free(kd, low - PAGE + PAGE * i);
}

namespace {

// A free slot for a task of `kind` made by `creator` (lock 0 held), 0 when
// none is free or a new process would exceed its creator's share. The
// loader's claim is for an image that replaces its creator's: no share, and
// the last free slot, which no other claim takes.
u64 claim_slot(Kd kd, u64 kind = KIND_WORKER, u64 creator = 0, Claim how = Claim::ordinary) {
    bool loader = how == Claim::loader;
    // Only an ordinary process claim spends a share; kernel tasks and the loader use NO_SHARE and
    // so count nothing.
    u64 key = kind == KIND_PROCESS && !loader ? share_key(kd, creator) : NO_SHARE;
    u64 found = 0, free = 0, mine = 0;
    // Slot 0 is the boot task and never claimed; the lowest free slot is the one returned.
    for (u64 s = 1; s < SLOTS; ++s) {
        if (tget(kd, s, f::state) == FREE) {
            if (found == 0) found = s;
            ++free;
        } else if (key != NO_SHARE && tget(kd, s, f::kind) == KIND_PROCESS && share_key(kd, s) == key) {
            ++mine;
        }
    }
    if (loader) return found;
    // The last free slot is kept back for the loader: with one slot free an ordinary claim gets 0
    // while a loader claim still gets it.
    if (free <= 1) return 0;
    // The share rule sees how many processes the key already holds and how many slots stay free
    // after this claim.
    return share_admits(key, mine, free - 1, shares::T::tasks) ? found : 0;
}

// Clears every word of the record, state included, and tells the meter a new task begins in the
// slot.
void zero_record(Kd kd, u64 slot) {
    for (u64 off = 0; off < f::RECORD; off += 8) tset(kd, slot, off, 0);
    meter::task_new(slot);
}

// The mark is one past the highest slot ever used and only grows; scans stop below it.
void raise_high_water(Kd kd, u64 slot) {
    if (slot_high_water(kd) < slot + 1) set_word(kd, W_HIGH_WATER, slot + 1);
}

u64 new_pid(Kd kd) { return kstate::add(kd, W_NEXT_PID, 1) - 1; }

// A new pid and a full slice: prio holds the slice length and slice_left starts equal to it; the
// page root starts as the kernel's.
void fill_common(Kd kd, u64 slot, u64 kind, u64 slice) {
    zero_record(kd, slot);
    tset(kd, slot, f::pid, new_pid(kd));
    tset(kd, slot, f::prio, slice);
    tset(kd, slot, f::slice_left, slice);
    tset(kd, slot, f::kind, kind);
    tset(kd, slot, f::page_root, word(kd, layout::PAGE_ROOT));
}

// The record of a created task and its first switch frame (lock 0 held).
void fill_created(Kd kd, u64 slot, u64 kind, u64 slice, u64 arg, u64 body, u64 low, u64 area) {
    // The whole stack is painted first, so stack_high can later find the deepest word ever
    // written.
    u64 top = low + STACK_SIZE;
    for (u64 a = low; a < top; a += 8) kstate::set(a, 0, STACK_PAINT);
    if (body == 0) body = vector(kd, V_TASK_MAIN);

    // The creating task becomes the parent and the source of the copied credentials, groups and,
    // in create, of frame ownership.
    u64 creator = current(kd);
    fill_common(kd, slot, kind, slice);
    tset(kd, slot, f::stack_low, low);
    tset(kd, slot, f::stack_top, top);
    tset(kd, slot, f::fpu_area, area);
    tset(kd, slot, f::start_arg, arg);
    tset(kd, slot, f::parent_slot, creator);
    // Copies every record word from f::uid through f::umask, both ends included.
    for (u64 off = f::uid; off <= f::umask; off += 8) tset(kd, slot, off, tget(kd, creator, off));
    groups_inherit(kd, slot, creator);
    tset(kd, slot, f::cwd_inode, word(kd, W_ROOT_INODE));
    // 8 lies outside the CPU numbers 0..7 used here, so a task that never ran is not counted by
    // ring3_foreign.
    tc_set(kd, slot, PL_LAST_CPU, 8);
    tc_set(kd, slot, PL_MASK, 0);
    set_affinity(kd, slot, kind == KIND_PROCESS && !w.ring3_all ? 0 : ANY_CPU);
    clear_signals(kd, slot);

    frame_build(top, kd, slot, kind, body, vector(kd, V_TASK_GUARD));
    // The first switch to this task loads the frame built just above.
    tset(kd, slot, f::saved_sp, top - NEW_FRAME_BYTES);
    // CREATED keeps the task out of pick until start moves it to READY.
    tset(kd, slot, f::state, CREATED);
    raise_high_water(kd, slot);
}

}  // namespace

// A container member spends its container's share: container 3 gives 0x100000003, which no 32-bit
// uid can equal.
u64 share_key(Kd kd, u64 slot) {
    if (slot >= SLOTS) return NO_SHARE;
    if (u64 c = ctr::ctr_of(kd, slot)) return 1ull << 32 | c;
    // A user running with euid 0 (a set-uid-root program) still spends the
    // share of the user who ran it: only a real and effective root has none.
    u64 uid = perm::uid_of(kd, slot) & 0xFFFFFFFF;
    return uid == 0 && perm::host_root(kd, slot) ? NO_SHARE : uid;
}

// A dry run of the claim under lock 0; once the lock is dropped the answer may already be out of
// date.
bool slot_left(Kd kd, Claim how) {
    LockGuard g(LOCK0, here(kd));
    return claim_slot(kd, KIND_PROCESS, current(kd), how) != 0;
}

u64 create(Kd kd, u64 kind, u64 slice, u64 arg, u64 body, Claim how) {
    // A process's kernel stack and FPU area are its creator's work, under
    // the frame rule like its pages; a kernel task's are the kernel's own.
    bool process = kind == KIND_PROCESS;
    mem::For who = proc::frames_for(kd, current(kd));
    // One run of STACK_FRAMES frames: the first is the guard page, the rest the stack.
    u64 run = process ? mem::frame_run_for(kd, STACK_FRAMES, who) : mem::frame_run(kd, STACK_FRAMES);
    if (run == 0) return 0;
    u64 low = run + PAGE;
    guard_paint(low);
    u64 area = process ? fpu::area_new_for(kd, who) : fpu::area_new(kd);
    // An FPU area is required only while the FPU is enabled; otherwise a 0 area is accepted.
    if (area == 0 && fpu::enabled(kd)) {
        mem::frame_free_run(kd, run, STACK_FRAMES);
        return 0;
    }
    u64 slot;
    {
        LockGuard g(LOCK0, here(kd));
        slot = claim_slot(kd, kind, current(kd), how);
        // The record is filled under the same hold of lock 0 that claimed the slot, so no other
        // CPU sees a claimed but half-filled slot.
        if (slot != 0) fill_created(kd, slot, kind, slice, arg, body, low, area);
    }
    // Without a slot the stack run and FPU area go back, so a failed create leaves nothing behind.
    if (slot == 0) {
        mem::frame_free_run(kd, run, STACK_FRAMES);
        if (area) fpu::area_free(kd, area);
    }
    return slot;
}

// An ordinary worker claim left zeroed and CREATED: no pid, stack or frame, and the high-water
// mark is not raised (high_water_raise does that).
u64 claim_bare(Kd kd) {
    LockGuard g(LOCK0, here(kd));
    u64 slot = claim_slot(kd);
    if (slot != 0) {
        zero_record(kd, slot);
        tset(kd, slot, f::state, CREATED);
    }
    return slot;
}

// Claims one named slot; slot 0 and slots outside the table are refused, and so is a slot that is
// not free.
bool claim_at(Kd kd, u64 slot) {
    if (slot == 0 || slot >= SLOTS) return false;
    LockGuard g(LOCK0, here(kd));
    if (tget(kd, slot, f::state) != FREE) return false;
    zero_record(kd, slot);
    tset(kd, slot, f::state, CREATED);
    return true;
}

void high_water_raise(Kd kd, u64 slot) {
    LockGuard g(LOCK0, here(kd));
    raise_high_water(kd, slot);
}

// Moves a task from CREATED to READY only once: a second start, or a slot in any other state,
// gives false.
bool start(Kd kd, u64 slot) {
    if (slot >= SLOTS) return false;
    return machine::atomic_cas(state_addr(kd, slot), CREATED, READY);
}

// Makes the code already running here a task: RUNNING and on this CPU at once, pinned to it, with
// the given stack top and no saved frame. The FPU area is taken before the lock and given back
// when no slot is free.
u64 adopt(Kd kd, u64 kind, u64 slice, u64 top) {
    u64 area = fpu::area_new(kd);
    u64 me = here(kd);
    u64 slot;
    {
        LockGuard g(LOCK0, me);
        slot = claim_slot(kd);
        if (slot != 0) {
            fill_common(kd, slot, kind, slice);
            tset(kd, slot, f::stack_top, top);
            tset(kd, slot, f::fpu_area, area);
            tc_set(kd, slot, PL_LAST_CPU, me);
            tc_set(kd, slot, PL_MASK, 1ull << me);
            set_affinity(kd, slot, me);
            clear_signals(kd, slot);
            tset(kd, slot, f::state, RUNNING);
            mark_on(kd, slot, me);
            raise_high_water(kd, slot);
        }
    }
    if (slot == 0 && area) fpu::area_free(kd, area);
    return slot;
}

void set_idle(Kd kd, u64 slot) {
    cpu::set(kd, here(kd), cpu::IDLE, slot);
    set_word(kd, W_BOOT_IDLE, slot);
}

u64 boot_idle(Kd kd) { return word(kd, W_BOOT_IDLE); }

u64 irq_save() { return arch::irq_save(); }
void irq_restore(u64 flags) { arch::irq_restore(flags); }

// Interrupts go off before lock 0 is taken, since on_tick takes the same lock; schedule_locked
// gives the lock back, and the flags are restored once this task runs again.
void schedule(Kd kd) {
    u64 flags = irq_save();
    atomic::lock_take(LOCK0, here(kd));
    schedule_locked(kd);
    irq_restore(flags);
}

void yield_now(Kd kd) { schedule(kd); }

// Kernel tasks pass everywhere, and processes always pass on CPU 0 or with r3blind set; otherwise
// the CPU must be below 8 and have passed its GS check, and with ring3_all off no other CPU
// passes.
bool darf_ring3(Kd kd, u64 slot, u64 c) {
    if (kind_of(kd, slot) != KIND_PROCESS) return true;
    if (w.r3blind || c == 0) return true;
    if (!w.ring3_all) return false;
    return c < 8 && w.gs_state[c] == 1;
}

// Round-robin from the slot after the current one: with current 2 and mark 5 it tries 3, 4, 0, 1,
// then 2. A ready task still marked on another CPU is skipped, since its stack pointer may not be
// saved yet. With no candidate the current task keeps the CPU if RUNNING, else this CPU's idle
// task runs.
u64 pick(Kd kd) {
    u64 h = slot_high_water(kd);
    u64 me = here(kd);
    u64 c = current(kd);
    for (u64 i = 1; i <= h; ++i) {
        u64 cand = (c + i) % h;
        if (tget(kd, cand, f::kind) == KIND_IDLE || tget(kd, cand, f::state) != READY) continue;
        if (!may_run(kd, cand, me) || !darf_ring3(kd, cand, me)) continue;
        u64 on = running_on(kd, cand);
        if (on != NONE_CPU && on != me) continue;
        return cand;
    }
    if (tget(kd, c, f::state) == RUNNING) return c;
    return cpu::get(kd, me, cpu::IDLE);
}

// Only containers 1..7 have a share; 0 means none.
u64 ctr_share_of(Kd kd, u64 slot) {
    if (slot >= SLOTS) return 0;
    u64 c = tget(kd, slot, f::container);
    if (c == 0 || c >= 8) return 0;
    return ctr::share(kd, c);
}

void ctr_tick(Kd kd, u64 slot) {
    if (slot >= SLOTS) return;
    u64 c = tget(kd, slot, f::container);
    if (c == 0 || c >= 8) return;
    ctr::tick(kd, c);
}

// Scales the slice by the container's percentage: prio 4 at 50 gives 2, prio 1 at 30 gives 0 and
// is raised to 1; a share of 0 or over 99 leaves prio as is.
u64 budget_for(Kd kd, u64 slot) {
    u64 b = tget(kd, slot, f::prio);
    u64 s = ctr_share_of(kd, slot);
    if (s == 0 || s > 99) return b;
    u64 v = b * s / 100;
    return v < 1 ? 1 : v;
}

void schedule_locked(Kd kd) {
    u64 c = current(kd);
    u64 n = pick(kd);
    if (n != c) {
        // Only a RUNNING task goes back to READY; one that set itself sleeping, waiting, polling
        // or zombie before calling keeps that state.
        if (tget(kd, c, f::state) == RUNNING) tset(kd, c, f::state, READY);
        tset(kd, n, f::state, RUNNING);
        tset(kd, n, f::slice_left, budget_for(kd, n));
        // The outgoing task's container is charged for the turn it just had.
        ctr_tick(kd, c);
        switch_to(kd, c, n);
    } else {
        // A lock-free wake-up may have made the current task ready; it keeps
        // the CPU, so it must not stay pickable by another CPU.
        if (tget(kd, c, f::state) == READY) tset(kd, c, f::state, RUNNING);
        tset(kd, c, f::slice_left, budget_for(kd, c));
    }
    // Reached when this task runs again; it gives back the lock taken on the path that switched to
    // it.
    atomic::lock_give(LOCK0);
}

// Byte 4 of an x86_64 TSS is RSP0, the stack taken on entry from ring 3; the CPU's own TSS is used
// first, then the shared one, and with neither only the per-CPU word is set.
void set_kernel_stack(Kd kd, u64 top) {
    u64 me = here(kd);
    cpu::set(kd, me, cpu::KSTACK, top);
    u64 tss = cpu::get(kd, me, cpu::TSS_ADDR);
    if (tss == 0) tss = word(kd, layout::TSS);
    if (tss == 0) return;
    kstate::set(tss, 4, top);
}

void fsbase_apply(Kd kd, u64 slot) {
    if (slot >= SLOTS) return;
    msr::wr(kd, MSR_FS_BASE, tget(kd, slot, f::fs_base));
}

// The parent's live FPU registers are saved to its area first, so the child gets the current state
// and not an older copy.
void fpu_inherit(Kd kd, u64 parent, u64 child) {
    u64 from = fpu_area(kd, parent);
    fpu::sync_here(kd, from);
    fpu::area_copy(kd, fpu_area(kd, child), from);
}

void fpu_reset(Kd kd, u64 slot) {
    if (u64 area = fpu_area(kd, slot)) {
        fpu::area_init(kd, area);
        fpu::adopt_now(kd, area);
    }
}

using SwitchFn = void (*)(u64 old_sp_field, u64 new_sp);

// The order matters: on-CPU marks and current first, then page root (reloaded only when it
// differs), kernel stack, FPU and FS base for the new task, and last the context-switch routine,
// which saves the old stack pointer into the old record and loads the new one. The meter hook runs
// before it because afterwards this code runs as the old task.
void switch_to(Kd kd, u64 old_slot, u64 new_slot) {
    u64 me = here(kd);
    // Lock 0 stays held until the new task runs, so no CPU looks at the old
    // task before the switch below has saved its stack pointer.
    mark_off(kd, old_slot);
    mark_on(kd, new_slot, me);
    cpu::set(kd, me, cpu::CURRENT, new_slot);
    cpu::add(kd, me, cpu::SWITCHES, 1);
    if (kind_of(kd, new_slot) != KIND_IDLE) cpu::add(kd, me, cpu::BUSY_SWITCHES, 1);
    tc_set(kd, new_slot, PL_LAST_CPU, me);
    tc_set(kd, new_slot, PL_MASK, cpu_mask(kd, new_slot) | (1ull << me));
    kstate::add(kd, W_SWITCH_TOTAL, 1);
    kstate::add(task_at(kd, new_slot), f::runs, 1);
    trace_push(kd, pid_of(kd, new_slot));
    u64 root = tget(kd, new_slot, f::page_root);
    if (root != 0 && root != arch::page_root()) arch::page_root_set(root);
    set_kernel_stack(kd, tget(kd, new_slot, f::stack_top));
    fpu::switch_(kd, me, fpu_area(kd, old_slot), fpu_area(kd, new_slot));
    fsbase_apply(kd, new_slot);
    auto fn = reinterpret_cast<SwitchFn>(vector(kd, V_CONTEXT_SWITCH));
    meter::switch_hook(kd, new_slot);
    fn(task_at(kd, old_slot) + f::saved_sp, tget(kd, new_slot, f::saved_sp));
}

namespace {

// The hold meter's look at a tick: another task waits for this CPU while
// the current one keeps it past its turn (due: its slice is spent, or
// nothing but giving way would end its turn).
void meter_tick(Kd kd, bool due) {
    if (!meter::enabled()) return;
    u64 c = current(kd);
    // Only a due tick of a non-idle task asks pick; otherwise the current task counts as keeping
    // its own turn.
    u64 n = due && kind_of(kd, c) != KIND_IDLE ? pick(kd) : c;
    // True only when some task other than the current and the idle task would take the CPU.
    meter::tick_hook(kd, n != c && n != cpu::get(kd, here(kd), cpu::IDLE));
}

}  // namespace

// A tick for which the scheduler does not run still lets the meter see it as due.
void tick_unscheduled(Kd kd) { meter_tick(kd, true); }

void on_tick(Kd kd) {
    u64 me = here(kd);
    cpu::add(kd, me, cpu::TICKS, 1);
    atomic::lock_take(LOCK0, me);
    u64 now = word(kd, layout::TICKS);
    u64 h = slot_high_water(kd);
    // Sleepers and pollers whose wake tick has come become ready by compare-and-swap, so a wake-up
    // on another CPU and this one make a task ready once.
    for (u64 s = 0; s < h; ++s) {
        u64 st = tget(kd, s, f::state);
        if ((st == SLEEPING || st == POLLING) && tget(kd, s, f::wake_tick) <= now) wake_from(kd, s, st);
    }
    u64 c = current(kd);
    kstate::add(task_at(kd, c), f::ticks, 1);
    if (kind_of(kd, c) == KIND_IDLE) cpu::add(kd, me, cpu::IDLE_TICKS, 1);
    // The guard page of the running task is checked on every tick.
    guard_check(kd, c);
    meter_tick(kd, !preempt_on(kd) || tget(kd, c, f::slice_left) < 2);
    // A guest's vector state is live on this CPU: the task running it keeps
    // the CPU until the entry ends (a short while: host interrupts end it).
    // The tick is still its own; a spent slice makes it give way after the entry.
    if (cpu::get(kd, me, cpu::NO_SWITCH) != 0) {
        u64 left = tget(kd, c, f::slice_left);
        // The slice still runs down while switches are barred: a slice of 1 becomes 0, and the
        // task gives way after the entry.
        if (preempt_on(kd)) tset(kd, c, f::slice_left, left < 2 ? 0 : left - 1);
        atomic::lock_give(LOCK0);
        return;
    }
    if (!preempt_on(kd)) {
        // Without preemption the idle task would keep the CPU for ever once a
        // sleeper wakes; it holds no slice worth keeping, so it gives way.
        if (kind_of(kd, c) == KIND_IDLE && ready_count(kd) > 0) {
            // schedule_locked gives back lock 0, so this path must not give it again.
            schedule_locked(kd);
            return;
        }
        atomic::lock_give(LOCK0);
        return;
    }
    u64 left = tget(kd, c, f::slice_left);
    // A slice of 2 lasts two ticks: the first leaves 1, the second finds 1, sets 0 and
    // reschedules.
    if (left < 2) {
        tset(kd, c, f::slice_left, 0);
        schedule_locked(kd);
    } else {
        tset(kd, c, f::slice_left, left - 1);
        atomic::lock_give(LOCK0);
    }
}

// Gives back lock 0 held across the switch into this task and turns interrupts on; a task that
// does not resume inside schedule_locked needs this.
void enter_task(Kd kd) {
    atomic::lock_give(LOCK0);
    arch::irq_on();
}

void ring3_all_set(u64 v) { w.ring3_all = v; }
u64 ring3_alle_an() { return w.ring3_all; }
void r3blind_set(u64 v) { w.r3blind = v; }
u64 r3blind_an() { return w.r3blind; }
void gs_lie_set(u64 v) { w.gs_lie = v; }
u64 gs_luege_an() { return w.gs_lie; }

// ---- guard, GS checks, reports, trace -------------------------------------

bool guard_broken(Kd kd, u64 slot) {
    u64 low = stack_low(kd, slot);
    if (low == 0) return false;
    return kstate::get(low - 8, 0) != GUARD_PATTERN || kstate::get(low - PAGE, 0) != GUARD_PATTERN;
}

// Distance below the bottom of the first changed word going down: intact at 8 but changed at 16
// gives 16; 0 when the whole page is intact.
u64 guard_depth(Kd kd, u64 slot) {
    u64 low = stack_low(kd, slot);
    if (low == 0) return 0;
    for (u64 d = 8; d <= PAGE; d += 8)
        if (kstate::get(low - d, 0) != GUARD_PATTERN) return d;
    return 0;
}

// Counts and reports the overflow, then repaints the guard, so the same overflow is reported once
// unless the stack reaches down again.
void guard_check(Kd kd, u64 slot) {
    if (!guard_broken(kd, slot)) return;
    w.guard_faults++;
    w.guard_last_pid = pid_of(kd, slot);
    w.guard_last_depth = guard_depth(kd, slot);
    serial::puts("KERNSTAPEL UEBERGELAUFEN: aufgabe ");
    serial::dec(slot);
    serial::puts("  pid=");
    serial::dec(w.guard_last_pid);
    serial::puts("  tief=");
    serial::dec(w.guard_last_depth);
    serial::puts("  kstack=");
    serial::hex(stack_low(kd, slot));
    serial::nl();
    guard_paint(stack_low(kd, slot));
}

u64 guard_faults() { return w.guard_faults; }
u64 guard_last_pid() { return w.guard_last_pid; }
u64 guard_last_depth() { return w.guard_last_depth; }

// Deepest use: with a 16384-byte stack whose first changed word is 1024 above the bottom, the
// result is 15360; 0 for a task without its own stack.
u64 stack_high(Kd kd, u64 slot) {
    u64 low = stack_low(kd, slot), top = tget(kd, slot, f::stack_top);
    if (low == 0 || top <= low) return 0;
    for (u64 a = low; a < top; a += 8)
        if (kstate::get(a, 0) != STACK_PAINT) return top - a;
    return 0;
}

// A CPU number of 8 or more is ignored.
void gs_melden(u64 c, bool passed) {
    if (c < 8) w.gs_state[c] = passed ? 1 : 2;
}
// The expected GS value on a CPU is its own record address from cpu::record.
u64 gs_soll(Kd kd) { return cpu::record(kd, here(kd)); }
bool gs_check(Kd kd, u64 actual) {
    bool ok = actual == gs_soll(kd);
    gs_melden(here(kd), ok);
    return ok;
}
bool gs_ready(u64 c) { return c < 8 && w.gs_state[c] == 1; }
u64 gs_error() {
    u64 n = 0;
    for (u64 c = 0; c < 8; ++c)
        if (w.gs_state[c] == 2) ++n;
    return n;
}

// Writes the current task's stack top back into this CPU's stack word and TSS.
void kstack_again(Kd kd) { set_kernel_stack(kd, tget(kd, current(kd), f::stack_top)); }
u64 kstack_hier(Kd kd) { return cpu::get(kd, here(kd), cpu::KSTACK); }
u64 hier(Kd kd) { return here(kd); }
u64 kerne(Kd kd) { return cpu::count(kd); }
u64 syscalls_of(Kd kd, u64 c) { return c < 8 ? cpu::get(kd, c, cpu::SYSCALLS) : 0; }

// Sums at most the first 8 CPUs, as syscalls_of answers 0 beyond them.
u64 syscalls_sum(Kd kd) {
    u64 s = 0, n = kerne(kd);
    for (u64 c = 0; c < n && c < 8; ++c) s += syscalls_of(kd, c);
    return s;
}

u64 bits_in(u64 v) { return static_cast<u64>(__builtin_popcountll(v)); }

// Starts at slot 1 and counts zombies too, only free slots are skipped.
u64 ring3_prozesse(Kd kd) {
    u64 n = 0, h = slot_high_water(kd);
    for (u64 s = 1; s < h; ++s)
        if (kind_of(kd, s) == KIND_PROCESS && tget(kd, s, f::state) != FREE) ++n;
    return n;
}

// Counts distinct CPUs, 0..7 only, that any process slot's mask records.
u64 ring3_kerne(Kd kd) {
    u64 mask = 0, h = slot_high_water(kd);
    for (u64 s = 1; s < h; ++s)
        if (kind_of(kd, s) == KIND_PROCESS) mask |= cpu_mask(kd, s);
    return bits_in(mask & 0xFF);
}

// Counts process slots last run on CPU 1..7; a last CPU of 0 or the never-run value 8 is not
// counted.
u64 ring3_foreign(Kd kd) {
    u64 n = 0, h = slot_high_water(kd);
    for (u64 s = 1; s < h; ++s) {
        u64 last = cpu_of(kd, s);
        if (kind_of(kd, s) == KIND_PROCESS && last >= 1 && last <= 7) ++n;
    }
    return n;
}

void ring3_bericht(Kd kd) {
    u64 me = here(kd);
    u64 h = slot_high_water(kd), mask = 0, count = 0;
    for (u64 s = 1; s < h; ++s) {
        if (kind_of(kd, s) != KIND_PROCESS || tget(kd, s, f::state) == FREE) continue;
        u64 m = cpu_mask(kd, s);
        mask |= m;
        ++count;
        // Each report line is written between line_at and line_clear on this CPU.
        u64 held = serial::line_at(me);
        serial::puts("r3: pid=");
        serial::dec(pid_of(kd, s));
        serial::puts("  kern=");
        serial::dec(cpu_of(kd, s));
        serial::puts("  maske=");
        serial::hex(m);
        serial::puts("  n=");
        serial::dec(bits_in(m));
        serial::puts("  runs=");
        serial::dec(tget(kd, s, f::runs));
        serial::nl();
        serial::line_clear(held);
    }
    u64 held = serial::line_at(me);
    serial::puts("r3: prozesse=");
    serial::dec(count);
    serial::puts("  kerne=");
    serial::hex(mask);
    serial::puts("  n=");
    serial::dec(bits_in(mask));
    serial::puts("  fremd=");
    serial::dec(ring3_foreign(kd));
    serial::puts("  alle=");
    serial::dec(w.ring3_all ? 1 : 0);
    serial::nl();
    serial::line_clear(held);

    held = serial::line_at(me);
    u64 t1 = kstate::get(kd, layout::SYSCALL_TOTAL);
    serial::puts("r3: syscalls ");
    u64 n = kerne(kd), s = 0;
    for (u64 c = 0; c < n && c < 8; ++c) {
        serial::puts(" c");
        serial::dec(c);
        serial::put('=');
        serial::dec(syscalls_of(kd, c));
        s += syscalls_of(kd, c);
    }
    u64 t2 = kstate::get(kd, layout::SYSCALL_TOTAL);
    // The per-CPU sum is read between two reads of the total; a deviation counts only below the
    // first read or above the second plus one per CPU: t1 100, t2 110 and 4 CPUs give 2 for a sum
    // of 98 or 116.
    u64 d = s < t1 ? t1 - s : s > t2 + n ? s - (t2 + n) : 0;
    serial::puts("  summe=");
    serial::dec(s);
    serial::puts("  abw=");
    serial::dec(d);
    serial::nl();
    serial::line_clear(held);
}

void dump_tasks(Kd kd) {
    u64 h = slot_high_water(kd);
    for (u64 s = 0; s < h; ++s) {
        if (tget(kd, s, f::state) == FREE) continue;
        serial::puts("task: pid=");
        serial::dec(pid_of(kd, s));
        serial::puts("  kind=");
        serial::dec(kind_of(kd, s));
        serial::puts("  prio=");
        serial::dec(tget(kd, s, f::prio));
        serial::puts("  state=");
        serial::dec(tget(kd, s, f::state));
        serial::puts("  runs=");
        serial::dec(tget(kd, s, f::runs));
        serial::puts("  ticks=");
        serial::dec(tget(kd, s, f::ticks));
        serial::puts("  work=");
        serial::dec(tget(kd, s, f::work));
        serial::puts("  end=");
        serial::dec(tget(kd, s, f::end));
        serial::puts("  exit=");
        serial::dec(tget(kd, s, f::exit));
        serial::nl();
    }
}

// Keeps the low byte of each value, so pid 300 is stored as 44; once 4096 entries are written,
// further pushes are dropped.
void trace_push(Kd kd, u64 value) {
    u64 i = trace_index(kd);
    if (i >= TRACE_SIZE) return;
    kstate::set8(kd + layout::SWITCH_TRACE + i, value & 0xFF);
    trace_index_set(kd, i + 1);
}

// n of 0, or n not below the count, prints every entry.
void trace_dump(Kd kd, const char* text, u64 n) {
    u64 count = trace_index(kd);
    if (n != 0 && n < count) count = n;
    serial::puts(text);
    for (u64 i = 0; i < count; ++i) {
        serial::dec(kstate::get8(kd + layout::SWITCH_TRACE + i));
        serial::put(' ');
    }
    serial::nl();
}

// ---- sleeping, waiting, ending --------------------------------------------

bool timer_tot(Kd kd) {
    u64 me = here(kd);
    // A tick switched off on purpose is known dead at once: waiting a third
    // of a second to notice would put the first sleeper to sleep for ever.
    if (hw::timer_is_off(kd)) {
        cpu::add(kd, me, cpu::STOP_YIELDS, 1);
        return true;
    }
    // The TSC rate comes from the APIC calibration, else from the stored value; with neither the
    // timer is never judged dead.
    u64 khz = apic::tsc_hz(kd) / 1000;
    if (khz == 0) khz = word(kd, layout::TSC_KHZ);
    if (khz == 0) return false;
    u64 tick = word(kd, layout::TICKS), tsc = arch::cycles();
    if (tick != cpu::get(kd, me, cpu::STOP_TICK)) {
        cpu::set(kd, me, cpu::STOP_TICK, tick);
        cpu::set(kd, me, cpu::STOP_TSC, tsc);
        return false;
    }
    u64 seen = cpu::get(kd, me, cpu::STOP_TSC);
    // A zero TSC mark means none was taken yet on this tick, so this call only records one.
    if (seen == 0) {
        cpu::set(kd, me, cpu::STOP_TSC, tsc);
        return false;
    }
    // khz * 1000 cycles per second: a third of a second.
    if (seen < tsc && tsc - seen > khz * 1000 / 3) {
        cpu::add(kd, me, cpu::STOP_YIELDS, 1);
        return true;
    }
    return false;
}

u64 tote_schlaefe(Kd kd) {
    u64 s = 0, n = cpu::count(kd);
    for (u64 c = 0; c < n && c < 8; ++c) s += cpu::get(kd, c, cpu::STOP_YIELDS);
    return s;
}

// A zero wait, or a stopped timer that would never wake the task, becomes a plain yield. Otherwise
// a sleep of 5 at tick 100 ends at the first tick that sees 105 or more.
void sleep_ticks(Kd kd, u64 n) {
    if (n == 0 || timer_tot(kd)) {
        yield_now(kd);
        return;
    }
    u64 flags = irq_save();
    atomic::lock_take(LOCK0, here(kd));
    u64 c = current(kd);
    tset(kd, c, f::wake_tick, word(kd, layout::TICKS) + n);
    tset(kd, c, f::state, SLEEPING);
    schedule_locked(kd);
    irq_restore(flags);
}

u64 poll_seq(Kd kd) { return arch::atomic_load(kd + W_POLL_SEQ); }

// The deadline is an absolute tick; seq is the sequence the caller read before looking for its
// event.
void poll_sleep(Kd kd, u64 seq, u64 deadline) {
    u64 flags = irq_save();
    atomic::lock_take(LOCK0, here(kd));
    u64 c = current(kd);
    tset(kd, c, f::poll_seq, seq);
    tset(kd, c, f::wake_tick, deadline);
    tset(kd, c, f::state, POLLING);
    // A kick takes no lock: it bumps the sequence, then wakes whoever polls.
    // The state is published before the sequence is read, so a kick either
    // finds the task polling or shows up in the sequence read here.
    machine::barrier();
    if (poll_seq(kd) != seq) {
        // Possibly already made ready by that kick; it stays on this CPU.
        tset(kd, c, f::state, RUNNING);
        atomic::lock_give(LOCK0);
        irq_restore(flags);
        return;
    }
    schedule_locked(kd);
    irq_restore(flags);
}

// Bumps the sequence before waking, so a poller that has not yet gone to sleep sees the change;
// each poller is woken by compare-and-swap, without lock 0.
void poll_kick(Kd kd) {
    machine::atomic_fetch_add(kd + W_POLL_SEQ, 1);
    u64 h = slot_high_water(kd);
    for (u64 s = 0; s < h; ++s) wake_from(kd, s, POLLING);
}

void poll_kick_one(Kd kd, u64 slot) {
    machine::atomic_fetch_add(kd + W_POLL_SEQ, 1);
    if (slot < SLOTS) wake_from(kd, slot, POLLING);
}

// Only the idle task gives way here, and only when a non-idle task is ready; otherwise the lock
// goes straight back.
void leave_idle(Kd kd) {
    if (kind_of(kd, current(kd)) != KIND_IDLE) return;
    u64 flags = irq_save();
    atomic::lock_take(LOCK0, here(kd));
    if (ready_count(kd) > 0) {
        schedule_locked(kd);
    } else {
        atomic::lock_give(LOCK0);
    }
    irq_restore(flags);
}

// A waiter with awaited pid 0 is woken by any ending task, one naming a pid only by that one; each
// woken waiter must still check what ended.
void wake_pid(Kd kd, u64 pid) {
    u64 h = slot_high_water(kd);
    for (u64 s = 0; s < h; ++s) {
        if (tget(kd, s, f::state) != WAITING) continue;
        u64 want = tget(kd, s, f::awaited_pid);
        if (want == 0 || want == pid) wake_from(kd, s, WAITING);
    }
}

void reparent(Kd kd, u64 e) {
    u64 ref = word(kd, W_INIT_REF);
    // When init itself ends its children are left as they are.
    if (ref != 0 && ref - 1 == e) return;
    // Without an init process the children belong to nobody (the kernel
    // reaps them once they end): left naming e, they would be the children
    // of whichever task takes e's slot next.
    u64 heir = ref != 0 ? ref - 1 : NONE;
    for (u64 s = 0; s < SLOTS; ++s) {
        if (s == e || tget(kd, s, f::state) == FREE || tget(kd, s, f::parent_slot) != e) continue;
        tset(kd, s, f::parent_slot, heir);
        if (heir != NONE) kstate::add(kd, W_REPARENT, 1);
    }
}

// Interrupts stay off for good, so the saved flags are dropped. The exit code, end tick and ZOMBIE
// state are set under lock 0 before waiters wake, so a woken parent finds them; as a zombie the
// task is not made READY by schedule_locked.
void exit_task(Kd kd, u64 code) {
    irq_save();
    atomic::lock_take(LOCK0, here(kd));
    u64 c = current(kd);
    tset(kd, c, f::exit, code);
    tset(kd, c, f::end, word(kd, layout::TICKS));
    tset(kd, c, f::state, ZOMBIE);
    // Under the lock the state changes under: exactly one task of a group
    // finds itself its last.
    if (kind_of(kd, c) == KIND_PROCESS) proc::group_left(kd, c);
    reparent(kd, c);
    wake_pid(kd, pid_of(kd, c));
    schedule_locked(kd);
    // A zombie is never switched back in.
    machine::halt_forever();
}

// Frees a zombie's slot: false for a slot outside the table, a slot not in ZOMBIE state, the
// caller itself, or a zombie still on a CPU. Stack and FPU area are taken out of the record while
// the slot turns FREE under the lock, so a later occupant never sees them.
bool reap(Kd kd, u64 z) {
    if (z >= SLOTS) return false;
    u64 low, area;
    {
        LockGuard g(LOCK0, here(kd));
        // A zombie still on its CPU is in the middle of its last switch.
        if (tget(kd, z, f::state) != ZOMBIE || z == current(kd) || running_on(kd, z) != NONE_CPU) return false;
        low = tget(kd, z, f::stack_low);
        area = tget(kd, z, f::fpu_area);
        tset(kd, z, f::stack_low, 0);
        tset(kd, z, f::fpu_area, 0);
        tset(kd, z, f::state, FREE);
    }
    // The frames go back after lock 0 is released.
    free_stack(kd, low);
    if (area) {
        fpu::drop_owner(kd, area);
        fpu::area_free(kd, area);
    }
    return true;
}

// Reaps only kernel tasks from slot 1 on; process zombies are left to be reaped elsewhere.
u64 reap_all(Kd kd) {
    u64 n = 0, h = slot_high_water(kd);
    for (u64 s = 1; s < h; ++s)
        if (tget(kd, s, f::kind) != KIND_PROCESS && reap(kd, s)) ++n;
    return n;
}

// Reports the fault and counts it in the task's record; ending the task is left to the caller.
void report_kill(Kd kd, u64 vector, u64 err, u64 cr2, u64 rip) {
    u64 c = current(kd);
    serial::puts("user fault: pid=");
    serial::dec(pid_of(kd, c));
    serial::puts("  vector=");
    serial::dec(vector);
    serial::puts("  err=");
    serial::hex(err);
    serial::puts("  cr2=");
    serial::hex(cr2);
    serial::puts("  rip=");
    serial::hex(rip);
    serial::puts("  -- process killed");
    serial::nl();
    kstate::add(task_at(kd, c), f::faults, 1);
}

void state_reset() { w = Words{}; }

}  // namespace sched
