// Memory calls from ring 3, run as /bin/init of its own test disk: the
// break, anonymous maps and their placement, MAP_FIXED, munmap, mprotect
// (a store to a read-only page kills the child with the fault exit code),
// fork copying maps, hostile arguments; then poll and blocking pipe reads.
#include "rt.h"

PROGRAM_ENTRY

enum { SYS_POLL = 7, SYS_MMAP = 9, SYS_MPROTECT = 10, SYS_MUNMAP = 11, SYS_BRK = 12, SYS_NANOSLEEP = 35,
       SYS_KILL = 62, SYS_CLOCK_GETTIME = 228, SYS_CLOCK_NANOSLEEP = 230 };
enum { PROT_READ = 1, PROT_WRITE = 2, MAP_PRIVATE = 2, MAP_FIXED = 0x10, MAP_ANONYMOUS = 0x20 };
#define PAGE 4096ul

static i64 waitstatus(i64 pid) {
    int st = 0;
    i64 r = sys6(SYS_WAIT4, (u64)pid, (u64)&st, 0, 0, 0, 0);
    return r < 0 ? r : (st >> 8) & 0xFF;
}

static void say(const char* what, i64 v) {
    out("memt: ");
    out(what);
    out("=");
    out_dec(v);
    nl();
}
static void sayx(const char* what, u64 v) {
    out("memt: ");
    out(what);
    out("=");
    out_hex(v);
    nl();
}

static i64 mmap6(u64 addr, u64 len, u64 prot, u64 flags, u64 fd, u64 off) {
    return sys6(SYS_MMAP, addr, len, prot, flags, fd, off);
}
static i64 anon(u64 len) { return mmap6(0, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, (u64)-1, 0); }

static void memory(void) {
    u64 b0 = (u64)sys3(SYS_BRK, 0, 0, 0);
    sayx("brk0", b0);
    u64 b1 = (u64)sys3(SYS_BRK, b0 + PAGE + 10, 0, 0);
    sayx("brk1", b1);
    volatile char* heap = (volatile char*)b0;
    heap[PAGE + 9] = 'h';
    sayx("brk shrink", (u64)sys3(SYS_BRK, b0 + 10, 0, 0));
    sayx("brk too high", (u64)sys3(SYS_BRK, 0x40100000, 0, 0));

    u64 a = (u64)anon(1), b = (u64)anon(1);
    sayx("map1", a);
    sayx("map2", b);
    sayx("map big", (u64)anon(1 << 20));
    *(volatile u64*)a = 0x1122334455667788ul;
    say("unmap", sys3(SYS_MUNMAP, b, PAGE, 0));
    sayx("map3", (u64)anon(1));
    say("fixed", mmap6(b, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, (u64)-1, 0) == (i64)b);
    *(volatile char*)b = 1;

    // Hostile arguments answer errors.
    say("map huge", anon(~0ul));
    say("map zero", anon(0));
    say("unmap segments", sys3(SYS_MUNMAP, 0x40100000, PAGE, 0));
    say("unmap odd", sys3(SYS_MUNMAP, a + 1, PAGE, 0));
    say("unmap wrap", sys3(SYS_MUNMAP, a, ~0ul, 0));
    say("protect odd", sys3(SYS_MPROTECT, a + 1, PAGE, PROT_READ));
    say("protect hole", sys3(SYS_MPROTECT, a, 2 * PAGE, PROT_READ));  // the page above a is no map
    say("fixed segments", mmap6(0x40100000, PAGE, 3, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, (u64)-1, 0));

    // fork copies: the child's store stays its own.
    i64 c = sys3(SYS_FORK, 0, 0, 0);
    if (c == 0) {
        *(volatile u64*)a = 7;
        quit(*(volatile u64*)a == 7 ? 40 : 41);
    }
    say("fork child", waitstatus(c));
    say("parent kept", *(volatile u64*)a == 0x1122334455667788ul);

    // A read-only page: the kernel refuses to store there, ring 3 dies trying.
    say("protect ro", sys3(SYS_MPROTECT, a, PAGE, PROT_READ));
    say("read ro", *(volatile u64*)a == 0x1122334455667788ul);
    c = sys3(SYS_FORK, 0, 0, 0);
    if (c == 0) {
        *(volatile u64*)a = 1;
        quit(50);
    }
    say("store to ro exit", waitstatus(c));
    int fds[2];
    sys3(SYS_PIPE, (u64)fds, 0, 0);
    sys3(SYS_WRITE, (u64)fds[1], (u64)"xy", 2);
    say("read into ro", sys3(SYS_READ, (u64)fds[0], a, 2));
    say("protect none", sys3(SYS_MPROTECT, a, PAGE, 0));
    say("write from none", sys3(SYS_WRITE, 1, a, 1));
    say("protect rw", sys3(SYS_MPROTECT, a, PAGE, PROT_READ | PROT_WRITE));
    *(volatile u64*)a = 5;
    say("after rw", *(volatile u64*)a == 5);
    say("unmap a", sys3(SYS_MUNMAP, a, PAGE, 0));
    say("write from unmapped", sys3(SYS_WRITE, 1, a, 1));
    sys3(SYS_CLOSE, (u64)fds[0], 0, 0);
    sys3(SYS_CLOSE, (u64)fds[1], 0, 0);
}

void start_c(const u64* page) {
    (void)page;
    out("memt: start\n");
    memory();
    out("memt: done\n");
    quit(0);
}
