// Containers from ring 3, run as /bin/init of its own test disk: root (in
// no container) creates one with a root directory, a memory limit and a
// CPU share; a forked child enters it and shows its paths confined (links
// inside the root lead to its files, never out), its view of processes and
// its memory charged and limited; the administrator's refusals and the
// counters follow, and the kernel's container report closes the boot. The
// container's root makes a set-uid-root copy of this program in its tree,
// which a uid-1000 process of the host then runs beside the host root's
// own set-uid copy there (argv[1] "euid": the image tells its euid). It
// also creates /bin/sh with mode 06755, over which the host's root then
// copies this program as cp does, and uid 1000 runs that too.
#include "rt.h"

PROGRAM_ENTRY

enum { SYS_OPEN = 2, SYS_STAT = 4, SYS_MMAP = 9, SYS_KILL = 62, SYS_GETCWD = 79, SYS_CHDIR = 80, SYS_MKDIR = 83,
       SYS_SYMLINK = 88, SYS_CHMOD = 90, SYS_CHOWN = 92, SYS_SETUID = 105, SYS_GETEUID = 107, SYS_CTRGET = 1330,
       SYS_CTRSET = 1331, SYS_CTRNEW = 1332, SYS_CTRENTER = 1333 };
enum { O_RDONLY = 0, O_WRONLY = 1, O_CREAT = 0x40, O_TRUNC = 0x200 };
enum { SEL_OWN = 0, SEL_STATE = 1, SEL_USED = 3, SEL_PEAK = 4, SEL_DENIED = 5, SEL_PROCS = 8, SEL_COUNT = 10,
       SEL_CREATED = 11, SEL_DESTROYED = 12, SEL_ESCAPES = 13 };
enum { OP_LIMIT = 0, OP_SHARE = 1, OP_STATE = 4, OP_ROOT = 5 };
#define PAGE 4096ul
#define LIMIT 128

static void say(const char* who, const char* what, i64 v) {
    out(who);
    out(what);
    out("=");
    out_dec(v);
    nl();
}
#define PARENT "ctrt: "
#define KIND "ctrt: kind "
static void p_say(const char* what, i64 v) { say(PARENT, what, v); }
static void c_say(const char* what, i64 v) { say(KIND, what, v); }

static i64 get(u64 sel, u64 c) { return sys3(SYS_CTRGET, sel, c, 0); }

static void put_file(const char* path, const char* text) {
    i64 fd = sys3(SYS_OPEN, (u64)path, O_WRONLY | O_CREAT | O_TRUNC, 0755);
    if (fd >= 0) {
        sys3(SYS_WRITE, (u64)fd, (u64)text, slen(text));
        sys3(SYS_CLOSE, (u64)fd, 0, 0);
    }
}

// The first word of a file: "innen" for the one inside the root, "aussen"
// for the one outside; the error number when it cannot be read.
static void show_file(const char* who, const char* what, const char* path) {
    char b[16] = {0};
    i64 fd = sys3(SYS_OPEN, (u64)path, O_RDONLY, 0);
    out(who);
    out(what);
    out("=");
    if (fd < 0) {
        out_dec(fd);
    } else {
        i64 n = sys3(SYS_READ, (u64)fd, (u64)b, sizeof b - 1);
        sys3(SYS_CLOSE, (u64)fd, 0, 0);
        for (i64 i = 0; i < n; ++i)
            if (b[i] == '\n') b[i] = 0;
        out(n > 0 ? b : "leer");
    }
    nl();
}

static void copy_file(const char* from, const char* to) {
    char b[512];
    i64 in = sys3(SYS_OPEN, (u64)from, O_RDONLY, 0);
    i64 o = sys3(SYS_OPEN, (u64)to, O_WRONLY | O_CREAT | O_TRUNC, 0755);
    i64 n;
    while (in >= 0 && o >= 0 && (n = sys3(SYS_READ, (u64)in, (u64)b, sizeof b)) > 0) sys3(SYS_WRITE, (u64)o, (u64)b, (u64)n);
    sys3(SYS_CLOSE, (u64)in, 0, 0);
    sys3(SYS_CLOSE, (u64)o, 0, 0);
}

