// The large-directory workload of build/dir_bench, run as /bin/init: 4,000
// empty files created in one directory, every band of 1,000 timed apart,
// then each name looked up once. One line per band:
// "dirbench: create FIRST-LAST us_per_name=N".
#include "rt.h"

// Creates the names /d/n0000 to /d/n3999 in bands of 1,000 and times each band with clock 1, then
// stats every name in the same bands. Each band prints the average microseconds per name. A failed
// create ends the program with status 1, while stat results are ignored.
PROGRAM_ENTRY

enum { SYS_OPEN = 2, SYS_STAT = 4, SYS_MKDIR = 83, SYS_CLOCK_GETTIME = 228 };
enum { O_WRONLY = 1, O_CREAT = 0100, O_TRUNC = 01000 };
enum { NAMES = 4000, BAND = 1000 };

// Receives each stat result; it is never read.
static char statbuf[256];

static u64 now_us(void) {
    i64 ts[2] = {0, 0};
    sys3(SYS_CLOCK_GETTIME, 1, (u64)ts, 0);
    // Turns seconds and nanoseconds into microseconds: {2, 500000} gives 2000000 + 500 = 2000500.
    return (u64)ts[0] * 1000000 + (u64)ts[1] / 1000;
}

// Always writes exactly four digits, so i = 42 gives "/d/n0042".
static void name_of(char* d, u64 i) {
    const char* pre = "/d/n";
    u64 k = 0;
    for (; *pre; ++pre) d[k++] = *pre;
    d[k++] = (char)('0' + i / 1000 % 10);
    d[k++] = (char)('0' + i / 100 % 10);
    d[k++] = (char)('0' + i / 10 % 10);
    d[k++] = (char)('0' + i % 10);
    d[k] = 0;
}

static void band(const char* what, u64 first, u64 us) {
    line_t l = {0};
    lput(&l, "dirbench: ");
    lput(&l, what);
    lput(&l, " ");
    lput_dec(&l, (i64)first);
    lput(&l, "-");
    lput_dec(&l, (i64)(first + BAND - 1));
    lput(&l, " us_per_name=");
    // The division truncates, so 12345 us over one band prints 12.
    lput_dec(&l, (i64)(us / BAND));
    lend(&l);
}

void start_c(void) {
    char name[32];
    // The result is not checked.
    sys3(SYS_MKDIR, (u64)"/d", 0755, 0);
    for (u64 b = 0; b < NAMES; b += BAND) {
        u64 t0 = now_us();
        for (u64 i = b; i < b + BAND; ++i) {
            name_of(name, i);
            i64 fd = sys3(SYS_OPEN, (u64)name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0) {
                out("dirbench: create failed\n");
                quit(1);
            }
            sys3(SYS_CLOSE, (u64)fd, 0, 0);
        }
        band("create", b, now_us() - t0);
    }
    for (u64 b = 0; b < NAMES; b += BAND) {
        u64 t0 = now_us();
        for (u64 i = b; i < b + BAND; ++i) {
            name_of(name, i);
            sys3(SYS_STAT, (u64)name, (u64)statbuf, 0);
        }
        band("stat", b, now_us() - t0);
    }
    out("dirbench: done\n");
    quit(0);
}
