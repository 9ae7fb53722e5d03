// The memory calls on a real address space built by proc over the fake
// physical arena: placement in the window's areas, page rounding at the
// window's edges, and what brk, mmap, munmap and mprotect leave mapped.
#include <gtest/gtest.h>

#include <vector>

#include "kernel/fs/file.hpp"
#include "kernel/fs/unixsock.hpp"
#include "kernel/ipc/handle.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/modewords.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/serial.hpp"
#include "kernel/sys/sys.hpp"
#include "tests/host/fake/arena.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

namespace f = sched::f;
namespace mb = sys::mapbits;
using sys::Area;

constexpr u64 MiB = 1024 * 1024;
constexpr u64 P = sys::PAGE;
constexpr u64 W0 = sys::WINDOW_LOW;
constexpr u64 WEND = sys::WINDOW_END;
constexpr u64 T = 1;
constexpr u64 INVAL = errno_::neg(errno_::einval);
constexpr u64 NOMEM = errno_::neg(errno_::enomem);
constexpr u64 ANON = mb::anon | mb::priv;
constexpr u64 RW = mb::read | mb::write;

TEST(MemPlan, PageRoundingAtTheEdgesOfTheNumberRange) {
    struct {
        u64 x, want;
        bool ok;
    } const cases[] = {
        {0, 0, true},
        {1, P, true},
        {P, P, true},
        {P + 1, 2 * P, true},
        {WEND - W0, WEND - W0, true},
        {~0ull - (P - 1), ~0ull - (P - 1), true},  // already whole pages: the last page of the range
        {~0ull - (P - 2), 0, false},
        {~0ull, 0, false},
    };
    for (const auto& c : cases) {
        u64 got = 0xDEAD;
        EXPECT_EQ(sys::page_up(c.x, &got), c.ok) << std::hex << c.x;
        if (c.ok) EXPECT_EQ(got, c.want) << std::hex << c.x;
    }
}

TEST(MemPlan, PlacementBetweenTheBreakAndTheAreas) {
    const u64 brk = sys::BRK_BASE, small = sys::SMALL_TOP, big = WEND;
    // The small area ends one page above the rounded break.
    const u64 small_room = small - (brk + P);
    struct {
        u64 brk, small, big, bytes;
        bool big_ok;
        u64 want;
    } const cases[] = {
        {brk, small, big, P, true, small - P},
        {brk, small, big, small_room, true, brk + P},
        {brk, small, big, small_room + P, true, big - small_room - P},
        {brk + 1, small, big, small_room, true, big - small_room},  // rounding the break up takes a page
        {brk, small, big, MiB, true, big - MiB},
        {brk, small, big, MiB, false, 0},
        {brk, small, big, big - sys::BIG_FLOOR, true, sys::BIG_FLOOR},
        {brk, small, big, big - sys::BIG_FLOOR + P, true, 0},
        {brk, small, sys::BIG_FLOOR, small_room + P, true, 0},  // the large area is used up
        {brk, small, big, 0, true, 0},
        {~0ull, small, big, P, true, 0},  // a break that cannot be rounded places nothing
        {brk, P, big, 2 * P, true, big - 2 * P},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sys::pick_place(c.brk, c.small, c.big, c.bytes, c.big_ok), c.want)
            << std::hex << c.brk << " " << c.small << " " << c.big << " " << c.bytes;
}

TEST(MemPlan, FixedMapsAndUnmapsStayInsideTheirArea) {
    const u64 brk = sys::BRK_BASE;
    struct {
        u64 at, bytes;
        Area want;
    } const fixed[] = {
        {brk + P, P, Area::small},
        {brk, P, Area::none},  // the free page above the break stays free
        {sys::SMALL_TOP - P, P, Area::small},
        {sys::SMALL_TOP - P, 2 * P, Area::none},
        {sys::SEG_LOW, P, Area::none},
        {sys::BIG_FLOOR, P, Area::big},
        {WEND - P, P, Area::big},
        {WEND - P, 2 * P, Area::none},
        {~0ull - P + 1, P, Area::none},
        {sys::BIG_FLOOR, 0, Area::none},
    };
    for (const auto& c : fixed) EXPECT_EQ(sys::fixed_area(brk, c.at, c.bytes), c.want) << std::hex << c.at;
    const u64 small = sys::SMALL_TOP - 4 * P, big = WEND - MiB;
    struct {
        u64 addr;
        Area want;
    } const unmaps[] = {
        {small, Area::small}, {small - P, Area::none}, {sys::SMALL_TOP, Area::none}, {sys::SEG_LOW, Area::none},
        {big, Area::big},     {big - P, Area::none},   {WEND - P, Area::big},        {WEND, Area::none},
    };
    for (const auto& c : unmaps) EXPECT_EQ(sys::unmap_area(c.addr, small, big), c.want) << std::hex << c.addr;
}