// Runs a program in a child of its own: the child's exit code, or 100 plus
// the error number execve gave it.
static i64 run(const char* path) {
    i64 pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) {
        const char* argv[] = {path, 0};
        const char* envp[] = {0};
        i64 r = sys3(SYS_EXECVE, (u64)path, (u64)argv, (u64)envp);
        quit((u64)(r < 0 ? 100 - r : 99));
    }
    int st = 0;
    sys6(SYS_WAIT4, (u64)pid, (u64)&st, 0, 0, 0, 0);
    return status_code(st);
}

// A host process of uid 1000 runs a copy of this program: its image
// reports the euid it got.
static i64 run_as_user(const char* path, const char* what) {
    i64 pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) {
        sys3(SYS_SETUID, 1000, 0, 0);
        const char* argv[] = {path, "euid", what, 0};
        const char* envp[] = {0};
        i64 r = sys3(SYS_EXECVE, (u64)path, (u64)argv, (u64)envp);
        quit((u64)(r < 0 ? 100 - r : 99));
    }
    return wait_code(pid);
}

static i64 setid_bits(const char* path) {
    struct kstat st;
    i64 r = sys3(SYS_STAT, (u64)path, (u64)&st, 0);
    return r != 0 ? r : (i64)(st.mode & 06000);
}

static i64 anon(u64 pages) { return sys6(SYS_MMAP, 0, pages * PAGE, 3, 0x22, (u64)-1, 0); }

// The child: enters, then reports what it sees from inside.
static void inside(u64 c, int ready_w, int go_r) {
    i64 r = sys3(SYS_CTRENTER, c, 0, 0);
    c_say("enter", r);
    if (r != 0) quit(1);
    c_say("own", get(SEL_OWN, 0));
    c_say("other container", get(SEL_STATE, c + 1));
    c_say("create", sys3(SYS_CTRNEW, 0, 0, 0));
    show_file(KIND, "geheim", "/geheim");
    show_file(KIND, "absolute link", "/esc");
    show_file(KIND, "dotdot link", "/sub/up");
    show_file(KIND, "dotdot path", "/../../geheim");
    c_say("symlink", sys3(SYS_SYMLINK, (u64)"/geheim", (u64)"/mine", 0));
    show_file(KIND, "own link", "/mine");
    // Its own program made set-uid root: the bits do not stay.
    copy_file("/prog", "/y");
    c_say("chown of its program", sys3(SYS_CHOWN, (u64)"/y", 0, 0));
    c_say("set-uid bit", sys3(SYS_CHMOD, (u64)"/y", 04755, 0));
    c_say("set-id bits kept", setid_bits("/y"));
    // A program it creates with set-id bits keeps none either, so the host
    // root's later copy over it (cp: O_TRUNC, then write) raises nobody.
    i64 fd = sys3(SYS_OPEN, (u64)"/bin/sh", O_WRONLY | O_CREAT | O_TRUNC, 06755);
    c_say("create with set-id bits", fd >= 0);
    sys3(SYS_CLOSE, (u64)fd, 0, 0);
    c_say("created set-id bits", setid_bits("/bin/sh"));
    // Interpreters named by a script or a program are looked up inside too:
    // these two exist only outside (102: no such file).
    c_say("script with an outside interpreter", run("/skript"));
    c_say("program with an outside interpreter", run("/dyn"));
    c_say("chdir up", sys3(SYS_CHDIR, (u64)"/../..", 0, 0));
    char cwd[64] = {0};
    sys3(SYS_GETCWD, (u64)cwd, sizeof cwd, 0);
    out("ctrt: kind cwd=");
    out(cwd);
    nl();
    // Processes: its own child is in view, the first process is not.
    i64 g = sys3(SYS_FORK, 0, 0, 0);
    if (g == 0) quit(7);
    c_say("signal own child", sys3(SYS_KILL, (u64)g, 0, 0));
    c_say("own child exit", wait_code(g));
    c_say("signal pid 1", sys3(SYS_KILL, 1, 0, 0));
    // Memory: every page mapped is charged; past the limit nothing is.
    i64 used0 = get(SEL_USED, 0);
    i64 m = anon(64);
    c_say("map 64", m > 0 ? 1 : m);
    c_say("charged", get(SEL_USED, 0) - used0);
    c_say("map past the limit", anon(LIMIT));
    c_say("charged after refusal", get(SEL_USED, 0) - used0);
    c_say("refusals", get(SEL_DENIED, 0) > 0);
    sys3(SYS_WRITE, (u64)ready_w, (u64)"x", 1);
    char x;
    sys3(SYS_READ, (u64)go_r, (u64)&x, 1);  // until the parent lets go
    quit(0);
}

