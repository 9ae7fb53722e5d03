/*
 * Checks the kernel log ring kept in a fake kernel data block: init, emit and the say, sayn, sayh,
 * say2 and race_line writers, level filtering and serial echo, the line format, the wrap after 510
 * entries, the log lock against other CPUs and nested writers, dump_tail, verify and first_num.
 * Several tests read or plant raw bytes through ring(), slot() and word(), so they pin the layout:
 * a header at KLOG_REGION and 128-byte slots from offset 0x100. Each test gets a fresh heap Kdata
 * with init already run, and two tests share it with a second host thread.
 */
#include "kernel/klog.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "kernel/arch/cpu.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/serial.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

class Klog : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        serial::state_reset();
        mem_ = std::make_unique<fake::Kdata>();
        klog::init(kd());
    }
    Kd kd() const { return mem_->kd(); }
    std::string& sent() { return fake::m().com1.sent; }

    // Copies entry s as text into a 256-byte buffer cut at cap, which must not exceed 256; a
    // refused entry gives the empty string.
    std::string line(u64 s, u64 cap = 256) {
        u8 buf[256] = {};
        u64 n = klog::line_at(kd(), s, buf, cap);
        return std::string(reinterpret_cast<char*>(buf), n);
    }
    // The ring's raw bytes, at the offsets its readers rely on.
    u8* ring() { return mem_->mem + layout::KLOG_REGION; }
    // Entry s lives in slot (s - 1) % 510, 128 bytes each from offset 0x100, so entry 1 and entry
    // 511 share the first slot.
    u8* slot(u64 s) { return ring() + 0x100 + 128 * ((s - 1) % 510); }
    u64& word(u8* p, u64 off) { return *reinterpret_cast<u64*>(p + off); }

    std::unique_ptr<fake::Kdata> mem_;
};

const std::string LONG_100(100, 'x');
const std::string TEXT_87(87, 't');

}  // namespace

TEST_F(Klog, InitSetsDefaultsAndEmptiesTheRing) {
    // Plants junk in the header, including the lock word at 0x18, and a sequence number in the
    // slot of entry 7; init must clear all of it.
    word(ring(), 0x00) = 99;
    word(ring(), 0x18) = 3;
    word(ring(), 0x28) = 4;
    word(ring(), 0x48) = 5;
    word(slot(7), 0) = 7;
    klog::init(kd());
    EXPECT_EQ(klog::seq(kd()), 0u);
    EXPECT_EQ(word(ring(), 0x18), 0u);
    EXPECT_EQ(klog::lost(kd()), 0u);
    EXPECT_EQ(klog::filtered(kd()), 0u);
    // e_seq takes a slot index, so index 6 is the slot of entry 7, whose planted 7 is gone.
    EXPECT_EQ(klog::e_seq(kd(), 6), 0u);
    EXPECT_EQ(klog::min_level(kd()), klog::INFO);
    EXPECT_EQ(klog::ser_level(kd()), klog::WARN);
    EXPECT_TRUE(klog::ready(kd()));
    EXPECT_EQ(klog::first_seq(kd()), 1u);
}

