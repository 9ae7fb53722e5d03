// An execve's old image goes without holding other programs up, run as
// /bin/init of its own test volume. uid 1000 holds a big unlinked file
// open close-on-exec and a touched 32 MiB map, and execs this program;
// once the file's blocks start coming back (the old image is being
// released), root starts a program with exec, which returns while the
// file is still being cut, before the new image runs. The same program
// serves as the exec'd images (argv[1]).
#include "late.h"

PROGRAM_ENTRY

enum {
    SYS_OPEN = 2, SYS_MMAP = 9, SYS_PWRITE = 18, SYS_UNLINK = 87, SYS_CHMOD = 90, SYS_SETUID = 105,
    SYS_SETGID = 106, SYS_INFO = 1002
};
enum { O_RDWR = 2, O_CREAT = 0x40, O_CLOEXEC = 0x80000, INFO_FREE_BLOCKS = 5 };
enum { PAGE = 4096, WRITES = 3000 };
enum { RW = 3, PRIVATE_ANON = 0x22 };

static void t(const char* what, i64 v) { kv_line("execrt: ", what, v); }
static i64 map(u64 len, u64 flags, i64 fd) { return sys6(SYS_MMAP, 0, len, RW, flags, (u64)fd, 0); }

static char ready_fd[4];

static void exec_user(i64 ready, i64 go) {
    late_be_user();
    i64 fd = sys3(SYS_OPEN, (u64)"/tmp/cut", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) quit(3);
    static char block[512];
    for (u64 i = 0; i < WRITES; ++i)
        if (sys6(SYS_PWRITE, (u64)fd, (u64)block, sizeof block, (2ul << 20) + i * (32ul << 10), 0, 0) != 512) quit(4);
    if (sys3(SYS_UNLINK, (u64)"/tmp/cut", 0, 0) != 0) quit(5);
    char* p = (char*)map(32 << 20, PRIVATE_ANON, -1);
    if ((i64)p < 0) quit(6);
    for (u64 at = 0; at < (32 << 20); at += PAGE) p[at] = 1;
    late_say(ready, 'R');
    char c = 0;
    sys3(SYS_READ, (u64)go, (u64)&c, 1);
    ready_fd[0] = (char)('0' + ready);
    const char* argv[] = {"/bin/init", "n", ready_fd, 0};
    late_say(ready, 'E');
    sys3(SYS_EXECVE, (u64)"/bin/init", (u64)argv, 0);
    quit(7);
}

// The next byte on the non-blocking pipe, between 10 ms sleeps; 'X' once
// the user has ended without one.
static char next(i64 ready, i64 pid) {
    char c = 0;
    while (sys3(SYS_READ, (u64)ready, (u64)&c, 1) != 1) {
        int st = 0;
        if (pid > 0 && sys6(SYS_WAIT4, (u64)pid, (u64)&st, LATE_WNOHANG, 0, 0, 0) == pid) {
            kv_line("execrt: ", "user ended early", status_code(st));
            return 'X';
        }
        late_nap();
    }
    return c;
}

static i64 info(u64 what) { return sys3(SYS_INFO, what, 0, 0); }

static void exec_round(void) {
    sys3(SYS_CHMOD, (u64)"/tmp", 01777, 0);
    i64 free0 = info(INFO_FREE_BLOCKS);
    int ready[2], go[2];
    if (sys3(SYS_PIPE, (u64)ready, 0, 0) != 0 || sys3(SYS_PIPE, (u64)go, 0, 0) != 0) quit(1);
    i64 pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) exec_user(ready[1], go[0]);
    sys3(LATE_FCNTL, (u64)ready[0], LATE_SETFL, LATE_NONBLOCK);
    char got = next(ready[0], pid);
    t("user file", got == 'R' ? 0 : got);
    late_say(go[1], 'G');
    got = next(ready[0], pid);
    i64 held = info(INFO_FREE_BLOCKS);
    // The old image's file is being cut once blocks come back.
    char c = 0;
    i64 early = 0;
    for (u64 naps = 0; got == 'E' && info(INFO_FREE_BLOCKS) == held && naps < 3000; ++naps) {
        if (sys3(SYS_READ, (u64)ready[0], (u64)&c, 1) == 1) {
            early = c;
            break;
        }
        late_nap();
    }
    const char* argv[] = {"/bin/init", "q"};
    i64 t0 = late_ticks();
    i64 child = sys3(SYS_EXEC, (u64)"/bin/init", (u64)argv, 2);
    i64 spent = late_ticks() - t0;
    i64 freed_then = info(INFO_FREE_BLOCKS);
    i64 new_image = early != 0 ? early : sys3(SYS_READ, (u64)ready[0], (u64)&c, 1) == 1 ? c : 0;
    t("spawn", child > 0 ? 0 : child);
    t("spawned program ends", child > 0 ? wait_code(child) : -1);
    if (new_image == 0) new_image = next(ready[0], 0);
    t("new image runs", new_image == 'N' ? 0 : new_image);
    t("user ends", wait_code(pid));
    i64 free1 = info(INFO_FREE_BLOCKS);
    kv_line("execrt: ", "spawn ticks", spent);
    t("spawn returns while the old image goes", got == 'E' && freed_then < free1 && early == 0);
    t("every block back", free1 == free0);
}

void start_c(void) {
    const u64* args = ARG_PAGE;
    if (argc_of(args) >= 2 && argv_of(args, 1)[0] == 'q') quit(0);
    if (argc_of(args) >= 3 && argv_of(args, 1)[0] == 'n') {
        late_say(argv_of(args, 2)[0] - '0', 'N');
        quit(0);
    }
    out("execrt: start\n");
    exec_round();
    out("execrt: done\n");
    quit(0);
}
