// Containers 1..7: named groups of tasks with a file-system root that
// confines their paths, a memory limit in pages, a CPU share that scales
// their slices, a process limit, a network view, and visibility rules that
// hide every task outside the container from its members. Number 0 means
// "no container"; a bad number or slot reads as 0 and changes nothing.
#pragma once
#include "kernel/lib/types.hpp"

namespace ctr {

constexpr u64 MAX = 7, NAME = 32, ROOT = 96;
constexpr u64 FREE = 0, CREATED = 1, ENTERED = 2, CLOSED = 3;
// Record fields (byte offsets).
namespace r {
constexpr u64 state = 0x00, mem_limit = 0x08, mem_used = 0x10, mem_peak = 0x18, mem_denials = 0x20,
              cpu_share = 0x28, cpu_ticks = 0x30, procs_limit = 0x38, netview = 0x40, root_len = 0x48,
              name = 0x50, root = 0x80;
}  // namespace r

u64 rec(u64 c);
u64 ctr_of(Kd kd, u64 slot);
void set_ctr(Kd kd, u64 slot, u64 c);
// The child joins the parent's container.
void inherit(Kd kd, u64 parent, u64 child);
u64 state_of(Kd kd, u64 c);
void set_state(Kd kd, u64 c, u64 s);
bool exists(Kd kd, u64 c);
bool alive(Kd kd, u64 c);
// The lowest number that is free and that no task (a zombie included) still carries.
u64 first_free(Kd kd);
u64 count(Kd kd);
u64 alloc(Kd kd);
void free_slot(Kd kd, u64 c);
u64 name_at(Kd kd, u64 c, u64 i);
void name_set(Kd kd, u64 c, u64 name);
u64 root_len(Kd kd, u64 c);
u64 root_at(Kd kd, u64 c, u64 i);
bool root_set(Kd kd, u64 c, u64 path);
bool may_reroot(Kd kd, u64 c, u64 path);
u64 mem_limit(Kd kd, u64 c);
u64 mem_used(Kd kd, u64 c);
u64 mem_peak(Kd kd, u64 c);
u64 mem_denials(Kd kd, u64 c);
void mem_limit_set(Kd kd, u64 c, u64 pages);
bool may_limit(Kd kd, u64 c, u64 pages);
// Charges and uncharges are atomic: two CPUs mapping at once never both
// pass the limit, and none of their pages is lost from the count.
bool mem_charge(Kd kd, u64 c, u64 pages);
void mem_uncharge(Kd kd, u64 c, u64 pages);
u64 cpu_share(Kd kd, u64 c);
bool cpu_share_set(Kd kd, u64 c, u64 percent);
u64 cpu_ticks(Kd kd, u64 c);
void cpu_tick_add(Kd kd, u64 c, u64 n);
u64 procs_of(Kd kd, u64 c);
u64 procs_limit(Kd kd, u64 c);
void procs_limit_set(Kd kd, u64 c, u64 n);
u64 netview_of(Kd kd, u64 c);
void netview_set(Kd kd, u64 c, u64 view);
// Task a sees (and may signal) task b: a is in no container, or both share one.
bool visible(Kd kd, u64 a, u64 b);
bool may_signal(Kd kd, u64 sender, u64 target);
// Normalises an absolute path in place; its new length.
u64 fold(u64 buf, u64 len);
bool jail_needed(Kd kd, u64 slot);
// Confines the path to the task's container root: the new length, len
// unchanged without a root, or 0 when the result does not fit in cap.
u64 jail(Kd kd, u64 slot, u64 buf, u64 len, u64 cap);
// The root length when the task is confined and buf[0, len) lies at or
// below its root; 0 otherwise.
u64 inside(Kd kd, u64 slot, u64 buf, u64 len);
u64 created(Kd kd);
u64 destroyed(Kd kd);
u64 escapes(Kd kd);
// Counts a refused attempt to reach outside the caller's container.
void note_escape(Kd kd);
void report(Kd kd);
// The scheduler's view: the share of container c, and one switch away from a member.
u64 share(Kd kd, u64 c);
void tick(Kd kd, u64 c);

}  // namespace ctr
