// The kernel's file layer from ring 3, beyond plain files: mounting and
// unmounting with prefix dispatch across the native file system, procfs and
// devfs; /proc's texts checked against the kernel's own figures and against
// a child it started; /dev's nodes with their sizes and rights; the
// file-change records; the file-type calls; AF_UNIX sockets between two
// processes with descriptor passing; memory files shared through mappings.
// Runs as /bin/init; started again as "child" it waits on a pipe.
#include "rt.h"

enum {
    NR_OPEN = 2, NR_STAT = 4, NR_PREAD = 17, NR_FALLOCATE = 285, NR_LSEEK = 8, NR_MMAP = 9, NR_MUNMAP = 11, NR_YIELD = 24, NR_NANOSLEEP = 35, NR_SOCKET = 41,
    NR_CONNECT = 42, NR_ACCEPT = 43, NR_SENDMSG = 46, NR_RECVMSG = 47, NR_BIND = 49, NR_LISTEN = 50,
    NR_GETSOCKOPT = 55, NR_FCNTL = 72, NR_FTRUNCATE = 77, NR_CHDIR = 80, NR_RENAME = 82, NR_MKDIR = 83, NR_RMDIR = 84, NR_UNLINK = 87,
    NR_SETUID = 105, NR_MOUNT = 165, NR_UMOUNT = 166, NR_GETDENTS64 = 217, NR_MEMFD = 319, NR_SYSINFO = 1002,
    NR_FSONOFF = 1401, NR_MNTSTAT = 1700, NR_CHANGES = 1808, NR_CPUSTAT = 1840, NR_FTYPE = 1900, NR_FOPEN = 1901, NR_FLIST = 1902,
    NR_FREG = 1903
};
enum { O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_CREAT = 0x40, O_TRUNC = 0x200, O_DIRECTORY = 0x10000 };

PROGRAM_ENTRY

static char buf[4096];
// The line being assembled for one write, with lpos its next free index; put never fills index
// 511, so say always has room for the newline.
static char line[512];
static u64 lpos;

// ---- printing -------------------------------------------------------------

static void put(const char* s) {
    while (*s && lpos < sizeof line - 1) line[lpos++] = *s++;
}
static void put_dec(i64 v) {
    char b[24];
    put(fmt_dec(v, b));
}
static void kv(const char* key, i64 v) {
    put(" ");
    put(key);
    put("=");
    put_dec(v);
}
// One whole line per write: the kernel's own lines never cut into it.
static void say(void) {
    // lpos is at most 511 here, so the newline stays inside the 512-byte line whatever was put
    // before.
    line[lpos++] = '\n';
    sys3(SYS_WRITE, 1, (u64)line, lpos);
    lpos = 0;
}
static void start(const char* what) {
    // Anything left from an unfinished line is dropped, and each report begins with the "vfsx: "
    // prefix.
    lpos = 0;
    put("vfsx: ");
    put(what);
}

// ---- small helpers --------------------------------------------------------

static i64 open3(const char* p, u64 flags) { return sys3(NR_OPEN, (u64)p, flags, 0644); }
static void close1(i64 fd) { sys3(SYS_CLOSE, (u64)fd, 0, 0); }

// A whole file into buf (NUL-terminated); its length or the error.
static i64 slurp(const char* path) {
    // Reads into the shared buf, so each slurp overwrites the text of the last; callers copy what
    // they need before the next read. On an open error buf is left as it was.
    i64 fd = open3(path, O_RDONLY);
    if (fd < 0) return fd;
    i64 n = 0;
    for (;;) {
        // One byte is always kept free, so at most 4095 bytes are read and buf[n] = 0 stays inside
        // the array; a longer file is cut there.
        i64 r = sys3(SYS_READ, (u64)fd, (u64)(buf + n), sizeof buf - 1 - (u64)n);
        if (r <= 0) break;
        n += r;
    }
    close1(fd);
    buf[n] = 0;
    return n;
}

// The count of decimal digits, at least one: 0 gives 1, 4095 gives 4.
static u64 dec_len(u64 v) {
    u64 n = 1;
    while (v >= 10) v /= 10, ++n;
    return n;
}
// path = a + decimal v + b
static void join(char* out, const char* a, u64 v, const char* b) {
    // The caller's buffer must hold a, the digits, b and the NUL; nothing here checks its size.
    u64 n = 0;
    while (*a) out[n++] = *a++;
    u64 k = dec_len(v);
    // Digits are placed from the last position back, so join(p, "/proc/", 42, "/fd") gives
    // "/proc/42/fd".
    for (u64 i = 0; i < k; ++i, v /= 10) out[n + k - 1 - i] = (char)('0' + v % 10);
    n += k;
    while (*b) out[n++] = *b++;
    out[n] = 0;
}

// True when s begins with p; an empty p matches any s.
static int starts(const char* s, const char* p) {
    while (*p && *s == *p) ++s, ++p;
    return *p == 0;
}
// The number after "label" at the start of a line of text; -1 when absent.
static i64 field(const char* text, const char* label) {
    // Only line starts are tested, and after a miss the scan skips past the next newline. An empty
    // label matches the first line at once, which is how callers read a leading number.
    for (const char* s = text; *s;) {
        if (starts(s, label)) {
            s += slen(label);
            while (*s == ' ') ++s;
            i64 v = 0;
            // A label followed by a non-digit after its spaces counts as absent and gives -1, the
            // same as a missing label.
            if (*s < '0' || *s > '9') return -1;
            while (*s >= '0' && *s <= '9') v = v * 10 + (*s++ - '0');
            return v;
        }
        while (*s && *s != '\n') ++s;
        if (*s) ++s;
    }
    return -1;
}
// The rest of the line after "label", copied into out.
static void text_after(const char* text, const char* label, char* out, u64 max) {
    // out is emptied first, so a label that is never found leaves an empty string.
    out[0] = 0;
    for (const char* s = text; *s;) {
        if (starts(s, label)) {
            s += slen(label);
            u64 n = 0;
            while (s[n] && s[n] != '\n' && n < max - 1) out[n] = s[n], ++n;
            out[n] = 0;
            return;
        }
        while (*s && *s != '\n') ++s;
        if (*s) ++s;
    }
}

static i64 dist(i64 a, i64 b) { return a > b ? a - b : b - a; }

static i64 wait_for(i64 pid) {
    int st = 0;
    // A failed wait4 returns its negative error unchanged; only a real wait is turned into an exit
    // code.
    i64 r = sys6(SYS_WAIT4, (u64)pid, (u64)&st, 0, 0, 0, 0);
    return r < 0 ? r : status_code(st);
}

