// A small world for the descriptor and I/O tests: a task table filled by
// hand (the task under test, a second process, a ready kernel task to switch
// to), a user address space built from host pages so the kernel's page walks
// find real memory behind user addresses, and a context switch that comes
// straight back after running a hook, so blocking calls can be driven tick by
// tick.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kernel/arch/cpu.hpp"
#include "kernel/drv/con/tty.hpp"
#include "kernel/fs/file.hpp"
#include "kernel/ipc/handle.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/serial.hpp"
#include "tests/host/fake/kdata.hpp"
#include "tests/host/fake/user_space.hpp"

namespace io_world {

namespace f = sched::f;

constexpr u64 ME = 1, OTHER = 2, KTASK = 3, SLOTS_USED = 4;
constexpr u64 PID = 7, OTHER_PID = 8, KTASK_PID = 9;
constexpr u64 PAGE = 4096;
constexpr u64 USER = 0x40000000;  // eight writable pages
constexpr u64 USER_PAGES = 8;
constexpr u64 RO_PAGE = USER + USER_PAGES * PAGE;  // mapped, not writable
constexpr u64 UNMAPPED = RO_PAGE + PAGE;

inline u64 err(u64 e) { return errno_::neg(e); }

struct Switches {
    Kd kd = 0;
    u64 count = 0;
    std::function<void(u64)> hook;  // runs while the task is off the CPU (switch number)
};
inline Switches* sw = nullptr;

// Every switch comes back at once, as if the task had been picked again.
inline void fake_switch(u64, u64) {
    sw->count++;
    // Whatever ran meanwhile has switched away again by the time the switch
    // comes back: only the task returned to is on the CPU.
    for (u64 s = 0; s < sched::SLOTS; ++s) kstate::set(sw->kd + layout::TASK_ON_CPU, 8 * s, 0);
    if (sw->hook) sw->hook(sw->count);
    kstate::set(sw->kd + layout::TASK_ON_CPU, 8 * ME, 1);
    cpu::set(sw->kd, 0, cpu::CURRENT, ME);
    sched::tset(sw->kd, ME, f::state, sched::RUNNING);
}

using fake::UserSpace;

class World : public ::testing::Test {
   public:
    void SetUp() override {
        fake::reset();
        fake::m().kdata = kd();
        serial::state_reset();
        sched::state_reset();
        sched::init(kd());
        vectors[55] = reinterpret_cast<u64>(&fake_switch);
        kstate::set(kd(), layout::VECTORS, reinterpret_cast<u64>(vectors));
        s.kd = kd();
        sw = &s;
        process(ME, PID, sched::RUNNING);
        process(OTHER, OTHER_PID, sched::READY);
        process(KTASK, KTASK_PID, sched::READY);
        sched::tset(kd(), KTASK, f::kind, sched::KIND_WORKER);
        kstate::set(kd(), layout::SCHED_WORDS, SLOTS_USED);  // high-water mark
        sched::tset(kd(), ME, f::page_root, space.root);
        for (u64 i = 0; i < USER_PAGES; ++i) space.map(USER + i * PAGE, true);
        space.map(RO_PAGE, false);
        cpu::set(kd(), 0, cpu::CURRENT, ME);
        tty::init(kd());
        file::init(kd());
        for (u64 t : {ME, OTHER}) {
            handle::clear_task(kd(), t, sched::pid_of(kd(), t));
            file::init_task(kd(), t);
        }
        out().clear();
    }
    void TearDown() override { sw = nullptr; }

    Kd kd() const { return k.kd(); }
    std::string& out() { return fake::m().com1.sent; }
    void process(u64 slot, u64 pid, u64 state) {
        sched::tset(kd(), slot, f::kind, sched::KIND_PROCESS);
        sched::tset(kd(), slot, f::state, state);
        sched::tset(kd(), slot, f::pid, pid);
        for (u64 fld : {f::pgid, f::sid, f::tgid}) sched::tset(kd(), slot, fld, pid);
        sched::tset(kd(), slot, f::prio, 2);
    }

    // User memory of the task under test.
    u8* at(u64 va) { return reinterpret_cast<u8*>(proc::translate(kd(), ME, va)); }
    void put(u64 va, const std::string& text) {
        for (u64 i = 0; i < text.size(); ++i) *at(va + i) = static_cast<u8>(text[i]);
    }
    std::string get(u64 va, u64 n) {
        std::string r;
        for (u64 i = 0; i < n; ++i) r += static_cast<char>(*at(va + i));
        return r;
    }
    u32 get32(u64 va) {
        u32 v;
        std::memcpy(&v, at(va), 4);
        return v;
    }

    fake::Kdata k;
    UserSpace space;
    u64 vectors[80] = {};
    Switches s;
};

}  // namespace io_world
