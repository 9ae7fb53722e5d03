// Futex waits on words whose frames go back, through the calls that give
// them back: the last map of a memory object unmapped, a memory object's
// end with its last descriptor, a bus segment's drop, a space's end. The
// wait ends there, and a wake on the word of the frame's next owner reaches
// that owner's waiter, never the old one.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <ostream>
#include <string>

#include "kernel/bus/bus.hpp"
#include "kernel/fs/file.hpp"
#include "kernel/fs/unixsock.hpp"
#include "kernel/ipc/handle.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sched/signal.hpp"
#include "kernel/sys/sys.hpp"
#include "tests/host/fake/arena.hpp"
#include "tests/host/fs/io_world.hpp"

namespace {

using namespace io_world;
namespace mb = sys::mapbits;

// ME waits on a word of a memory object that OTHER maps too; OTHER moves
// the wait onto the word whose frame goes back. NEXT is that frame's next
// owner.
constexpr u64 NEXT = 5;
constexpr u64 RW = mb::read | mb::write;
constexpr u64 WAIT = 0, WAKE = 1, REQUEUE = 3;
constexpr u64 NEXT_PAGES = 4;

class FutexFrees;

struct Free {
    const char* what;
    // Done by OTHER while ME waits: ME's wait is moved onto a word whose
    // frame then goes back; answers that frame.
    std::function<u64(FutexFrees&)> act;
    // The frame's next owner (NEXT): the address of its word in that frame,
    // 0 when it has none.
    std::function<u64(FutexFrees&, u64 freed)> next;
    bool words_in_it;  // whether a word can lie in the frame (a PML4 holds none)
};

void PrintTo(const Free& c, std::ostream* os) { *os << c.what; }

class FutexFrees : public World, public ::testing::WithParamInterface<Free> {
   public:
    fake::Arena arena{16 << 20};
    void SetUp() override {
        World::SetUp();
        ASSERT_NE(arena.base(), 0u);
        fake::boot_memory(arena, kd());
        bus::init(kd());
        unixsock::init(kd());
        process(NEXT, 30, sched::READY);
        kstate::set(kd(), layout::SCHED_WORDS, NEXT + 1);
        for (u64 t : {ME, OTHER, NEXT}) {
            u64 root = proc::space_build(kd(), t);
            ASSERT_NE(root, 0u);
            sched::tset(kd(), t, f::page_root, root);
        }
        handle::clear_task(kd(), NEXT, sched::pid_of(kd(), NEXT));
        file::init_task(kd(), NEXT);
        // The word ME waits on, in an object both ME and OTHER map.
        u64 fd = 0;
        word = object(ME, 1, &fd);
        other_word = sys::do_map(kd(), OTHER, 0, PAGE, RW, mb::anon | mb::priv, ~0ull, 0);
        ASSERT_LT(other_word, sys::WINDOW_END);
        ASSERT_EQ(sys::do_unmap(kd(), OTHER, other_word, PAGE), 0u);
        ASSERT_EQ(proc::map_frame(kd(), OTHER, other_word, frame_at(ME, word), true), 1u);
        ASSERT_EQ(proc::word_key(kd(), OTHER, other_word), proc::word_key(kd(), ME, word));
    }
    void back_on_kernel_root() { fake::m().cr3 = arena.at(fake::BootLayout::KPML4); }
    u64& waiting(u64 slot) { return *reinterpret_cast<u64*>(kd() + layout::FUTEX_KEYS + 8 * slot); }
    // A memory object of `pages` pages mapped shared into t's space: its
    // address; its descriptor in *fd.
    u64 object(u64 t, u64 pages, u64* fd) {
        *fd = sys::do_memfd(kd(), t, 0, 0);
        EXPECT_LT(*fd, file::NO_FD);
        EXPECT_EQ(sys::do_ftruncate(kd(), t, *fd, pages * PAGE), 0u);
        u64 a = sys::do_map(kd(), t, 0, pages * PAGE, RW, mb::shared, *fd, 0);
        EXPECT_LT(a, sys::WINDOW_END);
        return a;
    }
    u64 frame_at(u64 t, u64 va) { return proc::translate(kd(), t, va) & ~(PAGE - 1); }
    // The page of [va, va + pages) that lies in `frame`, or 0.
    u64 page_in(u64 t, u64 va, u64 pages, u64 frame) {
        for (u64 i = 0; i < pages; ++i)
            if (frame_at(t, va + i * PAGE) == frame) return va + i * PAGE;
        return 0;
    }
    // OTHER moves ME's wait onto its word at va.
    void move_to(u64 va) {
        ASSERT_EQ(sys::do_futex(kd(), OTHER, other_word, REQUEUE, 0, 1, va), 1u);
        ASSERT_EQ(waiting(ME), proc::word_key(kd(), OTHER, va));
    }

