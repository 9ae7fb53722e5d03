// Calls that write into another task's tables: passing a descriptor (2209)
// and granting a capability (2006) reach only the caller's own live
// processes (same uid, or the caller is root), never a kernel task, and a
// refusal leaves both sides as they were.
#include <gtest/gtest.h>

#include "kernel/ipc/cap.hpp"
#include "tests/host/fs/io_world.hpp"
#include "kernel/sched/signal.hpp"
#include "kernel/sys/sys.hpp"

namespace {

using namespace io_world;

// The user address where the pipe's two descriptors are written, as 32-bit words.
constexpr u64 FDS = USER + 0x40;
// The descriptor number asked for in the target's table.
constexpr u64 TO_FD = 5;

// Turns a negative expected return into the u64 the call returns.
u64 e(i64 v) { return static_cast<u64>(v); }

struct Target {
    const char* what;
    u64 pid;
    u64 my_uid, my_euid, its_uid, its_state;
    // The raw negative return expected when the call is refused, or 0 when it succeeds.
    i64 refused;  // 0: allowed
};

// A kernel task, a pid no task holds and a zombie all give the same refusal; another user's live
// process gives a different one. Matching the real uid is enough even when the effective uid
// differs, and an effective uid of 0 reaches anyone.
const Target TARGETS[] = {
    {"a kernel task", KTASK_PID, 0, 0, 0, sched::READY, -3},
    {"nobody", 4242, 0, 0, 0, sched::READY, -3},
    {"another user's process", OTHER_PID, 1000, 1000, 1001, sched::READY, -2},
    {"a zombie of the same user", OTHER_PID, 1000, 1000, 1000, sched::ZOMBIE, -3},
    {"a process of the same user", OTHER_PID, 1000, 1000, 1000, sched::READY, 0},
    {"same real uid, other effective", OTHER_PID, 1000, 1001, 1000, sched::READY, 0},
    {"anyone's process, as root", OTHER_PID, 1000, 0, 1001, sched::READY, 0},
};

class Reach : public World {
   protected:
    // Sets the caller's real and effective uid and gives OTHER one uid for all its ids, plus the
    // row's state.
    void as(const Target& t) {
        sched::tset(kd(), ME, f::uid, t.my_uid);
        sched::tset(kd(), ME, f::euid, t.my_euid);
        sched::tset(kd(), OTHER, f::uid, t.its_uid);
        sched::tset(kd(), OTHER, f::euid, t.its_uid);
        sched::tset(kd(), OTHER, f::suid, t.its_uid);  // no set-id program: all its ids are one user's
        sched::tset(kd(), OTHER, f::state, t.its_state);
    }
    // Runs native call nr as ME with four arguments and 0 for the fifth.
    u64 call(u64 nr, u64 a0, u64 a1, u64 a2, u64 a3) { return sys::native(kd(), ME, nr, a0, a1, a2, a3, 0); }
};

TEST_F(Reach, PassingADescriptor) {
    ASSERT_EQ(sys::do_pipe(kd(), ME, FDS), 0u);
    // rfd is the pipe's read end, and of the open file it names, used to count references.
    u64 rfd = get32(FDS), of = file::fd_of(kd(), ME, rfd);
    for (const Target& t : TARGETS) {
        as(t);
        // The count is taken per row, since a granted descriptor adds a reference until it is
        // closed.
        u64 refs = file::open_refs(kd(), of);
        // Arguments: the target pid, the caller's descriptor, a value of 0x1FFF, and the
        // descriptor number wanted in the target.
        u64 r = call(2209, t.pid, rfd, 0x1FFF, TO_FD);
        if (t.refused != 0) {
            EXPECT_EQ(r, e(t.refused)) << t.what;
            // A refusal takes no reference and puts nothing at TO_FD in the kernel task or in
            // OTHER.
            EXPECT_EQ(file::open_refs(kd(), of), refs) << t.what;
            EXPECT_EQ(file::fd_handle(kd(), KTASK, TO_FD), 0u) << t.what;
            EXPECT_EQ(file::fd_handle(kd(), OTHER, TO_FD), 0u) << t.what;
            continue;
        }
        // On success the call returns the descriptor number it installed in the target.
        EXPECT_EQ(r, TO_FD) << t.what;
        EXPECT_EQ(file::fd_of(kd(), OTHER, TO_FD), of) << t.what;
        // The target's descriptor names the same open file, one reference more.
        EXPECT_EQ(file::open_refs(kd(), of), refs + 1) << t.what;
        // Closing it in OTHER frees TO_FD and drops the extra reference before the next row.
        EXPECT_EQ(sys::do_close(kd(), OTHER, TO_FD), 0u);
    }
}

TEST_F(Reach, GrantingACapability) {
    // The capability tables of all three tasks start empty, so used() counts only what a grant
    // adds.
    for (u64 t : {ME, OTHER, KTASK}) cap::clear_task(kd(), t, sched::pid_of(kd(), t));
    for (const Target& t : TARGETS) {
        as(t);
        // Each row grants a fresh console capability from the caller.
        u64 h = cap::insert(kd(), ME, cap::KIND_CONSOLE, 0x3A, 1);
        // Arguments: the handle, the value 0x3FF and the target pid.
        u64 r = call(2006, h, 0x3FF, t.pid, 0);
        if (t.refused != 0) {
            EXPECT_EQ(r, e(t.refused)) << t.what;
            // A refused grant leaves the handle with the caller and nothing in either target; it
            // is closed so the next row starts clean.
            EXPECT_LT(cap::find(kd(), ME, h), cap::NONE) << "the caller keeps it: " << t.what;
            EXPECT_EQ(cap::used(kd(), KTASK), 0u) << t.what;
            EXPECT_EQ(cap::used(kd(), OTHER), 0u) << t.what;
            cap::close(kd(), ME, h);
            continue;
        }
        // On success the return is the handle in the target's table.
        EXPECT_LT(cap::find(kd(), OTHER, r), cap::NONE) << t.what;
        // The caller's handle is gone: a grant moves the capability out of the caller's table.
        EXPECT_EQ(cap::find(kd(), ME, h), cap::NONE) << t.what;
        // Closing it in OTHER empties that table for the next row.
        cap::close(kd(), OTHER, r);
    }
}

// tgkill (234) applies kill's permission rule: the caller's effective uid
// must be root or the target's; kernel tasks are out of reach.
TEST_F(Reach, TgkillByItsNumber) {
    struct {
        const char* what;
        // result is the u64 the call returns; on success the stop signal must be pending on the
        // target.
        u64 pid, my_euid, its_uid, result;
    } cases[] = {
        {"another user's process", OTHER_PID, 1000, 1001, err(errno_::eperm)},
        {"a kernel task", KTASK_PID, 0, 0, err(errno_::esrch)},
        {"a process of the same user", OTHER_PID, 1000, 1000, 0},
        {"anyone's process, as root", OTHER_PID, 0, 1001, 0},
    };
    for (const auto& c : cases) {
        sched::tset(kd(), ME, f::euid, c.my_euid);
        sched::tset(kd(), OTHER, f::uid, c.its_uid);
        sched::tset(kd(), OTHER, f::euid, c.its_uid);
        // Pending signals are cleared each row, so the check below sees only this row's delivery.
        sched::tset(kd(), OTHER, f::sig_pending, 0);
        sched::tset(kd(), KTASK, f::sig_pending, 0);
        // A zeroed saved-register frame of 16 words; each register is placed at its byte offset
        // divided by 8.
        u64 frame[16] = {};
        // tgkill's thread group and thread are both the target pid; the signal goes in the third
        // argument.
        frame[sys::slot::rdi / 8] = c.pid;
        frame[sys::slot::rsi / 8] = c.pid;
        frame[sys::slot::rdx / 8] = signal_::sigstop;
        // The call goes through route and invoke by its number, as a trapped call would, not
        // through a direct helper.
        u64 r = sys::invoke(kd(), ME, sys::route(234, reinterpret_cast<u64>(frame)));
        EXPECT_EQ(r, c.result) << c.what;
        // The kernel task is checked for its own pid and OTHER for every other row.
        u64 hit = sched::tget(kd(), c.pid == KTASK_PID ? KTASK : OTHER, f::sig_pending);
        // A refused call leaves no signal pending; an allowed one leaves only the stop signal's
        // bit.
        EXPECT_EQ(hit, c.result == 0 ? signal_::bit(signal_::sigstop) : 0) << c.what;
    }
}

}  // namespace
