// What a process leaves behind when it ends, run as /bin/init of its own
// test disk. A uid-1000 child takes one of everything (files, three pipes,
// two sockets, a pin, an asynchronous read waiting on its own empty pipe, a
// private map, a shared memory file map, a bus segment it maps) and ends:
// by exit, and by SIGKILL in a call and while running in ring 3. The parent
// reaps it and compares the kernel's tables and free frames with what they
// were before. Then the reader of a pipe is killed: while it is still a
// zombie its writer gets EPIPE.
#include "rt.h"

PROGRAM_ENTRY

enum { SYS_OPEN = 2, SYS_MMAP = 9, SYS_RT_SIGACTION = 13, SYS_NANOSLEEP = 35, SYS_SOCKET = 41, SYS_BIND = 49,
       SYS_LISTEN = 50, SYS_KILL = 62, SYS_FTRUNCATE = 77, SYS_SETUID = 105, SYS_MEMFD = 319,
       SYS_SYSINFO = 1002, SYS_BUS = 1960, SYS_AIO_SUBMIT = 1981, SYS_AIO_WAIT = 1982, SYS_AIO_INFO = 1985,
       SYS_FD_HANDLE = 2201, SYS_PIN = 2203 };
enum { O_RDONLY = 0, O_WRONLY = 1, O_CREAT = 0x40, O_TRUNC = 0x200, O_DIRECTORY = 0x10000 };
enum { AIO_READ = 1, AIO_POLL = 6, POLLIN = 1 };
enum { AF_UNIX = 1, SOCK_STREAM = 1 };
enum { PROT_RW = 3, MAP_SHARED = 1, MAP_PRIVATE = 2, MAP_ANON = 0x20 };
enum { SIGKILL = 9, SIGPIPE = 13, SIG_IGN = 1, WNOHANG = 1 };
#define USER 1000
#define MAP_BYTES (64 * 1024)

// One line in one write: a kernel line never lands inside it.
static void say_as(const char* name, const char* what, i64 v) {
    char line[128], d[24];
    u64 n = 0;
    const char* parts[] = {"endt: ", name, name[0] ? " " : "", what, "=", fmt_dec(v, d), "\n"};
    for (u64 p = 0; p < sizeof parts / sizeof parts[0]; ++p)
        for (const char* c = parts[p]; *c && n < sizeof line; ++c) line[n++] = *c;
    sys3(SYS_WRITE, 1, (u64)line, n);
}
static void say(const char* what, i64 v) { say_as("", what, v); }
static void close1(i64 fd) { sys3(SYS_CLOSE, (u64)fd, 0, 0); }
static void sleep_ms(u64 ms) {
    u64 ts[2] = {ms / 1000, ms % 1000 * 1000000};
    sys3(SYS_NANOSLEEP, (u64)ts, 0, 0);
}

// ---- the kernel's tables ----

struct Tables {
    i64 requests, pins, objects, frames, pipes;
};
static i64 info(u64 sel) { return sys3(SYS_AIO_INFO, sel, 0, 0); }
// Pipes still to be had: made until the kernel has none left, then given back.
static i64 pipes_free(void) {
    i64 kept[16];
    i64 n = 0;
    int p[2];
    while (n < 16 && sys3(SYS_PIPE, (u64)p, 0, 0) == 0) {
        close1(p[1]);
        kept[n++] = p[0];
    }
    for (i64 i = 0; i < n; ++i) close1(kept[i]);
    return n;
}
static struct Tables tables(void) {
    struct Tables t = {info(0), info(8), info(7), sys3(SYS_SYSINFO, 2, 0, 0), pipes_free()};
    return t;
}

// ---- the child that holds one of everything ----

struct Sun {
    unsigned short family;
    char path[30];
};

