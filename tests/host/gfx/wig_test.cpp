// The staging buffers, their lock and the drawing race on the shared glyph
// cache: four host threads act as four CPUs drawing DejaVu Sans (Debian's
// fonts-dejavu-core) at once, each with its own buffer or a shared one.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "kernel/arch/cpu.hpp"
#include "kernel/gfx/wig.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/modewords.hpp"
#include "tests/host/gfx/ttf_testkit.hpp"

namespace {

const char* SANS = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Four CPUs whose local APIC ids each thread reads as its own.
struct Cpus {
    u32 lapic[64] = {};
    explicit Cpus(Kd kd) {
        fake::reset();
        fake::m().kdata = kd;
        u64 base = reinterpret_cast<u64>(lapic);
        cpu::set_lapic(kd, base);
        fake::m().lapic_id_reg = base + 0x20;
        for (u64 i = 0; i < 4; ++i) cpu::set(kd, i, cpu::APIC_ID, i);
        kstate::set(kd, layout::CPU_COUNT, 4);
        fake::apic_id_here = 0;
    }
    ~Cpus() { fake::apic_id_here = 0; }
};

struct Race : ::testing::Test {
    ttfkit::Bed bed;
    Cpus cpus{bed.kd()};
    std::vector<u64> stage = std::vector<u64>(wig::STAGE_FRAMES * wig::STAGE_BYTES / 8);
    Kd kd = bed.kd();
    void SetUp() override {
        fake::m().kdata = kd;
        ASSERT_EQ(bed.load_file(SANS), 0u);
        wig::stage_use(kd, reinterpret_cast<u64>(stage.data()));
        wig::race_ready(kd, 0);
        wig::set_spin_limit(wig::SPIN_GIVE_UP);
    }
    void TearDown() override { wig::set_spin_limit(wig::SPIN_GIVE_UP); }
    u64 buf(u64 i) const { return reinterpret_cast<u64>(stage.data()) + i * wig::STAGE_BYTES; }

