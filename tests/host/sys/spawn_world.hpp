// Processes on a fake physical arena, so that address spaces, stacks and
// data pages are real frames: the calling process ME with a space of its
// own, spawn, fork and clone from it, and the end of a child with
// everything it held given back. A context switch comes straight back after
// running a hook, so calls that sleep can be driven tick by tick.
#pragma once
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstring>
#include <functional>
#include <vector>

#include "kernel/arch/cpu.hpp"
#include "kernel/block/blk.hpp"
#include "kernel/drv/con/tty.hpp"
#include "kernel/fs/file.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/ipc/async.hpp"
#include "kernel/ipc/handle.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/serial.hpp"
#include "kernel/sync/atomic.hpp"
#include "kernel/sys/aio.hpp"
#include "kernel/sys/sys.hpp"
#include "tests/host/fake/arena.hpp"
#include "tests/host/fake/kdata.hpp"

namespace spawn_world {

// The hook runs while the task is off the CPU (switch number); the switch
// then comes back to whichever task the test says is current.
struct Switches {
    Kd kd = 0;
    u64 count = 0;
    u64 back_to = 0;
    std::function<void(u64)> hook;
    std::jmp_buf ended;  // a switch away from a zombie never comes back
};
inline Switches* sw = nullptr;

inline void fake_switch(u64, u64) {
    if (sched::tget(sw->kd, sw->back_to, sched::f::state) == sched::ZOMBIE) std::longjmp(sw->ended, 1);
    sw->count++;
    // Whatever ran meanwhile has switched away again by the time the switch
    // comes back: only the task returned to is on the CPU.
    for (u64 s = 0; s < sched::SLOTS; ++s) kstate::set(sw->kd + layout::TASK_ON_CPU, 8 * s, 0);
    if (sw->hook) sw->hook(sw->count);
    kstate::set(sw->kd + layout::TASK_ON_CPU, 8 * sw->back_to, 1);
    cpu::set(sw->kd, 0, cpu::CURRENT, sw->back_to);
    sched::tset(sw->kd, sw->back_to, sched::f::state, sched::RUNNING);
}

namespace f = sched::f;
using sched::tget;
using sched::tset;

constexpr u64 MiB = 1024 * 1024;
constexpr u64 ME = 1, ME_PID = 40;
constexpr u64 DATA = proc::WINDOW_LOW;  // the data page of every fresh space

inline u64 err(u64 e) { return errno_::neg(e); }

class World : public ::testing::Test {
   protected:
    void SetUp() override {
        fake::reset();
        serial::state_reset();
        sched::state_reset();
        fake::m().kdata = kd();
        ASSERT_NE(arena.base(), 0u) << "no low host address range for the fake physical arena";
        fake::boot_memory(arena, kd());
        sched::init(kd());
        tty::init(kd());
        file::init(kd());
        proc::init(kd());
        sys::init(kd());
        tset(kd(), ME, f::kind, sched::KIND_PROCESS);
        tset(kd(), ME, f::state, sched::RUNNING);
        tset(kd(), ME, f::pid, ME_PID);
        tset(kd(), ME, f::tgid, ME_PID);
        tset(kd(), ME, f::prio, 3);
        u64 root = proc::space_build(kd(), ME);
        ASSERT_NE(root, 0u);
        tset(kd(), ME, f::page_root, root);
        handle::clear_task(kd(), ME, ME_PID);
        file::init_task(kd(), ME);
        kstate::set(kd(), layout::SCHED_WORDS, 2);  // high-water mark
        cpu::set(kd(), 0, cpu::CURRENT, ME);
        for (u64 i = 0; i < 16; ++i) kstate::set(frame(), 8 * i, 0x1000 + i);
        vectors[55] = reinterpret_cast<u64>(&fake_switch);
        kstate::set(kd(), layout::VECTORS, reinterpret_cast<u64>(vectors));
        sws.kd = kd();
        sws.back_to = ME;
        sw = &sws;
        baseline = mem::frames_free(kd());
    }
    void TearDown() override { sw = nullptr; }

