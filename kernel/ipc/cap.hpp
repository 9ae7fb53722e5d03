// Capabilities: per-task references with rights to kernel resources of some
// kind (a console, a window, a virtual machine). A capability value is
// ((slot generation XOR task nonce) << 32) | (slot index + 1); all 32 high
// bits are used, so about half of all values read as negative numbers, but
// never as one of the errors -1 to -9.
#pragma once
#include "kernel/lib/types.hpp"

namespace cap {

constexpr u64 TASKS = 32;
constexpr u64 SLOTS = 16;
constexpr u64 NONE = 16;  // "not found"
constexpr u64 LOW32 = 0xFFFFFFFF;
constexpr u64 RIGHTS_MASK = 0x3FF;
constexpr u64 KIND_MAX = 9;

// Kinds in use.
constexpr u64 KIND_CONSOLE = 1, KIND_WINDOW = 3, KIND_VM = 9;
// Rights as the users of the table test them.
constexpr u64 R_READ = 0x1, R_WRITE = 0x2, R_DUP = 0x8, R_PASS = 0x10, R_INSPECT = 0x20, R_CONTROL = 0x40;

// capability_error numbers; the users return err(n) = -n.
constexpr i64 E_BAD = 1, E_RIGHT = 2, E_PROCESS = 3, E_ARG = 4, E_FULL = 5, E_KIND = 6, E_FAILED = 8,
              E_NOOP = 9;
constexpr i64 err(i64 n) { return -n; }

u64 nonce_for(u64 pid);

void clear_task(Kd kd, u64 slot, u64 pid);
// For the slot's present occupant: the nonce comes from its own pid.
void clear_task(Kd kd, u64 slot);
// Registers the release of a process's capabilities at its end.
void init(Kd kd);
u64 insert(Kd kd, u64 slot, u64 kind, u64 rights, u64 object);
u64 find(Kd kd, u64 slot, u64 v);
u64 kind_at(Kd kd, u64 slot, u64 index);
u64 rights_at(Kd kd, u64 slot, u64 index);
u64 object_at(Kd kd, u64 slot, u64 index);
u64 handle_at(Kd kd, u64 slot, u64 index);
bool close(Kd kd, u64 slot, u64 v);
u64 used(Kd kd, u64 slot);
u64 nonce_of(Kd kd, u64 slot);

constexpr bool rights_contains(u64 have, u64 want) { return (have & want) == want; }
constexpr u64 rights_restrict(u64 a, u64 b) { return a & b & RIGHTS_MASK; }
constexpr u64 rights_union(u64 a, u64 b) { return (a | b) & RIGHTS_MASK; }
constexpr u64 handle_make(u64 index, u64 g) { return ((g & LOW32) << 32) | (((index & LOW32) + 1) & LOW32); }
constexpr u64 handle_slot(u64 v) { return ((v & LOW32) + LOW32) & LOW32; }  // low half - 1, modulo 2^32
constexpr u64 handle_gen(u64 v) { return v >> 32; }
constexpr bool handle_valid(u64 v) { return (v & LOW32) != 0; }

}  // namespace cap
