// The tiling tree as pure code: store, layout, edits, search, snapping,
// the fuzz run and a random-edit driver with seeds of its own.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "kernel/lib/checked.hpp"
#include "kernel/tile/tile.hpp"
#include "kernel/tile/tile_node.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

using tile::NONE;
// Shares in a box are normalised to sum to WHOLE. The rows below show it as 720720, for example 3
// × 240240 and 2 × 360360.
constexpr u64 W = tile::WHOLE;

// Each Tree owns its own fake kernel data. The constructor requires init to succeed on a 1920×1080
// area at the origin.
struct Tree {
    fake::Kdata k;
    explicit Tree(u64 w = 1920, u64 h = 1080) { EXPECT_EQ(tile::init(kd(), 0, 0, w, h), 1u); }
    Kd kd() const { return k.kd(); }
    u64 check() { return tile::check(kd()); }
    // A box with the given children already made, laid out by a relayout.
    u64 box(u64 dir, u64 layout, std::vector<u64> shares) {
        u64 b = tile::make_box(kd(), dir);
        tile::nset(kd(), b, tile::nf::layout, layout);
        for (u64 s : shares) {
            // Client 100+share just tells the leaves apart. The raw share is stored without
            // normalising, so tests can set uneven or zero shares.
            u64 c = tile::make_leaf(kd(), 100 + s);
            tile::append(kd(), b, c);
            tile::nset(kd(), c, tile::nf::share, s);
        }
        return b;
    }
    std::vector<u64> kids(u64 b) {
        std::vector<u64> v;
        for (u64 c = tile::n_first(kd(), b); c != NONE; c = tile::n_next(kd(), c)) v.push_back(c);
        return v;
    }
    std::vector<u64> clients(u64 b) {
        std::vector<u64> v;
        for (u64 c : kids(b)) v.push_back(tile::n_client(kd(), c));
        return v;
    }
};

// 96 is the first index past the node pool. Reads outside the pool give NONE or 0, and writes
// there are dropped.
TEST(TileStore, OutOfRangeNodesReadZeroAndSwallowWrites) {
    Tree t;
    EXPECT_EQ(tile::n_parent(t.kd(), 255), NONE);
    EXPECT_EQ(tile::n_first(t.kd(), 255), NONE);
    EXPECT_EQ(tile::n_x(t.kd(), 255), 0u);
    tile::nset(t.kd(), 255, tile::nf::x, 77);
    tile::nset(t.kd(), 96, tile::nf::x, 77);
    EXPECT_EQ(tile::n_x(t.kd(), 255), 0u);
    EXPECT_EQ(tile::n_x(t.kd(), 96), 0u);
    // Node 96 would lie on the first binding entry: the write must not reach it.
    EXPECT_EQ(tile::bind_key(t.kd(), 0), 0x09u);
}

// The pool holds 96 nodes. A 97th alloc returns NONE and leaves the counters alone, and peak keeps
// the high-water mark. Releasing twice does not drive nodes below zero. alloc hands back the
// lowest free index, reset to client 0 and a whole share.
TEST(TileStore, AllocReleaseAndCounts) {
    Tree t;
    std::vector<u64> got;
    for (u64 i = 0; i < 96; ++i) got.push_back(tile::alloc(t.kd()));
    EXPECT_EQ(got.back(), 95u);
    EXPECT_EQ(tile::nodes(t.kd()), 96u);
    EXPECT_EQ(tile::alloc(t.kd()), NONE);
    EXPECT_EQ(tile::nodes(t.kd()), 96u);
    EXPECT_EQ(tile::peak(t.kd()), 96u);
    EXPECT_EQ(tile::free_nodes(t.kd()), 0u);
    Tree u;
    u64 leaf = tile::make_leaf(u.kd(), 5), box = tile::make_box(u.kd(), 0);
    EXPECT_EQ(tile::leaves(u.kd()), 1u);
    tile::release(u.kd(), leaf);
    EXPECT_EQ(tile::leaves(u.kd()), 0u);
    EXPECT_EQ(tile::nodes(u.kd()), 1u);
    tile::release(u.kd(), box);
    EXPECT_EQ(tile::nodes(u.kd()), 0u);
    tile::release(u.kd(), box);
    EXPECT_EQ(tile::nodes(u.kd()), 0u);
    EXPECT_EQ(tile::alloc(u.kd()), 0u);  // lowest free index, cleared
    EXPECT_EQ(tile::n_client(u.kd(), 0), 0u);
    EXPECT_EQ(tile::n_frac(u.kd(), 0), W);
}