    // Cold passes of the race on four threads; the mismatches of each CPU.
    std::vector<u64> run(u64 passes, u64 rounds) {
        std::vector<u64> soll(4), errs(4, 0);
        for (u64 i = 0; i < 4; ++i) soll[i] = wig::race_soll(kd, i);
        for (u64 p = 0; p < passes; ++p) {
            ttf::cache_clear(kd);
            std::atomic<int> ready{0};
            std::vector<std::thread> t;
            for (u32 c = 0; c < 4; ++c)
                t.emplace_back([&, c] {
                    fake::apic_id_here = c;
                    ready++;
                    while (ready.load() < 4) std::this_thread::yield();
                    errs[c] += wig::race_core(kd, c, rounds, soll[c]);
                });
            for (auto& th : t) th.join();
        }
        return errs;
    }
};

TEST_F(Race, OwnBuffersNeverCollide) {
    auto errs = run(5, 40);
    for (u64 c = 0; c < 4; ++c) EXPECT_EQ(errs[c], 0u) << "cpu " << c;
    EXPECT_EQ(wig::buehne_word(), 0u);
    EXPECT_EQ(ttf::tafel_word(), 0u);
    // Each CPU drew in its own buffer: its line pattern of the last round is there.
    for (u64 c = 0; c < 4; ++c)
        EXPECT_EQ(kstate::get(buf(c), 0), wrap_add<u64>(wrap_mul<u64>(c + 1, 0x0101010101010101ull), 39));
}

TEST_F(Race, SharedBufferUnderTheLockNeverCollides) {
    kstate::mode_add(kd, mode::glyphsperre);
    auto errs = run(5, 40);
    for (u64 c = 0; c < 4; ++c) EXPECT_EQ(errs[c], 0u) << "cpu " << c;
    EXPECT_EQ(wig::buehne_word(), 0u);
    EXPECT_EQ(wig::buehne_verloren(), 0u);
    // Everything went through the shared buffer, none through CPU 0's own.
    EXPECT_NE(kstate::get(buf(8), 0), 0u);
    EXPECT_EQ(kstate::get(buf(0), 0), 0u);
}

TEST_F(Race, BlindModeEndsWithTheLockFree) {
    kstate::mode_add(kd, mode::glyphrace);
    kstate::mode_add(kd, mode::glyphblind);
    auto errs = run(2, 40);
    for (u64 c = 0; c < 4; ++c) EXPECT_LE(errs[c], 2u * 2 * 40);
    EXPECT_EQ(wig::buehne_word(), 0u);
    EXPECT_EQ(ttf::tafel_word(), 0u);
}

TEST_F(Race, ProbeIsTheChecksumOfTheGlyphRecord) {
    u64 s = ttf::glyph(kd, 0, 'C', 16);
    ASSERT_LT(s, ttf::SLOTS);
    u64 w = ttf::g_w(kd, s), h = ttf::g_h(kd, s);
    std::vector<u8> rec(48);
    const u64 head[6] = {w, h, u64(ttf::g_left(kd, s)), u64(ttf::g_top(kd, s)), u64(ttf::g_adv(kd, s)), w * h};  // a glyph at 16 px: no overflow
    std::memcpy(rec.data(), head, 48);
    for (u64 y = 0; y < h; ++y)
        for (u64 x = 0; x < w; ++x) rec.push_back(static_cast<u8>(ttf::g_pixel(kd, s, x, y)));
    u64 want = 1;
    for (u8 b : rec) want = wrap_add<u64>(wrap_mul<u64>(want, 31), b);
    EXPECT_EQ(wig::race_probe(kd, 2), want);
    EXPECT_EQ(wig::race_probe(kd, 28), want);  // 'A' + 28 mod 26
    EXPECT_EQ(wig::race_char(25), u64('Z'));
}

TEST_F(Race, GlyphRecordLimits) {
    u64 out = buf(0);
    u64 s = ttf::glyph(kd, 0, 'A', 16);
    u64 need = 48 + ttf::g_w(kd, s) * ttf::g_h(kd, s);
    EXPECT_EQ(wig::glyph_build(kd, out, 0, 16, 'A', need), need);
    EXPECT_EQ(wig::glyph_build(kd, out, 0, 16, 'A', need - 1), 0u);
    EXPECT_EQ(wig::glyph_build(kd, out, 0, 16, ' ', 47), 0u);
    // No bitmap: 48 bytes that still carry the advance.
    EXPECT_EQ(wig::glyph_build(kd, out, 0, 16, ' ', 4096), 48u);
    EXPECT_EQ(kstate::get(out, 0), 0u);
    EXPECT_EQ(static_cast<i64>(kstate::get(out, 32)), ttf::advance26(kd, 0, ttf::glyph_of(kd, 0, ' '), 16));
    // A bitmap beyond one staging buffer is refused.
    EXPECT_EQ(wig::glyph_build(kd, out, 0, 200, 'M', 1u << 20), 0u);
    // No font: the race probe renders nothing.
    wig::race_ready(kd, 4);
    EXPECT_EQ(wig::race_font(kd), wig::NO_FONT);
    EXPECT_EQ(wig::race_probe(kd, 0), 0u);
}

TEST_F(Race, ExpectedZeroRendersNothing) {
    ttf::cache_clear(kd);
    u64 m0 = ttf::misses(kd), h0 = ttf::hits(kd);
    EXPECT_EQ(wig::race_core(kd, 0, 40, 0), 0u);
    EXPECT_EQ(ttf::misses(kd) + ttf::hits(kd), m0 + h0);
}

TEST_F(Race, StageBuffersByCpuAndMode) {
    EXPECT_EQ(wig::stage_for(kd, 3), buf(3));
    EXPECT_EQ(wig::stage_for(kd, 9), buf(0));
    kstate::mode_add(kd, mode::glyphblind);
    EXPECT_EQ(wig::stage_for(kd, 3), buf(8));
}

TEST_F(Race, StageLockPassesItsHolderAndGivesUp) {
    EXPECT_EQ(wig::buehne_an(1), 1u);
    EXPECT_EQ(wig::buehne_an(1), 0u);  // already this CPU's: pass, do not release
    wig::set_spin_limit(1000);
    u64 lost = wig::buehne_verloren();
    EXPECT_EQ(wig::buehne_an(0), 0u);
    EXPECT_EQ(wig::buehne_verloren(), lost + 1);
    EXPECT_EQ(wig::buehne_word(), 2u);
    wig::stage_clear(0);
    EXPECT_EQ(wig::buehne_word(), 2u);
    wig::stage_clear(1);
    EXPECT_EQ(wig::buehne_word(), 0u);
}

}  // namespace
