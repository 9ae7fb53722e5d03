// Copies to and from ring-3 memory on a real address space: a fake physical
// arena at a fixed low host address, a kernel identity map inside it and a
// process space built by proc, so translations give host addresses.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/lib/errno.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/serial.hpp"
#include "kernel/sys/sys.hpp"
#include "tests/host/fake/arena.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

using fake::Arena;
using fake::r64;
using fake::w32;
using fake::w64;

namespace f = sched::f;
// F is the page size the copies cross. W0 and WEND bound the user window: W0 is its first byte and
// WEND lies one past its last, as the edge tests below show.
constexpr u64 MiB = 1024 * 1024;
constexpr u64 F = 4096;
constexpr u64 W0 = sys::WINDOW_LOW;
constexpr u64 WEND = sys::WINDOW_END;
constexpr u64 T = 1;  // the task
// Calls that return a count report failure as a negated errno in the same u64, so failures are
// compared against these whole words.
constexpr u64 FAULT = errno_::neg(errno_::efault);
constexpr u64 TOOLONG = errno_::neg(errno_::enametoolong);



// Each test gets a fresh fake machine. SetUp resets the fake state and serial output, points the
// fake machine at this fixture's kernel data and lays boot memory into the arena. It then makes
// task T a running process and records T's page root only once space_build has returned a nonzero
// root.
class Uio : public ::testing::Test {
protected:
    static constexpr u64 ARENA_SIZE = 16 * MiB;
    static constexpr u64 KPML4 = fake::BootLayout::KPML4;

    void SetUp() override {
        fake::reset();
        serial::state_reset();
        fake::m().kdata = k.kd();
        // An arena without a base cannot stand in for physical memory, so the test stops here
        // instead of running against address 0.
        ASSERT_NE(arena.base(), 0u) << "no low host address range for the fake physical arena";
        fake::boot_memory(arena, kd());
        sched::tset(kd(), T, f::kind, sched::KIND_PROCESS);
        sched::tset(kd(), T, f::state, sched::RUNNING);
        u64 root = proc::space_build(kd(), T);
        ASSERT_NE(root, 0u);
        sched::tset(kd(), T, f::page_root, root);
    }

    // Host address of an arena offset. It is used to name an address inside the kernel's identity
    // map.
    u64 a(u64 off) const { return arena.base() + off; }
    Kd kd() const { return k.kd(); }
    // The bytes behind a user address, through the task's own tables.
    u8* at(u64 va) { return reinterpret_cast<u8*>(proc::translate(kd(), T, va)); }
    // The sys copy calls take kernel-side addresses as u64 too, so a vector's storage is handed
    // over this way.
    u64 kbuf(std::vector<u8>& v) { return reinterpret_cast<u64>(v.data()); }
    // Writes one byte at a time through at(), so a string may cross a page boundary onto another
    // host frame. With nul false the text is left unterminated, which lets fetch_name run on into
    // a hole or past the window.
    void put_text(u64 va, const std::string& s, bool nul = true) {
        for (u64 i = 0; i < s.size(); ++i) *at(va + i) = static_cast<u8>(s[i]);
        if (nul) *at(va + s.size()) = 0;
    }

    Arena arena{ARENA_SIZE};
    fake::Kdata k;
};

}  // namespace

// in_window(addr, len) holds for any length 0. Otherwise it needs W0 <= addr and addr + len <=
// WEND with no wrap: WEND - 1 with length 1 ends exactly at WEND and passes, while length 2 would
// end at WEND + 1 and fails.
TEST(UioWindow, RangesAtTheWindowEdges) {
    EXPECT_TRUE(sys::in_window(0, 0)) << "an empty range is always inside";
    EXPECT_TRUE(sys::in_window(~0ull, 0));
    EXPECT_TRUE(sys::in_window(W0, 1));
    EXPECT_FALSE(sys::in_window(W0 - 1, 1));
    EXPECT_FALSE(sys::in_window(W0 - 1, 2)) << "starts below";
    EXPECT_TRUE(sys::in_window(WEND - 1, 1));
    EXPECT_FALSE(sys::in_window(WEND - 1, 2));
    EXPECT_TRUE(sys::in_window(W0, WEND - W0));
    EXPECT_FALSE(sys::in_window(W0, WEND - W0 + 1));
    EXPECT_FALSE(sys::in_window(WEND, 1));
    EXPECT_FALSE(sys::in_window(~0ull, 1));
    EXPECT_FALSE(sys::in_window(~0ull - 3, 8)) << "a wrapping sum is refused, not computed";
    EXPECT_FALSE(sys::in_window(W0, ~0ull));
    EXPECT_FALSE(sys::in_window(0x600000, 16)) << "the built-in program is below the window";
}

