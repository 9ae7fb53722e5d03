// The tiling layout (rectangles from shares, bars of tabbed and stacked
// boxes) and the invariant checks that count what is broken in the tree.
#include "kernel/tile/tile.hpp"
#include "kernel/tile/tile_node.hpp"

namespace tile {

namespace {

bool stacked(Kd kd, u64 b) { return ng(kd, b, nf::layout) == STACKED; }

}  // namespace

// A tabbed bar is cut into n columns at floor(w × i / n); in a stacked bar every row starts at the
// box's x.
u64 tab_x(Kd kd, u64 b, u64 i) {
    u64 n = n_children(kd, b), x = n_x(kd, b);
    if (n == 0 || stacked(kd, b)) return x;
    return x + n_w(kd, b) * i / n;
}

// Each width is the difference of two floored bounds, so the widths add up to w exactly. For w =
// 100 and n = 3 they are 33, 33 and 34.
u64 tab_w(Kd kd, u64 b, u64 i) {
    u64 n = n_children(kd, b), w = n_w(kd, b);
    if (n == 0 || stacked(kd, b)) return w;
    if (i >= n) return 0;
    if (i + 1 == n) return w - w * i / n;
    return w * (i + 1) / n - w * i / n;
}

// A stacked bar is cut into n rows in the same way; in a tabbed bar every tab starts at the box's
// y.
u64 tab_y(Kd kd, u64 b, u64 i) {
    u64 n = n_children(kd, b), y = n_y(kd, b);
    if (n == 0 || !stacked(kd, b)) return y;
    return y + bar_of(kd, b) * i / n;
}

// In a tabbed bar each tab has the full bar height; in a stacked bar the row heights add up to the
// bar.
u64 tab_h(Kd kd, u64 b, u64 i) {
    u64 n = n_children(kd, b), bar = bar_of(kd, b);
    if (n == 0 || !stacked(kd, b)) return bar;
    if (i >= n) return 0;
    if (i + 1 == n) return bar - bar * i / n;
    return bar * (i + 1) / n - bar * i / n;
}

void place(Kd kd, u64 n, u64 x, u64 y, u64 w, u64 h) {
    nset(kd, n, nf::x, x);
    nset(kd, n, nf::y, y);
    nset(kd, n, nf::w, w);
    nset(kd, n, nf::h, h);
}

// A split box gives each child the span between running ends at len × (sum of shares so far) /
// WHOLE, and the last child always ends at len. Length 1000 with three shares of 240240 gives ends
// 333, 666 and 1000. Clamping keeps ends from going backwards when shares are bad.
void spread(Kd kd, u64 b) {
    u64 n = n_children(kd, b);
    if (n == 0) return;
    u64 x = n_x(kd, b), y = n_y(kd, b), w = n_w(kd, b), h = n_h(kd, b);
    if (ng(kd, b, nf::layout) == SPLIT) {
        bool across = ng(kd, b, nf::dir) == 0;
        u64 len = across ? w : h;
        u64 sum = 0, pos = 0, i = 0;
        for (u64 c = n_first(kd, b); c != NONE && i < n; c = n_next(kd, c), ++i) {
            sum += ng(kd, c, nf::share);
            u64 e = len;
            if (i + 1 < n) {
                u64 prop = len * sum / WHOLE;
                e = prop < len ? prop : len;
            }
            if (e < pos) e = pos;
            if (across) place(kd, c, x + pos, y, e - pos, h);
            else place(kd, c, x, y + pos, w, e - pos);
            pos = e;
        }
        return;
    }
    // Tabbed and stacked children all get the same body below the bar.
    u64 bar = bar_of(kd, b);
    u64 body = bar < h ? h - bar : 0;
    u64 i = 0;
    for (u64 c = n_first(kd, b); c != NONE && i < n; c = n_next(kd, c), ++i) place(kd, c, x, y + bar, w, body);
}

// The root takes the whole area. Preorder places each box before spreading its children. Returns
// the number of nodes visited, or 0 for an empty tree.
u64 relayout(Kd kd) {
    Globals& g = glob(kd);
    g.relayouts += 1;
    u64 r = root(kd);
    if (r == NONE) return 0;
    place(kd, r, g.area_x, g.area_y, g.area_w, g.area_h);
    u64 visited = 0;
    for (u64 n = r; n != NONE && visited < WALK; n = dfs_next(kd, n, r)) {
        visited += 1;
        if (is_box(kd, n)) spread(kd, n);
    }
    return visited;
}

// Counts violations: a wrong parent link, shares not adding up to WHOLE, or split children that do
// not tile the box with no gap or overlap along its axis and full length across it. For tabbed or
// stacked boxes it also checks children off the body, tab cells not filling the bar, and an active
// link that is not a child. A box with no children counts as 1.
u64 check_box(Kd kd, u64 b) {
    u64 n = n_children(kd, b);
    if (n == 0) return 1;
    u64 v = 0, sum = 0, i = 0;
    for (u64 c = n_first(kd, b); c != NONE && i < WALK; c = n_next(kd, c), ++i) {
        sum += ng(kd, c, nf::share);
        if (n_parent(kd, c) != b) v += 1;
    }
    if (sum != WHOLE) v += 1;
    u64 bx = n_x(kd, b), by = n_y(kd, b), bw = n_w(kd, b), bh = n_h(kd, b);
    if (ng(kd, b, nf::layout) == SPLIT) {
        bool across = ng(kd, b, nf::dir) == 0;
        u64 pos = across ? bx : by;
        i = 0;
        for (u64 c = n_first(kd, b); c != NONE && i < WALK; c = n_next(kd, c), ++i) {
            if (across) {
                if (n_y(kd, c) != by || n_h(kd, c) != bh) v += 1;
                if (n_x(kd, c) != pos) v += 1;
                pos = n_x(kd, c) + n_w(kd, c);
            } else {
                if (n_x(kd, c) != bx || n_w(kd, c) != bw) v += 1;
                if (n_y(kd, c) != pos) v += 1;
                pos = n_y(kd, c) + n_h(kd, c);
            }
        }
        if (pos != (across ? bx + bw : by + bh)) v += 1;
        return v;
    }
    u64 bar = bar_of(kd, b);
    u64 body = bar < bh ? bh - bar : 0;
    i = 0;
    for (u64 c = n_first(kd, b); c != NONE && i < WALK; c = n_next(kd, c), ++i) {
        if (n_x(kd, c) != bx || n_w(kd, c) != bw) v += 1;
        if (n_y(kd, c) != by + bar || n_h(kd, c) != body) v += 1;
    }
    u64 cells = 0;
    for (u64 k = 0; k < n; ++k) cells += tab_w(kd, b, k) * tab_h(kd, b, k);
    if (cells != bw * bar) v += 1;
    u64 a = n_active(kd, b);
    if (a == NONE || n_parent(kd, a) != b) v += 1;
    return v;
}

// Adds the areas of visible leaves and the bars of visible tabbed or stacked boxes. With one shown
// child per box, this covers the area exactly once.
u64 painted(Kd kd) {
    u64 r = root(kd);
    if (r == NONE) return 0;
    u64 sum = 0, visited = 0;
    for (u64 n = r; n != NONE && visited < WALK; n = dfs_next(kd, n, r)) {
        visited += 1;
        if (visible(kd, n) == 0) continue;
        if (!is_box(kd, n)) sum += n_w(kd, n) * n_h(kd, n);
        else if (ng(kd, n, nf::layout) != SPLIT) sum += n_w(kd, n) * bar_of(kd, n);
    }
    return sum;
}

// An empty tree is consistent only when both counters are 0. A walk that reaches WALK + 1 nodes
// means a loop or a broken tree, so counting stops there.
u64 check(Kd kd) {
    Globals& g = glob(kd);
    g.checks += 1;
    u64 r = root(kd);
    u64 v = 0;
    if (r == NONE) {
        v = g.leaves != 0 || g.nodes != 0 ? 1 : 0;
        g.violations += v;
        return v;
    }
    if (n_x(kd, r) != g.area_x || n_y(kd, r) != g.area_y) v = 1;
    if (n_w(kd, r) != g.area_w || n_h(kd, r) != g.area_h) v += 1;
    if (n_parent(kd, r) != NONE) v += 1;
    u64 visited = 0, leafs = 0;
    for (u64 n = r; n != NONE && visited < WALK + 1; n = dfs_next(kd, n, r)) {
        visited += 1;
        if (ng(kd, n, nf::used) == 0) v += 1;
        if (!is_box(kd, n)) {
            leafs += 1;
            if (ng(kd, n, nf::first) != 0) v += 1;
        } else {
            v += check_box(kd, n);
        }
    }
    if (visited >= WALK + 1) {
        v += 1;
        g.violations += v;
        return v;
    }
    if (visited != g.nodes) v += 1;
    if (leafs != g.leaves) v += 1;
    if (painted(kd) != g.area_w * g.area_h) v += 1;
    u64 f = focus(kd);
    // A set focus must name a used leaf.
    if (f != NONE && (ng(kd, f, nf::used) == 0 || is_box(kd, f))) v += 1;
    g.violations += v;
    return v;
}

}  // namespace tile
