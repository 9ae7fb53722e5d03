// AF_UNIX stream sockets and memfd objects: fixed tables of 32 sockets, 16
// bound names and 16 memory objects, one 4 KiB receive page per connected
// socket holding a byte ring and a queue of passed descriptors. A passive
// store: it never blocks and knows nothing of user memory; results are an
// index (32 / 16 = none), a count, or 0 and a small positive errno.
#pragma once
#include "kernel/lib/types.hpp"
#include "kernel/sched/shares.hpp"

namespace unixsock {

constexpr u64 SOCKETS = 32, NO_SOCKET = 32;
constexpr u64 NAMES = 16, NO_NAME = 16;
constexpr u64 NAME_LEN_MAX = 108;
constexpr u64 RING = 4032;
constexpr u64 FD_QUEUE = 4;
constexpr u64 SHMS = 16, NO_SHM = 16;
static_assert(shares::size_of(shares::T::unix_sockets) == SOCKETS && shares::size_of(shares::T::unix_names) == NAMES &&
              shares::size_of(shares::T::unix_in_flight) == FD_QUEUE && shares::size_of(shares::T::memory_objects) == SHMS);
// An object's page list lives in leaf frames of 512 frame numbers each; 8
// leaves make 16 MiB, the most one object holds. The reclaim walk that
// matches mapped frames against an object stays short, and all objects
// together stay a fraction of memory.
constexpr u64 SHM_LEAF_PAGES = 512, SHM_LEAVES = 8;
constexpr u64 SHM_PAGES = SHM_LEAF_PAGES * SHM_LEAVES;

// unix_socket_state
constexpr u64 S_FREE = 0, S_NEW = 1, S_LISTENING = 2, S_CONNECTED = 3, S_PEER_CLOSED = 4;
// memfd seals
constexpr u64 SEAL_SEAL = 1, SEAL_SHRINK = 2, SEAL_GROW = 4, SEAL_WRITE = 8;
// Descriptors one user (a share key, sched::share_key) may have in flight
// in all queues together; the next is refused with ETOOMANYREFS. The host's
// root, NO_SHARE, is charged nothing.
constexpr u64 INFLIGHT_PER_USER = shares::share_of(shares::T::unix_in_flight);
constexpr u64 TOO_MANY_REFS = 109;


void init(Kd kd);
void reset_all(Kd kd);

// A new socket counted against share key `key` (sched::share_key; ~0,
// NO_SHARE, for the host's root): a key holds at most SOCK_SHARE sockets and
// the last SOCK_RESERVE free ones are the host root's. A socket an accept
// makes counts against the listening socket's key.
constexpr u64 SOCK_SHARE = shares::share_of(shares::T::unix_sockets), SOCK_RESERVE = shares::reserve_of(shares::T::unix_sockets);
u64 sock_new(Kd kd, u64 type, u64 key = ~0ull);
void sock_free(Kd kd, u64 s);
// Names live in the namespace of a container (0: the host's) and record
// the uid that bound them; a connect finds only its own container's names.
// A name counts against the socket's share key (the names' declared share,
// sched::share_admits): past it, or into root's reserve, ENOSPC.
u64 bind_path(Kd kd, u64 s, u64 name, u64 len, u64 ctr, u64 uid);
u64 find_listener(Kd kd, u64 name, u64 len, u64 ctr);
// The socket bound to the name, listening or not; NO_SOCKET for none.
u64 find_bound(Kd kd, u64 name, u64 len, u64 ctr);
// The uid and container of the name socket s bound; ~0 without one.
u64 name_owner(Kd kd, u64 s);
u64 name_ctr(Kd kd, u64 s);
// The address s shows as its own (its bound name; for an accepted socket
// the listener's) or, with peer, the one its peer showed when they were
// connected; both outlive the name and the peer. The bytes go to out
// (NAME_LEN_MAX of room); the length, 0 for an unnamed socket or s >= 32.
u64 sock_name(Kd kd, u64 s, bool peer, u64 out);
u64 listen_on(Kd kd, u64 s);
u64 connect_to(Kd kd, u64 s, u64 l);
// The listener whose queue holds s, NO_SOCKET when s waits in none.
u64 queue_of(Kd kd, u64 s);
u64 accept_from(Kd kd, u64 l);
bool pending(Kd kd, u64 l);
u64 waiting(Kd kd, u64 s);
u64 room(Kd kd, u64 s);
bool peer_gone(Kd kd, u64 s);
u64 send_bytes(Kd kd, u64 s, u64 data, u64 n);
u64 recv_bytes(Kd kd, u64 s, u64 buf, u64 n);
u64 shutdown_sock(Kd kd, u64 s);
// Queues open-file entry of for s's peer, charged to share key `key`
// (NO_SHARE, ~0: to nobody): 0, or EAGAIN (queue full), EPIPE, EBADF,
// ETOOMANYREFS.
u64 push_fd(Kd kd, u64 s, u64 of, u64 key = ~0ull);
// Descriptors in flight charged to share key `key`.
u64 inflight_of(Kd kd, u64 key);
u64 fd_waiting(Kd kd, u64 s);
u64 pop_fd(Kd kd, u64 s);
// Frees the sockets that only descriptors in flight inside sockets nobody
// holds still reference (a socket sent over itself, or a ring of them),
// with everything queued in them; the open-file entries freed. Runs when a
// socket's entry loses a reference but keeps others.
u64 collect(Kd kd);
// Collector runs and entries it freed.
u64 collect_runs(Kd kd);
u64 collected(Kd kd);

u64 sock_used(Kd kd, u64 s);
u64 sock_kind(Kd kd, u64 s);
u64 sock_state(Kd kd, u64 s);
void sock_set_state(Kd kd, u64 s, u64 v);
u64 sock_peer(Kd kd, u64 s);
// Credentials of the process on the other side, recorded when it connected
// or accepted: pid, uid, gid and the container its ids belong to
// (SO_PEERCRED shows them as the reader sees them, perm::id_seen).
void set_cred(Kd kd, u64 s, u64 pid, u64 uid, u64 gid, u64 ctr);
u64 peer_pid(Kd kd, u64 s);
u64 peer_uid(Kd kd, u64 s);
u64 peer_gid(Kd kd, u64 s);
u64 peer_ctr(Kd kd, u64 s);

u64 socks_live(Kd kd);
u64 shms_live(Kd kd);
u64 bytes_moved(Kd kd);
u64 fds_moved(Kd kd);

// A new object whose frames container ctr pays for (0: the host).
// A new object charged to container ctr, counted against the share key
// (sched::share_key; NO_SHARE for the host's root): one key holds at most
// SHM_SHARE objects, and the last SHM_RESERVE free ones are the host
// root's.
constexpr u64 SHM_SHARE = shares::share_of(shares::T::memory_objects), SHM_RESERVE = shares::reserve_of(shares::T::memory_objects);
u64 shm_new(Kd kd, u64 ctr = 0, u64 key = ~0ull);
u64 shm_used(Kd kd, u64 m);
u64 shm_ctr(Kd kd, u64 m);
u64 shm_pages(Kd kd, u64 m);
u64 shm_size(Kd kd, u64 m);
void shm_set_size(Kd kd, u64 m, u64 bytes);
u64 shm_seals(Kd kd, u64 m);
u64 shm_add_seals(Kd kd, u64 m, u64 bits);
// Holders other than maps: descriptors, and a call while it maps the
// object. shm_ref is false for an object that is gone or going.
u64 shm_refs(Kd kd, u64 m);
bool shm_ref(Kd kd, u64 m);
void shm_unref(Kd kd, u64 m);
void shm_free(Kd kd, u64 m);
// Grows m to n zeroed pages; 0, or ENOSPC / ENOMEM with m as it was.
u64 shm_grow(Kd kd, u64 m, u64 n);
// Gives back m's pages from index n on.
void shm_shrink(Kd kd, u64 m, u64 n);
// The physical frame of page i (reached through mem::kva), 0 past the end.
u64 shm_frame(Kd kd, u64 m, u64 i);
// m grown to n pages, each new page filled by read(ctx, page, its kernel
// address), which answers an error value (errno_::is_error) when it
// fails: then the new pages go again and that value is the answer. One
// size change at a time, so a second filler waits and finds the pages
// read, never pages still to be read or given back under its map.
// errno_::neg(enomem) when the pages cannot be had.
u64 shm_fill(Kd kd, u64 m, u64 n, u64 (*read)(void* ctx, u64 page, u64 to), void* ctx);
// Objects that show a file (open kind, mount slot, node): the object
// holds a reference on the open-file entry it was made from, so the file,
// even unlinked, lives as long as the object and its node is never reused
// under it.
u64 shm_find_file(Kd kd, u64 kind, u64 mnt, u64 node);
void shm_bind_file(Kd kd, u64 m, u64 of);
// Entries of every space that map a page of m (proc's object marks), and
// one more or one less of them: the count after the step (~0 for none).
u64 shm_mapped(Kd kd, u64 m);
u64 shm_mapped_step(Kd kd, u64 m, bool up);
// For the out-of-memory killer: the share key an object counts against
// (sched::NO_SHARE for the host root's and for a free entry), and the
// pages of the objects a task holds through a descriptor or a mapping.
u64 shm_key(Kd kd, u64 m);
u64 shm_pages_held(Kd kd, u64 slot);
// Frees every object nothing holds any more (no descriptor, no call, no
// map); the number freed.
u64 shm_reclaim(Kd kd);
// A shorter size zeroes the bytes between the new size and the end of the
// pages (which stay the object's), so that growing again never shows old
// contents. A growth and a cut go a page at a time with interrupts on
// between pages and a ready task let in (proc::give_way), and one task at
// a time changes an object's size: the others wait for it.
u64 shm_truncate(Kd kd, u64 m, u64 bytes);
// The task changing m's size now (shm_truncate, shm_grow), or sched::NONE.
u64 shm_sizer(Kd kd, u64 m);

}  // namespace unixsock
