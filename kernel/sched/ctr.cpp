/*
 * Keeps containers numbered 1..MAX, each a fixed-size record in kernel data. A scheduler slot
 * joins a container by carrying its number in the slot's container field, where 0 means none.
 * alloc and free_slot run each record's life and bump global created and destroyed counters. The
 * rest of the code reads and updates a record's name, root path, memory and process limits, CPU
 * share and ticks, and network view. Memory use is charged with compare-and-swap loops so
 * concurrent charges do not lose updates. Path helpers normalize a path in place and prefix it
 * with the container root, and visibility lets a slot reach only its own container unless it has
 * none.
 */
#include "kernel/sched/ctr.hpp"

#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/serial.hpp"
#include "kernel/sync/atomic.hpp"

namespace ctr {

namespace {

// Offsets of the three global counters inside CONTAINER_COUNTERS.
constexpr u64 C_CREATED = 0x00, C_DESTROYED = 0x08, C_ESCAPES = 0x10;

// 0 means no container. For numbers out of range, get reads 0 and put does nothing.
bool bad(u64 c) { return c == 0 || c > MAX; }
u64 at(Kd kd, u64 c, u64 off) { return kd + rec(c) + off; }
u64 get(Kd kd, u64 c, u64 off) { return bad(c) ? 0 : kstate::get(at(kd, c, off), 0); }
void put(Kd kd, u64 c, u64 off, u64 v) {
    if (!bad(c)) kstate::set(at(kd, c, off), 0, v);
}
u64 b(u64 a) { return kstate::get8(a); }
void pb(u64 a, u64 v) { kstate::set8(a, v); }

void say(const char* key, u64 v) {
    serial::puts(key);
    serial::dec(v);
}

}  // namespace

u64 rec(u64 c) { return layout::CTR_RECORDS + c * layout::CTR_RECORD_SIZE; }

u64 ctr_of(Kd kd, u64 slot) {
    if (slot >= sched::SLOTS) return 0;
    u64 c = sched::tget(kd, slot, sched::f::container);
    // A stored number beyond MAX reads as no container.
    return c <= MAX ? c : 0;
}

void set_ctr(Kd kd, u64 slot, u64 c) {
    if (slot < sched::SLOTS && c <= MAX) sched::tset(kd, slot, sched::f::container, c);
}

void inherit(Kd kd, u64 parent, u64 child) { set_ctr(kd, child, ctr_of(kd, parent)); }

u64 state_of(Kd kd, u64 c) { return get(kd, c, r::state); }
void set_state(Kd kd, u64 c, u64 s) { put(kd, c, r::state, s); }
bool exists(Kd kd, u64 c) { return state_of(kd, c) != FREE; }
bool alive(Kd kd, u64 c) {
    u64 s = state_of(kd, c);
    return s == CREATED || s == ENTERED;
}

// Lowest number that has no record and is carried by no non-FREE slot, zombies included. Returns 0
// when every number is taken.
u64 first_free(Kd kd) {
    for (u64 c = 1; c <= MAX; ++c) {
        if (exists(kd, c)) continue;
        // A zombie still carrying c would join whatever reuses the number.
        bool carried = false;
        for (u64 s = 0; s < sched::SLOTS && !carried; ++s)
            carried = sched::tget(kd, s, sched::f::state) != sched::FREE && ctr_of(kd, s) == c;
        if (!carried) return c;
    }
    return 0;
}

u64 count(Kd kd) {
    u64 n = 0;
    for (u64 c = 1; c <= MAX; ++c) n += exists(kd, c) ? 1 : 0;
    return n;
}

u64 alloc(Kd kd) {
    u64 c = first_free(kd);
    if (c == 0) return 0;
    // Every word of the previous record is cleared before the state is set, so no old limits or
    // counts carry over.
    for (u64 off = 0; off < layout::CTR_RECORD_SIZE; off += 8) put(kd, c, off, 0);
    set_state(kd, c, CREATED);
    kstate::add(kd, layout::CONTAINER_COUNTERS + C_CREATED, 1);
    return c;
}

void free_slot(Kd kd, u64 c) {
    if (bad(c)) return;
    // Clears the record but does not touch slots that still carry c; first_free then keeps the
    // number unused until they are gone.
    for (u64 off = 0; off < layout::CTR_RECORD_SIZE; off += 8) put(kd, c, off, 0);
    kstate::add(kd, layout::CONTAINER_COUNTERS + C_DESTROYED, 1);
}

u64 name_at(Kd kd, u64 c, u64 i) { return bad(c) || i >= NAME ? 0 : b(at(kd, c, r::name + i)); }

void name_set(Kd kd, u64 c, u64 name) {
    if (bad(c)) return;
    u64 i = 0;
    // Copies at most NAME-1 bytes and zero-fills the rest, so the stored name is always
    // terminated.
    for (; i < NAME - 1 && b(name + i) != 0; ++i) pb(at(kd, c, r::name + i), b(name + i));
    for (; i < NAME; ++i) pb(at(kd, c, r::name + i), 0);
}

u64 root_len(Kd kd, u64 c) { return get(kd, c, r::root_len); }
u64 root_at(Kd kd, u64 c, u64 i) { return bad(c) || i >= ROOT ? 0 : b(at(kd, c, r::root + i)); }

bool root_set(Kd kd, u64 c, u64 path) {
    // The path must be absolute. Trailing slashes are dropped, so "/srv/" is stored as "/srv" with
    // length 4, while "/" gives length 0 and a false result.
    if (bad(c) || b(path) != '/') return false;
    u64 n = 0;
    while (n < ROOT - 1 && b(path + n) != 0) ++n;
    while (n > 0 && b(path + n - 1) == '/') --n;
    for (u64 i = 0; i < ROOT; ++i) pb(at(kd, c, r::root + i), i < n ? b(path + i) : 0);
    put(kd, c, r::root_len, n);
    return n != 0;
}

bool may_reroot(Kd kd, u64 c, u64 path) {
    if (bad(c)) return false;
    u64 n = root_len(kd, c);
    if (n == 0) return true;
    for (u64 i = 0; i < n; ++i)
        if (b(path + i) != root_at(kd, c, i)) return false;
    // The new path must lie strictly below the current root: with root "/srv", "/srv/a" passes,
    // but "/srv" and "/srvx" do not.
    return b(path + n) == '/';
}

u64 mem_limit(Kd kd, u64 c) { return get(kd, c, r::mem_limit); }
u64 mem_used(Kd kd, u64 c) { return get(kd, c, r::mem_used); }
u64 mem_peak(Kd kd, u64 c) { return get(kd, c, r::mem_peak); }
u64 mem_denials(Kd kd, u64 c) { return get(kd, c, r::mem_denials); }
void mem_limit_set(Kd kd, u64 c, u64 pages) { put(kd, c, r::mem_limit, pages); }

bool may_limit(Kd kd, u64 c, u64 pages) {
    // 0 pages is refused, and a set limit can only be kept or lowered.
    if (bad(c) || pages == 0) return false;
    u64 l = mem_limit(kd, c);
    return l == 0 || pages <= l;
}

bool mem_charge(Kd kd, u64 c, u64 pages) {
    // Invalid numbers and container 0 are never limited.
    if (bad(c)) return true;
    u64 used_at = at(kd, c, r::mem_used);
    for (;;) {
        u64 used = atomic::load(used_at), limit = mem_limit(kd, c);
        // The check is written so it cannot overflow. With limit 100 and used 90, pages=11 is
        // refused (90 > 89) and pages=10 is allowed.
        if (limit != 0 && (pages > limit || used > limit - pages)) {
            kstate::add(at(kd, c, r::mem_denials), 0, 1);
            return false;
        }
        u64 now = used + pages;
        // Another CPU changed the count, so the loop starts over with fresh values.
        if (atomic::cas(used_at, used, now) != used) continue;
        u64 peak_at = at(kd, c, r::mem_peak);
        // Raises the peak only while it is still below the new use, retrying when a racing update
        // slips in.
        for (u64 p = atomic::load(peak_at); p < now; p = atomic::load(peak_at))
            if (atomic::cas(peak_at, p, now) == p) break;
        return true;
    }
}

void mem_uncharge(Kd kd, u64 c, u64 pages) {
    if (bad(c)) return;
    u64 used_at = at(kd, c, r::mem_used);
    for (;;) {
        // Use never drops below 0.
        u64 used = atomic::load(used_at), now = pages < used ? used - pages : 0;
        if (atomic::cas(used_at, used, now) == used) return;
    }
}

u64 cpu_share(Kd kd, u64 c) { return get(kd, c, r::cpu_share); }
bool cpu_share_set(Kd kd, u64 c, u64 percent) {
    // Shares run from 0 to 100.
    if (bad(c) || percent > 100) return false;
    put(kd, c, r::cpu_share, percent);
    return true;
}
u64 cpu_ticks(Kd kd, u64 c) { return get(kd, c, r::cpu_ticks); }
void cpu_tick_add(Kd kd, u64 c, u64 n) {
    if (!bad(c)) kstate::add(at(kd, c, r::cpu_ticks), 0, n);
}

u64 procs_of(Kd kd, u64 c) {
    if (bad(c)) return 0;
    u64 n = 0;
    for (u64 s = 0; s < sched::SLOTS; ++s) {
        u64 st = sched::tget(kd, s, sched::f::state);
        // Zombies do not count here, though first_free still treats them as holding their number.
        if (st != sched::FREE && st != sched::ZOMBIE && ctr_of(kd, s) == c) ++n;
    }
    return n;
}
u64 procs_limit(Kd kd, u64 c) { return get(kd, c, r::procs_limit); }
void procs_limit_set(Kd kd, u64 c, u64 n) { put(kd, c, r::procs_limit, n); }
u64 netview_of(Kd kd, u64 c) { return get(kd, c, r::netview); }
void netview_set(Kd kd, u64 c, u64 view) { put(kd, c, r::netview, view); }

bool visible(Kd kd, u64 a, u64 target) {
    u64 c = ctr_of(kd, a);
    // A slot without a container sees every slot. Otherwise it sees only slots in its own
    // container, and not slots without one.
    return c == 0 || c == ctr_of(kd, target);
}

bool may_signal(Kd kd, u64 sender, u64 target) { return visible(kd, sender, target); }

// Normalizes in place: runs of slashes collapse, "." disappears, and ".." removes the previous
// component but never climbs past the start. "/a//b/./../c" becomes "/a/c" with length 4, and an
// empty result becomes "/".
u64 fold(u64 buf, u64 len) {
    u64 out = 0, i = 0;
    for (;;) {
        while (i < len && b(buf + i) == '/') ++i;
        if (i >= len) break;
        u64 start = i;
        while (i < len && b(buf + i) != '/') ++i;
        u64 k = i - start;
        if (k == 1 && b(buf + start) == '.') continue;
        if (k == 2 && b(buf + start) == '.' && b(buf + start + 1) == '.') {
            while (out > 0 && b(buf + out - 1) != '/') --out;
            if (out > 0) --out;
            continue;
        }
        // The output never overtakes the input: it only drops bytes.
        pb(buf + out++, '/');
        for (u64 j = 0; j < k; ++j) pb(buf + out++, b(buf + start + j));
    }
    if (out == 0) pb(buf + out++, '/');
    pb(buf + out, 0);
    return out;
}

bool jail_needed(Kd kd, u64 slot) { return root_len(kd, ctr_of(kd, slot)) != 0; }

u64 jail(Kd kd, u64 slot, u64 buf, u64 len, u64 cap) {
    u64 c = ctr_of(kd, slot), rl = root_len(kd, c);
    if (rl == 0) return len;
    u64 n = fold(buf, len);
    // Room is needed for root, path and terminator; 0 means it does not fit.
    if (rl + n + 1 > cap) return 0;
    // Shifts the folded path and its terminator right by rl, working from the end so that
    // overlapping bytes are read before being overwritten. With root "/srv", "/a/../etc" becomes
    // "/srv/etc" with length 8.
    for (u64 i = n + 1; i > 0; --i) pb(buf + rl + i - 1, b(buf + i - 1));
    for (u64 i = 0; i < rl; ++i) pb(buf + i, root_at(kd, c, i));
    return rl + n;
}

// Returns the length of the root prefix when the path is the root or lies below it, else 0; a path
// "/srvx" under root "/srv" gives 0.
u64 inside(Kd kd, u64 slot, u64 buf, u64 len) {
    u64 c = ctr_of(kd, slot), rl = root_len(kd, c);
    if (rl == 0 || len < rl) return 0;
    for (u64 i = 0; i < rl; ++i)
        if (b(buf + i) != root_at(kd, c, i)) return 0;
    return len == rl || b(buf + rl) == '/' ? rl : 0;
}

u64 created(Kd kd) { return kstate::get(kd, layout::CONTAINER_COUNTERS + C_CREATED); }
u64 destroyed(Kd kd) { return kstate::get(kd, layout::CONTAINER_COUNTERS + C_DESTROYED); }
u64 escapes(Kd kd) { return kstate::get(kd, layout::CONTAINER_COUNTERS + C_ESCAPES); }
void note_escape(Kd kd) { kstate::add(kd, layout::CONTAINER_COUNTERS + C_ESCAPES, 1); }

void report(Kd kd) {
    say("ctr: count=", count(kd));
    serial::nl();
    say("ctr: created=", created(kd));
    serial::nl();
    say("ctr: destroyed=", destroyed(kd));
    serial::nl();
    say("ctr: escapes=", escapes(kd));
    serial::nl();
    for (u64 c = 1; c <= MAX; ++c) {
        if (!exists(kd, c)) continue;
        say("ctr[", c);
        say("] lim=", mem_limit(kd, c));
        say(" use=", mem_used(kd, c));
        say(" peak=", mem_peak(kd, c));
        say(" deny=", mem_denials(kd, c));
        say(" cpu=", cpu_share(kd, c));
        say(" ticks=", cpu_ticks(kd, c));
        say(" procs=", procs_of(kd, c));
        serial::nl();
    }
}

// Same as cpu_share and cpu_tick_add with one tick.
u64 share(Kd kd, u64 c) { return cpu_share(kd, c); }
void tick(Kd kd, u64 c) { cpu_tick_add(kd, c, 1); }

}  // namespace ctr
