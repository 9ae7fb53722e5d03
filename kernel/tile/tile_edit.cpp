// The edits of the tiling tree: leaves and boxes, grafting beside a node,
// insertion at the focus, removal with the collapse of one-child boxes,
// layout and direction changes, border moves, balancing, turning and
// mirroring. Each public edit ends with a relayout and a changed rectangle.
#include "kernel/tile/tile.hpp"
#include "kernel/tile/tile_node.hpp"

namespace tile {

// The leaf starts with the whole share, as a sole child would; callers overwrite it when it gains
// siblings. The leaf count is raised here.
u64 make_leaf(Kd kd, u64 client) {
    u64 n = alloc(kd);
    if (n == NONE) return NONE;
    nset(kd, n, nf::kind, LEAF);
    nset(kd, n, nf::client, client);
    nset(kd, n, nf::share, WHOLE);
    glob(kd).leaves += 1;
    return n;
}

// New boxes are always split boxes; the caller sets their share.
u64 make_box(Kd kd, u64 dir) {
    u64 n = alloc(kd);
    if (n == NONE) return NONE;
    nset(kd, n, nf::kind, BOX);
    nset(kd, n, nf::layout, SPLIT);
    nset(kd, n, nf::dir, dir);
    nset(kd, n, nf::share, WHOLE);
    return n;
}

// Sides 0 and 1 split along x (dir 0) and sides 2 and 3 along y; sides 0 and 2 put n before t. If
// t's parent is a split box with the same direction, n joins it and takes half of t's share:
// 360360 gives 180180 each, and an odd 5 gives n 2 and t 3. Otherwise a new box takes t's place
// and share, and holds n and t at half each.
u64 graft(Kd kd, u64 n, u64 t, u64 side) {
    if (!used_node(kd, n) || !used_node(kd, t)) return 0;
    u64 dir = side < 2 ? 0 : 1;
    bool n_first_ = side == 0 || side == 2;
    u64 p = n_parent(kd, t);
    if (p != NONE && is_box(kd, p) && ng(kd, p, nf::layout) == SPLIT && ng(kd, p, nf::dir) == dir) {
        u64 ts_ = ng(kd, t, nf::share), h = ts_ / 2;
        nset(kd, t, nf::share, ts_ - h);
        nset(kd, n, nf::share, h);
        if (n_first_) insert_before(kd, p, n, t);
        else insert_after(kd, p, n, t);
        normalize(kd, p);
        return 1;
    }
    // A missing free node is tested before anything is unlinked, so failure leaves the tree
    // unchanged.
    if (free_nodes(kd) == 0) return 0;
    u64 b = make_box(kd, dir);
    if (b == NONE) return 0;
    nset(kd, b, nf::share, ng(kd, t, nf::share));
    if (p == NONE) {
        // The new box becomes the root, with parent link 0 meaning none.
        glob(kd).root = b + 1;
        nset(kd, b, nf::parent, 0);
    } else {
        // The parent's active child is read before t moves, so that the active link can follow t
        // into the new box.
        u64 a = n_active(kd, p);
        insert_before(kd, p, b, t);
        unlink(kd, t);
        if (a == t) set_link(kd, p, nf::active, b);
    }
    nset(kd, t, nf::share, WHOLE / 2);
    nset(kd, n, nf::share, WHOLE / 2);
    if (n_first_) {
        append(kd, b, n);
        append(kd, b, t);
    } else {
        append(kd, b, t);
        append(kd, b, n);
    }
    // The new box shows its first child if it is later made tabbed or stacked.
    set_link(kd, b, nf::active, n_first(kd, b));
    glob(kd).splits += 1;
    return 1;
}

u64 attach_at(Kd kd, u64 n, u64 t, u64 side) {
    if (graft(kd, n, t, side) == 0) return 0;
    relayout(kd);
    return 1;
}

// next_split 1 forces side 1 (after t, along x), and 2 forces side 3 (below t). Otherwise a target
// taller than it is wide splits along y: 600×800 gives 3, and 800×600 gives 1.
u64 auto_side(Kd kd, u64 t) {
    u64 ns = glob(kd).next_split;
    if (ns == 1) return 1;
    if (ns == 2) return 3;
    return n_w(kd, t) < n_h(kd, t) ? 3 : 1;
}

// Two free nodes are required because graft may need a box as well as the leaf.
u64 insert_at(Kd kd, u64 t, u64 side, u64 client) {
    Globals& g = glob(kd);
    if (g.ready == 0 || !is_leaf_used(kd, t)) return NONE;
    if (g.leaves >= MAX_LEAVES || free_nodes(kd) < 2) return NONE;
    g.ops += 1;
    u64 p = n_parent(kd, t);
    // In a tabbed or stacked parent, side 1 adds a new tab right after t and makes it active.
    // Other sides fall through to graft, which nests a new split box because the parent is not
    // split.
    if (p != NONE && ng(kd, p, nf::layout) != SPLIT && side == 1) {
        u64 l = make_leaf(kd, client);
        if (l == NONE) return NONE;
        u64 ts_ = ng(kd, t, nf::share), h = ts_ / 2;
        nset(kd, t, nf::share, ts_ - h);
        nset(kd, l, nf::share, h);
        insert_after(kd, p, l, t);
        normalize(kd, p);
        mark_node(kd, p);
        set_link(kd, p, nf::active, l);
        g.focus = l + 1;
        g.inserts += 1;
        relayout(kd);
        return l;
    }
    // t's rectangle is read before graft moves t, so the marked area is the one that changes.
    u64 x = n_x(kd, t), y = n_y(kd, t), w = n_w(kd, t), h = n_h(kd, t);
    u64 l = make_leaf(kd, client);
    if (l == NONE) return NONE;
    if (graft(kd, l, t, side) == 0) {
        release(kd, l);
        return NONE;
    }
    mark(kd, x, y, w, h);
    g.focus = l + 1;
    show(kd, l);
    g.inserts += 1;
    // A forced split side applies to one grafted insert only.
    g.next_split = 0;
    relayout(kd);
    return l;
}

// An empty tree gets the leaf as root and focus. Otherwise the focused leaf is split, or the first
// leaf when the focus is not a used leaf.
u64 insert(Kd kd, u64 client) {
    Globals& g = glob(kd);
    if (g.ready == 0 || g.leaves >= MAX_LEAVES) return NONE;
    if (root(kd) == NONE) {
        u64 l = make_leaf(kd, client);
        if (l == NONE) return NONE;
        g.root = l + 1;
        g.focus = l + 1;
        g.inserts += 1;
        g.ops += 1;
        relayout(kd);
        mark(kd, g.area_x, g.area_y, g.area_w, g.area_h);
        return l;
    }
    u64 f = focus(kd);
    u64 t = is_leaf_used(kd, f) ? f : first_leaf(kd, root(kd));
    if (t == NONE) return NONE;
    return insert_at(kd, t, auto_side(kd, t), client);
}

// Puts the box's first child in the box's place, with the box's share and active status, then
// frees the box. detach calls this only when exactly one child remains.
void collapse(Kd kd, u64 b) {
    u64 c = n_first(kd, b);
    if (c == NONE) return;
    u64 p = n_parent(kd, b);
    nset(kd, c, nf::share, ng(kd, b, nf::share));
    unlink(kd, c);
    if (p == NONE) {
        glob(kd).root = c + 1;
        nset(kd, c, nf::parent, 0);
    } else {
        u64 a = n_active(kd, p);
        insert_before(kd, p, c, b);
        unlink(kd, b);
        if (a == b) set_link(kd, p, nf::active, c);
    }
    release(kd, b);
    glob(kd).collapses += 1;
}

// Walks up from n at most WALK steps; n counts as inside its own subtree.
u64 in_subtree(Kd kd, u64 n, u64 a) {
    for (u64 i = 0; i < WALK && n != NONE; ++i) {
        if (n == a) return 1;
        n = n_parent(kd, n);
    }
    return 0;
}

// Unhooks n with its subtree still intact. Going upward, a box left with two or more children is
// normalised, a box with one child is collapsed, and an empty box is freed and the walk goes on to
// its parent. For example, detaching A from a box holding A and B leaves B in the box's place.
u64 detach(Kd kd, u64 n) {
    if (!used_node(kd, n)) return 0;
    Globals& g = glob(kd);
    if (root(kd) == n) {
        g.root = 0;
        g.focus = 0;
        nset(kd, n, nf::parent, 0);
        nset(kd, n, nf::next, 0);
        nset(kd, n, nf::prev, 0);
        mark(kd, g.area_x, g.area_y, g.area_w, g.area_h);
        return 1;
    }
    u64 p = n_parent(kd, n);
    if (p == NONE) return 0;
    mark_node(kd, p);
    unlink(kd, n);
    u64 b = p;
    for (u64 i = 0; i < WALK; ++i) {
        u64 k = n_children(kd, b);
        if (k >= 2) {
            normalize(kd, b);
            break;
        }
        if (k == 1) {
            collapse(kd, b);
            break;
        }
        u64 q = n_parent(kd, b);
        unlink(kd, b);
        release(kd, b);
        // The emptied box was the root, so the tree is now empty.
        if (q == NONE) {
            g.root = 0;
            break;
        }
        b = q;
    }
    return 1;
}

// Each pass goes down the first-child links to the deepest first descendant, which has no
// children, then unlinks and frees it. The pass ends once n itself has no children. A box with two
// leaves takes three passes: leaf one, leaf two, then the stop.
void free_subtree(Kd kd, u64 n) {
    for (u64 pass = 0; pass < PASSES; ++pass) {
        u64 d = n;
        for (u64 i = 0; i < WALK; ++i) {
            u64 f = n_first(kd, d);
            if (f == NONE) break;
            d = f;
        }
        if (d == n) break;
        unlink(kd, d);
        release(kd, d);
    }
    release(kd, n);
}

// Whether the focus lies inside n is worked out before detach changes the parent links. A lost or
// empty focus moves to the first leaf.
u64 remove(Kd kd, u64 n) {
    if (!used_node(kd, n)) return 0;
    Globals& g = glob(kd);
    g.ops += 1;
    u64 lost = g.focus != 0 && in_subtree(kd, g.focus - 1, n) != 0 ? 1 : 0;
    detach(kd, n);
    free_subtree(kd, n);
    g.removes += 1;
    if (root(kd) == NONE) {
        g.focus = 0;
    } else if (lost != 0 || g.focus == 0) {
        u64 l = first_leaf(kd, root(kd));
        g.focus = l == NONE ? 0 : l + 1;
    }
    relayout(kd);
    return 1;
}

// A leaf gives its parent, which is NONE for a root leaf.
u64 box_of(Kd kd, u64 n) {
    if (!used_node(kd, n)) return NONE;
    if (is_box(kd, n)) return n;
    return n_parent(kd, n);
}

// Layouts are 0 to 2, and the change applies to the enclosing box. A box that is not split gets
// its first child as active if none is set, and the given leaf when n is a leaf, so that leaf
// stays shown. Returns 0 when nothing changes.
u64 set_layout(Kd kd, u64 n, u64 layout_) {
    if (layout_ > 2) return 0;
    u64 b = box_of(kd, n);
    if (b == NONE || ng(kd, b, nf::layout) == layout_) return 0;
    glob(kd).ops += 1;
    nset(kd, b, nf::layout, layout_);
    if (layout_ != SPLIT) {
        if (ng(kd, b, nf::active) == 0) nset(kd, b, nf::active, ng(kd, b, nf::first));
        if (!is_box(kd, n)) set_link(kd, b, nf::active, n);
    }
    mark_node(kd, b);
    relayout(kd);
    return 1;
}

// Only split boxes have a direction to set.
u64 set_dir(Kd kd, u64 n, u64 dir) {
    if (dir > 1) return 0;
    u64 b = box_of(kd, n);
    if (b == NONE || ng(kd, b, nf::layout) != SPLIT || ng(kd, b, nf::dir) == dir) return 0;
    glob(kd).ops += 1;
    nset(kd, b, nf::dir, dir);
    mark_node(kd, b);
    relayout(kd);
    return 1;
}

// Fails through set_dir when the box is not split.
u64 toggle_dir(Kd kd, u64 n) {
    u64 b = box_of(kd, n);
    if (b == NONE) return 0;
    return set_dir(kd, b, ng(kd, b, nf::dir) != 0 ? 0 : 1);
}

// Moves the border between n and its next sibling, or its previous one when n is last; a positive
// delta grows n. For example, 360360 and 360360 with delta 36036 give 396396 and 324324. The sum
// stays at WHOLE.
u64 resize_at(Kd kd, u64 n, i64 delta) {
    if (!used_node(kd, n) || delta == 0) return 0;
    u64 p = n_parent(kd, n);
    if (p == NONE || ng(kd, p, nf::layout) != SPLIT) return 0;
    u64 m = n_next(kd, n);
    if (m == NONE) m = n_prev(kd, n);
    if (m == NONE) return 0;
    // Shares are at most the whole, so the signed sums cannot overflow.
    i64 a = static_cast<i64>(ng(kd, n, nf::share)) + delta;
    i64 b = static_cast<i64>(ng(kd, m, nf::share)) - delta;
    if (a < static_cast<i64>(MIN_SHARE) || b < static_cast<i64>(MIN_SHARE)) return 0;
    glob(kd).ops += 1;
    nset(kd, n, nf::share, static_cast<u64>(a));
    nset(kd, m, nf::share, static_cast<u64>(b));
    mark_node(kd, p);
    relayout(kd);
    return 1;
}

namespace {

// n, or the root when n names no node in use.
u64 or_root(Kd kd, u64 n) { return used_node(kd, n) ? n : root(kd); }

}  // namespace

// Every box in the subtree gets equal shares, with the last child taking the remainder. With 17
// children each gets 42395 and the last 720720 - 16 × 42395 = 42400.
u64 balance(Kd kd, u64 n) {
    if (root(kd) == NONE) return 0;
    n = or_root(kd, n);
    glob(kd).ops += 1;
    u64 i = 0;
    for (u64 m = n; m != NONE && i < WALK; m = dfs_next(kd, m, n), ++i) {
        if (!is_box(kd, m)) continue;
        u64 k = n_children(kd, m);
        if (k == 0) continue;
        u64 each = WHOLE / k, j = 0;
        for (u64 c = n_first(kd, m); c != NONE && j < k; c = n_next(kd, c), ++j)
            nset(kd, c, nf::share, j + 1 == k ? WHOLE - each * (k - 1) : each);
    }
    mark_node(kd, n);
    relayout(kd);
    return 1;
}

// Stored links are swapped as raw index + 1 values, so no conversion is needed; only the next link
// is decoded to keep walking.
void reverse_children(Kd kd, u64 b) {
    u64 c = n_first(kd, b);
    for (u64 i = 0; c != NONE && i < WALK; ++i) {
        u64 nx = ng(kd, c, nf::next), pv = ng(kd, c, nf::prev);
        nset(kd, c, nf::next, pv);
        nset(kd, c, nf::prev, nx);
        c = nx == 0 ? NONE : nx - 1;
    }
    u64 f = ng(kd, b, nf::first), l = ng(kd, b, nf::last);
    nset(kd, b, nf::first, l);
    nset(kd, b, nf::last, f);
}

// A quarter turn: dir 0 becomes 1 with order kept, and dir 1 becomes 0 with order reversed. Four
// turns give the original back. Tabbed and stacked boxes are untouched.
void rot90(Kd kd, u64 n) {
    u64 i = 0;
    for (u64 m = n; m != NONE && i < WALK; m = dfs_next(kd, m, n), ++i) {
        if (!is_box(kd, m) || ng(kd, m, nf::layout) != SPLIT) continue;
        if (ng(kd, m, nf::dir) == 0) {
            nset(kd, m, nf::dir, 1);
        } else {
            nset(kd, m, nf::dir, 0);
            reverse_children(kd, m);
        }
    }
}

// Turns are taken mod 4, with 0 treated as 1: 4 gives one turn and 6 gives two.
u64 rotate(Kd kd, u64 n, u64 turns) {
    if (root(kd) == NONE) return 0;
    n = or_root(kd, n);
    glob(kd).ops += 1;
    u64 k = turns & 3;
    if (k == 0) k = 1;
    for (u64 i = 0; i < k; ++i) rot90(kd, n);
    mark_node(kd, n);
    relayout(kd);
    return 1;
}

// axis 0 reverses boxes split along x (left-right); any other value reverses those split along y.
u64 mirror(Kd kd, u64 n, u64 axis) {
    if (root(kd) == NONE) return 0;
    n = or_root(kd, n);
    glob(kd).ops += 1;
    u64 want = axis != 0 ? 1 : 0, i = 0;
    for (u64 m = n; m != NONE && i < WALK; m = dfs_next(kd, m, n), ++i)
        if (is_box(kd, m) && ng(kd, m, nf::layout) == SPLIT && ng(kd, m, nf::dir) == want)
            reverse_children(kd, m);
    mark_node(kd, n);
    relayout(kd);
    return 1;
}

}  // namespace tile
