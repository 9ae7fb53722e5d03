// Root's sleeps beside a user's execs of a big program, run as /bin/init
// of its own test volume (on one CPU and on two). A uid-1000 process writes
// /tmp/big, a position-independent program whose SEGMENTS segments each
// read the whole 6 MiB file over the same pages (96 MiB of reads for one
// load), which exits at once, and runs it EXECS times (fork, execve,
// wait). Meanwhile root sleeps 10 ms again and again and counts in timer
// ticks how late each sleep comes back: a load that kept the interrupts
// off for all its pages held the timer off for as long as the file made it.
#include "late.h"
#include "bigelf.h"

PROGRAM_ENTRY

enum { SYS_CHMOD = 90, SYS_SETUID = 105, SYS_SETGID = 106 };
enum { EXECS = 2 };


// The user: the program written, 'R' into ready; at go its runs, each
// ended with 0. The exit code tells what failed.
static void user(i64 ready, i64 go) {
    late_be_user();
    i64 made = bigelf_write("/tmp/big");
    if (made != 0) quit(made);
    char c = 0;
    late_say(ready, 'R');
    sys3(SYS_READ, (u64)go, (u64)&c, 1);
    for (u64 i = 0; i < EXECS; ++i) {
        i64 pid = sys3(SYS_FORK, 0, 0, 0);
        if (pid == 0) {
            char* argv[] = {"big", 0};
            sys3(SYS_EXECVE, (u64)"/tmp/big", (u64)argv, 0);
            quit(5);
        }
        int st = 0;
        if (pid < 0 || sys6(SYS_WAIT4, (u64)pid, (u64)&st, 0, 0, 0, 0) != pid) quit(6);
        if (status_code(st) != 0) quit(10 + status_code(st));
    }
    quit(0);
}

void start_c(void) {
    out("loadt: start\n");
    sys3(SYS_CHMOD, (u64)"/tmp", 01777, 0);
    int ready[2], go[2];
    if (sys3(SYS_PIPE, (u64)ready, 0, 0) != 0 || sys3(SYS_PIPE, (u64)go, 0, 0) != 0) quit(1);
    i64 pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) user(ready[1], go[0]);
    // Watched from the runs on: the setup's 64 KiB writes are not bounded yet.
    late_round_of("loadt: ", "user program", "user runs", ready[0], go[1], pid, 0);
    out("loadt: done\n");
    quit(0);
}
