// The file calls side by side with Linux: one line "ft: <case> = <result>"
// per case, the same program run on the host's Linux in a temporary
// directory and in vesk, the lines compared by tests/boot/cases/fcalls.py.
// Everything happens below the directory given as the first argument
// ("/tmp" without one). Results are the raw return values (-errno on
// failure); what differs between two systems by nature (descriptor
// numbers, inode numbers, times) is reduced to what must agree.
#include "rt.h"

// Every case goes through the same path: begin starts a line in the shared buffer lb with "ft:
// <case> = ", put_s, put_d and put_o append to it, and end sends it with a single write, so each
// case is one line. P builds absolute paths below base in one of four slots, so a call can take
// two or three paths at once. start_c reads the base from argv[1] and runs the case groups in a
// fixed order. That order matters because later groups use what earlier ones left behind: f1 (15
// bytes by then), t, sd and the links. _start hands start_c the stack pointer as it was at entry,
// aligns the stack, and traps with ud2 if start_c ever returns.
__asm__(".globl _start\n_start:\n mov %rsp,%rdi\n and $-16,%rsp\n call start_c\n ud2\n");

enum {
    NR_OPEN = 2, NR_STAT = 4, NR_FSTAT = 5, NR_LSTAT = 6, NR_LSEEK = 8, NR_PREAD = 17, NR_PWRITE = 18,
    NR_READV = 19, NR_WRITEV = 20, NR_DUP = 32, NR_DUP2 = 33, NR_FCNTL = 72, NR_FSYNC = 74,
    NR_RENAME = 82, NR_MKDIR = 83, NR_RMDIR = 84, NR_LINK = 86, NR_UNLINK = 87, NR_SYMLINK = 88,
    NR_READLINK = 89, NR_SETUID = 105, NR_SYNC = 162, NR_GETDENTS64 = 217, NR_UTIMENSAT = 280
};
// The values are x86-64 Linux's, so both systems get the same numbers; 0x40 is the octal 0100 used
// elsewhere.
enum { O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_CREAT = 0x40, O_EXCL = 0x80, O_TRUNC = 0x200,
       O_APPEND = 0x400, O_DIRECTORY = 0x10000 };
enum { F_DUPFD = 0, F_GETFD = 1, F_GETFL = 3, F_GETLK = 5, F_SETLK = 6 };

// An address no process of either system has mapped: past the end of vesk's user window.
#define BAD ((u64)0x4C700000)

// This is the x86-64 Linux layout: two shorts and pad take 8 bytes, start sits at offset 8, len at
// 16, pid at 24. The whole struct is 32 bytes.
struct flock {
    short type, whence;
    int pad;
    i64 start, len;
    int pid, pad2;
};
struct iovec {
    u64 base, len;
};

// ---- Output: each line leaves in one write ----------------------------------------

static char lb[512];
// Length of the line being built; begin resets it to 0.
static u64 ll;
// Stops two bytes short of the buffer so that end's newline always fits; longer text is cut off
// without an error.
static void put_s(const char* s) {
    while (*s && ll < sizeof lb - 2) lb[ll++] = *s++;
}
static void put_d(i64 v) {
    char b[24];
    put_s(fmt_dec(v, b));
}
// Builds octal digits from the right, then prefixes "0". For example, 0644 (420) gives digits
// 6,4,4 and prints "0644", and 0 prints "00".
static void put_o(u64 v) {
    char b[24];
    int i = 23;
    b[i] = 0;
    do b[--i] = (char)('0' + (v & 7)), v >>= 3;
    while (v);
    put_s("0");
    put_s(b + i);
}
static void begin(const char* name) {
    ll = 0;
    put_s("ft: ");
    put_s(name);
    put_s(" = ");
}
static void end(void) {
    lb[ll++] = '\n';
    sys3(SYS_WRITE, 1, (u64)lb, ll);
}
// Prints a raw result, so an error shows as its negative errno.
static void say(const char* name, i64 v) {
    begin(name);
    put_d(v);
    end();
}
// A descriptor or error: "fd" for any descriptor, the error otherwise.
static void say_fd(const char* name, i64 v) {
    begin(name);
    if (v >= 0)
        put_s("fd");
    else
        put_d(v);
    end();
}

