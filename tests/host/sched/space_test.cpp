// Ring-3 address spaces on a fake physical arena: low host memory mapped at
// a fixed address, handed to the frame allocator through a memory map, with
// a kernel identity map of the first GiB (2 MiB pages) inside it, so that
// page-table entries hold real host addresses the walks can follow.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <vector>

#include "kernel/arch/cpu.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/sched/ctr.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/serial.hpp"
#include "tests/host/fake/arena.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

using fake::Arena;
using fake::r64;
using fake::w32;
using fake::w64;

using sched::tget;
using sched::tset;
namespace f = sched::f;

// Sizes in bytes; F is one 4 KiB page, the unit of the frame allocator's bitmap and of every
// page-table entry in these tests.
constexpr u64 MiB = 1024 * 1024;
constexpr u64 F = 4096;
// The window starts at the first byte of the second GiB. Its PD is the space's own, hung from PDPT
// entry 1, so pd_slot counts 2 MiB regions from here.
constexpr u64 W0 = proc::WINDOW_LOW;
constexpr u64 LAST_BYTE = proc::WINDOW_END - 1;  // 0x4C5FFFFF
constexpr u64 NXB = proc::PTE_NX;


// Frame addresses handed out by the allocator lie inside the arena, which is mapped at matching
// host addresses, so a frame number can be written through directly.
u8* bytes(u64 a) { return reinterpret_cast<u8*>(a); }

// Each test starts from a reset fake machine with a fresh arena and boot memory. Slots 1 to 7 are
// made ring-3 processes in CREATED state with no space. Slot 5 is never given a root by `make`
// except in StackGrowthLimits, so most tests use it as a task without tables.
class Space : public ::testing::Test {
protected:
    static constexpr u64 ARENA_SIZE = 16 * MiB;
    // Offsets of the boot page tables inside the arena; `a(KPML4)` and `a(KPD)` give their
    // addresses.
    static constexpr u64 KPML4 = fake::BootLayout::KPML4, KPD = fake::BootLayout::KPD;

    void SetUp() override {
        // Reset comes first so nothing left by an earlier test survives. kdata must be attached to
        // the fake machine before boot_memory hands the arena to the allocator.
        fake::reset();
        serial::state_reset();
        fake::m().kdata = k.kd();
        // A zero base means the arena could not be placed low. ASSERT in SetUp ends the test
        // before any walk follows a bogus address.
        ASSERT_NE(arena.base(), 0u) << "no low host address range for the fake physical arena";
        // The identity map of the first GiB with 2 MiB pages, as the boot stub makes it.
        fake::boot_memory(arena, kd());
        // Taken after boot and before any space exists. Tests end by comparing with it, which
        // proves every frame they took or a space took came back.
        baseline = free_frames();
        for (u64 s = 1; s < 8; ++s) process(s);
    }

    u64 a(u64 off) const { return arena.base() + off; }
    Kd kd() const { return k.kd(); }
    u64 free_frames() const { return mem::frames_free(kd()); }
    // The allocator keeps one bit per frame, indexed by address / F. A set bit means taken, which
    // is how tests show that a foreign frame outlived a space.
    bool used(u64 addr) const { return mem::bit_get(kstate::get(kd(), layout::MEM_BITMAP), addr / F); }

    void process(u64 slot) {
        tset(kd(), slot, f::kind, sched::KIND_PROCESS);
        tset(kd(), slot, f::state, sched::CREATED);
    }
    // A process with a fresh space, page_root stored as creation does.
    u64 make(u64 slot) {
        // space_build leaves page_root alone (FreshSpaceHasNine… checks this), so `make` stores it
        // the way task creation does.
        u64 root = proc::space_build(kd(), slot);
        EXPECT_NE(root, 0u);
        tset(kd(), slot, f::page_root, root);
        return root;
    }
    // Takes frames until only `left` are free; the list is given back by `release`.
    void exhaust(u64 left) {
        while (free_frames() > left) held.push_back(mem::frame_alloc(kd()));
    }
    // Gives back every frame `exhaust` took and empties the list, so the next `exhaust` and the
    // final baseline check start from a clean count.
    void release() {
        for (u64 fr : held) mem::frame_free(kd(), fr);
        held.clear();
    }
    // The level-1 entry for `va`. pt_for is asked with false, so looking never creates a table
    // (MappingRules checks that).
    u64 pte(u64 slot, u64 va) { return proc::read_entry(proc::pt_for(kd(), slot, va, false), proc::pt_slot(va)); }

    Arena arena{ARENA_SIZE};
    fake::Kdata k;
    u64 baseline = 0;
    // Frames held by `exhaust` to squeeze the allocator; `release` frees them.
    std::vector<u64> held;
};

}  // namespace

// ---- building ----

TEST_F(Space, FreshSpaceHasNineZeroedWritableDataPages) {
    // Dirty a frame so the builder has to clear what it takes.
    u64 dirty = mem::frame_alloc(kd());
    // Filled with 0xAB and freed, so a builder that reuses this frame without clearing it would
    // fail the zero check below.
    std::memset(bytes(dirty), 0xAB, F);
    mem::frame_free(kd(), dirty);

    u64 root = proc::space_build(kd(), 1);
    ASSERT_NE(root, 0u);
    EXPECT_EQ(tget(kd(), 1, f::page_root), 0u) << "the caller stores the root";
    tset(kd(), 1, f::page_root, root);
    // 13 = four table frames (PML4, PDPT, PD, PT0) + nine data pages. frame_count counts only the
    // nine data frames, while space_pages counts all 13.
    EXPECT_EQ(baseline - free_frames(), 13u);
    EXPECT_EQ(proc::frame_count(kd(), 1), 9u);
    EXPECT_EQ(proc::space_pages(kd(), 1), 13u);
    EXPECT_EQ(proc::space_users(kd(), 1), 1u);

    u64 pdpt = tget(kd(), 1, f::space_pdpt), pd = tget(kd(), 1, f::space_pd), pt0 = tget(kd(), 1, f::space_pt);
    // Flags 7 are present | writable | user. Every table-pointing entry of the space uses them, so
    // rights are decided at the leaf.
    EXPECT_EQ(proc::read_entry(root, 0), pdpt | 7);
    // The direct map: the kernel's own entry, supervisor-only; nothing else.
    u64 direct = r64(a(KPML4) + 8 * mem::DIRECT_SLOT);
    ASSERT_NE(direct & proc::PTE_P, 0u);
    EXPECT_EQ(proc::read_entry(root, mem::DIRECT_SLOT), direct);
    EXPECT_EQ(direct & proc::PTE_U, 0u);
    // Only slot 0 (the PDPT) and the direct slot are filled; any other present root entry would
    // give ring 3 or the kernel an extra range.
    for (u64 i = 1; i < 512; ++i)
        if (i != mem::DIRECT_SLOT) ASSERT_EQ(proc::read_entry(root, i), 0u) << i;
    // PDPT entry 0 is the kernel's own first-GiB directory, shared, with the user bit added.
    // Changes the kernel makes there are seen by every space (BuiltInProgram… relies on this).
    EXPECT_EQ(proc::read_entry(pdpt, 0), (a(KPD) | 3) | 4) << "the kernel's directory, shared, with U";
    EXPECT_EQ(proc::read_entry(pdpt, 1), pd | 7);
    EXPECT_EQ(proc::read_entry(pd, 0), pt0 | 7);
    EXPECT_EQ(proc::read_entry(pt0, 0) & proc::ADDR_MASK, tget(kd(), 1, f::space_page));
    // The nine initial pages fill PT0 slots 0 to 8. Each is user, writable, no-execute, zeroed,
    // and translate answers the kernel address of the frame plus the offset.
    for (u64 j = 0; j < 9; ++j) {
        u64 e = proc::read_entry(pt0, j);
        EXPECT_EQ(e & ~proc::ADDR_MASK, 7u | NXB) << j;
        std::vector<u8> zero(F, 0);
        EXPECT_EQ(std::memcmp(bytes(e & proc::ADDR_MASK), zero.data(), F), 0) << j;
        EXPECT_EQ(proc::translate(kd(), 1, W0 + j * F + 5), (e & proc::ADDR_MASK) + 5);
        EXPECT_FALSE(proc::page_exec(kd(), 1, W0 + j * F));
    }
    // Slot 9 is empty, so the tenth page is not reachable; UserRangeChecks and StackGrowthLimits
    // build on that boundary.
    EXPECT_EQ(proc::read_entry(pt0, 9), 0u);
    EXPECT_EQ(proc::translate(kd(), 1, W0 + 9 * F), 0u);
}

