// Unix permission checks: who may read, write or search a node, signal a
// task or pass the directories of a path; the owner and mode of new nodes
// and the set-id bits on exec. Answers are 1 (yes) or 0 (no).
#pragma once
#include "kernel/fs/fs.hpp"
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
// An owner is a user id together with the container it acts in (0: the
// host), compared together everywhere: uid 1000 of a container, or its
// root, is not uid 1000, or root, of the host.
struct Owner {
    u64 uid, ctr;
};
// The task as an owner by its real uid, and by its effective uid.
Owner owner(Kd kd, u64 slot);
Owner eowner(Kd kd, u64 slot);
constexpr bool same_owner(Owner a, Owner b) { return a.uid == b.uid && a.ctr == b.ctr; }
// The task (by its real uid) is that owner.
bool same_owner(Kd kd, u64 slot, Owner o);
// An owner in one word, for records with room for one: the uid's low 32
// bits, the container above them and bit 63 set, so no owner's word is 0.
constexpr u64 OWNER_USED = 1ull << 63;
constexpr u64 owner_key(Owner o) { return OWNER_USED | (o.ctr & 0xFF) << 32 | (o.uid & 0xFFFFFFFF); }
// How a record's owner is shown to ring 3 in a uid word: the uid, with a
// container's number above its low 32 bits, so a container's root never
// reads as the host's uid 0.
constexpr u64 owner_shown(Owner o) { return (o.ctr & 0xFF) << 32 | (o.uid & 0xFFFFFFFF); }
// How an id (a uid or gid) of container `of` reads to a task of container
// `viewer` in a Linux 32-bit id field (SO_PEERCRED, si_uid): the viewer's
// own container's ids as they are; any other's, the host's seen from a
// container included, as the overflow id Linux shows for an id it cannot
// map, so a container's root never reads as the viewer's root.
constexpr u64 OVERFLOW_ID = 65534;
constexpr u64 id_seen(u64 id, u64 of, u64 viewer) { return of == viewer ? id & 0xFFFFFFFF : OVERFLOW_ID; }
constexpr u64 uid_seen(Owner o, u64 viewer) { return id_seen(o.uid, o.ctr, viewer); }
u64 umask_of(Kd kd, u64 slot);
u64 checks(Kd kd);
u64 denied(Kd kd);
// Adds to one counter (c::...), for the system calls that count refusals and changes.
void count(Kd kd, u64 counter, u64 n = 1);
void walk_count(Kd kd, u64 off, u64 n = 1);

// The group class applies: h is the node's group, or (unless "nogroups") a supplementary one.
bool in_group(Kd kd, u64 slot, u64 node_gid, u64 gid_used);
// The rule itself on given attributes: counts the check (and a group grant
// through a supplementary group), not a denial, and knows nothing of
// "noperm".
bool grants(Kd kd, u64 slot, u64 mode, u64 node_uid, u64 node_gid, u64 want, u64 uid_used, u64 gid_used,
            bool is_dir);
// The core decision on given attributes: the rule, a denial counted, and
// "noperm" letting a denial pass.
bool may_attr(Kd kd, u64 slot, u64 mode, u64 node_uid, u64 node_gid, u64 want, u64 uid_used, u64 gid_used,
              bool is_dir);
// The same with the task's effective ids.
bool may_mode(Kd kd, u64 slot, u64 mode, u64 node_uid, u64 node_gid, u64 want, bool is_dir);
bool may_ids(Kd kd, u64 slot, u64 node, u64 want, u64 uid_used, u64 gid_used);
// With the effective ids.
bool may(Kd kd, u64 slot, u64 node, u64 want);
// With the real ids (access).
bool may_real(Kd kd, u64 slot, u64 node, u64 want);
bool may_signal(Kd kd, u64 sender, u64 target);
// What one walk of a path found, as the task sees the tree.
constexpr u64 PATH_BYTES = 1024;
constexpr u64 MAX_LINKS = 8;  // link expansions in one walk
// Lookups in one walk (its steps and the directories a way back up
// re-reads): a path alone has at most 512; beyond this the links it went
// through loop, and the walk answers ELOOP.
constexpr u64 MAX_STEPS = 2048;
struct Found {
    u64 err;        // 0, or a positive errno: EACCES, ENOENT (on the way), ENOTDIR, ELOOP, ENAMETOOLONG
    u64 mount;      // mount slot of node (vfs::NONE-free: 0 is the root mount)
    u64 node;       // the last component's node (an ofs inode on ofs mounts); 0 when it does not exist
    u64 dir_mount;  // mount and node of the directory holding the last component
    u64 dir;
    bool dot_last;  // the last component was "." or "..", or the path named the walk's root
    bool via_link;  // the last component as written was a link the walk followed
    u64 len;
    // The physical host path of the last component: no link, "." or ".."
    // on the way, every directory in it a real one.
    char path[PATH_BYTES];
    // The last component's ofs inode as the walk read it; good for as long
    // as the caller holds the file-system lock it walked under.
    bool has_attrs;
    fs::Attrs attrs;
    // Where a walk with pauses last looked up its last name (in dir): on
    // the way in, what an earlier walk of the same path found there, used
    // while it still holds instead of searching the directory again.
    fs::Spot spot;
};

