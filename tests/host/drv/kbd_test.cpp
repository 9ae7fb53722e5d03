// The keyboard decoder: scan-code set 1 in, the key byte stream, hot keys,
// chords and layout switches out.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/drv/con/tty.hpp"
#include "kernel/drv/hid/kbd.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/serial.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

// keys() feeds the codes in order and drains the whole byte ring, so it also returns anything left
// from earlier calls.
struct Kbd : ::testing::Test {
    fake::Kdata k;
    Kd kd = k.kd();
    void SetUp() override {
        fake::reset();
        fake::m().kdata = kd;
        serial::state_reset();
        kbd::state_reset();
    }
    // Feeds the codes and returns what reached the key byte ring.
    std::string keys(const std::vector<u64>& codes) {
        for (u64 c : codes) kbd::on_code(kd, c);
        std::string out;
        while (kbd::waiting(kd) != 0) out.push_back(static_cast<char>(kbd::take(kd)));
        return out;
    }
    std::string& log() { return fake::m().com1.sent; }
};

// Make codes with their releases.
constexpr u64 SHIFT = 0x2A, SHIFT_UP = 0xAA, CTRL = 0x1D, CTRL_UP = 0x9D, ALT = 0x38, ALT_UP = 0xB8, E0 = 0xE0;

struct Case {
    const char* what;
    std::vector<u64> codes;
    std::string bytes;
};

TEST_F(Kbd, ByteStreamTable) {
    // Modified arrows use the xterm form ESC [1;m A with m 2 for Shift, 5 for Ctrl and 6 for both;
    // releases such as 0xA3 after 0x23 add nothing.
    const Case cases[] = {
        {"letters and digits", {0x23, 0xA3, 0x17, 0x02}, "hi1"},
        {"shift gives capitals", {SHIFT, 0x1E, SHIFT_UP, 0x1E}, "Aa"},
        {"up alone is 0x0E", {0x48}, "\x0e"},
        {"the arrow up (E0 48) is 0x0E like keypad 8", {E0, 0x48}, "\x0e"},
        {"shift arrow up", {SHIFT, E0, 0x48, SHIFT_UP}, "\x1b[1;2A"},
        {"ctrl arrow up", {CTRL, E0, 0x48, CTRL_UP}, "\x1b[1;5A"},
        {"the prefix of arrow up ends with it", {E0, 0x48, 0x1E, 0x48}, "\x0e" "a\x0e"},
        {"arrow up released sends nothing", {E0, 0x48, E0, 0xC8}, "\x0e"},
        {"shift up", {SHIFT, 0x48, SHIFT_UP}, "\x1b[1;2A"},
        {"ctrl up", {CTRL, 0x48, CTRL_UP}, "\x1b[1;5A"},
        {"ctrl shift up", {CTRL, SHIFT, 0x48, SHIFT_UP, CTRL_UP}, "\x1b[1;6A"},
        {"alt up", {ALT, 0x48, ALT_UP}, "\x1b[22;3~"},
        {"alt enter, left, right", {ALT, 0x1C, 0x4B, 0x4D, ALT_UP}, "\x1b[27;3~\x1b[20;3~\x1b[21;3~"},
        {"arrows", {E0, 0x50, E0, 0x4D, E0, 0x4B, E0, 0x47, E0, 0x4F}, "\x1b[B\x1b[C\x1b[D\x1b[H\x1b[F"},
        {"shift right", {SHIFT, E0, 0x4D, SHIFT_UP}, "\x1b[1;2C"},
        {"delete, pgup, pgdn", {E0, 0x53, E0, 0x49, E0, 0x51}, "\x1b[3~\x1b[5~\x1b[6~"},
        {"ctrl delete", {CTRL, E0, 0x53, CTRL_UP}, "\x1b[3;5~"},
        {"insert and keypad enter send nothing", {E0, 0x52, E0, 0x1C}, ""},
        {"keypad keys without prefix send nothing", {0x47, 0x4B, 0x53}, ""},
        {"F1 and F6 (16 skipped)", {0x3B, 0x40, 0x44}, "\x1b[11~\x1b[17~\x1b[21~"},
        {"shift and ctrl F1 like F1", {SHIFT, 0x3B, SHIFT_UP, CTRL, 0x3B, CTRL_UP}, "\x1b[11~\x1b[11~"},
        {"ctrl a, ctrl shift a", {CTRL, 0x1E, SHIFT, 0x1E, SHIFT_UP, CTRL_UP}, "\x01\x01"},
        {"ctrl h and ctrl n are sequences", {CTRL, 0x23, 0x31, CTRL_UP}, "\x1b[30;5~\x1b[31;5~"},
        {"ctrl 1 is 1", {CTRL, 0x02, CTRL_UP}, "1"},
        {"tab, shift tab", {0x0F, SHIFT, 0x0F, SHIFT_UP}, "\t\x1b[Z"},
        {"backspace with modifiers", {0x0E, SHIFT, 0x0E, SHIFT_UP, CTRL, 0x0E, CTRL_UP}, "\b\b\b"},
        {"enter, esc", {0x1C, 0x01}, "\n\x1b"},
        {"F11 and F12 are hot keys", {0x57, 0x58}, ""},
        {"fake shift before print screen ignored", {E0, 0x2A, 0x1E}, "a"},
        {"lone E0 then a lock key clears the prefix", {E0, 0x45, 0x50}, ""},
        {"releases produce nothing", {0x9E, 0xA3}, ""},
        {"capslock changes nothing", {0x3A, 0x1E}, "a"},
    };
    // SetUp runs again and all KDATA_SIZE bytes are zeroed, so no modifier, prefix or ring content
    // carries over from the previous case.
    for (const Case& c : cases) {
        SetUp();
        std::memset(k.mem, 0, layout::KDATA_SIZE);
        EXPECT_EQ(keys(c.codes), c.bytes) << c.what;
    }
}

