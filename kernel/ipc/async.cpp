#include "kernel/ipc/async.hpp"

#include "kernel/arch/arch.hpp"
#include "kernel/arch/cpu.hpp"
#include "kernel/arch/machine.hpp"
#include "kernel/fs/file.hpp"
#include "kernel/ipc/handle.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/modewords.hpp"
#include "kernel/sched/release.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sync/atomic.hpp"

namespace async {

namespace {

constexpr u64 SLOT_BYTES = FIELDS * 8;
constexpr u64 Q_HEAD = 0, Q_TAIL = 8, Q_LOST = 16, Q_ENTRIES = 24, RECORD = 32;
constexpr u64 W_LOCK = 0, W_READY = 8, W_SCAN = 16, W_HOLD = 24, W_TAKE = 32;
constexpr u64 DRAIN_TICKS = 500;

u64 word(Kd kd, u64 w) { return kd + layout::ASYNC_WORDS + w; }
u64 state_word(Kd kd, u64 slot) { return aslot(kd, slot) + F_STATE * 8; }

bool live_state(u64 s) { return s == QUEUED || s == RUNNING || s == PARKED; }
// A state that belongs to a request somebody can name (not free, not being claimed).
bool named_state(u64 s) { return s != FREE && s != CLAIMING; }

u64 next_gen(u64 old) {
    u64 g = (old + 1) & GEN_MASK;
    return g == 0 ? 1 : g;
}

// Ends the pinned request and settles the open file it was the last user of.
void end_pin(Kd kd, u64 slot) {
    u64 token = a_get(kd, slot, F_TOKEN);
    if (token == 0) return;
    a_set(kd, slot, F_TOKEN, 0);
    u64 v = handle::req_end(kd, token);
    if (v != 0) file::open_settle(kd, v - 1);
}

// Posts to one queue are serialised: two workers finishing requests of one
// task must not write the same entry. Interrupts stay off while it is held,
// so a holder is never preempted under a spinning system call.
class PostLock {
   public:
    PostLock(Kd kd, u64 task) : word_(kd + layout::ASYNC_POST_LOCKS + task * 8), flags_(arch::irq_save()) {
        while (!machine::atomic_cas(word_, 0, 1)) arch::pause();
    }
    ~PostLock() {
        machine::atomic_store(word_, 0);
        arch::irq_restore(flags_);
    }
    PostLock(const PostLock&) = delete;
    PostLock& operator=(const PostLock&) = delete;