class MemCalls : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        serial::state_reset();
        fake::m().kdata = k.kd();
        ASSERT_NE(arena.base(), 0u);
        fake::boot_memory(arena, kd());
        sched::tset(kd(), T, f::kind, sched::KIND_PROCESS);
        sched::tset(kd(), T, f::state, sched::RUNNING);
        u64 root = proc::space_build(kd(), T);
        ASSERT_NE(root, 0u);
        sched::tset(kd(), T, f::page_root, root);
    }
    Kd kd() const { return k.kd(); }
    bool mapped(u64 va) { return !proc::page_free(kd(), T, va); }
    u64 map(u64 addr, u64 len, u64 prot, u64 flags) { return sys::do_map(kd(), T, addr, len, prot, flags, ~0ull, 0); }

    fake::Arena arena{32 * MiB};
    fake::Kdata k;
};

TEST_F(MemCalls, TheBreakGrowsAndShrinksByWholePages) {
    const u64 b = sys::BRK_BASE;
    EXPECT_EQ(sys::do_brk(kd(), T, 0), b);
    EXPECT_EQ(sys::do_brk(kd(), T, b + P + 10), b + P + 10);
    EXPECT_TRUE(mapped(b) && mapped(b + P));
    EXPECT_FALSE(mapped(b + 2 * P));
    EXPECT_EQ(sys::do_brk(kd(), T, b + 10), b + 10);
    EXPECT_TRUE(mapped(b));
    EXPECT_FALSE(mapped(b + P)) << "the second page goes with the shrink";
    EXPECT_EQ(sys::do_brk(kd(), T, sys::SMALL_TOP + 1), b + 10) << "above the small-map bottom: unchanged";
    EXPECT_EQ(sys::do_brk(kd(), T, b - 1), b + 10);
    EXPECT_EQ(sys::do_brk(kd(), T, ~0ull), b + 10);
}

TEST_F(MemCalls, TheMappingsCounterCountsPagesMapped) {
    auto maps = [&] { return kstate::get(kd(), layout::REPORT_MAPS); };
    u64 n = maps();
    ASSERT_LT(map(0, 3 * P, 3, 0x22), errno_::neg(4095));
    EXPECT_EQ(maps(), n + 3);
    EXPECT_EQ(map(0, 0, 3, 0x22), errno_::neg(errno_::einval));
    EXPECT_EQ(maps(), n + 3) << "a refused map counts nothing";
    const u64 b = sys::BRK_BASE;
    sys::do_brk(kd(), T, b + 2 * P + 1);
    EXPECT_EQ(maps(), n + 6) << "the break's three pages";
    sys::do_brk(kd(), T, b + 1);
    sys::do_brk(kd(), T, b + 2 * P + 1);
    EXPECT_EQ(maps(), n + 8) << "pages mapped again count again";
}

