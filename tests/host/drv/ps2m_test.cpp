// The shared pointer: packet assembly and application, bounds, the self-test.
#include <gtest/gtest.h>

#include "kernel/drv/hid/ps2m.hpp"
#include "kernel/serial.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

// SetUp adopts an 800 by 600 area, so x runs 0..799; packet() passes a status byte, two deltas
// and, when has is true, a wheel value.
struct Ps2m : ::testing::Test {
    fake::Kdata k;
    Kd kd = k.kd();
    void SetUp() override {
        fake::reset();
        fake::m().kdata = kd;
        ps2m::adopt(kd, 800, 600);
    }
    void packet(u64 st, u64 dx, u64 dy, u64 wheel = 0, bool has = false) {
        ps2m::usb_packet(kd, st, dx, dy, wheel, has);
    }
};

TEST_F(Ps2m, MotionSignsAndBounds) {
    ps2m::set_pos(kd, 100, 100);
    packet(0x18, 0xFF, 0);  // bit 4: -1
    EXPECT_EQ(ps2m::x(kd), 99u);
    // Without bit 4 the same byte is +255: 99 + 255 = 354.
    packet(0x08, 0xFF, 0);  // +255
    EXPECT_EQ(ps2m::x(kd), 354u);
    packet(0x08, 0, 1);  // dy up: y - 1
    EXPECT_EQ(ps2m::y(kd), 99u);
    ps2m::set_pos(kd, 0, 0);
    // Clearing the change flag first shows that a move clamped at y = 0 still counts and still
    // flags a change.
    ps2m::take_change(kd);
    u64 moves = ps2m::moves(kd);
    packet(0x08, 0, 1);
    EXPECT_EQ(ps2m::y(kd), 0u);
    EXPECT_EQ(ps2m::moves(kd), moves + 1);
    EXPECT_TRUE(ps2m::take_change(kd));
    packet(0x08, 0xFF, 0);
    packet(0x08, 0xFF, 0);
    packet(0x08, 0xFF, 0);
    packet(0x08, 0xFF, 0);
    // 255, 510, 765, then 1020 clamped to 799.
    EXPECT_EQ(ps2m::x(kd), 799u);
}

TEST_F(Ps2m, OverflowIgnoresMotionButKeepsButtonsAndWheel) {
    ps2m::set_pos(kd, 50, 50);
    // 0x49 sets bit 6, bit 3 and button 1: bit 6 discards the deltas, while the button and wheel
    // 0x0F, a four-bit -1, still apply.
    packet(0x49, 200, 200, 0x0F, true);
    EXPECT_EQ(ps2m::x(kd), 50u);
    EXPECT_EQ(ps2m::buttons(kd), 1u);
    EXPECT_EQ(ps2m::wheel(kd), static_cast<u64>(-1));
    packet(0x08, 0, 0, 0xFF, true);
    // Wheel byte 0xFF also reads back as -1.
    EXPECT_EQ(ps2m::wheel(kd), static_cast<u64>(-1));
}

TEST_F(Ps2m, ClicksCountOncePerPacket) {
    u64 c = ps2m::clicks(kd);
    // Two buttons pressed in one packet count one click; the release adds none.
    packet(0x0B, 0, 0);
    packet(0x08, 0, 0);
    EXPECT_EQ(ps2m::clicks(kd), c + 1);
}

TEST_F(Ps2m, AssemblyWithAndWithoutWheel) {
    ps2m::set_pos(kd, 10, 10);
    ps2m::consume(kd, 0x00);  // cannot start a packet
    EXPECT_EQ(ps2m::drops(kd), 1u);
    ps2m::consume(kd, 0x08);
    ps2m::consume(kd, 5);
    ps2m::consume(kd, 0);
    EXPECT_EQ(ps2m::x(kd), 15u);
    // Id 3 makes packets four bytes long, applied only when the fourth arrives.
    ps2m::s(kd, ps2m::f::id, 3);
    ps2m::consume(kd, 0x08);
    ps2m::consume(kd, 5);
    ps2m::consume(kd, 0);
    EXPECT_EQ(ps2m::x(kd), 15u);  // waits for the fourth byte
    ps2m::consume(kd, 1);
    EXPECT_EQ(ps2m::x(kd), 20u);
    EXPECT_EQ(ps2m::wheel(kd), 1u);
}

TEST_F(Ps2m, BoundsZeroAndAdoptWhenPresent) {
    ps2m::set_bounds(kd, 0, 0);
    EXPECT_EQ(ps2m::x(kd), 0u);
    ps2m::adopt(kd, 640, 480);  // already present: nothing changes
    packet(0x08, 10, 0);
    // adopt left the zero bounds in place, so x stays 0.
    EXPECT_EQ(ps2m::x(kd), 0u);
}

TEST_F(Ps2m, SelfTest) {
    EXPECT_EQ(ps2m::selftest(kd), ps2m::selftest_max());
    EXPECT_EQ(ps2m::x(kd), 399u);
}

TEST_F(Ps2m, FreshRecordPolls) {
    fake::Kdata other;
    // Kernel data that never went through SetUp or adopt starts out polling.
    EXPECT_TRUE(ps2m::polling(other.kd()));
}

}  // namespace
