// The desktop message bus: named services with mailboxes, publish and
// subscribe, shared segments, the clipboard history with offers, the drag
// item and the notification ring. One area of kdata, one spin lock.
//
// "task" arguments are task slots; the caller's pid and user id are read
// from the task table at the moment of the call. Results below 0 are the
// bus's own error codes (E_*), never errno values. Buffers, headers and data
// are kernel addresses; the system call copies to and from user memory.
#pragma once
#include "kernel/lib/types.hpp"
#include "kernel/sched/shares.hpp"

namespace bus {

constexpr u64 SERVICES = 64, SUBSCRIPTIONS = 128, MESSAGES = 128, MAILBOXES = 32, SEGMENTS = 64, HISTORY = 20,
              NOTES = 16, MAPPINGS = 128, GRANTS = 3;
constexpr u64 PAYLOAD = 64, ITEM_DATA = 192, NOTE_TEXT = 64, SEG_MAX_PAGES = 512, HEADER_WORDS = 6;
constexpr u64 KIND_SENT = 1, KIND_PUBLISHED = 2;
constexpr u64 OFFER_OPEN = 1, NOTE_SEEN = 2;
// Where the large-mapping area of a user window runs, downward.
constexpr u64 BIG_TOP = 0x4C600000, BIG_FLOOR = 0x40C00000;
// Failed lock attempts after which a waiter reports the lock as stuck.
constexpr u64 SPIN_LIMIT = 200000000;

// Shares (sched::share_admits): a user, or a container, holds at most
// SVC_SHARE services, SUB_SHARE subscriptions and SEG_SHARE segments, and
// the last SVC_RESERVE, SUB_RESERVE and SEG_RESERVE free entries are the
// host root's. A user's segments hold at most SEG_USER_PAGES pages
// together, and users' segments leave the last SEG_ROOT_PAGES of the
// SEG_POOL_PAGES that segments may hold to the host's root.
constexpr u64 SVC_SHARE = shares::share_of(shares::T::bus_services), SVC_RESERVE = shares::reserve_of(shares::T::bus_services),
              SUB_SHARE = shares::share_of(shares::T::bus_subscriptions),
              SUB_RESERVE = shares::reserve_of(shares::T::bus_subscriptions),
              SEG_SHARE = shares::share_of(shares::T::bus_segments), SEG_RESERVE = shares::reserve_of(shares::T::bus_segments);
// Messages waiting in mailboxes count against their sender: a user has at
// most MSG_SHARE of the MESSAGES queued, and the last MSG_RESERVE free ones
// are the host root's.
constexpr u64 MSG_SHARE = shares::share_of(shares::T::bus_messages), MSG_RESERVE = shares::reserve_of(shares::T::bus_messages);
constexpr u64 SEG_USER_PAGES = shares::share_of(shares::T::bus_segment_pages),
              SEG_POOL_PAGES = shares::size_of(shares::T::bus_segment_pages),
              SEG_ROOT_PAGES = shares::reserve_of(shares::T::bus_segment_pages);
static_assert(SEG_ROOT_PAGES == SEG_MAX_PAGES, "root can always make a largest segment");
static_assert(shares::size_of(shares::T::bus_services) == SERVICES &&
              shares::size_of(shares::T::bus_subscriptions) == SUBSCRIPTIONS &&
              shares::size_of(shares::T::bus_segments) == SEGMENTS && shares::size_of(shares::T::bus_messages) == MESSAGES &&
              shares::size_of(shares::T::bus_mappings) == MAPPINGS);

constexpr i64 E_FULL = -1, E_NONE = -2, E_DENIED = -3, E_ARG = -4, E_EMPTY = -5, E_UNFILLED = -6;

// Byte offsets of the header words, also the counter numbers of the system call.
namespace h {
constexpr u64 lock = 0x00, regs = 0x08, sends = 0x10, recvs = 0x18, denied = 0x20, pubs = 0x28, queued = 0x30,
              drops = 0x38, segs = 0x40, seg_pages = 0x48, clip_sets = 0x50, clip_gets = 0x58, offers = 0x60,
              fills = 0x68, drags = 0x70, notes = 0x78, takes = 0x80, spins = 0x88, clip_count = 0x90,
              clip_next = 0x98, seq = 0xA0, note_next = 0xA8, note_count = 0xB0, init = 0xB8, end = 0xC0;
}  // namespace h

void init(Kd kd);
void take(Kd kd);
void give(Kd kd);
i64 err(u64 n);
u64 seq_next(Kd kd);
u64 stat(Kd kd, u64 off);
u64 sub_pack(u64 service, u64 slot, u64 pid);

// Services, mailboxes, publish and subscribe.
i64 reg(Kd kd, u64 task, u64 name0, u64 name1, u64 rule);
i64 find(Kd kd, u64 name0, u64 name1);
bool may_call(Kd kd, u64 service, u64 task);
i64 send(Kd kd, u64 task, u64 service, u64 word, u64 length, const void* data);
// header: HEADER_WORDS words (sender pid, uid, service, kind, word, length), may be null.
// The uid word is perm::owner_shown of the sender (a container's number
// above the uid's low 32 bits); the pid is 0 when the sender's task lies
// outside the receiver's container.
i64 recv(Kd kd, u64 task, void* buf, u64 max, u64* header);
i64 sub(Kd kd, u64 task, u64 service);
i64 pub(Kd kd, u64 task, u64 service, u64 length, const void* data);
// Removes what a reaped task left on the bus; with space_goes also the
// mapping records of its address space, which ends with it.
void forget_task(Kd kd, u64 slot, u64 pid, bool space_goes = false);
// Drops the mapping records of an address space that is going (the old
// image's at exec) and gives back segments no space maps any more.
void forget_space(Kd kd, u64 root);
// Release hook (registered by init): forget_task at the end of a process,
// forget_space of the old image at exec.
void release_task(Kd kd, u64 slot, u64 why);
// Messages waiting in a task's mailbox, and those refused for it.
u64 box_count(Kd kd, u64 slot);
u64 box_dropped(Kd kd, u64 slot);

// Shared segments. A segment may be mapped, dropped and granted by its
// owner, by the host's root and by a container's root when the segment is
// its container's; mapped by a task the owner granted it to, and read-only
// by anyone who sees a clipboard or drag item of the owner that names it.
// Its frames go back only once no address space that mapped it is left.
i64 seg_new(Kd kd, u64 task, u64 pages);
u64 seg_pages(Kd kd, u64 seg);
u64 seg_frame(Kd kd, u64 seg, u64 page);
u64 seg_owner(Kd kd, u64 seg);
i64 seg_map(Kd kd, u64 task, u64 seg);
// For the out-of-memory killer: the share key a segment's frames count
// against (sched::NO_SHARE for the host root's and for a free entry), the
// frames it holds (a parked one's too), and the frames of the segments a
// task owns or its space maps.
u64 seg_key(Kd kd, u64 seg);
u64 seg_frames(Kd kd, u64 seg);
u64 seg_frames_held(Kd kd, u64 task);
// What the task may do with the segment's pages: 0 nothing, 1 read, 2 write.
u64 seg_access(Kd kd, u64 task, u64 seg);
i64 seg_drop(Kd kd, u64 task, u64 seg);
i64 seg_grant(Kd kd, u64 task, u64 seg, u64 pid);
// Maps the whole segment just below `bottom` into the task's window: the
// address, or -22 (no such segment), -12 (no room, page already mapped, no
// mapping record left for the caller's share key) or E_DENIED.
i64 seg_attach(Kd kd, u64 task, u64 seg, u64 bottom);
// A forked child's space shares the segments its parent's space maps;
// false when the mapping records ran out or the child's share of them.
bool space_copied(Kd kd, u64 from, u64 to);
// Segments dropped or orphaned whose frames wait for their last mapping.
u64 seg_parked(Kd kd);

// Clipboard history and offers. header: HEADER_WORDS words (types, pid, uid,
// segment, length, sequence), may be null. Items are kept by the setter's uid
// and container: a task sees, by age, only those of its own uid and container.
i64 clip_set(Kd kd, u64 task, u64 types, u64 length, u64 segment, const void* data);
i64 clip_get(Kd kd, u64 task, u64 age, void* buf, u64 max, u64* header);
u64 clip_count(Kd kd);
u64 clip_count_for(Kd kd, u64 task);
u64 clip_types(Kd kd, u64 task, u64 age);
u64 clip_len(Kd kd, u64 task, u64 age);
u64 clip_owner(Kd kd, u64 task, u64 age);
i64 offer(Kd kd, u64 task, u64 types);
i64 fill(Kd kd, u64 task, u64 length, u64 segment, const void* data);
u64 offer_state(Kd kd, u64 task);
u64 offer_types(Kd kd, u64 task);

// Drag and drop. The drag item is the seat's: set and cleared by the seat
// owner (E_DENIED otherwise), read by the seat owner and by the setter's uid
// in the setter's container; to anyone else there is no drag (E_EMPTY, 0).
i64 drag_set(Kd kd, u64 task, u64 types, u64 length, u64 segment, const void* data);
i64 drag_get(Kd kd, u64 task, void* buf, u64 max, u64* header);
u64 drag_types(Kd kd, u64 task);
u64 drag_active(Kd kd, u64 task);
i64 drag_clear(Kd kd, u64 task);

// Notifications, read under the drag item's rule: the age counts only the
// notifications the caller is shown. Count, total and unseen without a
// caller are the whole ring's, for the kernel's own report.
u64 noti_post(Kd kd, u64 task, u64 prio, u64 len, const char* text);
i64 noti_get(Kd kd, u64 task, u64 age, void* buf, u64 max);
i64 noti_peek(Kd kd, u64 task, u64 age, void* buf, u64 max);
u64 noti_count(Kd kd);
u64 noti_count_for(Kd kd, u64 task, bool unseen);
u64 noti_total(Kd kd);
u64 noti_len(Kd kd, u64 task, u64 age);
u64 noti_prio(Kd kd, u64 task, u64 age);
u64 noti_seen(Kd kd);

// Host tests lower the limit to reach the stuck report quickly.
void set_spin_limit(u64 n);

}  // namespace bus
