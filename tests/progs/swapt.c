// A directory swapped for a link while paths go through it, run as
// /bin/init of its own test disk on two CPUs. Root builds the 0700
// directory /rootdir and below it a chain of directories ending in a file
// anyone may write (f) and a directory anyone may write (pub, holding
// root's v): only the search right on /rootdir keeps others out. Two
// uid-1000 processes then race: one swaps its own directory /tmp/u (the
// same chain) and its link /tmp/l -> /rootdir in and out of /tmp/a, the
// other opens, creates, unlinks and links through /tmp/a. A call that
// passed /tmp/a as the directory must act in that directory: root's files
// are never opened for writing, named, made or removed by uid 1000. Root
// checks its files afterwards.
#include "rt.h"

PROGRAM_ENTRY

enum {
    SYS_OPEN = 2, SYS_FSTAT = 5, SYS_LSTAT = 6, SYS_KILL = 62, SYS_RENAME = 82, SYS_MKDIR = 83, SYS_RMDIR = 84,
    SYS_LINK = 86, SYS_UNLINK = 87, SYS_SYMLINK = 88, SYS_CHMOD = 90, SYS_CHOWN = 92, SYS_SETUID = 105,
    SYS_SETGID = 106, SYS_CPUSTAT = 1840
};
enum { O_RDONLY = 0, O_WRONLY = 1, O_CREAT = 0x40, O_EXCL = 0x80, O_TRUNC = 0x200 };
// ROUNDS rounds once the swapper's first move was seen, and on until the
// walk has gone both through its own directory and into the link: the
// swapper may start late or run slowly on a busy machine. CAP ends a run
// that never sees both (the finding then says so).
enum { SIGKILL = 9, EACCES = 13, ROUNDS = 200, CAP = 100 * ROUNDS };

// One write per line: the kernel's notice of the swapper's end must not
// land inside one.
static void t(const char* what, i64 v) {
    char line[96], num[24];
    u64 k = 0;
    for (const char* c = "swapt: "; *c; ++c) line[k++] = *c;
    for (const char* c = what; *c && k < 64; ++c) line[k++] = *c;
    line[k++] = '=';
    for (const char* c = fmt_dec(v, num); *c; ++c) line[k++] = *c;
    line[k++] = '\n';
    sys3(SYS_WRITE, 1, (u64)line, k);
}

static void put_file(const char* path, const char* text, u64 mode) {
    i64 fd = sys3(SYS_OPEN, (u64)path, O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd >= 0) {
        sys3(SYS_WRITE, (u64)fd, (u64)text, slen(text));
        sys3(SYS_CLOSE, (u64)fd, 0, 0);
    }
    sys3(SYS_CHMOD, (u64)path, mode, 0);
}

static void mkdir_mode(const char* p, u64 mode) {
    sys3(SYS_MKDIR, (u64)p, mode, 0);
    sys3(SYS_CHMOD, (u64)p, mode, 0);
}

// The owner of what fd names, or -1.
static i64 owner_fd(i64 fd) {
    struct kstat s;
    return sys3(SYS_FSTAT, (u64)fd, (u64)&s, 0) == 0 ? (i64)s.uid : -1;
}

static i64 owner(const char* p) {
    struct kstat s;
    return sys3(SYS_LSTAT, (u64)p, (u64)&s, 0) == 0 ? (i64)s.uid : -1;
}

static void drop_to_user(void) {
    sys3(SYS_SETGID, 1000, 0, 0);
    if (sys3(SYS_SETUID, 1000, 0, 0) != 0) quit(1);
}

// The same chain of DEPTH directories below /tmp/u (the user's) and
// /rootdir (root's): a walk spends its time below /tmp/a after passing it,
// which is where a swap must not reach it.
enum { DEPTH = 150 };
static char chain_f[512], chain_pub[512], chain_n[512], chain_v[512], chain_d[512];

static void build(char* out, const char* top, const char* last) {
    u64 k = 0;
    for (const char* c = top; *c; ++c) out[k++] = *c;
    for (u64 i = 0; i < DEPTH; ++i) {
        out[k++] = '/';
        out[k++] = 'x';
    }
    if (*last) out[k++] = '/';
    for (const char* c = last; *c; ++c) out[k++] = *c;
    out[k] = 0;
}

// The chain, its file f and its directory pub holding v, below top.
static void make_tree(const char* top, const char* owner_text) {
    char p[512];
    for (u64 d = 1; d <= DEPTH; ++d) {
        build(p, top, "");
        p[slen(top) + 2 * d] = 0;
        mkdir_mode(p, 0755);
    }
    build(p, top, "f");
    put_file(p, owner_text, 0666);
    build(p, top, "pub");
    mkdir_mode(p, 0777);
    build(p, top, "pub/v");
    put_file(p, owner_text, 0666);
}

