// Memory and files as a compiled program sees them: calls that move bytes
// through stack pages nothing has touched yet, shared anonymous memory
// across fork (some MiB of it too), private maps of a regular file and
// their pages past its end, shared read-only maps that follow the file's
// writes, and st_nlink.
#include "lx.h"
#include <fcntl.h>
#include <limits.h>
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>

// Runs a fixed series of memory and file probes and prints each result as a labeled line through
// say. main calls into_workdir first and then the probes in order. Most probes make scratch files
// under short fixed names and unlink them before they return. Several probes fork a child that
// touches a mapping and reports only through its exit status, which the parent decodes from the
// wait status. The stack probes use noinline functions with 64 KiB frames and a buffer placed 32
// KiB into the frame.
enum { DEEP = 65536, MID = DEEP / 2 };

// Writes text, then pads with '.' up to size bytes in chunks of at most 256. For text "first page"
// and size 5000, that is 4990 dots: 19 full chunks and one of 126. Text longer than size is
// written whole and gets no padding.
static void put_file(const char* name, const char* text, long size) {
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    char b[256];
    // The '.' padding is what the map probes later read back past the leading text.
    memset(b, '.', sizeof b);
    (void)!write(fd, text, strlen(text));
    for (long n = (long)strlen(text); n < size;) {
        long c = size - n < (long)sizeof b ? size - n : (long)sizeof b;
        (void)!write(fd, b, (size_t)c);
        n += c;
    }
    close(fd);
}

// Each buffer is the middle of a large frame: its pages were never touched
// before the call writes (or reads) them.
__attribute__((noinline)) static void read_deep(void) {
    char b[DEEP];
    int fd = open("s.file", O_RDONLY);
    // MID + 4096 = 36864 stays inside the 65536-byte frame, so the read lands wholly in pages this
    // call never touched.
    long n = read(fd, b + MID, 4096);
    close(fd);
    // The n > 0 guard keeps the untouched buffer from being printed when the read fails.
    say("read deep stack", "%ld %.5s", n < 0 ? -errno : n, n > 0 ? b + MID : "");
}

__attribute__((noinline)) static void readlink_deep(void) {
    char b[DEEP];
    long n = readlink("s.link", b + MID, 64);
    // readlink does not add a terminator, so the print is bounded by the returned length rather
    // than by a NUL.
    say("readlink deep stack", "%ld %.*s", n < 0 ? -errno : n, n > 0 ? (int)n : 0, b + MID);
}

