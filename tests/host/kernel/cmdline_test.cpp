/*
 * Runs cmdline::mode_of over boot lines held in std::string buffers and checks what it leaves in a
 * fake kernel data block: mode bits, trap words, fuzz rounds, time zone, UI scale, volume
 * passwords and parameters, window-manager look, log levels and the serial switch. The table tests
 * make a fresh fake::Kdata for each line, so nothing from an earlier line carries over. The lower
 * matchers are tested on one shared line, and print_masked and mask_secrets on lines holding
 * passwords.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/cmdline.hpp"
#include "kernel/klog.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/modewords.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/time/time.hpp"
#include "kernel/serial.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

// Passes the raw address of the string's bytes. mode_of may rewrite those bytes in place, as the
// password masking shows, so the string must outlive the call.
u64 addr(const std::string& s) { return reinterpret_cast<u64>(s.c_str()); }

struct ModeCase {
    const char* line;
    std::vector<u64> set;
    std::vector<u64> unset;
};

class Cmdline : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        serial::state_reset();
    }
    fake::Kdata k;
    u64 word(u64 off) { return kstate::get(k.kd(), off); }
    // Counts the set bits over all MODE_WORDS words, so a test can show that a line turned on no
    // mode, or exactly one.
    u64 bits_set() {
        u64 n = 0;
        for (u64 i = 0; i < layout::MODE_WORDS; ++i) n += __builtin_popcountll(kstate::mode_word(k.kd(), i));
        return n;
    }
};

}  // namespace

TEST_F(Cmdline, ModeWordsAndTheirContainments) {
    const ModeCase cases[] = {
        {"nopwr", {323, 321}, {}},
        {"noaudio", {961, 960}, {}},
        {"noprocfs", {194, 14}, {}},
        {"shabench", {1044, 707}, {}},
        {"busbench", {902, 900, 384}, {}},
        {"noacpiev", {782, 320, 781}, {}},
        {"notafel tafel", {846}, {840}},
        {"notafel", {846}, {840}},
        {"tafel", {840}, {846}},
        {"nobus bus", {901}, {900}},
        {"nodhcp", {513}, {512}},
        {"notolmer", {981}, {980}},
        {"memhogn", {914}, {910}},
        {"noschlaf", {1025}, {1020}},
        {"schlaf=1", {1020}, {}},
        {"ofs3run", {450}, {1030}},
        {"s3 ofs3run", {1030, 450}, {}},
        {"fuzz", {652}, {}},
        {"fuzzrunden=25", {}, {652}},
        {"glyphblind", {896, 897}, {}},
        {"wmblur=12", {64}, {}},
        {"lang=de vesk", {201, 17}, {200}},
        {"console=ttyS0", {}, {646}},
        // Volume words count only as whole words: a password holding one must not format.
        {"kryptopw=abckryptoneu", {}, {991}},
        {"kryptopw=kryptoneu", {}, {991}},
        {"kryptoneu kryptopw=x", {991}, {}},
        {"xkryptoauf kryptotestx", {}, {990, 992}},
        {"kryptofs kryptokill", {999, 998}, {}},
        {"vesk holdmeter", {1082, 17}, {}},
        {"xholdmeter", {}, {1082}},
    };
    // Each line gets its own Kdata. One word may turn on several modes, as "busbench" does with
    // 902, 900 and 384. A pair of words may not end like its last word: "notafel tafel" leaves 840
    // off, like "notafel" alone. "ofs3run" sets 1030 only when "s3" is also on the line.
    for (const ModeCase& c : cases) {
        fake::Kdata kk;
        std::string line = c.line;
        cmdline::mode_of(kk.kd(), addr(line));
        for (u64 m : c.set) EXPECT_TRUE(kstate::mode_on(kk.kd(), m)) << c.line << " should set " << m;
        for (u64 m : c.unset) EXPECT_FALSE(kstate::mode_on(kk.kd(), m)) << c.line << " must not set " << m;
    }
}

TEST_F(Cmdline, WholeWordsNeedBlanksAround) {
    std::string line = "xschlaf";
    cmdline::mode_of(k.kd(), addr(line));
    EXPECT_EQ(bits_set(), 0u);
}

// The meter's word sets its own mode and nothing a part of it spells.
TEST_F(Cmdline, HoldmeterSetsOnlyItsOwnMode) {
    std::string line = "holdmeter";
    cmdline::mode_of(k.kd(), addr(line));
    EXPECT_EQ(bits_set(), 1u);
    EXPECT_TRUE(kstate::mode_on(k.kd(), mode::holdmeter));
}

TEST_F(Cmdline, TrapSelectorIsStoredAsWordZero) {
    struct {
        const char* line;
        u64 word0, word1;
    } cases[] = {{"trap=gp", 3, 0}, {"trap=xx", 0, 0}, {"trap=de wm", 1, 1}, {"trap=pf", 2, 0}, {"trap=df", 4, 0}, {"trap=d", 0, 0}};
    // Known selectors store a number in word 0 (de 1, pf 2, gp 3, df 4). An unknown or cut
    // selector such as "xx" or "d" leaves 0. "wm" after "de" also puts 1 in word 1.
    for (auto& c : cases) {
        fake::Kdata kk;
        std::string line = c.line;
        cmdline::mode_of(kk.kd(), addr(line));
        EXPECT_EQ(kstate::mode_word(kk.kd(), 0), c.word0) << c.line;
        EXPECT_EQ(kstate::mode_word(kk.kd(), 1), c.word1) << c.line;
    }
}

TEST_F(Cmdline, FuzzRounds) {
    struct {
        const char* line;
        u64 rounds;
    } cases[] = {{"fuzzrunden=25", 25}, {"fuzz", 0}, {"fuzzrunden7", 7}, {"fuzzrunden=", 0},
                 {"fuzzrunden=99999999999999999999999", ~0ull}};
    // The value is read even without '=' ("fuzzrunden7" gives 7), an empty value gives 0, and a
    // number too large for 64 bits saturates to all ones.
    for (auto& c : cases) {
        fake::Kdata kk;
        std::string line = c.line;
        cmdline::mode_of(kk.kd(), addr(line));
        EXPECT_EQ(kstate::get(kk.kd(), layout::FUZZ_ROUNDS), c.rounds) << c.line;
    }
}

TEST_F(Cmdline, TimeZoneWords) {
    struct {
        const char* line;
        u64 tz, utc;
    } cases[] = {{"tz=120", 120, 0}, {"tz=120 rtcutc", 120, 1}, {"tz=1234567", 0, 0}, {"tz=", 0, 0}, {"tz=1440", 1440, 0}};
    // 1440 is stored, while 1234567 leaves the zone at 0; rtcutc independently sets TIME_RTC_UTC.
    for (auto& c : cases) {
        fake::Kdata kk;
        std::string line = c.line;
        cmdline::mode_of(kk.kd(), addr(line));
        EXPECT_EQ(time_::tz_minutes(kk.kd()), c.tz) << c.line;
        EXPECT_EQ(kstate::get(kk.kd(), layout::TIME_RTC_UTC), c.utc) << c.line;
    }
}

TEST_F(Cmdline, UiScale) {
    std::string three = "uiscale=3", five = "uiscale=5";
    cmdline::mode_of(k.kd(), addr(five));
    EXPECT_EQ(word(layout::UI_SCALE), 0u);
    cmdline::mode_of(k.kd(), addr(three));
    EXPECT_EQ(word(layout::UI_SCALE), 3u);
}

TEST_F(Cmdline, VolumeValues) {
    std::string line = "vesk kryptopw=abcdef kryptopw2=xyz kryptom=65536";
    // Each password byte is overwritten in place with one '*'. VOL_PASSES 2 and VOL_LANES 4 are
    // not on the line, so they are values mode_of writes by default.
    cmdline::mode_of(k.kd(), addr(line));
    // The line itself keeps no password.
    EXPECT_EQ(line, "vesk kryptopw=****** kryptopw2=*** kryptom=65536");
    EXPECT_EQ(word(layout::VOL_PW1_LEN), 6u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(k.mem + layout::VOL_PW1), 6), "abcdef");
    EXPECT_EQ(word(layout::VOL_PW2_LEN), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(k.mem + layout::VOL_PW2), 3), "xyz");
    EXPECT_EQ(word(layout::VOL_MEMORY_KIB), 65536u);
    EXPECT_EQ(word(layout::VOL_PASSES), 2u);
    EXPECT_EQ(word(layout::VOL_LANES), 4u);

    fake::Kdata kk;
    std::string longpw = "kryptopw=" + std::string(200, 'p') + " kryptom= vesk";
    cmdline::mode_of(kk.kd(), addr(longpw));
    // A 200-byte password keeps its first 128 bytes, and an empty kryptom= leaves VOL_MEMORY_KIB
    // at 32768.
    EXPECT_EQ(kstate::get(kk.kd(), layout::VOL_PW1_LEN), 128u);
    EXPECT_EQ(kk.mem[layout::VOL_PW1 + 127], 'p');
    EXPECT_EQ(kstate::get(kk.kd(), layout::VOL_MEMORY_KIB), 32768u);

    // Without the root launch nothing reads them, so nothing keeps them.
    fake::Kdata k3;
    std::string bare = "kryptopw=abcdef kryptopw2=xyz";
    cmdline::mode_of(k3.kd(), addr(bare));
    EXPECT_EQ(kstate::get(k3.kd(), layout::VOL_PW1_LEN), 0u);
    EXPECT_EQ(kstate::get(k3.kd(), layout::VOL_PW2_LEN), 0u);
    EXPECT_EQ(k3.mem[layout::VOL_PW1], 0);
    EXPECT_EQ(bare, "kryptopw=****** kryptopw2=***");
}

TEST_F(Cmdline, WindowManagerLook) {
    std::string line = "wmblur=12";
    cmdline::mode_of(k.kd(), addr(line));
    // WM_LOOK holds six words eight bytes apart. The words the line does not set read 9999, and
    // wmblur=12 fills the fourth.
    const u64 want[6] = {9999, 9999, 9999, 12, 9999, 9999};
    for (u64 i = 0; i < 6; ++i) EXPECT_EQ(word(layout::WM_LOOK + 8 * i), want[i]) << i;
}

TEST_F(Cmdline, LogLevelsFollowTheOrderOfTheTestsNotOfTheLine) {
    struct {
        const char* line;
        u64 kept, echoed;
    } cases[] = {{"logquiet logall", klog::DEBUG, klog::WARN},
                 {"logall logdebug", klog::DEBUG, klog::WARN},
                 {"logdebug", klog::DEBUG, klog::DEBUG},
                 {"logquiet", klog::INFO, klog::ERROR}};
    // In both two-word lines the result is logall's, whether logall comes before or after the
    // other word.
    for (auto& c : cases) {
        fake::Kdata kk;
        klog::init(kk.kd());
        std::string line = c.line;
        cmdline::mode_of(kk.kd(), addr(line));
        EXPECT_EQ(klog::kept_level(kk.kd()), c.kept) << c.line;
        EXPECT_EQ(klog::echo_level(kk.kd()), c.echoed) << c.line;
    }
}

TEST_F(Cmdline, SchedulerSwitches) {
    std::string both = "r3eins r3alle";
    cmdline::mode_of(k.kd(), addr(both));
    // With both r3eins and r3alle on the line, the all-switch reads 0. The switch takes no kernel
    // data, so it is process-wide state, and the test sets it to 1 before ending.
    EXPECT_EQ(sched::ring3_alle_an(), 0u);
    sched::ring3_all_set(1);
}

TEST_F(Cmdline, NoserialSwitchesTheSerialLineOff) {
    std::string line = "noserial";
    cmdline::mode_of(k.kd(), addr(line));
    EXPECT_EQ(serial::off(), 1u);
}

TEST_F(Cmdline, EmptyLineWritesDefaultsAndNoLineWritesNothing) {
    std::string empty;
    // An empty line turns on no mode yet still writes defaults such as VOL_PASSES 2 and WM_LOOK
    // 9999. With address 0, mode_of writes none of them.
    cmdline::mode_of(k.kd(), addr(empty));
    EXPECT_EQ(bits_set(), 0u);
    EXPECT_EQ(word(layout::VOL_PASSES), 2u);
    EXPECT_EQ(word(layout::WM_LOOK), 9999u);

    fake::Kdata kk;
    cmdline::mode_of(kk.kd(), 0);
    EXPECT_EQ(kstate::get(kk.kd(), layout::VOL_PASSES), 0u);
    EXPECT_EQ(kstate::get(kk.kd(), layout::WM_LOOK), 0u);
}

TEST_F(Cmdline, Matchers) {
    std::string line = "/boot/k ofs3run s3 key=42 kx=abc k=7 wmlift=5";
    u64 a = addr(line);
    // find matches anywhere, so it finds the "s3" inside "ofs3run". find_word needs blanks on both
    // sides, so it finds the standalone " s3 ", one byte past its leading blank.
    EXPECT_EQ(cmdline::find(a, "s3", 2), a + line.find("s3"));
    EXPECT_EQ(cmdline::find_word(a, "s3", 2), a + line.find(" s3 ") + 1);
    EXPECT_EQ(cmdline::find_word(a, "ofs", 3), 0u);
    EXPECT_EQ(cmdline::k_stelle(a, "key", 3), a + line.find("key="));
    EXPECT_EQ(cmdline::k_stelle(a, "s3", 2), 0u);
    EXPECT_EQ(cmdline::k_zahl(a, "key", 3, 9), 42u);
    // A value that is not a number returns the default, 9 here. "k" matches only "k=7", not the
    // longer keys "key" and "kx".
    EXPECT_EQ(cmdline::k_zahl(a, "kx", 2, 9), 9u);
    EXPECT_EQ(cmdline::k_zahl(a, "k", 1, 9), 7u);
    char out[8] = {};
    // k_wort copies at most its capacity, here 2 bytes of "abc", and returns the count copied. A
    // missing key copies nothing and returns 0.
    EXPECT_EQ(cmdline::k_wort(a, "kx", 2, reinterpret_cast<u64>(out), 2), 2u);
    EXPECT_EQ(std::string(out, 2), "ab");
    EXPECT_EQ(cmdline::k_wort(a, "missing", 7, reinterpret_cast<u64>(out), 8), 0u);
    // num_nach finds "lift=" inside "wmlift=5", so it needs no whole word. After "kx=" no digit
    // follows, and the default 1 comes back.
    EXPECT_EQ(cmdline::num_nach(a, "lift=", 5, 1), 5u);
    EXPECT_EQ(cmdline::num_nach(a, "kx=", 3, 1), 1u);
    std::string tabbed = "a\ts3";
    EXPECT_EQ(cmdline::find_word(addr(tabbed), "s3", 2), 0u);
    std::string cut = "s";
    EXPECT_EQ(cmdline::find(addr(cut), "s3", 2), 0u);
}

TEST_F(Cmdline, MaskedPrintHidesPasswordValues) {
    std::string line = "/k kryptopw=geheim kryptopw2=zwei ata xkryptopw=auch";
    // Any value after kryptopw= or kryptopw2= prints as three stars whatever its length, even when
    // the key starts inside a word, as in xkryptopw.
    cmdline::print_masked(addr(line));
    EXPECT_EQ(fake::m().com1.sent, "/k kryptopw=*** kryptopw2=*** ata xkryptopw=***");
}

TEST_F(Cmdline, TheKeptCopyHoldsNoPassword) {
    std::string line = "a kryptopw=geheim kryptopw2=zwei xkryptopw=bleibt kryptopw=noch b";
    // Masking in place keeps the length, with one '*' per byte. It matches whole words only, so
    // xkryptopw's value stays, and it covers every occurrence of the key.
    cmdline::mask_secrets(addr(line));
    EXPECT_EQ(line, "a kryptopw=****** kryptopw2=**** xkryptopw=bleibt kryptopw=**** b");
}
