// Reads the kernel's own file systems from ring 3 through the file calls:
// /proc's global files and the caller's own entry, /dev's listing and its
// data nodes, as the root launch mounts them ("vfs").
#include "rt.h"

enum { NR_OPEN = 2, NR_GETDENTS64 = 217, O_RDONLY = 0, O_WRONLY = 1, O_DIRECTORY = 0x10000 };

PROGRAM_ENTRY

static char buf[4096];

// The first line of a file, or the error.
static void first_line(const char* path) {
    i64 fd = sys3(NR_OPEN, (u64)path, O_RDONLY, 0);
    out("vfst: ");
    out(path);
    out(" ");
    if (fd < 0) {
        out("open=");
        out_dec(fd);
        nl();
        return;
    }
    i64 n = sys3(SYS_READ, (u64)fd, (u64)buf, sizeof buf - 1);
    sys3(SYS_CLOSE, (u64)fd, 0, 0);
    i64 i = 0;
    while (i < n && buf[i] != '\n') ++i;
    buf[i] = 0;
    out(buf);
    nl();
}

// Whether the directory lists name.
static int lists(const char* dir, const char* name) {
    i64 fd = sys3(NR_OPEN, (u64)dir, O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) return (int)fd;
    int found = 0;
    for (;;) {
        i64 n = sys3(NR_GETDENTS64, (u64)fd, (u64)buf, sizeof buf);
        if (n <= 0) break;
        for (i64 at = 0; at < n;) {
            unsigned short len = *(unsigned short*)(buf + at + 16);
            if (seq(buf + at + 19, name)) found = 1;
            at += len;
        }
    }
    sys3(SYS_CLOSE, (u64)fd, 0, 0);
    return found;
}

void start_c(void) {
    first_line("/proc/version");
    first_line("/proc/uptime");
    char self[32] = "/proc/";
    char num[24];
    i64 pid = sys3(SYS_GETPID, 0, 0, 0), k = 0;
    do {
        num[k++] = (char)('0' + pid % 10);
        pid /= 10;
    } while (pid);
    u64 at = 6;
    while (k) self[at++] = num[--k];
    self[at] = 0;
    for (const char* t = "/status"; *t; ++t) self[at++] = *t;
    self[at] = 0;
    first_line(self);
    out("vfst: proc lists version=");
    out_dec(lists("/proc", "version"));
    out(" dev lists null=");
    out_dec(lists("/dev", "null"));
    out(" fb=");
    out_dec(lists("/dev", "fb"));
    nl();
    i64 z = sys3(NR_OPEN, (u64)"/dev/zero", O_RDONLY, 0);
    buf[0] = 1;
    i64 n = sys3(SYS_READ, (u64)z, (u64)buf, 8);
    out("vfst: zero read=");
    out_dec(n);
    out(" byte=");
    out_dec(buf[0]);
    nl();
    i64 d = sys3(NR_OPEN, (u64)"/dev/null", O_WRONLY, 0);
    out("vfst: null write=");
    out_dec(sys3(SYS_WRITE, (u64)d, (u64)"abc", 3));
    out(" read=");
    i64 r = sys3(NR_OPEN, (u64)"/dev/null", O_RDONLY, 0);
    out_dec(sys3(SYS_READ, (u64)r, (u64)buf, 8));
    nl();
    quit(0);
}
