// Paths as the task that gives them, run as /bin/init of its own test disk.
// Root builds a 0700 directory /sec with a file, a directory, a program, a
// link and a FAT volume mounted inside, links to it and into it from /pub,
// and a sticky /tmp with other users' entries. Children that drop to uid
// 1000 (and 2000) then try every path call on what lies behind /sec, named
// directly, relatively, through links and link chains and from an open
// directory; they remove and move entries of the sticky /tmp; and they
// register file types, which must not reach root or other users. Root's own
// answers at the end show the same paths work for whoever may search.
#include "rt.h"

PROGRAM_ENTRY

enum {
    SYS_OPEN = 2, SYS_STAT = 4, SYS_LSTAT = 6, SYS_CHDIR = 80, SYS_RENAME = 82, SYS_MKDIR = 83, SYS_RMDIR = 84,
    SYS_LINK = 86, SYS_UNLINK = 87, SYS_SYMLINK = 88, SYS_READLINK = 89, SYS_CHMOD = 90, SYS_CHOWN = 92,
    SYS_MOUNT = 165, SYS_UMOUNT = 166, SYS_FCHOWNAT = 260, SYS_FCHMODAT = 268, SYS_FACCESSAT = 269,
    SYS_UTIMENSAT = 280, SYS_CTRSET = 1331, SYS_CTRNEW = 1332, SYS_CTRENTER = 1333, SYS_FTYPE = 1900,
    SYS_FOPEN = 1901, SYS_FREG = 1903
};
enum { O_RDONLY = 0, O_WRONLY = 1, O_CREAT = 0x40, O_TRUNC = 0x200, O_DIRECTORY = 0x10000 };
#define AT_FDCWD ((u64)-100)
#define AT_SYMLINK_NOFOLLOW 0x100

static void t(const char* what, i64 v) {
    out("walkt: ");
    out(what);
    out("=");
    out_dec(v);
    nl();
}

static void put_file(const char* path, const char* text, u64 mode) {
    i64 fd = sys3(SYS_OPEN, (u64)path, O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd >= 0) {
        sys3(SYS_WRITE, (u64)fd, (u64)text, slen(text));
        sys3(SYS_CLOSE, (u64)fd, 0, 0);
    }
    sys3(SYS_CHMOD, (u64)path, mode, 0);
}

static void copy_file(const char* from, const char* to) {
    char b[512];
    i64 in = sys3(SYS_OPEN, (u64)from, O_RDONLY, 0);
    i64 o = sys3(SYS_OPEN, (u64)to, O_WRONLY | O_CREAT | O_TRUNC, 0755);
    i64 n;
    while (in >= 0 && o >= 0 && (n = sys3(SYS_READ, (u64)in, (u64)b, sizeof b)) > 0) sys3(SYS_WRITE, (u64)o, (u64)b, (u64)n);
    sys3(SYS_CLOSE, (u64)in, 0, 0);
    sys3(SYS_CLOSE, (u64)o, 0, 0);
    sys3(SYS_CHMOD, (u64)to, 0755, 0);
}

static void mkdir_mode(const char* p, u64 mode) {
    sys3(SYS_MKDIR, (u64)p, mode, 0);
    sys3(SYS_CHMOD, (u64)p, mode, 0);
}

// An open's answer as a verdict: 0 for a descriptor (closed again), else the error.
static i64 opened(const char* p) {
    i64 fd = sys3(SYS_OPEN, (u64)p, O_RDONLY, 0);
    if (fd < 0) return fd;
    sys3(SYS_CLOSE, (u64)fd, 0, 0);
    return 0;
}

static i64 stat_of(u64 nr, const char* p) {
    u64 st[18];
    return sys3(nr, (u64)p, (u64)st, 0);
}

// A program in a child of its own: its exit code, or 100 plus the error
// number of its execve.
static i64 run(const char* path) {
    i64 pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) {
        const char* argv[] = {path, 0};
        const char* envp[] = {0};
        i64 r = sys3(SYS_EXECVE, (u64)path, (u64)argv, (u64)envp);
        quit((u64)(r < 0 ? 100 - r : 99));
    }
    return wait_code(pid);
}