static void pause_ticks(u64 n) {
    // A tick is taken as 10 ms here: one tick becomes {0 s, 10,000,000 ns}.
    u64 ts[2] = {0, n * 10000000};
    sys3(NR_NANOSLEEP, (u64)ts, 0, 0);
}

// Calls fn(name, arg) for each entry of a directory but "." and "..";
// the number of entries or the error.
static char dents[2048];
static i64 each_entry(const char* dir, void (*fn)(const char*, void*), void* arg) {
    i64 fd = open3(dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return fd;
    i64 count = 0;
    for (;;) {
        // dents is one static buffer shared by every call, so fn must not itself call each_entry.
        i64 n = sys3(NR_GETDENTS64, (u64)fd, (u64)dents, sizeof dents);
        if (n <= 0) break;
        for (i64 at = 0; at < n;) {
            // Each record's length sits at byte 16 and its name at byte 19, as in the getdents64
            // layout; at advances by that length to the next record.
            unsigned short len = *(unsigned short*)(dents + at + 16);
            const char* name = dents + at + 19;
            if (!seq(name, ".") && !seq(name, "..")) {
                fn(name, arg);
                ++count;
            }
            at += len;
        }
    }
    close1(fd);
    return count;
}

struct find {
    const char* name;
    int found;
};
static void find_fn(const char* name, void* arg) {
    struct find* f = (struct find*)arg;
    if (seq(name, f->name)) f->found = 1;
}
static int lists(const char* dir, const char* name) {
    struct find f = {name, 0};
    i64 r = each_entry(dir, find_fn, &f);
    // An open error is returned as it is, so callers see a negative number rather than 0 for "not
    // listed".
    return r < 0 ? (int)r : f.found;
}

// stat: mode at 24, uid at 28, size at 48.
static u64 st[18];
// stat fills st, 18 words. The low 32 bits of st[3] are taken as the mode and the high 32 as the
// uid; st[6] is the size. The getters read whatever the last stat_of left, even after a failed
// call.
static i64 stat_of(const char* path) { return sys3(NR_STAT, (u64)path, (u64)st, 0); }
static u64 st_mode(void) { return st[3] & 0xffffffff; }
static u64 st_uid(void) { return st[3] >> 32; }
static u64 st_size(void) { return st[6]; }

// ---- mounts ---------------------------------------------------------------

static i64 mount(const char* src, const char* at, const char* type, u64 flags) {
    return sys6(NR_MOUNT, (u64)src, (u64)at, (u64)type, flags, 0, 0);
}
static i64 umount(const char* at) { return sys3(NR_UMOUNT, (u64)at, 0, 0); }
static i64 mounts_used(void) { return sys3(NR_MNTSTAT, 0, 7, 0); }

static void mounts(void) {
    // The count before this section mounts anything; "added" and, at the end, "back" are
    // differences from it, so mounts made earlier do not matter.
    i64 n0 = mounts_used();
    sys3(NR_MKDIR, (u64)"/tmp/m", 0755, 0);
    sys3(NR_MKDIR, (u64)"/tmp/d", 0755, 0);
    start("mount");
    kv("proc", mount("none", "/tmp/m", "proc", 0));
    kv("dev", mount("none", "/tmp/d", "devfs", 1));
    // The later probes reuse /tmp/m and name a file, a missing directory, an unknown type, another
    // flags value and a source device; "added" then shows how many of the eight calls really added
    // a mount.
    kv("again", mount("none", "/tmp/m", "proc", 0));
    kv("onfile", mount("none", "/bin/init", "proc", 0));
    kv("missing", mount("none", "/tmp/nowhere", "proc", 0));
    kv("type", mount("none", "/tmp/m", "FAT32", 0));
    kv("flags", mount("none", "/tmp/m", "proc", 2));
    kv("source", mount("/dev/hda0", "/tmp/m", "vfat", 0));
    kv("added", mounts_used() - n0);
    say();

    // Longest prefix: /tmp/m/... goes to procfs, /tmp/d/... to devfs,
    // /tmp/mx and /tmp itself stay on the native file system.
    char ver[128];
    slurp("/proc/version");
    // With an empty label text_after copies the first line, so ver and again hold the version line
    // read through /proc and through the new mount.
    text_after(buf, "", ver, sizeof ver);
    slurp("/tmp/m/version");
    char again[128];
    text_after(buf, "", again, sizeof again);
    i64 z = open3("/tmp/d/zero", O_RDONLY);
    // Both bytes are preset to 7 so that "zero" passes only if the read really wrote zeros into
    // them.
    buf[0] = buf[1] = 7;
    i64 zr = sys3(SYS_READ, (u64)z, (u64)buf, 2);
    close1(z);
    start("dispatch");
    kv("proc_same", seq(ver, again) && ver[0] != 0);
    kv("zero", zr == 2 && buf[0] == 0 && buf[1] == 0);
    i64 w = open3("/tmp/d/null", O_WRONLY);
    kv("ro_write", sys3(SYS_WRITE, (u64)w, (u64)"x", 1));
    close1(w);
    // /tmp/mx shares the text "/tmp/m" but not a whole path component with the mount; an open
    // error is printed in place of the write result.
    i64 mx = open3("/tmp/mx", O_RDWR | O_CREAT | O_TRUNC);
    kv("mx", mx >= 0 ? sys3(SYS_WRITE, (u64)mx, (u64)"ofs", 3) : mx);
    close1(mx);
    kv("tmp_lists_mx", lists("/tmp", "mx"));
    kv("m_lists_version", lists("/tmp/m", "version"));
    kv("d_lists_null", lists("/tmp/d", "null"));
    say();

    slurp("/proc/mounts");
    // Each line of /proc/mounts is cut at its newline in place and printed as a report line; c
    // keeps the replaced character, so a last line without a newline ends the loop.
    for (char* s = buf; *s;) {
        char* e = s;
        while (*e && *e != '\n') ++e;
        char c = *e;
        *e = 0;
        start("mounts ");
        put(s);
        say();
        if (!c) break;
        s = e + 1;
    }

    // Busy while a file is open or a mount lies below.
    i64 fd = open3("/tmp/m/version", O_RDONLY);
    start("umount");
    // fd still holds /tmp/m/version open during this unmount and is closed right after, so "open"
    // and "free" test the same mount in two states.
    kv("open", umount("/tmp/m"));
    close1(fd);
    // A devfs mount below /tmp/m makes the outer unmount ("deeper") come before the inner one;
    // only after "inner" is /tmp/m free.
    kv("below", mount("none", "/tmp/m/self", "devfs", 0));
    kv("deeper", umount("/tmp/m"));
    kv("inner", umount("/tmp/m/self"));
    kv("free", umount("/tmp/m"));
    // "twice" unmounts what is already gone, and "gone" opens through the old path.
    kv("twice", umount("/tmp/m"));
    kv("gone", open3("/tmp/m/version", O_RDONLY));
    kv("root", umount("/"));
    say();

    // A relative target is taken from the working directory, as every path is.
    sys3(NR_CHDIR, (u64)"/tmp", 0, 0);
    start("mount relative");
    // "m" is resolved against /tmp, set just above; the absolute open then checks that the mount
    // landed at /tmp/m.
    kv("mount", mount("none", "m", "proc", 0));
    i64 rel = open3("/tmp/m/version", O_RDONLY);
    kv("seen", rel >= 0);
    close1(rel);
    kv("umount", umount("m"));
    kv("gone", open3("/tmp/m/version", O_RDONLY));
    // The working directory goes back to / so that later relative paths start from the root.
    sys3(NR_CHDIR, (u64)"/", 0, 0);
    say();

    // The native file system again, read-only, at a second place: only
    // from the root window's own device.
    sys3(NR_MKDIR, (u64)"/tmp/o", 0755, 0);
    start("mount ofs");
    kv("other", mount("/dev/hdb", "/tmp/o", "ofs", 0));
    kv("root", mount("/dev/hda", "/tmp/o", "ofs", 1));
    // The size is copied out because the second stat_of overwrites st before the comparison.
    stat_of("/bin/init");
    u64 size = st_size();
    kv("same", stat_of("/tmp/o/bin/init") == 0 && st_size() == size && size > 0);
    kv("create", open3("/tmp/o/tmp/new", O_RDWR | O_CREAT));
    kv("umount", umount("/tmp/o"));
    say();

    // A user other than root may neither mount nor unmount, nor change a
    // directory of a mount it may not write.
    mount("/dev/hda", "/tmp/o", "ofs", 0);
    start("mount rw");
    // Made as root with flags 0; the non-root child later tries to remove this same directory.
    kv("mkdir", sys3(NR_MKDIR, (u64)"/tmp/o/tmp/r", 0755, 0));
    say();
    // The child drops to uid 1000 and reports on its own; the parent then checks /bin/args,
    // removes /tmp/o/tmp/r itself and unmounts.
    i64 child = sys3(SYS_FORK, 0, 0, 0);
    if (child == 0) {
        sys3(NR_SETUID, 1000, 0, 0);
        start("mount as user");
        kv("mount", mount("none", "/tmp/m", "proc", 0));
        kv("umount", umount("/tmp/d"));
        kv("fs_off", sys3(NR_FSONOFF, 2, 0, 0));
        kv("mkdir", sys3(NR_MKDIR, (u64)"/tmp/o/bin/x", 0755, 0));
        kv("unlink", sys3(NR_UNLINK, (u64)"/tmp/o/bin/args", 0, 0));
        kv("rename", sys3(NR_RENAME, (u64)"/tmp/o/bin/args", (u64)"/tmp/o/bin/y", 0));
        kv("rmdir", sys3(NR_RMDIR, (u64)"/tmp/o/tmp/r", 0, 0));
        say();
        quit(0);
    }
    wait_for(child);
    start("mount rw");
    kv("args", stat_of("/bin/args"));
    kv("rmdir", sys3(NR_RMDIR, (u64)"/tmp/o/tmp/r", 0, 0));
    kv("umount", umount("/tmp/o"));
    say();

    // The table's eight slots: full answers its error, freeing makes room.
    char path[32];
    i64 made = 0, r = 0;
    // Up to ten points /tmp/c0 to /tmp/c9 are tried; the loop stops at the first refusal, leaving
    // its result in r and the number of successes in made.
    for (u64 i = 0; i < 10; ++i) {
        join(path, "/tmp/c", i, "");
        sys3(NR_MKDIR, (u64)path, 0755, 0);
        r = mount("none", path, "proc", 0);
        if (r != 0) break;
        ++made;
    }
    start("mount table");
    kv("used", mounts_used());
    kv("full", r);
    // Freeing /tmp/c0 and mounting it again shows a slot comes back; the loop below then unmounts
    // every /tmp/cN that was mounted, c0 included.
    kv("unmount", umount("/tmp/c0"));
    kv("room", mount("none", "/tmp/c0", "proc", 0));
    for (i64 i = 0; i < made; ++i) {
        join(path, "/tmp/c", (u64)i, "");
        umount(path);
    }
    // /tmp/d's devfs is the last mount of this section still standing, so once it goes "back"
    // compares the table with the count taken on entry.
    kv("dev", umount("/tmp/d"));
    kv("back", mounts_used() - n0);
    say();
}

// ---- /proc ----------------------------------------------------------------

static void global_files(void) {
    // Free frames are sampled before and after the read so the figure in the file can be checked
    // against both.
    i64 before = sys3(NR_SYSINFO, 2, 0, 0);
    slurp("/proc/meminfo");
    i64 after = sys3(NR_SYSINFO, 2, 0, 0);
    i64 free = field(buf, "FramesFree:");
    start("meminfo");
    kv("frames", field(buf, "Frames:") == sys3(NR_SYSINFO, 3, 0, 0));
    // Other tasks may take or give frames meanwhile, never many.
    kv("free", free > 0 && dist(free, before) < 64 && dist(free, after) < 64);
    // MemFree must equal FramesFree times 4: 1000 free frames show as 4000.
    kv("kb", field(buf, "MemFree:") == free * 4);
    kv("size", field(buf, "FrameSize:"));
    say();

    slurp("/proc/cpuinfo");
    i64 procs = 0;
    // A "processor : " heading counts only at the start of buf or right after a newline.
    for (const char* s = buf; *s; ++s)
        if ((s == buf || s[-1] == '\n') && starts(s, "processor : ")) ++procs;
    // Before the other processors are started the kernel counts none and
    // /proc shows the one that runs.
    i64 cpus = sys3(NR_CPUSTAT, 0, 0, 0);
    start("cpuinfo");
    kv("processors", procs);
    kv("agree", procs == (cpus > 0 ? cpus : 1));
    say();

    i64 t0 = sys3(NR_SYSINFO, 0, 0, 0);
    slurp("/proc/uptime");
    i64 t1 = sys3(NR_SYSINFO, 0, 0, 0);
    // The empty label reads the leading whole seconds, and the two digits after the point give
    // hundredths: "12.34" becomes 1234 ticks, which must lie between the readings taken before and
    // after.
    i64 whole = field(buf, ""), i = 0;
    while (buf[i] && buf[i] != '.') ++i;
    i64 up = whole * 100 + (buf[i + 1] - '0') * 10 + (buf[i + 2] - '0');
    start("uptime");
    kv("ticks", t0 <= up && up <= t1);
    say();
}

static void own_entry(void) {
    i64 pid = sys3(SYS_GETPID, 0, 0, 0);
    char name[32];
    slurp("/proc/self/status");
    text_after(buf, "Name:   ", name, sizeof name);
    start("self name=");
    put(name);
    kv("pid", field(buf, "Pid:") == pid);
    say();
    // The second read is made from /tmp, so its Cwd line shows the directory in force during that
    // read; the old directory is restored right after.
    sys3(NR_CHDIR, (u64)"/tmp", 0, 0);
    slurp("/proc/self/status");
    sys3(NR_CHDIR, (u64)"/", 0, 0);
    text_after(buf, "Cwd:    ", name, sizeof name);
    start("self cwd=");
    put(name);
    say();
}

// The text is cut in place at each newline, so it is changed; every caller reads buf again before
// its next use.
static void print_lines(const char* label, char* text) {
    for (char* s = text; *s;) {
        char* e = s;
        while (*e && *e != '\n') ++e;
        char c = *e;
        *e = 0;
        start(label);
        put(s);
        say();
        if (!c) break;
        s = e + 1;
    }
}

static void fd_fn(const char* name, void* arg) {
    (void)arg;
    put(" ");
    put(name);
}

static void child_entry(void) {
    // me is the value the child's PPid and stat line must show.
    i64 me = sys3(SYS_GETPID, 0, 0, 0);
    int p[2];
    sys3(SYS_PIPE, (u64)p, 0, 0);
    i64 pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) {
        close1(p[1]);
        // The read end's number travels as one digit, so p[0] must be below 10.
        char fd[4] = {(char)('0' + p[0]), 0};
        const char* argv[5] = {"/bin/init", "child", "x y", fd, 0};
        sys3(SYS_EXECVE, (u64)"/bin/init", (u64)argv, 0);
        // Reached only if execve returns.
        quit(99);
    }
    // With the parent holding only the write end, the child's read waits for the byte written near
    // the end of this function.
    close1(p[0]);
    char path[48];
    // Wait until the child runs the new program and sleeps on the pipe.
    join(path, "/proc/", (u64)pid, "/cmdline");
    // Polls for up to 3000 ticks. cmdline starts with "/bin/init" and its NUL, 10 bytes, so buf+10
    // is the first argument; once it reads "child" the exec has happened, and the loop ends when
    // State starts with S.
    for (int i = 0; i < 3000; ++i) {
        i64 n = slurp(path);
        if (n > 10 && seq(buf + 10, "child")) {
            join(path, "/proc/", (u64)pid, "/status");
            slurp(path);
            char s[4];
            text_after(buf, "State:  ", s, sizeof s);
            if (s[0] == 'S') break;
            join(path, "/proc/", (u64)pid, "/cmdline");
        }
        pause_ticks(1);
    }
    char num[24];
    join(num, "", (u64)pid, "");
    start("child listed=");
    put_dec(lists("/proc", num));
    join(path, "/proc/", (u64)pid, "/cmdline");
    i64 n = slurp(path);
    // The arguments in cmdline are NUL-separated; turning each NUL into '|' lets the whole list
    // print as one string, "x y" with its space.
    for (i64 i = 0; i < n; ++i)
        if (buf[i] == 0) buf[i] = '|';
    put(" cmdline=");
    put(buf);
    say();

    join(path, "/proc/", (u64)pid, "/status");
    slurp(path);
    char s[32];
    start("child status");
    text_after(buf, "Name:   ", s, sizeof s);
    put(" name=");
    put(s);
    // Asleep on the pipe, or just woken to look at it again.
    text_after(buf, "State:  ", s, sizeof s);
    kv("state_ok", seq(s, "S") || seq(s, "R"));
    kv("pid", field(buf, "Pid:") == pid);
    kv("ppid", field(buf, "PPid:") == me);
    say();

    join(path, "/proc/", (u64)pid, "/stat");
    slurp(path);
    // num becomes "<pid> (user) ", the start a stat line must have; k is its length, so buf[k] is
    // the state letter and the number after it must be this process's pid.
    join(num, "", (u64)pid, " (user) ");
    u64 k = slen(num);
    start("child stat");
    kv("shape", starts(buf, num) && (buf[k] == 'S' || buf[k] == 'R') && buf[k + 1] == ' ' &&
                    field(buf + k + 2, "") == me);
    say();

    join(path, "/proc/", (u64)pid, "/maps");
    slurp(path);
    print_lines("child maps ", buf);

    join(path, "/proc/", (u64)pid, "/fd");
    start("child fd");
    each_entry(path, fd_fn, 0);
    join(path, "/proc/", (u64)pid, "/fd/");
    k = slen(path);
    // path becomes /proc/<pid>/fd/<p[0]>, the child's inherited read end, and the entry's first
    // line is printed as pipe_fd.
    join(path + k, "", (u64)p[0], "");
    slurp(path);
    text_after(buf, "", s, sizeof s);
    put(" pipe_fd=");
    put(s);
    // "past" puts a further component under a descriptor entry, and "fd16" names descriptor 16.
    join(path + k, "", 0, "/x");
    kv("past", open3(path, O_RDONLY));
    join(path + k, "", 16, "");
    kv("fd16", open3(path, O_RDONLY));
    say();

    // The byte wakes the child, which then quits with 7; its /proc listing is checked again only
    // after wait_for has reaped it.
    sys3(SYS_WRITE, (u64)p[1], (u64)"!", 1);
    close1(p[1]);
    start("child");
    kv("exit", wait_for(pid));
    join(num, "", (u64)pid, "");
    kv("listed", lists("/proc", num));
    say();
}

