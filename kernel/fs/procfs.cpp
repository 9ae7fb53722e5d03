/*
 * Serves a read-only proc file system whose nodes are plain numbers that pack a kind, a process
 * slot and a sub-index. p_lookup and p_readdir turn names into such ids, and p_attr and p_read
 * hand an id to build. build regenerates the whole text of that node into the one shared text
 * buffer through the w_ writers, which stop at LIMIT. Both size and read run build under the
 * procfs lock with interrupts saved and disabled, so the buffer is not rebuilt while it is copied.
 * Visibility and privacy are judged for the calling task on every lookup, listing and read. Write,
 * create, unlink, rename and truncate change nothing.
 */
#include "kernel/fs/procfs.hpp"

#include "kernel/diag/hwid.hpp"

#include "kernel/arch/cpu.hpp"
#include "kernel/fs/file.hpp"
#include "kernel/fs/mnt.hpp"
#include "kernel/fs/unixsock.hpp"
#include "kernel/fs/vfs.hpp"
#include "kernel/ipc/perm.hpp"
#include "kernel/ipc/uio.hpp"
#include "kernel/klog.hpp"
#include "kernel/lib/brand.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/sched/ctr.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sync/atomic.hpp"

namespace procfs {

namespace {

// Longest path segment kept; each segment buffer is SEGMENT + 1 characters so the terminating NUL
// always fits.
constexpr u64 SEGMENT = 23;
constexpr u64 PAGE = 4096;
constexpr u64 SYSINFO_VERSION = 6;  // system-information selector 11

// A name's index plus one is its sub id in node ids (global_of, global_name, p_readdir), so the
// order of this table is the numbering.
const char* const GLOBAL[GLOBALS] = {"meminfo", "cpuinfo", "uptime", "mounts", "stat",
                                     "version", "hwid",    "klog",   "held"};
// Same rule as GLOBAL: index plus one is the sub id, and p_readdir of a process lists these five
// as entries 2 to 6.
const char* const PIDFILE[5] = {"status", "stat", "cmdline", "maps", "fd"};

char* text(Kd kd) { return reinterpret_cast<char*>(kd + layout::PROCFS_TEXT); }

// Copies the name with its NUL and no bound; the caller's buffer must hold both.
void put_name(const char* s, char* out) {
    u64 i = 0;
    for (; s[i] != 0; ++i) out[i] = s[i];
    out[i] = 0;
}

// The next path segment into seg (at most 23 characters kept); the
// position after it. long_seg tells when characters were dropped.
u64 segment(const char* path, u64 pos, char* seg, bool& long_seg) {
    while (path[pos] == '/') ++pos;
    u64 n = 0;
    long_seg = false;
    while (path[pos] != 0 && path[pos] != '/') {
        if (n < SEGMENT) seg[n++] = path[pos];
        else long_seg = true;
        ++pos;
    }
    seg[n] = 0;
    return pos;
}

// Trailing slashes count as the end, so "self/" and "self" look the same to the callers.
bool more(const char* path, u64 pos) {
    while (path[pos] == '/') ++pos;
    return path[pos] != 0;
}

u64 tget(Kd kd, u64 slot, u64 field) { return sched::tget(kd, slot, field); }

// The user a process's private files belong to: its user while all its ids
// agree, root's while it runs with ids it was given (a set-id program).
bool ids_agree(Kd kd, u64 slot) {
    // Real, effective and saved ids must all be equal, for the user and for the group alike. Any
    // mismatch hands ownership to root in owner_uid and owner_gid.
    u64 u = tget(kd, slot, sched::f::uid), g = tget(kd, slot, sched::f::gid);
    return tget(kd, slot, sched::f::euid) == u && tget(kd, slot, sched::f::suid) == u &&
           tget(kd, slot, sched::f::egid) == g && tget(kd, slot, sched::f::sgid) == g;
}
// A set-id process reports uid and gid 0, so its private files open only for root.
u64 owner_uid(Kd kd, u64 slot) { return ids_agree(kd, slot) ? tget(kd, slot, sched::f::uid) : 0; }
u64 owner_gid(Kd kd, u64 slot) { return ids_agree(kd, slot) ? tget(kd, slot, sched::f::gid) : 0; }

// The host's root, or a reader of the same container whose every id is
// the target's own.
bool private_ok(Kd kd, u64 reader, u64 target) {
    // A reader outside the slot range passes, as does the host's root. Everyone else needs the
    // target's container, a target whose ids agree, and an effective uid and gid equal to the
    // target's own.
    if (reader >= sched::SLOTS || perm::host_root(kd, reader)) return true;
    if (ctr::ctr_of(kd, reader) != ctr::ctr_of(kd, target) || !ids_agree(kd, target)) return false;
    return tget(kd, reader, sched::f::euid) == tget(kd, target, sched::f::uid) &&
           tget(kd, reader, sched::f::egid) == tget(kd, target, sched::f::gid);
}

// hwid and klog, the two global files only the host's root may read.
bool host_only(u64 kind, u64 sub) { return kind == A_GLOBAL && (sub == G_HWID || sub == G_KLOG); }
bool is_private(u64 kind, u64 sub) {
    // The fd directory, each fd entry, cmdline and maps are private; status hides only its Cwd
    // line itself.
    return kind == A_FDDIR || kind == A_FD || (kind == A_PFILE && (sub == P_CMDLINE || sub == P_MAPS));
}

// Whether the calling task may see the contents of node id.
bool may_see(Kd kd, u64 id) {
    // Node kinds that are neither host-only nor private are readable by every caller.
    u64 kind = n_art(id), reader = sched::current(kd);
    if (host_only(kind, n_sub(id))) return reader >= sched::SLOTS || perm::host_root(kd, reader);
    if (is_private(kind, n_sub(id))) return private_ok(kd, reader, n_slot(id));
    return true;
}

u64 parent_pid(Kd kd, u64 slot) {
    // 0 when the recorded parent slot is out of range.
    u64 p = tget(kd, slot, sched::f::parent_slot);
    return p < sched::SLOTS ? sched::pid_of(kd, p) : 0;
}

// Open means the descriptor maps to an open-file index below file::ENTRIES.
bool fd_open(Kd kd, u64 slot, u64 fd) { return fd < file::FDS && file::fd_of(kd, slot, fd) < file::ENTRIES; }

// "<hundredths / 100>.<two digits>"
u64 w_hundredths(Kd kd, u64 pos, u64 t) {
    // Example: t = 12345 gives "123.45", and t = 7 gives "0.07", because the remainder is always
    // two digits.
    pos = w_num(kd, pos, t / 100);
    pos = w_ch(kd, pos, '.');
    u64 r = t % 100;
    pos = w_ch(kd, pos, '0' + r / 10);
    return w_ch(kd, pos, '0' + r % 10);
}

u64 w_line(Kd kd, u64 pos, const char* label, u64 v) {
    pos = w_str(kd, pos, label);
    pos = w_num(kd, pos, v);
    return w_nl(kd, pos);
}

u64 make_meminfo(Kd kd) {
    u64 p = 0;
    // MEM_USABLE is shifted by 10 to print kB, while MemFree counts each free frame as 4 kB.
    p = w_str(kd, p, "MemTotal:      ");
    p = w_num(kd, p, kstate::get(kd, layout::MEM_USABLE) >> 10);
    p = w_str(kd, p, " kB\n");
    p = w_str(kd, p, "MemFree:       ");
    p = w_num(kd, p, mem::frames_free(kd) * 4);
    p = w_str(kd, p, " kB\n");
    p = w_line(kd, p, "Frames:        ", mem::frames_total(kd));
    p = w_line(kd, p, "FramesFree:    ", mem::frames_free(kd));
    return w_line(kd, p, "FrameSize:     ", mem::FRAME);
}

u64 make_cpuinfo(Kd kd) {
    u64 n = cpu::count(kd);
    // The count is clamped to 1..cpu::MAX, so at least one block is printed and cpu::get is never
    // asked past MAX.
    if (n == 0) n = 1;
    if (n > cpu::MAX) n = cpu::MAX;
    u64 p = 0;
    for (u64 i = 0; i < n; ++i) {
        p = w_line(kd, p, "processor : ", i);
        p = w_line(kd, p, "apicid    : ", cpu::get(kd, i, cpu::APIC_ID));
        p = w_line(kd, p, "online    : ", cpu::get(kd, i, cpu::ONLINE));
        p = w_line(kd, p, "switches  : ", cpu::get(kd, i, cpu::SWITCHES));
        p = w_line(kd, p, "ticks     : ", cpu::get(kd, i, cpu::TICKS));
        p = w_nl(kd, p);
    }
    return p;
}

u64 make_uptime(Kd kd) {
    u64 idle = sched::boot_idle(kd);
    // Idle time is the boot idle task's ticks, 0 when it has no slot. Both values print through
    // w_hundredths, so 12345 ticks show as "123.45".
    u64 idle_ticks = idle < sched::SLOTS ? tget(kd, idle, sched::f::ticks) : 0;
    u64 p = w_hundredths(kd, 0, kstate::get(kd, layout::TICKS));
    p = w_ch(kd, p, ' ');
    p = w_hundredths(kd, p, idle_ticks);
    return w_nl(kd, p);
}

u64 make_mounts(Kd kd) {
    u64 p = 0;
    for (u64 s = 0; s < mnt::SLOTS; ++s) {
        if (!mnt::used(kd, s)) continue;
        u64 kind = mnt::fstype(kd, s);
        p = w_str(kd, p, source_text(kind, mnt::dev(kd, s)));
        p = w_ch(kd, p, ' ');
        // A mount's path field is copied with a NUL added after PATH_BYTES, because the field
        // itself need not end in one.
        char path[mnt::PATH_BYTES + 1];
        const char* m = mnt::path_at(kd, s);
        for (u64 i = 0; i < mnt::PATH_BYTES; ++i) path[i] = m[i];
        path[mnt::PATH_BYTES] = 0;
        p = w_str(kd, p, path);
        p = w_ch(kd, p, ' ');
        p = w_str(kd, p, type_text(kind));
        // Bit 0 of the mount flags selects "ro"; any other bits are ignored here.
        p = w_str(kd, p, (mnt::flags(kd, s) & 1) != 0 ? " ro 0 0\n" : " rw 0 0\n");
    }
    return p;
}

u64 make_stat(Kd kd) {
    u64 p = 0;
    p = w_line(kd, p, "ticks     ", kstate::get(kd, layout::TICKS));
    p = w_line(kd, p, "ctxt      ", sched::switch_total(kd));
    p = w_line(kd, p, "syscalls  ", kstate::get(kd, layout::SYSCALL_TOTAL));
    p = w_line(kd, p, "processes ", sched::alive_count(kd));
    p = w_line(kd, p, "forks     ", kstate::get(kd, layout::REPORT_FORKS));
    p = w_line(kd, p, "execs     ", kstate::get(kd, layout::ELF_BUILT));
    p = w_line(kd, p, "traps     ", kstate::get(kd, layout::TRAP_COUNT));
    return w_line(kd, p, "opens     ", file::opens(kd));
}

u64 make_held(Kd kd) {
    u64 files = 0, pipes = 0;
    // Counts used open-file entries and used pipes, plus live unix sockets.
    for (u64 of = 0; of < file::ENTRIES; ++of) files += file::open_used(kd, of) ? 1 : 0;
    for (u64 i = 0; i < file::PIPES; ++i) pipes += file::ph_at(kd, i).used != 0 ? 1 : 0;
    u64 p = w_line(kd, 0, "files     ", files);
    p = w_line(kd, p, "pipes     ", pipes);
    return w_line(kd, p, "unix      ", unixsock::socks_live(kd));
}

u64 make_version(Kd kd) {
    char line[64] = {};
    // The 64-byte zeroed line and the limit of 63 keep a NUL after whatever brand::anhaengen
    // appends.
    u64 n = brand::anhaengen(line, 0, brand::produkt(), 63);
    brand::anhaengen(line, n, " (Krul) version ", 63);
    u64 p = w_str(kd, 0, line);
    p = w_num(kd, p, SYSINFO_VERSION);
    return w_nl(kd, p);
}

u64 w_field(Kd kd, u64 pos, const char* label, u64 i) {
    pos = w_str(kd, pos, label);
    u64 f = hwid::field(kd, i);
    // Exactly field_len bytes are written, so a field needs no NUL and may hold any bytes.
    for (u64 j = 0, n = hwid::field_len(kd, i); j < n; ++j) pos = w_ch(kd, pos, kstate::get8(f + j));
    return w_nl(kd, pos);
}

// SMBIOS keeps the first three groups of the UUID little-endian.
u64 w_uuid(Kd kd, u64 pos) {
    static constexpr u8 ORDER[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    u64 f = hwid::field(kd, hwid::UUID);
    for (u64 k = 0; k < 16; ++k) {
        // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 hex grouping.
        if (k == 4 || k == 6 || k == 8 || k == 10) pos = w_ch(kd, pos, '-');
        pos = w_hexb(kd, pos, kstate::get8(f + ORDER[k]));
    }
    return pos;
}

u64 make_hwid(Kd kd) {
    // refresh runs before any field is read. The seven labels below match field indices 0 to 6 in
    // order.
    hwid::refresh(kd);
    const char* const labels[] = {"system_manufacturer: ", "system_product: ", "system_version: ",
                                  "system_serial: ",      "board_manufacturer: ", "board_product: ",
                                  "board_serial: "};
    u64 p = 0;
    for (u64 i = 0; i < 7; ++i) p = w_field(kd, p, labels[i], i);
    p = w_nl(kd, w_uuid(kd, w_str(kd, p, "uuid: ")));
    p = w_line(kd, p, "uuid_valid: ", hwid::have_uuid(kd) ? 1 : 0);
    p = w_field(kd, p, "nvme_serial: ", hwid::NVME_SER);
    p = w_field(kd, p, "nvme_model: ", hwid::NVME_MOD);
    p = w_line(kd, p, "nvme_valid: ", hwid::have_nvme(kd) ? 1 : 0);
    p = w_str(kd, p, "mac: ");
    u64 mac = hwid::field(kd, hwid::MAC);
    // Six bytes, each as two lower-case hex digits joined by colons.
    for (u64 i = 0; i < 6; ++i) {
        if (i != 0) p = w_ch(kd, p, ':');
        p = w_hexb(kd, p, kstate::get8(mac + i));
    }
    p = w_nl(kd, p);
    p = w_line(kd, p, "mac_valid: ", hwid::have_mac(kd) ? 1 : 0);
    p = w_str(kd, p, "smbios: ");
    p = w_num(kd, p, hwid::version_major(kd));
    p = w_ch(kd, p, '.');
    p = w_nl(kd, w_num(kd, p, hwid::version_minor(kd)));
    p = w_line(kd, p, "smbios_structures: ", hwid::structures(kd));
    return w_line(kd, p, "smbios_ok: ", hwid::ok(kd) ? 1 : 0);
}

u64 make_klog(Kd kd) {
    u64 s = klog::seq(kd), f = klog::first_seq(kd);
    u64 a = f;
    if (s >= 27 && s - 25 > f) a = s - 25;
    if (s == 0) a = 1;
    u64 p = w_str(kd, 0, "# klog ");
    p = w_num(kd, p, s);
    p = w_str(kd, p, " Zeilen, Ring ");
    p = w_num(kd, p, klog::SLOTS);
    p = w_str(kd, p, " von ");
    p = w_num(kd, p, a);
    p = w_nl(kd, p);
    u8* out = reinterpret_cast<u8*>(text(kd));
    for (u64 q = a; q <= s && s != 0; ++q) {
        // Lines go straight into the text buffer, bypassing w_ch. The loop stops once 160 bytes or
        // fewer remain before KLOG_LIMIT, so each line_at call gets more than 160 bytes of room.
        if (p >= KLOG_LIMIT || KLOG_LIMIT - p <= 160) break;
        p += klog::line_at(kd, q, out + p, KLOG_LIMIT - p);
    }
    return p;
}

u64 make_status(Kd kd, u64 slot) {
    u64 p = 0;
    p = w_str(kd, p, "Name:   ");
    p = w_str(kd, p, kind_name(tget(kd, slot, sched::f::kind)));
    p = w_nl(kd, p);
    p = w_line(kd, p, "Pid:    ", tget(kd, slot, sched::f::pid));
    p = w_line(kd, p, "PPid:   ", parent_pid(kd, slot));
    p = w_str(kd, p, "State:  ");
    p = w_ch(kd, p, static_cast<u8>(state_letter(tget(kd, slot, sched::f::state))));
    p = w_nl(kd, p);
    p = w_line(kd, p, "Prio:   ", tget(kd, slot, sched::f::prio));
    p = w_line(kd, p, "Ticks:  ", tget(kd, slot, sched::f::ticks));
    p = w_line(kd, p, "Runs:   ", tget(kd, slot, sched::f::runs));
    p = w_line(kd, p, "Faults: ", tget(kd, slot, sched::f::faults));
    p = w_str(kd, p, "Brk:    ");
    p = w_hex16(kd, p, proc::cursor(kd, slot, proc::BRK));
    p = w_nl(kd, p);
    // Where a process works is its own business.
    if (!private_ok(kd, sched::current(kd), slot)) return p;
    p = w_str(kd, p, "Cwd:    ");
    for (u64 i = 0, n = uio::cwd_len(kd, slot); i < n; ++i) p = w_ch(kd, p, static_cast<u8>(uio::cwd_at(kd, slot, i)));
    return w_nl(kd, p);
}

u64 make_pstat(Kd kd, u64 slot) {
    // Layout: pid, kind name in parentheses, state letter, then ppid, pgid, sid, prio, ticks, runs
    // and faults, each after one space.
    u64 p = w_num(kd, 0, tget(kd, slot, sched::f::pid));
    p = w_str(kd, p, " (");
    p = w_str(kd, p, kind_name(tget(kd, slot, sched::f::kind)));
    p = w_str(kd, p, ") ");
    p = w_ch(kd, p, static_cast<u8>(state_letter(tget(kd, slot, sched::f::state))));
    const u64 fields[7] = {parent_pid(kd, slot),          tget(kd, slot, sched::f::pgid),
                           tget(kd, slot, sched::f::sid),  tget(kd, slot, sched::f::prio),
                           tget(kd, slot, sched::f::ticks), tget(kd, slot, sched::f::runs),
                           tget(kd, slot, sched::f::faults)};
    for (u64 v : fields) {
        p = w_ch(kd, p, ' ');
        p = w_num(kd, p, v);
    }
    return w_nl(kd, p);
}

u64 make_cmdline(Kd kd, u64 slot) {
    // The other space's tables stay whole while they are read.
    WordGuard g(kd + layout::SPACE_LOCK, cpu::here(kd));
    // The page at ARG_PAGE of the process holds a count word, then that many user addresses of
    // NUL-terminated strings inside the same page.
    u64 page = proc::translate(kd, slot, ARG_PAGE);
    if (page == 0) return 0;
    u64 c = kstate::get(page, 0);
    // A count of 0 or above 8 yields an empty file.
    if (c == 0 || c > 8) return 0;
    const char* bytes = reinterpret_cast<const char*>(page);
    u64 p = 0;
    for (u64 i = 0; i < c; ++i) {
        u64 ua = kstate::get(page, 8 + 8 * i);
        // An address outside the page stops the listing, keeping only the strings already written.
        if (ua < ARG_PAGE || ua >= ARG_PAGE + PAGE) break;
        // A string without a NUL ends at the page's end, never beyond.
        for (u64 k = ua - ARG_PAGE; k < PAGE && bytes[k] != 0; ++k) p = w_ch(kd, p, static_cast<u8>(bytes[k]));
        // Every argument ends with a NUL in the output, as the separator.
        p = w_ch(kd, p, 0);
    }
    return p;
}

u64 make_maps(Kd kd, u64 slot) {
    WordGuard g(kd + layout::SPACE_LOCK, cpu::here(kd));
    u64 p = 0;
    u64 start = 0;
    bool open = false, exec = false;
    // The loop runs one step past the last page, at va == MAPS_END, which counts as unmapped so
    // that a run still open there gets written. A run also splits where executability changes.
    // Example: pages A and A+4096 executable and A+8192 writable print "A-A+8192 r-x", then a
    // second line starting at A+8192.
    for (u64 va = MAPS_FIRST; va <= MAPS_END; va += PAGE) {
        bool mapped = va < MAPS_END && proc::translate(kd, slot, va) != 0;
        bool x = mapped && proc::page_exec(kd, slot, va);
        if (open && (!mapped || x != exec)) {
            p = w_hex16(kd, p, start);
            p = w_ch(kd, p, '-');
            p = w_hex16(kd, p, va);
            p = w_str(kd, p, exec ? " r-x\n" : " rw-\n");
            open = false;
        }
        if (mapped && !open) {
            open = true;
            start = va;
            exec = x;
        }
    }
    return p;
}

u64 make_fdfile(Kd kd, u64 slot, u64 fd) {
    // A descriptor closed by now yields an empty file.
    if (!fd_open(kd, slot, fd)) return 0;
    u64 of = file::fd_of(kd, slot, fd);
    u64 obj = file::of_at(kd, of).object;
    u64 p = 0;
    // Plain files, directories and ttys print their object number; other kinds unknown here print
    // "vfs" and the object.
    switch (file::open_kind(kd, of)) {
        case file::K_OFS_FILE: p = w_num(kd, w_str(kd, p, "file "), obj); break;
        case file::K_OFS_DIR: p = w_num(kd, w_str(kd, p, "dir "), obj); break;
        case file::K_PIPE_R:
        case file::K_PIPE_W: p = w_str(kd, p, "pipe"); break;
        case file::K_TTY: p = w_num(kd, w_str(kd, p, "tty "), obj); break;
        case file::K_CON_IN:
        case file::K_CON_OUT: p = w_str(kd, p, "console"); break;
        case file::K_SOCKET: p = w_str(kd, p, "socket"); break;
        case file::K_FB: p = w_str(kd, p, "fb"); break;
        default: p = w_num(kd, w_str(kd, p, "vfs "), obj); break;
    }
    return w_nl(kd, p);
}

u64 lookup_process(Kd kd, u64 s, const char* path, u64 pos) {
    char seg[SEGMENT + 1];
    bool long_seg = false;
    // Nothing after the pid gives the process directory. Example: "/<pid>/fd/3" gives A_FD with fd
    // 3, and any unknown name or deeper path gives 0.
    if (!more(path, pos)) return node(A_PROC, s, 0);
    pos = segment(path, pos, seg, long_seg);
    u64 sub = long_seg ? 0 : pidfile_of(seg);
    if (sub == 0) return 0;
    if (!more(path, pos)) return sub == P_FD ? node(A_FDDIR, s, 0) : node(A_PFILE, s, sub);
    if (sub != P_FD) return 0;
    pos = segment(path, pos, seg, long_seg);
    if (more(path, pos) || long_seg) return 0;
    u64 fd = to_num(seg);
    // The fd must be open at lookup time; build checks it again on every read.
    if (fd >= file::FDS || !fd_open(kd, s, fd)) return 0;
    return node(A_FD, s, fd);
}

}  // namespace

vfs::Ops& ops(vfs::Ops& rec) {
    // Ops are filled positionally into the caller's record, which is also returned.
    rec = vfs::Ops{p_lookup, p_readdir, p_attr, p_read, p_write, p_create, p_unlink, p_rename, p_trunc, 0xf, "proc"};
    return rec;
}

u64 node_root(Kd) { return node(A_ROOT, 0, 0); }
// Example: node(A_PFILE, 5, 2) is A_PFILE << 24 | 0x502. Slot and sub keep only their low 8 bits,
// and n_art, n_slot and n_sub undo the packing.
u64 node(u64 kind, u64 slot, u64 sub) { return kind << 24 | (slot & 0xff) << 8 | (sub & 0xff); }
u64 n_art(u64 id) { return id >> 24; }
u64 n_slot(u64 id) { return (id >> 8) & 0xff; }
u64 n_sub(u64 id) { return id & 0xff; }

const char* buf(Kd kd) { return text(kd); }

u64 lock(Kd kd) {
    // Returns the saved interrupt state, which the matching unlock must get back after it gives
    // the lock up.
    u64 saved = arch::irq_save();
    atomic::lock_take(atomic::LOCK_PROCFS, cpu::here(kd));
    return saved;
}

void unlock(Kd, u64 saved) {
    atomic::lock_give(atomic::LOCK_PROCFS);
    arch::irq_restore(saved);
}

// ---- Writers ----------------------------------------------------------------

u64 w_ch(Kd kd, u64 pos, u64 c) {
    // Writes at or past LIMIT are dropped without error and pos stays put, so every text ends cut
    // at LIMIT bytes.
    if (pos >= LIMIT) return pos;
    text(kd)[pos] = static_cast<char>(c & 0xff);
    return pos + 1;
}

u64 w_str(Kd kd, u64 pos, const char* s) {
    for (; *s != 0 && pos < LIMIT; ++s) pos = w_ch(kd, pos, static_cast<u8>(*s));
    return pos;
}

u64 w_num(Kd kd, u64 pos, u64 v) {
    char digits[24];
    // The digit count is not needed, because the string carries its own NUL.
    u64 n = num_name(v, digits);
    (void)n;
    return w_str(kd, pos, digits);
}

u64 w_hex16(Kd kd, u64 pos, u64 v) {
    // Always 16 digits, most significant nibble first; zeros are kept.
    for (u64 i = 0; i < 16; ++i) pos = w_ch(kd, pos, static_cast<u8>("0123456789abcdef"[(v >> (60 - 4 * i)) & 15]));
    return pos;
}

u64 w_hexb(Kd kd, u64 pos, u64 b) {
    pos = w_ch(kd, pos, static_cast<u8>("0123456789abcdef"[(b >> 4) & 15]));
    return w_ch(kd, pos, static_cast<u8>("0123456789abcdef"[b & 15]));
}

u64 w_nl(Kd kd, u64 pos) { return w_ch(kd, pos, '\n'); }

// ---- Names ------------------------------------------------------------------

bool streq(const char* a, const char* b) {
    u64 i = 0;
    // Stops at the first difference or at a's end; equal only when both end at the same index.
    for (; a[i] != 0 && a[i] == b[i]; ++i) {}
    return a[i] == b[i];
}

u64 global_of(const char* name) {
    for (u64 i = 0; i < GLOBALS; ++i)
        if (streq(GLOBAL[i], name)) return i + 1;
    return 0;
}

const char* global_name(u64 sub) { return sub >= 1 && sub <= GLOBALS ? GLOBAL[sub - 1] : ""; }

u64 pidfile_of(const char* name) {
    for (u64 i = 0; i < 5; ++i)
        if (streq(PIDFILE[i], name)) return i + 1;
    return 0;
}

const char* pidfile_name(u64 sub) { return sub >= 1 && sub <= 5 ? PIDFILE[sub - 1] : ""; }

// Digits only; a value that does not fit into 32 bits is no number either.
u64 to_num(const char* s) {
    // The empty string and any non-digit give NO_NUMBER, so "12a" fails. The check after each
    // digit keeps v from growing past NO_NUMBER.
    if (*s == 0) return NO_NUMBER;
    u64 v = 0;
    for (; *s != 0; ++s) {
        if (*s < '0' || *s > '9') return NO_NUMBER;
        v = v * 10 + static_cast<u64>(*s - '0');
        if (v >= NO_NUMBER) return NO_NUMBER;
    }
    return v;
}

u64 num_name(u64 v, char* out) {
    char d[24];
    u64 n = 0;
    // do-while so that 0 still yields "0". Digits are gathered lowest first, then reversed into
    // out.
    do {
        d[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (u64 i = 0; i < n; ++i) out[i] = d[n - 1 - i];
    out[n] = 0;
    return n;
}

bool alive(Kd kd, u64 slot) {
    // A slot counts only below the high-water mark and with a non-zero state.
    return slot < sched::SLOTS && slot < sched::slot_high_water(kd) && tget(kd, slot, sched::f::state) != 0;
}

// The reader is the task running the call: a container member finds and
// lists only the processes of its own container.
bool seen(Kd kd, u64 slot) { return ctr::visible(kd, sched::current(kd), slot); }

u64 slot_of_pid(Kd kd, u64 pid) {
    // Linear scan over used slots below the high-water mark; sched::NONE when no pid matches.
    u64 hw = sched::slot_high_water(kd);
    for (u64 s = 0; s < hw && s < sched::SLOTS; ++s)
        if (tget(kd, s, sched::f::state) != sched::FREE && tget(kd, s, sched::f::pid) == pid) return s;
    return sched::NONE;
}

const char* kind_name(u64 kind) {
    switch (kind) {
        case sched::KIND_BOOT: return "boot";
        case sched::KIND_IDLE: return "idle";
        case sched::KIND_WORKER: return "worker";
        case sched::KIND_GRINDER: return "grind";
        case sched::KIND_NET: return "netd";
        default: return "user";
    }
}

char state_letter(u64 state) {
    switch (state) {
        case sched::READY:
        case sched::RUNNING: return 'R';
        case sched::SLEEPING:
        case sched::WAITING: return 'S';
        case sched::ZOMBIE: return 'Z';
        case sched::STOPPED: return 'T';
        default: return 'N';
    }
}

const char* source_text(u64 kind, u64 dev) {
    if (kind == vfs::K_PROC) return "proc ";
    if (kind == vfs::K_DEV) return "devfs ";
    // Device numbers map to fixed device names; any other number prints "none".
    switch (dev) {
        case 0: return "/dev/ram0";
        case 1: return "/dev/hda";
        case 3: return "/dev/hdb";
        case 2: return "/dev/nvme0";
        default: return "none";
    }
}

const char* type_text(u64 kind) {
    switch (kind) {
        case vfs::K_OFS: return "ofs";
        case vfs::K_PROC: return "proc ";
        case vfs::K_DEV: return "devfs ";
        case vfs::K_FAT: return "vfat";
        default: return "none";
    }
}

// ---- Operations -----------------------------------------------------------

u64 build(Kd kd, u64 id) {
    // Returns the text length in the shared buffer, 0 for an unknown id. Process files need a live
    // slot the caller can see.
    u64 kind = n_art(id), slot = n_slot(id), sub = n_sub(id);
    if (kind == A_GLOBAL && slot == 0) {
        switch (sub) {
            case G_MEMINFO: return make_meminfo(kd);
            case G_CPUINFO: return make_cpuinfo(kd);
            case G_UPTIME: return make_uptime(kd);
            case G_MOUNTS: return make_mounts(kd);
            case G_STAT: return make_stat(kd);
            case G_VERSION: return make_version(kd);
            case G_KLOG: return make_klog(kd);
            case G_HWID: return make_hwid(kd);
            case G_HELD: return make_held(kd);
            default: return 0;
        }
    }
    if ((kind != A_PFILE && kind != A_FD) || !alive(kd, slot) || !seen(kd, slot)) return 0;
    // An fd entry is rebuilt from its sub, which is the descriptor number.
    if (kind == A_FD) return sub < file::FDS ? make_fdfile(kd, slot, sub) : 0;
    switch (sub) {
        case P_STATUS: return make_status(kd, slot);
        case P_STAT: return make_pstat(kd, slot);
        case P_CMDLINE: return make_cmdline(kd, slot);
        case P_MAPS: return make_maps(kd, slot);
        default: return 0;
    }
}

u64 p_lookup(Kd kd, u64, const char* path) {
    vfs::tick(kd);
    char seg[SEGMENT + 1];
    bool long_seg = false;
    u64 pos = segment(path, 0, seg, long_seg);
    // An empty first segment, as in "" or "/", is the root.
    if (seg[0] == 0) return node_root(kd);
    if (long_seg) return 0;
    u64 g = global_of(seg);
    // Global names are matched before pids, and nothing may follow them.
    if (g != 0) return more(path, pos) ? 0 : node(A_GLOBAL, 0, g);
    u64 s = sched::NONE;
    if (streq(seg, "self")) {
        s = sched::current(kd);
    } else {
        u64 pid = to_num(seg);
        if (pid == NO_NUMBER) return 0;
        s = slot_of_pid(kd, pid);
    }
    // A pid the caller's container cannot see fails just like a missing one.
    if (s >= sched::SLOTS || !seen(kd, s)) return 0;
    return lookup_process(kd, s, path, pos);
}

u64 p_readdir(Kd kd, u64, u64 dir, u64 n, char* name) {
    vfs::tick(kd);
    u64 kind = n_art(dir), slot = n_slot(dir);
    if (kind != A_ROOT && kind != A_PROC && kind != A_FDDIR) return 0;
    if (kind != A_ROOT && !seen(kd, slot)) return 0;
    // Entries 0 and 1 are "." and "..", both returning the directory itself. Listing ends at the
    // first index that returns 0.
    if (n < 2) {
        put_name(n == 0 ? "." : "..", name);
        return dir;
    }
    if (kind == A_ROOT) {
        if (n < 2 + GLOBALS) {
            put_name(GLOBAL[n - 2], name);
            return node(A_GLOBAL, 0, n - 1);
        }
        // Example: n = 2 + GLOBALS + 1 returns the second visible process in slot order, named by
        // its pid.
        u64 want = n - 2 - GLOBALS, hw = sched::slot_high_water(kd);
        for (u64 s = 0; s < hw && s < sched::SLOTS; ++s) {
            if (tget(kd, s, sched::f::state) == sched::FREE || !seen(kd, s)) continue;
            if (want == 0) {
                num_name(tget(kd, s, sched::f::pid), name);
                return node(A_PROC, s, 0);
            }
            --want;
        }
        return 0;
    }
    if (kind == A_PROC) {
        // Entries 2 to 6 are the five PIDFILE names, and sub P_FD becomes the fd directory node.
        if (n > 6) return 0;
        put_name(PIDFILE[n - 2], name);
        return n - 1 == P_FD ? node(A_FDDIR, slot, 0) : node(A_PFILE, slot, n - 1);
    }
    // Open fds are listed in number order, and only for a caller passing private_ok.
    if (!private_ok(kd, sched::current(kd), slot)) return 0;
    u64 want = n - 2;
    for (u64 fd = 0; fd < file::FDS; ++fd) {
        if (!fd_open(kd, slot, fd)) continue;
        if (want == 0) {
            num_name(fd, name);
            return node(A_FD, slot, fd);
        }
        --want;
    }
    return 0;
}

u64 p_attr(Kd kd, u64, u64 id, u64 which) {
    vfs::tick(kd);
    u64 kind = n_art(id);
    bool dir = kind == A_ROOT || kind == A_PROC || kind == A_FDDIR;
    bool file_node = kind == A_GLOBAL || kind == A_PFILE || kind == A_FD;
    switch (which) {
        case vfs::attr::type: return dir ? vfs::N_DIR : file_node ? vfs::N_FILE : vfs::N_NONE;
        case vfs::attr::size: {
            // Size means building the text, so it equals what a read at offset 0 would return at
            // that moment; a later read may differ.
            if (!file_node || !may_see(kd, id)) return 0;
            u64 saved = lock(kd);
            u64 len = build(kd, id);
            unlock(kd, saved);
            return len;
        }
        // Private files belong to the process's user and open for it alone
        // (and root); the host's files for root.
        case vfs::attr::mode: {
            u64 sub = n_sub(id);
            // The fd directory is 0500 so only its owner can search it; private and host-only
            // files are 0400.
            if (kind == A_FDDIR) return 0500;
            if (is_private(kind, sub) || host_only(kind, sub)) return 0400;
            return dir ? 0555 : 0444;
        }
        case vfs::attr::uid:
            return kind == A_PROC || kind == A_PFILE || kind == A_FDDIR || kind == A_FD ? owner_uid(kd, n_slot(id)) : 0;
        case vfs::attr::gid:
            return kind == A_PROC || kind == A_PFILE || kind == A_FDDIR || kind == A_FD ? owner_gid(kd, n_slot(id)) : 0;
        case vfs::attr::links: return 1;
        case vfs::attr::blksize: return PAGE;
        default: return 0;
    }
}

u64 p_read(Kd kd, u64, u64 id, u64 off, u64 kbuf, u64 n) {
    vfs::tick(kd);
    // Asked again at every read: a descriptor may have been passed on.
    if (!may_see(kd, id)) return errno_::neg(errno_::eacces);
    u64 saved = lock(kd);
    u64 len = build(kd, id);
    u64 got = 0;
    // Copies min(len - off, n) bytes. An offset at or past the end returns 0, and a short buffer
    // gets the first n bytes from off.
    if (off < len) {
        got = len - off < n ? len - off : n;
        u8* out = reinterpret_cast<u8*>(kbuf);
        const char* t = text(kd);
        for (u64 i = 0; i < got; ++i) out[i] = static_cast<u8>(t[off + i]);
    }
    unlock(kd, saved);
    return got;
}

// Writes accept nothing and report 0.
u64 p_write(Kd kd, u64, u64, u64, u64, u64) {
    vfs::tick(kd);
    return 0;
}
u64 p_create(Kd kd, u64, const char*, u64) {
    vfs::tick(kd);
    return 0;
}
// unlink, rename and truncate return the fixed values below and change nothing.
u64 p_unlink(Kd kd, u64, const char*) {
    vfs::tick(kd);
    return 1;
}
u64 p_rename(Kd kd, u64, const char*, const char*) {
    vfs::tick(kd);
    return 1;
}
u64 p_trunc(Kd kd, u64, u64) {
    vfs::tick(kd);
    return 30;
}

}  // namespace procfs
