// Root's sleeps beside a user's forks of a big process, run as /bin/init
// of its own test volume (on one CPU and on two). A uid-1000 process maps
// and touches 120 MiB, then forks FORKS times, each child checking a word
// of the copy and ending at once. Meanwhile, from before the user maps,
// root sleeps 10 ms again and again and counts in timer ticks how late each
// sleep comes back (a map of 120 MiB is as big a piece of work): a fork
// that kept the interrupts off for its whole copy held the timer off for
// as long as the process was big.
#include "late.h"

PROGRAM_ENTRY

enum { SYS_MMAP = 9, SYS_SETUID = 105, SYS_SETGID = 106 };
enum { FORKS = 3, BIG = 120 << 20, PAGE = 4096 };

static void say(i64 fd, char c) { sys3(SYS_WRITE, (u64)fd, (u64)&c, 1); }
static i64 ticks(void) { return sys3(LATE_INFO, LATE_INFO_TICKS, 0, 0); }

// The user: 120 MiB touched, 'R' into ready; at go its forks, each child
// ended with 0 when its copy holds what the parent wrote. The exit code
// tells what failed; the ticks of one fork go to the log.
static void user(i64 ready, i64 go) {
    sys3(SYS_SETGID, 1000, 0, 0);
    if (sys3(SYS_SETUID, 1000, 0, 0) != 0) quit(2);
    char* p = (char*)sys6(SYS_MMAP, 0, BIG, 3 /* rw */, 0x22 /* private anon */, (u64)-1, 0);
    if ((i64)p < 0) quit(3);
    for (u64 at = 0; at < BIG; at += PAGE) p[at] = (char)(at / PAGE);
    char c = 0;
    say(ready, 'R');
    sys3(SYS_READ, (u64)go, (u64)&c, 1);
    i64 t0 = ticks();
    for (u64 i = 0; i < FORKS; ++i) {
        i64 pid = sys3(SYS_FORK, 0, 0, 0);
        if (pid == 0) {
            u64 at = BIG - PAGE * (i + 1);
            quit(p[at] == (char)(at / PAGE) ? 0 : 5);
        }
        int st = 0;
        if (pid < 0 || sys6(SYS_WAIT4, (u64)pid, (u64)&st, 0, 0, 0, 0) != pid) quit(6);
        if (status_code(st) != 0) quit(10 + status_code(st));
    }
    kv_line("forkt: ", "ticks per fork", (ticks() - t0) / FORKS);
    quit(0);
}

void start_c(void) {
    out("forkt: start\n");
    int ready[2], go[2];
    if (sys3(SYS_PIPE, (u64)ready, 0, 0) != 0 || sys3(SYS_PIPE, (u64)go, 0, 0) != 0) quit(1);
    i64 pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) user(ready[1], go[0]);
    late_round("forkt: ", "user memory", "user forks", ready[0], go[1], pid);
    out("forkt: done\n");
    quit(0);
}
