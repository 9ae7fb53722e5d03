// Memory and files as a compiled program sees them: calls that move bytes
// through stack pages nothing has touched yet, shared anonymous memory
// across fork, private maps of a regular file, and st_nlink.
#include "lx.h"
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>

enum { DEEP = 65536, MID = DEEP / 2 };

static void put_file(const char* name, const char* text, long size) {
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    char b[256];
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
    long n = read(fd, b + MID, 4096);
    close(fd);
    say("read deep stack", "%ld %.5s", n < 0 ? -errno : n, n > 0 ? b + MID : "");
}

__attribute__((noinline)) static void readlink_deep(void) {
    char b[DEEP];
    long n = readlink("s.link", b + MID, 64);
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
    struct stat* st = (struct stat*)(b + MID);
    long r = res(stat("s.file", st));
    say("stat deep stack", "%ld %ld", r, r == 0 ? (long)st->st_size : -1L);
}

static void deep_stack(void) {
    put_file("s.file", "stack", 4096);
    (void)!symlink("some/target", "s.link");
    read_deep();
    readlink_deep();
    write_deep();
    stat_deep();
    char cwd[PATH_MAX];
    char* r = realpath(".", NULL);
    say("realpath", "%d", r != NULL && getcwd(cwd, sizeof cwd) != NULL && strcmp(r, cwd) == 0);
    free(r);
    unlink("s.file");
    unlink("s.link");
    unlink("w.file");
}

static void shared_anon(void) {
    volatile char* p = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    say("shared anon map", "%d", p != MAP_FAILED);
    if (p == MAP_FAILED) return;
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
    say("shared anon child saw", "%d", WIFEXITED(st) ? WEXITSTATUS(st) : -1);
    say("shared anon parent sees", "%d %d", p[0], p[4096]);
    say("shared anon unmap", "%ld", res(munmap((void*)p, 8192)));
}

static void file_maps(void) {
    put_file("m.file", "first page", 5000);
    int fd = open("m.file", O_RDONLY);
    char* q = mmap(NULL, 5000, PROT_READ, MAP_PRIVATE, fd, 0);
    say("file map", "%d", q != MAP_FAILED);
    if (q != MAP_FAILED) {
        say("file map text", "%.10s", q);
        say("file map second page", "%c", q[4096]);
        say("file map tail zero", "%d", q[5000] == 0 && q[8191] == 0);
        munmap(q, 5000);
    }
    char* o = mmap(NULL, 4096, PROT_READ, MAP_PRIVATE, fd, 4096);
    say("file map offset", "%d %c %d", o != MAP_FAILED, o != MAP_FAILED ? o[0] : '-',
        o != MAP_FAILED ? o[904] == 0 : -1);
    if (o != MAP_FAILED) munmap(o, 4096);
    // A private writable map of a read-only descriptor: the writes stay in the copy.
    char* w = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    say("file map private write", "%d", w != MAP_FAILED);
    if (w != MAP_FAILED) {
        memcpy(w, "CHANGED", 7);
        char b[16] = {0};
        (void)!pread(fd, b, 10, 0);
        say("file map private copy", "%.7s %s", w, b);
        munmap(w, 4096);
    }
    close(fd);
    unlink("m.file");
}

static long nlink_of(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 ? (long)st.st_nlink : -errno;
}

static long fnlink_of(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? (long)st.st_nlink : -errno;
}

static void links(void) {
    put_file("n.a", "links", 5);
    say("nlink one", "%ld", nlink_of("n.a"));
    say("link", "%ld", res(link("n.a", "n.b")));
    say("nlink after link", "%ld %ld", nlink_of("n.a"), nlink_of("n.b"));
    int fd = open("n.b", O_RDONLY);
    unlink("n.a");
    say("nlink after unlink", "%ld", fnlink_of(fd));
    unlink("n.b");
    say("nlink unlinked open", "%ld", fnlink_of(fd));
    close(fd);
    put_file("n.c", "old", 3);
    put_file("n.d", "new", 3);
    fd = open("n.c", O_RDONLY);
    rename("n.d", "n.c");
    say("nlink replaced open", "%ld", fnlink_of(fd));
    say("nlink rename target", "%ld", nlink_of("n.c"));
    close(fd);
    unlink("n.c");
}

int main(int argc, char** argv) {
    into_workdir(argc, argv);
    say("start", "0");
    deep_stack();
    shared_anon();
    file_maps();
    links();
    say("done", "0");
    return 0;
}