// The program started again by child_entry: waits for its parent's byte.
static void as_child(const u64* page) {
    u64 fd = (u64)(argv_of(page, 3)[0] - '0');
    char c;
    // This blocking read is what keeps the process asleep on the pipe while the parent inspects
    // it.
    sys3(SYS_READ, fd, (u64)&c, 1);
    quit(7);
}

// ---- /dev -----------------------------------------------------------------

static void dev_fn(const char* name, void* arg) {
    (void)arg;
    char path[32] = "/dev/";
    u64 n = 5;
    while (*name && n < 30) path[n++] = *name++;
    path[n] = 0;
    put(" ");
    put(path + 5);
    put(":");
    put_dec(stat_of(path) == 0 ? (i64)st_size() : -1);
}

static void dev_nodes(void) {
    start("dev");
    each_entry("/dev", dev_fn, 0);
    say();
    stat_of("/dev/hda");
    start("dev hda");
    put(" mode=");
    // The mode's low nine bits print as three octal digits: 0660 gives "660".
    char m[8] = {(char)('0' + ((st_mode() >> 6) & 7)), (char)('0' + ((st_mode() >> 3) & 7)),
                 (char)('0' + (st_mode() & 7)), 0};
    put(m);
    kv("uid", (i64)st_uid());
    i64 fd = open3("/dev/hda", O_RDONLY);
    kv("root_open", fd >= 0);
    close1(fd);
    say();
    i64 c = open3("/dev/console", O_WRONLY);
    stat_of("/dev/console");
    start("dev console");
    put(" mode=");
    char cm[8] = {(char)('0' + ((st_mode() >> 6) & 7)), (char)('0' + ((st_mode() >> 3) & 7)),
                  (char)('0' + (st_mode() & 7)), 0};
    put(cm);
    kv("root_open", c >= 0);
    close1(c);
    say();
    i64 child = sys3(SYS_FORK, 0, 0, 0);
    if (child == 0) {
        // Only the forked child drops to uid 1000; its probes print their raw results.
        sys3(NR_SETUID, 1000, 0, 0);
        start("dev as user");
        kv("hda", open3("/dev/hda", O_RDONLY));
        kv("fb", open3("/dev/fb", O_RDWR));
        i64 z = open3("/dev/zero", O_RDONLY);
        kv("zero", z >= 0);
        kv("console", open3("/dev/console", O_WRONLY));
        // Its descriptors 0-2 are the console: that is its terminal.
        kv("tty", open3("/dev/tty", O_WRONLY) >= 0);
        say();
        quit(0);
    }
    wait_for(child);
}

