// The HD Audio backend's codec graph, path choice, format words and play
// position, with the widget table and the stream registers set by hand.
#include "kernel/drv/snd/hda.hpp"

#include <gtest/gtest.h>

#include <map>

#include "kernel/lib/kstate.hpp"
#include "tests/host/fake/arena.hpp"
#include "tests/host/fake/booted.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

// Base of the fake MMIO window and the output stream's index; that stream's registers sit at 0x80
// + 0x20 * index.
constexpr u64 REGS = 0x7F000000;
constexpr u64 OUT_SD = 4;

// Registers that keep what is written; the stream's LPIB is set by the test.
struct Regs {
    std::map<u64, u64> v;
    bool read(u64 off, u64* out) {
        *out = v.count(off) ? v[off] : 0;
        return true;
    }
    bool write(u64 off, u64 val) {
        v[off] = val;
        return true;
    }
};

// Capabilities words: type in bits 20..23.
constexpr u64 OUT = 0x000000, MIXER = 0x200000, SELECTOR = 0x300000, PIN = 0x400000;
constexpr u64 CONN = 1 << 8, OUT_AMP = 1 << 2, DIGITAL = 1 << 9;
constexpr u64 PIN_OUT = 1 << 4;
// Pin default configuration: connectivity from bit 30, default device from bit 20, association
// from bit 4.
u64 cfg(u64 conn, u64 dev, u64 assoc) { return conn << 30 | dev << 20 | assoc << 4; }

struct Hda : ::testing::Test {
    fake::Arena arena{16 << 20};
    fake::Kdata k;
    Kd kd = k.kd();
    Regs regs;

    void SetUp() override {
        fake::boot_machine(arena, kd);
        fake::route_mmio(REGS, 0x4000, regs);
        // With WSTART at 2, node 2 takes table slot 0, which widget relies on.
        hda::s(kd, hda::WSTART, 2);
    }
    void TearDown() override { fake::m() = fake::Machine{}; }

    // Widget nid with its capabilities, connections, pin configuration.
    void widget(u64 nid, u64 caps, std::initializer_list<u64> conns = {}, u64 config = 0, u64 pincap = 0) {
        // A table entry is eight 64-bit words: capabilities at 0, configuration at 8, pin
        // capabilities at 16, connection count at 32, and from 40 the list, four 16-bit node ids
        // per word.
        u64 slot = nid - 2, w = hda::wtab(kd, slot);
        for (u64 f = 0; f < 8; ++f) kstate::set(w, f * 8, 0);
        kstate::set(w, 0, caps | (conns.size() ? CONN : 0));
        kstate::set(w, 8, config);
        kstate::set(w, 16, pincap);
        kstate::set(w, 32, conns.size());
        u64 i = 0;
        for (u64 c : conns) {
            u64 at = w + 40 + (i / 4) * 8;
            kstate::set(at, 0, kstate::get(at, 0) | c << (16 * (i % 4)));
            ++i;
        }
        if (slot + 1 > hda::widgets(kd)) hda::s(kd, hda::WIDGETS, slot + 1);
    }
    void running_stream() {
        hda::s(kd, hda::READY, 1);
        hda::s(kd, hda::MMIO, REGS);
        hda::s(kd, hda::OUT_STREAM, OUT_SD);
        hda::s(kd, hda::RUNNING, 1);
    }
    // The position buffer holds a byte offset, four bytes per frame.
    void dma_at(u64 frames) { kstate::set(hda::dpib_addr(kd), 0, frames * 4); }
};

TEST(HdaVerbs, EncodingsMaskTheirFields) {
    EXPECT_EQ(hda::verb12(0, 0, 0xF00, 0x04), 0x000F0004u);
    // Fields are masked to their widths: a 12-bit verb keeps payload 0x100 as 0x00, and verb4 cuts
    // node 0x123 to 0x23, verb 0x12 to 0x2 and payload 0x14011 to 0x4011.
    EXPECT_EQ(hda::verb12(2, 0x1F, 0x705, 0x100), 0x21F70500u);
    EXPECT_EQ(hda::verb4(0, 3, 0x3, 0xB07F), 0x0033B07Fu);
    EXPECT_EQ(hda::verb4(1, 0x123, 0x12, 0x14011), 0x12324011u);
    // 44100 sets the base bit 0x4000; 32000 gets the same word as 48000.
    EXPECT_EQ(hda::fmt_word(44100), 0x4011u);
    EXPECT_EQ(hda::fmt_word(48000), 0x0011u);
    EXPECT_EQ(hda::fmt_word(32000), 0x0011u);
}

