// Starting processes from ring 3 on a fake physical arena, so that address
// spaces, stacks and data pages are real frames: spawn of the built-in
// program, fork (a copied space resuming from a copy of the caller's frame)
// and clone (a thread in the caller's space on its own stack).
#include <vector>

#include "tests/host/sys/spawn_world.hpp"

namespace {

using namespace spawn_world;
using Spawn = World;

// ---- spawn ----------------------------------------------------------------

TEST_F(Spawn, SelectorsOutsideTheProgramTableAreRefused) {
    // 0x100000001 would become 1 if cut to 32 bits, so it shows a selector is checked as a full
    // 64-bit value; ~0 is the largest possible value.
    for (u64 sel : {0ull, 17ull, 60ull, 62ull, 0x100000001ull, ~0ull}) {
        EXPECT_EQ(spawn(sel, 0), err(errno_::einval)) << sel;
    }
    // A refused spawn must give back every frame it took and leave alive only the two tasks that
    // were there before.
    EXPECT_EQ(mem::frames_free(kd()), baseline);
    EXPECT_EQ(sched::alive_count(kd()), 2u);
}

TEST_F(Spawn, EverySelectorOfTheTableStartsAReadyChild) {
    std::vector<u64> sels;
    // The valid selectors are 1 to 16 and 61, which makes 17 in all; the previous test tries
    // numbers just outside this set on both sides of 61.
    for (u64 s = 1; s <= 16; ++s) sels.push_back(s);
    sels.push_back(61);
    for (u64 sel : sels) {
        // The second argument, 7, shows up again as the child's work field, and the selector as
        // its start_arg.
        u64 pid = spawn(sel, 7);
        // Pids fit in 32 bits, so any result at or above 1<<32 is a negated errno and not a pid;
        // every test here uses this bound to tell success from failure.
        ASSERT_LT(pid, 1ull << 32) << sel;
        // slot_of looks up the pid in the task table; a result of SLOTS or more means the pid was
        // not found.
        u64 s = slot_of(pid);
        ASSERT_LT(s, sched::SLOTS) << sel;
        EXPECT_EQ(tget(kd(), s, f::state), sched::READY);
        EXPECT_EQ(tget(kd(), s, f::kind), sched::KIND_PROCESS);
        EXPECT_EQ(tget(kd(), s, f::start_arg), sel);
        EXPECT_EQ(tget(kd(), s, f::work), 7u);
        // A spawned child gets prio 2 whatever the caller's is; a forked child instead copies the
        // caller's 3.
        EXPECT_EQ(tget(kd(), s, f::prio), 2u) << "spawned children run with slice 2";
        EXPECT_EQ(tget(kd(), s, f::parent_slot), ME);
        // end marks the child ZOMBIE and reaps it, so the frame count can come back to baseline
        // after the loop.
        end(s);
    }
    EXPECT_EQ(mem::frames_free(kd()), baseline);
}

TEST_F(Spawn, ChildGetsACopyOfTheDataPage) {
    // The value is written through the caller's own translation before the spawn, so the child can
    // only hold it if its page was copied.
    put_at(ME, DATA, 12345);
    u64 s = slot_of(spawn(11, 0));
    ASSERT_LT(s, sched::SLOTS);
    EXPECT_EQ(word_at(s, DATA), 12345u);
    put_at(s, DATA, 999);
    EXPECT_EQ(word_at(ME, DATA), 12345u) << "the parent keeps its own page";
    // Different physical addresses for the same virtual address prove the page was copied and is
    // not shared.
    EXPECT_NE(proc::translate(kd(), s, DATA), proc::translate(kd(), ME, DATA));
    end(s);
}

TEST_F(Spawn, ChildTakesTheNetworkViewAndContainer) {
    tset(kd(), ME, f::net_view, 3);
    // net_allow is six 8-byte words in a row; each one gets its own value, 0x100+i, so a shifted
    // or partial copy would show.
    for (u64 i = 0; i < 6; ++i) tset(kd(), ME, f::net_allow + 8 * i, 0x100 + i);
    tset(kd(), ME, f::container, 5);
    u64 s = slot_of(spawn(1, 0));
    ASSERT_LT(s, sched::SLOTS);
    EXPECT_EQ(tget(kd(), s, f::net_view), 3u);
    for (u64 i = 0; i < 6; ++i) EXPECT_EQ(tget(kd(), s, f::net_allow + 8 * i), 0x100 + i);
    EXPECT_EQ(tget(kd(), s, f::container), 5u);
    end(s);
}

TEST_F(Spawn, FullTaskTableGivesNoMemoryAndLeavesNothingBehind) {
    std::vector<u64> kids;
    for (;;) {
        // Spawns until the table is full; the ASSERT_LT on kids.size() below ends the loop if
        // ENOMEM never comes.
        u64 pid = spawn(7, 0);
        if (pid == err(errno_::enomem)) break;
        ASSERT_LT(pid, 1ull << 32);
        kids.push_back(slot_of(pid));
        ASSERT_LT(kids.size(), sched::SLOTS);
    }
    EXPECT_EQ(kids.size(), sched::SLOTS - 3) << "the boot task and the caller hold two slots, the loader keeps one";
    for (u64 s : kids) end(s);
    EXPECT_EQ(mem::frames_free(kd()), baseline);
}

// Each user holds at most its share of the task table, a container's tasks
// together count as one user, and users leave the last slots to the host's
// root; the refusal is fork's EAGAIN and leaves nothing behind.
TEST_F(Spawn, ForksStopAtTheCallersShareOfTheTaskTable) {
    // The other user's processes go in slots from 2 upward, after the caller in slot 1.
    constexpr u64 OTHERS_FIRST = 2;
    // Two past a user's share is enough to show that the host's root goes beyond it.
    constexpr u64 PAST = sched::USER_TASKS + 2;  // forks tried at most
    sched::next_pid_set(kd(), ME_PID + 1);       // no child takes the caller's pid
    struct Case {
        const char* what;
        u64 uid, euid, container;
        u64 others;  // slots held by processes of uid 2000 beforehand
        u64 forks;   // the forks that succeed before EAGAIN (PAST: all tried)
    } cases[] = {
            {"a user", 1000, 1000, 0, 0, sched::USER_TASKS - 1},
            {"a container's root", 0, 0, 3, 0, sched::USER_TASKS - 1},
            {"a user inside a container", 1000, 1000, 3, 0, sched::USER_TASKS - 1},
            {"a set-id program of root's a user runs", 1000, 0, 0, 0, sched::USER_TASKS - 1},
            {"the host's root", 0, 0, 0, 0, PAST},
            {"a user near the root's reserve", 1000, 1000, 0, 24, sched::SLOTS - 3 - 24 - sched::ROOT_TASKS},
            {"the host's root in its reserve", 0, 0, 0, 25, sched::SLOTS - 3 - 25},
    };
    // The caller is one of its own share's tasks, so a user gets USER_TASKS - 1 forks; with 24
    // slots of uid 2000 taken, the user instead stops where the free slots reach the root reserve,
    // and the host's root with 25 taken fills every slot that is left.
    for (auto& c : cases) {
        // The other processes are set up fresh for each case and freed at its end, so the cases do
        // not see each other's tasks.
        for (u64 s = OTHERS_FIRST; s < OTHERS_FIRST + c.others; ++s) {
            tset(kd(), s, f::kind, sched::KIND_PROCESS);
            tset(kd(), s, f::state, sched::SLEEPING);
            tset(kd(), s, f::uid, 2000);
            tset(kd(), s, f::euid, 2000);
        }
        // Only the caller's ids and container change per case; its children count against that
        // same share.
        tset(kd(), ME, f::uid, c.uid);
        tset(kd(), ME, f::euid, c.euid);
        tset(kd(), ME, f::container, c.container);
        std::vector<u64> kids;
        u64 r = 0;
        while (kids.size() < PAST && (r = fork()) < (1ull << 32)) kids.push_back(slot_of(r));
        EXPECT_EQ(kids.size(), c.forks) << c.what;
        // For the host's root all PAST forks succeed, so r holds the last pid and there is no
        // error to check.
        if (c.forks < PAST) EXPECT_EQ(r, err(errno_::eagain)) << c.what;
        for (u64 s : kids) end(s);
        // Setting FREE gives back the fake slots directly; they were never given a space, so there
        // is nothing to reap.
        for (u64 s = OTHERS_FIRST; s < OTHERS_FIRST + c.others; ++s) tset(kd(), s, f::state, sched::FREE);
        EXPECT_EQ(mem::frames_free(kd()), baseline) << c.what;
    }
}

// Needs no World: only slot 5's ids and container are set before each share_key call.
TEST(TaskShare, WhoseShareATaskUses) {
    fake::reset();
    fake::Kdata k;
    Kd kd = k.kd();
    fake::m().kdata = kd;
    struct Case {
        const char* what;
        u64 uid, euid, container, key;
    } cases[] = {
            {"the host's root", 0, 0, 0, sched::NO_SHARE},
            {"a set-id program of root's a user runs", 1000, 0, 0, 1000},
            {"a user", 1000, 1000, 0, 1000},
            {"a user running as another", 1000, 1001, 0, 1000},
            {"a container's root", 0, 0, 4, 1ull << 32 | 4},
            {"a user in that container", 1000, 1000, 4, 1ull << 32 | 4},
    };
    // The key is the real uid even when the euid differs (1000 in both cases of uid 1000), every
    // task of container 4 shares 1<<32|4 whatever its uid, and the host's root gets NO_SHARE.
    for (auto& c : cases) {
        tset(kd, 5, f::uid, c.uid);
        tset(kd, 5, f::euid, c.euid);
        tset(kd, 5, f::container, c.container);
        EXPECT_EQ(sched::share_key(kd, 5), c.key) << c.what;
    }
    // A slot past the table also answers NO_SHARE.
    EXPECT_EQ(sched::share_key(kd, sched::SLOTS), sched::NO_SHARE);
}

TEST_F(Spawn, NoFramesGivesNoMemoryAndLeavesNothingBehind) {
    std::vector<u64> held;
    while (mem::frames_free(kd()) > 20) held.push_back(mem::frame_alloc(kd()));
    EXPECT_EQ(spawn(1, 0), err(errno_::enomem));
    EXPECT_EQ(sched::alive_count(kd()), 2u);
    for (u64 fr : held) mem::frame_free(kd(), fr);
    EXPECT_EQ(mem::frames_free(kd()), baseline);
}

// ---- fork ------------------------------------------------------------------

TEST_F(Spawn, ForkFromAKernelTaskIsRefused) {
    // Making the caller a worker turns it into a kernel task; fork, clone and a caller slot past
    // the table must all be refused with ENOSYS.
    tset(kd(), ME, f::kind, sched::KIND_WORKER);
    EXPECT_EQ(fork(), err(errno_::enosys));
    EXPECT_EQ(clone(0x100, DATA + 0x100), err(errno_::enosys));
    EXPECT_EQ(sys::do_fork(kd(), sched::SLOTS, frame()), err(errno_::enosys));
    EXPECT_EQ(mem::frames_free(kd()), baseline);
}

TEST_F(Spawn, ForkedChildHasACopiedSpaceAndResumesWithZero) {
    put_at(ME, DATA, 12345);
    put_at(ME, DATA + 0x1008, 77);
    {
        // The braces end the Cursors object before the cursors are read and the fork runs.
        proc::Cursors c(kd(), ME);
        c.set(proc::BRK, 0x41000000);
        c.set(proc::SMALL, 0x42000000);
        c.set(proc::BIG, 0x48000000);
    }
    // These per-task fields must reach the child unchanged; sig_pending is set too, but the child
    // must start with none.
    tset(kd(), ME, f::user_sp, 0x40008000);
    tset(kd(), ME, f::fs_base, 0x40001234);
    tset(kd(), ME, f::cwd_inode, 9);
    tset(kd(), ME, f::container, 2);
    tset(kd(), ME, f::sig_blocked, 0x4);
    tset(kd(), ME, f::sig_pending, 0x8);
    u64 created = proc::processes_created(kd());

    u64 pid = fork();
    u64 s = slot_of(pid);
    ASSERT_LT(s, sched::SLOTS);
    EXPECT_EQ(tget(kd(), s, f::state), sched::READY);
    EXPECT_EQ(tget(kd(), s, f::parent_slot), ME);
    // 3 is the prio SetUp gave the caller.
    EXPECT_EQ(tget(kd(), s, f::prio), 3u) << "the caller's base slice";
    EXPECT_EQ(tget(kd(), s, f::tgid), pid) << "a forked child heads its own group";
    EXPECT_EQ(word_at(s, DATA), 12345u);
    EXPECT_EQ(word_at(s, DATA + 0x1008), 77u);
    EXPECT_NE(proc::translate(kd(), s, DATA), proc::translate(kd(), ME, DATA));
    put_at(s, DATA, 1);
    EXPECT_EQ(word_at(ME, DATA), 12345u);
    // The message is in hex because the field names are offsets into the task record.
    for (u64 w : {f::user_sp, f::fs_base, f::cwd_inode, f::container, f::sig_blocked})
        EXPECT_EQ(tget(kd(), s, w), tget(kd(), ME, w)) << std::hex << w;
    const u64 at[] = {0x41000000, 0x42000000, 0x48000000};
    for (proc::Cursor c : {proc::BRK, proc::SMALL, proc::BIG}) {
        EXPECT_EQ(proc::cursor(kd(), s, c), at[c]) << "the child's space starts at its parent's boundaries";
        // Moving each of the child's cursors one page down must leave the parent's where they
        // were.
        proc::Cursors(kd(), s).set(c, at[c] - 0x1000);
        EXPECT_EQ(proc::cursor(kd(), ME, c), at[c]) << "and moves them on its own";
    }
    EXPECT_EQ(tget(kd(), s, f::sig_pending), 0u);
    EXPECT_EQ(tget(kd(), s, f::start_arg), proc::FORK_CHILD_MARK);
    // SetUp filled the caller's frame word i with 0x1000+i; the child's fork frame must hold the
    // same words except rax, which is 0, the child's result from fork.
    u64 ff = proc::fork_frame(kd(), s);
    for (u64 i = 0; i < 16; ++i)
        EXPECT_EQ(kstate::get(ff, 8 * i), 8 * i == sys::slot::rax ? 0 : 0x1000 + i) << i;
    EXPECT_EQ(proc::processes_created(kd()), created + 1);
    // Descriptor 1 refers to the same open-file entry in both tasks.
    EXPECT_EQ(file::fd_of(kd(), s, 1), file::fd_of(kd(), ME, 1));
    end(s);
    EXPECT_EQ(mem::frames_free(kd()), baseline);
}

TEST_F(Spawn, ForkShortOfFramesAtEveryStepLeavesNothingBehind) {
    // A second page table makes the copy need frames beyond the fresh space.
    proc::map_page(kd(), ME, DATA + 0x200000, true, false);
    // The extra mapping took frames, so the baseline is taken again.
    baseline = mem::frames_free(kd());
    u64 refused = 0;
    // keep is how many frames are left free; it rises by one each round, so the fork runs short at
    // each later step of the copy until it finally succeeds and the loop stops.
    for (u64 keep = 0; keep < 200; ++keep) {
        std::vector<u64> held;
        while (mem::frames_free(kd()) > keep) held.push_back(mem::frame_alloc(kd()));
        u64 r = fork();
        // The held frames are given back before the checks, so the counts can be compared with
        // baseline.
        for (u64 fr : held) mem::frame_free(kd(), fr);
        if (r < (1ull << 32)) {
            end(slot_of(r));
            EXPECT_EQ(mem::frames_free(kd()), baseline);
            break;
        }
        ++refused;
        EXPECT_TRUE(r == err(errno_::enomem) || r == err(errno_::eagain)) << keep << " " << r;
        EXPECT_EQ(sched::alive_count(kd()), 2u) << keep;
        EXPECT_EQ(mem::frames_free(kd()), baseline) << keep;
    }
    // More than 20 refusals means the shortage reached past the first allocations into the copy of
    // the space.
    EXPECT_GT(refused, 20u) << "the copy itself ran short of frames";
}

// A fork a few frames above the reserve: a user's (also a container's root)
// is refused with nothing left behind, the host root's goes into the reserve.
TEST_F(Spawn, AForkStopsAtTheForkersLine) {
    struct Case {
        const char* name;
        u64 uid, ctr;
        bool made;
    } const cases[] = {{"user", 1000, 0, false}, {"container's root", 0, 5, false}, {"host root", 0, 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (u64 fld : {f::uid, f::euid}) tset(kd(), ME, fld, c.uid);
        tset(kd(), ME, f::container, c.ctr);
        std::vector<u64> held;
        while (mem::frames_free(kd()) > mem::floor_for(kd(), mem::For::user) + 10) held.push_back(mem::frame_alloc(kd()));
        u64 r = fork();
        for (u64 fr : held) mem::frame_free(kd(), fr);
        // Only the host root's fork may make a child here.
        EXPECT_EQ(r < (1ull << 32), c.made) << r;
        if (r < (1ull << 32)) end(slot_of(r));
        EXPECT_EQ(sched::alive_count(kd()), 2u);
        EXPECT_EQ(mem::frames_free(kd()), baseline);
    }
}

// The new process is in its creator's container before its space is built
// and an image loaded into it: what they take is that container's.
TEST_F(Spawn, ABareProcessIsInItsCreatorsContainerFromTheStart) {
    tset(kd(), ME, f::container, 5);
    u64 s = proc::create_bare(kd(), 2);
    // create_bare returns 0 when it makes nothing.
    ASSERT_NE(s, 0u);
    EXPECT_EQ(tget(kd(), s, f::container), 5u);
    EXPECT_EQ(proc::frames_for(kd(), s), mem::For::user) << "a container's root is no host root at the reserve";
    end(s);
    EXPECT_EQ(mem::frames_free(kd()), baseline);
}

// ---- clone -----------------------------------------------------------------

TEST_F(Spawn, CloneWithoutSharedMemoryIsAFork) {
    put_at(ME, DATA, 5);
    // Without 0x100 the child gets its own copied space; the tls value 0x99 is passed but fs_base
    // stays 0.
    u64 s = slot_of(clone(0x10000 | 0x80000, 0, 0, 0, 0x99));
    ASSERT_LT(s, sched::SLOTS);
    EXPECT_EQ(tget(kd(), s, f::shares_space), 0u);
    EXPECT_EQ(word_at(s, DATA), 5u);
    EXPECT_NE(proc::translate(kd(), s, DATA), proc::translate(kd(), ME, DATA));
    EXPECT_EQ(tget(kd(), s, f::fs_base), 0u) << "flags other than the memory one are ignored";
    end(s);
    EXPECT_EQ(mem::frames_free(kd()), baseline);
}

TEST_F(Spawn, CloneStackIsCheckedBeforeAnythingIsMade) {
    // A stack pointer of zero or not a multiple of 8 (1, 7) gives EINVAL; an aligned one that is
    // low, past WINDOW_END, all ones or unmapped gives EFAULT.
    EXPECT_EQ(clone(0x100, 0), err(errno_::einval));
    for (u64 sp : {1ull, 7ull}) EXPECT_EQ(clone(0x100, sp), err(errno_::einval)) << sp;
    EXPECT_EQ(clone(0x100, 8), err(errno_::efault));
    EXPECT_EQ(clone(0x100, proc::WINDOW_END + 8), err(errno_::efault));
    EXPECT_EQ(clone(0x100, ~0ull), err(errno_::efault));
    EXPECT_EQ(clone(0x100, DATA + 0x300000), err(errno_::efault)) << "unmapped";
    // None of the refused clones left a task or a frame behind.
    EXPECT_EQ(sched::alive_count(kd()), 2u);
    EXPECT_EQ(mem::frames_free(kd()), baseline);
}

TEST_F(Spawn, CloneThreadSharesTheSpaceAndHonoursItsFlags) {
    constexpr u64 FLAGS = 0x100 | 0x10000 | 0x80000 | 0x100000 | 0x200000;
    // The stack and both tid addresses lie in the caller's mapped data pages, so every write the
    // clone makes can land.
    const u64 sp = DATA + 0x2000, ptid = DATA + 0x100, ctid = DATA + 0x108;
    tset(kd(), ME, f::fs_base, 0x1111);
    u64 pid = clone(FLAGS, sp, ptid, ctid, 0x40004000);
    u64 s = slot_of(pid);
    ASSERT_LT(s, sched::SLOTS);
    EXPECT_EQ(tget(kd(), s, f::shares_space), 1u);
    EXPECT_EQ(proc::translate(kd(), s, DATA), proc::translate(kd(), ME, DATA));
    // The parent tid word holds the child's pid in its low 32 bits.
    EXPECT_EQ(word_at(ME, ptid) & 0xFFFFFFFF, pid);
    EXPECT_EQ(tget(kd(), s, f::clear_tid), ctid);
    // The tgid is the caller's pid, so the thread joins the caller's group.
    EXPECT_EQ(tget(kd(), s, f::tgid), ME_PID);
    EXPECT_EQ(tget(kd(), s, f::fs_base), 0x40004000u);
    EXPECT_EQ(tget(kd(), s, f::user_sp), sp);
    EXPECT_EQ(tget(kd(), s, f::start_arg), proc::FORK_CHILD_MARK);
    u64 ff = proc::fork_frame(kd(), s);
    EXPECT_EQ(kstate::get(ff, sys::slot::rax), 0u);
    EXPECT_EQ(kstate::get(ff, sys::slot::rsp), sp);
    // Frame word i holds 0x1000+i, so the expected rip is the caller's saved rip at word rip/8,
    // while rsp is the new stack.
    EXPECT_EQ(kstate::get(ff, sys::slot::rip), 0x1000u + sys::slot::rip / 8);
    end(s);
    // Ending the thread must leave the shared space mapped for the caller.
    EXPECT_NE(proc::translate(kd(), ME, DATA), 0u) << "the caller keeps the space";
    EXPECT_EQ(mem::frames_free(kd()), baseline);
}

// The break and the map cursors belong to the space: threads made before
// any map, mapping in turn, each get free addresses that keep their own
// bytes, and the break one moves is the other's.
TEST_F(Spawn, ThreadsOfOneSpaceMapOnFreeAddresses) {
    constexpr u64 THREAD = 0x100 | 0x10000, P = 0x1000;
    constexpr u64 RW = sys::mapbits::read | sys::mapbits::write;
    constexpr u64 ANON = sys::mapbits::priv | sys::mapbits::anon;
    // Both threads get the same stack address, which is enough because neither one runs.
    u64 t1 = slot_of(clone(THREAD, DATA + 0x2000)), t2 = slot_of(clone(THREAD, DATA + 0x2000));
    ASSERT_LT(t1, sched::SLOTS);
    ASSERT_LT(t2, sched::SLOTS);
    struct Map {
        u64 who, len, at;
    } maps[] = {{ME, MiB, 0}, {t1, MiB, 0}, {t2, 2 * P, 0}, {t1, 3 * P, 0}, {ME, 2 * P, 0}, {t2, MiB, 0}};
    auto overlaps = [](const Map& a, const Map& b) { return a.at < b.at + b.len && b.at < a.at + a.len; };
    u64 mark = 0x5A00;
    for (Map& m : maps) {
        // m.at is filled in place, so the overlap check sees every earlier mapping; entries still
        // at 0 are skipped.
        m.at = sys::do_map(kd(), m.who, 0, m.len, RW, ANON, ~0ull, 0);
        ASSERT_LT(m.at, proc::WINDOW_END) << "slot " << m.who << ": " << static_cast<i64>(m.at);
        for (const Map& o : maps)
            if (&o != &m && o.at != 0) EXPECT_FALSE(overlaps(m, o)) << std::hex << m.at << " " << o.at;
        // The first and last words are marked; reading every last word back from all three tasks
        // proves the bytes are shared and that no later mapping overwrote them.
        put_at(m.who, m.at, ++mark);
        put_at(m.who, m.at + m.len - 8, mark);
    }
    mark = 0x5A00;
    for (const Map& m : maps) {
        ++mark;
        for (u64 s : {ME, t1, t2}) EXPECT_EQ(word_at(s, m.at + m.len - 8), mark) << std::hex << m.at;
    }
    // A range given back is not handed out again, whoever asks next.
    for (const Map& m : {maps[0], maps[2]}) {
        // A task other than the mapper unmaps the range, then t2 maps the same length, which must
        // not overlap any range, the freed one included.
        EXPECT_EQ(sys::do_unmap(kd(), m.who == ME ? t1 : ME, m.at, m.len), 0u);
        u64 again = sys::do_map(kd(), t2, 0, m.len, RW, ANON, ~0ull, 0);
        ASSERT_LT(again, proc::WINDOW_END);
        for (const Map& o : maps) EXPECT_FALSE(overlaps(Map{t2, m.len, again}, o)) << std::hex << again;
    }
    // t1 sets the break three pages above BRK_BASE; brk(0) from the caller reads that same break
    // back.
    u64 top = sys::BRK_BASE + 3 * P;
    EXPECT_EQ(sys::do_brk(kd(), t1, top), top);
    EXPECT_EQ(sys::do_brk(kd(), ME, 0), top) << "one break for the whole space";
    put_at(t2, top - 8, 77);
    EXPECT_EQ(word_at(ME, top - 8), 77u);
    for (u64 s : {t1, t2}) end(s);
}

TEST_F(Spawn, OnlyForksCountAsForks) {
    auto forks = [&] { return kstate::get(kd(), layout::REPORT_FORKS); };
    auto made = [&] { return kstate::get(kd(), layout::PROCESSES_CREATED); };
    u64 f0 = forks(), m0 = made();
    u64 a = slot_of(spawn(1, 0));
    u64 t = slot_of(clone(0x100 | 0x10000, DATA + 0x2000));
    EXPECT_EQ(forks(), f0) << "a spawn and a thread are no forks";
    u64 b = slot_of(fork());
    // Flags 0x11 lack 0x100, so a stack of 0 is accepted here and the clone counts as a fork,
    // while with 0x100 a stack of 0 is refused with EINVAL.
    u64 c = slot_of(clone(0x11, 0));
    EXPECT_EQ(forks(), f0 + 2) << "fork, and clone without shared memory";
    // Spawn, thread, fork and clone add four to the processes made.
    EXPECT_EQ(made(), m0 + 4) << "every creation is still a process made";
    for (u64 s : {a, t, b, c}) {
        ASSERT_LT(s, sched::SLOTS);
        end(s);
    }
}

TEST_F(Spawn, CloneSkipsBadIdAddressesAndKeepsItsOwnGroupWithoutTheThreadFlag) {
    // A ptid at WINDOW_END and a ctid at 4 lie outside the mapped pages; the clone still succeeds,
    // leaves clear_tid 0, heads its own group, and keeps the caller's fs_base.
    u64 pid = clone(0x100 | 0x100000 | 0x200000, DATA + 0x2000, proc::WINDOW_END, 4, 0);
    u64 s = slot_of(pid);
    ASSERT_LT(s, sched::SLOTS);
    EXPECT_EQ(tget(kd(), s, f::clear_tid), 0u);
    EXPECT_EQ(tget(kd(), s, f::tgid), pid);
    EXPECT_EQ(tget(kd(), s, f::fs_base), tget(kd(), ME, f::fs_base));
    end(s);
    EXPECT_EQ(mem::frames_free(kd()), baseline);
}

}  // namespace
