// Root's 10 ms sleeps beside a user's heavy work, for the programs that
// bound how late the timer comes back: the lateness counted in timer ticks.
#pragma once
#include "rt.h"

enum { LATE_NANOSLEEP = 35, LATE_INFO = 1002, LATE_INFO_TICKS = 0, LATE_WNOHANG = 1, LATE_FCNTL = 72, LATE_SETFL = 4,
       LATE_NONBLOCK = 0x800, LATE_MOST_TICKS = 20 };

struct late_ts {
    i64 sec, nsec;
};

static inline void late_nap(void) {
    struct late_ts ten = {0, 10000000};
    sys3(LATE_NANOSLEEP, (u64)&ten, 0, 0);
}

// 10 ms sleeps until the user says `want` on the non-blocking pipe ready
// (0: until it ends, its exit code into *code; else 0 into *code, or the
// byte it said instead), with each(arg) after every sleep when given: how
// late the latest came back, in ticks; -1 when it ended while a byte was
// awaited.
static inline i64 late_watch_each(i64 ready, i64 pid, char want, i64* code, void (*each)(void*), void* arg) {
    i64 late = 0;
    for (;;) {
        i64 t0 = sys3(LATE_INFO, LATE_INFO_TICKS, 0, 0);
        late_nap();
        i64 l = sys3(LATE_INFO, LATE_INFO_TICKS, 0, 0) - t0 - 1;
        if (l > late) late = l;
        if (each) each(arg);
        char c = 0;
        if (want != 0 && sys3(SYS_READ, (u64)ready, (u64)&c, 1) == 1) {
            *code = c == want ? 0 : c;
            return late;
        }
        int st = 0;
        i64 r = sys6(SYS_WAIT4, (u64)pid, (u64)&st, LATE_WNOHANG, 0, 0, 0);
        if (r == pid || r < 0) {
            *code = r == pid ? status_code(st) : r;
            return want != 0 ? -1 : late;
        }
    }
}

static inline i64 late_watch(i64 ready, i64 pid, char want, i64* code) {
    return late_watch_each(ready, pid, want, code, 0, 0);
}

static inline i64 late_ticks(void) { return sys3(LATE_INFO, LATE_INFO_TICKS, 0, 0); }
static inline void late_say(i64 fd, char c) { sys3(SYS_WRITE, (u64)fd, (u64)&c, 1); }
// The test's user: uid and gid 1000, else exit code 2.
static inline void late_be_user(void) {
    sys3(106 /* setgid */, 1000, 0, 0);
    if (sys3(105 /* setuid */, 1000, 0, 0) != 0) quit(2);
}

// A user that says 'R' on ready once set up and starts its work at a byte
// on go, watched by root (from its start, setup included, with `setup_too`;
// else from the go on): the rows tag+setup (0 once it said 'R', else what
// it said or its exit code), tag+work (its exit code), the most late
// ticks, and whether root's sleeps came back at most 200 ms late.
static inline void late_round_of(const char* tag, const char* setup, const char* work, i64 ready, i64 go, i64 pid,
                                 int setup_too) {
    sys3(LATE_FCNTL, (u64)ready, LATE_SETFL, LATE_NONBLOCK);
    i64 code = 0, early = late_watch(ready, pid, 'R', &code);
    kv_line(tag, setup, code);
    char g = 'G';
    sys3(SYS_WRITE, (u64)go, (u64)&g, 1);
    // 10 ms sleeps until the user ends: how late the latest came back.
    i64 late = late_watch(ready, pid, 0, &code);
    if (setup_too && early > late) late = early;
    kv_line(tag, work, code);
    kv_line(tag, "most late ticks", late);
    kv_line(tag, "root sleeps at most 200 ms late", late >= 0 && late <= LATE_MOST_TICKS);
}

static inline void late_round(const char* tag, const char* setup, const char* work, i64 ready, i64 go, i64 pid) {
    late_round_of(tag, setup, work, ready, go, pid, 1);
}
