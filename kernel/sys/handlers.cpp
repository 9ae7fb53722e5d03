// The handlers of the number table that are not written yet: each answers
// -NOSYS until its subsystem fills it in.
#include "kernel/lib/errno.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sys/sys.hpp"

namespace sys {

namespace {
constexpr u64 NOSYS = errno_::neg(errno_::enosys);
}  // namespace

// Descriptors and files.
u64 do_read(Kd, u64, u64, u64, u64) { return NOSYS; }
u64 do_write(Kd, u64, u64, u64, u64) { return NOSYS; }
u64 do_open(Kd, u64, u64, u64) { return NOSYS; }
u64 do_close(Kd, u64, u64) { return NOSYS; }
u64 do_stat(Kd, u64, u64, u64) { return NOSYS; }
u64 do_fstat(Kd, u64, u64, u64) { return NOSYS; }
u64 do_lstat(Kd, u64, u64, u64) { return NOSYS; }
u64 do_poll(Kd, u64, u64, u64, u64) { return NOSYS; }
u64 do_lseek(Kd, u64, u64, u64, u64) { return NOSYS; }
u64 do_ioctl(Kd, u64, u64, u64, u64) { return NOSYS; }
u64 do_pio(Kd, u64, u64, u64, u64, u64, u64) { return NOSYS; }
u64 do_writev(Kd, u64, u64, u64, u64, u64) { return NOSYS; }
u64 do_pipe(Kd, u64, u64) { return NOSYS; }
u64 do_dup(Kd, u64, u64) { return NOSYS; }
u64 do_dup2(Kd, u64, u64, u64) { return NOSYS; }
u64 do_fcntl(Kd, u64, u64, u64, u64) { return NOSYS; }
u64 do_fsync(Kd, u64, u64) { return NOSYS; }
u64 do_ftruncate(Kd, u64, u64, u64) { return NOSYS; }
u64 do_fallocate(Kd, u64, u64, u64, u64, u64) { return NOSYS; }
u64 do_getdents(Kd, u64, u64, u64, u64) { return NOSYS; }
u64 do_memfd(Kd, u64, u64, u64) { return NOSYS; }

// Paths.
u64 do_getcwd(Kd, u64, u64, u64) { return NOSYS; }
u64 do_chdir(Kd, u64, u64) { return NOSYS; }
u64 do_rename(Kd, u64, u64, u64) { return NOSYS; }
u64 do_mkdir(Kd, u64, u64) { return NOSYS; }
u64 do_rmdir(Kd, u64, u64) { return NOSYS; }
u64 do_link(Kd, u64, u64, u64) { return NOSYS; }
u64 do_unlink(Kd, u64, u64) { return NOSYS; }
u64 do_symlink(Kd, u64, u64, u64) { return NOSYS; }
u64 do_readlink(Kd, u64, u64, u64, u64) { return NOSYS; }
u64 do_utimensat(Kd, u64, u64, u64, u64, u64) { return NOSYS; }
u64 do_sync(Kd, u64) { return NOSYS; }
u64 do_vfs_mount(Kd, u64, u64, u64, u64, u64) { return NOSYS; }
u64 do_vfs_umount(Kd, u64, u64) { return NOSYS; }

// Memory.
u64 do_map(Kd, u64, u64, u64, u64, u64, u64) { return NOSYS; }
u64 do_mprotect(Kd, u64, u64, u64, u64) { return NOSYS; }
u64 do_unmap(Kd, u64, u64, u64) { return NOSYS; }
u64 do_brk(Kd, u64, u64) { return NOSYS; }

// Processes.
u64 do_clone(Kd, u64, u64, u64, u64, u64, u64, u64) { return NOSYS; }
u64 do_fork(Kd, u64, u64) { return NOSYS; }
u64 do_execve(Kd, u64, u64, u64, u64) { return NOSYS; }
u64 do_wait4(Kd, u64, u64, u64, u64) { return NOSYS; }
u64 do_getppid(Kd, u64) { return NOSYS; }
u64 do_futex(Kd, u64, u64, u64, u64, u64) { return NOSYS; }
u64 do_prctl(Kd, u64, u64, u64) { return NOSYS; }
u64 do_arch_prctl(Kd, u64, u64, u64) { return NOSYS; }
void clear_child_tid(Kd, u64) {}
void locks_drop(Kd, u64) {}

// Refuses until the permission rules exist.
bool kill_allowed(Kd, u64, u64) { return false; }
void sock_close_all(Kd, u64) {}

// Time, identity, information.
u64 do_nanosleep(Kd, u64, u64) { return NOSYS; }
u64 do_uname(Kd, u64, u64) { return NOSYS; }
u64 do_gettimeofday(Kd, u64, u64) { return NOSYS; }
u64 do_time(Kd, u64, u64) { return NOSYS; }
u64 do_clock_gettime(Kd, u64, u64, u64) { return NOSYS; }
u64 do_clock_getres(Kd, u64, u64, u64) { return NOSYS; }
u64 do_getrandom(Kd, u64, u64, u64) { return NOSYS; }
u64 do_siginfo(Kd, u64, u64, u64) { return NOSYS; }

// Sockets.
u64 do_socket(Kd, u64, u64, u64, u64) { return NOSYS; }
u64 do_connect(Kd, u64, u64, u64, u64) { return NOSYS; }
u64 do_accept(Kd, u64, u64, u64, u64, u64) { return NOSYS; }
u64 do_sendto(Kd, u64, u64, u64, u64, u64, u64) { return NOSYS; }
u64 do_recvfrom(Kd, u64, u64, u64, u64, u64, u64) { return NOSYS; }
u64 do_sendmsg(Kd, u64, u64, u64, u64) { return NOSYS; }
u64 do_recvmsg(Kd, u64, u64, u64, u64) { return NOSYS; }
u64 do_shutdown(Kd, u64, u64, u64) { return NOSYS; }
u64 do_bind(Kd, u64, u64, u64, u64) { return NOSYS; }
u64 do_listen(Kd, u64, u64, u64) { return NOSYS; }
u64 do_sockname(Kd, u64, u64, u64, u64, u64) { return NOSYS; }
u64 do_setsockopt(Kd, u64, u64, u64, u64) { return NOSYS; }

// Permissions and credentials (fields are task_record offsets).
u64 do_access(Kd, u64, u64, u64) { return NOSYS; }
u64 do_chmod(Kd, u64, u64, u64) { return NOSYS; }
u64 do_fchmod(Kd, u64, u64, u64) { return NOSYS; }
u64 do_chown(Kd, u64, u64, u64, u64) { return NOSYS; }
u64 do_fchown(Kd, u64, u64, u64, u64) { return NOSYS; }
u64 do_umask(Kd, u64, u64) { return NOSYS; }
u64 do_getid(Kd, u64, u64) { return NOSYS; }
u64 do_setuid(Kd, u64, u64) { return NOSYS; }
u64 do_setgid(Kd, u64, u64) { return NOSYS; }
u64 do_setre(Kd, u64, u64, u64, u64, u64, u64) { return NOSYS; }
u64 do_setres(Kd, u64, u64, u64, u64, u64, u64, u64) { return NOSYS; }
u64 do_getres(Kd, u64, u64, u64, u64, u64, u64, u64) { return NOSYS; }
u64 do_getgroups(Kd, u64, u64, u64) { return NOSYS; }
u64 do_setgroups(Kd, u64, u64, u64) { return NOSYS; }
u64 do_reboot(Kd, u64, u64) { return NOSYS; }
u64 do_mustat(Kd, u64, u64) { return NOSYS; }
u64 do_userinfo(Kd, u64, u64) { return NOSYS; }

// The kernel's own calls.
u64 do_spawn(Kd, u64, u64, u64) { return NOSYS; }
u64 do_exec(Kd, u64, u64, u64, u64) { return NOSYS; }
u64 do_pstat(Kd, u64, u64, u64) { return NOSYS; }
u64 do_openpty(Kd, u64, u64) { return NOSYS; }
u64 tty_of(Kd kd, u64 task) {
    u64 t = sched::tget(kd, task, sched::f::ctty);
    return t == 0 ? 0 : t - 1;
}
u64 net_call(Kd, u64, u64, u64, u64, u64) { return NOSYS; }
u64 do_hotkey(Kd, u64) { return NOSYS; }
u64 do_setenv(Kd, u64, u64, u64) { return NOSYS; }
u64 do_mount(Kd, u64) { return NOSYS; }
u64 vm_call(Kd, u64, u64, u64, u64) { return NOSYS; }
u64 do_mntstat(Kd, u64, u64) { return NOSYS; }
u64 kbd_call(Kd, u64, u64) { return NOSYS; }
u64 pwr_call(Kd, u64, u64, u64, u64, u64) { return NOSYS; }
u64 do_pmon(Kd, u64, u64, u64, u64) { return NOSYS; }
u64 do_cpustat(Kd, u64, u64) { return NOSYS; }
u64 do_audget(Kd, u64) { return NOSYS; }
u64 do_audset(Kd, u64, u64) { return NOSYS; }
u64 do_audwrite(Kd, u64, u64, u64) { return NOSYS; }
u64 do_audopen(Kd, u64, u64) { return NOSYS; }
u64 do_audsend(Kd, u64, u64, u64, u64) { return NOSYS; }
u64 do_klog(Kd, u64, u64, u64, u64, u64) { return NOSYS; }
u64 do_krach(Kd, u64, u64) { return NOSYS; }
u64 do_sperre(Kd, u64, u64, u64) { return NOSYS; }
u64 do_ftype(Kd, u64, u64, u64, u64) { return NOSYS; }
u64 do_fopen(Kd, u64, u64, u64, u64) { return NOSYS; }
u64 do_flist(Kd, u64, u64, u64, u64) { return NOSYS; }
u64 do_freg(Kd, u64, u64, u64) { return NOSYS; }
u64 do_bus(Kd, u64, u64, u64, u64, u64, u64) { return NOSYS; }
u64 aio_call(Kd, u64, u64, u64, u64, u64, u64, u64) { return NOSYS; }
u64 native(Kd, u64, u64, u64, u64, u64, u64, u64) { return NOSYS; }
u64 handle_call(Kd, u64, u64, u64, u64, u64, u64, u64) { return NOSYS; }

}  // namespace sys