// ---- Paths below the base ------------------------------------------------------------

static char base[256];
// Four slots so that link, rename and symlink can pass two paths and keep a third alive. Each call
// to P with the same k overwrites that slot.
static char pb[4][1100];
// The copy of rel stops at 1099 bytes so the terminating zero always fits; base itself is at most
// 255 bytes.
static const char* P(int k, const char* rel) {
    u64 i = 0, j = 0;
    for (; base[i]; ++i) pb[k][i] = base[i];
    pb[k][i++] = '/';
    for (; rel[j] && i < sizeof pb[k] - 1; ++j) pb[k][i++] = rel[j];
    pb[k][i] = 0;
    return pb[k];
}

static i64 sopen(const char* p, u64 flags) { return sys6(NR_OPEN, (u64)p, flags, 0666, 0, 0, 0); }
static i64 sclose(i64 fd) { return sys3(SYS_CLOSE, (u64)fd, 0, 0); }
static i64 swrite(i64 fd, const char* s, u64 n) { return sys3(SYS_WRITE, (u64)fd, (u64)s, n); }
static i64 sread(i64 fd, char* b, u64 n) { return sys3(SYS_READ, (u64)fd, (u64)b, n); }
static i64 slseek(i64 fd, i64 off, u64 whence) { return sys3(NR_LSEEK, (u64)fd, (u64)off, whence); }
static i64 sstat(const char* p, struct kstat* st) { return sys3(NR_STAT, (u64)p, (u64)st, 0); }
static i64 slstat(const char* p, struct kstat* st) { return sys3(NR_LSTAT, (u64)p, (u64)st, 0); }
static i64 sfstat(i64 fd, struct kstat* st) { return sys3(NR_FSTAT, (u64)fd, (u64)st, 0); }
static i64 smkdir(const char* p) { return sys3(NR_MKDIR, (u64)p, 0777, 0); }
static i64 sfcntl(i64 fd, u64 cmd, u64 arg) { return sys3(NR_FCNTL, (u64)fd, cmd, arg); }
// Returns the raw wait status, for example 0 after quit(0), or the error of wait4.
static i64 swait(i64 pid) {
    int st = 0;
    i64 r = sys6(SYS_WAIT4, (u64)pid, (u64)&st, 0, 0, 0, 0);
    return r < 0 ? r : st;
}

// A single stat buffer shared by every case; each reading comes right after the call that filled
// it.
static struct kstat st;

// Size of the file at p, or the error of stat.
static i64 size_of(const char* p) {
    i64 r = sstat(p, &st);
    return r < 0 ? r : (i64)st.size;
}

// ---- The cases ---------------------------------------------------------------------

