// Root's sleeps beside a user's stat loops, run as /bin/init of its own
// test volume (on one CPU and on two). The volume holds five directories
// of 1,200 names each, more than the directory index keeps at once, so a
// loop rotating over them finds most directories unindexed or indexed
// only in part. Two uid-1000 processes stat round after round: one the
// last name, a middle one and a missing one of each directory in turn, the
// other through a link whose text hops through all five, each hop looking
// up the subdirectory made last in a directory. Meanwhile root sleeps
// 10 ms again and again and counts in timer ticks how late each sleep
// comes back: a lookup that searched a whole directory in one stretch with
// interrupts off held the timer off for as long as it took.
#include "late.h"
#include "statrot.h"

PROGRAM_ENTRY

enum { SYS_MKDIR = 83, SYS_SYMLINK = 88, SYS_CHOWN = 92, SYS_SETUID = 105, SYS_SETGID = 106 };
enum { DIRS = STATROT_DIRS, ROUNDS = 8, HOPS = 45, HOP_ROUNDS = 8 };


// In each directory the subdirectory s, its last name; in d0 the link
// "hop": s/../../d1/s/../../d2/... HOPS times, ending in d0's h0600.
static i64 make_tree(void) {
    char p[32];
    for (u64 d = 0; d < DIRS; ++d) {
        u64 k = statrot_put(p, 0, "/tmp/r/d");
        p[k++] = (char)('0' + d);
        statrot_put(p, k, "/s");
        i64 e = sys3(SYS_MKDIR, (u64)p, 0755, 0);
        if (e != 0) {
            kv_line("statt: ", "mkdir", e);
            return 5;
        }
    }
    static char text[1024];
    u64 k = 0;
    for (u64 h = 1; h <= HOPS; ++h) {
        k = statrot_put(text, k, "s/../../d");
        text[k++] = (char)('0' + h % DIRS);
        text[k++] = '/';
    }
    statrot_put(text, k, HOPS % DIRS == 0 ? "h0600" : "none");
    if (sys3(SYS_SYMLINK, (u64)text, (u64)"/tmp/r/d0/hop", 0) != 0) return 6;
    return 0;
}

// The user: the tree, 'R' into ready; at go the hopper forked and the
// rotation run, the hopper's stats as many rounds. The exit code tells
// what failed; the ticks of a rotation round go to the log.
static void user(i64 ready, i64 go) {
    late_be_user();
    i64 made = make_tree();
    if (made != 0) quit(made);
    char c = 0;
    late_say(ready, 'R');
    sys3(SYS_READ, (u64)go, (u64)&c, 1);
    i64 hopper = sys3(SYS_FORK, 0, 0, 0);
    if (hopper == 0) {
        for (u64 r = 0; r < HOP_ROUNDS; ++r) {
            struct kstat s;
            if (sys3(STATROT_STAT, (u64)"/tmp/r/d0/hop", (u64)&s, 0) != 0) quit(7);
        }
        quit(0);
    }
    i64 t0 = late_ticks();
    i64 rot = statrot_rounds(ROUNDS);
    if (rot != 0) quit(rot);
    kv_line("statt: ", "ticks per round", (late_ticks() - t0) / ROUNDS);
    i64 code = wait_code(hopper);
    quit(code == 0 ? 0 : 20 + code);
}

void start_c(void) {
    out("statt: start\n");
    for (u64 d = 0; d < DIRS; ++d) {
        char p[32];
        statrot_name(p, d, 0);
        p[9] = 0;
        sys3(SYS_CHOWN, (u64)p, 1000, 1000);
    }
    int ready[2], go[2];
    if (sys3(SYS_PIPE, (u64)ready, 0, 0) != 0 || sys3(SYS_PIPE, (u64)go, 0, 0) != 0) quit(1);
    i64 pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) user(ready[1], go[0]);
    late_round("statt: ", "user ready", "user stats", ready[0], go[1], pid);
    out("statt: done\n");
    quit(0);
}