TEST_F(Klog, LinesCarryTimeCpuPidLevelTagAndText) {
    // Keeps DEBUG and up, and sets an echo level of 9, above every level these cases use.
    klog::set_levels(kd(), klog::DEBUG, 9);
    struct Case {
        u64 level;
        const char* tag;
        const char* text;
        u64 kind, a, b;
        std::string line;
    };
    // kind selects what follows the text: 0 nothing, 1 a in decimal, 2 a in hex with 0x, 3 a and b
    // in decimal with a blank between. Levels above 3 print as E, a tag is cut to 8 bytes, and a
    // null tag or text prints as empty. Text plus numbers stop at 88 bytes: 87 text bytes leave
    // room only for the "1" of 12, and 100 bytes keep 88 with no number.
    const Case cases[] = {
        {klog::INFO, "ahci", "port up", 0, 0, 0, "[         0] 0/0 I ahci: port up\n"},
        {klog::DEBUG, "usb", "hub ", 0, 0, 0, "[         0] 0/0 D usb: hub \n"},
        {klog::WARN, "nvme", "q=", 1, 0, 0, "[         0] 0/0 W nvme: q=0\n"},
        {klog::ERROR, "e1000", "reg ", 2, 0, 0, "[         0] 0/0 E e1000: reg 0x0\n"},
        {7, "x", "v ", 2, 255, 0, "[         0] 0/0 E x: v 0xff\n"},
        {1, "x", "", 2, ~0ull, 0, "[         0] 0/0 I x: 0xffffffffffffffff\n"},
        {1, "x", "n=", 1, ~0ull, 0, "[         0] 0/0 I x: n=18446744073709551615\n"},
        {1, "pair", "ab ", 3, 12, 345, "[         0] 0/0 I pair: ab 12 345\n"},
        {1, "abcdefghij", "t", 0, 0, 0, "[         0] 0/0 I abcdefgh: t\n"},
        {1, "abcdefgh", "t", 0, 0, 0, "[         0] 0/0 I abcdefgh: t\n"},
        {1, nullptr, "t", 0, 0, 0, "[         0] 0/0 I : t\n"},
        {1, "", nullptr, 0, 0, 0, "[         0] 0/0 I : \n"},
        {1, "x", LONG_100.c_str(), 0, 0, 0, "[         0] 0/0 I x: " + LONG_100.substr(0, 88) + "\n"},
        {1, "x", TEXT_87.c_str(), 3, 12, 34, "[         0] 0/0 I x: " + TEXT_87 + "1\n"},
        {1, "x", LONG_100.c_str(), 1, 5, 0, "[         0] 0/0 I x: " + LONG_100.substr(0, 88) + "\n"},
    };
    u64 s = 0;
    for (const Case& c : cases) {
        klog::emit(kd(), c.level, c.tag, c.text, c.kind, c.a, c.b);
        ++s;
        EXPECT_EQ(klog::seq(kd()), s);
        EXPECT_EQ(line(s), c.line) << c.line;
        EXPECT_EQ(klog::e_level(kd(), s - 1), c.level);
        EXPECT_LE(klog::e_len(kd(), s - 1), 88u);
    }
    EXPECT_EQ(klog::e_len(kd(), s - 1), 88u) << "87 bytes of text and the first digit";
    EXPECT_EQ(sent(), "") << "nothing reaches the echo level 9";
}

TEST_F(Klog, TheWritersAppendTheirNumbers) {
    klog::sayn(kd(), klog::WARN, "a", "n=", 0);
    klog::sayh(kd(), klog::WARN, "b", "h=", 0x1F);
    klog::say2(kd(), klog::WARN, "c", "p=", 7, 8);
    klog::say(kd(), klog::WARN, "d", "plain");
    EXPECT_EQ(line(1), "[         0] 0/0 W a: n=0\n");
    EXPECT_EQ(line(2), "[         0] 0/0 W b: h=0x1f\n");
    EXPECT_EQ(line(3), "[         0] 0/0 W c: p=7 8\n");
    EXPECT_EQ(line(4), "[         0] 0/0 W d: plain\n");
}

// The time prints as ns / 1000, right-aligned in ten columns, so 999 ns shows 0, and a
// twelve-digit value widens the bracket.
TEST_F(Klog, TimeIsMicrosecondsTenWideWithCpuAndPid) {
    struct Case {
        u64 ns, core, pid;
        std::string head;
    };
    const Case cases[] = {
        {999000, 3, 1, "[       999] 3/1 D race: 3 42\n"},
        {999, 0, 0, "[         0] 0/0 D race: 3 42\n"},
        {1234567890123, 7, 4242, "[1234567890] 7/4242 D race: 3 42\n"},
        {123456789012345, 1, 2, "[123456789012] 1/2 D race: 3 42\n"},
    };
    klog::set_levels(kd(), klog::DEBUG, 9);
    for (const Case& c : cases) {
        klog::race_line(kd(), 3, 42);
        u64 s = klog::seq(kd());
        // These are the slot fields of the entry just written: time at 0x08, pid at 0x10, and core
        // as the byte at 0x18.
        word(slot(s), 0x08) = c.ns;
        word(slot(s), 0x10) = c.pid;
        slot(s)[0x18] = static_cast<u8>(c.core);
        EXPECT_EQ(line(s), c.head);
        EXPECT_EQ(klog::e_ns(kd(), s - 1), c.ns);
        EXPECT_EQ(klog::e_pid(kd(), s - 1), c.pid);
        EXPECT_EQ(klog::e_core(kd(), s - 1), c.core);
    }
}

