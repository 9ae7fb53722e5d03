// The system-call entry and the number table, driven by one table of rows:
// number, the handler it reaches with its arguments, and the answer where
// the dispatcher itself gives it (unknown numbers, the inline calls, and the
// families whose sub-operations are decided here).
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "kernel/arch/cpu.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/modewords.hpp"
#include "kernel/sched/ctr.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/serial.hpp"
#include "kernel/sys/sys.hpp"
#include "tests/host/fake/kdata.hpp"

using sys::H;

namespace {

// The fixture makes slot 3 the running task on CPU 0 with pid 42, so the inline calls (getpid,
// gettid, set_tid_address) answer 42 unless a test changes the task.
constexpr u64 TASK = 3, PID = 42;
// Six distinct values, one per argument register, so every value in a routed argument list shows
// which register it came from; 0xA2A2 in a list means rdx was read.
constexpr u64 A[6] = {0xA0A0, 0xA1A1, 0xA2A2, 0xA3A3, 0xA4A4, 0xA5A5};
// What the dispatcher answers for a number with no handler, and what a family handler answers for
// a sub-operation it does not know.
constexpr u64 NOSYS = errno_::neg(errno_::enosys);
constexpr u64 INVAL = errno_::neg(errno_::einval);
// Rows marked this way are never run through dispatch, because the call would not come back to the
// test.
constexpr u64 NOT_RUN = 0xDEAD;  // the call does not return (exit)
// Rows marked this way are only routed, never dispatched, since what they answer depends on the
// handler and the state it reads.
constexpr u64 HANDLER = 0xBEEF;  // the answer is the handler's own business

// One number of the call table: where route sends it, which arguments it passes, and, for the
// permission family, where k13_route sends it next.
struct Row {
    u64 nr;
    H h;
    // A space-separated list that expect() turns into values. "aN" becomes A[N], "nr" the call
    // number, "fr" the frame address, "f:xxx" the sched field index, and anything else a decimal
    // literal. Number 85's "a0 577 a1" expects {0xA0A0, 577, 0xA1A1}.
    const char* args;          // a0..a5, nr, fr (the frame), numbers, f:uid ...
    u64 result;                // what dispatch answers, where the table itself decides
    // Checked only when h is late_call and the number lies outside 1800..1809; every other row
    // leaves the default.
    H k13 = H::enosys;         // for the permission family: k13_call's handler
    // An empty list means k13_route passes no arguments, as for 103.
    const char* k13_args = "";
};

// clang-format off
const std::vector<Row> TABLE = {
    // Linux numbers.
    {0, H::do_read, "a0 a1 a2", HANDLER},
    {1, H::do_write, "a0 a1 a2", HANDLER},
    {2, H::do_open, "a0 a1 a2", HANDLER},
    {3, H::do_close, "a0", HANDLER},
    {4, H::do_stat, "a0 a1", HANDLER},
    {5, H::do_fstat, "a0 a1", HANDLER},
    {6, H::do_lstat, "a0 a1", HANDLER},
    {7, H::do_poll, "a0 a1 a2", HANDLER},
    {8, H::do_lseek, "a0 a1 a2", HANDLER},
    {9, H::do_map, "a0 a1 a2 a3 a4 a5", HANDLER},  // the address too: MAP_FIXED needs it
    {10, H::do_mprotect, "a0 a1 a2", HANDLER},
    {11, H::do_unmap, "a0 a1", HANDLER},
    {12, H::do_brk, "a0", HANDLER},
    {13, H::do_sigaction, "a0 a1 a2", HANDLER},
    {14, H::do_sigprocmask, "a0 a1 a2", HANDLER},
    {15, H::do_sigreturn, "fr", HANDLER},
    {16, H::do_ioctl, "a0 a1 a2", HANDLER},
    {17, H::do_pio, "a0 a1 a2 a3 0", HANDLER},
    {18, H::do_pio, "a0 a1 a2 a3 1", HANDLER},
    {19, H::do_writev, "a0 a1 a2 0", HANDLER},
    {20, H::do_writev, "a0 a1 a2 1", HANDLER},
    {21, H::late_call, "nr fr", HANDLER, H::do_access, "a0 a1"},
    {22, H::do_pipe, "a0", HANDLER},
    {23, H::enosys, "", NOSYS},
    {24, H::sched_yield, "", 0},
    {25, H::enosys, "", NOSYS},
    {31, H::enosys, "", NOSYS},
    {32, H::do_dup, "a0", HANDLER},
    {33, H::do_dup2, "a0 a1", HANDLER},
    {34, H::do_pause, "", HANDLER},
    {35, H::do_nanosleep, "a0 a1 1 4294967296", HANDLER},  // a short relative sleep on the monotonic clock
    {36, H::enosys, "", NOSYS},
    {37, H::do_alarm, "a0", HANDLER},
    {38, H::enosys, "", NOSYS},
    {39, H::getpid, "", PID},
    {40, H::enosys, "", NOSYS},
    {41, H::do_socket, "a0 a1 a2", HANDLER},
    {42, H::do_connect, "a0 a1 a2", HANDLER},
    {43, H::do_accept, "a0 a1 a2 0", HANDLER},
    {44, H::do_sendto, "a0 a1 a2 a4 a5 a3", HANDLER},
    {45, H::do_recvfrom, "a0 a1 a2 a4 a5 a3", HANDLER},
    {46, H::do_sendmsg, "a0 a1 a2", HANDLER},
    {47, H::do_recvmsg, "a0 a1 a2", HANDLER},
    {48, H::do_shutdown, "a0 a1", HANDLER},
    {49, H::do_bind, "a0 a1 a2", HANDLER},
    {50, H::do_listen, "a0 a1", HANDLER},
    {51, H::do_sockname, "a0 a1 a2 0", HANDLER},
    {52, H::do_sockname, "a0 a1 a2 1", HANDLER},
    {53, H::enosys, "", NOSYS},
    {54, H::do_setsockopt, "a0 a1 a2 a3 a4", HANDLER},
    {55, H::do_getsockopt, "a0 a1 a2 a3 a4", HANDLER},
    {56, H::do_clone, "fr a0 a1 a2 a3 a4", HANDLER},
    {57, H::do_fork, "fr", HANDLER},
    {58, H::enosys, "", NOSYS},
    {59, H::do_execve, "fr a0 a1 a2", HANDLER},
    {60, H::exit, "a0", NOT_RUN},
    {61, H::do_wait4, "a0 a1 a2", HANDLER},
    {62, H::kill, "a0 a1", HANDLER},
    {63, H::do_uname, "a0", HANDLER},
    {64, H::enosys, "", NOSYS},
    {72, H::do_fcntl, "a0 a1 a2", HANDLER},
    {74, H::do_fsync, "a0", HANDLER},
    {77, H::do_ftruncate, "a0 a1", HANDLER},
    {79, H::do_getcwd, "a0 a1", HANDLER},
    {80, H::do_chdir, "a0", HANDLER},
    {81, H::enosys, "", NOSYS},
    {82, H::do_rename, "a0 a1", HANDLER},
    {83, H::do_mkdir, "a0 a1", HANDLER},
    {84, H::do_rmdir, "a0", HANDLER},
    {85, H::do_open, "a0 577 a1", HANDLER},
    {86, H::do_link, "a0 a1", HANDLER},
    {87, H::do_unlink, "a0", HANDLER},
    {88, H::do_symlink, "a0 a1", HANDLER},
    {89, H::do_readlink, "a0 a1 a2", HANDLER},
    {90, H::late_call, "nr fr", HANDLER, H::do_chmod, "a0 a1"},
    {91, H::late_call, "nr fr", HANDLER, H::do_fchmod, "a0 a1"},
    {92, H::late_call, "nr fr", HANDLER, H::do_chown, "a0 a1 a2"},
    {93, H::late_call, "nr fr", HANDLER, H::do_fchown, "a0 a1 a2"},
    {94, H::late_call, "nr fr", HANDLER, H::do_lchown, "a0 a1 a2"},
    {95, H::late_call, "nr fr", HANDLER, H::do_umask, "a0"},
    {96, H::do_gettimeofday, "a0", HANDLER},
    {97, H::enosys, "", NOSYS},
    {101, H::enosys, "", NOSYS},
    {102, H::late_call, "nr fr", HANDLER, H::do_getid, "f:uid"},
    {103, H::late_call, "nr fr", NOSYS, H::enosys, ""},
    {104, H::late_call, "nr fr", HANDLER, H::do_getid, "f:gid"},
    {105, H::late_call, "nr fr", HANDLER, H::do_setuid, "a0"},
    {106, H::late_call, "nr fr", HANDLER, H::do_setgid, "a0"},
    {107, H::late_call, "nr fr", HANDLER, H::do_getid, "f:euid"},
    {108, H::late_call, "nr fr", HANDLER, H::do_getid, "f:egid"},
    {109, H::do_setpgid, "a0 a1", HANDLER},
    {110, H::do_getppid, "", HANDLER},
    {111, H::do_getpgid, "0", HANDLER},
    {112, H::do_setsid, "", HANDLER},
    {113, H::late_call, "nr fr", HANDLER, H::do_setre, "a0 a1 f:uid f:euid f:suid"},
    {114, H::late_call, "nr fr", HANDLER, H::do_setre, "a0 a1 f:gid f:egid f:sgid"},
    {115, H::late_call, "nr fr", HANDLER, H::do_getgroups, "a0 a1"},
    {116, H::late_call, "nr fr", HANDLER, H::do_setgroups, "a0 a1"},
    {117, H::late_call, "nr fr", HANDLER, H::do_setres, "a0 a1 a2 f:uid f:euid f:suid"},
    {118, H::late_call, "nr fr", HANDLER, H::do_getres, "a0 a1 a2 f:uid f:euid f:suid"},
    {119, H::late_call, "nr fr", HANDLER, H::do_setres, "a0 a1 a2 f:gid f:egid f:sgid"},
    {120, H::late_call, "nr fr", HANDLER, H::do_getres, "a0 a1 a2 f:gid f:egid f:sgid"},
    {121, H::do_getpgid, "a0", HANDLER},
    {122, H::enosys, "", NOSYS},
    {127, H::do_sigpending, "a0", HANDLER},
    {157, H::do_prctl, "a0 a1", HANDLER},
    {158, H::do_arch_prctl, "a0 a1", HANDLER},
    {162, H::do_sync, "", HANDLER},
    {165, H::do_vfs_mount, "a0 a1 a2 a3", HANDLER},
    {166, H::do_vfs_umount, "a0", HANDLER},
    {169, H::late_call, "nr fr", HANDLER, H::do_reboot, "a0"},
    {186, H::gettid, "", PID},
    {201, H::do_time, "a0", HANDLER},
    {202, H::do_futex, "a0 a1 a2 a3 a4 a5", HANDLER},
    {217, H::do_getdents, "a0 a1 a2", HANDLER},
    {218, H::set_tid_address, "a0", PID},
    {228, H::do_clock_gettime, "a0 a1", HANDLER},
    {229, H::do_clock_getres, "a0 a1", HANDLER},
    {230, H::do_nanosleep, "a2 a3 a0 a1", HANDLER},
    {231, H::exit_group, "a0", NOT_RUN},
    {234, H::do_kill, "a1 a2", HANDLER},
    {260, H::late_call, "nr fr", HANDLER, H::do_fchownat, "a0 a1 a2 a3 a4"},
    {268, H::late_call, "nr fr", HANDLER, H::do_fchmodat, "a0 a1 a2"},
    {269, H::late_call, "nr fr", HANDLER, H::do_faccessat, "a0 a1 a2"},
    {280, H::do_utimensat, "a0 a1 a2 a3", HANDLER},
    {285, H::do_fallocate, "a0 a1 a2 a3", HANDLER},
    {288, H::do_accept, "a0 a1 a2 a3", HANDLER},
    {318, H::do_getrandom, "a0 a1", HANDLER},
    {319, H::do_memfd, "a0 a1", HANDLER},
    {320, H::enosys, "", NOSYS},
    {999, H::enosys, "", NOSYS},
    // The kernel's own numbers.
    {1000, H::do_spawn, "a0 a1", HANDLER},
    {1001, H::do_exec, "a0 a1 a2", HANDLER},
    {1002, H::sysinfo, "a0", HANDLER},
    {1003, H::do_pstat, "a0 a1", HANDLER},
    {1004, H::kill_pid, "a0 a1", HANDLER},
    {1005, H::enosys, "", NOSYS},
    {1099, H::enosys, "", NOSYS},
    {1100, H::do_openpty, "a0", HANDLER},
    {1101, H::tty_info, "a0", HANDLER},
    {1102, H::do_siginfo, "a0 a1", HANDLER},
    {1103, H::enosys, "", NOSYS},
    {1199, H::enosys, "", NOSYS},
    {1200, H::late_call, "nr fr", HANDLER, H::do_mustat, "a0"},
    {1201, H::enosys, "", NOSYS},
    {1299, H::enosys, "", NOSYS},
    {1300, H::net_call, "nr a0 a1 a2", HANDLER},
    {1301, H::net_call, "nr a0 a1 a2", HANDLER},
    {1302, H::net_call, "nr a0 a1 a2", HANDLER},
    {1303, H::net_call, "nr a0 a1 a2", HANDLER},
    {1309, H::net_call, "nr a0 a1 a2", HANDLER},
    {1310, H::net_call, "nr a0 a1 a2", HANDLER},
    {1313, H::net_call, "nr a0 a1 a2", HANDLER},
    {1314, H::do_hotkey, "a0", HANDLER},
    {1315, H::net_call, "nr a0 a1 a2", HANDLER},
    {1320, H::net_call, "nr a0 a1 a2", HANDLER},
    {1322, H::net_call, "nr a0 a1 a2", HANDLER},
    {1329, H::net_call, "nr a0 a1 a2", HANDLER},
    {1330, H::ctr_call, "nr a0 a1 a2", HANDLER},
    {1333, H::ctr_call, "nr a0 a1 a2", HANDLER},
    {1334, H::enosys, "", NOSYS},
    {1399, H::enosys, "", NOSYS},
    {1400, H::do_setenv, "a0 a1", HANDLER},
    {1401, H::do_mount, "a0", HANDLER},
    {1402, H::enosys, "", NOSYS},
    {1404, H::enosys, "", NOSYS},
    {1405, H::net_call, "nr a0 a1 a2", HANDLER},
    {1409, H::net_call, "nr a0 a1 a2", HANDLER},
    {1410, H::enosys, "", NOSYS},
    {1499, H::enosys, "", NOSYS},
    {1500, H::vm_call, "nr a0 a1", HANDLER},
    {1504, H::vm_call, "nr a0 a1", HANDLER},
    {1505, H::enosys, "", NOSYS},
    {1599, H::enosys, "", NOSYS},
    {1600, H::late_call, "nr fr", HANDLER, H::do_userinfo, "a0"},
    {1601, H::enosys, "", NOSYS},
    {1699, H::enosys, "", NOSYS},
    {1700, H::do_mntstat, "a0 a1", HANDLER},
    {1701, H::usb_call, "nr a0", HANDLER},
    {1702, H::usb_call, "nr a0", HANDLER},
    {1703, H::kbd_call, "a0 a1", HANDLER},
    {1704, H::wechsel_call, "a0 a1 a2", INVAL},
    {1705, H::enosys, "", NOSYS},
    {1749, H::enosys, "", NOSYS},
    {1750, H::pwr_call, "nr a0 a1 a2", HANDLER},
    {1751, H::pwr_call, "nr a0 a1 a2", HANDLER},
    {1752, H::pwr_call, "nr a0 a1 a2", HANDLER},
    {1753, H::enosys, "", NOSYS},
    {1799, H::enosys, "", NOSYS},
    {1800, H::late_call, "nr fr", HANDLER},
    {1807, H::late_call, "nr fr", HANDLER},
    {1809, H::late_call, "nr fr", HANDLER},
    {1810, H::sys_disp, "nr a0 a1 a2", HANDLER},
    {1812, H::sys_disp, "nr a0 a1 a2", HANDLER},
    {1813, H::enosys, "", NOSYS},
    {1820, H::sys_tile, "nr a0 a1", HANDLER},
    {1823, H::sys_tile, "nr a0 a1", HANDLER},
    {1824, H::enosys, "", NOSYS},
    {1829, H::enosys, "", NOSYS},
    {1830, H::do_pmon, "a0 a1 a2", HANDLER},
    {1831, H::enosys, "", NOSYS},
    {1840, H::do_cpustat, "a0 a1", HANDLER},
    {1841, H::sys_shot, "a0 a1 a2", HANDLER},
    {1842, H::enosys, "", NOSYS},
    {1843, H::sys_tipp, "a0 a1 a2", HANDLER},
    {1844, H::enosys, "", NOSYS},
    {1849, H::enosys, "", NOSYS},
    {1850, H::do_audget, "a0", HANDLER},
    {1851, H::do_audset, "a0 a1", HANDLER},
    {1852, H::do_audwrite, "a0 a1", HANDLER},
    {1853, H::do_audopen, "a0", HANDLER},
    {1854, H::do_audsend, "a0 a1 a2", HANDLER},
    {1855, H::enosys, "", NOSYS},
    {1860, H::do_klog, "a0 a1 a2 a3", HANDLER},
    {1861, H::do_krach, "a0", HANDLER},
    {1862, H::enosys, "", NOSYS},
    {1870, H::do_sperre, "a0 a1", HANDLER},
    {1871, H::enosys, "", NOSYS},
    {1900, H::do_ftype, "a0 a1 a2", HANDLER},
    {1901, H::do_fopen, "a0 a1 a2", HANDLER},
    {1902, H::do_flist, "a0 a1 a2", HANDLER},
    {1903, H::do_freg, "a0 a1", HANDLER},
    {1904, H::enosys, "", NOSYS},
    {1959, H::enosys, "", NOSYS},
    {1960, H::do_bus, "a0 a1 a2 a3 a4", HANDLER},
    {1961, H::enosys, "", NOSYS},
    {1970, H::codec_call, "a0 a1 a2 a3", INVAL},
    {1971, H::enosys, "", NOSYS},
    {1979, H::enosys, "", NOSYS},
    {1980, H::aio_call, "nr a0 a1 a2 a3 a4", HANDLER},
    {1985, H::aio_call, "nr a0 a1 a2 a3 a4", HANDLER},
    {1986, H::enosys, "", NOSYS},
    {1999, H::enosys, "", NOSYS},
    // Everything from 2000 up belongs to the capability and handle families.
    {2000, H::native, "nr a0 a1 a2 a3 a4", HANDLER},
    {2008, H::native, "nr a0 a1 a2 a3 a4", HANDLER},
    {2100, H::native, "nr a0 a1 a2 a3 a4", HANDLER},
    {2211, H::native, "nr a0 a1 a2 a3 a4", HANDLER},
    {2212, H::native, "nr a0 a1 a2 a3 a4", HANDLER},
    {~0ull, H::native, "nr a0 a1 a2 a3 a4", HANDLER},
};
// clang-format on

class Dispatch : public ::testing::Test {
protected:
    // The order matters. The fake machine and its kernel data are reset first, then the serial and
    // scheduler state, then the scheduler is initialised before the task fields are written, so no
    // earlier test's state leaks in.
    void SetUp() override {
        fake::reset();
        fake::m().kdata = kd();
        serial::state_reset();
        sched::state_reset();
        sched::init(kd());
        sched::tset(kd(), TASK, sched::f::state, sched::RUNNING);
        sched::tset(kd(), TASK, sched::f::pid, PID);
        // TASK + 1 keeps slot 3 below the mark, so the scheduler counts the task as in use.
        kstate::set(kd(), layout::SCHED_WORDS, TASK + 1);  // high-water mark
        cpu::set(kd(), 0, cpu::CURRENT, TASK);
        // ARG_SLOTS lists the Linux argument registers in order, so A[i] sits in the register a
        // call reads as its i-th argument.
        for (u64 i = 0; i < 6; ++i) sys::fset(frame(), ARG_SLOTS[i], A[i]);
        // rip and rsp start inside the window that return_ok accepts, so entry returns normally
        // unless a test moves them out.
        sys::fset(frame(), sys::slot::rip, 0x40001000);
        sys::fset(frame(), sys::slot::rsp, 0x40008FF0);
    }
    // Every kernel call in the tests reads and writes the fake kernel data owned by k.
    Kd kd() const { return k.kd(); }
    // The frame is the words array itself; each slot's byte offset divided by eight indexes into
    // it.
    u64 frame() { return reinterpret_cast<u64>(words); }
    // Everything the kernel wrote to COM1 since the last clear; tests clear it between traces.
    std::string& out() { return fake::m().com1.sent; }
    // The kernel's count of system calls; SetUp starts it from a fresh fake, so each test can
    // compare it with the number of dispatch or entry calls it made.
    u64 total() { return kstate::get(kd(), layout::SYSCALL_TOTAL); }