TEST_F(Hda, PinScoresFollowTheDefaultDevice) {
    widget(2, OUT);
    widget(3, PIN, {2}, cfg(0, 0, 1), PIN_OUT);  // line out, association 1
    widget(4, PIN, {2}, cfg(0, 1, 0), PIN_OUT);  // speaker
    widget(5, PIN, {2}, cfg(0, 2, 3), PIN_OUT);  // headphone
    widget(6, PIN, {2}, cfg(1, 0, 0), PIN_OUT);  // not connected
    widget(7, PIN | DIGITAL, {2}, cfg(0, 0, 0), PIN_OUT);
    widget(8, PIN, {2}, cfg(0, 0, 0), 0);        // input only
    widget(9, PIN, {2}, cfg(0, 5, 0), PIN_OUT);  // some other device
    // Line out scores 399, speaker 380 and headphone 357; unconnected, digital and input-only pins
    // and the output score 0, and another device type scores 1.
    const u64 want[] = {0, 399, 380, 357, 0, 0, 0, 1};
    for (u64 nid = 2; nid <= 9; ++nid) EXPECT_EQ(hda::pin_score(kd, nid), want[nid - 2]) << nid;
    EXPECT_EQ(hda::pin_score(kd, 99), 0u);
}

TEST_F(Hda, PathSkipsAPinBehindThreeMixers) {
    widget(2, OUT);
    widget(3, MIXER, {4});
    widget(4, MIXER, {5});
    widget(5, MIXER, {2});
    widget(6, PIN, {3}, cfg(0, 0, 0), PIN_OUT);            // best pin, DAC three mixers away
    widget(7, PIN, {8, 3}, cfg(0, 1, 0), PIN_OUT);         // speaker through a selector
    widget(8, SELECTOR, {9, 2});
    widget(9, OUT | DIGITAL);
    // Pin 6 scores highest but its DAC is three mixers away, so the path goes pin 7, selector 8
    // through its entry 1, then DAC 2, passing the digital output 9.
    ASSERT_TRUE(hda::choose_path(kd));
    EXPECT_EQ(hda::pin_nid(kd), 7u);
    EXPECT_EQ(hda::dac_nid(kd), 2u);
    EXPECT_EQ(hda::path_len(kd), 3u);
    EXPECT_EQ(hda::path_at(kd, 0), 7u);
    EXPECT_EQ(hda::path_at(kd, 1), 8u);
    EXPECT_EQ(hda::path_at(kd, 2), 2u);
    EXPECT_EQ(hda::g(kd, hda::PATH_CONNS), 0x0001'0000u);  // pin takes entry 0, the selector entry 1
    EXPECT_TRUE(hda::already_tried(kd, 6));
    // Both pins that reach a DAC are used up, so a second choice fails.
    EXPECT_FALSE(hda::choose_path(kd));
}

TEST_F(Hda, EqualScoresTryTheLowerNodeFirst) {
    widget(2, OUT);
    widget(3, PIN, {2}, cfg(0, 0, 2), PIN_OUT);
    widget(4, PIN, {2}, cfg(0, 0, 2), PIN_OUT);
    ASSERT_TRUE(hda::choose_path(kd));
    EXPECT_EQ(hda::pin_nid(kd), 3u);
    EXPECT_EQ(hda::path_len(kd), 2u);
}

TEST_F(Hda, NodesOutsideTheTableReadAsNothing) {
    widget(2, OUT | OUT_AMP, {3});
    // Node 1 lies below WSTART and node 3 past the one-entry table, so both map to MAX_WIDGETS and
    // read as zero capabilities.
    EXPECT_EQ(hda::wslot(kd, 1), hda::MAX_WIDGETS);
    EXPECT_EQ(hda::wslot(kd, 3), hda::MAX_WIDGETS);
    EXPECT_EQ(hda::node_caps(kd, 3), 0u);
    EXPECT_EQ(hda::node_conn(kd, 2, 0), 3u);
    EXPECT_EQ(hda::node_conn(kd, 2, 8), 0u);
    // From 0x00053F27, the offset is the low 7 bits, 0x27, and the step count comes from bit 8,
    // 0x3F.
    EXPECT_EQ(hda::amp_offset(0x00053F27), 0x27u);
    EXPECT_EQ(hda::amp_steps(0x00053F27), 0x3Fu);
}

TEST_F(Hda, PositionAddsLapsAndCountsUnderrunsOnce) {
    running_stream();
    for (int i = 0; i < 32; ++i) hda::submit(kd);
    dma_at(4090);
    EXPECT_EQ(hda::position_frames(kd), 4090u);
    dma_at(6);
    // 32 entries of 128 frames make a 4096-frame ring; the DMA offset going from 4090 back to 6
    // adds one lap.
    EXPECT_EQ(hda::position_frames(kd), 4096u + 6);
    EXPECT_EQ(hda::underruns(kd), 0u);
}

TEST_F(Hda, UnderrunsCountEntriesPlayedBeyondTheSubmittedOnes) {
    running_stream();
    for (int i = 0; i < 10; ++i) hda::submit(kd);
    dma_at(1700);
    hda::position_frames(kd);
    // 10 entries cover 1280 frames; 1700 is 420 frames past them, three whole entries; reading
    // again adds none.
    EXPECT_EQ(hda::underruns(kd), 3u);
    hda::position_frames(kd);
    EXPECT_EQ(hda::underruns(kd), 3u);
    hda::submit(kd);  // beyond the position again: the count re-arms
    for (int i = 0; i < 3; ++i) hda::submit(kd);
    dma_at(2500);
    hda::position_frames(kd);
    // After 14 entries (1792 frames), 2500 lies 708 frames past them, five whole entries.
    EXPECT_EQ(hda::underruns(kd), 3u + 5);  // (2500 - 14 * 128) / 128 entries
    hda::drain_mark(kd);
    dma_at(3500);
    hda::position_frames(kd);
    // After drain_mark, a position running past the submitted frames adds no underruns.
    EXPECT_EQ(hda::underruns(kd), 8u);
}

TEST_F(Hda, AStuckPositionBufferSwitchesToLpib) {
    running_stream();
    for (int i = 0; i < 32; ++i) hda::submit(kd);
    // LPIB of stream 4 says 2048 frames while the position buffer stays at 0.
    regs.v[0x80 + 0x20 * OUT_SD + 0x04] = 2048 * 4;
    dma_at(0);
    hda::s(kd, hda::POS_READS, 255);  // the next read is a cross-check
    EXPECT_EQ(hda::position_raw(kd), 0u);
    EXPECT_EQ(hda::posfix(kd), 1u);
    EXPECT_EQ(hda::position_raw(kd), 2048u);
}

TEST_F(Hda, AWrapBetweenTheTwoReadsIsNoDisagreement) {
    running_stream();
    regs.v[0x80 + 0x20 * OUT_SD + 0x04] = 16000;
    dma_at(25);  // 100 bytes
    hda::s(kd, hda::POS_READS, 255);
    hda::position_raw(kd);
    // 16000 and 100 bytes are 484 bytes apart across the end of the 16384-byte ring, so they
    // agree; 8000 against 100 does not.
    EXPECT_EQ(hda::pos_disagree(kd), 0u);
    regs.v[0x80 + 0x20 * OUT_SD + 0x04] = 8000;
    hda::s(kd, hda::POS_READS, 511);
    hda::position_raw(kd);
    EXPECT_EQ(hda::pos_disagree(kd), 1u);
}

TEST_F(Hda, RateOnlyWhileStoppedAndOnlyTheTwoRates) {
    running_stream();
    EXPECT_FALSE(hda::set_rate(kd, 44100));
    hda::s(kd, hda::RUNNING, 0);
    // Only 48000 and 44100 are taken, and only while stopped.
    EXPECT_FALSE(hda::set_rate(kd, 32000));
    EXPECT_EQ(hda::rate(kd), 48000u);
}

}  // namespace