TEST_F(Klog, TimeAndPidComeFromTheClockAndTheCurrentTask) {
    // Before calibration the tick count does not make up a time stamp.
    word(mem_->mem, layout::TICKS) = 7;
    klog::say(kd(), klog::INFO, "t", "a");
    EXPECT_EQ(klog::e_ns(kd(), 0), 0u);

    // Once TSC_KHZ is set, the fake cycle count yields a nonzero stamp, printed in whole
    // microseconds.
    word(mem_->mem, layout::TSC_KHZ) = 1000;
    fake::m().cycles = 5000000;
    klog::say(kd(), klog::INFO, "t", "b");
    u64 ns = klog::e_ns(kd(), 1);
    EXPECT_GT(ns, 0u);
    EXPECT_EQ(line(2).substr(0, 12), "[" + std::string(10 - std::to_string(ns / 1000).size(), ' ') +
                                         std::to_string(ns / 1000) + "]");

    struct Case {
        u64 current, pid;
    };
    // The pid comes from the task in CPU 0's CURRENT slot. Slots 0, 3 and 31 give their pids,
    // while 32 and ~0 give 0.
    const Case cases[] = {{3, 42}, {0, 1}, {31, 7}, {32, 0}, {~0ull, 0}};
    sched::tset(kd(), 0, sched::f::pid, 1);
    sched::tset(kd(), 3, sched::f::pid, 42);
    sched::tset(kd(), 31, sched::f::pid, 7);
    for (const Case& c : cases) {
        cpu::set(kd(), 0, cpu::CURRENT, c.current);
        klog::say(kd(), klog::INFO, "p", "x");
        EXPECT_EQ(klog::e_pid(kd(), klog::seq(kd()) - 1), c.pid) << c.current;
    }
    // Five entries were written here; seq - 4 is the first of them, made with task 3 current, so
    // it shows 0/42.
    EXPECT_EQ(line(klog::seq(kd()) - 4), "[" + line(klog::seq(kd()) - 4).substr(1, 10) + "] 0/42 I p: x\n");
}

TEST_F(Klog, SlotFieldsLieWhereReadersExpectThem) {
    // The level is a byte at 0x19 and the text length a byte at 0x1A, 6 for "hi 1 2". The 12-byte
    // tag keeps 8 bytes at 0x20, and the text at 0x28 is padded with NULs.
    klog::say2(kd(), klog::ERROR, "tagtagtagtag", "hi ", 1, 2);
    u8* e = slot(1);
    EXPECT_EQ(word(e, 0x00), 1u);
    EXPECT_EQ(e[0x19], klog::ERROR);
    EXPECT_EQ(e[0x1A], 6u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(e + 0x20), 8), "tagtagta");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(e + 0x28), 8), std::string("hi 1 2\0\0", 8));
    EXPECT_EQ(klog::e_src(kd(), 0), reinterpret_cast<u64>(e + 0x20));
    EXPECT_EQ(klog::e_text(kd(), 0), reinterpret_cast<u64>(e + 0x28));
    EXPECT_EQ(klog::e_text(kd(), 510), klog::e_text(kd(), 0));
}

TEST_F(Klog, LevelCharacters) {
    const std::pair<u64, char> cases[] = {{0, 'D'}, {1, 'I'}, {2, 'W'}, {3, 'E'}, {4, 'E'}, {7, 'E'}, {~0ull, 'E'}};
    for (auto [level, ch] : cases) EXPECT_EQ(klog::level_char(level), ch) << level;
}

TEST_F(Klog, KeptAndEchoedLevelsOfTheModeWords) {
    struct Case {
        const char* word;
        u64 kept_from, echoed_from;
    };
    // kept_from and echoed_from are the lowest levels stored and echoed. With no word they are
    // INFO and WARN, with logdebug both DEBUG, with logall DEBUG and WARN, and with logquiet INFO
    // and ERROR.
    const Case cases[] = {{nullptr, 1, 2}, {"logdebug", 0, 0}, {"logall", 0, 2}, {"logquiet", 1, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word ? c.word : "(none)");
        klog::init(kd());
        sent().clear();
        if (c.word) EXPECT_TRUE(klog::mode_parse(kd(), c.word));
        EXPECT_EQ(klog::kept_level(kd()), c.kept_from);
        EXPECT_EQ(klog::echo_level(kd()), c.echoed_from);
        u64 stored = 0, dropped = 0;
        std::string echo;
        for (u64 level = 0; level <= 3; ++level) {
            klog::say(kd(), level, "lv", "m");
            // A dropped message takes no sequence number and is counted in filtered instead.
            if (level >= c.kept_from) {
                ++stored;
                std::string l = "[         0] 0/0 ";
                l += klog::level_char(level);
                l += " lv: m\n";
                if (level >= c.echoed_from) echo += l;
            } else {
                ++dropped;
            }
            EXPECT_EQ(klog::seq(kd()), stored) << level;
            EXPECT_EQ(klog::filtered(kd()), dropped) << level;
        }
        EXPECT_EQ(sent(), echo);
    }
}

