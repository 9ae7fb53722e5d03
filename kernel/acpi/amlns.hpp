// The AML namespace store: the AML layer's record in kdata, the arena of
// 2,048 nodes and a bump heap, the latched error word, PkgLength and
// NameString decoding, lookups with the upward search rule, and printing
// of names and paths.
#pragma once
#include "kernel/lib/types.hpp"

namespace amlns {

constexpr u64 NONE = 0xFFFFFFFF;
constexpr u64 CAPACITY = 2048;
constexpr u64 ARENA_BYTES = 0x40000;
constexpr u64 ARENA_FRAMES = 64;
constexpr u64 MAX_CODE = 8;  // loaded tables whose bytes the interpreter may read

enum Kind : u8 {
    K_SCOPE = 1, K_DEVICE, K_METHOD, K_NAME, K_REGION, K_FIELD, K_MUTEX, K_EVENT,
    K_PROCESSOR, K_THERMAL, K_POWER, K_BUFFIELD, K_ALIAS
};

// Error codes latched in State::error.
enum Err : u64 {
    E_FRAMES = 1, E_FULL, E_HEAP, E_LENGTH, E_OPCODE, E_LIMIT, E_STEPS, E_TYPE, E_NAME,
    E_FIELD, E_DIV, E_NO_PRT, E_NO_TABLE
};

struct Node {
    u32 name;
    u16 parent;
    u8 kind;
    u8 flags;
    u64 a, b, c;
};
static_assert(sizeof(Node) == 32);

// The AML layer's record (layout::AML_STATE).
struct State {
    u64 arena;            // 0x000
    u64 r008;
    u64 nodes;            // 0x010
    u64 heap_top;         // 0x018
    u64 arena_end;        // 0x020
    u64 error;            // 0x028
    u64 heap_high;        // 0x030
    u64 depth;            // 0x038
    u64 calls;            // 0x040
    u64 steps;            // 0x048
    u64 if_result;        // 0x050
    u64 notifies;         // 0x058
    u64 stack_base;       // 0x060
    u64 stack_high;       // 0x068
    u64 depth_high;       // 0x070
    u64 r078;
    u64 seen[4];          // 0x080
    u64 r0a0;
    u64 seen_ext[3];      // 0x0A8
    u64 tables;           // 0x0C0
    u64 load_us;          // 0x0C8
    u64 routes_valid;     // 0x0D0
    u64 routes;           // 0x0D8
    u64 stage_done;       // 0x0E0
    u64 devices;          // 0x0E8
    u64 methods;          // 0x0F0
    u64 regions;          // 0x0F8
    u64 fields;           // 0x100
    u64 nodes_after;      // 0x108
    u64 heap_after;       // 0x110
    u64 frames_before;    // 0x118
    u64 frames_after;     // 0x120
    u64 links;            // 0x128
    u64 link_cache[20];   // 0x130
    u64 r1d0[2];
    u64 route_us;         // 0x1E0
    u64 load_stack;       // 0x1E8
    u64 kept_arena;       // 0x1F0
    u64 kept_bytes;       // 0x1F8
    u64 route_table[256]; // 0x200: 128 x {key, gsi}
    u64 notify_count;     // 0xA00
    u64 notify[32];       // 0xA08: 16 x {node, code}
    // Words of this kernel beyond the fixed ones.
    u64 code_count;       // 0xB08: loaded tables
    u64 code[2 * MAX_CODE];  // {start, end} of each
    u64 int_mask;         // integer width: 32 bits for a DSDT of revision 0 or 1
    u64 call_mark;        // heap mark of the innermost call or evaluation
    u64 call_nodes;       // node count at that mark
    u64 escaped;          // something older than the mark took a newer object
};
static_assert(__builtin_offsetof(State, error) == 0x28);
static_assert(__builtin_offsetof(State, seen_ext) == 0xA8);
static_assert(__builtin_offsetof(State, tables) == 0xC0);
static_assert(__builtin_offsetof(State, links) == 0x128);
static_assert(__builtin_offsetof(State, route_us) == 0x1E0);
static_assert(__builtin_offsetof(State, route_table) == 0x200);
static_assert(__builtin_offsetof(State, notify_count) == 0xA00);
static_assert(__builtin_offsetof(State, code_count) == 0xB08);
static_assert(sizeof(State) <= 0x1000);

State& st(Kd kd);
u64 err(Kd kd);
void err_set(Kd kd, u64 code);

// Bytes the AML layer may read: inside a loaded table or the arena. Every
// read of AML goes through these, so a damaged table cannot lead a read
// outside its bytes; a refused read latches error 4 and gives 0.
bool readable(Kd kd, u64 addr, u64 n);
u64 rd8(Kd kd, u64 addr);
u64 rd16(Kd kd, u64 addr);
u64 rd32(Kd kd, u64 addr);
u64 rd64(Kd kd, u64 addr);
// End of the loaded table or arena that holds addr, 0 when none.
u64 end_of(Kd kd, u64 addr);
// Records a loaded table's bytes; false when no slot is left.
bool code_add(Kd kd, u64 start, u64 end);

// PkgLength at addr; *end receives the first byte behind its encoding.
u64 pkglen(Kd kd, u64 addr, u64* end);

u64 nodes(Kd kd);
Node& node(Kd kd, u64 index);
u64 node_parent(Kd kd, u64 index);

void root_reset(Kd kd, u64 base, u64 capacity, u64 end);
u64 heap_alloc(Kd kd, u64 size);
u64 heap_mark(Kd kd);
void heap_reset(Kd kd, u64 mark);
u64 heap_high(Kd kd);

u64 child(Kd kd, u64 parent, u64 seg);
u64 add(Kd kd, u64 parent, u64 seg, u64 kind, u64 capacity);
// Resolve a NameString at pos from scope; *end receives the byte behind it.
u64 walk(Kd kd, u64 scope, u64 pos, u64* end);
u64 walk_create(Kd kd, u64 scope, u64 pos, u64* end, u64 kind, u64 capacity);

void seg_print(u64 seg);
void path_out(Kd kd, u64 index);

}  // namespace amlns
