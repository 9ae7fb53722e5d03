// The mixer's rate conversion: a stream whose rate is not the device's is
// resampled by linear interpolation. Checked against a model in floating
// point written here: output frame i takes source position i * rate / out.
#include "kernel/drv/snd/mix.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "kernel/lib/kstate.hpp"
#include "kernel/sched/sched.hpp"
#include "tests/host/fake/arena.hpp"
#include "tests/host/fake/booted.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

struct Mix : ::testing::Test {
    fake::Arena arena{16 << 20};
    fake::Kdata k;
    Kd kd = k.kd();
    void SetUp() override {
        fake::boot_machine(arena, kd);
        mix::init(kd);
    }
    void TearDown() override { fake::m() = fake::Machine{}; }
    i64 out_left(u64 i) { return static_cast<i16>(kstate::get32(mix::out_buf(kd) + i * 4) & 0xFFFF); }
    i64 out_right(u64 i) { return static_cast<i16>(kstate::get32(mix::out_buf(kd) + i * 4) >> 16); }
};

// Distinct, non-linear source samples on both channels.
i64 src_left(u64 k) { return std::lround(12000.0 * std::sin(0.05 * static_cast<double>(k))); }
i64 src_right(u64 k) { return static_cast<i64>((k * 7919) % 20001) - 10000; }

double model(i64 (*src)(u64), u64 i, u64 rate, u64 out_rate) {
    double p = static_cast<double>(i) * static_cast<double>(rate) / static_cast<double>(out_rate);
    u64 a = static_cast<u64>(std::floor(p));
    double f = p - static_cast<double>(a);
    return static_cast<double>(src(a)) + f * static_cast<double>(src(a + 1) - src(a));
}

// The interpolation truncates toward the earlier sample (under one step of
// 16 bits) and the 32.32 step is truncated (a drift far below that).
constexpr double TOLERANCE = 1.01;

struct RateCase {
    u64 rate, out_rate;
};

TEST_F(Mix, AStreamAtAnotherRateIsInterpolatedToTheDeviceRate) {
    const RateCase cases[] = {{22050, 48000}, {44100, 48000}, {8000, 44100}, {96000, 48000}, {32000, 48000}};
    for (const RateCase& c : cases) {
        SetUp();
        u64 s = mix::open(kd, 1, c.rate);
        ASSERT_LT(s, mix::STREAMS);
        std::vector<u32> frames(4000);
        for (u64 k2 = 0; k2 < frames.size(); ++k2)
            frames[k2] = static_cast<u32>(static_cast<u16>(src_left(k2))) |
                         static_cast<u32>(static_cast<u16>(src_right(k2))) << 16;
        ASSERT_EQ(mix::write(kd, s, reinterpret_cast<u64>(frames.data()), frames.size()), frames.size());
        // Four rounds: the fraction carries over from one to the next.
        u64 done = 0;
        for (int round = 0; round < 4; ++round) {
            u64 m = mix::mix_into(kd, mix::ROUND_FRAMES, c.out_rate, false);
            ASSERT_EQ(m, mix::ROUND_FRAMES) << c.rate;
            for (u64 i = 0; i < m; ++i) {
                double l = model(src_left, done + i, c.rate, c.out_rate);
                double r = model(src_right, done + i, c.rate, c.out_rate);
                EXPECT_LE(std::fabs(static_cast<double>(out_left(i)) - l), TOLERANCE)
                    << c.rate << "->" << c.out_rate << " frame " << done + i;
                EXPECT_LE(std::fabs(static_cast<double>(out_right(i)) - r), TOLERANCE)
                    << c.rate << "->" << c.out_rate << " frame " << done + i;
            }
            done += m;
        }
        // What was consumed is what the output covered, to the frame.
        u64 read = mix::frames_read(kd, s);
        EXPECT_EQ(read, done * c.rate / c.out_rate) << c.rate << "->" << c.out_rate;
        EXPECT_EQ(mix::underruns(kd, s), 0u);
        mix::close(kd, s);
    }
}

TEST_F(Mix, AvailableOutputScalesWithTheRates) {
    u64 s = mix::open(kd, 1, 24000);
    std::vector<u32> frames(1001, 0);
    mix::write(kd, s, reinterpret_cast<u64>(frames.data()), frames.size());
    // 1000 complete intervals at half the output rate cover 2000 output frames.
    EXPECT_EQ(mix::avail_out(kd, s, 48000), 2000u);
    EXPECT_EQ(mix::avail_out(kd, s, 24000), 1000u);
    EXPECT_EQ(mix::avail_out(kd, s, 12000), 500u);
}

}  // namespace

namespace {

// Share keys as sched::share_key makes them: a user's uid, NO_SHARE for the
// host's root.
TEST_F(Mix, StreamsKeepAShareAndTheRootReserve) {
    EXPECT_LT(mix::open(kd, 1, 48000, 1000), mix::NONE);
    EXPECT_LT(mix::open(kd, 2, 48000, 1000), mix::NONE);
    EXPECT_EQ(mix::open(kd, 3, 48000, 1000), mix::NONE) << "past the user's share";
    EXPECT_LT(mix::open(kd, 4, 48000, 2000), mix::NONE);
    EXPECT_EQ(mix::open(kd, 5, 48000, 2000), mix::NONE) << "the last stream is root's";
    EXPECT_LT(mix::open(kd, 6, 48000, sched::NO_SHARE), mix::NONE);
}

}  // namespace
