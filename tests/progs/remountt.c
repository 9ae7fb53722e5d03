// The host root's remount of a volume marked changed while a user's
// process makes, writes, renames and removes names over and over, run as
// /bin/init of its own test disk without the journal (on two CPUs). The
// mount's check ends with the volume checked however busy the user is, and
// the user's calls wait for the check instead of failing.
#include "rt.h"

PROGRAM_ENTRY

enum {
    SYS_OPEN = 2, SYS_STAT = 4, SYS_NANOSLEEP = 35, SYS_RENAME = 82, SYS_MKDIR = 83, SYS_UNLINK = 87,
    SYS_CHOWN = 92, SYS_SETUID = 105, SYS_SETGID = 106, SYS_MOUNTCTL = 1401
};
enum { O_WRONLY = 1, O_CREAT = 0100, O_TRUNC = 01000 };

struct ts {
    i64 sec, nsec;
};

static void t(const char* what, i64 v) { kv_line("remountt: ", what, v); }

static void nap(i64 ns) {
    struct ts d = {0, ns};
    sys3(SYS_NANOSLEEP, (u64)&d, 0, 0);
}

// Rounds until /w/stop appears; then its failed calls and its rounds into
// the pipe.
static void user(i64 wfd) {
    sys3(SYS_SETGID, 1000, 0, 0);
    if (sys3(SYS_SETUID, 1000, 0, 0) != 0) quit(1);
    char ok = 'R';
    sys3(SYS_WRITE, (u64)wfd, (u64)&ok, 1);
    i64 res[2] = {0, 0};
    struct kstat s;
    while (sys3(SYS_STAT, (u64)"/w/stop", (u64)&s, 0) != 0) {
        i64 fd = sys3(SYS_OPEN, (u64)"/w/f", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) {
            ++res[0];
        } else {
            if (sys3(SYS_WRITE, (u64)fd, (u64)"written", 7) != 7) ++res[0];
            sys3(SYS_CLOSE, (u64)fd, 0, 0);
        }
        if (sys3(SYS_RENAME, (u64)"/w/f", (u64)"/w/g", 0) != 0) ++res[0];
        if (sys3(SYS_UNLINK, (u64)"/w/g", 0, 0) != 0) ++res[0];
        ++res[1];
    }
    sys3(SYS_WRITE, (u64)wfd, (u64)res, sizeof res);
    quit(0);
}

void start_c(void) {
    out("remountt: start\n");
    sys3(SYS_MKDIR, (u64)"/w", 0755, 0);
    sys3(SYS_CHOWN, (u64)"/w", 1000, 1000);
    int p[2];
    if (sys3(SYS_PIPE, (u64)p, 0, 0) != 0) quit(1);
    i64 pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) user(p[1]);
    char got = 0;
    sys3(SYS_READ, (u64)p[0], (u64)&got, 1);
    t("user runs", got == 'R');
    nap(20000000);
    t("remount", sys3(SYS_MOUNTCTL, 1, 0, 0));
    nap(20000000);
    i64 fd = sys3(SYS_OPEN, (u64)"/w/stop", O_WRONLY | O_CREAT, 0644);
    sys3(SYS_CLOSE, (u64)fd, 0, 0);
    i64 res[2] = {-1, 0};
    sys3(SYS_READ, (u64)p[0], (u64)res, sizeof res);
    t("user calls failed", res[0]);
    t("user went on", res[1] > 0);
    t("user ends", wait_code(pid));
    out("remountt: done\n");
    quit(0);
}