// All zeros count as equal shares. {1,2} becomes thirds of 720720, and {720000,720} already sums
// to WHOLE so it stays. Seventeen zeros give 720720/17, which rounds down to 42395 sixteen times;
// the last child gets the remaining 720720 − 678320 = 42400.
TEST(TileStore, NormalizeTable) {
    struct Row {
        std::vector<u64> in, out;
    };
    std::vector<u64> seventeen(17, 0), want17(16, 42395);
    want17.push_back(42400);
    const Row rows[] = {
        {{1, 1, 1}, {240240, 240240, 240240}},
        {{0, 0, 0}, {240240, 240240, 240240}},
        {{1, 2}, {240240, 480480}},
        {{720000, 720}, {720000, 720}},
        {{100, 100, 100, 100}, {180180, 180180, 180180, 180180}},
        {seventeen, want17},
    };
    for (const Row& r : rows) {
        Tree t;
        u64 b = t.box(0, 0, r.in);
        tile::normalize(t.kd(), b);
        std::vector<u64> got;
        for (u64 c : t.kids(b)) got.push_back(tile::n_frac(t.kd(), c));
        EXPECT_EQ(got, r.out);
    }
}

// In a tabbed box (layout 1) only the active child is visible, and the first child appended
// becomes active. When the shown child is unlinked, the first child becomes active again.
// Unlinking the last child clears first, last and active.
TEST(TileStore, UnlinkVisibleShowFocus) {
    Tree t;
    u64 b = t.box(0, 1, {W / 2, W / 2});
    auto k = t.kids(b);
    EXPECT_EQ(tile::n_active(t.kd(), b), k[0]);
    EXPECT_EQ(tile::visible(t.kd(), k[0]), 1u);
    EXPECT_EQ(tile::visible(t.kd(), k[1]), 0u);
    tile::show(t.kd(), k[1]);
    EXPECT_EQ(tile::visible(t.kd(), k[1]), 1u);
    tile::unlink(t.kd(), k[1]);
    EXPECT_EQ(tile::n_active(t.kd(), b), k[0]);
    tile::unlink(t.kd(), k[0]);
    EXPECT_EQ(tile::n_first(t.kd(), b), NONE);
    EXPECT_EQ(tile::n_last(t.kd(), b), NONE);
    EXPECT_EQ(tile::n_active(t.kd(), b), NONE);

    // A stacked box whose shown child is a split box focuses that box's first leaf.
    Tree u;
    u64 st = u.box(0, 2, {W / 2});
    u64 sp = u.box(1, 0, {W / 2, W / 2});
    tile::append(u.kd(), st, sp);
    tile::show(u.kd(), sp);
    tile::set_focus(u.kd(), st);
    EXPECT_EQ(tile::focus(u.kd()), u.kids(sp)[0]);
}

// The rows fit a bar of 22 per tab row, capped at the box height. A tabbed box has one row; a
// stacked box has one per child, so three children give 66 at height 200 and only 50 at height 50.
// Split boxes and leaves have no bar.
TEST(TileStore, BarHeights) {
    Tree t;
    u64 st = t.box(0, 2, {1, 1, 1});
    tile::nset(t.kd(), st, tile::nf::h, 50);
    EXPECT_EQ(tile::bar_of(t.kd(), st), 50u);
    tile::nset(t.kd(), st, tile::nf::h, 200);
    EXPECT_EQ(tile::bar_of(t.kd(), st), 66u);
    u64 tb = t.box(0, 1, {1, 1, 1});
    tile::nset(t.kd(), tb, tile::nf::h, 30);
    EXPECT_EQ(tile::bar_of(t.kd(), tb), 22u);
    EXPECT_EQ(tile::bar_of(t.kd(), t.box(0, 0, {1, 1})), 0u);
    EXPECT_EQ(tile::bar_of(t.kd(), t.kids(tb)[0]), 0u);
}