    // The expected argument list of a row.
    std::vector<u64> expect(const char* spec, u64 nr) {
        // Builds the argument list a row expects, in the order its spec names them, for comparison
        // with got().
        std::vector<u64> v;
        std::istringstream in(spec);
        std::string t;
        namespace f = sched::f;
        while (in >> t) {
            // A two-character token starting with 'a' is read as an index into A, so "a3" becomes
            // 0xA3A3.
            if (t.size() == 2 && t[0] == 'a') v.push_back(A[t[1] - '0']);
            else if (t == "nr") v.push_back(nr);
            else if (t == "fr") v.push_back(frame());
            else if (t == "f:uid") v.push_back(f::uid);
            else if (t == "f:gid") v.push_back(f::gid);
            else if (t == "f:euid") v.push_back(f::euid);
            else if (t == "f:egid") v.push_back(f::egid);
            else if (t == "f:suid") v.push_back(f::suid);
            else if (t == "f:sgid") v.push_back(f::sgid);
            else v.push_back(std::stoull(t));
        }
        // Tokens after the last one add nothing; an empty spec gives an empty list.
        return v;
    }
    // Copies only the c.n arguments the route filled, in order, so a list that is too long or in
    // the wrong order fails the comparison.
    static std::vector<u64> got(const sys::Call& c) { return {c.a, c.a + c.n}; }

