#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kernel/serial.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

class Serial : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        serial::state_reset();
    }
    std::string& sent() { return fake::m().com1.sent; }
};

}  // namespace

TEST_F(Serial, InitProgramsThirtyEightThousandFourHundredBaud8N1) {
    serial::init();
    auto& u = fake::m().com1;
    EXPECT_EQ(u.dll, 3);
    EXPECT_EQ(u.dlm, 0);
    EXPECT_EQ(u.regs[3], 0x03);
    EXPECT_EQ(u.regs[2], 0xC7);
    EXPECT_EQ(u.regs[4], 0x0B);
    EXPECT_EQ(u.regs[1], 0x00);
}

TEST_F(Serial, NumberFormats) {
    struct Case {
        void (*print)();
        std::string text;
    };
    const Case cases[] = {
        {[] { serial::pad_dec(0, 3); }, "  0"},
        {[] { serial::pad_dec(12345, 3); }, "12345"},
        {[] { serial::dec(0); }, "0"},
        {[] { serial::dec(~0ull); }, "18446744073709551615"},
        {[] { serial::hex(0); }, "0x0"},
        {[] { serial::hex(0x1F); }, "0x1f"},
        {[] { serial::hex(~0ull); }, "0xffffffffffffffff"},
        {[] { serial::hex_width(0x1F, 4); }, "0x001f"},
        {[] { serial::hex_width(0x12345, 2); }, "0x45"},
        {[] { serial::nl(); }, "\n"},
        {[] { serial::text("a\0b", 3); }, std::string("a\0b", 3)},
    };
    for (const Case& c : cases) {
        sent().clear();
        c.print();
        EXPECT_EQ(sent(), c.text);
    }
    EXPECT_EQ(serial::hex_digits(0), 1u);
    EXPECT_EQ(serial::hex_digits(0x100), 3u);
    EXPECT_EQ(serial::digit(10), 'a');
}

TEST_F(Serial, ProbeOfAMissingUartSwitchesOutputOff) {
    EXPECT_EQ(serial::lsr_roh(), 0x100u);
    EXPECT_EQ(serial::scr_roh(), 0x100u);
    fake::m().com1.present = false;
    EXPECT_FALSE(serial::probe());
    EXPECT_EQ(serial::off(), 1u);
    EXPECT_EQ(serial::scr_roh(), 0xFFu);
    u64 reads = fake::m().com1.lsr_reads;
    serial::puts("nothing");
    EXPECT_EQ(fake::m().com1.lsr_reads, reads);
}

TEST_F(Serial, ProbeOfAPresentUart) {
    EXPECT_TRUE(serial::probe());
    EXPECT_EQ(serial::off(), 0u);
    EXPECT_EQ(serial::scr_roh(), 0xA5u);
    EXPECT_EQ(serial::lsr_roh(), 0x60u);
}

TEST_F(Serial, SixteenthDroppedByteSwitchesTheLineOff) {
    fake::m().com1.tx_ready = false;
    for (int i = 0; i < 15; ++i) serial::put('x');
    EXPECT_EQ(serial::verworfen(), 15u);
    EXPECT_EQ(serial::off(), 0u);
    serial::put('x');
    EXPECT_EQ(serial::verworfen(), 16u);
    EXPECT_EQ(serial::off(), 1u);
    fake::m().com1.tx_ready = true;
    serial::put('y');
    EXPECT_EQ(sent(), "");
}

TEST_F(Serial, PortWordChoosesCom2) {
    fake::Kdata k;
    serial::set_port(k.kd(), 0x2F8);
    EXPECT_EQ(serial::port(), 0x2F8);
    serial::puts("two");
    EXPECT_EQ(fake::m().com2.sent, "two");
    EXPECT_EQ(sent(), "");
    serial::set_port(k.kd(), 0);
    EXPECT_EQ(serial::port(), 0x3F8);
}

TEST_F(Serial, PortWordTooWideStops) {
    fake::Kdata k;
    serial::set_port(k.kd(), 0x10000);
    EXPECT_DEATH(serial::port(), "^panic: integer overflow casting 'u64' to 'u16' at kernel/serial.cpp:");
}

TEST_F(Serial, Receive) {
    EXPECT_EQ(serial::rx_take(), 0x100u);
    fake::m().com1.rx = {0x00, 'a'};
    EXPECT_TRUE(serial::rx_ready());
    EXPECT_EQ(serial::rx_take(), 0u);
    EXPECT_EQ(serial::rx_take(), u64('a'));
    fake::m().com1.rx.assign(100, 'z');
    serial::drain_fifo();
    EXPECT_EQ(fake::m().com1.rx.size(), 36u);
}

TEST_F(Serial, LineLockTakenOnceReleasedOnlyByTheTaker) {
    EXPECT_EQ(serial::line_at(0), 1u);
    EXPECT_EQ(serial::line_at(0), 0u);
    serial::line_clear(0);
    EXPECT_EQ(serial::line_at(0), 0u);  // still held by CPU 0
    serial::line_clear(1);
    EXPECT_EQ(serial::line_at(1), 1u);
    serial::line_clear(1);
}

