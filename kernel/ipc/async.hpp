// Asynchronous request slots and completion queues: 64 system-wide request
// slots that pass from free through queued and running to an end, and one
// 16-entry completion queue per task slot.
//
// A request id is generation << 32 | (slot + 1); the 31-bit generation moves
// on with every claim and skips 0, so an id is never 0 and a freed slot's
// old ids stay stale. A slot index outside 0..63 or a task slot outside
// 0..31 is never an error: readers give 0 (searches 64), writers do nothing.
#pragma once
#include "kernel/lib/types.hpp"

namespace async {

constexpr u64 SLOTS = 64;
constexpr u64 NONE = 64;  // "no slot"
constexpr u64 TASKS = 32;
constexpr u64 QUEUE = 16;
constexpr u64 PER_TASK = 16;  // unfinished requests one task may have
constexpr u64 GEN_MASK = 0x7FFFFFFF;
constexpr u64 LOW32 = 0xFFFFFFFF;

// async_state
constexpr u64 FREE = 0, QUEUED = 1, RUNNING = 2, DONE = 3, CANCELLED = 4, FAILED = 5, PARKED = 6;
// Held by a claim while it fills the slot; no transition starts from it.
constexpr u64 CLAIMING = 7;

// aio_op
constexpr u64 OP_READ = 1, OP_WRITE = 2, OP_OPEN = 3, OP_CLOSE = 4, OP_FSYNC = 5, OP_POLL = 6;

constexpr u64 ECANCELED_RESULT = static_cast<u64>(-125);

// The fixed counters, in their order in the header of kdata.
enum Counter : u64 {
    SUBMITTED, COMPLETED, CANCELS, STALE, FAILS, FULL, TIMEOUTS, REAPED, ABANDONED, WORKRUNS, POSTED, DENIED,
    COUNTERS
};
u64 counter(Kd kd, Counter c);
void count(Kd kd, Counter c);

// Fields of a slot, by position.
enum Field : u64 { F_STATE, F_OP, F_TOKEN, F_OWNER, F_PID, F_BUF, F_LEN, F_UDATA, F_RES, F_AUX, FIELDS };

u64 aslot(Kd kd, u64 slot);
u64 cq(Kd kd, u64 task);
u64 a_get(Kd kd, u64 slot, Field f);
void a_set(Kd kd, u64 slot, Field f, u64 v);

void init(Kd kd);
bool ready(Kd kd);
void set_ready(Kd kd, u64 v);
void hold(Kd kd, u64 v);
u64 held(Kd kd);

u64 make_id(u64 slot, u64 gen);
u64 slot_of(u64 id);
u64 gen_of(u64 id);
u64 find(Kd kd, u64 id);

u64 claim(Kd kd, u64 owner, u64 pid, u64 op, u64 token, u64 buf, u64 len, u64 udata, u64 aux);
u64 claim_at(Kd kd, u64 slot, u64 owner, u64 pid, u64 op, u64 token, u64 buf, u64 len, u64 udata, u64 aux);
u64 free_index(Kd kd);
// The next queued request a worker may run, RUNNING from now on; NONE when
// there is none. `may` (when given) is asked of each candidate, under a
// lock that makes the take one step with its answer.
using TakeRule = bool (*)(Kd kd, u64 slot);
u64 take_new(Kd kd, TakeRule may = nullptr);
bool take_one(Kd kd, u64 slot);
u64 rearm(Kd kd);

u64 state_of(Kd kd, u64 slot);
u64 op_of(Kd kd, u64 slot);
u64 token_of(Kd kd, u64 slot);
u64 owner_of(Kd kd, u64 slot);
u64 pid_of(Kd kd, u64 slot);
u64 buf_of(Kd kd, u64 slot);
u64 len_of(Kd kd, u64 slot);
u64 udata_of(Kd kd, u64 slot);
u64 res_of(Kd kd, u64 slot);
u64 aux_of(Kd kd, u64 slot);
void set_state(Kd kd, u64 slot, u64 state);
// Compare-and-swap of the state word; false for a slot out of range.
bool cas_state(Kd kd, u64 slot, u64 from, u64 to);
void set_res(Kd kd, u64 slot, u64 v);

void finish(Kd kd, u64 slot, u64 result, u64 final_state);
void post(Kd kd, u64 slot);
void release(Kd kd, u64 slot);
u64 mark_cancel(Kd kd, u64 caller, u64 slot);
u64 reap_one(Kd kd, u64 task, u64* record);

u64 cq_used(Kd kd, u64 task);
u64 cq_room(Kd kd, u64 task);
u64 cq_lost(Kd kd, u64 task);
void cq_clear(Kd kd, u64 task);

u64 live(Kd kd);
u64 used(Kd kd);
u64 live_for(Kd kd, u64 task);
u64 drain_task(Kd kd, u64 task);
// Cancels the task's waiting requests and tells its running ones they are
// cancelled, without waiting for their workers.
void stop(Kd kd, u64 task);
// Stops, waits a while for the workers, drops the task's requests and
// empties its queue.
void abandon(Kd kd, u64 task);
// A worker brackets every run of a request with these on the owner's task
// slot; the slot's space may only go once `inside` reads 0.
void enter(Kd kd, u64 owner);
void leave(Kd kd, u64 owner);
u64 inside(Kd kd, u64 owner);
// The image generation of the owner a request was submitted under, and
// whether the owner's slot still runs that image (same process, no exec
// since): a request of an earlier image never runs and never posts.
u64 image_of(Kd kd, u64 slot);
bool image_current(Kd kd, u64 slot);
// Release hooks, at the end of the process and at exec: stop_task stops
// the task's requests; release_task, after the descriptors closed, waits
// for the workers running them and withdraws them.
void stop_task(Kd kd, u64 task, u64 why);
void release_task(Kd kd, u64 task, u64 why);
// Whether a request slot holds this pin token (its request still needs it).
bool holds_token(Kd kd, u64 token);

void lock_take(Kd kd, u64 task);
void lock_give(Kd kd);

constexpr u64 bytes_per_request() { return 112; }

}  // namespace async
