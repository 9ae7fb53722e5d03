// The receive rings never lend out a buffer the card may still write: the
// virtio used ring and the e1000 descriptor ring worked by hand, with the
// device's side written by the test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "kernel/drv/blk/virtio.hpp"
#include "kernel/drv/net/e1000.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

struct Mem {
    u8* p;
    explicit Mem(size_t n) : p(static_cast<u8*>(std::aligned_alloc(4096, n))) { std::memset(p, 0, n); }
    ~Mem() { std::free(p); }
    u64 at(u64 off = 0) const { return reinterpret_cast<u64>(p) + off; }
};

void put16(u64 a, u16 v) { std::memcpy(reinterpret_cast<void*>(a), &v, 2); }
void put32(u64 a, u32 v) { std::memcpy(reinterpret_cast<void*>(a), &v, 4); }
u16 get16(u64 a) {
    u16 v;
    std::memcpy(&v, reinterpret_cast<void*>(a), 2);
    return v;
}
u32 get32(u64 a) {
    u32 v;
    std::memcpy(&v, reinterpret_cast<void*>(a), 4);
    return v;
}

struct VirtioRx : ::testing::Test {
    fake::Kdata k;
    Kd kd = k.kd();
    Mem run{virtio::RUN_FRAMES * 4096};
    static constexpr u64 AVAIL = 0x1000, USED = 0x2000, BUFS = 0x6000;
    u64 used_idx = 0;
    void SetUp() override {
        fake::reset();
        fake::m().kdata = kd;
        virtio::Unit& u = virtio::unit(kd, 0);
        u.ring = run.at();
        u.ready = 1;
        u.rx_avail = 64;
    }
    // The device puts buffer id with len bytes into the used ring.
    void device_uses(u32 id, u32 len) {
        u64 e = run.at(USED + 4 + 8 * (used_idx % 64));
        put32(e, id);
        put32(e + 4, len);
        put16(run.at(USED + 2), static_cast<u16>(++used_idx));
    }
};

TEST_F(VirtioRx, LentBuffersAreNeitherLentTwiceNorOfferedTwice) {
    u64 frame = 0, token = 0;
    EXPECT_EQ(virtio::rx_take_on(kd, 0, &frame, &token), 0u);
    device_uses(5, 12 + 60);
    ASSERT_EQ(virtio::rx_take_on(kd, 0, &frame, &token), 60u);
    EXPECT_EQ(token, 5u);
    EXPECT_EQ(frame, run.at(BUFS + 5 * 2048 + 12));
    // A faulty device names buffer 5 again while the caller holds it.
    device_uses(5, 12 + 60);
    EXPECT_EQ(virtio::rx_take_on(kd, 0, &frame, &token), 0u);
    EXPECT_EQ(virtio::unit(kd, 0).rx_bad, 1u);
    // Lengths outside the buffer: counted, and the buffer goes back at once.
    device_uses(6, 12);
    device_uses(7, 2049);
    EXPECT_EQ(virtio::rx_take_on(kd, 0, &frame, &token), 0u);
    EXPECT_EQ(virtio::rx_take_on(kd, 0, &frame, &token), 0u);
    EXPECT_EQ(virtio::unit(kd, 0).rx_bad, 3u);
    EXPECT_EQ(get16(run.at(AVAIL + 2)), 66u);
    // Giving buffer 5 back offers it once; a second give-back is ignored.
    virtio::rx_recycle_on(kd, 0, 5);
    virtio::rx_recycle_on(kd, 0, 5);
    virtio::rx_recycle_on(kd, 0, 64);
    EXPECT_EQ(get16(run.at(AVAIL + 2)), 67u);
    EXPECT_EQ(get16(run.at(AVAIL + 4 + 2 * (66 % 64))), 5u);
}

TEST_F(VirtioRx, TransmitLimits) {
    virtio::Unit& u = virtio::unit(kd, 0);
    u8 f[2048] = {};
    u64 a = reinterpret_cast<u64>(f);
    EXPECT_EQ(virtio::tx_frame_on(kd, 0, a, 0), 0u);
    EXPECT_EQ(virtio::tx_frame_on(kd, 0, a, 2037), 0u);
    EXPECT_EQ(virtio::tx_frame_on(kd, 0, a, 2036), 1u);
    EXPECT_EQ(u.tx_drops, 0u);
    for (int i = 1; i < 64; ++i) EXPECT_EQ(virtio::tx_frame_on(kd, 0, a, 60), 1u);
    EXPECT_EQ(virtio::tx_room_on(kd, 0), 0u);
    EXPECT_EQ(virtio::tx_frame_on(kd, 0, a, 60), 0u);
    EXPECT_EQ(u.tx_drops, 1u);
    // The header in front of every frame is 12 zero bytes.
    EXPECT_EQ(get32(run.at(0x26000 + 8)), 0u);
}

