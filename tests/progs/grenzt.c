// The privilege boundary of processes and files from ring 3, run as
// /bin/init of its own test disk: root forks children that drop to uid 1000
// and attack. Record locks need the access they guard and are limited per
// process; AF_UNIX sockets left in flight inside themselves are collected
// and every pipe, open-file entry, socket and frame comes back; a user's
// descriptors in flight are capped; /proc's private files, /proc/hwid, the
// kernel log and the file-change ring stay closed to the user; a sealed
// memfd does not grow through a map. A user's crash storm leaves root's
// crash reports whole and keeps the user's newest in a directory of its own.
#include "rt.h"

PROGRAM_ENTRY

enum { SYS_OPEN = 2, SYS_MMAP = 9, SYS_SOCKET = 41, SYS_CONNECT = 42, SYS_ACCEPT = 43, SYS_SENDMSG = 46,
       SYS_RECVMSG = 47, SYS_BIND = 49, SYS_LISTEN = 50, SYS_FCNTL = 72, SYS_FTRUNCATE = 77, SYS_MKDIR = 83,
       SYS_CHMOD = 90, SYS_SETUID = 105, SYS_SETGID = 106, SYS_MEMFD = 319, SYS_CHANGES = 1808, SYS_KLOG = 1860 };
enum { O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_CREAT = 0x40, O_TRUNC = 0x200, O_DIRECTORY = 0x10000 };
enum { F_GETLK = 5, F_SETLK = 6, F_SETLKW = 7, F_ADD_SEALS = 1033, F_SEAL_GROW = 4 };
enum { F_RDLCK = 0, F_WRLCK = 1, F_UNLCK = 2 };
enum { USER = 1000 };
#define PAGE 4096ul

struct flock {
    short type, whence;
    int pad;
    long start, len;
    int pid, pad2;
};

static void say(const char* what, i64 v) {
    out("grenzt: ");
    out(what);
    out("=");
    out_dec(v);
    nl();
}

static void become_user(void) {
    sys3(SYS_SETGID, USER, 0, 0);
    sys3(SYS_SETUID, USER, 0, 0);
}

// A whole small file into b (at most n - 1 bytes, NUL-terminated); the
// length or -errno.
static i64 slurp(const char* path, char* b, u64 n) {
    i64 fd = sys3(SYS_OPEN, (u64)path, O_RDONLY, 0);
    if (fd < 0) return fd;
    i64 got = 0, r;
    while (got < (i64)n - 1 && (r = sys3(SYS_READ, (u64)fd, (u64)(b + got), n - 1 - got)) > 0) got += r;
    sys3(SYS_CLOSE, (u64)fd, 0, 0);
    b[got] = 0;
    return r < 0 ? r : got;
}

static const char* find(const char* hay, const char* needle) {
    for (; *hay; ++hay) {
        u64 i = 0;
        while (needle[i] && hay[i] == needle[i]) ++i;
        if (!needle[i]) return hay;
    }
    return 0;
}

static i64 number_after(const char* text, const char* key) {
    const char* at = find(text, key);
    if (!at) return -1;
    at += slen(key);
    while (*at == ' ') ++at;
    i64 v = 0;
    while (*at >= '0' && *at <= '9') v = v * 10 + (*at++ - '0');
    return v;
}

// ---- Record locks ----------------------------------------------------------

static i64 lock(i64 fd, u64 cmd, short type, long start, struct flock* fl) {
    fl->type = type;
    fl->whence = 0;
    fl->start = start;
    fl->len = 1;
    fl->pid = 0;
    return sys3(SYS_FCNTL, (u64)fd, cmd, (u64)fl);
}