TEST_F(Space, EmptySpaceHasTheTreeOnly) {
    // A value planted to show the empty builder does not write space_page.
    tset(kd(), 2, f::space_page, 0x1234000);
    u64 root = proc::space_build_empty(kd(), 2);
    ASSERT_NE(root, 0u);
    tset(kd(), 2, f::page_root, root);
    // Four frames: PML4, PDPT, PD, PT0, with no data pages.
    EXPECT_EQ(baseline - free_frames(), 4u);
    EXPECT_EQ(tget(kd(), 2, f::space_page), 0x1234000u) << "left untouched";
    EXPECT_EQ(proc::frame_count(kd(), 2), 0u);
    EXPECT_EQ(proc::space_pages(kd(), 2), 4u);
    u64 fr = mem::frame_alloc(kd());
    // map_restored puts a given frame in as a writable, user, no-execute page. It answers 1 when
    // placed and 0 when the slot is already present, and counts the frame as the space's own.
    EXPECT_EQ(proc::map_restored(kd(), 2, W0 + 3 * F, fr), 1u);
    EXPECT_EQ(pte(2, W0 + 3 * F), fr | 7 | NXB);
    EXPECT_EQ(proc::map_restored(kd(), 2, W0 + 3 * F, fr), 0u) << "already present";
    EXPECT_EQ(proc::frame_count(kd(), 2), 1u);
    // 5 = the four tables + the restored frame, since it is owned and returned with the space.
    EXPECT_EQ(proc::free_space(kd(), 2), 5u);
    EXPECT_EQ(free_frames(), baseline);
}

TEST_F(Space, BuildThatRunsOutOfFramesGivesBackWhatItTook) {
    // No reserve: the frames run out for root too.
    kstate::set(kd(), layout::MEM_USER_RESERVE, 0);
    // For each shortfall, the failed build must return exactly what it took (free count back to
    // `left`) and leave no PD recorded. The empty builder fails only below its four frames.
    for (u64 left = 0; left < 13; ++left) {
        exhaust(left);
        EXPECT_EQ(proc::space_build(kd(), 1), 0u) << left;
        EXPECT_EQ(free_frames(), left) << left;
        EXPECT_EQ(tget(kd(), 1, f::space_pd), 0u) << left;
        if (left < 4) {
            EXPECT_EQ(proc::space_build_empty(kd(), 1), 0u) << left;
            EXPECT_EQ(free_frames(), left) << left;
        }
        release();
    }
    EXPECT_EQ(free_frames(), baseline);
    // Thirteen free is exactly enough: the build succeeds and leaves none.
    exhaust(13);
    EXPECT_NE(proc::space_build(kd(), 1), 0u);
    EXPECT_EQ(free_frames(), 0u);
    release();
}

// ---- index functions ----

TEST_F(Space, WindowIndices) {
    // pd_slot and pt_slot answer 99 and 512, one past the last valid index, for any address
    // outside the window. For example, LAST_BYTE 0x4C5FFFFF - W0 = 0xC5FFFFF, and >> 21 gives 98
    // and the page bits give 511.
    struct {
        u64 va, pd, pt;
    } const cases[] = {
        {0, 99, 512},
        {W0 - 1, 99, 512},
        {W0, 0, 0},
        {W0 + 0xFFF, 0, 0},
        {W0 + 0x1000, 0, 1},
        {W0 + 0x1FF000, 0, 511},
        {W0 + 0x200000, 1, 0},
        {LAST_BYTE, 98, 511},
        {proc::WINDOW_END, 99, 512},
        {~0ull, 99, 512},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(proc::pd_slot(c.va), c.pd) << std::hex << c.va;
        EXPECT_EQ(proc::pt_slot(c.va), c.pt) << std::hex << c.va;
    }
}

// ---- the user-range checks ----

TEST_F(Space, UserRangeChecks) {
    make(1);
    // Set-up for the cases: the last page of the window, writable 0x400FF000, read-only
    // 0x40100000, writable 0x40101000, a writable large page at 0x40400000, and a read-only one at
    // 0x40600000 backed by the same memory.
    ASSERT_NE(proc::map_page(kd(), 1, LAST_BYTE & ~(F - 1), true, false), 0u);
    ASSERT_NE(proc::map_page(kd(), 1, 0x400FF000, true, false), 0u);
    ASSERT_NE(proc::map_page(kd(), 1, 0x40100000, false, false), 0u);  // read-only
    ASSERT_NE(proc::map_page(kd(), 1, 0x40101000, true, false), 0u);
    u64 big = a(4 * MiB);
    ASSERT_EQ(proc::map_huge(kd(), 1, 0x40400000, big, true), 1u);
    ASSERT_EQ(proc::map_huge(kd(), 1, 0x40600000, big, false), 1u);
    // A page present but not user-accessible, as no builder here writes it.
    u64 pt = proc::pt_for(kd(), 1, 0x40800000, true);
    // Flags 3 are present | writable without user, so this page must fail both checks even though
    // it is mapped.
    proc::write_entry(pt, 0, mem::frame_alloc(kd()) | 3);

    // `ok` is what user_ok should answer (every byte readable from ring 3) and `writable` what
    // user_writable should answer (every page writable). An empty range passes both wherever it
    // points.
    struct {
        const char* name;
        u64 a, n;
        bool ok, writable;
    } const cases[] = {
        {"empty range anywhere", 0, 0, true, true},
        {"empty range at the top", ~0ull, 0, true, true},
        {"byte below the window", 0x3FFFFFFF, 1, false, false},
        {"range straddling the bottom", 0x3FFFFFFF, 2, false, false},
        {"first byte", W0, 1, true, true},
        {"the nine initial pages", W0, 9 * F, true, true},
        {"one byte into the unmapped tenth page", W0, 9 * F + 1, false, false},
        {"across an unmapped page", W0 + 8 * F, 2 * F, false, false},
        {"last byte of the window", LAST_BYTE, 1, true, true},
        {"last page", LAST_BYTE - 0xFFF, F, true, true},
        {"one past the window", LAST_BYTE, 2, false, false},
        {"at the window end", proc::WINDOW_END, 1, false, false},
        {"sum overflows", ~0ull, 2, false, false},
        {"huge length", W0, ~0ull, false, false},
        {"read-only page", 0x40100000, F, true, false},
        {"writable then read-only", 0x400FF000, 2 * F, true, false},
        {"read-only then writable", 0x40100FF0, 0x20, true, false},
        {"writable page after it", 0x40101000, F, true, true},
        {"writable large page", 0x40400000, 2 * MiB, true, true},
        {"large pages, writable then read-only", 0x40500000, 2 * MiB, true, false},
        {"read-only large page", 0x40600000, 2 * MiB, true, false},
        {"beyond the large pages", 0x40600000, 2 * MiB + 1, false, false},
        {"page without the user bit", 0x40800000, 1, false, false},
        {"no table there", 0x4A000000, 1, false, false},
    };
    for (const auto& c : cases) {
        // The sum-overflow and huge-length cases show a wrapping `a + n` is refused, not folded
        // back into the window.
        EXPECT_EQ(proc::user_ok(kd(), 1, c.a, c.n), c.ok) << c.name;
        EXPECT_EQ(proc::user_writable(kd(), 1, c.a, c.n), c.writable) << c.name;
    }
    // A task without tables passes only empty ranges.
    EXPECT_FALSE(proc::user_ok(kd(), 5, W0, 1));
    EXPECT_TRUE(proc::user_ok(kd(), 5, W0, 0));
    // The kernel's own tables give ring 3 nothing in the window.
    tset(kd(), 6, f::page_root, a(KPML4));
    EXPECT_FALSE(proc::user_ok(kd(), 6, W0, 1));
}

