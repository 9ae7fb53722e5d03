#include "kernel/block/bcache.hpp"

#include "kernel/lib/checked.hpp"
#include "kernel/lib/layout.hpp"

namespace bcache {

namespace {

constexpr u8 VALID = 1, DIRTY = 2, REF = 4, FRESH = 8;
constexpr u64 NONE = ~0ull;

u64& word(Kd kd, u64 f) { return reinterpret_cast<u64*>(kd + layout::BCACHE_STATE)[index_in(f, s::COUNT)]; }
u64& key_at(Kd kd, u64 i) { return reinterpret_cast<u64*>(kd + layout::BCACHE_KEYS)[index_in(i, ENTRIES)]; }
u8& flags_at(Kd kd, u64 i) { return reinterpret_cast<u8*>(kd + layout::BCACHE_FLAGS)[index_in(i, ENTRIES)]; }
u16& next_at(Kd kd, u64 i) { return reinterpret_cast<u16*>(kd + layout::BCACHE_NEXT)[index_in(i, ENTRIES)]; }
u16& head_at(Kd kd, u64 b) { return reinterpret_cast<u16*>(kd + layout::BCACHE_HEADS)[index_in(b, BUCKETS)]; }
u64& frame_at(Kd kd, u64 f) { return reinterpret_cast<u64*>(kd + layout::BCACHE_FRAMES)[index_in(f, FRAMES)]; }
u16& order_at(Kd kd, u64 i) { return reinterpret_cast<u16*>(kd + layout::BCACHE_ORDER)[index_in(i, ENTRIES)]; }
void count(Kd kd, u64 f, u64 n = 1) { word(kd, f) = wrap_add<u64>(word(kd, f), n); }

// Blocks past 2^56 are never cached: their key would collide with the device.
bool keyable(u64 dev, u64 lba) { return dev <= DEV_LIMIT && lba < (1ull << 56) - 1; }
u64 key_of(u64 dev, u64 lba) { return dev << 56 | (lba + 1); }
u64 dev_of(u64 key) { return key >> 56; }
u64 lba_of(u64 key) { return (key & ((1ull << 56) - 1)) - 1; }
u64 bucket(u64 key) { return wrap_mul<u64>(key, 0x9E3779B97F4A7C15ull) >> 56; }

u64 data(Kd kd, u64 i) { return frame_at(kd, i / PER_FRAME) + (i % PER_FRAME) * BLOCK; }
void copy(u64 dst, u64 src, u64 n = BLOCK) {
    __builtin_memcpy(reinterpret_cast<void*>(dst), reinterpret_cast<const void*>(src), n);
}

u64 find(Kd kd, u64 key) {
    count(kd, s::lookups);
    for (u64 i = head_at(kd, bucket(key)); i != 0; i = next_at(kd, i - 1))
        if (key_at(kd, i - 1) == key && (flags_at(kd, i - 1) & VALID) != 0) return i - 1;
    return NONE;
}

void unlink(Kd kd, u64 i) {
    u16* at = &head_at(kd, bucket(key_at(kd, i)));
    while (*at != 0 && *at != i + 1) at = &next_at(kd, *at - 1u);
    if (*at == i + 1) *at = next_at(kd, i);
    next_at(kd, i) = 0;
    key_at(kd, i) = 0;
    flags_at(kd, i) = 0;
}

void link(Kd kd, u64 i, u64 key, u8 flags) {
    key_at(kd, i) = key;
    flags_at(kd, i) = static_cast<u8>(flags | VALID);
    u16& h = head_at(kd, bucket(key));
    next_at(kd, i) = h;
    h = static_cast<u16>(i + 1);
}

// A free entry, evicting by clock. Clean entries go first: a dirty victim
// makes its device write back first, so one is taken only when a sweep
// found nothing clean, and never when flushing is not allowed (the bounce
// buffer is in use).
u64 take(Kd kd, const Io& io, bool may_flush) {
    u64 n = word(kd, s::entries);
    if (n == 0) return NONE;
    for (u64 pass = 0; pass < 2; ++pass) {
        bool dirty_ok = pass == 1 && may_flush;
        if (pass == 1 && !may_flush) break;
        for (u64 tries = 0; tries < 3 * n; ++tries) {
            u64 i = word(kd, s::hand) % n;
            word(kd, s::hand) = (i + 1) % n;
            u8& f = flags_at(kd, i);
            if ((f & VALID) == 0) return i;
            if ((f & REF) != 0) {
                f = static_cast<u8>(f & ~REF);
                continue;
            }
            if ((f & DIRTY) != 0) {
                if (!dirty_ok) continue;
                write_back_unheard(kd, io, dev_of(key_at(kd, i)));
            }
            if ((flags_at(kd, i) & VALID) != 0) unlink(kd, i);
            count(kd, s::evicted);
            return i;
        }
    }
    return NONE;
}

// Sorts the first n order entries by key (Shell's gaps).
void sort(Kd kd, u64 n) {
    for (u64 gap = n / 2; gap > 0; gap /= 2) {
        for (u64 i = gap; i < n; ++i) {
            u16 v = order_at(kd, i);
            u64 k = key_at(kd, v), j = i;
            while (j >= gap && key_at(kd, order_at(kd, j - gap)) > k) {
                order_at(kd, j) = order_at(kd, j - gap);
                j -= gap;
            }
            order_at(kd, j) = v;
        }
    }
}


// Most blocks of one command on dev: the bounce buffer's size, the device's
// own limit and LONG_RUN.
u64 longest(Kd kd, const Io& io, u64 dev) {
    u64 n = word(kd, s::bounce_blocks);
    if (n == 0 || n > LONG_RUN) n = n == 0 ? RUN : LONG_RUN;
    u64 d = io.longest != nullptr ? io.longest(dev) : RUN;
    if (d < n) n = d;
    return n != 0 ? n : 1;
}

void forget_ahead(Kd kd) {
    word(kd, s::ahead_n) = 0;
    word(kd, s::ahead_dev) = 0;
    word(kd, s::ahead_lba) = 0;
}

bool held_ahead(Kd kd, u64 dev, u64 lba) {
    u64 n = word(kd, s::ahead_n), first = word(kd, s::ahead_lba);
    return n != 0 && word(kd, s::ahead_dev) == dev && lba >= first && lba - first < n;
}

// A run of up to ahead blocks from lba into the read-ahead buffer. Blocks
// the entries hold may be newer than the disk: their copies replace what
// was read, so the buffer answers what a read of the block must.
bool fill_ahead(Kd kd, const Io& io, u64 dev, u64 lba, u64 ahead) {
    u64 buf = word(kd, s::ahead_buf), n = word(kd, s::ahead_size);
    if (buf == 0 || n < 2) return false;
    if (n > AHEAD_RUN) n = AHEAD_RUN;
    if (ahead < n) n = ahead;
    if (n < 2 || !keyable(dev, lba + n)) return false;
    forget_ahead(kd);
    count(kd, s::reads);
    if (io.read(kd, dev, lba, n, buf) == 0) return false;
    for (u64 j = 0; j < n; ++j) {
        u64 e = find(kd, key_of(dev, lba + j));
        if (e != NONE) copy(buf + j * BLOCK, data(kd, e));
    }
    word(kd, s::ahead_dev) = dev;
    word(kd, s::ahead_lba) = lba;
    word(kd, s::ahead_n) = n;
    return true;
}

}  // namespace

void reset(Kd kd) {
    __builtin_memset(reinterpret_cast<void*>(kd + layout::BCACHE_STATE), 0, layout::BCACHE_END - layout::BCACHE_STATE);
}

bool give(Kd kd, u64 frame) {
    u64 n = word(kd, s::entries);
    if (frame == 0 || n + PER_FRAME > ENTRIES) return false;
    frame_at(kd, n / PER_FRAME) = frame;
    word(kd, s::entries) = n + PER_FRAME;
    return true;
}

void give_bounce(Kd kd, u64 buf, u64 blocks) {
    word(kd, s::bounce) = buf;
    word(kd, s::bounce_blocks) = blocks;
}

void give_ahead(Kd kd, u64 buf, u64 blocks) {
    forget_ahead(kd);
    word(kd, s::ahead_buf) = buf;
    word(kd, s::ahead_size) = buf != 0 ? blocks : 0;
}
u64 capacity(Kd kd) { return word(kd, s::entries); }

u64 peek(Kd kd, u64 dev, u64 lba, u64 buf) {
    if (!keyable(dev, lba)) return 0;
    u64 i = find(kd, key_of(dev, lba));
    if (i == NONE) return 0;
    copy(buf, data(kd, i));
    count(kd, s::hits);
    return 1;
}

bool cached(Kd kd, u64 dev, u64 lba) { return keyable(dev, lba) && find(kd, key_of(dev, lba)) != NONE; }

// A copy of buf as block key while a clean entry is free.
void keep_copy(Kd kd, const Io& io, u64 key, u64 buf) {
    u64 e = take(kd, io, false);
    if (e == NONE) return;
    copy(data(kd, e), buf);
    link(kd, e, key, REF);
}

u64 read(Kd kd, const Io& io, u64 dev, u64 lba, u64 buf, u64 ahead, bool keep) {
    if (!keyable(dev, lba)) return io.read(kd, dev, lba, 1, buf);
    // Whether this read continues the last one on dev; the next one does when
    // it asks for the block after this.
    bool onward = word(kd, s::next_dev) == dev + 1 && word(kd, s::next_lba) == lba;
    word(kd, s::next_dev) = dev + 1;
    word(kd, s::next_lba) = lba + 1;
    u64 key = key_of(dev, lba);
    u64 i = find(kd, key);
    if (i != NONE) {
        copy(buf, data(kd, i));
        flags_at(kd, i) = static_cast<u8>(flags_at(kd, i) | REF);
        count(kd, s::hits);
        return 1;
    }
    count(kd, s::misses);
    if (held_ahead(kd, dev, lba)) {
        copy(buf, word(kd, s::ahead_buf) + (lba - word(kd, s::ahead_lba)) * BLOCK);
        count(kd, s::ahead_hits);
        if (keep) keep_copy(kd, io, key, buf);
        return 1;
    }
    if (ahead == 0) ahead = 1;
    // The read-ahead buffer takes what the device side allows; a run into
    // the bounce buffer no more than one command of it.
    u64 reach = ahead, most = longest(kd, io, dev);
    if (ahead > most) ahead = most;
    onward = onward || (word(kd, s::ahead_n) != 0 && word(kd, s::ahead_dev) == dev &&
                        word(kd, s::ahead_lba) + word(kd, s::ahead_n) == lba);
    if (onward && fill_ahead(kd, io, dev, lba, reach)) {
        copy(buf, word(kd, s::ahead_buf));
        count(kd, s::ahead_hits);
        if (keep) keep_copy(kd, io, key, buf);
        return 1;
    }
    u64 bounce = word(kd, s::bounce);
    if (ahead > RUN) ahead = RUN;
    // A run that fails (a bad block past lba, a controller refusing the
    // length) does not fail the one block asked for: that is tried alone.
    bool run = ahead > 1 && bounce != 0 && keyable(dev, lba + ahead);
    if (run) count(kd, s::reads);
    if (run && io.read(kd, dev, lba, ahead, bounce) != 0) {
        copy(buf, bounce);
        // Blocks already here may be newer than the disk; the others are
        // kept while a clean entry is free, never at the cost of a write-back
        // that would need the bounce buffer.
        for (u64 j = 0; j < ahead; ++j) {
            u64 k = key_of(dev, lba + j);
            if (find(kd, k) != NONE) continue;
            u64 e = take(kd, io, false);
            if (e == NONE) break;
            copy(data(kd, e), bounce + j * BLOCK);
            link(kd, e, k, j == 0 ? REF : 0);
        }
        return 1;
    }
    count(kd, s::reads);
    if (io.read(kd, dev, lba, 1, buf) == 0) return 0;
    u64 e = take(kd, io, true);
    if (e != NONE) {
        copy(data(kd, e), buf);
        link(kd, e, key, REF);
    }
    return 1;
}

namespace {

// The batch's reads; the entries of those that failed go again.
u64 read_batch(Kd kd, const Io& io, u64 dev, Run* runs, const u64* entries, u64 n) {
    if (n == 0) return 0;
    count(kd, s::reads);
    io.read_runs(kd, dev, runs, n);
    u64 kept = 0;
    for (u64 j = 0; j < n; ++j) {
        if (runs[j].ok != 0) ++kept;
        else unlink(kd, entries[j]);
    }
    return kept;
}

}  // namespace

u64 prefetch(Kd kd, const Io& io, u64 dev, const u64* lbas, u64 n, u64 most) {
    if (io.read_runs == nullptr) return 0;
    Run runs[BATCH];
    u64 entries[BATCH], batched = 0, kept = 0, sent = 0;
    for (u64 i = 0; i < n && sent < most; ++i) {
        if (!keyable(dev, lbas[i])) continue;
        u64 key = key_of(dev, lbas[i]);
        if (find(kd, key) != NONE) continue;
        u64 e = take(kd, io, false);
        if (e == NONE) break;
        // Linked at once so neither a repeat in lbas nor the next take finds
        // it free; nothing reads the cache before the batch is in.
        link(kd, e, key, REF);
        entries[batched] = e;
        runs[batched++] = Run{lbas[i], 1, data(kd, e), 0};
        ++sent;
        if (batched == BATCH) {
            kept += read_batch(kd, io, dev, runs, entries, batched);
            batched = 0;
        }
    }
    return kept + read_batch(kd, io, dev, runs, entries, batched);
}

namespace {
u64& lost_word(Kd kd, u64 dev) { return word(kd, s::lost + index_in(dev / 64, s::LOST_WORDS)); }
bool is_lost(Kd kd, u64 dev) { return dev <= DEV_LIMIT && (lost_word(kd, dev) >> (dev % 64) & 1) != 0; }
u64& order_word(Kd kd, u64 dev) { return word(kd, s::ordered + index_in(dev / 64, s::LOST_WORDS)); }
bool in_order(Kd kd, u64 dev) { return dev <= DEV_LIMIT && (order_word(kd, dev) >> (dev % 64) & 1) != 0; }
}  // namespace

void keep_order(Kd kd, u64 dev, bool on) {
    if (dev > DEV_LIMIT) return;
    if (on) order_word(kd, dev) |= 1ull << (dev % 64);
    else order_word(kd, dev) &= ~(1ull << (dev % 64));
}

namespace {
u64& groups_word(Kd kd, u64 i) {
    return reinterpret_cast<u64*>(kd + layout::BCACHE_GROUPS)[index_in(i, GROUP_STARTS + 1)];
}

// The group of lba on the device that has group starts.
u64 group_of(Kd kd, u64 lba) {
    u64 g = 0;
    for (u64 i = 0; i < GROUP_STARTS; ++i)
        if (groups_word(kd, i + 1) != 0 && lba >= groups_word(kd, i + 1)) g = i + 1;
    return g;
}
}  // namespace

void order_groups(Kd kd, u64 dev, const u64* starts, u64 n) {
    for (u64 i = 0; i <= GROUP_STARTS; ++i) groups_word(kd, i) = 0;
    if (dev > DEV_LIMIT || n == 0) return;
    u64 last = 0;
    for (u64 i = 0; i < n && i < GROUP_STARTS; ++i) {
        // Starts out of order would put a block in two groups' places.
        if (starts[i] <= last) return;
        last = starts[i];
    }
    for (u64 i = 0; i < n && i < GROUP_STARTS; ++i) groups_word(kd, i + 1) = starts[i];
    groups_word(kd, 0) = dev + 1;
}

u64 write(Kd kd, const Io& io, u64 dev, u64 lba, u64 buf, bool later, bool fresh) {
    // After a write-back nobody heard failed, what is written later may name
    // blocks the disk never got: it is refused until a write-back answers
    // the failure.
    if (later && is_lost(kd, dev)) return 0;
    if (!keyable(dev, lba)) return io.write(kd, dev, lba, 1, buf);
    if (held_ahead(kd, dev, lba)) forget_ahead(kd);
    u64 key = key_of(dev, lba);
    u64 i = find(kd, key);
    if (!later) {
        count(kd, s::writes);
        if (io.write(kd, dev, lba, 1, buf) == 0) {
            // What the disk holds now is unknown: no copy may stand for it.
            if (i != NONE) unlink(kd, i);
            return 0;
        }
        if (i != NONE) {
            copy(data(kd, i), buf);
            flags_at(kd, i) = static_cast<u8>((flags_at(kd, i) & ~(DIRTY | FRESH)) | REF);
        }
        return 1;
    }
    if (i == NONE) {
        i = take(kd, io, true);
        // The eviction's write-back failed and dropped the device's dirty
        // blocks: this one would name them.
        if (is_lost(kd, dev)) return 0;
        // No room at all: the block goes to the disk now, which is as early
        // as any write-back could have put it there.
        if (i == NONE) {
            count(kd, s::writes);
            return io.write(kd, dev, lba, 1, buf);
        }
        link(kd, i, key, 0);
    }
    copy(data(kd, i), buf);
    flags_at(kd, i) = static_cast<u8>(flags_at(kd, i) | DIRTY | REF | (fresh ? FRESH : 0));
    return 1;
}

u64 move(Kd kd, u64 dev, u64 from, u64 to) {
    if (!keyable(dev, from) || !keyable(dev, to) || from == to || is_lost(kd, dev)) return 0;
    u64 i = find(kd, key_of(dev, from));
    if (i == NONE || (flags_at(kd, i) & DIRTY) != 0) return 0;
    if (held_ahead(kd, dev, to)) forget_ahead(kd);
    // The old copy of to, dirty or not, is replaced as a write would.
    u64 old = find(kd, key_of(dev, to));
    if (old != NONE) unlink(kd, old);
    unlink(kd, i);
    link(kd, i, key_of(dev, to), DIRTY | REF);
    return 1;
}

void write_back_unheard(Kd kd, const Io& io, u64 dev) {
    if (dev > DEV_LIMIT || write_back(kd, io, dev) != 0) return;
    lost_word(kd, dev) |= 1ull << (dev % 64);
}

namespace {

// Forgets the dirty blocks of dev unwritten: what the disk holds of them
// stays as it was.
void drop_dirty(Kd kd, u64 dev) {
    u64 n = word(kd, s::entries);
    for (u64 i = 0; i < n; ++i)
        if ((flags_at(kd, i) & (VALID | DIRTY)) == (VALID | DIRTY) && dev_of(key_at(kd, i)) == dev) unlink(kd, i);
    if (word(kd, s::ahead_dev) == dev) forget_ahead(kd);
}

// Hands the runs of a batch to the device side and settles their entries:
// clean when their run went, forgotten when it failed. False when any failed.
bool send(Kd kd, const Io& io, u64 dev, Run* runs, const u64* starts, u64 n) {
    if (n == 0) return true;
    if (io.write_runs != nullptr) {
        io.write_runs(kd, dev, runs, n);
    } else {
        // After a failed run the others are not tried: what follows in
        // block order may name what the failed one held.
        bool failed = false;
        for (u64 r = 0; r < n; ++r) {
            runs[r].ok = !failed && io.write(kd, dev, runs[r].lba, runs[r].n, runs[r].buf) != 0 ? 1 : 0;
            failed = failed || runs[r].ok == 0;
        }
    }
    bool ok = true;
    for (u64 r = 0; r < n; ++r) {
        count(kd, s::writes);
        bool done = runs[r].ok != 0;
        for (u64 j = 0; j < runs[r].n; ++j) {
            u64 e = order_at(kd, starts[r] + j);
            if (done) flags_at(kd, e) = static_cast<u8>(flags_at(kd, e) & ~(DIRTY | FRESH));
            else unlink(kd, e);
        }
        if (done) {
            count(kd, s::written, runs[r].n);
        } else {
            count(kd, s::failed, runs[r].n);
            ok = false;
            // What the disk holds of them is unknown now.
            if (word(kd, s::ahead_dev) == dev) forget_ahead(kd);
        }
    }
    return ok;
}

// The dirty blocks of dev whose FRESH bit is `fresh` to the device in block
// order, contiguous runs in one command, the runs in batches the device may
// work on together (a single block straight from its entry, longer runs
// side by side in the bounce buffer); how many went, or NONE when a write
// failed (those blocks are forgotten).
u64 write_dirty(Kd kd, const Io& io, u64 dev, bool fresh) {
    u64 n = word(kd, s::entries), m = 0;
    u8 want = static_cast<u8>(VALID | DIRTY | (fresh ? FRESH : 0));
    // The first group of a device that keeps its order names nothing: it
    // goes with the new blocks, a round before the groups that name them.
    bool first_too = fresh && in_order(kd, dev) && groups_word(kd, 0) == dev + 1;
    for (u64 i = 0; i < n; ++i) {
        u8 f = static_cast<u8>(flags_at(kd, i) & (VALID | DIRTY | FRESH));
        if (dev_of(key_at(kd, i)) != dev) continue;
        if (f == want || (first_too && f == (VALID | DIRTY) && group_of(kd, lba_of(key_at(kd, i))) == 0))
            order_at(kd, m++) = static_cast<u16>(i);
    }
    if (m == 0) return 0;
    sort(kd, m);
    u64 bounce = word(kd, s::bounce), most = longest(kd, io, dev), room = word(kd, s::bounce_blocks);
    if (room > LONG_RUN) room = LONG_RUN;
    Run runs[BATCH];
    u64 starts[BATCH], batched = 0, used = 0;
    // The new blocks go in any order: nothing on the disk names them. The
    // older ones of a device that keeps its order go a group at a time.
    bool ordered = !fresh && in_order(kd, dev), grouped = ordered && groups_word(kd, 0) == dev + 1;
    u64 group = 0;
    bool ok = true;
    for (u64 at = 0; at < m;) {
        u64 first = order_at(kd, at), len = 1;
        u64 lba = lba_of(key_at(kd, first));
        u64 g = grouped ? group_of(kd, lba) : 0;
        // A run stays inside its group.
        if (bounce != 0)
            while (at + len < m && len < most && key_at(kd, order_at(kd, at + len)) == key_at(kd, first) + len &&
                   (!grouped || group_of(kd, lba + len) == g))
                ++len;
        // Without groups every run is one.
        bool next_group = ordered && batched != 0 && (!grouped || g != group);
        group = g;
        if (batched == BATCH || next_group || (len > 1 && used + len > room)) {
            ok = send(kd, io, dev, runs, starts, batched);
            batched = used = 0;
            if (!ok) break;
        }
        u64 buf = data(kd, first);
        if (len > 1) {
            buf = bounce + used * BLOCK;
            for (u64 j = 0; j < len; ++j) copy(buf + j * BLOCK, data(kd, order_at(kd, at + j)));
            used += len;
        }
        runs[batched] = Run{lba, len, buf, 0};
        starts[batched++] = at;
        at += len;
    }
    if (ok) ok = send(kd, io, dev, runs, starts, batched);
    if (ok) return m;
    // The blocks not sent yet stay off the disk as well.
    drop_dirty(kd, dev);
    return NONE;
}

}  // namespace

u64 write_back(Kd kd, const Io& io, u64 dev) {
    // Blocks an earlier, unheard write-back lost fail this one: the step that
    // wrote them must not be taken as done, and nothing written since goes
    // out, since it may name them.
    if (is_lost(kd, dev)) {
        lost_word(kd, dev) &= ~(1ull << (dev % 64));
        drop_dirty(kd, dev);
        return 0;
    }
    u64 fresh = write_dirty(kd, io, dev, true);
    if (fresh != 0) count(kd, s::write_backs);
    // What names the new blocks waits until they are on the medium; should
    // they not get there, it never goes: the disk keeps what it held.
    if (fresh == NONE || (fresh != 0 && io.flush != nullptr && io.flush(kd, dev) == 0)) {
        drop_dirty(kd, dev);
        return 0;
    }
    u64 rest = write_dirty(kd, io, dev, false);
    if (rest != 0 && fresh == 0) count(kd, s::write_backs);
    return rest == NONE ? 0 : 1;
}

void drop(Kd kd, u64 dev) {
    if (word(kd, s::ahead_dev) == dev) forget_ahead(kd);
    if (dev <= DEV_LIMIT) lost_word(kd, dev) &= ~(1ull << (dev % 64));
    u64 n = word(kd, s::entries);
    for (u64 i = 0; i < n; ++i)
        if ((flags_at(kd, i) & VALID) != 0 && dev_of(key_at(kd, i)) == dev) unlink(kd, i);
}

u64 dirty(Kd kd, u64 dev) {
    u64 n = word(kd, s::entries), d = 0;
    for (u64 i = 0; i < n; ++i)
        if ((flags_at(kd, i) & (VALID | DIRTY)) == (VALID | DIRTY) && dev_of(key_at(kd, i)) == dev) ++d;
    return d;
}

u64 counter(Kd kd, u64 which) { return which < s::COUNT ? word(kd, which) : 0; }

}  // namespace bcache
