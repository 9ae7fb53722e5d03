// Shared bits of the desktop's ring-3 programs: the session call and sleeps.
#pragma once
#include "rt.h"

enum { SYS_NANOSLEEP = 35, SYS_GETUID = 102, SYS_SETUID = 105, SYS_SPERRE = 1870 };

static inline i64 sperre(u64 op, u64 v) { return sys3(SYS_SPERRE, op, v, 0); }

static inline void nap_ms(u64 ms) {
    u64 ts[2] = {ms / 1000, (ms % 1000) * 1000000};
    sys3(SYS_NANOSLEEP, (u64)ts, 0, 0);
}

// Several texts as one write: the desktop's programs share one log, and a
// line written in pieces can be cut by another program's line.
static inline void out_line(const char* const* parts, int n) {
    char b[256];
    u64 len = 0;
    for (int i = 0; i < n; ++i)
        for (const char* p = parts[i]; *p && len < sizeof b; ++p) b[len++] = *p;
    sys3(SYS_WRITE, 1, (u64)b, len);
}

// "name: what=value" on its own line.
static inline void say_kv(const char* name, const char* what, i64 v) {
    char d[24];
    const char* parts[] = {name, ": ", what, "=", fmt_dec(v, d), "\n"};
    out_line(parts, 6);
}

static inline __attribute__((noreturn)) void idle_forever(void) {
    for (;;) nap_ms(1000);
}