TEST_F(Space, TranslateWalksAllFourLevels) {
    make(1);
    u64 big = a(6 * MiB);
    // A 2 MiB page at 0x40200000 is resolved at the PD level; translate adds the low 21 bits, e.g.
    // big + 0x12345.
    ASSERT_EQ(proc::map_huge(kd(), 1, 0x40200000, big, true), 1u);
    u64 extra = proc::map_page(kd(), 1, 0x4B000000, true, false);
    ASSERT_NE(extra, 0u);
    struct {
        u64 va, want;
    } const cases[] = {
        {W0 + 0x123, tget(kd(), 1, f::space_page) + 0x123},
        {0x4B000FFF, extra + 0xFFF},
        {0x4B001000, 0},
        {0x40200000 + 0x12345, big + 0x12345},
        {a(0x7000), 0},  // the kernel's identity map is in every space, but not ring 3's
        {0x80000000, 0},
        {0x0000800000000000ull, 0},
        {mem::DIRECT_BASE + a(0x7000), 0},  // nor is the direct map
    };
    // Only what ring 3 can reach is translated. The kernel's identity map and the direct map
    // answer 0 even though both are present in every space, as do 0x80000000 (PDPT entry 2 is
    // empty) and the higher addresses.
    for (const auto& c : cases) EXPECT_EQ(proc::translate(kd(), 1, c.va), c.want) << std::hex << c.va;
    EXPECT_EQ(proc::translate(kd(), 5, W0), 0u) << "no page root";
}

TEST_F(Space, SharedDirectMapEntryNeverCarriesTheUserBit) {
    // Even where the kernel's entry had it, a space copies it without.
    w64(a(KPML4) + 8 * mem::DIRECT_SLOT, r64(a(KPML4) + 8 * mem::DIRECT_SLOT) | proc::PTE_U);
    u64 root = make(1);
    // The copy points at the kernel's PDPT with flags 3, without the user bit, whatever the
    // kernel's entry held.
    EXPECT_EQ(proc::read_entry(root, mem::DIRECT_SLOT), a(fake::BootLayout::KPDPT) | 3);
}

// Frames above the first GiB are named in the tables by physical address and
// reached through the direct map; the first GiB stays the identity.
TEST_F(Space, TranslationGoesThroughTheDirectMapAboveTheFirstGib) {
    make(1);
    // From here the fake treats physical addresses as reached through DIRECT_BASE. The two frames
    // above the arena are named by physical address and never dereferenced by the test.
    fake::m().direct = mem::DIRECT_BASE;
    // 0x13FFFF000 is the last 4 KiB frame below 5 GiB; 0x80000000 is 2 GiB.
    const u64 high = 0x80000000, top = 0x13FFFF000;  // 2 GiB, last frame below 5 GiB
    ASSERT_EQ(proc::map_frame(kd(), 1, 0x40300000, high, true), 1u);
    ASSERT_EQ(proc::map_frame(kd(), 1, 0x40301000, top, false), 1u);
    struct {
        u64 va, want;
    } const cases[] = {
        {0x40300000 + 0x10, mem::DIRECT_BASE + high + 0x10},
        {0x40301FFF, mem::DIRECT_BASE + top + 0xFFF},
        {W0 + 0x20, tget(kd(), 1, f::space_page) + 0x20},  // a first-GiB frame: identity
    };
    for (const auto& c : cases) EXPECT_EQ(proc::translate(kd(), 1, c.va), c.want) << std::hex << c.va;
    // The tables themselves are read the same way: all in the first GiB here.
    EXPECT_EQ(proc::read_entry(tget(kd(), 1, f::space_pt), 0) & proc::ADDR_MASK, tget(kd(), 1, f::space_page));
    // The direct base goes back to 0 before the entries are dropped. map_frame makes them foreign,
    // so page_drop clears them (answering 1) without freeing out-of-arena frames.
    fake::m().direct = 0;
    EXPECT_EQ(proc::page_drop(kd(), 1, 0x40300000), 1u);
    EXPECT_EQ(proc::page_drop(kd(), 1, 0x40301000), 1u);
}

// A frame reaches its process only after it was cleared: nothing left in it
// by an earlier owner is handed on.
TEST_F(Space, MappedPagesAreClearedBeforeTheyAreMapped) {
    make(1);
    std::vector<u64> all;
    while (u64 fr = mem::frame_alloc(kd())) all.push_back(fr);
    for (u64 fr : all) std::memset(bytes(fr), 0xCD, F);
    for (u64 fr : all) mem::frame_free(kd(), fr);
    std::vector<u8> zero(F, 0);
    struct {
        const char* how;
        u64 (*map)(Kd, u64, u64, bool, bool);
    } const ways[] = {{"map_page", proc::map_page}, {"map_page_zero", proc::map_page_zero}};
    u64 va = 0x40400000;
    for (const auto& w : ways) {
        SCOPED_TRACE(w.how);
        // Both calls return the kernel address of the new page, the same value translate gives for
        // `va`.
        u64 got = w.map(kd(), 1, va, true, false);
        ASSERT_NE(got, 0u);
        EXPECT_EQ(got, proc::translate(kd(), 1, va)) << "the result is the page's kernel address";
        EXPECT_EQ(std::memcmp(bytes(got), zero.data(), F), 0);
        va += F;
    }
}

// ---- mapping ----

TEST_F(Space, MappingRules) {
    make(1);
    u64 mapped0 = tget(kd(), 1, f::pages_mapped);
    // Last argument true asks for execute. The entry is 7 without NX and page_exec agrees. Only an
    // owned mapping raises pages_mapped.
    u64 fr = proc::map_page(kd(), 1, 0x40100000, true, true);
    ASSERT_NE(fr, 0u);
    EXPECT_EQ(pte(1, 0x40100000), fr | 7);
    EXPECT_TRUE(proc::page_exec(kd(), 1, 0x40100000));
    EXPECT_EQ(tget(kd(), 1, f::pages_mapped), mapped0 + 1);
    u64 before = free_frames();
    // Refused calls (already mapped, below the window, at WINDOW_END) take no frame, as the free
    // count after them shows.
    EXPECT_EQ(proc::map_page(kd(), 1, 0x40100000, true, false), 0u) << "already mapped";
    EXPECT_EQ(pte(1, 0x40100000), fr | 7);
    EXPECT_EQ(proc::map_page(kd(), 1, W0 - F, true, false), 0u);
    EXPECT_EQ(proc::map_page(kd(), 1, proc::WINDOW_END, true, false), 0u);
    EXPECT_EQ(free_frames(), before);

    u64 ro = proc::map_page(kd(), 1, 0x40102000, false, false);
    // Read-only is flags 5 (present | user) with NX.
    EXPECT_EQ(pte(1, 0x40102000), ro | 5 | NXB);

    u64 shared = mem::frame_alloc(kd());
    EXPECT_EQ(proc::map_frame(kd(), 1, 0x4C000000, shared, false), 1u);
    // 0x200 sets bit 9 as the foreign mark on frames the space does not own. Foreign entries are
    // not counted in pages_mapped and are never freed with the space.
    EXPECT_EQ(pte(1, 0x4C000000), shared | 0x205 | NXB);
    EXPECT_EQ(proc::map_frame(kd(), 1, 0x4C001000, shared, true), 1u);
    EXPECT_EQ(pte(1, 0x4C001000), shared | 0x207 | NXB);
    EXPECT_EQ(proc::map_frame(kd(), 1, 0x4C001000, shared, true), 0u);
    EXPECT_EQ(proc::map_frame(kd(), 1, 0x3FFFF000, shared, true), 0u);
    EXPECT_EQ(tget(kd(), 1, f::pages_mapped), mapped0 + 2) << "foreign frames are not counted";
    // Three frames: the read-only page, the shared frame itself, and one table for the region at
    // 0x4C000000. 0x40102000 reuses PT0.
    EXPECT_EQ(free_frames(), before - 3) << "the read-only page, the shared frame, one table";

    // Large pages.
    ASSERT_NE(proc::map_page(kd(), 1, 0x40A00000, true, false), 0u);
    u64 big = a(8 * MiB);
    // map_huge needs a 2 MiB-aligned address and region, a PD slot in the second GiB not holding a
    // table, and refuses region 0 (PT0). An existing large page may be replaced. 0x7FE00000 lies
    // past WINDOW_END, but its PD slot exists, so it is accepted.
    struct {
        const char* name;
        u64 va, region;
        u64 ok;
    } const huge[] = {
        {"PT0's 2 MiB", W0, big, 0},
        {"unaligned region", 0x40200000, big + F, 0},
        {"unaligned address", 0x40201000, big, 0},
        {"below the window", 0x3FE00000, big, 0},
        {"above 2 GiB", 0x80000000, big, 0},
        {"over a page table", 0x40A00000, big, 0},
        {"free slot", 0x40400000, big, 1},
        {"replacing a large page", 0x40400000, big + 2 * MiB, 1},
        {"above the window", 0x7FE00000, big, 1},
    };
    for (const auto& c : huge) EXPECT_EQ(proc::map_huge(kd(), 1, c.va, c.region, true), c.ok) << c.name;
    // PD slot 2 now holds the replacement; 0x80 is the large-page bit, so the value is (big + 2
    // MiB) | 0x87 | NX.
    EXPECT_EQ(proc::read_entry(tget(kd(), 1, f::space_pd), 2), (big + 2 * MiB) | 0x87 | NXB);
    // No 4 KiB page can go under a large page. page_free still answers true there, since it looks
    // at the 4 KiB level only.
    EXPECT_EQ(proc::map_page(kd(), 1, 0x40400000 + 5 * F, true, false), 0u) << "covered by a large page";
    EXPECT_TRUE(proc::page_free(kd(), 1, 0x40400000 + 5 * F));
    // Mapped above the window, but user_ok still refuses it because the window bounds the check.
    EXPECT_FALSE(proc::user_ok(kd(), 1, 0x7FE00000, 1)) << "outside the window";

    // page_free answers.
    EXPECT_FALSE(proc::page_free(kd(), 1, W0 - 1));
    EXPECT_FALSE(proc::page_free(kd(), 1, W0));
    EXPECT_TRUE(proc::page_free(kd(), 1, W0 + 9 * F));
    EXPECT_TRUE(proc::page_free(kd(), 1, 0x4A000000)) << "no table yet";
    // page_free on a region without a table answers true and does not create one.
    EXPECT_EQ(proc::pt_for(kd(), 1, 0x4A000000, false), 0u) << "asking makes no table";
}

