// The graphical session's shared record: screen lock, the lock-screen
// program, the last user activity, the logged-in user and a pending logout.
// Ring 3 reaches it through call 1870; the keyboard, the ACPI lid and the
// desktop's watchers write it too.
#pragma once
#include "kernel/lib/types.hpp"

namespace session {

// screen_lock_state: eleven words at layout::SCREEN_LOCK.
namespace f {
constexpr u64 locked = 0x00, locker_pid = 0x08, last_activity = 0x10, events = 0x18, locks = 0x20,
              unlocks = 0x28, locker_starts = 0x30, locker_slot = 0x38, session_uid = 0x40,
              logout_request = 0x48, logouts = 0x50;
constexpr u64 WORDS = 11;
}  // namespace f

u64 get(Kd kd, u64 field);
void set(Kd kd, u64 field, u64 v);
u64 add(Kd kd, u64 field, u64 delta);

// The pid of the lock-screen program the lock watcher started last (0 none):
// besides root, only that task may claim the role itself.
u64 started_locker(Kd kd);
void set_started_locker(Kd kd, u64 pid);

// True when pid names a task that is neither free nor a zombie.
bool alive(Kd kd, u64 pid);

// The seat: the screen, the keys, the clipboards and the session belong to
// one owner, the session's user when one is logged in, else the host's
// root. A task speaks for the seat when it runs outside every container
// with the session user's effective uid, or is the host's root.
bool seat_owner(Kd kd, u64 task);

// The operations of call 1870 for the calling task slot.
u64 call(Kd kd, u64 task, u64 op, u64 v);

}  // namespace session
