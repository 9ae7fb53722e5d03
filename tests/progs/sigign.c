// A parent that ignores SIGCHLD (by default or by SIG_IGN) blocks in read
// and in poll on a pipe while one child ends at once and another writes
// later: the ending child's SIGCHLD must not cut the wait short.
#include "rt.h"

enum { SYS_POLL = 7, SYS_RT_SIGACTION = 13, SYS_NANOSLEEP = 35 };

PROGRAM_ENTRY

static void pause_ms(u64 ms) {
    u64 ts[2] = {ms / 1000, (ms % 1000) * 1000000};
    sys3(SYS_NANOSLEEP, (u64)ts, 0, 0);
}

// One child ends at once, the other writes "daten" after 300 ms; the
// parent's pipe end is returned.
static i64 children(i64 p[2]) {
    int fd[2] = {-1, -1};
    sys3(SYS_PIPE, (u64)fd, 0, 0);
    p[0] = fd[0];
    p[1] = fd[1];
    if (sys3(SYS_FORK, 0, 0, 0) == 0) quit(3);
    if (sys3(SYS_FORK, 0, 0, 0) == 0) {
        pause_ms(300);
        sys3(SYS_WRITE, (u64)p[1], (u64)"daten", 5);
        quit(4);
    }
    sys3(SYS_CLOSE, (u64)p[1], 0, 0);
    return p[0];
}

static void reap(void) {
    for (int i = 0; i < 2; ++i) sys6(SYS_WAIT4, (u64)-1, 0, 0, 0, 0, 0);
}

static void read_case(const char* what) {
    i64 p[2];
    i64 r = children(p);
    char b[8] = {0};
    i64 n = sys3(SYS_READ, (u64)r, (u64)b, 5);
    out("sigign: ");
    out(what);
    out(" read=");
    out_dec(n);
    out(n == 5 ? " daten" : " -");
    nl();
    sys3(SYS_CLOSE, (u64)r, 0, 0);
}

static void poll_case(void) {
    i64 p[2];
    i64 r = children(p);
    struct {
        int fd;
        short events, revents;
    } pf = {(int)r, 1, 0};
    i64 n = sys3(SYS_POLL, (u64)&pf, 1, 5000);
    out("sigign: poll=");
    out_dec(n);
    out(" revents=");
    out_dec(pf.revents & 1);
    nl();
    sys3(SYS_CLOSE, (u64)r, 0, 0);
    reap();
}

void start_c(void) {
    read_case("default");
    reap();
    poll_case();
    u64 act[4] = {1, 0, 0, 0};  // SIG_IGN
    out("sigign: ignore=");
    out_dec(sys6(SYS_RT_SIGACTION, 17, (u64)act, 0, 8, 0, 0));
    nl();
    read_case("ignored");
    reap();
    quit(0);
}
