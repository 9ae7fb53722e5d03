// The open-file table, descriptors and pipes: allocation in index order,
// reference counts, the console entries that never go away, descriptors that
// resolve only through a live handle of their own task, inheritance, passing,
// and the pipe rings.
#include "kernel/fs/file.hpp"

#include <gtest/gtest.h>

#include "kernel/arch/cpu.hpp"
#include "kernel/ipc/handle.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/modewords.hpp"
#include "kernel/sched/sched.hpp"
#include "tests/host/fs/io_world.hpp"

namespace {

using namespace io_world;
using file::NO_FD;
using file::NONE;

class File : public World {
   protected:
    // Returns the entry index even when open_alloc refuses with NONE or a higher value, so after
    // the flagged failure the caller's later checks fail on that value too.
    u64 entry(u64 kind, u64 object = 0, u64 flags = file::RDWR) {
        u64 of = file::open_alloc(kd(), kind, object, flags);
        EXPECT_LT(of, NONE);
        return of;
    }
    // Installs a fresh entry at the lowest free descriptor of task.
    u64 open_fd(u64 task, u64 kind, u64 flags = file::RDWR) {
        // fd_alloc only finds the lowest free descriptor and does not claim it, as
        // FdAllocFindsTheLowestFreeAtOrAboveStart shows when fd_alloc(0) and then open_fd both
        // return 3; the fd_set right after is what takes the slot.
        u64 of = entry(kind, 0, flags);
        u64 fd = file::fd_alloc(kd(), task, 0);
        // The descriptor takes over the entry's one reference from open_alloc without adding
        // another, so a fresh descriptor's entry reports refs 1.
        EXPECT_TRUE(file::fd_set(kd(), task, fd, of));
        return fd;
    }
    // Counts every entry open_used reports, the three console entries and parked entries with zero
    // references included.
    u64 used_entries() {
        u64 n = 0;
        for (u64 of = 0; of < file::ENTRIES; ++of) n += file::open_used(kd(), of) ? 1 : 0;
        return n;
    }
};

TEST_F(File, ConsoleEntriesArePresetAndPermanent) {
    // Entries 0, 1 and 2 are preset with these kinds, one reference each and no flags, before any
    // test code runs.
    const u64 kinds[] = {file::K_CON_IN, file::K_CON_OUT, file::K_CON_OUT};
    for (u64 of = 0; of < 3; ++of) {
        EXPECT_EQ(file::open_kind(kd(), of), kinds[of]);
        EXPECT_EQ(file::open_refs(kd(), of), 1u);
        EXPECT_EQ(file::open_flags(kd(), of), 0u);
        // On an ordinary entry two unrefs and one ref would take the count from 1 to 0, free the
        // entry and then refer to a freed index; here the count must stay 1 and the entry in use.
        file::open_unref(kd(), of);
        file::open_unref(kd(), of);
        file::open_ref(kd(), of);
        EXPECT_EQ(file::open_refs(kd(), of), 1u) << "references of entries 0-2 never change";
        EXPECT_TRUE(file::open_used(kd(), of));
    }
}

TEST_F(File, AllocationTakesTheFirstFreeEntryFromThree) {
    u64 before = file::opens(kd());
    // Nothing but the console is open yet, so allocation starts at 3 and climbs by one, whatever
    // the kind.
    EXPECT_EQ(entry(file::K_PIPE_R), 3u);
    EXPECT_EQ(entry(file::K_PIPE_W), 4u);
    for (u64 of = 5; of < file::ENTRIES; ++of) EXPECT_EQ(entry(file::K_TTY), of);
    // Indexes 3 to 63 make 61 successful allocations; the 62nd returns NONE.
    EXPECT_EQ(file::open_alloc(kd(), file::K_TTY, 0, 0), NONE) << "entries 3-63 in use";
    EXPECT_EQ(file::opens(kd()), before + 61) << "the refused allocation is not counted";
    // Entry 40 holds only its allocation reference, so one unref frees it and the next allocation
    // fills that gap rather than failing, starting over with offset 0, refs 1 and the given object
    // and flags.
    file::open_unref(kd(), 40);
    EXPECT_FALSE(file::open_used(kd(), 40));
    EXPECT_EQ(file::open_alloc(kd(), file::K_OFS_FILE, 77, file::WRONLY | file::APPEND), 40u);
    EXPECT_EQ(file::open_ino(kd(), 40), 77u);
    EXPECT_EQ(file::open_off(kd(), 40), 0u);
    EXPECT_EQ(file::open_refs(kd(), 40), 1u);
    EXPECT_EQ(file::open_flags(kd(), 40), file::WRONLY | file::APPEND);
}

TEST_F(File, ReferencesCountDownToTeardown) {
    u64 of = entry(file::K_TTY, 5);
    // The count goes 1 from open_alloc, then 3 after two refs; the offset set here must survive
    // while any reference remains.
    file::open_set_off(kd(), of, 123);
    file::open_ref(kd(), of);
    file::open_ref(kd(), of);
    EXPECT_EQ(file::open_refs(kd(), of), 3u);
    file::open_unref(kd(), of);
    file::open_unref(kd(), of);
    EXPECT_TRUE(file::open_used(kd(), of));
    EXPECT_EQ(file::open_off(kd(), of), 123u);
    // The third unref reaches 0 and tears the entry down, zeroing it as of_at then shows.
    file::open_unref(kd(), of);
    EXPECT_FALSE(file::open_used(kd(), of));
    const file::OpenFile& e = file::of_at(kd(), of);
    EXPECT_EQ(e.kind | e.object | e.offset | e.refs | e.flags | e.mount, 0u) << "all six fields cleared";
}

TEST_F(File, OutOfRangeIndexesAreRefused) {
    // Index 64 and ~0 lie past the 64 entries, descriptor 16 past the task's table, task 32 past
    // the tasks, and pipe 8 past the eight pipes; queries answer 0, NONE, NO_FD or EMPTY, and the
    // changing calls do nothing or return false.
    EXPECT_FALSE(file::open_used(kd(), 64));
    EXPECT_EQ(file::open_refs(kd(), 64), 0u);
    EXPECT_EQ(file::open_kind(kd(), ~0ull), 0u);
    file::open_ref(kd(), 64);
    file::open_unref(kd(), ~0ull);
    file::open_settle(kd(), 64);
    EXPECT_EQ(file::fd_handle(kd(), ME, 16), 0u);
    EXPECT_EQ(file::fd_handle(kd(), 32, 0), 0u);
    EXPECT_EQ(file::fd_of(kd(), ME, 16), NONE);
    EXPECT_EQ(file::fd_of(kd(), 32, 1), NONE);
    EXPECT_EQ(file::fd_of(kd(), ME, ~0ull), NONE);
    EXPECT_EQ(file::fd_alloc(kd(), 32, 0), NO_FD);
    EXPECT_EQ(file::fd_alloc(kd(), ME, 16), NO_FD);
    EXPECT_FALSE(file::fd_set(kd(), ME, 16, 3));
    EXPECT_FALSE(file::fd_set(kd(), 32, 5, 1));
    EXPECT_FALSE(file::fd_set(kd(), ME, 5, 64));
    EXPECT_EQ(file::pipe_bytes(kd(), 8), 0u);
    EXPECT_EQ(file::pipe_readers(kd(), 8), 0u);
    EXPECT_EQ(file::pipe_get(kd(), 8), file::EMPTY);
    EXPECT_FALSE(file::pipe_put(kd(), 8, 1));
}

TEST_F(File, NewTasksGetTheConsoleOnZeroOneTwo) {
    // For these three descriptors fd_of maps n straight to entry n.
    for (u64 fd = 0; fd < 3; ++fd) EXPECT_EQ(file::fd_of(kd(), ME, fd), fd);
    EXPECT_EQ(file::fd_of(kd(), ME, 3), NONE);
    // fd_check returns the entry index when the handle holds every requested right and NONE
    // otherwise; descriptor 2 is expected to carry write and seek together.
    EXPECT_EQ(file::fd_check(kd(), ME, 0, handle::R_READ), 0u) << "console input is readable";
    EXPECT_EQ(file::fd_check(kd(), ME, 0, handle::R_WRITE), NONE);
    EXPECT_EQ(file::fd_check(kd(), ME, 1, handle::R_WRITE), 1u) << "console output is writable";
    EXPECT_EQ(file::fd_check(kd(), ME, 2, handle::R_WRITE | handle::R_SEEK), 2u);
    EXPECT_EQ(handle::used(kd(), ME), 3u);
    // Rebuilding the console descriptors on a task that already has them must not add handles: the
    // count stays 3.
    file::init_task(kd(), ME);
    EXPECT_EQ(handle::used(kd(), ME), 3u) << "the old handles are freed first";
}

TEST_F(File, CloseAllLeavesTheConsoleEntries) {
    u64 fd = open_fd(ME, file::K_TTY);
    u64 of = file::fd_of(kd(), ME, fd);
    // close_all frees all descriptors and handles of ME; the TTY entry, whose only reference was
    // its descriptor, goes away, while entries 0-2 keep refs 1.
    file::close_all(kd(), ME);
    for (u64 i = 0; i < file::FDS; ++i) EXPECT_EQ(file::fd_handle(kd(), ME, i), 0u);
    EXPECT_EQ(handle::used(kd(), ME), 0u);
    EXPECT_FALSE(file::open_used(kd(), of));
    for (u64 e = 0; e < 3; ++e) {
        EXPECT_TRUE(file::open_used(kd(), e));
        EXPECT_EQ(file::open_refs(kd(), e), 1u);
    }
    EXPECT_EQ(file::fd_of(kd(), OTHER, 1), 1u) << "other tasks keep theirs";
}

TEST_F(File, FdAllocFindsTheLowestFreeAtOrAboveStart) {
    // 0-2 hold the console, so the search from 0 first lands on 3.
    EXPECT_EQ(file::fd_alloc(kd(), ME, 0), 3u);
    EXPECT_EQ(open_fd(ME, file::K_TTY), 3u);
    EXPECT_EQ(open_fd(ME, file::K_TTY), 4u);
    EXPECT_EQ(open_fd(ME, file::K_TTY), 5u);
    // With 3, 5 and the console taken and 4 freed, searches from 0, 3 and 4 all give 4, while from
    // 5 it skips the taken 5 and gives 6.
    file::fd_free(kd(), ME, 4);
    EXPECT_EQ(file::fd_alloc(kd(), ME, 0), 4u);
    EXPECT_EQ(file::fd_alloc(kd(), ME, 3), 4u);
    EXPECT_EQ(file::fd_alloc(kd(), ME, 4), 4u) << "start itself when it is free";
    EXPECT_EQ(file::fd_alloc(kd(), ME, 5), 6u);
    // After freeing 1, a search from 0 finds 1, but one from 2 passes 2 and 3 and stops at the
    // free 4.
    file::fd_free(kd(), ME, 1);
    EXPECT_EQ(file::fd_alloc(kd(), ME, 0), 1u);
    EXPECT_EQ(file::fd_alloc(kd(), ME, 2), 4u);
    // Fills every remaining descriptor with console entry 1 until fd_alloc reports NO_FD for a
    // full table.
    for (u64 fd = file::fd_alloc(kd(), ME, 0); fd < NO_FD; fd = file::fd_alloc(kd(), ME, 0))
        ASSERT_TRUE(file::fd_set(kd(), ME, fd, 1));
    EXPECT_EQ(file::fd_alloc(kd(), ME, 0), NO_FD);
}

TEST_F(File, RightsFollowTheOpenFlags) {
    struct Case {
        u64 flags;
        bool read, write;
    };
    // The value 3 is expected to grant read and not write; APPEND does not change the read and
    // write rights.
    const Case cases[] = {{file::RDONLY, true, false},
                          {file::WRONLY, false, true},
                          {file::RDWR, true, true},
                          {3, true, false},
                          {file::WRONLY | file::APPEND, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        u64 fd = open_fd(ME, file::K_TTY, c.flags);
        u64 of = file::fd_of(kd(), ME, fd);
        // Comparing fd_check's result with the entry index turns it into a yes or no for each
        // right.
        EXPECT_EQ(file::fd_check(kd(), ME, fd, handle::R_READ) == of, c.read);
        EXPECT_EQ(file::fd_check(kd(), ME, fd, handle::R_WRITE) == of, c.write);
        EXPECT_EQ(file::fd_check(kd(), ME, fd, handle::R_SEEK), of) << "every open file may seek";
        EXPECT_EQ(file::fd_may(kd(), ME, fd, handle::R_WRITE), c.write);
        // The APPEND open flag must show up as R_APPEND in the handle's rights, and only then.
        EXPECT_EQ((file::fd_rights(kd(), ME, fd) & handle::R_APPEND) != 0, (c.flags & file::APPEND) != 0);
    }
}

TEST_F(File, ADescriptorResolvesOnlyThroughALiveHandleOfItsTask) {
    u64 fd = open_fd(ME, file::K_TTY);
    // A descriptor slot stores a handle value, not the entry index; fd_of resolves it through the
    // task's own handle table.
    u64 of = file::fd_of(kd(), ME, fd);
    u64 h = file::fd_handle(kd(), ME, fd);
    ASSERT_NE(h, 0u);
    // Copied into another task's table, the value names nothing there.
    file::slot_at(kd(), OTHER, 9) = h;
    EXPECT_EQ(file::fd_of(kd(), OTHER, 9), NONE);
    file::slot_at(kd(), OTHER, 9) = 0;
    // A new nonce (the slot reused by another process) makes the old value stale.
    handle::clear_task(kd(), ME, 4711);
    // The entry keeps its reference behind the now stale value, so it stays in use until the slot
    // is freed.
    EXPECT_EQ(file::fd_of(kd(), ME, fd), NONE);
    EXPECT_EQ(file::fd_handle(kd(), ME, fd), h) << "the slot keeps the number until freed";
    EXPECT_TRUE(file::open_used(kd(), of));
}

TEST_F(File, AFullHandleTableLeavesNothingBehind) {
    // Fills ME's handle table with unrelated objects so that no handle can be inserted.
    while (handle::used(kd(), ME) < handle::SLOTS)
        ASSERT_NE(handle::insert(kd(), ME, handle::obj_get(kd(), handle::KIND_OTHER, 9), 1), 0u);
    u64 of = entry(file::K_TTY);
    u64 objects = handle::objects_used(kd());
    // fd_set must fail and undo what it did: no value left in slot 7, the handle object it took
    // given back, and the entry's single reference left for the caller to drop.
    EXPECT_FALSE(file::fd_set(kd(), ME, 7, of));
    EXPECT_EQ(file::fd_handle(kd(), ME, 7), 0u);
    EXPECT_EQ(handle::objects_used(kd()), objects) << "the object reference is given back";
    EXPECT_EQ(file::open_refs(kd(), of), 1u);
}

TEST_F(File, InheritSharesEveryEntryWithTheParentsRights) {
    u64 r = open_fd(ME, file::K_TTY, file::RDONLY);
    u64 w = open_fd(ME, file::K_TTY, file::WRONLY);
    // A copy with fewer rights: only write and pass on.
    u64 narrow = file::fd_pass(kd(), ME, ME, w, handle::R_WRITE | handle::R_PASS, 9);
    ASSERT_EQ(narrow, 9u);
    u64 rof = file::fd_of(kd(), ME, r), wof = file::fd_of(kd(), ME, w);
    EXPECT_EQ(file::open_refs(kd(), wof), 2u);
    // inherit_task gives OTHER every descriptor of ME with the same entry and rights, one
    // reference per copy: r's entry goes 1 to 2, w's entry 2 to 4 through w and 9.
    file::inherit_task(kd(), ME, OTHER);
    for (u64 fd = 0; fd < file::FDS; ++fd) {
        SCOPED_TRACE(fd);
        EXPECT_EQ(file::fd_of(kd(), OTHER, fd), file::fd_of(kd(), ME, fd));
        EXPECT_EQ(file::fd_rights(kd(), OTHER, fd), file::fd_rights(kd(), ME, fd));
    }
    EXPECT_EQ(file::open_refs(kd(), rof), 2u);
    EXPECT_EQ(file::open_refs(kd(), wof), 4u);
    EXPECT_EQ(file::fd_check(kd(), OTHER, 9, handle::R_SEEK), NONE) << "the narrowed rights came along";
    file::open_set_off(kd(), rof, 55);
    // The offset lives in the shared entry, so setting it through ME's view shows through OTHER's
    // descriptor.
    EXPECT_EQ(file::open_off(kd(), file::fd_of(kd(), OTHER, r)), 55u) << "one entry, one offset";
    // close_all on OTHER takes back exactly the references inheritance added.
    file::close_all(kd(), OTHER);
    EXPECT_EQ(file::open_refs(kd(), rof), 1u);
    EXPECT_EQ(file::open_refs(kd(), wof), 2u);
}

TEST_F(File, SpawnInheritsOnlyTheStandardDescriptors) {
    u64 fd = open_fd(ME, file::K_TTY);
    u64 of = file::fd_of(kd(), ME, fd);
    // Descriptor 2 now names the TTY entry too; fd_set adds no reference of its own, so open_ref
    // brings the count to 2 for fd and 2.
    file::fd_free(kd(), ME, 2);
    ASSERT_TRUE(file::fd_set(kd(), ME, 2, of));
    file::open_ref(kd(), of);
    // inherit_std copies only descriptors 0-2: OTHER gets console entries 0 and 1, the TTY entry
    // at 2 (refs 3), and nothing at fd.
    file::inherit_std(kd(), ME, OTHER);
    EXPECT_EQ(file::fd_of(kd(), OTHER, 0), 0u);
    EXPECT_EQ(file::fd_of(kd(), OTHER, 1), 1u);
    EXPECT_EQ(file::fd_of(kd(), OTHER, 2), of);
    EXPECT_EQ(file::fd_of(kd(), OTHER, fd), NONE);
    EXPECT_EQ(file::open_refs(kd(), of), 3u);

    // With hstrict set, a second inherit_std leaves OTHER with no handle at all, also clearing the
    // slots the first call filled.
    kstate::mode_add(kd(), mode::hstrict);
    file::inherit_std(kd(), ME, OTHER);
    for (u64 i = 0; i < file::FDS; ++i)
        EXPECT_EQ(file::fd_handle(kd(), OTHER, i), 0u) << "hstrict: none at all";
    EXPECT_EQ(file::open_refs(kd(), of), 3u) << "freeing a slot does not touch the entry";
}

TEST_F(File, PassNeedsAnEmptyTargetAndNeverWidensRights) {
    u64 fd = open_fd(ME, file::K_TTY, file::RDONLY);
    u64 of = file::fd_of(kd(), ME, fd);
    // Each refusal here (occupied target, target descriptor 16, task 32, unopened source) returns
    // NO_FD and leaves the entry's count at 1.
    EXPECT_EQ(file::fd_pass(kd(), ME, OTHER, fd, handle::RIGHTS_MASK, 1), NO_FD) << "slot 1 is occupied";
    EXPECT_EQ(file::fd_of(kd(), OTHER, 1), 1u);
    EXPECT_EQ(file::open_refs(kd(), of), 1u);
    EXPECT_EQ(file::fd_pass(kd(), ME, OTHER, fd, handle::RIGHTS_MASK, 16), NO_FD);
    EXPECT_EQ(file::fd_pass(kd(), ME, 32, fd, handle::RIGHTS_MASK, 5), NO_FD);
    EXPECT_EQ(file::fd_pass(kd(), ME, OTHER, 12, handle::RIGHTS_MASK, 5), NO_FD) << "fd 12 is not open";
    // Success installs the entry at exactly the chosen slot and adds one reference; RIGHTS_MASK
    // asks for everything, yet OTHER gets only the read-only source's rights.
    EXPECT_EQ(file::fd_pass(kd(), ME, OTHER, fd, handle::RIGHTS_MASK, 5), 5u);
    EXPECT_EQ(file::fd_of(kd(), OTHER, 5), of);
    EXPECT_EQ(file::open_refs(kd(), of), 2u);
    EXPECT_EQ(file::fd_check(kd(), OTHER, 5, handle::R_WRITE), NONE) << "no write right appears";
    // Without the pass-on right nothing can be passed further.
    EXPECT_EQ(file::fd_pass(kd(), ME, ME, fd, handle::R_READ, 6), 6u);
    // Descriptor 6 lacks R_PASS, so passing from it fails; the count stays 3, for fd, OTHER's 5
    // and ME's 6.
    EXPECT_EQ(file::fd_pass(kd(), ME, OTHER, 6, handle::R_READ, 7), NO_FD);
    EXPECT_EQ(file::open_refs(kd(), of), 3u);
}

TEST_F(File, ATeardownWaitsForTheLastRequest) {
    u64 fd = open_fd(ME, file::K_TTY);
    u64 of = file::fd_of(kd(), ME, fd);
    // A positive token marks a request running on this descriptor's handle.
    i64 token = handle::req_begin(kd(), ME, file::fd_handle(kd(), ME, fd), handle::R_READ);
    ASSERT_GT(token, 0);
    file::fd_free(kd(), ME, fd);
    // With a request running, dropping the last reference parks the entry rather than freeing it;
    // allocation skips it and hands out the next index.
    file::open_unref(kd(), of);
    EXPECT_TRUE(file::open_used(kd(), of)) << "parked with no references";
    EXPECT_EQ(file::open_refs(kd(), of), 0u);
    EXPECT_EQ(file::open_alloc(kd(), file::K_TTY, 0, 0), of + 1) << "a parked entry is not reused";
    // Settling does nothing while the request runs; only after req_end does it free the parked
    // entry.
    file::open_settle(kd(), of);
    EXPECT_TRUE(file::open_used(kd(), of)) << "the request still runs";
    EXPECT_EQ(handle::req_end(kd(), static_cast<u64>(token)), of + 1);
    file::open_settle(kd(), of);
    EXPECT_FALSE(file::open_used(kd(), of));
}

TEST_F(File, SettleLeavesEntriesInUseAlone) {
    u64 of = entry(file::K_TTY);
    // Settle frees only parked entries: one with its allocation reference, and a console entry,
    // stay in use.
    file::open_settle(kd(), of);
    EXPECT_TRUE(file::open_used(kd(), of));
    file::open_settle(kd(), 1);
    EXPECT_TRUE(file::open_used(kd(), 1));
}

TEST_F(File, PipeTableHoldsEight) {
    u64 before = file::pipes_made(kd());
    // Without an owner, pipe_new hands out 0 to 7 in order, each with one reader and one writer;
    // the ninth call gets NO_PIPE, and pipes_made counts the 8.
    for (u64 p = 0; p < file::PIPES; ++p) {
        EXPECT_EQ(file::pipe_new(kd()), p);
        EXPECT_EQ(file::pipe_readers(kd(), p), 1u);
        EXPECT_EQ(file::pipe_writers(kd(), p), 1u);
    }
    EXPECT_EQ(file::pipe_new(kd()), file::NO_PIPE);
    EXPECT_EQ(file::pipes_made(kd()), before + 8);
    // true drops the reader end; pipe 5 stays taken until its writer count also reaches 0.
    file::pipe_drop(kd(), 5, true);
    EXPECT_EQ(file::pipe_new(kd()), file::NO_PIPE) << "a writer still holds pipe 5";
    file::pipe_drop(kd(), 5, false);
    EXPECT_EQ(file::pipe_new(kd()), 5u);
}

// Share keys as sched::share_key makes them: a user's uid, NO_SHARE for the
// host's root.
TEST_F(File, PipesKeepAShareAndTheRootReserve) {
    // ALICE's loop stops at PIPE_SHARE pipes; BOB then stops once only PIPE_RESERVE entries are
    // free, and NO_SHARE can take those.
    constexpr u64 ALICE = 1000, BOB = 2000;
    u64 n = 0;
    while (file::pipe_new(kd(), ALICE) != file::NO_PIPE) ++n;
    EXPECT_EQ(n, file::PIPE_SHARE);
    n = 0;
    while (file::pipe_new(kd(), BOB) != file::NO_PIPE) ++n;
    EXPECT_EQ(n, file::PIPES - file::PIPE_SHARE - file::PIPE_RESERVE) << "Bob leaves the reserve";
    for (u64 i = 0; i < file::PIPE_RESERVE; ++i) EXPECT_NE(file::pipe_new(kd(), sched::NO_SHARE), file::NO_PIPE);
    // One of Alice's pipes gone: the entry is free, yet only root's reserve.
    file::pipe_drop(kd(), 0, true);
    file::pipe_drop(kd(), 0, false);
    EXPECT_EQ(file::pipe_new(kd(), BOB), file::NO_PIPE);
    EXPECT_EQ(file::pipe_new(kd(), sched::NO_SHARE), 0u);
}

// Open-file entries count against the calling task's user.
TEST_F(File, OpenEntriesKeepAShareAndTheRootReserve) {
    constexpr u64 USER = 5, USER2 = 6, ROOT = 7;
    // USER2 is uid 1000 running a set-uid-root program.
    const u64 slots[] = {USER, USER2, ROOT}, uids[] = {1000, 1000, 0}, euids[] = {1000, 0, 0};
    for (u64 i = 0; i < 3; ++i) {
        sched::tset(kd(), slots[i], sched::f::uid, uids[i]);
        sched::tset(kd(), slots[i], sched::f::euid, euids[i]);
    }
    u64 free = file::ENTRIES - used_entries();
    // Makes slot the current task on CPU 0 and allocates until refused, returning how many
    // succeeded.
    auto fill = [&](u64 slot) {
        cpu::set(kd(), 0, cpu::CURRENT, slot);
        u64 n = 0;
        while (file::open_alloc(kd(), file::K_PIPE_R, 0, file::RDONLY) < NONE) ++n;
        return n;
    };
    EXPECT_EQ(fill(USER), file::OPEN_SHARE);
    // USER2 shares real uid 1000 with USER, so USER's exhausted share leaves it nothing despite
    // euid 0.
    EXPECT_EQ(fill(USER2), 0u) << "euid 0 for real uid 1000 spends uid 1000's share";
    // Real uid 0 may take every remaining free entry: the total free less what USER took.
    EXPECT_EQ(fill(ROOT), free - file::OPEN_SHARE);
    // Puts task 0 back as CPU 0's current task, undoing fill.
    cpu::set(kd(), 0, cpu::CURRENT, 0);
}

TEST_F(File, PipeRingHoldsFiveHundredTwelveBytes) {
    u64 p = file::pipe_new(kd());
    EXPECT_EQ(file::pipe_get(kd(), p), file::EMPTY);
    // pipe_put keeps the low byte, so reads come back as (i * 7) & 0xFF; for i = 100 that is 700 &
    // 0xFF = 188.
    for (u64 i = 0; i < file::RING; ++i) ASSERT_TRUE(file::pipe_put(kd(), p, i * 7));
    EXPECT_FALSE(file::pipe_put(kd(), p, 1)) << "the 513th byte";
    EXPECT_EQ(file::pipe_bytes(kd(), p), 512u);
    EXPECT_EQ(file::pipe_room(kd(), p), 0u);
    // One get frees one byte, so the put of 0xAB fits and lands at the ring's start, to be read
    // after the 511 older bytes.
    EXPECT_EQ(file::pipe_get(kd(), p), 0u);
    EXPECT_TRUE(file::pipe_put(kd(), p, 0xAB));
    for (u64 i = 1; i < file::RING; ++i) ASSERT_EQ(file::pipe_get(kd(), p), (i * 7) & 0xFF);
    EXPECT_EQ(file::pipe_get(kd(), p), 0xABu) << "wrapped round the ring";
    EXPECT_EQ(file::pipe_get(kd(), p), file::EMPTY);
    EXPECT_EQ(file::pipe_room(kd(), p), 512u);
}

TEST_F(File, PipeDropWakesPollersAndNeverGoesBelowZero) {
    u64 p = file::pipe_new(kd());
    u64 seq = sched::poll_seq(kd());
    // Dropping the reader twice leaves readers at 0, not below; the pipe stays used while a writer
    // remains, and poll_seq must rise so pollers wake.
    file::pipe_drop(kd(), p, true);
    file::pipe_drop(kd(), p, true);
    EXPECT_EQ(file::pipe_readers(kd(), p), 0u);
    EXPECT_EQ(file::pipe_writers(kd(), p), 1u);
    EXPECT_EQ(file::ph_at(kd(), p).used, 1u);
    EXPECT_GT(sched::poll_seq(kd()), seq);
    file::pipe_drop(kd(), p, false);
    EXPECT_EQ(file::ph_at(kd(), p).used, 0u);
}

TEST_F(File, TearingDownAPipeEndLowersItsCount) {
    u64 p = file::pipe_new(kd());
    u64 r = entry(file::K_PIPE_R, p, file::RDONLY), w = entry(file::K_PIPE_W, p, file::WRONLY);
    // Tearing down the writer entry lowers the pipe's writer count; tearing down the reader entry
    // then frees the pipe, so pipe_new returns the same index.
    file::open_unref(kd(), w);
    EXPECT_EQ(file::pipe_writers(kd(), p), 0u);
    EXPECT_EQ(file::pipe_readers(kd(), p), 1u);
    file::open_unref(kd(), r);
    EXPECT_EQ(file::ph_at(kd(), p).used, 0u);
    EXPECT_EQ(file::pipe_new(kd()), p);
}

}  // namespace
