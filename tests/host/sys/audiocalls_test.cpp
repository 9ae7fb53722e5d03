// The audio calls over the AC'97 register model: query and control codes,
// the kernel PCM write with its limits, stream opens and writes.
#include <gtest/gtest.h>

#include "kernel/drv/snd/ac97.hpp"
#include "kernel/drv/snd/audio.hpp"
#include "kernel/drv/snd/mix.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/modewords.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sys/sys.hpp"
#include "tests/host/drv/snd/ac97_fake.hpp"
#include "tests/host/fake/user_space.hpp"

namespace {

namespace f = sched::f;
constexpr u64 ME = 3, VA = 0x40010000;
const u64 BADF = errno_::neg(errno_::ebadf), BUSY = errno_::neg(errno_::ebusy),
          NODEV = errno_::neg(errno_::enodev), INVAL = errno_::neg(errno_::einval),
          FAULT = errno_::neg(errno_::efault);

struct AudioCalls : ::testing::Test {
    fake::Ac97Machine mach;
    Kd kd = mach.kd;
    fake::UserSpace space;
    u64 page = 0;

    void SetUp() override {
        ASSERT_TRUE(audio::init(kd));
        sched::tset(kd, ME, f::kind, sched::KIND_PROCESS);
        sched::tset(kd, ME, f::page_root, space.root);
        page = space.map(VA, true);
    }
    u64 get(u64 i) { return sys::do_audget(kd, i); }
    u64 set(u64 c, u64 v) { return sys::do_audset(kd, c, v); }
};

TEST_F(AudioCalls, QueriesByIndex) {
    struct Case {
        u64 index, want;
    } cases[] = {{0, 1}, {1, 48000}, {2, 2}, {3, 16}, {4, 100}, {8, 85333}, {9, 2666}, {10, 4096}, {11, INVAL},
                 {13, 0}, {14, 0}, {15, 1}, {16, 0}, {19, 1}, {21, 0}, {30, 0}, {45, 1}, {48, ~0ull}, {54, INVAL}};
    for (const Case& c : cases) EXPECT_EQ(get(c.index), c.want) << c.index;
}

TEST_F(AudioCalls, ControlCodesCheckTheirValues) {
    u64 gen = audio::volgen(kd);
    EXPECT_EQ(set(0, 101), INVAL);
    EXPECT_EQ(audio::volume(kd), 100u);
    EXPECT_EQ(set(0, 40), 0u);
    EXPECT_EQ(audio::volume(kd), 40u);
    EXPECT_EQ(audio::volgen(kd), gen + 1);
    EXPECT_EQ(set(6, 19), INVAL);
    EXPECT_EQ(set(6, 20001), INVAL);
    EXPECT_EQ(set(7, 22050), INVAL);
    EXPECT_EQ(set(12, 3), INVAL);
    EXPECT_EQ(set(16, 0), INVAL);
    EXPECT_EQ(set(1, 1), 0u);
    EXPECT_EQ(set(1, 1), BUSY);
    EXPECT_EQ(get(14), 1u);
    EXPECT_EQ(set(6, 0), 0u);  // refused while the session is open, still 0
    EXPECT_EQ(audio::beeps(kd), 1u);
    EXPECT_EQ(set(1, 0), 0u);
    EXPECT_EQ(get(14), 0u);
    EXPECT_EQ(set(2, 1), 0u);
    EXPECT_EQ(get(21), 1u);
    EXPECT_EQ(ac97::master_reg(kd) & 0x8000, 0x8000u);
}

TEST(AudioCallsNoDevice, OnlyVolumeMuteAndSoundsWorkWithoutABackend) {
    fake::Ac97Machine m;
    kstate::mode_add(m.kd, mode::noac97);
    audio::init(m.kd);
    EXPECT_EQ(sys::do_audset(m.kd, 0, 30), 0u);
    EXPECT_EQ(sys::do_audset(m.kd, 2, 1), 0u);
    EXPECT_EQ(sys::do_audset(m.kd, 5, 0), 0u);
    for (u64 code : {1, 3, 4, 6, 7, 8, 9, 11, 12}) EXPECT_EQ(sys::do_audset(m.kd, code, 0), NODEV) << code;
    EXPECT_EQ(sys::do_audwrite(m.kd, ME, VA, 10), NODEV);
    EXPECT_EQ(sys::do_audopen(m.kd, ME, 48000), NODEV);
    EXPECT_EQ(sys::do_audsend(m.kd, ME, 0, VA, 10), NODEV);
    EXPECT_EQ(sys::do_audget(m.kd, 0), 0u);
}

TEST_F(AudioCalls, PcmWriteNeedsTheSessionAndTakesAtMostOneStagingBuffer) {
    EXPECT_EQ(sys::do_audwrite(kd, ME, VA, 5000), BADF);
    ASSERT_EQ(set(1, 1), 0u);
    EXPECT_EQ(sys::do_audwrite(kd, ME, VA, 0), 0u);
    kstate::set(page, 0, 0x0102030405060708ull);
    EXPECT_EQ(sys::do_audwrite(kd, ME, VA, 5000), 1024u);
    EXPECT_EQ(kstate::get(audio::hw_ring(kd), 0), 0x0102030405060708ull);
    EXPECT_EQ(sys::do_audwrite(kd, ME, VA + 0x2000, 10), FAULT);
    EXPECT_EQ(audio::frames_written(kd), 1024u);
    EXPECT_EQ(get(53), 4u);  // every write call is marked
}

TEST_F(AudioCalls, StreamsOpenUpToFourAndCheckTheirNumber) {
    for (u64 i = 0; i < 4; ++i) EXPECT_EQ(sys::do_audopen(kd, ME, 48000), i);
    EXPECT_EQ(sys::do_audopen(kd, ME, 48000), BUSY);
    EXPECT_EQ(mix::pid_of(kd, 2), ME);
    EXPECT_EQ(set(8, 2), 0u);
    EXPECT_EQ(sys::do_audsend(kd, ME, 5, VA, 10), INVAL);
    EXPECT_EQ(sys::do_audsend(kd, ME, 2, VA, 10), BADF);
    EXPECT_EQ(sys::do_audsend(kd, ME, 1, VA, 2000), 1024u);
    EXPECT_EQ(mix::frames_written(kd, 1), 1024u);
    EXPECT_EQ(sys::do_audset(kd, 15, 0x0208), 16382u - 1024 + mix::frames_read(kd, 1));
    EXPECT_EQ(sys::do_audset(kd, 15, 0x0308), BADF);
}

}  // namespace