TEST_F(Klog, ModeParseTakesOnlyTheExactWords) {
    klog::set_levels(kd(), 2, 1);
    // Near misses, another letter case, the empty string and null are all refused and leave the
    // levels set above as they were.
    for (const char* w : {"logdebugx", "logal", "xlogall", "LOGALL", "", static_cast<const char*>(nullptr)}) {
        EXPECT_FALSE(klog::mode_parse(kd(), w)) << (w ? w : "null");
        EXPECT_EQ(klog::kept_level(kd()), 2u);
        EXPECT_EQ(klog::echo_level(kd()), 1u);
    }
}

TEST_F(Klog, StringCompares) {
    EXPECT_TRUE(klog::streq("abc", "abc"));
    EXPECT_FALSE(klog::streq("abc", "abcd"));
    EXPECT_FALSE(klog::streq("abcd", "abc"));
    EXPECT_TRUE(klog::streq("", nullptr));
    EXPECT_TRUE(klog::streq_n("racecar", "race", 4));
    EXPECT_FALSE(klog::streq_n("rac", "race", 4));
    // streq_n stops early once both strings end together, so "ab" equals "ab" with n 8, while
    // "rac" differs from "race" within 4 bytes.
    EXPECT_TRUE(klog::streq_n("ab", "ab", 8));
}

TEST_F(Klog, TheRingWrapsAfter510Entries) {
    for (u64 i = 1; i <= 510; ++i) klog::sayn(kd(), klog::INFO, "w", "", i);
    EXPECT_EQ(klog::seq(kd()), 510u);
    EXPECT_EQ(klog::kept(kd()), 510u);
    EXPECT_EQ(klog::first_seq(kd()), 1u);
    EXPECT_EQ(klog::lost(kd()), 0u);
    EXPECT_EQ(line(1), "[         0] 0/0 I w: 1\n");

    // Entry 511 takes the slot of entry 1, so the oldest held entry becomes 2 and one entry is
    // lost.
    klog::sayn(kd(), klog::INFO, "w", "", 511);
    EXPECT_EQ(klog::seq(kd()), 511u);
    EXPECT_EQ(klog::first_seq(kd()), 2u);
    EXPECT_EQ(klog::lost(kd()), 1u);
    EXPECT_EQ(line(1), "");
    EXPECT_EQ(line(2), "[         0] 0/0 I w: 2\n");
    EXPECT_EQ(line(511), "[         0] 0/0 I w: 511\n");
    EXPECT_EQ(klog::e_seq(kd(), 510), 511u) << "slot 0 holds entry 511";

    for (u64 i = 512; i <= 2000; ++i) klog::sayn(kd(), klog::INFO, "w", "", i);
    // After 2000 entries the ring holds the last 510, from 2000 - 509 = 1491, and 1490 are lost.
    EXPECT_EQ(klog::first_seq(kd()), 2000u - 509);
    EXPECT_EQ(klog::lost(kd()), 2000u - 510);
    EXPECT_EQ(line(2000 - 510), "");
    EXPECT_EQ(line(2000 - 509), "[         0] 0/0 I w: 1491\n");
}

TEST_F(Klog, LineAtRefusesWhatIsNotHeldAndCutsAtTheCapacity) {
    klog::say(kd(), klog::INFO, "t", "hello");
    const std::string full = "[         0] 0/0 I t: hello\n";
    EXPECT_EQ(line(0), "");
    EXPECT_EQ(line(2), "");
    EXPECT_EQ(line(~0ull), "");
    EXPECT_EQ(line(1), full);
    // The full line is 28 bytes: cap 27 drops the newline, while caps 28 and 29 return all of it.
    for (u64 cap : {0u, 1u, 10u, 27u, 28u, 29u}) {
        std::string got = line(1, cap);
        EXPECT_EQ(got, full.substr(0, cap)) << cap;
    }
    // A slot whose sequence field is not the number asked for is being written.
    word(slot(1), 0) = 0;
    EXPECT_EQ(line(1), "");
}

