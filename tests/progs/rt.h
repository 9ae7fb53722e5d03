// Freestanding ring-3 runtime for the test programs: raw system calls and
// a few printers. No libc; everything inline so each program is one file.
#pragma once

typedef unsigned long u64;
typedef long i64;

static inline i64 sys6(u64 n, u64 a, u64 b, u64 c, u64 d, u64 e, u64 f) {
    register u64 r10 __asm__("r10") = d;
    register u64 r8 __asm__("r8") = e;
    register u64 r9 __asm__("r9") = f;
    i64 ret;
    __asm__ volatile("syscall"
                     : "=a"(ret)
                     : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                     : "rcx", "r11", "memory");
    return ret;
}
static inline i64 sys3(u64 n, u64 a, u64 b, u64 c) { return sys6(n, a, b, c, 0, 0, 0); }

enum { SYS_READ = 0, SYS_WRITE = 1, SYS_CLOSE = 3, SYS_PIPE = 22, SYS_GETPID = 39, SYS_FORK = 57,
       SYS_EXECVE = 59, SYS_EXIT = 60, SYS_WAIT4 = 61, SYS_SPAWN = 1000, SYS_EXEC = 1001, SYS_SETENV = 1400 };

// Linux's stat record as x86-64 lays it out (stat, fstat, lstat).
struct kstat {
    u64 dev, ino, nlink;
    unsigned mode, uid, gid, pad;
    u64 rdev, size, blksize, blocks, atime, atime_ns, mtime, mtime_ns, ctime, ctime_ns, res[3];
};

static inline u64 slen(const char* s) {
    u64 n = 0;
    while (s[n]) ++n;
    return n;
}
static inline int seq(const char* a, const char* b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}
static inline void out(const char* s) { sys3(SYS_WRITE, 1, (u64)s, slen(s)); }
// The decimal form of v, built at the end of b (24 bytes).
static inline const char* fmt_dec(i64 v, char* b) {
    int i = 23;
    b[i] = 0;
    u64 u = v < 0 ? (u64)-v : (u64)v;
    do {
        b[--i] = (char)('0' + u % 10);
        u /= 10;
    } while (u);
    if (v < 0) b[--i] = '-';
    return b + i;
}
static inline void out_dec(i64 v) {
    char b[24];
    out(fmt_dec(v, b));
}
// "0x" and the hexadecimal form of v, built at the end of b (20 bytes).
static inline const char* fmt_hex(u64 v, char* b) {
    int i = 19;
    b[i] = 0;
    do {
        b[--i] = "0123456789abcdef"[v & 15];
        v >>= 4;
    } while (v);
    b[--i] = 'x';
    b[--i] = '0';
    return b + i;
}
static inline void out_hex(u64 v) {
    char b[20];
    out(fmt_hex(v, b));
}
static inline void nl(void) { out("\n"); }
// A line built in memory and written with one call, so that a line the
// kernel prints meanwhile cannot land inside it.
typedef struct {
    char b[256];
    u64 n;
} line_t;
static inline void lput(line_t* l, const char* s) {
    while (*s && l->n < sizeof l->b - 1) l->b[l->n++] = *s++;
}
static inline void lput_dec(line_t* l, i64 v) {
    char b[24];
    lput(l, fmt_dec(v, b));
}
static inline void lput_hex(line_t* l, u64 v) {
    char b[20];
    lput(l, fmt_hex(v, b));
}
static inline void lend(line_t* l) {
    l->b[l->n++] = '\n';
    sys3(SYS_WRITE, 1, (u64)l->b, l->n);
    l->n = 0;
}
// One line "<tag><what>=<value>".
static inline void kv_line(const char* tag, const char* what, i64 v) {
    line_t l = {{0}, 0};
    lput(&l, tag);
    lput(&l, what);
    lput(&l, "=");
    lput_dec(&l, v);
    lend(&l);
}

// The monotonic clock (clock_gettime 228, CLOCK_MONOTONIC) in nanoseconds.
static inline i64 mono_ns(void) {
    i64 s[2];
    sys3(228, 1, (u64)s, 0);
    return s[0] * 1000000000 + s[1];
}

// Prints " name" for every entry of the directory but "." and "..", then the
// end of the line; " open=" and the error when it cannot be opened.
static inline void out_names(const char* dir) {
    static char names[4096];
    i64 fd = sys3(2, (u64)dir, 0x10000, 0);  // open(dir, O_RDONLY | O_DIRECTORY)
    if (fd < 0) {
        out(" open=");
        out_dec(fd);
        nl();
        return;
    }
    for (i64 n; (n = sys3(217, (u64)fd, (u64)names, sizeof names)) > 0;) {  // getdents64
        for (i64 at = 0; at < n;) {
            unsigned short len = *(unsigned short*)(names + at + 16);
            const char* name = names + at + 19;
            if (!seq(name, ".") && !seq(name, "..")) {
                out(" ");
                out(name);
            }
            at += len;
        }
    }
    sys3(SYS_CLOSE, (u64)fd, 0, 0);
    nl();
}
// Waits for the child pid: its exit code, or the call's error.
// A wait status as a shell shows it: the exit code, or 128 + the signal
// that ended the process.
static inline i64 status_code(int st) { return (st & 0x7F) != 0 ? 128 + (st & 0x7F) : (st >> 8) & 0xFF; }
static inline i64 wait_code(i64 pid) {
    int st = 0;
    i64 r = sys6(SYS_WAIT4, (u64)pid, (u64)&st, 0, 0, 0, 0);
    return r < 0 ? r : status_code(st);
}
static inline __attribute__((noreturn)) void quit(u64 code) {
    for (;;) sys3(SYS_EXIT, code, 0, 0);
}
// A child that runs body as uid (exit 90 when setuid is refused); its pid.
static inline i64 fork_as(u64 uid, void (*body)(void)) {
    i64 pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) {
        if (sys3(105 /* setuid */, uid, 0, 0) != 0) quit(90);
        body();
        quit(0);
    }
    return pid;
}

// The argument page every program receives: argc, argv, 0 at 0x000; envc,
// envp, 0 at 0x800.
#define ARG_PAGE ((const u64*)0x4007F000)
static inline u64 argc_of(const u64* page) { return page[0]; }
static inline const char* argv_of(const u64* page, u64 i) { return (const char*)page[1 + i]; }
static inline u64 envc_of(const u64* page) { return page[0x100]; }
static inline const char* env_of(const u64* page, u64 i) { return (const char*)page[0x101 + i]; }

// Entry: the start argument arrives in rdi; the stack is aligned and main runs.
#define PROGRAM_ENTRY                                                   \
    __asm__(".globl _start\n_start:\n xor %ebp,%ebp\n and $-16,%rsp\n" \
            " call start_c\n ud2\n");

// The compiler may call these for initialisers and copies.
void* memset(void* d, int c, u64 n) {
    unsigned char* p = (unsigned char*)d;
    while (n--) *p++ = (unsigned char)c;
    return d;
}
void* memcpy(void* d, const void* s, u64 n) {
    unsigned char* p = (unsigned char*)d;
    const unsigned char* q = (const unsigned char*)s;
    while (n--) *p++ = *q++;
    return d;
}