static void locks(void) {
    struct flock fl;
    i64 rw = sys3(SYS_OPEN, (u64)"/tmp/sperre", O_RDWR | O_CREAT | O_TRUNC, 0666);
    i64 ro = sys3(SYS_OPEN, (u64)"/tmp/sperre", O_RDONLY, 0);
    i64 wo = sys3(SYS_OPEN, (u64)"/tmp/sperre", O_WRONLY, 0);
    say("write lock through read-only", lock(ro, F_SETLK, F_WRLCK, 0, &fl));
    say("write lock through read-only, waiting", lock(ro, F_SETLKW, F_WRLCK, 0, &fl));
    say("read lock through write-only", lock(wo, F_SETLK, F_RDLCK, 0, &fl));
    say("read lock through read-only", lock(ro, F_SETLK, F_RDLCK, 0, &fl));
    say("write lock through write-only", lock(wo, F_SETLK, F_WRLCK, 1, &fl));
    lock(rw, F_SETLK, F_UNLCK, 0, &fl);
    fl.len = 0;
    fl.type = F_UNLCK;
    sys3(SYS_FCNTL, (u64)rw, F_SETLK, (u64)&fl);
    int ready[2], go[2];
    sys3(SYS_PIPE, (u64)ready, 0, 0);
    sys3(SYS_PIPE, (u64)go, 0, 0);
    i64 pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) {
        become_user();
        i64 ok = 0, r = 0;
        for (long i = 0; i < 40 && (r = lock(rw, F_SETLK, F_WRLCK, 100 + 10 * i, &fl)) == 0; ++i) ++ok;
        say("child locks taken", ok);
        say("child next lock", r);
        char c = 'x';
        sys3(SYS_WRITE, (u64)ready[1], (u64)&c, 1);
        sys3(SYS_READ, (u64)go[0], (u64)&c, 1);
        quit(0);
    }
    char c = 0;
    sys3(SYS_READ, (u64)ready[0], (u64)&c, 1);
    lock(rw, F_GETLK, F_WRLCK, 100, &fl);
    say("held by the child", fl.type == F_WRLCK && fl.pid == pid);
    sys3(SYS_WRITE, (u64)go[1], (u64)&c, 1);
    say("child exit", wait_code(pid));
    lock(rw, F_GETLK, F_WRLCK, 100, &fl);
    say("after the child ended", fl.type);
    i64 ok = 0;
    for (long i = 0; i < 16 && lock(rw, F_SETLK, F_WRLCK, 100 + 10 * i, &fl) == 0; ++i) ++ok;
    say("its range taken again", ok);
    fl.type = F_UNLCK;
    fl.start = 0;
    fl.len = 0;
    sys3(SYS_FCNTL, (u64)rw, F_SETLK, (u64)&fl);
    for (int i = 0; i < 2; ++i) {
        sys3(SYS_CLOSE, (u64)ready[i], 0, 0);
        sys3(SYS_CLOSE, (u64)go[i], 0, 0);
    }
    sys3(SYS_CLOSE, (u64)rw, 0, 0);
    sys3(SYS_CLOSE, (u64)ro, 0, 0);
    sys3(SYS_CLOSE, (u64)wo, 0, 0);
}

// ---- AF_UNIX sockets in flight -----------------------------------------------

struct sun {
    unsigned short family;
    char path[30];
};

static u64 name_of(struct sun* a, const char* name) {
    a->family = 1;
    u64 i = 0;
    for (; name[i]; ++i) a->path[i] = name[i];
    a->path[i] = 0;
    return 2 + i + 1;
}

// Sends one byte and up to four descriptors over socket s.
static i64 send_fds(i64 s, const int* fds, int n) {
    u64 ctl[4] = {0};
    char byte = 'f';
    u64 iov[2] = {(u64)&byte, 1};
    u64 msg[7] = {0, 0, (u64)iov, 1, (u64)ctl, 16 + 4 * (u64)n, 0};
    ctl[0] = 16 + 4 * (u64)n;
    ctl[1] = 1 | (1ul << 32);  // SOL_SOCKET, SCM_RIGHTS
    int* data = (int*)&ctl[2];
    for (int i = 0; i < n; ++i) data[i] = fds[i];
    return sys3(SYS_SENDMSG, (u64)s, (u64)msg, 0);
}

// A connected pair {connecting end, accepting end} through a listener
// called name: the connecting end is made here and connected by a child,
// which then runs fn on it and exits; both ends stay with the caller. The
// accepting end, or -errno.
static i64 pair_with(const char* name, void (*fn)(i64 c), i64* c_out) {
    struct sun a;
    u64 len = name_of(&a, name);
    i64 l = sys3(SYS_SOCKET, 1, 1, 0), c = sys3(SYS_SOCKET, 1, 1, 0);
    if (l < 0 || c < 0) return l < 0 ? l : c;
    i64 r = sys3(SYS_BIND, (u64)l, (u64)&a, len);
    if (r == 0) r = sys3(SYS_LISTEN, (u64)l, 1, 0);
    if (r < 0) {
        sys3(SYS_CLOSE, (u64)l, 0, 0);
        sys3(SYS_CLOSE, (u64)c, 0, 0);
        return r;
    }
    i64 pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) {
        sys3(SYS_CLOSE, (u64)l, 0, 0);
        if (sys3(SYS_CONNECT, (u64)c, (u64)&a, len) != 0) quit(1);
        fn(c);
        quit(0);
    }
    i64 n = sys3(SYS_ACCEPT, (u64)l, 0, 0);
    sys3(SYS_CLOSE, (u64)l, 0, 0);
    i64 st = wait_code(pid);
    *c_out = c;
    if (n >= 0 && st != 0) {
        sys3(SYS_CLOSE, (u64)n, 0, 0);
        return -1000 - st;
    }
    return n;
}