    // Runs fn as task `slot` on the CPU; true when the task ended in it.
    bool ends(u64 slot, const std::function<void()>& fn) {
        cpu::set(kd(), 0, cpu::CURRENT, slot);
        tset(kd(), slot, f::state, sched::RUNNING);
        tset(kd(), ME, f::state, sched::READY);  // someone to switch to
        sws.back_to = slot;
        bool ended = setjmp(sws.ended) != 0;
        if (!ended) fn();
        // The end left the task table's lock held across the switch.
        if (atomic::lock_owner(atomic::LOCK_TASKS) != 0) atomic::lock_give(atomic::LOCK_TASKS);
        cpu::set(kd(), 0, cpu::CURRENT, ME);
        tset(kd(), ME, f::state, sched::RUNNING);
        sws.back_to = ME;
        return ended;
    }

    Kd kd() const { return k.kd(); }
    u64 frame() { return reinterpret_cast<u64>(frame_words); }
    u64 slot_of(u64 pid) { return sched::find_pid(kd(), pid); }
    u64 word_at(u64 slot, u64 va) { return fake::r64(proc::translate(kd(), slot, va)); }
    void put_at(u64 slot, u64 va, u64 v) { fake::w64(proc::translate(kd(), slot, va), v); }
    u64 spawn(u64 sel, u64 param) { return sys::do_spawn(kd(), ME, sel, param); }
    u64 fork() { return sys::do_fork(kd(), ME, frame()); }
    u64 clone(u64 flags, u64 sp, u64 ptid = 0, u64 ctid = 0, u64 tls = 0) {
        return sys::do_clone(kd(), ME, frame(), flags, sp, ptid, ctid, tls);
    }
    // Ends a child and gives back everything it held.
    void end(u64 slot) {
        tset(kd(), slot, f::state, sched::ZOMBIE);
        proc::reap(kd(), slot);
    }

    fake::Arena arena{32 * MiB};
    fake::Kdata k;
    u64 frame_words[16] = {};
    u64 baseline = 0;
    u64 vectors[80] = {};
    Switches sws;
};

// The same with an ofs on a RAM disk, mounted, its root searchable by all.
class OfsWorld : public World {
   protected:
    std::vector<u8> disk;
    void SetUp() override {
        World::SetUp();
        disk.assign(4096 * 512, 0);
        blk::ram_init(kd(), reinterpret_cast<u64>(disk.data()), 4096);
        ASSERT_TRUE(fs::format_as(kd(), 3, 128));
        ASSERT_TRUE(fs::mount(kd()));
        fs::set_mode(kd(), fs::path(kd(), "/"), 0755);
    }
    // The tasks of the first `cpus` CPUs may sleep, as processes in a
    // system call do: each CPU has its idle task (slot idle).
    void sleepers(u64 idle, u64 cpus) {
        tset(kd(), idle, f::kind, sched::KIND_IDLE);
        for (u64 c = 0; c < cpus; ++c) cpu::set(kd(), c, cpu::IDLE, idle);
    }
    // Another process in slot, in state (READY: the scheduler may switch to
    // it, which a test sees through sws.hook).
    void rival(u64 slot, u64 state) {
        tset(kd(), slot, f::kind, sched::KIND_PROCESS);
        tset(kd(), slot, f::pid, 77);
        tset(kd(), slot, f::state, state);
        sched::high_water_raise(kd(), slot);
    }
};

// A world of processes with pipes and asynchronous requests: the ending and
// exec tests start every case from here.
constexpr u64 REQ_FDS = DATA + 0x100;  // the two pipe descriptors
constexpr u64 REQ_BUF = DATA + 0x200;  // request buffer

class RequestWorld : public World {
   protected:
    // A spawned process with a pipe: {slot, read fd, write fd}.
    struct Proc {
        u64 slot, rfd, wfd;
    };
    Proc process_with_pipe() {
        u64 s = slot_of(spawn(1, 0));
        EXPECT_LT(s, sched::SLOTS);
        EXPECT_EQ(sys::do_pipe(kd(), s, REQ_FDS), 0u);
        u64 fds = word_at(s, REQ_FDS);
        return {s, fds & 0xFFFFFFFF, fds >> 32};
    }
    u64 submit(u64 s, u64 op, u64 fd, u64 n) {
        u64 id = sys::aio_submit(kd(), s, op, fd, REQ_BUF, n, 0x77);
        EXPECT_LT(id, err(4095)) << "submission refused";
        return id;
    }
    // One round of a worker: the next queued request, run to its end.
    void worker_round() {
        u64 i = async::take_new(kd());
        if (i < async::SLOTS) sys::aio_run(kd(), i);
    }
};

}  // namespace spawn_world
