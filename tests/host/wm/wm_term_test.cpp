// Terminal windows: byte streams against the grid and cursor they must
// leave, resizing, the per-window UTF-8 lead, the tty binding's end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/drv/con/tty.hpp"
#include "kernel/drv/hid/kbd.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/sched/sched.hpp"
#include "tests/host/wm/wm_bed.hpp"

using wmtest::Bed;

namespace {

// A terminal window of cols x rows cells of the built-in 8 x 16 size (no
// TrueType font is set).
u64 term(Bed& b, u64 cols, u64 rows) {
    // Pixel sizes are whole multiples of the 8 x 16 cell, so the grid is exactly cols x rows.
    // Owner 1, position (0, 40), kind 1.
    return wm::create(b.kd(), 1, 0, 40, cols * 8, rows * 16, 1, reinterpret_cast<u64>("term"));
}

void put(Bed& b, u64 slot, const std::string& s) {
    // Every byte of a terminal write must be taken, including bytes that are dropped or cancelled.
    EXPECT_EQ(wm::term_write(b.kd(), slot, reinterpret_cast<u64>(s.data()), s.size()), s.size());
}

// Row r of the grid without its trailing blanks.
std::string row(Bed& b, u64 slot, u64 r) {
    std::string out;
    for (u64 c = 0; c < wm::term_cols(b.kd(), slot); ++c) out += static_cast<char>(wm::cell_get(b.kd(), slot, c, r));
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

struct Stream {
    const char* name;
    u64 cols, rows;
    std::string in;
    // Only the listed rows are checked; rows below them are not looked at.
    std::vector<std::string> want;  // the first rows
    u64 cx, cy;
};

}  // namespace

TEST(WmTerm, StreamsLeaveGridAndCursor) {
    // Tabs stop at multiples of 8 and wrap like text: in 10 columns, a tab from column 9 gives one
    // blank, wraps, and gives six more, so X lands at (6,1). A two-byte sequence up to U+00FF
    // becomes one byte, and anything larger shows as '?'. ESC is dropped but the rest of the
    // escape sequence is printed.
    const std::vector<Stream> cases = {
        {"cr lf", 80, 25, "ab\r\n", {"ab", ""}, 0, 1},
        {"wrap at the last column", 80, 25, std::string(81, 'x'), {std::string(80, 'x'), "x"}, 1, 1},
        {"cr returns on the line", 10, 3, "abcd\rX", {"Xbcd"}, 1, 0},
        {"lf on the last row scrolls", 10, 3, "A\nB\nC\n", {"B", "C", ""}, 0, 2},
        {"last column of the last row scrolls at once", 4, 2, "abcdefgh", {"efgh", ""}, 0, 1},
        {"bs at column 0", 10, 3, "\b", {""}, 0, 0},
        {"bs at column 5", 10, 3, "abcde\b", {"abcd"}, 4, 0},
        {"tab at column 3", 40, 3, "abc\tX", {"abc     X"}, 9, 0},
        {"tab at column 8", 40, 3, "abcdefgh\tX", {"abcdefgh        X"}, 17, 0},
        {"tab wraps like text", 10, 3, "abcdefghi\tX", {"abcdefghi", "      X"}, 7, 1},
        {"two-byte utf-8", 10, 3, "\xC3\xA9!", {"\xE9!"}, 2, 0},
        {"three-byte utf-8 is one ?", 10, 3, "\xE2\x82\xAC!", {"?!"}, 2, 0},
        {"two-byte above latin-1", 10, 3, "\xC5\x93", {"?"}, 1, 0},
        {"lone continuation byte", 10, 3, "\x80z", {"z"}, 1, 0},
        {"lead then ascii", 10, 3, "\xC3" "A", {"A"}, 1, 0},
        {"lead then lead", 10, 3, "\xC3\xC3", {"\xC3"}, 1, 0},
        {"control cancels the lead", 10, 3, "\xC3\r\xA9", {""}, 0, 0},
        {"escape shows its tail", 10, 3, "\x1B[31m", {"[31m"}, 4, 0},
        {"del and c1 dropped", 10, 3, "\x7F\xC2\x85q", {"q"}, 1, 0},
    };
    for (const Stream& t : cases) {
        // Each case gets a fresh Bed so that no cursor or lead byte carries over from the case
        // before.
        Bed b(1024, 600);
        u64 s = term(b, t.cols, t.rows);
        ASSERT_LT(s, wm::SLOTS) << t.name;
        ASSERT_EQ(wm::term_cols(b.kd(), s), t.cols) << t.name;
        put(b, s, t.in);
        for (u64 r = 0; r < t.want.size(); ++r) EXPECT_EQ(row(b, s, r), t.want[r]) << t.name << " row " << r;
        EXPECT_EQ(wm::term_cx(b.kd(), s), t.cx) << t.name;
        EXPECT_EQ(wm::term_cy(b.kd(), s), t.cy) << t.name;
    }
}

TEST(WmTerm, LeadByteBelongsToItsWindow) {
    Bed b(1024, 600);
    u64 a = term(b, 10, 3), c = term(b, 10, 3);
    // a's pending lead byte survives c's stray continuation byte, which c drops, and then it
    // completes é in a.
    put(b, a, "\xC3");
    put(b, c, "\xA9");  // a stray continuation for c
    put(b, a, "\xA9");
    EXPECT_EQ(row(b, a, 0), "\xE9");
    EXPECT_EQ(row(b, c, 0), "");
}

TEST(WmTerm, ResizeKeepsTheTopLeftBlock) {
    Bed b(1024, 700);
    u64 s = term(b, 40, 10);
    // Nine full rows wrap by themselves; the tenth holds five characters.
    std::string text;
    for (u64 r = 0; r < 10; ++r)
        for (u64 c = 0; c < (r < 9 ? 40u : 5u); ++c) text += static_cast<char>('a' + (r + c) % 26);
    put(b, s, text);
    std::vector<std::string> before;
    for (u64 r = 0; r < 10; ++r) before.push_back(row(b, s, r));
    u64 cx = wm::term_cx(b.kd(), s), cy = wm::term_cy(b.kd(), s);
    ASSERT_EQ(cx, 5u);
    ASSERT_EQ(cy, 9u);
    // Growing keeps the ten rows and the cursor where they were, and the new rows start blank.
    ASSERT_EQ(wm::resize_win(b.kd(), s, 80 * 8, 20 * 16), 1u);
    EXPECT_EQ(wm::term_cols(b.kd(), s), 80u);
    EXPECT_EQ(wm::term_rows(b.kd(), s), 20u);
    for (u64 r = 0; r < 10; ++r) EXPECT_EQ(row(b, s, r), before[r]) << r;
    for (u64 r = 10; r < 20; ++r) EXPECT_EQ(row(b, s, r), "") << r;
    EXPECT_EQ(wm::term_cx(b.kd(), s), cx);
    EXPECT_EQ(wm::term_cy(b.kd(), s), cy);
    // Shrinking keeps the top-left 20 x 5 block, not the rows around the cursor. cy is clamped
    // from 9 to 4 and cx stays at 5.
    ASSERT_EQ(wm::resize_win(b.kd(), s, 20 * 8, 5 * 16), 1u);
    for (u64 r = 0; r < 5; ++r) EXPECT_EQ(row(b, s, r), before[r].substr(0, 20)) << r;
    EXPECT_EQ(wm::term_cx(b.kd(), s), 5u);
    EXPECT_EQ(wm::term_cy(b.kd(), s), 4u);
    // Below one cell the grid goes inert with the cursor at the origin.
    b.win(s).w = 7;  // a client narrower than one cell
    wm::term_setup(b.kd(), s);
    EXPECT_EQ(wm::term_cols(b.kd(), s), 0u);
    EXPECT_EQ(wm::term_cx(b.kd(), s), 0u);
    EXPECT_EQ(wm::term_cy(b.kd(), s), 0u);
    put(b, s, "abc");
    EXPECT_EQ(wm::term_cx(b.kd(), s), 0u);
}

TEST(WmTerm, OnlyTheFirst4096CellsHoldText) {
    Bed b(2000, 1200);
    u64 s = term(b, 240, 67);
    ASSERT_EQ(wm::term_rows(b.kd(), s), 67u);
    // 4096 = 17 * 240 + 16, so cell (15,17) is the last one stored and (16,17) reads as blank. The
    // cursor still moves through all 18 full rows: cy = 18.
    put(b, s, std::string(240 * 18, 'x'));
    EXPECT_EQ(wm::cell_get(b.kd(), s, 15, 17), static_cast<u64>('x'));
    EXPECT_EQ(wm::cell_get(b.kd(), s, 16, 17), 0x20u);
    EXPECT_EQ(wm::cell_get(b.kd(), s, 239, 16), static_cast<u64>('x'));
    EXPECT_EQ(wm::term_cy(b.kd(), s), 18u);
}

TEST(WmTerm, WithoutFontCellsStayBackground) {
    Bed b(1024, 600);
    // With no font set, the text draws nothing, and all 80 x 48 pixels keep the back colour.
    u64 s = term(b, 10, 3);
    put(b, s, "HHHH");
    u64 bg = b.win(s).back_colour;
    for (u64 y = 0; y < 48; ++y)
        for (u64 x = 0; x < 80; ++x) ASSERT_EQ(wm::wget(b.kd(), s, x, y), bg) << x << "," << y;
}

TEST(WmTerm, ScrollMovesPixelsUpOneCell) {
    Bed b(1024, 600);
    u64 s = term(b, 10, 3);
    // Pixel row 20 lies in cell row 1, which covers pixels 16 to 31. After one scroll it has moved
    // up 16 rows to row 4, and row 20 holds what was at row 36, the background.
    for (u64 x = 0; x < 80; ++x) wm::wpixel(b.kd(), s, x, 20, 0x123456);
    wm::term_scroll(b.kd(), s);
    EXPECT_EQ(wm::wget(b.kd(), s, 5, 4), 0x123456u);
    EXPECT_EQ(wm::wget(b.kd(), s, 5, 20), b.win(s).back_colour);
}

TEST(WmTerm, SinkCountsAndDamages) {
    Bed b(1024, 600);
    u64 s = term(b, 10, 3);
    u64 other = b.create(300, 40, 64, 32);
    b.settle();
    // `term_outs` counts every call, including those for the plain window and the empty slot 15.
    // Only the terminal's byte is put, and it marks the screen dirty. A write to a non-terminal
    // returns 0.
    wm::term_out(b.kd(), s, 'k');
    wm::term_out(b.kd(), other, 'k');
    wm::term_out(b.kd(), 15, 'k');
    EXPECT_EQ(wm::term_outs(b.kd()), 3u);
    EXPECT_EQ(wm::term_puts_n(b.kd()), 1u);
    EXPECT_EQ(row(b, s, 0), "k");
    EXPECT_NE(b.g().dirty_on, 0u);
    EXPECT_EQ(wm::term_write(b.kd(), other, reinterpret_cast<u64>("x"), 1), 0u);
}

TEST(WmTerm, KeyTtyFollowsTheFocusedTerminal) {
    Bed b(1024, 600);
    u64 s = term(b, 10, 3);
    EXPECT_EQ(wm::key_tty(b.kd()), wm::NO_TTY);
    // The keyboard tty follows the focus. Creating the plain window gives it the focus, and
    // because it has no binding the result is `NO_TTY`.
    wm::bind_tty(b.kd(), s, 2);
    EXPECT_EQ(wm::tty_of(b.kd(), s), 2u);
    EXPECT_EQ(wm::key_tty(b.kd()), 2u);
    u64 p = b.create(300, 40, 64, 32);
    EXPECT_EQ(wm::focus(b.kd()), p);
    EXPECT_EQ(wm::key_tty(b.kd()), wm::NO_TTY);
}

TEST(WmTerm, BindingEndsWithTheWindow) {
    Bed b(1024, 600);
    tty::init(b.kd());
    u64 s = term(b, 10, 3);
    wm::bind_tty(b.kd(), s, tty::console());
    tty::set_window(b.kd(), tty::console(), s);
    tty::set_sink(b.kd(), tty::console(), tty::SINK_WINDOW);
    put(b, s, "old");
    // Destroying the window ends the binding: the console's sink goes back from the window to
    // serial. The next terminal reuses the slot but starts unbound, blank and with the cursor at
    // 0.
    ASSERT_EQ(wm::destroy(b.kd(), s), 1u);
    EXPECT_EQ(tty::sink(b.kd(), tty::console()), tty::SINK_SERIAL);
    u64 again = term(b, 10, 3);
    ASSERT_EQ(again, s);
    EXPECT_EQ(wm::tty_of(b.kd(), again), wm::NO_TTY);
    EXPECT_EQ(row(b, again, 0), "");
    EXPECT_EQ(wm::term_cx(b.kd(), again), 0u);
}

TEST(WmTerm, DumpPrintsNonBlankRows) {
    Bed b(1024, 600);
    u64 s = term(b, 10, 4);
    // "\n\nhi" puts "hi" on row 2. The dump prints only that non-blank row, with its number.
    put(b, s, "\n\nhi");
    b.clear_log();
    wm::term_dump(b.kd(), s);
    EXPECT_EQ(b.log(), "wm: termzeile 2 [hi]\n");
}

// Typed bytes go to the focused terminal window's tty once the window
// manager runs, to no tty while another window has the focus, and to the
// console before the window manager runs.
TEST(WmTerm, KeysGoToTheFocusedTerminalsTty) {
    Bed b(1024, 600);
    Kd kd = b.kd();
    tty::init(kd);
    u64 mine = tty::alloc_log(kd);
    ASSERT_TRUE(tty::valid(kd, mine));
    ASSERT_NE(mine, tty::console());
    // With `lflag` at 0 each byte can be read at once, so `waiting` counts the single byte
    // delivered.
    for (u64 t : {tty::console(), mine}) tty::s(kd, t, tty::f::lflag, 0);  // raw: each byte readable at once
    u64 s = term(b, 10, 3);
    wm::bind_tty(kd, s, mine);
    u64 other = b.create(300, 40, 64, 32);
    struct {
        const char* what;
        u64 focus;
        bool ready;
        u64 want;  // tty the byte must reach, 0xFF none
    } cases[] = {{"terminal", s, true, mine}, {"other window", other, true, 0xFF}, {"no window manager", s, false, 0}};
    for (auto c : cases) {
        wm::set_focus(kd, c.focus);
        b.g().ready = c.ready ? 1 : 0;
        kbd::deliver(kd, 'k');
        // `ready` is set back to 1 straight after delivery, so later steps always see a running
        // manager.
        b.g().ready = 1;
        for (u64 t : {tty::console(), mine}) {
            EXPECT_EQ(tty::waiting(kd, t), t == c.want ? 1u : 0u) << c.what << " tty " << t;
            while (tty::waiting(kd, t) != 0) EXPECT_EQ(tty::take(kd, t), static_cast<u64>('k'));
        }
    }
}

// A terminal's cells are its owner's frame as its buffer is: with room above
// the frame reserve for the buffer alone, a user's terminal is not made and
// keeps nothing, a plain window of that size is, and the host root's
// terminal goes on into the reserve.
TEST(WmTerm, AUsersTerminalStopsAtTheFrameReserve) {
    Bed b;
    constexpr u64 USER = 3, ROOT = 1;
    sched::tset(b.kd(), USER, sched::f::pid, 40);
    sched::tset(b.kd(), USER, sched::f::state, sched::READY);
    for (u64 fld : {sched::f::uid, sched::f::euid}) sched::tset(b.kd(), USER, fld, 1000);
    // n = 512 * 64 * 4 / 4096 = 32 frames, the buffer alone. Setting the reserve to free0 - n
    // leaves exactly that much room above it.
    const u64 w = 64 * 8, h = 4 * 16, n = w * h * 4 / 4096;
    auto make = [&](u64 owner, u64 kind) {
        return wm::create(b.kd(), owner, 0, 40, w, h, kind, reinterpret_cast<u64>("term"));
    };
    u64 free0 = mem::frames_free(b.kd());
    kstate::set(b.kd(), layout::MEM_USER_RESERVE, free0 - n);
    // The user's terminal needs frames for its cells on top of the buffer, so it is refused, and
    // the buffer's frames are given back.
    EXPECT_EQ(make(USER, 1), wm::NONE);
    EXPECT_EQ(mem::frames_free(b.kd()), free0) << "the buffer went back";
    u64 plain = make(USER, 0);
    ASSERT_NE(plain, wm::NONE);
    wm::destroy(b.kd(), plain);
    // The same terminal for owner 1 is made and works, using frames in the reserve. Afterwards
    // every frame is returned.
    u64 t = make(ROOT, 1);
    ASSERT_NE(t, wm::NONE);
    put(b, t, "ok");
    EXPECT_EQ(row(b, t, 0), "ok");
    wm::destroy(b.kd(), t);
    EXPECT_EQ(mem::frames_free(b.kd()), free0);
}
