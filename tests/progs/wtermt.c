// Root's sleep beside a user's terminal writes into the largest window, as
// /bin/init under the window manager on one CPU: a uid-1000 process makes a
// 4096 x 2304 terminal window and writes 256 line feeds at a time into it
// (window call 2108) over and over, each line feed on the last row
// scrolling the whole window, shrinks it and makes it the largest again
// (2113), and between the writes fills the whole window (2101) and presents
// it (2105). Meanwhile root sleeps 10 ms, timed with the
// monotonic clock: each sleep must return at most 200 ms late, where a
// write that held interrupts off for its whole scrolling kept root waiting
// for seconds, and one that scrolled in steps without letting the tick in
// a quarter second. Every wait of root's is bounded in the guest's clock, so a
// writer that never answers shows as a failing line.
#include "rt.h"

PROGRAM_ENTRY

enum { SYS_POLL = 7, SYS_NANOSLEEP = 35, SYS_KILL = 62, SYS_SETUID = 105, SYS_SETGID = 106, SYS_CLOCK_GETTIME = 228 };
enum { W_CREATE = 2100, W_FILL = 2101, W_PRESENT = 2105, W_TERM = 2108, W_RESIZE = 2113, SIGKILL = 9, WNOHANG = 1, POLLIN = 1, ROUNDS = 30, LINES = 256 };
// What a wait for the writer's answer gives when none came in time.
#define SILENT (-1000)
// How long root waits for one answer of the writer, in guest milliseconds.
#define ANSWER_MS 120000
// The longest a 10 ms sleep of root's may take.
#define SLEEP_MOST 210000000
#define PACK(a, b) (((u64)(a) << 16) | (u64)(b))

struct ts {
    i64 sec, nsec;
};

static void t(const char* what, i64 v) { kv_line("wtermt: ", what, v); }

static void sleep_ms(u64 ms) {
    struct ts s = {(i64)(ms / 1000), (i64)(ms % 1000 * 1000000)};
    sys3(SYS_NANOSLEEP, (u64)&s, 0, 0);
}

// Window handles use all 64 bits; the calls' errors are the small negatives.
static int failed(i64 v) { return v < 0 && v >= -4096; }

static void say(i64 wfd, i64 v) { sys3(SYS_WRITE, (u64)wfd, (u64)&v, sizeof v); }

// The writer's next answer, or SILENT when none comes within ANSWER_MS.
static i64 answer(i64 rfd) {
    struct {
        int fd;
        short events, revents;
    } pf = {(int)rfd, POLLIN, 0};
    i64 deadline = mono_ns() + (i64)ANSWER_MS * 1000000;
    for (;;) {
        i64 left = (deadline - mono_ns()) / 1000000;
        if (left <= 0) return SILENT;
        pf.revents = 0;
        if (sys3(SYS_POLL, (u64)&pf, 1, (u64)left) == 1 && (pf.revents & POLLIN) != 0) break;
    }
    i64 v = SILENT;
    return sys3(SYS_READ, (u64)rfd, (u64)&v, sizeof v) == sizeof v ? v : SILENT;
}

// The child's end, reaped by polling its state: SILENT when it does not end
// within ANSWER_MS.
static i64 reaped(i64 pid) {
    for (i64 deadline = mono_ns() + (i64)ANSWER_MS * 1000000; mono_ns() < deadline;) {
        int st = 0;
        i64 r = sys6(SYS_WAIT4, (u64)pid, (u64)&st, WNOHANG, 0, 0, 0);
        if (r == pid) return status_code(st);
        if (r < 0) return r;
        sleep_ms(25);
    }
    return SILENT;
}

// Answers setuid's result, then the window call's (the handle, or the
// error), then the first write's count, a shrink's and a grow back's
// results, the first fill's and the first present's; then for ever fills
// the whole window, presents it and writes, each a call whose work the
// window's size sets.
static void writer(i64 wfd) {
    sys3(SYS_SETGID, 1000, 0, 0);
    i64 u = sys3(SYS_SETUID, 1000, 0, 0);
    say(wfd, u);
    if (u != 0) quit(1);
    i64 w = sys6(W_CREATE, PACK(0, 0), PACK(4096, 2304), (u64)"wtermt", 1, 0, 0);
    say(wfd, w);
    if (failed(w)) quit(2);
    static char feeds[LINES];
    for (u64 i = 0; i < LINES; ++i) feeds[i] = '\n';
    say(wfd, sys6(W_TERM, (u64)w, (u64)feeds, LINES, 0, 0, 0));
    say(wfd, sys6(W_RESIZE, (u64)w, PACK(640, 480), 0, 0, 0, 0));
    say(wfd, sys6(W_RESIZE, (u64)w, PACK(4096, 2304), 0, 0, 0, 0));
    for (u64 round = 0;; ++round) {
        i64 f = sys6(W_FILL, (u64)w, PACK(0, 0), PACK(4096, 2304), round & 1 ? 0x203040 : 0x102030, 0, 0);
        i64 p = sys6(W_PRESENT, (u64)w, 0, 0, 0, 0, 0);
        if (round == 0) say(wfd, f), say(wfd, p);
        sys6(W_TERM, (u64)w, (u64)feeds, LINES, 0, 0, 0);
    }
}

void start_c(void) {
    out("wtermt: start\n");
    int p[2];
    if (sys3(SYS_PIPE, (u64)p, 0, 0) != 0) quit(1);
    i64 pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) writer(p[1]);
    sys3(SYS_CLOSE, (u64)p[1], 0, 0);
    t("user setuid", answer(p[0]));
    i64 w = answer(p[0]);
    int ok = !failed(w);
    t("user window", ok ? 0 : w);
    i64 sleep_max = 0;
    // One late sleep decides the row: the rest are not waited for.
    for (u64 r = 0; ok && r < ROUNDS && sleep_max <= SLEEP_MOST; ++r) {
        struct ts ten = {0, 10000000};
        i64 t0 = mono_ns();
        sys3(SYS_NANOSLEEP, (u64)&ten, 0, 0);
        i64 t1 = mono_ns();
        if (t1 - t0 > sleep_max) sleep_max = t1 - t0;
    }
    t("root sleep longest ms", sleep_max / 1000000);
    t("root sleeps at most 200 ms late", ok && sleep_max <= SLEEP_MOST);
    t("user write took", ok ? answer(p[0]) : SILENT);
    t("user shrink", ok ? answer(p[0]) : SILENT);
    t("user grow", ok ? answer(p[0]) : SILENT);
    t("user fill", ok ? answer(p[0]) : SILENT);
    t("user present", ok ? answer(p[0]) : SILENT);
    t("kill user", sys3(SYS_KILL, (u64)pid, SIGKILL, 0));
    t("user ends", reaped(pid));
    out("wtermt: done\n");
    quit(0);
}
