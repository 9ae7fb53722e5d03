// Shared by the programs that run on vesk and on the host's Linux alike:
// one line "lx: <case> = <value>" per case, written in one call so that
// lines of parent and child never mix. Built with musl-gcc, linked into
// the program window (tests/boot/cases/linux.py).
#define _GNU_SOURCE
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static inline void say(const char* name, const char* fmt, ...) {
    char line[512];
    int n = snprintf(line, sizeof line, "lx: %s = ", name);
    va_list ap;
    va_start(ap, fmt);
    n += vsnprintf(line + n, sizeof line - (size_t)n, fmt, ap);
    va_end(ap);
    if (n > (int)sizeof line - 2) n = (int)sizeof line - 2;
    line[n++] = '\n';
    (void)!write(1, line, (size_t)n);
}

// A call's result as the test compares it: the value, or -errno.
static inline long res(long r) { return r < 0 ? -errno : r; }

// Below the directory given as the first argument, "/tmp" without one.
static inline void into_workdir(int argc, char** argv) {
    if (chdir(argc > 1 ? argv[1] : "/tmp") != 0) say("chdir", "%d", -errno);
}
