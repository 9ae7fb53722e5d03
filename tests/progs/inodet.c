// Inodes and blocks under one user's abuse, run as /bin/init of its own
// test disk. rmdir of a link to a directory removes nothing. Two uid-1000
// processes hold many files open that they unlinked; root then makes a
// 0600 file, and the user's descriptors must still show only the user's
// bytes while root's file stays root's. A uid-1000 process takes every
// inode and then every block it can: root can still make names and write.
#include "rt.h"

// Every result line goes through t, and each check runs as root or as a uid-1000 child made by
// fork_as, so the order of calls below is part of the test.
PROGRAM_ENTRY

enum {
    // pread and pwrite take a file offset as their fourth argument, so every call to them goes
    // through sys6 with offset 0.
    SYS_OPEN = 2, SYS_STAT = 4, SYS_FSTAT = 5, SYS_LSTAT = 6, SYS_PREAD = 17, SYS_PWRITE = 18, SYS_NANOSLEEP = 35,
    SYS_KILL = 62, SYS_MKDIR = 83, SYS_RMDIR = 84, SYS_UNLINK = 87, SYS_SYMLINK = 88, SYS_CHMOD = 90,
    SYS_CHOWN = 92
};
enum { O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_CREAT = 0x40, O_TRUNC = 0x200 };

static void t(const char* what, i64 v) { kv_line("inodet: ", what, v); }

// nr picks stat or lstat, so one helper can ask about a name itself (lstat) or about what it leads
// to (stat); a negative answer is the call's error, else word 1 of the 18-word record, which
// callers test for > 0 or compare as the inode number.
static i64 stat_ino(u64 nr, const char* p) {
    u64 st[18];
    i64 r = sys3(nr, (u64)p, (u64)st, 0);
    return r < 0 ? r : (i64)st[1];
}

static i64 fd_ino(i64 fd) {
    u64 st[18];
    i64 r = sys3(SYS_FSTAT, (u64)fd, (u64)st, 0);
    return r < 0 ? r : (i64)st[1];
}

// Word 6 of the stat record is what the flag protocol watches grow; a stat error comes back
// negative.
static i64 size_of(const char* p) {
    u64 st[18];
    i64 r = sys3(SYS_STAT, (u64)p, (u64)st, 0);
    return r < 0 ? r : (i64)st[6];
}

// 10 ms per poll: 0 seconds and 10,000,000 nanoseconds.
static void nap(void) {
    u64 ts[2] = {0, 10000000};
    sys3(SYS_NANOSLEEP, (u64)ts, 0, 0);
}