__attribute__((noinline)) static void write_deep(void) {
    char b[DEEP];
    int fd = open("w.file", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Untouched stack reads as zeros.
    long n = write(fd, b + MID, 4096);
    close(fd);
    say("write deep stack", "%ld", n < 0 ? -errno : n);
}

__attribute__((noinline)) static void stat_deep(void) {
    char b[DEEP];
    // The stat structure sits in the untouched middle of the frame, so the kernel's copy-out is
    // the first store to those pages.
    struct stat* st = (struct stat*)(b + MID);
    long r = res(stat("s.file", st));
    // The size is printed only on success; otherwise -1 stands in its place.
    say("stat deep stack", "%ld %ld", r, r == 0 ? (long)st->st_size : -1L);
}

static void deep_stack(void) {
    // A 4096-byte file beginning with "stack", which read_deep prints the first five bytes of.
    put_file("s.file", "stack", 4096);
    (void)!symlink("some/target", "s.link");
    read_deep();
    readlink_deep();
    write_deep();
    stat_deep();
    char cwd[PATH_MAX];
    char* r = realpath(".", NULL);
    // Prints 1 only if realpath and getcwd both succeed and agree; realpath with a NULL buffer
    // allocates its result.
    say("realpath", "%d", r != NULL && getcwd(cwd, sizeof cwd) != NULL && strcmp(r, cwd) == 0);
    free(r);
    unlink("s.file");
    unlink("s.link");
    unlink("w.file");
}

static void shared_anon(void) {
    // Two pages, so the child's store at 4096 checks sharing beyond the first page.
    volatile char* p = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    say("shared anon map", "%d", p != MAP_FAILED);
    if (p == MAP_FAILED) return;
    // Stored before fork, so the child's exit code shows whether it sees the parent's earlier
    // write.
    p[0] = 1;
    pid_t c = fork();
    if (c == 0) {
        int saw = p[0];
        p[0] = 42;
        p[4096] = 43;
        _exit(saw);
    }
    int st = 0;
    waitpid(c, &st, 0);
    // Prints -1 when the child did not exit normally.
    say("shared anon child saw", "%d", WIFEXITED(st) ? WEXITSTATUS(st) : -1);
    say("shared anon parent sees", "%d %d", p[0], p[4096]);
    say("shared anon unmap", "%ld", res(munmap((void*)p, 8192)));
}

static void file_maps(void) {
    // A 5000-byte file ends 904 bytes into its second page, and the rest of that page lies past
    // the end.
    put_file("m.file", "first page", 5000);
    int fd = open("m.file", O_RDONLY);
    // A length of 5000 still maps two whole pages.
    char* q = mmap(NULL, 5000, PROT_READ, MAP_PRIVATE, fd, 0);
    say("file map", "%d", q != MAP_FAILED);
    if (q != MAP_FAILED) {
        say("file map text", "%.10s", q);
        // File byte 4096 is a '.' from put_file's padding.
        say("file map second page", "%c", q[4096]);
        // Offsets 5000 and 8191 lie in the last page but past the file's end, and must read as
        // zero.
        say("file map tail zero", "%d", q[5000] == 0 && q[8191] == 0);
        munmap(q, 5000);
    }
    // The offset must be page aligned. o[0] is file byte 4096, and o[904] is file offset 5000, the
    // first byte past the end.
    char* o = mmap(NULL, 4096, PROT_READ, MAP_PRIVATE, fd, 4096);
    say("file map offset", "%d %c %d", o != MAP_FAILED, o != MAP_FAILED ? o[0] : '-',
        o != MAP_FAILED ? o[904] == 0 : -1);
    if (o != MAP_FAILED) munmap(o, 4096);
    // A private writable map of a read-only descriptor: the writes stay in the copy.
    char* w = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    say("file map private write", "%d", w != MAP_FAILED);
    if (w != MAP_FAILED) {
        memcpy(w, "CHANGED", 7);
        // Zeroed and larger than the 10 bytes read, so %s stays terminated.
        char b[16] = {0};
        (void)!pread(fd, b, 10, 0);
        say("file map private copy", "%.7s %s", w, b);
        munmap(w, 4096);
    }
    close(fd);
    unlink("m.file");
}

// Decodes a wait status as an exit code, a killing signal, or raw hex for anything else.
static void report(const char* name, int st) {
    if (WIFEXITED(st)) say(name, "exit %d", WEXITSTATUS(st));
    else if (WIFSIGNALED(st)) say(name, "signal %d", WTERMSIG(st));
    else say(name, "other %#x", st);
}

// A file of 100 bytes mapped over two pages: the page holding the end reads
// zeros behind it, a page wholly past the end is no memory at all.
static const struct {
    // Label for the result line.
    const char* name;
    // off is the mmap offset, and at is the index into the 8192-byte mapping that the child reads,
    // and writes to first when store is set.
    long off, at;
    // With open_later set, the mapping starts with prot and is raised to PROT_READ before the
    // access.
    int prot, store, open_later;
} past_ends[] = {
    {"past end read", 0, 4097, PROT_READ, 0, 0},
    {"past end write", 0, 4096 + 8, PROT_READ | PROT_WRITE, 1, 0},
    {"past end offset map", 4096, 10, PROT_READ, 0, 0},
    {"past end after mprotect", 0, 4096, PROT_NONE, 0, 1},
    {"end page tail", 0, 200, PROT_READ, 0, 0},
    {"end page tail write", 0, 4000, PROT_READ | PROT_WRITE, 1, 0},
};

// Jump target that on_bus returns to in place of the faulting load.
static sigjmp_buf bus_back;
// Address expected to fault, compared against si_addr.
static volatile char* bus_probe;
static volatile int bus_signo, bus_code, bus_addr_ok;

// Records the signal, its code and whether si_addr equals bus_probe, then jumps out. Simply
// returning would run the faulting load again.
static void on_bus(int sig, siginfo_t* si, void* ctx) {
    (void)sig, (void)ctx;
    bus_signo = si->si_signo;
    bus_code = si->si_code;
    bus_addr_ok = (uintptr_t)si->si_addr == (uintptr_t)bus_probe;
    siglongjmp(bus_back, 1);
}

static void past_end(void) {
    // A 100-byte file, "end" followed by 97 dots.
    put_file("e.file", "end", 100);
    for (unsigned i = 0; i < sizeof past_ends / sizeof past_ends[0]; ++i) {
        // Each case runs in its own child, so a fatal SIGBUS kills only that child. report then
        // shows either the byte read, as the exit code, or the signal.
        pid_t c = fork();
        if (c == 0) {
            int fd = open("e.file", O_RDONLY);
            volatile char* p = mmap(NULL, 8192, past_ends[i].prot, MAP_PRIVATE, fd, past_ends[i].off);
            // Exit codes 100 and 101 mark failures to set up the map.
            if (p == MAP_FAILED) _exit(100);
            if (past_ends[i].open_later && mprotect((void*)p, 8192, PROT_READ) != 0) _exit(101);
            if (past_ends[i].store) p[past_ends[i].at] = 'x';
            // The exit status is the byte at index at, so a store case exits with 'x' if the write
            // took.
            _exit(p[past_ends[i].at]);
        }
        int st = 0;
        waitpid(c, &st, 0);
        report(past_ends[i].name, st);
    }
    int fd = open("e.file", O_RDONLY);
    char* p = mmap(NULL, 8192, PROT_READ, MAP_PRIVATE, fd, 0);
    // Closing the descriptor leaves the mapping in place.
    close(fd);
    // p[50] is a padding dot, and p[4095] is in the end page's zero tail.
    say("past end data", "%d %.3s %c %d", p != MAP_FAILED, p != MAP_FAILED ? p : "", p != MAP_FAILED ? p[50] : '-',
        p != MAP_FAILED ? p[4095] : -1);
    if (p == MAP_FAILED) return;
    struct sigaction sa = {0}, old;
    sa.sa_sigaction = on_bus;
    // SA_SIGINFO is needed to get si_code and si_addr. The old action is saved for restoring once
    // the probe is done.
    sa.sa_flags = SA_SIGINFO;
    sigaction(SIGBUS, &sa, &old);
    // Offset 4219 lies in the second page, which is wholly past the 100-byte end.
    bus_probe = p + 4096 + 123;
    // Reset so that, without a signal, the siginfo line prints zeros.
    bus_signo = bus_code = bus_addr_ok = 0;
    // A savemask of 1 restores the signal mask on the jump, so SIGBUS does not stay blocked after
    // leaving the handler.
    if (sigsetjmp(bus_back, 1) == 0) say("past end read went on", "%d", *bus_probe);
    say("past end siginfo", "%d %d %d", bus_signo, bus_code, bus_addr_ok);
    sigaction(SIGBUS, &old, NULL);
    munmap(p, 8192);
    unlink("e.file");
}

// A read-only shared map shows what write and pwrite put into the file
// afterwards, in this process and in a forked one, and what a truncation
// took away.
static void shared_file(void) {
    // 6000 bytes, "shared" then dots. The 8192-byte map covers both pages, and the second page
    // holds 1904 file bytes.
    put_file("f.file", "shared", 6000);
    int fd = open("f.file", O_RDWR);
    volatile char* p = mmap(NULL, 8192, PROT_READ, MAP_SHARED, fd, 0);
    say("shared file map", "%d", p != MAP_FAILED);
    if (p == MAP_FAILED) return;
    (void)!pwrite(fd, "AB", 2, 1);
    (void)!pwrite(fd, "XYZ", 3, 4100);
    (void)!pwrite(fd, "Q", 1, 5999);
    // "AB" at offset 1 turns "shared" into "sABred"; "XYZ" sits at 4100 and "Q" at 5999.
    say("shared file sees pwrite", "%.6s %.3s %c", (const char*)p, (const char*)p + 4100, p[5999]);
    // write goes to the file offset, so the seek puts "W" at byte 10.
    lseek(fd, 10, SEEK_SET);
    (void)!write(fd, "W", 1);
    say("shared file sees write", "%c", p[10]);
    // Bytes written past the old end land in the map's page as well.
    (void)!pwrite(fd, "E", 1, 6100);
    say("shared file sees growth", "%c", p[6100]);
    // The child inherits both the descriptor and the shared map. Its exit code is p[4101], the 'Y'
    // of "XYZ".
    pid_t c = fork();
    if (c == 0) {
        (void)!pwrite(fd, "C", 1, 20);
        _exit(p[4101]);
    }
    int st = 0;
    waitpid(c, &st, 0);
    say("shared file child saw", "%c", WIFEXITED(st) ? WEXITSTATUS(st) : '-');
    // Read after waitpid, so the child's pwrite at 20 has completed.
    say("shared file child wrote", "%c", p[20]);
    int fd2 = open("f.file", O_RDONLY);
    // Maps from file offset 4096, so q[4] is file byte 4100 and q[8] is file byte 4104.
    volatile char* q = mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd2, 4096);
    say("shared file second map", "%d %c", q != MAP_FAILED, q != MAP_FAILED ? q[4] : '-');
    (void)!pwrite(fd, "2", 1, 4104);
    say("shared file both see", "%c %c", p[4104], q != MAP_FAILED ? q[8] : '-');
    // fd2 is read-only, so adding PROT_WRITE to this shared map is refused. 1 is printed when q
    // was never mapped.
    say("shared file write refused", "%ld", q != MAP_FAILED ? res(mprotect((void*)q, 4096, PROT_READ | PROT_WRITE)) : 1L);
    (void)!ftruncate(fd, 4098);
    say("shared file truncated", "%c %d %d", p[4097], p[4098], p[4100]);
    (void)!pwrite(fd, "T", 1, 4099);
    say("shared file regrown", "%d %c %d", p[4098], p[4099], p[4100]);
    if (q != MAP_FAILED) munmap((void*)q, 4096);
    close(fd2);
    // Unlinked and closed, the map keeps the file's bytes; a new file under
    // the same name is a file of its own.
    close(fd);
    unlink("f.file");
    // p[1] and p[4099] should still show 'A' and 'T' from the unlinked file.
    say("shared file unlinked", "%c %c", p[1], p[4099]);
    put_file("f.file", "other", 100);
    fd = open("f.file", O_RDONLY);
    volatile char* r = mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd, 0);
    // p[1] is read again to check that the new file did not replace the old mapping's bytes.
    say("shared file new file", "%d %.5s %c", r != MAP_FAILED, r != MAP_FAILED ? (const char*)r : "", p[1]);
    if (r != MAP_FAILED) munmap((void*)r, 4096);
    close(fd);
    munmap((void*)p, 8192);
    unlink("f.file");
}

