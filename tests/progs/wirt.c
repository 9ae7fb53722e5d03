// Root inside a container is not the root of the host. Run as /bin/init of
// its own test disk: the host's root mounts /proc and /dev inside /box and
// makes a container rooted there; one child enters and stays euid 0, a
// second enters and becomes uid 1000. Each tries every host-wide change
// (mounts, the native file system, the raw disk, power, eBPF, the router,
// addresses, logs, the energy monitor, the environment, built-in file types)
// and looks at the host's processes (1320, /proc, kill, 2209): all refused or
// out of view. Then the host's root makes the allowed changes itself.
#include "rt.h"

PROGRAM_ENTRY

enum { SYS_OPEN = 2, SYS_KILL = 62, SYS_MKDIR = 83, SYS_SETUID = 105, SYS_REBOOT = 169, SYS_MOUNT = 165,
       SYS_UMOUNT = 166, SYS_GETDENTS64 = 217, SYS_SETADDR = 1301, SYS_DHCP = 1302, SYS_FALLBACK = 1313,
       SYS_NETMON = 1320, SYS_RATE = 1321, SYS_SHARE = 1322, SYS_CTRSET = 1331, SYS_CTRNEW = 1332,
       SYS_CTRENTER = 1333, SYS_OFS = 1401, SYS_EBPF_LOAD = 1405, SYS_EBPF_ATTACH = 1406, SYS_PWRGET = 1750,
       SYS_PWRSET = 1751, SYS_PMON = 1830, SYS_KLOG = 1860, SYS_FREG = 1903, SYS_FDPASS = 2209 };
enum { O_RDONLY = 0, O_DIRECTORY = 0x10000, OP_ROOT = 5 };
#define CMD_OFF 0x4321FEDCul
#define CMD_RESTART 0x01234567ul

static const char* who = "wirt: ";
static char buf[2048];

static void say(const char* what, i64 v) {
    out(who);
    out(what);
    out("=");
    out_dec(v);
    nl();
}

// 1 when the path opens (and closes it again), else the error.
static i64 opens(const char* path) {
    i64 fd = sys3(SYS_OPEN, (u64)path, O_RDONLY, 0);
    if (fd < 0) return fd;
    sys3(SYS_CLOSE, (u64)fd, 0, 0);
    return 1;
}

// The numeric entries of a directory (processes, for /proc), and whether
// the one named pid is among them; -errno when it does not open.
static i64 pids_in(const char* dir, i64 pid, i64* seen) {
    char want[24];
    const char* w = fmt_dec(pid, want);
    i64 fd = sys3(SYS_OPEN, (u64)dir, O_RDONLY | O_DIRECTORY, 0);
    *seen = 0;
    if (fd < 0) return fd;
    i64 count = 0;
    for (;;) {
        i64 n = sys3(SYS_GETDENTS64, (u64)fd, (u64)buf, sizeof buf);
        if (n <= 0) break;
        for (i64 at = 0; at < n;) {
            unsigned short len = *(unsigned short*)(buf + at + 16);
            const char* name = buf + at + 19;
            if (name[0] >= '0' && name[0] <= '9') ++count;
            if (seq(name, w)) *seen = 1;
            at += len;
        }
    }
    sys3(SYS_CLOSE, (u64)fd, 0, 0);
    return count;
}

// Live rows of the traffic monitor's task table, and whether pid is among them.
static i64 monitor_rows(i64 pid, i64* seen) {
    i64 live = 0;
    *seen = 0;
    for (u64 row = 0; row < 32; ++row) {
        if (sys3(SYS_NETMON, 1, row, 7) == 1) ++live;
        if (sys3(SYS_NETMON, 1, row, 6) == pid) *seen = 1;
    }
    return live;
}

// A file-type row for ".txt", which is a built-in type.
static void builtin_row(unsigned char* row) {
    for (int i = 0; i < 128; ++i) row[i] = 0;
    row[8] = 2;
    const char* ext = ".txt";
    const char* prog = "/bin/args";
    for (int i = 0; ext[i]; ++i) row[48 + i] = (unsigned char)ext[i];
    for (int i = 0; prog[i]; ++i) row[64 + i] = (unsigned char)prog[i];
}

// Every host-wide change, from inside the container: all refused.
static void host_wide(void) {
    say("mount proc", sys6(SYS_MOUNT, (u64)"none", (u64)"/mnt", (u64)"proc", 0, 0, 0));
    say("mount devfs", sys6(SYS_MOUNT, (u64)"none", (u64)"/mnt", (u64)"devfs", 0, 0, 0));
    say("mount disk", sys6(SYS_MOUNT, (u64)"/dev/hda", (u64)"/mnt", (u64)"ofs", 0, 0, 0));
    say("mount outside", sys6(SYS_MOUNT, (u64)"none", (u64)"/../../tmp", (u64)"proc", 0, 0, 0));
    say("umount", sys3(SYS_UMOUNT, (u64)"/proc", 0, 0));
    say("native fs state", sys3(SYS_OFS, 0, 0, 0));
    say("native fs off", sys3(SYS_OFS, 2, 0, 0));
    say("native fs on", sys3(SYS_OFS, 1, 0, 0));
    say("dev hda", opens("/dev/hda"));
    say("dev ram0", opens("/dev/ram0"));
    say("dev fb", opens("/dev/fb"));
    say("dev null", opens("/dev/null"));
    say("power off", sys3(SYS_REBOOT, CMD_OFF, 0, 0));
    say("restart", sys3(SYS_REBOOT, CMD_RESTART, 0, 0));
    u64 insn[2] = {0xb7ul, 0x95ul};  // r0 = 0; exit
    say("ebpf load", sys3(SYS_EBPF_LOAD, 0, (u64)insn, 2));
    say("ebpf attach", sys3(SYS_EBPF_ATTACH, 0, 1, 0));
    say("router switch", sys3(SYS_SHARE, 1, 1, 0));
    say("address", sys3(SYS_SETADDR, 0x0A000202, 0xFFFFFF00, 0));
    say("dhcp", sys3(SYS_DHCP, 0, 1, 0));
    say("fallback", sys3(SYS_FALLBACK, 2, 0, 0));
    say("rate", sys3(SYS_RATE, 0, 0, 0));
    say("klog level", sys6(SYS_KLOG, 20, 0, 0, 0, 0, 0));
    say("profile", sys3(SYS_PWRSET, 0, 2, 0));
    say("brightness", sys3(SYS_PWRSET, 1, 10, 0));
    say("blank", sys3(SYS_PWRSET, 2, 1, 0));
    say("energy monitor", sys3(SYS_PMON, 5, 3, 0));
    say("environment", sys3(SYS_SETENV, (u64)"A=1", 4, 0));
    unsigned char row[128];
    builtin_row(row);
    say("builtin type", sys3(SYS_FREG, (u64)row, 128, 0));
}

