// Root's path calls beside three users' endless reads, run as /bin/init of
// its own test disk (on one CPU and on two). uid 1000 makes /tmp/u/s, a
// file and a chain of eight links, each "s/../s/../..." up to the next;
// three uid-1000 processes stat through the chain over and over, so some
// reader is always inside the tree. Root's stat, open, create, rename and
// unlink must each return within a few seconds of the guest's monotonic
// clock: a changer waiting for the readers lets those inside finish and
// holds the next ones back. A root watchdog ends the readers after a
// minute, so a call the readers starve still returns and is reported.
#include "rt.h"

PROGRAM_ENTRY

enum {
    SYS_OPEN = 2, SYS_STAT = 4, SYS_NANOSLEEP = 35, SYS_KILL = 62, SYS_RENAME = 82, SYS_MKDIR = 83, SYS_UNLINK = 87,
    SYS_SYMLINK = 88, SYS_CHMOD = 90, SYS_CHOWN = 92, SYS_SETGID = 106, SYS_CLOCK_GETTIME = 228
};
enum { SIGKILL = 9, LINKS = 8, PAIRS = 90, READERS = 3, ROUNDS = 4, O_RDONLY = 0, O_CREAT = 0100, O_WRONLY = 1 };
// The bound of one of root's calls and the watchdog's wait, in seconds.
enum { BOUND_S = 5, WATCHDOG_S = 60 };

struct ts {
    i64 sec, nsec;
};

static void t(const char* what, i64 v) { kv_line("fairt: ", what, v); }

static i64 ready_fd;

// The user's tree; 'R' into the pipe once it stands, 'F' when a step failed.
static void tree(void) {
    sys3(SYS_SETGID, 1000, 0, 0);
    char ok = 'F';
    if (sys3(SYS_MKDIR, (u64)"/tmp/u/s", 0755, 0) != 0) goto fail;
    i64 fd = sys3(SYS_OPEN, (u64)"/tmp/u/h", O_CREAT | O_WRONLY, 0644);
    if (fd < 0) goto fail;
    sys3(SYS_CLOSE, (u64)fd, 0, 0);
    static char text[PAIRS * 5 + 16];
    for (u64 k = 1; k <= LINKS; ++k) {
        u64 n = 0;
        for (u64 i = 0; i < PAIRS; ++i) {
            const char* step = "s/../";
            for (u64 j = 0; j < 5; ++j) text[n++] = step[j];
        }
        text[n++] = k < LINKS ? 'l' : 'h';
        if (k < LINKS) text[n++] = (char)('1' + k);
        text[n] = 0;
        char lk[] = "/tmp/u/l0";
        lk[8] = (char)('0' + k);
        if (sys3(SYS_SYMLINK, (u64)text, (u64)lk, 0) != 0) goto fail;
    }
    ok = 'R';
fail:
    sys3(SYS_WRITE, (u64)ready_fd, (u64)&ok, 1);
}

// Stats through the chain for ever; exit 3 when a walk fails.
static void reader(void) {
    sys3(SYS_SETGID, 1000, 0, 0);
    for (;;) {
        struct kstat s;
        if (sys3(SYS_STAT, (u64)"/tmp/u/l1", (u64)&s, 0) != 0) quit(3);
    }
}

static i64 readers[READERS];

static void watchdog(void) {
    struct ts w = {WATCHDOG_S, 0};
    sys3(SYS_NANOSLEEP, (u64)&w, 0, 0);
    out("fairt: watchdog ends the readers\n");
    for (u64 i = 0; i < READERS; ++i) sys3(SYS_KILL, (u64)readers[i], SIGKILL, 0);
}

// Root's calls, each timed: the longest of each kind in ms, the failures.
static i64 worst[5];
static i64 failures;

static void timed(u64 kind, i64 r, i64 t0) {
    i64 ms = (mono_ns() - t0) / 1000000;
    if (ms > worst[kind]) worst[kind] = ms;
    if (r < 0) ++failures;
}

void start_c(void) {
    out("fairt: start\n");
    sys3(SYS_CHMOD, (u64)"/tmp", 01777, 0);
    sys3(SYS_MKDIR, (u64)"/tmp/u", 0755, 0);
    sys3(SYS_CHOWN, (u64)"/tmp/u", 1000, 1000);
    int p[2];
    if (sys3(SYS_PIPE, (u64)p, 0, 0) != 0) quit(1);
    ready_fd = p[1];
    i64 tp = fork_as(1000, tree);
    char got = 0;
    sys3(SYS_READ, (u64)p[0], (u64)&got, 1);
    t("user tree", got == 'R' ? 0 : got);
    t("tree maker ends", wait_code(tp));
    struct kstat s;
    t("chain stat", sys3(SYS_STAT, (u64)"/tmp/u/l1", (u64)&s, 0));
    for (u64 i = 0; i < READERS; ++i) readers[i] = fork_as(1000, reader);
    i64 dog = sys3(SYS_FORK, 0, 0, 0);
    if (dog == 0) {
        watchdog();
        quit(0);
    }
    // The readers walk by now.
    struct ts warm = {0, 200000000};
    sys3(SYS_NANOSLEEP, (u64)&warm, 0, 0);
    for (u64 r = 0; r < ROUNDS; ++r) {
        i64 t0 = mono_ns();
        timed(0, sys3(SYS_STAT, (u64)"/bin/init", (u64)&s, 0), t0);
        t0 = mono_ns();
        i64 fd = sys3(SYS_OPEN, (u64)"/bin/init", O_RDONLY, 0);
        timed(1, fd, t0);
        if (fd >= 0) sys3(SYS_CLOSE, (u64)fd, 0, 0);
        t0 = mono_ns();
        fd = sys3(SYS_OPEN, (u64)"/tmp/r1", O_CREAT | O_WRONLY, 0600);
        timed(2, fd, t0);
        if (fd >= 0) sys3(SYS_CLOSE, (u64)fd, 0, 0);
        t0 = mono_ns();
        timed(3, sys3(SYS_RENAME, (u64)"/tmp/r1", (u64)"/tmp/r2", 0), t0);
        t0 = mono_ns();
        timed(4, sys3(SYS_UNLINK, (u64)"/tmp/r2", 0, 0), t0);
    }
    const char* names[5] = {"root stat", "root open", "root create", "root rename", "root unlink"};
    for (u64 k = 0; k < 5; ++k) {
        line_t l = {0};
        lput(&l, "fairt: ");
        lput(&l, names[k]);
        lput(&l, " ms=");
        lput_dec(&l, worst[k]);
        lend(&l);
        line_t b = {0};
        lput(&b, names[k]);
        lput(&b, " within bound");
        t(b.b, worst[k] < BOUND_S * 1000);
    }
    t("root call failures", failures);
    // The watchdog still waits: the readers were never starving root.
    t("kill watchdog", sys3(SYS_KILL, (u64)dog, SIGKILL, 0));
    t("watchdog ends", wait_code(dog));
    i64 ended = 0;
    for (u64 i = 0; i < READERS; ++i) {
        sys3(SYS_KILL, (u64)readers[i], SIGKILL, 0);
        if (wait_code(readers[i]) == 137) ++ended;
    }
    t("readers killed", ended);
    out("fairt: done\n");
    quit(0);
}