    // These are byte offsets into the frame; FrameSlotsSitAtTheirOffsets pins each one.
    static constexpr u64 ARG_SLOTS[6] = {sys::slot::rdi, sys::slot::rsi, sys::slot::rdx,
                                         sys::slot::r10, sys::slot::r8,  sys::slot::r9};
    // Owns the fake kernel data for the life of one test.
    fake::Kdata k;
    // Sixteen words, 128 bytes, enough for the highest slot, rsp at 0x78.
    u64 words[16] = {};
};

// The one leave_user stand-in the round-trip test hands to user::handle.
int leaves = 0;
// RingThreeTestSwitchTakesOneAndTwo puts this in vector 51; call 2 reaches it while the switch is
// on, and the count shows how many times.
void fake_leave() { ++leaves; }

}  // namespace

// Only routes each row, which runs no handler, so even exit and the family rows can be checked for
// their target and arguments.
TEST_F(Dispatch, EveryRowReachesItsHandlerWithItsArguments) {
    for (const Row& r : TABLE) {
        SCOPED_TRACE("nr " + std::to_string(r.nr));
        sys::Call c = sys::route(r.nr, frame());
        EXPECT_EQ(static_cast<int>(c.h), static_cast<int>(r.h));
        EXPECT_EQ(got(c), expect(r.args, r.nr));
        // A Call never carries more than the six register arguments.
        EXPECT_LE(c.n, 6u);
        // 1800..1809 go to late_call but are not permission-family members;
        // IsK13MatchesThePermissionFamily shows k13_call answers NOSYS for 1800.
        if (r.h == H::late_call && !(r.nr >= 1800 && r.nr <= 1809)) {
            EXPECT_TRUE(sys::is_k13(r.nr));
            // k13_route takes the first five values directly rather than from the frame, so
            // passing A[0..4] lets the same "aN" specs describe its arguments.
            sys::Call k = sys::k13_route(r.nr, A[0], A[1], A[2], A[3], A[4]);
            EXPECT_EQ(static_cast<int>(k.h), static_cast<int>(r.k13));
            EXPECT_EQ(got(k), expect(r.k13_args, r.nr));
        } else {
            // Rows that do not go through late_call, and the 1800..1809 rows, must not count as
            // family members.
            EXPECT_FALSE(sys::is_k13(r.nr));
        }
    }
}

