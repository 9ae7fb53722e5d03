// Whom the out-of-memory killer ends, from ring 3, run as /bin/init of its
// own test disk. Root's daemon maps and writes an eighth of the free frames,
// and so does a uid-1001 idle process; a uid-1000 holder makes six memory
// objects of half of them together (no page of them mapped), and eleven
// uid-1000 mappers map 1 MiB after 1 MiB until they are refused or killed.
// The killer counts the objects to their holder, never picks root's daemon
// for a user's refusal, nor 1001's idle process for 1000's greed, though it
// holds more than any one of 1000's processes: both read back every page
// they wrote. Once every mapper has ended, none of them reaped, root maps
// 8 MiB within a second: what the ended held is back without a wait.
// Then root works beside a user's fill: uid-1000 fillers hold memory until
// the free frames stand just above the frame reserve, the user's line, so
// root's part of the reserve is too small for root's fork of a 2 MiB
// process, its exec of a 2 MiB program (/bin/oombig) and a stack that
// grows past what root has left: each needs the killer to end a filler
// first, and then succeeds.
#include "rt.h"

PROGRAM_ENTRY

enum { SYS_MMAP = 9, SYS_MUNMAP = 11, SYS_NANOSLEEP = 35, SYS_FTRUNCATE = 77, SYS_MEMFD = 319, SYS_SYSINFO = 1002 };
enum { PROT_RW = 3, MAP_PRIVATE_ANON = 0x22, MAPPERS = 11, OBJECTS = 6 };
#define PAGE 4096ul
#define MIB (1ul << 20)
#define OBJECT_MAX (16ul << 20)

static int ready[2], go[2], start[2], hold[2], fill[2], rest[2];
static u64 daemon_pages, object_bytes, line;

static void say(const char* what, i64 v) { kv_line("oomt: ", what, v); }
static u64 frames_free(void) { return (u64)sys3(SYS_SYSINFO, 2, 0, 0); }
static i64 anon(u64 len) { return sys6(SYS_MMAP, 0, len, PROT_RW, MAP_PRIVATE_ANON, (u64)-1, 0); }
static char get(int fd) {
    char b = 0;
    sys3(SYS_READ, (u64)fd, (u64)&b, 1);
    return b;
}
static void put(int fd, char b) { sys3(SYS_WRITE, (u64)fd, (u64)&b, 1); }

// Root's daemon and 1001's idle process alike.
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

// ---- Root beside a user's fill ----

enum { FILLERS = 11, LINE_ROOM = 32, ROOT_ROOM = 48, TABLES = 8 };
#define FILL_MAX (160ul << 20)
#define PIECE (64ul << 10)
#define STACK_GROWTH (384ul << 10)

static void touch(i64 a, u64 len) {
    for (u64 p = 0; p < len; p += PAGE) *(volatile u64*)(a + p) = p ^ 0x5A5A;
}

// The frame reserve: a 52nd of the frames, 64 to 512. A user's maps stop
// there, root's at a quarter of it.
static u64 reserve(void) {
    u64 r = (u64)sys3(SYS_SYSINFO, 3, 0, 0) / 52;
    return r < 64 ? 64 : r > 512 ? 512 : r;
}

// Maps and touches pieces until the free frames would come within `room`
// of `floor`: 1 when they did, 0 when `limit` or the window came first. A
// map never reaches the floor, so no refusal asks the killer.
static int map_down_to(u64 floor, u64 room, u64 piece, u64 limit, u64* held) {
    for (;;) {
        if (frames_free() < floor + room + piece / PAGE + TABLES) return 1;
        if (*held + piece > limit) return 0;
        i64 a = anon(piece);
        if (a < 0) return 0;
        touch(a, piece);
        *held += piece;
    }
}

// A uid-1000 filler: down to just above the user's line, or as far as it
// may; says which, and holds it all until root closes the rest pipe.
static void filler(void) {
    sys3(SYS_CLOSE, (u64)rest[1], 0, 0);
    u64 held = 0;
    put(ready[1], (char)(map_down_to(line, LINE_ROOM, MIB, FILL_MAX, &held) &&
                         map_down_to(line, LINE_ROOM, PIECE, FILL_MAX, &held)));
    get(rest[0]);
}

// Fillers until one says the free frames stand just above the line.
static i64 fillers[FILLERS];
static int fillers_made;
static int fill_to_the_line(void) {
    while (fillers_made < FILLERS) {
        i64 pid = fork_as(1000, filler);
        if (pid < 0) return 0;
        fillers[fillers_made++] = pid;
        if (get(ready[0]) == 1) return 1;
    }
    return 0;
}

// Grows the stack from the top down, a page at a time: 42 when every page
// holds what was written.
static __attribute__((noinline)) u64 grow_stack(void) {
    volatile unsigned char deep[STACK_GROWTH];
    for (u64 i = STACK_GROWTH; i > 0; i -= PAGE) deep[i - PAGE] = (unsigned char)(i >> 12);
    for (u64 i = STACK_GROWTH; i > 0; i -= PAGE)
        if (deep[i - PAGE] != (unsigned char)(i >> 12)) return 1;
    return 42;
}

// Root's child takes all but a little of what root may take, then its
// stack grows past that.
static void root_stack(void) {
    u64 held = 0;
    if (!map_down_to(line / 4, ROOT_ROOM, PIECE, 64 * MIB, &held)) quit(2);
    quit(grow_stack());
}

