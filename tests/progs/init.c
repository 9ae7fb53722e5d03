// The first program of the test disk: runs pid 1 through the loader's
// paths (exec with arguments and environment, scripts, an interpreter,
// refused images, execve keeping descriptors, spawn) and then hands the
// console script to the built-in test shell.
#include "rt.h"

PROGRAM_ENTRY

static void report(const char* what, i64 v) {
    out("init: ");
    out(what);
    out("=");
    out_dec(v);
    nl();
}

// exec (1001) of path with argv, then the child's exit code (or the error).
static i64 run(const char* path, const char** argv, u64 argc) {
    i64 pid = sys3(SYS_EXEC, (u64)path, (u64)argv, argc);
    return pid < 0 ? pid : wait_code(pid);
}

void start_c(const u64* page) {
    out("init: pid=");
    out_dec(sys3(SYS_GETPID, 0, 0, 0));
    out(" argc=");
    out_dec((i64)argc_of(page));
    out(" argv0=");
    out(argc_of(page) ? argv_of(page, 0) : "");
    nl();

    static const char env[] = "HOME=/\0LANG=C\0";
    report("setenv", sys3(SYS_SETENV, (u64)env, sizeof env - 1, 0));

    const char* a[4] = {"args", "one", "two  words", 0};
    report("args exit", run("/bin/args", a, 3));

    const char* s[3] = {"hello.sh", "a1", 0};
    report("script exit", run("/bin/hello.sh", s, 2));
    const char* c[2] = {"c1", 0};
    report("chain4 exit", run("/bin/c1", c, 1));
    report("chain5", run("/bin/d1", c, 1));

    const char* d[3] = {"dyn", "x", 0};
    report("dyn exit", run("/bin/dyn", d, 2));

    // Broken images /bad/01 to /bad/19 (tests/boot/progdisk.py makes them).
    char bad[12] = "/bad/";
    for (int i = 1; i <= 19; ++i) {
        bad[5] = (char)('0' + i / 10);
        bad[6] = (char)('0' + i % 10);
        bad[7] = 0;
        const char* v[2] = {bad, 0};
        i64 r = sys3(SYS_EXEC, (u64)bad, (u64)v, 1);
        report(bad, r);
        if (r > 0) wait_code(r);
    }

    // execve: a failed one leaves the caller running; a good one keeps
    // the caller's descriptors.
    int fds[2] = {-1, -1};
    report("pipe", sys3(SYS_PIPE, (u64)fds, 0, 0));
    i64 child = sys3(SYS_FORK, 0, 0, 0);
    if (child == 0) {
        const char* m[2] = {"missing", 0};
        report("execve missing", sys3(SYS_EXECVE, (u64)"/bin/missing", (u64)m, 0));
        char fd[2] = {(char)('0' + fds[1]), 0};
        const char* v[5] = {"args", "pipe", fd, 0};
        sys3(SYS_EXECVE, (u64)"/bin/args", (u64)v, 0);
        quit(99);
    }
    sys3(SYS_CLOSE, (u64)fds[1], 0, 0);
    char buf[64];
    i64 n = sys3(SYS_READ, (u64)fds[0], (u64)buf, sizeof buf - 1);
    buf[n > 0 ? n : 0] = 0;
    out("init: pipe says ");
    out(buf);
    report("execve child exit", wait_code(child));

    i64 sp = sys3(SYS_SPAWN, 7, 0, 0);
    report("spawn7 exit", sp < 0 ? sp : wait_code(sp));
    report("spawn17", sys3(SYS_SPAWN, 17, 0, 0));
    i64 sh = sys3(SYS_SPAWN, 8, 0, 0);
    report("shell commands", sh < 0 ? sh : wait_code(sh));
    quit(0);
}