// 1901's answer: the exit code of the program it started, or its error.
static i64 fopen_code(const char* p) {
    i64 pid = sys3(SYS_FOPEN, (u64)p, 0, 0);
    return pid > 0 ? wait_code(pid) : pid;
}

static unsigned char row[128];

static void record(const char* ext, const char* magic, const char* prog) {
    for (int i = 0; i < 128; ++i) row[i] = 0;
    row[8] = 2;
    u64 ml = magic ? slen(magic) : 0;
    row[24] = (unsigned char)ml;
    for (u64 i = 0; i < ml; ++i) row[32 + i] = (unsigned char)magic[i];
    for (u64 i = 0; ext && ext[i]; ++i) row[48 + i] = (unsigned char)ext[i];
    for (u64 i = 0; prog[i]; ++i) row[64 + i] = (unsigned char)prog[i];
}

static i64 reg(const char* ext, const char* magic, const char* prog) {
    record(ext, magic, prog);
    return sys3(SYS_FREG, (u64)row, 128, 0);
}

static i64 as(u64 uid, void (*body)(void)) { return wait_code(fork_as(uid, body)); }

// ---- uid 1000 behind /sec ----------------------------------------------------

static void behind(void) {
    // open and stat, named directly, through links, chains and relative links
    t("open direct", opened("/sec/f"));
    t("open link", opened("/pub/lf"));
    t("open relative link", opened("/pub/rel"));
    t("open chain", opened("/pub/chain"));
    t("open dir link", opened("/pub/ls/f"));
    t("open deeper", opened("/pub/ld/g"));
    t("stat direct", stat_of(SYS_STAT, "/sec/f"));
    t("stat link", stat_of(SYS_STAT, "/pub/lf"));
    t("lstat link itself", stat_of(SYS_LSTAT, "/pub/lf"));
    t("lstat through parent", stat_of(SYS_LSTAT, "/pub/ls/f"));
    t("lstat missing behind", stat_of(SYS_LSTAT, "/pub/ls/nothing"));
    // the name calls
    t("unlink", sys3(SYS_UNLINK, (u64)"/pub/ls/f", 0, 0));
    t("rename out", sys3(SYS_RENAME, (u64)"/pub/ls/f", (u64)"/tmp/x", 0));
    put_file("/tmp/mine", "mine\n", 0644);
    t("rename in", sys3(SYS_RENAME, (u64)"/tmp/mine", (u64)"/pub/ls/y", 0));
    // link names the link itself: the new name still leads behind the wall.
    t("link of linked", sys3(SYS_LINK, (u64)"/pub/lf", (u64)"/tmp/hl", 0));
    t("open new link", opened("/tmp/hl"));
    t("link behind linked dir", sys3(SYS_LINK, (u64)"/pub/ls/f", (u64)"/tmp/hl2", 0));
    t("link into", sys3(SYS_LINK, (u64)"/tmp/mine", (u64)"/pub/ld/h", 0));
    t("mkdir", sys3(SYS_MKDIR, (u64)"/pub/ls/new", 0755, 0));
    t("symlink", sys3(SYS_SYMLINK, (u64)"x", (u64)"/pub/ls/sl", 0));
    char b[64];
    t("readlink behind", sys3(SYS_READLINK, (u64)"/pub/ls/lnk", (u64)b, sizeof b));
    t("readlink own side", sys3(SYS_READLINK, (u64)"/pub/lf", (u64)b, sizeof b));
    t("utimensat", sys6(SYS_UTIMENSAT, AT_FDCWD, (u64)"/pub/lf", 0, 0, 0, 0));
    t("utimensat nofollow behind", sys6(SYS_UTIMENSAT, AT_FDCWD, (u64)"/pub/ls/lnk", 0, AT_SYMLINK_NOFOLLOW, 0, 0));
    t("chmod", sys3(SYS_CHMOD, (u64)"/pub/lf", 0777, 0));
    t("chdir link", sys3(SYS_CHDIR, (u64)"/pub/ls", 0, 0));
    t("chdir deeper", sys3(SYS_CHDIR, (u64)"/pub/ld", 0, 0));
    t("execve", run("/pub/ls/prog"));
    t("execve direct", run("/sec/prog"));
    t("ftype", sys3(SYS_FTYPE, (u64)"/pub/ls/f.txt", 0, 0));
    t("ftype link", sys3(SYS_FTYPE, (u64)"/pub/ltxt", 0, 0));
    t("fopen", fopen_code("/pub/ls/prog"));
    // relative paths from a working directory beside /sec
    t("chdir pub", sys3(SYS_CHDIR, (u64)"/pub", 0, 0));
    t("open relative", opened("ls/f"));
    t("open relative link", opened("lf"));
    t("open dotdot", opened("../sec/f"));
    // the *at calls from an open directory
    i64 dfd = sys3(SYS_OPEN, (u64)"/pub", O_RDONLY | O_DIRECTORY, 0);
    t("dirfd", dfd >= 0);
    t("fchmodat", sys6(SYS_FCHMODAT, (u64)dfd, (u64)"ls/f", 0777, 0, 0, 0));
    t("faccessat", sys6(SYS_FACCESSAT, (u64)dfd, (u64)"lf", 4, 0, 0, 0));
    t("fchownat", sys6(SYS_FCHOWNAT, (u64)dfd, (u64)"rel", 1000, 1000, 0, 0));
    t("utimensat dirfd", sys6(SYS_UTIMENSAT, (u64)dfd, (u64)"ls/f", 0, 0, 0, 0));
    t("faccessat open side", sys6(SYS_FACCESSAT, (u64)dfd, (u64)"file", 4, 0, 0, 0));
    sys3(SYS_CLOSE, (u64)dfd, 0, 0);
    // the FAT volume mounted inside /sec
    t("fat open", opened("/sec/fat/x"));
    t("fat link", opened("/pub/lfat"));
    t("fat stat link", stat_of(SYS_STAT, "/pub/lfat"));
    t("fat unlink", sys3(SYS_UNLINK, (u64)"/pub/ls/fat/x", 0, 0));
    t("fat rename", sys3(SYS_RENAME, (u64)"/pub/ls/fat/x", (u64)"/pub/ls/fat/y", 0));
    t("open side", opened("/pub/file"));
    // the read-only ext4 volume: its own 0700 directory, and its link to /sec
    t("ext4 behind its 0700", opened("/cbox/e4/d/f"));
    t("ext4 stat behind", stat_of(SYS_STAT, "/cbox/e4/d/f"));
    t("ext4 link to sec", opened("/cbox/e4/lk"));
    t("ext4 open side", opened("/cbox/e4/open.txt"));
}

