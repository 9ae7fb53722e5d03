// The tiling tree store: globals, the 96 node records, getters, node
// allocation, sibling lists, share renormalising, walks, visibility, focus
// and the changed rectangle the window manager repaints after an edit.
#include "kernel/tile/tile.hpp"

#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/tile/tile_node.hpp"

namespace tile {

// Globals must fit inside the 0x200 bytes at TILE_GLOBALS.
static_assert(sizeof(Globals) <= 0x200);

// glob gives typed access to the globals region, and tg and ts reach the same bytes by offset
// through kstate.
Globals& glob(Kd kd) { return *reinterpret_cast<Globals*>(kd + layout::TILE_GLOBALS); }

u64 tg(Kd kd, u64 off) { return kstate::get(kd + layout::TILE_GLOBALS, off); }
void ts(Kd kd, u64 off, u64 v) { kstate::set(kd + layout::TILE_GLOBALS, off, v); }

// Out-of-range indices (255 above all) read as an all-zero node and swallow
// writes: the walks rely on it.
u64 ng(Kd kd, u64 i, u64 off) {
    if (i >= NODES || off >= sizeof(Node)) return 0;
    return kstate::get(kd + layout::TILE_NODES + i * sizeof(Node), off);
}
// Uses the same bounds as ng, so a write to a missing node is silently dropped.
void nset(Kd kd, u64 i, u64 off, u64 v) {
    if (i >= NODES || off >= sizeof(Node)) return;
    kstate::set(kd + layout::TILE_NODES + i * sizeof(Node), off, v);
}

u64 ready(Kd kd) { return glob(kd).ready != 0 ? 1 : 0; }
// root and focus are stored as index + 1, so a stored 0 reads back as NONE.
u64 root(Kd kd) { return glob(kd).root == 0 ? NONE : glob(kd).root - 1; }
u64 nodes(Kd kd) { return glob(kd).nodes; }
u64 leaves(Kd kd) { return glob(kd).leaves; }
u64 focus(Kd kd) { return glob(kd).focus == 0 ? NONE : glob(kd).focus - 1; }
// Returns 0 when nothing has focus.
u64 focus_client(Kd kd) {
    u64 f = focus(kd);
    return f == NONE ? 0 : ng(kd, f, nf::client);
}
u64 area_x(Kd kd) { return glob(kd).area_x; }
u64 area_y(Kd kd) { return glob(kd).area_y; }
u64 area_w(Kd kd) { return glob(kd).area_w; }
u64 area_h(Kd kd) { return glob(kd).area_h; }
u64 relayouts(Kd kd) { return glob(kd).relayouts; }
u64 checks(Kd kd) { return glob(kd).checks; }
u64 violations(Kd kd) { return glob(kd).violations; }
u64 inserts(Kd kd) { return glob(kd).inserts; }
u64 removes(Kd kd) { return glob(kd).removes; }
u64 ops(Kd kd) { return glob(kd).ops; }
u64 peak(Kd kd) { return glob(kd).peak; }
u64 splits(Kd kd) { return glob(kd).splits; }
u64 collapses(Kd kd) { return glob(kd).collapses; }
u64 last_x(Kd kd) { return glob(kd).last_x; }
u64 last_y(Kd kd) { return glob(kd).last_y; }
u64 last_w(Kd kd) { return glob(kd).last_w; }
u64 last_h(Kd kd) { return glob(kd).last_h; }
u64 nosub(Kd kd) { return glob(kd).nosub != 0 ? 1 : 0; }
u64 next_split(Kd kd) { return glob(kd).next_split; }
u64 n_used(Kd kd, u64 i) { return ng(kd, i, nf::used) != 0 ? 1 : 0; }
u64 n_x(Kd kd, u64 i) { return ng(kd, i, nf::x); }
u64 n_y(Kd kd, u64 i) { return ng(kd, i, nf::y); }
u64 n_w(Kd kd, u64 i) { return ng(kd, i, nf::w); }
u64 n_h(Kd kd, u64 i) { return ng(kd, i, nf::h); }
u64 n_kind(Kd kd, u64 i) { return ng(kd, i, nf::kind); }
u64 n_layout(Kd kd, u64 i) { return ng(kd, i, nf::layout); }
u64 n_dir(Kd kd, u64 i) { return ng(kd, i, nf::dir); }
u64 n_frac(Kd kd, u64 i) { return ng(kd, i, nf::share); }
u64 n_client(Kd kd, u64 i) { return ng(kd, i, nf::client); }
u64 n_parent(Kd kd, u64 i) { return link(kd, i, nf::parent); }
u64 n_first(Kd kd, u64 i) { return link(kd, i, nf::first); }
u64 n_last(Kd kd, u64 i) { return link(kd, i, nf::last); }
u64 n_next(Kd kd, u64 i) { return link(kd, i, nf::next); }
u64 n_prev(Kd kd, u64 i) { return link(kd, i, nf::prev); }
u64 n_active(Kd kd, u64 i) { return link(kd, i, nf::active); }
// The count is capped at WALK, so a damaged sibling chain cannot loop forever.
u64 n_children(Kd kd, u64 i) {
    u64 n = 0;
    for (u64 c = n_first(kd, i); c != NONE && n < WALK; c = n_next(kd, c)) n += 1;
    return n;
}

// Only the low byte counts: 0x100 clears the flag, while 0x01 sets it.
void set_nosub(Kd kd, u64 flag) { glob(kd).nosub = (flag & 0xFF) != 0 ? 1 : 0; }
// Values above 2 are ignored, and the previous choice is kept.
void set_next_split(Kd kd, u64 v) {
    if (v <= 2) glob(kd).next_split = v;
}

// A zero-width or zero-height area is rejected with 0 before anything is cleared. Otherwise every
// node record is zeroed 8 bytes at a time, all counters are reset, the rng is seeded, the whole
// area is marked, and three key bindings are installed. ready is set last, so set_area refuses to
// run until every earlier step is done.
u64 init(Kd kd, u64 x, u64 y, u64 w, u64 h) {
    if (w == 0 || h == 0) return 0;
    for (u64 i = 0; i < NODES; ++i)
        for (u64 off = 0; off < sizeof(Node); off += 8) nset(kd, i, off, 0);
    Globals& g = glob(kd);
    g.root = g.nodes = g.leaves = g.focus = 0;
    g.area_x = x, g.area_y = y, g.area_w = w, g.area_h = h;
    g.relayouts = g.checks = g.violations = g.inserts = g.removes = g.ops = g.peak = 0;
    g.next_split = 0;
    g.splits = g.collapses = 0;
    g.rng = SEED;
    mark(kd, x, y, w, h);
    bind_reset(kd);
    bind_add(kd, 0x09, 1, 30, 0, 0, 0);
    bind_add(kd, 0x8B, 0, 32, 0, 0, 0);
    bind_add(kd, 0x8C, 0, 33, 0, 0, 0);
    g.ready = 1;
    return 1;
}

// Needs a finished init. Layout runs first so node rectangles match the new area, and then the
// whole area is marked for repaint.
u64 set_area(Kd kd, u64 x, u64 y, u64 w, u64 h) {
    Globals& g = glob(kd);
    if (g.ready == 0 || w == 0 || h == 0) return 0;
    g.area_x = x, g.area_y = y, g.area_w = w, g.area_h = h;
    relayout(kd);
    mark(kd, x, y, w, h);
    return 1;
}

// With nosub set, any rectangle is widened to the full area, so the window manager repaints
// everything.
void mark(Kd kd, u64 x, u64 y, u64 w, u64 h) {
    Globals& g = glob(kd);
    if (g.nosub != 0) x = g.area_x, y = g.area_y, w = g.area_w, h = g.area_h;
    g.last_x = x, g.last_y = y, g.last_w = w, g.last_h = h;
}

// NONE gives a zero-size changed rectangle, while the position stays as it was.
void mark_node(Kd kd, u64 n) {
    if (n == NONE) {
        glob(kd).last_w = glob(kd).last_h = 0;
        return;
    }
    mark(kd, n_x(kd, n), n_y(kd, n), n_w(kd, n), n_h(kd, n));
}

// First fit from index 0. The record is zeroed, marked used and given a whole share. peak keeps
// the highest node count ever reached. Returns NONE when all NODES records are in use.
u64 alloc(Kd kd) {
    for (u64 i = 0; i < NODES; ++i) {
        if (ng(kd, i, nf::used) != 0) continue;
        for (u64 off = 0; off < sizeof(Node); off += 8) nset(kd, i, off, 0);
        nset(kd, i, nf::used, 1);
        nset(kd, i, nf::share, WHOLE);
        Globals& g = glob(kd);
        g.nodes += 1;
        if (g.nodes > g.peak) g.peak = g.nodes;
        return i;
    }
    return NONE;
}

// Does nothing for a node that is not in use. Both counters are checked before they are
// decremented, so they cannot wrap below zero.
void release(Kd kd, u64 i) {
    if (!used_node(kd, i)) return;
    Globals& g = glob(kd);
    if (ng(kd, i, nf::kind) == LEAF && g.leaves != 0) g.leaves -= 1;
    nset(kd, i, nf::used, 0);
    if (g.nodes != 0) g.nodes -= 1;
}

u64 free_nodes(Kd kd) { return glob(kd).nodes >= NODES ? 0 : NODES - glob(kd).nodes; }

// Adds c as the last child of p, and makes c the active child if p had none.
void append(Kd kd, u64 p, u64 c) {
    set_link(kd, c, nf::parent, p);
    nset(kd, c, nf::next, 0);
    u64 last = n_last(kd, p);
    if (last == NONE) {
        nset(kd, c, nf::prev, 0);
        set_link(kd, p, nf::first, c);
    } else {
        set_link(kd, c, nf::prev, last);
        set_link(kd, last, nf::next, c);
    }
    set_link(kd, p, nf::last, c);
    if (ng(kd, p, nf::active) == 0) set_link(kd, p, nf::active, c);
}

// r has to be a child of p already. When r had no previous sibling, c becomes p's first child.
void insert_before(Kd kd, u64 p, u64 c, u64 r) {
    set_link(kd, c, nf::parent, p);
    set_link(kd, c, nf::next, r);
    u64 a = n_prev(kd, r);
    set_link(kd, r, nf::prev, c);
    if (a == NONE) {
        nset(kd, c, nf::prev, 0);
        set_link(kd, p, nf::first, c);
    } else {
        set_link(kd, c, nf::prev, a);
        set_link(kd, a, nf::next, c);
    }
    if (ng(kd, p, nf::active) == 0) set_link(kd, p, nf::active, c);
}

// When r is the last child, this is the same as append; otherwise c goes in front of r's next
// sibling.
void insert_after(Kd kd, u64 p, u64 c, u64 r) {
    u64 nx = n_next(kd, r);
    if (nx != NONE) insert_before(kd, p, c, nx);
    else append(kd, p, c);
}

// A node without a parent is left as it is. If c was the active child, the parent's new first
// child becomes active, or NONE if c was the only child.
void unlink(Kd kd, u64 c) {
    u64 p = n_parent(kd, c);
    if (p == NONE) return;
    u64 a = n_prev(kd, c), b = n_next(kd, c);
    if (a != NONE) set_link(kd, a, nf::next, b);
    else set_link(kd, p, nf::first, b);
    if (b != NONE) set_link(kd, b, nf::prev, a);
    else set_link(kd, p, nf::last, a);
    if (n_active(kd, p) == c) set_link(kd, p, nf::active, n_first(kd, p));
    nset(kd, c, nf::parent, 0);
    nset(kd, c, nf::next, 0);
    nset(kd, c, nf::prev, 0);
}

// Shares keep their proportions up to truncation; the last child takes the
// remainder so the sum is exactly the whole.
void normalize(Kd kd, u64 b) {
    // For example, shares 1, 1, 2 give a sum of 4: the first two children each get WHOLE/4 and the
    // last gets WHOLE minus twice that. If every share is 0, the children are split equally. A
    // computed share of 0 is raised to 1, and the clamp keeps the running total within WHOLE.
    u64 k = n_children(kd, b);
    if (k == 0) return;
    u64 sum = 0;
    u64 i = 0;
    for (u64 c = n_first(kd, b); c != NONE && i < WALK; c = n_next(kd, c), ++i) sum += ng(kd, c, nf::share);
    u64 acc = 0;
    i = 0;
    for (u64 c = n_first(kd, b); c != NONE && i < k; c = n_next(kd, c), ++i) {
        if (i + 1 == k) {
            nset(kd, c, nf::share, WHOLE - acc);
            break;
        }
        u64 s = sum != 0 ? ng(kd, c, nf::share) * WHOLE / sum : WHOLE / k;
        if (s == 0) s = 1;
        if (acc + s > WHOLE) s = WHOLE - acc;
        acc += s;
        nset(kd, c, nf::share, s);
    }
}

// Pre-order step: go to the first child if there is one; otherwise move on to the next node after
// this subtree.
u64 dfs_next(Kd kd, u64 n, u64 top) {
    u64 f = n_first(kd, n);
    if (f != NONE) return f;
    return dfs_skip(kd, n, top);
}

// Climbs from n until some ancestor has a next sibling. The walk never leaves top's subtree, and
// reaching top, or taking more than WALK steps, ends it with NONE.
u64 dfs_skip(Kd kd, u64 n, u64 top) {
    for (u64 i = 0; i < WALK; ++i) {
        if (n == top || n == NONE) return NONE;
        u64 nx = n_next(kd, n);
        if (nx != NONE) return nx;
        n = n_parent(kd, n);
    }
    return NONE;
}

// The root has depth 0, and the result is capped at WALK.
u64 depth_of(Kd kd, u64 n) {
    u64 d = 0;
    for (u64 p = n_parent(kd, n); p != NONE && d < WALK; p = n_parent(kd, p)) d += 1;
    return d;
}

// SPLIT boxes go down to their first child, and other layouts go to their active child, falling
// back to the first. Returns NONE for an empty box or a chain longer than WALK.
u64 first_leaf(Kd kd, u64 n) {
    for (u64 i = 0; i < WALK; ++i) {
        if (n == NONE) return NONE;
        if (!is_box(kd, n)) return n;
        u64 lay = ng(kd, n, nf::layout);
        if (lay == SPLIT) {
            n = n_first(kd, n);
        } else {
            u64 a = n_active(kd, n);
            n = a != NONE ? a : n_first(kd, n);
        }
    }
    return NONE;
}

// A node is hidden when some non-SPLIT ancestor has a different active child than the one on the
// path up. Reaching no root within WALK steps counts as hidden.
u64 visible(Kd kd, u64 n) {
    for (u64 i = 0; i < WALK; ++i) {
        u64 p = n_parent(kd, n);
        if (p == NONE) return 1;
        if (ng(kd, p, nf::layout) != SPLIT && n_active(kd, p) != n) return 0;
        n = p;
    }
    return 0;
}

// Makes each non-SPLIT ancestor point its active link down this path, so visible(n) returns 1
// afterwards.
void show(Kd kd, u64 n) {
    for (u64 i = 0; i < WALK; ++i) {
        u64 p = n_parent(kd, n);
        if (p == NONE) return;
        if (ng(kd, p, nf::layout) != SPLIT) set_link(kd, p, nf::active, n);
        n = p;
    }
}

// A box hands focus to its first_leaf, and an empty box leaves focus unchanged. The index is
// stored + 1 to match focus().
void set_focus(Kd kd, u64 n) {
    if (!used_node(kd, n)) return;
    if (!is_box(kd, n)) {
        glob(kd).focus = n + 1;
        show(kd, n);
        return;
    }
    u64 l = first_leaf(kd, n);
    if (l == NONE) return;
    glob(kd).focus = l + 1;
    show(kd, l);
}

// Client 0 never matches. The scan goes by index, so the lowest matching leaf wins.
u64 node_of_client(Kd kd, u64 c) {
    if (c == 0) return NONE;
    for (u64 i = 0; i < NODES; ++i)
        if (is_leaf_used(kd, i) && ng(kd, i, nf::client) == c) return i;
    return NONE;
}

// A STACKED box gets one bar per child, and other non-SPLIT layouts get a single bar. For example,
// 3 stacked children give 3*BAR. The result never exceeds the box's height.
u64 bar_of(Kd kd, u64 b) {
    if (!is_box(kd, b)) return 0;
    u64 lay = ng(kd, b, nf::layout);
    if (lay == SPLIT) return 0;
    u64 k = n_children(kd, b);
    if (k == 0) return 0;
    u64 rows = lay == STACKED ? k : 1;
    u64 bar = rows * BAR, h = n_h(kd, b);
    return bar > h ? h : bar;
}

}  // namespace tile
