// The AML method interpreter: evaluation runs with their bounds (32 nested
// evaluations, 8 nested calls, 0xE000 bytes of stack, a step budget), method
// frames, the term evaluator and every opcode it executes, targets, stores,
// dereferencing, the heap roll-back after a call and the Notify queue.
#pragma once
#include "kernel/acpi/amlobj.hpp"
#include "kernel/lib/types.hpp"

namespace amlev {

using amlobj::Value;

constexpr u64 MAX_DEPTH = 32;
constexpr u64 MAX_CALLS = 8;
constexpr u64 MAX_STACK = 0xE000;
constexpr u64 MAX_BUFFER = 0x10000;
constexpr u64 MAX_PACKAGE = 0x200;
constexpr u64 QUEUE = 16;

enum Ctl : u64 { C_RUN, C_RETURN, C_BREAK, C_CONTINUE };

struct Frame {
    u64 scope;
    Value args[7];
    Value locals[8];
    Value ret;
    u64 ctl;
};
static_assert(sizeof(Frame) == 400);
static_assert(__builtin_offsetof(Frame, locals) == 0xB0);
static_assert(__builtin_offsetof(Frame, ret) == 0x170);

// ---- runs and limits ----
void budget_set(Kd kd, u64 steps);
void depth_reset(Kd kd);
void stack_base(Kd kd);
u64 sp_now();
u64 stack_high(Kd kd);
void stack_clear(Kd kd);
u64 depth_high(Kd kd);
u64 budget_left(Kd kd);
bool step(Kd kd);
bool bad(Kd kd);

Frame* frame_new(Kd kd);

// ---- evaluation ----
u64 ev(Kd kd, Frame* f, u64 pos, Value* out);
void exec_list(Kd kd, Frame* f, u64 start, u64 end);
void call_method(Kd kd, u64 node, u64 argc, const Value* args, Value* out);
u64 ev_target(Kd kd, Frame* f, u64 pos, Value* out);
void store_into(Kd kd, const Value& value, const Value& target);
void deref(Kd kd, Value* v);
void node_value(Kd kd, u64 node, Value* out);
u64 buffield_read(Kd kd, u64 node);
void buffield_write(Kd kd, u64 node, u64 value);

// ---- opcode bitmaps ----
void seen_mark(Kd kd, u64 op);
bool seen_get(Kd kd, u64 op);
void seen_ext_mark(Kd kd, u64 op);
bool seen_ext(Kd kd, u64 op);

// ---- Notify queue ----
void not_clear(Kd kd);
u64 not_count(Kd kd);
u64 not_node(Kd kd, u64 i);
u64 not_code(Kd kd, u64 i);
u64 notifies(Kd kd);

// ---- results that outlive an evaluation ----
// A heap mark around one evaluation. mark_end copies a Buffer, Package or
// heap String result down to the mark and gives back everything above it,
// unless nodes were added or something older than the mark took a newer
// object (the escape flag); true when the heap was rolled back.
struct Mark {
    u64 heap, nodes, outer_heap, outer_nodes, outer_escaped;
};
Mark mark_begin(Kd kd);
bool mark_end(Kd kd, const Mark& m, Value* result);
// Byte-wise comparison for Strings and Buffers, integer order otherwise:
// -1, 0 or 1.
int compare(Kd kd, const Value& a, const Value& b);

}  // namespace amlev