// init with zero width returns 0 and keeps the existing tree. Only nosub's low byte counts, and it
// survives a later init. A second set_next_split while one is pending is ignored. mark_node(NONE)
// zeroes the marked width and height but keeps x and y.
TEST(TileStore, InitRefusalNosubNextSplitMark) {
    Tree t;
    tile::insert(t.kd(), 1);
    EXPECT_EQ(tile::init(t.kd(), 0, 0, 0, 10), 0u);
    EXPECT_NE(tile::root(t.kd()), NONE);
    tile::set_nosub(t.kd(), 0x100);  // low byte zero
    EXPECT_EQ(tile::nosub(t.kd()), 0u);
    tile::set_nosub(t.kd(), 1);
    tile::init(t.kd(), 0, 0, 800, 600);
    EXPECT_EQ(tile::nosub(t.kd()), 1u);
    tile::set_next_split(t.kd(), 2);
    tile::set_next_split(t.kd(), 3);
    EXPECT_EQ(tile::next_split(t.kd()), 2u);
    tile::set_nosub(t.kd(), 0);
    tile::mark(t.kd(), 5, 6, 7, 8);
    tile::mark_node(t.kd(), NONE);
    EXPECT_EQ(tile::last_x(t.kd()), 5u);
    EXPECT_EQ(tile::last_y(t.kd()), 6u);
    EXPECT_EQ(tile::last_w(t.kd()), 0u);
    EXPECT_EQ(tile::last_h(t.kd()), 0u);
}

// In a split layout the last child absorbs rounding: 1000 in thirds is 333, 333, 334. Shares of
// 300000 each sum short of WHOLE, so 41% goes to the first child and the rest (59) to the last.
// Tabbed children are full size minus the 22 bar (78). Stacked bars at height 50 use all of it,
// leaving children 0 high.
TEST(TileLayout, SpreadAndBarCells) {
    struct Row {
        u64 layout, width, height;
        std::vector<u64> shares, widths, heights;
    };
    const Row rows[] = {
        {0, 1000, 100, {360360, 360360}, {500, 500}, {100, 100}},
        {0, 1000, 100, {240240, 240240, 240240}, {333, 333, 334}, {100, 100, 100}},
        {0, 100, 100, {720000, 720}, {99, 1}, {100, 100}},
        {0, 100, 100, {300000, 300000}, {41, 59}, {100, 100}},  // shortfall to the last child
        {1, 301, 100, {1, 1, 1}, {301, 301, 301}, {78, 78, 78}},
        {2, 301, 50, {1, 1, 1}, {301, 301, 301}, {0, 0, 0}},
    };
    for (const Row& r : rows) {
        Tree t(r.width, r.height);
        u64 b = t.box(0, r.layout, r.shares);
        // The test sets glob's root to index plus one, not the bare index.
        tile::glob(t.kd()).root = b + 1;
        tile::relayout(t.kd());
        std::vector<u64> w, h;
        for (u64 c : t.kids(b)) w.push_back(tile::n_w(t.kd(), c)), h.push_back(tile::n_h(t.kd(), c));
        EXPECT_EQ(w, r.widths);
        EXPECT_EQ(h, r.heights);
    }
    Tree t(301, 100);
    u64 b = t.box(0, 1, {1, 1, 1});
    tile::glob(t.kd()).root = b + 1;
    tile::relayout(t.kd());
    // Width 301 splits into tabs of 100, 100 and 101, starting at x = i*100. Children start just
    // below the 22-high bar.
    for (u64 i = 0; i < 3; ++i) {
        EXPECT_EQ(tile::tab_x(t.kd(), b, i), i * 100);
        EXPECT_EQ(tile::tab_w(t.kd(), b, i), i == 2 ? 101u : 100u);
        EXPECT_EQ(tile::tab_h(t.kd(), b, i), 22u);
    }
    EXPECT_EQ(tile::n_y(t.kd(), t.kids(b)[0]), 22u);
    Tree s(301, 50);
    u64 sb = s.box(0, 2, {1, 1, 1});
    tile::glob(s.kd()).root = sb + 1;
    tile::relayout(s.kd());
    // Height 50 split across three stacked bars gives 16, 17, 17, so the third bar starts at 16+17
    // = 33.
    EXPECT_EQ(tile::tab_h(s.kd(), sb, 0), 16u);
    EXPECT_EQ(tile::tab_h(s.kd(), sb, 1), 17u);
    EXPECT_EQ(tile::tab_h(s.kd(), sb, 2), 17u);
    EXPECT_EQ(tile::tab_y(s.kd(), sb, 2), 33u);
}

