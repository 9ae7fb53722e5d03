// The network task's pump over a virtio-net card worked by hand: frames the
// "device" puts in the used ring go through address learning and the
// library, and the library's answers come out in the transmit ring.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "kernel/bus/pci.hpp"
#include "kernel/drv/blk/virtio.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/net/ebpfhook.hpp"
#include "kernel/net/ebpftest.hpp"
#include "kernel/net/inet.hpp"
#include "kernel/net/netdev.hpp"
#include "lib/net/stack.hpp"
#include "lib/net/wire.hpp"
#include "tests/host/fake/booted.hpp"
#include "tests/host/fake/fake_machine.hpp"
#include "tests/host/fake/kdata.hpp"
#include "tests/host/fake/pci_fake.hpp"

namespace {

using Bytes = std::vector<u8>;
constexpr u64 USED = 0x2000, TX_AVAIL = 0x4000, BUFS = 0x6000, TX_BUFS = 0x26000;
const u8 OWN_MAC[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const u8 PEER_MAC[6] = {2, 0, 0, 0, 0, 2};
const u32 OWN = wire::ip4(10, 0, 2, 15), PEER = wire::ip4(10, 0, 2, 2);

u16 get16(u64 a) {
    u16 v;
    std::memcpy(&v, reinterpret_cast<void*>(a), 2);
    return v;
}

struct Pump : ::testing::Test {
    fake::Kdata k;
    Kd kd = k.kd();
    fake::Arena arena{32 * 1024 * 1024};
    u64 run = 0, used_idx = 0;
    void SetUp() override {
        ASSERT_NE(arena.base(), 0u);
        fake::boot_machine(arena, kd);
        fake::pci_add(fake::pci_bdf(0, 3, 0), 0x1AF4, 0x1000, 2, 0, 0);
        pci::scan(kd);
        run = mem::frame_run(kd, virtio::RUN_FRAMES);
        ASSERT_NE(run, 0u);
        std::memset(reinterpret_cast<void*>(run), 0, virtio::RUN_FRAMES * 4096);
        virtio::Unit& u = virtio::unit(kd, 0);
        u.common = 1;  // present; no register is touched below
        u.ring = run;
        u.ready = 1;
        u.rx_avail = 64;
        u.mac = 0x563412005452ull;
        ASSERT_TRUE(inet::init(kd, 10, 0, 2, 15, 24, PEER));
    }
    void arrives(const Bytes& f) {
        u64 id = used_idx % 64;
        std::memset(reinterpret_cast<void*>(run + BUFS + id * 2048), 0, 12);
        std::memcpy(reinterpret_cast<void*>(run + BUFS + id * 2048 + 12), f.data(), f.size());
        u64 e = run + USED + 4 + 8 * id;
        u32 idv = static_cast<u32>(id), len = static_cast<u32>(f.size() + 12);
        std::memcpy(reinterpret_cast<void*>(e), &idv, 4);
        std::memcpy(reinterpret_cast<void*>(e + 4), &len, 4);
        u16 idx = static_cast<u16>(++used_idx);
        std::memcpy(reinterpret_cast<void*>(run + USED + 2), &idx, 2);
    }
    u64 sent() { return get16(run + TX_AVAIL + 2); }
    const u8* sent_frame(u64 i) { return reinterpret_cast<const u8*>(run + TX_BUFS + (i % 64) * 2048 + 12); }
};

Bytes ping_from_peer(u16 seq) {
    Bytes f(14 + 20 + 16, 0);
    wire::eth_build(f.data(), OWN_MAC, PEER_MAC, 0x0800);
    wire::ip_build(f.data() + 14, seq, 1, PEER, OWN, 16);
    u8* m = f.data() + 34;
    m[0] = 8;
    wire::put16(m, 6, seq);
    wire::put16(m, 2, wire::checksum(m, 16));
    return f;
}

Bytes arp_from_peer() {
    Bytes f(42, 0);
    u8 bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, zero[6] = {};
    wire::eth_build(f.data(), bcast, PEER_MAC, 0x0806);
    wire::arp_build(f.data() + 14, 1, PEER_MAC, PEER, zero, OWN);
    return f;
}

TEST_F(Pump, ThirtyTwoFramesAPass) {
    EXPECT_EQ(inet::pump(kd), 0u);
    arrives(arp_from_peer());
    for (u16 i = 1; i < 40; ++i) arrives(ping_from_peer(i));
    // 32 frames in: the ARP reply and 30 echo replies fill the 31-frame
    // queue, the 31st reply finds it full; all 31 go out in the same pass.
    EXPECT_EQ(inet::pump(kd), 32u + 31u);
    EXPECT_EQ(inet::frames_in(kd), 32u);
    EXPECT_EQ(inet::stat(kd, stack::OUT_FULL), 1u);
    EXPECT_EQ(inet::pump(kd), 8u + 8u);
    EXPECT_EQ(inet::frames_in(kd), 40u);
    EXPECT_EQ(inet::frames_out(kd), 39u);
    EXPECT_EQ(inet::stat(kd, stack::ICMP), 38u);
    ASSERT_EQ(sent(), 39u);
    EXPECT_EQ(wire::eth_type(sent_frame(0)), 0x0806);
    const u8* r = sent_frame(38);
    EXPECT_TRUE(wire::eth_dst_is(r, PEER_MAC));
    EXPECT_EQ(wire::ip_src(r + 14), OWN);
    EXPECT_EQ(r[34], 0);
    EXPECT_EQ(wire::be16(r, 34 + 6), 39);
    // The snoop cache learned the sender; the gateway is known.
    EXPECT_EQ(inet::arp_look(kd, PEER), 0x020000000002ull);
    EXPECT_TRUE(inet::gw_known(kd));
    // Every buffer went back to the device; an empty pass moves nothing.
    EXPECT_EQ(virtio::unit(kd, 0).rx_held, 0u);
    EXPECT_EQ(inet::pump(kd), 0u);
    EXPECT_EQ(inet::pumps(kd), 4u);
}

// A pass over a batch whose frames take long (a peer's flood of
// handshakes) lets the interrupts in between frames once a slice is
// spent, not only at the batch's end; the frames still all go through.
TEST_F(Pump, ASlowBatchLetsInterruptsInBetweenFrames) {
    kstate::set(kd, layout::TSC_KHZ, 1000);  // 1 ms is 1,000 cycles
    fake::m().cycle_step = 1000;              // a millisecond per clock read
    arrives(arp_from_peer());
    for (u16 i = 1; i < 32; ++i) arrives(ping_from_peer(i));
    u64 ons = 0;
    std::function<void()> count = [&] {
        ++ons;
        fake::m().on_irq_restore = count;
    };
    fake::m().irq = true;
    fake::m().on_irq_restore = count;
    EXPECT_EQ(inet::pump(kd), 32u + 31u);
    fake::m().on_irq_restore = nullptr;
    EXPECT_EQ(inet::frames_in(kd), 32u);
    // The pass's own end is one; a batch in one hold would show no other.
    EXPECT_GE(ons, 8u);
}

TEST_F(Pump, EbpfDropProgramStopsPingsBeforeTheStack) {
    ebpfhook::init(kd);
    ASSERT_EQ(ebpftest::load_drop_icmp(kd), 0u);
    arrives(arp_from_peer());
    for (u16 i = 1; i <= 3; ++i) arrives(ping_from_peer(i));
    EXPECT_EQ(inet::pump(kd), 4u + 1u);
    EXPECT_EQ(inet::frames_in(kd), 4u);
    EXPECT_EQ(inet::stat(kd, stack::ICMP), 0u);
    ASSERT_EQ(sent(), 1u);
    EXPECT_EQ(wire::eth_type(sent_frame(0)), 0x0806);
    EXPECT_EQ(ebpfhook::seen(kd), 4u);
    EXPECT_EQ(ebpfhook::drops(kd), 3u);
    EXPECT_EQ(ebpfhook::passes(kd), 1u);
    EXPECT_EQ(virtio::unit(kd, 0).rx_held, 0u) << "dropped frames' buffers went back";
    // Detached, the next ping is answered.
    ebpfhook::detach(kd, ebpfhook::HOOK_XDP);
    arrives(ping_from_peer(4));
    EXPECT_EQ(inet::pump(kd), 2u);
    EXPECT_EQ(inet::stat(kd, stack::ICMP), 1u);
    EXPECT_EQ(ebpfhook::seen(kd), 4u);
}

TEST_F(Pump, ReaddressResetsTheLibrary) {
    arrives(ping_from_peer(1));
    inet::pump(kd);
    ASSERT_TRUE(inet::readdr(kd, 10, 0, 2, 16, 24, 0));
    EXPECT_EQ(inet::ip(kd), wire::ip4(10, 0, 2, 16));
    EXPECT_EQ(inet::stat(kd, stack::ICMP), 0u);
    // A ping to the old address is no longer answered.
    arrives(ping_from_peer(2));
    EXPECT_EQ(inet::pump(kd), 1u);
    EXPECT_EQ(inet::stat(kd, stack::NOT_FOR_US), 1u);
}

}  // namespace
