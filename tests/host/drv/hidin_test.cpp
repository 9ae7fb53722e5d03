// HID input: boot and generic keyboard, mouse and touch-pad reports, the
// replay of the canned reports, and the I2C-HID table scan.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/drv/hid/hidin.hpp"
#include "kernel/drv/hid/hidrep.hpp"
#include "kernel/drv/hid/hidtest.hpp"
#include "kernel/drv/hid/i2chid.hpp"
#include "kernel/drv/hid/kbd.hpp"
#include "kernel/drv/hid/ps2m.hpp"
#include "kernel/serial.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

// Fresh kernel data per test, with serial and keyboard state cleared and the pointer held to 1024
// by 768 at 500,500; the expected positions below depend on these bounds.
struct Hidin : ::testing::Test {
    fake::Kdata k;
    Kd kd = k.kd();
    void SetUp() override {
        fake::reset();
        fake::m().kdata = kd;
        serial::state_reset();
        kbd::state_reset();
        ps2m::set_bounds(kd, 1024, 768);
        ps2m::set_pos(kd, 500, 500);
    }
    std::string& log() { return fake::m().com1.sent; }
    // Every key byte the keyboard decoder saw, as the traces record them.
    void load(u64 desc, u64 slot = 0) {
        // Copies canned descriptor desc into the slot's raw buffer; n is its length, which must
        // parse with error 0 before the slot's input state is reset.
        u64 n = hidtest::load(desc, hidrep::raw_of(kd, slot));
        ASSERT_EQ(hidrep::parse(kd, slot, hidrep::raw_of(kd, slot), n), 0u);
        hidin::reset_dev(kd, slot);
    }
    // The vector is held by value, so its buffer lives until hidin::report returns; the result is
    // 0 for a refused report and 1 for an accepted one.
    u64 report(std::vector<u8> r, u64 slot = 0) {
        return hidin::report(kd, slot, reinterpret_cast<u64>(r.data()), r.size());
    }
    void boot_kbd(std::vector<u8> r) { hidin::kbd_report_boot(kd, 0, reinterpret_cast<u64>(r.data())); }
};

TEST_F(Hidin, ReplayOfTheCannedReports) {
    hidin::stage(kd);
    hidin::wiedergabe(kd);
    // Each find is separate, so only the presence of each line is checked, not their order; <<
    // log() prints the whole trace on failure.
    EXPECT_NE(log().find("hidin: ta=15 lo=15 bew=3 rad=1 tasten=7 weg=0 ber=21 ueber=1 finger=0 rollen=1 klick=1\n"),
              std::string::npos)
        << log();
    EXPECT_NE(log().find("hidev: druck 0xe3 code=0x5b\n"), std::string::npos);
    EXPECT_NE(log().find("hidev: maus 0x1 x=0xa y=0x6 r=0x0\n"), std::string::npos);
    EXPECT_NE(log().find("hidb: nr=10 desc=0 ok=0\n"), std::string::npos);
    EXPECT_NE(log().find("hidev: maus 0x0 x=0x64 y=0x0 r=0x0\n"), std::string::npos);
    EXPECT_NE(log().find("hidev: maus 0x0 x=0x0 y=0xb5 r=0x0\n"), std::string::npos);
    EXPECT_NE(log().find("hidev: maus 0x0 x=0x0 y=0x0 r=0x1\n"), std::string::npos);
    EXPECT_NE(log().find("hidin: ende n=21\n"), std::string::npos);
}

