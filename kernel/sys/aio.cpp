// Asynchronous I/O calls: submission, waiting, cancelling and the figures
// of the service, and the worker tasks that run the requests on behalf of
// their owners.
#include "kernel/sys/aio.hpp"

#include "kernel/fs/file.hpp"
#include "kernel/ipc/async.hpp"
#include "kernel/ipc/handle.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/modewords.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sched/release.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sched/signal.hpp"
#include "kernel/sys/sys.hpp"

namespace sys {

namespace {

constexpr u64 err(u64 e) { return errno_::neg(e); }
constexpr u64 BADF = err(errno_::ebadf), AGAIN = err(errno_::eagain), INVAL = err(errno_::einval),
              FAULT = err(errno_::efault), INTR = err(errno_::eintr), PERM = err(errno_::eperm),
              NOSYS = err(errno_::enosys), TIMEDOUT = err(errno_::etimedout), CANCELED = err(errno_::ecanceled),
              STALE = err(116);
constexpr u64 RECORD = 32;
// While a transfer waits parked, its result word holds BEGUN and the open
// file it began on: its pin keeps that file, so a later run goes on with it
// even after the descriptor was closed, as a running one would.
constexpr u64 BEGUN = 1ull << 62;
constexpr u64 IDLE_TICKS = 100;
constexpr u64 NO_LIMIT = ~0ull;

bool is_errno(u64 r) { return r >= err(4095); }
u64 ticks(Kd kd) { return kstate::get(kd, layout::TICKS); }

// Gives a pin back that a refused submission took.
void pin_back(Kd kd, u64 token) {
    u64 v = handle::req_end(kd, token);
    if (v != 0) file::open_settle(kd, v - 1);
}

bool owner_gone(Kd kd, u64 owner, u64 pid) {
    if (pid == 0 || owner >= sched::SLOTS) return true;
    u64 st = sched::tget(kd, owner, sched::f::state);
    return st == sched::FREE || st == sched::ZOMBIE || sched::tget(kd, owner, sched::f::pid) != pid;
}

}  // namespace

u64 aio_call(Kd kd, u64 task, u64 nr, u64 a0, u64 a1, u64 a2, u64 a3, u64 a4) {
    switch (nr) {
    case 1980: return 1;
    case 1981: return aio_submit(kd, task, a0, a1, a2, a3, a4);
    case 1982: return aio_wait(kd, task, a0, a1, a2, a3);
    case 1983: return aio_cancel(kd, task, a0);
    case 1984: return aio_state(kd, task, a0);
    case 1985:
        if (!kstate::mode_on(kd, mode::async) && !kstate::mode_on(kd, mode::abench)) return NOSYS;
        return aio_info(kd, task, a0, a1);
    default: return NOSYS;
    }
}

u64 aio_need(u64 op) {
    if (op == async::OP_READ) return handle::R_READ;
    if (op == async::OP_WRITE) return handle::R_WRITE;
    return 0;
}

u64 aio_errno(i64 e) {
    switch (e) {
    case handle::E_BAD:
    case handle::E_RIGHT: return BADF;
    case handle::E_FULL: return AGAIN;
    case handle::E_STALE: return STALE;
    case handle::E_CANCELLED: return CANCELED;
    default: return INVAL;
    }
}

bool aio_ensure(Kd kd) {
    if (async::ready(kd)) return true;
    async::init(kd);
    if (kstate::mode_on(kd, mode::noawork)) {
        async::set_ready(kd, 1);
        return true;
    }
    u64 started = 0;
    for (u64 w = 0; w < AIO_WORKERS; ++w) {
        u64 s = sched::create(kd, sched::KIND_AIO, 1, w, 0);
        if (s == 0) continue;
        // Nobody's children: no process ever waits for them.
        sched::tset(kd, s, sched::f::parent_slot, 0);
        if (sched::start(kd, s)) ++started;
    }
    if (started == 0) return false;
    async::set_ready(kd, 1);
    return true;
}

u64 aio_kick(Kd kd, u64, u64 id) {
    if (!kstate::mode_on(kd, mode::noawork)) {
        sched::poll_kick(kd);
        return id;
    }
    u64 i = async::find(kd, id);
    if (i < async::SLOTS && async::take_one(kd, i)) aio_run(kd, i);
    return id;
}

namespace {

constexpr u64 AIO_PATH = 128;  // a stored path with its NUL

u64 path_slot(Kd kd, u64 i) { return kd + layout::ASYNC_PATHS + index_in(i, async::SLOTS) * AIO_PATH; }

// Whether the task's user may take another request slot; asked under the
// async lock, which every claim holds, so the count and the claim are one
// step.
bool aio_request_admits(Kd kd, u64 task) {
    u64 key = sched::share_key(kd, task), mine = 0, free = 0;
    for (u64 s = 0; s < async::SLOTS; ++s) {
        if (async::state_of(kd, s) == async::FREE) ++free;
        else if (key != sched::NO_SHARE && sched::share_key(kd, async::owner_of(kd, s)) == key) ++mine;
    }
    return sched::share_admits(key, mine, free, shares::T::aio_requests);
}

// The path is taken now and opened by a worker later; flags ride in the
// length field, the path's length in aux.
u64 aio_open_submit(Kd kd, u64 task, u64 upath, u64 flags, u64 udata) {
    u64 i = async::free_index(kd);
    if (i >= async::SLOTS) {
        async::count(kd, async::FULL);
        return AGAIN;
    }
    char path[PATH_LIMIT];
    u64 n = user_path(kd, task, upath, reinterpret_cast<u64>(path));
    if (errno_::is_error(n)) return n;
    if (n + 1 > AIO_PATH) return err(errno_::enametoolong);
    // The worker reads the path under the async lock: it cannot see the
    // claimed slot before its path is in place.
    async::lock_take(kd, task);
    u64 id = aio_request_admits(kd, task) ? async::claim_at(kd, i, task, sched::tget(kd, task, sched::f::pid),
                                                            async::OP_OPEN, 0, 0, flags, udata, n)
                                          : 0;
    if (id != 0) __builtin_memcpy(reinterpret_cast<void*>(path_slot(kd, i)), path, n + 1);
    async::lock_give(kd);
    if (id == 0) return AGAIN;
    return aio_kick(kd, task, id);
}

u64 aio_open_run(Kd kd, u64 i, u64 owner) {
    // A copy of its own: a worker may lose the CPU to a caller of the
    // CPU's path buffer.
    char path[AIO_PATH];
    u64 self = sched::current(kd);
    // Links on the way are met as the owner meets them: inside its
    // container, below its root.
    release::ActAs as(kd, self, owner);
    async::lock_take(kd, self);
    u64 n = async::aux_of(kd, i);
    if (n >= AIO_PATH) n = AIO_PATH - 1;
    __builtin_memcpy(path, reinterpret_cast<const void*>(path_slot(kd, i)), n);
    path[n] = 0;
    u64 flags = async::len_of(kd, i);
    u64 r = n == 0 ? err(errno_::enoent) : open_named(kd, owner, path, flags);
    mark_cloexec(kd, owner, r, (flags & oflag::cloexec) != 0);
    async::lock_give(kd);
    return r;
}

}  // namespace

u64 aio_submit(Kd kd, u64 task, u64 op, u64 fd, u64 buf, u64 len, u64 udata) {
    if (op == 0 || op > async::OP_POLL) return INVAL;
    if (!aio_ensure(kd)) return NOSYS;
    if (async::live_for(kd, task) >= async::PER_TASK) {
        async::count(kd, async::FULL);
        return AGAIN;
    }
    if (op == async::OP_OPEN) return aio_open_submit(kd, task, buf, len, udata);
    u64 h = file::fd_handle(kd, task, fd);
    if (h == 0) return BADF;
    i64 token = handle::req_begin(kd, task, h, aio_need(op));
    if (token < 0) return aio_errno(token);
    u64 t = static_cast<u64>(token);
    if (op == async::OP_READ || op == async::OP_WRITE) {
        if (len > AIO_IO_LIMIT) len = AIO_IO_LIMIT;
        if (!proc::user_ok(kd, task, buf, len)) {
            pin_back(kd, t);
            return FAULT;
        }
    }
    async::lock_take(kd, task);
    u64 id = aio_request_admits(kd, task)
                 ? async::claim(kd, task, sched::tget(kd, task, sched::f::pid), op, t, buf, len, udata, fd)
                 : 0;
    async::lock_give(kd);
    if (id == 0) {
        pin_back(kd, t);
        return AGAIN;
    }
    return aio_kick(kd, task, id);
}

u64 aio_wait(Kd kd, u64 task, u64 ubuf, u64 max, u64 timeout_ms, u64 min) {
    if (max == 0) return INVAL;
    if (max > async::QUEUE) max = async::QUEUE;
    if (min == 0) min = 1;
    if (min > max) min = max;
    if (!proc::user_ok(kd, task, ubuf, max * RECORD)) return FAULT;
    bool endless = timeout_ms >= (1ull << 31);
    u64 limit = endless || timeout_ms == 0 ? NO_LIMIT : ticks(kd) + (timeout_ms + 9) / 10 + 1;
    u64 n = 0;
    for (;;) {
        u64 seq = sched::poll_seq(kd);
        while (n < max) {
            u64 rec[4] = {0, 0, 0, 0};
            if (async::reap_one(kd, task, rec) == 0) break;
            if (!copy_out(kd, task, ubuf + n * RECORD, reinterpret_cast<u64>(rec), RECORD)) return FAULT;
            ++n;
        }
        if (n >= min) return n;
        if (signal_::interrupted(kd, task)) return n > 0 ? n : INTR;
        if (timeout_ms == 0) return n;
        if (!endless && ticks(kd) >= limit) {
            if (n > 0) return n;
            async::count(kd, async::TIMEOUTS);
            return TIMEDOUT;
        }
        sched::poll_sleep(kd, seq, limit);
    }
}

u64 aio_cancel(Kd kd, u64 task, u64 id) {
    u64 i = async::find(kd, id);
    if (i >= async::SLOTS) return BADF;
    if (async::owner_of(kd, i) != task) {
        async::count(kd, async::DENIED);
        return PERM;
    }
    switch (async::mark_cancel(kd, task, i)) {
    case 0:
        async::finish(kd, i, CANCELED, async::CANCELLED);
        async::post(kd, i);
        return 0;
    case 1: return 0;
    default: return AGAIN;
    }
}

u64 aio_state(Kd kd, u64 task, u64 id) {
    u64 i = async::find(kd, id);
    if (i >= async::SLOTS) return BADF;
    if (async::owner_of(kd, i) != task) {
        async::count(kd, async::DENIED);
        return PERM;
    }
    return async::state_of(kd, i);
}

u64 aio_info(Kd kd, u64 task, u64 sel, u64 arg) {
    switch (sel) {
    case 0: return async::used(kd);
    case 1: return async::live(kd);
    case 2: return async::live_for(kd, task);
    case 3: return async::cq_used(kd, task);
    case 4: return async::cq_lost(kd, task);
    case 5: return async::bytes_per_request();
    case 6: {
        u64 i = async::find(kd, arg);
        return i < async::SLOTS ? async::state_of(kd, i) : 0;
    }
    case 7: return handle::objects_used(kd);
    case 8: return handle::req_live(kd);
    case 9: return async::QUEUE;
    case 10: return async::SLOTS;
    case 20:
        async::hold(kd, arg != 0 ? 1 : 0);
        if (arg == 0) sched::poll_kick(kd);
        return async::held(kd);
    case 21: return async::counter(kd, async::ABANDONED);
    case 22: return async::counter(kd, async::POSTED);
    case 23: return async::counter(kd, async::STALE);
    case 24: return async::counter(kd, async::FULL);
    case 25: return async::counter(kd, async::COMPLETED);
    case 26: return async::counter(kd, async::TIMEOUTS);
    case 27: return async::counter(kd, async::DENIED);
    case 28: return async::counter(kd, async::CANCELS);
    default: return INVAL;
    }
}

bool aio_may_take(Kd kd, u64 i) {
    u64 key = sched::share_key(kd, async::owner_of(kd, i));
    if (key == sched::NO_SHARE) return true;
    u64 mine = 0, users = 0;
    for (u64 s = 0; s < async::SLOTS; ++s) {
        if (async::state_of(kd, s) != async::RUNNING) continue;
        u64 k = sched::share_key(kd, async::owner_of(kd, s));
        if (k == sched::NO_SHARE) continue;
        ++users;
        if (k == key) ++mine;
    }
    u64 free = users < AIO_WORKERS ? AIO_WORKERS - users : 0;
    return sched::share_admits(key, mine, free, shares::T::aio_workers);
}

void aio_worker(Kd kd, u64 slot) {
    for (;;) {
        u64 seq = sched::poll_seq(kd);
        u64 i = async::take_new(kd, aio_may_take);
        if (i < async::SLOTS) {
            aio_run(kd, i);
        } else {
            sched::poll_sleep(kd, seq, ticks(kd) + IDLE_TICKS);
            async::rearm(kd);
        }
        kstate::add(sched::task_at(kd, slot), sched::f::work, 1);
    }
}

void aio_run(Kd kd, u64 i) {
    // The id taken with the request: the slot stays this worker's until it
    // ends the request (an owner's end waits for that rather than freeing
    // it), which is checked here, not assumed.
    u64 id = async::make_id(i, (async::a_get(kd, i, async::F_OWNER) >> 32) & async::GEN_MASK);
    // Counted inside before the owner is looked at: a reaper that saw the
    // owner end waits for this count before it frees the owner's space.
    u64 owner = async::owner_of(kd, i);
    async::enter(kd, owner);
    u64 r = aio_exec(kd, i);
    async::leave(kd, owner);
    if (async::find(kd, id) != i) return;
    if (r == AIO_NOT_READY && async::cas_state(kd, i, async::RUNNING, async::PARKED)) return;
    if (r == AIO_NOT_READY) r = CANCELED;
    u64 final_state = is_errno(r) ? async::FAILED : async::DONE;
    // A cancel that lands after the operation still wins.
    if (!async::cas_state(kd, i, async::RUNNING, final_state)) {
        r = CANCELED;
        final_state = async::CANCELLED;
    }
    async::finish(kd, i, r, final_state);
    async::post(kd, i);
}

u64 aio_exec(Kd kd, u64 i) {
    u64 op = async::op_of(kd, i), owner = async::owner_of(kd, i), pid = async::pid_of(kd, i);
    u64 buf = async::buf_of(kd, i), len = async::len_of(kd, i), aux = async::aux_of(kd, i);
    // A request of an earlier image of the owner (before an exec) is not
    // the running program's: it must not touch the new image or act with
    // its ids.
    if (owner_gone(kd, owner, pid) || !async::image_current(kd, i) || async::state_of(kd, i) == async::CANCELLED)
        return CANCELED;
    if (op == async::OP_OPEN) return aio_open_run(kd, i, owner);
    u64 of;
    bool transfer = op == async::OP_READ || op == async::OP_WRITE;
    if (transfer && (async::res_of(kd, i) & BEGUN) != 0) {
        of = async::res_of(kd, i) & ~BEGUN;
    } else if (kstate::mode_on(kd, mode::noagen)) {
        of = of_of(kd, owner, aux);
    } else {
        i64 k = handle::req_object(kd, async::token_of(kd, i));
        if (k < 0) {
            // A pin cancelled under a request already past the checks above
            // (its cancel or its owner's end came meanwhile) is a cancel, not
            // a stale handle.
            if (k == handle::E_STALE) async::count(kd, async::STALE);
            return aio_errno(k);
        }
        of = static_cast<u64>(k);
    }
    if (of >= file::NONE) return BADF;
    switch (op) {
    case async::OP_POLL: {
        // The events asked for ride in the length; error, hang-up and
        // invalid are reported whether asked for or not.
        u64 m = poll_ready(kd, owner, aux) & (len | pollbits::err | pollbits::hup | pollbits::nval);
        return m == 0 ? AIO_NOT_READY : m;
    }
    case async::OP_CLOSE: return do_close(kd, owner, aux);
    case async::OP_FSYNC: return fsync_of(kd, of);
    case async::OP_READ:
    case async::OP_WRITE: {
        // A transfer that would wait (an empty pipe, a quiet socket) parks
        // like a readiness request and gives its worker back; without
        // workers it runs inside the submission and waits there.
        bool park = !kstate::mode_on(kd, mode::noawork);
        bool lock = aio_braucht_sperre(kd, of);
        if (lock) async::lock_take(kd, sched::current(kd));
        u64 r = op == async::OP_READ ? read_of(kd, owner, of, buf, len, !park)
                                     : write_of(kd, owner, of, buf, len, !park);
        if (lock) async::lock_give(kd);
        bool own_choice = (file::open_flags(kd, of) & file::NONBLOCK) != 0;
        if (!park || r != AGAIN || own_choice) return r;
        async::set_res(kd, i, BEGUN | of);
        return AIO_NOT_READY;
    }
    default: return INVAL;
    }
}

bool aio_braucht_sperre(Kd kd, u64 of) {
    u64 k = file::open_kind(kd, of);
    return k != file::K_PIPE_R && k != file::K_PIPE_W && k != file::K_SOCKET;
}

}  // namespace sys