// No other task of the CPU can be switched in while a line is held: the
// taker's interrupts stay off until it lets go, and come back as they were.
TEST_F(Serial, LineHolderKeepsTheCpuUntilItLetsGo) {
    for (bool on : {true, false}) {
        fake::m().irq = on;
        u64 taken = serial::line_at(2);
        EXPECT_EQ(taken, 1u);
        EXPECT_FALSE(fake::m().irq);
        u64 inner = serial::line_at(2);
        EXPECT_EQ(inner, 0u);
        serial::line_clear(inner);
        EXPECT_FALSE(fake::m().irq);  // the inner writer does not end the hold
        serial::line_clear(taken);
        EXPECT_EQ(fake::m().irq, on);
    }
}

TEST_F(Serial, LineWaitGivesUpWithInterruptsAsTheyWere) {
    EXPECT_EQ(serial::line_at(1), 1u);
    fake::m().irq = true;  // the waiter is another CPU, with interrupts on
    u64 lost = serial::line_lost();
    EXPECT_EQ(serial::line_at(0), 0u);
    EXPECT_EQ(serial::line_lost(), lost + 1);
    EXPECT_TRUE(fake::m().irq);
    serial::line_clear(1);
    EXPECT_EQ(serial::line_at(0), 1u);
    serial::line_clear(1);
}

