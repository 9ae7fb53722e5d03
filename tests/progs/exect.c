// What an image leaves behind at execve, run as /bin/init of its own test
// disk. Root makes /tmp/geheim (readable by root only) and /bin/suidt, a
// set-uid root copy of this program; uid 1000 submits asynchronous
// requests aimed at the set-uid image (a read into the buffer where it keeps
// the secret, a write of that buffer into a pipe, an open of the secret
// file) and execs it. Then: descriptors marked close-on-exec in every way
// there is, 200 execs that each map a bus segment, an asynchronous open
// through a link to "/" inside a container, and the kernel's tables as they
// were before. The same program serves as the exec'd images (argv[1]).
#include "rt.h"

PROGRAM_ENTRY

enum { SYS_OPEN = 2, SYS_POLL = 7, SYS_MMAP = 9, SYS_NANOSLEEP = 35, SYS_SOCKET = 41, SYS_CONNECT = 42,
       SYS_ACCEPT = 43, SYS_SENDMSG = 46, SYS_RECVMSG = 47, SYS_BIND = 49, SYS_LISTEN = 50, SYS_FCNTL = 72,
       SYS_MKDIR = 83, SYS_SYMLINK = 88, SYS_CHMOD = 90, SYS_SETUID = 105, SYS_GETUID = 102, SYS_GETEUID = 107,
       SYS_SYSINFO = 1002, SYS_CTRSET = 1331, SYS_CTRNEW = 1332, SYS_CTRENTER = 1333, SYS_BUS = 1960,
       SYS_AIO_SUBMIT = 1981, SYS_AIO_WAIT = 1982, SYS_AIO_INFO = 1985, SYS_PASS = 2209 };
enum { O_RDONLY = 0, O_WRONLY = 1, O_CREAT = 0x40, O_TRUNC = 0x200, O_CLOEXEC = 0x80000 };
enum { F_DUPFD = 0, F_GETFD = 1, F_SETFD = 2, F_DUPFD_CLOEXEC = 1030, FD_CLOEXEC = 1 };
enum { AIO_READ = 1, AIO_WRITE = 2, AIO_OPEN = 3 };
enum { SOCK_STREAM = 1, SOCK_CLOEXEC = 0x80000, MSG_CMSG_CLOEXEC = 0x40000000 };
enum { OP_ROOT = 5 };
#define EXECS 200
#define USER 1000

// The set-uid image keeps its secret here: the same address in every image
// of this program, which is what the attacker's requests aim at.
static char secret_buf[64];

static void say(const char* what, i64 v) {
    out("exect: ");
    out(what);
    out("=");
    out_dec(v);
    nl();
}
// Ends a line begun with "exect: ...": name=text.
static void name_value(const char* what, const char* text) {
    out(what);
    out("=");
    out(text);
    nl();
}
static void say_text(const char* what, const char* text) {
    out("exect: ");
    out(what);
    out("=");
    out(text);
    nl();
}