TEST_F(MemCalls, MapsArePlacedNewestLowestAndNeverReused) {
    u64 a = map(0, 1, RW, ANON);
    EXPECT_EQ(a, sys::SMALL_TOP - P);
    u64 b = map(0, 1, RW, ANON);
    EXPECT_EQ(b, sys::SMALL_TOP - 2 * P);
    EXPECT_EQ(map(0, MiB, RW, ANON), WEND - MiB);
    EXPECT_EQ(sys::do_unmap(kd(), T, b, P), 0u);
    EXPECT_FALSE(mapped(b));
    EXPECT_TRUE(mapped(a));
    EXPECT_EQ(map(0, 1, RW, ANON), sys::SMALL_TOP - 3 * P) << "a freed address is not handed out again";
    // Hostile lengths answer errors; nothing panics and no boundary moves.
    const u64 hostile[] = {~0ull, ~0ull - P, WEND - W0 + 1, 1ull << 63};
    for (u64 len : hostile) EXPECT_EQ(map(0, len, RW, ANON), NOMEM) << std::hex << len;
    EXPECT_EQ(map(0, 0, RW, ANON), INVAL);
    EXPECT_EQ(sys::do_map(kd(), T, 0, P, RW, ANON, ~0ull, P), INVAL) << "an anonymous map has no offset";
    EXPECT_EQ(map(0, P, 8, ANON), INVAL) << "unknown prot bits";
    EXPECT_EQ(sys::map_bottom(kd(), T), sys::SMALL_TOP - 3 * P);
}

TEST_F(MemCalls, FixedMapsLandWhereAskedOrFail) {
    const u64 at = sys::BIG_FLOOR + 16 * P;
    EXPECT_EQ(map(at, 2 * P, RW, ANON | mb::fixed), at);
    EXPECT_TRUE(mapped(at) && mapped(at + P));
    EXPECT_EQ(sys::big_bottom(kd(), T), at) << "later maps stay clear of it";
    EXPECT_EQ(map(at, P, RW, ANON | mb::fixed), at) << "replaces what was there";
    EXPECT_NE(proc::translate(kd(), T, at), 0u);
    EXPECT_EQ(map(at + 1, P, RW, ANON | mb::fixed), INVAL);
    EXPECT_EQ(map(sys::SEG_LOW, P, RW, ANON | mb::fixed), INVAL) << "never over the program's segments";
    EXPECT_EQ(map(WEND - P, 2 * P, RW, ANON | mb::fixed), INVAL);
    EXPECT_EQ(map(~0ull & ~(P - 1), P, RW, ANON | mb::fixed), INVAL);
}

TEST_F(MemCalls, UnmapRefusesOutsideTheMapAreas) {
    u64 a = map(0, 2 * P, RW, ANON);
    EXPECT_EQ(sys::do_unmap(kd(), T, sys::SEG_LOW, P), INVAL);
    EXPECT_EQ(sys::do_unmap(kd(), T, a + 1, P), INVAL);
    EXPECT_EQ(sys::do_unmap(kd(), T, a, 0), INVAL);
    EXPECT_EQ(sys::do_unmap(kd(), T, a, ~0ull), INVAL) << "a length that cannot be rounded";
    // A long range stops at the top of its area: the segments above stay.
    ASSERT_NE(proc::map_page_zero(kd(), T, sys::SEG_LOW, true, false), 0u);
    EXPECT_EQ(sys::do_unmap(kd(), T, a, 1ull << 40), 0u);
    EXPECT_FALSE(mapped(a) || mapped(a + P));
    EXPECT_TRUE(mapped(sys::SEG_LOW));
}

TEST_F(MemCalls, ProtectionReallyChanges) {
    u64 a = map(0, 2 * P, RW, ANON);
    std::vector<u8> buf(16, 7);
    u64 kb = reinterpret_cast<u64>(buf.data());
    ASSERT_TRUE(sys::copy_out(kd(), T, a, kb, 16));
    EXPECT_EQ(sys::do_mprotect(kd(), T, a, 2 * P, mb::read), 0u);
    EXPECT_FALSE(sys::copy_out(kd(), T, a + P, kb, 16)) << "read-only: a store is refused";
    EXPECT_TRUE(sys::copy_in(kd(), T, kb, a, 16));
    EXPECT_EQ(sys::do_mprotect(kd(), T, a, P, 0), 0u);
    EXPECT_EQ(proc::translate(kd(), T, a), 0u) << "no rights: ring 3 cannot reach it";
    EXPECT_FALSE(sys::copy_in(kd(), T, kb, a, 16));
    EXPECT_TRUE(mapped(a)) << "but the page stays";
    EXPECT_EQ(sys::do_mprotect(kd(), T, a, 2 * P, RW), 0u);
    EXPECT_TRUE(sys::copy_out(kd(), T, a, kb, 16));
    EXPECT_EQ(sys::do_mprotect(kd(), T, a + 1, P, RW), INVAL);
    EXPECT_EQ(sys::do_mprotect(kd(), T, a, P, 0x10), INVAL);
    EXPECT_EQ(sys::do_mprotect(kd(), T, a, 3 * P, mb::read), NOMEM) << "a page of the range is not mapped";
    EXPECT_TRUE(sys::copy_out(kd(), T, a, kb, 16)) << "and nothing changed";
    EXPECT_EQ(sys::do_mprotect(kd(), T, a, ~0ull, mb::read), NOMEM);
    EXPECT_EQ(sys::do_mprotect(kd(), T, a, 0, mb::read), 0u);
    u64 ro = map(0, P, mb::read, ANON);
    EXPECT_FALSE(sys::copy_out(kd(), T, ro, kb, 1)) << "a read-only map is read-only from the start";
}