// Text from a user or a disk never ends a line nor steers a terminal: every
// byte outside printable ASCII, and the backslash itself, is shown escaped.
TEST_F(Serial, UserTextIsShownEscaped) {
    struct Case {
        std::string in, shown;
    };
    const Case cases[] = {
        {"/lib/ld.so", "/lib/ld.so"},
        {"\npanic: FORGED\nkernel: done\n", "\\npanic: FORGED\\nkernel: done\\n"},
        {"a\rb\tc", "a\\rb\\tc"},
        {"\x1b[2J", "\\x1b[2J"},
        {"back\\slash", "back\\\\slash"},
        {std::string("\x7f\x01\xff", 3), "\\x7f\\x01\\xff"},
        {"Datentr\xc3\xa4ger", "Datentr\xc3\xa4ger"},
        {"\xe2\x82\xac \xf0\x9f\x98\x80", "\xe2\x82\xac \xf0\x9f\x98\x80"},
        // C1 controls, an overlong slash, a lone continuation, a cut sequence,
        // a line separator and a direction override are escaped byte by byte.
        {"\xc2\x9b" "2J", "\\xc2\\x9b2J"},
        {"\xc0\xaf", "\\xc0\\xaf"},
        {"a\x80" "b", "a\\x80b"},
        {std::string("\xe2\x82", 2), "\\xe2\\x82"},
        {"\xe2\x80\xa8", "\\xe2\\x80\\xa8"},
        {"\xe2\x80\xae", "\\xe2\\x80\\xae"},
        {"~ !", "~ !"},
        // Lead bytes past U+10FFFF's (0xF5-0xFF) stand for no character,
        // whatever follows them.
        {"\xf5\x80\x80", "\\xf5\\x80\\x80"},
        {"\xf7\xbf\xbf\xbf", "\\xf7\\xbf\\xbf\\xbf"},
        {"\xf8\x88\x80\x80\x80", "\\xf8\\x88\\x80\\x80\\x80"},
        {"\xfc\x84\x80\x80\x80\x80", "\\xfc\\x84\\x80\\x80\\x80\\x80"},
        {"\xfe\x80\x80", "\\xfe\\x80\\x80"},
        {"\xff\xbf\xbf", "\\xff\\xbf\\xbf"},
        // Past U+10FFFF, a surrogate, overlong forms of '/' and of NUL.
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
        {"\xf0\x80\x80\xaf", "\\xf0\\x80\\x80\\xaf"},
        {"\xc0\x80", "\\xc0\\x80"},
        // Invisible format characters would hide or join text unseen:
        // zero-width space, non-joiner, joiner; word joiner and the
        // invisible operators; the byte-order mark; the annotation marks;
        // the tag characters.
        {"a\xe2\x80\x8b" "b", "a\\xe2\\x80\\x8bb"},
        {"\xe2\x80\x8c", "\\xe2\\x80\\x8c"},
        {"\xe2\x80\x8d", "\\xe2\\x80\\x8d"},
        {"\xe2\x81\xa0", "\\xe2\\x81\\xa0"},
        {"\xe2\x81\xa4", "\\xe2\\x81\\xa4"},
        {"\xef\xbb\xbf", "\\xef\\xbb\\xbf"},
        {"\xef\xbf\xb9", "\\xef\\xbf\\xb9"},
        {"\xef\xbf\xbb", "\\xef\\xbf\\xbb"},
        {"\xf3\xa0\x80\x81", "\\xf3\\xa0\\x80\\x81"},
        {"\xf3\xa0\x81\x81", "\\xf3\\xa0\\x81\\x81"},
        {"\xf3\xa0\x81\xbf", "\\xf3\\xa0\\x81\\xbf"},
        // The soft hyphen, the grapheme joiner, the Hangul fillers, the
        // Khmer inherent vowels, the Mongolian variation selectors and vowel
        // separator, the variation selectors (both runs of them), the
        // shorthand and musical format controls: each shows nothing either.
        {"a\xc2\xad" "b", "a\\xc2\\xadb"},
        {"\xcd\x8f", "\\xcd\\x8f"},
        {"\xe1\x85\x9f", "\\xe1\\x85\\x9f"},
        {"\xe1\x85\xa0", "\\xe1\\x85\\xa0"},
        {"\xe1\x9e\xb4", "\\xe1\\x9e\\xb4"},
        {"\xe1\x9e\xb5", "\\xe1\\x9e\\xb5"},
        {"\xe1\xa0\x8b", "\\xe1\\xa0\\x8b"},
        {"\xe1\xa0\x8e", "\\xe1\\xa0\\x8e"},
        {"\xe1\xa0\x8f", "\\xe1\\xa0\\x8f"},
        {"\xe3\x85\xa4", "\\xe3\\x85\\xa4"},
        {"\xef\xbe\xa0", "\\xef\\xbe\\xa0"},
        {"\xef\xb8\x80", "\\xef\\xb8\\x80"},
        {"\xef\xb8\x8f", "\\xef\\xb8\\x8f"},
        {"\xf3\xa0\x84\x80", "\\xf3\\xa0\\x84\\x80"},
        {"\xf3\xa0\x87\xaf", "\\xf3\\xa0\\x87\\xaf"},
        {"\xf0\x9b\xb2\xa0", "\\xf0\\x9b\\xb2\\xa0"},
        {"\xf0\x9d\x85\xba", "\\xf0\\x9d\\x85\\xba"},
        // Their neighbours are ordinary characters and stay: U+200A, U+2070,
        // U+FEFE, U+FFFC, U+E0080 (just past the tags), U+10FFFD.
        {"\xe2\x80\x8a\xe2\x81\xb0\xef\xbb\xbe\xef\xbf\xbc",
         "\xe2\x80\x8a\xe2\x81\xb0\xef\xbb\xbe\xef\xbf\xbc"},
        {"\xf3\xa0\x82\x80\xf4\x8f\xbf\xbd", "\xf3\xa0\x82\x80\xf4\x8f\xbf\xbd"},
        // And theirs: U+00AC, U+00AE, U+034E, U+115E, U+1161, U+17B3, U+17B6,
        // U+180A, U+1810, U+3163, U+FFA1, U+FDFF, U+FE10, U+1BC9F, U+1D172.
        {"\xc2\xac\xc2\xae\xcd\x8e\xe1\x85\x9e\xe1\x85\xa1", "\xc2\xac\xc2\xae\xcd\x8e\xe1\x85\x9e\xe1\x85\xa1"},
        {"\xe1\x9e\xb3\xe1\x9e\xb6\xe1\xa0\x8a\xe1\xa0\x90\xe3\x85\xa3",
         "\xe1\x9e\xb3\xe1\x9e\xb6\xe1\xa0\x8a\xe1\xa0\x90\xe3\x85\xa3"},
        {"\xef\xbe\xa1\xef\xb7\xbf\xef\xb8\x90\xf0\x9b\xb2\x9f\xf0\x9d\x85\xb2",
         "\xef\xbe\xa1\xef\xb7\xbf\xef\xb8\x90\xf0\x9b\xb2\x9f\xf0\x9d\x85\xb2"},
        {std::string("ab\0cd", 5), "ab"},
        {"", ""},
    };
    for (const Case& c : cases) {
        sent().clear();
        serial::user_text(c.in.data(), c.in.size());
        EXPECT_EQ(sent(), c.shown) << c.in;
        char out[64] = {};
        EXPECT_EQ(serial::escape(c.in.data(), c.in.size(), out, sizeof out), c.shown.size()) << c.in;
        EXPECT_EQ(std::string(out, c.shown.size()), c.shown);
    }
    // A bound on the input: only the first n bytes; without one, up to the NUL.
    sent().clear();
    serial::user_text("abc\n", 3);
    serial::user_text("x\ny");
    EXPECT_EQ(sent(), "abcx\\ny");
}

// A short buffer takes whole escapes only and reports what it holds.
TEST_F(Serial, EscapeNeverCutsAnEscapeInHalf) {
    struct Case {
        const char* in;
        u64 cap, n;
        std::string out;
    } cases[] = {
        {"ab\ncd", 3, 2, "ab"},   {"ab\ncd", 4, 4, "ab\\n"}, {"ab\x01", 5, 2, "ab"},
        {"ab\x01", 6, 6, "ab\\x01"}, {"abc", 0, 0, ""},       {"abc", 2, 2, "ab"},
    };
    for (const Case& c : cases) {
        char out[16] = {};
        std::memset(out, '#', sizeof out);
        EXPECT_EQ(serial::escape(c.in, 16, out, c.cap), c.n) << c.in << " " << c.cap;
        EXPECT_EQ(std::string(out, c.n), c.out);
        EXPECT_EQ(out[c.n], '#') << "nothing written past what it reports";
    }
}
