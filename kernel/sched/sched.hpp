// The task table and the round-robin scheduler: 32 task records shared by
// kernel tasks and ring-3 processes, one run queue (the table itself) and
// one lock for it, lock 0.
#pragma once
#include "kernel/lib/types.hpp"
#include "kernel/sched/shares.hpp"

namespace sched {

constexpr u64 SLOTS = 32;
static_assert(shares::size_of(shares::T::tasks) == SLOTS);
constexpr u64 NONE = SLOTS;  // "not found"

// task_state
constexpr u64 FREE = 0, READY = 1, RUNNING = 2, SLEEPING = 3, WAITING = 4, ZOMBIE = 5, CREATED = 6, STOPPED = 7,
              POLLING = 8;
// task_kind
constexpr u64 KIND_BOOT = 0, KIND_IDLE = 1, KIND_WORKER = 2, KIND_PROCESS = 3, KIND_GRINDER = 4, KIND_NET = 5,
              KIND_AIO = 6, KIND_VECTOR = 7, KIND_YIELD = 8, KIND_ARGON = 9,
              KIND_USBWATCH = 10;

// task_record fields, in their order: byte offsets into a 512-byte record.
namespace f {
constexpr u64 state = 0x000, pid = 0x008, saved_sp = 0x010, stack_low = 0x018, stack_top = 0x020, prio = 0x028,
              slice_left = 0x030, work = 0x038, wake_tick = 0x040, page_root = 0x048, parent_slot = 0x050,
              exit = 0x058, runs = 0x060, user_rip = 0x068, user_sp = 0x070, kind = 0x078, awaited_pid = 0x080,
              ticks = 0x088, space_pdpt = 0x090, space_pd = 0x098, space_pt = 0x0A0, space_page = 0x0A8,
              cwd_inode = 0x0B0, start_arg = 0x0B8, end = 0x0C0, faults = 0x0C8, brk = 0x0D0, map_cursor = 0x0D8,
              sig_pending = 0x0E0, sig_blocked = 0x0E8, sig_last = 0x0F0, pgid = 0x0F8, sid = 0x100, ctty = 0x108,
              sig_count = 0x110, sig_stop = 0x118, sig_frame = 0x120, alarm_tick = 0x128, tgid = 0x130,
              shares_space = 0x138, clear_tid = 0x140, fault_exit = 0x148, uid = 0x150, gid = 0x158, euid = 0x160,
              egid = 0x168, suid = 0x170, sgid = 0x178, umask = 0x180, big_cursor = 0x188, net_view = 0x190,
              net_allow = 0x198, poll_seq = 0x1C8, group_count = 0x1D0, fpu_area = 0x1D8, fs_base = 0x1E0,
              container = 0x1E8, pages_mapped = 0x1F0, oom_exempt = 0x1F8;
constexpr u64 RECORD = 0x200;
}  // namespace f

// task_placement_record words.
constexpr u64 PL_LAST_CPU = 0, PL_MASK = 1, PL_AFFINITY = 2;
constexpr u64 ANY_CPU = 99;

constexpr u64 GUARD_PATTERN = 0xC0DEFACEC0DEFACEull;
constexpr u64 STACK_PAINT = 0x5A5A5A5A5A5A5A5Aull;
constexpr u64 STACK_FRAMES = 17;  // guard page + 64 KiB
constexpr u64 STACK_SIZE = 0x10000;
constexpr u64 NEW_FRAME_BYTES = 144;

// Table-wide words.
u64 slot_high_water(Kd kd);
u64 switch_total(Kd kd);
u64 trace_index(Kd kd);
void trace_index_set(Kd kd, u64 v);
u64 preempt_on(Kd kd);
void preempt_set(Kd kd, u64 v);
u64 killed_total(Kd kd);
// One more ring-3 task ended by a fault or a fatal signal.
void killed_add(Kd kd);
u64 reparent_total(Kd kd);
void init_slot_set(Kd kd, u64 slot_ref);
// The init process's slot plus one, 0 without one.
u64 init_slot_ref(Kd kd);
// The pid the next created task receives (the root launch gives init pid 1).
u64 next_pid(Kd kd);
void next_pid_set(Kd kd, u64 pid);

// Records.
u64 task_at(Kd kd, u64 slot);
u64 tget(Kd kd, u64 slot, u64 field);
void tset(Kd kd, u64 slot, u64 field, u64 value);
u64 vector(Kd kd, u64 index);
u64 current(Kd kd);
u64 find_pid(Kd kd, u64 pid);
u64 ready_count(Kd kd);
u64 zombies(Kd kd, u64 kind);
u64 alive_count(Kd kd);
u64 groups_slot(Kd kd, u64 slot, u64 i);
u64 groups_count(Kd kd, u64 slot);
u64 groups_at(Kd kd, u64 slot, u64 i);
bool groups_has(Kd kd, u64 slot, u64 gid);
void groups_clear(Kd kd, u64 slot);
bool groups_set(Kd kd, u64 slot, const u64* list, u64 n);
void groups_inherit(Kd kd, u64 slot, u64 creator);
u64 tc_get(Kd kd, u64 slot, u64 word);
void tc_set(Kd kd, u64 slot, u64 word, u64 value);
u64 cpu_of(Kd kd, u64 slot);
u64 cpu_mask(Kd kd, u64 slot);
u64 affinity(Kd kd, u64 slot);
void set_affinity(Kd kd, u64 slot, u64 cpu);
bool may_run(Kd kd, u64 slot, u64 cpu);
u64 fpu_area(Kd kd, u64 slot);
void fpu_set_area(Kd kd, u64 slot, u64 area);
void clear_signals(Kd kd, u64 slot);
void init(Kd kd);

// Short readers used by the trap and report paths.
u64 kind_of(Kd kd, u64 slot);
u64 pid_of(Kd kd, u64 slot);
u64 stack_low(Kd kd, u64 slot);
// The CPU a task runs on right now, NONE_CPU when it runs nowhere.
constexpr u64 NONE_CPU = 255;
u64 running_on(Kd kd, u64 slot);

// Shares of the tables users fill (docs/ARCHITECTURE.md lists them):
// whose share a task's use counts against. NO_SHARE for the host's root
// (real and effective uid 0 outside every container), which has none and
// keeps the reserve; else one key per user: a host task by its real uid (so
// a set-uid-root program run by a user spends that user's share), a
// container's tasks together under their container (its root is a user of
// its container, and ids changed inside it make no new user).
constexpr u64 NO_SHARE = ~0ull;
u64 share_key(Kd kd, u64 slot);
// The one share rule of every table users fill, as the table is declared
// (shares::TABLES): key may take another entry while it holds fewer than
// the table's share and more than its reserve are free (the host root's,
// NO_SHARE, may always take one). Each table counts `mine` and `free` under
// its own lock.
constexpr bool share_admits(u64 key, u64 mine, u64 free, shares::T table) {
    return key == NO_SHARE || (mine < shares::share_of(table) && free > shares::reserve_of(table));
}
// A user holds at most USER_TASKS process slots and leaves the last
// ROOT_TASKS free slots to the host's root.
constexpr u64 USER_TASKS = shares::share_of(shares::T::tasks), ROOT_TASKS = shares::reserve_of(shares::T::tasks);
// The last free slot is the loader's: an execve builds its new image there
// (under the loader's lock, one build at a time) and holds it, the lock
// given back, until its old image is released, so an exec never spends its
// user's share; one that finds no slot while another execve holds one waits
// for that one (elf::image_held). Every other claim leaves that slot free.
enum class Claim : u64 { ordinary, loader };

// Scheduler.
u64 create(Kd kd, u64 kind, u64 slice, u64 arg, u64 body, Claim how = Claim::ordinary);
// Whether a claim of this kind would find a slot now (for the word of a refusal).
bool slot_left(Kd kd, Claim how);
bool start(Kd kd, u64 slot);
// A free slot for a task rebuilt from a saved record: zeroed and CREATED (so
// nothing schedules it) under lock 0; 0 when none is free.
u64 claim_bare(Kd kd);
// The same for one given slot: false when it is not free.
bool claim_at(Kd kd, u64 slot);
void high_water_raise(Kd kd, u64 slot);
u64 adopt(Kd kd, u64 kind, u64 slice, u64 stack_top);
void set_idle(Kd kd, u64 slot);
// The slot recorded as the boot CPU's idle task (0 until recorded).
u64 boot_idle(Kd kd);
void schedule(Kd kd);
void schedule_locked(Kd kd);
void yield_now(Kd kd);
u64 pick(Kd kd);
void switch_to(Kd kd, u64 old_slot, u64 new_slot);
void on_tick(Kd kd);
// A tick that could not run the scheduler (the boot CPU's bottom half).
void tick_unscheduled(Kd kd);
void enter_task(Kd kd);
u64 irq_save();
void irq_restore(u64 flags);
void set_kernel_stack(Kd kd, u64 top);
void fsbase_apply(Kd kd, u64 slot);
void fpu_inherit(Kd kd, u64 parent, u64 child);
void fpu_reset(Kd kd, u64 slot);
u64 budget_for(Kd kd, u64 slot);
u64 ctr_share_of(Kd kd, u64 slot);
void ctr_tick(Kd kd, u64 slot);
bool darf_ring3(Kd kd, u64 slot, u64 cpu);
void frame_build(u64 stack_top, Kd kd, u64 slot, u64 kind, u64 body, u64 guard);
void free_stack(Kd kd, u64 stack_low);
void ring3_all_set(u64 v);
u64 ring3_alle_an();
void r3blind_set(u64 v);
u64 r3blind_an();
void gs_lie_set(u64 v);
u64 gs_luege_an();

// Guard, GS checks, reports and trace.
void guard_paint(u64 stack_low);
bool guard_broken(Kd kd, u64 slot);
u64 guard_depth(Kd kd, u64 slot);
void guard_check(Kd kd, u64 slot);
u64 guard_faults();
u64 guard_last_pid();
u64 guard_last_depth();
u64 stack_high(Kd kd, u64 slot);
void gs_melden(u64 cpu, bool passed);
u64 gs_soll(Kd kd);
bool gs_check(Kd kd, u64 actual);
bool gs_ready(u64 cpu);
u64 gs_error();
void kstack_again(Kd kd);
u64 kstack_hier(Kd kd);
u64 hier(Kd kd);
u64 kerne(Kd kd);
u64 syscalls_of(Kd kd, u64 cpu);
u64 syscalls_sum(Kd kd);
u64 ring3_prozesse(Kd kd);
u64 ring3_kerne(Kd kd);
u64 ring3_foreign(Kd kd);
u64 bits_in(u64 word);
void ring3_bericht(Kd kd);
void dump_tasks(Kd kd);
void trace_push(Kd kd, u64 value);
void trace_dump(Kd kd, const char* text, u64 n);

// Sleeping, waiting and the end of a task.
void sleep_ticks(Kd kd, u64 n);
bool timer_tot(Kd kd);
u64 tote_schlaefe(Kd kd);
u64 poll_seq(Kd kd);
void poll_sleep(Kd kd, u64 seq, u64 deadline);
void poll_kick(Kd kd);
void poll_kick_one(Kd kd, u64 slot);
// From an interrupt handler after its end of interrupt: when the CPU idles
// and the handler woke a task, the task runs now instead of at the next tick.
void leave_idle(Kd kd);
void wake_pid(Kd kd, u64 pid);
[[noreturn]] void exit_task(Kd kd, u64 code);
void reparent(Kd kd, u64 slot);
bool reap(Kd kd, u64 slot);
// Reaps every ended kernel task; processes need proc::reap_all, which also
// gives back their space, descriptors, capabilities and pins.
u64 reap_all(Kd kd);
// The line and count of a fault the kernel met for the current ring-3 task
// itself; the task then ends as by its signal.
void report_kill(Kd kd, u64 vector, u64 err, u64 cr2, u64 rip);

// Starts a run afresh (host tests): the words outside kdata.
void state_reset();

}  // namespace sched
