// The shares of the tables every user fills, from ring 3, run as /bin/init
// of its own test disk. Task slots: a user, and a container's root, make a
// share of processes and no more; with three users holding theirs, the
// host's root still forks. Asynchronous workers: reads of empty pipes wait
// parked and hold no worker, so root's asynchronous open and read run while
// four users' reads wait; each parked read completes when its bytes come.
#include "rt.h"

PROGRAM_ENTRY

enum { SYS_SCHED_YIELD = 24, SYS_NANOSLEEP = 35, SYS_MKDIR = 83, SYS_SETUID = 105, SYS_SETGID = 106,
       SYS_CTRSET = 1331, SYS_CTRNEW = 1332, SYS_CTRENTER = 1333, SYS_AIO_SUBMIT = 1981, SYS_AIO_WAIT = 1982,
       SYS_AIO_STATE = 1984 };
enum { OP_READ = 1, OP_OPEN = 3, QUEUED = 1, RUNNING = 2, PARKED = 6 };
enum { TRIES = 40, USERS = 3, READERS = 4 };

static void say(const char* what, i64 v) {
    line_t l = {.n = 0};
    lput(&l, "anteilt: ");
    lput(&l, what);
    lput(&l, "=");
    lput_dec(&l, v);
    lend(&l);
}

static void become(u64 uid) {
    sys3(SYS_SETGID, uid, 0, 0);
    sys3(SYS_SETUID, uid, 0, 0);
}

static void nap(void) {
    u64 ts[2] = {0, 10 * 1000 * 1000};
    sys3(SYS_NANOSLEEP, (u64)ts, 0, 0);
}

// ---- Task slots ----------------------------------------------------------------

// Forks children that wait on hold until refused, reports on rep how many
// it made and the refusal, then waits for its children and ends.
static void fork_until_refused(int hold, int rep) {
    i64 made = 0, last = 0;
    for (int i = 0; i < TRIES; ++i) {
        i64 p = sys3(SYS_FORK, 0, 0, 0);
        if (p == 0) {
            char c;
            sys3(SYS_READ, (u64)hold, (u64)&c, 1);
            quit(0);
        }
        if (p < 0) {
            last = p;
            break;
        }
        ++made;
    }
    i64 report[2] = {made, last};
    sys3(SYS_WRITE, (u64)rep, (u64)report, sizeof report);
    while (made-- > 0) sys6(SYS_WAIT4, (u64)-1, 0, 0, 0, 0, 0);
    quit(0);
}

// A holder: a process that forks until refused. uid 0 with box enters the
// container first. Its pid; made and last come back through the pipe rep.
static i64 holder(u64 uid, i64 box, int hold, const int rep[2], i64 report[2]) {
    i64 pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) {
        i64 entered = box > 0 ? sys3(SYS_CTRENTER, (u64)box, 0, 0) : 0;
        if (entered != 0) {
            i64 failed[2] = {0, entered - 1000};
            sys3(SYS_WRITE, (u64)rep[1], (u64)failed, sizeof failed);
            quit(9);
        }
        if (uid != 0) become(uid);
        fork_until_refused(hold, rep[1]);
    }
    report[0] = report[1] = 0;
    if (pid > 0) sys3(SYS_READ, (u64)rep[0], (u64)report, 2 * sizeof(i64));
    return pid;
}

static void release(int hold, i64 n) {
    char c[64] = {0};
    while (n > 0) {
        i64 k = n < 64 ? n : 64;
        sys3(SYS_WRITE, (u64)hold, (u64)c, (u64)k);
        n -= k;
    }
}