    u64 word = 0, other_word = 0;
};

const Free FREES[] = {
    {"the last map of a memory object unmapped",
     [](FutexFrees& w) {
         u64 fd = 0, at = w.object(OTHER, 1, &fd), freed = w.frame_at(OTHER, at);
         EXPECT_EQ(sys::do_close(w.kd(), OTHER, fd), 0u);
         w.move_to(at);
         EXPECT_EQ(sys::do_unmap(w.kd(), OTHER, at, PAGE), 0u);
         return freed;
     },
     [](FutexFrees& w, u64 freed) {
         u64 fd = 0, at = w.object(NEXT, NEXT_PAGES, &fd);
         return w.page_in(NEXT, at, NEXT_PAGES, freed);
     },
     true},
    {"a memory object ending with its last descriptor",
     [](FutexFrees& w) {
         u64 fd = 0, at = w.object(OTHER, 1, &fd), freed = w.frame_at(OTHER, at);
         w.move_to(at);
         EXPECT_EQ(sys::do_unmap(w.kd(), OTHER, at, PAGE), 0u);
         EXPECT_NE(w.waiting(ME), 0u) << "the descriptor still holds the object";
         EXPECT_EQ(sys::do_close(w.kd(), OTHER, fd), 0u);
         return freed;
     },
     [](FutexFrees& w, u64 freed) {
         u64 fd = 0, at = w.object(NEXT, NEXT_PAGES, &fd);
         return w.page_in(NEXT, at, NEXT_PAGES, freed);
     },
     true},
    {"a bus segment dropped once no space maps it",
     [](FutexFrees& w) {
         i64 seg = bus::seg_new(w.kd(), OTHER, 1);
         EXPECT_GE(seg, 0);
         i64 at = bus::seg_attach(w.kd(), OTHER, static_cast<u64>(seg), bus::BIG_TOP);
         EXPECT_GT(at, 0);
         w.move_to(static_cast<u64>(at));
         // OTHER's image goes (an exec) and with it the segment's mapping
         // record; then its owner drops it.
         bus::forget_space(w.kd(), sched::tget(w.kd(), OTHER, f::page_root));
         EXPECT_NE(w.waiting(ME), 0u) << "the segment is still there";
         EXPECT_EQ(bus::seg_drop(w.kd(), OTHER, static_cast<u64>(seg)), 0);
         return bus::seg_frame(w.kd(), static_cast<u64>(seg), 0) == 0 ? w.frame_at(OTHER, static_cast<u64>(at))
                                                                      : 0;
     },
     [](FutexFrees& w, u64 freed) {
         // One-page segments until one is made of the frame given back.
         for (u64 i = 0; i < NEXT_PAGES; ++i) {
             i64 seg = bus::seg_new(w.kd(), NEXT, 1);
             EXPECT_GE(seg, 0);
             if (seg < 0 || bus::seg_frame(w.kd(), static_cast<u64>(seg), 0) != freed) continue;
             i64 at = bus::seg_attach(w.kd(), NEXT, static_cast<u64>(seg), bus::BIG_TOP);
             EXPECT_GT(at, 0);
             return at > 0 ? static_cast<u64>(at) : 0;
         }
         return u64{0};
     },
     true},
    {"a space ending",
     [](FutexFrees& w) {
         u64 at = sys::do_map(w.kd(), OTHER, 0, PAGE, RW, mb::anon | mb::priv, ~0ull, 0);
         EXPECT_LT(at, sys::WINDOW_END);
         u64 root = sched::tget(w.kd(), OTHER, f::page_root) & proc::ADDR_MASK;
         w.move_to(at);
         EXPECT_NE(proc::free_space(w.kd(), OTHER), 0u);
         return root;
     },
     [](FutexFrees&, u64) { return u64{0}; },
     false},
};

TEST_P(FutexFrees, TheWaitEndsAndTheNextOwnersWakeFindsItsOwnWaiter) {
    const Free& c = GetParam();
    u64 freed = 0, next = 0, woke = 0, left = 0;
    s.count = 0;
    s.hook = [&](u64 n) {
        back_on_kernel_root();
        if (n == 1) {
            freed = c.act(*this);
            left = waiting(ME);
            next = c.next(*this, freed);
            if (next != 0) {
                waiting(NEXT) = proc::word_key(kd(), NEXT, next);  // NEXT's own wait
                woke = sys::do_futex(kd(), NEXT, next, WAKE, 1, 0);
            }
        }
        if (n > 1) signal_::send_task(kd(), ME, 10);  // ends a wait nothing ended
    };
    u64 answer = sys::do_futex(kd(), ME, word, WAIT, 0, 0);
    s.hook = nullptr;
    EXPECT_NE(freed, 0u);
    EXPECT_EQ(left, 0u) << "the wait ended as the frame went back";
    EXPECT_EQ(answer, 0u);
    EXPECT_EQ(waiting(ME), 0u);
    if (c.words_in_it) {
        ASSERT_NE(next, 0u) << "the next owner has the frame";
        EXPECT_EQ(woke, 1u);
        EXPECT_EQ(waiting(NEXT), 0u) << "the next owner's waiter took the wake";
    }
}

INSTANTIATE_TEST_SUITE_P(Frees, FutexFrees, ::testing::ValuesIn(FREES), [](const auto& info) {
    std::string n;
    for (const char* p = info.param.what; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
});

}  // namespace