   private:
    u64 word_;
    u64 flags_;
};

}  // namespace

u64 counter(Kd kd, Counter c) { return c < COUNTERS ? kstate::get(kd, layout::ASYNC_COUNTERS + c * 8) : 0; }
void count(Kd kd, Counter c) {
    if (c < COUNTERS) kstate::add(kd, layout::ASYNC_COUNTERS + c * 8, 1);
}

u64 aslot(Kd kd, u64 slot) { return kd + layout::ASYNC_SLOTS + slot * SLOT_BYTES; }
u64 cq(Kd kd, u64 task) { return kd + layout::ASYNC_QUEUES + task * layout::ASYNC_QUEUE_SIZE; }

u64 a_get(Kd kd, u64 slot, Field f) {
    if (slot >= SLOTS || f >= FIELDS) return 0;
    return kstate::get(aslot(kd, slot), f * 8);
}

void a_set(Kd kd, u64 slot, Field f, u64 v) {
    if (slot >= SLOTS || f >= FIELDS) return;
    kstate::set(aslot(kd, slot), f * 8, v);
}

void init(Kd kd) {
    for (u64 s = 0; s < SLOTS; ++s)
        for (u64 f = 0; f < FIELDS; ++f) kstate::set(aslot(kd, s), f * 8, 0);
    for (u64 t = 0; t < TASKS; ++t) {
        kstate::set(kd, layout::ASYNC_POST_LOCKS + t * 8, 0);
        cq_clear(kd, t);
    }
    machine::atomic_store(word(kd, W_LOCK), 0);
    kstate::set(word(kd, W_SCAN), 0, 0);
    kstate::set(word(kd, W_READY), 0, 0);
    release::add(kd, release::O_REQUESTS, stop_task);
    release::add(kd, release::O_WORKERS, release_task);
}

bool ready(Kd kd) { return machine::atomic_load(word(kd, W_READY)) != 0; }
void set_ready(Kd kd, u64 v) { machine::atomic_store(word(kd, W_READY), v); }
void hold(Kd kd, u64 v) { machine::atomic_store(word(kd, W_HOLD), v); }
u64 held(Kd kd) { return machine::atomic_load(word(kd, W_HOLD)); }

u64 make_id(u64 slot, u64 gen) { return ((gen & GEN_MASK) << 32) | ((slot + 1) & LOW32); }
u64 slot_of(u64 id) { return ((id & LOW32) + LOW32) & LOW32; }
u64 gen_of(u64 id) { return (id >> 32) & GEN_MASK; }

u64 find(Kd kd, u64 id) {
    u64 low = id & LOW32;
    if (low == 0 || low > SLOTS) return NONE;
    u64 s = low - 1;
    if (!named_state(state_of(kd, s))) return NONE;
    if (((a_get(kd, s, F_OWNER) >> 32) & GEN_MASK) != gen_of(id)) return NONE;
    return s;
}

u64 claim_at(Kd kd, u64 slot, u64 owner, u64 pid, u64 op, u64 token, u64 buf, u64 len, u64 udata, u64 aux) {
    if (slot >= SLOTS) return 0;
    // The slot is filled under a private state and only then made queued, so
    // no worker can take a half-written request.
    if (!machine::atomic_cas(state_word(kd, slot), FREE, CLAIMING)) return 0;
    u64 gen = next_gen((a_get(kd, slot, F_OWNER) >> 32) & GEN_MASK);
    a_set(kd, slot, F_OP, op);
    a_set(kd, slot, F_TOKEN, token);
    a_set(kd, slot, F_PID, pid);
    a_set(kd, slot, F_BUF, buf);
    a_set(kd, slot, F_LEN, len);
    a_set(kd, slot, F_UDATA, udata);
    a_set(kd, slot, F_RES, 0);
    a_set(kd, slot, F_AUX, aux);
    kstate::set(kd, layout::EXEC_REQ_GEN + slot * 8, release::image(kd, owner));
    a_set(kd, slot, F_OWNER, (gen << 32) | (owner & LOW32));
    machine::atomic_store(state_word(kd, slot), QUEUED);
    count(kd, SUBMITTED);
    return make_id(slot, gen);
}

u64 claim(Kd kd, u64 owner, u64 pid, u64 op, u64 token, u64 buf, u64 len, u64 udata, u64 aux) {
    for (u64 s = 0; s < SLOTS; ++s) {
        if (state_of(kd, s) != FREE) continue;
        u64 id = claim_at(kd, s, owner, pid, op, token, buf, len, udata, aux);
        if (id != 0) return id;
    }
    count(kd, FULL);
    return 0;
}

u64 free_index(Kd kd) {
    for (u64 s = 0; s < SLOTS; ++s)
        if (state_of(kd, s) == FREE) return s;
    return NONE;
}

u64 take_new(Kd kd, TakeRule may) {
    if (held(kd) != 0) return NONE;
    // Takes are one at a time, so two workers never both pass the rule on
    // the same count.
    WordGuard g(word(kd, W_TAKE), cpu::here(kd));
    u64 start = kstate::get(word(kd, W_SCAN), 0) % SLOTS;
    for (u64 k = 0; k < SLOTS; ++k) {
        u64 s = (start + k) % SLOTS;
        if (state_of(kd, s) != QUEUED) continue;
        if (may != nullptr && !may(kd, s)) continue;
        if (!machine::atomic_cas(state_word(kd, s), QUEUED, RUNNING)) continue;
        kstate::set(word(kd, W_SCAN), 0, s + 1);
        count(kd, WORKRUNS);
        return s;
    }
    return NONE;
}

bool take_one(Kd kd, u64 slot) { return cas_state(kd, slot, QUEUED, RUNNING); }

u64 rearm(Kd kd) {
    u64 n = 0;
    for (u64 s = 0; s < SLOTS; ++s)
        if (cas_state(kd, s, PARKED, QUEUED)) ++n;
    return n;
}

u64 state_of(Kd kd, u64 slot) { return slot < SLOTS ? machine::atomic_load(state_word(kd, slot)) : 0; }
u64 op_of(Kd kd, u64 slot) { return a_get(kd, slot, F_OP); }
u64 token_of(Kd kd, u64 slot) { return a_get(kd, slot, F_TOKEN); }
u64 owner_of(Kd kd, u64 slot) { return a_get(kd, slot, F_OWNER) & LOW32; }
u64 pid_of(Kd kd, u64 slot) { return a_get(kd, slot, F_PID); }
u64 buf_of(Kd kd, u64 slot) { return a_get(kd, slot, F_BUF); }
u64 len_of(Kd kd, u64 slot) { return a_get(kd, slot, F_LEN); }
u64 udata_of(Kd kd, u64 slot) { return a_get(kd, slot, F_UDATA); }
u64 res_of(Kd kd, u64 slot) { return a_get(kd, slot, F_RES); }
u64 aux_of(Kd kd, u64 slot) { return a_get(kd, slot, F_AUX); }

void set_state(Kd kd, u64 slot, u64 state) {
    if (slot < SLOTS) machine::atomic_store(state_word(kd, slot), state);
}

bool cas_state(Kd kd, u64 slot, u64 from, u64 to) {
    return slot < SLOTS && machine::atomic_cas(state_word(kd, slot), from, to);
}

void set_res(Kd kd, u64 slot, u64 v) { a_set(kd, slot, F_RES, v); }

void finish(Kd kd, u64 slot, u64 result, u64 final_state) {
    if (slot >= SLOTS) return;
    set_res(kd, slot, result);
    end_pin(kd, slot);
    set_state(kd, slot, final_state);
    if (final_state == DONE) count(kd, COMPLETED);
    if (final_state == FAILED) count(kd, FAILS);
}

void release(Kd kd, u64 slot) {
    if (slot >= SLOTS) return;
    const Field cleared[] = {F_OP, F_TOKEN, F_PID, F_BUF, F_LEN, F_UDATA, F_RES, F_AUX};
    for (Field f : cleared) a_set(kd, slot, f, 0);
    a_set(kd, slot, F_OWNER, a_get(kd, slot, F_OWNER) & ~LOW32);
    set_state(kd, slot, FREE);
}

void post(Kd kd, u64 slot) {
    if (slot >= SLOTS) return;
    u64 owner = owner_of(kd, slot);
    if (owner >= TASKS) {
        release(kd, slot);
        return;
    }
    u64 id = make_id(slot, (a_get(kd, slot, F_OWNER) >> 32) & GEN_MASK);
    u64 q = cq(kd, owner);
    {
        PostLock pl(kd, owner);
        // The request names its owner by pid: once that process is gone its
        // slot may hold another, which must never see this completion. A
        // new occupant clears the queue under this lock after it got its
        // pid, so whatever slips in before that is wiped.
        u64 pid = pid_of(kd, slot);
        if (pid == 0 || sched::pid_of(kd, owner) != pid || !image_current(kd, slot)) {
            // Left behind by its owner's end or exec, and ended by its worker
            // rather than withdrawn: counted before the slot is free, so
            // whoever sees it free sees it counted.
            count(kd, ABANDONED);
            release(kd, slot);
            return;
        }
        u64 head = machine::atomic_load(q + Q_HEAD), tail = machine::atomic_load(q + Q_TAIL);
        if (tail - head >= QUEUE) {
            kstate::add(q, Q_LOST, 1);
            release(kd, slot);
            return;
        }
        u64 e = q + Q_ENTRIES + (tail % QUEUE) * RECORD;
        kstate::set(e, 0, id);
        kstate::set(e, 8, udata_of(kd, slot));
        kstate::set(e, 16, res_of(kd, slot));
        kstate::set(e, 24, op_of(kd, slot));
        // The slot is free before the owner can see the completion: an
        // owner that reaped it and submits again (or counts its slots) must
        // not find the finished request still holding one.
        release(kd, slot);
        count(kd, POSTED);
        // The entry is complete before the consumer can see it.
        machine::atomic_store(q + Q_TAIL, tail + 1);
    }
    sched::poll_kick_one(kd, owner);
}

u64 mark_cancel(Kd kd, u64 caller, u64 slot) {
    if (slot >= SLOTS) return 2;
    if (cas_state(kd, slot, QUEUED, CANCELLED) || cas_state(kd, slot, PARKED, CANCELLED)) {
        count(kd, CANCELS);
        return 0;
    }
    if (cas_state(kd, slot, RUNNING, CANCELLED)) {
        u64 token = token_of(kd, slot);
        if (token != 0) handle::req_cancel(kd, caller, token);
        count(kd, CANCELS);
        return 1;
    }
    return 2;
}

u64 reap_one(Kd kd, u64 task, u64* record) {
    if (task >= TASKS || record == nullptr) return 0;
    u64 q = cq(kd, task);
    u64 head = machine::atomic_load(q + Q_HEAD), tail = machine::atomic_load(q + Q_TAIL);
    if (head == tail) return 0;
    u64 e = q + Q_ENTRIES + (head % QUEUE) * RECORD;
    for (u64 i = 0; i < 4; ++i) record[i] = kstate::get(e, i * 8);
    machine::atomic_store(q + Q_HEAD, head + 1);
    count(kd, REAPED);
    return 1;
}

u64 cq_used(Kd kd, u64 task) {
    if (task >= TASKS) return 0;
    u64 q = cq(kd, task);
    return machine::atomic_load(q + Q_TAIL) - machine::atomic_load(q + Q_HEAD);
}

u64 cq_room(Kd kd, u64 task) {
    u64 u = cq_used(kd, task);
    return u >= QUEUE ? 0 : QUEUE - u;
}

u64 cq_lost(Kd kd, u64 task) { return task < TASKS ? kstate::get(cq(kd, task), Q_LOST) : 0; }

void cq_clear(Kd kd, u64 task) {
    if (task >= TASKS) return;
    u64 q = cq(kd, task);
    PostLock pl(kd, task);
    kstate::set(q, Q_HEAD, 0);
    kstate::set(q, Q_TAIL, 0);
    kstate::set(q, Q_LOST, 0);
}

u64 live(Kd kd) {
    u64 n = 0;
    for (u64 s = 0; s < SLOTS; ++s)
        if (live_state(state_of(kd, s))) ++n;
    return n;
}

u64 used(Kd kd) {
    u64 n = 0;
    for (u64 s = 0; s < SLOTS; ++s)
        if (state_of(kd, s) != FREE) ++n;
    return n;
}

u64 live_for(Kd kd, u64 task) {
    u64 n = 0;
    for (u64 s = 0; s < SLOTS; ++s)
        if (named_state(state_of(kd, s)) && owner_of(kd, s) == task) ++n;
    return n;
}

namespace {

// Withdraws a request of the exiting task that no worker holds.
void drop(Kd kd, u64 s) {
    finish(kd, s, ECANCELED_RESULT, CANCELLED);
    count(kd, ABANDONED);
    release(kd, s);
}

// Withdraws the task's waiting requests. One a worker holds (taken, or
// ended and not yet posted) only that worker frees.
void drop_waiting(Kd kd, u64 task) {
    for (u64 s = 0; s < SLOTS; ++s) {
        if (owner_of(kd, s) != task) continue;
        if (cas_state(kd, s, QUEUED, CANCELLED)) drop(kd, s);
        else if (cas_state(kd, s, PARKED, CANCELLED)) drop(kd, s);
    }
}

}  // namespace

// Withdraws the task's waiting requests and waits (a while) until none of
// its requests is left: what a worker took it ends and frees itself,
// counted as left behind; what it parked, or a rearm queued again, is
// withdrawn on the next round.
u64 drain_task(Kd kd, u64 task) {
    for (u64 i = 0; i < DRAIN_TICKS; ++i) {
        drop_waiting(kd, task);
        if (live_for(kd, task) == 0) return 0;
        sched::sleep_ticks(kd, 1);
    }
    return live_for(kd, task);
}

void stop(Kd kd, u64 task) {
    if (task >= TASKS || kstate::mode_on(kd, mode::noareap)) return;
    // Every request of the task loses its process first, whatever state it
    // is in: a worker that holds one (taken before this or after) ends it
    // as left behind instead of posting it, without running it when it had
    // not begun. Compared against the task's pid, so a slot freed and
    // claimed by another meanwhile keeps its own.
    u64 pid = sched::pid_of(kd, task);
    for (u64 s = 0; s < SLOTS; ++s)
        if (pid != 0 && owner_of(kd, s) == task) machine::atomic_cas(aslot(kd, s) + F_PID * 8, pid, 0);
    drop_waiting(kd, task);
    for (u64 s = 0; s < SLOTS; ++s) {
        if (state_of(kd, s) != RUNNING || owner_of(kd, s) != task) continue;
        u64 token = token_of(kd, s);
        if (token != 0) handle::req_cancel(kd, task, token);
    }
}

void abandon(Kd kd, u64 task) {
    if (task >= TASKS || kstate::mode_on(kd, mode::noareap)) return;
    stop(kd, task);
    drain_task(kd, task);
    cq_clear(kd, task);
}

void enter(Kd kd, u64 owner) {
    if (owner < TASKS) kstate::add(kd, layout::ASYNC_INSIDE + owner * 8, 1);
}

void leave(Kd kd, u64 owner) {
    // Adding all ones is the wrapping decrement of the count taken above.
    if (owner < TASKS) machine::atomic_fetch_add(kd + layout::ASYNC_INSIDE + owner * 8, ~0ull);
}

u64 inside(Kd kd, u64 owner) {
    return owner < TASKS ? machine::atomic_load(kd + layout::ASYNC_INSIDE + owner * 8) : 0;
}

u64 image_of(Kd kd, u64 slot) { return slot < SLOTS ? kstate::get(kd, layout::EXEC_REQ_GEN + slot * 8) : 0; }

bool image_current(Kd kd, u64 slot) {
    return slot < SLOTS && release::image(kd, owner_of(kd, slot)) == image_of(kd, slot);
}

void stop_task(Kd kd, u64 task, u64) { stop(kd, task); }

void release_task(Kd kd, u64 task, u64) {
    if (task >= TASKS) return;
    // Running requests end by themselves first (any taken from now on sees
    // its owner or image gone at once), so the withdrawal never ends the pin
    // of an open file a worker is still using, and no worker moves bytes to
    // or from the space once this returns.
    auto workers_out = [&] {
        while (inside(kd, task) != 0) sched::sleep_ticks(kd, 1);
    };
    workers_out();
    abandon(kd, task);
    workers_out();
}

bool holds_token(Kd kd, u64 token) {
    if (token == 0) return false;
    for (u64 s = 0; s < SLOTS; ++s)
        if (state_of(kd, s) != FREE && token_of(kd, s) == token) return true;
    return false;
}

void lock_take(Kd kd, u64 task) {
    while (!machine::atomic_cas(word(kd, W_LOCK), 0, task + 1)) sched::yield_now(kd);
}

void lock_give(Kd kd) { machine::atomic_store(word(kd, W_LOCK), 0); }

}  // namespace async
