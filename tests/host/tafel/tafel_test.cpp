// The status board: its text operations and their limits, the row store with
// the change test and the overflow record, the passes and tick windows, the
// rows' contents and colours, the heartbeat, the input pulse and the media
// step's report line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kernel/cmdline.hpp"
#include "kernel/gfx/fb.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/modewords.hpp"
#include "kernel/serial.hpp"
#include "kernel/tafel/tafel.hpp"
#include "kernel/usb/usb.hpp"
#include "kernel/wm/wm.hpp"
#include "kernel/drv/hid/hidin.hpp"
#include "kernel/drv/hid/kbd.hpp"
#include "tests/host/fake/kdata.hpp"
#include "tests/host/tafel/band_reader.hpp"
#include "tests/host/tafel/tafel_bed.hpp"
#include "tests/host/wm/wm_bed.hpp"

namespace {

class Board : public tafelbed::Bed {
   protected:
    kgui::Board& b() { return kgui::board(kd); }
    std::string row(u64 r, u64* colour = nullptr) {
        u8 buf[kgui::LINE_BUF];
        u64 c = 0;
        u64 n = kgui::row_text(kd, r, buf, sizeof buf, &c);
        if (colour != nullptr) *colour = c;
        return std::string(reinterpret_cast<char*>(buf), n);
    }
    std::string stored(u64 r) { return std::string(reinterpret_cast<char*>(b().board_text[r]), b().board_len[r]); }
    void remember(u64 r, const std::string& t, u64 colour) {
        kgui::board_remember(r, reinterpret_cast<u64>(t.data()), t.size(), colour);
    }
};

// ---- Text operations ----

TEST_F(Board, TextOperationsStopAtColumn190AndAtTheBufferEnd) {
    u8 buf[kgui::LINE_BUF];
    std::memset(buf, '.', sizeof buf);
    EXPECT_EQ(kgui::pulse_num(kd, buf, sizeof buf, 188, 12345), 190u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 188), 3), "12.");
    EXPECT_EQ(kgui::pulse_num(kd, buf, sizeof buf, 0, 0), 1u);
    EXPECT_EQ(buf[0], '0');
    EXPECT_EQ(kgui::puls_text(kd, buf, sizeof buf, 185, "abcdefgh"), 190u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 185), 6), "abcde.");
    EXPECT_EQ(kgui::tz_text(kd, buf, sizeof buf, 10, "xyz"), 13u);
    EXPECT_EQ(kgui::puls_hex(kd, buf, sizeof buf, 20, 300), 22u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 20), 2), "--");
    EXPECT_EQ(kgui::puls_hex(kd, buf, sizeof buf, 20, 0x0A), 22u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 20), 2), "0A");
    EXPECT_EQ(kgui::pulse_two(kd, buf, sizeof buf, 30, 1234), 32u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 30), 2), "34");
    EXPECT_EQ(kgui::pulse_two(kd, buf, sizeof buf, 30, 7), 32u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 30), 2), "07");
    EXPECT_EQ(kgui::puls_hexn(kd, buf, sizeof buf, 40, 0x12BEEF, 4), 44u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 40), 4), "BEEF");
    // The three fixed-width operations write past 190, never past the capacity.
    EXPECT_EQ(kgui::pulse_two(kd, buf, sizeof buf, 195, 42), 197u);
    EXPECT_EQ(kgui::puls_hexn(kd, buf, sizeof buf, 196, 0xABCDEF, 6), 200u);
    u8 small[8];
    std::memset(small, '.', sizeof small);
    EXPECT_EQ(kgui::puls_hexn(kd, small, 5, 3, 0xABCD, 4), 5u);
    EXPECT_EQ(kgui::pulse_num(kd, small, 5, 4, 987), 5u);
    EXPECT_EQ(kgui::puls_text(kd, small, 5, 5, "zz"), 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(small), 8), "...A9...");
}