TEST_F(Kbd, GermanLayout) {
    ASSERT_EQ(kbd::set_layout(kd, 1), 1u);
    // Layout 1 changes the output of these three keys, the third coming out as two bytes.
    EXPECT_EQ(keys({0x15, 0x2C, 0x0C}), "zy\xc3\x9f");
    // AltGr is E0 0x38.
    EXPECT_EQ(keys({E0, ALT, 0x12, E0, ALT_UP}), "\xe2\x82\xac");
    EXPECT_EQ(keys({E0, ALT, SHIFT, 0x10, SHIFT_UP, E0, ALT_UP}), "@");
    EXPECT_EQ(keys({E0, ALT, 0x1E, E0, ALT_UP}), "");  // AltGr+A has no character
    EXPECT_EQ(keys({SHIFT, 0x04, SHIFT_UP}), "\xc2\xa7");
    EXPECT_EQ(keys({0x56, SHIFT, 0x56, SHIFT_UP}), "<>");
    EXPECT_EQ(keys({0x47, 0x3B}), "\x1b[11~");  // keypad: nothing; F1 still its sequence
    EXPECT_EQ(kbd::set_layout(kd, 0), 1u);
    EXPECT_EQ(keys({E0, ALT, 0x12, E0, ALT_UP}), "e");  // US: AltGr has no effect
}

TEST_F(Kbd, LayoutSwitchAndCount) {
    EXPECT_EQ(kbd::set_layout(kd, 1), 1u);
    EXPECT_EQ(kbd::set_layout(kd, 1), 1u);
    EXPECT_EQ(kbd::set_layout(kd, 2), 0u);
    // Selecting the current layout again is accepted and counted, while index 2 is refused and not
    // counted.
    EXPECT_EQ(kbd::switches(kd), 2u);
    log().clear();
    // Ctrl+Alt+0x26 switches from layout 1 back to 0, traces it and sends no byte.
    EXPECT_EQ(keys({CTRL, ALT, 0x26, ALT_UP, CTRL_UP}), "");
    EXPECT_EQ(kbd::layout(kd), 0u);
    EXPECT_NE(log().find("kbd: layout=us\n"), std::string::npos);
}

TEST_F(Kbd, HotKeys) {
    keys({ALT, SHIFT, 0x0F, SHIFT_UP, ALT_UP});
    keys({CTRL, ALT, 0x0F, ALT_UP, CTRL_UP});
    keys({ALT, 0x50, 0x4B, 0x26, ALT_UP});  // Down pushes; Left is a sequence; Alt+L a hot key
    keys({0x57});
    // Entries are modifiers × 256 + code: Alt alone is 1, Alt+Shift 3 and Alt+Ctrl 5, so Shift is
    // 2 and Ctrl 4; 9 is Tab.
    EXPECT_EQ(kbd::hot_take(kd), 3u * 256 + 9);
    EXPECT_EQ(kbd::hot_take(kd), 5u * 256 + 9);
    EXPECT_EQ(kbd::hot_take(kd), 1u * 256 + kbd::HOT_DOWN);
    EXPECT_EQ(kbd::hot_take(kd), 1u * 256 + 'l');
    // F11 carries no modifier part, and an empty ring yields 0.
    EXPECT_EQ(kbd::hot_take(kd), kbd::HOT_F11);
    EXPECT_EQ(kbd::hot_take(kd), 0u);
    EXPECT_NE(log().find("kbd: alt c=9 mod=3\n"), std::string::npos);
}

TEST_F(Kbd, HotRingKeepsTheLastSixteen) {
    // Seventeen pushes into sixteen places drop the oldest, 0x40, so 0x41 comes out first, while
    // hot_pushes counts all 17.
    for (u64 i = 0; i < 17; ++i) kbd::push_hot(kd, 0x40 + i, 1);
    EXPECT_EQ(kbd::hot_waiting(kd), 16u);
    EXPECT_EQ(kbd::g(kd, kbd::f::hot_pushes), 17u);
    EXPECT_EQ(kbd::hot_take(kd) & 0xFF, 0x41u);
}

