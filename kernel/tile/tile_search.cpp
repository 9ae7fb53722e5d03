// Directional search for the nearest window, moves past a neighbour, snaps
// to halves and quarters of the area, and the seeded run of random edits
// that checks the tree after every step.
#include "kernel/lib/checked.hpp"
#include "kernel/tile/tile.hpp"
#include "kernel/tile/tile_node.hpp"

namespace tile {

// Ranges are half-open: spans that only touch, such as 0-400 and 400-800, give 0.
u64 overlaps(u64 a0, u64 a1, u64 b0, u64 b1) { return a1 > b0 && b1 > a0 ? 1 : 0; }
u64 absdiff(u64 a, u64 b) { return a > b ? a - b : b - a; }
u64 umin(u64 a, u64 b) { return a < b ? a : b; }
u64 umax(u64 a, u64 b) { return a > b ? a : b; }

// One pixel of gap outweighs 4096 pixels of centre offset, so nearness along the direction counts
// first; a window that shares no span across the direction pays NO_OVERLAP, the same as 65536
// pixels of gap.
constexpr u64 GAP_WEIGHT = 4096;
constexpr u64 NO_OVERLAP = 0x10000000;

// d 0 takes windows wholly left of n, 1 right, 2 above and 3 below, among visible used leaves.
// Example: n at x 0 width 400 and a window at x 400 width 400 in the same rows give, under d 1,
// gap 0, offset 0 and overlap, so score 0, the result claim 12 expects.
u64 dir_search(Kd kd, u64 n, u64 d) {
    if (!used_node(kd, n) || d > 3) return NONE;
    u64 fx = n_x(kd, n), fy = n_y(kd, n), fw = n_w(kd, n), fh = n_h(kd, n);
    u64 cx = fx + fw / 2, cy = fy + fh / 2;
    u64 best = NONE, best_score = 0;
    for (u64 i = 0; i < NODES; ++i) {
        if (i == n || !is_leaf_used(kd, i) || visible(kd, i) == 0) continue;
        u64 x = n_x(kd, i), y = n_y(kd, i), w = n_w(kd, i), h = n_h(kd, i);
        u64 gap, offset, ov;
        if (d == 0) {
            if (x + w > fx) continue;
            gap = fx - (x + w);
        } else if (d == 1) {
            if (fx + fw > x) continue;
            gap = x - (fx + fw);
        } else if (d == 2) {
            if (y + h > fy) continue;
            gap = fy - (y + h);
        } else {
            if (fy + fh > y) continue;
            gap = y - (fy + fh);
        }
        if (d < 2) {
            offset = absdiff(y + h / 2, cy);
            ov = overlaps(y, y + h, fy, fy + fh);
        } else {
            offset = absdiff(x + w / 2, cx);
            ov = overlaps(x, x + w, fx, fx + fw);
        }
        u64 score = gap * GAP_WEIGHT + offset + (ov == 0 ? NO_OVERLAP : 0);
        if (best == NONE || score < best_score) {
            best = i;
            best_score = score;
        }
    }
    return best;
}

// Only a leaf moves: the focus it takes must name a window.
u64 move_dir(Kd kd, u64 n, u64 d) {
    if (!is_leaf_used(kd, n)) return 0;
    u64 t = dir_search(kd, n, d);
    if (t == NONE) return 0;
    Globals& g = glob(kd);
    g.ops += 1;
    // The redraw area is the union of both windows' parents, or of the windows themselves when one
    // is the root. It is taken before detach changes the geometry.
    u64 a = n_parent(kd, n), b = n_parent(kd, t);
    if (a == NONE) a = n;
    if (b == NONE) b = t;
    u64 x0 = umin(n_x(kd, a), n_x(kd, b)), y0 = umin(n_y(kd, a), n_y(kd, b));
    u64 x1 = umax(n_x(kd, a) + n_w(kd, a), n_x(kd, b) + n_w(kd, b));
    u64 y1 = umax(n_y(kd, a) + n_h(kd, a), n_y(kd, b) + n_h(kd, b));
    detach(kd, n);
    if (!used_node(kd, t)) return 0;
    if (graft(kd, n, t, d) == 0) return 0;
    mark(kd, x0, y0, x1 - x0, y1 - y0);
    g.focus = n + 1;
    show(kd, n);
    relayout(kd);
    return 1;
}

// Regions 0-3 give n half of the area in a new root box, and 4-7 give it a quarter. Claim 20 shows
// region 0 as the left half and claim 21 region 4 as the top-left quarter. Returns 1 only when the
// exact region was made.
u64 snap(Kd kd, u64 n, u64 region) {
    if (!is_leaf_used(kd, n) || region > 7) return 0;
    Globals& g = glob(kd);
    g.ops += 1;
    detach(kd, n);
    u64 r = root(kd);
    if (r == NONE) {
        g.root = n + 1;
        nset(kd, n, nf::parent, 0);
        nset(kd, n, nf::share, WHOLE);
        g.focus = n + 1;
        relayout(kd);
        mark(kd, g.area_x, g.area_y, g.area_w, g.area_h);
        return 0;
    }
    u64 exact = 1;
    // A quarter needs two free nodes and a root box of at least two children. Otherwise regions 4
    // and 6 fall back to 0 and 5 and 7 to 1, and the result is reported as not exact.
    if (region >= 4 && (free_nodes(kd) < 2 || !is_box(kd, r) || n_children(kd, r) < 2)) {
        region = region == 4 || region == 6 ? 0 : 1;
        exact = 0;
    }
    if (region < 4) {
        if (free_nodes(kd) == 0) {
            graft(kd, n, first_leaf(kd, r), 1);
            relayout(kd);
            return 0;
        }
        // Regions 0-1 make a direction 0 box and 2-3 a direction 1 box. Even regions put n first,
        // and n and the old root take half each.
        u64 b = make_box(kd, region < 2 ? 0 : 1);
        g.root = b + 1;
        nset(kd, b, nf::parent, 0);
        nset(kd, b, nf::share, WHOLE);
        nset(kd, n, nf::share, WHOLE / 2);
        nset(kd, r, nf::share, WHOLE / 2);
        if (region == 0 || region == 2) {
            append(kd, b, n);
            append(kd, b, r);
        } else {
            append(kd, b, r);
            append(kd, b, n);
        }
        set_link(kd, b, nf::active, n_first(kd, b));
        g.focus = n + 1;
        relayout(kd);
        mark(kd, g.area_x, g.area_y, g.area_w, g.area_h);
        return exact;
    }
    // The root's first child f pairs with n in a direction 1 box c. Then c and the rest of the
    // tree halve a new direction 0 root, which gives n a quarter.
    u64 f = n_first(kd, r);
    detach(kd, f);
    r = root(kd);
    u64 c = make_box(kd, 1), top = make_box(kd, 0);
    nset(kd, n, nf::share, WHOLE / 2);
    nset(kd, f, nf::share, WHOLE / 2);
    if (region == 4 || region == 5) {
        append(kd, c, n);
        append(kd, c, f);
    } else {
        append(kd, c, f);
        append(kd, c, n);
    }
    set_link(kd, c, nf::active, n_first(kd, c));
    nset(kd, c, nf::share, WHOLE / 2);
    nset(kd, r, nf::share, WHOLE / 2);
    g.root = top + 1;
    nset(kd, top, nf::parent, 0);
    nset(kd, top, nf::share, WHOLE);
    if (region == 4 || region == 6) {
        append(kd, top, c);
        append(kd, top, r);
    } else {
        append(kd, top, r);
        append(kd, top, c);
    }
    set_link(kd, top, nf::active, n_first(kd, top));
    g.focus = n + 1;
    relayout(kd);
    mark(kd, g.area_x, g.area_y, g.area_w, g.area_h);
    return 1;
}

// SplitMix64's mixing steps applied to the state itself; the products wrap.
u64 rnd(Kd kd) {
    Globals& g = glob(kd);
    // A zero state would stay zero through these steps, so the golden-ratio constant replaces it.
    u64 z = g.rng != 0 ? g.rng : 0x9E3779B97F4A7C15;
    z = wrap_mul<u64>(z ^ (z >> 30), 0xBF58476D1CE4E5B9);
    z = wrap_mul<u64>(z ^ (z >> 27), 0x94D049BB133111EB);
    z = z ^ (z >> 31);
    g.rng = z;
    return z;
}

// At most PASSES removals of the first leaf are made; root and focus are zeroed even if leaves
// remain.
void clear_tree(Kd kd) {
    for (u64 i = 0; i < PASSES && root(kd) != NONE; ++i) {
        u64 l = first_leaf(kd, root(kd));
        if (l == NONE) break;
        remove(kd, l);
    }
    glob(kd).root = 0;
    glob(kd).focus = 0;
}

// Counts problems: 1 when init has not run. Otherwise it counts one for each focus left on a freed
// node, plus what check reports after each step. The fixed SEED makes each run draw the same
// choices.
u64 fuzz(Kd kd, u64 count) {
    Globals& g = glob(kd);
    if (g.ready == 0) return 1;
    clear_tree(kd);
    g.rng = SEED;
    insert(kd, 1);
    u64 problems = 0, client = 3;
    for (u64 step = 0; step < count; ++step) {
        u64 v = rnd(kd);
        // The low bits choose among 12 operations, with inserts taking 3 of them and removals 2;
        // the bits from 8 up give the argument.
        u64 op = v % 12, a = v >> 8;
        u64 f = focus(kd);
        // Without a focus the first leaf stands in.
        if (f == NONE) f = first_leaf(kd, root(kd));
        switch (op) {
            case 0: case 1: case 2:
                if (g.leaves < MAX_LEAVES && free_nodes(kd) >= 2) insert(kd, client++);
                break;
            case 3: case 4:
                if (g.leaves > 1 && f != NONE) remove(kd, f);
                break;
            case 5: if (f != NONE) move_dir(kd, f, a & 3); break;
            case 6: if (f != NONE) set_layout(kd, f, a % 3); break;
            case 7: if (f != NONE) resize_at(kd, f, (a & 1) != 0 ? 36036 : -36036); break;
            case 8: if (f != NONE) toggle_dir(kd, f); break;
            case 9: rotate(kd, root(kd), a % 3 + 1); break;
            case 10:
                if ((a & 1) == 0) mirror(kd, root(kd), 0);
                else balance(kd, root(kd));
                break;
            default: if (f != NONE) snap(kd, f, a & 7); break;
        }
        if (g.focus != 0 && ng(kd, g.focus - 1, nf::used) == 0) {
            g.focus = 0;
            problems += 1;
        }
        problems += check(kd);
    }
    return problems;
}

}  // namespace tile
