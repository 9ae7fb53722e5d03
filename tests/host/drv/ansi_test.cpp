// The ANSI interpreter against a framebuffer in host memory: cursor moves and
// clamping, erasing, reverse video, the cursor's visibility, malformed input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/drv/con/ansi.hpp"
#include "kernel/gfx/fb.hpp"
#include "kernel/gfx/font.hpp"
#include "tests/host/fake/kdata.hpp"
#include "tests/host/fake/panel.hpp"

namespace {

// The framebuffer is 320 x 160 pixels in host memory; with 8 x 16 pixel cells that gives 40
// columns and 10 rows, the limits the clamping cases use.
struct Ansi : ::testing::Test {
    fake::Kdata k;
    Kd kd = k.kd();
    std::vector<u32> screen;
    static constexpr u64 W = 320, H = 160;  // 40 x 10 cells
    void SetUp() override {
        fake::reset();
        fake::m().kdata = kd;
        screen.assign(W * H, 0);
        fb::State& st = fb::st(kd);
        fake::panel(st, W, H, W, reinterpret_cast<u64>(screen.data()));
        st.echo_on = 1;
        ansi::apply_color(kd);
    }
    void feed(const std::string& s) {
        // Bytes go in one at a time, because the interpreter keeps its sequence state between
        // calls.
        for (char c : s) ansi::feed(kd, static_cast<u8>(c));
    }
    u64 cx() { return fb::cx(kd); }
    u64 cy() { return fb::cy(kd); }
    // Any lit pixel in the cell.
    bool inked(u64 col, u64 row) {
        // Cell (col, row) covers pixels col*8 to col*8+7 across and row*16 to row*16+15 down.
        for (u64 y = row * 16; y < row * 16 + 16; ++y)
            for (u64 x = col * 8; x < col * 8 + 8; ++x)
                if (screen[y * W + x] != 0) return true;
        return false;
    }
};

TEST_F(Ansi, CursorMovesAndClamping) {
    const struct {
        const char* seq;
        u64 col, row;
    } cases[] = {
        {"\x1b[5;7H", 6, 4},    {"\x1b[H", 0, 0},        {"\x1b[0;0H", 0, 0},   {"\x1b[999;999H", 39, 9},
        {"\x1b[3;3f\x1b[A", 2, 1}, {"\x1b[0A", 2, 0},    {"\x1b[9A", 2, 0},     {"\x1b[4B", 2, 4},
        {"\x1b[99B", 2, 9},     {"\x1b[5C", 7, 9},       {"\x1b[99C", 39, 9},   {"\x1b[3D", 36, 9},
        {"\x1b[99D", 0, 9},
    };
    // The cases run in order on one cursor, each starting where the last ended. Parameters count
    // from 1, so 5;7H lands at column 6, row 4; 0 acts as 1, and 999 clamps to 39, 9.
    for (const auto& c : cases) {
        feed(c.seq);
        EXPECT_EQ(cx(), c.col) << c.seq + 1;
        EXPECT_EQ(cy(), c.row) << c.seq + 1;
    }
    // There are 13 strings, but one holds two sequences (f, then A), so 14 are counted.
    EXPECT_EQ(ansi::seqs(kd), 14u);
}

TEST_F(Ansi, EraseDisplayAndLine) {
    // Writes three rows of ten X's, each ended by CR LF.
    for (int r = 0; r < 3; ++r) feed("XXXXXXXXXX\r\n");
    EXPECT_TRUE(inked(0, 0));
    feed("\x1b[2;5H\x1b[K");  // row 1 from column 4 on
    EXPECT_TRUE(inked(3, 1));
    EXPECT_FALSE(inked(4, 1));
    EXPECT_EQ(cx(), 4u);
    feed("\x1b[1K");  // row 1 up to and with the cursor
    EXPECT_FALSE(inked(0, 1));
    EXPECT_TRUE(inked(0, 2));
    // 2J blanks the whole screen and leaves the cursor where it was, at column 4, row 1.
    feed("\x1b[2J");
    EXPECT_FALSE(inked(0, 0));
    EXPECT_FALSE(inked(0, 2));
    EXPECT_EQ(cx(), 4u);
    EXPECT_EQ(cy(), 1u);
}

TEST_F(Ansi, ReverseVideo) {
    feed("\x1b[7m");
    // Reverse video puts the foreground color in as background, and the bare m resets it to 0.
    EXPECT_EQ(fb::st(kd).bg, ansi::fg(kd));
    feed("\x1b[m");
    EXPECT_EQ(fb::st(kd).bg, 0u);
    feed("\x1b[1;7m");
    EXPECT_EQ(ansi::g(kd, ansi::f::reverse), 1u);
    feed("\x1b[27m");
    EXPECT_EQ(ansi::g(kd, ansi::f::reverse), 0u);
}

TEST_F(Ansi, CursorVisibility) {
    feed("\x1b[?25l");
    EXPECT_FALSE(fb::cursor_on(kd));
    feed("\x1b[25h");  // without the private marker: nothing
    EXPECT_FALSE(fb::cursor_on(kd));
    feed("\x1b[?25h");
    EXPECT_TRUE(fb::cursor_on(kd));
}

TEST_F(Ansi, MalformedSequences) {
    feed("\x1b(B");  // ESC ( is dropped with the "(", the B is drawn
    EXPECT_TRUE(inked(0, 0));
    EXPECT_EQ(cx(), 1u);
    feed("\x1b[12\n");  // a control byte abandons the sequence and acts
    EXPECT_EQ(cy(), 1u);
    EXPECT_FALSE(ansi::active(kd));
}

TEST_F(Ansi, ParametersStopAtEightAndSaturate) {
    feed("\x1b[1;2;3;4;5;6;7;8;9;10m");
    EXPECT_EQ(ansi::g(kd, ansi::f::count), 8u);
    // Only eight parameters are kept: after the eighth the separators are ignored and the digits
    // keep adding to it, 8, then 89, 891 and 8910.
    EXPECT_EQ(ansi::par(kd, 7), 8910u);
    feed("\x1b[" + std::string(40, '9') + "A");
    // Forty 9s saturate instead of wrapping, so each move clamps at the screen edge.
    EXPECT_EQ(cy(), 0u);
    feed("\x1b[" + std::string(40, '9') + ";" + std::string(40, '9') + "H");
    EXPECT_EQ(cx(), 39u);
    EXPECT_EQ(cy(), 9u);
}

}  // namespace
