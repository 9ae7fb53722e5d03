// Shared bits of the desktop's ring-3 programs: the session call and sleeps.
#pragma once
#include "rt.h"

enum { SYS_NANOSLEEP = 35, SYS_GETUID = 102, SYS_SETUID = 105, SYS_SPERRE = 1870 };

static inline i64 sperre(u64 op, u64 v) { return sys3(SYS_SPERRE, op, v, 0); }

static inline void nap_ms(u64 ms) {
    u64 ts[2] = {ms / 1000, (ms % 1000) * 1000000};
    sys3(SYS_NANOSLEEP, (u64)ts, 0, 0);
}

// "name: what=value" on its own line, in one write: the kernel's own lines
// share the serial log.
static inline void say_kv(const char* name, const char* what, i64 v) {
    char b[128], d[24];
    u64 n = 0;
    const char* parts[5] = {name, ": ", what, "=", fmt_dec(v, d)};
    for (u64 i = 0; i < 5; ++i)
        for (const char* p = parts[i]; *p && n < sizeof b - 1; ++p) b[n++] = *p;
    b[n++] = '\n';
    sys3(SYS_WRITE, 1, (u64)b, n);
}

static inline __attribute__((noreturn)) void idle_forever(void) {
    for (;;) nap_ms(1000);
}