static void holder(const char* sock_path, i64 ready_w, int kill_me) {
    say("holder setuid", sys3(SYS_SETUID, USER, 0, 0));
    i64 file = sys3(SYS_OPEN, (u64)"/tmp/offen", O_RDONLY, 0);
    i64 dir = sys3(SYS_OPEN, (u64)"/", O_RDONLY | O_DIRECTORY, 0);
    int own[2], p2[2], p3[2];
    i64 piped = sys3(SYS_PIPE, (u64)own, 0, 0) | sys3(SYS_PIPE, (u64)p2, 0, 0) | sys3(SYS_PIPE, (u64)p3, 0, 0);
    struct Sun a = {AF_UNIX, {0}};
    for (u64 i = 0; sock_path[i] && i + 1 < sizeof a.path; ++i) a.path[i] = sock_path[i];
    i64 srv = sys3(SYS_SOCKET, AF_UNIX, SOCK_STREAM, 0);
    i64 bound = sys3(SYS_BIND, (u64)srv, (u64)&a, sizeof a) | sys3(SYS_LISTEN, (u64)srv, 4, 0);
    // A second socket with a name of its own (a connect would wait for an accept).
    struct Sun a2 = a;
    a2.path[slen(a2.path)] = 'b';
    i64 cli = sys3(SYS_SOCKET, AF_UNIX, SOCK_STREAM, 0);
    i64 named = sys3(SYS_BIND, (u64)cli, (u64)&a2, sizeof a2);
    i64 pin = sys3(SYS_PIN, (u64)sys3(SYS_FD_HANDLE, (u64)file, 0, 0), 1, 0);
    char* priv = (char*)sys6(SYS_MMAP, 0, MAP_BYTES, PROT_RW, MAP_PRIVATE | MAP_ANON, (u64)-1, 0);
    for (u64 i = 0; (i64)priv > 0 && i < MAP_BYTES; i += 4096) priv[i] = 1;
    i64 mfd = sys3(SYS_MEMFD, (u64)"endt", 0, 0);
    sys3(SYS_FTRUNCATE, (u64)mfd, 4 * 4096, 0);
    char* shared = (char*)sys6(SYS_MMAP, 0, 4 * 4096, PROT_RW, MAP_SHARED, (u64)mfd, 0);
    for (u64 i = 0; (i64)shared > 0 && i < 4 * 4096; i += 4096) shared[i] = 2;
    i64 seg = sys6(SYS_BUS, 7, 1, 0, 0, 0, 0);
    i64 mapped = seg >= 0 ? sys6(SYS_BUS, 8, (u64)seg, 0, 0, 0, 0) : seg;
    // Waits on its own empty pipe, whose write end only this process holds.
    static char buf[16];
    i64 req = sys6(SYS_AIO_SUBMIT, AIO_READ, (u64)own[0], (u64)buf, sizeof buf, 5, 0);
    say("holder files", file >= 0 && dir >= 0);
    say("holder pipes", piped == 0);
    say("holder sockets", srv >= 0 && bound == 0 && cli >= 0 && named == 0);
    say("holder pin", pin > 0);
    say("holder maps", (i64)priv > 0 && mfd >= 0 && (i64)shared > 0);
    say("holder bus", seg >= 0 && mapped >= 0);
    say("holder request", req > 0);
    sys3(SYS_WRITE, (u64)ready_w, (u64)"r", 1);
    if (!kill_me) quit(0);
    // Killed while in a call, or while running in ring 3 (the kill comes
    // on the way back from an interrupt).
    if (kill_me == 1)
        for (;;) sleep_ms(1000);
    for (volatile u64 spin = 0;; spin = spin + 1) {
    }
}

// The child's end, reaped by polling: -1 when it is never reaped.
static i64 reaped(i64 pid) {
    for (int i = 0; i < 400; ++i) {
        int st = 0;
        i64 r = sys6(SYS_WAIT4, (u64)pid, (u64)&st, WNOHANG, 0, 0, 0);
        if (r == pid) return status_code(st);
        if (r < 0) return r;
        sleep_ms(25);
    }
    return -1;
}

static void case_end(const char* name, const char* sock_path, int kill_me) {
    struct Tables before = tables();
    int ready[2];
    sys3(SYS_PIPE, (u64)ready, 0, 0);
    i64 pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) {
        close1(ready[0]);
        holder(sock_path, ready[1], kill_me);
    }
    close1(ready[1]);
    char x = 0;
    sys3(SYS_READ, (u64)ready[0], (u64)&x, 1);
    close1(ready[0]);
    if (kill_me) {
        // The request is taken by a worker and waits in the pipe by now.
        sleep_ms(100);
        sys3(SYS_KILL, (u64)pid, SIGKILL, 0);
    }
    say_as(name, "reaped", reaped(pid));
    struct Tables after = tables();
    say_as(name, "requests as before", after.requests == before.requests);
    say_as(name, "pins as before", after.pins == before.pins);
    say_as(name, "objects as before", after.objects == before.objects);
    say_as(name, "pipes as before", after.pipes == before.pipes);
    say_as(name, "frames as before", after.frames == before.frames);
    if (after.frames != before.frames) say("frames lost", before.frames - after.frames);
}

// ---- a pipe's reader killed: its end closes before it is reaped ----

static void case_reader_killed(void) {
    u64 act[4] = {SIG_IGN, 0, 0, 0};
    sys6(SYS_RT_SIGACTION, SIGPIPE, (u64)act, 0, 8, 0, 0);
    int q[2], ready[2];
    sys3(SYS_PIPE, (u64)q, 0, 0);
    sys3(SYS_PIPE, (u64)ready, 0, 0);
    i64 pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) {
        close1(q[1]);
        close1(ready[0]);
        sys3(SYS_WRITE, (u64)ready[1], (u64)"r", 1);
        for (;;) sleep_ms(1000);
    }
    close1(q[0]);
    close1(ready[1]);
    char x = 0;
    sys3(SYS_READ, (u64)ready[0], (u64)&x, 1);
    sys3(SYS_KILL, (u64)pid, SIGKILL, 0);
    sleep_ms(200);
    // Not waited for yet: the reader is a zombie.
    say("writer to a killed reader", sys3(SYS_WRITE, (u64)q[1], (u64)"x", 1));
    say("reader status", reaped(pid));
    close1(q[1]);
    close1(ready[0]);
}

void start_c(void) {
    out("endt: start");
    nl();
    int fd = (int)sys3(SYS_OPEN, (u64)"/tmp/offen", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    sys3(SYS_WRITE, (u64)fd, (u64)"offen\n", 6);
    close1(fd);
    // The first submission starts the workers; one round warms every table up.
    u64 rec[4];
    sys6(SYS_AIO_SUBMIT, AIO_POLL, 1, 0, POLLIN, 0, 0);
    sys6(SYS_AIO_WAIT, (u64)rec, 1, 1000, 1, 0, 0);
    case_end("warm", "/tmp/s0", 0);
    case_end("exit", "/tmp/s1", 0);
    case_end("kill", "/tmp/s2", 1);
    case_end("spin", "/tmp/s3", 2);
    case_reader_killed();
    out("endt: done");
    nl();
    quit(0);
}
