// Long terminal writes into a large window: the pixels written with
// interrupts off in one stretch stay a small part of the window, many lines
// cost about one move of the window instead of one per line, the result is
// the one byte-at-a-time scrolling gives, and a window closed between two
// stretches is left alone.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kernel/arch/cpu.hpp"
#include "kernel/gfx/ttf.hpp"
#include "kernel/sched/sched.hpp"
#include "tests/host/wm/wm_bed.hpp"

using wmtest::Bed;

namespace {

const char* MONO = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";

// A machine with the monospaced font set, so cells carry real glyph pixels.
struct Mono {
    Bed b{1024, 600};
    std::vector<u64> arena = std::vector<u64>((8u << 20) / 8);
    std::vector<u8> bytes;
    Mono() {
        Kd kd = b.kd();
        std::ifstream in(MONO, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
        ttf::init(kd, reinterpret_cast<u64>(arena.data()), arena.size() * 8);
        u64 font = ttf::load_font(kd, reinterpret_cast<u64>(bytes.data()), bytes.size());
        if (font < ttf::MAX_FONTS) wm::set_fonts(kd, font, 15, font, 16);
    }
    u64 term(u64 w, u64 h) { return wm::create(b.kd(), 1, 0, 40, w, h, 1, reinterpret_cast<u64>("term")); }
    u64 write(u64 slot, const std::string& s) {
        return wm::term_write(b.kd(), slot, reinterpret_cast<u64>(s.data()), s.size());
    }
    // A w x h terminal with the cursor on its last row: every line feed
    // from here scrolls.
    u64 term_at_bottom(u64 w, u64 h) {
        u64 s = term(w, h);
        if (s < wm::SLOTS) write(s, std::string(wm::term_rows(b.kd(), s), '\n'));
        return s;
    }
};

// What programs write: text with descenders, Latin-1 in UTF-8, tabs,
// carriage returns, backspaces and runs of empty lines, cut into 2108-sized
// calls of 256 bytes.
std::vector<std::string> calls() {
    std::string all;
    for (int i = 0; i < 40; ++i) {
        all += "gjpqy_| \xC3\x89\xC3\x87\xC3\xA9 line " + std::to_string(i) + "\tcol\r>\n";
        if (i % 7 == 0) all += std::string(30 + i, '\n');
        if (i % 5 == 0) all += std::string(300, 'W') + "\b\bab\n";
    }
    all += std::string(256, '\n');
    std::vector<std::string> out;
    for (u64 at = 0; at < all.size(); at += 256) out.push_back(all.substr(at, 256));
    return out;
}

std::string cells(Bed& b, u64 s) {
    std::string out;
    for (u64 r = 0; r < wm::term_rows(b.kd(), s); ++r)
        for (u64 c = 0; c < wm::term_cols(b.kd(), s); ++c) out += static_cast<char>(wm::cell_get(b.kd(), s, c, r));
    return out;
}

// Two windows of w x h show the same pixels.
void expect_same_pixels(const wm::Win& a, const wm::Win& r, u64 w, u64 h) {
    u64 differ = 0, first = w * h;
    for (u64 i = 0; i < w * h; ++i) {
        u32 pa, pr;
        std::memcpy(&pa, reinterpret_cast<const void*>(a.pixels + i * 4), 4);
        std::memcpy(&pr, reinterpret_cast<const void*>(r.pixels + i * 4), 4);
        if (pa != pr && differ++ == 0) first = i;
    }
    EXPECT_EQ(differ, 0u) << "first at x=" << first % w << " y=" << first / w;
}

}  // namespace

TEST(WmTermHold, LongWritesHoldInterruptsOffBrieflyAndMatchByteAtATime) {
    Mono m;
    Kd kd = m.b.kd();
    ASSERT_LT(wm::font_mono(kd), 4u) << "no DejaVuSansMono";
    constexpr u64 W = 2048, H = 1152;
    u64 fast = m.term(W, H), ref = m.term(W, H);
    ASSERT_LT(fast, wm::SLOTS);
    ASSERT_LT(ref, wm::SLOTS);
    u64 rows = wm::term_rows(kd, fast);
    ASSERT_GT(rows, 40u);
    std::vector<std::string> text = calls();
    u64 lines = 0;
    for (const std::string& c : text)
        for (char ch : c) lines += ch == '\n' ? 1 : 0;
    ASSERT_GT(lines, 2 * rows);

    // The reference: one byte at a time, each line feed at the bottom moving
    // the whole text area up by one cell at once.
    for (const std::string& c : text)
        for (char ch : c) wm::term_putc(kd, ref, static_cast<u8>(ch));

    fake::m().irq = true;
    fake::m().off_words = fake::m().off_words_max = 0;
    for (const std::string& c : text) ASSERT_EQ(m.write(fast, c), c.size());
    EXPECT_TRUE(fake::m().irq);
    // Every stretch with interrupts off writes at most a sixteenth of the
    // window's pixels (a pixel is half a word).
    EXPECT_LE(fake::m().off_words_max * 2, W * H / 16) << "pixels written in one stretch";

    EXPECT_EQ(cells(m.b, fast), cells(m.b, ref));
    EXPECT_EQ(wm::term_cx(kd, fast), wm::term_cx(kd, ref));
    EXPECT_EQ(wm::term_cy(kd, fast), wm::term_cy(kd, ref));
    expect_same_pixels(m.b.win(fast), m.b.win(ref), W, H);
}

// Many lines in one call cost about one move of the text area per call, not
// one per line: counted in words written, interrupts off or on.
TEST(WmTermHold, ManyLinesCostOneMove) {
    Mono m;
    Kd kd = m.b.kd();
    constexpr u64 W = 2048, H = 1152;
    u64 s = m.term_at_bottom(W, H);
    ASSERT_LT(s, wm::SLOTS);
    u64 rows = wm::term_rows(kd, s);
    fake::m().irq = false;  // every word counts as written with interrupts off
    fake::m().off_words = 0;
    for (int call = 0; call < 4; ++call) ASSERT_EQ(m.write(s, std::string(256, '\n')), 256u);
    u64 total = fake::m().off_words;
    // 1024 line feeds: moves of at most rows - 1 lines each, one window's
    // words per move; one line at a time would be 1024 moves.
    u64 moves = 4 * (256 / (rows - 1) + 2);
    EXPECT_LE(total, moves * W * H / 2);
    EXPECT_EQ(wm::term_cy(kd, s), rows - 1);
}

// A window closed while a write has let the lock go: the write stops, and the
// window that takes the slot next gets nothing of it.
TEST(WmTermHold, CloseBetweenStretchesStopsTheWrite) {
    Mono m;
    Kd kd = m.b.kd();
    constexpr u64 W = 2048, H = 1152;
    u64 s = m.term_at_bottom(W, H);
    ASSERT_LT(s, wm::SLOTS);
    std::string text;
    for (int i = 0; i < 200; ++i) text += "abc\n";
    u64 again = wm::NONE;
    fake::m().irq = true;
    fake::m().on_irq_restore = [&] {
        wm::destroy(kd, s);
        again = m.term(640, 480);
    };
    u64 n = m.write(s, text);
    fake::m().on_irq_restore = nullptr;
    ASSERT_EQ(again, s) << "the lock was never let go";
    EXPECT_LT(n, text.size());
    EXPECT_EQ(cells(m.b, again), std::string(wm::term_cols(kd, again) * wm::term_rows(kd, again), ' '));
    EXPECT_EQ(wm::term_cx(kd, again), 0u);
    EXPECT_EQ(wm::term_cy(kd, again), 0u);
}

// A system call's write begins with interrupts off: between its holds they
// come on (the tick held back comes in), so no stretch with them off moves
// more than a small part of the window.
TEST(WmTermHold, CallsWriteWithInterruptsOnBetweenHolds) {
    Mono m;
    Kd kd = m.b.kd();
    constexpr u64 W = 2048, H = 1152;
    u64 s = m.term_at_bottom(W, H);
    ASSERT_LT(s, wm::SLOTS);
    // The writer may sleep, as a process in a system call does.
    constexpr u64 IDLE = 31;
    sched::tset(kd, IDLE, sched::f::kind, sched::KIND_IDLE);
    cpu::set(kd, 0, cpu::IDLE, IDLE);
    u64 rows = wm::term_rows(kd, s), id = m.b.win(s).id;
    std::string feeds(256, '\n');
    fake::m().irq = false;
    fake::m().off_words = fake::m().off_words_max = 0;
    for (int call = 0; call < 4; ++call)
        ASSERT_EQ(wm::term_write_id(kd, s, id, reinterpret_cast<u64>(feeds.data()), feeds.size()), 256u);
    EXPECT_GT(fake::m().off_words_max, 0u);
    EXPECT_LE(fake::m().off_words_max * 2, W * H / 16) << "pixels written in one stretch";
    EXPECT_EQ(wm::term_cy(kd, s), rows - 1);
}

// A terminal with text made larger with a buffer painted beforehand with no
// lock held: under the lock only the text is drawn, and the window ends as
// a resize in place leaves it, cell for cell and pixel for pixel.
TEST(WmTermHold, GrowingIntoAPaintedBufferDrawsOnlyTheText) {
    Mono m;
    Kd kd = m.b.kd();
    constexpr u64 W = 2048, H = 1152;
    u64 fast = m.term(640, 480), ref = m.term(640, 480);
    ASSERT_LT(fast, wm::SLOTS);
    ASSERT_LT(ref, wm::SLOTS);
    std::string text;
    for (int i = 0; i < 30; ++i) text += "gjpqy line " + std::to_string(i) + "\tend\n";
    m.write(fast, text);
    m.write(ref, text);
    ASSERT_EQ(wm::resize_win(kd, ref, W, H), 1u);

    fake::m().irq = true;
    fake::m().off_words = fake::m().off_words_max = 0;
    wm::Fresh f{};
    ASSERT_EQ(wm::prepare(kd, m.b.win(fast).owner, W, H, 0, f), 1u);
    EXPECT_EQ(fake::m().off_words_max, 0u) << "the buffer is painted with interrupts on";
    ASSERT_EQ(wm::resize_from(kd, fast, W, H, f), 1u);
    EXPECT_EQ(f.pixels, 0u) << "the buffer is the window's now";
    EXPECT_TRUE(fake::m().irq);
    EXPECT_LE(fake::m().off_words_max * 2, W * H / 16) << "pixels written under the lock";

    EXPECT_EQ(wm::win_w(kd, fast), W);
    EXPECT_EQ(wm::win_h(kd, fast), H);
    EXPECT_EQ(cells(m.b, fast), cells(m.b, ref));
    expect_same_pixels(m.b.win(fast), m.b.win(ref), W, H);
}