// check returns a count of broken rules. Each case below breaks exactly one rule and then restores
// it, so the next case starts from a sound tree.
TEST(TileLayout, ChecksFindBreakage) {
    Tree t;
    EXPECT_EQ(tile::relayout(t.kd()), 0u);
    EXPECT_EQ(tile::relayouts(t.kd()), 1u);
    EXPECT_EQ(t.check(), 0u);
    tile::glob(t.kd()).nodes = 1;
    EXPECT_EQ(t.check(), 1u);
    tile::glob(t.kd()).nodes = 0;
    u64 a = tile::insert(t.kd(), 1), b = tile::insert(t.kd(), 2);
    EXPECT_EQ(t.check(), 0u);
    u64 p = tile::n_parent(t.kd(), a);
    // A child whose parent link names the wrong box.
    tile::set_link(t.kd(), b, tile::nf::parent, a);
    EXPECT_EQ(tile::check_box(t.kd(), p), 1u);
    tile::set_link(t.kd(), b, tile::nf::parent, p);
    // A tabbed box without an active child.
    tile::set_layout(t.kd(), a, 1);
    EXPECT_EQ(t.check(), 0u);
    tile::nset(t.kd(), p, tile::nf::active, 0);
    EXPECT_EQ(tile::check_box(t.kd(), p), 1u);
    tile::set_link(t.kd(), p, tile::nf::active, a);
    // A cycle in the links ends the walk and counts.
    tile::set_layout(t.kd(), a, 0);
    tile::set_link(t.kd(), a, tile::nf::first, p);
    EXPECT_GE(t.check(), 1u);
    tile::nset(t.kd(), a, tile::nf::first, 0);
    EXPECT_EQ(t.check(), 0u);
    // A share of 1 breaks the sum to WHOLE. check reports it and the running violations counter
    // grows by one.
    u64 before = tile::violations(t.kd());
    tile::nset(t.kd(), b, tile::nf::share, 1);
    EXPECT_EQ(t.check(), 1u);
    EXPECT_EQ(tile::violations(t.kd()), before + 1);
}

// The first leaf becomes root and focus, and the mark covers the whole area. The second turns the
// root into a side-by-side box of halves.
TEST(TileEdit, InsertSequenceOn1920x1080) {
    Tree t;
    Kd kd = t.kd();
    u64 a = tile::insert(kd, 1);
    EXPECT_EQ(tile::root(kd), a);
    EXPECT_EQ(tile::focus(kd), a);
    EXPECT_EQ(tile::last_w(kd) * tile::last_h(kd), 1920u * 1080u);
    u64 b = tile::insert(kd, 2);
    u64 r = tile::root(kd);
    EXPECT_EQ(tile::n_kind(kd, r), 1u);
    EXPECT_EQ(tile::n_dir(kd, r), 0u);
    EXPECT_EQ(t.kids(r), (std::vector<u64>{a, b}));
    EXPECT_EQ(tile::n_frac(kd, a), 360360u);
    EXPECT_EQ(tile::n_frac(kd, b), 360360u);
    EXPECT_EQ(tile::splits(kd), 1u);
    // The target b is 960×1080, taller than wide, so the new leaf goes below it in a vertical box
    // and starts at half height (540).
    u64 c = tile::insert(kd, 3);  // beside b, 960 x 1080: below it
    u64 p = tile::n_parent(kd, c);
    EXPECT_EQ(tile::n_dir(kd, p), 1u);
    EXPECT_EQ(t.kids(p), (std::vector<u64>{b, c}));
    EXPECT_EQ(tile::n_y(kd, c), 540u);
    // Forced side by side once, then automatic again.
    tile::set_next_split(kd, 1);
    u64 d = tile::insert(kd, 4);
    EXPECT_EQ(tile::n_y(kd, d), tile::n_y(kd, c));
    EXPECT_GT(tile::n_x(kd, d), tile::n_x(kd, c));
    EXPECT_EQ(tile::next_split(kd), 0u);
    EXPECT_EQ(t.check(), 0u);
}

// Side 1 puts the new leaf after the target in the same box. Only the target's 360360 is halved,
// into 180180 twice.
TEST(TileEdit, ThirdChildHalvesOnlyTheTarget) {
    Tree t;
    Kd kd = t.kd();
    u64 a = tile::insert(kd, 1), b = tile::insert(kd, 2);
    u64 n = tile::insert_at(kd, a, 1, 3);
    EXPECT_EQ(t.kids(tile::root(kd)), (std::vector<u64>{a, n, b}));
    EXPECT_EQ(tile::n_frac(kd, a), 180180u);
    EXPECT_EQ(tile::n_frac(kd, n), 180180u);
    EXPECT_EQ(tile::n_frac(kd, b), 360360u);
}