static void reads_and_writes(void) {
    const char* f1 = P(0, "f1");
    i64 fd = sopen(f1, O_CREAT | O_RDWR);
    say_fd("open creat", fd);
    say("write 10", swrite(fd, "0123456789", 10));
    say("lseek set 0", slseek(fd, 0, 0));
    char b[128];
    // After "write 10" and the seek to 0, the read should return 10 and "0123456789". The next
    // read is at end of file and returns 0.
    i64 n = sread(fd, b, 100);
    begin("read 100");
    put_d(n);
    put_s(" ");
    for (i64 i = 0; i < n && i < 10; ++i) lb[ll++] = b[i];
    end();
    say("read at end", sread(fd, b, 100));
    say("lseek end", slseek(fd, 0, 2));
    // Offset 10 plus 5 gives 15; the next two seeks should fail and leave the offset there, which
    // is what "lseek cur" then shows.
    say("lseek end+5", slseek(fd, 5, 2));
    say("lseek negative", slseek(fd, -100, 0));
    say("lseek whence 9", slseek(fd, 0, 9));
    say("lseek cur", slseek(fd, 0, 1));
    slseek(fd, 10, 0);
    // Offset 10 is set first so that the next line can show pread does not move it: 4 bytes from 3
    // is "3456", and the offset stays 10.
    n = sys6(NR_PREAD, (u64)fd, (u64)b, 4, 3, 0, 0);
    begin("pread 4 at 3");
    put_d(n);
    put_s(" ");
    for (i64 i = 0; i < n && i < 4; ++i) lb[ll++] = b[i];
    end();
    say("offset after pread", slseek(fd, 0, 1));
    // Writing "ab" at 12 grows the file from 10 to 14 bytes while the offset stays at 10.
    say("pwrite 2 at 12", sys6(NR_PWRITE, (u64)fd, (u64)"ab", 2, 12, 0, 0));
    say("offset after pwrite", slseek(fd, 0, 1));
    say("size after pwrite", size_of(f1));
    say("pread offset -1", sys6(NR_PREAD, (u64)fd, (u64)b, 4, (u64)-1, 0, 0));
    say("read bad buffer", sread(fd, (char*)BAD, 10));
    say("write bad buffer", swrite(fd, (const char*)BAD, 10));
    say("read closed fd", sread(9, b, 10));
    say("fsync file", sys3(NR_FSYNC, (u64)fd, 0, 0));
    say("fsync closed fd", sys3(NR_FSYNC, 9, 0, 0));
    say("sync", sys3(NR_SYNC, 0, 0, 0));
    sclose(fd);

    fd = sopen(f1, O_WRONLY | O_APPEND);
    say_fd("open append", fd);
    say("append write", swrite(fd, "Z", 1));
    say("size after append", size_of(f1));
    say("read write-only", sread(fd, b, 1));
    // Keeps the access-mode bits and the append bit, so flags that differ by system drop out.
    // O_WRONLY|O_APPEND should print 1025.
    say("getfl", sfcntl(fd, F_GETFL, 0) & 0x403);
    sclose(fd);
    fd = sopen(f1, O_RDONLY);
    say("write read-only", swrite(fd, "x", 1));
    sclose(fd);

    // The empty middle element checks that a zero-length piece is skipped: 5 plus 7 gives 12
    // bytes, "hello world!".
    struct iovec io[3] = {{(u64)"hello", 5}, {(u64)"", 0}, {(u64)" world!", 7}};
    fd = sopen(P(0, "vec"), O_CREAT | O_RDWR | O_TRUNC);
    say("writev 5+0+7", sys3(NR_WRITEV, (u64)fd, (u64)io, 3));
    slseek(fd, 0, 0);
    char x[4], y[100];
    struct iovec in[2] = {{(u64)x, 4}, {(u64)y, 100}};
    // The 12 bytes split into 4 for x ("hell") and 8 for y.
    say("readv 4+100", sys3(NR_READV, (u64)fd, (u64)in, 2));
    // 1025 elements is one past Linux's limit of 1024 per call.
    say("writev 1025", sys3(NR_WRITEV, (u64)fd, (u64)io, 1025));
    say("writev bad array", sys3(NR_WRITEV, (u64)fd, BAD, 2));
    sclose(fd);

    int p[2];
    sys3(SYS_PIPE, (u64)p, 0, 0);
    // Each call here needs a file, so on a pipe it should fail.
    say("pread pipe", sys6(NR_PREAD, (u64)p[0], (u64)b, 1, 0, 0, 0));
    say("lseek pipe", slseek(p[0], 0, 0));
    say("fsync pipe", sys3(NR_FSYNC, (u64)p[1], 0, 0));
    sfstat(p[0], &st);
    begin("fstat pipe mode");
    put_o(st.mode);
    end();
    sclose(p[0]);
    sclose(p[1]);
}

