// Root's sleep beside a user's terminal writes into the largest window, as
// /bin/init under the window manager on one CPU: a uid-1000 process makes a
// 4096 x 2304 terminal window and writes 256 line feeds at a time into it
// (window call 2108) over and over, each line feed on the last row
// scrolling the whole window. Meanwhile root sleeps 10 ms, timed with the
// monotonic clock: each sleep must return within a second, where a write
// that held interrupts off for its whole scrolling kept root waiting for
// seconds.
#include "rt.h"

PROGRAM_ENTRY

enum { SYS_NANOSLEEP = 35, SYS_KILL = 62, SYS_SETUID = 105, SYS_SETGID = 106, SYS_CLOCK_GETTIME = 228 };
enum { W_CREATE = 2100, W_TERM = 2108, SIGKILL = 9, ROUNDS = 8, LINES = 256 };
#define PACK(a, b) (((u64)(a) << 16) | (u64)(b))

struct ts {
    i64 sec, nsec;
};

static void t(const char* what, i64 v) {
    line_t l = {0};
    lput(&l, "wtermt: ");
    lput(&l, what);
    lput(&l, "=");
    lput_dec(&l, v);
    lend(&l);
}

static i64 now_ns(void) {
    struct ts s;
    sys3(SYS_CLOCK_GETTIME, 1, (u64)&s, 0);
    return s.sec * 1000000000 + s.nsec;
}

// The window, then 'R' into the pipe; after the first write 'W' when it
// took every byte; then writes for ever.
static void writer(i64 wfd) {
    sys3(SYS_SETGID, 1000, 0, 0);
    char ok = 'F';
    if (sys3(SYS_SETUID, 1000, 0, 0) != 0) {
        sys3(SYS_WRITE, (u64)wfd, (u64)&ok, 1);
        quit(1);
    }
    i64 w = sys6(W_CREATE, PACK(0, 0), PACK(4096, 2304), (u64)"wtermt", 1, 0, 0);
    if (w < 0) {
        sys3(SYS_WRITE, (u64)wfd, (u64)&ok, 1);
        quit(2);
    }
    ok = 'R';
    sys3(SYS_WRITE, (u64)wfd, (u64)&ok, 1);
    static char feeds[LINES];
    for (u64 i = 0; i < LINES; ++i) feeds[i] = '\n';
    i64 n = sys6(W_TERM, (u64)w, (u64)feeds, LINES, 0, 0, 0);
    ok = n == LINES ? 'W' : 'F';
    sys3(SYS_WRITE, (u64)wfd, (u64)&ok, 1);
    for (;;) sys6(W_TERM, (u64)w, (u64)feeds, LINES, 0, 0, 0);
}

void start_c(void) {
    out("wtermt: start\n");
    int p[2];
    if (sys3(SYS_PIPE, (u64)p, 0, 0) != 0) quit(1);
    i64 pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) writer(p[1]);
    sys3(SYS_CLOSE, (u64)p[1], 0, 0);  // a writer that ends early leaves the pipe at its end
    char got = 0;
    sys3(SYS_READ, (u64)p[0], (u64)&got, 1);
    t("user window", got == 'R' ? 0 : got);
    i64 sleep_max = 0;
    for (u64 r = 0; r < ROUNDS; ++r) {
        struct ts ten = {0, 10000000};
        i64 t0 = now_ns();
        sys3(SYS_NANOSLEEP, (u64)&ten, 0, 0);
        i64 t1 = now_ns();
        if (t1 - t0 > sleep_max) sleep_max = t1 - t0;
    }
    t("root sleeps return within a second", sleep_max < 1000000000);
    sys3(SYS_READ, (u64)p[0], (u64)&got, 1);
    t("user write took every byte", got == 'W');
    t("kill user", sys3(SYS_KILL, (u64)pid, SIGKILL, 0));
    t("user ends", wait_code(pid));
    out("wtermt: done\n");
    quit(0);
}