// Every row builder honours the capacity it is given: a short buffer gets
// the row's beginning and nothing past its end.
TEST_F(Board, EveryRowRespectsTheCapacityOfItsBuffer) {
    bandread::Screen s(kd, 1920, 1080);
    for (u64 r = 0; r < kgui::ROWS; ++r) {
        std::string full = row(r);
        SCOPED_TRACE(full);
        EXPECT_LE(full.size(), kgui::LIMIT);
        EXPECT_GT(full.size(), 2u);
        for (u64 cap : {0ull, 5ull, 11ull, 26ull, 48ull}) {
            u8 buf[64];
            std::memset(buf, 0xEE, sizeof buf);
            u64 c = 0;
            u64 n = kgui::row_text(kd, r, buf, cap, &c);
            EXPECT_EQ(n, std::min<u64>(cap, full.size()));
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), full.substr(0, n));
            for (u64 i = cap; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 0xEE) << "row " << r << " cap " << cap;
        }
    }
}

// ---- Row store ----

TEST_F(Board, OverlongRowIsCutAndRecordedOnRow23) {
    bandread::Screen s(kd, 1920, 1080);
    std::string sixty(60, 'x');
    remember(18, sixty, 7);
    EXPECT_EQ(stored(18), sixty.substr(0, 48));
    EXPECT_EQ(b().board_overflow_mask, 1ull << 18);
    EXPECT_EQ(b().board_overflow_max, 60u);
    EXPECT_EQ(b().board_overflow_row, 18u);
    remember(4, std::string(50, 'y'), 7);  // shorter overflow: bit only
    EXPECT_EQ(b().board_overflow_mask, 1ull << 18 | 1ull << 4);
    EXPECT_EQ(b().board_overflow_row, 18u);
    u64 colour = 0;
    std::string r23 = row(23, &colour);
    EXPECT_NE(r23.find(" LG 2 Z18 60"), std::string::npos) << r23;
    EXPECT_EQ(colour, wm::mess_rot(kd));
    remember(25, "ignored", 1);
    EXPECT_EQ(b().board_overflow_mask, 1ull << 18 | 1ull << 4);
}

TEST_F(Board, ChangeTestSeesTextLengthAndColour) {
    remember(3, "3 SERV  T1 M2", 5);
    EXPECT_EQ(kgui::board_changed(3, 13), 1u);
    kgui::board_remember_old(3, 13);
    EXPECT_EQ(kgui::board_changed(3, 13), 0u);
    remember(3, "3 SERV  T1 M2", 6);  // colour only
    EXPECT_EQ(kgui::board_changed(3, 13), 1u);
    kgui::board_remember_old(3, 13);
    remember(3, "3 SERV  T1 M3", 6);  // one character
    EXPECT_EQ(kgui::board_changed(3, 13), 1u);
    kgui::board_remember_old(3, 13);
    remember(3, "3 SERV  T1 M3 ", 6);  // length
    EXPECT_EQ(kgui::board_changed(3, 14), 1u);
}

TEST_F(Board, PassDrawsChangedRowsOnlyAndNeverAnEmptyOne) {
    bandread::Screen s(kd, 1920, 1080);
    kgui::tafel_streichen(kd);
    EXPECT_EQ(b().board_passes, 1u);
    EXPECT_EQ(b().board_cleared, 1u);
    EXPECT_EQ(s.at(0, 418), 0xFFE000u);  // the band's rule
    EXPECT_EQ(b().board_busy, 0u);
    // Rows 8..24 are composed and drawn; rows 0..7 were never set.
    EXPECT_EQ(bandread::text(kd, s, 2, wm::messzeile_y(kd, 8), 2, 48, 0), stored(8));
    EXPECT_EQ(bandread::ink(s, 0, 0, 788, wm::messzeile_y(kd, 8), 0), 0u);
    EXPECT_EQ(bandread::text(kd, s, 790, wm::messzeile_y(kd, 24), 2, 48, 0), stored(24));
    // A row identical to its drawn state is not drawn again; a colour change
    // with the same text redraws it. Row 3 belongs to the header pass, so the
    // board pass leaves its content alone.
    remember(3, "3 SERV  T1 M2", wm::mess_gruen(kd));
    kgui::tafel_streichen(kd);
    u64 y3 = wm::messzeile_y(kd, 3);
    EXPECT_EQ(bandread::text(kd, s, 2, y3, 2, 48, 0), "3 SERV  T1 M2");
    s.px[(y3 + 1) * s.w + 1] = 0x0000FF;
    kgui::tafel_streichen(kd);
    EXPECT_EQ(s.at(1, y3 + 1), 0x0000FFu);
    remember(3, "3 SERV  T1 M2", wm::mess_rot(kd));
    kgui::tafel_streichen(kd);
    EXPECT_EQ(s.at(1, y3 + 1), 0u);
    EXPECT_EQ(bandread::ink(s, 2, y3, 40, 32, 0), 0xFF4040u);
    u64 before = b().board_passes;
    b().board_busy = 1;  // a pass already running: nothing happens
    kgui::tafel_streichen(kd);
    EXPECT_EQ(b().board_passes, before);
    b().board_busy = 0;
}