TEST_F(Space, WithoutNoExecuteNoEntryCarriesBit63) {
    // With no-execute off, no entry carries NX. A page mapped without execute still reads as
    // executable, and foreign pages are 0x205 without bit 63.
    kstate::set(kd(), layout::NX_ENABLED, 0);
    make(1);
    EXPECT_EQ(pte(1, W0), tget(kd(), 1, f::space_page) | 7);
    u64 fr = proc::map_page(kd(), 1, 0x40100000, true, false);
    EXPECT_EQ(pte(1, 0x40100000), fr | 7);
    EXPECT_TRUE(proc::page_exec(kd(), 1, 0x40100000));
    EXPECT_EQ(proc::map_frame(kd(), 1, 0x40101000, fr, false), 1u);
    EXPECT_EQ(pte(1, 0x40101000), fr | 0x205);
}

// Whose task maps decides where frames stop: a user's (also a container's
// root, also with euid 0 for a real user) at the reserve, the host root's
// at the kernel's floor below it.
struct Asker {
    const char* name;
    u64 uid, euid, ctr;
    bool root;
};
constexpr Asker ASKERS[] = {{"user", 1000, 1000, 0, false},
                            {"set-uid-root program of a user", 1000, 0, 0, false},
                            {"container's root", 0, 0, 1, false},
                            {"host root", 0, 0, 0, true}};

TEST_F(Space, MapPageStopsAtTheReserveForUsersAndAtTheFloorForRoot) {
    for (const Asker& w : ASKERS) {
        SCOPED_TRACE(w.name);
        tset(kd(), 1, f::uid, w.uid);
        tset(kd(), 1, f::euid, w.euid);
        ctr::set_ctr(kd(), 1, w.ctr);
        make(1);
        // floor_for gives how many frames must stay free for that kind of asker. ASSERT_GT keeps
        // `exhaust(stop + 1)` from draining the arena.
        u64 stop = mem::floor_for(kd(), w.root ? mem::For::root : mem::For::user);
        ASSERT_GT(stop, 0u);
        // Exactly one frame is left above the line. W0 + 9F falls in PT0, so mapping it needs no
        // table and takes that frame, leaving free == stop.
        exhaust(stop + 1);
        u64 mapped = tget(kd(), 1, f::pages_mapped);
        EXPECT_NE(proc::map_page(kd(), 1, W0 + 9 * F, true, false), 0u);
        EXPECT_EQ(free_frames(), stop);
        EXPECT_EQ(proc::map_page(kd(), 1, W0 + 10 * F, true, false), 0u);
        EXPECT_EQ(free_frames(), stop);
        EXPECT_EQ(tget(kd(), 1, f::pages_mapped), mapped + 1);
        EXPECT_TRUE(proc::page_free(kd(), 1, W0 + 10 * F));
        // A page in a region with no table yet: the table is refused too.
        EXPECT_EQ(proc::map_page(kd(), 1, 0x40400000, true, false), 0u);
        EXPECT_EQ(proc::pt_for(kd(), 1, 0x40400000, false), 0u);
        EXPECT_EQ(free_frames(), stop);
        // The order matters: held frames first, then the space, and the container reset last, so
        // the next asker starts at baseline with a clean slot.
        release();
        proc::free_space(kd(), 1);
        ctr::set_ctr(kd(), 1, 0);
        EXPECT_EQ(free_frames(), baseline);
    }
}

// ---- stack growth ----

TEST_F(Space, StackGrowthLimits) {
    // TOP is W0 + 0x80000. A fault grows the stack only between the window's second page and TOP
    // (exclusive), on a free page, and no lower than 64 KiB below the stack pointer. For example,
    // 0x40070000 - 0x40060000 = 0x10000 grows, and one byte lower does not.
    constexpr u64 TOP = 0x40080000;
    struct {
        const char* name;
        u64 fault, rsp;
        bool grows;
        u64 kind = sched::KIND_PROCESS;
        u64 user_sp = TOP;
        // When set, W0 + F is dropped first, so the case can show page 1 as the lowest page growth
        // may fill. Page 0 never grows, even when the fault is inside it.
        bool drop_page1 = false;
    } const cases[] = {
        {"64 KiB below the stack pointer", 0x40060000, 0x40070000, true},
        {"one byte further", 0x4005FFFF, 0x40070000, false},
        {"above the stack pointer", 0x40070000, 0x40060000, true},
        {"just below the stack top", TOP - 1, TOP, true},
        {"at the stack top", TOP, TOP, false},
        {"inside the page at the window bottom", W0 + 0x800, W0 + 0x800, false},
        {"lowest growable page", W0 + F, W0 + F, true, sched::KIND_PROCESS, TOP, true},
        {"just below it", W0 + F - 1, W0 + F, false, sched::KIND_PROCESS, TOP, true},
        {"page already mapped", W0 + 2 * F, W0 + 2 * F, false},
        {"no stack top", 0x40060000, 0x40060000, false, sched::KIND_PROCESS, 0},
        {"not a ring-3 process", 0x40060000, 0x40060000, false, sched::KIND_WORKER},
        {"below the window", 0x3FFFF000, 0x3FFFF000, false},
        {"stack top beyond the window", proc::WINDOW_END, proc::WINDOW_END, false, sched::KIND_PROCESS, ~0ull},
        {"extreme values", ~0ull - 1, ~0ull, false, sched::KIND_PROCESS, ~0ull},
        {"stack pointer far above", 0x40060000, ~0ull, false},
    };
    u64 slot = 1;
    for (const auto& c : cases) {
        // Cycles through slots 2, 3, …, 7, 1, 2, …; each case builds a fresh space in its slot.
        slot = slot % 7 + 1;
        u64 root = make(slot);
        // The fake CPU is pointed at the space under test, as when that task runs.
        fake::m().cr3 = root;
        tset(kd(), slot, f::kind, c.kind);
        tset(kd(), slot, f::user_sp, c.user_sp);
        if (c.drop_page1) ASSERT_EQ(proc::page_drop(kd(), slot, W0 + F), 1u);
        // A dirty frame next in line: a grown page must come back cleared.
        u64 dirty = mem::frame_alloc(kd());
        std::memset(bytes(dirty), 0x5A, F);
        mem::frame_free(kd(), dirty);
        u64 count = proc::stack_grow_count(kd());
        u64 mapped = tget(kd(), slot, f::pages_mapped);
        // Taken before the call: every case that grows must have hit a free page.
        bool was_free = proc::page_free(kd(), slot, c.fault);
        EXPECT_EQ(proc::grow_stack(kd(), slot, c.fault, c.rsp), c.grows) << c.name;
        EXPECT_EQ(proc::stack_grow_count(kd()), count + (c.grows ? 1 : 0)) << c.name;
        EXPECT_EQ(tget(kd(), slot, f::pages_mapped), mapped + (c.grows ? 1 : 0)) << c.name;
        if (c.grows) {
            EXPECT_TRUE(was_free) << c.name;
            u64 e = pte(slot, c.fault);
            EXPECT_EQ(e & ~proc::ADDR_MASK, 7u | NXB) << c.name;
            std::vector<u8> zero(F, 0);
            EXPECT_EQ(std::memcmp(bytes(e & proc::ADDR_MASK), zero.data(), F), 0) << c.name;
            EXPECT_TRUE(proc::user_writable(kd(), slot, c.fault, 1)) << c.name;
        }
        // The kind is set back after WORKER cases, so the slot is a process again for free_space
        // and for later cases reusing it.
        tset(kd(), slot, f::kind, sched::KIND_PROCESS);
        proc::free_space(kd(), slot);
        EXPECT_EQ(free_frames(), baseline) << c.name;
    }
}