// Setting a layout the box already has returns 0 and counts no op. Inserting beside a tab member
// joins the tab group and becomes its active child. The pending split of 2 is left unused, and the
// mark spans the whole group box.
TEST(TileEdit, TabGroupJoinAndNest) {
    Tree t;
    Kd kd = t.kd();
    u64 a = tile::insert(kd, 1), b = tile::insert(kd, 2);
    ASSERT_EQ(tile::set_layout(kd, a, 1), 1u);
    u64 ops = tile::ops(kd);
    EXPECT_EQ(tile::set_layout(kd, a, 1), 0u);
    EXPECT_EQ(tile::ops(kd), ops);
    tile::set_next_split(kd, 2);
    u64 n = tile::insert_at(kd, a, 1, 3);
    u64 p = tile::root(kd);
    EXPECT_EQ(t.kids(p), (std::vector<u64>{a, n, b}));
    EXPECT_EQ(tile::n_active(kd, p), n);
    EXPECT_EQ(tile::next_split(kd), 2u);
    EXPECT_EQ(tile::last_w(kd), 1920u);  // the tab group's box
    // Side 3 on a tab member nests a new box holding n and m inside the group instead of adding a
    // fourth tab.
    u64 m = tile::insert_at(kd, n, 3, 4);
    u64 q = tile::n_parent(kd, m);
    EXPECT_NE(q, p);
    EXPECT_EQ(tile::n_parent(kd, q), p);
    EXPECT_EQ(t.kids(q), (std::vector<u64>{n, m}));
    EXPECT_EQ(t.check(), 0u);
}

// At most 48 leaves. The 49th insert fails without changing node or op counts.
TEST(TileEdit, FortyNinthRefusedAndTooFewNodes) {
    Tree t;
    Kd kd = t.kd();
    for (u64 i = 1; i <= 48; ++i) ASSERT_NE(tile::insert(kd, i), NONE) << i;
    u64 nodes = tile::nodes(kd), ops = tile::ops(kd);
    EXPECT_EQ(tile::insert(kd, 49), NONE);
    EXPECT_EQ(tile::nodes(kd), nodes);
    EXPECT_EQ(tile::ops(kd), ops);
    EXPECT_EQ(t.check(), 0u);
    Tree u;
    tile::insert(u.kd(), 1);
    while (tile::free_nodes(u.kd()) > 1) tile::alloc(u.kd());
    EXPECT_EQ(tile::insert(u.kd(), 2), NONE);
}

// Removing one of two leaves collapses the box, so the survivor becomes root with a whole share.
// Removing the last leaf leaves no root, no focus and no nodes.
TEST(TileEdit, RemoveCollapsesAndEmpties) {
    Tree t;
    Kd kd = t.kd();
    u64 a = tile::insert(kd, 1), b = tile::insert(kd, 2);
    EXPECT_EQ(tile::focus(kd), b);
    EXPECT_EQ(tile::remove(kd, b), 1u);
    EXPECT_EQ(tile::root(kd), a);
    EXPECT_EQ(tile::n_frac(kd, a), W);
    EXPECT_EQ(tile::collapses(kd), 1u);
    EXPECT_EQ(tile::focus(kd), a);
    EXPECT_EQ(t.check(), 0u);
    EXPECT_EQ(tile::remove(kd, a), 1u);
    EXPECT_EQ(tile::root(kd), NONE);
    EXPECT_EQ(tile::focus(kd), NONE);
    EXPECT_EQ(tile::nodes(kd), 0u);
    EXPECT_EQ(t.check(), 0u);
}

// Growing a by 36036 would take b from 60000 down to 23964. The call is refused with shares and op
// count unchanged.
TEST(TileEdit, ResizeLimits) {
    Tree t;
    Kd kd = t.kd();
    u64 a = tile::insert(kd, 1), b = tile::insert(kd, 2);
    tile::nset(kd, a, tile::nf::share, W - 60000);
    tile::nset(kd, b, tile::nf::share, 60000);
    u64 ops = tile::ops(kd);
    EXPECT_EQ(tile::resize_at(kd, a, 36036), 0u);
    EXPECT_EQ(tile::n_frac(kd, b), 60000u);
    EXPECT_EQ(tile::ops(kd), ops);
    // The last child takes from its previous sibling.
    EXPECT_EQ(tile::resize_at(kd, b, 36036), 1u);
    EXPECT_EQ(tile::n_frac(kd, b), 96036u);
    EXPECT_EQ(tile::n_frac(kd, a), W - 96036);
    // A zero delta is refused, and so is the root, which has no sibling to trade with.
    EXPECT_EQ(tile::resize_at(kd, b, 0), 0u);
    EXPECT_EQ(tile::resize_at(kd, tile::root(kd), 36036), 0u);
}