TEST_F(Board, TimerHookRunsAPassEveryTenTicksAndMirrorsEvery500) {
    bandread::Screen s(kd, 1920, 1080);
    kgui::tafel_tick(kd);
    EXPECT_EQ(b().tick_calls, 0u);  // board off
    kstate::mode_add(kd, mode::tafel);
    steps(kgui::tafel_tick, b().board_passes, {{5, 1, 0}, {10, 1, 1}, {19, 1, 1}});
    EXPECT_EQ(b().tick_calls, 3u);
    usb::gl(kd).busy = 1;  // a port scan running: the hook only counts
    steps(kgui::tafel_tick, b().board_passes, {{40, 1, 1}});
    EXPECT_EQ(b().tick_calls, 4u);
    usb::gl(kd).busy = 0;
    steps(kgui::tafel_tick, b().board_passes, {{40, 1, 2}});
    EXPECT_EQ(sent().find("tafel: "), std::string::npos);
    steps(kgui::tafel_tick, b().board_passes, {{500, 1, 3}});
    std::string out = sent();
    // One mirrored pass: rows 8..24 in the pass's order, and no more.
    const char* order[] = {"8 ", "9 ", "10 ", "11 ", "12 ", "13 ", "14 ", "15 ", "16 ",
                           "17 ", "18 ", "19 ", "24 ", "20 ", "21 ", "22 ", "23 "};
    size_t at = 0;
    for (const char* p : order) {
        at = out.find(std::string("tafel: ") + p, at);
        ASSERT_NE(at, std::string::npos) << p;
    }
    EXPECT_EQ(b().board_serial, 0u);
    EXPECT_EQ(b().header_serial, 1u);  // the header rows follow at the next header pass
    size_t lines = sent().size();
    ticks(510);
    kgui::tafel_tick(kd);
    EXPECT_EQ(sent().size(), lines);
}

// The tick that is due to mirror the board may have cut into a line the
// interrupted code was printing ("k17: hold" before its newline): the rows
// wait for a pass after the line has ended.
TEST_F(Board, MirrorWaitsForALineTheTickCutInto) {
    bandread::Screen s(kd, 1920, 1080);
    kstate::mode_add(kd, mode::tafel);
    serial::puts("k17: hold");
    steps(kgui::tafel_tick, b().board_passes, {{500, 1, 1}});
    EXPECT_EQ(sent().find("tafel: "), std::string::npos) << sent();
    serial::nl();
    steps(kgui::tafel_tick, b().board_passes, {{510, 1, 2}});
    std::string out = sent();
    EXPECT_EQ(out.find("k17: hold\ntafel: 8 TICK"), 0u) << out;
}