// Dispatches only the rows whose answer the table fixes (unknown numbers, the inline calls, 1704
// and 1970), and checks that each adds exactly one to the counter.
TEST_F(Dispatch, EveryRowAnswersAndIsCounted) {
    u64 n = 0;
    for (const Row& r : TABLE) {
        // These are skipped because exit does not return and a handler's answer depends on state
        // this test does not set up.
        if (r.result == NOT_RUN || r.result == HANDLER) continue;
        SCOPED_TRACE("nr " + std::to_string(r.nr));
        EXPECT_EQ(sys::dispatch(r.nr, frame(), kd()), r.result);
        EXPECT_EQ(total(), ++n) << "one count per call";
    }
}

// Finds the numbers below 2000 that no row names. Family ranges are marked as named as a whole,
// since numbers there go to a family handler that answers for itself.
TEST_F(Dispatch, NumbersOutsideTheTableAnswerEnosys) {
    // Every number below 2000 that no row names, and every gap between families.
    std::vector<bool> named(2000, false);
    for (const Row& r : TABLE)
        if (r.nr < 2000 && r.h != H::enosys) named[r.nr] = true;
    // Each pair is inclusive; 1300..1333 covers net_call, do_hotkey and ctr_call, and 1334 starts
    // the unnamed numbers again.
    const u64 ranges[][2] = {{1300, 1333}, {1405, 1409}, {1500, 1504}, {1750, 1752}, {1800, 1812},
                             {1820, 1823}, {1980, 1985}};
    // Gaps inside these ranges, such as 1304, are left out of this test.
    for (auto& rg : ranges)
        for (u64 nr = rg[0]; nr <= rg[1]; ++nr) named[nr] = true;
    // Counts the numbers tested, so the final check shows the loop really covered the gaps.
    u64 unnamed = 0;
    for (u64 nr = 0; nr < 2000; ++nr) {
        if (named[nr]) continue;
        ++unnamed;
        sys::Call c = sys::route(nr, frame());
        // 103 is the one family member whose row uses the enosys handler, so it is the only
        // unnamed number expected to go to late_call.
        if (sys::is_k13(nr)) {
            EXPECT_EQ(nr, 103u);
            EXPECT_EQ(static_cast<int>(c.h), static_cast<int>(H::late_call));
        } else {
            EXPECT_EQ(static_cast<int>(c.h), static_cast<int>(H::enosys)) << nr;
        }
        // Whichever way a number is routed, running it answers NOSYS.
        EXPECT_EQ(sys::dispatch(nr, frame(), kd()), NOSYS) << nr;
    }
    // About 1,700 of the 2,000 numbers are unnamed; fewer than 1,500 would mean the table or
    // ranges were marked wrongly.
    EXPECT_GT(unnamed, 1500u);
}