// Zero-length copies succeed even at 0 or ~0, matching in_window's rule for empty ranges.
TEST_F(Uio, EmptyCopiesSucceedAnywhere) {
    EXPECT_TRUE(sys::copy_out(kd(), T, 0, 0, 0));
    EXPECT_TRUE(sys::copy_out(kd(), T, ~0ull, 0, 0));
    EXPECT_TRUE(sys::copy_in(kd(), T, 0, 0x1234, 0));
}

TEST_F(Uio, CopiesRoundTripAcrossAPageBoundary) {
    std::vector<u8> src(300), back(300, 0);
    for (u64 i = 0; i < src.size(); ++i) src[i] = static_cast<u8>(i * 7 + 1);
    u64 u = W0 + F - 100;  // 100 bytes in page 0, 200 in page 1
    EXPECT_TRUE(sys::copy_out(kd(), T, u, kbuf(src), src.size()));
    // The two pieces are compared separately because consecutive user pages need not be
    // consecutive host memory.
    EXPECT_EQ(std::memcmp(at(u), src.data(), 100), 0);
    EXPECT_EQ(std::memcmp(at(W0 + F), src.data() + 100, 200), 0);
    EXPECT_TRUE(sys::copy_in(kd(), T, kbuf(back), u, back.size()));
    EXPECT_EQ(back, src);
}

TEST_F(Uio, RangeEndingAtTheWindowEndIsAcceptedOneByteMoreIsNot) {
    // Maps a writable page so that the window's last 16 bytes exist. 17 bytes from WEND - 16 would
    // end at WEND + 1.
    ASSERT_NE(proc::map_page_zero(kd(), T, WEND - F, true, false), 0u);
    std::vector<u8> buf(17, 0x5A);
    EXPECT_TRUE(sys::copy_out(kd(), T, WEND - 16, kbuf(buf), 16));
    EXPECT_TRUE(sys::copy_in(kd(), T, kbuf(buf), WEND - 16, 16));
    EXPECT_FALSE(sys::copy_out(kd(), T, WEND - 16, kbuf(buf), 17));
    EXPECT_FALSE(sys::copy_in(kd(), T, kbuf(buf), WEND - 16, 17));
    EXPECT_FALSE(sys::copy_in(kd(), T, kbuf(buf), WEND, 1));
}

TEST_F(Uio, AddressesBelowTheWindowAreRefusedEvenWhenMapped) {
    // The first GiB is the kernel's identity map, present in every space.
    u64 kernel_addr = a(0x2000);
    EXPECT_EQ(proc::translate(kd(), T, kernel_addr), 0u) << "translation gives only what ring 3 may reach";
    EXPECT_EQ(sys::peek(kd(), T, kernel_addr), 0u);
    std::vector<u8> buf(8, 0);
    EXPECT_FALSE(sys::copy_in(kd(), T, kbuf(buf), kernel_addr, 8));
    EXPECT_FALSE(sys::copy_out(kd(), T, kernel_addr, kbuf(buf), 8));
    EXPECT_EQ(sys::fetch_name(kd(), T, kernel_addr, kbuf(buf), 8), FAULT);
    // Eight bytes from W0 - 4 put four below the window and four inside it, and the whole range is
    // refused.
    EXPECT_FALSE(sys::copy_in(kd(), T, kbuf(buf), W0 - 4, 8)) << "straddling the window start";
    EXPECT_FALSE(sys::poke(kd(), T, kernel_addr, 1)) << "a store never lands outside the window";
}

