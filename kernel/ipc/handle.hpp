// Handles: per-task references with rights to shared objects, the shared
// object table with its reference and in-flight counts, and the request
// pins that keep an object alive while an operation on it runs.
//
// A handle value is ((slot generation XOR task nonce) & 0x7FFFFFFF) << 32 |
// (handle slot + 1), so it is always positive and never 0; a value of
// another task, a closed value or a value of a refilled slot does not resolve.
// A request token is (request generation << 32) | (request slot + 1).
#pragma once
#include "kernel/lib/types.hpp"
#include "kernel/sched/shares.hpp"
#include "kernel/sync/atomic.hpp"

namespace handle {

constexpr u64 TASKS = 32;
constexpr u64 SLOTS = 16;  // handle slots per task
constexpr u64 OBJECTS = 64;
constexpr u64 NONE = 64;  // "no object"
constexpr u64 REQUESTS = 64;
static_assert(shares::size_of(shares::T::request_pins) == REQUESTS);
constexpr u64 NO_TASK = 32;

constexpr u64 GEN_MASK = 0x7FFFFFFF;
constexpr u64 LOW32 = 0xFFFFFFFF;
constexpr u64 RIGHTS_MASK = 0x1FFF;

// handle_rights
constexpr u64 R_READ = 0x1, R_WRITE = 0x2, R_PASS = 0x10, R_APPEND = 0x400, R_SEEK = 0x800;
constexpr u64 R_BASE = 0x1A38;  // every open file's handle

// Object kinds the table accepts.
constexpr u64 KIND_FREE = 0, KIND_FILE = 1, KIND_OTHER = 2;

// Request states.
constexpr u64 REQ_FREE = 0, REQ_FLIGHT = 1, REQ_CANCELLED = 2, REQ_STALE = 3;

// handle_error
constexpr i64 E_BAD = -1, E_RIGHT = -2, E_TARGET = -3, E_NOOP = -4, E_FULL = -5, E_INFO_OFF = -9,
              E_STALE = -10, E_CANCELLED = -11;
constexpr i64 err(i64 n) { return -n; }
constexpr bool is_err(i64 v) { return v < 0; }

// Counters, in the order the handle stage prints them; "begun" is not printed.
enum Counter : u64 {
    CHECKS, DENIED, STALE, CANCELS, DEFERRED, OPENED, CLOSED, PASSED, ESCALATE, BEGUN,
    COUNTERS
};
u64 counter(Kd kd, Counter c);

// The fixed 64-bit mixing of a pid both nonces come from.
u64 pid_mix(u64 pid);
u64 nonce_for(u64 pid);
u64 make(u64 index, u64 g);

// Handle tables.
void clear_task(Kd kd, u64 slot, u64 pid);
// For the slot's present occupant: the nonce comes from its own pid.
void clear_task(Kd kd, u64 slot);
u64 insert(Kd kd, u64 slot, u64 object, u64 rights);
u64 resolve(Kd kd, u64 slot, u64 h);
u64 resolve_num(Kd kd, u64 slot, u64 h, u64 want);
u64 rights_of(Kd kd, u64 slot, u64 h);
bool may(Kd kd, u64 slot, u64 h, u64 want);
bool drop(Kd kd, u64 slot, u64 h);
i64 give(Kd kd, u64 from, u64 to, u64 h, u64 rights);
u64 used(Kd kd, u64 slot);
u64 handle_at(Kd kd, u64 slot, u64 index);
u64 nonce_of(Kd kd, u64 slot);

// Shared objects.
u64 obj_get(Kd kd, u64 kind, u64 key);
void obj_ref(Kd kd, u64 i);
bool obj_unref(Kd kd, u64 i);
bool obj_live(Kd kd, u64 i);
u64 obj_kind(Kd kd, u64 i);
u64 obj_num(Kd kd, u64 i);
u64 obj_refs(Kd kd, u64 i);
u64 obj_flight(Kd kd, u64 i);
u64 obj_gen(Kd kd, u64 i);
u64 objects_used(Kd kd);
u64 inflight_on(Kd kd, u64 kind, u64 key);

u64 rights_for_flags(u64 flags);
constexpr bool rights_contains(u64 have, u64 want) { return (have & want) == want; }
constexpr u64 rights_restrict(u64 a, u64 b) { return a & b & RIGHTS_MASK; }

// Request pinning.
i64 req_begin(Kd kd, u64 slot, u64 h, u64 want);
u64 req_find(Kd kd, u64 token);
u64 req_owner(Kd kd, u64 token);
u64 req_state(Kd kd, u64 token);
i64 req_object(Kd kd, u64 token);
bool req_cancel(Kd kd, u64 owner, u64 token);
u64 req_end(Kd kd, u64 token);
u64 req_live(Kd kd);
// Ends every request the task slot still owns, as when its owner is reaped;
// settle (when given) is called with the key of each object freed that way;
// keep (when given) spares the tokens it answers true for.
void req_end_task(Kd kd, u64 owner, void (*settle)(Kd kd, u64 key), bool (*keep)(Kd kd, u64 token) = nullptr);
// Requests (in any state but free) whose owner is that task slot.
u64 req_count(Kd kd, u64 owner);
// Pins one process may hold before the begin call (2203) refuses more.
constexpr u64 PINS_PER_TASK = 16;

// Serialises the handle, object, request and capability tables between
// CPUs: a lock word holding the owner's CPU index + 1, taken with interrupts
// saved and disabled. A CPU that already holds it passes straight through,
// so operations built from other operations nest.
class Excl : public WordGuard {
   public:
    explicit Excl(Kd kd);
};

}  // namespace handle