// Scans 0..4999 and requires the members found, in ascending order, to be exactly the list in yes.
TEST_F(Dispatch, IsK13MatchesThePermissionFamily) {
    const u64 yes[] = {21, 90, 91, 92, 93, 94, 95, 102, 103, 104, 105, 106, 107, 108, 113, 114, 115, 116,
                       117, 118, 119, 120, 169, 260, 268, 269, 1200, 1600};
    u64 n = 0;
    for (u64 nr = 0; nr < 5000; ++nr)
        if (sys::is_k13(nr)) {
            // Stops before reading past yes if more members turn up than it lists.
            ASSERT_LT(n, std::size(yes));
            EXPECT_EQ(nr, yes[n++]);
        }
    EXPECT_EQ(n, std::size(yes));
    // 103 is a family member, but its handler inside the family is enosys.
    EXPECT_EQ(sys::k13_call(kd(), TASK, 103, 1, 2, 3, 4), NOSYS);
    EXPECT_EQ(sys::k13_call(kd(), TASK, 1800, 1, 2, 3, 4), NOSYS) << "not a family member";
}

// With no tgid set, 39 answers the pid 42. Once tgid is 40, getpid answers 40 while gettid still
// answers 42.
TEST_F(Dispatch, InlineIdentityCalls) {
    EXPECT_EQ(sys::dispatch(39, frame(), kd()), PID);
    sched::tset(kd(), TASK, sched::f::tgid, 40);
    EXPECT_EQ(sys::dispatch(39, frame(), kd()), 40u) << "getpid gives the thread group";
    EXPECT_EQ(sys::dispatch(186, frame(), kd()), PID) << "gettid gives the task's own pid";
}

