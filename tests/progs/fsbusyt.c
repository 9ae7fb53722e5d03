// Root's calls beside a user's slowest path walk, run as /bin/init of its
// own test disk (on one CPU and on two). The disk holds /tmp/u/big with
// 4,000 files; root gives /tmp/u and it to uid 1000, whose process makes the
// subdirectory s (the last name, so every lookup of it reads past all the
// others) and eight links, each "s/../s/../..." up to the next one, and
// stats through the chain over and over. Meanwhile root sleeps 10 ms and
// stats /bin/init, each timed with the monotonic clock: each must return
// within a second, where a walk that held the one file-system lock made
// root's calls wait for all of it.
#include "rt.h"

PROGRAM_ENTRY

enum {
    SYS_STAT = 4, SYS_NANOSLEEP = 35, SYS_KILL = 62, SYS_MKDIR = 83,
    SYS_SYMLINK = 88, SYS_CHMOD = 90, SYS_CHOWN = 92, SYS_SETUID = 105, SYS_SETGID = 106, SYS_CLOCK_GETTIME = 228
};
enum { SIGKILL = 9, LINKS = 8, ROUNDS = 8 };

struct ts {
    i64 sec, nsec;
};

static void t(const char* what, i64 v) { kv_line("fsbusyt: ", what, v); }

static void cat(char* d, const char* a, const char* b) {
    u64 k = 0;
    for (; *a; ++a) d[k++] = *a;
    for (; *b; ++b) d[k++] = *b;
    d[k] = 0;
}

static void drop_to_user(void) {
    sys3(SYS_SETGID, 1000, 0, 0);
    if (sys3(SYS_SETUID, 1000, 0, 0) != 0) quit(1);
}

static i64 stat_chain(void) {
    struct kstat s;
    return sys3(SYS_STAT, (u64)"/tmp/u/big/l1", (u64)&s, 0);
}

// The user's tree; 'R' into the pipe once it stands, then walks for ever.
static void attacker(i64 wfd) {
    drop_to_user();
    char ok = 'F';
    if (sys3(SYS_MKDIR, (u64)"/tmp/u/big/s", 0755, 0) != 0) {
        sys3(SYS_WRITE, (u64)wfd, (u64)&ok, 1);
        quit(2);
    }
    static char text[1100];
    for (u64 k = 1; k <= LINKS; ++k) {
        u64 n = 0;
        while (n + 5 + 8 < 1010) {
            const char* step = "s/../";
            for (u64 j = 0; j < 5; ++j) text[n++] = step[j];
        }
        const char* end = k < LINKS ? "l" : "h0001";
        for (; *end; ++end) text[n++] = *end;
        if (k < LINKS) text[n++] = (char)('1' + k);
        text[n] = 0;
        char lk[32];
        cat(lk, "/tmp/u/big/l", "");
        lk[12] = (char)('0' + k);
        lk[13] = 0;
        if (sys3(SYS_SYMLINK, (u64)text, (u64)lk, 0) != 0) {
            sys3(SYS_WRITE, (u64)wfd, (u64)&ok, 1);
            quit(4);
        }
    }
    ok = 'R';
    sys3(SYS_WRITE, (u64)wfd, (u64)&ok, 1);
    for (;;) stat_chain();
}

void start_c(void) {
    out("fsbusyt: start\n");
    sys3(SYS_CHMOD, (u64)"/tmp", 01777, 0);
    sys3(SYS_CHOWN, (u64)"/tmp/u", 1000, 1000);
    sys3(SYS_CHOWN, (u64)"/tmp/u/big", 1000, 1000);
    int p[2];
    if (sys3(SYS_PIPE, (u64)p, 0, 0) != 0) quit(1);
    i64 pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) attacker(p[1]);
    char got = 0;
    sys3(SYS_READ, (u64)p[0], (u64)&got, 1);
    t("user tree", got == 'R' ? 0 : got);
    // The user walks by now; root's calls come in between.
    struct ts warm = {0, 100000000};
    sys3(SYS_NANOSLEEP, (u64)&warm, 0, 0);
    i64 sleep_max = 0, stat_max = 0, stat_bad = 0;
    for (u64 r = 0; r < ROUNDS; ++r) {
        struct ts ten = {0, 10000000};
        struct kstat s;
        i64 t0 = mono_ns();
        sys3(SYS_NANOSLEEP, (u64)&ten, 0, 0);
        i64 t1 = mono_ns();
        if (sys3(SYS_STAT, (u64)"/bin/init", (u64)&s, 0) != 0) ++stat_bad;
        i64 t2 = mono_ns();
        if (t1 - t0 > sleep_max) sleep_max = t1 - t0;
        if (t2 - t1 > stat_max) stat_max = t2 - t1;
    }
    t("root sleeps return within a second", sleep_max < 1000000000);
    t("root stats return within a second", stat_max < 1000000000);
    t("root stat failures", stat_bad);
    t("kill user", sys3(SYS_KILL, (u64)pid, SIGKILL, 0));
    t("user ends", wait_code(pid));
    out("fsbusyt: done\n");
    quit(0);
}
