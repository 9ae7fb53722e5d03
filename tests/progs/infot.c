// The information calls from ring 3, run as /bin/init: system information
// (1002) with every selector, a task slot's status (1003) and the plain kill
// (1004), the terminal figures (1101), signal information (1102), the Super
// chord (1314), the keyboard layout (1703), the battery's texts (1752) and
// the frame-codec counters (1970). Each figure is checked against what the
// program itself just did (a file made, a child forked, killed or faulted,
// signals sent, the window size set), against /proc, the terminal requests
// and, by the boot test, against the kernel's own lines, the test firmware's
// battery and the host's clock.
#include "rt.h"

enum { SYS_OPEN = 2, SYS_MMAP = 9, SYS_RT_SIGACTION = 13, SYS_RT_SIGPROCMASK = 14, SYS_IOCTL = 16,
       SYS_NANOSLEEP = 35, SYS_KILL = 62, SYS_UNLINK = 87, SYS_SETUID = 105, SYS_GETPPID = 110,
       SYS_CLOCK_GETTIME = 228, SYS_SYSINFO = 1002, SYS_PSTAT = 1003, SYS_KILL_PID = 1004, SYS_TTY_INFO = 1101,
       SYS_SIGINFO = 1102, SYS_HOTKEY = 1314, SYS_KBD = 1703, SYS_PWRSTR = 1752, SYS_CODEC = 1970 };
enum { TCGETS = 0x5401, TCSETS = 0x5402, TIOCGPGRP = 0x540F, TIOCGWINSZ = 0x5413, TIOCSWINSZ = 0x5414, ECHO = 8 };
enum { SLOTS = 32, ZOMBIE = 5, KIND_PROCESS = 3 };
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

static i64 pstat(u64 slot, u64 field) { return sys3(SYS_PSTAT, slot, field, 0); }

// The task slot holding pid, SLOTS when none does.
static u64 slot_of(i64 pid) {
    for (u64 s = 0; s < SLOTS; ++s)
        if (pstat(s, 1) == pid) return s;
    return SLOTS;
}

static void pstat_checks(void) {
    i64 me = sys3(SYS_GETPID, 0, 0, 0);
    u64 mine = slot_of(me);
    say("pstat own slot", mine < SLOTS);
    say("pstat own state", pstat(mine, 0));
    say("pstat parent is getppid", pstat(mine, 2) == sys3(SYS_GETPPID, 0, 0, 0));
    say("pstat own kind", pstat(mine, 3));
    say("pstat own pages", pstat(mine, 9) > 0);
    say("pstat field 12", pstat(mine, 12));
    say("pstat slot 32", pstat(32, 1));
    // init holds pid 1; slot 0 is the boot task, a kernel task the plain
    // kill refuses.
    say("pstat own pid", pstat(mine, 1));
    say("pstat boot task kind", pstat(0, 3));
    say("kill_pid kernel task", sys3(SYS_KILL_PID, (u64)pstat(0, 1), 9, 0));
    say("kill_pid no such pid", sys3(SYS_KILL_PID, 999999, 9, 0));
    // A child ended by the plain kill carries the code it was given.
    i64 kid = sys3(SYS_FORK, 0, 0, 0);
    if (kid == 0) {
        for (;;) nap(10);
    }
    u64 ks = slot_of(kid);
    say("pstat child parent", pstat(ks, 2) == me);
    say("kill_pid child", sys3(SYS_KILL_PID, (u64)kid, 42, 0));
    for (int i = 0; i < 500 && pstat(ks, 0) != ZOMBIE; ++i) nap(10);
    say("pstat killed state", pstat(ks, 0));
    say("pstat killed code", pstat(ks, 6));
    say("kill_pid zombie", sys3(SYS_KILL_PID, (u64)kid, 43, 0));
    say("killed child exit", wait_code(kid));
    say("pstat reaped pid", pstat(ks, 1) == kid);
    // A fault is counted on the task that took it.
    kid = sys3(SYS_FORK, 0, 0, 0);
    if (kid == 0) {
        *(volatile u64*)0x10 = 1;
        quit(1);
    }
    ks = slot_of(kid);
    for (int i = 0; i < 500 && pstat(ks, 0) != ZOMBIE; ++i) nap(10);
    say("pstat faulted faults", pstat(ks, 7));
    say("faulted child exit", wait_code(kid));
    // Another user may not end root's process.
    kid = sys3(SYS_FORK, 0, 0, 0);
    if (kid == 0) {
        sys3(SYS_SETUID, 1000, 0, 0);
        quit((u64)-sys3(SYS_KILL_PID, (u64)me, 9, 0));
    }
    say("kill_pid as user", -wait_code(kid));
}

