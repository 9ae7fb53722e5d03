// Every table a user fills keeps a share per user and a reserve for the
// host's root, from ring 3, run as /bin/init of its own test disk. For each
// table three uid-1000 processes in turn take all they can and hold it: two
// plain ones, then one running with euid 0 for real uid 1000 (as a
// set-uid-root program a user started runs), which spends the same user's
// share. Then the host's root still gets one entry. Each line names the
// table, what the three holders took, the first one's refusal and whether
// root got its entry.
#include "rt.h"

PROGRAM_ENTRY

enum { SYS_OPEN = 2, SYS_SOCKET = 41, SYS_FCNTL = 72, SYS_SETUID = 105, SYS_SETRESUID = 117, SYS_MEMFD = 319,
       SYS_OPENPTY = 1100, SYS_BUS = 1960, SYS_AIO_SUBMIT = 1981 };
enum { BUS_REG = 1, BUS_SUB = 5, BUS_SEG_NEW = 7, BUS_SEG_DROP = 9 };
enum { AF_UNIX = 1, AF_INET = 2, SOCK_STREAM = 1, OP_READ = 1, F_SETLK = 6, HOLDERS = 3, TRIES = 80, BIG = 512 };

static int hold[2], rep[2];
static u64 holder_no;

static i64 bus(u64 op, u64 a1, u64 a2, u64 a3) { return sys6(SYS_BUS, op, a1, a2, a3, 0, 0); }

// ---- One entry of each table ---------------------------------------------------

static int last_pipe[2];
static i64 take_pipe(u64 i) {
    (void)i;
    return sys3(SYS_PIPE, (u64)last_pipe, 0, 0);
}

static i64 take_socket(u64 i) {
    (void)i;
    return sys3(SYS_SOCKET, AF_UNIX, SOCK_STREAM, 0);
}

static i64 take_inet(u64 i) {
    (void)i;
    return sys3(SYS_SOCKET, AF_INET, SOCK_STREAM, 0);
}

static i64 take_open(u64 i) {
    (void)i;
    return sys3(SYS_OPEN, (u64)"/bin/init", 0, 0);
}

// A read of a pipe nobody writes: it waits parked and keeps its slot.
static int park[2];
static i64 take_request(u64 i) {
    static char byte;
    return sys6(SYS_AIO_SUBMIT, OP_READ, (u64)park[0], (u64)&byte, 1, i + 1, 0);
}

// A read lock on a byte range of its own (a struct flock: type and whence
// 0, start, length) on a file opened once per process.
static i64 lock_fd = -1;
static i64 take_lock(u64 i) {
    if (lock_fd < 0) lock_fd = sys3(SYS_OPEN, (u64)"/bin/init", 0, 0);
    u64 fl[4] = {0, i * 10, 5, 0};
    return sys3(SYS_FCNTL, (u64)lock_fd, F_SETLK, (u64)fl);
}

static int last_pty[2];
static i64 take_pty(u64 i) {
    (void)i;
    return sys3(SYS_OPENPTY, (u64)last_pty, 0, 0);
}

static i64 take_memfd(u64 i) {
    (void)i;
    return sys3(SYS_MEMFD, (u64)"tafel", 0, 0);
}

// Every service needs a name of its own: holder and index spelled in it.
static i64 take_service(u64 i) {
    char name[16] = "tafel-";
    name[6] = (char)('a' + holder_no);
    name[7] = (char)('a' + i / 26);
    name[8] = (char)('a' + i % 26);
    return bus(BUS_REG, (u64)name, sizeof name, 0);
}

// Subscriptions of one task differ by service number.
static i64 take_sub(u64 i) { return bus(BUS_SUB, i, 0, 0); }

static i64 take_segment(u64 i) {
    (void)i;
    return bus(BUS_SEG_NEW, 1, 0, 0);
}

static i64 take_big_segment(u64 i) {
    (void)i;
    return bus(BUS_SEG_NEW, BIG, 0, 0);
}

// A process slot: a child that waits on the hold pipe.
static i64 take_task(u64 i) {
    (void)i;
    i64 p = sys3(SYS_FORK, 0, 0, 0);
    if (p == 0) {
        char c;
        sys3(SYS_READ, (u64)hold[0], (u64)&c, 1);
        quit(0);
    }
    return p;
}

// ---- The walk -----------------------------------------------------------------

struct table {
    const char* name;
    i64 (*take)(u64 i);
    int tasks;  // entries are children that need a byte of the hold pipe
};