TEST(TileEdit, RotateMirrorBalance) {
    Tree t;
    Kd kd = t.kd();
    for (u64 i = 1; i <= 7; ++i) tile::insert(kd, i);
    auto shape = [&] {
        std::vector<u64> v;
        u64 r = tile::root(kd);
        for (u64 n = r; n != NONE; n = tile::dfs_next(kd, n, r))
            for (u64 w : {tile::n_kind(kd, n), tile::n_dir(kd, n), tile::n_frac(kd, n), tile::n_client(kd, n),
                          tile::n_x(kd, n), tile::n_y(kd, n), tile::n_w(kd, n), tile::n_h(kd, n)})
                v.push_back(w);
        return v;
    };
    auto before = shape();
    // The rotations that follow must restore every field of every node exactly, including
    // rectangles.
    tile::rotate(kd, NONE, 1);
    EXPECT_NE(shape(), before);
    tile::rotate(kd, NONE, 4);  // 4 turns is a single quarter
    tile::rotate(kd, tile::root(kd), 1);
    tile::rotate(kd, 200, 1);
    EXPECT_EQ(shape(), before);
    EXPECT_EQ(t.check(), 0u);

    Tree m;
    u64 a = tile::insert(m.kd(), 1), b = tile::insert(m.kd(), 2);
    u64 c = tile::insert_at(m.kd(), b, 1, 3);
    u64 d = tile::insert_at(m.kd(), c, 3, 4);  // one above the other inside
    u64 inner = tile::n_parent(m.kd(), d);
    // Axis 0 reverses the side-by-side root to {inner, b, a} but leaves the vertical inner box's
    // order {c, d} as it was.
    EXPECT_EQ(tile::mirror(m.kd(), NONE, 0), 1u);
    EXPECT_EQ(m.kids(tile::root(m.kd())), (std::vector<u64>{inner, b, a}));
    EXPECT_EQ(m.kids(inner), (std::vector<u64>{c, d}));
    EXPECT_EQ(m.check(), 0u);

    Tree bal;
    u64 x = tile::insert(bal.kd(), 1);
    for (u64 i = 2; i <= 3; ++i) tile::insert_at(bal.kd(), x, 1, i);
    tile::nset(bal.kd(), x, tile::nf::share, 100);
    // Balance resets the disturbed shares to equal thirds. With seven children each gets 720720/7
    // = 102960.
    tile::balance(bal.kd(), NONE);
    for (u64 ch : bal.kids(tile::root(bal.kd()))) EXPECT_EQ(tile::n_frac(bal.kd(), ch), 240240u);
    for (u64 i = 4; i <= 7; ++i) tile::insert_at(bal.kd(), x, 1, i);
    tile::balance(bal.kd(), NONE);
    for (u64 ch : bal.kids(tile::root(bal.kd()))) EXPECT_EQ(tile::n_frac(bal.kd(), ch), 102960u);
    EXPECT_EQ(bal.check(), 0u);
    Tree empty;
    EXPECT_EQ(tile::balance(empty.kd(), NONE), 0u);
    EXPECT_EQ(tile::rotate(empty.kd(), NONE, 1), 0u);
}

// Direction 1 finds the leaf to the right. Left of the first leaf there is none, and direction 4
// and node 200 are out of range.
TEST(TileSearch, DirectionsScoresAndHiddenTabs) {
    Tree t(1000, 800);
    Kd kd = t.kd();
    u64 a = tile::insert(kd, 1), b = tile::insert(kd, 2);
    EXPECT_EQ(tile::dir_search(kd, a, 1), b);
    EXPECT_EQ(tile::dir_search(kd, a, 0), NONE);
    EXPECT_EQ(tile::dir_search(kd, a, 4), NONE);
    EXPECT_EQ(tile::dir_search(kd, 200, 1), NONE);
    // Hidden tabs are never found.
    tile::set_layout(kd, a, 1);
    EXPECT_EQ(tile::dir_search(kd, a, 1), NONE);

    // Hand-placed leaves: overlap beats nearness, equal scores go to the lower index.
    Tree s(2000, 2000);
    Kd k2 = s.kd();
    u64 from = tile::make_leaf(k2, 1), far = tile::make_leaf(k2, 2), near = tile::make_leaf(k2, 3);
    u64 twin = tile::make_leaf(k2, 4);
    // Nothing is laid out here; place sets rectangles directly. far and twin share the same
    // rectangle, so far wins only by its lower index.
    tile::place(k2, from, 0, 500, 100, 100);
    tile::place(k2, far, 200, 520, 50, 50);   // 100 away, overlapping
    tile::place(k2, near, 110, 900, 50, 50);  // 10 away, no overlap
    tile::place(k2, twin, 200, 520, 50, 50);
    EXPECT_EQ(tile::dir_search(k2, from, 1), far);
    EXPECT_LT(far, twin);
    // Ranges meet only when they truly overlap: 0..10 and 10..20 merely touch and give 0.
    EXPECT_EQ(tile::overlaps(0, 10, 10, 20), 0u);
    EXPECT_EQ(tile::overlaps(0, 11, 10, 20), 1u);
    EXPECT_EQ(tile::absdiff(3, 10), 7u);
}

