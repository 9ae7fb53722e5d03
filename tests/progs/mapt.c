// Root beside a user's large maps and memory objects, run as
// /bin/init of its own test volume (on one CPU and on two). Root sleeps
// 10 ms again and again and counts in timer ticks how late each sleep
// comes back, from before the user starts.
//  big:     uid 1000 maps 120 MiB, touches it and unmaps it.
//  objects: uid 1000 grows two 16 MiB memory objects a page at a time in
//           turn, maps one ten times, leaves the other mapped in a second
//           process with no descriptor, then maps and unmaps one page of
//           the first again and again; root's own unmaps of one page each
//           return within the bound too.
#include "late.h"

PROGRAM_ENTRY

enum {
    SYS_MMAP = 9, SYS_MUNMAP = 11, SYS_FTRUNCATE = 77, SYS_SETUID = 105, SYS_SETGID = 106, SYS_MEMFD = 319
};
enum { PAGE = 4096, BIG = 120 << 20, OBJ_PAGES = 4096, VIEWS = 10, LOOPS = 40 };
enum { RW = 3, PRIVATE_ANON = 0x22, SHARED = 1 };

static void t(const char* what, i64 v) { kv_line("mapt: ", what, v); }
static i64 map(u64 len, u64 flags, i64 fd) { return sys6(SYS_MMAP, 0, len, RW, flags, (u64)fd, 0); }

// ---- big ----

static void big_user(void) {
    late_be_user();
    char* p = (char*)map(BIG, PRIVATE_ANON, -1);
    if ((i64)p < 0) quit(3);
    for (u64 at = 0; at < BIG; at += PAGE) p[at] = (char)(at / PAGE);
    for (u64 at = 0; at < BIG; at += 7 * PAGE)
        if (p[at] != (char)(at / PAGE)) quit(4);
    if (sys3(SYS_MUNMAP, (u64)p, BIG, 0) != 0) quit(5);
    quit(0);
}

// ---- objects ----

// Holds object b mapped with no descriptor until a byte comes on `hold`.
static void holder(i64 b, i64 hold) {
    char* p = (char*)map((u64)OBJ_PAGES * PAGE, SHARED, b);
    if ((i64)p < 0) quit(20);
    sys3(SYS_CLOSE, (u64)b, 0, 0);
    p[PAGE * (OBJ_PAGES - 1)] = 'b';
    char c = 0;
    sys3(SYS_READ, (u64)hold, (u64)&c, 1);
    quit(p[PAGE * (OBJ_PAGES - 1)] == 'b' ? 0 : 21);
}

static void objects_user(i64 ready) {
    late_be_user();
    i64 a = sys3(SYS_MEMFD, (u64)"a", 0, 0), b = sys3(SYS_MEMFD, (u64)"b", 0, 0);
    if (a < 0 || b < 0) quit(3);
    // Grown in turn, so the two objects' frames lie among each other.
    for (u64 i = 1; i <= OBJ_PAGES; ++i)
        if (sys3(SYS_FTRUNCATE, (u64)a, i * PAGE, 0) != 0 || sys3(SYS_FTRUNCATE, (u64)b, i * PAGE, 0) != 0) quit(4);
    int hold[2];
    if (sys3(SYS_PIPE, (u64)hold, 0, 0) != 0) quit(5);
    i64 pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) {
        sys3(SYS_CLOSE, (u64)a, 0, 0);
        holder(b, hold[0]);
    }
    if (pid < 0) quit(6);
    char* views[VIEWS];
    for (u64 v = 0; v < VIEWS; ++v) {
        views[v] = (char*)map((u64)OBJ_PAGES * PAGE, SHARED, a);
        if ((i64)views[v] < 0) quit(7);
        views[v][v * PAGE] = (char)v;
    }
    // The other process now holds b alone, by its map.
    sys3(SYS_CLOSE, (u64)b, 0, 0);
    late_say(ready, 'R');
    for (u64 i = 0; i < LOOPS; ++i) {
        char* p = (char*)map(PAGE, SHARED, a);
        if ((i64)p < 0) quit(8);
        if (p[0] != 0 || views[3][3 * PAGE] != 3) quit(9);
        if (sys3(SYS_MUNMAP, (u64)p, PAGE, 0) != 0) quit(10);
    }
    late_say(hold[1], 'x');
    quit(wait_code(pid) == 0 ? 0 : 12);
}

// ---- root ----

// A one-page map and unmap after each of root's sleeps: the most ticks
// an unmap took.
static void unmap_one(void* most) {
    char* p = (char*)map(PAGE, PRIVATE_ANON, -1);
    if ((i64)p < 0) return;
    p[0] = 1;
    i64 u0 = late_ticks();
    sys3(SYS_MUNMAP, (u64)p, PAGE, 0);
    if (late_ticks() - u0 > *(i64*)most) *(i64*)most = late_ticks() - u0;
}

// Root's 10 ms sleeps (and, with `unmaps`, a one-page map and unmap each
// round) until the user ends or says `want`: the most late ticks of both.
static i64 watch(i64 ready, i64 pid, char want, i64* code, int unmaps, i64* unmap_most) {
    *unmap_most = 0;
    return late_watch_each(ready, pid, want, code, unmaps ? unmap_one : 0, unmap_most);
}

static void bounded(const char* what, i64 late) {
    line_t l = {0};
    lput(&l, "mapt: ");
    lput(&l, what);
    lput(&l, ": most late ticks=");
    lput_dec(&l, late);
    lend(&l);
    lput(&l, "mapt: ");
    lput(&l, what);
    lput(&l, ": root sleeps at most 200 ms late=");
    lput_dec(&l, late >= 0 && late <= LATE_MOST_TICKS);
    lend(&l);
}

void start_c(void) {
    out("mapt: start\n");
    i64 code = 0, most_unmap = 0;
    i64 pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) big_user();
    i64 late = watch(-1, pid, 0, &code, 0, &most_unmap);
    t("big: user ends", code);
    bounded("big", late);

    int ready[2];
    if (sys3(SYS_PIPE, (u64)ready, 0, 0) != 0) quit(1);
    sys3(LATE_FCNTL, (u64)ready[0], LATE_SETFL, LATE_NONBLOCK);
    pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) objects_user(ready[1]);
    late = watch(ready[0], pid, 'R', &code, 0, &most_unmap);
    t("objects: user ready", code);
    i64 late2 = watch(ready[0], pid, 0, &code, 1, &most_unmap);
    t("objects: user ends", code);
    bounded("objects", late > late2 ? late : late2);
    kv_line("mapt: ", "objects: most unmap ticks", most_unmap);
    t("objects: root unmaps at most 200 ms", most_unmap <= LATE_MOST_TICKS);

    out("mapt: done\n");
    quit(0);
}