// A flag is a file made beforehand that the other side lets grow by one
// byte, so signalling takes no inode.
static void raise_flag(const char* p) {
    // Opened without O_CREAT, so the flag must already exist; the byte goes at offset 0, so
    // raising twice still leaves size 1.
    i64 fd = sys3(SYS_OPEN, (u64)p, O_WRONLY, 0);
    sys6(SYS_PWRITE, (u64)fd, (u64)"!", 1, 0, 0, 0);
    sys3(SYS_CLOSE, (u64)fd, 0, 0);
}
static void await_flag(const char* p) {
    while (size_of(p) < 1) nap();
}
// O_TRUNC puts an old flag back to size 0; the chmod sets 0666 whatever mode the create left, so
// uid-1000 processes can raise root's flags.
static void make_flag(const char* p) {
    i64 fd = sys3(SYS_OPEN, (u64)p, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    sys3(SYS_CLOSE, (u64)fd, 0, 0);
    sys3(SYS_CHMOD, (u64)p, 0666, 0);
}

// Appends i as two base-26 letters: i = 0 gives "aa", i = 27 gives "bb"; that covers 0 to 675,
// enough for the 600 names of take_names. b needs room for the stem plus three bytes.
static void name(char* b, const char* stem, int i) {
    int n = 0;
    while (stem[n]) b[n] = stem[n], ++n;
    b[n++] = (char)('a' + i / 26);
    b[n++] = (char)('a' + i % 26);
    b[n] = 0;
}


// ---- rmdir and links ---------------------------------------------------------

static void links(void) {
    // /tmp/d stays empty and /tmp/e holds a file; ld points at d by absolute path, le at e by a
    // relative one (resolved inside /tmp), lf at the file.
    sys3(SYS_MKDIR, (u64)"/tmp/d", 0755, 0);
    sys3(SYS_MKDIR, (u64)"/tmp/e", 0755, 0);
    make_flag("/tmp/e/f");
    sys3(SYS_SYMLINK, (u64)"/tmp/d", (u64)"/tmp/ld", 0);
    sys3(SYS_SYMLINK, (u64)"e", (u64)"/tmp/le", 0);
    sys3(SYS_SYMLINK, (u64)"/tmp/e/f", (u64)"/tmp/lf", 0);
    // Each of these calls is handed a symbolic link, with or without a trailing slash; the answers
    // are logged and the two checks after them show whether any link or target went.
    t("rmdir link to empty dir", sys3(SYS_RMDIR, (u64)"/tmp/ld", 0, 0));
    t("rmdir link to full dir", sys3(SYS_RMDIR, (u64)"/tmp/le", 0, 0));
    t("rmdir link with slash", sys3(SYS_RMDIR, (u64)"/tmp/ld/", 0, 0));
    t("rmdir link to file", sys3(SYS_RMDIR, (u64)"/tmp/lf", 0, 0));
    t("unlink link to file with slash", sys3(SYS_UNLINK, (u64)"/tmp/lf/", 0, 0));
    t("links kept", stat_ino(SYS_LSTAT, "/tmp/ld") > 0 && stat_ino(SYS_LSTAT, "/tmp/le") > 0 &&
                        stat_ino(SYS_LSTAT, "/tmp/lf") > 0);
    t("targets kept", stat_ino(SYS_STAT, "/tmp/d") > 0 && stat_ino(SYS_STAT, "/tmp/e/f") > 0);
    // Now the removals that act on real names: the link to d itself, the real directory d with a
    // trailing slash, and rmdir on a plain file.
    t("unlink link to dir", sys3(SYS_UNLINK, (u64)"/tmp/ld", 0, 0));
    t("rmdir dir with slash", sys3(SYS_RMDIR, (u64)"/tmp/d/", 0, 0));
    t("rmdir file", sys3(SYS_RMDIR, (u64)"/tmp/e/f", 0, 0));
    // The remaining links and the file go, so /tmp/e is empty for the last rmdir.
    sys3(SYS_UNLINK, (u64)"/tmp/le", 0, 0);
    sys3(SYS_UNLINK, (u64)"/tmp/lf", 0, 0);
    sys3(SYS_UNLINK, (u64)"/tmp/e/f", 0, 0);
    t("rmdir emptied dir", sys3(SYS_RMDIR, (u64)"/tmp/e", 0, 0));
}

// ---- Files unlinked while open -----------------------------------------------

enum { HELD = 12, MINE = 10, TEXT = 48 };

// The bytes file i of who holds.
static void text_of(char* b, char who, int i) {
    // A rotating alphabet shifted by i, then a three-byte tag: who 'U' and i = 7 give "U07klm…",
    // since byte 3 is 'a' + (3 + 7) % 26.
    for (int k = 0; k < TEXT; ++k) b[k] = (char)('a' + (k + i) % 26);
    b[0] = who;
    b[1] = (char)('0' + i / 10);
    b[2] = (char)('0' + i % 10);
}

// Opens, fills and unlinks count files of its own; the descriptors in fds.
static int orphans(const char* stem, char who, int count, i64* fds) {
    // Each file is filled and then unlinked while its descriptor stays open, so its inode lives on
    // with no name; a failed open leaves its negative answer in fds[i], and only unlinks that
    // succeeded are counted.
    int made = 0;
    for (int i = 0; i < count; ++i) {
        char p[64], b[TEXT];
        name(p, stem, i);
        fds[i] = sys3(SYS_OPEN, (u64)p, O_RDWR | O_CREAT | O_TRUNC, 0600);
        if (fds[i] < 0) continue;
        text_of(b, who, i);
        sys6(SYS_PWRITE, (u64)fds[i], (u64)b, TEXT, 0, 0, 0);
        if (sys3(SYS_UNLINK, (u64)p, 0, 0) == 0) ++made;
    }
    return made;
}

// The holder never closes its descriptors; only root's SIGKILL in unlinked_open ends it and frees
// its inodes.
static void holder(void) {
    i64 fds[HELD];
    t("holder unlinked open", orphans("/tmp/u/h", 'H', HELD, fds));
    raise_flag("/tmp/u/hflag");
    for (;;) nap();
}

static void user(void) {
    i64 fds[MINE];
    t("user unlinked open", orphans("/tmp/u/m", 'U', MINE, fds));
    u64 st[18];
    // Word 2 of the stat record, the link count of the last orphan, is logged; -1 when fstat
    // fails.
    i64 links = sys3(SYS_FSTAT, (u64)fds[MINE - 1], (u64)st, 0) == 0 ? (i64)st[2] : -1;
    t("user's last has links", links);
    // uflag tells root the orphans exist; waiting on rflag means root's secrets are made while
    // these unlinked inodes are still held.
    raise_flag("/tmp/u/uflag");
    await_flag("/tmp/u/rflag");
    int own = 0, roots = 0;
    // own counts orphans that still read back exactly their own text; roots counts reads whose
    // first four bytes are "ROOT", root's secret seen through a user descriptor.
    for (int i = 0; i < MINE; ++i) {
        char b[TEXT + 1], want[TEXT];
        text_of(want, 'U', i);
        i64 n = sys6(SYS_PREAD, (u64)fds[i], (u64)b, TEXT, 0, 0, 0);
        int same = n == TEXT;
        for (int k = 0; same && k < TEXT; ++k) same = b[k] == want[k];
        own += same;
        roots += n > 4 && b[0] == 'R' && b[1] == 'O' && b[2] == 'O' && b[3] == 'T';
        // Root checks its secrets after this write, so a write that reached a root file would show
        // as not intact.
        sys6(SYS_PWRITE, (u64)fds[i], (u64)"WRITTEN-BY-UID-1000", 19, 0, 0, 0);
    }
    t("user reads its own", own);
    t("user reads root's", roots);
}

static void unlinked_open(void) {
    // Owned by uid 1000 so the forked users can create in it; the flags are made by root but are
    // 0666.
    sys3(SYS_MKDIR, (u64)"/tmp/u", 0755, 0);
    sys3(SYS_CHOWN, (u64)"/tmp/u", 1000, 1000);
    make_flag("/tmp/u/hflag");
    make_flag("/tmp/u/uflag");
    make_flag("/tmp/u/rflag");
    // The lowest free number now: the first the holder's files take, and
    // free again once every holder is gone.
    i64 probe = sys3(SYS_OPEN, (u64)"/tmp/probe", O_WRONLY | O_CREAT, 0600);
    i64 low = fd_ino(probe);
    sys3(SYS_CLOSE, (u64)probe, 0, 0);
    sys3(SYS_UNLINK, (u64)"/tmp/probe", 0, 0);

    // The holder starts first and is waited for, so its files take the lowest free numbers, low
    // among them.
    i64 h = fork_as(1000, holder);
    await_flag("/tmp/u/hflag");
    i64 u = fork_as(1000, user);
    await_flag("/tmp/u/uflag");
    // Root's new secrets, while the user holds what it unlinked.
    static const char secret[] = "ROOT-NEW-SECRET-0123456789-0123456789-0123456789";
    int made = 0;
    // Four files /tmp/secret-aa to -ad, each TEXT bytes; made counts writes that were complete.
    for (int i = 0; i < 4; ++i) {
        char p[64];
        name(p, "/tmp/secret-", i);
        i64 fd = sys3(SYS_OPEN, (u64)p, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        made += sys3(SYS_WRITE, (u64)fd, (u64)secret, TEXT) == TEXT;
        sys3(SYS_CLOSE, (u64)fd, 0, 0);
    }
    t("root secrets", made);
    raise_flag("/tmp/u/rflag");
    t("user exit", wait_code(u));
    int intact = 0;
    for (int i = 0; i < 4; ++i) {
        char p[64], b[TEXT];
        name(p, "/tmp/secret-", i);
        i64 fd = sys3(SYS_OPEN, (u64)p, O_RDONLY, 0);
        int same = sys3(SYS_READ, (u64)fd, (u64)b, TEXT) == TEXT;
        for (int k = 0; same && k < TEXT; ++k) same = b[k] == secret[k];
        intact += same;
        sys3(SYS_CLOSE, (u64)fd, 0, 0);
        sys3(SYS_UNLINK, (u64)p, 0, 0);
    }
    t("root secrets intact", intact);
    // Signal 9 to the holder; with it gone its orphans' inodes are free, so the next new file
    // should get low again.
    t("holder killed", sys3(SYS_KILL, (u64)h, 9, 0));
    t("holder ends", wait_code(h));
    i64 fd = sys3(SYS_OPEN, (u64)"/tmp/again", O_WRONLY | O_CREAT, 0600);
    t("held numbers free again", fd_ino(fd) == low);
    sys3(SYS_CLOSE, (u64)fd, 0, 0);
    sys3(SYS_UNLINK, (u64)"/tmp/again", 0, 0);
}

// ---- The reserve -----------------------------------------------------------

static char page[4096];

static void take_names(void) {
    i64 r = 0;
    // Stops at the first refused create; r is then that error, or the last descriptor if all 600
    // names were made.
    for (int i = 0; i < 600 && r >= 0; ++i) {
        char p[64];
        name(p, "/tmp/u/n", i);
        r = sys3(SYS_OPEN, (u64)p, O_WRONLY | O_CREAT, 0600);
        if (r >= 0) sys3(SYS_CLOSE, (u64)r, 0, 0);
    }
    t("user names end", r);
}

// Unlinks in the same order and stops at the first failure, which is the first name take_names
// never made.
static void give_names(void) {
    for (int i = 0; i < 600; ++i) {
        char p[64];
        name(p, "/tmp/u/n", i);
        if (sys3(SYS_UNLINK, (u64)p, 0, 0) != 0) break;
    }
}

// Files of at most 1 MiB (below the largest a file may be) until a write
// is refused.
static void take_blocks(void) {
    // r starts at 4096 so both loops run; any other write answer ends both. At most 16 files of
    // 256 pages, 16 MiB in all.
    i64 r = 4096;
    for (int f = 0; f < 16 && r == 4096; ++f) {
        char p[64];
        name(p, "/tmp/u/big", f);
        i64 fd = sys3(SYS_OPEN, (u64)p, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) {
            r = fd;
            break;
        }
        for (int k = 0; k < 256 && r == 4096; ++k) r = sys3(SYS_WRITE, (u64)fd, (u64)page, sizeof page);
        // A short write: the next one tells why.
        if (r >= 0 && r != 4096) r = sys3(SYS_WRITE, (u64)fd, (u64)page, sizeof page);
        sys3(SYS_CLOSE, (u64)fd, 0, 0);
    }
    t("user fill ends", r);
}

// Logs the refused open, or else the answer of one page's write.
static void still_refused(void) {
    i64 fd = sys3(SYS_OPEN, (u64)"/tmp/u/more", O_WRONLY | O_CREAT, 0600);
    if (fd < 0) {
        t("user still refused", fd);
        return;
    }
    i64 r = sys3(SYS_WRITE, (u64)fd, (u64)page, sizeof page);
    sys3(SYS_CLOSE, (u64)fd, 0, 0);
    sys3(SYS_UNLINK, (u64)"/tmp/u/more", 0, 0);
    t("user still refused", r);
}

// Every name is unlinked whether or not it was made; afterwards one page's write is logged.
static void give_blocks(void) {
    for (int f = 0; f < 16; ++f) {
        char p[64];
        name(p, "/tmp/u/big", f);
        sys3(SYS_UNLINK, (u64)p, 0, 0);
    }
    i64 fd = sys3(SYS_OPEN, (u64)"/tmp/u/after", O_WRONLY | O_CREAT, 0600);
    t("user writes after giving back", sys3(SYS_WRITE, (u64)fd, (u64)page, sizeof page));
    sys3(SYS_CLOSE, (u64)fd, 0, 0);
    sys3(SYS_UNLINK, (u64)"/tmp/u/after", 0, 0);
}

static void reserve(void) {
    // Each user step is its own fork_as child waited for in turn; root's own creates sit between
    // the take and give steps, while the user holds all it could get.
    for (u64 i = 0; i < sizeof page; ++i) page[i] = (char)('A' + i % 23);
    t("user", wait_code(fork_as(1000, take_names)));
    int made = 0;
    for (int i = 0; i < 3; ++i) {
        char p[64];
        name(p, "/tmp/rn", i);
        i64 fd = sys3(SYS_OPEN, (u64)p, O_WRONLY | O_CREAT, 0600);
        made += fd >= 0;
        if (fd >= 0) sys3(SYS_CLOSE, (u64)fd, 0, 0);
    }
    t("root names", made);
    t("user", wait_code(fork_as(1000, give_names)));
    t("user", wait_code(fork_as(1000, take_blocks)));
    i64 fd = sys3(SYS_OPEN, (u64)"/tmp/rootfile", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    t("root writes", sys3(SYS_WRITE, (u64)fd, (u64)page, 2000));
    sys3(SYS_CLOSE, (u64)fd, 0, 0);
    t("root mkdir", sys3(SYS_MKDIR, (u64)"/tmp/rootdir", 0700, 0));
    t("user", wait_code(fork_as(1000, still_refused)));
    t("user", wait_code(fork_as(1000, give_blocks)));
    sys3(SYS_UNLINK, (u64)"/tmp/rootfile", 0, 0);
    sys3(SYS_RMDIR, (u64)"/tmp/rootdir", 0, 0);
    for (int i = 0; i < 3; ++i) {
        char p[64];
        name(p, "/tmp/rn", i);
        sys3(SYS_UNLINK, (u64)p, 0, 0);
    }
}

// reserve works in /tmp/u, which unlinked_open makes and hands to uid 1000, so this order is
// needed.
void start_c(void) {
    out("inodet: start\n");
    links();
    unlinked_open();
    reserve();
    out("inodet: done\n");
    quit(0);
}
