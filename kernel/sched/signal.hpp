// Signals: per-task signal state, posting, delivery on the way back to
// ring 3, handler frames on the user stack and rt_sigreturn, default actions,
// CPU exceptions as signals, alarms, process groups, sessions and the signal
// system calls. (signal_: the C library owns the name signal.)
//
// Linux x86-64 numbers 1..31; a set is a 64-bit mask with bit n - 1 for
// signal n. SIGKILL and SIGSTOP are never caught, ignored or blocked. Only
// ring-3 processes (kind 3) ever take a signal; a kernel task only gets the
// pending bit and a wake-up.
#pragma once
#include "kernel/lib/types.hpp"

namespace signal_ {

constexpr u64 SIGNALS = 32;  // table entries per task; entry 0 belongs to no signal
constexpr u64 sighup = 1, sigint = 2, sigquit = 3, sigill = 4, sigtrap = 5, sigabrt = 6, sigbus = 7, sigfpe = 8,
              sigkill = 9, sigusr1 = 10, sigsegv = 11, sigusr2 = 12, sigpipe = 13, sigalrm = 14, sigterm = 15,
              sigstkflt = 16, sigchld = 17, sigcont = 18, sigstop = 19, sigtstp = 20, sigttin = 21, sigttou = 22,
              sigurg = 23, sigxcpu = 24, sigxfsz = 25, sigvtalrm = 26, sigprof = 27, sigwinch = 28, sigio = 29,
              sigpwr = 30, sigsys = 31;

// signal_default_action; core behaves exactly like terminate.
constexpr u64 DEF_TERM = 0, DEF_IGNORE = 1, DEF_CORE = 2, DEF_STOP = 3, DEF_CONT = 4;

// signal_action: three words per signal.
namespace act_f {
constexpr u64 handler = 0x00, flags = 0x08, mask = 0x10;
constexpr u64 SIZE = 0x18;
}  // namespace act_f
constexpr u64 HANDLER_DEFAULT = 0, HANDLER_IGNORE = 1;  // other handler words are user addresses
constexpr u64 FLAG_SIGINFO = 4, FLAG_NODEFER = 1ull << 30, FLAG_RESETHAND = 1ull << 31;

// signal_frame at F on the user stack (16-byte aligned); the handler's return
// address, sigreturn_tramp, is the word at F - 8.
namespace frame_f {
constexpr u64 marker = 0x00, mask = 0x08, sig = 0x10, context = 0x18;
constexpr u64 SIZE = 200;
}  // namespace frame_f
constexpr u64 FRAME_MARKER = 0x5A53494746524D31ull;
// An SA_SIGINFO handler's Linux ucontext and siginfo lie above its frame
// (ucontext at F + UC_AT, siginfo at F + SI_AT); bit 32 of the frame's sig
// word says so, and rt_sigreturn then resumes with the ucontext's registers
// and mask.
namespace info_f {
constexpr u64 UC_AT = 208, UC_SIZE = 432, SI_AT = UC_AT + UC_SIZE, SI_SIZE = 128;
constexpr u64 UC_GREGS = 40, UC_SIGMASK = 296;
constexpr u64 FRAME_HAS_UC = 1ull << 32;
}  // namespace info_f
constexpr u64 CONTEXT_WORDS = 22;  // trap_frame order, r15 .. ss
constexpr u64 RED_ZONE = 128;
// Outer frames kept for nested deliveries beyond the recorded one.
constexpr u64 NEST_MAX = 7;

// sigaction record in user memory: handler, flags, restorer, mask.
constexpr u64 USER_SIGACTION_SIZE = 32;
// rt_sigprocmask how.
constexpr u64 HOW_BLOCK = 0, HOW_UNBLOCK = 1, HOW_SETMASK = 2;

// ---- State and delivery ----------------------------------------------------

// The signal that ended a task (its zombie), 0 when it exited; a thread
// group's end sets its leader's.
u64 term_signal(Kd kd, u64 slot);
void set_term_signal(Kd kd, u64 slot, u64 sig);
// A stopped task's stop signal not yet reported to wait4: true while there
// is one; take_stop returns it (0 when none) and marks it reported.
bool stop_waiting(Kd kd, u64 slot);
u64 take_stop(Kd kd, u64 slot);
// A continued task whose continuation wait4 (WCONTINUED) has not reported:
// true while there is one; take_cont marks it reported.
bool cont_waiting(Kd kd, u64 slot);
bool take_cont(Kd kd, u64 slot);

u64 bit(u64 sig);
bool uncatchable(u64 sig);
u64 default_of(u64 sig);
// Three characters on the serial line; numbers above 31 print entry 0.
void say_name(u64 sig);
u64 act(Kd kd, u64 slot, u64 sig);
u64 aget(u64 addr);
void aset(u64 addr, u64 value);
u64 handler_of(Kd kd, u64 slot, u64 sig);
u64 ctx_of(Kd kd, u64 slot);
u64 vector(Kd kd, u64 i);
u64 neg(u64 e);
u64 pending(Kd kd, u64 slot);
u64 deliverable(Kd kd, u64 slot);
// Asked by blocking calls in their wait loops: stop waiting when true.
bool interrupted(Kd kd, u64 slot);
// Posts sig; false for a bad slot or number, a free slot or a zombie.
bool send_task(Kd kd, u64 slot, u64 sig);
// Ends a ring-3 process through the ordinary kill path, with the given exit
// code and no "killed" line: the task ends itself wherever it runs.
bool kill_with(Kd kd, u64 slot, u64 code);
// Marks a fault_exit word as an exit code chosen by kill_with.
constexpr u64 FORCED_CODE = 1ull << 62;
bool send(Kd kd, u64 slot, u64 sig);
u64 next_signal(Kd kd, u64 slot);
// On the way back to ring 3: after a system call (rewrites the
// syscall_frame to enter a handler) and after an interrupt or exception
// (works on the trap_frame itself).
void check_sys(Kd kd, u64 slot, u64 frame);
void check_trap(Kd kd, u64 slot, u64 frame);
// Takes pending signals; true when a handler frame was built into ctx.
bool run_pending(Kd kd, u64 slot, u64 ctx);
bool deliver(Kd kd, u64 slot, u64 sig, u64 ctx);
// For the current task; a terminating action does not return.
bool do_default(Kd kd, u64 slot, u64 sig);
// rt_sigreturn: -14 when refused, otherwise ring 3 again and no return.
u64 do_sigreturn(Kd kd, u64 slot, u64 frame);
u64 signal_of(u64 vector);
// The signal of a ring-3 exception at addr (CR2 for a page fault): as
// signal_of, but SIGBUS for a page of a file map wholly past the file's end.
u64 fault_signal(Kd kd, u64 slot, u64 vector, u64 addr);
// A ring-3 exception as a posted signal (sig, 0: signal_of); returns the signal.
u64 fault(Kd kd, u64 slot, u64 vector, u64 sig = 0);
// Before fault: what the handler's siginfo tells (the error code, and the
// faulting address: CR2 for a page fault, the instruction otherwise).
void note_fault(Kd kd, u64 slot, u64 vector, u64 error, u64 addr);
bool lethal(Kd kd, u64 slot, u64 sig);
void exec_reset(Kd kd, u64 slot);
void inherit(Kd kd, u64 parent, u64 child);
void clear_task(Kd kd, u64 slot);
void init_task(Kd kd, u64 slot);
// Zeroes the slot's rows of the signal tables (actions, saved context,
// nested frames); task creation calls it.
void clear_actions(Kd kd, u64 slot);
// SIGCHLD to the parent of an ending task, its siginfo telling the exit
// code, or (BY_SIGNAL) the signal that ended it.
constexpr u64 BY_SIGNAL = ~0ull;
void exiting(Kd kd, u64 slot, u64 code = BY_SIGNAL);
// Marks an ending task killed: every wait of it, and every wait a worker
// makes on its behalf, ends at once.
void doom(Kd kd, u64 slot);
bool poke64(Kd kd, u64 slot, u64 addr, u64 value);
u64 peek64(Kd kd, u64 slot, u64 addr);

// Counters.
u64 posted(Kd kd);
u64 taken(Kd kd);
u64 handled(Kd kd);
u64 defaults_run(Kd kd);
u64 stops(Kd kd);

// ---- Sending, job control, alarms ------------------------------------------

u64 send_pid(Kd kd, u64 pid, u64 sig);
// Every live ring-3 member of the group; the number posted to.
u64 send_pgid(Kd kd, u64 pgid, u64 sig);
// As send_pgid, limited to tasks the caller may signal.
u64 send_pgid_from(Kd kd, u64 caller, u64 pgid, u64 sig);
u64 stopped_count(Kd kd);
// Every timer tick on every CPU: SIGALRM to each task whose alarm has come.
u64 alarm_check(Kd kd);

// The signal system calls; each returns a syscall_result.
u64 do_kill(Kd kd, u64 slot, u64 pid, u64 sig);
u64 do_tgkill(Kd kd, u64 slot, u64 tid, u64 sig);
u64 do_sigaction(Kd kd, u64 slot, u64 sig, u64 act, u64 old);
u64 do_sigprocmask(Kd kd, u64 slot, u64 how, u64 set, u64 old);
u64 do_sigpending(Kd kd, u64 slot, u64 set);
u64 do_pause(Kd kd, u64 slot);
u64 do_alarm(Kd kd, u64 slot, u64 seconds);
u64 do_setpgid(Kd kd, u64 slot, u64 pid, u64 pgid);
u64 do_getpgid(Kd kd, u64 slot, u64 pid);
u64 do_setsid(Kd kd, u64 slot);

}  // namespace signal_
