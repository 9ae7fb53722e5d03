// Root's sleeps beside a user's execs of a big program, run as /bin/init
// of its own test volume (on one CPU and on two). A uid-1000 process writes
// /tmp/big, a position-independent program whose SEGMENTS segments each
// read the whole 6 MiB file over the same pages (96 MiB of reads for one
// load), which exits at once, and runs it EXECS times (fork, execve,
// wait). Meanwhile root sleeps 10 ms again and again and counts in timer
// ticks how late each sleep comes back: a load that kept the interrupts
// off for all its pages held the timer off for as long as the file made it.
#include "late.h"

PROGRAM_ENTRY

enum { SYS_OPEN = 2, SYS_PWRITE = 18, SYS_CHMOD = 90, SYS_SETUID = 105,
       SYS_SETGID = 106, };
enum { EXECS = 2 };
enum { SIZE = 6 << 20, CHUNK = 64 << 10, CODE = 0x1000, SEGMENTS = 16 };

static char chunk[CHUNK];

static void say(i64 fd, char c) { sys3(SYS_WRITE, (u64)fd, (u64)&c, 1); }
static void put16(u64 off, u64 v) { chunk[off] = (char)v, chunk[off + 1] = (char)(v >> 8); }
static void put32(u64 off, u64 v) { put16(off, v & 0xFFFF), put16(off + 2, v >> 16); }
static void put64(u64 off, u64 v) { put32(off, v & 0xFFFFFFFF), put32(off + 4, v >> 32); }

// The first chunk: the headers, SEGMENTS PT_LOADs over the whole file,
// and at CODE an exit(0).
static void headers(void) {
    static const char ident[8] = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0};
    static const char code[] = {(char)0xB8, 60, 0, 0, 0, 0x31, (char)0xFF, 0x0F, 0x05};
    for (u64 i = 0; i < sizeof ident; ++i) chunk[i] = ident[i];
    put16(0x10, 3);
    put16(0x12, 0x3E);
    put32(0x14, 1);
    put64(0x18, CODE);
    put64(0x20, 64);
    put16(0x34, 64);
    put16(0x36, 56);
    put16(0x38, SEGMENTS);
    for (u64 k = 0; k < SEGMENTS; ++k) {
        u64 ph = 64 + 56 * k;
        put32(ph, 1);
        put32(ph + 4, 5);
        put64(ph + 0x20, SIZE);
        put64(ph + 0x28, SIZE);
    }
    for (u64 i = 0; i < sizeof code; ++i) chunk[CODE + i] = code[i];
}

// The user: the program written, 'R' into ready; at go its runs, each
// ended with 0. The exit code tells what failed.
static void user(i64 ready, i64 go) {
    sys3(SYS_SETGID, 1000, 0, 0);
    if (sys3(SYS_SETUID, 1000, 0, 0) != 0) quit(2);
    i64 fd = sys3(SYS_OPEN, (u64)"/tmp/big", 0x42 /* O_CREAT | O_RDWR */, 0755);
    if (fd < 0) quit(3);
    headers();
    for (u64 at = 0; at < SIZE; at += CHUNK) {
        if (sys6(SYS_PWRITE, (u64)fd, (u64)chunk, CHUNK, at, 0, 0) != CHUNK) quit(4);
        if (at == 0)
            for (u64 i = 0; i < CHUNK; ++i) chunk[i] = 0;
    }
    sys3(SYS_CLOSE, (u64)fd, 0, 0);
    char c = 0;
    say(ready, 'R');
    sys3(SYS_READ, (u64)go, (u64)&c, 1);
    for (u64 i = 0; i < EXECS; ++i) {
        i64 pid = sys3(SYS_FORK, 0, 0, 0);
        if (pid == 0) {
            char* argv[] = {"big", 0};
            sys3(SYS_EXECVE, (u64)"/tmp/big", (u64)argv, 0);
            quit(5);
        }
        int st = 0;
        if (pid < 0 || sys6(SYS_WAIT4, (u64)pid, (u64)&st, 0, 0, 0, 0) != pid) quit(6);
        if (status_code(st) != 0) quit(10 + status_code(st));
    }
    quit(0);
}

void start_c(void) {
    out("loadt: start\n");
    sys3(SYS_CHMOD, (u64)"/tmp", 01777, 0);
    int ready[2], go[2];
    if (sys3(SYS_PIPE, (u64)ready, 0, 0) != 0 || sys3(SYS_PIPE, (u64)go, 0, 0) != 0) quit(1);
    i64 pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) user(ready[1], go[0]);
    // Watched from the runs on: the setup's 64 KiB writes are not bounded yet.
    late_round_of("loadt: ", "user program", "user runs", ready[0], go[1], pid, 0);
    out("loadt: done\n");
    quit(0);
}
