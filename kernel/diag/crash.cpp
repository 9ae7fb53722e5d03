#include "kernel/diag/crash.hpp"

#include "kernel/arch/cpu.hpp"
#include "kernel/arch/machine.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/klog.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/ksymtab.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/lib/version.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/gfx/gfx.hpp"
#include "kernel/serial.hpp"
#include "kernel/time/time.hpp"

namespace crash {

namespace {

constexpr u64 FNV_BASIS = 0xcbf29ce484222325ull, FNV_PRIME = 0x100000001b3ull;
constexpr u64 LOG_ROOM = 256;
constexpr u64 DIR_MODE = 0700, FILE_MODE = 0600;
constexpr const char* MARKER = "/var/crash/NEU";

u64 g_window = 0;

// Only one CPU builds into the buffer at a time; a fault inside a report on
// the same CPU goes on with the buffer it already holds.
struct Owner {
    Kd kd;
    bool took;
    explicit Owner(Kd k) : kd(k), took(false) {
        u64 me = cpu::here(kd) + 1, at = reinterpret_cast<u64>(&state(kd).owner);
        if (machine::atomic_load(at) == me) return;
        while (!machine::atomic_cas(at, 0, me)) machine::pause();
        took = true;
    }
    ~Owner() {
        if (took) machine::atomic_store(reinterpret_cast<u64>(&state(kd).owner), 0);
    }
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;
};

void p_text(Kd kd, const char* s, u64 n) {
    for (u64 i = 0; i < n; ++i) p_ch(kd, static_cast<u8>(s[i]));
}

void p_line(Kd kd, const char* s) {
    p_str(kd, s);
    p_nl(kd);
}

// A directory that exists afterwards, or 0. Reports are owned by root:
// a symbolic link planted on the way must not send them (or the rights set
// on them) elsewhere, so nothing here follows one.
u64 dir(Kd kd, const char* path) {
    u64 ino = fs::path_nofollow(kd, path);
    if (ino == 0) return fs::create_path(kd, path, fs::T_DIR);
    return fs::inode_type(kd, ino) == fs::T_DIR ? ino : 0;
}

u64 ram(u64 off) { return kstate::get(window() + off, 0); }

// Appends text to a bounded path; the cut stays NUL-terminated.
struct Path {
    char* at;
    u64 cap, n = 0;
    bool cut = false;
    Path(char* p, u64 c) : at(p), cap(c) { at[0] = 0; }
    void put(char c) {
        if (n + 1 < cap)
            at[n++] = c;
        else
            cut = true;
        at[n] = 0;
    }
    void str(const char* t) {
        for (; *t != 0; ++t) put(*t);
    }
    void dec(u64 v) {
        char d[20];
        u64 m = 0;
        do {
            d[m++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (m != 0) put(d[--m]);
    }
};

// "<dir>/<s>.txt", or "<dir>/<s>-<k>.txt" for a k-th further report of the
// same second, in the last-path field; false when it had to be cut.
bool compose(State& s, const char* dir, u64 secs, u64 k) {
    Path p(s.last, PATH_BYTES);
    p.str(dir);
    p.put('/');
    p.dec(secs);
    if (k != 0) {
        p.put('-');
        p.dec(k);
    }
    p.str(".txt");
    return !p.cut;
}

// The directory of share key `key`'s reports.
void owner_dir(char* out, u64 cap, u64 key) {
    Path p(out, cap);
    p.str("/var/crash");
    if (key == sched::NO_SHARE) return;
    p.str(key >> 32 != 0 ? "/c" : "/u");
    p.dec(key & 0xFFFFFFFF);
}

// A report's name, "<s>.txt" or "<s>-<k>.txt" within cap bytes: its second
// and k; false for every other name.
bool parse(const char* name, u64 cap, u64& secs, u64& k) {
    constexpr u64 DIGITS = 18;  // no overflow whatever the name says
    u64 i = 0;
    auto number = [&](u64& v) {
        u64 from = i;
        v = 0;
        while (i < cap && i - from < DIGITS && name[i] >= '0' && name[i] <= '9') v = v * 10 + u64(name[i++] - '0');
        return i > from && (i >= cap || name[i] < '0' || name[i] > '9');
    };
    if (!number(secs)) return false;
    k = 0;
    if (i < cap && name[i] == '-') {
        ++i;
        if (!number(k)) return false;
    }
    for (const char* t = ".txt"; *t != 0; ++t, ++i)
        if (i >= cap || name[i] != *t) return false;
    return i == cap || name[i] == 0;
}

// The reports in a user's directory, the one with inode `keep` aside: how
// many, the oldest (its path in s.gone), and the k after the highest one of
// second `now` (0 when none is of that second).
struct Census {
    u64 count = 0, next_k = 0, old_s = ~0ull, old_k = ~0ull;
};
Census census(Kd kd, u64 dir, const char* dirpath, u64 now, u64 keep) {
    State& s = state(kd);
    Census c;
    u64 nl = fs::name_len(kd), slots = fs::slot_count(kd, dir), e = reinterpret_cast<u64>(s.entry);
    if (nl > ENTRY_BYTES - 8) nl = ENTRY_BYTES - 8;
    if (fs::dirent_size(kd) > ENTRY_BYTES) return c;
    for (u64 i = 0; i < slots; ++i) {
        u64 ino = fs::entry_slot(kd, dir, i, e), secs = 0, k = 0;
        const char* name = reinterpret_cast<const char*>(s.entry + 8);
        if (ino == 0 || ino == keep || !parse(name, nl, secs, k)) continue;
        ++c.count;
        if (secs == now && k >= c.next_k) c.next_k = k + 1;
        if (secs > c.old_s || (secs == c.old_s && k >= c.old_k)) continue;
        c.old_s = secs;
        c.old_k = k;
        Path p(s.gone, GONE_BYTES);
        p.str(dirpath);
        p.put('/');
        for (u64 j = 0; j < nl && name[j] != 0; ++j) p.put(name[j]);
    }
    return c;
}

// A new report file named from k on, skipping every name that is taken: a
// report never replaces another file. 0 when none can be made.
u64 create_from(Kd kd, const char* dir, u64 secs, u64 k) {
    State& s = state(kd);
    for (;; ++k) {
        if (!compose(s, dir, secs, k)) return 0;
        if (u64 ino = fs::create_path(kd, s.last, fs::T_FILE); ino != 0) return ino;
        if (fs::path_nofollow(kd, s.last) == 0) return 0;
    }
}

}  // namespace

static_assert(sizeof(State) <= layout::CRASH_STATE_END - layout::CRASH_STATE);
static_assert(KERNEL == fs::AsOwner::KERNEL);

State& state(Kd kd) { return *reinterpret_cast<State*>(kd + layout::CRASH_STATE); }

// ---- Appending -----------------------------------------------------------------

void p_ch(Kd kd, u64 b) {
    State& s = state(kd);
    if (s.length < MAX_LEN) s.buf[s.length++] = static_cast<u8>(b & 0xFF);
}

void p_str(Kd kd, const char* str) {
    if (str == nullptr) return;
    for (u64 i = 0; i < STR_MAX && str[i] != 0; ++i) p_ch(kd, static_cast<u8>(str[i]));
}

void p_dec(Kd kd, u64 v) {
    char d[20];
    u64 m = 0;
    do {
        d[m++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (m != 0) p_ch(kd, static_cast<u8>(d[--m]));
}

void p_hex(Kd kd, u64 v, u64 digits) {
    p_str(kd, "0x");
    for (u64 i = digits; i != 0; --i) p_ch(kd, static_cast<u8>("0123456789abcdef"[(v >> (4 * (i - 1))) & 15]));
}

void p_nl(Kd kd) { p_ch(kd, '\n'); }

void p_addr(Kd kd, u64 addr) {
    u64 i = ksymtab::resolve(addr);
    if (i >= ksymtab::n_sym()) {
        p_hex(kd, addr, 16);
        return;
    }
    p_str(kd, reinterpret_cast<const char*>(ksymtab::sym_name(i)));
    p_ch(kd, '+');
    p_hex(kd, wrap_sub(addr, ksymtab::sym_addr(i)) & 0xFFFF, 4);
    u64 line = ksymtab::line_of(addr);
    u64 file = line != 0 ? ksymtab::file_name(ksymtab::line_file(line)) : 0;
    if (file == 0) return;
    p_str(kd, " (");
    p_str(kd, reinterpret_cast<const char*>(file));
    p_ch(kd, ':');
    p_dec(kd, ksymtab::line_nr(line));
    p_ch(kd, ')');
}

// ---- Sections ----------------------------------------------------------------------

void header(Kd kd, u64 kind, u64 cpu, u64 pid, const char* name) {
    state(kd).length = 0;
    p_line(kd, kind == 0 ? "=== VESK ABSTURZBERICHT (KERN) ===" : "=== VESK ABSTURZBERICHT (PROGRAMM) ===");
    p_str(kd, "fassung: ");
    p_text(kd, version::text(), version::len());
    p_nl(kd);
    p_str(kd, "zeit:  ");
    p_dec(kd, time_::now_sec(kd));
    p_nl(kd);
    p_str(kd, "kern:  ");
    p_dec(kd, cpu);
    p_nl(kd);
    p_str(kd, "pid:   ");
    p_dec(kd, pid);
    p_nl(kd);
    if (kind != 0) {
        p_str(kd, "prog:  ");
        p_str(kd, name);
        p_nl(kd);
    }
}

void register_(Kd kd, u64 regs, u64 rip, u64 cs, u64 rflags, u64 rsp, u64 ss, u64 err, u64 cr2, u64 vector) {
    p_line(kd, "-- register");
    p_str(kd, "vektor ");
    p_dec(kd, vector);
    p_str(kd, "  err ");
    p_hex(kd, err, 8);
    p_str(kd, "  cr2 ");
    p_hex(kd, cr2, 16);
    p_nl(kd);
    p_str(kd, "rip ");
    p_hex(kd, rip, 16);
    p_str(kd, "  cs ");
    p_hex(kd, cs, 4);
    p_str(kd, "  rflags ");
    p_hex(kd, rflags, 8);
    p_str(kd, "  rsp ");
    p_hex(kd, rsp, 16);
    p_str(kd, "  ss ");
    p_hex(kd, ss, 4);
    p_nl(kd);
    for (u64 i = 0; i < 16; ++i) {
        if (i % 4 != 0) p_ch(kd, ' ');
        p_str(kd, gfx::register_name(i));
        p_ch(kd, '=');
        p_hex(kd, regs != 0 ? kstate::get(regs, 8 * i) : 0, 16);
        if (i % 4 == 3) p_nl(kd);
    }
}

void spur(Kd kd, u64 trace, u64 count) {
    p_line(kd, "-- rueckspur");
    if (count == 0) p_line(kd, "  (keine)");
    for (u64 i = 0; i < count; ++i) {
        p_str(kd, "  #");
        p_dec(kd, i);
        p_ch(kd, ' ');
        p_addr(kd, kstate::get(trace, 8 * i));
        p_nl(kd);
    }
}

void protokoll(Kd kd, u64 n) {
    p_line(kd, "-- protokoll");
    u64 last = klog::seq(kd);
    if (last == 0) return;
    u64 first = last > n ? last - n + 1 : 1;
    if (klog::first_seq(kd) > first) first = klog::first_seq(kd);
    State& s = state(kd);
    for (u64 q = first; q <= last; ++q) {
        if (s.length + LOG_ROOM > MAX_LEN) {
            p_line(kd, "  ... (abgeschnitten)");
            return;
        }
        s.length += klog::line_at(kd, q, s.buf + s.length, MAX_LEN - s.length);
    }
}

// ---- Reports ---------------------------------------------------------------------------

u64 kern_bericht(Kd kd, u64 regs, u64 rip, u64 cs, u64 rflags, u64 rsp, u64 ss, u64 err, u64 cr2, u64 vector,
                 u64 trace, u64 trace_count) {
    Owner own(kd);
    header(kd, 0, cpu::here(kd), 0, nullptr);
    register_(kd, regs, rip, cs, rflags, rsp, ss, err, cr2, vector);
    spur(kd, trace, trace_count);
    protokoll(kd, LOG_LINES);
    ram_sichern(kd);
    if (!fs::free(kd)) {
        serial::puts("absturz: Dateisystem gesperrt, kein Bericht");
        serial::nl();
        ++state(kd).failures;
        return 0;
    }
    if (ablegen(kd, KERNEL) == 0) return 0;
    ram_loeschen();
    return 1;
}

u64 prog_bericht(Kd kd, u64 regs, u64 rip, u64 cs, u64 rflags, u64 rsp, u64 ss, u64 err, u64 cr2, u64 vector,
                 u64 slot, u64 pid, const char* name, u64 trace, u64 trace_count) {
    Owner own(kd);
    header(kd, 1, cpu::here(kd), pid, name);
    register_(kd, regs, rip, cs, rflags, rsp, ss, err, cr2, vector);
    spur(kd, trace, trace_count);
    protokoll(kd, LOG_LINES);
    klog::sayn(kd, klog::ERROR, "absturz", "Programm gestorben, pid ", pid);
    return ablegen(kd, slot);
}

// ---- Files -------------------------------------------------------------------------------

u64 filename(Kd kd) {
    State& s = state(kd);
    u64 secs = time_::now_sec(kd), k = 0;
    while (compose(s, "/var/crash", secs, k) && fs::ready(kd) && fs::path_nofollow(kd, s.last) != 0) ++k;
    return reinterpret_cast<u64>(s.last);
}

void melden(Kd kd, bool ok, u64 n) {
    if (!ok) {
        serial::puts("absturz: bericht NICHT abgelegt");
        serial::nl();
        return;
    }
    serial::puts("absturz: bericht  ");
    serial::puts(state(kd).last);
    serial::puts("  geschrieben ");
    serial::dec(n);
    serial::puts("  oktett");
    serial::nl();
}

u64 ablegen(Kd kd, u64 slot) {
    State& s = state(kd);
    ++s.attempts;
    auto failed = [&](bool say) {
        ++s.failures;
        if (say) melden(kd, false, 0);
        return u64{0};
    };
    if (!fs::ready(kd)) return failed(true);
    // A report on a user's process is that user's write: it stops where the
    // blocks and inodes kept for root begin, as the user's own files do.
    // The kernel's own reports and those on root's processes may take them.
    fs::AsOwner as_owner(kd, slot);
    if (dir(kd, "/var") == 0) return failed(false);
    u64 d = dir(kd, "/var/crash");
    if (d == 0) return failed(false);
    // Reports may hold secrets of the crashed program: root only.
    fs::set_meta(kd, d, DIR_MODE, 0, 0);
    // A user's reports go to its own directory, which keeps the newest few:
    // a storm of them neither replaces nor crowds out anybody else's.
    u64 key = slot < sched::SLOTS ? sched::share_key(kd, slot) : sched::NO_SHARE;
    char own[PATH_BYTES];
    owner_dir(own, sizeof own, key);
    bool made = key != sched::NO_SHARE && fs::path_nofollow(kd, own) == 0;
    u64 od = key == sched::NO_SHARE ? d : dir(kd, own);
    if (od == 0) return failed(false);
    if (od != d) fs::set_meta(kd, od, DIR_MODE, 0, 0);
    // A report that could not be stored leaves nothing behind.
    auto dropped = [&] {
        if (made) fs::unlink_path(kd, own);
        return failed(true);
    };
    u64 secs = time_::now_sec(kd);
    u64 ino = create_from(kd, own, secs, od != d ? census(kd, od, own, secs, 0).next_k : 0);
    if (ino == 0) return dropped();
    fs::set_meta(kd, ino, FILE_MODE, 0, 0);
    // A report the volume had no room for is not kept cut short.
    if (fs::write_at(kd, ino, 0, reinterpret_cast<u64>(s.buf), s.length) != s.length) {
        fs::unlink_path(kd, s.last);
        return dropped();
    }
    if (od != d)
        for (Census c = census(kd, od, own, secs, ino); c.count >= USER_REPORTS; c = census(kd, od, own, secs, ino))
            if (!fs::unlink_path(kd, s.gone)) break;
    if (fs::path_nofollow(kd, MARKER) == 0) {
        u64 m = fs::create_path(kd, MARKER, fs::T_FILE);
        if (m != 0) fs::set_meta(kd, m, FILE_MODE, 0, 0);
    }
    s.marker = 1;
    ++s.written;
    melden(kd, true, s.length);
    return 1;
}

void init(Kd kd) { state(kd).marker = fs::ready(kd) && fs::path(kd, MARKER) != 0 ? 1 : 0; }

u64 open(Kd kd) {
    if (fs::ready(kd)) init(kd);
    return state(kd).marker;
}

u64 brand_delete(Kd kd) {
    state(kd).marker = 0;
    if (!fs::ready(kd) || fs::path(kd, MARKER) == 0) return 0;
    return fs::unlink_path(kd, MARKER) ? 1 : 0;
}

u64 last_file(Kd kd) { return state(kd).last[0] != 0 ? reinterpret_cast<u64>(state(kd).last) : 0; }
u64 geschrieben(Kd kd) { return state(kd).written; }
u64 versucht(Kd kd) { return state(kd).attempts; }
u64 gescheitert(Kd kd) { return state(kd).failures; }

// ---- Forced crash ---------------------------------------------------------------------------

void knall(Kd kd, u64 kind) {
    klog::sayn(kd, klog::ERROR, "absturz", "erzwungener Absturz auf Bestellung, art ", kind);
    if (kind == KIND_FS_LOCKED) {
        fs::enter(kd);
        kind = 0;
    }
    knall_a(kind);
    machine::barrier();
}

// Each level calls on and then does one more thing, so no call becomes a
// jump and the back trace shows every frame.
[[gnu::noinline]] void knall_a(u64 kind) {
    knall_b(kind);
    machine::barrier();
}
[[gnu::noinline]] void knall_b(u64 kind) {
    knall_c(kind);
    machine::barrier();
}
// The fault happens in this frame itself, not in a helper it calls, so the
// report's address and the top of its trace name knall_c.
[[gnu::noinline]] void knall_c(u64 kind) {
    if (kind == KIND_UD) __builtin_trap();
    static_cast<void>(*reinterpret_cast<volatile u64*>(UNMAPPED));
    machine::barrier();
}

// ---- RAM copy --------------------------------------------------------------------------------

void use_window(u64 addr) { g_window = addr; }
u64 window() { return g_window != 0 ? g_window : RAM_BASE; }

u64 ram_sum(u64 addr, u64 len) {
    u64 h = FNV_BASIS;
    for (u64 i = 0; i < len; ++i) h = wrap_mul(h ^ kstate::get8(addr + i), FNV_PRIME);
    return h;
}

void ram_sichern(Kd kd) {
    State& s = state(kd);
    u64 w = window();
    kstate::set(w, 0, 0);
    for (u64 i = 0; i < s.length; ++i) kstate::set8(w + RAM_TEXT + i, s.buf[i]);
    kstate::set(w + 0x08, 0, s.length);
    kstate::set(w + 0x10, 0, ram_sum(w + RAM_TEXT, s.length));
    machine::barrier();
    kstate::set(w, 0, RAM_MAGIC);
}

void ram_loeschen() { kstate::set(window(), 0, 0); }

u64 ram_retten(Kd kd) {
    u64 w = window();
    if (ram(0) != RAM_MAGIC) return 0;
    u64 len = ram(0x08);
    if (len == 0 || len > BUF_BYTES) {
        ram_loeschen();
        return 0;
    }
    if (ram_sum(w + RAM_TEXT, len) != ram(0x10)) {
        serial::puts("absturz: speicherbericht verworfen (pruefsumme)");
        serial::nl();
        ram_loeschen();
        return 0;
    }
    State& s = state(kd);
    for (u64 i = 0; i < len; ++i) s.buf[i] = kstate::get8(w + RAM_TEXT + i);
    s.length = len;
    serial::puts("absturz: bericht aus dem speicher gerettet");
    serial::nl();
    if (ablegen(kd, KERNEL) == 0) return 0;
    ram_loeschen();
    return 1;
}

}  // namespace crash
