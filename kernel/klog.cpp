/*
 * Keeps the kernel log as a fixed ring in KLOG_REGION: a 0x100-byte header and klog::SLOTS
 * entries, 0x10000 bytes in all. emit takes a spin lock with interrupts off, takes the next
 * sequence number and rewrites entry (seq - 1) mod SLOTS. It publishes the sequence last and
 * echoes the line to serial when the level is at least ser_level. Readers (line_at, dump_tail,
 * verify) take no lock: snapshot accepts a copy only when the slot held the same sequence before
 * and after it. Messages below min_level are counted and dropped before the lock.
 */
#include "kernel/klog.hpp"

#include "kernel/arch/arch.hpp"
#include "kernel/arch/cpu.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/time/time.hpp"
#include "kernel/serial.hpp"
#include "kernel/sync/atomic.hpp"

namespace {

struct Header {
    u64 seq;
    u64 min_level;
    u64 ser_level;
    u64 lock;
    u64 ready;
    u64 lost;
    u8 reserved0[16];
    // Only filtered[0] is added to here, while filtered() sums all eight words.
    u64 filtered[8];
    u8 reserved1[128];
};
static_assert(__builtin_offsetof(Header, seq) == 0x00);
static_assert(__builtin_offsetof(Header, min_level) == 0x08);
static_assert(__builtin_offsetof(Header, ser_level) == 0x10);
static_assert(__builtin_offsetof(Header, lock) == 0x18);
static_assert(__builtin_offsetof(Header, ready) == 0x20);
static_assert(__builtin_offsetof(Header, lost) == 0x28);
static_assert(__builtin_offsetof(Header, filtered) == 0x40);
static_assert(sizeof(Header) == 0x100);

struct Slot {
    u64 seq;  // written last; 0 while the slot is being written
    u64 ns;
    u64 pid;
    u8 core;
    u8 level;
    u8 len;
    u8 reserved[5];
    u8 tag[klog::TAG_MAX];
    u8 text[klog::TEXT_MAX];
};
static_assert(__builtin_offsetof(Slot, ns) == 0x08);
static_assert(__builtin_offsetof(Slot, pid) == 0x10);
static_assert(__builtin_offsetof(Slot, core) == 0x18);
static_assert(__builtin_offsetof(Slot, level) == 0x19);
static_assert(__builtin_offsetof(Slot, len) == 0x1A);
static_assert(__builtin_offsetof(Slot, tag) == 0x20);
static_assert(__builtin_offsetof(Slot, text) == 0x28);
static_assert(sizeof(Slot) == klog::SLOT_SIZE);

struct Ring {
    Header h;
    Slot slot[klog::SLOTS];
};
static_assert(sizeof(Ring) == 0x10000);
static_assert(layout::KLOG_REGION + sizeof(Ring) <= layout::KLOG_REGION_END);

// Bit 63 of the saved flags marks a nested hold, and give strips it before restoring interrupts.
constexpr u64 NESTED = 1ull << 63;
constexpr u64 NO_NUMBER = 0xFFFFFFFF;

Ring& base(Kd kd) { return *reinterpret_cast<Ring*>(kd + layout::KLOG_REGION); }
u64 addr(const void* p) { return reinterpret_cast<u64>(p); }
u64 get(const u64& w) { return atomic::load(addr(&w)); }
void put(u64& w, u64 v) { atomic::store(addr(&w), v); }

Slot& slot_of(Kd kd, u64 index) { return base(kd).slot[index % klog::SLOTS]; }

// The log lock. A CPU already inside emit (a nested message) passes
// through and marks its saved flags so its release leaves the word alone.
u64 hold(Kd kd) {
    u64 flags = arch::irq_save();
    u64& lock = base(kd).h.lock;
    // The lock word holds the CPU number plus 1, so 0 means free and CPU 0 still has a nonzero
    // mark.
    u64 me = cpu::here(kd) + 1;
    // Without this pass-through, a CPU that logs while it is already inside emit would spin on its
    // own lock forever.
    if (get(lock) == me) return flags | NESTED;
    while (!machine::atomic_cas(addr(&lock), 0, me)) atomic::pause();
    return flags;
}

void give(Kd kd, u64 flags) {
    // A nested release leaves the word set for the outer emit, which clears it.
    if (!(flags & NESTED)) put(base(kd).h.lock, 0);
    arch::irq_restore(flags & ~NESTED);
}

bool drop_it(Kd kd, u64 level) {
    Header& h = base(kd).h;
    if (level >= get(h.min_level)) return false;
    atomic::fetch_add(addr(&h.filtered[0]), 1);
    return true;
}

void copy_fix(u8* dst, const char* tag) {
    u64 i = 0;
    // A null tag gives an empty one, and the rest is zero-filled. A full tag has no NUL, which is
    // why len_of stops at TAG_MAX.
    for (; tag && i < klog::TAG_MAX && tag[i] != 0; ++i) dst[i] = static_cast<u8>(tag[i]);
    for (; i < klog::TAG_MAX; ++i) dst[i] = 0;
}

u64 len_of(const u8* tag) {
    u64 n = 0;
    while (n < klog::TAG_MAX && tag[n] != 0) ++n;
    return n;
}

struct Text {
    Slot& e;
    u64 len;
};

void put_ch(Text& t, u8 c) {
    if (t.len < klog::TEXT_MAX) t.e.text[t.len++] = c;
}

void put_dec(Text& t, u64 v) {
    u8 digits[20];
    u64 n = 0;
    // The do-while prints "0" for 0; the digits are gathered lowest first and written in reverse.
    do {
        digits[n++] = static_cast<u8>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0) put_ch(t, digits[--n]);
}

void put_hex(Text& t, u64 v) {
    put_ch(t, '0');
    put_ch(t, 'x');
    for (u64 i = serial::hex_digits(v); i > 0; --i)
        put_ch(t, static_cast<u8>(serial::digit(v >> (4 * (i - 1)))));
}

// kind 0 is the text alone, 1 adds a decimal, 2 adds a hex number, and 3 adds two decimals joined
// by a space. Numbers follow the text with no space, and everything past TEXT_MAX is cut.
void fill_text(Slot& e, const char* text, u64 kind, u64 a, u64 b) {
    Text t{e, 0};
    for (u64 i = 0; text && i < klog::TEXT_MAX && text[i] != 0; ++i) put_ch(t, static_cast<u8>(text[i]));
    if (kind == 1) put_dec(t, a);
    if (kind == 2) put_hex(t, a);
    if (kind == 3) {
        put_dec(t, a);
        put_ch(t, ' ');
        put_dec(t, b);
    }
    for (u64 i = t.len; i < klog::TEXT_MAX; ++i) e.text[i] = 0;
    e.len = static_cast<u8>(t.len);
}

// Where a formatted line goes: the serial line, or a caller's buffer
// whose capacity cuts it.
struct Out {
    u8* buf;
    u64 cap;
    u64 n;
};

// Bytes past cap are dropped silently, so n never exceeds cap.
void o_ch(Out* o, u8 c) {
    if (!o) {
        serial::put(c);
        return;
    }
    if (o->n < o->cap) o->buf[o->n++] = c;
}

void o_dec(Out* o, u64 v, u64 width) {
    u8 digits[20];
    u64 n = 0;
    do {
        digits[n++] = static_cast<u8>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (u64 pad = n; pad < width; ++pad) o_ch(o, ' ');
    while (n > 0) o_ch(o, digits[--n]);
}

void o_text(Out* o, const char* s) {
    while (*s) o_ch(o, static_cast<u8>(*s++));
}

void format(const Slot& e, Out* o) {
    o_ch(o, '[');
    // Nanoseconds become microseconds, padded on the left to 10 places: ns 2500000 gives "[
    // 2500] ".
    o_dec(o, e.ns / 1000, 10);
    o_text(o, "] ");
    o_dec(o, e.core, 0);
    o_ch(o, '/');
    o_dec(o, e.pid, 0);
    o_ch(o, ' ');
    o_ch(o, static_cast<u8>(klog::level_char(e.level)));
    o_ch(o, ' ');
    for (u64 i = 0; i < len_of(e.tag); ++i) o_ch(o, e.tag[i]);
    o_text(o, ": ");
    for (u64 i = 0; i < e.len; ++i) o_ch(o, e.text[i]);
    o_ch(o, '\n');
}

void ser_line(Kd kd, const Slot& e) {
    u64 taken = serial::line_at(cpu::here(kd));
    format(e, nullptr);
    serial::line_clear(taken);
}

// A copy of the entry with sequence s, taken without the log lock. The
// writer clears the slot's sequence before it rewrites the slot, so a copy
// that sees s both before and after is whole, never half of a newer entry.
bool snapshot(Kd kd, u64 s, Slot& out) {
    // Entry s lives at index s - 1 (mod SLOTS).
    const Slot& e = slot_of(kd, s - 1);
    if (get(e.seq) != s) return false;
    arch::copy_octets(addr(&out), addr(&e), sizeof(Slot));
    // Keeps the second read of seq after the copy, so a rewrite that starts during the copy is
    // caught.
    atomic::barrier();
    return get(e.seq) == s;
}

bool held(Kd kd, u64 s) { return s != 0 && s <= klog::seq(kd) && s >= klog::first_seq(kd); }

}  // namespace

namespace klog {

void init(Kd kd) {
    Ring& r = base(kd);
    put(r.h.seq, 0);
    put(r.h.lock, 0);
    put(r.h.lost, 0);
    put(r.h.min_level, INFO);
    put(r.h.ser_level, WARN);
    for (u64& f : r.h.filtered) put(f, 0);
    // Every slot's seq goes to 0, so no stale entry passes snapshot, and ready is set only after
    // this.
    for (Slot& e : r.slot) put(e.seq, 0);
    put(r.h.ready, 1);
}

void say(Kd kd, u64 level, const char* tag, const char* text) {
    if (!drop_it(kd, level)) emit(kd, level, tag, text, 0, 0, 0);
}

void sayn(Kd kd, u64 level, const char* tag, const char* text, u64 n) {
    if (!drop_it(kd, level)) emit(kd, level, tag, text, 1, n, 0);
}

void sayh(Kd kd, u64 level, const char* tag, const char* text, u64 n) {
    if (!drop_it(kd, level)) emit(kd, level, tag, text, 2, n, 0);
}

void say2(Kd kd, u64 level, const char* tag, const char* text, u64 a, u64 b) {
    if (!drop_it(kd, level)) emit(kd, level, tag, text, 3, a, b);
}

void emit(Kd kd, u64 level, const char* tag, const char* text, u64 kind, u64 a, u64 b) {
    Header& h = base(kd).h;
    // Checked again, because emit can be called without the say functions; this path counts
    // nothing as filtered.
    if (level < get(h.min_level)) return;
    u64 flags = hold(kd);

    u64 s = get(h.seq) + 1;
    put(h.seq, s);
    // Taken under the lock, so sequence numbers are unique and consecutive. Past SLOTS, each write
    // replaces an older entry, and lost counts it.
    if (s > SLOTS) put(h.lost, get(h.lost) + 1);

    Slot& e = slot_of(kd, s - 1);
    // Cleared first, so a lock-free reader never takes the half-rewritten
    // slot for the entry it held before.
    put(e.seq, 0);
    atomic::barrier();
    e.ns = now_ns(kd);
    e.pid = pid_here(kd);
    e.core = trunc<u8>(cpu::here(kd));
    e.level = trunc<u8>(level);
    copy_fix(e.tag, tag);
    fill_text(e, text, kind, a, b);
    // Publishing s last makes the entry whole for snapshot.
    put(e.seq, s);

    // Echoed while the lock is held, so the echoes of two emits do not mix.
    if (get(h.ser_level) <= level) ser_line(kd, e);
    give(kd, flags);
}

u64 seq(Kd kd) { return get(base(kd).h.seq); }
u64 kept(Kd kd) { return seq(kd); }

u64 first_seq(Kd kd) {
    u64 s = seq(kd);
    // The oldest entry still held: with s = SLOTS + 5 it is 6, and before the ring wraps it is 1.
    return s > SLOTS ? s - (SLOTS - 1) : 1;
}

u64 lost(Kd kd) { return get(base(kd).h.lost); }

u64 filtered(Kd kd) {
    u64 sum = 0;
    for (const u64& f : base(kd).h.filtered) sum = wrap_add(sum, get(f));
    return sum;
}

u64 min_level(Kd kd) { return get(base(kd).h.min_level); }
void set_min(Kd kd, u64 level) { put(base(kd).h.min_level, level); }
u64 ser_level(Kd kd) { return get(base(kd).h.ser_level); }
void set_ser(Kd kd, u64 level) { put(base(kd).h.ser_level, level); }
bool ready(Kd kd) { return get(base(kd).h.ready) != 0; }

void set_levels(Kd kd, u64 kept, u64 echoed) {
    set_min(kd, kept);
    set_ser(kd, echoed);
}
u64 kept_level(Kd kd) { return min_level(kd); }
u64 echo_level(Kd kd) { return ser_level(kd); }

bool mode_parse(Kd kd, const char* word) {
    if (streq(word, "logdebug"))
        set_levels(kd, DEBUG, DEBUG);
    else if (streq(word, "logquiet"))
        set_levels(kd, INFO, ERROR);
    else if (streq(word, "logall"))
        set_levels(kd, DEBUG, WARN);
    else
        return false;
    return true;
}

u64 line_at(Kd kd, u64 s, u8* buf, u64 cap) {
    Slot e;
    // 0 both for a sequence outside the ring and for an entry rewritten during the copy. Otherwise
    // it is the number of bytes written, at most cap, with no NUL.
    if (!held(kd, s) || !snapshot(kd, s, e)) return 0;
    Out o{buf, cap, 0};
    format(e, &o);
    return o.n;
}

void dump_tail(Kd kd, u64 n) {
    u64 s = seq(kd);
    if (s == 0) return;
    // n = 3 with s = 10 prints 8 to 10; n = 0 prints nothing, and start points that are too old
    // are moved up to first_seq.
    u64 from = n < s ? s - n + 1 : 1;
    if (from < first_seq(kd)) from = first_seq(kd);
    for (u64 q = from; q <= s; ++q) {
        Slot e;
        if (snapshot(kd, q, e)) ser_line(kd, e);
    }
}

// These read the slot at index mod SLOTS directly, with no sequence check. e_src and e_text return
// the addresses of the tag and text bytes.
u64 e_seq(Kd kd, u64 index) { return get(slot_of(kd, index).seq); }
u64 e_ns(Kd kd, u64 index) { return slot_of(kd, index).ns; }
u64 e_pid(Kd kd, u64 index) { return slot_of(kd, index).pid; }
u64 e_core(Kd kd, u64 index) { return slot_of(kd, index).core; }
u64 e_level(Kd kd, u64 index) { return slot_of(kd, index).level; }
u64 e_len(Kd kd, u64 index) { return slot_of(kd, index).len; }
u64 e_src(Kd kd, u64 index) { return addr(slot_of(kd, index).tag); }
u64 e_text(Kd kd, u64 index) { return addr(slot_of(kd, index).text); }

char level_char(u64 level) {
    switch (level) {
        case DEBUG:
            return 'D';
        case INFO:
            return 'I';
        case WARN:
            return 'W';
        default:
            return 'E';
    }
}

bool streq(const char* a, const char* b) {
    // A null string compares as empty.
    if (!a) a = "";
    if (!b) b = "";
    for (u64 i = 0;; ++i) {
        if (a[i] != b[i]) return false;
        if (a[i] == 0) return true;
    }
}

bool streq_n(const char* a, const char* b, u64 n) {
    // Compares at most n bytes and stops as equal at a shared NUL; unlike streq, it takes no
    // nulls.
    for (u64 i = 0; i < n; ++i) {
        if (a[i] != b[i]) return false;
        if (a[i] == 0) return true;
    }
    return true;
}

// verify counts a fault when a "race" entry's first number differs from its core, so callers pass
// the CPU number as a. At the default INFO level these DEBUG lines are filtered.
void race_line(Kd kd, u64 a, u64 b) { say2(kd, DEBUG, "race", "", a, b); }

u64 verify(Kd kd) {
    u64 faults = 0;
    u64 s = seq(kd);
    // An entry rewritten while it is being copied counts as a fault too.
    for (u64 q = first_seq(kd); q <= s; ++q) {
        Slot e;
        if (!snapshot(kd, q, e)) {
            ++faults;
            continue;
        }
        if (streq_n(reinterpret_cast<const char*>(e.tag), "race", 4) && first_num(e.text, e.len) != e.core)
            ++faults;
    }
    return faults;
}

// Saturates: any digit run may stand in a ring-3 program's text.
u64 first_num(const u8* text, u64 len) {
    u64 i = 0;
    while (i < len && !(text[i] >= '0' && text[i] <= '9')) ++i;
    if (i == len) return NO_NUMBER;
    u64 v = 0;
    for (; i < len && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Once an overflow has set all ones, every further digit overflows again, so the value
        // stays saturated, distinct from NO_NUMBER.
        if (!mul_ok<u64>(v, 10, &v) || !add_ok<u64>(v, static_cast<u64>(text[i] - '0'), &v)) v = ~0ull;
    }
    return v;
}

u64 bench(Kd kd, u64 n) {
    u64 saved = min_level(kd);
    set_min(kd, INFO);
    u64 t0 = time_::mono_ns(kd);
    // At INFO every DEBUG call is dropped in drop_it, so this times the filtered path and adds n
    // to the filtered count; a backward clock gives 0.
    for (u64 i = 0; i < n; ++i) say(kd, DEBUG, "bench", "eine heiße Schleife");
    set_min(kd, saved);
    u64 t1 = time_::mono_ns(kd);
    return t1 < t0 ? 0 : t1 - t0;
}

// 0 until the TSC rate is measured, so early entries carry no made-up time.
u64 now_ns(Kd kd) { return time_::khz(kd) == 0 ? 0 : time_::mono_ns(kd); }

u64 pid_here(Kd kd) {
    u64 slot = sched::current(kd);
    // 0 when no task slot is current.
    return slot < sched::SLOTS ? sched::pid_of(kd, slot) : 0;
}

}  // namespace klog
