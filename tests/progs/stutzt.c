// Large files cut on a disk that reads many blocks at once, run as /bin/init
// of its own test disk: a file reaching through every level of pointer
// blocks is deleted while another file stays, then a new file takes the
// freed blocks. The file that stayed and the new one read back whole; the
// checker then finds the volume clean.
#include "rt.h"

PROGRAM_ENTRY

enum { SYS_OPEN = 2, SYS_UNLINK = 87 };
enum { O_RDONLY = 0, O_WRONLY = 1, O_CREAT = 0x40, O_TRUNC = 0x200 };
enum { CHUNK = 4096, BIG = 3 << 20, SMALL = 1 << 20 };

static unsigned char buf[CHUNK];

static void t(const char* what, i64 v) { kv_line("stutzt: ", what, v); }

static unsigned char at(u64 seed, u64 pos) { return (unsigned char)(pos * 13 + pos / 509 + seed * 71); }

// The file written whole: 1, else the failed call's answer.
static i64 make(const char* p, u64 seed, u64 size) {
    i64 fd = sys3(SYS_OPEN, (u64)p, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return fd;
    for (u64 pos = 0; pos < size; pos += CHUNK) {
        for (u64 j = 0; j < CHUNK; ++j) buf[j] = at(seed, pos + j);
        i64 r = sys3(SYS_WRITE, (u64)fd, (u64)buf, CHUNK);
        if (r != CHUNK) return r < 0 ? r : -1;
    }
    sys3(SYS_CLOSE, (u64)fd, 0, 0);
    return 1;
}

// The file holds what make wrote: 1, else 0 or the failed call's answer.
static i64 whole(const char* p, u64 seed, u64 size) {
    i64 fd = sys3(SYS_OPEN, (u64)p, O_RDONLY, 0);
    if (fd < 0) return fd;
    i64 ok = 1;
    for (u64 pos = 0; pos < size && ok == 1; pos += CHUNK) {
        i64 r = sys3(SYS_READ, (u64)fd, (u64)buf, CHUNK);
        if (r != CHUNK) ok = r < 0 ? r : 0;
        for (u64 j = 0; j < CHUNK && ok == 1; ++j)
            if (buf[j] != at(seed, pos + j)) ok = 0;
    }
    if (ok == 1 && sys3(SYS_READ, (u64)fd, (u64)buf, CHUNK) != 0) ok = 0;
    sys3(SYS_CLOSE, (u64)fd, 0, 0);
    return ok;
}

void start_c(void) {
    t("big", make("/tmp/big", 1, BIG));
    t("kept", make("/tmp/kept", 2, SMALL));
    t("big gone", sys3(SYS_UNLINK, (u64)"/tmp/big", 0, 0));
    t("new", make("/tmp/new", 3, BIG));
    t("kept whole", whole("/tmp/kept", 2, SMALL));
    t("new whole", whole("/tmp/new", 3, BIG));
    t("new gone", sys3(SYS_UNLINK, (u64)"/tmp/new", 0, 0));
    out("stutzt: done\n");
    quit(0);
}
