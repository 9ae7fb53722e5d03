#include "kernel/fs/ofsm.hpp"

#include "kernel/block/blk.hpp"
#include "kernel/fs/ofsj.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/layout.hpp"

namespace ofsm {

namespace {

// In the storage block of kdata: counters, one key record of eight words
// per slot, then the slots' blocks.
constexpr u64 SLOTS = 24;
constexpr u64 BLOCK = 512;
constexpr u64 WORDS = layout::STOR4_REGION;          // 8 words
constexpr u64 KEYS = layout::STOR4_REGION + 0x40;    // SLOTS x 8 words
constexpr u64 BLOCKS = layout::STOR4_REGION + 0x800; // SLOTS x 512 bytes
static_assert(KEYS + SLOTS * 64 <= BLOCKS && BLOCKS + SLOTS * BLOCK <= layout::BLK4_REGION);

// Key record of one slot: block + 1 (0: empty) and its last use. Every copy
// belongs to the window checked at the start of the section and to the
// journal's transactions since its last drop (a drop empties them all).
namespace k {
constexpr u64 block = 0, used = 1;
}

u64& word(Kd kd, u64 f) { return reinterpret_cast<u64*>(kd + WORDS)[index_in(f, w::COUNT)]; }
u64& key(Kd kd, u64 s, u64 f) { return reinterpret_cast<u64*>(kd + KEYS)[index_in(s, SLOTS) * 8 + f]; }
u64 data(Kd kd, u64 s) { return kd + BLOCKS + index_in(s, SLOTS) * BLOCK; }
void copy(u64 dst, u64 src) { __builtin_memcpy(reinterpret_cast<void*>(dst), reinterpret_cast<const void*>(src), BLOCK); }

// The slot holding block, or SLOTS. A stat or a lookup views the same few
// blocks over and over: the slot of the last hit is tried first, and the
// scan compares the keys in place.
u64 slot_of(Kd kd, u64 block) {
    const u64* keys = reinterpret_cast<const u64*>(kd + KEYS);
    u64 s = word(kd, w::last);
    if (s >= SLOTS || keys[s * 8 + k::block] != block + 1)
        for (s = 0; s < SLOTS && keys[s * 8 + k::block] != block + 1; ++s) {
        }
    if (s != SLOTS) word(kd, w::last) = s;
    return s;
}

}  // namespace

u64 view(Kd kd, u64 block) {
    if (block + 1 == 0) return 0;
    u64 now = wrap_add<u64>(word(kd, w::clock), 1);
    word(kd, w::clock) = now;
    u64 s = slot_of(kd, block);
    if (s != SLOTS) {
        word(kd, w::hits) = wrap_add<u64>(word(kd, w::hits), 1);
        key(kd, s, k::used) = now;
        return data(kd, s);
    }
    word(kd, w::misses) = wrap_add<u64>(word(kd, w::misses), 1);
    // An empty slot, else the least recently used.
    u64 victim = 0;
    for (u64 t = 0; t < SLOTS; ++t) {
        if (key(kd, t, k::block) == 0) {
            victim = t;
            break;
        }
        if (key(kd, t, k::used) < key(kd, victim, k::used)) victim = t;
    }
    key(kd, victim, k::block) = 0;
    // A scan of a directory larger than the memo comes back here for each
    // of its blocks every time: the block cache must hold them.
    blk::KeepReads keep;
    if (!ofsj::read(kd, block, data(kd, victim))) return 0;
    key(kd, victim, k::block) = block + 1;
    key(kd, victim, k::used) = now;
    return data(kd, victim);
}

void wrote(Kd kd, u64 block, u64 buf) {
    u64 s = slot_of(kd, block);
    if (s == SLOTS) return;
    if (data(kd, s) != buf) copy(data(kd, s), buf);
    word(kd, w::updates) = wrap_add<u64>(word(kd, w::updates), 1);
}

void lost(Kd kd, u64 block) {
    u64 s = slot_of(kd, block);
    if (s != SLOTS) key(kd, s, k::block) = 0;
}

void clear(Kd kd) {
    for (u64 s = 0; s < SLOTS; ++s) key(kd, s, k::block) = 0;
}

void enter(Kd kd) {
    u64 dev = blk::device(kd) + 1, first = blk::first(kd);
    if (word(kd, w::dev) == dev && word(kd, w::first) == first) return;
    clear(kd);
    word(kd, w::dev) = dev;
    word(kd, w::first) = first;
}

u64 counter(Kd kd, u64 which) { return which < w::COUNT ? word(kd, which) : 0; }

}  // namespace ofsm