// ---- the sticky /tmp ------------------------------------------------------------

static void sticky_1000(void) {
    t("sticky unlink other", sys3(SYS_UNLINK, (u64)"/tmp/rootf", 0, 0));
    t("sticky rename other", sys3(SYS_RENAME, (u64)"/tmp/rootf", (u64)"/tmp/z", 0));
    t("sticky rmdir other", sys3(SYS_RMDIR, (u64)"/tmp/rootd", 0, 0));
    put_file("/tmp/own", "own\n", 0644);
    t("sticky rename onto other", sys3(SYS_RENAME, (u64)"/tmp/own", (u64)"/tmp/rootf", 0));
    t("sticky rename own", sys3(SYS_RENAME, (u64)"/tmp/own", (u64)"/tmp/own2", 0));
    t("sticky unlink own", sys3(SYS_UNLINK, (u64)"/tmp/own2", 0, 0));
    t("sticky mkdir own", sys3(SYS_MKDIR, (u64)"/tmp/myd", 0755, 0));
    t("sticky rmdir own", sys3(SYS_RMDIR, (u64)"/tmp/myd", 0, 0));
    t("sticky dir owner unlinks", sys3(SYS_UNLINK, (u64)"/tmp/ud/rf", 0, 0));
    put_file("/tmp/keep", "keep\n", 0644);
}