static void slots(void) {
    int hold[2], rep[2];
    sys3(SYS_PIPE, (u64)hold, 0, 0);
    sys3(SYS_PIPE, (u64)rep, 0, 0);
    i64 r[2];
    // A container's root is one of its container's users.
    sys3(SYS_MKDIR, (u64)"/tmp/box", 0755, 0);
    i64 box = sys3(SYS_CTRNEW, (u64)"anteil", 0, 0);
    say("box set", sys3(SYS_CTRSET, (u64)box, 5, (u64)"/tmp/box"));
    i64 pid = holder(0, box, hold[0], rep, r);
    say("box root forks", r[0]);
    say("box root refused", r[1]);
    release(hold[1], r[0]);
    say("box root exit", wait_code(pid));
    // Three users hold their shares at once.
    i64 pids[USERS], held = 0;
    for (int u = 0; u < USERS; ++u) {
        pids[u] = holder(1000 + (u64)u, 0, hold[0], rep, r);
        held += r[0];
        if (u == 0) say("first user forks", r[0]);
        say("user refused", r[1]);
    }
    // The host's root forks past them.
    i64 mine[3], ok = 0;
    for (int i = 0; i < 3; ++i) {
        mine[i] = sys3(SYS_FORK, 0, 0, 0);
        if (mine[i] == 0) {
            char c;
            sys3(SYS_READ, (u64)hold[0], (u64)&c, 1);
            quit(7);
        }
        ok += mine[i] > 0;
    }
    say("root forks", ok);
    release(hold[1], held + ok);
    for (int i = 0; i < 3; ++i)
        if (mine[i] > 0) say("root child exit", wait_code(mine[i]));
    for (int u = 0; u < USERS; ++u) say("user exit", wait_code(pids[u]));
    for (int i = 0; i < 2; ++i) {
        sys3(SYS_CLOSE, (u64)hold[i], 0, 0);
        sys3(SYS_CLOSE, (u64)rep[i], 0, 0);
    }
}

// ---- Asynchronous workers --------------------------------------------------------

// One completion: its result, or the wait's error.
static i64 one_result(u64 udata, i64 timeout_ms) {
    u64 rec[4] = {0};
    i64 n = sys6(SYS_AIO_WAIT, (u64)rec, 1, (u64)timeout_ms, 1, 0, 0);
    if (n != 1) return n < 0 ? n : -1000;
    return rec[1] == udata ? (i64)rec[2] : -2000;
}

// A uid-1000 reader of its own empty pipe: tells root the state its request
// settled in, then waits for it to complete with the byte root sends.
static void reader(int in, int ready) {
    become(1000);
    static char got;
    got = 0;
    i64 id = sys6(SYS_AIO_SUBMIT, OP_READ, (u64)in, (u64)&got, 1, 77, 0);
    i64 st = id;
    for (int i = 0; id > 0 && i < 500; ++i) {
        st = sys3(SYS_AIO_STATE, (u64)id, 0, 0);
        if (st != QUEUED && st != RUNNING) break;
        nap();
    }
    char c = (char)st;
    sys3(SYS_WRITE, (u64)ready, (u64)&c, 1);
    i64 r = one_result(77, 120000);
    quit(r == 1 && got == 'x' ? 0 : r == 1 ? 2 : 3);
}

static void workers(void) {
    int pipes[READERS][2], ready[2];
    sys3(SYS_PIPE, (u64)ready, 0, 0);
    i64 pids[READERS];
    for (int i = 0; i < READERS; ++i) {
        sys3(SYS_PIPE, (u64)pipes[i], 0, 0);
        pids[i] = sys3(SYS_FORK, 0, 0, 0);
        if (pids[i] == 0) reader(pipes[i][0], ready[1]);
    }
    i64 parked = 0;
    for (int i = 0; i < READERS; ++i) {
        char c = 0;
        sys3(SYS_READ, (u64)ready[0], (u64)&c, 1);
        parked += c == PARKED;
    }
    say("user reads parked", parked);
    // Root's requests run while the four reads wait.
    static char path[] = "/bin/init";
    i64 id = sys6(SYS_AIO_SUBMIT, OP_OPEN, 0, (u64)path, 0, 5, 0);
    i64 fd = id > 0 ? one_result(5, 30000) : id;
    say("root async open", fd >= 0);
    static char head[16];
    id = fd >= 0 ? sys6(SYS_AIO_SUBMIT, OP_READ, (u64)fd, (u64)head, 16, 6, 0) : fd;
    say("root async read", id > 0 ? one_result(6, 30000) : id);
    say("root read the file", head[1] == 'E' && head[2] == 'L' && head[3] == 'F');
    if (fd >= 0) sys3(SYS_CLOSE, (u64)fd, 0, 0);
    // Each parked read completes with the byte written into its pipe.
    for (int i = 0; i < READERS; ++i) {
        char x = 'x';
        sys3(SYS_WRITE, (u64)pipes[i][1], (u64)&x, 1);
    }
    for (int i = 0; i < READERS; ++i) say("reader exit", wait_code(pids[i]));
    for (int i = 0; i < READERS; ++i) {
        sys3(SYS_CLOSE, (u64)pipes[i][0], 0, 0);
        sys3(SYS_CLOSE, (u64)pipes[i][1], 0, 0);
    }
}

void start_c(void) {
    out("anteilt: start\n");
    slots();
    workers();
    out("anteilt: done\n");
    quit(0);
}
