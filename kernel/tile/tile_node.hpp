// Word offsets of a tiling node and the link helpers the tiling files share.
#pragma once
#include "kernel/tile/tile.hpp"

namespace tile {

namespace nf {
constexpr u64 used = 0x00, parent = 0x08, first = 0x10, last = 0x18, next = 0x20, prev = 0x28, kind = 0x30,
              layout = 0x38, dir = 0x40, share = 0x48, client = 0x50, x = 0x58, y = 0x60, w = 0x68, h = 0x70,
              active = 0x78;
}  // namespace nf
static_assert(__builtin_offsetof(Node, parent) == nf::parent && __builtin_offsetof(Node, share) == nf::share);
static_assert(__builtin_offsetof(Node, client) == nf::client && __builtin_offsetof(Node, active) == nf::active);
static_assert(__builtin_offsetof(Globals, last_x) == 0x80 && __builtin_offsetof(Globals, nosub) == 0xA0);
static_assert(__builtin_offsetof(Globals, bind_count) == 0xB0 && __builtin_offsetof(Globals, failbits) == 0xD0);

constexpr u64 LEAF = 0, BOX = 1;
constexpr u64 SPLIT = 0, TABBED = 1, STACKED = 2;

// A stored link (index + 1, 0 for none) as an index, 255 for none.
inline u64 link(Kd kd, u64 i, u64 off) {
    u64 v = ng(kd, i, off);
    return v == 0 ? NONE : v - 1;
}
inline void set_link(Kd kd, u64 i, u64 off, u64 n) { nset(kd, i, off, n >= NODES ? 0 : n + 1); }
inline u64 gl(u64 n) { return n >= NODES ? 0 : n + 1; }
inline bool is_box(Kd kd, u64 i) { return ng(kd, i, nf::kind) == BOX; }
inline bool is_leaf_used(Kd kd, u64 i) { return i < NODES && ng(kd, i, nf::used) != 0 && !is_box(kd, i); }
inline bool used_node(Kd kd, u64 i) { return i < NODES && ng(kd, i, nf::used) != 0; }

}  // namespace tile
