// eBPF maps: four array or hash tables of up to 64 u64 key/value entries,
// shared by the programs (kernel functions 1-3) and ring 3.
#pragma once
#include "kernel/lib/types.hpp"

namespace ebpfmap {

constexpr u64 MAPS = 4;
constexpr u64 ENTRIES = 64;
constexpr u64 NONE = 64;      // "no entry" of slot_of and find
constexpr u64 NO_MAP = 4;     // create's failure
enum : u64 { K_FREE = 0, K_ARRAY = 1, K_HASH = 2 };
// Counter offsets for mp().
enum : u64 { C_HITS = 0, C_MISSES = 8, C_UPDATES = 16 };

struct Header {
    u64 kind, capacity, count;
};
struct Entry {
    u64 used, key, value;
};
struct Table {
    u64 hits, misses, updates;
    Header hdr[MAPS];
    Entry entries[MAPS][ENTRIES];
};
Table& table(Kd kd);

void init(Kd kd);
u64 mp(u64 offset);
u64 hat(u64 map);
u64 eat(Kd kd, u64 map, u64 j);
u64 create(Kd kd, u64 kind, u64 capacity);
u64 destroy(Kd kd, u64 map);
u64 lookup(Kd kd, u64 map, u64 key);
u64 lookup_value(Kd kd, u64 map, u64 key, u64* found);
u64 update(Kd kd, u64 map, u64 key, u64 value);
u64 delete_(Kd kd, u64 map, u64 key);
u64 slot_of(Kd kd, u64 map, u64 key);
u64 find(Kd kd, u64 map, u64 key, u64 insert);
u64 hash(u64 key, u64 capacity);
u64 kind_of(Kd kd, u64 map);
u64 entries_of(Kd kd, u64 map);
u64 count_of(Kd kd, u64 map);
u64 used(Kd kd, u64 map);
u64 key_at(Kd kd, u64 map, u64 j);
u64 value_at(Kd kd, u64 map, u64 j);
u64 slot_used(Kd kd, u64 map, u64 j);
u64 hits(Kd kd);
u64 misses(Kd kd);
u64 updates(Kd kd);

}  // namespace ebpfmap
