// Root's sleeps and its own names beside a user's name calls in a
// directory of 60,000 names, run as /bin/init of its own test volume on
// the ATA disk (on one CPU and on two). A uid-1000 process unlinks the
// last name of the directory, renames the one before it to a new name and
// back onto a third, creates a new name there, and stats four names,
// each call searching the whole directory. Meanwhile root sleeps 10 ms again and again, and
// between its sleeps creates and unlinks a file in /root, counting in
// timer ticks how late each sleep comes back and how long each of its own
// calls takes: a search of the directory in one stretch with interrupts
// off, or one that keeps other calls' names still, held them off for as
// long as it took.
#include "late.h"

PROGRAM_ENTRY

enum { SYS_OPEN = 2, SYS_STAT = 4, SYS_MKDIR = 83, SYS_UNLINK = 87, SYS_RENAME = 82, SYS_CHOWN = 92,
       SYS_SETUID = 105, SYS_SETGID = 106, O_CREAT_RW = 0x42 };

static i64 ticks(void) { return sys3(LATE_INFO, LATE_INFO_TICKS, 0, 0); }
static void say(i64 fd, char c) { sys3(SYS_WRITE, (u64)fd, (u64)&c, 1); }

static i64 make(const char* p) {
    i64 fd = sys3(SYS_OPEN, (u64)p, O_CREAT_RW, 0644);
    if (fd < 0) return fd;
    sys3(SYS_CLOSE, (u64)fd, 0, 0);
    return 0;
}

// The user's calls, each checked: an exit code naming the first that failed.
static void user(i64 ready, i64 go) {
    sys3(SYS_SETGID, 1000, 0, 0);
    if (sys3(SYS_SETUID, 1000, 0, 0) != 0) quit(2);
    struct kstat s;
    if (sys3(SYS_STAT, (u64)"/tmp/u/big/h59999", (u64)&s, 0) != 0) quit(3);
    // A user's first new inode after the mount counts the volume's free
    // ones: that count is not what is watched here.
    if (make("/tmp/u/first") != 0) quit(3);
    char c = 0;
    say(ready, 'R');
    sys3(SYS_READ, (u64)go, (u64)&c, 1);
    i64 t0 = ticks();
    if (sys3(SYS_UNLINK, (u64)"/tmp/u/big/h59999", 0, 0) != 0) quit(4);
    kv_line("namet: ", "unlink ticks", ticks() - t0);
    if (sys3(SYS_RENAME, (u64)"/tmp/u/big/h59998", (u64)"/tmp/u/big/moved", 0) != 0) quit(5);
    kv_line("namet: ", "rename ticks", ticks() - t0);
    if (sys3(SYS_RENAME, (u64)"/tmp/u/big/moved", (u64)"/tmp/u/big/h59997", 0) != 0) quit(6);
    kv_line("namet: ", "rename over ticks", ticks() - t0);
    i64 e = make("/tmp/u/big/made");
    if (e != 0) {
        kv_line("namet: ", "user create", e);
        quit(7);
    }
    kv_line("namet: ", "user ticks", ticks() - t0);
    // Root watches the stats too: each searches the whole directory, and
    // makes way for root's unlinks between its steps.
    if (sys3(SYS_STAT, (u64)"/tmp/u/big/h59999", (u64)&s, 0) != -2) quit(8);
    if (sys3(SYS_STAT, (u64)"/tmp/u/big/h59998", (u64)&s, 0) != -2) quit(9);
    if (sys3(SYS_STAT, (u64)"/tmp/u/big/h59997", (u64)&s, 0) != 0) quit(10);
    if (sys3(SYS_STAT, (u64)"/tmp/u/big/made", (u64)&s, 0) != 0) quit(11);
    kv_line("namet: ", "user stat ticks", ticks() - t0);
    say(ready, 'D');
    quit(0);
}

void start_c(void) {
    out("namet: start\n");
    sys3(SYS_CHOWN, (u64)"/tmp/u", 1000, 1000);
    sys3(SYS_CHOWN, (u64)"/tmp/u/big", 1000, 1000);
    sys3(SYS_MKDIR, (u64)"/root", 0700, 0);
    // The first inode taken after the mount is looked for from the table's
    // start, past all the user's: that search is not what is watched here.
    if (make("/root/mine") != 0 || sys3(SYS_UNLINK, (u64)"/root/mine", 0, 0) != 0) quit(1);
    int ready[2], go[2];
    if (sys3(SYS_PIPE, (u64)ready, 0, 0) != 0 || sys3(SYS_PIPE, (u64)go, 0, 0) != 0) quit(1);
    i64 pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) user(ready[1], go[0]);
    char got = 0;
    sys3(SYS_READ, (u64)ready[0], (u64)&got, 1);
    kv_line("namet: ", "user ready", got == 'R' ? 0 : got);
    sys3(LATE_FCNTL, (u64)ready[0], LATE_SETFL, LATE_NONBLOCK);
    char g = 'G';
    sys3(SYS_WRITE, (u64)go[1], (u64)&g, 1);
    // Until the user's calls are done: a sleep, then a create and an unlink in /root.
    i64 late = 0, create_most = 0, unlink_most = 0, failures = 0, code = 0;
    for (;;) {
        i64 t0 = ticks();
        late_nap();
        i64 t1 = ticks();
        if (t1 - t0 - 1 > late) late = t1 - t0 - 1;
        if (make("/root/mine") != 0) ++failures;
        i64 t2 = ticks();
        if (sys3(SYS_UNLINK, (u64)"/root/mine", 0, 0) != 0) ++failures;
        i64 t3 = ticks();
        if (t2 - t1 > create_most) create_most = t2 - t1;
        if (t3 - t2 > unlink_most) unlink_most = t3 - t2;
        char d = 0;
        if (sys3(SYS_READ, (u64)ready[0], (u64)&d, 1) == 1) break;
        int st = 0;
        i64 r = sys6(SYS_WAIT4, (u64)pid, (u64)&st, LATE_WNOHANG, 0, 0, 0);
        if (r == pid || r < 0) {
            code = r == pid ? status_code(st) : r;
            pid = 0;
            break;
        }
    }
    if (pid != 0) code = wait_code(pid);
    kv_line("namet: ", "user calls", code);
    kv_line("namet: ", "most late ticks", late);
    kv_line("namet: ", "most create ticks", create_most);
    kv_line("namet: ", "most unlink ticks", unlink_most);
    kv_line("namet: ", "root call failures", failures);
    kv_line("namet: ", "root sleeps at most 200 ms late", late <= LATE_MOST_TICKS);
    kv_line("namet: ", "root creates within 200 ms", create_most <= LATE_MOST_TICKS);
    kv_line("namet: ", "root unlinks within 200 ms", unlink_most <= LATE_MOST_TICKS);
    out("namet: done\n");
    quit(0);
}
