// Unix permission checks: who may read, write or search a node, signal a
// task or pass the directories of a path; the owner and mode of new nodes
// and the set-id bits on exec. Answers are 1 (yes) or 0 (no).
#pragma once
#include "kernel/lib/types.hpp"

namespace perm {

// Access wanted: a mask of these bits; 0 asks for nothing.
constexpr u64 R = 4, W = 2, X = 1;

// Counter offsets inside layout::PERM_COUNTERS.
namespace c {
constexpr u64 checks = 0x00, denied = 0x08, setids = 0x10, chmods = 0x18, chowns = 0x20, suidexec = 0x28,
              orphans = 0x40, init = 0x48;
}  // namespace c
// Walk statistics offsets inside layout::PERM_WALK_STATS.
namespace w {
constexpr u64 walks = 0x00, walkdeny = 0x08, grphits = 0x10, suppset = 0x18, nodechk = 0x20;
}  // namespace w

u64 uid_of(Kd kd, u64 slot);
u64 gid_of(Kd kd, u64 slot);
u64 euid(Kd kd, u64 slot);
u64 egid(Kd kd, u64 slot);
bool is_root(Kd kd, u64 slot);
// Root of the host: euid 0 outside every container. The one question every
// host-wide change (power, mounts, modules, network settings, eBPF, logs,
// devices) asks; a container's root is not it.
bool host_root(Kd kd, u64 slot);
u64 umask_of(Kd kd, u64 slot);
u64 checks(Kd kd);
u64 denied(Kd kd);
// Adds to one counter (c::...), for the system calls that count refusals and changes.
void count(Kd kd, u64 counter, u64 n = 1);
void walk_count(Kd kd, u64 off, u64 n = 1);

// The group class applies: h is the node's group, or (unless "nogroups") a supplementary one.
bool in_group(Kd kd, u64 slot, u64 node_gid, u64 gid_used);
// The core decision on given attributes.
bool may_attr(Kd kd, u64 slot, u64 mode, u64 node_uid, u64 node_gid, u64 want, u64 uid_used, u64 gid_used,
              bool is_dir);
bool may_ids(Kd kd, u64 slot, u64 node, u64 want, u64 uid_used, u64 gid_used);
// With the effective ids.
bool may(Kd kd, u64 slot, u64 node, u64 want);
// With the real ids (access).
bool may_real(Kd kd, u64 slot, u64 node, u64 want);
bool may_signal(Kd kd, u64 sender, u64 target);
// Search permission on every directory the absolute path passes through,
// not on its last component; directories inside link targets count too (and
// those of the last component's target when follow_last). path is cut in
// place and restored.
bool walk(Kd kd, u64 slot, char* path, bool follow_last = true);
u64 walk_stat(Kd kd, u64 off);
// New node: mode & ~umask, owned by the effective ids.
bool on_create(Kd kd, u64 slot, u64 node, u64 mode);
// The file's set-id bits become the effective and saved ids; true when one
// applied (the loader then sets AT_SECURE).
bool apply_exec(Kd kd, u64 slot, u64 node);
void report(Kd kd);
void mu_report(Kd kd);

}  // namespace perm