// A system call's copy into stack pages not touched yet makes them as the
// touch would: only for the task in the call, under the fault's rules
// against the call's stack pointer, and for the whole range or not at all.
TEST_F(Space, CallCopiesGrowTheStackAsATouchWould) {
    // The call's stack pointer, kept by set_call_rsp, is what the fault rules are checked against.
    // 0 means the task is not in a call. Growth happens only when CPU 0's current task is the one
    // whose range is checked.
    constexpr u64 TOP = 0x40080000, RSP = 0x40060000;
    struct {
        const char* name;
        u64 at, n, rsp;
        bool current, ok;
        bool write = true;
    } const cases[] = {
        {"a buffer above the stack pointer", 0x40068000, 0x1000, RSP, true, true},
        {"a read range across three pages", 0x40068800, 0x2000, RSP, true, true, false},
        {"outside a call", 0x40068000, 0x1000, 0, true, false},
        {"another task's copy", 0x40068000, 0x1000, RSP, false, false},
        {"64 KiB below the stack pointer", RSP - 0x10000, 0x10, RSP, true, true},
        {"one byte further", RSP - 0x10001, 0x10, RSP, true, false},
        {"reaching the stack top", TOP - 0x800, 0x800, RSP, true, true},
        {"past the stack top", TOP - 0x800, 0x801, RSP, true, false},
        {"a wrapping length", 0x40068000, ~0ull, RSP, true, false},
    };
    for (const auto& c : cases) {
        u64 root = make(1);
        fake::m().cr3 = root;
        tset(kd(), 1, f::user_sp, TOP);
        // Current task 1 is the checked task; 2 stands for another task running on the CPU.
        cpu::set(kd(), 0, cpu::CURRENT, c.current ? 1 : 2);
        proc::set_call_rsp(kd(), 1, c.rsp);
        u64 count = proc::stack_grow_count(kd());
        bool ok = c.write ? proc::user_writable(kd(), 1, c.at, c.n) : proc::user_ok(kd(), 1, c.at, c.n);
        EXPECT_EQ(ok, c.ok) << c.name;
        // The number of pages the range touches. For example, 0x40068800 + 0x2000 - 1 = 0x4006A7FF
        // spans pages 0x68 to 0x6A, which is 3.
        u64 pages = c.ok ? (c.at + c.n - 1) / F - c.at / F + 1 : 0;
        EXPECT_EQ(proc::stack_grow_count(kd()) - count, pages) << c.name;
        // Refused ranges leave no page behind.
        if (!c.ok) EXPECT_TRUE(proc::page_free(kd(), 1, c.at)) << c.name;
        proc::set_call_rsp(kd(), 1, 0);
        proc::free_space(kd(), 1);
        EXPECT_EQ(free_frames(), baseline) << c.name;
    }
}

TEST_F(Space, StackGrowthFailsWhenFramesRunOut) {
    make(1);
    tset(kd(), 1, f::user_sp, 0x40080000);
    // Only the root floor's frames remain, below even the user reserve. Growth is refused and not
    // counted; after release the same fault grows.
    exhaust(mem::floor_for(kd(), mem::For::root));
    EXPECT_FALSE(proc::grow_stack(kd(), 1, 0x40070000, 0x40070000));
    EXPECT_EQ(proc::stack_grow_count(kd()), 0u);
    release();
    EXPECT_TRUE(proc::grow_stack(kd(), 1, 0x40070000, 0x40070000));
}

// ---- fork copy ----

TEST_F(Space, ForkCopyCopiesOwnedPagesAndSharesForeignOnes) {
    make(1);
    // Each of the nine pages gets its own fill byte, so a copy landing in the wrong child page
    // would fail the compare below.
    for (u64 j = 0; j < 9; ++j) std::memset(bytes(proc::translate(kd(), 1, W0 + j * F)), int(0x10 + j), F);
    // Read-only and executable, in the last slot of its region.
    u64 extra = proc::map_page(kd(), 1, 0x4B7FF000, false, true);
    std::memset(bytes(extra), 0x77, F);
    u64 shared = mem::frame_alloc(kd());
    std::memset(bytes(shared), 0x99, F);
    ASSERT_EQ(proc::map_frame(kd(), 1, 0x4C000000, shared, true), 1u);
    ASSERT_EQ(proc::map_huge(kd(), 1, 0x40400000, a(8 * MiB), true), 1u);

    make(2);
    u64 after_build = free_frames();
    // 11 = the nine initial pages + the extra page + the foreign one; the large page is not
    // counted.
    EXPECT_EQ(proc::copy_space(kd(), 1, 2), 11u) << "nine, the extra page and the shared one";
    // Two new page tables and one new frame; the nine initial frames are reused.
    EXPECT_EQ(after_build - free_frames(), 3u);

    struct {
        u64 va;
        bool foreign;
    } const pages[] = {{W0, false}, {W0 + 8 * F, false}, {0x4B7FF000, false}, {0x4C000000, true}};
    for (const auto& p : pages) {
        u64 pf = proc::translate(kd(), 1, p.va), cf = proc::translate(kd(), 2, p.va);
        ASSERT_NE(cf, 0u) << std::hex << p.va;
        EXPECT_EQ(std::memcmp(bytes(pf), bytes(cf), F), 0) << std::hex << p.va;
        // Owned pages get a copy in a frame of their own, and the foreign one is shared by frame.
        // Flags, including NX and the foreign mark, come across unchanged.
        EXPECT_EQ(pf == cf, p.foreign) << std::hex << p.va;
        EXPECT_EQ(pte(1, p.va) & ~proc::ADDR_MASK, pte(2, p.va) & ~proc::ADDR_MASK) << std::hex << p.va;
    }
    EXPECT_TRUE(proc::page_exec(kd(), 2, 0x4B7FF000));
    EXPECT_FALSE(proc::user_writable(kd(), 2, 0x4B7FF000, 1));
    EXPECT_EQ(proc::translate(kd(), 2, 0x40400000), 0u) << "large pages are not inherited";
    // The copies do not count in the child's pages_mapped.
    EXPECT_EQ(tget(kd(), 2, f::pages_mapped), 0u);

    // The child's end gives back its own frames, never the shared one.
    proc::free_space(kd(), 2);
    EXPECT_TRUE(used(shared));
    EXPECT_EQ(std::memcmp(bytes(proc::translate(kd(), 1, 0x4C000000)), std::vector<u8>(F, 0x99).data(), F), 0);
    proc::free_space(kd(), 1);
    EXPECT_TRUE(used(shared));
    // Neither space freed the shared frame; the test returns it to reach baseline.
    mem::frame_free(kd(), shared);
    EXPECT_EQ(free_frames(), baseline);
}

