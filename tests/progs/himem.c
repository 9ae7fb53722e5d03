// Memory above the first GiB from ring 3, run as /bin/init of its own test
// disk on a machine with more RAM than that: a child drops to uid 1000, maps
// and touches a large piece, checks that every page of it arrives zeroed
// (also pages whose frames it had dirtied and given back), forks with the
// piece copied, and ends; the frames free before and after agree.
#include "rt.h"

PROGRAM_ENTRY

enum { SYS_MMAP = 9, SYS_MUNMAP = 11, SYS_SETUID = 105, SYS_SYSINFO = 1002 };
enum { PROT_READ = 1, PROT_WRITE = 2, MAP_PRIVATE = 2, MAP_ANONYMOUS = 0x20 };
#define PAGE 4096ul
#define PIECE (32ul << 20)
#define ROUNDS 3
#define MARK 0x5A17000000000000ul

static void say(const char* what, i64 v) {
    out("himem: ");
    out(what);
    out("=");
    out_dec(v);
    nl();
}

static u64 frames_free(void) { return (u64)sys3(SYS_SYSINFO, 2, 0, 0); }

static u64* anon(u64 len) {
    return (u64*)sys6(SYS_MMAP, 0, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, (u64)-1, 0);
}

// Pages of p whose words are not all zero.
static u64 dirty_pages(const u64* p, u64 len) {
    u64 n = 0;
    for (u64 pg = 0; pg < len / PAGE; ++pg) {
        const volatile u64* w = p + pg * (PAGE / 8);
        u64 any = 0;
        for (u64 i = 0; i < PAGE / 8; ++i) any |= w[i];
        n += any != 0;
    }
    return n;
}

// Fills the first and last word of every page with its mark; the pages
// whose marks do not read back.
static void fill(u64* p, u64 len, u64 salt) {
    for (u64 pg = 0; pg < len / PAGE; ++pg) {
        p[pg * (PAGE / 8)] = MARK ^ salt ^ pg;
        p[pg * (PAGE / 8) + PAGE / 8 - 1] = ~(MARK ^ salt ^ pg);
    }
}
static u64 wrong_pages(const u64* p, u64 len, u64 salt) {
    u64 n = 0;
    for (u64 pg = 0; pg < len / PAGE; ++pg)
        n += p[pg * (PAGE / 8)] != (MARK ^ salt ^ pg) || p[pg * (PAGE / 8) + PAGE / 8 - 1] != ~(MARK ^ salt ^ pg);
    return n;
}

// The work of the uid-1000 child; its exit code says what went wrong.
static u64 work(void) {
    if (sys3(SYS_SETUID, 1000, 0, 0) != 0) return 10;
    u64 dirty = 0, wrong = 0;
    for (u64 r = 0; r < ROUNDS; ++r) {
        u64* p = anon(PIECE);
        if ((i64)p < 0) return 11;
        dirty += dirty_pages(p, PIECE);
        for (u64 i = 0; i < PIECE / 8; i += 97) p[i] = ~0ul;  // dirt the next round must not see
        fill(p, PIECE, r);
        wrong += wrong_pages(p, PIECE, r);
        if (sys3(SYS_MUNMAP, (u64)p, PIECE, 0) != 0) return 12;
    }
    say("user dirty pages", (i64)dirty);
    say("user wrong pages", (i64)wrong);

    // A fork copies every page: the child sees the parent's marks, writes its
    // own, and the parent's stay.
    u64* p = anon(PIECE);
    if ((i64)p < 0) return 13;
    fill(p, PIECE, 77);
    i64 pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) {
        u64 seen = wrong_pages(p, PIECE, 77);
        fill(p, PIECE, 78);
        quit(seen == 0 && wrong_pages(p, PIECE, 78) == 0 ? 40 : 41);
    }
    say("fork child", wait_code(pid));
    say("parent kept", wrong_pages(p, PIECE, 77) == 0);
    return dirty == 0 && wrong == 0 ? 0 : 14;
}

void start_c(void) {
    out("himem: start\n");
    say("more than 1 GiB", frames_free() > (1ul << 30) / PAGE);
    // A first child warms up whatever a first fork sets up once.
    i64 pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) quit(3);
    say("warm-up", wait_code(pid));
    u64 before = frames_free();
    pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) quit(work());
    say("user child", wait_code(pid));
    u64 after = frames_free();
    say("frames back", after == before);
    if (after != before) {
        say("before", (i64)before);
        say("after", (i64)after);
    }
    out("himem: done\n");
    quit(0);
}
