// Root's sleeps beside a user's cuts of a sparse file, run as /bin/init of
// its own test volume (on one CPU and on two). A uid-1000 process writes
// 512 bytes every 32 KiB from 2 MiB on, 4,000 times (4,000 data blocks
// under about as many pointer blocks), then cuts the file to nothing with
// one ftruncate; it writes the file again, unlinks it while open and
// closes it, so the last close frees it. Meanwhile root sleeps 10 ms again
// and again and counts in timer ticks how late each sleep comes back: a
// cut that walked every block index in one locked section kept the
// interrupts off for seconds. After each cut the volume has every block
// back, pointer blocks included.
#include "late.h"

PROGRAM_ENTRY

enum {
    SYS_OPEN = 2, SYS_FSTAT = 5, SYS_PWRITE = 18, SYS_FCNTL = 72, SYS_FTRUNCATE = 77,
    SYS_UNLINK = 87, SYS_CHMOD = 90, SYS_SETUID = 105, SYS_SETGID = 106, SYS_INFO = 1002
};
enum { WRITES = 4000, F_SETFL = 4, O_NONBLOCK = 0x800, INFO_FREE_BLOCKS = 5 };
enum { MOST_LATE_TICKS = 20 };

static void t(const char* what, i64 v) { kv_line("cutt: ", what, v); }
static i64 info(u64 what) { return sys3(SYS_INFO, what, 0, 0); }

static void fill(i64 fd) {
    static char block[512];
    for (u64 i = 0; i < sizeof block; ++i) block[i] = (char)('a' + i % 26);
    for (u64 i = 0; i < WRITES; ++i)
        if (sys6(SYS_PWRITE, (u64)fd, (u64)block, sizeof block, (2ul << 20) + i * (32ul << 10), 0, 0) != 512) quit(4);
}

// The user: the file written, 'R' into ready; at go the ftruncate, then
// 'C'; at go written again, 'R'; at go the unlink and the last close. The
// exit code tells what failed.
static void user(i64 ready, i64 go) {
    late_be_user();
    i64 fd = sys3(SYS_OPEN, (u64)"/tmp/sparse", 0x42 /* O_CREAT | O_RDWR */, 0600);
    if (fd < 0) quit(3);
    char c = 0;
    fill(fd);
    late_say(ready, 'R');
    sys3(SYS_READ, (u64)go, (u64)&c, 1);
    if (sys3(SYS_FTRUNCATE, (u64)fd, 0, 0) != 0) quit(5);
    struct kstat s;
    if (sys3(SYS_FSTAT, (u64)fd, (u64)&s, 0) != 0 || s.size != 0) quit(6);
    late_say(ready, 'C');
    sys3(SYS_READ, (u64)go, (u64)&c, 1);
    fill(fd);
    late_say(ready, 'R');
    sys3(SYS_READ, (u64)go, (u64)&c, 1);
    if (sys3(SYS_UNLINK, (u64)"/tmp/sparse", 0, 0) != 0) quit(7);
    if (sys3(SYS_CLOSE, (u64)fd, 0, 0) != 0) quit(8);
    quit(0);
}

// The next byte on the non-blocking pipe, between 10 ms sleeps.
static char next(i64 ready) {
    char c = 0;
    while (sys3(SYS_READ, (u64)ready, (u64)&c, 1) != 1) late_nap();
    return c;
}

void start_c(void) {
    out("cutt: start\n");
    sys3(SYS_CHMOD, (u64)"/tmp", 01777, 0);
    i64 free0 = info(INFO_FREE_BLOCKS);
    int ready[2], go[2];
    if (sys3(SYS_PIPE, (u64)ready, 0, 0) != 0 || sys3(SYS_PIPE, (u64)go, 0, 0) != 0) quit(1);
    i64 pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) user(ready[1], go[0]);
    sys3(SYS_FCNTL, (u64)ready[0], F_SETFL, O_NONBLOCK);
    char got = next(ready[0]);
    t("user file", got == 'R' ? 0 : got);
    // 4,000 data blocks, each under a pointer block of its own.
    t("file holds its pointer blocks", free0 - info(INFO_FREE_BLOCKS) >= 2 * WRITES);
    late_say(go[1], 'G');
    i64 code = 0, late = late_watch(ready[0], pid, 'C', &code);
    t("user cut", code);
    kv_line("cutt: ", "most late ticks", late);
    t("root sleeps at most 200 ms late", late >= 0 && late <= MOST_LATE_TICKS);
    t("every block back", info(INFO_FREE_BLOCKS) == free0);
    late_say(go[1], 'G');
    got = next(ready[0]);
    t("user file again", got == 'R' ? 0 : got);
    late_say(go[1], 'G');
    late = late_watch(ready[0], pid, 0, &code);
    t("user ends", code);
    kv_line("cutt: ", "last close most late ticks", late);
    t("last close: root sleeps at most 200 ms late", late <= MOST_LATE_TICKS);
    t("last close: every block back", info(INFO_FREE_BLOCKS) == free0);
    out("cutt: done\n");
    quit(0);
}