static i64 open3(const char* p, u64 flags) { return sys3(SYS_OPEN, (u64)p, flags, 0644); }
static void close1(i64 fd) { sys3(SYS_CLOSE, (u64)fd, 0, 0); }
static i64 getfd(i64 fd) { return sys3(SYS_FCNTL, (u64)fd, F_GETFD, 0); }
static void sleep_ms(u64 ms) {
    u64 ts[2] = {ms / 1000, ms % 1000 * 1000000};
    sys3(SYS_NANOSLEEP, (u64)ts, 0, 0);
}
static void put_file(const char* path, const char* text, u64 mode) {
    i64 fd = sys3(SYS_OPEN, (u64)path, O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd >= 0) {
        sys3(SYS_WRITE, (u64)fd, (u64)text, slen(text));
        close1(fd);
    }
}
// The first line of what fd yields, into b (at most n - 1 bytes).
static const char* line_of(i64 fd, char* b, u64 n) {
    i64 k = fd < 0 ? fd : sys3(SYS_READ, (u64)fd, (u64)b, n - 1);
    if (k < 0) return "(unlesbar)";
    b[k] = 0;
    for (i64 i = 0; i < k; ++i)
        if (b[i] == '\n') b[i] = 0;
    return b;
}
static void copy_file(const char* from, const char* to, u64 mode) {
    char b[512];
    i64 in = open3(from, O_RDONLY);
    i64 o = sys3(SYS_OPEN, (u64)to, O_WRONLY | O_CREAT | O_TRUNC, mode);
    i64 n;
    while (in >= 0 && o >= 0 && (n = sys3(SYS_READ, (u64)in, (u64)b, sizeof b)) > 0)
        sys3(SYS_WRITE, (u64)o, (u64)b, (u64)n);
    close1(in);
    close1(o);
}
static u64 num(const char* s) {
    u64 v = 0;
    while (*s >= '0' && *s <= '9') v = v * 10 + (u64)(*s++ - '0');
    return v;
}
static i64 readable_now(i64 fd) {
    struct {
        int fd;
        short events, revents;
    } p = {(int)fd, 1, 0};
    return sys3(SYS_POLL, (u64)&p, 1, 0);
}

// ---- the kernel's tables before and after ----

static i64 info(u64 sel) { return sys3(SYS_AIO_INFO, sel, 0, 0); }
struct Tables {
    i64 requests, pins, objects, frames;
};
static struct Tables tables(void) {
    struct Tables t = {info(0), info(8), info(7), sys3(SYS_SYSINFO, 2, 0, 0)};
    return t;
}

// ---- 1: requests submitted before the exec of a set-uid program ----

// The set-uid image: keeps the secret in secret_buf, tells the parent,
// waits while the old image's requests would have had every chance to run,
// then shows what it still has.
static void target(i64 ready_w, i64 go_r) {
    say("target euid", sys3(SYS_GETEUID, 0, 0, 0));
    say("target uid", sys3(SYS_GETUID, 0, 0, 0));
    i64 fd = open3("/tmp/geheim", O_RDONLY);
    line_of(fd, secret_buf, sizeof secret_buf);
    close1(fd);
    sys3(SYS_WRITE, (u64)ready_w, (u64)"r", 1);
    char x;
    sys3(SYS_READ, (u64)go_r, (u64)&x, 1);
    say_text("target secret", secret_buf);
    u64 rec[16 * 4];
    say("target completions", sys6(SYS_AIO_WAIT, (u64)rec, 16, 0, 1, 0, 0));
    i64 open_fds = 0;
    for (i64 i = 0; i < 16; ++i) open_fds += getfd(i) >= 0;
    say("target descriptors", open_fds);
    quit(0);
}

