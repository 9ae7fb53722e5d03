// The disk benchmark's workload, the same binary on our kernel (as /bin/init)
// and on the Linux guest (run by its init in the mounted ext4): FILES empty
// files created in one directory (the first and second half timed apart),
// stat of each, a BIG_MIB file written and fsynced, caches dropped where
// the system has the knob, the file read back and checked, and every file
// unlinked. One line per phase: "dbench: PHASE us=N".
#include "rt.h"

PROGRAM_ENTRY

#ifndef FILES
#define FILES 200
#endif
#ifndef BIG_MIB
#define BIG_MIB 64
#endif
#define CHUNK 65536

enum { SYS_OPEN = 2, SYS_STAT = 4, SYS_FSYNC = 74, SYS_MKDIR = 83, SYS_UNLINK = 87, SYS_SYNC = 162,
       // Flag values are written in octal: O_CREAT 0100 is 0x40 and O_TRUNC 01000 is 0x200.
       SYS_CLOCK_GETTIME = 228 };
enum { O_RDONLY = 0, O_WRONLY = 1, O_CREAT = 0100, O_TRUNC = 01000 };

static unsigned char chunk[CHUNK];
static char statbuf[256];

// Clock 1 is CLOCK_MONOTONIC; ts holds seconds then nanoseconds, so 3 s and 250000 ns give 3000250
// us.
static u64 now_us(void) {
    i64 ts[2] = {0, 0};
    sys3(SYS_CLOCK_GETTIME, 1, (u64)ts, 0);
    return (u64)ts[0] * 1000000 + (u64)ts[1] / 1000;
}

static void phase(const char* name, u64 since) {
    out("dbench: ");
    out(name);
    out(" us=");
    out_dec((i64)(now_us() - since));
    nl();
}

static void fail(const char* what, i64 r) {
    out("dbench: failed ");
    out(what);
    out(" ");
    out_dec(r);
    nl();
    quit(1);
}

// "/tmp/d/fNNNN"
static void name_of(char* p, u64 i) {
    const char* dir = "/tmp/d/f";
    u64 n = 0;
    while (dir[n]) {
        p[n] = dir[n];
        ++n;
    }
    p[n++] = (char)('0' + i / 1000 % 10);
    p[n++] = (char)('0' + i / 100 % 10);
    p[n++] = (char)('0' + i / 10 % 10);
    p[n++] = (char)('0' + i % 10);
    p[n] = 0;
}

// pos * 7 alone repeats every 256 bytes; adding pos / 4093 shifts the run about every 4 KiB, so
// data read back from a wrong offset is likely to mismatch.
static unsigned char pattern(u64 pos) { return (unsigned char)(pos * 7 + pos / 4093); }

static void creates(u64 from, u64 to) {
    char p[32];
    for (u64 i = from; i < to; ++i) {
        name_of(p, i);
        // Without O_TRUNC an existing file of that name is reopened as it is.
        i64 fd = sys3(SYS_OPEN, (u64)p, O_WRONLY | O_CREAT, 0644);
        if (fd < 0) fail("create", fd);
        sys3(SYS_CLOSE, (u64)fd, 0, 0);
    }
}

void start_c(void) {
    char p[32];
    sys3(SYS_MKDIR, (u64)"/tmp/d", 0755, 0);
    out("dbench: files=");
    out_dec(FILES);
    out(" mib=");
    out_dec(BIG_MIB);
    nl();

    // t0 keeps the start of the first half, so "create" reports both halves together.
    u64 t = now_us(), t0 = t;
    creates(0, FILES / 2);
    phase("create1", t);
    t = now_us();
    creates(FILES / 2, FILES);
    phase("create2", t);
    phase("create", t0);

    t = now_us();
    for (u64 i = 0; i < FILES; ++i) {
        name_of(p, i);
        i64 r = sys3(SYS_STAT, (u64)p, (u64)statbuf, 0);
        if (r != 0) fail("stat", r);
    }
    phase("stat", t);

    t = now_us();
    i64 fd = sys3(SYS_OPEN, (u64)"/tmp/big", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) fail("open big", fd);
    u64 total = (u64)BIG_MIB << 20;
    for (u64 pos = 0; pos < total; pos += CHUNK) {
        for (u64 j = 0; j < CHUNK; ++j) chunk[j] = pattern(pos + j);
        // A short write is retried from where it stopped; zero or an error ends the run through
        // fail.
        for (u64 done = 0; done < CHUNK;) {
            i64 r = sys3(SYS_WRITE, (u64)fd, (u64)(chunk + done), CHUNK - done);
            if (r <= 0) fail("write", r);
            done += (u64)r;
        }
    }
    phase("write", t);
    u64 tf = now_us();
    sys3(SYS_FSYNC, (u64)fd, 0, 0);
    sys3(SYS_CLOSE, (u64)fd, 0, 0);
    phase("fsync", tf);
    phase("write+fsync", t);

    // Syncing first writes the dirty pages, so writing "3" to drop_caches can drop the page cache
    // and the dentries and inodes; where the knob cannot be opened, only the sync happens.
    sys3(SYS_SYNC, 0, 0, 0);
    i64 dc = sys3(SYS_OPEN, (u64)"/proc/sys/vm/drop_caches", O_WRONLY, 0);
    if (dc >= 0) {
        sys3(SYS_WRITE, (u64)dc, (u64)"3\n", 2);
        sys3(SYS_CLOSE, (u64)dc, 0, 0);
    }

    t = now_us();
    fd = sys3(SYS_OPEN, (u64)"/tmp/big", O_RDONLY, 0);
    if (fd < 0) fail("open big", fd);
    u64 bad = 0;
    for (u64 pos = 0; pos < total; pos += CHUNK) {
        for (u64 done = 0; done < CHUNK;) {
            i64 r = sys3(SYS_READ, (u64)fd, (u64)(chunk + done), CHUNK - done);
            if (r <= 0) fail("read", r);
            done += (u64)r;
        }
        // Checks every 509th byte, 129 samples per 64 KiB chunk (0 up to 65152); bad counts the
        // mismatches.
        for (u64 j = 0; j < CHUNK; j += 509)
            if (chunk[j] != pattern(pos + j)) ++bad;
    }
    sys3(SYS_CLOSE, (u64)fd, 0, 0);
    phase("read", t);
    if (bad != 0) fail("content", (i64)bad);

    t = now_us();
    for (u64 i = 0; i < FILES; ++i) {
        name_of(p, i);
        i64 r = sys3(SYS_UNLINK, (u64)p, 0, 0);
        if (r != 0) fail("unlink", r);
    }
    sys3(SYS_UNLINK, (u64)"/tmp/big", 0, 0);
    // The sync is inside the timed span, so "unlink" includes writing the freed state out.
    sys3(SYS_SYNC, 0, 0, 0);
    phase("unlink", t);
    out("dbench: done\n");
    quit(0);
}