static void opens(void) {
    // f1 exists since reads_and_writes, so O_EXCL must refuse it.
    say_fd("open excl existing", sopen(P(0, "f1"), O_CREAT | O_EXCL | O_RDWR));
    say_fd("open missing", sopen(P(0, "missing"), O_RDONLY));
    say_fd("open creat in missing dir", sopen(P(0, "nodir/x"), O_CREAT | O_RDWR));
    say_fd("open below a file", sopen(P(0, "f1/x"), O_RDONLY));
    say_fd("open dir write", sopen(base, O_WRONLY));
    say_fd("open file as dir", sopen(P(0, "f1"), O_RDONLY | O_DIRECTORY));
    say_fd("open bad pointer", sopen((const char*)BAD, O_RDONLY));
    static char longp[5000];
    // Alternating '/' and 'a' gives a 4999-byte path made of short names, so only the total length
    // is too great.
    for (int i = 0; i < 4999; ++i) longp[i] = i % 2 ? 'a' : '/';
    longp[0] = '/';
    say_fd("open path too long", sopen(longp, O_RDONLY));
    char name[300];
    for (int i = 0; i < 299; ++i) name[i] = 'n';
    name[299] = 0;
    say_fd("open name too long", sopen(P(0, name), O_CREAT | O_RDWR));
    i64 fd = sopen(base, O_RDONLY | O_DIRECTORY);
    say_fd("open dir", fd);
    char b[8];
    // A read on a directory should fail, not return entries.
    say("read dir", sread(fd, b, 8));
    sclose(fd);
    fd = sopen(P(0, "t"), O_CREAT | O_RDWR);
    swrite(fd, "abc", 3);
    sclose(fd);
    fd = sopen(P(0, "t"), O_RDWR | O_TRUNC);
    say_fd("open trunc", fd);
    say("size after trunc", size_of(P(0, "t")));
    sclose(fd);
}

static void stats(void) {
    // f1 holds 14 bytes after the pwrite plus the appended "Z", so the size should be 15 with
    // nlink 1.
    say("stat file", sstat(P(0, "f1"), &st));
    begin("stat file fields");
    put_o(st.mode);
    put_s(" size ");
    put_d((i64)st.size);
    put_s(" nlink ");
    put_d((i64)st.nlink);
    end();
    smkdir(P(0, "sd"));
    sstat(P(0, "sd"), &st);
    begin("stat dir mode");
    put_o(st.mode);
    end();
    say("stat missing", sstat(P(0, "missing"), &st));
    say("stat bad buffer", sys3(NR_STAT, (u64)P(0, "f1"), BAD, 0));
    say("stat bad buffer missing", sys3(NR_STAT, (u64)P(0, "missing"), BAD, 0));
    say("stat bad path", sstat((const char*)BAD, &st));
    say("stat below a file", sstat(P(0, "f1/x"), &st));
    say("stat empty path", sstat("", &st));
    say("fstat closed fd", sfstat(9, &st));
    i64 fd = sopen(P(0, "f1"), O_RDONLY);
    sfstat(fd, &st);
    begin("fstat file");
    put_o(st.mode);
    put_s(" size ");
    put_d((i64)st.size);
    end();
    say("fstat bad buffer", sys3(NR_FSTAT, (u64)fd, BAD, 0));
    sclose(fd);
}