// Shared anonymous memory of some MiB: the child's stores at both ends
// reach the parent.
static void shared_big(void) {
    // 2 MiB and 8 MiB; the labels show them as 2048 and 8192 KiB.
    static const long sizes[] = {2L << 20, 8L << 20};
    for (unsigned i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
        long n = sizes[i];
        char name[64];
        volatile char* p = mmap(NULL, (size_t)n, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        snprintf(name, sizeof name, "shared anon %ld KiB", n >> 10);
        say(name, "%d", p != MAP_FAILED);
        if (p == MAP_FAILED) continue;
        pid_t c = fork();
        if (c == 0) {
            p[0] = 5;
            // The first, middle and last bytes sit pages apart across the whole region.
            p[n / 2] = 6;
            p[n - 1] = 7;
            _exit(0);
        }
        int st = 0;
        waitpid(c, &st, 0);
        snprintf(name, sizeof name, "shared anon %ld KiB parent sees", n >> 10);
        say(name, "%d %d %d", p[0], p[n / 2], p[n - 1]);
        munmap((void*)p, (size_t)n);
    }
}

// Link count of the named file, or -errno if stat fails.
static long nlink_of(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 ? (long)st.st_nlink : -errno;
}

// Link count of an open file, or -errno if fstat fails.
static long fnlink_of(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? (long)st.st_nlink : -errno;
}

static void links(void) {
    put_file("n.a", "links", 5);
    say("nlink one", "%ld", nlink_of("n.a"));
    say("link", "%ld", res(link("n.a", "n.b")));
    say("nlink after link", "%ld %ld", nlink_of("n.a"), nlink_of("n.b"));
    // The descriptor keeps the inode open, so its count can still be read after its names go away.
    int fd = open("n.b", O_RDONLY);
    unlink("n.a");
    say("nlink after unlink", "%ld", fnlink_of(fd));
    unlink("n.b");
    // Both names are gone and only the descriptor holds the inode.
    say("nlink unlinked open", "%ld", fnlink_of(fd));
    close(fd);
    put_file("n.c", "old", 3);
    put_file("n.d", "new", 3);
    fd = open("n.c", O_RDONLY);
    // rename replaces n.c, so the inode behind fd loses its only name, and n.c now names the other
    // file.
    rename("n.d", "n.c");
    say("nlink replaced open", "%ld", fnlink_of(fd));
    say("nlink rename target", "%ld", nlink_of("n.c"));
    close(fd);
    unlink("n.c");
}

int main(int argc, char** argv) {
    // The probes use relative file names, so into_workdir comes before any of them.
    into_workdir(argc, argv);
    say("start", "0");
    deep_stack();
    shared_anon();
    file_maps();
    past_end();
    shared_file();
    shared_big();
    links();
    say("done", "0");
    return 0;
}