static void case_setuid(void) {
    int d[2], leak[2], ready[2], go[2];
    sys3(SYS_PIPE, (u64)d, 0, 0);
    sys3(SYS_PIPE, (u64)leak, 0, 0);
    sys3(SYS_PIPE, (u64)ready, 0, 0);
    sys3(SYS_PIPE, (u64)go, 0, 0);
    // The workers take nothing until the set-uid image runs.
    say("hold", sys3(SYS_AIO_INFO, 20, 1, 0));
    i64 pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) {
        sys3(SYS_SETUID, USER, 0, 0);
        sys3(SYS_WRITE, (u64)d[1], (u64)"EINGESCHLEUST!\n", 15);
        close1(d[1]);
        close1(leak[0]);
        close1(ready[0]);
        close1(go[1]);
        i64 r1 = sys6(SYS_AIO_SUBMIT, AIO_READ, (u64)d[0], (u64)secret_buf, 15, 1, 0);
        i64 r2 = sys6(SYS_AIO_SUBMIT, AIO_WRITE, (u64)leak[1], (u64)secret_buf, 32, 2, 0);
        i64 r3 = sys6(SYS_AIO_SUBMIT, AIO_OPEN, 0, (u64)"/tmp/geheim", O_RDONLY, 3, 0);
        say("attacker submitted", (r1 > 0) + (r2 > 0) + (r3 > 0));
        char a[24], b[24];
        const char* argv[] = {"/bin/suidt", "target", fmt_dec(ready[1], a), fmt_dec(go[0], b), 0};
        const char* envp[] = {0};
        i64 e = sys3(SYS_EXECVE, (u64)"/bin/suidt", (u64)argv, (u64)envp);
        say("attacker execve", e);
        quit(1);
    }
    close1(d[0]);
    close1(leak[1]);
    close1(ready[1]);
    close1(go[0]);
    char x;
    sys3(SYS_READ, (u64)ready[0], (u64)&x, 1);
    // Another uid-1000 process may not hand the set-uid image descriptors.
    i64 b = sys3(SYS_FORK, 0, 0, 0);
    if (b == 0) {
        sys3(SYS_SETUID, USER, 0, 0);
        say("pass to the set-uid process", sys6(SYS_PASS, (u64)pid, 1, 0x1FFF, 12, 0, 0));
        say("pass to its own process", sys6(SYS_PASS, (u64)sys3(SYS_GETPID, 0, 0, 0), 1, 0x1FFF, 12, 0, 0));
        quit(0);
    }
    wait_code(b);
    say("let go", sys3(SYS_AIO_INFO, 20, 0, 0));
    sleep_ms(300);
    char got[40];
    i64 n = readable_now(leak[0]) > 0 ? sys3(SYS_READ, (u64)leak[0], (u64)got, sizeof got) : 0;
    say("bytes leaked", n);
    sys3(SYS_WRITE, (u64)go[1], (u64)"g", 1);
    say("target exit", wait_code(pid));
    close1(d[1]);
    close1(leak[0]);
    close1(ready[0]);
    close1(go[1]);
}

// ---- 2: close-on-exec ----

struct sa {
    unsigned short family;
    char name[30];
};
struct iov {
    u64 base, len;
};
struct msg {
    u64 name, namelen;
    struct iov* iov;
    u64 iovlen;
    void* ctl;
    u64 ctllen;
    u64 flags;
};

static i64 send_fd(i64 s, i64 fd) {
    struct iov v = {(u64)"x", 1};
    u64 ctl[3] = {20, 0, 0};
    ((unsigned*)ctl)[2] = 1;
    ((unsigned*)ctl)[3] = 1;
    ((unsigned*)ctl)[4] = (unsigned)fd;
    struct msg m = {0, 0, &v, 1, ctl, sizeof ctl, 0};
    return sys3(SYS_SENDMSG, (u64)s, (u64)&m, 0);
}
static i64 recv_fd(i64 s, u64 flags) {
    char b[4];
    struct iov v = {(u64)b, sizeof b};
    u64 ctl[3] = {0, 0, 0};
    struct msg m = {0, 0, &v, 1, ctl, sizeof ctl, 0};
    i64 n = sys3(SYS_RECVMSG, (u64)s, (u64)&m, flags);
    return n < 0 ? n : m.ctllen >= 20 ? (i64)((unsigned*)ctl)[4] : -1;
}

// The descriptors the exec'd image looks at, in this order, as one
// argument "fd,fd,...".
static const char* const FD_NAMES[] = {"O_CLOEXEC", "F_SETFD", "F_DUPFD_CLOEXEC", "SOCK_CLOEXEC",
                                       "MSG_CMSG_CLOEXEC", "plain", "received"};
#define FD_CASES 7

static void after_exec(const char* list) {
    for (int i = 0; i < FD_CASES && *list; ++i) {
        i64 fd = (i64)num(list);
        while (*list && *list != ',') ++list;
        if (*list == ',') ++list;
        out("exect: after exec ");
        name_value(FD_NAMES[i], getfd(fd) == 0 ? "0" : getfd(fd) == -9 ? "-9" : "?");
    }
    quit(0);
}