// The one path walker of every path call: resolves the absolute host path
// component by component across mounts, as the task: search permission on
// every directory it passes (those reached inside link targets too) with
// the effective ids; links followed from the task's root, which is its
// container's root when it has one, and ".." stops there. The last
// component's link is followed when follow_last. 0 or a positive errno,
// also in out.err.
// between, when given, says the caller holds the state lock for the walk
// (its steps take no section of their own) and runs before each step
// instead of fslock::pause: the caller lets the lock go there when a pause
// is due. step says true when the caller also let the tree lock go there
// (a reader making way for a changer; only while may_leave): the walk then
// goes on only where nothing it holds has changed, searches a changed
// directory again, and walks again from the start when its way so far may
// be gone. After a few such searches again it lets the tree go no more.
struct Between {
    bool (*step)(void* ctx, bool may_leave);
    void* ctx;
};
u64 lookup(Kd kd, u64 slot, const char* path, bool follow_last, Found& out, const Between* between = nullptr);
// Runs where a call has found what a path names and has yet to act on it
// (the end of lookup, a directory's path read for a relative one, the
// change of working directory): null in the kernel, set by a test that
// puts another CPU's rename there.
extern void (*found_seam)(Kd kd);
// Nodes of this mount are ofs inodes (the native file system).
bool on_ofs(Kd kd, u64 mount);
// An attribute (vfs::attr codes) of a node lookup found, on its mount.
u64 node_attr(Kd kd, u64 mount, u64 node, u64 which);
// lookup, then the physical path replaces path (which holds PATH_BYTES):
// 0 or a positive errno. A missing last component is no error here.
u64 settle(Kd kd, u64 slot, char* path, bool follow_last = true);
// Search permission along path for the task (lookup's check alone): false
// only when a directory on the way refuses it; a missing part is left to
// the caller. path is not changed.
bool walk(Kd kd, u64 slot, char* path, bool follow_last = true);
// The sticky rule: in a directory with mode 01000 only the entry's owner,
// the directory's owner or euid 0 may remove or rename the entry.
bool may_unname(Kd kd, u64 slot, u64 dir_mode, u64 dir_uid, u64 entry_uid);
u64 walk_stat(Kd kd, u64 off);
// A set-id bit gives only what the host's root granted. A task in a
// container sets none (on files its ids are the host's ids of the same
// number); the host's users set them on their own files as on any Unix;
// and a change of owner or of contents by anyone but the host's root takes
// both away, so a set-id file keeps the owner and contents it had when its
// bits were set.
constexpr u64 SETID = 06000;
// The mode a chmod by the task gives a node of group node_gid: the set-id
// bits it may not set are dropped (a task in a container's, and a non-root
// owner's set-group-id bit for a group it is not in).
u64 chmod_mode(Kd kd, u64 slot, u64 mode, u64 node_gid);
// The mode a node the task makes (open, creat, mkdir, symlink) is given:
// the chmod rule for a node of the task's own group, less the umask.
u64 create_mode(Kd kd, u64 slot, u64 mode);
// New ofs node: create_mode, owned by the effective ids.
bool on_create(Kd kd, u64 slot, u64 node, u64 mode);
// A new name for an existing ofs node (link): a regular file only for its
// owner, or, without set-id bits, for one who may read and write it; the
// host's root links anything. A container's root owns no file of uid 0
// here, so it cannot keep the host's set-uid-root program alive by a name
// of its own after the host's root removed it.
bool may_link(Kd kd, u64 slot, u64 node);
// The task changes the ofs node's owner or contents: unless it is the host's
// root, the node's set-id bits go first. False when they could not be
// taken (the volume refused the change), and the change must not go ahead.
bool lose_setid(Kd kd, u64 slot, u64 node);
// The file's set-id bits become the effective and saved ids; true when one
// applied (the loader then sets AT_SECURE).
bool apply_exec(Kd kd, u64 slot, u64 node);
void report(Kd kd);
void mu_report(Kd kd);

}  // namespace perm