TEST_F(Uio, CopyOverAnUnmappedPageMovesNothing) {
    // The nine initial pages end at 0x40009000; the tenth is not mapped.
    u64 u = W0 + 9 * F - 16;
    ASSERT_EQ(proc::translate(kd(), T, W0 + 9 * F), 0u);
    std::memset(at(u), 0x11, 16);
    std::vector<u8> src(32, 0xEE), dst(32, 0x77);
    // Both directions are all-or-nothing: copy_out leaves the mapped half at 0x11, and copy_in
    // leaves dst at 0x77.
    EXPECT_FALSE(sys::copy_out(kd(), T, u, kbuf(src), 32));
    for (u64 i = 0; i < 16; ++i) EXPECT_EQ(at(u)[i], 0x11) << "the first page is untouched " << i;
    EXPECT_FALSE(sys::copy_in(kd(), T, kbuf(dst), u, 32));
    EXPECT_EQ(dst, std::vector<u8>(32, 0x77));
    // The same start with 16 bytes stays inside the ninth page and succeeds.
    EXPECT_TRUE(sys::copy_in(kd(), T, kbuf(dst), u, 16));
    // A page that exists beyond the hole does not help a range over the hole.
    ASSERT_NE(proc::map_page_zero(kd(), T, W0 + 10 * F, true, false), 0u);
    // W0 + 10F - F - 8 is W0 + 9F - 8, which puts eight bytes in the ninth page and eight in the
    // unmapped tenth. The page just mapped at W0 + 10F is never reached.
    EXPECT_FALSE(sys::copy_in(kd(), T, kbuf(dst), W0 + 10 * F - F - 8, 16));
}

TEST_F(Uio, ReadOnlyPageIsRefusedForEveryStore) {
    u64 ro = 0x40100000;
    // The first flag false maps the page read-only, as the refused stores below show.
    ASSERT_NE(proc::map_page_zero(kd(), T, ro, false, false), 0u);
    std::memset(at(ro), 0x33, 64);
    std::vector<u8> src(64, 0xCC), dst(64, 0);
    EXPECT_TRUE(sys::copy_in(kd(), T, kbuf(dst), ro, 64)) << "reading is allowed";
    EXPECT_EQ(dst, std::vector<u8>(64, 0x33));
    EXPECT_FALSE(sys::copy_out(kd(), T, ro, kbuf(src), 64));
    EXPECT_FALSE(sys::poke(kd(), T, ro, 1));
    EXPECT_FALSE(sys::put16(kd(), T, ro + 2, 1));
    EXPECT_FALSE(sys::put32(kd(), T, ro + 4, 1));
    EXPECT_FALSE(sys::put64(kd(), T, ro + 8, 1));
    for (u64 i = 0; i < 64; ++i) ASSERT_EQ(at(ro)[i], 0x33) << i;
    // A writable page followed by the read-only one: the whole copy is refused
    // before the writable part is touched.
    ASSERT_NE(proc::map_page_zero(kd(), T, ro - F, true, false), 0u);
    // Sixteen bytes from ro - 8 put eight in the writable page and eight in ro. The writable eight
    // stay 0 because the range is checked before anything is copied, and eight bytes alone fit and
    // succeed.
    EXPECT_FALSE(sys::copy_out(kd(), T, ro - 8, kbuf(src), 16));
    for (u64 i = 0; i < 8; ++i) EXPECT_EQ(at(ro - 8)[i], 0) << i;
    EXPECT_TRUE(sys::copy_out(kd(), T, ro - 8, kbuf(src), 8));
}