static const struct table TABLES[] = {
    {"open files", take_open, 0},
    {"pipes", take_pipe, 0},
    {"unix sockets", take_socket, 0},
    {"internet sockets", take_inet, 0},
    {"memory objects", take_memfd, 0},
    {"pty pairs", take_pty, 0},
    {"async requests", take_request, 0},
    {"record locks", take_lock, 0},
    {"bus services", take_service, 0},
    {"bus subscriptions", take_sub, 0},
    {"bus segments", take_segment, 0},
    {"bus segment pages", take_big_segment, 0},
    {"task slots", take_task, 1},
};

// Holder k: the ids, then as many entries as it gets; it reports how many
// and the first refusal, holds them until root writes a byte, and ends.
static void holder(const struct table* t, u64 k) {
    sys3(SYS_CLOSE, (u64)hold[1], 0, 0);
    sys3(SYS_CLOSE, (u64)rep[0], 0, 0);
    i64 ids = k + 1 < HOLDERS ? sys3(SYS_SETUID, 1000, 0, 0) : sys3(SYS_SETRESUID, 1000, 0, 0);
    if (ids != 0) quit(90);
    holder_no = k;
    i64 took = 0, refused = 0;
    for (u64 i = 0; i < TRIES; ++i) {
        i64 r = t->take(i);
        if (r < 0) {
            refused = r;
            break;
        }
        ++took;
    }
    i64 report[2] = {took, refused};
    sys3(SYS_WRITE, (u64)rep[1], (u64)report, sizeof report);
    char c;
    sys3(SYS_READ, (u64)hold[0], (u64)&c, 1);
    if (t->tasks)
        while (sys6(SYS_WAIT4, (u64)-1, 0, 0, 0, 0, 0) > 0) {
        }
    quit(0);
}

static void walk(const struct table* t) {
    i64 pids[HOLDERS], took[HOLDERS], refused = 0, bytes = HOLDERS;
    if (t->take == take_request) sys3(SYS_PIPE, (u64)park, 0, 0);
    for (u64 k = 0; k < HOLDERS; ++k) {
        pids[k] = sys3(SYS_FORK, 0, 0, 0);
        if (pids[k] == 0) holder(t, k);
        i64 report[2] = {0, 0};
        if (pids[k] > 0) sys3(SYS_READ, (u64)rep[0], (u64)report, sizeof report);
        took[k] = report[0];
        if (k == 0) refused = report[1];
        if (t->tasks) bytes += report[0];
    }
    // Root's entry, given back at once.
    holder_no = HOLDERS;
    i64 r = t->take(0);
    if (r > 0 && t->tasks) ++bytes;
    line_t l = {.n = 0};
    lput(&l, "tafelt: ");
    lput(&l, t->name);
    lput(&l, " user took=");
    for (u64 k = 0; k < HOLDERS; ++k) {
        if (k > 0) lput(&l, " ");
        lput_dec(&l, took[k]);
    }
    lput(&l, " refused=");
    lput_dec(&l, refused);
    lput(&l, " root gets one=");
    lput_dec(&l, r >= 0);
    lend(&l);
    char zero[64] = {0};
    while (bytes > 0) {
        i64 n = bytes < 64 ? bytes : 64;
        sys3(SYS_WRITE, (u64)hold[1], (u64)zero, (u64)n);
        bytes -= n;
    }
    if (t->take == take_pipe && r >= 0) {
        sys3(SYS_CLOSE, (u64)last_pipe[0], 0, 0);
        sys3(SYS_CLOSE, (u64)last_pipe[1], 0, 0);
    }
    if (t->take == take_pty && r >= 0) {
        sys3(SYS_CLOSE, (u64)last_pty[0], 0, 0);
        sys3(SYS_CLOSE, (u64)last_pty[1], 0, 0);
    }
    if ((t->take == take_open || t->take == take_socket || t->take == take_inet || t->take == take_memfd) && r >= 0)
        sys3(SYS_CLOSE, (u64)r, 0, 0);
    if ((t->take == take_segment || t->take == take_big_segment) && r >= 0) bus(BUS_SEG_DROP, (u64)r, 0, 0);
    if (t->tasks && r > 0) wait_code(r);
    if (t->take == take_request) {
        sys3(SYS_CLOSE, (u64)park[0], 0, 0);
        sys3(SYS_CLOSE, (u64)park[1], 0, 0);
    }
    i64 bad = 0;
    for (u64 k = 0; k < HOLDERS; ++k) bad += wait_code(pids[k]) != 0;
    if (bad != 0) {
        l.n = 0;
        lput(&l, "tafelt: holders failed=");
        lput_dec(&l, bad);
        lend(&l);
    }
}

void start_c(void) {
    out("tafelt: start\n");
    sys3(SYS_PIPE, (u64)hold, 0, 0);
    sys3(SYS_PIPE, (u64)rep, 0, 0);
    for (u64 i = 0; i < sizeof TABLES / sizeof TABLES[0]; ++i) walk(&TABLES[i]);
    out("tafelt: done\n");
    quit(0);
}