static void root_beside_a_fill(void) {
    line = reserve();
    if (sys3(SYS_PIPE, (u64)rest, 0, 0) != 0) quit(3);
    i64 mine = anon(2 * MIB);
    if (mine < 0) quit(4);
    touch(mine, 2 * MIB);
    say("user fills to the line", fill_to_the_line());
    i64 pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) {
        for (u64 p = 0; p < 2 * MIB; p += PAGE)
            if (*(volatile u64*)(mine + p) != (p ^ 0x5A5A)) quit(1);
        quit(0);
    }
    say("root forks a 2 MiB process", pid < 0 ? pid : wait_code(pid) == 0);
    sys3(SYS_MUNMAP, (u64)mine, 2 * MIB, 0);

    say("user fills to the line", fill_to_the_line());
    pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) {
        const char* argv[] = {"/bin/oombig", 0};
        const char* envp[] = {0};
        quit((u64)(100 - sys3(SYS_EXECVE, (u64)argv[0], (u64)argv, (u64)envp)));
    }
    say("root execs a 2 MiB program", pid < 0 ? pid : wait_code(pid));

    say("user fills to the line", fill_to_the_line());
    pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) root_stack();
    say("root's stack grows past its part", pid < 0 ? pid : wait_code(pid));

    // The fillers the killer left end at the rest pipe's end of file.
    sys3(SYS_CLOSE, (u64)rest[1], 0, 0);
    i64 killed = 0;
    for (int i = 0; i < fillers_made; ++i) killed += wait_code(fillers[i]) == 137;
    say("fillers the killer ended", killed);
}

void start_c(void) {
    out("oomt: start\n");
    if (sys3(SYS_PIPE, (u64)ready, 0, 0) != 0 || sys3(SYS_PIPE, (u64)go, 0, 0) != 0 ||
        sys3(SYS_PIPE, (u64)start, 0, 0) != 0 || sys3(SYS_PIPE, (u64)hold, 0, 0) != 0)
        quit(1);
    u64 free = frames_free();
    daemon_pages = free / 8;
    say("frames free at the start", (i64)free);
    object_bytes = free / 12 * PAGE;
    if (object_bytes > OBJECT_MAX) object_bytes = OBJECT_MAX;

    i64 d = sys3(SYS_FORK, 0, 0, 0);
    if (d == 0) daemon();
    say("daemon ready", get(ready[0]));
    // 1001's is smaller than root's daemon (root's own refusal would end the
    // largest) and larger than any one mapper's share of the fill.
    daemon_pages = free / 10;
    i64 idle = fork_as(1001, daemon);
    daemon_pages = free / 8;
    say("idle ready", get(ready[0]));
    i64 h = fork_as(1000, holder);
    say("holder objects", get(ready[0]));
    // Only the mappers hold the fill pipe's writing end: its end of file
    // tells that every one of them has ended, without reaping one.
    if (sys3(SYS_PIPE, (u64)fill, 0, 0) != 0) quit(2);
    i64 mappers[MAPPERS];
    for (int i = 0; i < MAPPERS; ++i) mappers[i] = fork_as(1000, mapper);
    sys3(SYS_CLOSE, (u64)fill[1], 0, 0);
    for (int i = 0; i < MAPPERS; ++i) put(start[1], 1);
    char b;
    while (sys3(SYS_READ, (u64)fill[0], (u64)&b, 1) > 0) {}
    say("frames free with the mappers unreaped", (i64)frames_free());
    // What an ended mapper held comes back by its end, a moment after its
    // descriptors closed: a second of the guest's clock for 8 MiB and the
    // largest reserve to be free. A map refused would make root's refusal
    // end somebody; asked only then, it is not refused.
    i64 t0 = mono_ns(), got = 0;
    const i64 nap[2] = {0, 20000000};
    while (frames_free() < 8 * MIB / PAGE + 1024 && mono_ns() - t0 < 1000000000) sys3(SYS_NANOSLEEP, (u64)nap, 0, 0);
    if (frames_free() >= 8 * MIB / PAGE + 1024) {
        i64 r = anon(8 * MIB);
        if (r > 0) {
            for (u64 p = 0; p < 8 * MIB; p += PAGE) *(volatile u64*)(r + p) = p;
            sys3(SYS_MUNMAP, (u64)r, 8 * MIB, 0);
            got = 1;
        }
    }
    say("root maps 8 MiB within a second, the mappers unreaped", got);

    // Every user process ends: the holder when the mappers are through, if
    // the killer has not ended it before.
    i64 holder_code = -1, daemon_code = -1, idle_code = -1, mapped_out = 0;
    for (int users = 0; users < MAPPERS + 1;) {
        int st = 0;
        i64 pid = sys6(SYS_WAIT4, (u64)-1, (u64)&st, 0, 0, 0, 0);
        if (pid < 0) break;
        if (pid == d) {
            daemon_code = status_code(st);
            continue;
        }
        if (pid == idle) {
            idle_code = status_code(st);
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
    if (a > 0) sys3(SYS_MUNMAP, (u64)a, MIB, 0);
    // One go for each of the two readers still waiting, whichever takes it.
    if (daemon_code < 0) put(go[1], 1);
    if (idle_code < 0) put(go[1], 1);
    if (daemon_code < 0) daemon_code = wait_code(d);
    if (idle_code < 0) idle_code = wait_code(idle);
    say("daemon", daemon_code);
    say("idle", idle_code);
    root_beside_a_fill();
    out("oomt: done\n");
    quit(0);
}
