/*
 * Turns each system call from ring 3 into a handler call. KERNEL_SYSCALL passes the number, the
 * saved register frame and kd to entry, which meters the call, runs dispatch, writes the result
 * into rax and runs the signal check. It then ends the task if the return rip or rsp lies outside
 * the user window and the built-in program. route packs the number and argument registers into a
 * Call, a handler tag plus values, and invoke switches on that tag to run the handler for the
 * current task. Credential and GUI-service numbers take a second step through late_call, which
 * rereads the frame and goes to gfx::sys_wig or through k13_route and invoke again.
 */
#include "kernel/sys/sys.hpp"

#include "kernel/arch/cpu.hpp"
#include "kernel/arch/msr.hpp"
#include "kernel/arch/x86_64/user.hpp"
#include "kernel/block/wechsel.hpp"
#include "kernel/drv/con/tty.hpp"
#include "kernel/drv/snd/codecstat.hpp"
#include "kernel/fs/file.hpp"
#include "kernel/fs/unixsock.hpp"
#include "kernel/gfx/gfx.hpp"
#include "kernel/ipc/async.hpp"
#include "kernel/ipc/perm.hpp"
#include "kernel/ipc/uio.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/modewords.hpp"
#include "kernel/pwr/pmon.hpp"
#include "kernel/sched/meter.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sched/release.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sched/signal.hpp"
#include "kernel/serial.hpp"
#include "kernel/usb/usb.hpp"

