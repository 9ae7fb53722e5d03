// The audio service over the AC'97 register model: ring arithmetic, the
// master volume, submission and start thresholds, rates, the lock and the
// kernel's tones.
#include "kernel/drv/snd/audio.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "kernel/arch/cpu.hpp"
#include "kernel/drv/snd/ac97.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/modewords.hpp"
#include "tests/host/drv/snd/ac97_fake.hpp"

namespace {

// Every test starts with audio::init done on a booted AC'97 model; ring_frame reads one 32-bit
// frame of the hardware ring, and put offers n frames of src to write_kernel.
struct Audio : ::testing::Test {
    fake::Ac97Machine mach;
    Kd kd = mach.kd;
    fake::Ac97& dev = mach.dev;
    u32 src[5000] = {};

    void SetUp() override { ASSERT_TRUE(audio::init(kd)); }
    u32 ring_frame(u64 slot) { return static_cast<u32>(kstate::get32(audio::hw_ring(kd) + slot * 4)); }
    u64 put(u64 n) { return audio::write_kernel(kd, reinterpret_cast<u64>(src), n); }
};

TEST_F(Audio, InitTakesAc97WithDefaults) {
    EXPECT_EQ(audio::backend(kd), audio::BACKEND_AC97);
    EXPECT_EQ(audio::rate(kd), 48000u);
    EXPECT_EQ(audio::volume(kd), 100u);
    EXPECT_TRUE(audio::sounds_on(kd));
    EXPECT_TRUE(audio::clicks_on(kd));
    // min_fill reads as all ones until a tick has measured the fill.
    EXPECT_EQ(audio::min_fill(kd), ~0ull);
    // 4096 ring frames at 48000 Hz last 85333 us; one 128-frame entry lasts 2666 us, truncated.
    EXPECT_EQ(audio::latency_us(kd), 85333u);
    EXPECT_EQ(audio::entry_us(kd), 2666u);
}

TEST(AudioModes, NoAc97LeavesNoBackendAndEveryOperationInert) {
    fake::Ac97Machine m;
    kstate::mode_add(m.kd, mode::noac97);
    EXPECT_FALSE(audio::init(m.kd));
    EXPECT_EQ(audio::backend(m.kd), 0u);
    u32 f[4] = {};
    EXPECT_EQ(audio::write_kernel(m.kd, reinterpret_cast<u64>(f), 4), 0u);
    EXPECT_FALSE(audio::open(m.kd));
    EXPECT_EQ(audio::samples_played(m.kd), 0u);
    // Without a backend, hw_entry_frames still answers 1, and tick does nothing, not even count a
    // skip.
    EXPECT_EQ(audio::hw_entry_frames(m.kd), 1u);
    audio::tick(m.kd);
    EXPECT_EQ(audio::tick_skips(m.kd), 0u);
}

TEST_F(Audio, AFullRingTakesOneEntryLessAndStartsAfter24Entries) {
    ASSERT_TRUE(audio::open(kd));
    // The ring has 32 entries of 128 frames, but one entry stays free, so 5000 offered frames
    // yield 31 * 128 = 3968.
    EXPECT_EQ(put(5000), 3968u);
    EXPECT_EQ(audio::submitted_entries(kd), 31u);
    EXPECT_TRUE(ac97::running(kd));
    EXPECT_EQ(audio::g(kd, audio::STARTED), 1u);
    EXPECT_EQ(put(5000), 0u);
    // The second put, which took nothing, does not raise the write count.
    EXPECT_EQ(audio::writes(kd), 1u);
    EXPECT_EQ(audio::octets_written(kd), 3968u * 4);
    // With CIV at 2, two entries have played, freeing 2 * 128 = 256 frames; 3968 + 256 = 4224 are
    // written in all.
    dev.civ = 2;  // two entries played: room for 256 more frames
    EXPECT_EQ(audio::space_frames(kd), 256u);
    EXPECT_EQ(put(1000), 256u);
    EXPECT_EQ(audio::frames_written(kd), 4224u);
}

TEST_F(Audio, ShortAudioWaitsForTheFlush) {
    ASSERT_TRUE(audio::open(kd));
    for (u64 i = 0; i < 100; ++i) src[i] = 0x12345678;
    EXPECT_EQ(put(100), 100u);
    // 100 frames do not fill one 128-frame entry, so nothing is submitted or started until
    // pad_and_submit pads frames 100..127 with silence.
    EXPECT_EQ(audio::submitted_entries(kd), 0u);
    EXPECT_FALSE(ac97::running(kd));
    audio::pad_and_submit(kd);
    EXPECT_EQ(audio::frames_written(kd), 128u);
    EXPECT_EQ(audio::submitted_entries(kd), 1u);
    EXPECT_TRUE(ac97::running(kd));
    EXPECT_EQ(ring_frame(99), 0x12345678u);
    for (u64 s = 100; s < 128; ++s) EXPECT_EQ(ring_frame(s), 0u) << s;
}

TEST(AudioScale, SamplesScaleTowardsZero) {
    struct Case {
        u64 sample, gain, want;
    } cases[] = {{0x4000, 128, 0x2000}, {0xC000, 128, 0xE000}, {0x7FFF, 256, 0x7FFF}, {0x8000, 300, 0x8000},
                 {0x1234, 0, 0},        {0xFFFF, 128, 0},       {0xFFFE, 128, 0xFFFF}, {0x8000, 255, 0x8080}};
    // Gain is in 256ths and samples are signed 16 bits: 0x4000 * 128 / 256 = 0x2000, -1 (0xFFFF)
    // halved gives 0, -2 gives -1, and gain 300 leaves 0x8000 unchanged, as 256 does.
    for (const Case& c : cases) EXPECT_EQ(audio::scale16(c.sample, c.gain), c.want) << std::hex << c.sample;
}

TEST_F(Audio, MasterVolumeReachesTheRing) {
    struct Case {
        u64 volume;
        bool muted;
        u32 want;
    } cases[] = {{100, false, 0xC0004000u}, {50, false, 0xE0002000u}, {100, true, 0}, {0, false, 0}};
    for (const Case& c : cases) {
        audio::close(kd);
        ASSERT_TRUE(audio::open(kd));
        audio::set_volume(kd, c.volume);
        audio::set_muted(kd, c.muted);
        src[0] = 0xC0004000u;
        ASSERT_EQ(put(1), 1u);
        // Volume 50 halves each channel of 0xC0004000 to 0xE0002000; mute or volume 0 writes
        // silence.
        EXPECT_EQ(ring_frame(0), c.want) << c.volume << " " << c.muted;
    }
    // The eight setter calls over the four cases leave the generation at 8; a volume of 300 is
    // clamped to 100.
    EXPECT_EQ(audio::volgen(kd), 8u);
    audio::set_volume(kd, 300);
    EXPECT_EQ(audio::volume(kd), 100u);
}

TEST_F(Audio, WritesWrapAtTheRingEnd) {
    ASSERT_TRUE(audio::open(kd));
    ASSERT_EQ(put(3968), 3968u);
    dev.civ = 31;  // the whole pass played: the engine halts at its last entry
    dev.picb = 0;
    dev.sr = 1;
    for (u64 i = 0; i < 300; ++i) src[i] = static_cast<u32>(i + 1);
    ASSERT_EQ(put(300), 300u);
    // After the full pass, the next 300 frames start at slot 3968: the 128th lands in the last
    // slot, 4095, the 129th wraps to slot 0, and frame 300 lands in slot 171.
    EXPECT_EQ(ring_frame(4095), 128u);
    EXPECT_EQ(ring_frame(0), 129u);
    EXPECT_EQ(ring_frame(171), 300u);
}

TEST_F(Audio, RatesAcceptedAndRefused) {
    EXPECT_FALSE(audio::set_rate(kd, 22050));
    EXPECT_TRUE(audio::set_rate(kd, 48000));
    ASSERT_TRUE(audio::open(kd));
    put(5000);
    ASSERT_TRUE(ac97::running(kd));
    EXPECT_FALSE(audio::set_rate(kd, 44100));
    EXPECT_EQ(audio::rate(kd), 48000u);
    audio::close(kd);
    // open_rate accepts 22050 but leaves the device at 48000, while 44100 reaches the codec's rate
    // register 0x2C.
    EXPECT_TRUE(audio::open_rate(kd, 22050));
    EXPECT_EQ(audio::rate(kd), 48000u);
    audio::close(kd);
    EXPECT_TRUE(audio::open_rate(kd, 44100));
    EXPECT_EQ(audio::rate(kd), 44100u);
    EXPECT_EQ(dev.nam[0x2C], 44100u);
}

TEST_F(Audio, SessionOpensOnceAndCloseSilencesAndStops) {
    ASSERT_TRUE(audio::open(kd));
    EXPECT_FALSE(audio::open(kd));
    src[0] = 0x11112222;
    put(1);
    audio::pad_and_submit(kd);
    ASSERT_TRUE(ac97::running(kd));
    audio::close(kd);
    EXPECT_FALSE(audio::is_open(kd));
    EXPECT_FALSE(ac97::running(kd));
    EXPECT_EQ(ring_frame(0), 0u);
    EXPECT_EQ(audio::remaining(kd), 0u);
    EXPECT_TRUE(audio::open(kd));
    EXPECT_EQ(audio::frames_written(kd), 0u);
}

TEST_F(Audio, ATickFindingTheLockTakenOnlyCountsASkip) {
    ASSERT_TRUE(audio::open(kd));
    put(5000);
    // The lock word holds the owner's CPU number plus one, so 2 means CPU 1.
    kstate::set(audio::lock_addr(kd), 0, 2);  // held by CPU 1
    u64 fill = audio::min_fill(kd);
    audio::tick(kd);
    EXPECT_EQ(audio::tick_skips(kd), 1u);
    EXPECT_EQ(audio::min_fill(kd), fill);
    kstate::set(audio::lock_addr(kd), 0, 0);
    audio::tick(kd);
    EXPECT_EQ(audio::tick_skips(kd), 1u);
    // With the lock free, the tick records the fill of 3968 frames and releases the lock again.
    EXPECT_EQ(audio::min_fill(kd), 3968u);
    EXPECT_EQ(kstate::get(audio::lock_addr(kd), 0), 0u);
    u64 flags = audio::hold(kd);
    EXPECT_EQ(kstate::get(audio::lock_addr(kd), 0), cpu::here(kd) + 1);
    // While the lock is held, try_hold fails; after drop restores the flags it succeeds.
    EXPECT_FALSE(audio::try_hold(kd));
    audio::drop(kd, flags);
    EXPECT_TRUE(audio::try_hold(kd));
    audio::release(kd);
}

TEST(AudioTone, SineAtItsKnownPoints) {
    // sine_q28 takes a phase where 2^32 is one turn and returns |sin| in Q28, with 0x10000000 as
    // 1, so a quarter turn and its neighbours give the peak.
    EXPECT_EQ(audio::sine_q28(0), 0u);
    EXPECT_EQ(audio::sine_q28(0x40000000), 0x10000000u);
    EXPECT_EQ(audio::sine_q28(0x3FFFFFFF), 0x10000000u);
    EXPECT_EQ(audio::sine_q28(0x40000001), 0x10000000u);
    for (u64 p = 0; p < 0x100000000ull; p += 0x01234567) {
        double want = std::fabs(std::sin(2 * M_PI * static_cast<double>(p) / 4294967296.0));
        EXPECT_NEAR(audio::sine_q28(p) / 268435456.0, want, 4e-6) << std::hex << p;
    }
    struct Case {
        u64 phase, want;
    } quarters[] = {{0, 0}, {0x40000000, 6000}, {0x80000000, 0xFFFF}, {0xC0000000, 0xE890}};
    // tone_sample gives amplitude 6000 at a quarter turn and its 16-bit negative, 0xE890 = 65536 -
    // 6000, at three quarters.
    for (const Case& c : quarters) EXPECT_EQ(audio::tone_sample(audio::sine_q28(c.phase), 6000, c.phase), c.want);
}

TEST_F(Audio, EnvelopedToneRisesFromItsFirstFrame) {
    u32 buf[672];
    u64 addr = reinterpret_cast<u64>(buf);
    audio::tone_env_into(kd, addr, 672, 1200, 3300, 0, 0, 672);
    EXPECT_EQ(buf[0], 0u);
    u64 step = audio::phase_step(kd, 1200);
    // The step is frequency over rate scaled by 2^32: (1200 << 32) / 48000.
    EXPECT_EQ(step, (1200ull << 32) / 48000);
    // frame 12 is a quarter period in: amplitude 3300 * 13 / 96 = 446
    EXPECT_EQ(buf[12] & 0xFFFF, audio::tone_sample(audio::sine_q28(12 * step), 446, 12 * step));
    EXPECT_EQ(buf[12] >> 16, buf[12] & 0xFFFF);
}

TEST_F(Audio, ErrorBeepPadsToWholeEntriesAndIsRefusedDuringASession) {
    // The engine keeps up: at every spin-wait it has played all it was given.
    fake::m().on_pause = [this] {
        // CIV at LVI with PICB 0 and the halted bit is how the model shows a finished pass.
        dev.civ = dev.lvi;
        dev.picb = 0;
        dev.sr = 1;
    };
    EXPECT_TRUE(audio::error_beep(kd));
    EXPECT_EQ(audio::beeps(kd), 1u);
    // The beep is padded to whole entries: 4352 = 34 * 128 frames.
    EXPECT_EQ(audio::frames_written(kd), 4352u);
    EXPECT_EQ(audio::submitted_entries(kd), 34u);
    audio::stop(kd);
    ASSERT_TRUE(audio::open(kd));
    // During an open session the beep is refused but still counted; with sounds off it is refused
    // and not counted.
    EXPECT_FALSE(audio::error_beep(kd));
    EXPECT_EQ(audio::beeps(kd), 2u);
    audio::close(kd);
    audio::set_sounds(kd, false);
    EXPECT_FALSE(audio::error_beep(kd));
    EXPECT_EQ(audio::beeps(kd), 2u);
}

}  // namespace