// A page past a file's end has no frame and stays out of ring 3's reach
// whatever rights are asked; a read-only shared page never turns writable.
// Both marks survive fork, and neither page is the space's to free.
TEST_F(Space, FileMapMarksHoldAgainstProtectAndFork) {
    make(1);
    constexpr u64 END = 0x4B000000, RO = 0x4B001000;
    u64 shared = mem::frame_alloc(kd());
    // map_past_end marks a page without a frame. READ_SHARED marks a shared frame that must stay
    // read-only.
    ASSERT_EQ(proc::map_past_end(kd(), 1, END), 1u);
    ASSERT_EQ(proc::map_frame(kd(), 1, RO, shared, false, proc::READ_SHARED), 1u);
    EXPECT_EQ(proc::map_past_end(kd(), 1, END), 0u) << "the place is taken";
    EXPECT_EQ(proc::range_mapped(kd(), 1, END, 2), 2u);
    // range_protect answers 2 for two pages touched, yet neither mark gives way: END stays
    // unreachable and RO stays unwritable.
    EXPECT_EQ(proc::range_protect(kd(), 1, END, 2, proc::R_READ | proc::R_WRITE), 2u);
    EXPECT_FALSE(proc::user_ok(kd(), 1, END, 1));
    EXPECT_EQ(proc::translate(kd(), 1, END), 0u);
    EXPECT_TRUE(proc::user_ok(kd(), 1, RO, 1));
    EXPECT_FALSE(proc::user_writable(kd(), 1, RO, 1));
    // range_marked counts the pages in the range carrying the given mark, one of each here.
    EXPECT_EQ(proc::range_marked(kd(), 1, END, 2, proc::READ_SHARED), 1u);
    EXPECT_EQ(proc::range_marked(kd(), 1, END, 2, proc::PAST_END), 1u);
    EXPECT_TRUE(proc::past_end(kd(), 1, END + 123));
    EXPECT_FALSE(proc::past_end(kd(), 1, RO));
    // past_end answers only for a page with the mark; an unmapped page gives false.
    EXPECT_FALSE(proc::past_end(kd(), 1, END - F)) << "an unmapped page is no page past an end";

    make(2);
    ASSERT_NE(proc::copy_space(kd(), 1, 2), 0u);
    EXPECT_TRUE(proc::past_end(kd(), 2, END));
    EXPECT_FALSE(proc::user_writable(kd(), 2, RO, 1));
    // The child maps the same READ_SHARED frame, not a copy.
    EXPECT_EQ(proc::translate(kd(), 2, RO), proc::translate(kd(), 1, RO));

    // range_drop answers 2 and clears the mark along with the entries.
    EXPECT_EQ(proc::range_drop(kd(), 1, END, 2), 2u);
    EXPECT_FALSE(proc::past_end(kd(), 1, END));
    proc::free_space(kd(), 2);
    proc::free_space(kd(), 1);
    EXPECT_TRUE(used(shared));
    mem::frame_free(kd(), shared);
    EXPECT_EQ(free_frames(), baseline);
}

TEST_F(Space, ForkCopyOfTheBareSpaceReturnsNine) {
    make(1);
    make(2);
    // 9 for a bare space, 10 once one page is added; the added page is copied into a frame of the
    // child's own.
    EXPECT_EQ(proc::copy_space(kd(), 1, 2), 9u);
    proc::map_page(kd(), 1, 0x40100000, true, false);
    make(3);
    EXPECT_EQ(proc::copy_space(kd(), 1, 3), 10u);
    EXPECT_NE(proc::translate(kd(), 1, 0x40100000), proc::translate(kd(), 3, 0x40100000));
    // Slot 5 has no page_root.
    EXPECT_EQ(proc::copy_space(kd(), 5, 3), 0u) << "a task without a space has nothing to copy";
}

// A fork's copies and the child's tables are the forking user's work: they
// stop where that user's pages stop, never below.
TEST_F(Space, ForkCopiesStopAtTheForkingUsersLine) {
    // Frames of a fresh space: four tables + nine data pages.
    constexpr u64 BUILT = 13;  // a fresh space's frames
    for (const Asker& w : ASKERS) {
        SCOPED_TRACE(w.name);
        for (u64 s : {1, 2}) {
            tset(kd(), s, f::uid, w.uid);
            tset(kd(), s, f::euid, w.euid);
            ctr::set_ctr(kd(), s, w.ctr);
        }
        make(1);
        // Four pages in four regions: the child needs four tables and four copies.
        for (u64 i = 0; i < 4; ++i) ASSERT_NE(proc::map_page(kd(), 1, 0x40200000 + i * 0x200000, true, false), 0u);
        make(2);
        u64 stop = mem::floor_for(kd(), w.root ? mem::For::root : mem::For::user);
        // With 7 frames above the line, one short of 8, the copy fails after taking all 7, so free
        // == stop.
        exhaust(stop + 7);
        EXPECT_EQ(proc::copy_space(kd(), 1, 2), 0u);
        EXPECT_EQ(free_frames(), stop) << "taken down to the line, no further";
        proc::free_space(kd(), 2);
        // Freeing the failed child gives back the 7 from the copy and the 13 from its build.
        EXPECT_EQ(free_frames(), stop + 7 + BUILT) << "the half-built child gives back all it took";
        release();
        make(2);
        // With 8 above the line the copy just fits, answering 13 = 9 + 4 and leaving exactly
        // `stop` free.
        exhaust(stop + 8);
        EXPECT_EQ(proc::copy_space(kd(), 1, 2), 13u);
        EXPECT_EQ(free_frames(), stop);
        release();
        proc::free_space(kd(), 2);
        proc::free_space(kd(), 1);
        for (u64 s : {1, 2}) ctr::set_ctr(kd(), s, 0);
        EXPECT_EQ(free_frames(), baseline);
    }
}

TEST_F(Space, ForkCopyThatRunsOutFailsAndIsFreedWithTheTarget) {
    make(1);
    for (u64 i = 0; i < 4; ++i) proc::map_page(kd(), 1, 0x40200000 + i * 0x200000, true, false);
    make(2);
    // Three frames left cannot cover the eight the copy needs. The child keeps what it took until
    // free_space returns it all.
    exhaust(3);
    EXPECT_EQ(proc::copy_space(kd(), 1, 2), 0u);
    release();
    proc::free_space(kd(), 2);
    proc::free_space(kd(), 1);
    EXPECT_EQ(free_frames(), baseline);
}

// ---- unmapping and freeing ----

TEST_F(Space, UnmapAndFreeReturnEveryOwnedFrameAndNoForeignOne) {
    u64 root = make(1);
    fake::m().cr3 = root;
    u64 p1 = proc::map_page(kd(), 1, 0x40100000, true, false);
    proc::map_page(kd(), 1, 0x40300000, true, false);
    // An unaligned address maps the page that contains it, here the last page of region 98.
    proc::map_page(kd(), 1, LAST_BYTE, true, false);
    u64 shared = mem::frame_alloc(kd());
    proc::map_frame(kd(), 1, 0x40101000, shared, true);
    proc::map_frame(kd(), 1, 0x4A000000, shared, true);
    u64 big = a(8 * MiB);
    // Marking the frame as reserved keeps the allocator from handing it out, so freeing the space
    // cannot be what returns it.
    ASSERT_EQ(mem::reserve_frame(kd(), big), 1u);  // memory of a device, say
    ASSERT_EQ(proc::map_huge(kd(), 1, 0x40600000, big, true), 1u);
    EXPECT_EQ(tget(kd(), 1, f::pages_mapped), 3u);
    // PML4, PDPT, PD; PT0 with 11 entries; three tables with one each.
    EXPECT_EQ(proc::space_pages(kd(), 1), 3u + 12 + 2 + 2 + 2);
    // 12 owned frames: the nine initial, p1, 0x40300000 and the last page; the two foreign entries
    // are not counted.
    EXPECT_EQ(proc::frame_count(kd(), 1), 12u);

    struct {
        u64 va;
        u64 result;
        bool frees;
    } const drops[] = {
        {0x40100000, 1, true},
        {0x40100000, 0, false},   // already gone
        {0x40101000, 1, false},   // foreign: entry cleared, frame kept
        {0x40102000, 0, false},   // never mapped
        {0x48000000, 0, false},   // no table
        {0x3FFFF000, 0, false},   // outside
        {0x40600000, 0, false},   // large page
    };
    for (const auto& d : drops) {
        u64 before = free_frames();
        EXPECT_EQ(proc::page_drop(kd(), 1, d.va), d.result) << std::hex << d.va;
        EXPECT_EQ(free_frames(), before + (d.frees ? 1 : 0)) << std::hex << d.va;
    }
    EXPECT_FALSE(used(p1));
    EXPECT_TRUE(used(shared));
    EXPECT_EQ(tget(kd(), 1, f::pages_mapped), 1u) << "foreign drops leave the count alone";
    EXPECT_TRUE(proc::page_free(kd(), 1, 0x40100000));

    u64 pages = proc::space_pages(kd(), 1);
    u64 before = free_frames();
    u64 freed = proc::free_space(kd(), 1);
    // After the drops, the only foreign entry is at 0x4A000000. Every other counted page is freed,
    // so freed = space_pages - 1.
    EXPECT_EQ(freed, pages - 1) << "everything but the foreign entry";
    EXPECT_EQ(free_frames(), before + freed);
    EXPECT_TRUE(used(shared));
    EXPECT_TRUE(used(big)) << "large-page memory is not the space's";
    // All five record fields are cleared, so a second free_space finds nothing and answers 0.
    for (u64 fld : {f::page_root, f::space_pdpt, f::space_pd, f::space_pt, f::space_page})
        EXPECT_EQ(tget(kd(), 1, fld), 0u);
    EXPECT_EQ(proc::free_space(kd(), 1), 0u) << "nothing left";
    mem::frame_free(kd(), shared);
    mem::frame_free(kd(), big);
    EXPECT_EQ(free_frames(), baseline);
}