static void names(void) {
    say("mkdir", smkdir(P(0, "d1")));
    say("mkdir existing", smkdir(P(0, "d1")));
    say("mkdir in missing dir", smkdir(P(0, "nodir/x")));
    say("mkdir below a file", smkdir(P(0, "f1/x")));
    say("mkdir bad pointer", sys3(NR_MKDIR, BAD, 0777, 0));
    say("rmdir file", sys3(NR_RMDIR, (u64)P(0, "f1"), 0, 0));
    say("unlink dir", sys3(NR_UNLINK, (u64)P(0, "d1"), 0, 0));
    sclose(sopen(P(0, "d1/inner"), O_CREAT | O_RDWR));
    say("rmdir not empty", sys3(NR_RMDIR, (u64)P(0, "d1"), 0, 0));
    say("unlink inner", sys3(NR_UNLINK, (u64)P(0, "d1/inner"), 0, 0));
    say("unlink inner again", sys3(NR_UNLINK, (u64)P(0, "d1/inner"), 0, 0));
    say("rmdir", sys3(NR_RMDIR, (u64)P(0, "d1"), 0, 0));
    say("rmdir again", sys3(NR_RMDIR, (u64)P(0, "d1"), 0, 0));
    say("unlink bad pointer", sys3(NR_UNLINK, BAD, 0, 0));

    // f1 and h1 share an inode, so the nlink read through h1 should be 2.
    say("link", sys3(NR_LINK, (u64)P(0, "f1"), (u64)P(1, "h1"), 0));
    sstat(P(0, "h1"), &st);
    say("link nlink", (i64)st.nlink);
    say("link existing", sys3(NR_LINK, (u64)P(0, "f1"), (u64)P(1, "h1"), 0));
    say("link missing", sys3(NR_LINK, (u64)P(0, "missing"), (u64)P(1, "h2"), 0));
    say("link dir", sys3(NR_LINK, (u64)P(0, "sd"), (u64)P(1, "h3"), 0));
    say("rename", sys3(NR_RENAME, (u64)P(0, "h1"), (u64)P(1, "r1"), 0));
    say("stat old name", sstat(P(0, "h1"), &st));
    say("size new name", size_of(P(0, "r1")));
    say("rename missing", sys3(NR_RENAME, (u64)P(0, "h1"), (u64)P(1, "r2"), 0));
    // r1, which is still f1's inode, replaces t, the file truncated in opens.
    say("rename onto file", sys3(NR_RENAME, (u64)P(0, "r1"), (u64)P(1, "t"), 0));
    // Moving sd into its own subtree must fail.
    say("rename dir below itself", sys3(NR_RENAME, (u64)P(0, "sd"), (u64)P(1, "sd/in"), 0));

    say("symlink", sys3(NR_SYMLINK, (u64)"target-text", (u64)P(0, "l1"), 0));
    char b[64];
    // "target-text" is 11 bytes; readlink returns the length and adds no terminating zero.
    i64 n = sys3(NR_READLINK, (u64)P(0, "l1"), (u64)b, sizeof b);
    begin("readlink");
    put_d(n);
    put_s(" ");
    for (i64 i = 0; i < n && i < 20; ++i) lb[ll++] = b[i];
    end();
    // A short buffer truncates to 4 bytes instead of failing.
    say("readlink short buffer", sys3(NR_READLINK, (u64)P(0, "l1"), (u64)b, 4));
    say("readlink file", sys3(NR_READLINK, (u64)P(0, "f1"), (u64)b, sizeof b));
    say("readlink missing", sys3(NR_READLINK, (u64)P(0, "missing"), (u64)b, sizeof b));
    say("readlink bad buffer", sys3(NR_READLINK, (u64)P(0, "l1"), BAD, 8));
    say("symlink existing", sys3(NR_SYMLINK, (u64)"x", (u64)P(0, "l1"), 0));
    say("symlink empty target", sys3(NR_SYMLINK, (u64)"", (u64)P(0, "l9"), 0));
    // lstat describes the link itself: a symlink mode and size 11, the length of its target.
    slstat(P(0, "l1"), &st);
    begin("lstat link");
    put_o(st.mode);
    put_s(" size ");
    put_d((i64)st.size);
    end();
    say("stat dangling link", sstat(P(0, "l1"), &st));
    // The target is f1's absolute path, built in slot 2 while slot 0 holds the link name.
    sys3(NR_SYMLINK, (u64)P(2, "f1"), (u64)P(0, "l2"), 0);
    sstat(P(0, "l2"), &st);
    begin("stat through link");
    put_o(st.mode);
    end();
    say("unlink link", sys3(NR_UNLINK, (u64)P(0, "l2"), 0, 0));
    say("target stays", size_of(P(0, "f1")) > 0);

    // Seconds and nanoseconds for atime, then mtime; this should print "1000 2000".
    u64 ts[4] = {1000, 0, 2000, 0};
    say("utimensat", sys6(NR_UTIMENSAT, (u64)-100, (u64)P(0, "f1"), (u64)ts, 0, 0, 0));
    sstat(P(0, "f1"), &st);
    begin("times");
    put_d((i64)st.atime);
    put_s(" ");
    put_d((i64)st.mtime);
    end();
    // The first pair's nanosecond word is a marker, not a count. If the case works as its name
    // says, atime keeps 1000 from above while mtime becomes 3000; it would read 5 otherwise.
    u64 omit[4] = {5, 0x3FFFFFFE, 3000, 0};
    sys6(NR_UTIMENSAT, (u64)-100, (u64)P(0, "f1"), (u64)omit, 0, 0, 0);
    sstat(P(0, "f1"), &st);
    begin("times omit");
    put_d((i64)st.atime);
    put_s(" ");
    put_d((i64)st.mtime);
    end();
    say("utimensat missing", sys6(NR_UTIMENSAT, (u64)-100, (u64)P(0, "missing"), 0, 0, 0, 0));
    say("utimensat bad times", sys6(NR_UTIMENSAT, (u64)-100, (u64)P(0, "f1"), BAD, 0, 0, 0));
}