TEST_F(MemCalls, UnmappingGivesEveryFrameBack) {
    u64 before = mem::frames_free(kd());
    u64 a = map(0, 40 * P, RW, ANON);  // more than one batch of frames held back for the flush
    ASSERT_LT(a, WEND);
    EXPECT_EQ(sys::do_unmap(kd(), T, a, 40 * P), 0u);
    u64 b = sys::do_brk(kd(), T, sys::BRK_BASE + 3 * P);
    EXPECT_EQ(b, sys::BRK_BASE + 3 * P);
    EXPECT_EQ(sys::do_brk(kd(), T, sys::BRK_BASE), sys::BRK_BASE);
    EXPECT_LE(before - mem::frames_free(kd()), 1u) << "at most a page table stays";
}

// A map refused at the frame reserve asks the out-of-memory handler while
// the free frames still stand at the reserve: the part of the piece given
// back afterwards must not hide the pressure from it.
TEST_F(MemCalls, ARefusedMapEndsTheLargestProcessAtTheReserve) {
    sched::tset(kd(), T, f::pid, 5);
    for (u64 fld : {f::uid, f::euid}) sched::tset(kd(), T, fld, 1000);  // a user's line is the reserve
    kstate::set(kd(), layout::SCHED_WORDS, T + 1);  // the slots' high-water mark
    u64 table = map(0, P, RW, ANON);  // the page table the next map shares
    ASSERT_LT(table, WEND);
    u64 before = mem::frames_free(kd());
    kstate::set(kd(), layout::MEM_USER_RESERVE, before - 10);
    EXPECT_EQ(map(0, 64 * P, RW, ANON), NOMEM);
    EXPECT_EQ(sys::oom_kills(kd()), 1u);
    EXPECT_EQ(sys::oom_last_pid(kd()), 5u);
    EXPECT_EQ(mem::frames_free(kd()), before) << "the ten pages mapped went back";
    EXPECT_EQ(sched::tget(kd(), T, f::pages_mapped), 1u);
}

// A shared map past the end of a memfd sealed against growing would give
// the object pages it may not have: refused, and nothing is added.
TEST_F(MemCalls, AMapPastTheEndNeverGrowsASealedMemoryFile) {
    file::init(kd());
    handle::clear_task(kd(), T, 77);
    file::init_task(kd(), T);
    unixsock::init(kd());
    const u64 fd = sys::do_memfd(kd(), T, 0, 0);
    ASSERT_LT(fd, file::NO_FD);
    const u64 m = sys::shm_of(kd(), T, fd);
    ASSERT_EQ(sys::do_ftruncate(kd(), T, fd, 100), 0u);
    ASSERT_EQ(sys::do_fcntl(kd(), T, fd, 1033, unixsock::SEAL_GROW), 0u);
    constexpr u64 RW = 3, SHARED = 1;
    const u64 frames = mem::frames_free(kd());
    EXPECT_EQ(sys::do_map(kd(), T, 0, 3 * P, RW, SHARED, fd, 0), errno_::neg(errno_::eperm));
    EXPECT_EQ(unixsock::shm_pages(kd(), m), 1u) << "no page was added";
    EXPECT_EQ(unixsock::shm_size(kd(), m), 100u);
    EXPECT_EQ(mem::frames_free(kd()), frames);
    const u64 at = sys::do_map(kd(), T, 0, P, RW, SHARED, fd, 0);
    ASSERT_FALSE(errno_::is_error(at)) << "the object's own page maps";
    EXPECT_TRUE(mapped(at));
    EXPECT_EQ(unixsock::shm_pages(kd(), m), 1u);
    // Unsealed, a map may still give the object its pages.
    const u64 fd2 = sys::do_memfd(kd(), T, 0, 0);
    ASSERT_LT(fd2, file::NO_FD);
    EXPECT_FALSE(errno_::is_error(sys::do_map(kd(), T, 0, 2 * P, RW, SHARED, fd2, 0)));
    EXPECT_EQ(unixsock::shm_pages(kd(), sys::shm_of(kd(), T, fd2)), 2u);
}

