/*
 * Keeps each task's working directory as a NUL-terminated string in a table of 32 entries of 0x200
 * bytes that is made at the first chdir, and uses it to make relative paths absolute, with
 * container jailing applied after the join. chdir_to works out "." and ".." by name, checks that
 * the result is a directory, strips the container's root and stores what is left. Without the
 * table, or for slots from 32 up, every reader sees "/". The file also answers process status,
 * system information, calendar fields and kill.
 */
#include "kernel/ipc/uio.hpp"

#include "kernel/block/blk.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/ipc/perm.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/sched/ctr.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sched/signal.hpp"
#include "kernel/sync/atomic.hpp"
#include "kernel/time/time.hpp"

namespace uio {

namespace {

namespace f = sched::f;
// 32 entries of 0x200 bytes fill 4 pages.
constexpr u64 ENTRY = 0x200, TASKS = 32, TABLE_PAGES = TASKS * ENTRY / 4096;
constexpr u64 SEEN = 462;      // bytes of an entry readers look at
constexpr u64 STORED = 461;    // the longest stored path stays below this
constexpr u64 NAME_MAX = 255;  // bytes kept of one component

u64 neg(u64 e) { return errno_::neg(e); }

// The table lives in a frame run taken at the first chdir; until then every
// task is at "/".
u64 table(Kd kd, bool make) {
    u64 t = kstate::get(kd, layout::CWD_TABLE_PTR);
    if (t != 0 || !make) return t;
    u64 run = mem::frame_run(kd, TABLE_PAGES);
    if (run == 0) return 0;
    mem::fill8(run, TASKS * ENTRY, 0);
    // A nonzero result means another CPU installed its table first: this run is freed and the
    // winner's table is used, so only one table ever stays.
    if (atomic::cas(kd + layout::CWD_TABLE_PTR, 0, run) != 0) {
        mem::frame_free_run(kd, run, TABLE_PAGES);
        return kstate::get(kd, layout::CWD_TABLE_PTR);
    }
    return run;
}

u64 entry(Kd kd, u64 slot, bool make = false) {
    // Slots from TASKS up never get an entry: they read as "/", and chdir_to answers ENOMEM for
    // them.
    u64 t = slot < TASKS ? table(kd, make) : 0;
    return t == 0 ? 0 : t + slot * ENTRY;
}

u64 b(u64 a) { return kstate::get8(a); }
void put(u64 a, u64 v) { kstate::set8(a, v); }

}  // namespace

u64 cwd_addr(Kd kd, u64 slot) { return entry(kd, slot); }

void reset(Kd kd, u64 slot) {
    u64 e = entry(kd, slot);
    if (e == 0) return;
    mem::fill8(e, ENTRY, 0);
    put(e, '/');
}

void adopt(Kd kd, u64 from, u64 to) {
    u64 a = entry(kd, from), z = entry(kd, to);
    if (a == 0 || z == 0 || a == z) return;
    for (u64 i = 0; i < ENTRY; ++i) put(z + i, b(a + i));
}

u64 cwd_len(Kd kd, u64 slot) {
    u64 e = entry(kd, slot);
    if (e == 0) return 1;
    u64 n = 0;
    while (n < SEEN && b(e + n) != 0) ++n;
    return n == 0 ? 1 : n;
}

u64 cwd_at(Kd kd, u64 slot, u64 i) {
    u64 e = entry(kd, slot);
    if (i >= SEEN) return 0;
    // A missing table or an empty entry reads as "/" at index 0 and 0 after it.
    if (e == 0 || b(e) == 0) return i == 0 ? '/' : 0;
    return b(e + i);
}

namespace {

u64 join(Kd kd, u64 slot, u64 buf, u64 len) {
    if (len > 0 && b(buf) == '/') return len > PATH_LONGEST ? neg(errno_::enametoolong) : len;
    // Joined on the stack: a caller's buffer may hold a second path behind the first.
    char joined[PATH_LONGEST + 1];
    u64 s = reinterpret_cast<u64>(joined), n = cwd_len(kd, slot);
    for (u64 i = 0; i < n; ++i) put(s + i, cwd_at(kd, slot, i));
    // A separator goes in unless the directory already ends in one: cwd "/usr" with "bin" gives
    // "/usr/bin" (n 4, then 5, then 8), and cwd "/" with "a" gives "/a".
    if (b(s + n - 1) != '/') put(s + n++, '/');
    // Checked before any byte is copied, so an overlong join leaves buf as it was.
    if (n + len > PATH_LONGEST) return neg(errno_::enametoolong);
    for (u64 i = 0; i < len; ++i) put(s + n + i, b(buf + i));
    n += len;
    put(s + n, 0);
    // Copies the NUL too (i <= n), so buf needs n + 1 bytes, at most 1000.
    for (u64 i = 0; i <= n; ++i) put(buf + i, b(s + i));
    return n;
}

}  // namespace

u64 resolve(Kd kd, u64 slot, u64 buf, u64 len) {
    u64 n = join(kd, slot, buf, len);
    // A negative errno has bit 63 set, so a failed join passes through unjailed. The jail gets
    // PATH_LONGEST + 1 bytes of room, and its 0 becomes ENAMETOOLONG.
    if (n >= (1ull << 63) || !ctr::jail_needed(kd, slot)) return n;
    n = ctr::jail(kd, slot, buf, n, PATH_LONGEST + 1);
    return n == 0 ? neg(errno_::enametoolong) : n;
}

// The stored directory is the path with "." and ".." worked out by name,
// and it is that path which is looked up: what getcwd shows is what the
// task is in, even when a directory on the old path was removed.
u64 chdir_to(Kd kd, u64 slot, u64 path, u64 node) {
    if (perm::found_seam != nullptr) perm::found_seam(kd);
    // Built aside, then stored in one piece.
    char norm[STORED + 1];
    u64 out = reinterpret_cast<u64>(norm), n = 0, i = 0;
    // Works on names only: runs of '/' are skipped, "." is dropped, and ".." cuts back to the
    // previous '/' but never above the root. For "/a/./b/../c", n goes 2 ("/a"), 4 ("/a/b"), back
    // to 2, then 4 ("/a/c").
    while (b(path + i) != 0) {
        while (b(path + i) == '/') ++i;
        u64 start = i;
        while (b(path + i) != 0 && b(path + i) != '/') ++i;
        u64 k = i - start;
        if (k == 0 || (k == 1 && b(path + start) == '.')) continue;
        if (k == 2 && b(path + start) == '.' && b(path + start + 1) == '.') {
            while (n > 0 && b(out + n - 1) != '/') --n;
            if (n > 0) --n;
            continue;
        }
        // A longer component is cut to 255 bytes, not refused.
        if (k > NAME_MAX) k = NAME_MAX;
        // The 2 leaves room for this component's '/' and the final NUL.
        if (n + k + 2 > STORED) return neg(errno_::enametoolong);
        put(out + n++, '/');
        for (u64 j = 0; j < k; ++j) put(out + n++, b(path + start + j));
    }
    // An empty result (the root, or ".." from the root) becomes "/".
    if (n == 0) put(out + n++, '/');
    put(out + n, 0);
    // Without a given node, the normalized path is what gets looked up, not the path as written.
    if (node == 0) node = fs::path(kd, reinterpret_cast<const char*>(out));
    if (node == 0) return neg(errno_::enoent);
    if (fs::inode_type(kd, node) != fs::T_DIR) return neg(errno_::enotdir);
    u64 e = entry(kd, slot, true);
    if (e == 0) return neg(errno_::enomem);
    // A jailed task keeps its directory as seen from inside: the next join
    // is jailed again and must not meet the root twice.
    u64 rl = ctr::root_len(kd, ctr::ctr_of(kd, slot)), c = ctr::ctr_of(kd, slot);
    // The root prefix matches only at a component boundary: a root "/c1" matches "/c1" and "/c1/x"
    // but not "/c10". Its bytes are then dropped, so "/c1/x" is stored as "/x" and "/c1" as "/".
    if (rl != 0 && rl <= n && (rl == n || b(out + rl) == '/')) {
        bool under = true;
        for (u64 j = 0; j < rl && under; ++j) under = b(out + j) == ctr::root_at(kd, c, j);
        if (under) {
            u64 k = 0;
            for (u64 j = rl; j < n; ++j) put(out + k++, b(out + j));
            if (k == 0) put(out + k++, '/');
            put(out + k, 0);
            n = k;
        }
    }
    for (u64 j = 0; j < n; ++j) put(e + j, b(out + j));
    // Zeroes the rest of the entry, so a shorter path leaves no tail of an older one.
    for (u64 j = n; j < ENTRY; ++j) put(e + j, 0);
    sched::tset(kd, slot, f::cwd_inode, node);
    return 0;
}

u64 pstat(Kd kd, u64 slot, u64 field) {
    // Out-of-range and free slots read 0 for every field, unknown fields included.
    if (slot >= sched::SLOTS || sched::tget(kd, slot, f::state) == sched::FREE) return 0;
    switch (field) {
    case 0: return sched::tget(kd, slot, f::state);
    case 1: return sched::tget(kd, slot, f::pid);
    case 2: {
        u64 p = sched::tget(kd, slot, f::parent_slot);
        // A parent slot that is out of range or the task itself gives parent pid 0.
        return p < sched::SLOTS && p != slot ? sched::tget(kd, p, f::pid) : 0;
    }
    case 3: return sched::tget(kd, slot, f::kind);
    case 4: return sched::tget(kd, slot, f::prio);
    case 5: return sched::tget(kd, slot, f::ticks);
    case 6: return sched::tget(kd, slot, f::exit);
    case 7: return sched::tget(kd, slot, f::faults);
    default: return neg(errno_::einval);
    }
}

namespace {
bool leap(u64 y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
u64 month_days(u64 y, u64 m) {
    if (m == 2) return leap(y) ? 29 : 28;
    return m == 4 || m == 6 || m == 9 || m == 11 ? 30 : 31;
}
constexpr u64 DAY = 86400, NO_FS_INODES = 128;
}  // namespace

// Hour, minute and second come from the seconds of the day. Date fields subtract whole years from
// 1970 and then whole months. For t = 59 days: 1970 is not a leap year, January takes 31 (d 28)
// and February takes 28 (d 0), which gives March 1.
u64 date_field(u64 t, u64 which) {
    u64 s = t % DAY;
    switch (which) {
    case SEL_HOUR: return s / 3600;
    case SEL_MINUTE: return s % 3600 / 60;
    case SEL_YEAR:
    case SEL_MONTH:
    case SEL_DAY: break;
    default: return s % 60;
    }
    u64 d = t / DAY, y = 1970;
    while (d >= (leap(y) ? 366u : 365u)) d -= leap(y) ? 366 : 365, ++y;
    if (which == SEL_YEAR) return y;
    u64 m = 1;
    while (d >= month_days(y, m)) d -= month_days(y, m), ++m;
    return which == SEL_MONTH ? m : d + 1;
}

u64 time_field(Kd kd, u64 which) { return date_field(time_::now_local(kd), which); }

u64 rtc(u64 which) {
    // Any selector outside 12-17 reads the second, and rtc_field is indexed from 0 for the year.
    if (which < SEL_YEAR || which > SEL_SECOND) which = SEL_SECOND;
    return time_::rtc_field(which - SEL_YEAR);
}

u64 sysinfo(Kd kd, u64 which) {
    bool fs_up = fs::ready(kd);
    switch (which) {
    case 0: return kstate::get(kd, layout::TICKS);
    case 1: return kstate::get(kd, layout::TICKS) * 10;
    case 2: return mem::frames_free(kd);
    case 3: return mem::frames_total(kd);
    case 4: return blk::blocks(kd);
    case 5: return fs_up ? fs::free_blocks_counted(kd) : 0;
    case 6: return fs_up ? fs::inode_count(kd) : NO_FS_INODES;
    case 7: return fs_up ? fs::used_inodes_counted(kd) : 0;
    case 8: return 512;
    case 9: return sched::alive_count(kd);
    case 10: return kstate::get(kd, layout::SYSCALL_TOTAL);
    case 11: return 6;
    case SEL_YEAR:
    case SEL_MONTH:
    case SEL_DAY:
    case SEL_HOUR:
    case SEL_MINUTE:
    case SEL_SECOND: return time_field(kd, which);
    case 18: return time_::tz_min(kd);
    default: return neg(errno_::einval);
    }
}

// The target ends itself through the ordinary kill path, so a task running
// on another CPU is never turned into a zombie under its feet.
u64 kill_pid(Kd kd, u64 caller, u64 pid, u64 code) {
    u64 s = sched::find_pid(kd, pid);
    if (s >= sched::SLOTS) return neg(errno_::esrch);
    // A target the caller may not signal gets the same ESRCH as a missing pid, and note_escape
    // records the attempt.
    if (!ctr::may_signal(kd, caller, s)) {
        ctr::note_escape(kd);
        return neg(errno_::esrch);
    }
    if (sched::tget(kd, s, f::state) == sched::ZOMBIE) return neg(errno_::esrch);
    if (sched::kind_of(kd, s) != sched::KIND_PROCESS) return neg(errno_::eperm);
    return signal_::kill_with(kd, s, code) ? 0 : neg(errno_::esrch);
}

}  // namespace uio
