// Terminals: the line discipline, echo, rings, the ioctls and pseudo-terminal pairs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "kernel/drv/con/tty.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/serial.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

// A slot number equal to the scheduler's slot count, so it names no task slot; tests pass it to
// do_ioctl as the calling task when the request needs no caller.
constexpr u64 NO_TASK = sched::SLOTS;

// Each test gets fresh fake kernel data with the terminal table initialised and terminal t reset
// as a console, and reads echo back from the fake COM1's captured bytes.
struct Tty : ::testing::Test {
    fake::Kdata k;
    Kd kd = k.kd();
    u64 t = 1;  // a fresh terminal with the defaults of a reset
    void SetUp() override {
        // The fake machine is reset before its kdata is pointed at this fixture's block, and the
        // serial state is reset before tty::init, so nothing from an earlier test leaks into the
        // captured output.
        fake::reset();
        fake::m().kdata = kd;
        serial::state_reset();
        tty::init(kd);
        tty::reset(kd, t, tty::KIND_CONSOLE);
        // Cleared last so each test compares only the bytes its own steps send.
        out().clear();
    }
    // A reference, so tests can both compare and clear the captured serial bytes.
    std::string& out() { return fake::m().com1.sent; }
    void type(u64 term, const std::string& s) {
        for (char c : s) tty::push(kd, term, static_cast<u8>(c));
    }
    // Takes from the input side until take reports EMPTY, so it returns every byte readable right
    // now and leaves the ring empty.
    std::string read_all(u64 term) {
        std::string r;
        for (u64 b; (b = tty::take(kd, term)) != tty::EMPTY;) r.push_back(static_cast<char>(b));
        return r;
    }
    // The same loop over the output ring, which for a pair holds what the raw side reads: echo and
    // program output.
    std::string read_out(u64 term) {
        std::string r;
        for (u64 b; (b = tty::out_take(kd, term)) != tty::EMPTY;) r.push_back(static_cast<char>(b));
        return r;
    }
    // A ring-3 process in pgid/sid, for signals and TIOCSPGRP.
    u64 process(u64 slot, u64 pid, u64 pgid, u64 sid) {
        sched::tset(kd, slot, sched::f::state, sched::READY);
        sched::tset(kd, slot, sched::f::kind, sched::KIND_PROCESS);
        sched::tset(kd, slot, sched::f::pid, pid);
        sched::tset(kd, slot, sched::f::pgid, pgid);
        sched::tset(kd, slot, sched::f::sid, sid);
        // Raises the recorded slot count to slot + 1 only when it does not already cover slot, so
        // adding a lower slot later never shrinks it.
        if (kstate::get(kd, layout::SCHED_WORDS) <= slot) kstate::set(kd, layout::SCHED_WORDS, slot + 1);
        return slot;
    }
};

// Worked: "ab" echoes, DEL rubs out b with backspace-space-backspace, c echoes, and CR echoes as
// CR LF and enters the line as LF, so the reader gets "ac\n".
TEST_F(Tty, CanonicalEditingAndEcho) {
    type(t, "ab\x7f" "c\r");
    EXPECT_EQ(out(), "ab\b \bc\r\n");
    EXPECT_EQ(read_all(t), "ac\n");
}

TEST_F(Tty, EraseKillAndEof) {
    type(t, "\x7f\b");  // erase at an empty line emits nothing
    EXPECT_EQ(out(), "");
    // After "xy\b" the line is "x"; "zz" makes it "xzz", so the kill emits three rub-outs, and
    // nothing is read because the killed line never commits.
    type(t, "xy\b");
    type(t, "zz\x15");  // kill: one rub-out per byte of the line
    EXPECT_EQ(read_all(t), "");
    EXPECT_EQ(out(), "xy\b \bzz\b \b\b \b\b \b");
    type(t, "q\x04");  // EOF commits without a newline
    EXPECT_EQ(read_all(t), "q");
    // EOF on an empty line commits zero bytes, which the reader sees as nothing to read.
    type(t, "\x04");
    EXPECT_EQ(read_all(t), "");
}