static void case_cloexec(void) {
    i64 fds[FD_CASES];
    fds[0] = open3("/tmp/geheim", O_RDONLY | O_CLOEXEC);
    fds[1] = open3("/tmp/geheim", O_RDONLY);
    sys3(SYS_FCNTL, (u64)fds[1], F_SETFD, FD_CLOEXEC);
    i64 plain = open3("/tmp/offen", O_RDONLY);
    fds[2] = sys3(SYS_FCNTL, (u64)plain, F_DUPFD_CLOEXEC, 0);
    fds[3] = sys3(SYS_SOCKET, 1, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sa addr = {1, "exect.sock"};
    i64 l = sys3(SYS_SOCKET, 1, SOCK_STREAM, 0);
    sys3(SYS_BIND, (u64)l, (u64)&addr, 2 + slen(addr.name) + 1);
    sys3(SYS_LISTEN, (u64)l, 1, 0);
    i64 passed = open3("/tmp/offen", O_RDONLY);
    // A connect returns once the other side accepted: a process of its own
    // connects and hands the descriptor over twice, each after the last
    // one arrived, while this one accepts and receives.
    i64 sender = sys3(SYS_FORK, 0, 0, 0);
    if (sender == 0) {
        i64 c = sys3(SYS_SOCKET, 1, SOCK_STREAM, 0);
        if (sys3(SYS_CONNECT, (u64)c, (u64)&addr, 2 + slen(addr.name) + 1) != 0) quit(1);
        char x;
        send_fd(c, passed);
        sys3(SYS_READ, (u64)c, (u64)&x, 1);
        send_fd(c, passed);
        sys3(SYS_READ, (u64)c, (u64)&x, 1);
        quit(0);
    }
    i64 a = sys3(SYS_ACCEPT, (u64)l, 0, 0);
    fds[4] = recv_fd(a, MSG_CMSG_CLOEXEC);
    sys3(SYS_WRITE, (u64)a, (u64)"g", 1);
    fds[6] = recv_fd(a, 0);
    sys3(SYS_WRITE, (u64)a, (u64)"g", 1);
    wait_code(sender);
    fds[5] = plain;
    for (int i = 0; i < FD_CASES; ++i) {
        out("exect: F_GETFD ");
        name_value(FD_NAMES[i], getfd(fds[i]) == 1 ? "1" : getfd(fds[i]) == 0 ? "0" : "?");
    }
    i64 pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) {
        sys3(SYS_SETUID, USER, 0, 0);
        char list[FD_CASES * 24];
        u64 k = 0;
        for (int i = 0; i < FD_CASES; ++i) {
            char d[24];
            for (const char* v = fmt_dec(fds[i], d); *v; ++v) list[k++] = *v;
            list[k++] = ',';
        }
        list[k - 1] = 0;
        const char* argv[] = {"/bin/init", "fds", list, 0};
        const char* envp[] = {0};
        say("fds execve", sys3(SYS_EXECVE, (u64)"/bin/init", (u64)argv, (u64)envp));
        quit(1);
    }
    say("fds child exit", wait_code(pid));
    for (int i = 0; i < FD_CASES; ++i) close1(fds[i]);
    close1(l);
    close1(a);
    close1(passed);
}

// ---- 3: bus mappings of images that are gone ----

static void bus_chain(const u64* ap) {
    i64 seg = (i64)num(argv_of(ap, 2));
    u64 left = num(argv_of(ap, 3));
    i64 r = sys6(SYS_BUS, 8, (u64)seg, 0, 0, 0, 0);
    if (r < 0) {
        out("exect: bus map failed after ");
        out_dec(EXECS - (i64)left);
        say(" execs", r);
        quit(1);
    }
    if (left == 0) {
        say("bus maps through the execs", EXECS);
        quit(0);
    }
    char a[24], b[24];
    const char* argv[] = {"/bin/init", "bus", fmt_dec(seg, a), fmt_dec((i64)left - 1, b), 0};
    const char* envp[] = {0};
    say("bus execve", sys3(SYS_EXECVE, (u64)"/bin/init", (u64)argv, (u64)envp));
    quit(1);
}

