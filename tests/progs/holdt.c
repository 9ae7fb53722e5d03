// Root's sleeps beside every call whose work a user sizes, run as /bin/init
// of its own test volume with "holdmeter" (on one CPU and on two). Round by
// round a uid-1000 process runs one of them while root sleeps 10 ms again
// and again and counts in timer ticks how late each sleep comes back; the
// kernel's meter names, at the end of the boot, the longest stretch any
// call held a CPU. The rounds: a fork of 120 MiB touched (watched from
// before the map), a map and unmap of 120 MiB, the cut of a sparse file, a
// large program's load, stats rotating over big directories, and the unmap
// of a shared memory object another process still maps.
#include "late.h"

PROGRAM_ENTRY

enum {
    SYS_STAT = 4, SYS_FSTAT = 5, SYS_MMAP = 9, SYS_MUNMAP = 11, SYS_OPEN = 2, SYS_PWRITE = 18,
    SYS_FTRUNCATE = 77, SYS_MKDIR = 83, SYS_CHMOD = 90, SYS_CHOWN = 92, SYS_SETUID = 105, SYS_SETGID = 106,
    SYS_MEMFD = 319
};
enum { PAGE = 4096, BIG = 120 << 20, FORKS = 3, MAPS = 1 };
enum { PROT_RW = 3, MAP_SHARED = 1, MAP_PRIVATE_ANON = 0x22 };

static void say(i64 fd, char c) { sys3(SYS_WRITE, (u64)fd, (u64)&c, 1); }
static void wait_go(i64 go) {
    char c = 0;
    sys3(SYS_READ, (u64)go, (u64)&c, 1);
}
static void become_user(void) {
    sys3(SYS_SETGID, 1000, 0, 0);
    if (sys3(SYS_SETUID, 1000, 0, 0) != 0) quit(2);
}

// ---- fork: 120 MiB mapped and touched, then forked FORKS times ----------
static void fork_big(i64 ready, i64 go) {
    become_user();
    say(ready, 'R');
    wait_go(go);
    char* p = (char*)sys6(SYS_MMAP, 0, BIG, PROT_RW, MAP_PRIVATE_ANON, (u64)-1, 0);
    if ((i64)p < 0) quit(3);
    for (u64 at = 0; at < BIG; at += PAGE) p[at] = (char)(at / PAGE);
    for (u64 i = 0; i < FORKS; ++i) {
        i64 pid = sys3(SYS_FORK, 0, 0, 0);
        if (pid == 0) {
            u64 at = BIG - PAGE * (i + 1);
            quit(p[at] == (char)(at / PAGE) ? 0 : 5);
        }
        i64 code = pid < 0 ? 6 : wait_code(pid);
        if (code != 0) quit(10 + code);
    }
    quit(0);
}

// ---- map: 120 MiB mapped and unmapped ------------------------------------
static void map_big(i64 ready, i64 go) {
    become_user();
    say(ready, 'R');
    wait_go(go);
    for (u64 i = 0; i < MAPS; ++i) {
        char* p = (char*)sys6(SYS_MMAP, 0, BIG, PROT_RW, MAP_PRIVATE_ANON, (u64)-1, 0);
        if ((i64)p < 0) {
            kv_line("holdt: map: ", "mmap", (i64)p);
            quit(3);
        }
        p[BIG - 1] = 1;
        if (sys3(SYS_MUNMAP, (u64)p, BIG, 0) != 0) quit(4);
    }
    quit(0);
}

// ---- cut: 512 bytes every 32 KiB from 2 MiB on, 4,000 times, cut to 0 ----
enum { CUT_WRITES = 4000 };
static void cut_sparse(i64 ready, i64 go) {
    become_user();
    i64 fd = sys3(SYS_OPEN, (u64)"/tmp/sparse", 0x42 /* O_CREAT | O_RDWR */, 0600);
    if (fd < 0) quit(3);
    static char block[512];
    for (u64 i = 0; i < sizeof block; ++i) block[i] = (char)('a' + i % 26);
    for (u64 i = 0; i < CUT_WRITES; ++i)
        if (sys6(SYS_PWRITE, (u64)fd, (u64)block, sizeof block, (2ul << 20) + i * (32ul << 10), 0, 0) != 512)
            quit(4);
    say(ready, 'R');
    wait_go(go);
    if (sys3(SYS_FTRUNCATE, (u64)fd, 0, 0) != 0) quit(5);
    struct kstat s;
    if (sys3(SYS_FSTAT, (u64)fd, (u64)&s, 0) != 0 || s.size != 0) quit(6);
    quit(0);
}