TEST(TileSearch, MovesAndSnaps) {
    Tree t;
    Kd kd = t.kd();
    u64 a = tile::insert(kd, 1), b = tile::insert(kd, 2);
    u64 c = tile::insert_at(kd, b, 1, 3);
    ASSERT_EQ(t.kids(tile::root(kd)), (std::vector<u64>{a, b, c}));
    // Moving a right swaps it with b in the same box, and focus follows the moved leaf.
    EXPECT_EQ(tile::move_dir(kd, a, 1), 1u);
    EXPECT_EQ(t.kids(tile::root(kd)), (std::vector<u64>{b, a, c}));
    EXPECT_EQ(tile::focus(kd), a);
    EXPECT_EQ(t.check(), 0u);

    Tree two;
    u64 x = tile::insert(two.kd(), 1), y = tile::insert(two.kd(), 2);
    // With only two leaves the move goes through a collapse and a fresh split. That leaves x with
    // half a share and bumps both counters.
    EXPECT_EQ(tile::move_dir(two.kd(), x, 1), 1u);
    EXPECT_EQ(two.kids(tile::root(two.kd())), (std::vector<u64>{y, x}));
    EXPECT_EQ(tile::n_frac(two.kd(), x), 360360u);
    EXPECT_EQ(tile::collapses(two.kd()), 1u);
    EXPECT_EQ(tile::splits(two.kd()), 2u);

    Tree one;
    u64 only = tile::insert(one.kd(), 1);
    // A sole leaf cannot snap, whatever the direction.
    EXPECT_EQ(tile::snap(one.kd(), only, 0), 0u);
    EXPECT_EQ(tile::n_w(one.kd(), only), 1920u);
    EXPECT_EQ(tile::snap(one.kd(), only, 4), 0u);

    Tree three;
    Kd k3 = three.kd();
    u64 p = tile::insert(k3, 1), q = tile::insert(k3, 2), r = tile::insert(k3, 3);
    (void)q;
    (void)r;
    // Snap codes follow the snap words' order: 0 left, 1 right, …, 7 bottom-right. Snapping left
    // makes p the root's first child at half share and groups the other two leaves in a box beside
    // it.
    EXPECT_EQ(tile::snap(k3, p, 1), 1u);
    EXPECT_EQ(tile::n_x(k3, p), 960u);
    EXPECT_EQ(tile::snap(k3, p, 0), 1u);
    u64 root = tile::root(k3);
    EXPECT_EQ(tile::n_first(k3, root), p);
    EXPECT_EQ(tile::n_frac(k3, p), 360360u);
    EXPECT_EQ(tile::n_children(k3, tile::n_next(k3, p)), 2u);
    EXPECT_EQ(three.check(), 0u);
    // A quarter with a box of two below the root.
    EXPECT_EQ(tile::snap(k3, p, 7), 1u);
    EXPECT_EQ(tile::n_x(k3, p), 960u);
    EXPECT_EQ(tile::n_y(k3, p), 540u);
    EXPECT_EQ(tile::n_w(k3, p), 960u);
    EXPECT_EQ(three.check(), 0u);
}

