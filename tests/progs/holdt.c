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
#include "bigelf.h"
#include "statrot.h"

PROGRAM_ENTRY

enum {
    SYS_FSTAT = 5, SYS_MMAP = 9, SYS_MUNMAP = 11, SYS_OPEN = 2, SYS_PWRITE = 18,
    SYS_FTRUNCATE = 77, SYS_MKDIR = 83, SYS_CHMOD = 90, SYS_CHOWN = 92, SYS_SETUID = 105, SYS_SETGID = 106,
    SYS_MEMFD = 319
};
enum { PAGE = 4096, BIG = 120 << 20, FORKS = 3, MAPS = 1 };
enum { PROT_RW = 3, MAP_SHARED = 1, MAP_PRIVATE_ANON = 0x22 };

static void wait_go(i64 go) {
    char c = 0;
    sys3(SYS_READ, (u64)go, (u64)&c, 1);
}

// ---- fork: 120 MiB mapped and touched, then forked FORKS times ----------
static void fork_big(i64 ready, i64 go) {
    late_be_user();
    late_say(ready, 'R');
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
    late_be_user();
    late_say(ready, 'R');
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
    late_be_user();
    i64 fd = sys3(SYS_OPEN, (u64)"/tmp/sparse", 0x42 /* O_CREAT | O_RDWR */, 0600);
    if (fd < 0) quit(3);
    static char block[512];
    for (u64 i = 0; i < sizeof block; ++i) block[i] = (char)('a' + i % 26);
    for (u64 i = 0; i < CUT_WRITES; ++i)
        if (sys6(SYS_PWRITE, (u64)fd, (u64)block, sizeof block, (2ul << 20) + i * (32ul << 10), 0, 0) != 512)
            quit(4);
    late_say(ready, 'R');
    wait_go(go);
    if (sys3(SYS_FTRUNCATE, (u64)fd, 0, 0) != 0) quit(5);
    struct kstat s;
    if (sys3(SYS_FSTAT, (u64)fd, (u64)&s, 0) != 0 || s.size != 0) quit(6);
    quit(0);
}

// ---- load: a 6 MiB program of 16 segments over the whole file, run twice --
enum { EXECS = 2 };

static void load_big(i64 ready, i64 go) {
    late_be_user();
    i64 made = bigelf_write("/tmp/big");
    if (made != 0) quit(made);
    late_say(ready, 'R');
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
enum { ROUNDS = 8 };

static void stat_rotation(i64 ready, i64 go) {
    late_be_user();
    late_say(ready, 'R');
    wait_go(go);
    quit(statrot_rounds(ROUNDS));
}

// ---- reclaim: two memory objects of 16 MiB grown a page at a time in
// turn; one mapped ten times here, the other mapped by a second process
// whose descriptor is closed; then one page of the first mapped and
// unmapped again and again ---------------------------------------------------
enum { OBJ = 16 << 20, OBJ_MAPS = 10, LOOPS = 8 };
static void reclaim(i64 ready, i64 go) {
    late_be_user();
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
    late_say(ready, 'R');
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
    for (u64 d = 0; d < STATROT_DIRS; ++d) {
        char p[32];
        statrot_name(p, d, 0);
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
