// futex wait, wake and requeue, and the child-tid word a thread library
// waits on: cleared and woken when the thread ends. A waiter is known by
// its word's key (proc::word_key): the space and address of a word in the
// space's own memory, the physical address of one in a shared object, so
// threads of one space and processes sharing an object meet at one key and
// nobody meets a word that only reuses a freed frame.
#include "kernel/lib/errno.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sched/release.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sched/signal.hpp"
#include "kernel/sync/atomic.hpp"
#include "kernel/sys/sys.hpp"

namespace sys {

namespace {

constexpr u64 WAIT = 0, WAKE = 1, REQUEUE = 3, CMP_REQUEUE = 4, PRIVATE = 128, CLOCK_RT = 256;
constexpr u64 NS = 1000000000, TICK_NS = 10000000, TICKS_PER_SEC = 100, WAIT_MAX_SEC = 1ull << 32;
constexpr u64 TASKS = 32;
// The counts of a requeue are C ints: a negative one is refused.
constexpr u64 COUNT_MAX = 0x7FFFFFFF;

u64 err(u64 e) { return errno_::neg(e); }
u64 key_word(Kd kd, u64 slot) { return kd + layout::FUTEX_KEYS + 8 * slot; }

// Whether ring 3 reaches the word (stack pages a touch would make are made).
bool reachable(Kd kd, u64 task, u64 uaddr) {
    return (uaddr & 3) == 0 && in_window(uaddr, 4) && proc::user_ok(kd, task, uaddr, 4);
}

// The key of a user word, taken under the space lock the caller holds; 0
// when it is not there.
u64 key_of(Kd kd, u64 task, u64 uaddr) { return proc::word_key(kd, task, uaddr); }

// A waiter giving up takes its key down; a waker that took it first has
// counted it as woken, so the wait ends as woken.
u64 leave(u64 k, u64 e) {
    for (u64 on = atomic::load(k); on != 0;) {
        u64 was = atomic::cas(k, on, 0);
        if (was == on) return err(e);
        on = was;
    }
    return 0;
}

u64 wait(Kd kd, u64 task, u64 uaddr, u64 val, u64 timeout) {
    if (!reachable(kd, task, uaddr) || task >= TASKS) return err(errno_::efault);
    u64 deadline = ~0ull;
    if (timeout != 0) {
        u64 w[2] = {};
        if (!copy_in(kd, task, reinterpret_cast<u64>(w), timeout, sizeof w)) return err(errno_::efault);
        if (w[1] >= NS || w[0] > WAIT_MAX_SEC) return err(errno_::einval);
        deadline = kstate::get(kd, layout::TICKS) + w[0] * TICKS_PER_SEC + (w[1] + TICK_NS - 1) / TICK_NS;
    }
    u64 k = key_word(kd, task);
    // The key goes up before the word is read, and the sequence is read
    // before the key is looked at: a waker that changes the word afterwards
    // finds the key, and its kick moves the sequence on, so the sleep below
    // cannot miss the wake.
    u64 seq = sched::poll_seq(kd), key = 0;
    {
        // Published while no unmap can free the frame the key names: a
        // later free finds it (futex_forget).
        proc::SpaceLock hold(kd);
        key = key_of(kd, task, uaddr);
        if (key != 0) atomic::store(k, key);
    }
    if (key == 0) return err(errno_::efault);
    for (;;) {
        // A waker takes the key away: that is the only sign of a real wake.
        // A requeue may have put another key in its place; the waiter then
        // waits for that word's wake and no longer looks at its own.
        u64 on = atomic::load(k);
        if (on == 0) return 0;
        if (on == key && (get32(kd, task, uaddr) & 0xFFFFFFFF) != (val & 0xFFFFFFFF)) return leave(k, errno_::eagain);
        if (signal_::interrupted(kd, task)) return leave(k, errno_::eintr);
        if (kstate::get(kd, layout::TICKS) >= deadline) return leave(k, errno_::etimedout);
        sched::poll_sleep(kd, seq, deadline);
        seq = sched::poll_seq(kd);
    }
}

// Wakes up to n waiters on key and moves up to m of the others to key2,
// where a wake on that word finds them; answers how many it woke and moved.
u64 wake_move(Kd kd, u64 key, u64 n, u64 key2, u64 m) {
    u64 woken = 0, moved = 0, h = sched::slot_high_water(kd);
    for (u64 s = 0; s < h && s < TASKS && (woken < n || moved < m); ++s) {
        if (woken < n) {
            if (atomic::cas(key_word(kd, s), key, 0) != key) continue;
            sched::poll_kick_one(kd, s);
            ++woken;
        } else if (atomic::cas(key_word(kd, s), key, key2) == key) {
            ++moved;
        }
    }
    return woken + moved;
}

// musl's condition variables hand their waiters on to the mutex this way,
// one at a time, so a broadcast wakes every waiter.
u64 requeue(Kd kd, u64 task, u64 uaddr, u64 n, u64 m, u64 uaddr2, bool compare, u64 val3) {
    n &= 0xFFFFFFFF;
    m &= 0xFFFFFFFF;
    if (n > COUNT_MAX || m > COUNT_MAX || (uaddr2 & 3) != 0) return err(errno_::einval);
    if (!reachable(kd, task, uaddr) || !reachable(kd, task, uaddr2)) return err(errno_::efault);
    if (compare && (get32(kd, task, uaddr) & 0xFFFFFFFF) != (val3 & 0xFFFFFFFF)) return err(errno_::eagain);
    proc::SpaceLock hold(kd);
    u64 key = key_of(kd, task, uaddr), key2 = key_of(kd, task, uaddr2);
    if (key == 0 || key2 == 0) return err(errno_::efault);
    return wake_move(kd, key, n, key2, m);
}

// Wakes up to n waiters on the user word.
u64 wake_word(Kd kd, u64 task, u64 uaddr, u64 n) {
    if (!reachable(kd, task, uaddr)) return err(errno_::efault);
    proc::SpaceLock hold(kd);
    u64 key = key_of(kd, task, uaddr);
    if (key == 0) return err(errno_::efault);
    return wake_move(kd, key, n, 0, 0);
}

}  // namespace

void futex_forget(Kd kd, u64 frame, u64 n) {
    u64 h = sched::slot_high_water(kd);
    for (u64 s = 0; s < h && s < TASKS; ++s) {
        u64 k = key_word(kd, s), on = atomic::load(k);
        // Ended as a wake: a futex waiter looks at its word again anyway.
        if (on != 0 && proc::key_in(on, frame, n) && atomic::cas(k, on, 0) == on) sched::poll_kick_one(kd, s);
    }
}

u64 do_futex(Kd kd, u64 task, u64 uaddr, u64 op, u64 val, u64 timeout, u64 uaddr2, u64 val3) {
    if ((uaddr & 3) != 0) return err(errno_::einval);
    switch (op & ~(PRIVATE | CLOCK_RT)) {
    case WAIT: return wait(kd, task, uaddr, val, timeout);
    case WAKE: return wake_word(kd, task, uaddr, val);
    case REQUEUE: return requeue(kd, task, uaddr, val, timeout, uaddr2, false, 0);
    case CMP_REQUEUE: return requeue(kd, task, uaddr, val, timeout, uaddr2, true, val3);
    default: return err(errno_::einval);
    }
}

// The thread's tid word becomes 0 and one waiter on it wakes: how a
// thread library learns that a thread it joins has ended.
void clear_child_tid(Kd kd, u64 task) {
    u64 a = sched::tget(kd, task, sched::f::clear_tid);
    if (a == 0) return;
    sched::tset(kd, task, sched::f::clear_tid, 0);
    if (!reachable(kd, task, a) || !proc::user_writable(kd, task, a, 4) || !put32(kd, task, a, 0)) return;
    wake_word(kd, task, a, 1);
}

void release_tid(Kd kd, u64 task, u64 why) {
    if ((why & release::END) == 0) return;
    // A task ended while it waited leaves no key for a wake to spend on its
    // slot's next occupant.
    if (task < TASKS) atomic::store(key_word(kd, task), 0);
    clear_child_tid(kd, task);
}

}  // namespace sys
