#include "kernel/sched/signal.hpp"

#include "kernel/arch/cpu.hpp"
#include "kernel/arch/machine.hpp"
#include "kernel/arch/x86_64/guard.hpp"
#include "kernel/arch/x86_64/trap.hpp"
#include "kernel/ipc/perm.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/modewords.hpp"
#include "kernel/sched/ctr.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/serial.hpp"
#include "kernel/sync/atomic.hpp"

namespace signal_ {

namespace {

namespace f = sched::f;

constexpr u64 V_SIGRETURN_TRAMP = 67, V_USER_IRET = 68;
constexpr u64 USER_CS = 0x2B, USER_SS = 0x23;
// Only CF, PF, AF, ZF, SF, DF and OF come back from a frame; IF and bit 1 are set.
constexpr u64 RFLAGS_KEPT = 0xCD5, RFLAGS_SET = 0x202;
// iretq to a non-canonical rip faults in ring 0, so such a value never reaches it.
constexpr u64 LOWER_HALF_END = 0x0000800000000000ull;
constexpr u64 PAGE = 4096;
constexpr u64 TICKS_PER_SECOND = 100;
constexpr u64 PAUSE_TICKS = 6000;

// syscall_frame slots in the order syscall_entry pushes them.
namespace sf {
constexpr u64 r15 = 0x00, r14 = 0x08, r13 = 0x10, r12 = 0x18, rbp = 0x20, rbx = 0x28, r9 = 0x30, r8 = 0x38,
              r10 = 0x40, rdx = 0x48, rsi = 0x50, rdi = 0x58, rax = 0x60, rip = 0x68, rflags = 0x70, rsp = 0x78;
}  // namespace sf

// Registers a system call hands to the saved context: {syscall_frame slot, context offset}.
constexpr u64 FROM_SYSCALL[][2] = {
    {sf::r15, trap::R15}, {sf::r14, trap::R14}, {sf::r13, trap::R13}, {sf::r12, trap::R12},
    {sf::r10, trap::R10}, {sf::r9, trap::R9},   {sf::r8, trap::R8},   {sf::rdi, trap::RDI},
    {sf::rsi, trap::RSI}, {sf::rbp, trap::RBP}, {sf::rbx, trap::RBX}, {sf::rdx, trap::RDX},
    {sf::rax, trap::RAX}, {sf::rip, trap::RIP}, {sf::rflags, trap::RFLAGS}, {sf::rsp, trap::RSP},
};
// What the system-call return needs to enter a handler.
constexpr u64 TO_SYSCALL[][2] = {
    {sf::rip, trap::RIP}, {sf::rsp, trap::RSP}, {sf::rdi, trap::RDI}, {sf::rsi, trap::RSI}, {sf::rdx, trap::RDX},
};

constexpr const char NAMES[SIGNALS][4] = {
    "?  ", "HUP", "INT", "QIT", "ILL", "TRP", "ABR", "BUS", "FPE", "KIL", "US1", "SEG", "US2", "PIP", "ALR", "TRM",
    "STK", "CHL", "CNT", "STP", "TSP", "TIN", "TOU", "URG", "XCP", "XFS", "VTA", "PRF", "WIN", "IO ", "PWR", "SYS",
};
constexpr u8 DEFAULTS[SIGNALS] = {
    DEF_TERM, DEF_TERM,   DEF_TERM, DEF_CORE, DEF_CORE, DEF_CORE, DEF_CORE, DEF_CORE,    // 0-7
    DEF_CORE, DEF_TERM,   DEF_TERM, DEF_CORE, DEF_TERM, DEF_TERM, DEF_TERM, DEF_TERM,    // 8-15
    DEF_TERM, DEF_IGNORE, DEF_CONT, DEF_STOP, DEF_STOP, DEF_STOP, DEF_STOP, DEF_IGNORE,  // 16-23
    DEF_TERM, DEF_TERM,   DEF_TERM, DEF_TERM, DEF_IGNORE, DEF_TERM, DEF_TERM, DEF_CORE,  // 24-31
};

constexpr u64 sig_bit(u64 sig) { return sig >= 1 && sig < SIGNALS ? 1ull << (sig - 1) : 0; }
constexpr u64 NEVER_BLOCKED = sig_bit(sigkill) | sig_bit(sigstop);
constexpr u64 STOP_BITS = sig_bit(sigstop) | sig_bit(sigtstp) | sig_bit(sigttin) | sig_bit(sigttou);
// Waiting states a post ends, whatever the signal's mask and action.
constexpr u64 WAKE_FROM[] = {sched::SLEEPING, sched::WAITING, sched::POLLING};

const u64 ERR_FAULT = errno_::neg(errno_::efault);
const u64 ERR_INVAL = errno_::neg(errno_::einval);
const u64 ERR_SRCH = errno_::neg(errno_::esrch);
const u64 ERR_PERM = errno_::neg(errno_::eperm);
const u64 ERR_INTR = errno_::neg(errno_::eintr);

u64 tget(Kd kd, u64 slot, u64 fld) { return sched::tget(kd, slot, fld); }
void tset(Kd kd, u64 slot, u64 fld, u64 v) { sched::tset(kd, slot, fld, v); }
u64 field_addr(Kd kd, u64 slot, u64 fld) { return sched::task_at(kd, slot) + fld; }
void count(Kd kd, u64 off) { kstate::add(kd, off, 1); }
bool is_process(Kd kd, u64 slot) { return slot < sched::SLOTS && sched::kind_of(kd, slot) == sched::KIND_PROCESS; }
bool live(Kd kd, u64 slot) {
    u64 st = tget(kd, slot, f::state);
    return st != sched::FREE && st != sched::ZOMBIE;
}

// Other CPUs post into a pending mask while its task takes from it, so every
// change is one compare-and-swap of the whole word.
void pending_change(Kd kd, u64 slot, u64 set, u64 clear) {
    u64 a = field_addr(kd, slot, f::sig_pending);
    for (;;) {
        u64 old = machine::atomic_load(a);
        if (machine::atomic_cas(a, old, (old & ~clear) | set)) return;
    }
}

// A state changes only if it is still the one seen, as the scheduler's wake-ups do.
bool state_from(Kd kd, u64 slot, u64 from, u64 to) { return machine::atomic_cas(field_addr(kd, slot, f::state), from, to); }

u64 blocked(Kd kd, u64 slot) { return tget(kd, slot, f::sig_blocked); }
void set_blocked(Kd kd, u64 slot, u64 m) { tset(kd, slot, f::sig_blocked, m & ~NEVER_BLOCKED); }

// ---- Recorded handler frames ------------------------------------------------
// The recorded frame is the innermost; the outer ones of nested deliveries
// wait in the slot's nest row, so each rt_sigreturn finds its own frame.

u64 nest_row(Kd kd, u64 slot) { return kd + layout::SIGNAL_NEST + index_in(slot, sched::SLOTS) * layout::SIGNAL_NEST_SIZE; }

void frames_forget(Kd kd, u64 slot) {
    tset(kd, slot, f::sig_frame, 0);
    for (u64 i = 0; i <= NEST_MAX; ++i) kstate::set(nest_row(kd, slot), 8 * i, 0);
}

void frame_push(Kd kd, u64 slot, u64 frame) {
    u64 outer = tget(kd, slot, f::sig_frame);
    u64 row = nest_row(kd, slot);
    if (outer != 0) {
        u64 depth = kstate::get(row, 0);
        if (depth == NEST_MAX) {
            // The oldest frame is most likely one a handler left by a long jump.
            for (u64 i = 1; i < NEST_MAX; ++i) kstate::set(row, 8 * i, kstate::get(row, 8 * (i + 1)));
        } else {
            depth++;
            kstate::set(row, 0, depth);
        }
        kstate::set(row, 8 * depth, outer);
    }
    tset(kd, slot, f::sig_frame, frame);
}

void frame_pop(Kd kd, u64 slot) {
    u64 row = nest_row(kd, slot);
    u64 depth = kstate::get(row, 0);
    if (depth == 0 || depth > NEST_MAX) {
        frames_forget(kd, slot);
        return;
    }
    tset(kd, slot, f::sig_frame, kstate::get(row, 8 * depth));
    kstate::set(row, 8 * depth, 0);
    kstate::set(row, 0, depth - 1);
}

// ---- Linux records: how a task ended or stopped, who sent what ---------------

u64 lx_word(Kd kd, u64 base, u64 slot) { return kd + base + 8 * index_in(slot, sched::SLOTS); }
u64 sender_word(Kd kd, u64 slot, u64 sig) {
    return kd + layout::LX_SENDER + (index_in(slot, sched::SLOTS) * SIGNALS + index_in(sig, SIGNALS)) * 8;
}

u64 fault_word(Kd kd, u64 slot) { return kd + layout::LX_FAULT_INFO + 16 * index_in(slot, sched::SLOTS); }
u64 child_word(Kd kd, u64 slot) { return kd + layout::LX_CHILD_INFO + 16 * index_in(slot, sched::SLOTS); }

void lx_clear(Kd kd, u64 slot) {
    const u64 words[] = {layout::LX_TERM_SIG,    layout::LX_STOP_REPORT, layout::LX_SENT_BY,
                         layout::LX_SENT_BY_TID, layout::LX_CALL_RSP,    layout::LX_GROUP};
    for (u64 w : words) kstate::set(lx_word(kd, w, slot), 0, 0);
    const u64 pairs[] = {fault_word(kd, slot), child_word(kd, slot)};
    for (u64 base : pairs) {
        kstate::set(base, 0, 0);
        kstate::set(base, 8, 0);
    }
    for (u64 s = 0; s < SIGNALS; ++s) kstate::set(sender_word(kd, slot, s), 0, 0);
}

constexpr u64 INFO_VALID = 1ull << 63;
constexpr u64 SI_USER = 0, SI_TKILL = static_cast<u64>(-6) & 0xFFFFFFFF, SI_KERNEL = 0x80;
constexpr u64 SEGV_MAPERR = 1, SEGV_ACCERR = 2, FPE_INTDIV = 1, ILL_ILLOPN = 2, BUS_ADRERR = 2;
constexpr u64 CLD_EXITED = 1, CLD_KILLED = 2, CLD_STOPPED = 5, CLD_CONTINUED = 6;
// In the stop report word beside the stop signal: continued, not yet told to wait4.
constexpr u64 CONT_REPORT = 1ull << 16, STOP_SIG_MASK = 0xFF;

// What a handler's siginfo says about one taken signal.
struct Info {
    u64 code = SI_KERNEL, pid = 0, uid = 0, addr = 0, status = 0;
    bool has_sender = false, has_addr = false, has_status = false;
};

// Takes the records of sig for slot (a child's change, a sender or a
// fault) and clears them.
Info take_info(Kd kd, u64 slot, u64 sig) {
    Info in;
    u64 bitv = sig_bit(sig);
    u64 by = lx_word(kd, layout::LX_SENT_BY, slot), by_tid = lx_word(kd, layout::LX_SENT_BY_TID, slot);
    u64 fw = fault_word(kd, slot), fcode = kstate::get(fw, 8);
    u64 cw = child_word(kd, slot), ccode = kstate::get(cw, 8);
    if (sig == sigchld && (ccode & INFO_VALID)) {
        in.code = (ccode >> 32) & 0xFF;
        in.status = ccode & 0xFFFFFFFF;
        in.pid = kstate::get(cw, 0) & 0xFFFFFFFF;
        in.uid = kstate::get(cw, 0) >> 32;
        in.has_sender = in.has_status = true;
        kstate::set(cw, 8, 0);
    } else if ((fcode & INFO_VALID) && ((fcode >> 32) & 0xFF) == sig) {
        in.code = fcode & 0xFFFFFFFF;
        in.addr = kstate::get(fw, 0);
        in.has_addr = true;
        kstate::set(fw, 8, 0);
    } else if (kstate::get(by, 0) & bitv) {
        u64 w = kstate::get(sender_word(kd, slot, sig), 0);
        in.code = (kstate::get(by_tid, 0) & bitv) ? SI_TKILL : SI_USER;
        in.pid = w & 0xFFFFFFFF;
        in.uid = w >> 32;
        in.has_sender = true;
    }
    kstate::set(by, 0, kstate::get(by, 0) & ~bitv);
    kstate::set(by_tid, 0, kstate::get(by_tid, 0) & ~bitv);
    return in;
}

// The uid of task `from` in a siginfo for task `to`, as `to` sees it.
u64 uid_for(Kd kd, u64 from, u64 to) { return perm::uid_seen(perm::owner(kd, from), ctr::ctr_of(kd, to)); }

// A process sent sig to slot: kept for the siginfo of its delivery.
void note_sender(Kd kd, u64 slot, u64 sig, u64 caller, bool to_thread) {
    if (slot >= sched::SLOTS || sig_bit(sig) == 0 || caller >= sched::SLOTS) return;
    u64 bitv = sig_bit(sig);
    kstate::set(sender_word(kd, slot, sig), 0, (sched::pid_of(kd, caller) & 0xFFFFFFFF) | uid_for(kd, caller, slot) << 32);
    u64 by = lx_word(kd, layout::LX_SENT_BY, slot), by_tid = lx_word(kd, layout::LX_SENT_BY_TID, slot);
    kstate::set(by, 0, kstate::get(by, 0) | bitv);
    kstate::set(by_tid, 0, to_thread ? kstate::get(by_tid, 0) | bitv : kstate::get(by_tid, 0) & ~bitv);
    // The latest sender describes the signal, not an earlier child's change.
    if (sig == sigchld) kstate::set(child_word(kd, slot), 8, 0);
}

// SIGCHLD to the parent of slot, its siginfo telling what became of it.
void tell_parent(Kd kd, u64 slot, u64 code, u64 status) {
    u64 p = tget(kd, slot, f::parent_slot);
    if (p >= sched::SLOTS || p == slot || !is_process(kd, p)) return;
    u64 cw = child_word(kd, p);
    kstate::set(cw, 0, (sched::pid_of(kd, slot) & 0xFFFFFFFF) | uid_for(kd, slot, p) << 32);
    kstate::set(cw, 8, INFO_VALID | code << 32 | (status & 0xFFFFFFFF));
    u64 by = lx_word(kd, layout::LX_SENT_BY, p);
    kstate::set(by, 0, kstate::get(by, 0) & ~sig_bit(sigchld));
    send_task(kd, p, sigchld);
}

using namespace info_f;
// ucontext gregs in REG_R8 .. REG_RIP order, as trap frame offsets.
constexpr u64 GREGS[] = {trap::R8,  trap::R9,  trap::R10, trap::R11, trap::R12, trap::R13, trap::R14, trap::R15, trap::RDI,
                         trap::RSI, trap::RBP, trap::RBX, trap::RDX, trap::RAX, trap::RCX, trap::RSP, trap::RIP};
constexpr u64 REG_EFL = 17, REG_CSGSFS = 18, REG_ERR = 19, REG_TRAPNO = 20, REG_OLDMASK = 21, REG_CR2 = 22;
static_assert(SI_AT + SI_SIZE - frame_f::SIZE > 0 && UC_AT >= frame_f::SIZE && UC_AT % 16 == 0);

void write_info(Kd kd, u64 slot, u64 fr, u64 sig, const Info& in, u64 ctx, u64 old_blocked) {
    u64 si = fr + SI_AT, uc = fr + UC_AT;
    for (u64 o = 0; o < SI_SIZE; o += 8) poke64(kd, slot, si + o, 0);
    for (u64 o = 0; o < UC_SIZE; o += 8) poke64(kd, slot, uc + o, 0);
    poke64(kd, slot, si, sig);                      // si_signo, si_errno 0
    poke64(kd, slot, si + 8, in.code);              // si_code
    if (in.has_addr) poke64(kd, slot, si + 16, in.addr);
    if (in.has_sender) poke64(kd, slot, si + 16, (in.pid & 0xFFFFFFFF) | in.uid << 32);
    if (in.has_status) poke64(kd, slot, si + 24, in.status);
    u64 g = uc + UC_GREGS;
    for (u64 i = 0; i < sizeof GREGS / sizeof GREGS[0]; ++i) poke64(kd, slot, g + 8 * i, kstate::get(ctx, GREGS[i]));
    poke64(kd, slot, g + 8 * REG_EFL, kstate::get(ctx, trap::RFLAGS));
    poke64(kd, slot, g + 8 * REG_CSGSFS, kstate::get(ctx, trap::CS) & 0xFFFF);
    poke64(kd, slot, g + 8 * REG_ERR, kstate::get(ctx, trap::ERROR));
    poke64(kd, slot, g + 8 * REG_TRAPNO, kstate::get(ctx, trap::VECTOR));
    poke64(kd, slot, g + 8 * REG_OLDMASK, old_blocked);
    poke64(kd, slot, g + 8 * REG_CR2, in.has_addr && sig == sigsegv ? in.addr : 0);
    poke64(kd, slot, uc + UC_SIGMASK, old_blocked);
}

// ---- Ending and stopping ----------------------------------------------------

[[noreturn]] void terminate(Kd kd, u64 slot, u64 sig) {
    u64 code = tget(kd, slot, f::fault_exit);
    if (code == 0) {
        u64 held = serial::line_at(cpu::here(kd));
        serial::puts("signal: pid=");
        serial::dec(sched::pid_of(kd, slot));
        serial::puts(" SIG");
        say_name(sig);
        serial::puts(" -- killed");
        serial::nl();
        serial::line_clear(held);
        code = 128 + (sig < SIGNALS ? sig : 0);
        kstate::set(lx_word(kd, layout::LX_TERM_SIG, slot), 0, sig < SIGNALS ? sig : 0);
    } else {
        // A fault ends the task by its signal; an exit code the kernel chose stays an exit.
        if ((code & FORCED_CODE) == 0) kstate::set(lx_word(kd, layout::LX_TERM_SIG, slot), 0, sig < SIGNALS ? sig : 0);
        code &= ~FORCED_CODE;
        tset(kd, slot, f::fault_exit, 0);
    }
    tset(kd, slot, f::sig_last, sig);
    sched::killed_add(kd);
    proc::end(kd, slot, code, proc::END_SIGNAL);
}

void stop(Kd kd, u64 slot, u64 sig) {
    count(kd, layout::SIG_STOPS);
    tset(kd, slot, f::sig_stop, sig);
    tell_parent(kd, slot, CLD_STOPPED, sig);
    u64 flags = sched::irq_save();
    atomic::lock_take(atomic::LOCK_TASKS, cpu::here(kd));
    // A continue or kill posted after the stop signal was taken, before the
    // task stopped, would find it running and be lost; it wins instead.
    if (pending(kd, slot) & (sig_bit(sigcont) | sig_bit(sigkill))) {
        atomic::lock_give(atomic::LOCK_TASKS);
        sched::irq_restore(flags);
        return;
    }
    tset(kd, slot, f::state, sched::STOPPED);
    kstate::set(lx_word(kd, layout::LX_STOP_REPORT, slot), 0, sig);
    // A parent waiting with WUNTRACED looked under this lock and found the
    // task still running: it is woken now that there is a stop to report.
    u64 parent = tget(kd, slot, f::parent_slot);
    if (parent < sched::SLOTS && parent != slot) state_from(kd, parent, sched::WAITING, sched::READY);
    sched::schedule_locked(kd);
    sched::irq_restore(flags);
    // Picked again on this CPU without a switch, the task may still read ready.
    state_from(kd, slot, sched::READY, sched::RUNNING);
}

[[noreturn]] void resume(Kd kd, u64 ctx) {
    using Resume = void (*)(u64);
    auto fn = reinterpret_cast<Resume>(vector(kd, V_USER_IRET));
    if (fn != nullptr) fn(ctx);
    machine::halt_forever();
}

// ---- Sending ---------------------------------------------------------------

// Posts to a reached task, or for signal 0 only counts it: the probe of
// whether anything is there.
bool reach(Kd kd, u64 slot, u64 sig) {
    if (sig == 0) return live(kd, slot);
    return send_task(kd, slot, sig);
}

// What a group or broadcast kill did: tasks reached, and tasks it found but
// was not allowed to signal (which makes a kill that reached none a refusal).
struct Tally {
    u64 sent = 0, refused = 0;
};

// The kill permission rule applies to every task a checked kill reaches; a
// task in another container is not seen at all.
bool admit(Kd kd, u64 caller, u64 s, Tally& t) {
    if (!ctr::may_signal(kd, caller, s)) return false;
    if (perm::may_signal(kd, caller, s)) return true;
    ++t.refused;
    return false;
}

Tally group_send(Kd kd, u64 caller, bool checked, u64 pgid, u64 sig) {
    Tally t;
    u64 h = sched::slot_high_water(kd);
    for (u64 s = 0; s < h && s < sched::SLOTS; ++s) {
        if (!live(kd, s) || !is_process(kd, s) || tget(kd, s, f::pgid) != pgid) continue;
        if (checked && !admit(kd, caller, s, t)) continue;
        if (checked && sig != 0) note_sender(kd, s, sig, caller, false);
        if (checked ? reach(kd, s, sig) : send_task(kd, s, sig)) ++t.sent;
    }
    return t;
}

Tally broadcast(Kd kd, u64 caller, u64 sig) {
    Tally t;
    u64 h = sched::slot_high_water(kd);
    for (u64 s = 0; s < h && s < sched::SLOTS; ++s) {
        if (s == caller || !live(kd, s) || !is_process(kd, s)) continue;
        if (!admit(kd, caller, s, t)) continue;
        if (sig != 0) note_sender(kd, s, sig, caller, false);
        if (reach(kd, s, sig)) ++t.sent;
    }
    return t;
}

}  // namespace

// ---- State -----------------------------------------------------------------

u64 term_signal(Kd kd, u64 slot) { return slot < sched::SLOTS ? kstate::get(lx_word(kd, layout::LX_TERM_SIG, slot), 0) : 0; }

void set_term_signal(Kd kd, u64 slot, u64 sig) {
    if (slot < sched::SLOTS) kstate::set(lx_word(kd, layout::LX_TERM_SIG, slot), 0, sig < SIGNALS ? sig : 0);
}

u64 take_stop(Kd kd, u64 slot) {
    if (slot >= sched::SLOTS || tget(kd, slot, f::state) != sched::STOPPED) return 0;
    u64 w = lx_word(kd, layout::LX_STOP_REPORT, slot), sig = kstate::get(w, 0) & STOP_SIG_MASK;
    kstate::set(w, 0, 0);
    return sig;
}

bool stop_waiting(Kd kd, u64 slot) {
    return slot < sched::SLOTS && tget(kd, slot, f::state) == sched::STOPPED &&
           (kstate::get(lx_word(kd, layout::LX_STOP_REPORT, slot), 0) & STOP_SIG_MASK) != 0;
}

bool cont_waiting(Kd kd, u64 slot) {
    u64 st = slot < sched::SLOTS ? tget(kd, slot, f::state) : sched::FREE;
    return st != sched::FREE && st != sched::ZOMBIE && st != sched::STOPPED &&
           (kstate::get(lx_word(kd, layout::LX_STOP_REPORT, slot), 0) & CONT_REPORT) != 0;
}

bool take_cont(Kd kd, u64 slot) {
    if (!cont_waiting(kd, slot)) return false;
    kstate::set(lx_word(kd, layout::LX_STOP_REPORT, slot), 0, 0);
    return true;
}

u64 bit(u64 sig) { return sig_bit(sig); }
bool uncatchable(u64 sig) { return sig == sigkill || sig == sigstop; }
u64 default_of(u64 sig) { return sig < SIGNALS ? DEFAULTS[sig] : DEF_TERM; }

void say_name(u64 sig) {
    const char* n = NAMES[sig < SIGNALS ? sig : 0];
    for (u64 i = 0; i < 3; ++i) serial::put(static_cast<u8>(n[i]));
}

u64 act(Kd kd, u64 slot, u64 sig) {
    return kd + layout::SIGNAL_ACTIONS + index_in(slot, sched::SLOTS) * layout::SIGNAL_ACTION_ROW +
           index_in(sig, SIGNALS) * act_f::SIZE;
}
u64 aget(u64 addr) { return kstate::get(addr, 0); }
void aset(u64 addr, u64 value) { kstate::set(addr, 0, value); }
u64 handler_of(Kd kd, u64 slot, u64 sig) {
    return sig < SIGNALS && slot < sched::SLOTS ? aget(act(kd, slot, sig) + act_f::handler) : 0;
}
u64 ctx_of(Kd kd, u64 slot) {
    return kd + layout::SIGNAL_CONTEXTS + index_in(slot, sched::SLOTS) * layout::SIGNAL_CONTEXT_SIZE;
}
u64 vector(Kd kd, u64 i) { return sched::vector(kd, i); }
u64 neg(u64 e) { return errno_::neg(e); }

u64 pending(Kd kd, u64 slot) { return slot < sched::SLOTS ? machine::atomic_load(field_addr(kd, slot, f::sig_pending)) : 0; }
u64 deliverable(Kd kd, u64 slot) { return slot < sched::SLOTS ? pending(kd, slot) & ~blocked(kd, slot) : 0; }
bool interrupted(Kd kd, u64 slot) { return deliverable(kd, slot) != 0; }

void doom(Kd kd, u64 slot) {
    if (slot < sched::SLOTS) pending_change(kd, slot, sig_bit(sigkill), 0);
}

u64 next_signal(Kd kd, u64 slot) {
    u64 d = deliverable(kd, slot);
    return d == 0 ? 0 : static_cast<u64>(__builtin_ctzll(d)) + 1;
}

u64 posted(Kd kd) { return kstate::get(kd, layout::SIG_POSTED); }
u64 taken(Kd kd) { return kstate::get(kd, layout::SIG_TAKEN); }
u64 handled(Kd kd) { return kstate::get(kd, layout::SIG_HANDLED); }
u64 defaults_run(Kd kd) { return kstate::get(kd, layout::SIG_DEFAULTS); }
u64 stops(Kd kd) { return kstate::get(kd, layout::SIG_STOPS); }

// ---- Posting ---------------------------------------------------------------

// A signal the task ignores and does not block is dropped when posted, as
// if it never came: kept pending it would end the task's next wait with
// EINTR for nothing, or reach a handler set up long after.
bool dropped_at_post(Kd kd, u64 slot, u64 sig) {
    if (uncatchable(sig) || (blocked(kd, slot) & sig_bit(sig)) != 0) return false;
    u64 h = handler_of(kd, slot, sig);
    return h == HANDLER_IGNORE || (h == HANDLER_DEFAULT && DEFAULTS[sig] == DEF_IGNORE);
}

bool send_task(Kd kd, u64 slot, u64 sig) {
    if (slot >= sched::SLOTS || sig_bit(sig) == 0 || !live(kd, slot)) return false;
    u64 flags = sched::irq_save();
    u64 clear = sig == sigcont ? STOP_BITS : (STOP_BITS & sig_bit(sig)) ? sig_bit(sigcont) : 0;
    pending_change(kd, slot, dropped_at_post(kd, slot, sig) ? 0 : sig_bit(sig), clear);
    bool resumed = (sig == sigcont || sig == sigkill) && state_from(kd, slot, sched::STOPPED, sched::READY);
    for (u64 st : WAKE_FROM) state_from(kd, slot, st, sched::READY);
    // A stop not yet reported is over; the continuation is reported instead.
    if (resumed && sig == sigcont) kstate::set(lx_word(kd, layout::LX_STOP_REPORT, slot), 0, CONT_REPORT);
    sched::irq_restore(flags);
    count(kd, layout::SIG_POSTED);
    if (resumed && sig == sigcont) tell_parent(kd, slot, CLD_CONTINUED, sigcont);
    return true;
}

bool send(Kd kd, u64 slot, u64 sig) { return send_task(kd, slot, sig); }

// ---- Delivery --------------------------------------------------------------

void check_sys(Kd kd, u64 slot, u64 frame) {
    if (!is_process(kd, slot) || !interrupted(kd, slot)) return;
    u64 ctx = ctx_of(kd, slot);
    for (u64 i = 0; i < CONTEXT_WORDS; ++i) kstate::set(ctx, 8 * i, 0);
    for (auto& p : FROM_SYSCALL) kstate::set(ctx, p[1], kstate::get(frame, p[0]));
    kstate::set(ctx, trap::CS, USER_CS);
    kstate::set(ctx, trap::SS, USER_SS);
    if (!run_pending(kd, slot, ctx)) return;
    for (auto& p : TO_SYSCALL) kstate::set(frame, p[0], kstate::get(ctx, p[1]));
}

void check_trap(Kd kd, u64 slot, u64 frame) {
    if (!is_process(kd, slot) || (kstate::get(frame, trap::CS) & 3) != 3 || !interrupted(kd, slot)) return;
    run_pending(kd, slot, frame);
}

bool run_pending(Kd kd, u64 slot, u64 ctx) {
    if (kstate::mode_on(kd, mode::nosig)) return false;
    for (u64 round = 0; round < SIGNALS; ++round) {
        u64 sig = next_signal(kd, slot);
        if (sig == 0) return false;
        pending_change(kd, slot, 0, sig_bit(sig));
        tset(kd, slot, f::sig_last, sig);
        u64 h = handler_of(kd, slot, sig);
        if (uncatchable(sig) || h == HANDLER_DEFAULT) {
            take_info(kd, slot, sig);
            do_default(kd, slot, sig);
        } else if (h == HANDLER_IGNORE) {
            take_info(kd, slot, sig);
            count(kd, layout::SIG_TAKEN);
        } else if (deliver(kd, slot, sig, ctx)) {
            return true;
        } else {
            do_default(kd, slot, sigsegv);
        }
    }
    return false;
}

bool deliver(Kd kd, u64 slot, u64 sig, u64 ctx) {
    if (slot >= sched::SLOTS || sig_bit(sig) == 0) return false;
    u64 a = act(kd, slot, sig);
    u64 handler = aget(a + act_f::handler), flags = aget(a + act_f::flags), amask = aget(a + act_f::mask);
    if (handler >= LOWER_HALF_END) return false;
    bool with_info = (flags & FLAG_SIGINFO) != 0;
    u64 extra = with_info ? UC_AT + UC_SIZE + SI_SIZE - frame_f::SIZE : 0;
    u64 below = 0;
    if (!sub_ok<u64>(kstate::get(ctx, trap::RSP), RED_ZONE + frame_f::SIZE + extra, &below)) return false;
    u64 fr = below & ~0xFull;
    if (fr < 8) return false;
    // The whole frame must be writable by the task itself before the first store,
    // so a frame is never half written and never lands on read-only pages.
    if (!proc::frame_writable(kd, slot, fr - 8, frame_f::SIZE + extra + 8, kstate::get(ctx, trap::RSP))) return false;
    u64 old_blocked = blocked(kd, slot);
    Info info = take_info(kd, slot, sig);
    poke64(kd, slot, fr - 8, vector(kd, V_SIGRETURN_TRAMP));
    poke64(kd, slot, fr + frame_f::marker, FRAME_MARKER);
    poke64(kd, slot, fr + frame_f::mask, old_blocked);
    poke64(kd, slot, fr + frame_f::sig, sig | (with_info ? FRAME_HAS_UC : 0));
    for (u64 i = 0; i < CONTEXT_WORDS; ++i) poke64(kd, slot, fr + frame_f::context + 8 * i, kstate::get(ctx, 8 * i));
    if (with_info) write_info(kd, slot, fr, sig, info, ctx, old_blocked);

    set_blocked(kd, slot, old_blocked | amask | ((flags & FLAG_NODEFER) ? 0 : sig_bit(sig)));
    frame_push(kd, slot, fr);
    if (flags & FLAG_RESETHAND) {
        aset(a + act_f::handler, HANDLER_DEFAULT);
        aset(a + act_f::flags, flags & ~FLAG_RESETHAND);
    }
    // A fault that reached its handler keeps its exit code: should the
    // process end by a later fatal signal, it still ends as the fault did.
    kstate::set(ctx, trap::RIP, handler);
    kstate::set(ctx, trap::RSP, fr - 8);
    kstate::set(ctx, trap::RDI, sig);
    kstate::set(ctx, trap::RSI, with_info ? fr + SI_AT : 0);
    kstate::set(ctx, trap::RDX, with_info ? fr + UC_AT : 0);
    kstate::add(sched::task_at(kd, slot), f::sig_count, 1);
    count(kd, layout::SIG_HANDLED);
    count(kd, layout::SIG_TAKEN);
    return true;
}

bool do_default(Kd kd, u64 slot, u64 sig) {
    count(kd, layout::SIG_DEFAULTS);
    count(kd, layout::SIG_TAKEN);
    switch (default_of(sig)) {
    case DEF_IGNORE:
    case DEF_CONT: return true;
    case DEF_STOP: stop(kd, slot, sig); return true;
    default: terminate(kd, slot, sig);
    }
}

u64 do_sigreturn(Kd kd, u64 slot, u64 frame) {
    if (slot >= sched::SLOTS) return ERR_FAULT;
    u64 fr = kstate::get(frame, sf::rsp);
    u64 recorded = tget(kd, slot, f::sig_frame);
    if (recorded == 0 || recorded != fr || !proc::user_ok(kd, slot, fr, frame_f::SIZE)) return ERR_FAULT;
    if (peek64(kd, slot, fr + frame_f::marker) != FRAME_MARKER) return ERR_FAULT;
    u64 words[CONTEXT_WORDS];
    for (u64 i = 0; i < CONTEXT_WORDS; ++i) words[i] = peek64(kd, slot, fr + frame_f::context + 8 * i);
    u64 mask = peek64(kd, slot, fr + frame_f::mask);
    // An SA_SIGINFO handler may change the registers and mask it resumes
    // with through its ucontext.
    if (peek64(kd, slot, fr + frame_f::sig) & FRAME_HAS_UC) {
        u64 uc = fr + UC_AT;
        if (!proc::user_ok(kd, slot, uc, UC_SIZE)) return ERR_FAULT;
        for (u64 i = 0; i < sizeof GREGS / sizeof GREGS[0]; ++i)
            words[GREGS[i] / 8] = peek64(kd, slot, uc + UC_GREGS + 8 * i);
        words[trap::RFLAGS / 8] = peek64(kd, slot, uc + UC_GREGS + 8 * REG_EFL);
        mask = peek64(kd, slot, uc + UC_SIGMASK);
    }
    if (words[trap::RIP / 8] >= LOWER_HALF_END || words[trap::RSP / 8] >= LOWER_HALF_END) return ERR_FAULT;

    u64 ctx = ctx_of(kd, slot);
    for (u64 i = 0; i < CONTEXT_WORDS; ++i) kstate::set(ctx, 8 * i, words[i]);
    kstate::set(ctx, trap::RFLAGS, (words[trap::RFLAGS / 8] & RFLAGS_KEPT) | RFLAGS_SET);
    kstate::set(ctx, trap::CS, USER_CS);
    kstate::set(ctx, trap::SS, USER_SS);
    set_blocked(kd, slot, mask);
    frame_pop(kd, slot);
    run_pending(kd, slot, ctx);
    resume(kd, ctx);
}

// ---- Exceptions ------------------------------------------------------------

u64 signal_of(u64 v) {
    switch (v) {
    case 0:
    case 16:
    case 19: return sigfpe;
    case 1:
    case 3: return sigtrap;
    case 6: return sigill;
    case 17: return sigbus;
    default: return sigsegv;
    }
}

u64 fault_signal(Kd kd, u64 slot, u64 v, u64 addr) {
    if (v == 14 && slot < sched::SLOTS && proc::past_end(kd, slot, addr)) return sigbus;
    return signal_of(v);
}

void note_fault(Kd kd, u64 slot, u64 v, u64 error, u64 addr) {
    if (slot >= sched::SLOTS) return;
    u64 sig = fault_signal(kd, slot, v, addr), code = SI_KERNEL;
    switch (v) {
    // Refused by the rights of a page the task has, or no such page at all.
    // A present page of the window is one of the task's, whatever rights
    // it has left (PROT_NONE included).
    case 14:
        if (sig == sigbus)
            code = BUS_ADRERR;
        else
            code = (error & 1) && addr >= proc::WINDOW_LOW && addr < proc::WINDOW_END ? SEGV_ACCERR : SEGV_MAPERR;
        break;
    case 0: code = FPE_INTDIV; break;
    case 6: code = ILL_ILLOPN; break;
    case 3: code = SI_KERNEL; break;
    default: break;
    }
    // A general-protection fault names no address.
    if (sig == sigsegv && v != 14) addr = 0;
    u64 fw = fault_word(kd, slot);
    kstate::set(fw, 0, addr);
    kstate::set(fw, 8, INFO_VALID | sig << 32 | code);
}

u64 fault(Kd kd, u64 slot, u64 v, u64 sig) {
    if (sig == 0) sig = signal_of(v);
    if (slot >= sched::SLOTS) return sig;
    kstate::add(sched::task_at(kd, slot), f::faults, 1);
    bool was_blocked = (blocked(kd, slot) & sig_bit(sig)) != 0;
    tset(kd, slot, f::sig_blocked, blocked(kd, slot) & ~sig_bit(sig));
    u64 a = act(kd, slot, sig);
    u64 h = aget(a + act_f::handler);
    // A caught fault stays caught (a handler that returns without a remedy
    // meets the fault again); only SA_RESETHAND makes it one-shot. Ignoring a
    // fault, or meeting it while it is blocked (inside its own handler),
    // would only run the faulting instruction again for ever: the default.
    if (h == HANDLER_IGNORE || (was_blocked && h != HANDLER_DEFAULT)) aset(a + act_f::handler, HANDLER_DEFAULT);
    u64 code = 0;
    tset(kd, slot, f::fault_exit, add_ok<u64>(128, v, &code) ? code : 255);
    send_task(kd, slot, sig);
    // With signals switched off the fault can not stay pending either: it would recur for ever.
    if (kstate::mode_on(kd, mode::nosig)) terminate(kd, slot, sig);
    return sig;
}

bool lethal(Kd kd, u64 slot, u64 sig) {
    if (sig == sigkill) return true;
    if (sig_bit(sig) == 0 || sig == sigstop || handler_of(kd, slot, sig) != HANDLER_DEFAULT) return false;
    u64 c = default_of(sig);
    return c == DEF_TERM || c == DEF_CORE;
}

// ---- Creation, exec, fork, exit --------------------------------------------

void clear_actions(Kd kd, u64 slot) {
    if (slot >= sched::SLOTS) return;
    lx_clear(kd, slot);
    for (u64 s = 0; s < SIGNALS; ++s)
        for (u64 w = 0; w < act_f::SIZE; w += 8) aset(act(kd, slot, s) + w, 0);
    for (u64 i = 0; i < CONTEXT_WORDS; ++i) kstate::set(ctx_of(kd, slot), 8 * i, 0);
    frames_forget(kd, slot);
}

void clear_task(Kd kd, u64 slot) {
    if (slot >= sched::SLOTS) return;
    clear_actions(kd, slot);
    const u64 cleared[] = {f::sig_pending, f::sig_blocked, f::alarm_tick};
    for (u64 fld : cleared) tset(kd, slot, fld, 0);
}

void init_task(Kd kd, u64 slot) {
    if (slot >= sched::SLOTS) return;
    clear_task(kd, slot);
    u64 pid = sched::pid_of(kd, slot);
    const u64 ids[] = {f::pgid, f::sid, f::tgid};
    for (u64 fld : ids) tset(kd, slot, fld, pid);
}

void exec_reset(Kd kd, u64 slot) {
    if (slot >= sched::SLOTS) return;
    for (u64 s = 0; s < SIGNALS; ++s) {
        u64 a = act(kd, slot, s);
        if (aget(a + act_f::handler) != HANDLER_IGNORE) aset(a + act_f::handler, HANDLER_DEFAULT);
        aset(a + act_f::flags, 0);
        aset(a + act_f::mask, 0);
    }
    frames_forget(kd, slot);
}

void inherit(Kd kd, u64 parent, u64 child) {
    if (parent >= sched::SLOTS || child >= sched::SLOTS) return;
    for (u64 s = 0; s < SIGNALS; ++s)
        for (u64 w = 0; w < act_f::SIZE; w += 8) aset(act(kd, child, s) + w, aget(act(kd, parent, s) + w));
    const u64 copied[] = {f::sig_blocked, f::pgid, f::sid, f::ctty};
    for (u64 fld : copied) tset(kd, child, fld, tget(kd, parent, fld));
    tset(kd, child, f::sig_pending, 0);
    frames_forget(kd, child);
    tset(kd, child, f::tgid, sched::pid_of(kd, child));
}

void exiting(Kd kd, u64 slot, u64 code) {
    if (slot >= sched::SLOTS) return;
    u64 sig = kstate::get(lx_word(kd, layout::LX_TERM_SIG, slot), 0);
    if (code != BY_SIGNAL) tell_parent(kd, slot, CLD_EXITED, code & 0xFF);
    else tell_parent(kd, slot, CLD_KILLED, sig != 0 ? sig : tget(kd, slot, f::sig_last));
}

// ---- User memory -----------------------------------------------------------
// A translated address is the kernel's address of the byte (mem::kva), good in every space.
// Each touch of it lies inside a user-access window.

bool poke64(Kd kd, u64 slot, u64 addr, u64 value) {
    u64 last = 0;
    if (!add_ok<u64>(addr, 7, &last)) return false;
    u64 p = proc::translate(kd, slot, addr);
    if (p == 0) return false;
    if (addr / PAGE == last / PAGE) {
        guard::stac(kd);
        kstate::set(p, 0, value);
        guard::clac(kd);
        return true;
    }
    // A word across a page boundary reaches each page through its own translation.
    u64 q = proc::translate(kd, slot, last & ~(PAGE - 1));
    if (q == 0) return false;
    u64 first = PAGE - addr % PAGE;
    guard::stac(kd);
    for (u64 i = 0; i < 8; ++i) kstate::set8(i < first ? p + i : q + (i - first), (value >> (8 * i)) & 0xFF);
    guard::clac(kd);
    return true;
}

u64 peek64(Kd kd, u64 slot, u64 addr) {
    u64 last = 0;
    if (!add_ok<u64>(addr, 7, &last)) return 0;
    u64 p = proc::translate(kd, slot, addr);
    if (p == 0) return 0;
    u64 v = 0;
    if (addr / PAGE == last / PAGE) {
        guard::stac(kd);
        v = kstate::get(p, 0);
        guard::clac(kd);
        return v;
    }
    u64 q = proc::translate(kd, slot, last & ~(PAGE - 1));
    if (q == 0) return 0;
    u64 first = PAGE - addr % PAGE;
    guard::stac(kd);
    for (u64 i = 0; i < 8; ++i) v |= kstate::get8(i < first ? p + i : q + (i - first)) << (8 * i);
    guard::clac(kd);
    return v;
}

// ---- Sending, groups, alarms -----------------------------------------------

namespace {

// The task that takes a signal sent to the process of slot s. A signal to a
// process reaches its group: a leader that ended alone (pthread_exit) waits
// as a zombie for the rest, and a live task of its group takes the signal,
// one that does not block it where there is one.
u64 taker(Kd kd, u64 s, u64 sig) {
    if (live(kd, s) || !is_process(kd, s)) return s;
    u64 pid = sched::pid_of(kd, s), t = tget(kd, s, f::tgid), pick = s;
    if (t != 0 && t != pid) return s;
    u64 h = sched::slot_high_water(kd);
    for (u64 o = 0; o < h && o < sched::SLOTS; ++o) {
        if (o == s || !is_process(kd, o) || !live(kd, o) || tget(kd, o, f::tgid) != pid) continue;
        if ((blocked(kd, o) & sig_bit(sig)) == 0) return o;
        if (pick == s) pick = o;
    }
    return pick;
}

}  // namespace

u64 send_pid(Kd kd, u64 pid, u64 sig) {
    u64 s = sched::find_pid(kd, pid);
    if (s >= sched::SLOTS) return ERR_SRCH;
    if (sig == 0) return 0;
    return send_task(kd, taker(kd, s, sig), sig) ? 0 : ERR_SRCH;
}

bool kill_with(Kd kd, u64 slot, u64 code) {
    if (!live(kd, slot) || !is_process(kd, slot)) return false;
    tset(kd, slot, f::fault_exit, FORCED_CODE | (code & 0xFFFFFFFF));
    return send_task(kd, slot, sigkill);
}

u64 send_pgid(Kd kd, u64 pgid, u64 sig) { return group_send(kd, 0, false, pgid, sig).sent; }

u64 send_pgid_from(Kd kd, u64 caller, u64 pgid, u64 sig) { return group_send(kd, caller, true, pgid, sig).sent; }

u64 stopped_count(Kd kd) {
    u64 n = 0, h = sched::slot_high_water(kd);
    for (u64 s = 0; s < h && s < sched::SLOTS; ++s)
        if (tget(kd, s, f::state) == sched::STOPPED) ++n;
    return n;
}

u64 alarm_check(Kd kd) {
    u64 n = 0, now = kstate::get(kd, layout::TICKS), h = sched::slot_high_water(kd);
    for (u64 s = 0; s < h && s < sched::SLOTS; ++s) {
        u64 a = field_addr(kd, s, f::alarm_tick);
        u64 d = machine::atomic_load(a);
        // Cleared before the post, by one CPU only: an alarm fires once.
        if (d == 0 || d > now || !machine::atomic_cas(a, d, 0)) continue;
        if (send_task(kd, s, sigalrm)) ++n;
    }
    return n;
}

// ---- System calls ----------------------------------------------------------

u64 do_kill(Kd kd, u64 slot, u64 pid, u64 sig) {
    if (sig >= SIGNALS) return ERR_INVAL;
    if (pid != 0 && pid < (1ull << 63)) {
        u64 s = sched::find_pid(kd, pid);
        if (s < sched::SLOTS && !ctr::may_signal(kd, slot, s)) {
            ctr::note_escape(kd);
            return ERR_SRCH;
        }
        if (s < sched::SLOTS && sig != 0 && is_process(kd, slot)) note_sender(kd, taker(kd, s, sig), sig, slot, false);
        return send_pid(kd, pid, sig);
    }
    Tally t;
    if (pid == 0) t = group_send(kd, slot, true, tget(kd, slot, f::pgid), sig);
    else if (pid == ~0ull) t = broadcast(kd, slot, sig);
    else t = group_send(kd, slot, true, wrap_neg(pid), sig);
    if (t.sent != 0) return 0;
    return t.refused != 0 ? ERR_PERM : ERR_SRCH;
}

u64 do_tgkill(Kd kd, u64 slot, u64 tid, u64 sig) {
    if (sig >= SIGNALS || tid == 0 || tid >= (1ull << 63)) return ERR_INVAL;
    u64 s = sched::find_pid(kd, tid);
    // Kernel tasks take no signals from ring 3: a post would only wake them early.
    if (s < sched::SLOTS && !is_process(kd, s)) return ERR_SRCH;
    if (s < sched::SLOTS && ctr::may_signal(kd, slot, s) && !perm::may_signal(kd, slot, s)) return ERR_PERM;
    u64 r = do_kill(kd, slot, tid, sig);
    if (r == 0 && s < sched::SLOTS && sig != 0) {
        u64 by_tid = lx_word(kd, layout::LX_SENT_BY_TID, s);
        kstate::set(by_tid, 0, kstate::get(by_tid, 0) | sig_bit(sig));
    }
    return r;
}

u64 do_sigaction(Kd kd, u64 slot, u64 sig, u64 nw, u64 old) {
    if (sig_bit(sig) == 0) return ERR_INVAL;
    if (uncatchable(sig) && nw != 0) return ERR_INVAL;
    u64 a = act(kd, slot, sig);
    if (old != 0) {
        if (!proc::user_writable(kd, slot, old, USER_SIGACTION_SIZE)) return ERR_FAULT;
        poke64(kd, slot, old, aget(a + act_f::handler));
        poke64(kd, slot, old + 8, aget(a + act_f::flags));
        poke64(kd, slot, old + 16, 0);
        poke64(kd, slot, old + 24, aget(a + act_f::mask));
    }
    if (nw == 0) return 0;
    if (!proc::user_ok(kd, slot, nw, USER_SIGACTION_SIZE)) return ERR_FAULT;
    u64 h = peek64(kd, slot, nw), fl = peek64(kd, slot, nw + 8), m = peek64(kd, slot, nw + 24);
    aset(a + act_f::handler, h);
    aset(a + act_f::flags, fl);
    aset(a + act_f::mask, m);
    if (h == HANDLER_IGNORE) pending_change(kd, slot, 0, sig_bit(sig));
    return 0;
}

u64 do_sigprocmask(Kd kd, u64 slot, u64 how, u64 nw, u64 old) {
    if (slot >= sched::SLOTS) return ERR_INVAL;
    if (old != 0) {
        if (!proc::user_writable(kd, slot, old, 8)) return ERR_FAULT;
        poke64(kd, slot, old, blocked(kd, slot));
    }
    if (nw == 0) return 0;
    if (!proc::user_ok(kd, slot, nw, 8)) return ERR_FAULT;
    u64 set = peek64(kd, slot, nw), b = blocked(kd, slot);
    switch (how) {
    case HOW_BLOCK: b |= set; break;
    case HOW_UNBLOCK: b &= ~set; break;
    case HOW_SETMASK: b = set; break;
    default: return ERR_INVAL;
    }
    set_blocked(kd, slot, b);
    return 0;
}

u64 do_sigpending(Kd kd, u64 slot, u64 set) {
    if (slot >= sched::SLOTS || !proc::user_writable(kd, slot, set, 8)) return ERR_FAULT;
    poke64(kd, slot, set, pending(kd, slot));
    return 0;
}

u64 do_pause(Kd kd, u64 slot) {
    for (u64 i = 0; i < PAUSE_TICKS && !interrupted(kd, slot); ++i) sched::sleep_ticks(kd, 1);
    return ERR_INTR;
}

u64 do_alarm(Kd kd, u64 slot, u64 seconds) {
    if (slot >= sched::SLOTS) return 0;
    u64 now = kstate::get(kd, layout::TICKS), d = tget(kd, slot, f::alarm_tick);
    u64 left = d > now ? (d - now) / TICKS_PER_SECOND : 0;
    u64 span = 0, due = 0;
    // A deadline beyond the counter's range is never reached, rather than wrapped into the past.
    if (seconds == 0) due = 0;
    else if (!mul_ok<u64>(seconds, TICKS_PER_SECOND, &span) || !add_ok<u64>(now, span, &due)) due = ~0ull;
    tset(kd, slot, f::alarm_tick, due);
    return left;
}

// The caller or one of its own children, in the caller's session.
// Processes of another container are not there at all.
u64 do_setpgid(Kd kd, u64 slot, u64 pid, u64 pgid) {
    if (slot >= sched::SLOTS) return ERR_SRCH;
    if (pgid >= (1ull << 63)) return ERR_INVAL;
    u64 t = pid == 0 ? slot : sched::find_pid(kd, pid);
    if (t >= sched::SLOTS || !is_process(kd, t) || !ctr::may_signal(kd, slot, t)) return ERR_SRCH;
    if (t != slot && tget(kd, t, f::parent_slot) != slot) return ERR_SRCH;
    if (tget(kd, t, f::sid) != tget(kd, slot, f::sid)) return ERR_PERM;
    if (pgid == 0) pgid = sched::pid_of(kd, t);
    tset(kd, t, f::pgid, pgid);
    return 0;
}

u64 do_getpgid(Kd kd, u64 slot, u64 pid) {
    if (pid == 0) return slot < sched::SLOTS ? tget(kd, slot, f::pgid) : ERR_SRCH;
    u64 t = sched::find_pid(kd, pid);
    if (t >= sched::SLOTS || !ctr::may_signal(kd, slot, t)) return ERR_SRCH;
    return tget(kd, t, f::pgid);
}

u64 do_setsid(Kd kd, u64 slot) {
    if (slot >= sched::SLOTS) return ERR_PERM;
    u64 pid = sched::pid_of(kd, slot);
    if (tget(kd, slot, f::pgid) == pid && tget(kd, slot, f::sid) == pid) return ERR_PERM;
    tset(kd, slot, f::sid, pid);
    tset(kd, slot, f::pgid, pid);
    tset(kd, slot, f::ctty, 0);
    return pid;
}

}  // namespace signal_
