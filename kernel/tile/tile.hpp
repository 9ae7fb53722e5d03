// The tiling tree: 96 nodes in the kernel state block, leaves standing for
// windows and boxes dividing their rectangle (split, tabbed or stacked);
// the layout and its invariant checks, the edits, directional search,
// moves, snapping, a seeded run of random edits, the key-binding table with
// its text parser, and the self-test. Plain data, no heap, no pointer, no
// lock: callers serialise.
#pragma once
#include "kernel/lib/types.hpp"

namespace tile {

// Capacity of the node pool; node indices run from 0 to 95.
constexpr u64 NODES = 96;
// Index that stands for no node. Readers turn a stored link of 0 into this value, and it lies
// above every pool index.
constexpr u64 NONE = 255;
// insert and insert_at refuse a new leaf once the leaf count reaches this. If every box keeps at
// least two children, 48 leaves need at most 47 boxes, and 95 nodes fit in the pool of 96.
constexpr u64 MAX_LEAVES = 48;
// Total that the shares of a box's children must add up to for check_box. A new leaf or box starts
// with WHOLE, and graft gives each of two new halves WHOLE / 2 = 360360.
constexpr u64 WHOLE = 720720;
// One twentieth of WHOLE. resize_at refuses a move that would leave either of the two neighbours
// below it.
constexpr u64 MIN_SHARE = 36036;
// Cap on the steps of every tree walk and parent chain, so a looping link cannot hang the kernel.
// It is one above NODES so that a full pool can still be walked; check uses WALK + 1 to detect a
// walk that never ends.
constexpr u64 WALK = 97;
// Cap on the passes of free_subtree, each of which frees one descendant.
constexpr u64 PASSES = 193;
constexpr u64 BAR = 22;
constexpr u64 SEED = 0x2545F4914F6CDD1D;
// Number of key-binding entries; bind_add fails once all of them are in use.
constexpr u64 BINDS = 56;

// tile_globals, fields in their fixed order.
struct Globals {
    // root and focus hold node index + 1, like node links, so 0 means an empty tree or no focus.
    // nodes and leaves must match what check counts in the tree. next_split picks the side for the
    // next insert (see auto_side) and is cleared after a grafted insert.
    u64 ready, root, nodes, leaves, focus, area_x, area_y, area_w, area_h, relayouts, checks, violations,
        inserts, removes, ops, peak, last_x, last_y, last_w, last_h, nosub, next_split, bind_count, rng,
        splits, collapses, failbits;
};

// tile_node: sixteen words; links hold index + 1.
struct Node {
    // kind is LEAF or BOX, and layout is SPLIT, tabbed or stacked (values 0 to 2). With dir 0 a
    // split box lays its children along x, and with dir 1 along y. share is the child's part of
    // its parent's WHOLE. active links the child that a tabbed or stacked box shows. x, y, w and h
    // are written by relayout.
    u64 used, parent, first, last, next, prev, kind, layout, dir, share, client, x, y, w, h, active;
};
// Sixteen 8-byte words, so each node is exactly 0x80 bytes.
static_assert(sizeof(Node) == 0x80);

// One key_binding_table entry.
struct Bind {
    // used is nonzero for a taken slot. mods is a bit set (1 mod, 2 shift, 4 ctrl). action is a
    // code from the parser's tables, where 0 means no binding.
    u64 used, key, mods, action;
    // Action word from the binding line: at most 31 bytes, always zero-terminated by bind_add.
    u8 name[32];
};
// Four words plus 32 name bytes give 64 bytes per entry.
static_assert(sizeof(Bind) == 0x40);

Globals& glob(Kd kd);

// ---- Store ----
u64 tg(Kd kd, u64 off);
void ts(Kd kd, u64 off, u64 v);
u64 ng(Kd kd, u64 i, u64 off);
void nset(Kd kd, u64 i, u64 off, u64 v);

u64 ready(Kd kd);
u64 root(Kd kd);
u64 nodes(Kd kd);
u64 leaves(Kd kd);
u64 focus(Kd kd);
u64 focus_client(Kd kd);
u64 area_x(Kd kd);
u64 area_y(Kd kd);
u64 area_w(Kd kd);
u64 area_h(Kd kd);
u64 relayouts(Kd kd);
u64 checks(Kd kd);
u64 violations(Kd kd);
u64 inserts(Kd kd);
u64 removes(Kd kd);
u64 ops(Kd kd);
u64 peak(Kd kd);
u64 splits(Kd kd);
u64 collapses(Kd kd);
u64 last_x(Kd kd);
u64 last_y(Kd kd);
u64 last_w(Kd kd);
u64 last_h(Kd kd);
u64 nosub(Kd kd);
u64 next_split(Kd kd);
u64 n_used(Kd kd, u64 i);
u64 n_x(Kd kd, u64 i);
u64 n_y(Kd kd, u64 i);
u64 n_w(Kd kd, u64 i);
u64 n_h(Kd kd, u64 i);
u64 n_kind(Kd kd, u64 i);
u64 n_layout(Kd kd, u64 i);
u64 n_dir(Kd kd, u64 i);
u64 n_frac(Kd kd, u64 i);
u64 n_client(Kd kd, u64 i);
u64 n_parent(Kd kd, u64 i);
u64 n_first(Kd kd, u64 i);
u64 n_last(Kd kd, u64 i);
u64 n_next(Kd kd, u64 i);
u64 n_prev(Kd kd, u64 i);
u64 n_active(Kd kd, u64 i);
u64 n_children(Kd kd, u64 i);

void set_nosub(Kd kd, u64 flag);
void set_next_split(Kd kd, u64 v);
u64 init(Kd kd, u64 x, u64 y, u64 w, u64 h);
u64 set_area(Kd kd, u64 x, u64 y, u64 w, u64 h);
void mark(Kd kd, u64 x, u64 y, u64 w, u64 h);
void mark_node(Kd kd, u64 n);
u64 alloc(Kd kd);
void release(Kd kd, u64 i);
u64 free_nodes(Kd kd);
void append(Kd kd, u64 p, u64 c);
void insert_before(Kd kd, u64 p, u64 c, u64 r);
void insert_after(Kd kd, u64 p, u64 c, u64 r);
void unlink(Kd kd, u64 c);
void normalize(Kd kd, u64 b);
// Next node in preorder inside the subtree of top, or NONE once the subtree is done. The edit and
// layout loops run on this until NONE.
u64 dfs_next(Kd kd, u64 n, u64 top);
u64 dfs_skip(Kd kd, u64 n, u64 top);
u64 depth_of(Kd kd, u64 n);
u64 first_leaf(Kd kd, u64 n);
u64 visible(Kd kd, u64 n);
void show(Kd kd, u64 n);
void set_focus(Kd kd, u64 n);
u64 node_of_client(Kd kd, u64 c);
u64 bar_of(Kd kd, u64 b);

// ---- Layout and checks ----
u64 tab_x(Kd kd, u64 b, u64 i);
u64 tab_w(Kd kd, u64 b, u64 i);
u64 tab_y(Kd kd, u64 b, u64 i);
u64 tab_h(Kd kd, u64 b, u64 i);
void place(Kd kd, u64 n, u64 x, u64 y, u64 w, u64 h);
void spread(Kd kd, u64 b);
u64 relayout(Kd kd);
u64 check_box(Kd kd, u64 b);
u64 painted(Kd kd);
u64 check(Kd kd);

// ---- Edits ----
u64 make_leaf(Kd kd, u64 client);
u64 make_box(Kd kd, u64 dir);
u64 graft(Kd kd, u64 n, u64 t, u64 side);
u64 attach_at(Kd kd, u64 n, u64 t, u64 side);
u64 auto_side(Kd kd, u64 t);
u64 insert_at(Kd kd, u64 t, u64 side, u64 client);
u64 insert(Kd kd, u64 client);
void collapse(Kd kd, u64 b);
u64 in_subtree(Kd kd, u64 n, u64 a);
u64 detach(Kd kd, u64 n);
void free_subtree(Kd kd, u64 n);
u64 remove(Kd kd, u64 n);
u64 box_of(Kd kd, u64 n);
u64 set_layout(Kd kd, u64 n, u64 layout);
u64 set_dir(Kd kd, u64 n, u64 dir);
u64 toggle_dir(Kd kd, u64 n);
u64 resize_at(Kd kd, u64 n, i64 delta);
u64 balance(Kd kd, u64 n);
void reverse_children(Kd kd, u64 b);
void rot90(Kd kd, u64 n);
u64 rotate(Kd kd, u64 n, u64 turns);
u64 mirror(Kd kd, u64 n, u64 axis);

// ---- Search, moves, snapping, fuzz ----
u64 overlaps(u64 a0, u64 a1, u64 b0, u64 b1);
u64 absdiff(u64 a, u64 b);
u64 umin(u64 a, u64 b);
u64 umax(u64 a, u64 b);
u64 dir_search(Kd kd, u64 n, u64 d);
u64 move_dir(Kd kd, u64 n, u64 d);
u64 snap(Kd kd, u64 n, u64 region);
u64 rnd(Kd kd);
void clear_tree(Kd kd);
u64 fuzz(Kd kd, u64 count);

// ---- Key bindings ----
u64 bat(Kd kd, u64 i);
u64 bg(Kd kd, u64 i, u64 off);
void bs(Kd kd, u64 i, u64 off, u64 v);
void bind_reset(Kd kd);
u64 bind_count(Kd kd);
u64 bind_key(Kd kd, u64 i);
u64 bind_mods(Kd kd, u64 i);
u64 bind_action(Kd kd, u64 i);
u64 bind_name(Kd kd, u64 i);
u64 bind_lookup(Kd kd, u64 key, u64 mods);
u64 bind_add(Kd kd, u64 key, u64 mods, u64 action, u64 text, u64 name_start, u64 name_end);
u64 is_ws(u64 byte);
u64 eqs(u64 text, u64 start, u64 end, const char* literal, u64 n);
u64 key_of(u64 text, u64 start, u64 end);
u64 action_of(u64 text, u64 start, u64 end);
// Looks in the second action table only; action_of tries it when the first table has no match.
u64 action_of2(u64 text, u64 start, u64 end);
void parse_line(Kd kd, u64 text, u64 start, u64 end);
u64 bind_parse(Kd kd, u64 text, u64 len);

// ---- Self-test ----
u64 selftest(Kd kd);
u64 selftest_max();
u64 failbits(Kd kd);
void pass_ok(Kd kd, u64 k);

}  // namespace tile
