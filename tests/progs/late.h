// Root's 10 ms sleeps beside a user's heavy work, for the programs that
// bound how late the timer comes back: the lateness counted in timer ticks.
#pragma once
#include "rt.h"

enum { LATE_NANOSLEEP = 35, LATE_INFO = 1002, LATE_INFO_TICKS = 0, LATE_WNOHANG = 1 };

struct late_ts {
    i64 sec, nsec;
};

static inline void late_nap(void) {
    struct late_ts ten = {0, 10000000};
    sys3(LATE_NANOSLEEP, (u64)&ten, 0, 0);
}

// 10 ms sleeps until the user says `want` on the non-blocking pipe ready
// (0: until it ends, its exit code into *code; else 0 into *code, or the
// byte it said instead): how late the latest came back, in ticks; -1 when
// it ended while a byte was awaited.
static inline i64 late_watch(i64 ready, i64 pid, char want, i64* code) {
    i64 late = 0;
    for (;;) {
        i64 t0 = sys3(LATE_INFO, LATE_INFO_TICKS, 0, 0);
        late_nap();
        i64 l = sys3(LATE_INFO, LATE_INFO_TICKS, 0, 0) - t0 - 1;
        if (l > late) late = l;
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