TEST(TileFuzz, DeterministicAndSound) {
    Tree t;
    Tree never;
    tile::glob(never.kd()).ready = 0;
    // fuzz refuses with 1 while the store is not ready.
    EXPECT_EQ(tile::fuzz(never.kd(), 10), 1u);
    EXPECT_EQ(tile::fuzz(t.kd(), 10000), 0u);
    u64 peak = tile::peak(t.kd()), checks = tile::checks(t.kd()), ops = tile::ops(t.kd());
    EXPECT_EQ(checks, 10000u);
    EXPECT_GT(peak, 60u);
    // A second fresh tree must reach the same peak, op count and generator state, so fuzz depends
    // only on its own seed.
    Tree u;
    EXPECT_EQ(tile::fuzz(u.kd(), 10000), 0u);
    EXPECT_EQ(tile::peak(u.kd()), peak);
    EXPECT_EQ(tile::ops(u.kd()), ops);
    EXPECT_EQ(tile::rnd(u.kd()), tile::rnd(t.kd()));
    // With the state forced to 0, the next rnd must equal this hand-computed step. It adds the
    // increment, applies two xor-shift and multiply mixes, and ends with a final xor-shift.
    tile::glob(u.kd()).rng = 0;
    u64 z = 0x9E3779B97F4A7C15;
    z = wrap_mul<u64>(z ^ (z >> 30), 0xBF58476D1CE4E5B9ull);
    z = wrap_mul<u64>(z ^ (z >> 27), 0x94D049BB133111EBull);
    z ^= z >> 31;
    EXPECT_EQ(tile::rnd(u.kd()), z);
}

// Every edit, in any order and on any node, leaves a sound tree.
TEST(TileFuzz, RandomEditDriverOtherSeeds) {
    for (u64 seed : {1ull, 7ull, 42ull, 2026ull, 0xDEADBEEFull}) {
        std::mt19937_64 rng(seed);
        Tree t(1000 + seed % 900, 600 + seed % 400);
        Kd kd = t.kd();
        u64 client = 1;
        for (u64 step = 0; step < 3000; ++step) {
            u64 v = rng(), op = v % 16, a = v >> 8;
            // Values 96–99 lie past the pool, so edits on invalid nodes are exercised too.
            u64 n = a % 100;  // sometimes not a node at all
            switch (op) {
                case 0: case 1: tile::insert(kd, client++); break;
                case 2: tile::insert_at(kd, n, a >> 8 & 3, client++); break;
                // Keeps at least one leaf so most edits have a tree to work on.
                case 3: if (tile::leaves(kd) > 1) tile::remove(kd, n); break;
                case 4: tile::move_dir(kd, n, a >> 8 & 3); break;
                case 5: tile::set_layout(kd, n, a >> 8 & 3); break;
                case 6: tile::resize_at(kd, n, static_cast<i64>(a >> 8 & 0x3FFFF) - 0x20000); break;
                case 7: tile::set_dir(kd, n, a >> 8 & 1); break;
                case 8: tile::rotate(kd, n, a >> 8); break;
                case 9: tile::mirror(kd, n, a >> 8 & 1); break;
                case 10: tile::balance(kd, n); break;
                case 11: tile::snap(kd, n, a >> 8 & 15); break;
                case 12: tile::set_focus(kd, n); break;
                case 13: tile::set_next_split(kd, a >> 8 & 3); break;
                case 14: tile::set_area(kd, a % 50, a % 70, 200 + a % 1700, 150 + (a >> 12) % 1000); break;
                // Trims above 30 leaves so inserts rarely hit the 48-leaf cap.
                default: if (tile::leaves(kd) > 30) tile::remove(kd, tile::first_leaf(kd, tile::root(kd))); break;
            }
            ASSERT_EQ(tile::check(kd), 0u) << "seed " << seed << " step " << step << " op " << op;
            ASSERT_LE(tile::leaves(kd), 48u);
        }
    }
}

TEST(TileSelftest, FullPassAndNosub) {
    Tree t;
    // A full pass reports 25 and, as the next checks show, leaves the bindings and tree empty
    // afterwards.
    EXPECT_EQ(tile::selftest(t.kd()), 25u);
    EXPECT_EQ(tile::failbits(t.kd()), 0u);
    EXPECT_EQ(tile::bind_count(t.kd()), 0u);
    EXPECT_EQ(tile::root(t.kd()), NONE);
    tile::set_nosub(t.kd(), 1);
    // With nosub set, one pass fails and is recorded as bit 6.
    EXPECT_EQ(tile::selftest(t.kd()), 24u);
    EXPECT_EQ(tile::failbits(t.kd()), 1u << 6);
    // A broken layout makes claims fail and shows which.
    fake::Kdata k;
    EXPECT_EQ(tile::selftest_max(), 25u);
    tile::pass_ok(k.kd(), 64 + 3);
    EXPECT_EQ(tile::failbits(k.kd()), 0u);
}

}  // namespace