static void tty_checks(void) {
    // The console terminal: the figures agree with the terminal requests.
    struct {
        unsigned iflag, oflag, cflag, lflag;
        unsigned char line, cc[19];
    } tio;
    sys3(SYS_IOCTL, 0, TCGETS, (u64)&tio);
    int pgrp = -1;
    sys3(SYS_IOCTL, 0, TIOCGPGRP, (u64)&pgrp);
    unsigned short ws[4] = {0, 0, 0, 0}, set[4] = {33, 111, 0, 0};
    sys3(SYS_IOCTL, 0, TIOCGWINSZ, (u64)ws);
    say("tty count", sys3(SYS_TTY_INFO, 0, 0, 0) >= 1);
    say("tty lflag", sys3(SYS_TTY_INFO, 1, 0, 0) == tio.lflag);
    say("tty pgrp", sys3(SYS_TTY_INFO, 2, 0, 0) == pgrp);
    say("tty rows", sys3(SYS_TTY_INFO, 3, 0, 0) == ws[0]);
    say("tty cols", sys3(SYS_TTY_INFO, 4, 0, 0) == ws[1]);
    sys3(SYS_IOCTL, 0, TIOCSWINSZ, (u64)set);
    say("tty rows set", sys3(SYS_TTY_INFO, 3, 0, 0));
    say("tty cols set", sys3(SYS_TTY_INFO, 4, 0, 0));
    sys3(SYS_IOCTL, 0, TIOCSWINSZ, (u64)ws);
    unsigned lflag = tio.lflag;
    tio.lflag = lflag ^ ECHO;
    sys3(SYS_IOCTL, 0, TCSETS, (u64)&tio);
    say("tty echo flipped", sys3(SYS_TTY_INFO, 1, 0, 0) ^ lflag);
    tio.lflag = lflag;
    sys3(SYS_IOCTL, 0, TCSETS, (u64)&tio);
    say("tty waiting", sys3(SYS_TTY_INFO, 5, 0, 0));
    say("tty signals", sys3(SYS_TTY_INFO, 6, 0, 0));
    say("tty 7", sys3(SYS_TTY_INFO, 7, 0, 0));
}

// The battery's texts as the firmware's _BIF holds them, the model cut to 63 bytes.
static void power_text_checks(void) {
    char t[80];
    for (u64 which = 0; which < 4; ++which) {
        for (int i = 0; i < 80; ++i) t[i] = '#';
        i64 n = sys3(SYS_PWRSTR, which, (u64)t, sizeof t);
        out("infot: battery text ");
        out_dec((i64)which);
        out("=");
        out_dec(n);
        out(" ");
        out(n >= 0 && t[n] == 0 ? t : "(unended)");
        nl();
    }
    say("battery text short room", sys3(SYS_PWRSTR, 2, (u64)t, 4));
    say("battery text 4", sys3(SYS_PWRSTR, 4, (u64)t, sizeof t));
    say("battery text bad buffer", sys3(SYS_PWRSTR, 3, 0x1000, 64));
}

static i64 codec(u64 op, u64 x, u64 y, u64 z) { return sys6(SYS_CODEC, op, x, y, z, 0, 0); }

static void codec_checks(void) {
    say("codec reset", codec(4, 0, 0, 0));
    for (int i = 0; i < 3; ++i) codec(0, 0, 0, 0);
    codec(1, 7, 0, 0);
    codec(2, 1280, 720, 66);
    out("infot: codec");
    for (u64 x = 0; x < 7; ++x) {
        out(" ");
        out_dec(codec(3, x, 0, 0));
    }
    nl();
    say("codec item 7", codec(3, 7, 0, 0));
    say("codec op 5", codec(5, 0, 0, 0));
    codec(4, 0, 0, 0);
    say("codec frames after reset", codec(3, 0, 0, 0));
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
    pstat_checks();
    tty_checks();
    power_text_checks();
    codec_checks();
    siginfo_checks();
    keyboard_checks();
    counter_moves();
    out("infot: done\n");
    quit(0);
}
