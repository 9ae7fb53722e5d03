// The stat rotation of the lookup tests: five directories /tmp/r/d0..d4
// of 1,200 names h0000..h1199, more than the directory index keeps at
// once; each round stats the last, a middle and a missing name of each in
// turn, so most directories are found unindexed or indexed in part.
#pragma once
#include "rt.h"

enum { STATROT_DIRS = 5, STATROT_STAT = 4 };

static inline u64 statrot_put(char* p, u64 k, const char* s) {
    for (; *s; ++s) p[k++] = *s;
    p[k] = 0;
    return k;
}

// "/tmp/r/dD/" then hNNNN, or "none" for n < 0.
static inline void statrot_name(char* p, u64 d, i64 n) {
    u64 k = statrot_put(p, 0, "/tmp/r/d");
    p[k++] = (char)('0' + d);
    p[k++] = '/';
    if (n < 0) {
        statrot_put(p, k, "none");
        return;
    }
    p[k++] = 'h';
    for (i64 div = 1000; div > 0; div /= 10) p[k++] = (char)('0' + n / div % 10);
    p[k] = 0;
}

// rounds rounds: 0 when each name was found and the missing one not, else
// 3 (a name missing) or 4 (the missing one found).
static inline i64 statrot_rounds(u64 rounds) {
    static const i64 names[] = {1199, 600, -1};
    for (u64 r = 0; r < rounds; ++r)
        for (u64 d = 0; d < STATROT_DIRS; ++d)
            for (u64 k = 0; k < sizeof names / sizeof names[0]; ++k) {
                char p[32];
                struct kstat s;
                statrot_name(p, d, names[k]);
                i64 e = sys3(STATROT_STAT, (u64)p, (u64)&s, 0);
                if (names[k] >= 0 && e != 0) return 3;
                if (names[k] < 0 && e != -2) return 4;
            }
    return 0;
}