// A control byte echoes as '^' followed by the byte plus 0x40: tab 0x09 shows as "^I" and escape
// 0x1B as "^[".
TEST_F(Tty, ControlBytesEchoInCaretForm) {
    type(t, "\t\x1b");
    EXPECT_EQ(out(), "^I^[");
}

TEST_F(Tty, InputMapping) {
    // With lflag 0 the bytes go straight to the reader, so only the input mapping acts: CR becomes
    // LF and LF becomes CR, swapping the pair.
    tty::s(kd, t, tty::f::iflag, tty::ICRNL | tty::INLCR);
    tty::s(kd, t, tty::f::lflag, 0);
    type(t, "\r\n");
    EXPECT_EQ(read_all(t), "\n\r");
    // Only IGNCR is set now, so CR is dropped outright rather than mapped.
    tty::s(kd, t, tty::f::iflag, tty::IGNCR);
    type(t, "a\rb");
    EXPECT_EQ(read_all(t), "ab");
}

TEST_F(Tty, RawModeDeliversAtOnceWithoutEcho) {
    // Without ICANON each byte is readable at once, with no line terminator needed, and nothing
    // reaches the serial line.
    tty::s(kd, t, tty::f::lflag, tty::ECHO);
    type(t, "hi");
    EXPECT_EQ(read_all(t), "hi");
    EXPECT_EQ(out(), "");
}

TEST_F(Tty, SignalCharacters) {
    // push's result is 0 for ordinary input and a different nonzero value for each signal
    // character here (2, 3 and 20).
    type(t, "abc");
    EXPECT_EQ(tty::push(kd, t, 0x03), 2u);  // no group: still echoed, line dropped
    EXPECT_EQ(out(), "abc^C");
    // The CR commits only "\n", which shows that the "abc" typed before the signal character was
    // discarded.
    type(t, "\r");
    EXPECT_EQ(read_all(t), "\n");
    process(3, 40, 40, 40);
    tty::set_pgrp(kd, t, 40);
    EXPECT_EQ(tty::push(kd, t, 0x1C), 3u);
    EXPECT_EQ(tty::push(kd, t, 0x1A), 20u);
    // Two, not three: the first signal character was pushed with no foreground group and is not
    // counted.
    EXPECT_EQ(tty::global(kd, tty::G_SIGNALS), 2u);
    EXPECT_NE(sched::tget(kd, 3, sched::f::sig_pending), 0u);
    tty::cc_set(kd, t, 0, 0);  // VINTR 0: NUL is ordinary input
    // ISIG alone, without ICANON, so the NUL is queued at once and waiting reports it.
    tty::s(kd, t, tty::f::lflag, tty::ISIG);
    EXPECT_EQ(tty::push(kd, t, 0), 0u);
    EXPECT_EQ(tty::waiting(kd, t), 1u);
}

TEST_F(Tty, NullEraseWhenVeraseIsZero) {
    // Control character 2 set to 0 makes NUL act as erase: "ab", NUL, newline leaves "a\n".
    tty::cc_set(kd, t, 2, 0);
    // Built with an explicit length because the embedded NUL would end a C string literal.
    type(t, std::string("ab\0\n", 4));
    EXPECT_EQ(read_all(t), "a\n");
}

TEST_F(Tty, RingAndLineLimits) {
    tty::s(kd, t, tty::f::lflag, 0);
    // 513 bytes into the non-canonical ring: it holds 512, so the last push is dropped.
    for (int i = 0; i < 513; ++i) tty::push(kd, t, 'x');
    EXPECT_EQ(tty::waiting(kd, t), 512u);
    read_all(t);
    tty::s(kd, t, tty::f::lflag, tty::ICANON);
    // Of 255 bytes typed into one line, 254 are kept, and the newline then commits them without
    // being added itself.
    for (int i = 0; i < 255; ++i) tty::push(kd, t, 'y');
    tty::push(kd, t, '\n');  // the full line still commits
    EXPECT_EQ(read_all(t), std::string(254, 'y'));
}