// set_tid_address answers the pid in every case; an address it rejects leaves clear_tid at its old
// value.
TEST_F(Dispatch, SetTidAddressOutsideTheWindowIsIgnored) {
    sched::tset(kd(), TASK, sched::f::clear_tid, 0x40000100);
    // The values are zero, one below the window start, three bytes below the window end
    // 0x4C600000, the end itself, and two near the top of the address space.
    for (u64 bad : {0ull, 0x3FFFFFFFull, 0x4C5FFFFDull, 0x4C600000ull, ~0ull, ~0ull - 2}) {
        sys::fset(frame(), sys::slot::rdi, bad);
        EXPECT_EQ(sys::dispatch(218, frame(), kd()), PID) << bad;
        EXPECT_EQ(sched::tget(kd(), TASK, sched::f::clear_tid), 0x40000100u) << bad;
    }
    // Without an address space even a window address is not accepted.
    sys::fset(frame(), sys::slot::rdi, 0x40000200);
    // The fixture gives the task no address space, so even 0x40000200, inside the window, leaves
    // clear_tid unchanged.
    EXPECT_EQ(sys::dispatch(218, frame(), kd()), PID);
    EXPECT_EQ(sched::tget(kd(), TASK, sched::f::clear_tid), 0x40000100u);
}

// The switch diverts only calls 1 and 2. Call 1 prints its number and rdi and answers 0. Call 2
// goes through vector 51 to fake_leave, and handle answers -1 when that returns.
TEST_F(Dispatch, RingThreeTestSwitchTakesOneAndTwo) {
    // Eighty words is enough for index 51, and the zeroed rest stays unused.
    u64 vectors[80] = {};
    vectors[51] = reinterpret_cast<u64>(&fake_leave);
    kstate::set(kd(), layout::VECTORS, reinterpret_cast<u64>(vectors));
    kstate::set(kd(), layout::RING3_TEST_SWITCH, 1);
    sys::fset(frame(), sys::slot::rdi, 59);
    EXPECT_EQ(sys::dispatch(1, frame(), kd()), 0u);
    // The trace shows rdi as the argument: 59 was written there just before.
    EXPECT_NE(out().find("ring3: syscall 1 arg 59\n"), std::string::npos) << out();
    leaves = 0;
    EXPECT_EQ(sys::dispatch(2, frame(), kd()), ~0ull) << "the stand-in returns, handle answers -1";
    EXPECT_EQ(leaves, 1);
    EXPECT_EQ(sys::dispatch(39, frame(), kd()), PID) << "other numbers keep the table";
    // All three calls are counted, whether the switch takes them or not.
    EXPECT_EQ(total(), 3u);

    // Switched off, 1 and 2 are write and open again; the round trip never sees them.
    kstate::set(kd(), layout::RING3_TEST_SWITCH, 0);
    out().clear();
    // With the switch off these go to do_write and do_open with the A values. Only the unchanged
    // leaves count, the empty output and the count of 5 are checked.
    sys::dispatch(1, frame(), kd());
    sys::dispatch(2, frame(), kd());
    EXPECT_EQ(leaves, 1);
    EXPECT_EQ(out(), "");
    EXPECT_EQ(total(), 5u);
}

// Writes 0x1000 + i at byte offset 8i, so words[i] holds 0x1000 + i, and each slot offset over
// eight names the word it reaches.
TEST_F(Dispatch, FrameSlotsSitAtTheirOffsets) {
    for (u64 i = 0; i < 16; ++i) sys::fset(frame(), 8 * i, 0x1000 + i);
    EXPECT_EQ(sys::fget(frame(), sys::slot::r9), words[6]);
    EXPECT_EQ(sys::slot::r9, 0x30u);
    EXPECT_EQ(sys::slot::r8, 0x38u);
    EXPECT_EQ(sys::slot::r10, 0x40u);
    EXPECT_EQ(sys::slot::rdx, 0x48u);
    EXPECT_EQ(sys::slot::rsi, 0x50u);
    EXPECT_EQ(sys::slot::rdi, 0x58u);
    EXPECT_EQ(sys::slot::rax, 0x60u);
    EXPECT_EQ(sys::slot::rip, 0x68u);
    EXPECT_EQ(sys::slot::rsp, 0x78u);
    sys::fset(frame(), sys::slot::rax, 77);
    EXPECT_EQ(words[12], 77u);
    EXPECT_EQ(sys::fget(frame(), sys::slot::rdi), words[11]);
    // The arguments come out of the frame in Linux order: rdi, rsi, rdx, r10, r8, r9.
    sys::Call c = sys::route(9, frame());
    // The frame holds the argument registers in reverse order, rdi at words[11] down to r9 at
    // words[6], so route reads them from the top down.
    EXPECT_EQ(got(c), (std::vector<u64>{words[11], words[10], words[9], words[8], words[7], words[6]}));
}