static void nothing(i64 c) { (void)c; }
// Four descriptors wait in the accepting end's queue, charged to the user.
static void four_in_flight(i64 c) {
    int p[2];
    sys3(SYS_PIPE, (u64)p, 0, 0);
    if (send_fds(c, p, 2) != 1 || send_fds(c, p, 2) != 1) quit(3);
}
static void one_too_many(i64 c) {
    int p[2];
    sys3(SYS_PIPE, (u64)p, 0, 0);
    say("user: 17th in flight", send_fds(c, p, 1));
}

// Each end goes into its own queue (sent over the other end) with both
// ends of a pipe: two sockets only the queues hold once the descriptors
// are closed, 6 descriptors in flight and 2 pipes in them.
static i64 self_cycle(const char* name, int close_them) {
    i64 c = -1, n = pair_with(name, nothing, &c);
    if (n < 0) return n;
    int p[2], q[2];
    sys3(SYS_PIPE, (u64)p, 0, 0);
    sys3(SYS_PIPE, (u64)q, 0, 0);
    int into_c[4] = {(int)c, p[0], p[1], q[0]}, into_n[2] = {(int)n, q[1]};
    i64 r1 = send_fds(n, into_c, 4), r2 = send_fds(c, into_n, 2);
    int all[6] = {p[0], p[1], q[0], q[1], (int)c, (int)n};
    for (int i = 0; i < 6; ++i)
        if (i < 4 || close_them) sys3(SYS_CLOSE, (u64)all[i], 0, 0);
    return r1 == 1 && r2 == 1 ? 0 : -1;
}

struct held {
    i64 files, pipes, socks, frames;
};

static void held_now(struct held* h) {
    static char b[2048];
    slurp("/proc/held", b, sizeof b);
    h->files = number_after(b, "files");
    h->pipes = number_after(b, "pipes");
    h->socks = number_after(b, "unix");
    slurp("/proc/meminfo", b, sizeof b);
    h->frames = number_after(b, "FramesFree:");
}

static void sockets(void) {
    // A first round warms up whatever the kernel makes once.
    i64 pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) {
        become_user();
        i64 c = -1, n = pair_with("warm", nothing, &c);
        quit(n >= 0 ? 0 : 1);
    }
    say("warm-up", wait_code(pid));
    struct held before, after;
    held_now(&before);
    pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) {
        become_user();
        // Two rings of a pair each, collected as the last descriptor closes.
        say("user: first ring", self_cycle("ring1", 1));
        say("user: second ring", self_cycle("ring2", 1));
        // Sixteen descriptors in flight in four queues; the 17th is refused.
        i64 held = 0, ends[4], starts[4];
        const char* names[4] = {"cap0", "cap1", "cap2", "cap3"};
        for (int i = 0; i < 4; ++i) held += (ends[i] = pair_with(names[i], four_in_flight, &starts[i])) >= 0;
        say("user: pairs holding four", held);
        i64 c = -1, last = pair_with("cap4", one_too_many, &c);
        sys3(SYS_CLOSE, (u64)last, 0, 0);
        sys3(SYS_CLOSE, (u64)c, 0, 0);
        for (int i = 0; i < 4; ++i) {
            sys3(SYS_CLOSE, (u64)ends[i], 0, 0);
            sys3(SYS_CLOSE, (u64)starts[i], 0, 0);
        }
        // The last ring is still held when the process ends.
        say("user: third ring", self_cycle("ring3", 0));
        quit(0);
    }
    say("user exit", wait_code(pid));
    held_now(&after);
    say("counts read", before.files > 0 && before.pipes >= 0 && before.socks >= 0 && before.frames > 0);
    say("open-file entries kept", after.files - before.files);
    say("pipes kept", after.pipes - before.pipes);
    say("sockets kept", after.socks - before.socks);
    say("frames kept", before.frames - after.frames);
}

// ---- /proc, the kernel log, the change ring ------------------------------------

static i64 opened(const char* path, u64 flags) {
    i64 fd = sys3(SYS_OPEN, (u64)path, flags, 0);
    if (fd >= 0) sys3(SYS_CLOSE, (u64)fd, 0, 0);
    return fd >= 0 ? 0 : fd;
}