TEST_F(Tty, ConsoleNeitherEchoesNorAddsCr) {
    // Terminal 0 neither echoes typed bytes nor turns LF into CR LF on output, while terminal t,
    // reset as a console in SetUp, does add the CR.
    type(0, "ls\r");
    EXPECT_EQ(out(), "");
    const char text[] = "a\n";
    // write_out takes the buffer as an address held in a u64, plus a byte count.
    tty::write_out(kd, 0, reinterpret_cast<u64>(text), 2);
    EXPECT_EQ(out(), "a\n");
    out().clear();
    tty::write_out(kd, t, reinterpret_cast<u64>(text), 2);
    EXPECT_EQ(out(), "a\r\n");
}

TEST_F(Tty, TermiosRoundTrip) {
    // alloc_pair returns the line-side index, or tty::COUNT when no pair can be had.
    u64 line = tty::alloc_pair(kd, sched::NO_SHARE);
    ASSERT_LT(line, tty::COUNT);
    // The record is 36 bytes: four 32-bit flag words, a zero byte at offset 16, then control
    // characters from byte 17.
    u8 rec[36];
    ASSERT_EQ(tty::do_ioctl(kd, line, tty::TCGETS, reinterpret_cast<u64>(rec), NO_TASK), 0u);
    u32 w[4];
    std::memcpy(w, rec, 16);
    EXPECT_EQ(w[0], 0x100u);
    EXPECT_EQ(w[1], 5u);
    EXPECT_EQ(w[2], 0xCBDu);
    EXPECT_EQ(w[3], 0x1Bu);
    EXPECT_EQ(rec[16], 0);
    // Control characters 0 to 6 in order, with index 10 checked separately.
    const u8 cc[] = {0x03, 0x1C, 0x7F, 0x15, 0x04, 0x00, 0x01};
    EXPECT_EQ(std::memcmp(rec + 17, cc, sizeof cc), 0);
    EXPECT_EQ(rec[17 + 10], 0x1A);
    u8 raw[36];
    // The raw side's record has 0 in the low bytes of the second and fourth words, where the line
    // side has 5 and 0x1B.
    tty::do_ioctl(kd, tty::peer_of(kd, line), tty::TCGETS, reinterpret_cast<u64>(raw), NO_TASK);
    EXPECT_EQ(raw[4], 0);
    EXPECT_EQ(raw[12], 0);
    // Every control-character byte is set to 0x11 and the low byte of the fourth word to 0x0A;
    // reading back shows that word kept and control characters stored only up to index 15, with
    // index 16 reading 0.
    std::memset(rec + 17, 0x11, 19);
    rec[12] = 0x0A;
    ASSERT_EQ(tty::do_ioctl(kd, line, tty::TCSETS, reinterpret_cast<u64>(rec), NO_TASK), 0u);
    u8 back[36];
    tty::do_ioctl(kd, line, tty::TCGETS, reinterpret_cast<u64>(back), NO_TASK);
    EXPECT_EQ(back[12], 0x0A);
    EXPECT_EQ(back[17 + 15], 0x11);
    EXPECT_EQ(back[17 + 16], 0);
    // An unknown request gives -EINVAL, while index 6 gives -ENOTTY for a request that is valid on
    // t.
    EXPECT_EQ(tty::do_ioctl(kd, line, 0x1234, reinterpret_cast<u64>(back), NO_TASK), errno_::neg(errno_::einval));
    EXPECT_EQ(tty::do_ioctl(kd, 6, tty::TCGETS, reinterpret_cast<u64>(back), NO_TASK), errno_::neg(errno_::enotty));
}