// entry writes its answer into rax. It prints an ENOSYS trace only when the fremdtrace mode word
// is set, and only for a NOSYS answer.
TEST_F(Dispatch, EntryStoresTheResultAndTracesEnosysWithFremdtrace) {
    // rax starts at 23, so reading NOSYS back shows entry overwrote it.
    sys::fset(frame(), sys::slot::rax, 23);
    EXPECT_EQ(sys::entry(23, frame(), kd()), NOSYS);
    EXPECT_EQ(sys::fget(frame(), sys::slot::rax), NOSYS);
    EXPECT_EQ(out(), "") << "no trace without the word";

    kstate::mode_add(kd(), mode::fremdtrace);
    EXPECT_EQ(sys::entry(23, frame(), kd()), NOSYS);
    EXPECT_EQ(out(), "sys: ENOSYS nr23\n");
    out().clear();
    // 1303 goes to net_call, which answers NOSYS itself, and that is traced the same way as a
    // number with no row.
    EXPECT_EQ(sys::entry(1303, frame(), kd()), NOSYS) << "a family's own -38 is traced too";
    EXPECT_EQ(out(), "sys: ENOSYS nr1303\n");
    out().clear();
    EXPECT_EQ(sys::entry(186, frame(), kd()), PID);
    EXPECT_EQ(sys::fget(frame(), sys::slot::rax), PID);
    // 1704 answers INVAL, so this prints nothing.
    EXPECT_EQ(sys::entry(1704, frame(), kd()), INVAL);
    EXPECT_EQ(out(), "") << "other results are not traced";
    out().clear();
    EXPECT_EQ(sys::entry(1999, frame(), kd()), NOSYS);
    EXPECT_EQ(out(), "sys: ENOSYS nr1999\n");
    out().clear();
    // Numbers from 2000 up belong to the capability and handle families,
    // which answer with their own small codes.
    EXPECT_EQ(sys::entry(123456789, frame(), kd()), static_cast<u64>(-4));
    EXPECT_EQ(out(), "");
    // Seven entry calls ran, and each was counted.
    EXPECT_EQ(total(), 7u);
}

// Of the numbers shown, only 1701 and 1702 are known to usb_call; 1700 and 1703 answer NOSYS.
TEST_F(Dispatch, UsbCall) {
    EXPECT_EQ(sys::usb_call(kd(), 1, 1701, 0), 0u);
    EXPECT_EQ(sys::usb_call(kd(), 1, 1702, 0), 0u);
    EXPECT_EQ(sys::usb_call(kd(), 1, 1703, 0), NOSYS);
    EXPECT_EQ(sys::usb_call(kd(), 1, 1700, 0), NOSYS);
}

// Ops 0 and 6..9 answer 0 whatever the second argument, even 99. Ops 1..5 reject slot 8, and op 1
// takes slot 7.
TEST_F(Dispatch, WechselCall) {
    for (u64 op : {0, 6, 7, 8, 9}) {
        EXPECT_EQ(sys::wechsel_call(kd(), 1, op, 0, 0), 0u) << op;
        EXPECT_EQ(sys::wechsel_call(kd(), 1, op, 99, 0), 0u) << "counters take no slot: " << op;
    }
    for (u64 op = 1; op <= 5; ++op) EXPECT_EQ(sys::wechsel_call(kd(), 1, op, 8, 0), INVAL) << op;
    EXPECT_EQ(sys::wechsel_call(kd(), 1, 1, 7, 0), 0u);
    EXPECT_EQ(sys::wechsel_call(kd(), 1, 4, 0, 16), 0u);
    // Op 4 succeeds with both a nonzero third argument and 0.
    EXPECT_EQ(sys::wechsel_call(kd(), 1, 4, 0, 0), 0u) << "no path text";
    // 10 and ~0 lie past the highest op this code accepts, 9.
    EXPECT_EQ(sys::wechsel_call(kd(), 1, 10, 0, 0), INVAL);
    EXPECT_EQ(sys::wechsel_call(kd(), 1, ~0ull, 0, 0), INVAL);
    // A failed eject comes back as a negated errno, never as a positive number.
    EXPECT_EQ(sys::wechsel_call(kd(), 1, 5, 3, 0), INVAL);
}

