// A stick plugged in while this program runs: it reports the media already
// there, then waits (sleeping, up to a minute) for the carrier count to
// rise, and lists and reads what arrived.
#include "rt.h"

enum { NR_OPEN = 2, NR_NANOSLEEP = 35, NR_GETDENTS64 = 217, NR_WECHSEL = 1704, O_RDONLY = 0,
       O_DIRECTORY = 0x10000, W_COUNT = 0, W_PATH = 4 };

PROGRAM_ENTRY

static char buf[4096];

static void path_of(u64 slot, char* path) {
    u64 k = 0;
    for (; k < 15; ++k) {
        path[k] = (char)sys3(NR_WECHSEL, W_PATH, slot, k);
        if (path[k] == 0) break;
    }
    path[k] = 0;
}

static void listing(const char* dir) {
    out("plugt: liste ");
    out(dir);
    out_names(dir);
}

static void first_line(const char* dir, const char* file) {
    char path[64];
    u64 k = 0;
    for (const char* p = dir; *p; ++p) path[k++] = *p;
    path[k++] = '/';
    for (const char* p = file; *p; ++p) path[k++] = *p;
    path[k] = 0;
    i64 fd = sys3(NR_OPEN, (u64)path, O_RDONLY, 0);
    i64 n = fd < 0 ? fd : sys3(SYS_READ, (u64)fd, (u64)buf, sizeof buf - 1);
    i64 i = 0;
    while (i < n && buf[i] != '\n') ++i;
    buf[i < 0 ? 0 : i] = 0;
    out("plugt: gelesen ");
    out(n < 0 ? "-" : buf);
    nl();
    if (fd >= 0) sys3(SYS_CLOSE, (u64)fd, 0, 0);
}

// The carrier count once it reaches at least `least`, or after a minute.
static i64 count_reaching(i64 least) {
    i64 now = sys3(NR_WECHSEL, W_COUNT, 0, 0);
    for (int round = 0; round < 600 && now < least; ++round) {
        u64 ts[2] = {0, 100000000};
        sys3(NR_NANOSLEEP, (u64)ts, 0, 0);
        now = sys3(NR_WECHSEL, W_COUNT, 0, 0);
    }
    return now;
}

void start_c(void) {
    // The stick that was there at boot is mounted once the VFS is up,
    // which may be a moment after this program started.
    i64 before = count_reaching(1);
    char path[16];
    out("plugt: bereit traeger=");
    out_dec(before);
    nl();
    for (i64 s = 0; s < before; ++s) {
        path_of((u64)s, path);
        listing(path);
    }
    i64 now = count_reaching(before + 1);
    out("plugt: angekommen traeger=");
    out_dec(now);
    nl();
    if (now > before) {
        path_of((u64)before, path);
        listing(path);
        first_line(path, "HALLO.TXT");
    }
    quit(0);
}
