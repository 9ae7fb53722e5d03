// The information calls from ring 3, run as /bin/init: system information
// (1002) with every selector, signal information (1102), the Super chord
// (1314) and the keyboard layout (1703). Each figure is checked against what
// the program itself just did (a file made, a child forked, signals sent),
// against /proc and, by the boot test, against the kernel's own lines and
// the host's clock.
#include "rt.h"

enum { SYS_OPEN = 2, SYS_MMAP = 9, SYS_RT_SIGACTION = 13, SYS_RT_SIGPROCMASK = 14, SYS_NANOSLEEP = 35,
       SYS_KILL = 62, SYS_UNLINK = 87, SYS_CLOCK_GETTIME = 228, SYS_SYSINFO = 1002, SYS_SIGINFO = 1102,
       SYS_HOTKEY = 1314, SYS_KBD = 1703 };
enum { SIGKILL = 9, SIGUSR1 = 10, SIGUSR2 = 12, SIGTERM = 15, SIGCONT = 18, SIGSTOP = 19 };

static i64 info(u64 sel) { return sys3(SYS_SYSINFO, sel, 0, 0); }
static i64 sig(u64 sel, u64 pid) { return sys3(SYS_SIGINFO, sel, pid, 0); }
static void say(const char* what, i64 v) {
    out("infot: ");
    out(what);
    out("=");
    out_dec(v);
    nl();
}
static void nap(u64 ms) {
    u64 ts[2] = {0, ms * 1000000};
    sys3(SYS_NANOSLEEP, (u64)ts, 0, 0);
}
static u64 bit(u64 s) { return 1ul << (s - 1); }

// The number after "label" in a /proc file, -1 when absent.
static i64 proc_value(const char* path, const char* label) {
    char b[1024];
    i64 fd = sys3(SYS_OPEN, (u64)path, 0, 0);
    if (fd < 0) return fd;
    i64 n = sys3(SYS_READ, (u64)fd, (u64)b, sizeof b - 1);
    sys3(SYS_CLOSE, (u64)fd, 0, 0);
    if (n <= 0) return -1;
    b[n] = 0;
    u64 l = slen(label);
    for (i64 i = 0; i + (i64)l <= n; ++i) {
        u64 k = 0;
        while (k < l && b[i + k] == label[k]) ++k;
        if (k < l || (i > 0 && b[i - 1] != '\n')) continue;
        i64 j = i + (i64)l, v = 0;
        while (b[j] == ' ') ++j;
        while (b[j] >= '0' && b[j] <= '9') v = v * 10 + (b[j++] - '0');
        return v;
    }
    return -1;
}

static volatile u64 handled;
static void on_usr2(int s) { handled += (u64)s; }

static void sysinfo_checks(void) {
    // The kernel's own boot lines give the root's size and the version.
    say("blocks", info(4));
    say("version", info(11));
    say("block size", info(8));
    say("frames below total", info(2) > 0 && info(2) < info(3));
    say("inodes", info(6));
    // One file with one block of data: one inode more, at least one block fewer.
    i64 used0 = info(7), free0 = info(5);
    i64 fd = sys3(SYS_OPEN, (u64)"/tmp/infot.dat", 0x41, 0644);
    char block[4096];
    for (int i = 0; i < 4096; ++i) block[i] = (char)i;
    i64 w = sys3(SYS_WRITE, (u64)fd, (u64)block, sizeof block);
    sys3(SYS_CLOSE, (u64)fd, 0, 0);
    say("wrote", w);
    say("used inodes more", info(7) - used0);
    say("free blocks fewer", free0 - info(5) >= 1);
    sys3(SYS_UNLINK, (u64)"/tmp/infot.dat", 0, 0);
    say("used inodes after unlink", info(7) - used0);
    // Two reads in a row: the second counts itself and nothing else.
    i64 c1 = info(10), c2 = info(10);
    say("syscalls between", c2 - c1);
    // A forked child is one more live task until it has been waited for.
    i64 live0 = info(9);
    i64 forks0 = proc_value("/proc/stat", "forks");
    i64 kid = sys3(SYS_FORK, 0, 0, 0);
    if (kid == 0) {
        nap(300);
        quit(5);
    }
    say("live with child", info(9) - live0);
    say("proc forks more", proc_value("/proc/stat", "forks") - forks0);
    say("child exit", wait_code(kid));
    say("live after wait", info(9) - live0);
    // A built-in program started by selector is a process, not a fork.
    i64 sp = sys3(SYS_SPAWN, 7, 0, 0);
    wait_code(sp);
    say("proc forks after spawn", proc_value("/proc/stat", "forks") - forks0);
    say("tz", info(18));
    say("unknown selector", info(19));
    // The date and time: the boot test holds them against the host's clock.
    out("infot: date=");
    for (u64 s = 12; s <= 17; ++s) {
        out_dec(info(s));
        out(s < 17 ? " " : "\n");
    }
}