// A user's process that let its terminal go reaches the console neither as
// /dev/console nor as /dev/tty: no line it prints can pose as the kernel's.
// It reports through a pipe, which is no terminal.
static void dev_no_terminal(void) {
    int p[2];
    sys3(SYS_PIPE, (u64)p, 0, 0);
    i64 child = sys3(SYS_FORK, 0, 0, 0);
    if (child == 0) {
        static const char forged[] = "\npanic: FORGED by a user\nkernel: done\n";
        sys3(NR_SETUID, 1000, 0, 0);
        close1(p[0]);
        // Descriptors 0-2 are the inherited console; closing them leaves the child with no
        // terminal before it tries the two device nodes.
        for (i64 fd = 0; fd < 3; ++fd) close1(fd);
        // r[0] and r[1] hold the two open results, r[2] counts the writes that went through.
        i64 r[3] = {open3("/dev/console", O_WRONLY), open3("/dev/tty", O_WRONLY), 0};
        for (int i = 0; i < 2; ++i)
            if (r[i] >= 0 && sys3(SYS_WRITE, (u64)r[i], (u64)forged, sizeof forged - 1) > 0) r[2]++;
        // All three words go back in one 24-byte write; "report" is 1 only if the parent got all
        // of them.
        sys3(SYS_WRITE, (u64)p[1], (u64)r, sizeof r);
        quit(0);
    }
    close1(p[1]);
    i64 r[3] = {0, 0, 0};
    i64 got = sys3(SYS_READ, (u64)p[0], (u64)r, sizeof r);
    close1(p[0]);
    wait_for(child);
    start("dev without terminal");
    kv("console", r[0]);
    kv("tty", r[1]);
    kv("written", r[2]);
    kv("report", got == (i64)sizeof r);
    say();
}

