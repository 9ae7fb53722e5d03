// The system-call layer: the entry from syscall_entry, the number table, the
// user-memory routines every handler copies through, and the handlers.
// Every handler returns a syscall_result: a value >= 0 or a negated errno.
#pragma once
#include "kernel/lib/types.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/sched/shares.hpp"

namespace sys {

// ---- Entry and dispatch ---------------------------------------------------

// Byte positions of the syscall_frame words this layer touches.
namespace slot {
constexpr u64 r9 = 0x30, r8 = 0x38, r10 = 0x40, rdx = 0x48, rsi = 0x50, rdi = 0x58, rax = 0x60, rip = 0x68,
              rflags = 0x70, rsp = 0x78;
}  // namespace slot

// Entered from syscall_entry with the number, the syscall_frame and kd.
u64 entry(u64 nr, u64 frame, Kd kd);
u64 fget(u64 frame, u64 slot);
void fset(u64 frame, u64 slot, u64 value);
u64 neg(u64 e);
u64 dispatch(u64 nr, u64 frame, Kd kd);

// Every handler the number table can reach directly, and the inline calls.
enum class H : u8 {
    enosys,
    // Linux numbers.
    do_read, do_write, do_open, do_close, do_stat, do_fstat, do_lstat, do_poll, do_lseek, do_map, do_mprotect,
    do_unmap, do_brk, do_sigaction, do_sigprocmask, do_sigreturn, do_ioctl, do_pio, do_writev, do_pipe,
    sched_yield, do_dup, do_dup2, do_pause, do_nanosleep, do_alarm, getpid, do_socket, do_connect, do_accept,
    do_sendto, do_recvfrom, do_sendmsg, do_recvmsg, do_shutdown, do_bind, do_listen, do_sockname, do_setsockopt,
    do_getsockopt,
    do_clone, do_fork, do_execve, exit, exit_group, do_wait4, kill, do_uname, do_fcntl, do_fsync, do_ftruncate,
    do_getcwd, do_chdir, do_rename, do_mkdir, do_rmdir, do_link, do_unlink, do_symlink, do_readlink, do_gettimeofday,
    do_setpgid, do_getppid, do_getpgid, do_setsid, do_sigpending, do_prctl, do_arch_prctl, do_sync,
    do_vfs_mount, do_vfs_umount, gettid, do_time, do_futex, do_getdents, set_tid_address, do_clock_gettime,
    do_clock_getres, do_kill, do_utimensat, do_fallocate, do_getrandom, do_memfd,
    // The permission family, reached through late_call and k13_call.
    late_call, do_access, do_chmod, do_fchmod, do_chown, do_fchown, do_umask, do_getid, do_setuid, do_setgid,
    do_setre, do_getgroups, do_setgroups, do_setres, do_getres, do_reboot, do_mustat, do_userinfo, do_lchown,
    do_fchownat, do_fchmodat, do_faccessat, ctr_call,
    // The kernel's own numbers.
    do_spawn, do_exec, sysinfo, do_pstat, kill_pid, do_openpty, tty_info, do_siginfo, net_call, do_hotkey,
    do_setenv, do_mount, vm_call, do_mntstat, usb_call, kbd_call, wechsel_call, pwr_call, sys_disp, sys_tile,
    do_pmon, do_cpustat, sys_shot, sys_tipp, do_audget, do_audset, do_audwrite, do_audopen, do_audsend, do_klog,
    do_krach, do_sperre, do_ftype, do_fopen, do_flist, do_freg, do_bus, codec_call, aio_call, native,
};

// One decoded call: the handler and the arguments it receives after kd (and
// after the task's slot unless the row says otherwise), in order.
struct Call {
    H h;
    u64 n;
    u64 a[6];
};

// The number table: what dispatch runs for nr with the user's a0..a5 in the frame.
Call route(u64 nr, u64 frame);
// The rows of the permission family.
Call k13_route(u64 nr, u64 a0, u64 a1, u64 a2, u64 a3, u64 a4 = 0);
u64 invoke(Kd kd, u64 task, const Call& c);

bool is_k13(u64 nr);
u64 late_call(Kd kd, u64 task, u64 nr, u64 frame);
u64 k13_call(Kd kd, u64 task, u64 nr, u64 a0, u64 a1, u64 a2, u64 a3, u64 a4 = 0);
u64 usb_call(Kd kd, u64 task, u64 nr, u64 a0);
u64 wechsel_call(Kd kd, u64 task, u64 op, u64 i, u64 k);
u64 codec_call(Kd kd, u64 op, u64 x, u64 y, u64 z);

// Whether a syscall_frame may go back to ring 3 with sysretq: its rip and
// rsp lie in the user window or in the built-in program [begin, end).
bool return_ok(u64 rip, u64 rsp, u64 prog_begin, u64 prog_end);

// ---- User memory ----------------------------------------------------------

constexpr u64 WINDOW_LOW = 0x40000000;
constexpr u64 WINDOW_END = 0x4C600000;  // exclusive
constexpr u64 PAGE = 4096;
constexpr u64 PATH_LIMIT = 1024;        // path bytes with the NUL

// [a, a + n) lies inside the user window; n = 0 always does.
bool in_window(u64 a, u64 n);
bool copy_in(Kd kd, u64 task, u64 kdst, u64 usrc, u64 n);
bool copy_out(Kd kd, u64 task, u64 udst, u64 ksrc, u64 n);
// Single bytes and words, each checked against the window and the tables
// (a failed peek reads 0).
u64 peek(Kd kd, u64 task, u64 a);
bool poke(Kd kd, u64 task, u64 a, u64 b);
u64 get16(Kd kd, u64 task, u64 a);
u64 get32(Kd kd, u64 task, u64 a);
u64 user_word(Kd kd, u64 task, u64 a);
bool put16(Kd kd, u64 task, u64 a, u64 v);
bool put32(Kd kd, u64 task, u64 a, u64 v);
bool put64(Kd kd, u64 task, u64 a, u64 v);
// Length of the NUL-terminated user string copied into kbuf, or -14 / -36.
u64 fetch_name(Kd kd, u64 task, u64 u, u64 kbuf, u64 max);
// The calling CPU's path buffer (4 KiB), for handlers that neither sleep nor
// yield between reading a path and their last use of it.
u64 nameb(Kd kd);
// Appends a user array of argument strings to the loader's argument area
// after its first `used` bytes: their count, or -7 / -14 / -36.
u64 fetch_args(Kd kd, u64 task, u64 argv, u64 count, bool until_null, u64 area, u64 used);
// The task's own 4 KiB staging page for data between user memory and the
// kernel. One per task: a handler may sleep while its data is staged.
u64 bounce(Kd kd, u64 task);
// The framebuffer file: bytes of the frame at the open file's offset, at
// most one page a call.
u64 fb_read(Kd kd, u64 task, u64 of, u64 buf, u64 n);
u64 fb_write(Kd kd, u64 task, u64 of, u64 buf, u64 n);

// ---- Handlers -------------------------------------------------------------

// Descriptors and files.
u64 do_read(Kd kd, u64 task, u64 fd, u64 buf, u64 n);
u64 do_write(Kd kd, u64 task, u64 fd, u64 buf, u64 n);
u64 do_open(Kd kd, u64 task, u64 path, u64 flags, u64 mode);
u64 do_close(Kd kd, u64 task, u64 fd);
u64 do_stat(Kd kd, u64 task, u64 path, u64 st);
u64 do_fstat(Kd kd, u64 task, u64 fd, u64 st);
u64 do_lstat(Kd kd, u64 task, u64 path, u64 st);
u64 do_poll(Kd kd, u64 task, u64 fds, u64 n, u64 timeout_ms);
// poll's event bits (Linux values) and limit; POLLERR, POLLHUP and POLLNVAL
// are reported whether asked for or not.
namespace pollbits {
constexpr u64 in = 1, out = 4, err = 8, hup = 0x10, nval = 0x20;
}  // namespace pollbits
constexpr u64 POLL_MAX = 32;
// Timer ticks (100 a second) a positive timeout in milliseconds waits.
u64 poll_ticks(u64 timeout_ms);
// One pass over the records: the number with non-zero revents; *fault = 1
// when a revents store failed (the pass stops there).
u64 poll_scan(Kd kd, u64 task, u64 fds, u64 n, u64* fault);
// The readiness of one descriptor, and of a network socket's entry.
u64 poll_ready(Kd kd, u64 task, u64 fd);
u64 poll_sock(Kd kd, u64 of);
u64 do_lseek(Kd kd, u64 task, u64 fd, u64 off, u64 whence);
u64 do_ioctl(Kd kd, u64 task, u64 fd, u64 req, u64 arg);
u64 do_pio(Kd kd, u64 task, u64 fd, u64 buf, u64 n, u64 off, u64 write);
u64 do_writev(Kd kd, u64 task, u64 fd, u64 iov, u64 count, u64 write);
u64 do_pipe(Kd kd, u64 task, u64 fds);
u64 do_dup(Kd kd, u64 task, u64 fd);
u64 do_dup2(Kd kd, u64 task, u64 fd, u64 to);
// dup onto the lowest free descriptor at or above start (F_DUPFD).
u64 dup_from(Kd kd, u64 task, u64 fd, u64 start);
u64 do_fcntl(Kd kd, u64 task, u64 fd, u64 cmd, u64 arg);
u64 do_fsync(Kd kd, u64 task, u64 fd);
u64 do_ftruncate(Kd kd, u64 task, u64 fd, u64 len);
u64 do_fallocate(Kd kd, u64 task, u64 fd, u64 mode, u64 off, u64 len);
u64 do_getdents(Kd kd, u64 task, u64 fd, u64 buf, u64 n);
u64 do_memfd(Kd kd, u64 task, u64 name, u64 flags);
// Paths.
u64 do_getcwd(Kd kd, u64 task, u64 buf, u64 n);
u64 do_chdir(Kd kd, u64 task, u64 path);
u64 do_rename(Kd kd, u64 task, u64 from, u64 to);
u64 do_mkdir(Kd kd, u64 task, u64 path, u64 mode);
u64 do_rmdir(Kd kd, u64 task, u64 path);
u64 do_link(Kd kd, u64 task, u64 from, u64 to);
u64 do_unlink(Kd kd, u64 task, u64 path);
u64 do_symlink(Kd kd, u64 task, u64 target, u64 path);
u64 do_readlink(Kd kd, u64 task, u64 path, u64 buf, u64 n);
u64 do_utimensat(Kd kd, u64 task, u64 dirfd, u64 path, u64 times, u64 flags);
u64 do_sync(Kd kd, u64 task);
u64 do_vfs_mount(Kd kd, u64 task, u64 source, u64 target, u64 type, u64 flags);
u64 do_vfs_umount(Kd kd, u64 task, u64 target);
bool name_is(Kd kd, const char* a, const char* b);
// Change records of the native file system (1808 of the GUI service calls).
u64 do_jrnl(Kd kd, u64 task, u64 from, u64 ubuf, u64 max);
u64 fstype_of(Kd kd, const char* name);
u64 source_dev(Kd kd, const char* name, u64* out_part);
// Memory. The areas of the window: the break grows up from BRK_BASE, small
// maps down from SMALL_TOP (one free page kept above the break), the
// program segments lie from SEG_LOW to BIG_FLOOR, large maps grow down from
// WINDOW_END to BIG_FLOOR.
constexpr u64 BRK_BASE = 0x40080000, SMALL_TOP = 0x400F0000, SEG_LOW = 0x40100000, BIG_FLOOR = 0x40C00000;
// The prot and flags bits of mmap, with Linux's values.
namespace mapbits {
constexpr u64 read = 1, write = 2, exec = 4, all = 7;
constexpr u64 shared = 1, priv = 2, type = 0xF, fixed = 0x10, anon = 0x20;
}  // namespace mapbits
// x rounded up to whole pages; false when that does not fit in 64 bits.
bool page_up(u64 x, u64* out);
// Where a map of `bytes` (whole pages) goes: below the small-map bottom when
// a page stays free above the rounded break, else below the large-map
// bottom when allowed and above BIG_FLOOR; 0 when nowhere.
u64 pick_place(u64 brk, u64 small_bottom, u64 big_bottom_now, u64 bytes, bool big_allowed);
enum class Area : u8 { none, small, big };
// The area a fixed map of [at, at + bytes) lies in whole.
Area fixed_area(u64 brk, u64 at, u64 bytes);
// The area an unmap starting at addr reaches.
Area unmap_area(u64 addr, u64 small_bottom, u64 big_bottom_now);
u64 brk_of(Kd kd, u64 task);
u64 map_bottom(Kd kd, u64 task);
u64 do_map(Kd kd, u64 task, u64 addr, u64 len, u64 prot, u64 flags, u64 fd, u64 off);
u64 do_mprotect(Kd kd, u64 task, u64 addr, u64 len, u64 prot);
u64 do_unmap(Kd kd, u64 task, u64 addr, u64 len);
u64 do_brk(Kd kd, u64 task, u64 addr);
// Read-only shared maps of a file follow its data: n bytes written at off
// (staged at kbuf) through open-file entry of, and a new size of the file
// (open kind, mount slot, node) that cut off what lay behind it.
void shared_maps_wrote(Kd kd, u64 of, u64 off, u64 kbuf, u64 n);
void shared_maps_cut(Kd kd, u64 kind, u64 mnt, u64 node, u64 size);
// Processes.
u64 do_clone(Kd kd, u64 task, u64 frame, u64 flags, u64 stack, u64 ptid, u64 ctid, u64 tls);
u64 do_fork(Kd kd, u64 task, u64 frame);
u64 do_execve(Kd kd, u64 task, u64 frame, u64 path, u64 argv, u64 envp);
u64 do_wait4(Kd kd, u64 task, u64 pid, u64 status, u64 options);
u64 do_getppid(Kd kd, u64 task);
// The first child of task with that pid (0: any) that is a zombie, or in
// any state but free; sched::NONE when there is none.
u64 find_zombie_child(Kd kd, u64 task, u64 pid);
u64 find_child(Kd kd, u64 task, u64 pid);
// FUTEX_REQUEUE and FUTEX_CMP_REQUEUE read timeout as the number to move,
// uaddr2 as the word to move them to, and val3 as the value compared.
u64 do_futex(Kd kd, u64 task, u64 addr, u64 op, u64 val, u64 timeout, u64 uaddr2 = 0, u64 val3 = 0);
u64 do_prctl(Kd kd, u64 task, u64 option, u64 arg);
u64 do_arch_prctl(Kd kd, u64 task, u64 code, u64 addr);
void clear_child_tid(Kd kd, u64 task);
// Release hooks of the calls' own per-task holdings: the tid word, the
// record locks; init registers them with the VMs' one.
void release_tid(Kd kd, u64 task, u64 why);
void release_locks(Kd kd, u64 task, u64 why);
// VMs made by the task go at its end.
void release_vms(Kd kd, u64 task, u64 why);
void init(Kd kd);
// Ends every futex wait whose key names one of the n frames from `frame` on
// (proc::key_in). The frame allocator calls it as frames go back, whoever
// frees them: their next owner's wakes must not reach those waits.
void futex_forget(Kd kd, u64 frame, u64 n = 1);
bool kill_allowed(Kd kd, u64 task, u64 pid);
void sock_close_all(Kd kd, u64 task);
// Time, identity, information.
// nanosleep and clock_nanosleep: a relative request, or with SLEEP_ABSOLUTE (TIMER_ABSTIME)
// in flags a time of the clock to sleep until; the time left goes to rem
// (when not 0) when a signal ends a relative sleep.
constexpr u64 SLEEP_ABSOLUTE = 1;  // TIMER_ABSTIME
// nanosleep (35) is the system's own short sleep: more than a minute is refused
// there; clock_nanosleep sleeps as long as asked.
constexpr u64 SLEEP_SHORT = 1ull << 32;
constexpr u64 SHORT_SLEEP_MAX_SEC = 60;
u64 do_nanosleep(Kd kd, u64 task, u64 req, u64 rem = 0, u64 clock = 1, u64 flags = 0);
// The CPU time of a task (thread) or of its whole process, in nanoseconds.
u64 cpu_ns(Kd kd, u64 task, bool whole_process);
u64 do_uname(Kd kd, u64 task, u64 buf);
// Copies length bytes of text into field number `field` (65 bytes each) of a
// utsname record at kernel address record, leaving its last byte NUL.
void uts_setz(u64 record, u64 field, const char* text, u64 length);
u64 do_gettimeofday(Kd kd, u64 task, u64 tv);
u64 do_time(Kd kd, u64 task, u64 t);
u64 do_clock_gettime(Kd kd, u64 task, u64 clock, u64 ts);
u64 do_clock_getres(Kd kd, u64 task, u64 clock, u64 ts);
u64 do_getrandom(Kd kd, u64 task, u64 buf, u64 n);
// Selectors 0-10 read the caller and the system, 20-22 the task with pid.
constexpr u64 SIGINFO_BY_PID = 20;
u64 do_siginfo(Kd kd, u64 task, u64 selector, u64 pid);
// Sockets.
u64 do_socket(Kd kd, u64 task, u64 domain, u64 type, u64 proto);
u64 do_connect(Kd kd, u64 task, u64 fd, u64 addr, u64 len);
u64 do_accept(Kd kd, u64 task, u64 fd, u64 addr, u64 lenp, u64 flags);
u64 do_sendto(Kd kd, u64 task, u64 fd, u64 buf, u64 n, u64 addr, u64 len);
u64 do_recvfrom(Kd kd, u64 task, u64 fd, u64 buf, u64 n, u64 addr, u64 lenp);
u64 do_sendmsg(Kd kd, u64 task, u64 fd, u64 msg, u64 flags);
u64 do_recvmsg(Kd kd, u64 task, u64 fd, u64 msg, u64 flags);
u64 do_shutdown(Kd kd, u64 task, u64 fd, u64 how);
u64 do_bind(Kd kd, u64 task, u64 fd, u64 addr, u64 len);
u64 do_listen(Kd kd, u64 task, u64 fd, u64 backlog);
u64 do_sockname(Kd kd, u64 task, u64 fd, u64 addr, u64 lenp, u64 peer);
u64 do_setsockopt(Kd kd, u64 task, u64 fd, u64 level, u64 name, u64 val, u64 len);
u64 do_getsockopt(Kd kd, u64 task, u64 fd, u64 level, u64 name, u64 val, u64 lenp);
// AF_UNIX sockets (usock.cpp); the socket calls hand AF_UNIX work to these.
u64 usock_of(Kd kd, u64 task, u64 fd);
// A new open-file entry of kind on object, installed at the task's lowest
// free descriptor: the descriptor or -errno. Once the entry exists
// (entry_made) a failure frees the object through the entry's teardown;
// before that the object is left to the caller to free.
u64 install_object(Kd kd, u64 task, u64 kind, u64 object, bool& entry_made);
// IPv4 sockets (insock.cpp): the socket index behind a descriptor (16 when
// it is none), and reads and writes of such a descriptor's open file.
u64 sock_of(Kd kd, u64 task, u64 fd);
u64 sock_read(Kd kd, u64 task, u64 of, u64 buf, u64 n);
u64 sock_write(Kd kd, u64 task, u64 of, u64 buf, u64 n);
// AF_UNIX stream data through read, write, send and recv (s: the socket
// index); a write to a socket whose peer is gone raises SIGPIPE when asked.
u64 unix_read(Kd kd, u64 task, u64 s, u64 buf, u64 n, bool nonblock);
u64 unix_write(Kd kd, u64 task, u64 s, u64 buf, u64 n, bool nonblock, bool sigpipe);
u64 unix_sendto(Kd kd, u64 task, u64 fd, u64 buf, u64 n, u64 flags);
u64 unix_recvfrom(Kd kd, u64 task, u64 fd, u64 buf, u64 n, u64 flags);
u64 do_usocket(Kd kd, u64 task, u64 type, u64 proto);
u64 do_ubind(Kd kd, u64 task, u64 fd, u64 uaddr, u64 len);
u64 do_ulisten(Kd kd, u64 task, u64 fd);
u64 do_uconnect(Kd kd, u64 task, u64 fd, u64 uaddr, u64 len);
u64 do_uaccept(Kd kd, u64 task, u64 fd, u64 flags);
u64 do_usockname(Kd kd, u64 task, u64 fd, u64 uaddr, u64 lenp, u64 peer);
u64 do_usetsockopt(Kd kd, u64 task, u64 fd, u64 level, u64 name, u64 val, u64 len);
u64 shm_of(Kd kd, u64 task, u64 fd);
// Permissions and credentials (fields are task_record offsets).
u64 do_access(Kd kd, u64 task, u64 path, u64 mode);
u64 do_chmod(Kd kd, u64 task, u64 path, u64 mode);
u64 do_fchmod(Kd kd, u64 task, u64 fd, u64 mode);
u64 do_chown(Kd kd, u64 task, u64 path, u64 uid, u64 gid);
// lchown: a symbolic link named last is changed itself, not its target.
u64 do_lchown(Kd kd, u64 task, u64 path, u64 uid, u64 gid);
// fchownat: a relative path is taken from the directory open as dirfd
// (AT_FDCWD, -100: the working directory); AT_SYMLINK_NOFOLLOW (0x100) as
// lchown; AT_EMPTY_PATH (0x1000) with an empty path changes dirfd itself.
u64 do_fchownat(Kd kd, u64 task, u64 dirfd, u64 path, u64 uid, u64 gid, u64 flags);
// fchmodat and faccessat: a relative path from dirfd as for fchownat.
u64 do_fchmodat(Kd kd, u64 task, u64 dirfd, u64 path, u64 mode);
u64 do_faccessat(Kd kd, u64 task, u64 dirfd, u64 path, u64 mode);
u64 do_fchown(Kd kd, u64 task, u64 fd, u64 uid, u64 gid);
u64 do_umask(Kd kd, u64 task, u64 mask);
u64 do_getid(Kd kd, u64 task, u64 field);
u64 do_setuid(Kd kd, u64 task, u64 uid);
u64 do_setgid(Kd kd, u64 task, u64 gid);
u64 do_setre(Kd kd, u64 task, u64 r, u64 e, u64 f_real, u64 f_eff, u64 f_saved);
u64 do_setres(Kd kd, u64 task, u64 r, u64 e, u64 s, u64 f_real, u64 f_eff, u64 f_saved);
u64 do_getres(Kd kd, u64 task, u64 p_real, u64 p_eff, u64 p_saved, u64 f_real, u64 f_eff, u64 f_saved);
u64 do_getgroups(Kd kd, u64 task, u64 size, u64 list);
u64 do_setgroups(Kd kd, u64 task, u64 n, u64 list);
// A user path (at most max bytes with its NUL) fetched into kbuf and made
// absolute against the task's working directory: its length without the
// NUL, or -errno (-14 bad pointer, -36 too long). kbuf holds 1000 bytes.
u64 fetch_path(Kd kd, u64 task, u64 upath, u64 kbuf, u64 max);
// fetch_path into the CPU's path buffer: the buffer, or 0 with -errno in *err.
u64 user_path(Kd kd, u64 task, u64 upath, u64* err);
// What a fetched relative path p of an *at call starts from: the node of
// the open directory dirfd (or -errno), or 0 for the working directory
// (AT_FDCWD, or p absolute). Looked up before the tree lock is taken.
u64 at_dir(Kd kd, u64 task, u64 dirfd, const char* p);
// p (n bytes and a NUL, PATH_LIMIT bytes of room) made absolute from dir
// as at_dir gave it, in place: its length, or -errno. Reads the
// directory's own path: under the tree lock, with the walk that follows.
u64 at_path(Kd kd, u64 task, u64 dir, char* p, u64 n);
// The ofs inode of a descriptor, or -errno.
u64 ino_of_fd(Kd kd, u64 task, u64 fd);
// Root, or the effective uid owns the inode.
bool owns(Kd kd, u64 task, u64 inode);
// The owner checked and the node changed in one state-lock section; the
// path calls walk to the node and act under the tree lock.
u64 chmod_ino(Kd kd, u64 task, u64 inode, u64 mode);
u64 chown_ino(Kd kd, u64 task, u64 inode, u64 uid, u64 gid);
// Runs in chmod_ino and chown_ino between the check and the change, inside
// their section: null in the kernel, set by a test that puts another CPU's
// calls there.
extern void (*id_seam)(Kd kd);
// The set-id rule: id may go into a field of the (real, effective, saved) triple.
bool ids_ok(Kd kd, u64 task, u64 id, u64 f1, u64 f2, u64 f3);
// Stores id unless it is the all-ones "unchanged" marker.
void ids_set(Kd kd, u64 task, u64 field, u64 id);
u64 do_reboot(Kd kd, u64 task, u64 cmd);
u64 do_mustat(Kd kd, u64 task, u64 which);
u64 do_userinfo(Kd kd, u64 task, u64 which);
// The kernel's own calls.
u64 do_spawn(Kd kd, u64 task, u64 selector, u64 param);
u64 do_exec(Kd kd, u64 task, u64 path, u64 args, u64 argc);
u64 do_pstat(Kd kd, u64 task, u64 slot, u64 field);
u64 do_openpty(Kd kd, u64 task, u64 fds);
u64 tty_of(Kd kd, u64 task);
u64 net_call(Kd kd, u64 task, u64 nr, u64 a0, u64 a1, u64 a2);
u64 do_share(Kd kd, u64 task, u64 selector, u64 arg);
// The eBPF calls 1405 to 1409, reached through net_call.
u64 do_ebpf_load(Kd kd, u64 task, u64 slot, u64 uaddr, u64 n);
u64 do_ebpf_attach(Kd kd, u64 task, u64 op, u64 hook, u64 slot);
u64 do_ebpf_map(Kd kd, u64 task, u64 op, u64 a, u64 b);
u64 do_ebpf_stat(Kd kd, u64 item);
u64 do_ebpf_prog(Kd kd, u64 slot, u64 which);
u64 do_hotkey(Kd kd, u64 spec);
u64 do_setenv(Kd kd, u64 task, u64 block, u64 n);
u64 do_mount(Kd kd, u64 how);
u64 vm_call(Kd kd, u64 task, u64 nr, u64 a0, u64 a1);
// After a capability was closed: destroys the VMs no capability names any more.
void vm_caps_changed(Kd kd);
u64 do_mntstat(Kd kd, u64 i, u64 field);
// Keyboard layout: 0 get, 1 set (host root only), 2 count, 3 switches.
u64 kbd_call(Kd kd, u64 task, u64 op, u64 arg);
u64 pwr_call(Kd kd, u64 task, u64 nr, u64 a0, u64 a1, u64 a2);
u64 do_pwrget(Kd kd, u64 task, u64 sel);
u64 do_pwrset(Kd kd, u64 task, u64 what, u64 v);
u64 do_pwrstr(Kd kd, u64 task, u64 which, u64 ubuf, u64 size);
u64 do_pmon(Kd kd, u64 task, u64 op, u64 a, u64 b);
u64 do_cpustat(Kd kd, u64 cpu, u64 field);
u64 do_audget(Kd kd, u64 what);
u64 do_audset(Kd kd, u64 task, u64 what, u64 value);
u64 do_audwrite(Kd kd, u64 task, u64 buf, u64 n);
u64 do_audopen(Kd kd, u64 task, u64 how);
u64 do_audsend(Kd kd, u64 task, u64 stream, u64 buf, u64 n);
u64 do_audwait(Kd kd, u64 value);
u64 audget_locked(Kd kd, u64 what);
u64 audset_locked(Kd kd, u64 task, u64 code, u64 value);
// The task may act on the stream: it opened it, or it is the host's root
// (a stream that is not open asks nothing).
bool may_stream(Kd kd, u64 task, u64 stream);
u64 audwrite_locked(Kd kd, u64 task, u64 buf, u64 n);
u64 audopen_locked(Kd kd, u64 task, u64 rate);
u64 audsend_locked(Kd kd, u64 task, u64 stream, u64 buf, u64 n);
u64 do_klog(Kd kd, u64 task, u64 op, u64 a, u64 b, u64 c);
u64 do_krach(Kd kd, u64 task, u64 kind);
u64 do_sperre(Kd kd, u64 task, u64 op, u64 arg);
u64 do_ftype(Kd kd, u64 task, u64 path, u64 buf, u64 n);
u64 do_fopen(Kd kd, u64 task, u64 path, u64 args, u64 argc);
u64 do_flist(Kd kd, u64 task, u64 buf, u64 first, u64 max);
u64 do_freg(Kd kd, u64 task, u64 rec, u64 n);
u64 do_bus(Kd kd, u64 task, u64 op, u64 a1, u64 a2, u64 a3, u64 a4);
// The u64 of the 8 bytes at buffer + offset, little endian.
u64 bus_word(u64 buffer, u64 offset);
// Where the task's large-mapping area currently ends (it grows downward).
u64 big_bottom(Kd kd, u64 task);
// Maps a bus segment into the task: its user address, or -22 / -12 / a bus error.
u64 bus_segmap(Kd kd, u64 task, u64 seg);
u64 aio_call(Kd kd, u64 task, u64 nr, u64 a0, u64 a1, u64 a2, u64 a3, u64 a4);
u64 native(Kd kd, u64 task, u64 nr, u64 a0, u64 a1, u64 a2, u64 a3, u64 a4);
u64 handle_call(Kd kd, u64 task, u64 nr, u64 a0, u64 a1, u64 a2, u64 a3, u64 a4);
// Call 2211: a figure of the shared-object layer chosen by sel.
u64 objinfo(Kd kd, u64 task, u64 sel, u64 arg);
// Whether the caller may hand things into target's tables (descriptors,
// capabilities): target must be a live process, and the caller root (euid
// 0) or of the target's uid.
enum class Reach : u8 { ok, none, denied };
Reach reach_process(Kd kd, u64 caller, u64 target);
// A console capability (kind 1 on open-file entry 1) for a task; 0 when none fits.
u64 grant_console(Kd kd, u64 slot, u64 rights);
// Bytes moved through open-file entry `of` by its kind, or -errno; and the
// open-file index behind a descriptor without any rights test (64 = none).
// Without `wait`, a transfer that would wait answers -EAGAIN at once.
u64 read_of(Kd kd, u64 task, u64 of, u64 buf, u64 n, bool wait = true);
u64 write_of(Kd kd, u64 task, u64 of, u64 buf, u64 n, bool wait = true);
u64 of_of(Kd kd, u64 task, u64 fd);
// Drops one reference of an open-file entry, releasing the object behind
// its last one (close, dup2 and pipe use it).
void unref_of(Kd kd, u64 of);
// The one release path of a descriptor (close, dup2, the asynchronous
// close): resolved, emptied and its entry's reference dropped in one step
// under the file lock, so two closers never both release it. The entry it
// released, or 64 when fd resolved to none.
u64 release_fd(Kd kd, u64 task, u64 fd);
// Installs entry of at the caller's lowest free descriptor with the rights
// of its open flags; file::NO_FD when none is free (the entry's reference
// stays the caller's to drop).
u64 fd_install(Kd kd, u64 task, u64 of);
// The path at upath, made absolute, into kbuf (PATH_LIMIT bytes): its
// length, 0 for an empty path, or -14 / -36. Relative paths start at "/".
u64 user_path(Kd kd, u64 task, u64 upath, u64 kbuf);
// Open by an absolute path in kernel memory (open and the asynchronous open).
// mode: the permission bits of a file the open creates (less the umask).
u64 open_named(Kd kd, u64 task, const char* path, u64 flags, u64 mode = 0666);
// fsync of an open-file entry (fsync and the asynchronous fsync).
u64 fsync_of(Kd kd, u64 of);
// Linux open flags the path calls look at.
namespace oflag {
constexpr u64 creat = 0x40, excl = 0x80, trunc = 0x200, directory = 0x10000, cloexec = 0x80000;
}
// Marks the new descriptor r (unless r is an errno value) close-on-exec
// when on; returns r.
u64 mark_cloexec(Kd kd, u64 task, u64 r, bool on);

// The Linux x86-64 stat record as stat, fstat and lstat write it.
struct StatRec {
    u64 dev, ino, nlink;
    u32 mode, uid, gid, pad0;
    u64 rdev, size, blksize, blocks;
    u64 atime, atime_nsec, mtime, mtime_nsec, ctime, ctime_nsec;
    u64 reserved[3];
};
static_assert(sizeof(StatRec) == 144);
static_assert(__builtin_offsetof(StatRec, mode) == 0x18 && __builtin_offsetof(StatRec, rdev) == 0x28);
static_assert(__builtin_offsetof(StatRec, size) == 0x30 && __builtin_offsetof(StatRec, atime) == 0x48);
static_assert(__builtin_offsetof(StatRec, mtime) == 0x58 && __builtin_offsetof(StatRec, ctime) == 0x68);

// The head of a linux_dirent64 record; the name starts at DIRENT_NAME.
struct DirentHead {
    u64 ino, off;
    u16 reclen;
    u8 type;
};
constexpr u64 DIRENT_NAME = 19, DIRENT_MAX = 280;
static_assert(__builtin_offsetof(DirentHead, reclen) == 16 && __builtin_offsetof(DirentHead, type) == 18);
// Record length for a name of namelen bytes: head, name and NUL to 8 bytes.
u64 dirent_reclen(u64 namelen);

// Record locks: the system-wide table of 64 entries.
struct RecordLock {
    u64 object, start, end, type, owner, mount;
};
constexpr u64 LOCKS = 64;
static_assert(shares::size_of(shares::T::record_locks) == LOCKS);
// Entries one process may hold; the next lock is refused with ENOLCK. A
// user (sched::share_key) holds at most LOCKS_USER entries and leaves the
// last LOCKS_ROOT free ones to the host's root.
constexpr u64 LOCKS_PER_PROCESS = 16, LOCKS_USER = shares::share_of(shares::T::record_locks),
              LOCKS_ROOT = shares::reserve_of(shares::T::record_locks);
RecordLock& lock_at(Kd kd, u64 i);
// The owner of a task's locks: its thread group, or its pid without one.
u64 lock_owner(Kd kd, u64 task);
// Frees every lock of the task's process when no other live task of it is left.
void locks_drop(Kd kd, u64 task);

// Console and terminal output: the caller's bytes through terminal tty.
u64 conout(Kd kd, u64 task, u64 tty, u64 buf, u64 n);
// Console and terminal reads. The callers have accepted buf..buf+n and
// lowered n to at most 4096. They wait for input, the end of the terminal
// or a signal; a non-blocking one answers -EAGAIN instead of waiting.
u64 console_read(Kd kd, u64 task, u64 buf, u64 n, bool nonblock = false);
u64 tty_read(Kd kd, u64 task, u64 tty, u64 buf, u64 n, bool nonblock = false);
u64 tty_drain(Kd kd, u64 task, u64 tty, u64 buf, u64 n);
bool foreground_ok(Kd kd, u64 task, u64 tty);
u64 script_feed(Kd kd, u64 tty);
// Pipe ends, bytes or -errno; same preconditions.
u64 pipe_read(Kd kd, u64 task, u64 of, u64 buf, u64 n, bool wait = true);
u64 pipe_write(Kd kd, u64 task, u64 of, u64 buf, u64 n, bool wait = true);

// Out of memory. oom_handle, for a refused ring-3 page of `task`: unless
// "nooom", and once free frames are at the reserve, it syncs, logs "oom:
// kill pid=...  pages=..." and sends SIGKILL to the victim of oom_pick; 1
// when it did. oom_relieve is what the frame allocator does with every
// refusal of a task's work, root's and users' alike: where the current
// task may sleep, it asks the same way for the current task, waits up to
// OOM_RELIEF_TICKS for the victim's process to end and answers whether it
// did, so the allocator tries again; a context that cannot sleep, a
// victim in the asker's own process, or no victim leaves the refusal.
// Container calls 1330-1333: (1330 selector, c, index), (1331 c, op, value),
// (1332 name), (1333 c).
u64 ctr_call(Kd kd, u64 task, u64 nr, u64 a0, u64 a1, u64 a2);
constexpr u64 NO_VICTIM = ~0ull;
constexpr u64 OOM_RELIEF_TICKS = 200;
u64 oom_handle(Kd kd, u64 task);
bool oom_relieve(Kd kd);
// The live ring-3 process (pid 2 or more, no desktop program; the lowest
// slot on a tie) that holds the most: its own pages, the memory objects it
// names or maps, the segments it owns or maps (in *held when asked), among
// the processes of the refusing share key (sched::share_key of the task whose
// page was refused) and of every user (a container counting as one) holding
// more pages, objects and segments in all than that key. Never the host
// root's for a user's refusal; at root's own, root's and anyone's while no
// user holds more than root. NO_VICTIM if none.
u64 oom_pick(Kd kd, u64 refused, u64* held = nullptr);
u64 oom_kills(Kd kd);
u64 oom_syncs(Kd kd);
u64 oom_last_pid(Kd kd);

}  // namespace sys