// ---- load: a 6 MiB program of 16 segments over the whole file, run twice --
enum { LOAD_SIZE = 6 << 20, CHUNK = 64 << 10, CODE = 0x1000, SEGMENTS = 16, EXECS = 2 };
static char chunk[CHUNK];
static void put16(u64 off, u64 v) { chunk[off] = (char)v, chunk[off + 1] = (char)(v >> 8); }
static void put32(u64 off, u64 v) { put16(off, v & 0xFFFF), put16(off + 2, v >> 16); }
static void put64(u64 off, u64 v) { put32(off, v & 0xFFFFFFFF), put32(off + 4, v >> 32); }

static void headers(void) {
    static const char ident[8] = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0};
    static const char code[] = {(char)0xB8, 60, 0, 0, 0, 0x31, (char)0xFF, 0x0F, 0x05};
    for (u64 i = 0; i < sizeof ident; ++i) chunk[i] = ident[i];
    put16(0x10, 3);
    put16(0x12, 0x3E);
    put32(0x14, 1);
    put64(0x18, CODE);
    put64(0x20, 64);
    put16(0x34, 64);
    put16(0x36, 56);
    put16(0x38, SEGMENTS);
    for (u64 k = 0; k < SEGMENTS; ++k) {
        u64 ph = 64 + 56 * k;
        put32(ph, 1);
        put32(ph + 4, 5);
        put64(ph + 0x20, LOAD_SIZE);
        put64(ph + 0x28, LOAD_SIZE);
    }
    for (u64 i = 0; i < sizeof code; ++i) chunk[CODE + i] = code[i];
}

static void load_big(i64 ready, i64 go) {
    become_user();
    i64 fd = sys3(SYS_OPEN, (u64)"/tmp/big", 0x42 /* O_CREAT | O_RDWR */, 0755);
    if (fd < 0) quit(3);
    headers();
    for (u64 at = 0; at < LOAD_SIZE; at += CHUNK) {
        if (sys6(SYS_PWRITE, (u64)fd, (u64)chunk, CHUNK, at, 0, 0) != CHUNK) quit(4);
        if (at == 0)
            for (u64 i = 0; i < CHUNK; ++i) chunk[i] = 0;
    }
    sys3(SYS_CLOSE, (u64)fd, 0, 0);
    say(ready, 'R');
    wait_go(go);
    for (u64 i = 0; i < EXECS; ++i) {
        i64 pid = sys3(SYS_FORK, 0, 0, 0);
        if (pid == 0) {
            char* argv[] = {"big", 0};
            sys3(SYS_EXECVE, (u64)"/tmp/big", (u64)argv, 0);
            quit(5);
        }
        i64 code = pid < 0 ? 6 : wait_code(pid);
        if (code != 0) quit(10 + code);
    }
    quit(0);
}

// ---- stat: the last, a middle and a missing name of five directories of
// 1,200 names in turn, more than the directory index keeps at once --------
enum { DIRS = 5, ROUNDS = 8 };
static void dir_name(char* p, u64 d, i64 n) {
    const char* head = "/tmp/r/d";
    u64 k = 0;
    for (; head[k]; ++k) p[k] = head[k];
    p[k++] = (char)('0' + d);
    p[k++] = '/';
    if (n < 0) {
        p[k++] = 'n', p[k++] = 'o', p[k++] = 'n', p[k++] = 'e';
    } else {
        p[k++] = 'h';
        for (i64 div = 1000; div > 0; div /= 10) p[k++] = (char)('0' + n / div % 10);
    }
    p[k] = 0;
}

static void stat_rotation(i64 ready, i64 go) {
    become_user();
    say(ready, 'R');
    wait_go(go);
    static const i64 names[] = {1199, 600, -1};
    for (u64 r = 0; r < ROUNDS; ++r)
        for (u64 d = 0; d < DIRS; ++d)
            for (u64 k = 0; k < sizeof names / sizeof names[0]; ++k) {
                char p[32];
                struct kstat s;
                dir_name(p, d, names[k]);
                i64 e = sys3(SYS_STAT, (u64)p, (u64)&s, 0);
                if (names[k] >= 0 && e != 0) quit(3);
                if (names[k] < 0 && e != -2) quit(4);
            }
    quit(0);
}