// ---- file-change records --------------------------------------------------

static u64 recs[64 * 8];

// The sequence number of the next record: the first number from which
// nothing can be taken.
static u64 change_seq(void) {
    // hi doubles until a call from hi returns nothing, then a binary search in [lo, hi) finds the
    // first such number. If the next record is 5: hi goes 1, 2, 4, 8 and the search narrows to 5.
    u64 lo = 0, hi = 1;
    while (sys3(NR_CHANGES, hi, (u64)recs, 1) > 0) hi *= 2;
    while (lo < hi) {
        u64 mid = (lo + hi) / 2;
        if (sys3(NR_CHANGES, mid, (u64)recs, 1) > 0) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

static void changes(void) {
    u64 s0 = change_seq();
    // Creates, writes 100 bytes to and removes /tmp/cf; the records from s0 on are these changes.
    i64 fd = open3("/tmp/cf", O_RDWR | O_CREAT);
    for (int i = 0; i < 100; ++i) buf[i] = 'c';
    sys3(SYS_WRITE, (u64)fd, (u64)buf, 100);
    close1(fd);
    sys3(NR_UNLINK, (u64)"/tmp/cf", 0, 0);
    i64 n = sys3(NR_CHANGES, s0, (u64)recs, 64);
    start("changes");
    kv("n", n);
    // Each record is eight words with its kind in word 7: for kind 3 word 2 is printed, otherwise
    // the text from word 4.
    for (i64 i = 0; i < n; ++i) {
        u64* r = recs + 8 * i;
        put(" k");
        put_dec((i64)r[7]);
        put(":");
        if (r[7] == 3) put_dec((i64)r[2]);
        else put((const char*)(r + 4));
    }
    say();

    // The ring keeps the newest 127: a reader that fell behind gets them
    // from the oldest kept on.
    s0 = change_seq();
    fd = open3("/tmp/cg", O_RDWR | O_CREAT);
    // 140 one-byte writes make more records than the ring keeps.
    for (int i = 0; i < 140; ++i) sys3(SYS_WRITE, (u64)fd, (u64)"g", 1);
    close1(fd);
    u64 s1 = change_seq(), got = 0, first_size = 0;
    for (u64 from = s0;;) {
        i64 k = sys3(NR_CHANGES, from, (u64)recs, 64);
        if (k <= 0) break;
        // first_size comes from the first batch, the oldest record still kept.
        if (got == 0) first_size = recs[2];
        // A first take behind the ring starts at its oldest record.
        if (from == s0 && s1 - s0 > 127) from = s1 - 127;
        from += (u64)k;
        got += (u64)k;
    }
    start("changes ring");
    kv("made", (i64)(s1 - s0));
    kv("kept", (i64)got);
    kv("oldest_size", (i64)first_size);
    kv("from_end", sys3(NR_CHANGES, s1, (u64)recs, 64));
    say();
    sys3(NR_UNLINK, (u64)"/tmp/cg", 0, 0);
}

// ---- file types -----------------------------------------------------------

static unsigned char row[128];

static void put_text(unsigned char* at, const char* s) {
    while (*s) *at++ = (unsigned char)*s++;
}

static void file_types(void) {
    start("ftype");
    // row receives 128 bytes; the label is read from offset 112, and the program below from 64.
    kv("elf", sys3(NR_FTYPE, (u64)"/bin/init", (u64)row, 128));
    put(" label=");
    put((const char*)row + 112);
    kv("missing", sys3(NR_FTYPE, (u64)"/tmp/none.txt", 0, 0));
    close1(open3("/tmp/n.txt", O_RDWR | O_CREAT));
    kv("txt", sys3(NR_FTYPE, (u64)"/tmp/n.txt", (u64)row, 128));
    put(" prog=");
    put((const char*)row + 64);
    close1(open3("/tmp/n.dat", O_RDWR | O_CREAT));
    kv("unknown", sys3(NR_FTYPE, (u64)"/tmp/n.dat", 0, 0));
    kv("list32", sys3(NR_FLIST, 32, 0, 0));
    i64 rows = 0;
    // Rows 0 to 31 are asked for; a row counts when the call returns its own index.
    for (u64 i = 0; i < 32; ++i)
        if (sys3(NR_FLIST, i, 0, 0) == (i64)i) ++rows;
    kv("rows", rows);
    say();

    // A row to register: byte 8 set to 2, extension at 48, program at 64, label at 112, all else
    // zero.
    for (int i = 0; i < 128; ++i) row[i] = 0;
    row[8] = 2;
    put_text(row + 48, ".zzz");
    put_text(row + 64, "/bin/args");
    put_text(row + 112, "zed");
    start("ftype reg");
    // A length of 127 is one short of the full row.
    kv("short", sys3(NR_FREG, (u64)row, 127, 0));
    i64 r = sys3(NR_FREG, (u64)row, 128, 0);
    // A new row's index is 8 or more; "again" checks that registering the same row returns that
    // index.
    kv("new", r >= 8);
    close1(open3("/tmp/a.zzz", O_RDWR | O_CREAT));
    kv("same", sys3(NR_FTYPE, (u64)"/tmp/a.zzz", 0, 0) == r);
    kv("again", sys3(NR_FREG, (u64)row, 128, 0) == r);
    say();
    const char* extra[2] = {"one", 0};
    // One extra argument is passed; a positive result is taken as a pid and its exit code printed.
    i64 pid = sys3(NR_FOPEN, (u64)"/tmp/a.zzz", (u64)extra, 1);
    i64 code = pid > 0 ? wait_for(pid) : pid;
    start("ftype open");
    kv("exit", code);
    kv("plain", sys3(NR_FOPEN, (u64)"/tmp/n.dat", 0, 0));
    say();

    i64 child = sys3(SYS_FORK, 0, 0, 0);
    if (child == 0) {
        sys3(NR_SETUID, 1000, 0, 0);
        // The child starts from a fresh row and drops to uid 1000 first, so both registrations are
        // made as that user.
        for (int i = 0; i < 128; ++i) row[i] = 0;
        row[8] = 2;
        put_text(row + 48, ".txt");
        put_text(row + 64, "/bin/args");
        start("ftype as user");
        kv("builtin", sys3(NR_FREG, (u64)row, 128, 0));
        // ".zzz" is root's row; the user's own extension gets a row of its own.
        put_text(row + 48, ".yyy");
        i64 own = sys3(NR_FREG, (u64)row, 128, 0);
        kv("own", own >= 8 && own != r);
        say();
        quit(0);
    }
    wait_for(child);
}

// ---- AF_UNIX sockets ------------------------------------------------------

struct sa {
    unsigned short family;
    char name[30];
};
struct iov {
    u64 base, len;
};
struct msg {
    u64 name, namelen;
    struct iov* iov;
    u64 iovlen;
    void* ctl;
    u64 ctllen;
    u64 flags;
};

// Counts the family, the name and its NUL: "vfsx.sock" gives 2 + 9 + 1 = 12. An abstract name
// starts with a NUL, so callers give its length themselves.
static u64 sa_len(const struct sa* a) { return 2 + slen(a->name) + 1; }

static i64 send_fds(i64 s, const char* data, const int* fds, int n) {
    // One iovec of slen bytes; an empty string sends no data bytes.
    struct iov v = {(u64)data, slen(data)};
    u64 ctl[6] = {0};
    struct msg m = {0, 0, &v, 1, 0, 0, 0};
    if (n > 0) {
        // A 16-byte header (its length, then two 32-bit words set to 1) followed by the
        // descriptors as 32-bit ints: four descriptors make a length of 32, inside ctl's 48 bytes.
        ctl[0] = 16 + 4 * (u64)n;
        ((unsigned*)ctl)[2] = 1;
        ((unsigned*)ctl)[3] = 1;
        for (int i = 0; i < n; ++i) ((unsigned*)ctl)[4 + i] = (unsigned)fds[i];
        m.ctl = ctl;
        m.ctllen = sizeof ctl;
    }
    return sys3(NR_SENDMSG, (u64)s, (u64)&m, 0);
}

static int got_fds[4];
static i64 got_count;
static i64 recv_fds(i64 s, char* out, u64 max, u64 flags) {
    struct iov v = {(u64)out, max};
    u64 ctl[6] = {0};
    struct msg m = {0, 0, &v, 1, ctl, sizeof ctl, 0};
    i64 n = sys3(NR_RECVMSG, (u64)s, (u64)&m, flags);
    // ctllen comes back from the kernel; what lies past the 16-byte header is counted in 4-byte
    // descriptors, and at most four are kept.
    got_count = m.ctllen >= 16 ? (i64)(m.ctllen - 16) / 4 : 0;
    for (i64 i = 0; i < got_count && i < 4; ++i) got_fds[i] = (int)((unsigned*)ctl)[4 + i];
    // out is terminated only when the message left room; a message that fills max bytes is not.
    if (n >= 0 && (u64)n < max) out[n] = 0;
    return n;
}

static void unix_sockets(void) {
    struct sa addr = {1, "vfsx.sock"};
    // A NUL then "abs", so its length is given as 6 (2 + 4 bytes).
    struct sa abstract = {1, "\0abs"};
    i64 l = sys3(NR_SOCKET, 1, 1, 0);
    start("unix");
    kv("bind", sys3(NR_BIND, (u64)l, (u64)&addr, sa_len(&addr)));
    kv("listen", sys3(NR_LISTEN, (u64)l, 1, 0));
    // A second socket tries the taken path, then the abstract name, then connects to it and to a
    // name nobody bound.
    i64 o = sys3(NR_SOCKET, 1, 1, 0);
    kv("inuse", sys3(NR_BIND, (u64)o, (u64)&addr, sa_len(&addr)));
    kv("abstract", sys3(NR_BIND, (u64)o, (u64)&abstract, 6));
    kv("abstract_connect", sys3(NR_CONNECT, (u64)o, (u64)&abstract, 6));
    struct sa none = {1, "nobody"};
    kv("unheld", sys3(NR_CONNECT, (u64)o, (u64)&none, sa_len(&none)));
    close1(o);
    say();

    // What the child passes: a native file, a /proc file, a pipe's write
    // end and a memory file.
    i64 f = open3("/tmp/pass", O_RDWR | O_CREAT | O_TRUNC);
    sys3(SYS_WRITE, (u64)f, (u64)"passed along", 12);
    close1(f);
    i64 pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) {
        close1(l);
        i64 c = sys3(NR_SOCKET, 1, 1, 0);
        i64 r = sys3(NR_CONNECT, (u64)c, (u64)&addr, sa_len(&addr));
        int p[2];
        sys3(SYS_PIPE, (u64)p, 0, 0);
        // In order: /tmp/pass, /proc/version, the pipe's write end and a memory file; the parent
        // uses got_fds in the same order.
        int fds[4] = {(int)open3("/tmp/pass", O_RDONLY), (int)open3("/proc/version", O_RDONLY), p[1],
                      (int)sys3(NR_MEMFD, (u64)"passed", 0, 0)};
        // The memory file is sized to one page and written through its mapping before it is sent,
        // so the parent sees the note by mapping it.
        sys3(NR_FTRUNCATE, (u64)fds[3], 4096, 0);
        char* shm = (char*)sys6(NR_MMAP, 0, 4096, 3, 1, (u64)fds[3], 0);
        const char* note = "from the child";
        for (u64 i = 0; i <= slen(note); ++i) shm[i] = note[i];
        start("unix child");
        kv("connect", r);
        // The first message passes the sending socket itself, with no data.
        kv("self", send_fds(c, "", (int[]){(int)c}, 1));
        kv("sent", send_fds(c, "hello", fds, 4));
        say();
        // The child's copies are closed once sent; it keeps only the pipe's read end.
        for (int i = 0; i < 4; ++i) close1(fds[i]);
        char back[8];
        // Blocks until the parent's "ok", which is sent only after the parent has written
        // "through" into the passed write end, so the pipe read below has data.
        recv_fds(c, back, sizeof back, 0);
        // The reply is printed by the parent; the pipe proves the passed
        // write end reaches this process's pipe.
        char via[32];
        i64 k = sys3(SYS_READ, (u64)p[0], (u64)via, sizeof via - 1);
        via[k > 0 ? k : 0] = 0;
        start("unix child reply=");
        put(back);
        put(" pipe=");
        put(via);
        say();
        quit(0);
    }
    i64 a = sys3(NR_ACCEPT, (u64)l, 0, 0);
    unsigned cred[3] = {0, 0, 0};
    unsigned clen = sizeof cred;
    start("unix accept");
    kv("ok", a >= 0);
    // Three words of peer credentials; the first is checked against the child's pid and the second
    // printed as uid.
    kv("peercred", sys6(NR_GETSOCKOPT, (u64)a, 1, 17, (u64)cred, (u64)&clen, 0));
    kv("pid", cred[0] == (unsigned)pid);
    kv("uid", cred[1]);
    say();
    char got[32];
    i64 n = recv_fds(a, got, sizeof got, 0);
    start("unix recv");
    kv("bytes", n);
    put(" data=");
    put(got);
    kv("fds", got_count);
    // Each received descriptor is used by position: the file's text, the first 8 bytes of
    // /proc/version, a write into the child's pipe, and a mapping of the memory file.
    i64 r0 = sys3(SYS_READ, (u64)got_fds[0], (u64)buf, 64);
    buf[r0 > 0 ? r0 : 0] = 0;
    put(" file=");
    put(buf);
    r0 = sys3(SYS_READ, (u64)got_fds[1], (u64)buf, 8);
    buf[r0 > 0 ? r0 : 0] = 0;
    put(" proc=");
    put(buf);
    kv("pipe", sys3(SYS_WRITE, (u64)got_fds[2], (u64)"through", 7));
    char* shm = (char*)sys6(NR_MMAP, 0, 4096, 1, 1, (u64)got_fds[3], 0);
    put(" shm=");
    put((i64)shm > 0 ? shm : "?");
    say();
    for (int i = 0; i < 4; ++i) close1(got_fds[i]);
    start("unix reply");
    kv("sent", send_fds(a, "ok", 0, 0));
    say();
    i64 code = wait_for(pid);
    start("unix peer gone");
    // The child has been reaped before this receive, so its end of the connection is closed.
    kv("child", code);
    kv("eof", recv_fds(a, got, sizeof got, 0));
    // MSG_NOSIGNAL: the answer, not the SIGPIPE that would end this process.
    struct iov late = {(u64)"late", 4};
    struct msg lm = {0, 0, &late, 1, 0, 0, 0};
    kv("send", sys3(NR_SENDMSG, (u64)a, (u64)&lm, 0x4000));
    say();
    close1(a);
    close1(l);
}

// ---- memory files ---------------------------------------------------------

static void memory_files(void) {
    // One 8192-byte memory file that the parent and a forked child both write through mappings.
    i64 m = sys3(NR_MEMFD, (u64)"shared", 0, 0);
    start("memfd");
    kv("create", m >= 0);
    kv("size", sys3(NR_FTRUNCATE, (u64)m, 8192, 0));
    char* p = (char*)sys6(NR_MMAP, 0, 8192, 3, 1, (u64)m, 0);
    kv("map", (i64)p > 0);
    const char* note = "parent wrote";
    for (u64 i = 0; i <= slen(note); ++i) p[i] = note[i];
    i64 pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) {
        // A mapping of its own and the one it inherited: both are the
        // object's frames.
        char* q = (char*)sys6(NR_MMAP, 0, 8192, 3, 1, (u64)m, 0);
        // The child exits 5 if its own mapping already shows the parent's text, 6 if not.
        int same = (i64)q > 0 && seq(q, "parent wrote");
        const char* c = "child wrote";
        // The second page is written through the child's own mapping and offset 100 through the
        // inherited one; the parent reads both through p.
        for (u64 i = 0; i <= slen(c); ++i) q[4096 + i] = c[i];
        const char* d = "inherited";
        for (u64 i = 0; i <= slen(d); ++i) p[100 + i] = d[i];
        quit(same ? 5 : 6);
    }
    kv("child", wait_for(pid));
    put(" second_page=");
    put(p + 4096);
    put(" inherited=");
    put(p + 100);
    say();

    start("memfd seals");
    // Each result is printed as it comes; the later truncates show which sizes the requested seals
    // still allow.
    kv("shrink", sys3(NR_FCNTL, (u64)m, 1033, 2));
    kv("down", sys3(NR_FTRUNCATE, (u64)m, 4096, 0));
    kv("same", sys3(NR_FTRUNCATE, (u64)m, 8192, 0));
    kv("write", sys3(NR_FCNTL, (u64)m, 1033, 8));
    kv("seal", sys3(NR_FCNTL, (u64)m, 1033, 1));
    kv("more", sys3(NR_FCNTL, (u64)m, 1033, 4));
    kv("get", sys3(NR_FCNTL, (u64)m, 1034, 0));
    kv("up", sys3(NR_FTRUNCATE, (u64)m, 12288, 0));
    // Descriptor 0 is not a memory file; its result is printed alongside.
    kv("file", sys3(NR_FTRUNCATE, 0, 0, 0));
    say();

    // Cut down then grown again: nothing of the old contents shows past
    // the cut.
    i64 m2 = sys3(NR_MEMFD, 0, 0, 0);
    sys3(NR_FTRUNCATE, (u64)m2, 8192, 0);
    char* q = (char*)sys6(NR_MMAP, 0, 8192, 3, 1, (u64)m2, 0);
    for (int i = 0; i < 8192; ++i) q[i] = 'A';
    start("memfd cut");
    kv("down", sys3(NR_FTRUNCATE, (u64)m2, 100, 0));
    // After the cut, seeking 0 from the end gives the size, 100; after growing back, -192 from the
    // end gives 8192 - 192 = 8000.
    kv("end", sys3(NR_LSEEK, (u64)m2, 0, 2));
    kv("up", sys3(NR_FTRUNCATE, (u64)m2, 8192, 0));
    kv("back", sys3(NR_LSEEK, (u64)m2, (u64)-192, 2));
    i64 kept = 0, zero = 0;
    // kept counts the first 100 bytes still 'A', zero counts the 8092 past the cut that read as 0.
    for (int i = 0; i < 8192; ++i) {
        if (i < 100 && q[i] == 'A') ++kept;
        if (i >= 100 && q[i] == 0) ++zero;
    }
    kv("kept", kept);
    kv("zero", zero);
    say();
    sys3(NR_MUNMAP, (u64)p, 8192, 0);
    sys3(NR_MUNMAP, (u64)q, 8192, 0);
    close1(m);
    close1(m2);

    // More objects than the table holds, one after the other, each mapped
    // and dropped: every one is freed with its frames.
    i64 before = sys3(NR_SYSINFO, 2, 0, 0), failed = 0;
    // 40 files of 64 KiB (16 frames each) made in turn; a failure at any step is counted and skips
    // the mapping.
    for (int i = 0; i < 40; ++i) {
        i64 f = sys3(NR_MEMFD, 0, 0, 0);
        char* r = f >= 0 && sys3(NR_FTRUNCATE, (u64)f, 65536, 0) == 0
                      ? (char*)sys6(NR_MMAP, 0, 65536, 3, 1, (u64)f, 0)
                      : (char*)-1;
        if ((i64)r < 0) {
            ++failed;
        } else {
            // Both ends are written so the first and last pages are backed before the mapping
            // goes.
            r[0] = r[65535] = 'x';
            if (i % 2) close1(f);  // the descriptor goes first or last
            sys3(NR_MUNMAP, (u64)r, 65536, 0);
        }
        // Even rounds close here, after the unmap; a failed create has nothing to close.
        if (f >= 0 && i % 2 == 0) close1(f);
    }
    start("memfd cycles");
    kv("failed", failed);
    kv("frames_back", dist(sys3(NR_SYSINFO, 2, 0, 0), before) < 64);
    // A process that ends with a memory file still mapped (and its
    // descriptor open) gives the file's 128 frames back as it goes.
    before = sys3(NR_SYSINFO, 2, 0, 0);
    i64 holder = sys3(SYS_FORK, 0, 0, 0);
    if (holder == 0) {
        // The holder maps 128 pages, writes one byte into each, then quits without unmapping or
        // closing.
        i64 f = sys3(NR_MEMFD, 0, 0, 0);
        sys3(NR_FTRUNCATE, (u64)f, 128 * 4096, 0);
        char* r = (char*)sys6(NR_MMAP, 0, 128 * 4096, 3, 1, (u64)f, 0);
        if ((i64)r > 0)
            for (int i = 0; i < 128; ++i) r[i * 4096] = 'x';
        quit(0);
    }
    wait_code(holder);
    kv("exit_mapped_back", dist(sys3(NR_SYSINFO, 2, 0, 0), before) < 64);
    say();
}