// Names sorted, each with its record length and type.
static void listing(void) {
    smkdir(P(0, "g"));
    sclose(sopen(P(0, "g/a"), O_CREAT | O_RDWR));
    sclose(sopen(P(0, "g/bcdefgh"), O_CREAT | O_RDWR));
    smkdir(P(0, "g/sub"));
    i64 fd = sopen(P(0, "g"), O_RDONLY | O_DIRECTORY);
    // lb serves as scratch space here; the say that follows overwrites it.
    say("getdents too small", sys3(NR_GETDENTS64, (u64)fd, (u64)lb, 10));
    static char buf[1024];
    i64 n = sys3(NR_GETDENTS64, (u64)fd, (u64)buf, sizeof buf);
    say("getdents bytes", n);
    const char* order[5] = {".", "..", "a", "bcdefgh", "sub"};
    for (int k = 0; k < 5; ++k) {
        // Entry order is not the same on both systems, so each expected name is looked for across
        // the whole buffer and printed in a fixed order.
        for (i64 at = 0; at < n;) {
            // In a dirent64 record, reclen is at offset 16, the type at 18 and the name at 19. On
            // Linux the length is 19 plus the name and its zero, rounded up to 8: "a" gives 24 and
            // "bcdefgh" gives 32.
            unsigned short reclen = *(unsigned short*)(buf + at + 16);
            const char* name = buf + at + 19;
            if (seq(name, order[k])) {
                begin("dirent");
                put_s(name);
                put_s(" reclen ");
                put_d(reclen);
                put_s(" type ");
                put_d(*(unsigned char*)(buf + at + 18));
                end();
            }
            // A zero length would never move the position forward, so the scan stops there.
            if (reclen == 0) break;
            at += reclen;
        }
    }
    say("getdents at end", sys3(NR_GETDENTS64, (u64)fd, (u64)buf, sizeof buf));
    // Rewinding makes entries available again, so the bad buffer is actually written to instead of
    // the call returning 0 at end of file.
    slseek(fd, 0, 0);
    say("getdents bad buffer", sys3(NR_GETDENTS64, (u64)fd, BAD, sizeof buf));
    sclose(fd);
    fd = sopen(P(0, "f1"), O_RDONLY);
    say("getdents file", sys3(NR_GETDENTS64, (u64)fd, (u64)buf, sizeof buf));
    sclose(fd);
    say("getdents closed fd", sys3(NR_GETDENTS64, 9, (u64)buf, sizeof buf));
}

