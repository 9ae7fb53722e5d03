// However a process ends, nothing it started outlives it: its asynchronous
// requests are withdrawn before its slot is handed on, no worker touches its
// space once that space is gone, and the next occupant of the slot starts
// with an empty completion queue.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "kernel/ipc/async.hpp"
#include "kernel/sched/release.hpp"
#include "kernel/sched/signal.hpp"
#include "kernel/sys/aio.hpp"
#include "tests/host/sys/spawn_world.hpp"

namespace {

using namespace spawn_world;

constexpr u64 FDS = REQ_FDS;
constexpr u64 BUF = REQ_BUF;
constexpr u64 RECS = DATA + 0x400;   // completion records

struct Way {
    const char* what;
    std::function<void(u64)> end;
};

class Ending : public RequestWorld {
   protected:
    // The two ends every process may meet: its own exit call, and a fatal
    // signal taken on the way out of a call.
    std::vector<Way> exit_and_kill() {
        return {
            {"exit call", [this](u64 s) { sys::invoke(kd(), s, sys::Call{sys::H::exit, 1, {3}}); }},
            {"fatal signal",
             [this](u64 s) {
                 signal_::send_task(kd(), s, signal_::sigkill);
                 signal_::check_sys(kd(), s, frame());
             }},
        };
    }
    // Ends a process the way a fault or a fatal signal does: no exit call,
    // straight to a zombie that its parent reaps.
    void killed(u64 s) {
        tset(kd(), s, f::state, sched::ZOMBIE);
        EXPECT_EQ(proc::reap(kd(), s), 1u);
    }
};

TEST_F(Ending, NextOccupantOfAKilledProcessesSlotSeesNoneOfItsRequests) {
    enum When { QUEUED_AT_DEATH, POSTED_AT_DEATH };
    for (When when : {QUEUED_AT_DEATH, POSTED_AT_DEATH}) {
        Proc a = process_with_pipe();
        u64 pid_a = sched::pid_of(kd(), a.slot);
        put_at(a.slot, BUF, 0x5EC2E7);
        ASSERT_EQ(sys::do_write(kd(), a.slot, a.wfd, BUF, 8), 8u);
        submit(a.slot, async::OP_READ, a.rfd, 8);
        if (when == POSTED_AT_DEATH) {
            worker_round();
            ASSERT_EQ(async::cq_used(kd(), a.slot), 1u);
        }
        u64 frames = mem::frames_free(kd());
        killed(a.slot);
        EXPECT_GT(mem::frames_free(kd()), frames) << "the space went";

        u64 b = slot_of(spawn(1, 0));
        ASSERT_EQ(b, a.slot) << "the slot is handed on";
        ASSERT_NE(sched::pid_of(kd(), b), pid_a);
        worker_round();
        EXPECT_EQ(async::cq_used(kd(), b), 0u) << when;
        EXPECT_EQ(sys::aio_wait(kd(), b, RECS, 16, 0, 1), 0u) << when;
        EXPECT_EQ(async::used(kd()), 0u) << when;
        EXPECT_EQ(handle::req_live(kd()), 0u) << "no pin outlives its process";
        EXPECT_FALSE(file::open_used(kd(), 3)) << "the pipe's ends are closed";
        EXPECT_FALSE(file::open_used(kd(), 4));
        end(b);
    }
}

TEST_F(Ending, AWorkerIsCountedInsideItsOwnersRequestWhileItRuns) {
    Proc a = process_with_pipe();
    put_at(a.slot, BUF, 0x782F);  // "/x"
    submit(a.slot, async::OP_OPEN, 0, 0);
    // The open waits for the requests' lock, held here until the second switch.
    async::lock_take(kd(), ME);
    std::vector<u64> seen;
    sws.hook = [&](u64 n) {
        seen.push_back(async::inside(kd(), a.slot));
        if (n == 2) async::lock_give(kd());
    };
    worker_round();
    ASSERT_GE(seen.size(), 2u) << "the open waited for the lock";
    EXPECT_EQ(seen[0], 1u);
    EXPECT_EQ(async::inside(kd(), a.slot), 0u);
    EXPECT_EQ(async::cq_used(kd(), a.slot), 1u);
    end(a.slot);
}

// A transfer that would wait (an empty pipe's read, a full pipe's write)
// parks without holding its worker, and completes once a later round finds
// it can move its bytes.
TEST_F(Ending, APipeTransferThatWouldWaitParksAndCompletesLater) {
    for (u64 op : {async::OP_READ, async::OP_WRITE}) {
        Proc a = process_with_pipe();
        u64 p = file::open_ino(kd(), file::fd_of(kd(), a.slot, a.wfd));
        if (op == async::OP_WRITE)
            for (u64 i = 0; i < file::RING; ++i) ASSERT_TRUE(file::pipe_put(kd(), p, 'x'));
        u64 id = submit(a.slot, op, op == async::OP_READ ? a.rfd : a.wfd, 8);
        u64 switches = 0;
        // The old way waited inside the worker: the bytes came only then.
        sws.hook = [&](u64) {
            if (++switches == 3)
                for (int i = 0; i < 8; ++i) op == async::OP_READ ? (void)file::pipe_put(kd(), p, 'y') : (void)file::pipe_get(kd(), p);
        };
        worker_round();
        EXPECT_EQ(switches, 0u) << op << ": the worker never waited";
        EXPECT_EQ(async::state_of(kd(), async::find(kd(), id)), async::PARKED) << op;
        EXPECT_EQ(async::inside(kd(), a.slot), 0u) << op;
        EXPECT_EQ(async::cq_used(kd(), a.slot), 0u) << op;
        for (int i = 0; i < 8; ++i) op == async::OP_READ ? (void)file::pipe_put(kd(), p, 'y') : (void)file::pipe_get(kd(), p);
        EXPECT_EQ(async::rearm(kd()), 1u) << op;
        worker_round();
        EXPECT_EQ(async::cq_used(kd(), a.slot), 1u) << op;
        EXPECT_EQ(sys::aio_wait(kd(), a.slot, RECS, 16, 0, 1), 1u) << op;
        EXPECT_EQ(word_at(a.slot, RECS + 16), 8u) << op;
        if (op == async::OP_READ) EXPECT_EQ(word_at(a.slot, BUF), 0x7979797979797979u);
        sws.hook = nullptr;
        end(a.slot);
    }
}

// Every request a process leaves behind is counted once as abandoned, also
// one its worker holds when the end begins: taken and not yet run, or ended
// and not yet posted. The end waits for that worker, whichever of the end's
// waits it finishes in, and never frees the slot under it.
TEST_F(Ending, EveryRequestLeftBehindIsCountedAbandonedOnce) {
    enum Held { TAKEN, ENDED };
    for (const Way& w : exit_and_kill()) {
        for (Held held : {TAKEN, ENDED}) {
            for (u64 at : {1u, 2u, 5u}) {
                Proc a = process_with_pipe();
                u64 before = async::counter(kd(), async::ABANDONED);
                for (u64 k = 0; k < 3; ++k) submit(a.slot, async::OP_POLL, a.rfd, 1);
                u64 i = async::take_new(kd());
                ASSERT_LT(i, async::SLOTS);
                if (held == ENDED) {
                    ASSERT_TRUE(async::cas_state(kd(), i, async::RUNNING, async::DONE));
                    async::finish(kd(), i, 1, async::DONE);
                }
                bool ran = false;
                u64 start = sws.count;
                sws.hook = [&](u64 n) {
                    if (ran || n - start < at) return;
                    ran = true;
                    if (held == TAKEN) {
                        sys::aio_run(kd(), i);
                        return;
                    }
                    EXPECT_EQ(async::state_of(kd(), i), async::DONE) << "still the worker's";
                    async::post(kd(), i);
                };
                EXPECT_TRUE(ends(a.slot, [&] { w.end(a.slot); })) << w.what << " " << held << " " << at;
                sws.hook = nullptr;
                EXPECT_TRUE(ran) << w.what << " " << held << " " << at << ": the end waited for the worker";
                EXPECT_EQ(async::used(kd()), 0u) << w.what << " " << held << " " << at;
                EXPECT_EQ(async::counter(kd(), async::ABANDONED) - before, 3u) << w.what << " " << held << " " << at;
                EXPECT_EQ(async::cq_used(kd(), a.slot), 0u) << w.what << " " << held << " " << at;
                EXPECT_EQ(handle::req_live(kd()), 0u) << w.what << " " << held << " " << at;
                end(a.slot);
            }
        }
    }
}

// A worker that finds its request's pin gone counts a stale handle only
// when the descriptor no longer names the pinned file; a pin cancelled
// after the worker looked at the request's state (a cancel or the owner's
// end landing mid-run) ends the request as cancelled, not stale.
TEST_F(Ending, OnlyAStaleHandleCountsStaleNotACancelledPin) {
    struct Case {
        const char* what;
        bool cancel_pin;
        u64 stale, result;
    } cases[] = {
        {"pin cancelled mid-run", true, 0, err(errno_::ecanceled)},
        {"descriptor closed", false, 1, err(116)},
    };
    for (const Case& c : cases) {
        Proc a = process_with_pipe();
        ASSERT_EQ(sys::do_write(kd(), a.slot, a.wfd, BUF, 8), 8u) << c.what;
        submit(a.slot, async::OP_READ, a.rfd, 8);
        u64 i = async::take_new(kd());
        ASSERT_LT(i, async::SLOTS) << c.what;
        if (c.cancel_pin) ASSERT_TRUE(handle::req_cancel(kd(), a.slot, async::token_of(kd(), i))) << c.what;
        else ASSERT_EQ(sys::do_close(kd(), a.slot, a.rfd), 0u) << c.what;
        u64 stale = async::counter(kd(), async::STALE);
        sys::aio_run(kd(), i);
        EXPECT_EQ(async::counter(kd(), async::STALE) - stale, c.stale) << c.what;
        ASSERT_EQ(sys::aio_wait(kd(), a.slot, RECS, 16, 0, 1), 1u) << c.what;
        EXPECT_EQ(word_at(a.slot, RECS + 16), c.result) << c.what;
        end(a.slot);
    }
}

TEST_F(Ending, ReapWaitsForAWorkerStillInsideBeforeTheSpaceGoes) {
    u64 a = slot_of(spawn(1, 0));
    ASSERT_LT(a, sched::SLOTS);
    u64 page = proc::translate(kd(), a, DATA);
    async::init(kd());      // the service (and its release hook) is there
    async::enter(kd(), a);  // a worker in the middle of one of a's requests
    std::vector<u64> space_there;
    sws.hook = [&](u64 n) {
        space_there.push_back(proc::translate(kd(), a, DATA) == page ? 1 : 0);
        if (n == 3) async::leave(kd(), a);
    };
    killed(a);
    EXPECT_EQ(space_there, (std::vector<u64>{1, 1, 1}));
    EXPECT_EQ(tget(kd(), a, f::state), sched::FREE);
    EXPECT_EQ(mem::frames_free(kd()), baseline);
}

TEST_F(Ending, ASlotHandedOnGivesBackTheOpenFilesItsLastTaskHeld) {
    // A kernel task given a pipe end is reaped without the process layer's
    // close; the process that takes its slot next must not inherit the
    // reference. More rounds than there are pipes.
    for (u64 round = 0; round < file::PIPES + 2; ++round) {
        ASSERT_EQ(sys::do_pipe(kd(), ME, DATA + 0x100), 0u) << round;
        u64 fds = word_at(ME, DATA + 0x100), rfd = fds & 0xFFFFFFFF, wfd = fds >> 32;
        u64 k = sched::create(kd(), sched::KIND_WORKER, 1, 0, 0);
        ASSERT_LT(k, sched::SLOTS);
        u64 of = file::fd_of(kd(), ME, rfd);
        ASSERT_TRUE(file::fd_set_rights(kd(), k, 0, of, file::fd_rights(kd(), ME, rfd)));
        file::open_ref(kd(), of);
        EXPECT_EQ(sys::do_close(kd(), ME, rfd), 0u);
        EXPECT_EQ(sys::do_close(kd(), ME, wfd), 0u);
        tset(kd(), k, f::state, sched::ZOMBIE);
        ASSERT_TRUE(sched::reap(kd(), k));
        u64 s = slot_of(spawn(1, 0));
        ASSERT_EQ(s, k) << "the process takes the kernel task's slot";
        EXPECT_FALSE(file::open_used(kd(), of)) << round;
        end(s);
    }
    EXPECT_EQ(mem::frames_free(kd()), baseline);
}


// Pins a process took itself (2203) are given back the moment it ends, by
// every way of ending, not when somebody gets round to reaping it.
TEST_F(Ending, PinsGoWhenTheProcessEndsHoweverItEnds) {
    std::vector<Way> ways = exit_and_kill();
    ways.push_back({"return outside the window", [&](u64) {
                        u64 fr[16] = {};
                        fr[sys::slot::rip / 8] = 0xDEAD0000;
                        fr[sys::slot::rsp / 8] = DATA + 0x1000;
                        sys::entry(39, reinterpret_cast<u64>(fr), kd());
                    }});
    for (const Way& w : ways) {
        u64 s = slot_of(spawn(1, 0));
        ASSERT_LT(s, sched::SLOTS);
        u64 h = file::fd_handle(kd(), s, 1);
        for (int i = 0; i < 3; ++i) ASSERT_LT(sys::native(kd(), s, 2203, h, 0, 0, 0, 0), 1ull << 63) << w.what;
        ASSERT_EQ(handle::req_live(kd()), 3u);
        EXPECT_TRUE(ends(s, [&] { w.end(s); })) << w.what;
        EXPECT_EQ(tget(kd(), s, f::state), sched::ZOMBIE) << w.what;
        EXPECT_EQ(handle::req_live(kd()), 0u) << w.what;
        end(s);
    }
    EXPECT_EQ(mem::frames_free(kd()), baseline);
}

// A process's descriptors close when it ends, however it ends: a pipe's
// reader killed by a signal does not keep its end open while it is a zombie.
TEST_F(Ending, DescriptorsCloseWhenTheProcessEndsNotWhenItIsReaped) {
    std::vector<Way> ways = exit_and_kill();
    for (const Way& w : ways) {
        Proc a = process_with_pipe();
        u64 r = file::fd_of(kd(), a.slot, a.rfd), wr = file::fd_of(kd(), a.slot, a.wfd);
        ASSERT_TRUE(file::open_used(kd(), r) && file::open_used(kd(), wr)) << w.what;
        EXPECT_TRUE(ends(a.slot, [&] { w.end(a.slot); })) << w.what;
        EXPECT_EQ(tget(kd(), a.slot, f::state), sched::ZOMBIE) << w.what;
        EXPECT_FALSE(file::open_used(kd(), r)) << w.what;
        EXPECT_FALSE(file::open_used(kd(), wr)) << w.what;
        end(a.slot);
    }
    EXPECT_EQ(mem::frames_free(kd()), baseline);
}

TEST_F(Ending, PinsPerProcessAreLimited) {
    u64 h = file::fd_handle(kd(), ME, 1);
    for (u64 i = 0; i < handle::PINS_PER_TASK; ++i)
        ASSERT_LT(sys::native(kd(), ME, 2203, h, 0, 0, 0, 0), 1ull << 63) << i;
    EXPECT_EQ(sys::native(kd(), ME, 2203, h, 0, 0, 0, 0), static_cast<u64>(handle::E_FULL));
    u64 s = slot_of(spawn(1, 0));
    EXPECT_LT(sys::native(kd(), s, 2203, file::fd_handle(kd(), s, 1), 0, 0, 0, 0), 1ull << 63)
        << "another process still finds room";
    end(s);
}

// A process whose parent ends belongs to nobody (there is no init process
// yet): the next occupant of the parent's slot cannot reap it, and once it
// has ended the kernel reaps it, giving back its slot and space.
TEST_F(Ending, OrphansAreNobodysChildrenAndTheKernelReapsThem) {
    u64 parent = slot_of(spawn(1, 0));
    ASSERT_LT(parent, sched::SLOTS);
    u64 gpid = 0;
    EXPECT_FALSE(ends(parent, [&] { gpid = sys::do_spawn(kd(), parent, 1, 0); }));
    u64 g = slot_of(gpid);
    ASSERT_LT(g, sched::SLOTS);
    EXPECT_TRUE(ends(g, [&] { sys::invoke(kd(), g, sys::Call{sys::H::exit, 1, {0}}); }));
    EXPECT_TRUE(ends(parent, [&] {
        signal_::send_task(kd(), parent, signal_::sigkill);
        signal_::check_sys(kd(), parent, frame());
    }));
    EXPECT_NE(tget(kd(), g, f::parent_slot), parent) << "no longer the dead parent's";
    end(parent);
    u64 heir = slot_of(spawn(1, 0));
    ASSERT_LT(heir, sched::SLOTS);
    EXPECT_EQ(sched::find_pid(kd(), gpid), sched::NONE) << "the orphan was reaped";
    EXPECT_EQ(sys::do_wait4(kd(), heir, ~0ull, 0, 1), err(errno_::echild)) << "no stranger's child to reap";
    end(heir);
    EXPECT_EQ(mem::frames_free(kd()), baseline);
}

// A thread that ends is nobody's child: no SIGCHLD, no wait4 reports it, and
// the kernel reaps it at the next reaping, its tid word cleared and the space
// its process still runs in left whole.
TEST_F(Ending, AThreadThatEndsIsNobodysChildAndTheKernelReapsIt) {
    constexpr u64 THREAD = 0x100 | 0x10000 | 0x200000, NOHANG = 1;
    const u64 ctid = DATA + 0x108, chld = 1ull << (signal_::sigchld - 1);
    // Blocked, SIGCHLD stays pending where a handler would take it.
    tset(kd(), ME, f::sig_blocked, chld);
    for (const Way& w : exit_and_kill()) {
        // The last switch left the fake CPU in the shared space, where host
        // code cannot reach user addresses directly.
        fake::m().cr3 = 0;
        put_at(ME, ctid, 0x77);
        u64 tid = clone(THREAD, DATA + 0x2000, 0, ctid);
        u64 t = slot_of(tid);
        ASSERT_LT(t, sched::SLOTS) << w.what;
        EXPECT_EQ(sys::do_getppid(kd(), t), sys::do_getppid(kd(), ME)) << "the process's parent, " << w.what;
        EXPECT_EQ(sys::do_wait4(kd(), ME, tid, 0, NOHANG), err(errno_::echild)) << "a living thread, " << w.what;
        EXPECT_TRUE(ends(t, [&] { w.end(t); })) << w.what;
        EXPECT_EQ(word_at(ME, ctid) & 0xFFFFFFFF, 0u) << "tid word, " << w.what;
        EXPECT_EQ(signal_::pending(kd(), ME) & chld, 0u) << "no SIGCHLD, " << w.what;
        EXPECT_EQ(sys::do_wait4(kd(), ME, ~0ull, 0, NOHANG), err(errno_::echild)) << w.what;
        EXPECT_EQ(tget(kd(), t, f::state), sched::FREE) << "reaped, " << w.what;
        EXPECT_NE(proc::translate(kd(), ME, DATA), 0u) << "the process keeps its space, " << w.what;
    }
    // A real child beside them still is one.
    u64 cpid = fork();
    u64 c = slot_of(cpid);
    ASSERT_LT(c, sched::SLOTS);
    EXPECT_TRUE(ends(c, [&] { sys::invoke(kd(), c, sys::Call{sys::H::exit, 1, {0}}); }));
    EXPECT_NE(signal_::pending(kd(), ME) & chld, 0u);
    EXPECT_EQ(sys::do_wait4(kd(), ME, ~0ull, 0, NOHANG), cpid);
    EXPECT_EQ(mem::frames_free(kd()), baseline);
}

// What a process holds in memory goes back when it ends, not when its parent
// gets round to waiting: a zombie nobody reaps keeps its slot and its status,
// no frame of its space. Its CPU leaves the space before the space goes.
u64 cr3_when_gone = ~0ull;
void see_cr3(Kd, u64, u64 why) {
    if (why & release::END) cr3_when_gone = fake::m().cr3;
}

TEST_F(Ending, AZombieNobodyReapsHasGivenBackItsMemory) {
    constexpr u64 MORE = 32, NOHANG = 1;
    ASSERT_TRUE(release::add(kd(), release::O_AFTER_SPACE, see_cr3));
    for (const Way& w : exit_and_kill()) {
        u64 pid = spawn(1, 0), s = slot_of(pid);
        ASSERT_LT(s, sched::SLOTS) << w.what;
        for (u64 i = 0; i < MORE; ++i)
            ASSERT_NE(proc::map_page(kd(), s, DATA + 0x200000 + i * 4096, true, false), 0u) << w.what;
        u64 root = tget(kd(), s, f::page_root) & proc::ADDR_MASK;
        u64 before = mem::frames_free(kd());
        cr3_when_gone = ~0ull;
        fake::m().cr3 = root;  // it runs in its own space
        EXPECT_TRUE(ends(s, [&] { w.end(s); })) << w.what;
        EXPECT_EQ(tget(kd(), s, f::state), sched::ZOMBIE) << "nobody reaped it, " << w.what;
        // Its pages, their table, and the PML4, PDPT, PD and first table.
        EXPECT_GE(mem::frames_free(kd()), before + MORE + 5) << w.what;
        EXPECT_EQ(proc::translate(kd(), s, DATA), 0u) << w.what;
        EXPECT_NE(cr3_when_gone, ~0ull) << "what only the space kept went at the end, " << w.what;
        EXPECT_NE(cr3_when_gone & proc::ADDR_MASK, root) << "its CPU left the space first, " << w.what;
        EXPECT_EQ(sys::do_wait4(kd(), ME, pid, 0, NOHANG), pid) << "its status stays, " << w.what;
        EXPECT_EQ(mem::frames_free(kd()), baseline) << w.what;
    }
}

// A space two tasks share goes with the last of them, not with the first,
// and not at a wait: the process's leader ending first leaves it to its
// thread, whose end gives it back with both unreaped.
TEST_F(Ending, ASharedSpaceGoesWithItsLastTaskUnreaped) {
    constexpr u64 THREAD = 0x100 | 0x800 | 0x10000, MORE = 16, NOHANG = 1;
    u64 cpid = fork(), c = slot_of(cpid);
    ASSERT_LT(c, sched::SLOTS);
    u64 t = slot_of(sys::do_clone(kd(), c, frame(), THREAD, DATA + 0x2000, 0, 0, 0));
    ASSERT_LT(t, sched::SLOTS);
    for (u64 i = 0; i < MORE; ++i) ASSERT_NE(proc::map_page(kd(), c, DATA + 0x200000 + i * 4096, true, false), 0u);
    u64 before = mem::frames_free(kd());
    auto exit_one = [&](u64 s) { return ends(s, [&] { sys::invoke(kd(), s, sys::Call{sys::H::exit, 1, {0}}); }); };
    EXPECT_TRUE(exit_one(c));
    EXPECT_NE(proc::translate(kd(), t, DATA + 0x200000), 0u) << "the thread still runs in it";
    EXPECT_LT(mem::frames_free(kd()), before + MORE);
    EXPECT_TRUE(exit_one(t));
    EXPECT_GE(mem::frames_free(kd()), before + MORE + 5) << "the last task gave it back";
    EXPECT_EQ(tget(kd(), c, f::state), sched::ZOMBIE) << "nobody reaped the process";
    EXPECT_EQ(sys::do_wait4(kd(), ME, cpid, 0, NOHANG), cpid);
    proc::reap_orphans(kd());
    EXPECT_EQ(mem::frames_free(kd()), baseline);
}

// A zombie seen before its CPU has switched away from it is not reaped: the
// stack it still runs on and its slot stay until it is off every CPU. (Its
// space it left and gave back itself, at its end.)
TEST_F(Ending, AZombieStillOnACpuIsNeitherReapedNorReleased) {
    u64 s = slot_of(spawn(1, 0));
    ASSERT_LT(s, sched::SLOTS);
    EXPECT_TRUE(ends(s, [&] { sys::invoke(kd(), s, sys::Call{sys::H::exit, 1, {0}}); }));
    u64 on_cpu = kd() + layout::TASK_ON_CPU + 8 * s;
    kstate::set(on_cpu, 0, 2);  // still on CPU 1
    EXPECT_EQ(proc::reap(kd(), s), 0u);
    EXPECT_EQ(tget(kd(), s, f::state), sched::ZOMBIE);
    EXPECT_NE(tget(kd(), s, f::stack_low), 0u) << "its stack stays until it is off the CPU";
    kstate::set(on_cpu, 0, 0);
    EXPECT_EQ(proc::reap(kd(), s), 1u);
    EXPECT_EQ(mem::frames_free(kd()), baseline);
}

// Two reapers of one zombie (two CPUs in the orphan reaping at once): only
// the first releases it; the second, arriving meanwhile, finds nothing to do.
u64 second_reaper = ~0ull;
void reap_again(Kd kd, u64 slot, u64) {
    if (second_reaper == ~0ull) second_reaper = proc::reap(kd, slot);
}

TEST_F(Ending, AZombieIsReleasedByOneReaperOnly) {
    ASSERT_TRUE(release::add(kd(), release::O_REAPED, reap_again));
    second_reaper = ~0ull;
    u64 s = slot_of(spawn(1, 0));
    ASSERT_LT(s, sched::SLOTS);
    EXPECT_TRUE(ends(s, [&] { sys::invoke(kd(), s, sys::Call{sys::H::exit, 1, {0}}); }));
    EXPECT_EQ(proc::reap(kd(), s), 1u);
    EXPECT_EQ(second_reaper, 0u);
    EXPECT_EQ(mem::frames_free(kd()), baseline);
}

// A reaper held up just before its claim (an interrupt, another CPU's turn)
// while another reaper frees the slot and a fork takes it: its late claim
// leaves the slot's next occupant whole.
u64 first_reaper = ~0ull, next_pid = 0;
void reaped_and_taken(Kd kd, u64 slot) {
    release::set_claim_pause(nullptr);
    first_reaper = proc::reap(kd, slot);
    next_pid = sys::do_spawn(kd, ME, 1, 0);
    u64 next = sched::find_pid(kd, next_pid);
    if (next < sched::SLOTS) sys::do_pipe(kd, next, REQ_FDS);
}

TEST_F(Ending, ALateReaperLeavesTheSlotsNextOccupantAlone) {
    u64 s = slot_of(spawn(1, 0));
    ASSERT_LT(s, sched::SLOTS);
    EXPECT_TRUE(ends(s, [&] { sys::invoke(kd(), s, sys::Call{sys::H::exit, 1, {0}}); }));
    first_reaper = ~0ull;
    release::set_claim_pause(reaped_and_taken);
    u64 late = proc::reap(kd(), s);
    release::set_claim_pause(nullptr);
    EXPECT_EQ(first_reaper, 1u);
    ASSERT_EQ(slot_of(next_pid), s) << "a new process took the slot";
    EXPECT_EQ(late, 0u);
    EXPECT_EQ(tget(kd(), s, f::state), sched::READY);
    ASSERT_NE(proc::translate(kd(), s, DATA), 0u) << "its space";
    u64 fds = word_at(s, REQ_FDS);
    EXPECT_TRUE(file::open_used(kd(), file::fd_of(kd(), s, fds & 0xFFFFFFFF))) << "its pipe";
    EXPECT_TRUE(file::open_used(kd(), file::fd_of(kd(), s, fds >> 32)));
    end(s);
    EXPECT_EQ(mem::frames_free(kd()), baseline);
}

}  // namespace