TEST_F(Uio, BytesAndLittleEndianWords) {
    u64 u = W0 + 0x100;
    // 258 is 0x102, so the little-endian bytes are 02 01 00 00.
    EXPECT_TRUE(sys::put32(kd(), T, u, 258));
    EXPECT_EQ(at(u)[0], 2);
    EXPECT_EQ(at(u)[1], 1);
    EXPECT_EQ(at(u)[2], 0);
    EXPECT_EQ(at(u)[3], 0);
    EXPECT_EQ(sys::get32(kd(), T, u), 258u);
    EXPECT_TRUE(sys::put16(kd(), T, u + 8, 0xBEEF));
    EXPECT_EQ(sys::get16(kd(), T, u + 8), 0xBEEFu);
    EXPECT_TRUE(sys::put64(kd(), T, u + 16, 0x0102030405060708ull));
    // The lowest byte of 0x0102030405060708, 0x08, comes first.
    EXPECT_EQ(at(u + 16)[0], 8);
    EXPECT_EQ(sys::user_word(kd(), T, u + 16), 0x0102030405060708ull);
    EXPECT_TRUE(sys::poke(kd(), T, u + 40, 0x1FF)) << "only the low byte is stored";
    EXPECT_EQ(sys::peek(kd(), T, u + 40), 0xFFu);
    // A word across the last initial page and the hole: the missing bytes read 0,
    // and a store stops at the first byte it cannot write.
    u64 edge = W0 + 9 * F - 2;
    *at(edge) = 0x34;
    *at(edge + 1) = 0x12;
    // Only edge and edge + 1 are mapped. 0x34 and 0x12 plus two missing bytes read as zero give
    // 0x00001234.
    EXPECT_EQ(sys::get32(kd(), T, edge), 0x1234u);
    EXPECT_EQ(sys::peek(kd(), T, W0 + 9 * F), 0u);
    EXPECT_FALSE(sys::poke(kd(), T, W0 + 9 * F, 1));
    // put32 stores byte by byte, unlike copy_out: 0xDD and 0xCC land in the two mapped bytes, then
    // the hole stops it and it returns false.
    EXPECT_FALSE(sys::put32(kd(), T, edge, 0xAABBCCDD));
    EXPECT_EQ(*at(edge), 0xDD);
    EXPECT_EQ(*at(edge + 1), 0xCC);
    // Words near the top of the address space neither wrap nor panic.
    EXPECT_EQ(sys::user_word(kd(), T, ~0ull - 3), 0u);
    EXPECT_FALSE(sys::put64(kd(), T, ~0ull - 3, 1));
}

TEST_F(Uio, FetchNameLengthsAndFailures) {
    // The 0xFF fill makes the checks for a copied NUL meaningful.
    std::vector<u8> buf(2048, 0xFF);
    u64 u = W0 + 0x200;
    put_text(u, "/bin/sh");
    // The result is the length without the NUL.
    EXPECT_EQ(sys::fetch_name(kd(), T, u, kbuf(buf), 1024), 7u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data())), "/bin/sh");
    EXPECT_EQ(buf[7], 0) << "the NUL is copied too";
    EXPECT_EQ(sys::fetch_name(kd(), T, 0, kbuf(buf), 1024), FAULT);

    put_text(u, std::string(1023, 'p'));
    // 1023 characters plus the NUL fill a room of 1024 exactly. 1024 characters would need 1025
    // and give ENAMETOOLONG.
    EXPECT_EQ(sys::fetch_name(kd(), T, u, kbuf(buf), 1024), 1023u);
    put_text(u, std::string(1024, 'p'));
    EXPECT_EQ(sys::fetch_name(kd(), T, u, kbuf(buf), 1024), TOOLONG);
    // A room of 0 cannot hold even the terminator.
    EXPECT_EQ(sys::fetch_name(kd(), T, u, kbuf(buf), 0), TOOLONG);

    // Across a page boundary, both pages mapped.
    u64 across = W0 + 2 * F - 3;
    put_text(across, "abcdef");
    // W0 + 2F - 3 puts abc in one page, and def and the NUL in the next.
    EXPECT_EQ(sys::fetch_name(kd(), T, across, kbuf(buf), 1024), 6u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data())), "abcdef");
    // Running into the unmapped tenth page.
    u64 hole = W0 + 9 * F - 3;
    put_text(hole, "xyz", false);
    // xyz fills the ninth page's last three bytes with no NUL, so the scan reaches the unmapped
    // tenth page.
    EXPECT_EQ(sys::fetch_name(kd(), T, hole, kbuf(buf), 1024), FAULT);
    // Running off the end of the window.
    ASSERT_NE(proc::map_page_zero(kd(), T, WEND - F, true, false), 0u);
    put_text(WEND - 4, "abcd", false);
    // abcd ends exactly at WEND, so its terminator would lie outside the window. abc with its NUL
    // fits and gives 3.
    EXPECT_EQ(sys::fetch_name(kd(), T, WEND - 4, kbuf(buf), 1024), FAULT);
    put_text(WEND - 4, "abc");
    EXPECT_EQ(sys::fetch_name(kd(), T, WEND - 4, kbuf(buf), 1024), 3u);
    // ~0 is outside the window from its first byte.
    EXPECT_EQ(sys::fetch_name(kd(), T, ~0ull, kbuf(buf), 1024), FAULT);
}

