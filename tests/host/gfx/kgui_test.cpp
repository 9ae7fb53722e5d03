// Fonts read from the root file system (an ofs on a RAM disk holding
// Debian's DejaVu Sans) and the glyph race's preparation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/block/blk.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/gfx/kgui.hpp"
#include "kernel/gfx/ttf.hpp"
#include "kernel/gfx/wig.hpp"
#include "kernel/klog.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/serial.hpp"
#include "tests/host/fake/arena.hpp"
#include "tests/host/fake/kdata.hpp"
#include "tests/host/gfx/ttf_testkit.hpp"

namespace {

// The host must have this font installed; SetUp asserts that the file read is over 100000 bytes.
const char* SANS = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

class Fonts : public ::testing::Test {
   protected:
    static constexpr u64 BLOCKS = 16384;
    // 64 MiB of host memory is handed to boot_memory as the fake's physical memory.
    fake::Arena arena{64ull << 20};
    fake::Kdata k;
    Kd kd = k.kd();
    // The RAM disk is 16384 blocks of 512 bytes, 8 MiB, and mount formats it.
    std::vector<u8> disk = std::vector<u8>(BLOCKS * 512);
    std::vector<u8> sans = ttfkit::read_file(SANS);

    void SetUp() override {
        fake::reset();
        serial::state_reset();
        fake::m().kdata = kd;
        ASSERT_NE(arena.base(), 0u);
        fake::boot_memory(arena, kd);
        klog::init(kd);
        ASSERT_GT(sans.size(), 100000u);
    }
    void mount() {
        blk::ram_init(kd, reinterpret_cast<u64>(disk.data()), BLOCKS);
        ASSERT_TRUE(fs::format_as(kd, 3, 128));
        ASSERT_TRUE(fs::ready(kd));
        fs::create_path(kd, "/lib", fs::T_DIR);
    }
    void store(const char* path, const std::vector<u8>& b) {
        u64 ino = fs::create_path(kd, path, fs::T_FILE);
        ASSERT_NE(ino, 0u);
        ASSERT_EQ(fs::write_at(kd, ino, 0, reinterpret_cast<u64>(b.data()), b.size()), b.size());
    }
    // Gives the font reader a 512 KiB arena of 128 frames. load_font needs this arena, while
    // grace_ready takes one itself when none exists.
    void arena_ready() { ASSERT_TRUE(ttf::init(kd, mem::frame_run(kd, 128), 128 * 4096)); }
    std::string sent() const { return fake::m().com1.sent; }
};

TEST_F(Fonts, LoadsAFontFileUpToOneMebibyte) {
    mount();
    arena_ready();
    std::vector<u8> big = sans, over = sans, tiny(11, 0);
    big.resize(kgui::FONT_MAX, 0);  // tables are found by offset: trailing bytes do no harm
    over.resize(kgui::FONT_MAX + 1, 0);
    store("/lib/sans.ttf", sans);
    store("/lib/big.ttf", big);
    store("/lib/over.ttf", over);
    store("/lib/tiny.ttf", tiny);
    store("/lib/junk.ttf", std::vector<u8>(4096, 0x55));
    // Each load returns the next slot index: sans gets 0, and big, padded to exactly FONT_MAX,
    // gets 1. One byte over the limit, an 11-byte file, a missing path and 4096 bytes of 0x55 all
    // give ttf::FAIL and take no slot.
    EXPECT_EQ(kgui::load_font(kd, "/lib/sans.ttf"), 0u);
    EXPECT_EQ(kgui::load_font(kd, "/lib/big.ttf"), 1u);
    EXPECT_EQ(kgui::load_font(kd, "/lib/over.ttf"), ttf::FAIL);
    EXPECT_EQ(kgui::load_font(kd, "/lib/tiny.ttf"), ttf::FAIL);
    EXPECT_EQ(kgui::load_font(kd, "/lib/missing.ttf"), ttf::FAIL);
    EXPECT_EQ(kgui::load_font(kd, "/lib/junk.ttf"), ttf::FAIL);
    // The bytes arrived whole: the loaded font's glyph for 'A' is the reference's.
    ttfkit::Bed ref;
    ASSERT_EQ(ref.load(sans), 0u);
    EXPECT_EQ(ttf::glyph_of(kd, 0, 'A'), ttf::glyph_of(ref.kd(), 0, 'A'));
    // Slot 1, the padded copy, maps the euro sign to the same glyph as the reference.
    EXPECT_EQ(ttf::glyph_of(kd, 1, 0x20AC), ttf::glyph_of(ref.kd(), 0, 0x20AC));
    EXPECT_EQ(kgui::load_font(kd, "/lib/sans.ttf"), 2u);
    EXPECT_EQ(kgui::load_font(kd, "/lib/sans.ttf"), 3u);
    EXPECT_EQ(kgui::load_font(kd, "/lib/sans.ttf"), ttf::FAIL);  // the reader holds four
}

TEST_F(Fonts, NothingMountedNoFont) {
    arena_ready();
    EXPECT_EQ(kgui::load_font(kd, "/lib/sans.ttf"), ttf::FAIL);
}

TEST_F(Fonts, RaceReadsTheRootFont) {
    mount();
    store("/lib/sans.ttf", sans);
    // With no arena yet, grace_ready loads the root font itself and reports the slot it got on
    // COM1.
    EXPECT_EQ(kgui::grace_ready(kd), 0u);
    EXPECT_EQ(sent(), "gui: grace font=0\n");
    EXPECT_EQ(wig::race_font(kd), 0u);
    EXPECT_NE(kgui::grace_soll(kd, 0), 0u);
    // The target value differs by index. A core run against index 0's target fills the glyph
    // cache, and grace_cold empties it again.
    EXPECT_NE(kgui::grace_soll(kd, 0), kgui::grace_soll(kd, 1));
    EXPECT_EQ(kgui::grace_core(kd, 0, 10, kgui::grace_soll(kd, 0)), 0u);
    EXPECT_GT(ttf::cache_used(kd), 0u);
    kgui::grace_cold(kd);
    EXPECT_EQ(ttf::cache_used(kd), 0u);
}

TEST_F(Fonts, RaceUsesFontsAlreadyLoadedQuietly) {
    mount();
    arena_ready();
    store("/lib/sans.ttf", sans);
    ASSERT_EQ(kgui::load_font(kd, "/lib/sans.ttf"), 0u);
    u64 arena = ttf::arena(kd);
    EXPECT_EQ(kgui::grace_ready(kd), 0u);
    // A font already in slot 0 is reused, with no log line and no new arena.
    EXPECT_EQ(sent(), "");
    EXPECT_EQ(ttf::arena(kd), arena);
}

TEST_F(Fonts, RaceWithoutDiskOrFont) {
    // No file system and no ATA disk (the fake's ports read all ones).
    EXPECT_EQ(kgui::grace_ready(kd), kgui::NO_RACE);
    EXPECT_EQ(sent(), "gui: grace font=4\n");
    // A second try keeps the arena it took.
    u64 arena = ttf::arena(kd);
    EXPECT_NE(arena, 0u);
    // Repeating the call reuses that arena instead of taking another.
    EXPECT_EQ(kgui::grace_ready(kd), kgui::NO_RACE);
    EXPECT_EQ(ttf::arena(kd), arena);
}

}  // namespace
