// A full volume, run as /bin/init of its own test disk (version 3, whose
// 264-byte entries straddle blocks). A uid-1000 process fills the volume to
// the edge of root's reserve; its next names are refused and leave their
// directory as it was. Then it crashes many of its children: their reports
// are its writes and stop at the reserve too, so root still has all of it
// and can write a file and make a directory.
#include "rt.h"

PROGRAM_ENTRY

enum { SYS_OPEN = 2, SYS_STAT = 4, SYS_PWRITE = 18, SYS_MKDIR = 83, SYS_RMDIR = 84, SYS_UNLINK = 87,
       SYS_CHOWN = 92 };
enum { O_WRONLY = 1, O_CREAT = 0x40, O_TRUNC = 0x200 };
enum { CRASHES = 100, SEGV_CODE = 128 + 11, ENTRY = 264 };

static void t(const char* what, i64 v) { kv_line("vollt: ", what, v); }

static i64 size_of(const char* p) {
    struct kstat st;
    i64 r = sys3(SYS_STAT, (u64)p, (u64)&st, 0);
    return r < 0 ? r : (i64)st.size;
}

static void name(char* b, const char* stem, int i) {
    int n = 0;
    while (stem[n]) b[n] = stem[n], ++n;
    b[n++] = (char)('a' + i / 26);
    b[n++] = (char)('a' + i % 26);
    b[n] = 0;
}

static i64 create(const char* p) {
    i64 fd = sys3(SYS_OPEN, (u64)p, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return fd;
    sys3(SYS_CLOSE, (u64)fd, 0, 0);
    return 0;
}

static char page[4096];

// Files of at most 1 MiB until a write is refused; the refusal.
static i64 fill(const char* stem) {
    i64 r = sizeof page;
    for (int f = 0; f < 26 && r == sizeof page; ++f) {
        char p[64];
        name(p, stem, f);
        i64 fd = sys3(SYS_OPEN, (u64)p, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) return fd;
        for (int k = 0; k < 256 && r == sizeof page; ++k) r = sys3(SYS_WRITE, (u64)fd, (u64)page, sizeof page);
        // A short write: the next one tells why.
        if (r >= 0 && r != sizeof page) r = sys3(SYS_WRITE, (u64)fd, (u64)page, sizeof page);
        sys3(SYS_CLOSE, (u64)fd, 0, 0);
    }
    return r;
}

static void unfill(const char* stem) {
    for (int f = 0; f < 26; ++f) {
        char p[64];
        name(p, stem, f);
        sys3(SYS_UNLINK, (u64)p, 0, 0);
    }
}

// The bytes root can still write, in one file it then removes.
static i64 root_room(void) {
    i64 fd = sys3(SYS_OPEN, (u64)"/tmp/room", O_WRONLY | O_CREAT | O_TRUNC, 0600), n = 0, r = 0;
    if (fd < 0) return fd;
    while ((r = sys3(SYS_WRITE, (u64)fd, (u64)page, 512)) > 0) n += r;
    sys3(SYS_CLOSE, (u64)fd, 0, 0);
    sys3(SYS_UNLINK, (u64)"/tmp/room", 0, 0);
    return n;
}

// ---- The user fills the volume; refused names -------------------------------

static void user_fill(void) {
    // ".", ".." and one name take bytes up to 792: the next entry would
    // reach into a block of its own.
    sys3(SYS_MKDIR, (u64)"/tmp/u/d", 0755, 0);
    t("user fill ends", fill("/tmp/u/big"));
    t("user name", create("/tmp/u/d/a"));
    i64 before = size_of("/tmp/u/d");
    t("user name refused", create("/tmp/u/d/b"));
    t("user mkdir refused", sys3(SYS_MKDIR, (u64)"/tmp/u/d/c", 0755, 0));
    i64 after = size_of("/tmp/u/d");
    t("user directory kept", before == 3 * ENTRY && after == before);
}

// ---- The user crashes its children --------------------------------------------

static void crasher(void) {
    int crashed = 0;
    for (int i = 0; i < CRASHES; ++i) {
        i64 pid = sys3(SYS_FORK, 0, 0, 0);
        if (pid == 0) {
            *(volatile u64*)8 = 1;
            quit(0);
        }
        crashed += wait_code(pid) == SEGV_CODE;
    }
    t("children crashed", crashed);
}

// ---- Root after the fill ----------------------------------------------------

static void root_after(i64 room) {
    i64 fd = sys3(SYS_OPEN, (u64)"/tmp/rootfile", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    t("root writes", fd < 0 ? fd : sys3(SYS_WRITE, (u64)fd, (u64)page, 2000));
    if (fd >= 0) sys3(SYS_CLOSE, (u64)fd, 0, 0);
    t("root mkdir", sys3(SYS_MKDIR, (u64)"/tmp/rootdir", 0700, 0));
    sys3(SYS_UNLINK, (u64)"/tmp/rootfile", 0, 0);
    sys3(SYS_RMDIR, (u64)"/tmp/rootdir", 0, 0);
    t("root room kept", root_room() == room);
    // Root too, once the reserve is gone: a refused name leaves whole entries.
    sys3(SYS_MKDIR, (u64)"/tmp/r", 0700, 0);
    create("/tmp/r/a");
    i64 before = size_of("/tmp/r");
    t("root fill ends", fill("/tmp/rbig"));
    t("root name refused", create("/tmp/r/b"));
    t("root directory kept", before == 3 * ENTRY && size_of("/tmp/r") == before);
    unfill("/tmp/rbig");
    sys3(SYS_UNLINK, (u64)"/tmp/r/a", 0, 0);
    sys3(SYS_RMDIR, (u64)"/tmp/r", 0, 0);
}

void start_c(void) {
    out("vollt: start\n");
    for (u64 i = 0; i < sizeof page; ++i) page[i] = (char)('A' + i % 23);
    sys3(SYS_MKDIR, (u64)"/tmp/u", 0755, 0);
    sys3(SYS_CHOWN, (u64)"/tmp/u", 1000, 1000);
    t("user", wait_code(fork_as(1000, user_fill)));
    i64 room = root_room();
    t("root room", room > 0);
    t("user", wait_code(fork_as(1000, crasher)));
    root_after(room);
    unfill("/tmp/u/big");
    sys3(SYS_UNLINK, (u64)"/tmp/u/d/a", 0, 0);
    sys3(SYS_RMDIR, (u64)"/tmp/u/d", 0, 0);
    out("vollt: done\n");
    quit(0);
}