// Task 5 is neither the fixture's task nor task 1, so only the fields set here decide its rights.
TEST_F(Dispatch, UnplugAndEjectAreTheHostRoots) {
    const u64 PERM = errno_::neg(errno_::eperm);
    constexpr u64 USER = 5;
    sched::tset(kd(), USER, sched::f::euid, 1000);
    // Unplug (1702) and eject (op 5) refuse a task whose euid is 1000.
    EXPECT_EQ(sys::usb_call(kd(), USER, 1702, 0), PERM);
    EXPECT_EQ(sys::wechsel_call(kd(), USER, 5, 3, 0), PERM);
    // Reading stays open to everyone.
    EXPECT_EQ(sys::usb_call(kd(), USER, 1701, 0), 0u);
    // Reading, 1701 and op 0, is allowed at euid 1000.
    EXPECT_EQ(sys::wechsel_call(kd(), USER, 0, 0, 0), 0u);
    // Root of a container is not the host's.
    sched::tset(kd(), USER, sched::f::euid, 0);
    // euid 0 inside container 2 is still refused; only euid 0 with container 0 gets through.
    ctr::set_ctr(kd(), USER, 2);
    EXPECT_EQ(sys::usb_call(kd(), USER, 1702, 0), PERM);
    EXPECT_EQ(sys::wechsel_call(kd(), USER, 5, 3, 0), PERM);
    ctr::set_ctr(kd(), USER, 0);
    EXPECT_EQ(sys::usb_call(kd(), USER, 1702, 0), 0u);
    // Once allowed, the eject reaches the device and fails with INVAL, so the permission check
    // comes before the device is touched.
    EXPECT_EQ(sys::wechsel_call(kd(), USER, 5, 3, 0), INVAL);
}

TEST_F(Dispatch, CodecCall) {
    // Ops 0, 1, 2 and 4 answer 0 for the arguments 1, 2, 3.
    for (u64 op : {0, 1, 2, 4}) EXPECT_EQ(sys::codec_call(kd(), op, 1, 2, 3), 0u) << op;
    for (u64 x = 0; x <= 6; ++x) EXPECT_EQ(sys::codec_call(kd(), 3, x, 0, 0), 0u) << x;
    // Op 3 accepts values 0..6 and rejects 7 and ~0.
    EXPECT_EQ(sys::codec_call(kd(), 3, 7, 0, 0), INVAL);
    EXPECT_EQ(sys::codec_call(kd(), 3, ~0ull, 0, 0), INVAL);
    // Op 5 and ~0 are rejected; no op above 4 is accepted here.
    EXPECT_EQ(sys::codec_call(kd(), 5, 0, 0, 0), INVAL);
    EXPECT_EQ(sys::codec_call(kd(), ~0ull, 0, 0, 0), INVAL);
}

TEST_F(Dispatch, ReturnPredicate) {
    // A program spanning [B, E) in addition to the window [0x40000000, 0x4C600000).
    constexpr u64 B = 0x600000, E = 0x603000;
    struct {
        u64 rip, rsp;
        bool ok;
    } cases[] = {
        {0x40000000, 0x40008FF0, true},           // window start
        {0x4C5FFFFF, 0x4C600000, true},           // last byte; an empty stack at the window end
        {0x4C600000, 0x40008FF0, false},          // rip one past the window
        {0x3FFFFFFF, 0x40008FF0, false},          // rip just below
        {0x40001000, 0x3FFFFFFF, false},          // rsp just below
        {0x40001000, 0x4C600001, false},          // rsp past the window end
        {B, 0x40008FF0, true},                    // program start
        {E - 1, 0x40008FF0, true},                // program's last byte
        {E, 0x40008FF0, false},                   // program end
        {B - 1, 0x40008FF0, false},
        {0x40001000, B, true},
        {0x40001000, E, true},
        {0x40001000, E + 1, false},
        {0, 0x40008FF0, false},
        {0x40001000, 0, false},
        {0x800000000000ull, 0x40008FF0, false},   // first non-canonical address
        {0x7FFFFFFFFFFFull, 0x40008FF0, false},   // canonical, but nobody's code
        {0xFFFF800000000000ull, 0x40008FF0, false},  // kernel half
        {0x40001000, 0x800000000000ull, false},
        {0x40001000, ~0ull, false},
        {~0ull, ~0ull, false},
        {0x100000, 0x40008FF0, false},            // kernel text
    };
    // rip must lie inside the window or the program, end excluded; rsp may also equal either end.
    // So rsp 0x4C600000 and rsp E pass, while rip 0x4C600000 and rip E fail.
    for (auto& c : cases) EXPECT_EQ(sys::return_ok(c.rip, c.rsp, B, E), c.ok) << std::hex << c.rip << " " << c.rsp;
    // Without a program (no vectors table) only the window remains.
    EXPECT_FALSE(sys::return_ok(B, 0x40008FF0, B, 0));
    EXPECT_FALSE(sys::return_ok(0, 0, 0, 0));
    // The window alone still accepts its first byte when there is no program.
    EXPECT_TRUE(sys::return_ok(0x40000000, 0x40008FF0, B, 0));
}

TEST_F(Dispatch, EntryEndsATaskWhoseReturnLeavesTheWindow) {
    // A non-canonical return address makes entry end the task rather than return; the death test
    // checks only that the process dies.
    sys::fset(frame(), sys::slot::rip, 0x800000000000ull);
    EXPECT_DEATH(sys::entry(39, frame(), kd()), "");
}

TEST_F(Dispatch, EntryLetsTheRoundTripReturnOnItsLentStack) {
    // With the switch on, entry accepts a return whose rsp, 0x1F3FF0, lies outside the window, and
    // it stores call 1's answer of 0 in rax.
    kstate::set(kd(), layout::RING3_TEST_SWITCH, 1);
    sys::fset(frame(), sys::slot::rip, 0x600010);
    sys::fset(frame(), sys::slot::rsp, 0x1F3FF0);  // a kernel frame lent to ring 3
    sys::fset(frame(), sys::slot::rdi, 59);
    EXPECT_EQ(sys::entry(1, frame(), kd()), 0u);
    EXPECT_EQ(sys::fget(frame(), sys::slot::rax), 0u);
}