TEST_F(Kbd, SuperChordsAndScreenLock) {
    // Super pressed and released alone counts as a chord with key 0 and is traced as such.
    keys({0x5B, 0xDB});
    EXPECT_EQ(kbd::hotkey_seq(kd), 1u);
    EXPECT_EQ(kbd::hotkey_key(kd), 0u);
    EXPECT_NE(log().find("hk: super allein\n"), std::string::npos);
    keys({0x5B, SHIFT, 0xDB, SHIFT_UP});  // Super, Shift, release Super: still alone
    EXPECT_EQ(kbd::hotkey_seq(kd), 2u);
    EXPECT_EQ(keys({0x5B, 0x12, 0xDB}), "");  // Super+E reaches no window
    EXPECT_EQ(kbd::hotkey_seq(kd), 3u);
    EXPECT_EQ(kbd::hotkey_key(kd), static_cast<u64>('e'));
    EXPECT_EQ(keys({0x5B, CTRL, 0x26, CTRL_UP, 0xDB}), "");  // Super+Ctrl+L: chord 0x0C
    // Ctrl turns l into 0x0C, as 0x6C & 0x1F.
    EXPECT_EQ(kbd::hotkey_key(kd), 0x0Cu);
    // Kept to show that neither Super+L nor Super+Shift+L records a chord.
    u64 seq = kbd::hotkey_seq(kd);
    keys({0x5B, 0x26, 0xDB});
    EXPECT_EQ(kbd::screen_locked(kd), 1u);
    EXPECT_EQ(kstate::get(kd + layout::SCREEN_LOCK, kbd::lockf::locks), 1u);
    keys({0x5B, SHIFT, 0x26, SHIFT_UP, 0xDB});
    // Super+Shift+L adds no second lock.
    EXPECT_EQ(kstate::get(kd + layout::SCREEN_LOCK, kbd::lockf::locks), 1u);
    EXPECT_EQ(kbd::hotkey_seq(kd), seq);
    EXPECT_NE(log().find("sperre: an (Win+L)\n"), std::string::npos);
}

TEST_F(Kbd, RingKeepsSixtyFourAndCountsAll) {
    for (int i = 0; i < 65; ++i) kbd::on_code(kd, 0x1E);
    // written stops at 64, the ring's size, while delivered counts all 65 bytes.
    EXPECT_EQ(kbd::written(kd), 64u);
    EXPECT_EQ(kbd::delivered(kd), 65u);
}

TEST_F(Kbd, KeysReachTheConsoleOnlyOnceTheTerminalsAreUp) {
    keys({0x1E});
    // Before tty::init terminal 0 receives nothing; the byte only reached the keyboard ring, which
    // keys() drained.
    EXPECT_EQ(tty::waiting(kd, 0), 0u);
    tty::init(kd);
    tty::s(kd, 0, tty::f::lflag, 0);  // raw: each byte readable at once
    keys({0x30});
    EXPECT_EQ(tty::take(kd, 0), static_cast<u64>('b'));
}

// Typed text is never traced unless a debug word asks, and never while the
// console does not echo or the screen is locked.
TEST_F(Kbd, TypedTextStaysOffTheLog) {
    tty::init(kd);
    keys({0x1E, 0x48});
    EXPECT_EQ(log().find("key: "), std::string::npos);
    kstate::mode_add(kd, 905);  // logdebug
    keys({0x1E});
    EXPECT_EQ(log().find("key: "), std::string::npos);  // the console does not echo
    // With lflag 0x1B and the debug mode both set, the keys are traced.
    tty::s(kd, 0, tty::f::lflag, 0x1B);
    keys({0x1E, 0x48});
    EXPECT_NE(log().find("key: a\n"), std::string::npos);
    // 0x48 produces byte 0x0E, traced in caret form as ^N.
    EXPECT_NE(log().find("key: ^N\n"), std::string::npos);
    log().clear();
    // Setting the locked field directly is enough to stop the trace.
    kstate::set(kd + layout::SCREEN_LOCK, kbd::lockf::locked, 1);
    keys({0x1E});
    EXPECT_EQ(log().find("key: "), std::string::npos);
}

TEST_F(Kbd, LockWordAndLeds) {
    // These lock calls take no kd, so they act on state outside this fixture's kernel data;
    // clearing first lets the dirty check see only these presses.
    kbd::locks_clean();
    keys({0x45, 0xC5, 0x3A, 0xBA});
    // NumLock 0x45 and CapsLock 0x3A, each pressed and released once, set their bits.
    EXPECT_EQ(kbd::locks(kd), kbd::NUMLOCK | kbd::CAPSLOCK);
    EXPECT_EQ(kbd::locks_dirty(), 1u);
    kbd::locks_set(0xFF);
    // Only the three low bits of 0xFF are kept.
    EXPECT_EQ(kbd::locks(kd), 7u);
}

TEST_F(Kbd, IrqReadsTheDataPort) {
    fake::m().in_values[0x60] = 0x1E;
    // irq reads the byte from port 0x60 and passes it on to the decoder; keys({}) only drains the
    // ring.
    kbd::irq(kd);
    EXPECT_EQ(keys({}), "a");
}

}  // namespace
