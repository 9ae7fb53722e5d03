// The AC'97 backend against a register model of the controller.
#include "kernel/drv/snd/ac97.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kernel/lib/kstate.hpp"
#include "tests/host/drv/snd/ac97_fake.hpp"

namespace {

// Each test gets its own booted machine with the AC'97 model wired to port I/O; log returns
// everything written to COM1.
struct Ac97 : ::testing::Test {
    fake::Ac97Machine mach;
    Kd kd = mach.kd;
    fake::Ac97& dev = mach.dev;
    std::string log() { return fake::m().com1.sent; }
};

TEST_F(Ac97, BringUpFindsTheCodecAndLoadsTheList) {
    ASSERT_TRUE(ac97::init(kd));
    EXPECT_TRUE(ac97::ready(kd));
    EXPECT_NE(log().find("ac97: bereit id=0x80860x2415 nam=0x1000 nabm=0x1400 ring=0x"), std::string::npos) << log();
    // Bring-up leaves global control at 2 and gives the controller the low 32 bits of the
    // descriptor list address.
    EXPECT_EQ(dev.glob_cnt, 2u);
    EXPECT_EQ(dev.bdbar, ac97::bdl(kd) & 0xFFFFFFFF);
    EXPECT_TRUE(ac97::vra(kd));
    // Bit 0 of extended control 0x2A is set because the model reports VRA, and the DAC rate
    // register 0x2C holds 48000.
    EXPECT_EQ(dev.nam[0x2A] & 1, 1u);
    EXPECT_EQ(dev.nam[0x2C], 48000u);
    EXPECT_EQ(ac97::rate(kd), 48000u);
    EXPECT_EQ(ac97::master_reg(kd), 0u);
    EXPECT_NE(ac97::ring_base(kd), 0u);
    // The ring has to end at or below 4 GiB because each descriptor carries only a 32-bit address.
    EXPECT_LE(ac97::ring_base(kd) + ac97::RING_OCTETS, 0x100000000ull);
}

TEST_F(Ac97, BringUpFailuresNameTheirReason) {
    dev.codec_ready = false;
    EXPECT_FALSE(ac97::init(kd));
    // With the model's codec-ready bit (0x100 at 0x30) clear, init fails with reason 6.
    EXPECT_EQ(ac97::why(kd), 6u);
    EXPECT_FALSE(ac97::ready(kd));
    EXPECT_NE(log().find("ac97: Codec meldet sich nicht\n"), std::string::npos);
}

TEST(Ac97Absent, NoFunctionOfTheClassIsReasonTwo) {
    fake::Arena arena{16 << 20};
    fake::Kdata k;
    fake::boot_machine(arena, k.kd());
    pci::scan(k.kd());
    EXPECT_FALSE(ac97::init(k.kd()));
    EXPECT_EQ(ac97::why(k.kd()), 2u);
    // This test builds its machine by hand, so it restores the global fake machine itself.
    fake::m() = fake::Machine{};
}

TEST_F(Ac97, MasterVolumeRegister) {
    ASSERT_TRUE(ac97::init(kd));
    struct Case {
        u64 volume;
        bool muted;
        u64 reg;
    } cases[] = {{50, false, 0x1F1F}, {0, false, 0xBF3F}, {100, true, 0x8000}, {100, false, 0}, {250, false, 0}};
    // Volume 50 gives 0x1F1F, volume 0 gives 0xBF3F and mute 0x8000; 100 and a clamped 250 give 0,
    // full level. Register 0x18 is never written.
    for (const Case& c : cases) {
        ac97::set_muted(kd, c.muted);
        ac97::set_volume(kd, c.volume);
        EXPECT_EQ(dev.nam[0x02], c.reg) << c.volume << " " << c.muted;
        EXPECT_EQ(ac97::master_reg(kd), c.reg);
        EXPECT_EQ(dev.nam[0x18], 0u);
    }
}

TEST_F(Ac97, RateFollowsWhatTheCodecTakes) {
    struct Case {
        bool vra;
        u64 readback, ask;
        bool ok;
        u64 rate;
    } cases[] = {{false, 0, 44100, false, 48000}, {false, 0, 48000, true, 48000}, {true, 0, 44100, true, 44100},
                 {true, 48000, 44100, false, 48000}, {true, 0, 7999, false, 48000}, {true, 0, 48001, false, 48000}};
    for (const Case& c : cases) {
        // A fresh machine per case; rate_readback is set after init so that only set_rate's write
        // is rewritten.
        fake::Ac97Machine m2;
        m2.dev.vra = c.vra;
        ASSERT_TRUE(ac97::init(m2.kd));
        m2.dev.rate_readback = c.readback;
        // Without VRA only 48000 passes; a codec that reads back another rate, or a request of
        // 7999 or 48001, is refused and the rate stays 48000.
        EXPECT_EQ(ac97::set_rate(m2.kd, c.ask), c.ok) << c.ask;
        EXPECT_EQ(ac97::rate(m2.kd), c.rate) << c.ask;
    }
}

TEST_F(Ac97, PositionWrapsAddsLapsAndStopsAtTheSubmittedFrames) {
    ASSERT_TRUE(ac97::init(kd));
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(ac97::submit(kd));
    EXPECT_EQ(dev.lvi, 31u);
    ASSERT_TRUE(ac97::start(kd));
    dev.picb = 0;  // not yet fetched: nothing played
    EXPECT_EQ(ac97::position_frames(kd), 0u);
    dev.picb = 256;
    EXPECT_EQ(ac97::position_frames(kd), 0u);
    dev.civ = 31;
    dev.picb = 0;
    dev.sr = 1;  // halted at the last valid entry: all played
    // Halted at entry 31 with PICB 0 means all 32 entries of 128 frames have played: 32 * 128 =
    // 4096.
    EXPECT_EQ(ac97::position_raw(kd), 4096u);
    EXPECT_EQ(ac97::position_frames(kd), 4096u);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(ac97::submit(kd));
    dev.sr = 0;
    dev.civ = 0;
    dev.picb = 256 - 20;  // 10 frames into entry 0 of the next pass
    // PICB counts samples, two per frame: 256 - 236 = 20 samples is 10 frames, added to the 4096
    // of the finished pass.
    EXPECT_EQ(ac97::position_frames(kd), 4106u);
    dev.civ = 10;  // beyond the 36 submitted entries
    // Entry 10 of the next pass lies past the 36 submitted entries, so the position is clamped to
    // 36 * 128 = 4608.
    EXPECT_EQ(ac97::position_frames(kd), 36u * 128);
    EXPECT_EQ(ac97::backsteps(kd), 0u);
}

TEST_F(Ac97, SubmitToAHaltedEngineCountsAnUnderrunAndKeepsThePosition) {
    ASSERT_TRUE(ac97::init(kd));
    for (int i = 0; i < 32; ++i) ac97::submit(kd);
    ac97::start(kd);
    dev.civ = 31;
    dev.picb = 0;
    dev.sr = 1;  // ran out of valid entries
    ASSERT_EQ(ac97::position_frames(kd), 4096u);
    ASSERT_TRUE(ac97::submit(kd));
    EXPECT_EQ(ac97::underruns(kd), 1u);
    EXPECT_EQ(ac97::dch_seen(kd), 1u);
    dev.sr = 0;
    dev.civ = 0;
    dev.picb = 256;
    EXPECT_EQ(ac97::position_frames(kd), 4096u);
    EXPECT_EQ(ac97::backsteps(kd), 0u);
    dev.picb = 2;
    // PICB 2 leaves 254 samples played in the new entry, 127 frames beyond the 4096 kept from
    // before the halt.
    EXPECT_EQ(ac97::position_frames(kd), 4096u + 127);
}

TEST_F(Ac97, StartSetsTheInterruptEnablesOnlyWhenArmed) {
    ASSERT_TRUE(ac97::init(kd));
    ac97::submit(kd);
    ASSERT_TRUE(ac97::start(kd));
    EXPECT_EQ(dev.last_cr, 0x01u);
    ac97::stop(kd);
    EXPECT_EQ(dev.last_cr, 0u);
    ac97::s(kd, ac97::IRQ_ARMED, 1);
    ASSERT_TRUE(ac97::start(kd));
    // With IRQ_ARMED set, the run bit 0x01 is joined by 0x04 and 0x10, giving 0x15.
    EXPECT_EQ(dev.last_cr, 0x15u);
    EXPECT_EQ(ac97::starts(kd), 2u);
    EXPECT_EQ(ac97::stops(kd), 1u);
}

TEST_F(Ac97, DescriptorsPointAtTheRingEntries) {
    ASSERT_TRUE(ac97::init(kd));
    for (int i = 0; i < 33; ++i) ac97::submit(kd);
    u64 list = ac97::bdl(kd);
    for (u64 i = 0; i < 32; ++i) {
        u64 d = kstate::get(list, i * 8);
        // Entries are 128 frames of 4 bytes, so they sit 512 bytes apart; the high half holds 256,
        // the entry's sample count.
        EXPECT_EQ(d & 0xFFFFFFFF, (ac97::ring_base(kd) + 512 * i) & 0xFFFFFFFF);
        EXPECT_EQ(d >> 32, 256u);
    }
    EXPECT_EQ(ac97::submitted_frames(kd), 33u * 128);
    // The 33rd submission wraps back to descriptor 0.
    EXPECT_EQ(dev.lvi, 0u);
    ac97::reset_box_pub(kd);
    EXPECT_EQ(ac97::submitted_frames(kd), 0u);
    EXPECT_FALSE(ac97::running(kd));
}

}  // namespace
