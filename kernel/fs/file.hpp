// The open-file table, the descriptors of every task, and the pipes.
//
// A descriptor slot holds a handle value of its task (0 = empty); every use
// resolves the handle with the rights it carries, and the handle's object
// (kind 1) has the open-file index as its key. Open-file entries 0-2 are the
// console for ever; entries 3-63 are allocated and reference counted.
//
// Lock order: the file lock is taken before the handle layer's.
#pragma once
#include "kernel/lib/types.hpp"
#include "kernel/sync/atomic.hpp"
#include "kernel/sched/shares.hpp"

namespace file {

constexpr u64 ENTRIES = 64;
constexpr u64 NONE = 64;  // "no open-file entry"
constexpr u64 FIRST_DYNAMIC = 3;
constexpr u64 TASKS = 32;
constexpr u64 FDS = 16;
constexpr u64 NO_FD = 16;
constexpr u64 PIPES = 8;
static_assert(shares::size_of(shares::T::open_files) == NONE && shares::size_of(shares::T::pipes) == PIPES);
constexpr u64 NO_PIPE = 8;
constexpr u64 RING = 512;
constexpr u64 EMPTY = 256;  // pipe_get of an empty ring

// open_file_kind (10 and 11 are not used)
constexpr u64 K_FREE = 0, K_OFS_FILE = 1, K_OFS_DIR = 2, K_CON_IN = 3, K_CON_OUT = 4, K_PIPE_R = 5,
              K_PIPE_W = 6, K_FB = 7, K_TTY = 8, K_SOCKET = 9, K_VFS_NODE = 12, K_VFS_DIR = 13, K_UNIX = 14,
              K_MEMFD = 15;

// Linux open flags the layer looks at.
constexpr u64 ACCMODE = 3, RDONLY = 0, WRONLY = 1, RDWR = 2, APPEND = 0x400, NONBLOCK = 0x800;

struct OpenFile {
    u64 kind;
    u64 object;
    u64 offset;
    u64 refs;
    u64 flags;
    u64 mount;
};
static_assert(sizeof(OpenFile) == 48);

struct Pipe {
    u64 rpos;  // both positions only grow; buffered = wpos - rpos
    u64 wpos;
    u64 readers;
    u64 writers;
    u64 used;
};
static_assert(sizeof(Pipe) == 40);

// Locating records; the index must be in range (checked: a bad one panics).
OpenFile& of_at(Kd kd, u64 of);
Pipe& ph_at(Kd kd, u64 p);
u64& slot_at(Kd kd, u64 task, u64 fd);

// Serialises the open-file, descriptor and pipe tables between CPUs. A CPU
// that already holds it passes straight through, so operations nest.
class Guard : public WordGuard {
   public:
    explicit Guard(Kd kd);
};

// ---- Open-file entries ------------------------------------------------------

void init(Kd kd);
// Entries count against the calling task's share key (sched::share_key):
// a user holds at most OPEN_SHARE of them and leaves the last OPEN_RESERVE
// free ones to the host's root. NONE when refused.
constexpr u64 OPEN_SHARE = shares::share_of(shares::T::open_files), OPEN_RESERVE = shares::reserve_of(shares::T::open_files);
u64 open_alloc(Kd kd, u64 kind, u64 object, u64 flags);
// An entry taken before the walk of the path it is to name (kind
// K_OFS_FILE, object 0 until bound); NONE when the table is full. Given
// back with open_unref like any other.
u64 open_reserve(Kd kd, u64 flags);
// Names the node the walk found in a reserved entry, under the
// file-system lock the walk holds: from then on the entry holds the node.
void open_bind(Kd kd, u64 of, u64 kind, u64 object, u64 mount);
// The kernel's own hold of a file it reads outside the tree lock (the
// loader's program and interpreter, one load at a time): an entry claimed
// once and kept, counted to no user's share (NONE when the table is full),
// then pointed at an inode for each load and at none after it.
u64 kernel_entry(Kd kd);
// Names ino (0: none) in that entry. An inode it named before, unlinked
// meanwhile, goes now, as at its last close.
void kernel_hold(Kd kd, u64 of, u64 ino);
// True while an entry names this inode of the native file system,
// directly or through a VFS mount of it.
bool holds_ofs(Kd kd, u64 inode);
void open_ref(Kd kd, u64 of);
void open_unref(Kd kd, u64 of);
// Tears down an entry left with no references once its last request ended.
void open_settle(Kd kd, u64 of);
void open_teardown(Kd kd, u64 of);
bool open_used(Kd kd, u64 of);
// A file on a mount whose medium was removed: its calls answer ENODEV.
bool open_gone(Kd kd, u64 of);
u64 open_refs(Kd kd, u64 of);
u64 open_kind(Kd kd, u64 of);
u64 open_ino(Kd kd, u64 of);
u64 open_off(Kd kd, u64 of);
void open_set_off(Kd kd, u64 of, u64 v);
u64 open_mnt(Kd kd, u64 of);
void open_set_mnt(Kd kd, u64 of, u64 v);
u64 open_flags(Kd kd, u64 of);
void open_set_flags(Kd kd, u64 of, u64 v);

// Counters: open-file entries allocated; pipes (and record locks) made.
u64 opens(Kd kd);
u64 pipes_made(Kd kd);
void count_pipe(Kd kd);

// ---- Descriptors ------------------------------------------------------------

u64 fd_handle(Kd kd, u64 task, u64 fd);
// The open-file index behind fd when its handle resolves for this task and
// carries every right in need; NONE otherwise.
u64 fd_check(Kd kd, u64 task, u64 fd, u64 need);
u64 fd_of(Kd kd, u64 task, u64 fd);
u64 fd_rights(Kd kd, u64 task, u64 fd);
bool fd_may(Kd kd, u64 task, u64 fd, u64 need);
// Lowest empty slot at or above start; NO_FD when none.
u64 fd_alloc(Kd kd, u64 task, u64 start);
// Install entry of at an empty slot with the rights of its open flags, or
// with the rights given; false (nothing left behind) when the handle layer
// is full. The entry's references are the caller's business.
bool fd_set(Kd kd, u64 task, u64 fd, u64 of);
bool fd_set_rights(Kd kd, u64 task, u64 fd, u64 of, u64 rights);
// Drops the slot's handle and empties it; the entry's references stay.
void fd_free(Kd kd, u64 task, u64 fd);
// Passes the entry behind task's fd to to_task's empty slot to_fd with the
// rights narrowed to the source handle's; the new descriptor, NO_FD on any failure.
u64 fd_pass(Kd kd, u64 task, u64 to_task, u64 fd, u64 rights, u64 to_fd);

// The console descriptors 0, 1 and 2 of a new process.
void init_task(Kd kd, u64 task);
void clear_task(Kd kd, u64 task);
// Fork and clone: every descriptor, with the parent's rights.
void inherit_task(Kd kd, u64 parent, u64 child);
// A spawned program: descriptors 0-2 only, none with "hstrict".
void inherit_std(Kd kd, u64 parent, u64 child);
// At exit and reaping: drops every descriptor and its entry's reference.
void close_all(Kd kd, u64 task);
// The close-on-exec flag of a descriptor: a new descriptor starts without
// it, fork copies it, exec closes the descriptors that carry it.
bool fd_cloexec(Kd kd, u64 task, u64 fd);
void fd_set_cloexec(Kd kd, u64 task, u64 fd, bool on);
void close_on_exec(Kd kd, u64 task);
// Release hooks (registered by init): every descriptor at the end, the
// close-on-exec ones at exec; the task's own pins at both.
void release_task(Kd kd, u64 task, u64 why);
void release_pins(Kd kd, u64 task, u64 why);

// ---- Pipes ------------------------------------------------------------------

// A new pipe counted against share key `key` (sched::share_key; ~0,
// NO_SHARE, for the host's root): a key holds at most PIPE_SHARE pipes and
// the last PIPE_RESERVE free ones are the host root's. NO_PIPE when refused.
constexpr u64 PIPE_SHARE = shares::share_of(shares::T::pipes), PIPE_RESERVE = shares::reserve_of(shares::T::pipes);
u64 pipe_new(Kd kd, u64 key = ~0ull);
bool pipe_put(Kd kd, u64 p, u64 byte);
u64 pipe_get(Kd kd, u64 p);
u64 pipe_bytes(Kd kd, u64 p);
u64 pipe_room(Kd kd, u64 p);
u64 pipe_readers(Kd kd, u64 p);
u64 pipe_writers(Kd kd, u64 p);
void pipe_drop(Kd kd, u64 p, bool reader);

}  // namespace file