static void descriptors(void) {
    i64 fd = sopen(P(0, "f1"), O_RDWR);
    // Returns the lowest free descriptor from 10 up; that is expected to be 10 on both systems,
    // and it is closed right after.
    say("dupfd min 10", sfcntl(fd, F_DUPFD, 10));
    sclose(10);
    say("getfd", sfcntl(fd, F_GETFD, 0));
    say("fcntl bad cmd", sfcntl(fd, 999, 0));
    say("fcntl closed fd", sfcntl(9, F_GETFD, 0));
    // Descriptor numbers differ between systems, so only equality with fd is printed.
    say("dup2 same", sys3(NR_DUP2, (u64)fd, (u64)fd, 0) == fd);
    i64 d = sys3(NR_DUP, (u64)fd, 0, 0);
    say("dup writes", swrite(d, "q", 1));
    sclose(d);
    sclose(fd);
}

static i64 lock(i64 fd, u64 cmd, short type, i64 start, i64 len, struct flock* out) {
    // Type 0 is read, 1 is write and 2 is unlock, with whence 0 counted from the start of the
    // file; len 0 reaches to the end of the file.
    struct flock fl = {type, 0, 0, start, len, 0, 0};
    i64 r = sfcntl(fd, cmd, (u64)&fl);
    if (out) *out = fl;
    return r;
}

// Record locks between processes; a lock goes when its process ends.
static void locks(void) {
    i64 fd = sopen(P(0, "f1"), O_RDWR);
    i64 me = sys3(SYS_GETPID, 0, 0, 0);
    say("lock write 0-99", lock(fd, F_SETLK, 1, 0, 100, 0));
    // A process's own locks never conflict with each other, so retaking the same range succeeds.
    say("lock again by owner", lock(fd, F_SETLK, 1, 0, 100, 0));
    say("lock bad whence", sfcntl(fd, F_SETLK, (u64)&(struct flock){1, 9, 0, 0, 1, 0, 0}));
    say("lock bad type", lock(fd, F_SETLK, 7, 0, 1, 0));
    say("lock bad pointer", sfcntl(fd, F_SETLK, BAD));
    i64 child = sys3(SYS_FORK, 0, 0, 0);
    if (child == 0) {
        struct flock got;
        // Bytes 50 to 60 fall inside the parent's write lock on 0 to 99, so this should fail.
        say("child read lock 50-60", lock(fd, F_SETLK, 0, 50, 11, 0));
        // Should report the parent's lock: type 1, whence 0, start 0, len 100, with owner 1.
        lock(fd, F_GETLK, 0, 50, 11, &got);
        begin("child getlk");
        put_d(got.type);
        put_s(" ");
        put_d(got.whence);
        put_s(" ");
        put_d(got.start);
        put_s(" ");
        put_d(got.len);
        put_s(" owner ");
        put_d(got.pid == me);
        end();
        // This range is free, so the child takes it and holds it until it exits.
        say("child lock 100-199", lock(fd, F_SETLK, 1, 100, 100, 0));
        quit(0);
    }
    say("child exit", swait(child));
    struct flock got;
    lock(fd, F_GETLK, 1, 100, 100, &got);
    // Should print 2 (unlock) when the child's exit dropped its lock on 100 to 199.
    say("after child exit 100-199", got.type);

    // A process killed by a signal (its own fault) loses its locks as well.
    int p[2], q[2];
    sys3(SYS_PIPE, (u64)p, 0, 0);
    sys3(SYS_PIPE, (u64)q, 0, 0);
    child = sys3(SYS_FORK, 0, 0, 0);
    if (child == 0) {
        // The child holds 200 to 299, signals "L", and waits for "G" before it faults.
        lock(fd, F_SETLK, 1, 200, 100, 0);
        swrite(p[1], "L", 1);
        char c = 0;
        while (sread(q[0], &c, 1) != 1) {}
        *(volatile int*)8 = 1;
        quit(0);
    }
    // vesk's pipe reads give up after a bounded wait: a slow child is waited for.
    char c = 0;
    // Loops until one byte arrives, since a read may return without data.
    while (sread(p[0], &c, 1) != 1) {}
    // Asks at byte 250, so the child's lock (start 200, len 100) should come back with its pid.
    lock(fd, F_GETLK, 0, 250, 1, &got);
    begin("held by child");
    put_d(got.type);
    put_s(" ");
    put_d(got.start);
    put_s(" ");
    put_d(got.len);
    put_s(" pid ");
    put_d(got.pid == child);
    end();
    swrite(q[1], "G", 1);
    say("faulted child reaped", swait(child) >= 0);
    // Once the faulted child is reaped, 200 to 299 should be reported as free (2).
    lock(fd, F_GETLK, 1, 200, 100, &got);
    say("after fault 200-299", got.type);
    // Start 0 with len 0 unlocks the whole file.
    say("unlock", lock(fd, F_SETLK, 2, 0, 0, 0));
    sclose(fd);
}