TEST_F(Klog, SerialEchoTakesAndReleasesTheLineLock) {
    klog::say(kd(), klog::ERROR, "e", "x");
    EXPECT_EQ(sent(), "[         0] 0/0 E e: x\n");
    EXPECT_EQ(serial::line_at(3), 1u) << "the echo left the line lock free";
    serial::line_clear(1);

    // The CPU already owns the line: the echo goes through and keeps it owned.
    sent().clear();
    ASSERT_EQ(serial::line_at(0), 1u);
    klog::say(kd(), klog::ERROR, "e", "y");
    EXPECT_EQ(sent(), "[         0] 0/0 E e: y\n");
    EXPECT_EQ(serial::line_at(0), 0u) << "still held by this CPU";
    serial::line_clear(1);
}

// For both interrupt states, the writer leaves the flag as it found it and puts the log lock word
// at 0x18 back to 0.
TEST_F(Klog, WritersRestoreTheInterruptStateAndReleaseTheLogLock) {
    for (bool on : {true, false}) {
        fake::m().irq = on;
        klog::say(kd(), klog::INFO, "i", "x");
        EXPECT_EQ(fake::m().irq, on);
        EXPECT_EQ(word(ring(), 0x18), 0u);
    }
}

TEST_F(Klog, ANestedMessageOnTheSameCpuIsStoredWithoutDeadlock) {
    // This CPU (index 0) is inside emit already.
    word(ring(), 0x18) = 1;
    fake::m().irq = true;
    klog::say(kd(), klog::INFO, "nest", "inner");
    EXPECT_EQ(line(1), "[         0] 0/0 I nest: inner\n");
    EXPECT_EQ(word(ring(), 0x18), 1u) << "the outer writer still holds the lock";
    EXPECT_TRUE(fake::m().irq);
}

TEST_F(Klog, AWriterWaitsWhileAnotherCpuHoldsTheLogLock) {
    // 2 stands for a CPU other than this one, so the writer thread has to wait until the word
    // returns to 0.
    word(ring(), 0x18) = 2;
    std::atomic<bool> done{false};
    std::thread w([&] {
        klog::say(kd(), klog::INFO, "wait", "x");
        done = true;
    });
    // The 20 ms pause only shows that the writer did not finish in that time. The atomic store
    // below releases the lock, after which the writer stores its entry and frees the lock itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done);
    EXPECT_EQ(klog::seq(kd()), 0u);
    __atomic_store_n(&word(ring(), 0x18), 0, __ATOMIC_SEQ_CST);
    w.join();
    EXPECT_EQ(klog::seq(kd()), 1u);
    EXPECT_EQ(word(ring(), 0x18), 0u);
}

TEST_F(Klog, DumpTailWritesTheNewestHeldEntriesOldestFirst) {
    klog::dump_tail(kd(), 50);
    EXPECT_EQ(sent(), "") << "empty log";
    for (u64 i = 1; i <= 5; ++i) klog::sayn(kd(), klog::INFO, "d", "", i);
    auto l = [](u64 i) { return "[         0] 0/0 I d: " + std::to_string(i) + "\n"; };
    struct Case {
        u64 n;
        std::string out;
    };
    // n counts back from the newest entry and prints oldest first; an n past the number held
    // prints everything held.
    const Case cases[] = {{0, ""}, {1, l(5)}, {3, l(3) + l(4) + l(5)}, {5, l(1) + l(2) + l(3) + l(4) + l(5)},
                          {50, l(1) + l(2) + l(3) + l(4) + l(5)}};
    for (const Case& c : cases) {
        sent().clear();
        klog::dump_tail(kd(), c.n);
        EXPECT_EQ(sent(), c.out) << c.n;
    }
    // Entries no longer held are skipped, even when n reaches back to them.
    for (u64 i = 6; i <= 600; ++i) klog::sayn(kd(), klog::INFO, "d", "", i);
    sent().clear();
    klog::dump_tail(kd(), 1000);
    std::string want;
    // After 600 entries the ring holds 600 - 509 = 91 through 600, so entries 1 to 90 are skipped
    // even though 1000 reaches back to them.
    for (u64 i = 91; i <= 600; ++i) want += l(i);
    EXPECT_EQ(sent(), want);
    EXPECT_EQ(serial::line_at(3), 1u) << "the dump left the line lock free";
}