// What the member sees of processes: its own two, never pid 1.
static void processes(void) {
    i64 seen = 0;
    say("monitor rows", monitor_rows(1, &seen));
    say("monitor init", seen);
    say("proc entries", pids_in("/proc", 1, &seen));
    say("proc init", seen);
    say("proc init status", opens("/proc/1/status"));
    say("proc self", opens("/proc/self/status"));
    say("kill init", sys3(SYS_KILL, 1, 0, 0));
    say("pass to init", sys6(SYS_FDPASS, 1, 1, 0, 0, 0, 0));
}

// A member: enters, optionally drops to uid 1000, keeps a second member
// alive while it looks, and reports.
static void member(u64 c, u64 uid) {
    i64 r = sys3(SYS_CTRENTER, c, 0, 0);
    if (r != 0) {
        say("enter", r);
        quit(1);
    }
    if (uid != 0 && sys3(SYS_SETUID, uid, 0, 0) != 0) quit(2);
    int hold[2];
    sys3(SYS_PIPE, (u64)hold, 0, 0);
    i64 kid = sys3(SYS_FORK, 0, 0, 0);
    if (kid == 0) {
        char x;
        sys3(SYS_CLOSE, (u64)hold[1], 0, 0);
        sys3(SYS_READ, (u64)hold[0], (u64)&x, 1);
        quit(0);
    }
    sys3(SYS_CLOSE, (u64)hold[0], 0, 0);
    host_wide();
    processes();
    sys3(SYS_CLOSE, (u64)hold[1], 0, 0);
    int st = 0;
    sys6(SYS_WAIT4, (u64)kid, (u64)&st, 0, 0, 0, 0);
    quit(0);
}

static i64 run_member(u64 c, u64 uid, const char* prefix) {
    i64 pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) {
        who = prefix;
        member(c, uid);
    }
    int st = 0;
    sys6(SYS_WAIT4, (u64)pid, (u64)&st, 0, 0, 0, 0);
    return status_code(st);
}

void start_c(void) {
    out("wirt: start");
    nl();
    const char* dirs[] = {"/box", "/box/proc", "/box/dev", "/box/mnt", "/box/tmp"};
    for (u64 i = 0; i < sizeof dirs / sizeof dirs[0]; ++i) sys3(SYS_MKDIR, (u64)dirs[i], 0755, 0);
    say("host mount proc", sys6(SYS_MOUNT, (u64)"none", (u64)"/box/proc", (u64)"proc", 0, 0, 0));
    say("host mount devfs", sys6(SYS_MOUNT, (u64)"none", (u64)"/box/dev", (u64)"devfs", 0, 0, 0));
    i64 c = sys3(SYS_CTRNEW, (u64)"wirt", 0, 0);
    say("container", c);
    say("root", sys3(SYS_CTRSET, (u64)c, OP_ROOT, (u64)"/box"));
    say("root member exit", run_member((u64)c, 0, "wirt: root "));
    say("user member exit", run_member((u64)c, 1000, "wirt: user "));

    // The same changes are the host root's to make: the refusals above are
    // about who asks, not blanket.
    say("host mount", sys6(SYS_MOUNT, (u64)"none", (u64)"/box/mnt", (u64)"proc", 0, 0, 0));
    say("host umount", sys3(SYS_UMOUNT, (u64)"/box/mnt", 0, 0));
    say("host dev hda", opens("/box/dev/hda"));
    i64 profile = sys3(SYS_PWRGET, 1, 0, 0);
    say("host profile", sys3(SYS_PWRSET, 0, profile == 2 ? 1 : 2, 0));
    say("host profile changed", sys3(SYS_PWRGET, 1, 0, 0) != profile);
    sys3(SYS_PWRSET, 0, (u64)profile, 0);
    say("host klog level", sys6(SYS_KLOG, 20, (u64)sys6(SYS_KLOG, 4, 0, 0, 0, 0, 0), 0, 0, 0, 0));
    say("host router switch", sys3(SYS_SHARE, 1, 0, 0));
    say("host fallback", sys3(SYS_FALLBACK, 0, 0, 0));
    i64 seen = 0;
    monitor_rows(1, &seen);
    say("host monitor init", seen);
    pids_in("/box/proc", 1, &seen);
    say("host proc init", seen);
    out("wirt: done");
    nl();
    quit(0);
}