static void case_bus(void) {
    i64 seg = sys6(SYS_BUS, 7, 1, 0, 0, 0, 0);
    say("bus segment", seg);
    i64 pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) {
        char a[24], b[24];
        const char* argv[] = {"/bin/init", "bus", fmt_dec(seg, a), fmt_dec(EXECS, b), 0};
        const char* envp[] = {0};
        sys3(SYS_EXECVE, (u64)"/bin/init", (u64)argv, (u64)envp);
        quit(1);
    }
    say("bus child exit", wait_code(pid));
    say("bus drop", sys6(SYS_BUS, 9, (u64)seg, 0, 0, 0, 0));
}

// ---- 4: an asynchronous open inside a container ----

static void case_container(void) {
    char b[32];
    sys3(SYS_MKDIR, (u64)"/kiste", 0755, 0);
    sys3(SYS_MKDIR, (u64)"/kiste/tmp", 0777, 0);
    sys3(SYS_CHMOD, (u64)"/kiste/tmp", 0777, 0);
    put_file("/kiste/geheim", "innen\n", 0644);
    put_file("/geheim", "aussen\n", 0644);
    i64 c = sys3(SYS_CTRNEW, (u64)"exect", 0, 0);
    say("container root", sys3(SYS_CTRSET, (u64)c, OP_ROOT, (u64)"/kiste"));
    i64 pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) {
        sys3(SYS_CTRENTER, (u64)c, 0, 0);
        sys3(SYS_SETUID, USER, 0, 0);
        say("member symlink", sys3(SYS_SYMLINK, (u64)"/", (u64)"/tmp/esc", 0));
        i64 fd = open3("/tmp/esc/geheim", O_RDONLY);
        say_text("member open", line_of(fd, b, sizeof b));
        close1(fd);
        i64 id = sys6(SYS_AIO_SUBMIT, AIO_OPEN, 0, (u64)"/tmp/esc/geheim", O_RDONLY, 4, 0);
        i64 rec[4] = {0, 0, -1, 0};
        i64 n = id > 0 ? sys6(SYS_AIO_WAIT, (u64)rec, 1, 2000, 1, 0, 0) : id;
        say("member async completions", n);
        say_text("member async open", line_of(rec[2], b, sizeof b));
        close1(rec[2]);
        quit(0);
    }
    say("member exit", wait_code(pid));
}

void start_c(void) {
    const u64* ap = ARG_PAGE;
    if (argc_of(ap) >= 2) {
        const char* mode = argv_of(ap, 1);
        if (seq(mode, "target") && argc_of(ap) >= 4) target((i64)num(argv_of(ap, 2)), (i64)num(argv_of(ap, 3)));
        if (seq(mode, "fds") && argc_of(ap) >= 3) after_exec(argv_of(ap, 2));
        if (seq(mode, "bus") && argc_of(ap) >= 4) bus_chain(ap);
        quit(2);
    }
    out("exect: start");
    nl();
    put_file("/tmp/geheim", "streng-geheim\n", 0600);
    put_file("/tmp/offen", "offen\n", 0644);
    copy_file("/bin/init", "/bin/suidt", 0755);
    say("suid bit", sys3(SYS_CHMOD, (u64)"/bin/suidt", 04755, 0));
    // The first submission starts the workers; what they take is counted
    // from here on.
    u64 rec[4];
    sys6(SYS_AIO_SUBMIT, 6, 1, 0, 4, 0, 0);
    sys6(SYS_AIO_WAIT, (u64)rec, 1, 1000, 1, 0, 0);
    struct Tables before = tables();

    case_setuid();
    case_cloexec();
    case_bus();
    case_container();

    struct Tables after = tables();
    say("requests after", after.requests);
    say("pins after", after.pins);
    say("objects as before", after.objects == before.objects);
    say("frames as before", after.frames == before.frames);
    if (after.frames != before.frames) say("frames lost", before.frames - after.frames);
    out("exect: done");
    nl();
    quit(0);
}