// A device node: the data sink.
static void devices(void) {
    i64 fd = sopen("/dev/null", O_RDWR);
    say_fd("open /dev/null", fd);
    say("write /dev/null", swrite(fd, "gone", 4));
    char b[4];
    // Reading the sink should give 0 bytes.
    say("read /dev/null", sread(fd, b, 4));
    sfstat(fd, &st);
    begin("fstat /dev/null mode");
    put_o(st.mode);
    end();
    sclose(fd);
    sstat("/dev/null", &st);
    begin("stat /dev/null mode");
    put_o(st.mode);
    end();
    say_fd("open /dev/null as dir", sopen("/dev/null", O_RDONLY | O_DIRECTORY));
    say_fd("open /dev missing", sopen("/dev/no-such-node", O_RDONLY));
}

// As uid 1000 where the system lets this program become it.
static void as_user(void) {
    // secret is mode 0600 and owned by root, so the user child should be refused it.
    smkdir(P(0, "ro"));
    sclose(sys6(NR_OPEN, (u64)P(0, "secret"), O_CREAT | O_RDWR, 0600, 0, 0, 0));
    i64 child = sys3(SYS_FORK, 0, 0, 0);
    if (child == 0) {
        i64 r = sys3(NR_SETUID, 1000, 0, 0);
        say("setuid 1000", r);
        // If setuid fails, only the "setuid 1000" line appears for this group and the child ends.
        if (r != 0) quit(0);
        say_fd("user open secret", sopen(P(0, "secret"), O_RDONLY));
        say("user mkdir in base", smkdir(P(0, "u")));
        say("user unlink", sys3(NR_UNLINK, (u64)P(0, "f1"), 0, 0));
        say("user utimensat", sys6(NR_UTIMENSAT, (u64)-100, (u64)P(0, "secret"), 0, 0, 0, 0));
        quit(0);
    }
    swait(child);
}

void start_c(const u64* sp) {
    // sp[0] is argc and sp[2] is argv[1].
    const char* arg = sp[0] > 1 ? (const char*)sp[2] : "/tmp";
    u64 i = 0;
    // Copies at most 255 bytes so that base stays terminated.
    for (; arg[i] && i < sizeof base - 1; ++i) base[i] = arg[i];
    base[i] = 0;
    say("start", 0);
    reads_and_writes();
    opens();
    stats();
    names();
    listing();
    descriptors();
    locks();
    devices();
    as_user();
    say("done", 0);
    quit(0);
}