TEST_F(Tty, TcsetsfDropsPendingInput) {
    // "done\r" commits five bytes ("done\n"); "half" stays in the unfinished line.
    type(t, "done\rhalf");
    u8 rec[36];
    tty::do_ioctl(kd, t, tty::TCGETS, reinterpret_cast<u64>(rec), NO_TASK);
    tty::do_ioctl(kd, t, tty::TCSETS, reinterpret_cast<u64>(rec), NO_TASK);
    // TCSETS keeps pending input, and waiting counts only the five committed bytes.
    EXPECT_EQ(tty::waiting(kd, t), 5u);
    // TCSETSF drops both the committed line and the unfinished "half", so a following CR yields
    // only "\n".
    tty::do_ioctl(kd, t, tty::TCSETSF, reinterpret_cast<u64>(rec), NO_TASK);
    type(t, "\r");
    EXPECT_EQ(read_all(t), "\n");
}

TEST_F(Tty, WindowSizeSignalsTheGroup) {
    process(4, 50, 50, 50);
    // Blocked, the otherwise ignored SIGWINCH stays pending where it can be seen.
    sched::tset(kd, 4, sched::f::sig_blocked, 1ull << 27);
    tty::set_pgrp(kd, t, 50);
    // Four 16-bit values; the first two come back as written, the third reads back as 0.
    u16 ws[4] = {50, 132, 7, 7};
    // The caller is slot 4, whose group 50 was just made the foreground group.
    ASSERT_EQ(tty::do_ioctl(kd, t, tty::TIOCSWINSZ, reinterpret_cast<u64>(ws), 4), 0u);
    u16 got[4] = {};
    tty::do_ioctl(kd, t, tty::TIOCGWINSZ, reinterpret_cast<u64>(got), 4);
    EXPECT_EQ(got[0], 50);
    EXPECT_EQ(got[1], 132);
    EXPECT_EQ(got[2], 0);
    EXPECT_NE(sched::tget(kd, 4, sched::f::sig_pending) & (1ull << 27), 0u);
}

// Only a group of the caller's own session may become the foreground group.
TEST_F(Tty, ForegroundGroupMustBeInTheCallersSession) {
    u64 me = process(5, 60, 60, 60);
    process(6, 61, 61, 60);  // same session
    process(7, 70, 70, 70);  // another session
    // TIOCSPGRP and TIOCGPGRP move the group id as a 32-bit value at the given address.
    u32 g = 61;
    // 61 is a group of the caller's session 60, so it is accepted; 70 belongs to session 70 and 99
    // has no process at all, and both give -EPERM with the group left at 61.
    EXPECT_EQ(tty::do_ioctl(kd, t, tty::TIOCSPGRP, reinterpret_cast<u64>(&g), me), 0u);
    EXPECT_EQ(tty::pgrp(kd, t), 61u);
    g = 70;
    EXPECT_EQ(tty::do_ioctl(kd, t, tty::TIOCSPGRP, reinterpret_cast<u64>(&g), me), errno_::neg(errno_::eperm));
    g = 99;
    EXPECT_EQ(tty::do_ioctl(kd, t, tty::TIOCSPGRP, reinterpret_cast<u64>(&g), me), errno_::neg(errno_::eperm));
    EXPECT_EQ(tty::pgrp(kd, t), 61u);
    u32 got = 0;
    tty::do_ioctl(kd, t, tty::TIOCGPGRP, reinterpret_cast<u64>(&got), me);
    EXPECT_EQ(got, 61u);
}

TEST_F(Tty, PairCarriesBytesBothWays) {
    tty::s(kd, t, tty::f::in_use, 0);
    u64 line = tty::alloc_pair(kd, sched::NO_SHARE);
    u64 raw = tty::peer_of(kd, line);
    EXPECT_EQ(raw, 1u);
    EXPECT_EQ(line, 2u);
    // The terminal emulator types into the raw side: edited, echoed back.
    const char typed[] = "lx\x7fs\r";
    // Bytes written to the raw side are input to the line side, edited and echoed as on a console.
    tty::write_out(kd, raw, reinterpret_cast<u64>(typed), 5);
    EXPECT_EQ(read_all(line), "ls\n");
    const char prog[] = "ok\n";
    tty::write_out(kd, line, reinterpret_cast<u64>(prog), 3);
    // The raw side reads the echo and then the program's output, each LF written out as CR LF.
    EXPECT_EQ(read_out(line), "lx\b \bs\r\nok\r\n");
    EXPECT_EQ(out(), "");  // nothing of a pair reaches the serial line
}

