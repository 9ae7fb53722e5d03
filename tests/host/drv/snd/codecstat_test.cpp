// The frame-codec counters as system call 1970 drives them.
#include "kernel/drv/snd/codecstat.hpp"

#include <gtest/gtest.h>

#include "kernel/lib/errno.hpp"
#include "kernel/sys/sys.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

// The error value the call returns for a bad selector or operation.
constexpr u64 INVAL = errno_::neg(errno_::einval);

class Codec : public ::testing::Test {
   protected:
    void SetUp() override { fake::reset(); }
    Kd kd() const { return k.kd(); }
    u64 call(u64 op, u64 x = 0, u64 y = 0, u64 z = 0) { return sys::codec_call(kd(), op, x, y, z); }
    fake::Kdata k;
};

TEST_F(Codec, TheCallCountsFramesAndKeepsTheLastReasonAndSize) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(call(0), 0u);
    EXPECT_EQ(call(1, 3), 0u);
    EXPECT_EQ(call(1, 7), 0u);
    EXPECT_EQ(call(2, 640, 480, 100), 0u);
    const u64 want[7] = {3, 2, 7, 640, 480, 100, 0};
    // Selector 0 reads the op-0 count, 1 the op-1 count, 2 the last reason, 3..5 the size, and 6
    // the value cd_seen passes last.
    for (u64 sel = 0; sel < 7; ++sel) EXPECT_EQ(call(3, sel), want[sel]) << sel;
    codecstat::cd_seen(kd(), 1, 2, 3, 99);
    EXPECT_EQ(call(3, 6), 99u);
    EXPECT_EQ(call(3, 7), INVAL);
    EXPECT_EQ(call(9), INVAL);
    // Operation 4 zeroes all seven readings; selector 7 and operation 9 are rejected.
    EXPECT_EQ(call(4), 0u);
    for (u64 sel = 0; sel < 7; ++sel) EXPECT_EQ(call(3, sel), 0u) << sel;
}

}  // namespace