struct E1000Rx : ::testing::Test {
    fake::Kdata k;
    Kd kd = k.kd();
    Mem run{e1000::RUN_FRAMES * 4096};
    Mem regs{0x20000};
    static constexpr u64 RDT = 0x2818;
    void SetUp() override {
        fake::reset();
        fake::m().kdata = kd;
        e1000::Unit& u = e1000::unit(kd, 0);
        u.ring = run.at();
        u.mmio = regs.at();
        u.ready = u.present = 1;
        u.rx_tail = 31;
        put32(regs.at(RDT), 31);
    }
    void device_fills(u64 i, u16 len, u8 status = 3, u8 errors = 0) {
        u64 d = run.at(16 * i);
        put16(d + 8, len);
        std::memcpy(reinterpret_cast<void*>(d + 12), &status, 1);
        std::memcpy(reinterpret_cast<void*>(d + 13), &errors, 1);
    }
    u64 take(u64* token) {
        u64 frame = 0;
        return e1000::rx_take_on(kd, 0, &frame, token);
    }
};

TEST_F(E1000Rx, TailNeverPassesALentBuffer) {
    device_fills(0, 60);
    device_fills(1, 61);
    u64 t0 = 0, t1 = 0, none = 0;
    ASSERT_EQ(take(&t0), 60u);
    ASSERT_EQ(take(&t1), 61u);
    // Out of order: giving back 1 while 0 is lent moves the tail to 0 at
    // most, so the controller owns nothing the caller still holds. The
    // tail is written once the taker finds the ring empty.
    e1000::rx_recycle_on(kd, 0, t1);
    EXPECT_EQ(get32(regs.at(RDT)), 31u);
    EXPECT_EQ(take(&none), 0u);
    EXPECT_EQ(get32(regs.at(RDT)), 0u);
    e1000::rx_recycle_on(kd, 0, t0);
    EXPECT_EQ(take(&none), 0u);
    EXPECT_EQ(get32(regs.at(RDT)), 1u);
    device_fills(2, 64);
    u64 t2 = 0;
    ASSERT_EQ(take(&t2), 64u);
    e1000::rx_recycle_on(kd, 0, t2);
    EXPECT_EQ(take(&none), 0u);
    EXPECT_EQ(get32(regs.at(RDT)), 2u);
    // A token given back twice, or out of range, changes nothing.
    e1000::rx_recycle_on(kd, 0, t2);
    e1000::rx_recycle_on(kd, 0, 32);
    EXPECT_EQ(take(&none), 0u);
    EXPECT_EQ(get32(regs.at(RDT)), 2u);
}

// Taken and given back in turn, as the network task does: the tail is
// written when a quarter of the ring can go back, and the rest once the
// ring is found empty; never past a lent buffer.
TEST_F(E1000Rx, TailIsWrittenPerQuarterRingOrWhenEmpty) {
    for (u64 i = 0; i < 12; ++i) device_fills(i, static_cast<u16>(60 + i));
    for (u64 i = 0; i < 12; ++i) {
        u64 t = 0;
        ASSERT_EQ(take(&t), 60u + i);
        ASSERT_EQ(t, i);
        e1000::rx_recycle_on(kd, 0, t);
        EXPECT_EQ(get32(regs.at(RDT)), i < e1000::GIVE_BATCH - 1 ? 31u : 7u) << i;
    }
    // A frame still lent when the ring runs dry keeps the tail before it.
    device_fills(12, 70);
    device_fills(13, 71);
    u64 t12 = 0, t13 = 0, none = 0;
    ASSERT_EQ(take(&t12), 70u);
    ASSERT_EQ(take(&t13), 71u);
    e1000::rx_recycle_on(kd, 0, t13);
    EXPECT_EQ(take(&none), 0u);
    EXPECT_EQ(get32(regs.at(RDT)), 12u);
    e1000::rx_recycle_on(kd, 0, t12);
    EXPECT_EQ(take(&none), 0u);
    EXPECT_EQ(get32(regs.at(RDT)), 13u);
    EXPECT_EQ(e1000::unit(kd, 0).rx_tail, 13u);
}

// Frames queued go to the controller with one tail write; a lone send
// still writes the tail at once.
TEST_F(E1000Rx, QueuedFramesShareOneTailWrite) {
    u8 f[60] = {};
    u64 a = reinterpret_cast<u64>(f);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(e1000::tx_queue_on(kd, 0, a, sizeof f), 1u);
    EXPECT_EQ(get32(regs.at(0x3818)), 0u);
    EXPECT_EQ(e1000::unit(kd, 0).tx_frames, 5u);
    e1000::tx_flush_on(kd, 0);
    EXPECT_EQ(get32(regs.at(0x3818)), 5u);
    EXPECT_EQ(e1000::tx_queue_on(kd, 0, a, sizeof f), 1u);
    EXPECT_EQ(e1000::tx_frame_on(kd, 0, a, sizeof f), 1u);
    EXPECT_EQ(get32(regs.at(0x3818)), 7u);
    // Every descriptor the tail names is complete: its buffer, length and
    // command (end of packet, insert CRC, report status).
    for (u64 i = 0; i < 7; ++i) {
        u64 d = run.at(0x1000 + 16 * i);
        u64 addr = 0;
        std::memcpy(&addr, reinterpret_cast<void*>(d), 8);
        EXPECT_EQ(addr, run.at(0x12000 + i * 2048)) << i;
        EXPECT_EQ(get16(d + 8), sizeof f) << i;
        EXPECT_EQ(run.p[0x1000 + 16 * i + 11], 0x0Bu) << i;
    }
}