TEST_F(Space, FreeSpaceOfTasksWithoutOwnSpace) {
    // A task running on the kernel's PML4 has no space of its own. free_space leaves its root in
    // place, and it cannot share a space with another task.
    tset(kd(), 1, f::page_root, a(KPML4));
    EXPECT_EQ(proc::free_space(kd(), 1), 0u) << "kernel task";
    EXPECT_EQ(tget(kd(), 1, f::page_root), a(KPML4));
    EXPECT_EQ(proc::free_space(kd(), 2), 0u) << "no root";
    EXPECT_EQ(proc::space_pages(kd(), 1), 0u);
    EXPECT_EQ(proc::space_users(kd(), 1), 0u);
    EXPECT_EQ(proc::share_space(kd(), 1, 3), 0u);
    EXPECT_EQ(free_frames(), baseline);
}

// ---- threads sharing a space ----

TEST_F(Space, SharedSpaceLivesUntilItsLastTaskEnds) {
    struct {
        const char* name;
        std::vector<u64> threads;
        // Only the last task to end frees the space. The others answer 0 and are detached
        // (page_root 0) while the rest still see the same pages.
        std::vector<u64> end_order;  // slot 1 is the creator
    } const cases[] = {
        {"creator ends first", {2}, {1, 2}},
        {"thread ends first", {2}, {2, 1}},
        {"two threads, creator in the middle", {2, 3}, {2, 1, 3}},
        {"two threads, creator last", {2, 3}, {3, 2, 1}},
    };
    for (const auto& c : cases) {
        make(1);
        u64 extra = proc::map_page(kd(), 1, 0x40300000, true, false);
        // The space's own frames: 13 from the build + the extra page = 14.
        u64 own = baseline - free_frames();
        for (u64 t : c.threads) {
            EXPECT_EQ(proc::share_space(kd(), 1, t), 1u) << c.name;
            // share_space marks the thread; make does not clear the mark, so the loop clears it at
            // the end for the next case.
            EXPECT_EQ(tget(kd(), t, f::shares_space), 1u) << c.name;
            EXPECT_EQ(proc::translate(kd(), t, 0x40300000), extra) << c.name;
        }
        EXPECT_EQ(proc::space_users(kd(), 1), 1 + c.threads.size()) << c.name;
        for (size_t i = 0; i < c.end_order.size(); ++i) {
            u64 s = c.end_order[i];
            bool last = i + 1 == c.end_order.size();
            EXPECT_EQ(proc::free_space(kd(), s), last ? own : 0u) << c.name << " slot " << s;
            EXPECT_EQ(tget(kd(), s, f::page_root), 0u) << c.name;
            if (!last) {
                u64 other = c.end_order[i + 1];
                EXPECT_EQ(free_frames(), baseline - own) << c.name;
                EXPECT_TRUE(used(extra)) << c.name;
                EXPECT_EQ(proc::translate(kd(), other, 0x40300000), extra) << c.name;
            }
        }
        EXPECT_EQ(free_frames(), baseline) << c.name;
        for (u64 t : c.threads) tset(kd(), t, f::shares_space, 0);
    }
}

// Container charges follow the pages themselves: pages threads mapped are
// given back whoever ends last, pages mapped before entering stay uncharged,
// and a fork's copies are the child's container's to pay for. A page table
// made for a member is charged like a page and given back with the space.
TEST_F(Space, ContainerChargesFollowTheMappedPages) {
    struct {
        const char* name;
        std::vector<u64> end_order;  // slot 1 is the creator, 2 and 3 its threads
    } const cases[] = {
        {"threads end first", {2, 3, 1}},
        {"creator ends first", {1, 2, 3}},
        {"creator in the middle", {3, 1, 2}},
    };
    // Charges go to container c. Mapping 0x40300000 while outside charges nothing, so freeing it
    // later takes nothing from c.
    u64 c = ctr::alloc(kd());
    for (const auto& k : cases) {
        for (u64 s : {1, 2, 3}) ctr::set_ctr(kd(), s, 0);
        make(1);
        // Mapped while outside: never charged, so never taken back from c.
        proc::map_page(kd(), 1, 0x40300000, true, false);
        for (u64 s : {1, 2, 3}) ctr::set_ctr(kd(), s, c);
        for (u64 t : {2, 3}) ASSERT_EQ(proc::share_space(kd(), 1, t), 1u) << k.name;
        for (u64 i = 0; i < 3; ++i) {
            ASSERT_NE(proc::map_page(kd(), 1, 0x40400000 + i * F, true, false), 0u) << k.name;
            ASSERT_NE(proc::map_page(kd(), 2, 0x40500000 + i * F, true, false), 0u) << k.name;
            ASSERT_NE(proc::map_page(kd(), 3, 0x40600000 + i * F, true, false), 0u) << k.name;
        }
        // Nine pages and two tables (for 0x40400000-0x405FFFFF and 0x40600000).
        EXPECT_EQ(ctr::mem_used(kd(), c), 11u) << k.name;
        EXPECT_EQ(proc::range_drop(kd(), 3, 0x40600000, 1), 1u) << k.name;
        EXPECT_EQ(ctr::mem_used(kd(), c), 10u) << k.name;
        // Whatever order the three tasks end in, c ends with nothing charged.
        for (u64 s : k.end_order) proc::free_space(kd(), s);
        EXPECT_EQ(ctr::mem_used(kd(), c), 0u) << k.name;
        EXPECT_EQ(free_frames(), baseline) << k.name;
        for (u64 t : {2, 3}) tset(kd(), t, f::shares_space, 0);
    }
    ctr::set_ctr(kd(), 2, 0);
    ctr::set_ctr(kd(), 1, c);
    make(1);
    for (u64 i = 0; i < 4; ++i) proc::map_page(kd(), 1, 0x40400000 + i * F, true, false);
    // Four pages in region 2 + its table = 5.
    EXPECT_EQ(ctr::mem_used(kd(), c), 5u);  // and their table
    ctr::set_ctr(kd(), 1, 0);  // leaving does not take the pages' charge along
    // The dropped page is still taken off c after the task left it, so charges follow the page
    // rather than the task's current container.
    proc::range_drop(kd(), 1, 0x40400000, 1);
    EXPECT_EQ(ctr::mem_used(kd(), c), 4u);
    ctr::set_ctr(kd(), 1, c);
    // A fork's copies: the nine initial pages are reused, the three others
    // and the child's table for them charged.
    make(2);
    // 12 = nine reused + the three pages left in region 2. c rises by 4: three copies and one
    // table.
    EXPECT_EQ(proc::copy_space(kd(), 1, 2), 12u);
    EXPECT_EQ(ctr::mem_used(kd(), c), 8u);
    proc::free_space(kd(), 2);
    EXPECT_EQ(ctr::mem_used(kd(), c), 4u);
    // The limit now equals what is charged, so any copy is over it. The copy is refused and one
    // denial is recorded.
    ctr::mem_limit_set(kd(), c, 4);
    make(2);
    EXPECT_EQ(proc::copy_space(kd(), 1, 2), 0u) << "the copies would pass the limit";
    EXPECT_EQ(ctr::mem_denials(kd(), c), 1u);
    proc::free_space(kd(), 2);
    proc::free_space(kd(), 1);
    EXPECT_EQ(ctr::mem_used(kd(), c), 0u);
    EXPECT_EQ(free_frames(), baseline);
}

