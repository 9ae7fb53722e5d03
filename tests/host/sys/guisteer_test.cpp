// The screenshot grant and the screenshot, injection, tiling and display
// calls on a memory screen with the window manager running: who may arm,
// the key proof of one Super+P chord, the rows copied out as RGB, and the
// refusals of the tiling and display settings.
#include <gtest/gtest.h>

#include <vector>

#include "kernel/drv/hid/kbd.hpp"
#include "kernel/gfx/vmode.hpp"
#include "kernel/ipc/tip.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sys/guicalls.hpp"
#include "kernel/tile/tile.hpp"
#include "kernel/time/time.hpp"
#include "kernel/wm/wm_tile.hpp"
#include "tests/host/fake/user_space.hpp"
#include "tests/host/wm/wm_bed.hpp"

namespace {

namespace f = sched::f;
// A 320 by 200 screen; RB is one row copied out as 3-byte RGB, 320 * 3 = 960 bytes.
constexpr u64 W = 320, H = 200, RB = W * 3;
// Task slots with their pids: ROOT runs with euid 0, the other two as ordinary users. VA is where
// the 17 writable user pages begin.
constexpr u64 ROOT = 2, ROOT_PID = 20, ME = 3, MY_PID = 30, OTHER = 4, OTHER_PID = 40, VA = 0x40010000;
// The calls return negated errno values as u64, so these are the expected failure results.
const u64 PERM = errno_::neg(errno_::eperm), INVAL = errno_::neg(errno_::einval),
          FAULT = errno_::neg(errno_::efault), NODEV = errno_::neg(errno_::enodev),
          NOENT = errno_::neg(errno_::enoent), IO = errno_::neg(errno_::eio);

// rows_per_chunk_of gives how many rows of the given byte size fit in 65536 bytes: 65536 / 3072 is
// 21.3, so 21. A row of 0 bytes, or of more than 65536, gives 0. rgb_of takes the pixel and the
// red, green and blue shifts, and a shift of 80 reads like 16.
TEST(ShotRecord, ChunksAndChannels) {
    EXPECT_EQ(shot::rows_per_chunk_of(3072), 21u);
    EXPECT_EQ(shot::rows_per_chunk_of(0), 0u);
    EXPECT_EQ(shot::rows_per_chunk_of(65536), 1u);
    EXPECT_EQ(shot::rows_per_chunk_of(65537), 0u);
    EXPECT_EQ(shot::rgb_of(0x00112233, 16, 8, 0), 0x112233u);
    EXPECT_EQ(shot::rgb_of(0x00112233, 0, 8, 16), 0x332211u);
    EXPECT_EQ(shot::rgb_of(0x00112233, 64 + 16, 8, 0), 0x112233u);
}

// Each test gets a fresh bed, so grant, counters and windows never carry over from one test to the
// next.
struct GuiSteer : ::testing::Test {
    wmtest::Bed bed{W, H};
    Kd kd = bed.kd();
    fake::UserSpace space;
    std::vector<u64> pages;

