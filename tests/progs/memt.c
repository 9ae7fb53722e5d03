// Memory calls from ring 3, run as /bin/init of its own test disk: the
// break, anonymous maps and their placement, MAP_FIXED, munmap, mprotect
// (a store to a read-only page kills the child with the fault exit code),
// fork copying maps, hostile arguments; then poll and blocking pipe reads.
#include "rt.h"

PROGRAM_ENTRY

enum { SYS_POLL = 7, SYS_MMAP = 9, SYS_MPROTECT = 10, SYS_MUNMAP = 11, SYS_BRK = 12, SYS_NANOSLEEP = 35,
       SYS_KILL = 62, SYS_CLOCK_GETTIME = 228, SYS_CLOCK_NANOSLEEP = 230 };
enum { PROT_READ = 1, PROT_WRITE = 2, MAP_PRIVATE = 2, MAP_FIXED = 0x10, MAP_ANONYMOUS = 0x20 };
#define PAGE 4096ul

static void say(const char* what, i64 v) {
    out("memt: ");
    out(what);
    out("=");
    out_dec(v);
    nl();
}
static void sayx(const char* what, u64 v) {
    out("memt: ");
    out(what);
    out("=");
    out_hex(v);
    nl();
}

static i64 mmap6(u64 addr, u64 len, u64 prot, u64 flags, u64 fd, u64 off) {
    return sys6(SYS_MMAP, addr, len, prot, flags, fd, off);
}
static i64 anon(u64 len) { return mmap6(0, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, (u64)-1, 0); }

static void memory(void) {
    u64 b0 = (u64)sys3(SYS_BRK, 0, 0, 0);
    sayx("brk0", b0);
    u64 b1 = (u64)sys3(SYS_BRK, b0 + PAGE + 10, 0, 0);
    sayx("brk1", b1);
    volatile char* heap = (volatile char*)b0;
    heap[PAGE + 9] = 'h';
    sayx("brk shrink", (u64)sys3(SYS_BRK, b0 + 10, 0, 0));
    sayx("brk too high", (u64)sys3(SYS_BRK, 0x40100000, 0, 0));

    u64 a = (u64)anon(1), b = (u64)anon(1);
    sayx("map1", a);
    sayx("map2", b);
    sayx("map big", (u64)anon(1 << 20));
    *(volatile u64*)a = 0x1122334455667788ul;
    say("unmap", sys3(SYS_MUNMAP, b, PAGE, 0));
    sayx("map3", (u64)anon(1));
    say("fixed", mmap6(b, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, (u64)-1, 0) == (i64)b);
    *(volatile char*)b = 1;

    // Hostile arguments answer errors.
    say("map huge", anon(~0ul));
    say("map zero", anon(0));
    say("unmap segments", sys3(SYS_MUNMAP, 0x40100000, PAGE, 0));
    say("unmap odd", sys3(SYS_MUNMAP, a + 1, PAGE, 0));
    say("unmap wrap", sys3(SYS_MUNMAP, a, ~0ul, 0));
    say("protect odd", sys3(SYS_MPROTECT, a + 1, PAGE, PROT_READ));
    say("protect hole", sys3(SYS_MPROTECT, a, 2 * PAGE, PROT_READ));  // the page above a is no map
    say("fixed segments", mmap6(0x40100000, PAGE, 3, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, (u64)-1, 0));

    // fork copies: the child's store stays its own.
    i64 c = sys3(SYS_FORK, 0, 0, 0);
    if (c == 0) {
        *(volatile u64*)a = 7;
        quit(*(volatile u64*)a == 7 ? 40 : 41);
    }
    say("fork child", wait_code(c));
    say("parent kept", *(volatile u64*)a == 0x1122334455667788ul);

    // A read-only page: the kernel refuses to store there, ring 3 dies trying.
    say("protect ro", sys3(SYS_MPROTECT, a, PAGE, PROT_READ));
    say("read ro", *(volatile u64*)a == 0x1122334455667788ul);
    c = sys3(SYS_FORK, 0, 0, 0);
    if (c == 0) {
        *(volatile u64*)a = 1;
        quit(50);
    }
    say("store to ro exit", wait_code(c));
    int fds[2];
    sys3(SYS_PIPE, (u64)fds, 0, 0);
    sys3(SYS_WRITE, (u64)fds[1], (u64)"xy", 2);
    say("read into ro", sys3(SYS_READ, (u64)fds[0], a, 2));
    say("protect none", sys3(SYS_MPROTECT, a, PAGE, 0));
    say("write from none", sys3(SYS_WRITE, 1, a, 1));
    say("protect rw", sys3(SYS_MPROTECT, a, PAGE, PROT_READ | PROT_WRITE));
    *(volatile u64*)a = 5;
    say("after rw", *(volatile u64*)a == 5);
    say("unmap a", sys3(SYS_MUNMAP, a, PAGE, 0));
    say("write from unmapped", sys3(SYS_WRITE, 1, a, 1));
    sys3(SYS_CLOSE, (u64)fds[0], 0, 0);
    sys3(SYS_CLOSE, (u64)fds[1], 0, 0);
}