TEST_F(Tty, AllocationLimitsAndFreeing) {
    tty::s(kd, t, tty::f::in_use, 0);
    u64 pairs[3];
    for (u64& p : pairs) p = tty::alloc_pair(kd, sched::NO_SHARE);
    EXPECT_EQ(tty::alloc_pair(kd, sched::NO_SHARE), tty::COUNT);
    EXPECT_EQ(tty::alloc_log(kd), 7u);
    EXPECT_EQ(tty::alloc_log(kd), tty::COUNT);
    EXPECT_EQ(tty::count(kd), 8u);
    // Both sides' last open files gone: the pair is free again.
    u64 raw = tty::peer_of(kd, pairs[1]);
    // Each side is opened once; the pair stays valid after the raw side's close and is freed only
    // when the line side's last open file closes too, after which the next allocation reuses the
    // same line.
    tty::opened(kd, raw);
    tty::opened(kd, pairs[1]);
    tty::closed(kd, raw);
    EXPECT_TRUE(tty::valid(kd, pairs[1]));
    tty::closed(kd, pairs[1]);
    EXPECT_FALSE(tty::valid(kd, pairs[1]));
    EXPECT_FALSE(tty::valid(kd, raw));
    EXPECT_EQ(tty::alloc_pair(kd, sched::NO_SHARE), pairs[1]);
}

// One user's pairs stop at its share and leave a pair's lines to the host's
// root, also beside the desktop's log terminal, which takes a line of the
// same table; a pair given back is the user's again.
TEST_F(Tty, PairsKeepAShareForEachUserAndAPairForRoot) {
    // Four keys: root's NO_SHARE, two users, and one with bits above 32 set.
    constexpr u64 ROOT = sched::NO_SHARE, USER = 1000, OTHER = 1001, BOX = 1ull << 32 | 3;
    struct Row {
        const char* what;
        bool log_first;
        u64 user, other, box, root, log_after;  // pairs each key gets in turn; the log line after them
    };
    const Row rows[] = {
        {"seven free lines", false, 2, 0, 0, 1, 1},
        {"the log terminal first", true, 2, 0, 0, 1, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Each row starts from a freshly initialised table.
        tty::init(kd);
        if (r.log_first) EXPECT_EQ(tty::alloc_log(kd), 7u);
        // Allocates for one key until it fails, capped at COUNT tries so the loop ends in any
        // case.
        auto take = [&](u64 key) {
            u64 n = 0;
            while (n < tty::COUNT && tty::alloc_pair(kd, key) < tty::COUNT) ++n;
            return n;
        };
        EXPECT_EQ(take(USER), r.user);
        EXPECT_EQ(take(OTHER), r.other);
        EXPECT_EQ(take(BOX), r.box);
        EXPECT_EQ(take(ROOT), r.root);
        EXPECT_EQ(tty::alloc_log(kd) < tty::COUNT, r.log_after == 1);
    }
    // A user's pair closed on both sides is free again, and counts no more.
    tty::init(kd);
    // USER's share of two pairs is reached, so a third fails.
    u64 first = tty::alloc_pair(kd, USER), second = tty::alloc_pair(kd, USER);
    ASSERT_LT(second, tty::COUNT);
    EXPECT_EQ(tty::alloc_pair(kd, USER), tty::COUNT);
    u64 raw = tty::peer_of(kd, first);
    // After both sides close, the first pair no longer counts against USER: OTHER gets it, then
    // OTHER is refused because the three lines left keep a pair for root, which root can still
    // take.
    tty::opened(kd, raw);
    tty::opened(kd, first);
    tty::closed(kd, raw);
    tty::closed(kd, first);
    EXPECT_EQ(tty::alloc_pair(kd, OTHER), first);
    EXPECT_EQ(tty::alloc_pair(kd, OTHER), tty::COUNT);
    EXPECT_LT(tty::alloc_pair(kd, ROOT), tty::COUNT);
}

TEST_F(Tty, Info) {
    // info's second argument selects a value: on index 6 field 0 gives 2 and field 1 gives
    // -ENOTTY; on t field 1 gives 0x1B and field 3 gives 24, and field 7 is refused with -EINVAL.
    EXPECT_EQ(tty::info(kd, 6, 0), 2u);
    EXPECT_EQ(tty::info(kd, 6, 1), errno_::neg(errno_::enotty));
    EXPECT_EQ(tty::info(kd, t, 1), 0x1Bu);
    EXPECT_EQ(tty::info(kd, t, 3), 24u);
    EXPECT_EQ(tty::info(kd, t, 7), errno_::neg(errno_::einval));
}

}  // namespace

