// The asynchronous-I/O calls (1980-1985) and the worker tasks that carry
// the requests out.
#pragma once
#include "kernel/lib/types.hpp"
#include "kernel/sched/shares.hpp"

namespace sys {

constexpr u64 AIO_WORKERS = 4;
static_assert(shares::size_of(shares::T::aio_workers) == AIO_WORKERS);
// Requests of one user run on at most AIO_USER_WORKERS workers at once, and
// users other than the host's root leave AIO_ROOT_WORKERS to it.
constexpr u64 AIO_USER_WORKERS = shares::share_of(shares::T::aio_workers), AIO_ROOT_WORKERS = shares::reserve_of(shares::T::aio_workers);
// A user holds at most AIO_USER_REQUESTS of the request slots (unfinished or
// not yet collected), and users leave the last AIO_ROOT_REQUESTS free slots
// to the host's root.
constexpr u64 AIO_USER_REQUESTS = shares::share_of(shares::T::aio_requests), AIO_ROOT_REQUESTS = shares::reserve_of(shares::T::aio_requests);
constexpr u64 AIO_IO_LIMIT = 4096;
// What aio_exec answers for a readiness request whose events are not there yet.
constexpr u64 AIO_NOT_READY = static_cast<u64>(-0x1000000);

u64 aio_submit(Kd kd, u64 task, u64 op, u64 fd, u64 buf, u64 len, u64 udata);
u64 aio_need(u64 op);
u64 aio_errno(i64 e);
bool aio_ensure(Kd kd);
u64 aio_kick(Kd kd, u64 task, u64 id);
u64 aio_wait(Kd kd, u64 task, u64 ubuf, u64 max, u64 timeout_ms, u64 min);
u64 aio_cancel(Kd kd, u64 task, u64 id);
u64 aio_state(Kd kd, u64 task, u64 id);
u64 aio_info(Kd kd, u64 task, u64 sel, u64 arg);
// Whether a worker may take queued request i now: its owner's user is
// within its share of the workers.
bool aio_may_take(Kd kd, u64 i);
[[noreturn]] void aio_worker(Kd kd, u64 slot);
void aio_run(Kd kd, u64 i);
u64 aio_exec(Kd kd, u64 i);
bool aio_braucht_sperre(Kd kd, u64 of);

}  // namespace sys