struct pollfd {
    int fd;
    short events, revents;
};
enum { POLLIN = 1, POLLOUT = 4, POLLHUP = 0x10, POLLNVAL = 0x20, CLOCK_MONOTONIC = 1, TIMER_ABSTIME = 1 };

static u64 mono_ms(void) {
    u64 ts[2];
    sys3(SYS_CLOCK_GETTIME, CLOCK_MONOTONIC, (u64)ts, 0);
    return ts[0] * 1000 + ts[1] / 1000000;
}

static void nap_ms(u64 ms) {
    u64 ts[2] = {ms / 1000, ms % 1000 * 1000000};
    sys3(SYS_NANOSLEEP, (u64)ts, 0, 0);
}

static void polling(void) {
    int p[2];
    sys3(SYS_PIPE, (u64)p, 0, 0);
    struct pollfd f[4] = {{p[0], POLLIN, 7}, {p[1], POLLOUT, 7}, {-1, POLLIN, 7}, {9, 0, 7}};
    say("poll ready", sys3(SYS_POLL, (u64)f, 4, 0));
    say("revents empty read end", f[0].revents);
    say("revents write end", f[1].revents);
    say("revents fd -1", f[2].revents);
    say("revents closed fd", f[3].revents);
    say("poll 33", sys3(SYS_POLL, (u64)f, 33, 0));
    say("poll bad array", sys3(SYS_POLL, 0x40100000 - 4, 1, 0));

    // A positive timeout ends the wait with nothing found.
    say("poll 50ms", sys3(SYS_POLL, (u64)f, 1, 50));

    // No limit: a child writes after a while and wakes the poller.
    i64 c = sys3(SYS_FORK, 0, 0, 0);
    if (c == 0) {
        nap_ms(30);
        sys3(SYS_WRITE, (u64)p[1], (u64)"w", 1);
        nap_ms(30);
        quit(0);
    }
    f[0].revents = 0;
    say("poll endless", sys3(SYS_POLL, (u64)f, 1, (u64)-1));
    say("revents data", f[0].revents);
    char b[4];
    sys3(SYS_READ, (u64)p[0], (u64)b, 4);
    // Reaped first: its SIGCHLD would otherwise end the read below early.
    wait_code(c);
    // A blocking read waits for the next write instead of giving up.
    c = sys3(SYS_FORK, 0, 0, 0);
    if (c == 0) {
        nap_ms(50);
        sys3(SYS_WRITE, (u64)p[1], (u64)"late", 4);
        quit(0);
    }
    say("blocking read", sys3(SYS_READ, (u64)p[0], (u64)b, 4));
    wait_code(c);
    sys3(SYS_CLOSE, (u64)p[1], 0, 0);
    f[0].events = POLLIN;
    say("poll after writers", sys3(SYS_POLL, (u64)f, 1, 0));
    say("revents hangup", f[0].revents);
    say("read at end", sys3(SYS_READ, (u64)p[0], (u64)b, 4));
    // The poll operation of asynchronous I/O: parked until the pipe has
    // data, then completed with the ready events.
    int q[2];
    sys3(SYS_PIPE, (u64)q, 0, 0);
    i64 id = sys6(1981, 6, (u64)q[0], 0, POLLIN, 77, 0);
    say("aio poll submitted", id > 0);
    u64 rec[4] = {0, 0, 0, 0};
    say("aio poll not yet", sys6(1982, (u64)rec, 1, 0, 1, 0, 0));
    sys3(SYS_WRITE, (u64)q[1], (u64)"a", 1);
    say("aio poll done", sys6(1982, (u64)rec, 1, 2000, 1, 0, 0));
    say("aio poll result", (i64)rec[2]);
    sys3(SYS_CLOSE, (u64)q[0], 0, 0);
    sys3(SYS_CLOSE, (u64)q[1], 0, 0);
    struct pollfd con = {1, POLLOUT, 0};
    say("poll console out", sys3(SYS_POLL, (u64)&con, 1, 0));

    // An absolute sleep ends at the time asked for, not that much later.
    u64 ts[2];
    sys3(SYS_CLOCK_GETTIME, CLOCK_MONOTONIC, (u64)ts, 0);
    u64 start = ts[0] * 1000 + ts[1] / 1000000;
    ts[1] += 40000000;
    if (ts[1] >= 1000000000) ts[0] += 1, ts[1] -= 1000000000;
    say("sleep until", sys6(SYS_CLOCK_NANOSLEEP, CLOCK_MONOTONIC, TIMER_ABSTIME, (u64)ts, 0, 0, 0));
    u64 end = mono_ms();
    say("slept until the time", end >= start + 40);
    ts[0] = 0;
    say("sleep until the past", sys6(SYS_CLOCK_NANOSLEEP, CLOCK_MONOTONIC, TIMER_ABSTIME, (u64)ts, 0, 0, 0));
}

void start_c(const u64* page) {
    (void)page;
    out("memt: start\n");
    memory();
    polling();
    out("memt: done\n");
    quit(0);
}
