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
constexpr u64 HINTS = KEYS + SLOTS * 64;               // HINT_COUNT bytes
constexpr u64 HINT_COUNT = 64;
constexpr u64 BLOCKS = layout::STOR4_REGION + 0x800; // SLOTS x 512 bytes
static_assert(HINTS + HINT_COUNT <= BLOCKS && BLOCKS + SLOTS * BLOCK <= layout::BLK4_REGION);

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

// The slot a block was last found in, by the block's low bits: a hint,
// checked against the key before it is believed.
u8& hint(Kd kd, u64 block) { return reinterpret_cast<u8*>(kd + HINTS)[block % HINT_COUNT]; }

// The slot holding block, or SLOTS. A stat or a lookup views the same
// blocks over and over: the slot of the last hit, then the block's hint,
// are tried before the keys are scanned.
[[gnu::noinline]] u64 slot_scan(Kd kd, u64 block) {
    const u64* keys = reinterpret_cast<const u64*>(kd + KEYS);
    u64 s = 0;
    while (s < SLOTS && keys[s * 8 + k::block] != block + 1) ++s;
    if (s != SLOTS) {
        word(kd, w::last) = s;
        hint(kd, block) = static_cast<u8>(s);
    }
    return s;
}

// The slot of the last hit or the block's hint when either holds it, else
// SLOTS (the keys are not scanned).
[[gnu::always_inline]] inline u64 slot_hinted(Kd kd, u64 block) {
    const u64* keys = reinterpret_cast<const u64*>(kd + KEYS);
    u64 s = reinterpret_cast<const u64*>(kd + WORDS)[w::last];
    if (s < SLOTS && keys[s * 8 + k::block] == block + 1) return s;
    s = hint(kd, block);
    if (s >= SLOTS || keys[s * 8 + k::block] != block + 1) return SLOTS;
    reinterpret_cast<u64*>(kd + WORDS)[w::last] = s;
    return s;
}

u64 slot_of(Kd kd, u64 block) {
    u64 s = slot_hinted(kd, block);
    return s != SLOTS ? s : slot_scan(kd, block);
}

[[gnu::always_inline]] inline u64 hit(Kd kd, u64 s, u64 now) {
    u64* words = reinterpret_cast<u64*>(kd + WORDS);
    words[w::hits] = wrap_add<u64>(words[w::hits], 1);
    reinterpret_cast<u64*>(kd + KEYS)[s * 8 + k::used] = now;
    return kd + BLOCKS + s * BLOCK;
}

// A block neither the last hit nor its hint found: scanned for, else read
// into an empty slot or the least recently used one.
[[gnu::noinline]] u64 view_slow(Kd kd, u64 block, u64 now) {
    if (u64 s = slot_scan(kd, block); s != SLOTS) return hit(kd, s, now);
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
    hint(kd, block) = static_cast<u8>(victim);
    return data(kd, victim);
}

}  // namespace

// Most views find their block: that path stays short.
u64 view(Kd kd, u64 block) {
    if (block + 1 == 0) return 0;
    u64* words = reinterpret_cast<u64*>(kd + WORDS);
    u64 now = wrap_add<u64>(words[w::clock], 1);
    words[w::clock] = now;
    u64 s = slot_hinted(kd, block);
    return s == SLOTS ? view_slow(kd, block, now) : hit(kd, s, now);
}

bool same(Kd kd, u64 block, u64 buf) {
    u64 s = slot_of(kd, block);
    if (s == SLOTS || data(kd, s) == buf) return false;
    return __builtin_memcmp(reinterpret_cast<const void*>(data(kd, s)), reinterpret_cast<const void*>(buf), BLOCK) == 0;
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