TEST_F(Board, HeaderPassWaitsTenTicksOr200CallsOfAStandingClock) {
    bandread::Screen s(kd, 1920, 1080);
    kstate::mode_add(kd, mode::tafel);
    // The clock standing at 100: the 200th call after a pass runs the next.
    steps(kgui::header_paint, b().header_passes, {{100, 1, 1}, {100, 199, 1}, {100, 1, 2}, {105, 1, 2}, {110, 1, 3}});
    EXPECT_EQ(b().board_passes, 3u);
    EXPECT_EQ(stored(1).substr(0, 11), "1 USB  BER ");
    // "notafel" stops the header pass.
    kstate::mode_add(kd, mode::notafel);
    steps(kgui::header_paint, b().header_passes, {{200, 1, 3}});
}

// "notafel" keeps the board without its band and header rows: the word table
// sets only its own bit, the timer pass and the still picture draw all the
// same, and the header pass and the band stay off.
TEST_F(Board, NotafelKeepsTheTimerPassAndTheStillPictureOnly) {
    struct {
        const char* line;
        bool board, header, band;
    } cases[] = {
        {"gfx tafel", true, true, true},
        {"gfx notafel", true, false, false},
        {"gfx tafel notafel", true, false, false},
        {"gfx", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        fake::reset();
        serial::state_reset();
        fake::Kdata kk;
        Kd d = kk.kd();
        fake::m().kdata = d;
        bandread::Screen s(d, 1920, 1080);
        std::string line = c.line;
        cmdline::mode_of(d, reinterpret_cast<u64>(line.c_str()));
        kgui::Board& bd = kgui::board(d);
        kgui::tafel_band(d);
        EXPECT_EQ(fb::band(d) != 0, c.band);
        kgui::tafel_boot(d, 1);
        EXPECT_EQ(bd.board_passes, c.board ? 1u : 0u);
        EXPECT_EQ(fake::m().com1.sent.find("tafel: STANDBILD gemalt\n") != std::string::npos, c.board);
        EXPECT_EQ(bandread::text(d, s, 2, wm::messzeile_y(d, 0), 2, 17, 0) == "STANDBILD STUFE 1", c.board);
        kstate::set(d, layout::TICKS, 30);
        kgui::tafel_tick(d);
        EXPECT_EQ(bd.board_passes, c.board ? 2u : 0u);
        kgui::header_paint(d);
        EXPECT_EQ(bd.header_passes, c.header ? 1u : 0u);
    }
}

TEST_F(Board, StillPictureFillsEmptyRowsAndMirrorsThePass) {
    bandread::Screen s(kd, 1920, 1080);
    kstate::mode_add(kd, mode::tafel);
    kgui::tafel_boot(kd, 2);
    EXPECT_EQ(stored(0), "STANDBILD STUFE 2");
    EXPECT_EQ(stored(5), "-- noch keine Messung --");
    EXPECT_EQ(b().board_colour[5], wm::mess_gelb(kd));
    EXPECT_EQ(bandread::text(kd, s, 2, wm::messzeile_y(kd, 0), 2, 48, 0), "STANDBILD STUFE 2");
    EXPECT_EQ(bandread::ink(s, 2, wm::messzeile_y(kd, 0), 40, 32, 0), 0xFFE000u);
    std::string out = sent();
    EXPECT_NE(out.find("tafel: 8 TICK  IRQ 0 MAL 1 LOOP 0 PRE 0 HZ 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("tafel: STANDBILD gemalt\n"), std::string::npos);
    EXPECT_EQ(b().board_serial, 0u);
}

TEST_F(Board, StepMarksAndRate) {
    kgui::st(9);
    kgui::st(5);
    EXPECT_EQ(kgui::level_num(), 5u);
    EXPECT_EQ(kgui::stufe_max(), 9u);
    kgui::wm_runde();
    EXPECT_EQ(kgui::wm_runden(), 1u);
    kgui::tafel_shell(4);
    EXPECT_EQ(b().shell_slot, 4u);
    EXPECT_EQ(kgui::hz_takt(kd), 0u);  // no calibrated TSC
    kstate::set(kd, layout::TSC_KHZ, 1000);  // 1e6 cycles a second
    fake::m().cycle_step = 1;
    fake::m().cycles = 5000000;
    EXPECT_EQ(kgui::hz_takt(kd), 0u);  // the window opens
    b().tick_calls = 100;
    fake::m().cycles = 5500000;
    EXPECT_EQ(kgui::hz_takt(kd), 0u);  // half a second: the last value
    fake::m().cycles = 7000000;
    u64 hz = kgui::hz_takt(kd);
    EXPECT_GE(hz, 49u);
    EXPECT_LE(hz, 50u);
}

// ---- Rows ----

TEST_F(Board, KeysOfAnyHidKeyboardAreCountedOnTheQueueAndUsbRows) {
    u8 press[8] = {0, 0, 0x04, 0, 0, 0, 0, 0}, release[8] = {};
    hidin::kbd_report_boot(kd, 0, reinterpret_cast<u64>(press));
    hidin::kbd_report_boot(kd, 0, reinterpret_cast<u64>(release));
    ASSERT_EQ(hidin::counter(kd, hidin::c::keys), 1u);
    EXPECT_EQ(row(2).substr(0, 11), "2 QUEUE T1 ");
    std::string usb = row(11);
    EXPECT_NE(usb.find(" TAS 1 "), std::string::npos) << usb;
}

TEST_F(Board, RowsWithoutDevicesAreRedAndSayWhy) {
    bandread::Screen s(kd, 1920, 1080);
    u64 c = 0;
    EXPECT_EQ(row(7, &c), "7 PANEL  KEIN");
    EXPECT_EQ(c, wm::mess_rot(kd));
    EXPECT_EQ(row(18, &c), "18 KEYS  D 0");
    EXPECT_EQ(c, wm::mess_rot(kd));
    EXPECT_EQ(row(20, &c), "20 ENDP  KBD EP0 F0 H0 MAU EP0 F0 HEI 0 OP 0");
    EXPECT_EQ(c, wm::mess_rot(kd));
    std::string net = row(22, &c);
    EXPECT_EQ(net.substr(0, 11), "22 NET  K0 ");
    EXPECT_NE(net.find(" IP 0.0.0.0 D."), std::string::npos) << net;
    EXPECT_EQ(c, wm::mess_rot(kd));
    EXPECT_EQ(row(8, &c).substr(0, 20), "8 TICK  IRQ 0 MAL 0 ");
    EXPECT_EQ(c, wm::mess_rot(kd));  // red until a header pass ran
    EXPECT_EQ(row(15, &c), "15 STRIP H 0 KOL 2 SP 48 BR 1576");
    EXPECT_EQ(c, wm::mess_rot(kd));
    EXPECT_EQ(row(24, &c), "24 FB 1920x1080 T1920x1080 Z7680 B32 S1 R0");
    EXPECT_EQ(c, wm::mess_gruen(kd));
    fb::st(kd).width = 1080;  // logical size other than the panel's
    row(24, &c);
    EXPECT_EQ(c, wm::mess_rot(kd));
}

TEST_F(Board, FoundDevicesListFiveAndCountTheRest) {
    bandread::Screen s(kd, 1920, 1080);
    for (u64 i = 0; i < 7; ++i) {
        u64 e = usb::found_new(kd, i + 1, 0, 3);
        usb::fund_flag(kd, e, i % 2 == 0 ? 0xF : 0x3);
    }
    u64 c = 0;
    EXPECT_EQ(row(21, &c), "21 FOUND 1:ADCB 2:AD-- 3:ADCB 4:AD-- 5:ADCB +2");
    EXPECT_EQ(c, wm::mess_gruen(kd));
}

// ---- Heartbeat, pulse, media step ----

TEST_F(Board, HeartbeatFlipsEvery25TicksAndDrawsOnlyWithPulsled) {
    bandread::Screen s(kd, 1920, 1080);
    kgui::beat_tick(kd);
    EXPECT_EQ(kgui::beat_num(), 0u);
    kstate::mode_add(kd, mode::herz);
    steps(kgui::beat_tick, kgui::beat(kd).beat_phase, {{10, 1, 0}, {24, 1, 0}, {25, 1, 1}, {49, 1, 1}, {50, 1, 0}, {75, 1, 1}});
    EXPECT_EQ(kgui::beat_num(), 6u);
    EXPECT_EQ(kgui::beat_brightnum(), 2u);
    u64 bx = fb::beat_x(kd, 0), by = fb::beat_y(kd);
    EXPECT_EQ(s.at(bx + 1, by + 1), 0u);  // nothing drawn without "pulsled"
    kstate::mode_add(kd, mode::pulsled);
    ticks(100);
    kgui::beat_tick(kd);  // phase 0: dark marks
    EXPECT_EQ(s.at(bx + 1, by + 1), 0x101010u);
    ticks(125);
    kgui::beat_tick(kd);  // phase 1: green and yellow
    EXPECT_EQ(s.at(bx + 1, by + 1), 0x00FF66u);
    EXPECT_EQ(s.at(fb::beat_x(kd, 1) + 1, by + 1), 0xFFE000u);
    EXPECT_EQ(kgui::beat(kd).led_beats, 2u);
    EXPECT_EQ(kgui::beat(kd).led_phase, 1u);
}

TEST_F(Board, InputPulseLineAndMediaReport) {
    bandread::Screen s(kd, 1920, 1080);
    ticks(1234);
    kgui::input_pulse(kd, wm::NONE, 3);
    std::string out = sent();
    EXPECT_NE(out.find(" wahl=0 eingabe: ber=0 irq=0 ev=0 sts=0 iman=0 mk=1234 if=0 ta=0 lo=0 bew=0 pk=0 xy=0,0"
                       " wm=0 kl=0 sh=3\n"),
              std::string::npos)
        << out;
    u8 buf[kgui::LINE_BUF];
    u64 n = kgui::pulse_line(kd, buf, sizeof buf, 7);
    EXPECT_EQ(buf[n - 1], '\n');
    EXPECT_LE(n, kgui::LIMIT);

    serial::state_reset();
    fake::m().com1.sent.clear();
    kgui::wechsel_schritt(kd);
    EXPECT_EQ(sent().find("kgui: wechsel"), std::string::npos);  // nothing changed
    usb::gl(kd).msc_gen = 2;
    kgui::wechsel_schritt(kd);
    kgui::wechsel_schritt(kd);
    usb::gl(kd).msc_removed = 1;
    kgui::wechsel_schritt(kd);
    EXPECT_EQ(sent(), "kgui: wechsel gen=2  weg=0  vfs=0\nkgui: wechsel gen=2  weg=1  vfs=0\n");
}

}  // namespace

// The mirrored pass may also list the terminal window's rows, which can hold
// what someone types: only under the debug word, never while the screen is
// locked.
TEST(BoardMirror, TerminalRowsOnlyUnderTheDebugWordAndNeverWhileLocked) {
    wmtest::Bed bed(1024, 600);
    Kd kd = bed.kd();
    u64 s = wm::create(kd, 1, 0, 40, 80, 64, 1, reinterpret_cast<u64>("term"));
    const std::string typed = "geheim";
    ASSERT_EQ(wm::term_write(kd, s, reinterpret_cast<u64>(typed.data()), typed.size()), typed.size());
    auto mirrored_pass = [&] {
        bed.clear_log();
        kgui::tafel_seriell_an();
        kgui::tafel_streichen(kd);
        return bed.log();
    };
    std::string plain = mirrored_pass();
    EXPECT_NE(plain.find("tafel: 23 SAFETY"), std::string::npos);
    EXPECT_EQ(plain.find("geheim"), std::string::npos);
    kstate::mode_add(kd, mode::logdebug);
    EXPECT_NE(mirrored_pass().find("wm: termzeile 0 [geheim]\n"), std::string::npos);
    kstate::set(kd + layout::SCREEN_LOCK, kbd::lockf::locked, 1);
    std::string locked = mirrored_pass();
    EXPECT_NE(locked.find("tafel: 23 SAFETY"), std::string::npos);
    EXPECT_EQ(locked.find("geheim"), std::string::npos);
}