static void user_views(void) {
    static char b[4096];
    say("user: /proc/1/maps", opened("/proc/1/maps", O_RDONLY));
    say("user: /proc/1/cmdline", opened("/proc/1/cmdline", O_RDONLY));
    say("user: /proc/1/fd", opened("/proc/1/fd", O_RDONLY | O_DIRECTORY));
    say("user: /proc/1/fd/0", opened("/proc/1/fd/0", O_RDONLY));
    say("user: /proc/hwid", opened("/proc/hwid", O_RDONLY));
    say("user: /proc/klog", opened("/proc/klog", O_RDONLY));
    say("user: /dev/klog", opened("/dev/klog", O_RDONLY));
    i64 n = slurp("/proc/1/status", b, sizeof b);
    say("user: /proc/1/status read", n > 0);
    say("user: /proc/1/status shows the directory", find(b, "Cwd:") != 0);
    say("user: own maps", slurp("/proc/self/maps", b, sizeof b) > 0);
    say("user: own fd", opened("/proc/self/fd", O_RDONLY | O_DIRECTORY));
    // The kernel log: not to be read; written only as single rate-limited
    // lines of information.
    say("user: klog line", sys6(SYS_KLOG, 10, 1, (u64)b, 200, 0, 0));
    const char forged[] = "vom Nutzer\nE kernel: Alarm";
    say("user: klog write", sys6(SYS_KLOG, 22, 3, (u64)forged, sizeof forged - 1, 0, 0));
    i64 ok = 0, refused = 0;
    for (int i = 0; i < 30; ++i) {
        i64 r = sys6(SYS_KLOG, 22, 1, (u64)"flut", 4, 0, 0);
        if (r == 4) ++ok;
        else if (r == -11) ++refused;
    }
    say("user: flood refused", refused > 0 && ok <= 20 && ok + refused == 30);
    // The change ring keeps the records of directories the user may not
    // search, but hands them to the user blank.
    i64 got = 0, seen = 0;
    for (i64 from = 0, m; (m = sys3(SYS_CHANGES, (u64)from, (u64)b, 64)) > 0; from += m) {
        got += m;
        for (i64 i = 0; i < m; ++i)
            if (seq(b + 64 * i + 32, "verborgen")) seen = 1;
    }
    say("user: change records", got > 0);
    say("user: change records name it", seen);
}

static void views(void) {
    static char b[4096];
    sys3(SYS_MKDIR, (u64)"/tmp/geheim", 0700, 0);
    sys3(SYS_CHMOD, (u64)"/tmp/geheim", 0700, 0);
    i64 fd = sys3(SYS_OPEN, (u64)"/tmp/geheim/verborgen", O_WRONLY | O_CREAT, 0600);
    if (fd >= 0) sys3(SYS_CLOSE, (u64)fd, 0, 0);
    // Root sees the name in the ring.
    i64 got = 0, seen = 0;
    for (i64 from = 0, n; (n = sys3(SYS_CHANGES, (u64)from, (u64)b, 64)) > 0; from += n) {
        got += n;
        for (i64 i = 0; i < n; ++i)
            if (seq(b + 64 * i + 32, "verborgen")) seen = 1;
    }
    say("root: change records name it", got > 0 && seen);
    i64 pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) {
        become_user();
        user_views();
        quit(0);
    }
    say("user exit", wait_code(pid));
    say("root: /proc/1/maps", opened("/proc/1/maps", O_RDONLY));
    say("root: /proc/hwid", opened("/proc/hwid", O_RDONLY));
    // The user's line: information, one line.
    u64 last = (u64)sys6(SYS_KLOG, 0, 0, 0, 0, 0, 0);
    for (u64 s = last; s > 0 && s + 40 > last; --s) {
        i64 n = sys6(SYS_KLOG, 10, s, (u64)b, sizeof b - 1, 0, 0);
        if (n <= 0) continue;
        b[n] = 0;
        const char* at = find(b, "prog: vom Nutzer");
        if (!at) continue;
        say("root: user line at information level", find(b, " I prog: vom Nutzer\\nE kernel: Alarm") != 0);
        say("root: user line is one line", find(b, "\n") == 0 || find(b, "\n")[1] == 0);
        break;
    }
}

// ---- memfd -------------------------------------------------------------------

static void memfd(void) {
    i64 fd = sys3(SYS_MEMFD, (u64)"siegel", 0, 0);
    say("memfd", fd >= 0);
    say("memfd size", sys3(SYS_FTRUNCATE, (u64)fd, 100, 0));
    say("memfd seal", sys3(SYS_FCNTL, (u64)fd, F_ADD_SEALS, F_SEAL_GROW));
    say("memfd map past the end", sys6(SYS_MMAP, 0, 3 * PAGE, 3, 1, (u64)fd, 0));
    say("memfd grow", sys3(SYS_FTRUNCATE, (u64)fd, 3 * PAGE, 0));
    i64 at = sys6(SYS_MMAP, 0, PAGE, 3, 1, (u64)fd, 0);
    say("memfd map of its page", at > 0);
    if (at > 0) {
        ((volatile char*)at)[99] = 'x';
        say("memfd byte", ((volatile char*)at)[99] == 'x');
    }
    sys3(SYS_CLOSE, (u64)fd, 0, 0);
}