TEST_F(Klog, RaceLinesAndTheirCheck) {
    klog::set_levels(kd(), klog::DEBUG, 9);
    // race_line writes a DEBUG entry tagged race whose text is the CPU index and a number.
    klog::race_line(kd(), 0, 42);
    EXPECT_EQ(line(1), "[         0] 0/0 D race: 0 42\n");
    klog::say(kd(), klog::INFO, "other", "9");
    EXPECT_EQ(klog::verify(kd()), 0u);

    slot(1)[0x18] = 3;  // a race entry whose number is not its CPU
    EXPECT_EQ(klog::verify(kd()), 1u);
    slot(1)[0x18] = 0;
    word(slot(2), 0) = 77;  // a slot that no longer holds its entry
    EXPECT_EQ(klog::verify(kd()), 1u);
}

TEST_F(Klog, FirstNumber) {
    struct Case {
        std::string text;
        u64 n;
    };
    // No digit gives 0xFFFFFFFF, the first run of digits is taken ("x12y34" gives 12), and a run
    // too long for 64 bits saturates to all ones.
    const Case cases[] = {{"", 0xFFFFFFFF},
                          {"abc", 0xFFFFFFFF},
                          {"7", 7},
                          {"x12y34", 12},
                          {"0 42", 0},
                          {"99999999999999999999999999", ~0ull}};
    for (const Case& c : cases)
        EXPECT_EQ(klog::first_num(reinterpret_cast<const u8*>(c.text.data()), c.text.size()), c.n) << c.text;
}

TEST_F(Klog, ARaceEntryWithAHugeNumberIsAFaultNotAPanic) {
    klog::set_levels(kd(), klog::DEBUG, 9);
    // An entry tagged race is checked whatever wrote it. Its number saturates and cannot equal the
    // core byte, so verify counts one fault.
    klog::say(kd(), klog::INFO, "race", "123456789012345678901234567890");
    EXPECT_EQ(klog::verify(kd()), 1u);
}

TEST_F(Klog, BenchOnlyCountsFilteredMessages) {
    klog::set_min(kd(), klog::DEBUG);
    // All 1000 bench messages are counted as filtered and none takes a sequence number; the level
    // set above reads DEBUG again after the run.
    EXPECT_EQ(klog::bench(kd(), 1000), 0u) << "the clock did not advance";
    EXPECT_EQ(klog::filtered(kd()), 1000u);
    EXPECT_EQ(klog::seq(kd()), 0u);
    EXPECT_EQ(klog::min_level(kd()), klog::DEBUG) << "level restored";
}

namespace {

// Entry i of the ring carries the number i; a reader racing a writer that
// wraps the ring must never return a line mixing two entries.
std::string race_text(u64 i) {
    // The number appears twice and the letter run follows i % 26, so text from two entries cannot
    // pass as one: 27 gives "27=27 " and 60 b's. The longest, for 300000, is 74 bytes, under the
    // 88-byte limit.
    return std::to_string(i) + "=" + std::to_string(i) + " " + std::string(60, static_cast<char>('a' + i % 26));
}

}  // namespace

TEST_F(Klog, AReaderNeverSeesHalfOfANewerEntry) {
    std::atomic<bool> stop{false};
    std::atomic<u64> torn{0}, read{0};
    std::thread reader([&] {
        u8 buf[256];
        while (!stop) {
            u64 s = klog::first_seq(kd());
            // Reads the four oldest held entries, the ones the writer overwrites next. A 0 from
            // line_at means the entry was refused and is skipped, but any line returned must match
            // its entry exactly.
            for (u64 q = s; q < s + 4; ++q) {
                u64 n = klog::line_at(kd(), q, buf, sizeof buf);
                if (n == 0) continue;
                ++read;
                if (std::string(reinterpret_cast<char*>(buf), n) != "[         0] 0/0 I t: " + race_text(q) + "\n")
                    ++torn;
            }
        }
    });
    for (u64 i = 1; i <= 300000; ++i) klog::say(kd(), klog::INFO, "t", race_text(i).c_str());
    stop = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0u);
    EXPECT_GT(read.load(), 0u);
}