TEST_F(Uio, ATaskWithoutASpaceReachesNothing) {
    std::vector<u8> buf(8, 0);
    // SetUp built a space only for T, so task 2 reaches no user memory: every copy and store
    // fails, and peek gives 0.
    EXPECT_FALSE(sys::copy_in(kd(), 2, kbuf(buf), W0, 8));
    EXPECT_FALSE(sys::copy_out(kd(), 2, W0, kbuf(buf), 8));
    EXPECT_EQ(sys::fetch_name(kd(), 2, W0, kbuf(buf), 8), FAULT);
    EXPECT_FALSE(sys::poke(kd(), 2, W0, 1));
    EXPECT_EQ(sys::peek(kd(), 2, W0), 0u);
}

TEST_F(Uio, BuffersArePerCpuAndPerTask) {
    // The bounce pages sit back to back from SYS_BOUNCE_PAGES: index 31 is 31 pages in, and all 32
    // end inside KDATA_SIZE.
    EXPECT_EQ(sys::nameb(kd()), kd() + layout::SYS_PATH_BUFFERS);
    EXPECT_EQ(sys::bounce(kd(), 0), kd() + layout::SYS_BOUNCE_PAGES);
    EXPECT_EQ(sys::bounce(kd(), 31), kd() + layout::SYS_BOUNCE_PAGES + 31 * F);
    EXPECT_LE(layout::SYS_BOUNCE_PAGES + 32 * F, layout::KDATA_SIZE);
    // Index 32 panics. EXPECT_DEATH runs the call in a child process and matches the start of the
    // panic text.
    EXPECT_DEATH(sys::bounce(kd(), 32), "^panic: index out of bounds");
}

// ---- copies through the user mapping ----

TEST_F(Uio, CopiesUseTheUserMappingOnlyWhenThisCpuRunsTheSpace) {
    std::vector<u8> buf(32, 0);
    put_text(W0 + 0x100, "abc");
    // With the kernel's root in the fake cr3, this CPU is not running T's space. user_copies,
    // which the next test shows rising by one for each copy made through the user mapping,
    // therefore stays 0.
    fake::m().cr3 = arena.at(fake::BootLayout::KPML4);
    EXPECT_TRUE(sys::copy_in(kd(), T, kbuf(buf), W0 + 0x100, 4));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data())), "abc");
    EXPECT_EQ(fake::m().user_copies, 0u) << "another space: through the frame, under the space lock";
}

TEST_F(Uio, AnUnmapRacingACopyGivesAFailureNotAFault) {
    // The calling CPU runs the task's space: the copy touches the user page
    // itself, and an unmap between the check and the copy makes it fault.
    fake::m().cr3 = sched::tget(kd(), T, f::page_root);
    std::vector<u8> buf(64, 0);
    struct {
        bool out;
        u64 fault_at;
    } const cases[] = {{false, W0 + 0x110}, {true, W0 + 0x13F}};
    for (const auto& c : cases) {
        fake::m().copy_fault_at = c.fault_at;
        u64 before = fake::m().user_copies;
        bool ok = c.out ? sys::copy_out(kd(), T, W0 + 0x100, kbuf(buf), 64)
                        : sys::copy_in(kd(), T, kbuf(buf), W0 + 0x100, 64);
        EXPECT_FALSE(ok) << c.out;
        EXPECT_EQ(fake::m().user_copies, before + 1);
        EXPECT_FALSE(fake::m().ac) << "the access window is closed after a failed copy";
        EXPECT_EQ(fake::m().copy_fault_at, 0u) << "the fault was taken";
    }
    // fetch_name, faulting on its very first byte the same way, reports EFAULT.
    fake::m().copy_fault_at = W0 + 0x200;
    EXPECT_EQ(sys::fetch_name(kd(), T, W0 + 0x200, kbuf(buf), 16), FAULT);
    fake::m().cr3 = arena.at(fake::BootLayout::KPML4);
}
