// Root's path calls beside three users' endless walks, run as /bin/init of
// its own test disk (on one CPU and on two). uid 1000 makes /tmp/u/s, a
// file and a chain of eight links, each "s/../s/../..." up to the next;
// then, in four rounds, three uid-1000 processes walk through the chain
// over and over: stats (readers), opens with O_CREAT (makers), failing
// mkdirs through it (makers whose walk fails), and one of each. Some user
// is always inside the tree lock or waiting for it. Root's stat, open,
// create, rename and unlink must each return within the bound in guest
// ticks: a task waiting for the lock goes in before one that gave it back
// takes it again, whatever the modes. A root watchdog ends a round's users
// after a while, so a call they starve still returns and is reported.
#include "rt.h"

PROGRAM_ENTRY

enum {
    SYS_OPEN = 2, SYS_STAT = 4, SYS_NANOSLEEP = 35, SYS_KILL = 62, SYS_RENAME = 82, SYS_MKDIR = 83, SYS_UNLINK = 87,
    SYS_SYMLINK = 88, SYS_CHMOD = 90, SYS_CHOWN = 92, SYS_SETGID = 106, SYS_SYSINFO = 1002
};
enum { SIGKILL = 9, ENOTDIR = 20, LINKS = 8, PAIRS = 90, USERS = 3, ROUNDS = 4, O_RDONLY = 0, O_CREAT = 0100,
       O_WRONLY = 1 };
// The bound of one of root's calls in ticks of 10 ms (a call waits for at
// most the walks of the users ahead of it, tens of milliseconds each), and
// the watchdog's wait.
enum { BOUND_TICKS = 150, WATCHDOG_S = 20 };

struct ts {
    i64 sec, nsec;
};

static i64 ticks(void) { return sys3(SYS_SYSINFO, 0, 0, 0); }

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

// The users' loops, for ever; exit 3 when a call does not answer as it
// should.
static void stats(void) {
    sys3(SYS_SETGID, 1000, 0, 0);
    for (;;) {
        struct kstat s;
        if (sys3(SYS_STAT, (u64)"/tmp/u/l1", (u64)&s, 0) != 0) quit(3);
    }
}

static void creates(void) {
    sys3(SYS_SETGID, 1000, 0, 0);
    for (;;) {
        i64 fd = sys3(SYS_OPEN, (u64)"/tmp/u/l1", O_CREAT | O_WRONLY, 0644);
        if (fd < 0) quit(3);
        sys3(SYS_CLOSE, (u64)fd, 0, 0);
    }
}

// The chain ends at a file: its ".." is no directory.
static void mkdirs(void) {
    sys3(SYS_SETGID, 1000, 0, 0);
    for (;;)
        if (sys3(SYS_MKDIR, (u64)"/tmp/u/l1/../x", 0755, 0) != -ENOTDIR) quit(3);
}

static i64 users[USERS];

static void watchdog(void) {
    struct ts w = {WATCHDOG_S, 0};
    sys3(SYS_NANOSLEEP, (u64)&w, 0, 0);
    out("fairt: watchdog ends the users\n");
    for (u64 i = 0; i < USERS; ++i) sys3(SYS_KILL, (u64)users[i], SIGKILL, 0);
}

// Root's calls, each timed: the longest of each kind in ticks, the failures.
static i64 worst[5];
static i64 failures;

static void timed(u64 kind, i64 r, i64 t0) {
    i64 d = ticks() - t0;
    if (d > worst[kind]) worst[kind] = d;
    if (r < 0) ++failures;
}

// One round: the users loop, root calls beside them, then they end.
static void round_of(const char* name, void (*loops[USERS])(void)) {
    for (u64 i = 0; i < USERS; ++i) users[i] = fork_as(1000, loops[i]);
    i64 dog = sys3(SYS_FORK, 0, 0, 0);
    if (dog == 0) {
        watchdog();
        quit(0);
    }
    // The users walk by now.
    struct ts warm = {0, 200000000};
    sys3(SYS_NANOSLEEP, (u64)&warm, 0, 0);
    for (u64 k = 0; k < 5; ++k) worst[k] = 0;
    failures = 0;
    struct kstat s;
    for (u64 r = 0; r < ROUNDS; ++r) {
        i64 t0 = ticks();
        timed(0, sys3(SYS_STAT, (u64)"/bin/init", (u64)&s, 0), t0);
        t0 = ticks();
        i64 fd = sys3(SYS_OPEN, (u64)"/bin/init", O_RDONLY, 0);
        timed(1, fd, t0);
        if (fd >= 0) sys3(SYS_CLOSE, (u64)fd, 0, 0);
        t0 = ticks();
        fd = sys3(SYS_OPEN, (u64)"/tmp/r1", O_CREAT | O_WRONLY, 0600);
        timed(2, fd, t0);
        if (fd >= 0) sys3(SYS_CLOSE, (u64)fd, 0, 0);
        t0 = ticks();
        timed(3, sys3(SYS_RENAME, (u64)"/tmp/r1", (u64)"/tmp/r2", 0), t0);
        t0 = ticks();
        timed(4, sys3(SYS_UNLINK, (u64)"/tmp/r2", 0, 0), t0);
    }
    const char* calls[5] = {"stat", "open", "create", "rename", "unlink"};
    for (u64 k = 0; k < 5; ++k) {
        line_t l = {0};
        lput(&l, "fairt: ");
        lput(&l, name);
        lput(&l, ": root ");
        lput(&l, calls[k]);
        lput(&l, " ticks=");
        lput_dec(&l, worst[k]);
        lend(&l);
        line_t b = {0};
        lput(&b, name);
        lput(&b, ": root ");
        lput(&b, calls[k]);
        lput(&b, " within bound");
        t(b.b, worst[k] <= BOUND_TICKS);
    }
    line_t f = {0};
    lput(&f, name);
    lput(&f, ": root call failures");
    t(f.b, failures);
    // The watchdog still waits: the users were never starving root.
    line_t w = {0};
    lput(&w, name);
    lput(&w, ": watchdog ends");
    i64 killed = sys3(SYS_KILL, (u64)dog, SIGKILL, 0);
    t(w.b, killed == 0 ? wait_code(dog) : killed);
    i64 ended = 0;
    for (u64 i = 0; i < USERS; ++i) {
        sys3(SYS_KILL, (u64)users[i], SIGKILL, 0);
        if (wait_code(users[i]) == 137) ++ended;
    }
    line_t u = {0};
    lput(&u, name);
    lput(&u, ": users killed");
    t(u.b, ended);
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
    void (*readers[USERS])(void) = {stats, stats, stats};
    void (*creators[USERS])(void) = {creates, creates, creates};
    void (*failing[USERS])(void) = {mkdirs, mkdirs, mkdirs};
    void (*mixed[USERS])(void) = {stats, creates, mkdirs};
    round_of("readers", readers);
    round_of("creators", creators);
    round_of("mkdirs", failing);
    round_of("mixed", mixed);
    out("fairt: done\n");
    quit(0);
}