TEST_F(Space, ExecInAThreadLeavesTheSharedSpaceToItsCreator) {
    make(1);
    ASSERT_EQ(proc::share_space(kd(), 1, 2), 1u);
    // The exec call builds the new image in a scratch task and swaps.
    make(3);
    u64 new_root = tget(kd(), 3, f::page_root);
    u64 old_root = tget(kd(), 1, f::page_root);
    // The thread and the scratch task trade roots: the thread gets the new image, and the scratch
    // task holds the space the creator still runs in.
    proc::swap_space(kd(), 2, 3);
    EXPECT_EQ(tget(kd(), 2, f::page_root), new_root);
    EXPECT_EQ(tget(kd(), 3, f::page_root), old_root);
    fake::m().cr3 = 0;
    // use_space loads the thread's root into the fake CPU.
    proc::use_space(kd(), 2);
    EXPECT_EQ(fake::m().cr3, new_root);
    // Discarding the scratch task must not free what the creator runs in.
    EXPECT_EQ(proc::free_space(kd(), 3), 0u);
    // Two whole spaces of 13 frames stay allocated: the creator's and the thread's new one.
    EXPECT_EQ(baseline - free_frames(), 26u);
    EXPECT_NE(proc::translate(kd(), 1, W0), 0u);
    // The thread owns its new space even though it still carries the mark.
    EXPECT_EQ(proc::free_space(kd(), 2), 13u);
    EXPECT_EQ(proc::free_space(kd(), 1), 13u);
    EXPECT_EQ(free_frames(), baseline);
}

TEST_F(Space, ThreadOfAnUnrecordedSpaceNeverFreesIt) {
    make(1);
    // A shares_space mark on a root no record names: free_space detaches the task and frees
    // nothing.
    tset(kd(), 3, f::page_root, a(0x8000));  // a root with no record at all
    tset(kd(), 3, f::shares_space, 1);
    EXPECT_EQ(proc::free_space(kd(), 3), 0u);
    EXPECT_EQ(tget(kd(), 3, f::page_root), 0u);
    EXPECT_EQ(proc::free_space(kd(), 1), 13u);
    EXPECT_EQ(free_frames(), baseline);
}

TEST_F(Space, ReusedRootStartsWithOneUser) {
    make(1);
    u64 root = tget(kd(), 1, f::page_root);
    ASSERT_EQ(proc::share_space(kd(), 1, 2), 1u);
    // Dropped without free_space: the record stays behind.
    for (u64 s : {1, 2}) {
        for (u64 fld : {f::page_root, f::space_pdpt, f::space_pd, f::space_pt, f::space_page}) tset(kd(), s, fld, 0);
        tset(kd(), s, f::shares_space, 0);
    }
    mem::frame_free(kd(), root);
    // The next build takes the same frame first for its PML4.
    EXPECT_EQ(make(3), root);
    EXPECT_EQ(proc::space_users(kd(), 3), 1u);
}

// ---- counting for the hibernation image ----

TEST_F(Space, OwnedFramesInTableOrder) {
    make(1);
    u64 x = proc::map_page(kd(), 1, 0x40400000 + 3 * F, true, false);
    u64 y = proc::map_page(kd(), 1, 0x40200000 + 7 * F, true, false);
    u64 shared = mem::frame_alloc(kd());
    proc::map_frame(kd(), 1, 0x40200000, shared, true);
    // Dropping page 4 leaves a hole the numbering skips.
    proc::page_drop(kd(), 1, W0 + 4 * F);
    // 10 = nine initial − one dropped + x + y; the foreign frame at 0x40200000 is not counted.
    EXPECT_EQ(proc::frame_count(kd(), 1), 10u);
    // frame_at and frame_virt_at number owned frames in table order (by address, lowest first),
    // skipping holes and foreign entries. Indexes past the end, or a task without a space, answer
    // 0.
    std::vector<u64> want_va = {W0, W0 + F, W0 + 2 * F, W0 + 3 * F, W0 + 5 * F, W0 + 6 * F, W0 + 7 * F, W0 + 8 * F,
                                0x40200000 + 7 * F, 0x40400000 + 3 * F};
    for (u64 n = 0; n < want_va.size(); ++n) {
        EXPECT_EQ(proc::frame_virt_at(kd(), 1, n), want_va[n]) << n;
        EXPECT_EQ(proc::frame_at(kd(), 1, n), proc::translate(kd(), 1, want_va[n])) << n;
    }
    EXPECT_EQ(proc::frame_at(kd(), 1, 8), y);
    EXPECT_EQ(proc::frame_at(kd(), 1, 9), x);
    EXPECT_EQ(proc::frame_at(kd(), 1, 10), 0u);
    EXPECT_EQ(proc::frame_virt_at(kd(), 1, 10), 0u);
    EXPECT_EQ(proc::frame_at(kd(), 5, 0), 0u);
}

// ---- the built-in program ----

TEST_F(Space, BuiltInProgramBecomesUserAccessibleInEverySpace) {
    // Program pages: three at the end of one 2 MiB region, one in the next.
    u64 begin = a(6 * MiB - 3 * F), end = a(6 * MiB + F);
    u64 vectors[86] = {};
    vectors[59] = begin;
    vectors[60] = end;
    // map_programs reads the program's bounds from entries 59 and 60 of the table kept at
    // layout::VECTORS.
    kstate::set(kd(), layout::VECTORS, reinterpret_cast<u64>(vectors));
    // The first space is built before the change; it sees the program through the shared kernel
    // directory.
    make(1);  // built before: sees the change through the shared directory
    u64 before = free_frames();
    // Answers 4 pages. The first region takes the spare table kept in kdata and the second takes
    // one new frame; a second call reuses both.
    EXPECT_EQ(proc::map_programs(kd()), 4u);
    EXPECT_EQ(before - free_frames(), 1u) << "a table for the second region";
    EXPECT_EQ(proc::read_entry(a(KPD), (begin >> 21) & 511), (kd() + layout::PROGRAM_SPARE_TABLE) | 7);
    EXPECT_EQ(proc::map_programs(kd()), 4u);
    EXPECT_EQ(before - free_frames(), 1u) << "a second call takes no frame";
    make(2);
    for (u64 slot : {1, 2}) {
        for (u64 va = begin; va < end; va += F) {
            // Program pages are identity-mapped and user-reachable, so translate follows them.
            // They lie below the window, so user_ok refuses them, and they are not executable.
            EXPECT_EQ(proc::translate(kd(), slot, va), va);
            EXPECT_FALSE(proc::user_ok(kd(), slot, va, 1)) << "below the window";
            EXPECT_FALSE(proc::page_exec(kd(), slot, va));
        }
    }
    // Ring 3 reaches only the program's pages of those regions.
    u64 spare = kd() + layout::PROGRAM_SPARE_TABLE;
    // Entry 511 holds the third page, the last before the 2 MiB boundary, user read-only (flags
    // 5). Entry 0 of the same table lacks the user bit.
    EXPECT_EQ(proc::read_entry(spare, 511), (begin + 2 * F) | 5);
    EXPECT_EQ(proc::read_entry(spare, 0) & 4, 0u);
    // With entry 59 at 0 there is no program, and the call maps none.
    vectors[59] = 0;
    EXPECT_EQ(proc::map_programs(kd()), 0u);
}

TEST_F(Space, ProgramMappingFailsWithoutAFrameForASecondRegion) {
    u64 vectors[86] = {};
    // The program crosses a 2 MiB boundary. With every frame taken, no table can be made for the
    // second region, and map_programs answers 0.
    vectors[59] = a(6 * MiB - F);
    vectors[60] = a(6 * MiB + F);
    kstate::set(kd(), layout::VECTORS, reinterpret_cast<u64>(vectors));
    exhaust(0);
    EXPECT_EQ(proc::map_programs(kd()), 0u);
    release();
}