namespace {

// What a Linux pseudo-terminal with its default settings makes of typed
// text: the echo the terminal side reads and the line the program reads.
bool linux_pty(const std::string& typed, std::string& echo, std::string& line) {
    // The typed bytes go to the script as hex so control bytes and NUL survive the shell command
    // line.
    std::string hex;
    for (unsigned char c : typed) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", c);
        hex += b;
    }
    // The script opens a pty pair, writes the bytes to the master, waits 50 ms, then drains the
    // slave (what a program reads) and the master (the echo), printing each as one line of hex.
    std::string cmd = "python3 -c '"
                      "import os,pty,select,sys,time\n"
                      "m,s=pty.openpty()\n"
                      "os.write(m,bytes.fromhex(sys.argv[1]))\n"
                      "time.sleep(0.05)\n"
                      "def drain(fd):\n"
                      "  out=b\"\"\n"
                      "  while select.select([fd],[],[],0.1)[0]: out+=os.read(fd,4096)\n"
                      "  return out\n"
                      "print(drain(s).hex()); print(drain(m).hex())' " + hex;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return false;
    char buf[4096];
    std::string out;
    while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
    // A failed spawn or a nonzero exit, such as python3 or its pty module being absent, returns
    // false so the caller can skip.
    if (pclose(p) != 0) return false;
    auto unhex = [](const std::string& h) {
        std::string r;
        // Two hex digits per byte; an odd trailing digit is ignored.
        for (size_t i = 0; i + 1 < h.size(); i += 2) r.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
        return r;
    };
    // The slave's output is printed first, so it fills line and the next line fills echo.
    size_t nl = out.find('\n');
    if (nl == std::string::npos) return false;
    line = unhex(out.substr(0, nl));
    echo = unhex(out.substr(nl + 1, out.find('\n', nl + 1) - nl - 1));
    return true;
}

TEST_F(Tty, PairAgreesWithLinuxPtys) {
    tty::s(kd, t, tty::f::in_use, 0);
    const char* inputs[] = {"ab\x7f" "c\r", "xyz\x15q\r", "one\rtwo\r", "\x7f\x7fok\r"};  // BS erases here, unlike Linux: not compared
    for (const char* in : inputs) {
        std::string want_echo, want_line;
        // Linux is asked first, so the test is skipped before any pair is taken when python3 is
        // not there.
        if (!linux_pty(in, want_echo, want_line)) GTEST_SKIP() << "python3 pty not available";
        u64 line = tty::alloc_pair(kd, sched::NO_SHARE);
        u64 raw = tty::peer_of(kd, line);
        // Typed on the raw side, as the Linux bytes were written to the master.
        tty::write_out(kd, raw, reinterpret_cast<u64>(in), std::strlen(in));
        EXPECT_EQ(read_all(line), want_line) << in;
        EXPECT_EQ(read_out(line), want_echo) << in;
        // No opened calls were made, so free_unopened returns the pair and the next input gets a
        // fresh one.
        tty::free_unopened(kd, line);
    }
}

}  // namespace