TEST_F(E1000Rx, BadDescriptorsGoBackAndCount) {
    device_fills(0, 60, 1);     // no EOP
    device_fills(1, 60, 3, 1);  // an error bit
    device_fills(2, 0);         // length 0
    device_fills(3, 2049);      // longer than the buffer
    device_fills(4, 2048);
    u64 t = 0;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(take(&t), 0u) << i;
    EXPECT_EQ(e1000::unit(kd, 0).rx_bad, 4u);
    EXPECT_EQ(take(&t), 2048u);
    EXPECT_EQ(t, 4u);
    // A descriptor the controller has not finished (DD clear) is not taken;
    // the bad ones went back: the tail now names the frame still lent, the
    // one descriptor the controller does not own.
    EXPECT_EQ(take(&t), 0u);
    EXPECT_EQ(get32(regs.at(RDT)), 4u);
}

}  // namespace

namespace {

TEST_F(E1000Rx, TransmitRingKeepsOneDescriptorEmpty) {
    u8 f[2049] = {};
    u64 a = reinterpret_cast<u64>(f);
    EXPECT_EQ(e1000::tx_frame_on(kd, 0, a, 0), 0u);
    EXPECT_EQ(e1000::tx_frame_on(kd, 0, a, 2049), 0u);
    EXPECT_EQ(e1000::tx_frame_on(kd, 0, a, 2048), 1u);
    for (int i = 1; i < 31; ++i) EXPECT_EQ(e1000::tx_frame_on(kd, 0, a, 60), 1u);
    EXPECT_EQ(e1000::tx_room_on(kd, 0), 0u);
    EXPECT_EQ(e1000::tx_frame_on(kd, 0, a, 60), 0u);
    EXPECT_EQ(e1000::unit(kd, 0).tx_drops, 1u);
    EXPECT_EQ(get32(regs.at(0x3818)), 31u);  // TDT
    // The controller took 10: room again.
    put32(regs.at(0x3810), 10);
    EXPECT_EQ(e1000::tx_room_on(kd, 0), 10u);
    // The room counted from that head is used up frame by frame; the full
    // ring is then checked against the register, which has not moved.
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(e1000::tx_room_on(kd, 0), 10u - i);
        EXPECT_EQ(e1000::tx_frame_on(kd, 0, a, 60), 1u);
    }
    EXPECT_EQ(e1000::tx_room_on(kd, 0), 0u);
    EXPECT_EQ(e1000::tx_frame_on(kd, 0, a, 60), 0u);
    EXPECT_EQ(e1000::unit(kd, 0).tx_drops, 2u);
    EXPECT_EQ(get32(regs.at(0x3818)), 9u);  // TDT wrapped: 41 frames in a ring of 32
    // Past the wrap the head moves on to 5: room for 27 more.
    put32(regs.at(0x3810), 5);
    EXPECT_EQ(e1000::tx_room_on(kd, 0), 27u);
    EXPECT_EQ(e1000::tx_frame_on(kd, 0, a, 60), 1u);
    EXPECT_EQ(e1000::tx_room_on(kd, 0), 26u);
}

TEST_F(E1000Rx, StormGuardMasksTheLineAndPolls) {
    e1000::Unit& u = e1000::unit(kd, 0);
    u.irq_mode = 1;
    u.gsi = 11;
    fake::m().cycle_step = 1000;  // 20,000 interrupts well inside the 300,000,000-tick window
    for (int i = 0; i < 19999; ++i) e1000::irq_on(kd, 0);
    EXPECT_EQ(u.storm, 0u);
    // One interrupt with a cause restarts the count.
    put32(regs.at(0x00C0), 0x80);
    e1000::irq_on(kd, 0);
    put32(regs.at(0x00C0), 0);
    for (int i = 0; i < 19999; ++i) e1000::irq_on(kd, 0);
    EXPECT_EQ(u.storm, 0u);
    e1000::irq_on(kd, 0);
    EXPECT_EQ(u.storm, 1u);
    EXPECT_EQ(u.irq_mode, 0u);
    EXPECT_EQ(u.warn & e1000::WARN_STORM, e1000::WARN_STORM);
    EXPECT_EQ(u.irqs, 40000u);
}

}  // namespace