// ---- reclaim: two memory objects of 16 MiB grown a page at a time in
// turn; one mapped ten times here, the other mapped by a second process
// whose descriptor is closed; then one page of the first mapped and
// unmapped again and again ---------------------------------------------------
enum { OBJ = 16 << 20, OBJ_MAPS = 10, LOOPS = 8 };
static void reclaim(i64 ready, i64 go) {
    become_user();
    i64 a = sys3(SYS_MEMFD, (u64)"a", 0, 0), b = sys3(SYS_MEMFD, (u64)"b", 0, 0);
    if (a < 0 || b < 0) quit(3);
    for (u64 size = PAGE; size <= OBJ; size += PAGE)
        if (sys3(SYS_FTRUNCATE, (u64)a, size, 0) != 0 || sys3(SYS_FTRUNCATE, (u64)b, size, 0) != 0) quit(4);
    int hold[2];
    if (sys3(SYS_PIPE, (u64)hold, 0, 0) != 0) quit(5);
    i64 other = sys3(SYS_FORK, 0, 0, 0);
    if (other == 0) {
        sys3(SYS_CLOSE, (u64)hold[1], 0, 0);
        if ((i64)sys6(SYS_MMAP, 0, OBJ, PROT_RW, MAP_SHARED, (u64)b, 0) < 0) quit(6);
        sys3(SYS_CLOSE, (u64)b, 0, 0);
        sys3(SYS_CLOSE, (u64)a, 0, 0);
        wait_go(hold[0]);  // until the first process lets go of the pipe
        quit(0);
    }
    sys3(SYS_CLOSE, (u64)hold[0], 0, 0);
    sys3(SYS_CLOSE, (u64)b, 0, 0);
    for (u64 i = 0; i < OBJ_MAPS; ++i)
        if ((i64)sys6(SYS_MMAP, 0, OBJ, PROT_RW, MAP_SHARED, (u64)a, 0) < 0) quit(7);
    say(ready, 'R');
    wait_go(go);
    for (u64 i = 0; i < LOOPS; ++i) {
        u64 p = sys6(SYS_MMAP, 0, PAGE, PROT_RW, MAP_SHARED, (u64)a, 0);
        if ((i64)p < 0) quit(8);
        if (sys3(SYS_MUNMAP, p, PAGE, 0) != 0) quit(9);
    }
    sys3(SYS_CLOSE, (u64)hold[1], 0, 0);
    i64 code = wait_code(other);
    quit(code == 0 ? 0 : 20 + code);
}

static void run_round(const char* tag, void (*user)(i64, i64)) {
    int ready[2], go[2];
    if (sys3(SYS_PIPE, (u64)ready, 0, 0) != 0 || sys3(SYS_PIPE, (u64)go, 0, 0) != 0) quit(1);
    i64 pid = sys3(SYS_FORK, 0, 0, 0);
    if (pid == 0) {
        sys3(SYS_CLOSE, (u64)ready[0], 0, 0);
        sys3(SYS_CLOSE, (u64)go[1], 0, 0);
        user(ready[1], go[0]);
    }
    sys3(SYS_CLOSE, (u64)ready[1], 0, 0);
    sys3(SYS_CLOSE, (u64)go[0], 0, 0);
    late_round(tag, "user ready", "user work", ready[0], go[1], pid);
    sys3(SYS_CLOSE, (u64)ready[0], 0, 0);
    sys3(SYS_CLOSE, (u64)go[1], 0, 0);
}

void start_c(void) {
    out("holdt: start\n");
    sys3(SYS_CHMOD, (u64)"/tmp", 01777, 0);
    for (u64 d = 0; d < DIRS; ++d) {
        char p[32];
        dir_name(p, d, 0);
        p[9] = 0;
        sys3(SYS_CHOWN, (u64)p, 1000, 1000);
    }
    run_round("holdt: fork: ", fork_big);
    run_round("holdt: map: ", map_big);
    run_round("holdt: cut: ", cut_sparse);
    run_round("holdt: load: ", load_big);
    run_round("holdt: stat: ", stat_rotation);
    run_round("holdt: reclaim: ", reclaim);
    out("holdt: done\n");
    quit(0);
}