TEST_F(Hidin, BootKeyboardOrderAndExtendedKeys) {
    boot_kbd({0, 0, 0, 0, 0, 0, 0, 0});
    boot_kbd({0x02, 0, 0x04, 0, 0, 0, 0, 0});  // Shift and A: A's code first
    EXPECT_EQ(hidin::counter(kd, hidin::c::keys), 2u);
    std::string got;
    while (kbd::waiting(kd) != 0) got.push_back(static_cast<char>(kbd::take(kd)));
    EXPECT_EQ(got, "a");  // Shift arrived after A
    boot_kbd({0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(hidin::counter(kd, hidin::c::releases), 2u);
    boot_kbd({0x08, 0, 0, 0, 0, 0, 0, 0});  // left GUI: E0 5B
    EXPECT_EQ(kbd::super_down(kd), 1u);
    boot_kbd({0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(kbd::super_down(kd), 0u);
    boot_kbd({0, 0, 0x46, 0x48, 0, 0, 0, 0});  // PrintScreen and Pause: nothing counted
    // The GUI key made three; PrintScreen and Pause add nothing, yet 0x46 is still recorded as
    // held.
    EXPECT_EQ(hidin::counter(kd, hidin::c::keys), 3u);
    EXPECT_TRUE(hidin::is_down(kd, 0, 0x46));
    boot_kbd({0, 0, 1, 1, 1, 1, 1, 1});  // rollover: held map unchanged
    // Usage 1 in all six array slots counts as an overrun and leaves the previous held map, with
    // 0x48, in place.
    EXPECT_EQ(hidin::counter(kd, hidin::c::overruns), 1u);
    EXPECT_TRUE(hidin::is_down(kd, 0, 0x48));
}

TEST_F(Hidin, ReportLengthAndIdChecks) {
    load(2);  // wheel mouse, report id 1, 6 bytes after the id
    EXPECT_EQ(report({1, 0, 0, 0, 0, 0}), 0u);        // one byte short
    EXPECT_EQ(report({5, 0, 0, 0, 0, 0, 0}), 0u);     // unknown id
    EXPECT_EQ(report({1, 0, 1, 0, 0, 0, 0, 9}), 1u);  // longer: accepted
    // Only the short report and the unknown id count as drops; the longer one is not counted.
    EXPECT_EQ(hidin::counter(kd, hidin::c::drops), 2u);
    EXPECT_EQ(hidin::report(kd, hidin::SLOTS, 0, 1), 0u);
}

TEST_F(Hidin, MouseClampingAndWheel) {
    load(2);
    // x = 200, y = -300 (16-bit), wheel +3
    report({1, 0, 200, 0, 0xD4, 0xFE, 3});
    // x 200 clamps to 127; y 0xFED4 is -300 and byte2 holds +127, so y is negated and clamped.
    EXPECT_EQ(ps2m::g(kd, ps2m::f::byte1), 0x7Fu);
    EXPECT_EQ(ps2m::g(kd, ps2m::f::byte2), 0x7Fu);
    EXPECT_EQ(ps2m::g(kd, ps2m::f::byte0), 0x08u);
    // Wheel +3 gives 0x0F, a four-bit -1, and the later -1 gives 1: the wheel is negated and
    // limited to one step.
    EXPECT_EQ(ps2m::g(kd, ps2m::f::byte3), 0x0Fu);
    report({1, 0, 0x38, 0xFF, 0, 0, 0xFF});  // x = -200, wheel -1
    // 0xFF38 is -200, clamped to -127 (0x81), with the x sign bit 0x10 set.
    EXPECT_EQ(ps2m::g(kd, ps2m::f::byte1), 0x81u);
    EXPECT_EQ(ps2m::g(kd, ps2m::f::byte0) & 0x10, 0x10u);
    EXPECT_EQ(ps2m::g(kd, ps2m::f::byte3), 1u);
    report({1, 0x02, 0, 0, 0, 0, 0});  // button 2 only
    // HID button 2 lands in bit 1: 0x08 | 0x02 = 0x0A; the button-only report is not counted as a
    // move.
    EXPECT_EQ(ps2m::g(kd, ps2m::f::byte0), 0x0Au);
    EXPECT_EQ(hidin::counter(kd, hidin::c::moves), 2u);
    u8 boot3[3] = {0, 0xFD, 0};
    // Slot 1 never had a descriptor loaded; the boot path still applies x 0xFD (-3) unchanged.
    hidin::mouse_report_boot(kd, 1, reinterpret_cast<u64>(boot3), 3);
    EXPECT_EQ(ps2m::g(kd, ps2m::f::byte1), 0xFDu);
}

TEST_F(Hidin, TouchPadScrollRemainder) {
    load(3);
    // A 29-byte report with id 1 and two contacts whose y values go little-endian into bytes 4-5
    // and 9-10; byte 26 is 2, the two-finger case.
    auto pad = [&](u64 y1, u64 y2) {
        std::vector<u8> r(29, 0);
        r[0] = 1;
        r[1] = 0x13;
        r[2] = 0x14;
        r[3] = 0x05;
        r[4] = y1 & 0xFF;
        r[5] = y1 >> 8;
        r[6] = 0x23;
        r[7] = 0x08;
        r[8] = 0x07;
        r[9] = y2 & 0xFF;
        r[10] = y2 >> 8;
        r[26] = 2;
        return report(r);
    };
    pad(950, 950);  // two fingers: anchor
    // A step uses 120 here, as 250 - 130 shows.
    pad(1200, 1200);  // 250 down: one step, 130 left
    EXPECT_EQ(hidin::counter(kd, hidin::c::pad_scrolls), 1u);
    // The 130 left covers a second step of 120 and leaves 10.
    pad(1200, 1200);  // no motion: the remainder gives a second step
    EXPECT_EQ(hidin::counter(kd, hidin::c::pad_scrolls), 2u);
    EXPECT_EQ(ps2m::wheel(kd), 2u);
}

TEST_F(Hidin, SelfTestChecks) { EXPECT_EQ(hidin::selftest(kd), 16u); }

TEST_F(Hidin, I2cTableScan) {
    // The three lines must appear together in this order; 0x2c and 0x15 are the bytes
    // hidtest::aoktett returns at 72 and 111.
    i2chid::scan_test(kd);
    EXPECT_NE(log().find("i2ctest: laenge=161 treffer=2 pnp0c50=1 prueb=6\ni2ctest: adr=0x2c\ni2ctest: adr=0x15\n"),
              std::string::npos)
        << log();
}

TEST_F(Hidin, I2cNinthAddressNotRecorded) {
    std::vector<u8> t;
    for (u64 a = 1; a <= 9; ++a) {
        std::vector<u8> d(33, 0);
        d[0] = 0x8E;
        d[1] = 0x1E;
        d[5] = 1;
        d[10] = 6;
        d[16] = static_cast<u8>(0x10 + a);
        t.insert(t.end(), d.begin(), d.end());
    }
    // The records carry 0x11 to 0x19 at byte 16; slot 7 holds 0x18 from the eighth, and the ninth
    // is not kept.
    EXPECT_EQ(i2chid::scan_block(kd, reinterpret_cast<u64>(t.data()), t.size(), 0), 8u);
    EXPECT_EQ(i2chid::slave_at(kd, 7), 0x18u);
}

TEST_F(Hidin, I2cDescriptorRefusals) {
    u8 d[30] = {30, 0, 0x00, 0x01, 0x10, 0x00};
    EXPECT_TRUE(i2chid::hid_desc(kd, reinterpret_cast<u64>(d), 30));
    const struct {
        u64 at, lo, hi;
    } bad[] = {{0, 29, 0}, {0, 65, 0}, {2, 0x00, 0x02}, {4, 0, 0}, {4, 0x01, 0x04}};
    for (const auto& b : bad) {
        u8 c[30];
        std::copy(d, d + 30, c);
        c[b.at] = static_cast<u8>(b.lo);
        c[b.at + 1] = static_cast<u8>(b.hi);
        EXPECT_FALSE(i2chid::hid_desc(kd, reinterpret_cast<u64>(c), 30)) << b.at << " " << b.lo;
    }
}

}  // namespace

namespace {

// A tablet (absolute X and Y, 0..32767, like QEMU's usb-tablet) sets the
// position instead of moving the pointer by its coordinates.
TEST_F(Hidin, AbsolutePointerSetsThePosition) {
    const std::vector<u8> tablet = {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x05, 0x09, 0x19, 0x01, 0x29, 0x03,
                                    0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01,
                                    0x75, 0x05, 0x81, 0x01, 0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15, 0x00,
                                    0x26, 0xFF, 0x7F, 0x75, 0x10, 0x95, 0x02, 0x81, 0x02, 0xC0};
    ASSERT_EQ(hidrep::parse(kd, 0, reinterpret_cast<u64>(tablet.data()), tablet.size()), 0u);
    hidin::reset_dev(kd, 0);
    // With no report id, byte 0 holds the buttons; against 1024 by 768, 16383 of 32767 lands at
    // 511 and 32767 at row 767, the last.
    report({0, 0xFF, 0x3F, 0xFF, 0x7F});  // x = 16383 (middle), y = 32767 (bottom)
    EXPECT_EQ(ps2m::x(kd), 511u);
    EXPECT_EQ(ps2m::y(kd), 767u);
    // Zero coordinates move the pointer to 0,0, so the values are positions, not deltas.
    report({1, 0, 0, 0, 0});  // top left, button 1
    EXPECT_EQ(ps2m::x(kd), 0u);
    EXPECT_EQ(ps2m::y(kd), 0u);
    EXPECT_EQ(ps2m::buttons(kd), 1u);
}

}  // namespace
