// Starting programs from files: execve (59) replaces the caller's image,
// exec (1001) starts a new process, setenv (1400) replaces the environment
// every program started afterwards receives.
#include "kernel/fs/file.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/ipc/perm.hpp"
#include "kernel/ipc/uio.hpp"
#include "kernel/ldr/elf.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/net/netmon.hpp"
#include "kernel/pwr/pmon.hpp"
#include "kernel/net/netview.hpp"
#include "kernel/sched/ctr.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sched/signal.hpp"
#include "kernel/sync/fslock.hpp"
#include "kernel/sys/sys.hpp"

namespace sys {

namespace {

namespace f = sched::f;

// An execve takes what one argument page's pointer list holds; the
// strings must fit the argument area too.
constexpr u64 EXECVE_ARGS = 255, EXECVE_ENV = 255, EXEC_ARGS = 8;
constexpr u64 ENV_MAX = 0xE00;
constexpr u64 SPAWN_SLICE = 2;
constexpr u64 FRAME_WORDS = 16;

u64 err(u64 e) { return errno_::neg(e); }

bool is_process(Kd kd, u64 task) {
    return task < sched::SLOTS && sched::kind_of(kd, task) == sched::KIND_PROCESS;
}

// The path into the caller's buffer of PATH_LIMIT bytes (its own: loading
// may wait for the disk), a relative one joined to the working directory:
// its length, or a negated errno.
u64 exec_path(Kd kd, u64 task, u64 path, u64 kbuf, u64 empty_errno) {
    u64 n = fetch_name(kd, task, path, kbuf, PATH_LIMIT);
    if (static_cast<i64>(n) < 0) return n;
    if (n == 0) return err(empty_errno);
    return uio::resolve(kd, task, kbuf, n);
}

// The argument area and the loader's buffers are one for all CPUs; the
// tree lock after them, held from the exec's walk until build has pinned
// what the walks found.
struct ExecHold {
    elf::Hold hold;
    fslock::Tree tree;
    explicit ExecHold(Kd kd) : hold(kd), tree(kd) {}
};

// Under an ExecHold: the path in kbuf walked once as the task (the loader
// gets the physical path), then the arguments fetched into the argument
// area (count of them, or up to a null when until_null): their number, or
// a negated errno.
u64 exec_walk_args(Kd kd, u64 task, u64 kbuf, u64 argv, u64 count, bool until_null) {
    if (elf::arg_area(kd) == 0) return err(errno_::enomem);
    u64 e = perm::settle(kd, task, reinterpret_cast<char*>(kbuf));
    if (e != 0) return err(e);
    return fetch_args(kd, task, argv, count, until_null, elf::arg_area(kd), 0);
}

// Appends one user string to the argument area at *used; 0 or a negated
// errno. A string may take whatever the area has left.
u64 fetch_arg(Kd kd, u64 task, u64 area, u64* used, u64 u) {
    if (*used + 1 >= elf::ARG_AREA) return err(errno_::e2big);
    u64 n = fetch_name(kd, task, u, area + *used, elf::ARG_AREA - *used);
    if (n == err(errno_::enametoolong)) return err(errno_::e2big);
    if (static_cast<i64>(n) < 0) return n;
    *used += n + 1;
    return 0;
}

}  // namespace

// Reads a user pointer array into the argument area after its first `used`
// bytes: a count, or a negated errno. A null entry ends the list when
// `until_null`; otherwise exactly `count` are read.
u64 fetch_args(Kd kd, u64 task, u64 argv, u64 count, bool until_null, u64 area, u64 used) {
    u64 n = 0;
    for (u64 i = 0; argv != 0; ++i) {
        if (!until_null && i == count) break;
        u64 slot = argv + 8 * i;
        if (!in_window(slot, 8) || !proc::user_ok(kd, task, slot, 8)) return err(errno_::efault);
        u64 p = user_word(kd, task, slot);
        if (until_null && p == 0) break;
        if (until_null && i == count) return err(errno_::e2big);
        u64 r = fetch_arg(kd, task, area, &used, p);
        if (r != 0) return r;
        ++n;
    }
    return n;
}


// The environment an execve names goes through the caller's bounce page
// to the loader; a null envp keeps the global environment.
u64 fetch_env(Kd kd, u64 task, u64 envp) {
    if (envp == 0) return 0;
    u64 buf = bounce(kd, task);
    u64 n = fetch_args(kd, task, envp, EXECVE_ENV, true, buf, 0);
    if (static_cast<i64>(n) < 0) return n;
    return elf::exec_env_set(kd, buf, elf::word_at(buf, n) - buf) ? 0 : err(errno_::e2big);
}

namespace {

// The new image of an execve, built under the loader's lock into the slot
// the loader claims, which stays held (elf::image_held) once the lock is
// given back: the slot, or 0 with *e the negated errno and *no_slot when
// every slot was taken.
u64 build_image(Kd kd, u64 task, u64 kname, u64 argv, u64 envp, u64* e, bool* no_slot) {
    elf::Hold hold(kd);
    fslock::Tree tree(kd);
    *no_slot = false;
    u64 argc = exec_walk_args(kd, task, kname, argv, EXECVE_ARGS, true);
    if (static_cast<i64>(argc) < 0) return *e = argc, 0;
    u64 env = fetch_env(kd, task, envp);
    if (env != 0) return *e = env, 0;
    u64 slot = elf::build(kd, kname, elf::arg_area(kd), argc, sched::tget(kd, task, f::prio), sched::Claim::loader);
    elf::exec_env_drop(kd);
    if (slot != 0) {
        elf::image_held(kd);
        elf::count_execve(kd);
        return slot;
    }
    // Strings the start stack's page cannot hold are too many for an
    // execve, whichever of the loader's pages they overflowed.
    u64 why = elf::reason(kd);
    *no_slot = why == elf::NO_SLOT;
    *e = why == elf::STACK_TOO_BIG ? err(errno_::e2big) : err(elf::errno_of(why));
    return 0;
}

// Gives the image's claim back when the execve is done with its slot.
struct ImageClaim {
    Kd kd;
    ~ImageClaim() { elf::image_given(kd); }
};

}  // namespace

u64 do_execve(Kd kd, u64 task, u64 frame, u64 path, u64 argv, u64 envp) {
    if (!fs::ready(kd) || !is_process(kd, task)) return err(errno_::enosys);
    u8 name[PATH_LIMIT];
    u64 kname = reinterpret_cast<u64>(name);
    u64 r = exec_path(kd, task, path, kname, errno_::enoent);
    if (static_cast<i64>(r) < 0) return r;
    u64 slot = 0;
    for (;;) {
        u64 held = elf::images_held(kd), e = 0;
        bool no_slot = false;
        slot = build_image(kd, task, kname, argv, envp, &e, &no_slot);
        if (slot != 0) break;
        // The last slot is another execve's image while its old one goes:
        // this one waits for that claim, not for the loader.
        if (!no_slot || held == 0) return e;
        while (elf::images_held(kd) >= held && !sched::slot_left(kd, sched::Claim::loader)) sched::sleep_ticks(kd, 1);
    }
    ImageClaim claim{kd};
    // Every check has passed: only now does the caller lose its handlers,
    // FPU state and image, so a failed exec leaves it as it was. What the
    // old image started or holds goes first (this may sleep, and holds
    // neither the loader nor the tree lock: other execs and spawns go on
    // meanwhile), while its space is still there and before the new ids are
    // taken.
    proc::exec_release(kd, task);
    signal_::exec_reset(kd, task);
    sched::fpu_reset(kd, task);
    const u64 taken[] = {f::user_rip, f::user_sp, f::start_arg, f::euid,
                         f::egid,     f::suid,    f::sgid,      f::pages_mapped};
    for (u64 w : taken) sched::tset(kd, task, w, sched::tget(kd, slot, w));
    proc::swap_space(kd, task, slot);
    proc::use_space(kd, task);
    file::close_all(kd, slot);
    proc::discard(kd, slot);
    const u64 cleared[] = {f::fs_base, f::brk, f::map_cursor, f::big_cursor};
    for (u64 w : cleared) sched::tset(kd, task, w, 0);
    for (u64 i = 0; i < FRAME_WORDS; ++i) kstate::set(frame, 8 * i, 0);
    kstate::set(frame, slot::rip, sched::tget(kd, task, f::user_rip));
    kstate::set(frame, slot::rsp, sched::tget(kd, task, f::user_sp));
    kstate::set(frame, slot::rdi, sched::tget(kd, task, f::start_arg));
    kstate::set(frame, slot::rflags, 0x202);
    netmon::task_clear(kd, task, sched::pid_of(kd, task));
    netmon::name_set(kd, task, reinterpret_cast<const char*>(kname));
    pmon::task_clear(kd, task, sched::pid_of(kd, task));
    pmon::name_set(kd, task, reinterpret_cast<const char*>(kname));
    return 0;
}

u64 do_exec(Kd kd, u64 task, u64 path, u64 argv, u64 argc) {
    if (!fs::ready(kd)) return err(errno_::enosys);
    if (argc > EXEC_ARGS) return err(errno_::e2big);
    u8 name[PATH_LIMIT];
    u64 kname = reinterpret_cast<u64>(name);
    u64 r = exec_path(kd, task, path, kname, errno_::einval);
    if (static_cast<i64>(r) < 0) return r;
    proc::reap_orphans(kd);
    ExecHold held(kd);
    u64 n = exec_walk_args(kd, task, kname, argv, argc, false);
    if (static_cast<i64>(n) < 0) return n;
    u64 child = elf::build(kd, kname, elf::arg_area(kd), n, SPAWN_SLICE);
    if (child == 0) {
        elf::say_reason(elf::reason(kd));
        return err(elf::errno_of(elf::reason(kd)));
    }
    netmon::task_clear(kd, child, sched::pid_of(kd, child));
    netmon::name_set(kd, child, reinterpret_cast<const char*>(kname));
    elf::start(kd, child, kname);
    return sched::pid_of(kd, child);
}

u64 do_setenv(Kd kd, u64 task, u64 buffer, u64 n) {
    if (n > ENV_MAX) return err(errno_::e2big);
    // The environment is everyone's: only the root of the host replaces it.
    if (!perm::host_root(kd, task)) return err(errno_::eperm);
    if (n != 0 && !(in_window(buffer, n) && proc::user_ok(kd, task, buffer, n))) return err(errno_::efault);
    u64 tmp = bounce(kd, task);
    if (!copy_in(kd, task, tmp, buffer, n)) return err(errno_::efault);
    elf::Hold hold(kd);
    return elf::env_set(kd, tmp, n);
}

}  // namespace sys
