// execve ends what the old image started or holds before its space goes:
// its asynchronous requests (queued, parked or already finished) and their
// completions, its own pins, its close-on-exec descriptors and its tid word;
// and a request bound to an earlier image never runs and never posts,
// whatever slot and pid say.
#include <gtest/gtest.h>

#include "kernel/ipc/async.hpp"
#include "kernel/ipc/cap.hpp"
#include "kernel/sched/release.hpp"
#include "kernel/sys/aio.hpp"
#include "tests/host/sys/spawn_world.hpp"

namespace {

using namespace spawn_world;

constexpr u64 FDS = REQ_FDS;
constexpr u64 BUF = REQ_BUF;
constexpr u64 RECS = DATA + 0x400;
constexpr u64 TID = DATA + 0x800;
constexpr u64 F_DUPFD = 0, F_GETFD = 1, F_SETFD = 2, F_DUPFD_CLOEXEC = 1030;

class ExecRelease : public RequestWorld {
   protected:
    u64 pipe_of(u64 s, u64 fd) { return file::open_ino(kd(), file::fd_of(kd(), s, fd)); }
};

TEST_F(ExecRelease, TheOldImagesRequestsAndCompletionsGoAtExec) {
    enum When { QUEUED, POSTED, PARKED };
    for (When when : {QUEUED, POSTED, PARKED}) {
        Proc a = process_with_pipe();
        u64 pid = sched::pid_of(kd(), a.slot);
        if (when == POSTED) {
            put_at(a.slot, BUF, 0x5EC2E7);
            ASSERT_EQ(sys::do_write(kd(), a.slot, a.wfd, BUF, 8), 8u);
            submit(a.slot, async::OP_READ, a.rfd, 8);
            worker_round();
            ASSERT_EQ(async::cq_used(kd(), a.slot), 1u);
        } else if (when == PARKED) {
            submit(a.slot, async::OP_POLL, a.rfd, 1);
            worker_round();
            ASSERT_EQ(async::live(kd()), 1u) << "a poll on an empty pipe parks";
        } else {
            submit(a.slot, async::OP_WRITE, a.wfd, 8);
        }
        proc::exec_release(kd(), a.slot);
        EXPECT_EQ(sched::pid_of(kd(), a.slot), pid) << "the same process goes on";
        EXPECT_EQ(async::used(kd()), 0u) << when;
        EXPECT_EQ(async::cq_used(kd(), a.slot), 0u) << when;
        EXPECT_EQ(handle::req_live(kd()), 0u) << when;
        EXPECT_EQ(sys::aio_wait(kd(), a.slot, RECS, 16, 0, 1), 0u) << when;
        EXPECT_EQ(file::pipe_bytes(kd(), pipe_of(a.slot, a.rfd)), 0u) << "the queued write never ran";
        EXPECT_LT(file::fd_of(kd(), a.slot, a.rfd), file::NONE) << "a plain descriptor stays across exec";
        end(a.slot);
    }
}

// The generation alone, without the withdrawal: a request claimed under an
// image that has since been replaced neither runs nor posts.
TEST_F(ExecRelease, ARequestOfAnEarlierImageNeverRunsNorPosts) {
    Proc a = process_with_pipe();
    put_at(a.slot, BUF, 0x5EC2E7);
    u64 id = submit(a.slot, async::OP_WRITE, a.wfd, 8);
    u64 i = async::find(kd(), id);
    ASSERT_LT(i, async::SLOTS);
    EXPECT_TRUE(async::image_current(kd(), i));
    release::fresh(kd(), a.slot);  // the slot's image moves on
    EXPECT_FALSE(async::image_current(kd(), i));
    worker_round();
    EXPECT_EQ(file::pipe_bytes(kd(), pipe_of(a.slot, a.rfd)), 0u) << "nothing was written for the old image";
    EXPECT_EQ(async::cq_used(kd(), a.slot), 0u) << "nor posted to the new one";
    EXPECT_EQ(async::used(kd()), 0u);
    EXPECT_EQ(handle::req_live(kd()), 0u);
    end(a.slot);
}

TEST_F(ExecRelease, TheOldImagesOwnPinsGo) {
    u64 s = slot_of(spawn(1, 0));
    ASSERT_LT(s, sched::SLOTS);
    u64 h = file::fd_handle(kd(), s, 1);
    for (int i = 0; i < 3; ++i) ASSERT_LT(sys::native(kd(), s, 2203, h, 0, 0, 0, 0), 1ull << 63);
    ASSERT_EQ(handle::req_live(kd()), 3u);
    proc::exec_release(kd(), s);
    EXPECT_EQ(handle::req_live(kd()), 0u);
    end(s);
}

TEST_F(ExecRelease, TheTidWordIsForgottenNotWritten) {
    u64 s = slot_of(spawn(1, 0));
    ASSERT_LT(s, sched::SLOTS);
    put_at(s, TID, 0x1234);
    tset(kd(), s, f::clear_tid, TID);
    proc::exec_release(kd(), s);
    EXPECT_EQ(tget(kd(), s, f::clear_tid), 0u);
    EXPECT_EQ(word_at(s, TID), 0x1234u) << "the old image's word is not touched";
    end(s);
}

// Each way of setting the flag, and the descriptors that must stay.
TEST_F(ExecRelease, CloseOnExecDescriptorsCloseAndTheOthersStay) {
    Proc a = process_with_pipe();
    u64 s = a.slot;
    EXPECT_EQ(sys::do_fcntl(kd(), s, a.rfd, F_GETFD, 0), 0u);
    EXPECT_EQ(sys::do_fcntl(kd(), s, a.rfd, F_SETFD, 1), 0u);
    EXPECT_EQ(sys::do_fcntl(kd(), s, a.rfd, F_GETFD, 0), 1u);
    u64 dup_plain = sys::do_fcntl(kd(), s, a.rfd, F_DUPFD, 0);
    u64 dup_ce = sys::do_fcntl(kd(), s, a.wfd, F_DUPFD_CLOEXEC, 0);
    ASSERT_LT(dup_plain, file::FDS);
    ASSERT_LT(dup_ce, file::FDS);
    EXPECT_EQ(sys::do_fcntl(kd(), s, dup_plain, F_GETFD, 0), 0u) << "a copy does not take the flag";
    EXPECT_EQ(sys::do_fcntl(kd(), s, dup_ce, F_GETFD, 0), 1u);
    u64 dup2_to = 12;
    ASSERT_EQ(sys::do_dup2(kd(), s, dup_ce, dup2_to), dup2_to);
    EXPECT_EQ(sys::do_fcntl(kd(), s, dup2_to, F_GETFD, 0), 0u);
    // Set and cleared again: stays.
    EXPECT_EQ(sys::do_fcntl(kd(), s, a.wfd, F_SETFD, 1), 0u);
    EXPECT_EQ(sys::do_fcntl(kd(), s, a.wfd, F_SETFD, 0), 0u);
    // A fork's child keeps the flags it was given.
    u64 c = slot_of(spawn(1, 0));
    ASSERT_LT(c, sched::SLOTS);
    file::inherit_task(kd(), s, c);
    EXPECT_TRUE(file::fd_cloexec(kd(), c, a.rfd));
    EXPECT_FALSE(file::fd_cloexec(kd(), c, dup_plain));

    proc::exec_release(kd(), s);
    EXPECT_GE(file::fd_of(kd(), s, a.rfd), file::NONE);
    EXPECT_GE(file::fd_of(kd(), s, dup_ce), file::NONE);
    EXPECT_LT(file::fd_of(kd(), s, a.wfd), file::NONE);
    EXPECT_LT(file::fd_of(kd(), s, dup_plain), file::NONE);
    EXPECT_LT(file::fd_of(kd(), s, dup2_to), file::NONE);
    EXPECT_LT(file::fd_of(kd(), s, 0), file::NONE);
    // A descriptor made later in a freed slot starts without the flag.
    u64 again = sys::do_dup(kd(), s, a.wfd);
    EXPECT_EQ(again, a.rfd) << "the lowest free slot";
    EXPECT_EQ(sys::do_fcntl(kd(), s, again, F_GETFD, 0), 0u);
    end(c);
    end(s);
    EXPECT_EQ(mem::frames_free(kd()), baseline);
}

// A process whose effective or saved ids are not its real user's (a
// set-id program) is another user's for passing descriptors (2209) and
// granting capabilities (2006); root may still do both.
TEST_F(ExecRelease, ASetIdProcessIsForeignToItsRealUser) {
    struct Ids {
        u64 uid, euid, suid, gid, egid, sgid;
    };
    auto make = [&](Ids ids) {
        u64 s = slot_of(spawn(1, 0));
        EXPECT_LT(s, sched::SLOTS);
        tset(kd(), s, f::uid, ids.uid);
        tset(kd(), s, f::euid, ids.euid);
        tset(kd(), s, f::suid, ids.suid);
        tset(kd(), s, f::gid, ids.gid);
        tset(kd(), s, f::egid, ids.egid);
        tset(kd(), s, f::sgid, ids.sgid);
        return s;
    };
    const Ids user{1000, 1000, 1000, 100, 100, 100};
    struct Case {
        const char* what;
        Ids caller, target;
        bool reach;
    } cases[] = {
        {"plain process of the same user", user, user, true},
        {"set-uid root program run by the user", user, {1000, 0, 0, 100, 100, 100}, false},
        {"saved uid still root", user, {1000, 1000, 0, 100, 100, 100}, false},
        {"set-gid program", user, {1000, 1000, 1000, 100, 0, 0}, false},
        {"another user", user, {1001, 1001, 1001, 100, 100, 100}, false},
        {"root reaches the set-uid program", {0, 0, 0, 0, 0, 0}, {1000, 0, 0, 100, 100, 100}, true},
    };
    for (const Case& c : cases) {
        u64 from = make(c.caller), to = make(c.target);
        u64 pid = sched::pid_of(kd(), to);
        u64 used = handle::used(kd(), to);
        u64 r = sys::native(kd(), from, 2209, pid, 1, 0x1FFF, 9, 0);
        EXPECT_EQ(r, c.reach ? 9u : static_cast<u64>(handle::E_RIGHT)) << c.what;
        EXPECT_EQ(handle::used(kd(), to), used + (c.reach ? 1 : 0)) << c.what;
        u64 h = cap::insert(kd(), from, cap::KIND_CONSOLE, 0x3FF, 1);
        ASSERT_NE(h, 0u);
        u64 g = sys::native(kd(), from, 2006, h, 0x3FF, pid, 0, 0);
        if (c.reach) {
            EXPECT_LT(cap::find(kd(), to, g), cap::NONE) << c.what << ": the target has it";
        } else {
            EXPECT_EQ(g, static_cast<u64>(cap::err(cap::E_RIGHT))) << c.what;
            EXPECT_LT(cap::find(kd(), from, h), cap::NONE) << c.what << ": the caller keeps it";
        }
        end(from);
        end(to);
    }
}

}  // namespace