static void siginfo_checks(void) {
    i64 me = sys3(SYS_GETPID, 0, 0, 0);
    u64 set = bit(SIGUSR1), old = 0;
    sys6(SYS_RT_SIGPROCMASK, 0, (u64)&set, (u64)&old, 8, 0, 0);
    i64 posted0 = sig(4, 0);
    sys3(SYS_KILL, (u64)me, SIGUSR1, 0);
    say("blocked", sig(1, 0) == (i64)bit(SIGUSR1));
    say("pending", sig(0, 0) == (i64)bit(SIGUSR1));
    say("pending by pid", sig(22, (u64)me) == (i64)bit(SIGUSR1));
    say("posted more", sig(4, 0) - posted0);
    // A handled signal: the caller's and the system's handler counts rise.
    u64 act[4] = {(u64)on_usr2, 0, 0, 0};
    sys6(SYS_RT_SIGACTION, SIGUSR2, (u64)act, 0, 8, 0, 0);
    i64 mine0 = sig(8, 0), all0 = sig(5, 0), taken0 = sig(3, 0);
    sys3(SYS_KILL, (u64)me, SIGUSR2, 0);
    say("handler ran", (i64)handled);
    say("last taken", sig(2, 0));
    say("own handlers more", sig(8, 0) - mine0);
    say("handlers more", sig(5, 0) - all0);
    say("taken more", sig(3, 0) - taken0);
    // A child stopped, seen stopped, continued and ended by default action.
    i64 kid = sys3(SYS_FORK, 0, 0, 0);
    if (kid == 0) {
        for (;;) nap(10);
    }
    nap(50);
    i64 stops0 = sig(7, 0), defaults0 = sig(6, 0);
    sys3(SYS_KILL, (u64)kid, SIGSTOP, 0);
    nap(50);
    say("stopped now", sig(9, 0));
    say("child state stopped", sig(20, (u64)kid));
    say("stops more", sig(7, 0) - stops0);
    say("child ran ticks", sig(21, (u64)kid) >= 0);
    sys3(SYS_KILL, (u64)kid, SIGCONT, 0);
    nap(50);
    say("stopped after cont", sig(9, 0));
    sys3(SYS_KILL, (u64)kid, SIGTERM, 0);
    wait_code(kid);
    say("defaults more", sig(6, 0) - defaults0);
    say("terminal signals", sig(10, 0));
    say("no such pid", sig(20, 999999));
    say("selector 15", sig(15, 0));
    say("selector 23", sig(23, (u64)me));
    // The pending SIGUSR1 goes when it is ignored, before the mask opens.
    u64 ignore[4] = {1, 0, 0, 0};
    sys6(SYS_RT_SIGACTION, SIGUSR1, (u64)ignore, 0, 8, 0, 0);
    sys6(SYS_RT_SIGPROCMASK, 2, (u64)&old, 0, 8, 0, 0);
    say("pending after ignore", sig(0, 0));
}

static void keyboard_checks(void) {
    // The boot test types Super+e when asked to.
    i64 seq0 = sys3(SYS_HOTKEY, 0, 0, 0);
    say("chords before", seq0);
    out("infot: press super+e\n");
    for (int i = 0; i < 3000 && sys3(SYS_HOTKEY, 0, 0, 0) == seq0; ++i) nap(10);
    i64 ts[2] = {0, 0};
    sys3(SYS_CLOCK_GETTIME, 1, (u64)ts, 0);
    i64 now = ts[0] * 1000000000 + ts[1];
    say("chords", sys3(SYS_HOTKEY, 0, 0, 0));
    say("chord key", sys3(SYS_HOTKEY, 1, 0, 0));
    i64 at = sys3(SYS_HOTKEY, 2, 0, 0);
    say("chord before now", at > 0 && at < now);
    // The key is let go a little after the chord.
    for (int i = 0; i < 300 && sys3(SYS_HOTKEY, 3, 0, 0) != 0; ++i) nap(10);
    say("super held", sys3(SYS_HOTKEY, 3, 0, 0));
    // Super pressed and let go alone is a chord of its own, with key 0.
    i64 seq1 = sys3(SYS_HOTKEY, 0, 0, 0);
    out("infot: press super\n");
    for (int i = 0; i < 3000 && sys3(SYS_HOTKEY, 0, 0, 0) == seq1; ++i) nap(10);
    say("chords after super", sys3(SYS_HOTKEY, 0, 0, 0) - seq1);
    say("super alone key", sys3(SYS_HOTKEY, 1, 0, 0));
    say("hotkey 4", sys3(SYS_HOTKEY, 4, 0, 0));
    i64 sw = sys3(SYS_KBD, 3, 0, 0);
    say("layouts", sys3(SYS_KBD, 2, 0, 0));
    say("layout", sys3(SYS_KBD, 0, 0, 0));
    say("set german", sys3(SYS_KBD, 1, 1, 0));
    say("layout now", sys3(SYS_KBD, 0, 0, 0));
    say("set 2", sys3(SYS_KBD, 1, 2, 0));
    say("layout kept", sys3(SYS_KBD, 0, 0, 0));
    say("set us", sys3(SYS_KBD, 1, 0, 0));
    say("switches more", sys3(SYS_KBD, 3, 0, 0) - sw);
    say("kbd 4", sys3(SYS_KBD, 4, 0, 0));
}

// Counters the closing report must show moving: maps and clock reads.
static void counter_moves(void) {
    for (int i = 0; i < 3; ++i) sys6(SYS_MMAP, 0, 4096, 3, 0x22, (u64)-1, 0);
    i64 ts[2];
    for (int i = 0; i < 5; ++i) sys3(SYS_CLOCK_GETTIME, 0, (u64)ts, 0);
    say("forks", proc_value("/proc/stat", "forks"));
    say("syscalls", info(10));
}

PROGRAM_ENTRY

void start_c(void) {
    out("infot: start\n");
    sysinfo_checks();
    siginfo_checks();
    keyboard_checks();
    counter_moves();
    out("infot: done\n");
    quit(0);
}