    // Every task shares the one fake page root, so all of them see the same user pages at VA.
    void task(u64 slot, u64 pid, u64 euid) {
        sched::tset(kd, slot, f::state, sched::READY);
        sched::tset(kd, slot, f::kind, sched::KIND_PROCESS);
        sched::tset(kd, slot, f::page_root, space.root);
        sched::tset(kd, slot, f::pid, pid);
        sched::tset(kd, slot, f::euid, euid);
    }
    void SetUp() override {
        task(ROOT, ROOT_PID, 0);
        task(ME, MY_PID, 1000);
        task(OTHER, OTHER_PID, 1001);
        // 17 pages give 69632 bytes from VA, room for the 66496-byte copies below; anything from
        // VA + 17 * 4096 on is unmapped.
        for (u64 i = 0; i < 17; ++i) pages.push_back(space.map(VA + i * 4096, true));
        // Each pixel is (x * 7 + y * 131) masked to 24 bits, so any copied byte can be checked
        // against its coordinates.
        for (u64 y = 0; y < H; ++y)
            for (u64 x = 0; x < W; ++x) bed.back[y * W + x] = static_cast<u32>((x * 7 + y * 131) & 0xFFFFFF);
        shot::init(kd);
        // Ticks start at 1000, so the chord tests can move the clock forward by exact amounts.
        kstate::set(kd, layout::TICKS, 1000);
    }
    // The pages were mapped one by one, so an offset from VA is split into a page index and an
    // offset inside that page.
    u8 user_byte(u64 off) const { return reinterpret_cast<const u8*>(pages[off / 4096])[off % 4096]; }
    // The op picks the action: 0 reads a value chosen by a1, 1 arms the grant for a pid, 2 copies
    // rows to user memory, 3 arms from a chord, and 4 gives the grant up.
    u64 call(u64 task, u64 op, u64 a1 = 0, u64 a2 = 0) { return sysgui::shot_call(kd, task, op, a1, a2); }
    void chord(u64 key, u64 seq) {
        kstate::set(kd + layout::KBD_STATE, kbd::f::chord_key, key);
        kstate::set(kd + layout::KBD_STATE, kbd::f::chord_seq, seq);
        // The chord is stamped with the current monotonic time, so advancing TICKS afterwards ages
        // it.
        kstate::set(kd + layout::KBD_STATE, kbd::f::chord_ns, time_::mono_ns(kd));
    }
    // A 100 by 60 window at (10, 10), owned by the given task slot.
    u64 window(u64 owner) { return wm::create(kd, owner, 10, 10, 100, 60, 0, reinterpret_cast<u64>("w")); }
    void lock_by(u64 pid) {
        kstate::set(kd + layout::SCREEN_LOCK, kbd::lockf::locked, 1);
        kstate::set(kd + layout::SCREEN_LOCK, kbd::lockf::locker_pid, pid);
    }
};

TEST_F(GuiSteer, RootReadsTheScreenInWholeRowsOfRgb) {
    // Selector 5 reads rows per copy: 65536 / 960 is 68.3, so 68. Selector 4 reads the whole
    // screen, 960 * 200 = 192000 bytes.
    EXPECT_EQ(call(ME, 0, 5), 68u);
    EXPECT_EQ(call(ME, 0, 4), RB * H);
    EXPECT_EQ(call(ME, 2, VA, RB), PERM) << "no grant";
    EXPECT_EQ(call(ROOT, 1, MY_PID), 0u);
    EXPECT_EQ(call(ME, 0, 9), MY_PID);
    // The length must hold at least one whole row, and 959 bytes holds none.
    EXPECT_EQ(call(ME, 2, VA, RB - 1), INVAL);
    // Starting in the last mapped page, RB + 4096 bytes reach into the unmapped page after it.
    EXPECT_EQ(call(ME, 2, VA + 16 * 4096, RB + 4096), FAULT) << "a page of the range is not mapped";
    // Selector 12 still reads 0 after the refused copies.
    EXPECT_EQ(call(ME, 0, 12), 0u);
    // Row 0 comes out alone, so the loop below starts at row 1.
    EXPECT_EQ(call(ME, 2, VA, RB), RB);
    u64 first = 1, sizes[3] = {};
    for (u64 i = 0; i < 3; ++i) {
        // 66496 bytes would hold 69 rows, but each copy stops at 68 rows, 65280 bytes. The return
        // is in bytes and is turned back into rows.
        u64 got = call(ME, 2, VA, 65536 + RB);
        sizes[i] = got / RB;
        for (u64 r = 0; r < sizes[i]; ++r)
            for (u64 x = 0; x < W; x += 37) {
                // Bytes come out as red, green, blue, starting with the high byte of the 24-bit
                // pixel. Only every 37th column is checked.
                u64 y = first + r, p = (x * 7 + y * 131) & 0xFFFFFF, at = r * RB + x * 3;
                ASSERT_EQ(user_byte(at), p >> 16 & 0xFF) << x << "," << y;
                ASSERT_EQ(user_byte(at + 1), p >> 8 & 0xFF);
                ASSERT_EQ(user_byte(at + 2), p & 0xFF);
            }
        first += sizes[i];
    }
    // 1 + 68 + 68 + 63 covers all 200 rows, and the last copy gives what is left.
    EXPECT_EQ(sizes[0], 68u);
    EXPECT_EQ(sizes[1], 68u);
    EXPECT_EQ(sizes[2], 63u);
    EXPECT_EQ(call(ME, 0, 6), 1u);
    EXPECT_EQ(call(ME, 0, 7), MY_PID);
    EXPECT_EQ(call(ME, 0, 8), 0u);
    // With every row copied, a further copy is refused and counted under selector 10.
    u64 denied = call(ME, 0, 10);
    EXPECT_EQ(call(ME, 2, VA, RB), PERM);
    EXPECT_EQ(call(ME, 0, 10), denied + 1);
}

TEST_F(GuiSteer, ReadOnlyPagesAreNotWritten) {
    // A read-only page at VA + 0x100000, apart from the 17 writable ones.
    space.map(VA + 0x100000, false);
    ASSERT_EQ(call(ROOT, 1, MY_PID), 0u);
    // A read-only destination is refused just like an unmapped one.
    EXPECT_EQ(call(ME, 2, VA + 0x100000, RB), FAULT);
    EXPECT_EQ(call(ME, 0, 12), 0u) << "the grant did not move";
}

TEST_F(GuiSteer, WhoMayArm) {
    EXPECT_EQ(call(ME, 1, 0), PERM) << "neither root nor taskbar";
    EXPECT_EQ(call(ROOT, 1, 77777), PERM) << "no such process";
    EXPECT_EQ(call(ROOT, 1, OTHER_PID), 0u);
    // set_strut returning 1 is what makes ME's window count as the taskbar in the calls below.
    u64 bar = window(ME);
    ASSERT_EQ(wm::set_strut(kd, bar, 3, 24), 1u);
    EXPECT_EQ(call(ME, 1, OTHER_PID), PERM) << "the taskbar arms only for itself";
    // An argument of 0 arms the grant for the caller itself.
    EXPECT_EQ(call(ME, 1, 0), 0u);
    EXPECT_EQ(call(ME, 0, 9), MY_PID);
    lock_by(OTHER_PID);
    EXPECT_EQ(call(ME, 1, 0), PERM) << "locked, and not the lock's owner";
    // Root still arms while another pid holds the screen lock.
    EXPECT_EQ(call(ROOT, 1, 0), 0u);
    lock_by(MY_PID);
    // The owner of the lock may arm.
    EXPECT_EQ(call(ME, 1, 0), 0u);
    // A later process in the taskbar's task slot inherits nothing.
    sched::tset(kd, ME, f::pid, MY_PID + 100);
    EXPECT_EQ(call(ME, 1, 0), PERM);
    EXPECT_EQ(call(ME, 4), PERM) << "another pid holds the grant";
}

TEST_F(GuiSteer, OneSuperPArmsOnce) {
    u64 s = window(ME);
    // ME's window takes the focus, so ME owns the focused window.
    wm::set_focus(kd, s);
    EXPECT_EQ(call(ME, 3), PERM) << "no chord yet";
    chord('x', 1);
    EXPECT_EQ(call(ME, 3), PERM) << "not P";
    chord('p', 2);
    EXPECT_EQ(call(OTHER, 3), PERM) << "the focused window is not the caller's";
    EXPECT_EQ(call(ME, 3), 0u);
    EXPECT_EQ(call(ME, 0, 9), MY_PID);
    // Each chord arms at most once; a second arm from sequence 2 is refused.
    EXPECT_EQ(call(ME, 3), PERM) << "the same chord again";
    chord('P', 3);
    // The chord was stamped at tick 1000, and 301 ticks later it is past the 3 s window.
    kstate::set(kd, layout::TICKS, 1000 + 301);
    EXPECT_EQ(call(ME, 3), PERM) << "older than 3 s";
    chord('P', 4);
    u64 other = window(OTHER);
    kstate::set(kd, layout::TICKS, 1000 + 302);
    // The focus leaves at tick 1302 and comes back at 1303, both after the chord at 1301. The
    // window is focused again, yet the arm is refused.
    wm::set_focus(kd, other);
    kstate::set(kd, layout::TICKS, 1000 + 303);
    wm::set_focus(kd, s);
    EXPECT_EQ(call(ME, 3), PERM) << "the focus moved after the chord";
    chord('P', 5);
    EXPECT_EQ(call(ME, 3), 0u);
    // The holder gives the grant up. Selector 8 then reads 0, and a second give-up is refused.
    EXPECT_EQ(call(ME, 4), 0u);
    EXPECT_EQ(call(ME, 0, 8), 0u);
    EXPECT_EQ(call(ME, 4), PERM);
}

TEST_F(GuiSteer, InjectionPermitCountsTwoHundredEvents) {
    // Only root's op 1 is accepted. A user's op 3 is refused both before and after it.
    EXPECT_EQ(sysgui::tipp_call(kd, ME, 1, 0, 0), PERM);
    EXPECT_EQ(sysgui::tipp_call(kd, ME, 3, 140, 0), PERM);
    EXPECT_EQ(sysgui::tipp_call(kd, ROOT, 1, 0, 0), 0u);
    EXPECT_EQ(sysgui::tipp_call(kd, ME, 3, 140, 0), PERM) << "root's permit";
    // Op 3 refuses 256 and accepts 140, which then comes out of kbd::hot_take.
    EXPECT_EQ(sysgui::tipp_call(kd, ROOT, 3, 256, 0), INVAL);
    EXPECT_EQ(sysgui::tipp_call(kd, ROOT, 5, 8, 1), INVAL);
    EXPECT_EQ(sysgui::tipp_call(kd, ROOT, 3, 140, 0), 0u);
    EXPECT_EQ(kbd::hot_take(kd), 140u);
    // The op 3 event was the first. These 199 op 4 events make 200, the count that op 0 reads with
    // argument 2.
    for (u64 i = 1; i < 200; ++i) ASSERT_EQ(sysgui::tipp_call(kd, ROOT, 4, i, i), 0u) << i;
    EXPECT_EQ(sysgui::tipp_call(kd, ROOT, 0, 2, 0), 200u);
    // The 201st event is refused and the count stays at 200.
    EXPECT_EQ(sysgui::tipp_call(kd, ROOT, 4, 1, 1), PERM);
    EXPECT_EQ(sysgui::tipp_call(kd, ROOT, 0, 2, 0), 200u);
    EXPECT_EQ(sysgui::tipp_call(kd, ME, 2, 0, 0), PERM);
    // Only root's op 2 is accepted. Op 0 refuses argument 8.
    EXPECT_EQ(sysgui::tipp_call(kd, ROOT, 2, 0, 0), 0u);
    EXPECT_EQ(sysgui::tipp_call(kd, ROOT, 0, 8, 0), INVAL);
}

TEST_F(GuiSteer, TilingActsOnlyForTheFocusedWindowsOwner) {
    // The tiling area covers the whole 320 by 200 screen.
    ASSERT_NE(tile::init(kd, 0, 0, W, H), 0u);
    wm::set_tile_on(kd, 1);
    u64 s = window(ME);
    wm::set_focus(kd, s);
    // Selector 10 reads s + 1 for the focused window s. Selector 15 reads that window's outer
    // width.
    EXPECT_EQ(sysgui::do_tileget(kd, 10), s + 1);
    EXPECT_EQ(sysgui::do_tileget(kd, 11), NOENT) << "the only node has no parent";
    EXPECT_EQ(sysgui::do_tileget(kd, 15), wm::outer_w(kd, s));
    // Action 32 is refused as out of range, whoever asks.
    EXPECT_EQ(sysgui::do_tiledo(kd, ME, 32), INVAL);
    // OTHER does not own the focused window.
    EXPECT_EQ(sysgui::do_tiledo(kd, OTHER, 29), PERM);
    EXPECT_EQ(sysgui::do_tiledo(kd, ME, 1), INVAL) << "nothing to the left";
    // Action 29 succeeds, and afterwards selector 0 reads 0.
    EXPECT_EQ(sysgui::do_tiledo(kd, ME, 29), 0u);
    EXPECT_EQ(sysgui::do_tileget(kd, 0), 0u);
    // Root acts whoever owns the focused window.
    EXPECT_EQ(sysgui::do_tiledo(kd, ROOT, 29), 0u);
    // While the screen is locked, only the lock's owner acts, even when it does not own the
    // focused window.
    lock_by(OTHER_PID);
    EXPECT_EQ(sysgui::do_tiledo(kd, ME, 29), PERM) << "locked";
    EXPECT_EQ(sysgui::do_tiledo(kd, OTHER, 29), 0u) << "the lock's owner";
}

TEST_F(GuiSteer, BindingsAreReplacedByRootOrTheTaskbarOnly) {
    ASSERT_NE(tile::init(kd, 0, 0, W, H), 0u);
    // Two bindings of 21 and 16 characters with a newline between them; they are copied into the
    // first page without a NUL.
    const char text[] = "bind mod+h focus-left\nbind f12 saywins";
    u64 page = pages[0];
    __builtin_memcpy(reinterpret_cast<void*>(page), text, sizeof text - 1);
    // A length of 0, or of 4097 (more than one page), is refused before anyone's permission is
    // checked.
    EXPECT_EQ(sysgui::do_tileconf(kd, ME, VA, 0), INVAL);
    EXPECT_EQ(sysgui::do_tileconf(kd, ME, VA, 4097), INVAL);
    // ME has no taskbar window yet.
    EXPECT_EQ(sysgui::do_tileconf(kd, ME, VA, sizeof text - 1), PERM);
    // The range starts 8 bytes before the end of the 17 mapped pages, so 16 bytes run into
    // unmapped memory.
    EXPECT_EQ(sysgui::do_tileconf(kd, ROOT, VA + 17 * 4096 - 8, 16), FAULT);
    // Root replaces the bindings with both lines, and the return is the count, 2.
    EXPECT_EQ(sysgui::do_tileconf(kd, ROOT, VA, sizeof text - 1), 2u);
    EXPECT_EQ(sysgui::do_tilebind(kd, 1, 0), 140u);
    EXPECT_EQ(sysgui::do_tilebind(kd, 1, 7), 33u);
    // Slot 55 is readable and 56 is not.
    EXPECT_EQ(sysgui::do_tilebind(kd, 55, 0), 0u);
    EXPECT_EQ(sysgui::do_tilebind(kd, 56, 0), INVAL);
    u64 bar = window(ME);
    ASSERT_EQ(wm::set_strut(kd, bar, 3, 24), 1u);
    // 22 bytes cover the first line and its newline, so there is one binding.
    EXPECT_EQ(sysgui::do_tileconf(kd, ME, VA, 22), 1u);
}

TEST_F(GuiSteer, DisplaySettingsNeedRootAndAWrittenMode) {
    // Before the mode is ready, selectors 47 and 0 read back as themselves, while selector 1 gives
    // NODEV.
    EXPECT_EQ(sysgui::do_dispget(kd, 47), 47u);
    EXPECT_EQ(sysgui::do_dispget(kd, 0), 0u);
    EXPECT_EQ(sysgui::do_dispget(kd, 1), NODEV);
    EXPECT_EQ(sysgui::do_dispset(kd, ME, 99, 0), NODEV) << "readiness comes first";
    // The mode is marked ready and brightness, contrast and gamma are set to 100, which selector
    // 18 then reads.
    vmode::st(kd).ready = 1;
    vmode::st(kd).brightness = vmode::st(kd).contrast = vmode::st(kd).gamma = 100;
    EXPECT_EQ(sysgui::do_dispset(kd, ME, 99, 0), PERM);
    // Even for root, setting 99 is refused, and setting 5 refuses the value 29.
    EXPECT_EQ(sysgui::do_dispset(kd, ROOT, 99, 0), INVAL);
    EXPECT_EQ(sysgui::do_dispset(kd, ROOT, 5, 29), INVAL);
    EXPECT_EQ(sysgui::do_dispget(kd, 18), 100u);
    // Settings 7 and 13 are refused with IO, while setting 8 succeeds without a file system.
    EXPECT_EQ(sysgui::do_dispset(kd, ROOT, 7, 0), IO) << "no file system to remember the mode on";
    EXPECT_EQ(sysgui::do_dispset(kd, ROOT, 13, 0), IO);
    EXPECT_EQ(sysgui::do_dispset(kd, ROOT, 8, 0), 0u);
    EXPECT_EQ(sysgui::do_dispstr(kd, ROOT, 0, VA, 16), NODEV) << "no EDID";
}

TEST_F(GuiSteer, EdidTexts) {
    vmode::State& v = vmode::st(kd);
    v.ready = v.edid_valid = 1;
    v.edid[8] = 0x49, v.edid[9] = 0x14;  // "RHT"
    // An EDID display descriptor: three zero bytes, tag 0xFC for the monitor name, a zero byte,
    // then text ended by 0x0A.
    const u8 desc[] = {0, 0, 0, 0xFC, 0, 'Q', 'E', 'M', 'U', ' ', 'M', 'o', 'n', 'i', 't', 'o', 'r', 0x0A};
    // Descriptors start at 0x36 and are 18 bytes each, so this fills the second one, at 0x48.
    __builtin_memcpy(v.edid + 0x36 + 18, desc, sizeof desc);
    // A 3-byte buffer leaves no room for the NUL after three characters; 4 bytes fit, and the
    // return is 3.
    EXPECT_EQ(sysgui::do_dispstr(kd, ME, 0, VA, 3), INVAL);
    EXPECT_EQ(sysgui::do_dispstr(kd, ME, 0, VA, 4), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pages[0])), "RHT");
    // The name is copied up to the 0x0A, 12 characters, and ended with a NUL.
    EXPECT_EQ(sysgui::do_dispstr(kd, ME, 1, VA, 16), 12u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pages[0])), "QEMU Monitor");
    // Selector 2 is refused.
    EXPECT_EQ(sysgui::do_dispstr(kd, ME, 2, VA, 16), INVAL);
    space.map(VA + 0x100000, false);
    // A read-only destination gives FAULT.
    EXPECT_EQ(sysgui::do_dispstr(kd, ME, 0, VA + 0x100000, 16), FAULT);
}

}  // namespace