// Numbers from the caller at the ends of their ranges: refused, never
// taken into a sum that overflows.
static void edges(void) {
    i64 m = sys3(NR_MEMFD, 0, 0, 0);
    i64 f = open3("/tmp/pass", O_RDONLY);
    struct iov v = {(u64)buf, 1};
    // iovlen is 1<<62, far past the one iovec h points at.
    struct msg h = {0, 0, &v, (u64)1 << 62, 0, 0, 0};
    i64 s = sys3(NR_SOCKET, 1, 1, 0);
    start("edges");
    // Both numbers have 23 digits, more than 64 bits can hold.
    kv("pid", open3("/proc/99999999999999999999999/status", O_RDONLY));
    kv("fd", open3("/proc/self/fd/99999999999999999999999", O_RDONLY));
    kv("fallocate", sys6(NR_FALLOCATE, (u64)m, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0));
    kv("ftruncate", sys3(NR_FTRUNCATE, (u64)m, 0xFFFFFFFFFFFFF000, 0));
    kv("mmap", sys6(NR_MMAP, 0, (u64)1 << 63, 3, 1, (u64)m, 0));
    kv("mmap_off", sys6(NR_MMAP, 0, 4096, 3, 1, (u64)m, 0xFFFFFFFFFFFFF000));
    // The offset plus 64 bytes passes the largest signed 64-bit value.
    kv("pread", sys6(NR_PREAD, (u64)f, (u64)buf, 64, 0x7FFFFFFFFFFFFFF0, 0, 0));
    kv("bind", sys3(NR_BIND, (u64)s, (u64)buf, 0xFFFFFFFF));
    kv("sendmsg", sys3(NR_SENDMSG, (u64)s, (u64)&h, 0));
    kv("changes", sys3(NR_CHANGES, 0xFFFFFFFFFFFFFFFF, (u64)recs, 0xFFFFFFFFFFFFFFFF));
    say();
    close1(s);
    close1(f);
    close1(m);
}

void start_c(const u64* page) {
    // Started by child_entry's execve with argv "child", "x y" and a digit, this process runs only
    // as_child, which never returns.
    if (argc_of(page) >= 4 && seq(argv_of(page, 1), "child")) as_child(page);
    // The order matters: unix_sockets creates /tmp/pass, which edges opens, and recs is shared by
    // changes and edges.
    mounts();
    global_files();
    own_entry();
    child_entry();
    dev_nodes();
    dev_no_terminal();
    changes();
    file_types();
    unix_sockets();
    memory_files();
    edges();
    start("done");
    say();
    quit(0);
}
