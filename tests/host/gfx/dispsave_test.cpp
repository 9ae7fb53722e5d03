// The remembered display mode on an ofs RAM disk, across "reboots" of the
// same image. The switch itself needs the adapter: here the framebuffer is
// not up, so every application is refused after the try counter was raised.
#include "kernel/gfx/dispsave.hpp"
#include "kernel/gfx/vmode.hpp"
#include "tests/host/fs/ofs_world.hpp"

namespace {

// Fixture that keeps one ofs image across simulated boots; file() reads back what the save wrote,
// and start() brings the same image up again.
class Dispsave : public ofs_world::Disk {
   protected:
    std::string file() {
        u64 ino = fs::path(kd, "/system/BILDMODUS");
        if (ino == 0) return "<none>";
        char buf[64] = {};
        u64 n = fs::read_at(kd, ino, 0, ofs_world::a(buf), 63);
        return std::string(buf, n);
    }
    // The reboot keeps the image's contents, so the file and its try counter carry over from one
    // start to the next; ready is set afresh on each start.
    void start() {
        reboot();
        ASSERT_TRUE(fs::mount(kd));
        vmode::st(kd).ready = 1;  // probed, but no framebuffer
    }
};

}  // namespace

TEST_F(Dispsave, FieldsAreRightAlignedDigits) {
    char buf[40] = {};
    dispsave::bauen(ofs_world::a(buf), 123456789, 1024, 32, 0);
    // Each number fills eight right-aligned digits and only its low eight are kept, so 123456789
    // is written as 23456789; "w=23456789 " is 11 characters, and the height's digits begin after
    // "h=", at offset 13.
    EXPECT_EQ(std::string(buf, 31), "w=23456789 h=00001024 t=32 v=0\n");
    EXPECT_EQ(dispsave::ziffern(ofs_world::a(buf), 13, 8), 1024u);
    buf[15] = 'x';
    // One non-digit inside the eight-digit field makes the whole field read as all ones.
    EXPECT_EQ(dispsave::ziffern(ofs_world::a(buf), 13, 8), ~0ull);
}

TEST_F(Dispsave, TriesAreCountedAcrossStartsAndGivenUp) {
    fresh(2, 4096);
    ASSERT_TRUE(fs::mount(kd));
    // A zero width is not stored, so the file first appears with the 1280x1024 mode.
    EXPECT_EQ(dispsave::remember(kd, 0, 768, 32), 0u);
    ASSERT_EQ(dispsave::remember(kd, 1280, 1024, 32), 1u);
    EXPECT_EQ(file(), "w=00001280 h=00001024 t=32 v=0\n");
    const char* want[] = {"w=00001280 h=00001024 t=32 v=1\n", "w=00001280 h=00001024 t=32 v=2\n",
                          "w=00000000 h=00000000 t=32 v=0\n", "w=00000000 h=00000000 t=32 v=0\n"};
    // Traced: starts one and two raise v to 1 and 2 and are refused; the third gives up and writes
    // a zeroed mode with v=0, which the fourth finds as no mode at all.
    const u64 outcome[] = {dispsave::REFUSED, dispsave::REFUSED, dispsave::USED_UP, dispsave::NONE};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        start();
        dispsave::anwenden(kd);
        EXPECT_EQ(vmode::save_why(kd), outcome[i]);
        EXPECT_EQ(file(), want[i]);
        EXPECT_FALSE(vmode::save_applied(kd));
    }
    EXPECT_NE(fake::m().com1.sent.find("disp: save none"), std::string::npos);
}

// Checked in turn: no file, a file cut off before its last digit, letters inside a digit field,
// separators changed around intact digits, and finally the adapter not being ready.
TEST_F(Dispsave, DamagedFilesAndMissingSupport) {
    fresh(2, 4096);
    ASSERT_TRUE(fs::mount(kd));
    vmode::st(kd).ready = 1;
    dispsave::anwenden(kd);
    EXPECT_EQ(vmode::save_why(kd), dispsave::NONE);
    mk("/system", fs::T_DIR);
    put(mk("/system/BILDMODUS"), 0, "w=00001280 h=00001024 t=32 v=");
    dispsave::anwenden(kd);
    EXPECT_EQ(vmode::save_why(kd), dispsave::UNREADABLE);
    put(fs::path(kd, "/system/BILDMODUS"), 0, "W:00001280,h=0000a024 t=32 v=0\n");
    dispsave::anwenden(kd);
    EXPECT_EQ(vmode::save_why(kd), dispsave::UNREADABLE);
    put(fs::path(kd, "/system/BILDMODUS"), 0, "W:00001280,H:00001024;t:32;v:0\n");
    EXPECT_EQ(dispsave::read(kd), 0u);  // only the digit fields count
    vmode::st(kd).ready = 0;
    dispsave::anwenden(kd);
    EXPECT_EQ(vmode::save_why(kd), dispsave::NOT_READY);
}