void start_c(void) {
    const u64* ap = ARG_PAGE;
    if (argc_of(ap) >= 3 && seq(argv_of(ap, 1), "euid")) {
        out("ctrt: ");
        out(argv_of(ap, 2));
        say(" as uid 1000", " euid", sys3(SYS_GETEUID, 0, 0, 0));
        quit(0);
    }
    out("ctrt: start");
    nl();
    sys3(SYS_MKDIR, (u64)"/box", 0755, 0);
    sys3(SYS_MKDIR, (u64)"/box/sub", 0755, 0);
    sys3(SYS_MKDIR, (u64)"/box/bin", 0755, 0);
    put_file("/geheim", "aussen\n");
    put_file("/box/geheim", "innen\n");
    sys3(SYS_SYMLINK, (u64)"/geheim", (u64)"/box/esc", 0);
    sys3(SYS_SYMLINK, (u64)"../../../geheim", (u64)"/box/sub/up", 0);
    show_file(PARENT, "outside, absolute link", "/box/esc");
    put_file("/box/skript", "#!/bin/args\n");
    copy_file("/bin/dyn", "/box/dyn");
    copy_file("/bin/init", "/box/prog");
    copy_file("/bin/init", "/box/hsuid");
    sys3(SYS_CHMOD, (u64)"/box/hsuid", 04755, 0);
    p_say("outside, script", run("/box/skript"));

    i64 c = sys3(SYS_CTRNEW, (u64)"kiste", 0, 0);
    p_say("new", c);
    p_say("enter without root", sys3(SYS_CTRENTER, (u64)c, 0, 0));
    p_say("root", sys3(SYS_CTRSET, (u64)c, OP_ROOT, (u64)"/box"));
    p_say("root outside", sys3(SYS_CTRSET, (u64)c, OP_ROOT, (u64)"/"));
    p_say("limit", sys3(SYS_CTRSET, (u64)c, OP_LIMIT, LIMIT));
    p_say("looser limit", sys3(SYS_CTRSET, (u64)c, OP_LIMIT, 2 * LIMIT));
    p_say("share", sys3(SYS_CTRSET, (u64)c, OP_SHARE, 50));

    int ready[2], go[2];
    sys3(SYS_PIPE, (u64)ready, 0, 0);
    sys3(SYS_PIPE, (u64)go, 0, 0);
    i64 pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) {
        sys3(SYS_CLOSE, (u64)ready[0], 0, 0);
        sys3(SYS_CLOSE, (u64)go[1], 0, 0);
        inside((u64)c, ready[1], go[0]);
    }
    sys3(SYS_CLOSE, (u64)ready[1], 0, 0);
    sys3(SYS_CLOSE, (u64)go[0], 0, 0);
    char x;
    sys3(SYS_READ, (u64)ready[0], (u64)&x, 1);
    p_say("members", get(SEL_PROCS, (u64)c));
    p_say("destroy while used", sys3(SYS_CTRSET, (u64)c, OP_STATE, 0));
    sys3(SYS_CLOSE, (u64)go[1], 0, 0);
    p_say("child exit", wait_code(pid));
    p_say("members after", get(SEL_PROCS, (u64)c));
    p_say("charged after", get(SEL_USED, (u64)c));
    p_say("peak", get(SEL_PEAK, (u64)c) >= 64);
    show_file(PARENT, "link made inside", "/box/mine");
    p_say("container root's program", run_as_user("/box/y", "container root's program"));
    p_say("host root's program", run_as_user("/box/hsuid", "host root's program"));
    copy_file("/bin/init", "/box/bin/sh");
    p_say("program it created", run_as_user("/box/bin/sh", "program it created"));

    i64 d = sys3(SYS_CTRNEW, (u64)"leer", 0, 0);
    p_say("second", d);
    p_say("destroy", sys3(SYS_CTRSET, (u64)d, OP_STATE, 0));
    p_say("count", get(SEL_COUNT, 0));
    p_say("created", get(SEL_CREATED, 0));
    p_say("destroyed", get(SEL_DESTROYED, 0));
    out("ctrt: done");
    nl();
    quit(0);
}