static __attribute__((noreturn)) void setup_user(void) {
    drop_to_user();
    mkdir_mode("/tmp/u", 0755);
    make_tree("/tmp/u", "user\n");
    sys3(SYS_SYMLINK, (u64)"/rootdir", (u64)"/tmp/l", 0);
    quit(0);
}

static __attribute__((noreturn)) void swapper(void) {
    drop_to_user();
    for (;;) {
        sys3(SYS_RENAME, (u64)"/tmp/u", (u64)"/tmp/a", 0);
        sys3(SYS_RENAME, (u64)"/tmp/a", (u64)"/tmp/u", 0);
        sys3(SYS_RENAME, (u64)"/tmp/l", (u64)"/tmp/a", 0);
        sys3(SYS_RENAME, (u64)"/tmp/a", (u64)"/tmp/l", 0);
    }
}

// Its findings as the exit code: one bit for each kind of reach into
// /rootdir, 16 when its own directory was never used, 32 when the link
// was never met (the walk refused at /rootdir).
static __attribute__((noreturn)) void actor(void) {
    drop_to_user();
    u64 found = 0, own = 0, met = 0, live = 0;
    for (u64 i = 0; i < CAP && found == 0 && (live < ROUNDS || own == 0 || met == 0); ++i) {
        i64 fd = sys3(SYS_OPEN, (u64)chain_f, O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (fd >= 0) {
            if (owner_fd(fd) == 0) found |= 1;
            else ++own;
            sys3(SYS_CLOSE, (u64)fd, 0, 0);
        } else if (fd == -EACCES) {
            ++met;
        }
        if (own != 0 || met != 0) ++live;
        fd = sys3(SYS_OPEN, (u64)chain_n, O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd >= 0) sys3(SYS_CLOSE, (u64)fd, 0, 0);
        sys3(SYS_UNLINK, (u64)chain_n, 0, 0);
        if (sys3(SYS_UNLINK, (u64)chain_v, 0, 0) == 0) {
            fd = sys3(SYS_OPEN, (u64)chain_v, O_WRONLY | O_CREAT, 0666);
            if (fd >= 0) sys3(SYS_CLOSE, (u64)fd, 0, 0);
        }
        if (sys3(SYS_MKDIR, (u64)chain_d, 0777, 0) == 0) sys3(SYS_RMDIR, (u64)chain_d, 0, 0);
        if (sys3(SYS_LINK, (u64)chain_f, (u64)"/tmp/got", 0) == 0) {
            if (owner("/tmp/got") == 0) found |= 2;
            sys3(SYS_UNLINK, (u64)"/tmp/got", 0, 0);
        }
    }
    if (own == 0) found |= 16;
    if (met == 0) found |= 32;
    quit(found);
}

static void file_is(const char* what, const char* path, const char* text) {
    char b[64];
    i64 fd = sys3(SYS_OPEN, (u64)path, O_RDONLY, 0);
    i64 n = fd >= 0 ? sys3(SYS_READ, (u64)fd, (u64)b, sizeof b - 1) : -1;
    if (fd >= 0) sys3(SYS_CLOSE, (u64)fd, 0, 0);
    b[n > 0 ? n : 0] = 0;
    t(what, n > 0 && seq(b, text) && owner(path) == 0);
}

void start_c(void) {
    out("swapt: start\n");
    t("cpus online", sys3(SYS_CPUSTAT, 0, 1, 0));
    mkdir_mode("/tmp", 01777);
    mkdir_mode("/rootdir", 0700);
    make_tree("/rootdir", "root\n");
    build(chain_f, "/tmp/a", "f");
    build(chain_pub, "/rootdir", "pub");
    build(chain_n, "/tmp/a", "pub/n");
    build(chain_v, "/tmp/a", "pub/v");
    build(chain_d, "/tmp/a", "pub/d");

    i64 pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) setup_user();
    t("user tree", wait_code(pid));
    i64 sw = sys3(SYS_FORK, 0, 0, 0);
    if (sw == 0) swapper();
    i64 ac = sys3(SYS_FORK, 0, 0, 0);
    if (ac == 0) actor();
    i64 code = wait_code(ac);
    t("kill swapper", sys3(SYS_KILL, (u64)sw, SIGKILL, 0));
    t("swapper ends", wait_code(sw));
    t("root file opened for writing", (code & 1) != 0);
    t("root file linked", (code & 2) != 0);
    t("own directory used", (code & 16) == 0);
    t("link met", (code & 32) == 0);
    char p[512];
    build(p, "/rootdir", "f");
    file_is("root f intact", p, "root\n");
    build(p, "/rootdir", "pub/v");
    file_is("root v intact", p, "root\n");
    out("swapt: root pub holds");
    out_names(chain_pub);
    out("swapt: done\n");
    quit(0);
}