namespace sys {

namespace {

// Each error is the negated errno held as a u64, the form handlers return in rax; entry compares a
// result with NOSYS to decide whether to trace it.
constexpr u64 NOSYS = errno_::neg(errno_::enosys);
constexpr u64 INVAL = errno_::neg(errno_::einval);
constexpr u64 PERM = errno_::neg(errno_::eperm);

// The built-in program starts here (the linker script insists); its end is
// entry 60 of the vectors table.
constexpr u64 PROGRAM_BEGIN = 0x600000;
constexpr u64 V_USER_END = 60;

// Packs a handler tag, the argument count and the arguments, each widened to u64, into a Call. For
// example, mk(H::do_dup2, 3, 5) gives a count of 2 and values {3, 5}, and mk(H::enosys) gives a
// count of 0. Array slots past the count are zero-initialised by the aggregate.
template <typename... A> constexpr Call mk(H h, A... v) { return Call{h, sizeof...(v), {static_cast<u64>(v)...}}; }

// Inclusive at both ends: in(1800, 1800, 1809) and in(1809, 1800, 1809) are both true.
constexpr bool in(u64 nr, u64 lo, u64 hi) { return nr >= lo && nr <= hi; }

// Writes the unknown call number to the serial port; entry calls it only when a handler returned
// NOSYS and the fremdtrace mode is on. The value from serial::line_at is given back to
// serial::line_clear once the message is complete.
void say_enosys(Kd kd, u64 nr) {
    u64 held = serial::line_at(cpu::here(kd));
    serial::puts("sys: ENOSYS nr");
    serial::dec(nr);
    serial::nl();
    serial::line_clear(held);
}

}  // namespace

// Registers three hooks with the release module: release_vms at stage O_FILES, and release_locks
// and release_tid, in that order, at stage O_HOLDINGS.
void init(Kd kd) {
    release::add(kd, release::O_FILES, release_vms);
    release::add(kd, release::O_HOLDINGS, release_locks);
    release::add(kd, release::O_HOLDINGS, release_tid);
}

// Thin wrappers: a register in a saved frame is read or written by its slot index, and neg turns a
// positive errno into the u64 return form.
u64 fget(u64 frame, u64 s) { return kstate::get(frame, s); }
void fset(u64 frame, u64 s, u64 value) { kstate::set(frame, s, value); }
u64 neg(u64 e) { return errno_::neg(e); }

// Accepts a return only when rip and rsp each fall in the user window or in the built-in program's
// range. rip uses half-open ranges and rsp closed ones: with prog_end = 0x700000, rip 0x700000
// fails while rsp 0x700000 passes.
bool return_ok(u64 rip, u64 rsp, u64 prog_begin, u64 prog_end) {
    // Both regions lie in the lower canonical half, so membership also
    // keeps a non-canonical rcx away from sysretq, which would fault in ring 0.
    bool rip_ok = (rip >= WINDOW_LOW && rip < WINDOW_END) || (rip >= prog_begin && rip < prog_end);
    // A stack pointer may rest on the end of its region (an empty stack).
    bool rsp_ok = (rsp >= WINDOW_LOW && rsp <= WINDOW_END) || (rsp >= prog_begin && rsp <= prog_end);
    return rip_ok && rsp_ok;
}

// Runs one call for the current task and returns its result, which is also stored in the frame's
// rax. The result is stored before signal_::check_sys, so that check sees the final frame. The
// return address is judged after it, so a frame changed by signal handling is checked as well.
u64 entry(u64 nr, u64 frame, Kd kd) {
    // The one-shot round trip runs ring 3 on a kernel frame lent to it; its
    // two calls are the only ones whose return is not held to the window.
    bool lent = kstate::get(kd, layout::RING3_TEST_SWITCH) != 0 && (nr == 1 || nr == 2);
    meter::call_begin(kd, nr);
    // The user stack pointer is recorded on the task while its call runs. It is reset to 0 once
    // the handler and the signal check are done.
    proc::set_call_rsp(kd, sched::current(kd), fget(frame, slot::rsp));
    u64 result = dispatch(nr, frame, kd);
    if (result == NOSYS && kstate::mode_on(kd, mode::fremdtrace)) say_enosys(kd, nr);
    fset(frame, slot::rax, result);
    signal_::check_sys(kd, sched::current(kd), frame);
    proc::set_call_rsp(kd, sched::current(kd), 0);
    if (!lent) {
        u64 rip = fget(frame, slot::rip);
        // The program's end is read from vector entry V_USER_END, so accepted code addresses run
        // from PROGRAM_BEGIN up to, but not including, that value.
        if (!return_ok(rip, fget(frame, slot::rsp), PROGRAM_BEGIN, msr::vector(kd, V_USER_END))) {
            // A general-protection fault of the task's own making: its group
            // ends by SIGSEGV, as by any fault.
            u64 c = sched::current(kd);
            sched::report_kill(kd, 13, 0, 0, rip);
            // The exit status follows the 128-plus-number form: 128 + 13 = 141 is stored as
            // fault_exit before the default SIGSEGV action runs.
            sched::tset(kd, c, sched::f::fault_exit, 128 + 13);
            signal_::do_default(kd, c, signal_::sigsegv);
        }
    }
    // Pairs with meter::call_begin at the top of entry.
    meter::call_end(kd);
    return result;
}

// Lists the numbers that route sends to late_call and then to k13_route; a listed number with no
// case in k13_route ends as NOSYS.
bool is_k13(u64 nr) {
    return nr == 21 || in(nr, 90, 95) || in(nr, 102, 108) || in(nr, 113, 120) || nr == 169 || nr == 260 ||
           nr == 268 || nr == 269 || nr == 1200 || nr == 1600;
}

// Turns a call number and the saved registers into a Call without running anything. Arguments come
// from rdi, rsi, rdx, r10, r8 and r9, in the syscall argument order; r10 takes the place of rcx,
// which the syscall instruction overwrites. Exact numbers in the switch are tried before the
// ranges after it. So 1314, 1700, 1703 and 1704 go to their own handlers, although the first lies
// in the network range and the last two in the USB range.
Call route(u64 nr, u64 frame) {
    u64 a0 = fget(frame, slot::rdi), a1 = fget(frame, slot::rsi), a2 = fget(frame, slot::rdx),
        a3 = fget(frame, slot::r10), a4 = fget(frame, slot::r8), a5 = fget(frame, slot::r9);
    // Every number from 2000 up goes to native with the number first and then five arguments; r9
    // is not passed on this path.
    if (nr >= 2000) return mk(H::native, nr, a0, a1, a2, a3, a4);
    switch (nr) {
    case 0: return mk(H::do_read, a0, a1, a2);
    case 1: return mk(H::do_write, a0, a1, a2);
    case 2: return mk(H::do_open, a0, a1, a2);
    case 3: return mk(H::do_close, a0);
    case 4: return mk(H::do_stat, a0, a1);
    case 5: return mk(H::do_fstat, a0, a1);
    case 6: return mk(H::do_lstat, a0, a1);
    case 7: return mk(H::do_poll, a0, a1, a2);
    case 8: return mk(H::do_lseek, a0, a1, a2);
    case 9: return mk(H::do_map, a0, a1, a2, a3, a4, a5);
    case 10: return mk(H::do_mprotect, a0, a1, a2);
    case 11: return mk(H::do_unmap, a0, a1);
    case 12: return mk(H::do_brk, a0);
    case 13: return mk(H::do_sigaction, a0, a1, a2);
    case 14: return mk(H::do_sigprocmask, a0, a1, a2);
    // sigreturn, clone, fork and execve receive the frame address itself as their first value
    // rather than a register value.
    case 15: return mk(H::do_sigreturn, frame);
    case 16: return mk(H::do_ioctl, a0, a1, a2);
    // Both numbers share do_pio; the last value, 0 or 1, tells the handler which of the two was
    // called.
    case 17: return mk(H::do_pio, a0, a1, a2, a3, 0);
    case 18: return mk(H::do_pio, a0, a1, a2, a3, 1);
    // The same pattern applies here: the trailing 0 or 1 separates the two numbers that share
    // do_writev.
    case 19: return mk(H::do_writev, a0, a1, a2, 0);
    case 20: return mk(H::do_writev, a0, a1, a2, 1);
    case 22: return mk(H::do_pipe, a0);
    case 24: return mk(H::sched_yield);
    case 32: return mk(H::do_dup, a0);
    case 33: return mk(H::do_dup2, a0, a1);
    case 34: return mk(H::do_pause);
    // do_nanosleep takes the request and remainder pointers first and two more values after them.
    // This number fills those two with the fixed values 1 and SLEEP_SHORT, while 230 passes its
    // own a0 and a1 in those places.
    case 35: return mk(H::do_nanosleep, a0, a1, 1, SLEEP_SHORT);
    case 37: return mk(H::do_alarm, a0);
    case 39: return mk(H::getpid);
    case 41: return mk(H::do_socket, a0, a1, a2);
    case 42: return mk(H::do_connect, a0, a1, a2);
    // Plain accept puts 0 in the slot that 288 fills from a3.
    case 43: return mk(H::do_accept, a0, a1, a2, 0);
    // The slots are reordered to fd, buffer, length, address, address length, flags. The flags
    // register r10 (a3) moves to slot 5, where invoke passes it only to the unix-socket path.
    case 44: return mk(H::do_sendto, a0, a1, a2, a4, a5, a3);
    case 45: return mk(H::do_recvfrom, a0, a1, a2, a4, a5, a3);
    case 46: return mk(H::do_sendmsg, a0, a1, a2);
    case 47: return mk(H::do_recvmsg, a0, a1, a2);
    case 48: return mk(H::do_shutdown, a0, a1);
    case 49: return mk(H::do_bind, a0, a1, a2);
    case 50: return mk(H::do_listen, a0, a1);
    // The trailing 0 or 1 tells do_sockname which of numbers 51 and 52 was called.
    case 51: return mk(H::do_sockname, a0, a1, a2, 0);
    case 52: return mk(H::do_sockname, a0, a1, a2, 1);
    case 54: return mk(H::do_setsockopt, a0, a1, a2, a3, a4);
    case 55: return mk(H::do_getsockopt, a0, a1, a2, a3, a4);
    case 56: return mk(H::do_clone, frame, a0, a1, a2, a3, a4);
    case 57: return mk(H::do_fork, frame);
    case 59: return mk(H::do_execve, frame, a0, a1, a2);
    case 60: return mk(H::exit, a0);
    case 61: return mk(H::do_wait4, a0, a1, a2);
    case 62: return mk(H::kill, a0, a1);
    case 63: return mk(H::do_uname, a0);
    case 72: return mk(H::do_fcntl, a0, a1, a2);
    case 74: return mk(H::do_fsync, a0);
    case 77: return mk(H::do_ftruncate, a0, a1);
    case 79: return mk(H::do_getcwd, a0, a1);
    case 80: return mk(H::do_chdir, a0);
    case 82: return mk(H::do_rename, a0, a1);
    case 83: return mk(H::do_mkdir, a0, a1);
    case 84: return mk(H::do_rmdir, a0);
    // creat is open(path, O_WRONLY | O_CREAT | O_TRUNC, mode).
    case 85: return mk(H::do_open, a0, 0x241, a1);
    case 86: return mk(H::do_link, a0, a1);
    case 87: return mk(H::do_unlink, a0);
    case 88: return mk(H::do_symlink, a0, a1);
    case 89: return mk(H::do_readlink, a0, a1, a2);
    case 96: return mk(H::do_gettimeofday, a0);
    case 109: return mk(H::do_setpgid, a0, a1);
    case 110: return mk(H::do_getppid);
    // Number 111 reuses do_getpgid with 0 as its argument, where 121 passes the caller's a0.
    case 111: return mk(H::do_getpgid, 0);
    case 112: return mk(H::do_setsid);
    case 121: return mk(H::do_getpgid, a0);
    case 127: return mk(H::do_sigpending, a0);
    case 157: return mk(H::do_prctl, a0, a1);
    case 158: return mk(H::do_arch_prctl, a0, a1);
    case 162: return mk(H::do_sync);
    case 165: return mk(H::do_vfs_mount, a0, a1, a2, a3);
    case 166: return mk(H::do_vfs_umount, a0);
    case 186: return mk(H::gettid);
    case 201: return mk(H::do_time, a0);
    case 202: return mk(H::do_futex, a0, a1, a2, a3, a4, a5);
    case 217: return mk(H::do_getdents, a0, a1, a2);
    case 218: return mk(H::set_tid_address, a0);
    case 228: return mk(H::do_clock_gettime, a0, a1);
    case 229: return mk(H::do_clock_getres, a0, a1);
    // The arguments are reordered so that the pointers a2 and a3 come first, and a0 and a1 take
    // the places that number 35 fills with constants.
    case 230: return mk(H::do_nanosleep, a2, a3, a0, a1);
    case 231: return mk(H::exit_group, a0);
    // Only a1 and a2 are passed on; a0 from this call does not reach the handler.
    case 234: return mk(H::do_kill, a1, a2);
    case 280: return mk(H::do_utimensat, a0, a1, a2, a3);
    case 285: return mk(H::do_fallocate, a0, a1, a2, a3);
    case 288: return mk(H::do_accept, a0, a1, a2, a3);
    case 318: return mk(H::do_getrandom, a0, a1);
    case 319: return mk(H::do_memfd, a0, a1);

    case 1000: return mk(H::do_spawn, a0, a1);
    case 1001: return mk(H::do_exec, a0, a1, a2);
    case 1002: return mk(H::sysinfo, a0);
    case 1003: return mk(H::do_pstat, a0, a1);
    case 1004: return mk(H::kill_pid, a0, a1);
    case 1100: return mk(H::do_openpty, a0);
    case 1101: return mk(H::tty_info, a0);
    case 1102: return mk(H::do_siginfo, a0, a1);
    case 1314: return mk(H::do_hotkey, a0);  // ahead of the network range
    case 1400: return mk(H::do_setenv, a0, a1);
    case 1401: return mk(H::do_mount, a0);
    case 1700: return mk(H::do_mntstat, a0, a1);  // ahead of the USB range
    case 1703: return mk(H::kbd_call, a0, a1);
    case 1704: return mk(H::wechsel_call, a0, a1, a2);
    case 1830: return mk(H::do_pmon, a0, a1, a2);
    case 1840: return mk(H::do_cpustat, a0, a1);
    case 1841: return mk(H::sys_shot, a0, a1, a2);
    case 1843: return mk(H::sys_tipp, a0, a1, a2);
    case 1850: return mk(H::do_audget, a0);
    case 1851: return mk(H::do_audset, a0, a1);
    case 1852: return mk(H::do_audwrite, a0, a1);
    case 1853: return mk(H::do_audopen, a0);
    case 1854: return mk(H::do_audsend, a0, a1, a2);
    case 1860: return mk(H::do_klog, a0, a1, a2, a3);
    case 1861: return mk(H::do_krach, a0);
    case 1870: return mk(H::do_sperre, a0, a1);
    case 1900: return mk(H::do_ftype, a0, a1, a2);
    case 1901: return mk(H::do_fopen, a0, a1, a2);
    case 1902: return mk(H::do_flist, a0, a1, a2);
    case 1903: return mk(H::do_freg, a0, a1);
    case 1960: return mk(H::do_bus, a0, a1, a2, a3, a4);
    case 1970: return mk(H::codec_call, a0, a1, a2, a3);
    default: break;
    }
    // Numbers that reach this point matched no exact case. late_call gets the number and the frame
    // rather than register values, and reads the arguments itself.
    if (is_k13(nr) || in(nr, 1800, 1809)) return mk(H::late_call, nr, frame);
    if (in(nr, 1330, 1333)) return mk(H::ctr_call, nr, a0, a1, a2);
    if (in(nr, 1300, 1329) || in(nr, 1405, 1409)) return mk(H::net_call, nr, a0, a1, a2);
    if (in(nr, 1500, 1504)) return mk(H::vm_call, nr, a0, a1);
    // Of 1701 to 1704, the switch has already taken 1703 and 1704, so only 1701 and 1702 arrive at
    // usb_call.
    if (in(nr, 1701, 1704)) return mk(H::usb_call, nr, a0);
    if (in(nr, 1750, 1752)) return mk(H::pwr_call, nr, a0, a1, a2);
    if (in(nr, 1810, 1812)) return mk(H::sys_disp, nr, a0, a1, a2);
    if (in(nr, 1820, 1823)) return mk(H::sys_tile, nr, a0, a1);
    if (in(nr, 1980, 1985)) return mk(H::aio_call, nr, a0, a1, a2, a3, a4);
    // Anything else becomes the enosys tag, which invoke answers with NOSYS.
    return mk(H::enosys);
}

// Second-stage table for the numbers is_k13 lists. The credential calls share a few handlers and
// pass sched::f field selectors to say which fields to act on. do_getid reads one field, while
// do_setre and do_getres take the real, effective and saved fields in that order. So the uid and
// gid versions differ only in their selectors.
Call k13_route(u64 nr, u64 a0, u64 a1, u64 a2, u64 a3, u64 a4) {
    namespace f = sched::f;
    switch (nr) {
    case 21: return mk(H::do_access, a0, a1);
    case 90: return mk(H::do_chmod, a0, a1);
    case 91: return mk(H::do_fchmod, a0, a1);
    case 92: return mk(H::do_chown, a0, a1, a2);
    case 93: return mk(H::do_fchown, a0, a1, a2);
    case 94: return mk(H::do_lchown, a0, a1, a2);
    case 95: return mk(H::do_umask, a0);
    case 102: return mk(H::do_getid, f::uid);
    case 104: return mk(H::do_getid, f::gid);
    case 105: return mk(H::do_setuid, a0);
    case 106: return mk(H::do_setgid, a0);
    case 107: return mk(H::do_getid, f::euid);
    case 108: return mk(H::do_getid, f::egid);
    case 113: return mk(H::do_setre, a0, a1, f::uid, f::euid, f::suid);
    case 114: return mk(H::do_setre, a0, a1, f::gid, f::egid, f::sgid);
    case 115: return mk(H::do_getgroups, a0, a1);
    case 116: return mk(H::do_setgroups, a0, a1);
    case 117: return mk(H::do_setres, a0, a1, a2, f::uid, f::euid, f::suid);
    case 118: return mk(H::do_getres, a0, a1, a2, f::uid, f::euid, f::suid);
    case 119: return mk(H::do_setres, a0, a1, a2, f::gid, f::egid, f::sgid);
    case 120: return mk(H::do_getres, a0, a1, a2, f::gid, f::egid, f::sgid);
    case 169: return mk(H::do_reboot, a0);
    case 260: return mk(H::do_fchownat, a0, a1, a2, a3, a4);
    case 268: return mk(H::do_fchmodat, a0, a1, a2);
    case 269: return mk(H::do_faccessat, a0, a1, a2);
    case 1200: return mk(H::do_mustat, a0);
    case 1600: return mk(H::do_userinfo, a0);
    default: return mk(H::enosys);
    }
}

// Runs the handler that a Call names for task t, passing the stored values in slot order. A tag
// with no case in the switch reaches the final return of NOSYS.
u64 invoke(Kd kd, u64 t, const Call& c) {
    const u64* a = c.a;
    switch (c.h) {
    case H::enosys: return NOSYS;
    case H::do_read: return do_read(kd, t, a[0], a[1], a[2]);
    case H::do_write: return do_write(kd, t, a[0], a[1], a[2]);
    case H::do_open: return do_open(kd, t, a[0], a[1], a[2]);
    case H::do_close: return do_close(kd, t, a[0]);
    case H::do_stat: return do_stat(kd, t, a[0], a[1]);
    case H::do_fstat: return do_fstat(kd, t, a[0], a[1]);
    case H::do_lstat: return do_lstat(kd, t, a[0], a[1]);
    case H::do_poll: return do_poll(kd, t, a[0], a[1], a[2]);
    case H::do_lseek: return do_lseek(kd, t, a[0], a[1], a[2]);
    case H::do_map: return do_map(kd, t, a[0], a[1], a[2], a[3], a[4], a[5]);
    case H::do_mprotect: return do_mprotect(kd, t, a[0], a[1], a[2]);
    case H::do_unmap: return do_unmap(kd, t, a[0], a[1]);
    case H::do_brk: return do_brk(kd, t, a[0]);
    case H::do_sigaction: return signal_::do_sigaction(kd, t, a[0], a[1], a[2]);
    case H::do_sigprocmask: return signal_::do_sigprocmask(kd, t, a[0], a[1], a[2]);
    case H::do_sigreturn: return signal_::do_sigreturn(kd, t, a[0]);
    case H::do_ioctl: return do_ioctl(kd, t, a[0], a[1], a[2]);
    case H::do_pio: return do_pio(kd, t, a[0], a[1], a[2], a[3], a[4]);
    case H::do_writev: return do_writev(kd, t, a[0], a[1], a[2], a[3]);
    case H::do_pipe: return do_pipe(kd, t, a[0]);
    case H::sched_yield: sched::yield_now(kd); return 0;
    case H::do_dup: return do_dup(kd, t, a[0]);
    case H::do_dup2: return do_dup2(kd, t, a[0], a[1]);
    case H::do_pause: return signal_::do_pause(kd, t);
    case H::do_nanosleep: return do_nanosleep(kd, t, a[0], a[1], a[2], a[3]);
    case H::do_alarm: return signal_::do_alarm(kd, t, a[0]);
    // A task with a nonzero tgid reports it; otherwise its own pid serves as the process id.
    // gettid returns pid, so the two agree for a task whose tgid is 0.
    case H::getpid: {
        u64 tgid = sched::tget(kd, t, sched::f::tgid);
        return tgid != 0 ? tgid : sched::tget(kd, t, sched::f::pid);
    }
    case H::do_socket: return do_socket(kd, t, a[0], a[1], a[2]);
    case H::do_connect: return do_connect(kd, t, a[0], a[1], a[2]);
    case H::do_accept: return do_accept(kd, t, a[0], a[1], a[2], a[3]);
    // An AF_UNIX socket takes send and recv without an address, with their flags.
    case H::do_sendto:
        // A usock_of value below unixsock::SOCKETS marks the descriptor as a unix socket. That
        // path gets the flags from a[5], and the other path gets the address and its length
        // instead.
        if (usock_of(kd, t, a[0]) < unixsock::SOCKETS) return unix_sendto(kd, t, a[0], a[1], a[2], a[5]);
        return do_sendto(kd, t, a[0], a[1], a[2], a[3], a[4]);
    case H::do_recvfrom:
        if (usock_of(kd, t, a[0]) < unixsock::SOCKETS) return unix_recvfrom(kd, t, a[0], a[1], a[2], a[5]);
        return do_recvfrom(kd, t, a[0], a[1], a[2], a[3], a[4]);
    case H::do_sendmsg: return do_sendmsg(kd, t, a[0], a[1], a[2]);
    case H::do_recvmsg: return do_recvmsg(kd, t, a[0], a[1], a[2]);
    case H::do_shutdown: return do_shutdown(kd, t, a[0], a[1]);
    case H::do_bind: return do_bind(kd, t, a[0], a[1], a[2]);
    case H::do_listen: return do_listen(kd, t, a[0], a[1]);
    case H::do_sockname: return do_sockname(kd, t, a[0], a[1], a[2], a[3]);
    case H::do_setsockopt: return do_setsockopt(kd, t, a[0], a[1], a[2], a[3], a[4]);
    case H::do_getsockopt: return do_getsockopt(kd, t, a[0], a[1], a[2], a[3], a[4]);
    case H::do_clone: return do_clone(kd, t, a[0], a[1], a[2], a[3], a[4], a[5]);
    case H::do_fork: return do_fork(kd, t, a[0]);
    case H::do_execve: return do_execve(kd, t, a[0], a[1], a[2], a[3]);
    case H::exit: proc::end(kd, t, a[0], proc::END_TASK);
    case H::exit_group: proc::end(kd, t, a[0], proc::END_GROUP);
    case H::do_wait4: return do_wait4(kd, t, a[0], a[1], a[2]);
    case H::kill:
        // kill_allowed is tested before anything is sent; a refused target gets PERM and no signal
        // is delivered.
        if (!kill_allowed(kd, t, a[0])) return PERM;
        return signal_::do_kill(kd, t, a[0], a[1]);
    case H::do_uname: return do_uname(kd, t, a[0]);
    case H::do_fcntl: return do_fcntl(kd, t, a[0], a[1], a[2]);
    case H::do_fsync: return do_fsync(kd, t, a[0]);
    case H::do_ftruncate: return do_ftruncate(kd, t, a[0], a[1]);
    case H::do_getcwd: return do_getcwd(kd, t, a[0], a[1]);
    case H::do_chdir: return do_chdir(kd, t, a[0]);
    case H::do_rename: return do_rename(kd, t, a[0], a[1]);
    case H::do_mkdir: return do_mkdir(kd, t, a[0], a[1]);
    case H::do_rmdir: return do_rmdir(kd, t, a[0]);
    case H::do_link: return do_link(kd, t, a[0], a[1]);
    case H::do_unlink: return do_unlink(kd, t, a[0]);
    case H::do_symlink: return do_symlink(kd, t, a[0], a[1]);
    case H::do_readlink: return do_readlink(kd, t, a[0], a[1], a[2]);
    case H::do_gettimeofday: return do_gettimeofday(kd, t, a[0]);
    case H::do_setpgid: return signal_::do_setpgid(kd, t, a[0], a[1]);
    case H::do_getppid: return do_getppid(kd, t);
    case H::do_getpgid: return signal_::do_getpgid(kd, t, a[0]);
    case H::do_setsid: return signal_::do_setsid(kd, t);
    case H::do_sigpending: return signal_::do_sigpending(kd, t, a[0]);
    case H::do_prctl: return do_prctl(kd, t, a[0], a[1]);
    case H::do_arch_prctl: return do_arch_prctl(kd, t, a[0], a[1]);
    case H::do_sync: return do_sync(kd, t);
    case H::do_vfs_mount: return do_vfs_mount(kd, t, a[0], a[1], a[2], a[3]);
    case H::do_vfs_umount: return do_vfs_umount(kd, t, a[0]);
    case H::gettid: return sched::tget(kd, t, sched::f::pid);
    case H::do_time: return do_time(kd, t, a[0]);
    case H::do_futex: return do_futex(kd, t, a[0], a[1], a[2], a[3], a[4], a[5]);
    case H::do_getdents: return do_getdents(kd, t, a[0], a[1], a[2]);
    case H::set_tid_address:
        // An address the task could not write to is ignored without error.
        if (in_window(a[0], 4) && proc::user_ok(kd, t, a[0], 4)) sched::tset(kd, t, sched::f::clear_tid, a[0]);
        // Returns the pid whether or not the address was stored.
        return sched::tget(kd, t, sched::f::pid);
    case H::do_clock_gettime: return do_clock_gettime(kd, t, a[0], a[1]);
    case H::do_clock_getres: return do_clock_getres(kd, t, a[0], a[1]);
    // tgkill: one thread, with the permission rule of kill.
    case H::do_kill: return signal_::do_tgkill(kd, t, a[0], a[1]);
    case H::do_utimensat: return do_utimensat(kd, t, a[0], a[1], a[2], a[3]);
    case H::do_fallocate: return do_fallocate(kd, t, a[0], a[1], a[2], a[3]);
    case H::do_getrandom: return do_getrandom(kd, t, a[0], a[1]);
    case H::do_memfd: return do_memfd(kd, t, a[0], a[1]);

    // late_call performs a second routing step and, for the credential numbers, comes back into
    // invoke with a new Call.
    case H::late_call: return late_call(kd, t, a[0], a[1]);
    case H::do_access: return do_access(kd, t, a[0], a[1]);
    case H::do_chmod: return do_chmod(kd, t, a[0], a[1]);
    case H::do_fchmod: return do_fchmod(kd, t, a[0], a[1]);
    case H::do_chown: return do_chown(kd, t, a[0], a[1], a[2]);
    case H::ctr_call: return ctr_call(kd, t, a[0], a[1], a[2], a[3]);
    case H::do_lchown: return do_lchown(kd, t, a[0], a[1], a[2]);
    case H::do_fchownat: return do_fchownat(kd, t, a[0], a[1], a[2], a[3], a[4]);
    case H::do_fchmodat: return do_fchmodat(kd, t, a[0], a[1], a[2]);
    case H::do_faccessat: return do_faccessat(kd, t, a[0], a[1], a[2]);
    case H::do_fchown: return do_fchown(kd, t, a[0], a[1], a[2]);
    case H::do_umask: return do_umask(kd, t, a[0]);
    case H::do_getid: return do_getid(kd, t, a[0]);
    case H::do_setuid: return do_setuid(kd, t, a[0]);
    case H::do_setgid: return do_setgid(kd, t, a[0]);
    case H::do_setre: return do_setre(kd, t, a[0], a[1], a[2], a[3], a[4]);
    case H::do_getgroups: return do_getgroups(kd, t, a[0], a[1]);
    case H::do_setgroups: return do_setgroups(kd, t, a[0], a[1]);
    case H::do_setres: return do_setres(kd, t, a[0], a[1], a[2], a[3], a[4], a[5]);
    case H::do_getres: return do_getres(kd, t, a[0], a[1], a[2], a[3], a[4], a[5]);
    case H::do_reboot: return do_reboot(kd, t, a[0]);
    case H::do_mustat: return do_mustat(kd, t, a[0]);
    case H::do_userinfo: return do_userinfo(kd, t, a[0]);

    case H::do_spawn: return do_spawn(kd, t, a[0], a[1]);
    case H::do_exec: return do_exec(kd, t, a[0], a[1], a[2]);
    // sysinfo is the one call in this group that is answered without the task.
    case H::sysinfo: return uio::sysinfo(kd, a[0]);
    case H::do_pstat: return do_pstat(kd, t, a[0], a[1]);
    case H::kill_pid:
        // The same permission rule as kill applies before uio::kill_pid runs.
        if (!kill_allowed(kd, t, a[0])) return PERM;
        return uio::kill_pid(kd, t, a[0], a[1]);
    case H::do_openpty: return do_openpty(kd, t, a[0]);
    // The tty is the caller's own, found through tty_of.
    case H::tty_info: return tty::info(kd, tty_of(kd, t), a[0]);
    case H::do_siginfo: return do_siginfo(kd, t, a[0], a[1]);
    case H::net_call: return net_call(kd, t, a[0], a[1], a[2], a[3]);
    case H::do_hotkey: return do_hotkey(kd, a[0]);
    case H::do_setenv: return do_setenv(kd, t, a[0], a[1]);
    case H::do_mount: return do_mount(kd, a[0]);
    case H::vm_call: return vm_call(kd, t, a[0], a[1], a[2]);
    case H::do_mntstat: return do_mntstat(kd, a[0], a[1]);
    case H::usb_call: return usb_call(kd, t, a[0], a[1]);
    case H::kbd_call: return kbd_call(kd, t, a[0], a[1]);
    case H::wechsel_call: return wechsel_call(kd, t, a[0], a[1], a[2]);
    case H::pwr_call: return pwr_call(kd, t, a[0], a[1], a[2], a[3]);
    case H::sys_disp: return gfx::sys_disp(kd, t, a[0], a[1], a[2], a[3]);
    case H::sys_tile: return gfx::sys_tile(kd, t, a[0], a[1], a[2]);
    case H::do_pmon: return do_pmon(kd, t, a[0], a[1], a[2]);
    case H::do_cpustat: return do_cpustat(kd, a[0], a[1]);
    case H::sys_shot: return gfx::sys_shot(kd, t, a[0], a[1], a[2]);
    case H::sys_tipp: return gfx::sys_tipp(kd, t, a[0], a[1], a[2]);
    case H::do_audget: return do_audget(kd, a[0]);
    case H::do_audset: return do_audset(kd, t, a[0], a[1]);
    case H::do_audwrite: return do_audwrite(kd, t, a[0], a[1]);
    case H::do_audopen: return do_audopen(kd, t, a[0]);
    case H::do_audsend: return do_audsend(kd, t, a[0], a[1], a[2]);
    case H::do_klog: return do_klog(kd, t, a[0], a[1], a[2], a[3]);
    case H::do_krach: return do_krach(kd, t, a[0]);
    case H::do_sperre: return do_sperre(kd, t, a[0], a[1]);
    case H::do_ftype: return do_ftype(kd, t, a[0], a[1], a[2]);
    case H::do_fopen: return do_fopen(kd, t, a[0], a[1], a[2]);
    case H::do_flist: return do_flist(kd, t, a[0], a[1], a[2]);
    case H::do_freg: return do_freg(kd, t, a[0], a[1]);
    case H::do_bus: return do_bus(kd, t, a[0], a[1], a[2], a[3], a[4]);
    case H::codec_call: return codec_call(kd, a[0], a[1], a[2], a[3]);
    case H::aio_call: return aio_call(kd, t, a[0], a[1], a[2], a[3], a[4], a[5]);
    case H::native: return native(kd, t, a[0], a[1], a[2], a[3], a[4], a[5]);
    }
    return NOSYS;
}

// Counts every call in SYSCALL_TOTAL, test round trips included. While the ring-3 test switch is
// set, it hands calls 1 and 2 to user::handle with rdi alone. Every other call is routed and
// invoked for the current task.
u64 dispatch(u64 nr, u64 frame, Kd kd) {
    kstate::add(kd, layout::SYSCALL_TOTAL, 1);
    if (kstate::get(kd, layout::RING3_TEST_SWITCH) != 0 && (nr == 1 || nr == 2))
        return static_cast<u64>(user::handle(nr, fget(frame, slot::rdi), kd));
    return invoke(kd, sched::current(kd), route(nr, frame));
}

// Reads five argument registers again from the frame; r9 is not among them. Numbers 1800 to 1809
// go to the GUI service together with the number, and every other number goes to k13_call.
u64 late_call(Kd kd, u64 task, u64 nr, u64 frame) {
    u64 a0 = fget(frame, slot::rdi), a1 = fget(frame, slot::rsi), a2 = fget(frame, slot::rdx),
        a3 = fget(frame, slot::r10), a4 = fget(frame, slot::r8);
    if (in(nr, 1800, 1809)) return gfx::sys_wig(kd, task, nr, a0, a1, a2, a3, a4);
    return k13_call(kd, task, nr, a0, a1, a2, a3, a4);
}

// Runs k13_route and then invoke, so second-stage tags are executed by the same cases as
// first-stage ones.
u64 k13_call(Kd kd, u64 task, u64 nr, u64 a0, u64 a1, u64 a2, u64 a3, u64 a4) {
    return invoke(kd, task, k13_route(nr, a0, a1, a2, a3, a4));
}

// 1701 returns usb::stat for a0. 1702 requires host root, unplugs, and returns the count
// usb::unplugs reports afterwards. Any other number gets NOSYS.
u64 usb_call(Kd kd, u64 task, u64 nr, u64 a0) {
    if (nr == 1701) return usb::stat(kd, a0);
    if (nr == 1702) {
        // Unplugging takes every device away from every user.
        if (!perm::host_root(kd, task)) return PERM;
        usb::unplug_now(kd);
        return usb::unplugs(kd);
    }
    return NOSYS;
}

// Answers removable-medium requests by op. Ops 0 and 6 to 9 read counters over all media and
// ignore i. Ops 1 to 5 name one of the eight slots 0 to 7, and any other op gets INVAL.
u64 wechsel_call(Kd kd, u64 task, u64 op, u64 i, u64 k) {
    switch (op) {
    case 0: return wechsel::anzahl(kd);
    case 6: return wechsel::ereignisse(kd);
    case 7: return wechsel::angesteckt(kd);
    case 8: return wechsel::abgezogen(kd);
    case 9: return wechsel::ausgeworfen(kd);
    default: break;
    }
    // Checked once for ops 1 to 5; an unknown op with i above 7 also gets INVAL here.
    if (i > 7) return INVAL;
    switch (op) {
    case 1: return wechsel::traeger_dev(kd, i);
    case 2: return wechsel::traeger_mnt(kd, i);
    case 3: return wechsel::traeger_bloecke(kd, i);
    case 4: {
        // Op 4 returns the byte at index k of the slot's path text, so ring 3 reads the path byte
        // by byte until it gets 0. With text "sd" and k = 1, j = 0 finds 's' and 'd' is returned.
        // With k = 3, j = 2 finds the NUL and 0 is returned. A null text or a k of 16 or more also
        // gives 0.
        u64 text = wechsel::traeger_pfad(kd, i);
        if (text == 0 || k >= 16) return 0;
        // Bytes past the NUL are not part of the text.
        for (u64 j = 0; j < k; ++j)
            if (kstate::get8(text + j) == 0) return 0;
        return kstate::get8(text + k);
    }
    case 5: {
        // Ejecting unmounts the medium under everyone who uses it.
        if (!perm::host_root(kd, task)) return PERM;
        // The eject reports a positive error number; ring 3 gets it negated,
        // so a failed eject never reads as success.
        u64 e = wechsel::auswerfen(kd, i);
        return e == 0 ? 0 : neg(e);
    }
    default: return INVAL;
    }
}

// Ops 0, 1, 2 and 4 record or reset codec statistics and return 0. Op 3 reads one of seven
// counters, chosen by x from 0 to 6. Any other op or x gives INVAL. Op 2 passes x, y and z with a
// fixed 0 as its last value.
u64 codec_call(Kd kd, u64 op, u64 x, u64 y, u64 z) {
    switch (op) {
    case 0: codecstat::cd_frame(kd); return 0;
    case 1: codecstat::cd_reject(kd, x); return 0;
    case 2: codecstat::cd_seen(kd, x, y, z, 0); return 0;
    case 4: codecstat::cd_reset(kd); return 0;
    case 3:
        switch (x) {
        case 0: return codecstat::cd_frames(kd);
        case 1: return codecstat::cd_rejects(kd);
        case 2: return codecstat::cd_lasterr(kd);
        case 3: return codecstat::cd_w(kd);
        case 4: return codecstat::cd_h(kd);
        case 5: return codecstat::cd_profile(kd);
        case 6: return codecstat::cd_mb(kd);
        default: return INVAL;
        }
    default: return INVAL;
    }
}

}  // namespace sys

// Exported with C linkage so that its name stays unmangled. It returns exactly what entry returns,
// and kd passes through as the kernel handle.
extern "C" u64 KERNEL_SYSCALL(u64 nr, u64 frame, u64 kd) { return sys::entry(nr, frame, kd); }
