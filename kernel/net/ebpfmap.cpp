/*
 * Keeps four maps in one Table in kernel state, each an array or an open-addressing hash of up to
 * 64 u64 entries, with hit, miss and update counters. create claims the first free header; an
 * array starts with every index used and keyed by itself. Hash maps take a home bucket from hash
 * and probe linearly in find, which update and delete_ share. delete_ re-inserts the entries after
 * a removed one so that probing keeps working. lookup gives the interpreter a pointer to the
 * value, while lookup_value copies the value out.
 */
#include "kernel/net/ebpfmap.hpp"

#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"

namespace ebpfmap {

static_assert(sizeof(Table) == layout::EBPF_MAPS_SIZE);

namespace {

void count(Kd kd, u64 off) { kstate::add(kd, layout::EBPF_MAPS + off, 1); }

// Live means an index below four whose header kind is not K_FREE.
bool live(Kd kd, u64 map) { return map < MAPS && table(kd).hdr[map].kind != K_FREE; }

}  // namespace

Table& table(Kd kd) { return *reinterpret_cast<Table*>(kd + layout::EBPF_MAPS); }

void init(Kd kd) { __builtin_memset(&table(kd), 0, sizeof(Table)); }

u64 mp(u64 offset) { return layout::EBPF_MAPS + offset; }
// 24 bytes of counters come first, then 24 bytes per header; map 2 is at EBPF_MAPS + 72.
u64 hat(u64 map) { return layout::EBPF_MAPS + 3 * 8 + index_in(map, MAPS) * sizeof(Header); }
u64 eat(Kd kd, u64 map, u64 j) {
    return reinterpret_cast<u64>(&table(kd).entries[index_in(map, MAPS)][index_in(j, ENTRIES)]);
}

// Keeps bits 40-63 of the 64-bit product and reduces them mod capacity: key 1 with capacity 8
// gives 0x9E3779 mod 8 = 1. A capacity of 0 gives 0.
u64 hash(u64 key, u64 capacity) {
    if (capacity == 0) return 0;
    return (wrap_mul<u64>(key, 0x9E3779B97F4A7C15ull) >> 40) % capacity;
}

u64 create(Kd kd, u64 kind, u64 capacity) {
    // Kind must be array or hash and capacity 1-64; invalid arguments, or all four maps in use,
    // return NO_MAP.
    if ((kind != K_ARRAY && kind != K_HASH) || capacity == 0 || capacity > ENTRIES) return NO_MAP;
    Table& t = table(kd);
    for (u64 m = 0; m < MAPS; ++m) {
        if (t.hdr[m].kind != K_FREE) continue;
        __builtin_memset(t.entries[m], 0, sizeof(t.entries[m]));
        t.hdr[m] = Header{kind, capacity, 0};
        if (kind == K_ARRAY) {
            // Every array index is used with key j, so count equals capacity from the start.
            for (u64 j = 0; j < capacity; ++j) t.entries[m][j] = Entry{1, j, 0};
            t.hdr[m].count = capacity;
        }
        return m;
    }
    return NO_MAP;
}

u64 destroy(Kd kd, u64 map) {
    if (!live(kd, map)) return 0;
    Table& t = table(kd);
    t.hdr[map] = Header{0, 0, 0};
    __builtin_memset(t.entries[map], 0, sizeof(t.entries[map]));
    return 1;
}

// Probes at most c buckets from the home bucket, wrapping at c. The first empty bucket ends the
// search: with insert == 1 it is returned for the new key, otherwise NONE is returned. A full map
// without the key returns NONE.
u64 find(Kd kd, u64 map, u64 key, u64 insert) {
    if (map >= MAPS) return NONE;
    Table& t = table(kd);
    u64 c = t.hdr[map].capacity;
    if (c == 0 || c > ENTRIES) return NONE;
    u64 j = hash(key, c);
    for (u64 k = 0; k < c; ++k) {
        const Entry& e = t.entries[map][j];
        if (e.used == 0) return insert == 1 ? j : NONE;
        if (e.key == key) return j;
        j = j + 1 == c ? 0 : j + 1;
    }
    return NONE;
}

u64 slot_of(Kd kd, u64 map, u64 key) {
    if (!live(kd, map)) return NONE;
    const Header& h = table(kd).hdr[map];
    if (h.kind == K_ARRAY) return key < h.capacity ? key : NONE;
    return find(kd, map, key, 0);
}

// Returns the address of the value word, which a program may read or write, or 0 on a miss; an
// invalid map counts as a miss.
u64 lookup(Kd kd, u64 map, u64 key) {
    u64 j = map < MAPS ? slot_of(kd, map, key) : NONE;
    if (j == NONE) {
        count(kd, C_MISSES);
        return 0;
    }
    count(kd, C_HITS);
    return reinterpret_cast<u64>(&table(kd).entries[map][j].value);
}

u64 lookup_value(Kd kd, u64 map, u64 key, u64* found) {
    u64 j = slot_of(kd, map, key);
    *found = j == NONE ? 0 : 1;
    return j == NONE ? 0 : table(kd).entries[map][j].value;
}

// Returns 0 when the value is stored. Returns 1 for a dead map, an array key at or past capacity,
// or a full hash map. updates grows for every call on a live map, whether it succeeds or fails.
u64 update(Kd kd, u64 map, u64 key, u64 value) {
    if (!live(kd, map)) return 1;
    count(kd, C_UPDATES);
    Table& t = table(kd);
    Header& h = t.hdr[map];
    if (h.kind == K_ARRAY) {
        if (key >= h.capacity) return 1;
        t.entries[map][key].value = value;
        return 0;
    }
    u64 j = find(kd, map, key, 1);
    if (j == NONE) return 1;
    Entry& e = t.entries[map][j];
    // A new key takes the empty bucket find returned and raises count; an existing key only has
    // its value replaced.
    if (e.used == 0) {
        e.used = 1;
        e.key = key;
        h.count = h.count + 1;
    }
    e.value = value;
    return 0;
}

u64 delete_(Kd kd, u64 map, u64 key) {
    if (!live(kd, map)) return 1;
    Table& t = table(kd);
    Header& h = t.hdr[map];
    // Array entries are never freed; delete only zeroes the value.
    if (h.kind == K_ARRAY) {
        if (key >= h.capacity) return 1;
        t.entries[map][key].value = 0;
        return 0;
    }
    u64 j = find(kd, map, key, 0);
    if (j == NONE) return 1;
    u64 c = h.capacity;
    t.entries[map][j] = Entry{0, 0, 0};
    h.count = h.count - 1;
    // Re-insert the rest of the cluster so that no probe stops at the hole.
    u64 k = j;
    for (u64 step = 0; step < c; ++step) {
        k = k + 1 == c ? 0 : k + 1;
        Entry& e = t.entries[map][k];
        if (e.used == 0) break;
        // Each entry up to the next empty bucket is removed and stored again through update, which
        // may move it back into the hole. count drops here and rises again in update, so it ends
        // one below its start, and every move also counts as an update.
        Entry moved = e;
        e = Entry{0, 0, 0};
        h.count = h.count - 1;
        update(kd, map, moved.key, moved.value);
    }
    return 0;
}

// An out-of-range map reads as kind 0, capacity 0 and count 0.
u64 kind_of(Kd kd, u64 map) { return map < MAPS ? table(kd).hdr[map].kind : 0; }
u64 entries_of(Kd kd, u64 map) { return map < MAPS ? table(kd).hdr[map].capacity : 0; }
u64 count_of(Kd kd, u64 map) { return map < MAPS ? table(kd).hdr[map].count : 0; }
u64 used(Kd kd, u64 map) { return kind_of(kd, map) != K_FREE ? 1 : 0; }
u64 key_at(Kd kd, u64 map, u64 j) { return map < MAPS && j < ENTRIES ? table(kd).entries[map][j].key : 0; }
u64 value_at(Kd kd, u64 map, u64 j) { return map < MAPS && j < ENTRIES ? table(kd).entries[map][j].value : 0; }
u64 slot_used(Kd kd, u64 map, u64 j) { return map < MAPS && j < ENTRIES ? table(kd).entries[map][j].used : 0; }
u64 hits(Kd kd) { return table(kd).hits; }
u64 misses(Kd kd) { return table(kd).misses; }
u64 updates(Kd kd) { return table(kd).updates; }

}  // namespace ebpfmap
