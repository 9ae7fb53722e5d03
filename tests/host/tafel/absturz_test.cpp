// The crash screen (ten lines in the band and on the serial line, the first
// crash's record, the board's crash rows) and the panic screen below the
// band, read back from a host framebuffer cell by cell.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/klog.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/version.hpp"
#include "kernel/modewords.hpp"
#include "kernel/serial.hpp"
#include "kernel/tafel/tafel.hpp"
#include "tests/host/fake/kd_test.hpp"
#include "tests/host/tafel/band_reader.hpp"

namespace {

// Fixture for the crash and panic screens; it reads what the kernel sent on the fake COM1 and
// picks out the crash screen's serial lines.
class Crash : public fake::KdTest {
   protected:
    std::string sent() const { return fake::m().com1.sent; }
    // Splits the COM1 output into the lines that begin "absturz:  ", each ending before its
    // newline; a last line without a newline runs to the end of the output.
    std::vector<std::string> crash_serial() const {
        std::vector<std::string> out;
        std::string all = sent();
        for (size_t at = 0; (at = all.find("absturz:  ", at)) != std::string::npos;) {
            size_t end = all.find('\n', at);
            out.push_back(all.substr(at, end - at));
            // Resuming the search at the newline moves it past the current line. When no newline
            // was found, end is npos, so the next find returns npos and the loop ends.
            at = end;
        }
        return out;
    }
};

// Every vector from 0 to 31 has a name, and the reserved ones read as "r" plus the vector number.
// Vectors from 32 up give an empty name.
TEST_F(Crash, ExceptionNamesOfAllVectors) {
    const char* want[32] = {"#DE", "#DB", "NMI", "#BP", "#OF", "#BR", "#UD", "#NM", "#DF", "#CO", "#TS",
                            "#NP", "#SS", "#GP", "#PF", "r15", "#MF", "#AC", "#MC", "#XM", "#VE", "#CP",
                            "r22", "r23", "r24", "r25", "r26", "r27", "#HV", "#VC", "#SX", "r31"};
    for (u64 v = 0; v < 32; ++v) EXPECT_STREQ(kgui::exception_name(v), want[v]) << v;
    EXPECT_STREQ(kgui::exception_name(32), "");
    EXPECT_STREQ(kgui::exception_name(40), "");
}

TEST_F(Crash, PageFaultLinesOnTheBandAndTheSerialLine) {
    bandread::Screen s(kd, 1920, 1080);
    const u64 trace[7] = {0x1111, 0xFFFFFFFF80002222, 0x3333, 0x4444, 0x5555, 0x6666, 0x7777};
    kgui::st(31);
    kgui::st(27);
    kgui::absturz(kd, 14, 2, 0xFFFFFFFF80123456, 0x7FFFFFFF0000, 0xFFFF800000001000, 8, 0,
                  reinterpret_cast<u64>(trace), 7, 0);
    std::vector<std::string> want = {
        "absturz:  0 *** ABSTURZ *** VEK 14 #PF",
        "absturz:  1 RIP FFFFFFFF80123456",
        "absturz:  2 CR2 00007FFFFFFF0000",
        "absturz:  3 ERR 00000002  CS 0008",
        "absturz:  4 RSP FFFF800000001000",
        "absturz:  5 STUFE ST 27 MAX 31 RND 0",
        "absturz:  6 AUF 0 PID 0 ART 0 PRG  BAD 0",
        "absturz:  7 KERN 0 LAEUFT WEITER -- BITTE FOTO  NR 1",
        "absturz:  8 SPUR 00001111 80002222 00003333 00004444 ",
        "absturz:  9 ANDERE KERNE: keiner -- allein",
    };
    EXPECT_EQ(crash_serial(), want);
    // The first crash's record keeps at most five trace entries out of the seven that were given.
    const kgui::Crash& c = kgui::crash(kd);
    EXPECT_EQ(c.crash_trace_count, 5u);
    EXPECT_EQ(c.crash_trace[4], 0x5555u);
    // The band shows the same ten lines, red and then yellow.
    for (u64 line = 0; line < 10; ++line) {
        u64 x = wm::messzeile_x(kd, line), y = wm::messzeile_y(kd, line);
        std::string text = want[line].substr(std::string("absturz:  0 ").size());
        while (!text.empty() && text.back() == ' ') text.pop_back();
        EXPECT_EQ(bandread::text(kd, s, x + 2, y, 2, 48, 0), text);
        EXPECT_EQ(bandread::ink(s, x, y, 788, 32, 0), line < 5 ? 0xFF4040u : 0xFFE000u) << line;
    }
    // Pixel (0, 418) lies on the band's yellow rule.
    EXPECT_EQ(s.at(0, 418), 0xFFE000u);
}

// A second crash raises the count to NR 2 and prints its own vector, error and registers. The
// trace and the recorded vector 14 still come from the first crash.
TEST_F(Crash, SecondCrashCountsAndKeepsTheFirstRecord) {
    bandread::Screen s(kd, 1920, 1080);
    const u64 first[2] = {0xAAAA, 0xBBBB};
    kstate::mode_add(kd, mode::absturzhalt);
    kgui::absturz(kd, 14, 0, 0x1000, 0x2000, 0x3000, 8, 1, reinterpret_cast<u64>(first), 2, 3);
    fake::m().com1.sent.clear();
    kgui::absturz(kd, 13, 0x12345678AB, 0x4000, 0x5000, 0x6000, 0x10, 2, 0, 0, 0);
    std::vector<std::string> got = crash_serial();
    ASSERT_EQ(got.size(), 10u);
    EXPECT_EQ(got[0], "absturz:  0 *** ABSTURZ *** VEK 13 #GP");
    // Vector 13 is not a page fault, so CR2 is still printed but marked as stale.
    EXPECT_EQ(got[2], "absturz:  2 CR2 0000000000005000  (ALT, gilt nur bei PF)");
    // The error code 0x12345678AB is shown as its low 32 bits, 345678AB.
    EXPECT_EQ(got[3], "absturz:  3 ERR 345678AB  CS 0010");
    EXPECT_EQ(got[7], "absturz:  7 KERN 1 HAELT AN -- BITTE FOTO  NR 2");
    EXPECT_EQ(got[8], "absturz:  8 SPUR 0000AAAA 0000BBBB ");
    EXPECT_EQ(got[9], "absturz:  9 ANDERE KERNE: 3 NMI, MASCHINE STEHT");
    EXPECT_EQ(kgui::crash(kd).crash_vector, 14u);

    fake::m().com1.sent.clear();
    kgui::absturz(kd, 40, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    // Vector 40 has no name, so only a trailing blank follows its number.
    EXPECT_EQ(crash_serial()[0], "absturz:  0 *** ABSTURZ *** VEK 40 ");
}

// With no framebuffer registered, the crash draws nothing and sends nothing on serial, yet it
// still sets the latch. Once a screen exists, an empty trace prints "(keine)".
TEST_F(Crash, EmptyTraceAndNoFramebuffer) {
    kgui::absturz(kd, 6, 0, 0x10, 0, 0x20, 8, 0, 0, 0, 0);
    EXPECT_EQ(sent(), "");  // nothing drawn, nothing said
    EXPECT_EQ(kgui::crash(kd).crash_latch, 1u);
    bandread::Screen s(kd, 1920, 1080);
    kgui::absturz(kd, 6, 0, 0x10, 0, 0x20, 8, 0, 0, 0, 0);
    EXPECT_EQ(crash_serial()[8], "absturz:  8 SPUR (keine)");
}

// In the serial mirror, the crash rows KNALL and KRIP appear ahead of row 8. The band itself still
// shows the regular row 9, CALIB.
TEST_F(Crash, BoardMirrorsTheCrashRowsButShowsTheRegularOnes) {
    bandread::Screen s(kd, 1920, 1080);
    kgui::absturz(kd, 14, 6, 0xFFFFFFFF80123456, 0x7FFFFFFF0000, 0x2000, 8, 0, 0, 0, 0);
    kgui::absturz(kd, 13, 0, 0, 0, 0, 8, 0, 0, 0, 0);
    fake::m().com1.sent.clear();
    kgui::tafel_seriell_an();
    kgui::tafel_streichen(kd);
    std::string out = sent();
    EXPECT_NE(out.find("tafel: 9 KNALL  N 2 VEK14#PF K0 WEITER\n"), std::string::npos) << out;
    // RIP and CR2 are shown by their low 32 bits here, so 0x7FFFFFFF0000 reads FFFF0000.
    EXPECT_NE(out.find("tafel: 13 KRIP  80123456  CS 0008 ERR 0006 CR2 FFFF0000\n"), std::string::npos);
    EXPECT_LT(out.find("tafel: 9 KNALL"), out.find("tafel: 8 TICK"));
    EXPECT_NE(out.find("tafel: 9 CALIB"), std::string::npos);
    std::string nine = bandread::text(kd, s, 2, wm::messzeile_y(kd, 9), 2, 48, 0);
    EXPECT_EQ(nine.substr(0, 9), "9 CALIB  ");
}

// ---- Panic screen ----

TEST_F(Crash, LogWindowOfThePanicScreen) {
    // Each case gives room (log rows free), last (newest sequence number) and held (oldest kept),
    // plus the expected result.
    struct Case {
        u64 room, last, held;
        bool shown, marker;
        u64 first;
    } table[] = {
        {20, 600, 91, true, true, 581}, {20, 5, 1, true, false, 1},  {0, 600, 91, false, false, 0},
        {20, 0, 1, false, false, 0},    {20, 20, 1, true, false, 1}, {20, 21, 1, true, true, 2},
        {600, 600, 91, true, false, 91},
    };
    for (const Case& c : table) {
        // The marker starts out true, so a false result proves that log_window wrote it.
        u64 first = 0;
        bool marker = true;
        bool shown = kgui::log_window(c.room, c.last, c.held, &first, &marker);
        EXPECT_EQ(shown, c.shown) << c.room << " " << c.last;
        // For a hidden window, first and marker are not checked.
        if (!c.shown) continue;
        EXPECT_EQ(first, c.first) << c.room << " " << c.last;
        EXPECT_EQ(marker, c.marker) << c.room << " " << c.last;
    }
}

TEST_F(Crash, PanicScreenRowByRow) {
    klog::init(kd);
    for (int i = 1; i <= 600; ++i) klog::say(kd, klog::INFO, "probe", ("m" + std::to_string(i)).c_str());
    ASSERT_EQ(klog::seq(kd), 600u);
    // The screen is 34 text rows of 16 pixels each, which is exactly as many rows as the panic
    // screen fills.
    bandread::Screen s(kd, 1024, 34 * 16);
    u64 regs[16];
    // The value i % 15 + 1 makes r15 repeat rax's 0x1111... pattern.
    for (u64 i = 0; i < 16; ++i) regs[i] = 0x1111111111111111ull * (i % 15 + 1);
    kgui::panikbild(kd, 14, 2, 0xFFFFFFFF80123456, 0x7FFFFFFF0000, 0x1000, 8, 0x10046, 0x10, 0,
                    reinterpret_cast<u64>(regs), 0, 0, 0);
    const u32 bg = 0x800000;
    auto text_row = [&](u64 r) { return bandread::text(kd, s, 0, r * 16, 1, 128, bg); };
    EXPECT_EQ(text_row(0), "*** VESK  KERNEL-PANIK ***  VEK 14 #PF  ERR 0x00000002  KERN 0");
    EXPECT_EQ(text_row(1), version::text());
    EXPECT_EQ(text_row(2), "RIP 0xffffffff80123456");
    EXPECT_EQ(text_row(3), "RSP 0x0000000000001000  CS 0x0008  SS 0x0010  FLG 0x00010046  CR2 0x00007fffffff0000");
    EXPECT_EQ(text_row(4),
              "rax=0x1111111111111111  rbx=0x2222222222222222  rcx=0x3333333333333333  rdx=0x4444444444444444");
    EXPECT_EQ(text_row(6),
              "r8 =0x9999999999999999  r9 =0xaaaaaaaaaaaaaaaa  r10=0xbbbbbbbbbbbbbbbb  r11=0xcccccccccccccccc");
    EXPECT_EQ(text_row(7),
              "r12=0xdddddddddddddddd  r13=0xeeeeeeeeeeeeeeee  r14=0xffffffffffffffff  r15=0x1111111111111111");
    EXPECT_EQ(text_row(8), "-- RUECKSPUR");
    EXPECT_EQ(bandread::ink(s, 0, 8 * 16, 96, 16, bg), 0xFFDC50u);
    EXPECT_EQ(text_row(9), "-- (keiner)");
    EXPECT_EQ(bandread::ink(s, 0, 9 * 16, 96, 16, bg), 0xFFFFFFu);
    EXPECT_EQ(text_row(10), "-- PROTOKOLL");
    EXPECT_EQ(text_row(11), "  ... abgeschnitten");
    for (u64 i = 0; i < 20; ++i) {
        u8 line[200];
        // line_at's length counts one byte more than the text compared here, so n - 1 characters
        // are checked.
        u64 n = klog::line_at(kd, 581 + i, line, 199);
        ASSERT_GT(n, 1u);
        std::string want(reinterpret_cast<char*>(line), n - 1);
        EXPECT_EQ(text_row(12 + i), want);
        EXPECT_NE(want.find("m" + std::to_string(581 + i)), std::string::npos);
    }
    EXPECT_EQ(text_row(32), "-- BERICHT -- (keiner)");
    EXPECT_EQ(text_row(33), "*** BITTE FOTOGRAFIEREN -- Maschine steht");
    // The last pixel of the 1024 x 544 screen is still background, and the framebuffer never
    // scrolled.
    EXPECT_EQ(s.at(1023, 543), bg);
    EXPECT_EQ(fb::scrolls(kd), 0u);
}

// Vector 40 prints no name, a CR2 of 0x999 is left off row 3, and an empty log puts the report row
// right after PROTOKOLL.
TEST_F(Crash, PanicScreenWithoutTheVectorNameOrCr2) {
    klog::init(kd);
    bandread::Screen s(kd, 1024, 768);
    u64 regs[16] = {};
    // The report row shows this path in place of "(keiner)".
    const char path[] = "/var/absturz/k3";
    kgui::panikbild(kd, 40, 0, 0x10, 0x999, 0x20, 8, 2, 0, 1, reinterpret_cast<u64>(regs), 0, 0,
                    reinterpret_cast<u64>(path));
    auto text_row = [&](u64 r) { return bandread::text(kd, s, 0, r * 16, 1, 128, 0x800000); };
    EXPECT_EQ(text_row(0), "*** VESK  KERNEL-PANIK ***  VEK 40   ERR 0x00000000  KERN 1");
    EXPECT_EQ(text_row(3), "RSP 0x0000000000000020  CS 0x0008  SS 0x0000  FLG 0x00000002");
    EXPECT_EQ(text_row(10), "-- PROTOKOLL");
    EXPECT_EQ(text_row(11), "-- BERICHT /var/absturz/k3");
    EXPECT_EQ(text_row(12), "*** BITTE FOTOGRAFIEREN -- Maschine steht");
}

}  // namespace
