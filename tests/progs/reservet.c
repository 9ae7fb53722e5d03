// The frame reserve is the host root's, from ring 3, run as /bin/init of its
// own test disk with the out-of-memory killer off, so that a user's fill
// stays. A uid-1000 child learns where its maps stop, maps half of what
// lies above that line and forks, so the copies would need as much again;
// then it maps until it is refused and holds everything. Root then forks,
// execs and maps 1 MiB and writes it; all frames come back at the end.
#include "rt.h"

PROGRAM_ENTRY

enum { SYS_MMAP = 9, SYS_MUNMAP = 11, SYS_SETUID = 105, SYS_SYSINFO = 1002 };
enum { PROT_RW = 3, MAP_PRIVATE_ANON = 0x22, MAP_FIXED = 0x10, USER = 1000 };
#define PAGE 4096ul
#define CHUNK (64ul << 10)
#define MIB (1ul << 20)
// The large-map area: fixed maps there may use a range again once it was
// given back, so learning the line costs the user no address space.
#define BIG 0x40C00000ul
#define BIG_END 0x4C600000ul
#define ROOT_AT 0x4C000000ul

static int ready[2], done[2];

static void say(const char* what, i64 v) { kv_line("reservet: ", what, v); }
static u64 frames_free(void) { return (u64)sys3(SYS_SYSINFO, 2, 0, 0); }
static i64 anon(u64 len) { return sys6(SYS_MMAP, 0, len, PROT_RW, MAP_PRIVATE_ANON, (u64)-1, 0); }
static i64 anon_at(u64 at, u64 len) { return sys6(SYS_MMAP, at, len, PROT_RW, MAP_PRIVATE_ANON | MAP_FIXED, (u64)-1, 0); }
static void touch(u64 at, u64 len) {
    for (u64 p = 0; p < len; p += PAGE) *(volatile u64*)(at + p) = at + p;
}

// Maps CHUNK after CHUNK from `at` until a map is refused; where the
// chunks end, the refusal in *why.
static u64 fill(u64 at, i64* why) {
    for (; at + CHUNK <= BIG_END; at += CHUNK) {
        i64 a = anon_at(at, CHUNK);
        if (a < 0) {
            *why = a;
            break;
        }
        touch(at, CHUNK);
    }
    return at;
}

static void user(void) {
    if (sys3(SYS_SETUID, USER, 0, 0) != 0) quit(90);
    // Where a user's maps stop: the free frames at the refusal.
    i64 why = 0;
    u64 end = fill(BIG, &why);
    u64 line = frames_free();
    say("user learns its line", why);
    sys3(SYS_MUNMAP, BIG, end - BIG, 0);

    u64 half = (frames_free() - line) / 2 * PAGE / CHUNK * CHUNK;
    if (anon_at(BIG, half) < 0) quit(91);
    touch(BIG, half);
    // Its copies would take as much again: the fork stops at the line.
    i64 pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) {
        char b;
        sys3(SYS_READ, (u64)done[0], (u64)&b, 1);
        quit(7);
    }
    say("user fork", pid > 0 ? 1 : pid);
    why = 0;
    say("user fills to its line", fill(BIG + half, &why) > BIG + half);
    say("user refused", why);
    char b = 1;
    sys3(SYS_WRITE, (u64)ready[1], (u64)&b, 1);
    sys3(SYS_READ, (u64)done[0], (u64)&b, 1);
    if (pid > 0) say("user fork child", wait_code(pid));
    quit(0);
}

// The exec'd image of root's child: 1 MiB mapped, every byte written and read back.
static void root_map(void) {
    i64 a = anon(MIB);
    if (a < 0) quit(50);
    volatile unsigned char* p = (volatile unsigned char*)a;
    for (u64 i = 0; i < MIB; ++i) p[i] = (unsigned char)(i * 7 + 1);
    for (u64 i = 0; i < MIB; ++i)
        if (p[i] != (unsigned char)(i * 7 + 1)) quit(51);
    quit(42);
}

void start_c(void) {
    const u64* ap = ARG_PAGE;
    if (argc_of(ap) >= 2 && seq(argv_of(ap, 1), "root")) root_map();
    out("reservet: start\n");
    // A first child warms up whatever a first fork sets up once, a first
    // map the table root's map keeps.
    i64 pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) quit(3);
    say("warm-up", wait_code(pid));
    if (anon_at(ROOT_AT, MIB) < 0) quit(2);
    sys3(SYS_MUNMAP, ROOT_AT, MIB, 0);
    u64 before = frames_free();
    if (sys3(SYS_PIPE, (u64)ready, 0, 0) != 0 || sys3(SYS_PIPE, (u64)done, 0, 0) != 0) quit(1);
    i64 u = sys3(SYS_FORK, 0, 0, 0);
    if (u == 0) user();
    char b = 0;
    say("user filled", sys3(SYS_READ, (u64)ready[0], (u64)&b, 1));

    pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) {
        const char* argv[] = {"/bin/init", "root", 0};
        const char* envp[] = {0};
        i64 e = sys3(SYS_EXECVE, (u64)"/bin/init", (u64)argv, (u64)envp);
        quit((u64)(100 - e));
    }
    say("root fork", pid > 0 ? 1 : pid);
    if (pid > 0) say("root exec, map and write", wait_code(pid));
    i64 a = anon_at(ROOT_AT, MIB);
    say("root map", a > 0 ? 1 : a);
    if (a > 0) {
        touch(ROOT_AT, MIB);
        sys3(SYS_MUNMAP, ROOT_AT, MIB, 0);
    }

    char two[2] = {1, 1};
    sys3(SYS_WRITE, (u64)done[1], (u64)two, 2);
    say("user exit", wait_code(u));
    for (int i = 0; i < 2; ++i) {
        sys3(SYS_CLOSE, (u64)ready[i], 0, 0);
        sys3(SYS_CLOSE, (u64)done[i], 0, 0);
    }
    say("frames back", frames_free() == before);
    out("reservet: done\n");
    quit(0);
}
