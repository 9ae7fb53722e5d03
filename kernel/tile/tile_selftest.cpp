// The tiling self-test: 25 numbered claims about the real tree and the
// real binding table on an 800 x 600 area. Leaves both empty.
#include "kernel/tile/tile.hpp"
#include "kernel/tile/tile_node.hpp"

namespace tile {

namespace {

constexpr u64 CLAIMS = 25;

// Counts the claims that hold and clears each one's failure bit; a failing claim leaves its bit
// set.
struct Run {
    Kd kd;
    u64 held = 0;
    void claim(u64 k, bool ok) {
        if (!ok) return;
        held += 1;
        pass_ok(kd, k);
    }
    bool valid() { return check(kd) == 0; }
};

// The static_assert keeps the length given to bind_parse equal to the text without its terminating
// zero.
const char TEXT[] = "# test\nbind mod+h focus-left\nbind mod+shift+l move-right";
static_assert(sizeof(TEXT) - 1 == 56);

}  // namespace

u64 selftest_max() { return CLAIMS; }
u64 failbits(Kd kd) { return glob(kd).failbits; }
void pass_ok(Kd kd, u64 k) { glob(kd).failbits &= ~(u64{1} << (k % 64)); }

u64 selftest(Kd kd) {
    // (1 << 26) - 2 sets bits 1 to 25, one for each claim.
    glob(kd).failbits = (u64{1} << 26) - 2;
    if (init(kd, 0, 0, 800, 600) == 0) return 0;
    Run r{kd};
    r.claim(1, root(kd) == NONE && r.valid());

    u64 l1 = insert(kd, 1);
    r.claim(2, l1 != NONE && n_w(kd, l1) == 800 && n_h(kd, l1) == 600);
    u64 l2 = insert(kd, 2);
    r.claim(3, l2 != NONE && n_parent(kd, l1) != NONE && n_parent(kd, l1) == n_parent(kd, l2));
    r.claim(4, n_w(kd, l1) == 400 && n_w(kd, l2) == 400 && n_x(kd, l1) == 0 && n_x(kd, l2) == 400);
    r.claim(5, r.valid());

    set_focus(kd, l2);
    u64 l3 = insert(kd, 3);
    // With focus on l2 only its 400 x 600 cell splits, so 240000 changes, half of the whole
    // 480000.
    u64 changed = last_w(kd) * last_h(kd);
    r.claim(6, l3 != NONE && changed == 240000 && changed < 480000);
    remove(kd, l3);
    r.claim(7, n_w(kd, l2) == 400 && n_h(kd, l2) == 600 && r.valid());

    set_layout(kd, l1, 1);
    u64 p = n_parent(kd, l1);
    // Tabbed: both windows fill the box below a 22-pixel bar, 600 - 22 = 578, and claim 9 wants
    // just one of them visible.
    r.claim(8, p != NONE && n_layout(kd, p) == 1 && n_y(kd, l1) == 22 && n_h(kd, l1) == 578 &&
                   n_x(kd, l1) == n_x(kd, l2) && n_w(kd, l1) == n_w(kd, l2));
    r.claim(9, visible(kd, l1) + visible(kd, l2) == 1 && r.valid());
    set_layout(kd, l1, 2);
    r.claim(10, n_y(kd, l1) == 44 && r.valid());
    set_layout(kd, l1, 0);
    r.claim(11, n_w(kd, l1) == 400 && n_w(kd, l2) == 400 && r.valid());
    r.claim(12, dir_search(kd, l1, 1) == l2 && dir_search(kd, l2, 0) == l1 && dir_search(kd, l1, 0) == NONE);

    u64 moved = move_dir(kd, l1, 1);
    r.claim(13, moved == 1 && n_x(kd, l2) == 0 && n_x(kd, l1) == 400 && r.valid());
    u64 toggled = toggle_dir(kd, l1);
    // Turning the split leaves both windows 800 wide and 300 high.
    r.claim(14, toggled == 1 && n_w(kd, l1) == 800 && n_h(kd, l1) == 300 && r.valid());

    u64 c0 = n_client(kd, first_leaf(kd, root(kd)));
    rotate(kd, root(kd), 1);
    r.claim(15, n_dir(kd, root(kd)) == 0 && n_client(kd, first_leaf(kd, root(kd))) != c0 && r.valid());

    u64 m0 = n_client(kd, first_leaf(kd, root(kd)));
    mirror(kd, root(kd), 0);
    u64 m1 = n_client(kd, first_leaf(kd, root(kd)));
    mirror(kd, root(kd), 0);
    u64 m2 = n_client(kd, first_leaf(kd, root(kd)));
    r.claim(16, m1 != m0 && m2 == m0);

    u64 ch = n_first(kd, root(kd));
    // A tenth of WHOLE on top of a half gives 800 x 0.6 = 480; balance brings it back to WHOLE /
    // 2, which is 400.
    u64 grown = resize_at(kd, ch, static_cast<i64>(WHOLE / 10));
    r.claim(17, grown == 1 && n_w(kd, ch) == 480 && r.valid());
    balance(kd, root(kd));
    r.claim(18, n_frac(kd, ch) == WHOLE / 2 && n_w(kd, ch) == 400);

    u64 count = nodes(kd);
    // A new area rescales without changing the node count: half of 1024 is 512.
    set_area(kd, 0, 0, 1024, 768);
    r.claim(19, nodes(kd) == count && n_w(kd, ch) == 512 && r.valid());
    set_area(kd, 0, 0, 800, 600);
    u64 fl = first_leaf(kd, root(kd));
    snap(kd, fl, 0);
    r.claim(20, n_x(kd, fl) == 0 && n_w(kd, fl) == 400 && n_h(kd, fl) == 600 && r.valid());

    insert(kd, 4);
    insert(kd, 5);
    u64 l4 = node_of_client(kd, 4);
    u64 snapped = l4 != NONE ? snap(kd, l4, 4) : 0;
    r.claim(21, l4 != NONE && snapped == 1 && n_x(kd, l4) == 0 && n_y(kd, l4) == 0 && n_w(kd, l4) == 400 &&
                    n_h(kd, l4) == 300 && r.valid());

    bool refused = false;
    // 52 more inserts must meet the MAX_LEAVES refusal.
    for (u64 c = 100; c <= 151; ++c)
        if (insert(kd, c) == NONE) refused = true;
    r.claim(22, refused && leaves(kd) == MAX_LEAVES && r.valid());

    u64 f = first_leaf(kd, root(kd));
    u64 w = n_w(kd, f);
    // A width one pixel off must make check fail; the width is then restored and relaid out for
    // the claims that follow.
    nset(kd, f, nf::w, w + 1);
    r.claim(23, check(kd) != 0);
    nset(kd, f, nf::w, w);
    relayout(kd);

    u64 parsed = bind_parse(kd, reinterpret_cast<u64>(TEXT), sizeof(TEXT) - 1);
    // 0x68 and 0x6C are ASCII h and l; mask 0 finds no binding.
    r.claim(24, parsed == 2 && bind_lookup(kd, 0x68, 1) == 1 && bind_lookup(kd, 0x6C, 3) == 6 &&
                    bind_lookup(kd, 0x68, 0) == 0);
    // A second init must bring back the default table, where 0x09 under mask 1 gives 30.
    u64 again = init(kd, 0, 0, 800, 600);
    r.claim(25, again == 1 && bind_lookup(kd, 0x09, 1) == 30 && bind_lookup(kd, 0x09, 0) == 0);

    clear_tree(kd);
    bind_reset(kd);
    return r.held;
}

}  // namespace tile
