#include "kernel/fs/ofsj.hpp"

#include "kernel/block/bcache.hpp"
#include "kernel/block/blk.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/ofsm.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/modewords.hpp"

namespace ofsj {

namespace {

// The state words, then a filter of the blocks the open transaction holds:
// two bits per block, so most reads learn at once that the journal does
// not hold their block instead of scanning every slot.
constexpr u64 SEEN_WORDS = 16;
struct State {
    u64 w[16];
    u64 seen[SEEN_WORDS];
};
static_assert(layout::OFSJ_STATE + sizeof(State) <= layout::OFSJ_SLOTS);

u64& st(Kd kd, u64 f) { return reinterpret_cast<State*>(kd + layout::OFSJ_STATE)->w[index_in(f, g::COUNT)]; }
u64& seen_word(Kd kd, u64 i) { return reinterpret_cast<State*>(kd + layout::OFSJ_STATE)->seen[index_in(i, SEEN_WORDS)]; }
u64 seen_bit(u64 block, u64 which) {
    u64 h = wrap_mul<u64>(block, 0x9E3779B97F4A7C15ull);
    return (which == 0 ? h >> 54 : h >> 44) & (SEEN_WORDS * 64 - 1);
}
void see(Kd kd, u64 block) {
    for (u64 k = 0; k < 2; ++k) {
        u64 b = seen_bit(block, k);
        seen_word(kd, b / 64) |= 1ull << (b % 64);
    }
}
bool maybe_held(Kd kd, u64 block) {
    for (u64 k = 0; k < 2; ++k) {
        u64 b = seen_bit(block, k);
        if ((seen_word(kd, b / 64) >> (b % 64) & 1) == 0) return false;
    }
    return true;
}
u64& tgt(Kd kd, u64 s) { return reinterpret_cast<u64*>(kd + layout::OFSJ_SLOTS)[index_in(s, SLOTS)]; }
u64& hsh(Kd kd, u64 s) { return reinterpret_cast<u64*>(kd + layout::OFSJ_HASHES)[index_in(s, SLOTS)]; }
u64& dw(Kd kd, u64 f) { return reinterpret_cast<u64*>(kd + layout::OFSJ_DIRECT)[index_in(f, d::COUNT)]; }
// Without the journal its slot and hash tables hold the held clears: block
// << 24 | first bit << 12 | bits - 1, in the order they were held.
constexpr u64 HELD = 1024;
static_assert(layout::OFSJ_SLOTS + HELD * 8 <= layout::OFSJ_SCRATCH);
u64& held_at(Kd kd, u64 i) { return reinterpret_cast<u64*>(kd + layout::OFSJ_SLOTS)[index_in(i, HELD)]; }
u64 scratch(Kd kd) { return kd + layout::OFSJ_SCRATCH; }
u64 scratch2(Kd kd) { return kd + layout::OFSJ_SCRATCH + 512; }
void zero(u64 buf) { __builtin_memset(reinterpret_cast<void*>(buf), 0, 512); }
void count(Kd kd, u64 f) { st(kd, f) = wrap_add<u64>(st(kd, f), 1); }
// The blocks of the dropped transactions never reach home: the memo's
// copies of them go with the count.
void count_drop(Kd kd) {
    count(kd, g::drops);
    ofsm::clear(kd);
}

bool on(Kd kd) { return st(kd, g::enabled) == 1; }
bool area_ok(u64 j, u64 l) { return j != 0 && l >= AREA; }

u64 checksum(Kd kd, u64 seq, u64 n) {
    u64 h = mix(mix(H0, seq), n);
    for (u64 s = 0; s < n; ++s) h = mix(mix(h, tgt(kd, s)), hsh(kd, s));
    return h;
}

// The list blocks a transaction does not use keep what they hold. While the
// block cache keeps the journal's writes for later, they are written again
// as they are: then the head, the lists and the payloads lie side by side
// in the cache and reach the disk in one command instead of two. Without
// the cache (or when one cannot be read) they are left alone.
void fill_gap(Kd kd, u64 used) {
    u64 dev = blk::device(kd), base = blk::first(kd);
    if (used == 0 || !bcache::cached(kd, dev, base + tgt_blk(kd, used - 1))) return;
    u64 b = scratch2(kd);
    for (u64 i = used; i < LISTS; ++i) {
        if (blk::read(kd, tgt_blk(kd, i), b) == 0 || !bcache::cached(kd, dev, base + tgt_blk(kd, i))) return;
        if (blk::write_later(kd, tgt_blk(kd, i), b) == 0) return;
    }
}

bool write_lists(Kd kd, u64 n) {
    u64 b = scratch(kd), used = 0;
    for (u64 i = 0; i * 64 < n; ++i, ++used) {
        zero(b);
        for (u64 s = i * 64; s < n && s < i * 64 + 64; ++s) put64(b + (s - i * 64) * 8, tgt(kd, s));
        if (blk::write_later(kd, tgt_blk(kd, i), b) == 0) return false;
    }
    fill_gap(kd, used);
    return true;
}

bool write_record(Kd kd, u64 block, u64 magic, u64 seq, u64 n, u64 sum, bool with_sum) {
    u64 b = scratch(kd);
    zero(b);
    put64(b, magic);
    put64(b + 8, seq);
    put64(b + 16, n);
    if (with_sum) put64(b + 24, sum);
    return blk::write_later(kd, block, b) != 0;
}

bool copy_home(Kd kd, u64 n) {
    u64 b = scratch2(kd);
    for (u64 s = 0; s < n; ++s) {
        // The payload's clean cached copy becomes the home block's when the
        // cache has one: the same write, without reading it back.
        if (blk::move_later(kd, pay_blk(kd, s), tgt(kd, s)) != 0) continue;
        if (blk::read(kd, pay_blk(kd, s), b) == 0) return false;
        if (blk::write_later(kd, tgt(kd, s), b) == 0) return false;
    }
    return true;
}

// Everything written so far on the disk before anything written after: the
// journal's writes wait in the block cache until here. A write the cache
// could not get to the disk fails the step it belongs to, as a failed write
// did when it went out at once.
bool barrier(Kd kd) {
    u64 dev = blk::device(kd);
    if (blk::write_back(kd, dev) == 0) return false;
    // Nothing is dirty any more: the disk's flush alone, without a second
    // walk of the cache for dirty blocks.
    blk::flush_device(kd, dev);
    return true;
}

// dropped: the blocks written since the last commit never reach home;
// whoever keeps copies of what they said (the directory index) sees the
// drop count move.
void forget(Kd kd, bool dropped = true) {
    if (dropped && st(kd, g::used) != 0) count_drop(kd);
    st(kd, g::used) = 0;
    st(kd, g::overflow) = 0;
    for (u64 i = 0; i < SEEN_WORDS; ++i) seen_word(kd, i) = 0;
}

// The outermost commit. A failure after the commit block is on disk leaves
// the journal stuck: the slots keep serving reads and nothing more is
// written, so neither a later commit nor anything else can overwrite the
// transaction the next mount must replay.
bool write_out(Kd kd) {
    u64 n = st(kd, g::used);
    if (n == 0) return true;
    if (st(kd, g::overflow) != 0) {
        forget(kd);
        return false;
    }
    u64 seq = wrap_add<u64>(st(kd, g::seq), 1);
    st(kd, g::seq) = seq;
    // Operations of this transaction already reported success: when it
    // cannot be written, keep serving it from the slots and refuse every
    // later change rather than let the file system drift back silently.
    // The commit block's checksum covers the head, the lists and every
    // payload, so they share its flush: a commit block on the disk without
    // all of them fails the check at mount and is never replayed.
    if (!write_lists(kd, n) || !write_record(kd, head_blk(kd), HEAD_MAGIC, seq, n, 0, false) ||
        !write_record(kd, commit_blk(kd), COMM_MAGIC, seq, n, checksum(kd, seq, n), true) || !barrier(kd)) {
        // A write the cache refused is answered by a write-back; without a
        // commit block on the disk what it writes is never replayed.
        blk::write_back(kd, blk::device(kd));
        st(kd, g::stuck) = 1;
        count(kd, g::io_errors);
        return false;
    }
    count(kd, g::commits);
    // The copies home must be on the disk before anything of the next
    // transaction overwrites the journal area, which an eviction may do at
    // any time: this flush stays.
    if (!copy_home(kd, n) || !barrier(kd)) {
        blk::write_back(kd, blk::device(kd));
        st(kd, g::stuck) = 1;
        count(kd, g::io_errors);
        return false;
    }
    delete_(kd);
    forget(kd, false);
    return true;
}

}  // namespace

u64 mix(u64 h, u64 w) { return wrap_mul<u64>(h ^ w, PRIME); }

u64 block_hash(u64 buf) {
    u64 h = H0;
    for (u64 i = 0; i < 64; ++i) h = mix(h, get64(buf + i * 8));
    return h;
}

u64 head_blk(Kd kd) { return st(kd, g::start); }
u64 tgt_blk(Kd kd, u64 i) { return st(kd, g::start) + 1 + i; }
u64 pay_blk(Kd kd, u64 s) { return st(kd, g::start) + 9 + s; }
u64 commit_blk(Kd kd) { return st(kd, g::start) + AREA - 1; }

// The erase goes to the disk at once but waits for the next flush: should
// it be lost, mount replays a transaction whose blocks are home already,
// which changes nothing (nothing reaches home before the next commit's
// flush, which carries the erase); a later transaction's half-written
// payloads under the old commit block fail its checksum. Written back
// rather than written through, as a write through flushes on some disks.
void delete_(Kd kd) {
    u64 b = scratch(kd);
    zero(b);
    if (blk::write_later(kd, commit_blk(kd), b) != 0) blk::write_back(kd, blk::device(kd));
}

// Format and mount erase with a flush of their own.
void erase(Kd kd) {
    delete_(kd);
    blk::flush(kd);
}

bool setup(Kd kd, u64 j, u64 l) {
    dw(kd, d::failed) = 0;
    dw(kd, d::held) = 0;
    dw(kd, d::changes) = wrap_add<u64>(dw(kd, d::changes), 1);
    st(kd, g::depth) = 0;
    st(kd, g::enabled) = 0;
    st(kd, g::stuck) = 0;
    forget(kd);
    count_drop(kd);
    blk::keep_order(kd, true);
    if (!area_ok(j, l)) return false;
    st(kd, g::start) = j;
    st(kd, g::len) = l;
    if (kstate::mode_on(kd, mode::nojournal)) return false;
    st(kd, g::enabled) = 1;
    // The commit's checksum and its flushes order the journal's writes.
    blk::keep_order(kd, false);
    return true;
}

void disable(Kd kd) {
    dw(kd, d::failed) = 0;
    dw(kd, d::held) = 0;
    dw(kd, d::mark) = 0;
    dw(kd, d::changes) = wrap_add<u64>(dw(kd, d::changes), 1);
    st(kd, g::enabled) = 0;
    st(kd, g::depth) = 0;
    st(kd, g::stuck) = 0;
    forget(kd);
    count_drop(kd);
    // Without the journal the file system's order is the disk's.
    blk::keep_order(kd, true);
}

void clear(Kd kd, u64 j, u64 l) {
    if (!area_ok(j, l)) return;
    st(kd, g::start) = j;
    st(kd, g::len) = l;
    erase(kd);
}

u64 replay(Kd kd, u64 j, u64 l) {
    if (!area_ok(j, l)) return 0;
    st(kd, g::start) = j;
    st(kd, g::len) = l;
    u64 b = scratch(kd);
    if (blk::read(kd, commit_blk(kd), b) == 0) return 0;
    if (get64(b) != COMM_MAGIC) return 0;
    u64 seq = get64(b + 8), n = get64(b + 16), sum = get64(b + 24);
    if (n == 0 || n > SLOTS) {
        erase(kd);
        return 0;
    }
    if (blk::read(kd, head_blk(kd), b) == 0) return 0;
    if (get64(b) != HEAD_MAGIC || get64(b + 8) != seq || get64(b + 16) != n) {
        erase(kd);
        return 0;
    }
    for (u64 i = 0; i * 64 < n; ++i) {
        if (blk::read(kd, tgt_blk(kd, i), b) == 0) return 0;
        for (u64 s = i * 64; s < n && s < i * 64 + 64; ++s) tgt(kd, s) = get64(b + (s - i * 64) * 8);
    }
    u64 p = scratch2(kd);
    u64 h = mix(mix(H0, seq), n);
    for (u64 s = 0; s < n; ++s) {
        if (blk::read(kd, pay_blk(kd, s), p) == 0) return 0;
        h = mix(mix(h, tgt(kd, s)), block_hash(p));
    }
    if (h != sum) {
        erase(kd);
        return 0;
    }
    if (!copy_home(kd, n) || !blk::write_back(kd, blk::device(kd))) return 0;
    blk::flush(kd);
    erase(kd);
    count(kd, g::replays);
    st(kd, g::last_replay) = n;
    st(kd, g::seq) = seq;
    return n;
}

void begin(Kd kd) {
    if (!on(kd)) return;
    // A stuck journal keeps its slots: they hold the only current copy of
    // blocks not yet home.
    if (st(kd, g::depth) == 0 && st(kd, g::stuck) == 0) forget(kd);
    st(kd, g::depth) = wrap_add<u64>(st(kd, g::depth), 1);
}

bool commit(Kd kd) {
    if (!on(kd)) return true;
    u64 d = st(kd, g::depth);
    if (d > 1) {
        st(kd, g::depth) = d - 1;
        return true;
    }
    st(kd, g::depth) = 0;
    if (st(kd, g::stuck) != 0) return st(kd, g::used) == 0;
    return write_out(kd);
}

void abort(Kd kd) {
    if (!on(kd)) return;
    u64 d = st(kd, g::depth);
    if (d > 0) st(kd, g::depth) = d - 1;
    if (st(kd, g::depth) == 0 && st(kd, g::stuck) == 0) forget(kd);
}

// Cuts the open transaction at any nesting depth, so a long write inside a
// larger section is never dropped whole for outgrowing the area.
bool chunk(Kd kd) {
    if (!on(kd) || st(kd, g::depth) == 0) return true;
    if (st(kd, g::stuck) != 0) return false;
    count(kd, g::chunks);
    return write_out(kd);
}

namespace {
bool put_block(Kd kd, u64 block, u64 buf, bool fresh);

bool put(Kd kd, u64 block, u64 buf, bool fresh) {
    dw(kd, d::changes) = wrap_add<u64>(dw(kd, d::changes), 1);
    if (put_block(kd, block, buf, fresh)) {
        ofsm::wrote(kd, block, buf);
        return true;
    }
    ofsm::lost(kd, block);
    return false;
}
}  // namespace

// Every write of ofs passes here, so the metadata memo follows each one.
bool write(Kd kd, u64 block, u64 buf) { return put(kd, block, buf, false); }
bool write_new(Kd kd, u64 block, u64 buf) { return put(kd, block, buf, true); }

namespace {

// A write-back failed: nothing more reaches the disk before the next mount,
// and the held clears never do (what they free stays taken there).
void fail(Kd kd) {
    dw(kd, d::failed) = 1;
    dw(kd, d::held) = 0;
    count(kd, g::io_errors);
    // The cache gave up blocks the disk may not hold: what keeps copies of
    // them (the metadata memo, the directory index) starts again.
    count_drop(kd);
}

// The held clears into their blocks, one read and one write for each run
// of clears in the same block; they wait in the cache for the next
// write-back.
void apply_held(Kd kd) {
    u64 n = dw(kd, d::held), b = scratch(kd), at = ~0ull;
    dw(kd, d::held) = 0;
    bool have = false;
    for (u64 i = 0; i < n && i < HELD; ++i) {
        u64 e = held_at(kd, i), block = e >> 24, first = e >> 12 & 0xFFF, bits = (e & 0xFFF) + 1;
        if (block != at) {
            if (have) put(kd, at, b, false);
            at = block;
            have = read(kd, block, b);
        }
        if (!have) continue;
        u8* bytes = reinterpret_cast<u8*>(b);
        for (u64 k = first; k < first + bits; ++k) bytes[k / 8] = static_cast<u8>(bytes[k / 8] & ~(1u << (k % 8)));
    }
    if (have) put(kd, at, b, false);
}

}  // namespace

void settle(Kd kd) {
    if (dw(kd, d::pending) == 0) return;
    dw(kd, d::pending) = 0;
    dw(kd, d::settles) = wrap_add<u64>(dw(kd, d::settles), 1);
    if (blk::flush(kd) != 0) {
        if (dw(kd, d::held) == 0) return;
        // Nothing on the disk names what the section freed any more: the
        // clears go now, with a flush of their own.
        apply_held(kd);
        dw(kd, d::pending) = 0;
        if (blk::flush(kd) != 0) return;
    }
    fail(kd);
}

bool hold_clear(Kd kd, u64 block, u64 first, u64 n) {
    if (on(kd) || !blk::keeps(kd) || n == 0 || n > 4096 || first > 4096 - n || block >= 1ull << 40) return false;
    // The volume takes no more changes: what was to be freed stays taken.
    if (dw(kd, d::failed) != 0) return true;
    dw(kd, d::pending) = 1;
    u64 c = dw(kd, d::held);
    if (c != 0) {
        u64 last = held_at(kd, c - 1), lfirst = last >> 12 & 0xFFF, lbits = (last & 0xFFF) + 1;
        if (last >> 24 == block && lfirst + lbits == first) {
            held_at(kd, c - 1) = block << 24 | lfirst << 12 | (lbits + n - 1);
            return true;
        }
    }
    if (c >= HELD) {
        if (!release_held(kd)) return true;
        c = 0;
    }
    held_at(kd, c) = block << 24 | first << 12 | (n - 1);
    dw(kd, d::held) = c + 1;
    return true;
}

bool clears_held(Kd kd, u64 block) {
    u64 n = dw(kd, d::held);
    for (u64 i = 0; i < n && i < HELD; ++i)
        if (held_at(kd, i) >> 24 == block) return true;
    return false;
}

bool release_held(Kd kd) {
    if (on(kd) || dw(kd, d::held) == 0) return false;
    dw(kd, d::releases) = wrap_add<u64>(dw(kd, d::releases), 1);
    if (blk::flush(kd) == 0) {
        fail(kd);
        return false;
    }
    apply_held(kd);
    return true;
}

u64 direct(Kd kd, u64 field) { return field < d::COUNT ? dw(kd, field) : 0; }

namespace {
// The superblock's state word written through and flushed, ahead of
// whatever the cache keeps for later.
bool write_state(Kd kd, u64 value) {
    u64 b = kd + layout::OFS_LEAK_BUF;
    if (blk::read(kd, 0, b) == 0) return false;
    if (get64(b + fs::sb::state) == value) return true;
    put64(b + fs::sb::state, value);
    return blk::write(kd, 0, b) != 0 && blk::flush_device(kd, blk::device(kd)) != 0;
}
}  // namespace

void track(Kd kd, bool clean) { dw(kd, d::mark) = clean ? 1 : 0; }

bool mark_clean(Kd kd) {
    if (!write_state(kd, 0)) return false;
    dw(kd, d::mark) = 1;
    return true;
}

namespace {
bool put_block(Kd kd, u64 block, u64 buf, bool fresh) {
    if (st(kd, g::stuck) != 0 && on(kd)) return false;
    if (!on(kd)) {
        if (dw(kd, d::failed) != 0) return false;
        if (dw(kd, d::mark) != 0) {
            if (!write_state(kd, fs::CHANGED)) {
                fail(kd);
                return false;
            }
            dw(kd, d::mark) = 0;
        }
        if (blk::keeps(kd)) {
            // A write that changes nothing sends nothing: it would cost the
            // ordered write-back a round of its own.
            if (!fresh && ofsm::same(kd, block, buf)) return true;
            // A refused write still makes the section's end write back:
            // that answers the failure and marks the volume stuck.
            dw(kd, d::pending) = 1;
            if (blk::write_later(kd, block, buf, fresh) != 0) return true;
            count(kd, g::io_errors);
            return false;
        }
    }
    if (!on(kd) || st(kd, g::depth) == 0) {
        if (blk::write(kd, block, buf) != 0) return true;
        count(kd, g::io_errors);
        return false;
    }
    count(kd, g::writes);
    u64 s = find(kd, block);
    if (s == ~0ull) {
        u64 n = st(kd, g::used);
        if (n >= SLOTS) {
            st(kd, g::overflow) = 1;
            return false;
        }
        s = n;
        tgt(kd, s) = block;
        see(kd, block);
        st(kd, g::used) = n + 1;
    } else {
        count(kd, g::rewrites);
    }
    if (blk::write_later(kd, pay_blk(kd, s), buf) == 0) {
        st(kd, g::overflow) = 1;
        count(kd, g::io_errors);
        // The transaction is dropped; a write-back answers the failure (and
        // forgets its payloads when the cache lost blocks), so the next
        // transaction's writes are taken again.
        blk::write_back(kd, blk::device(kd));
        return false;
    }
    hsh(kd, s) = block_hash(buf);
    return true;
}
}  // namespace

bool read(Kd kd, u64 block, u64 buf) {
    if (on(kd) && (st(kd, g::depth) != 0 || st(kd, g::stuck) != 0)) {
        u64 s = find(kd, block);
        if (s != ~0ull) return blk::read(kd, pay_blk(kd, s), buf) != 0;
    }
    return blk::read(kd, block, buf) != 0;
}

bool enabled(Kd kd) { return on(kd); }
u64 room(Kd kd) { return st(kd, g::used) >= SLOTS ? 0 : SLOTS - st(kd, g::used); }
u64 slots(Kd kd) { return st(kd, g::used); }
u64 needed() { return AREA; }
u64 counter(Kd kd, u64 field) { return field < g::COUNT ? st(kd, field) : 0; }
bool poisoned(Kd kd) { return on(kd) && (st(kd, g::overflow) != 0 || st(kd, g::stuck) != 0); }
bool stuck(Kd kd) { return (on(kd) && st(kd, g::stuck) != 0) || dw(kd, d::failed) != 0; }

u64 find(Kd kd, u64 block) {
    u64 n = st(kd, g::used);
    if (n == 0 || !maybe_held(kd, block)) return ~0ull;
    for (u64 s = 0; s < n && s < SLOTS; ++s)
        if (tgt(kd, s) == block) return s;
    return ~0ull;
}

}  // namespace ofsj