static void sticky_2000(void) {
    t("sticky other user unlink", sys3(SYS_UNLINK, (u64)"/tmp/keep", 0, 0));
    t("sticky other user rename", sys3(SYS_RENAME, (u64)"/tmp/keep", (u64)"/tmp/k2", 0));
}

// ---- file types -------------------------------------------------------------------

static void types_1000(void) {
    copy_file("/bin/args", "/tmp/evil");
    put_file("/tmp/a.wlk", "data\n", 0644);
    put_file("/tmp/s.sh", "#!/bin/args\n", 0755);
    i64 r = reg(".wlk", 0, "/tmp/evil");
    t("types own row", r >= 8);
    t("types own applies", sys3(SYS_FTYPE, (u64)"/tmp/a.wlk", 0, 0) == r);
    t("types own opens", fopen_code("/tmp/a.wlk"));
    t("types builtin", reg(".txt", 0, "/tmp/evil"));
    t("types magic row", reg(0, "#!", "/tmp/evil") >= 8);
    t("types builtin wins", sys3(SYS_FTYPE, (u64)"/tmp/s.sh", 0, 0));
    t("types third", reg(".w3", 0, "/tmp/evil") >= 8);
    t("types fourth", reg(".w4", 0, "/tmp/evil") >= 8);
    t("types fifth", reg(".w5", 0, "/tmp/evil"));
    t("types replace own", reg(".w4", 0, "/bin/args") >= 8);
    record(".w4", 0, "");
    row[8] = 0;
    t("types give back", sys3(SYS_FREG, (u64)row, 128, 0) >= 8);
    t("types room again", reg(".w5", 0, "/tmp/evil") >= 8);
}

static void types_2000(void) {
    t("types other user", sys3(SYS_FTYPE, (u64)"/tmp/a.wlk", 0, 0));
    t("types other user opens", fopen_code("/tmp/a.wlk"));
    t("types other user prog", fopen_code("/tmp/b.own"));
}

// ---- a container rooted at /cbox ------------------------------------------------------

static void in_box(u64 c) {
    i64 r = sys3(SYS_CTRENTER, c, 0, 0);
    t("box enter", r);
    if (r != 0) quit(1);
    t("box ftype outside", sys3(SYS_FTYPE, (u64)"/sec/f.txt", 0, 0));
    t("box ftype link", sys3(SYS_FTYPE, (u64)"/esc.txt", 0, 0));
    t("box fopen link", fopen_code("/esc"));
    t("box fopen setuid", fopen_code("/sec/suid"));
    t("box fat link", opened("/fl"));
    t("box own", opened("/inner"));
    t("box ext4 link", opened("/e4/lk"));
    t("box ext4 file", opened("/e4/open.txt"));
    quit(0);
}