// ---- Crash reports: a user's storm beside root's ---------------------------------

enum { STORM = 12, KEPT = 8, SEGV_CODE = 128 + 11 };
static int storm_go[2], storm_on[2], storm_pids[2];

// A child that writes to an unmapped page; its pid once it has ended.
static i64 crash_child(i64* code) {
    i64 pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) {
        *(volatile u64*)8 = 1;
        quit(0);
    }
    *code = wait_code(pid);
    return pid;
}

// The user crashes half its storm, lets root crash a child, crashes the
// rest and hands root the pids.
static void storm(void) {
    i64 pids[STORM], crashed = 0, code = 0;
    char c = 0;
    for (int i = 0; i < STORM; ++i) {
        if (i == STORM / 2) {
            sys3(SYS_WRITE, (u64)storm_go[1], (u64)&c, 1);
            sys3(SYS_READ, (u64)storm_on[0], (u64)&c, 1);
        }
        pids[i] = crash_child(&code);
        crashed += code == SEGV_CODE;
    }
    say("user storm crashed", crashed);
    sys3(SYS_WRITE, (u64)storm_pids[1], (u64)pids, sizeof pids);
}

static int has(const i64* set, int n, i64 v) {
    for (int i = 0; i < n; ++i)
        if (set[i] == v) return 1;
    return 0;
}

// The pids of the reports in dir that are regular files: how many, and how
// many of them are in set.
static i64 report_pids(const char* dir, const i64* set, int n, i64* in_set) {
    static char names[4096], path[128], text[1024];
    i64 fd = sys3(SYS_OPEN, (u64)dir, O_RDONLY | O_DIRECTORY, 0), count = 0;
    *in_set = 0;
    if (fd < 0) return fd;
    for (i64 got; (got = sys3(217, (u64)fd, (u64)names, sizeof names)) > 0;) {  // getdents64
        for (i64 at = 0; at < got; at += *(unsigned short*)(names + at + 16)) {
            const char* name = names + at + 19;
            if (names[at + 18] != 8 || name[0] < '0' || name[0] > '9') continue;  // DT_REG reports only
            u64 k = 0;
            for (const char* t = dir; *t; ++t) path[k++] = *t;
            path[k++] = '/';
            for (const char* t = name; *t && k < sizeof path - 1; ++t) path[k++] = *t;
            path[k] = 0;
            if (slurp(path, text, sizeof text) <= 0) continue;
            ++count;
            *in_set += has(set, n, number_after(text, "pid:"));
        }
    }
    sys3(SYS_CLOSE, (u64)fd, 0, 0);
    return count;
}

static void crashes(void) {
    sys3(SYS_PIPE, (u64)storm_go, 0, 0);
    sys3(SYS_PIPE, (u64)storm_on, 0, 0);
    sys3(SYS_PIPE, (u64)storm_pids, 0, 0);
    i64 root_pids[2], storm_of[STORM], code = 0, in_set = 0;
    root_pids[0] = crash_child(&code);
    i64 user = fork_as(USER, storm);
    char c = 0;
    sys3(SYS_READ, (u64)storm_go[0], (u64)&c, 1);
    root_pids[1] = crash_child(&code);
    sys3(SYS_WRITE, (u64)storm_on[1], (u64)&c, 1);
    sys3(SYS_READ, (u64)storm_pids[0], (u64)storm_of, sizeof storm_of);
    say("user exit", wait_code(user));
    // Root's reports are whole where they were written; the user's own
    // directory holds its newest reports and nothing of the storm is beside
    // root's.
    i64 in_root = report_pids("/var/crash", root_pids, 2, &in_set);
    say("root reports whole", in_set);
    report_pids("/var/crash", storm_of, STORM, &in_set);
    say("storm reports beside root's", in_set);
    say("user reports kept", report_pids("/var/crash/u1000", storm_of + STORM - KEPT, KEPT, &in_set));
    say("user reports newest", in_set);
    say("root reports", in_root);
}

void start_c(void) {
    out("grenzt: start\n");
    locks();
    sockets();
    views();
    memfd();
    crashes();
    out("grenzt: done\n");
    quit(0);
}