// A memory file's maps are counted where they are made, copied and
// dropped: two maps, a fork's copy, unmaps of part of each, the child's end
// and the parent's. The object outlives its descriptor while any map
// stands and goes with the last, whichever path drops it.
TEST_F(MemCalls, AMemoryFileCountsItsMapsAndGoesWithTheLast) {
    file::init(kd());
    handle::clear_task(kd(), T, 77);
    file::init_task(kd(), T);
    unixsock::init(kd());
    constexpr u64 C = 2, SHARED = 1;
    const u64 fd = sys::do_memfd(kd(), T, 0, 0);
    ASSERT_LT(fd, file::NO_FD);
    const u64 m = sys::shm_of(kd(), T, fd);
    ASSERT_EQ(sys::do_ftruncate(kd(), T, fd, 4 * P), 0u);
    const u64 frames = mem::frames_free(kd());
    const u64 a = sys::do_map(kd(), T, 0, 4 * P, RW, SHARED, fd, 0);
    const u64 b = sys::do_map(kd(), T, 0, 2 * P, RW, SHARED, fd, 0);
    ASSERT_FALSE(errno_::is_error(a) || errno_::is_error(b));
    auto maps = [&] { return unixsock::shm_mapped(kd(), m); };
    EXPECT_EQ(maps(), 6u);
    // The fork's copy maps the same pages again.
    sched::tset(kd(), C, f::kind, sched::KIND_PROCESS);
    sched::tset(kd(), C, f::state, sched::RUNNING);
    u64 root = proc::space_build(kd(), C);
    ASSERT_NE(root, 0u);
    sched::tset(kd(), C, f::page_root, root);
    ASSERT_NE(proc::copy_space(kd(), T, C), 0u);
    proc::cursors_copy(kd(), T, C);
    EXPECT_EQ(maps(), 12u);
    EXPECT_EQ(proc::translate(kd(), C, a + 3 * P), proc::translate(kd(), T, a + 3 * P)) << "one page, two maps";
    struct Step {
        const char* what;
        u64 task, at, pages, maps;
    } const steps[] = {
        {"the middle of the first map", T, a + P, 2, 10},
        {"the second map's first page", T, b, 1, 9},
        {"the same pages again", T, a + P, 2, 9},
        {"the child's half of the first", C, a, 2, 7},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(sys::do_unmap(kd(), s.task, s.at, s.pages * P), 0u) << s.what;
        EXPECT_EQ(maps(), s.maps) << s.what;
    }
    EXPECT_EQ(sys::do_close(kd(), T, fd), 0u);
    EXPECT_EQ(unixsock::shm_used(kd(), m), 1u) << "the maps hold it without a descriptor";
    // The child's end takes its maps along; the parent's still hold it.
    proc::free_space(kd(), C);
    EXPECT_EQ(maps(), 3u);
    EXPECT_EQ(unixsock::shm_used(kd(), m), 1u);
    EXPECT_EQ(sys::do_unmap(kd(), T, b, 2 * P), 0u);
    EXPECT_EQ(maps(), 2u);
    EXPECT_EQ(unixsock::shm_used(kd(), m), 1u);
    // The parent's end drops the last two: the object goes with them.
    proc::free_space(kd(), T);
    EXPECT_EQ(maps(), 0u);
    EXPECT_EQ(unixsock::shm_used(kd(), m), 0u);
    EXPECT_EQ(unixsock::shms_live(kd()), 0u);
    EXPECT_GT(mem::frames_free(kd()), frames) << "its pages went back with the space";
}

}  // namespace