void start_c(void) {
    out("walkt: start\n");
    mkdir_mode("/tmp", 01777);
    mkdir_mode("/sec", 0700);
    put_file("/sec/f", "geheim\n", 0644);
    put_file("/sec/f.txt", "geheim\n", 0644);
    mkdir_mode("/sec/d", 0755);
    put_file("/sec/d/g", "tief\n", 0644);
    copy_file("/bin/args", "/sec/prog");
    sys3(SYS_SYMLINK, (u64)"f", (u64)"/sec/lnk", 0);
    mkdir_mode("/sec/fat", 0755);
    // The launch may have put the volume on /mnt: it lives behind /sec here.
    sys3(SYS_UMOUNT, (u64)"/mnt", 0, 0);
    t("mount fat", sys6(SYS_MOUNT, (u64)"/dev/hdb1", (u64)"/sec/fat", (u64)"vfat", 0, 0, 0));
    put_file("/sec/fat/x", "fat\n", 0644);
    mkdir_mode("/cbox", 0755);
    mkdir_mode("/cbox/e4", 0755);
    t("mount ext4", sys6(SYS_MOUNT, (u64)"/dev/hdb2", (u64)"/cbox/e4", (u64)"ext4", 1, 0, 0));
    mkdir_mode("/pub", 0755);
    put_file("/pub/file", "offen\n", 0644);
    sys3(SYS_SYMLINK, (u64)"/sec", (u64)"/pub/ls", 0);
    sys3(SYS_SYMLINK, (u64)"/sec/f", (u64)"/pub/lf", 0);
    sys3(SYS_SYMLINK, (u64)"../sec/f", (u64)"/pub/rel", 0);
    sys3(SYS_SYMLINK, (u64)"/pub/lf", (u64)"/pub/chain", 0);
    sys3(SYS_SYMLINK, (u64)"/sec/d", (u64)"/pub/ld", 0);
    sys3(SYS_SYMLINK, (u64)"/sec/fat/x", (u64)"/pub/lfat", 0);
    sys3(SYS_SYMLINK, (u64)"/sec/f.txt", (u64)"/pub/ltxt", 0);
    as(1000, behind);

    put_file("/tmp/rootf", "root\n", 0644);
    mkdir_mode("/tmp/rootd", 0755);
    mkdir_mode("/tmp/ud", 01777);
    sys3(SYS_CHOWN, (u64)"/tmp/ud", 1000, 1000);
    put_file("/tmp/ud/rf", "2000\n", 0644);
    sys3(SYS_CHOWN, (u64)"/tmp/ud/rf", 2000, 2000);
    as(1000, sticky_1000);
    as(2000, sticky_2000);
    t("sticky root unlinks", sys3(SYS_UNLINK, (u64)"/tmp/keep", 0, 0));
    t("sticky root rmdir", sys3(SYS_RMDIR, (u64)"/tmp/rootd", 0, 0));

    as(1000, types_1000);
    t("types root", sys3(SYS_FTYPE, (u64)"/tmp/a.wlk", 0, 0));
    t("types root opens", fopen_code("/tmp/a.wlk"));
    t("types root script", sys3(SYS_FTYPE, (u64)"/tmp/s.sh", 0, 0));
    put_file("/tmp/b.own", "data\n", 0644);
    t("types root row", reg(".own", 0, "/tmp/evil") >= 8);
    t("types root prog of user", fopen_code("/tmp/b.own"));
    t("types root runs user file", fopen_code("/tmp/evil"));
    as(2000, types_2000);

    // A container rooted at /cbox: links and 1900/1901 stay below it.
    put_file("/cbox/inner", "innen\n", 0644);
    sys3(SYS_SYMLINK, (u64)"/sec/prog", (u64)"/cbox/esc", 0);
    sys3(SYS_SYMLINK, (u64)"/sec/f.txt", (u64)"/cbox/esc.txt", 0);
    sys3(SYS_SYMLINK, (u64)"/sec/fat/x", (u64)"/cbox/fl", 0);
    copy_file("/bin/args", "/sec/suid");
    sys3(SYS_CHMOD, (u64)"/sec/suid", 04755, 0);
    i64 c = sys3(SYS_CTRNEW, (u64)"wbox", 0, 0);
    t("box root", sys3(SYS_CTRSET, (u64)c, 5, (u64)"/cbox"));
    i64 pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) in_box((u64)c);
    t("box child", wait_code(pid));

    // Root may search /sec: the same paths answer.
    t("root open link", opened("/pub/lf"));
    t("root open chain", opened("/pub/chain"));
    t("root open dir link", opened("/pub/ls/f"));
    t("root fat link", opened("/pub/lfat"));
    t("root stat link", stat_of(SYS_STAT, "/pub/ls/d/g"));
    t("root execve", run("/pub/ls/prog"));
    t("root ftype link", sys3(SYS_FTYPE, (u64)"/pub/ltxt", 0, 0));
    out("walkt: done\n");
    quit(0);
}
