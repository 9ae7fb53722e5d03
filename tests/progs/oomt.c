// Whom the out-of-memory killer ends, from ring 3, run as /bin/init of its
// own test disk. Root's daemon maps and writes an eighth of the free frames;
// a uid-1000 holder makes six memory objects of half of them together (no
// page of them mapped), and eleven uid-1000 mappers map 1 MiB after 1 MiB
// until they are refused or killed. The killer counts the objects to their
// holder and never picks root's daemon for a user's refusal: the daemon
// reads back every page it wrote.
#include "rt.h"

PROGRAM_ENTRY

enum { SYS_MMAP = 9, SYS_FTRUNCATE = 77, SYS_MEMFD = 319, SYS_SYSINFO = 1002 };
enum { PROT_RW = 3, MAP_PRIVATE_ANON = 0x22, MAPPERS = 11, OBJECTS = 6 };
#define PAGE 4096ul
#define MIB (1ul << 20)
#define OBJECT_MAX (16ul << 20)

static int ready[2], go[2], start[2], hold[2];
static u64 daemon_pages, object_bytes;

static void say(const char* what, i64 v) { kv_line("oomt: ", what, v); }
static u64 frames_free(void) { return (u64)sys3(SYS_SYSINFO, 2, 0, 0); }
static i64 anon(u64 len) { return sys6(SYS_MMAP, 0, len, PROT_RW, MAP_PRIVATE_ANON, (u64)-1, 0); }
static char get(int fd) {
    char b = 0;
    sys3(SYS_READ, (u64)fd, (u64)&b, 1);
    return b;
}
static void put(int fd, char b) { sys3(SYS_WRITE, (u64)fd, (u64)&b, 1); }

static void daemon(void) {
    i64 a = anon(daemon_pages * PAGE);
    if (a < 0) quit(20);
    u64* p = (u64*)a;
    for (u64 i = 0; i < daemon_pages; ++i) p[i * (PAGE / 8)] = i ^ 0xD0D0;
    put(ready[1], 1);
    get(go[0]);
    for (u64 i = 0; i < daemon_pages; ++i)
        if (p[i * (PAGE / 8)] != (i ^ 0xD0D0)) quit(21);
    quit(0);
}

static void holder(void) {
    // Sixteen descriptors a task: the pipe ends it does not use make room.
    const int unused[] = {ready[0], go[0], go[1], start[0], start[1], hold[1]};
    for (int i = 0; i < 6; ++i) sys3(SYS_CLOSE, (u64)unused[i], 0, 0);
    char made = 0;
    for (int i = 0; i < OBJECTS; ++i) {
        i64 fd = sys3(SYS_MEMFD, (u64)"oomt", 0, 0);
        if (fd >= 0 && sys3(SYS_FTRUNCATE, (u64)fd, object_bytes, 0) == 0) ++made;
    }
    put(ready[1], made);
    get(hold[0]);
}

static void mapper(void) {
    get(start[0]);
    for (;;) {
        i64 a = anon(MIB);
        if (a < 0) return;
        for (u64 p = 0; p < MIB; p += PAGE) *(volatile u64*)(a + p) = p;
    }
}

void start_c(void) {
    out("oomt: start\n");
    if (sys3(SYS_PIPE, (u64)ready, 0, 0) != 0 || sys3(SYS_PIPE, (u64)go, 0, 0) != 0 ||
        sys3(SYS_PIPE, (u64)start, 0, 0) != 0 || sys3(SYS_PIPE, (u64)hold, 0, 0) != 0)
        quit(1);
    u64 free = frames_free();
    daemon_pages = free / 8;
    object_bytes = free / 12 * PAGE;
    if (object_bytes > OBJECT_MAX) object_bytes = OBJECT_MAX;

    i64 d = sys3(SYS_FORK, 0, 0, 0);
    if (d == 0) daemon();
    say("daemon ready", get(ready[0]));
    i64 h = fork_as(1000, holder);
    say("holder objects", get(ready[0]));
    i64 mappers[MAPPERS];
    for (int i = 0; i < MAPPERS; ++i) mappers[i] = fork_as(1000, mapper);
    for (int i = 0; i < MAPPERS; ++i) put(start[1], 1);

    // Every user process ends: the holder when the mappers are through, if
    // the killer has not ended it before.
    i64 holder_code = -1, daemon_code = -1, mapped_out = 0;
    for (int users = 0; users < MAPPERS + 1;) {
        int st = 0;
        i64 pid = sys6(SYS_WAIT4, (u64)-1, (u64)&st, 0, 0, 0, 0);
        if (pid < 0) break;
        if (pid == d) {
            daemon_code = status_code(st);
            continue;
        }
        ++users;
        if (pid == h) holder_code = status_code(st);
        for (int i = 0; i < MAPPERS; ++i)
            if (pid == mappers[i]) ++mapped_out;
        if (mapped_out == MAPPERS && holder_code < 0) put(hold[1], 1);
    }
    say("holder", holder_code);
    say("mappers ended", mapped_out);
    i64 a = anon(MIB);
    say("root maps after the fill", a > 0);
    if (daemon_code < 0) {
        put(go[1], 1);
        daemon_code = wait_code(d);
    }
    say("daemon", daemon_code);
    out("oomt: done\n");
    quit(0);
}
