#include "kernel/net/inet.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/sched/sched.hpp"
#include "lib/net/wire.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

using Bytes = std::vector<u8>;
const u32 OWN = wire::ip4(10, 0, 2, 15);

struct Inet : ::testing::Test {
    fake::Kdata k;
    Kd kd = k.kd();
    void SetUp() override {
        fake::reset();
        fake::m().kdata = kd;
        inet::state(kd).ip = OWN;
    }
};

Bytes frame_from(u8 mac_last, u64 type, u32 addr, u64 len) {
    Bytes f(len, 0);
    u8 dst[6] = {0x52, 0x54, 0, 0x12, 0x34, 0x56}, src[6] = {2, 0, 0, 0, 0, mac_last};
    wire::eth_build(f.data(), dst, src, type);
    if (type == 0x0806 && len >= 32) wire::put32(f.data(), 28, addr);
    if (type == 0x0800 && len >= 30) wire::put32(f.data(), 26, addr);
    return f;
}

TEST_F(Inet, LearningLengthsAndTurns) {
    inet::learn(kd, frame_from(1, 0x0806, 0x0A000001, 41).data(), 41);
    EXPECT_EQ(inet::arp_look(kd, 0x0A000001), 0u);
    inet::learn(kd, frame_from(1, 0x0806, 0x0A000001, 42).data(), 42);
    EXPECT_EQ(inet::arp_look(kd, 0x0A000001), 0x010000000002ull);
    inet::learn(kd, frame_from(2, 0x0800, 0x0A000002, 33).data(), 33);
    inet::learn(kd, frame_from(2, 0x0800, 0, 34).data(), 34);
    EXPECT_EQ(inet::state(kd).victim, 1u);
    // Nine different senders: the ninth overwrites entry 0, the tenth entry 1.
    for (u8 i = 2; i <= 10; ++i) inet::learn(kd, frame_from(i, 0x0800, 0x0A000000u + i, 34).data(), 34);
    EXPECT_EQ(inet::arp_at(kd, 0).address, 0x0A000009u);
    EXPECT_EQ(inet::arp_at(kd, 1).address, 0x0A00000Au);
    // A known sender with a new MAC is rewritten in place; the counter stays.
    u64 victim = inet::state(kd).victim;
    inet::learn(kd, frame_from(0x77, 0x0800, 0x0A000005, 34).data(), 34);
    EXPECT_EQ(inet::state(kd).victim, victim);
    EXPECT_EQ(inet::arp_look(kd, 0x0A000005), 0x770000000002ull);
}

Bytes echo_reply(u32 src, u64 icmp_len, u64 type = 0) {
    Bytes f(34 + icmp_len, 0);
    u8 mac[6] = {};
    wire::eth_build(f.data(), mac, mac, 0x0800);
    wire::ip_build(f.data() + 14, 1, 1, src, OWN, icmp_len);
    f[34] = static_cast<u8>(type);
    for (u64 i = 1; i < icmp_len; ++i) f[34 + i] = static_cast<u8>(i);
    return f;
}

TEST_F(Inet, EchoRing) {
    Bytes big = echo_reply(0x0A000002, 300);
    inet::icmp_catch(kd, big.data(), big.size());
    u8 buf[400];
    u64 from = 0;
    EXPECT_EQ(inet::icmp_take(kd, buf, 10, &from), 10);
    EXPECT_EQ(from, 0x0A000002u);
    EXPECT_EQ(inet::icmp_take(kd, buf, sizeof buf, &from), -11);
    // A request (type 8) is not kept.
    Bytes req = echo_reply(0x0A000002, 64, 8);
    inet::icmp_catch(kd, req.data(), req.size());
    EXPECT_EQ(inet::icmp_take(kd, buf, sizeof buf, &from), -11);
    // Five replies before any take: the fifth overwrote the first.
    for (u32 i = 1; i <= 5; ++i) {
        Bytes r = echo_reply(i, 16);
        inet::icmp_catch(kd, r.data(), r.size());
    }
    u64 order[] = {5, 2, 3, 4, 5};
    for (u64 want : order) {
        EXPECT_EQ(inet::icmp_take(kd, buf, sizeof buf, &from), 16);
        EXPECT_EQ(from, want);
    }
    // A total length beyond the frame: the copy stops at the frame's end.
    Bytes cut = echo_reply(9, 100);
    cut.resize(34 + 20);
    inet::icmp_catch(kd, cut.data(), cut.size());
    EXPECT_EQ(inet::icmp_take(kd, buf, sizeof buf, &from), 20);
    // The whole 192 bytes are kept from a long reply.
    Bytes longer = echo_reply(9, 500);
    inet::icmp_catch(kd, longer.data(), longer.size());
    EXPECT_EQ(inet::icmp_take(kd, buf, sizeof buf, &from), 192);
}

TEST_F(Inet, EchoSendRefusals) {
    u8 msg[200] = {8};
    EXPECT_EQ(inet::icmp_send(kd, 0x0A000002, msg, 7), -22);
    EXPECT_EQ(inet::icmp_send(kd, 0x0A000002, msg, 193), -22);
    // No card: the ARP question goes nowhere and the send waits for a MAC.
    EXPECT_EQ(inet::icmp_send(kd, 0x0A000002, msg, 8), -11);
}

// Every wake-up counts and ends the network task's nap at once; before the
// task exists it only counts. A nap whose sequence is stale returns without
// sleeping.
TEST_F(Inet, WakeEndsTheNetworkTasksNap) {
    sched::init(kd);
    u64 t = 3;
    sched::tset(kd, t, sched::f::kind, sched::KIND_NET);
    sched::tset(kd, t, sched::f::state, sched::POLLING);
    kstate::set(kd, layout::SCHED_WORDS, t + 1);
    inet::wake(kd);
    EXPECT_EQ(inet::state(kd).wakes, 1u);
    EXPECT_EQ(sched::tget(kd, t, sched::f::state), u64(sched::POLLING));
    inet::set_task(kd, t);
    u64 seq = inet::nap_seq(kd);
    inet::wake(kd);
    EXPECT_EQ(inet::state(kd).wakes, 2u);
    EXPECT_EQ(sched::tget(kd, t, sched::f::state), u64(sched::READY));
    EXPECT_NE(inet::nap_seq(kd), seq);
    inet::nap(kd, seq);  // would switch away if no wake-up had come since seq
    EXPECT_EQ(sched::tget(kd, 0, sched::f::state), u64(sched::RUNNING));
}

TEST_F(Inet, MaskFromPrefix) {
    EXPECT_EQ(inet::mask_for(32), 0xFFFFFFFFu);
    EXPECT_EQ(inet::mask_for(40), 0xFFFFFFFFu);
    EXPECT_EQ(inet::mask_for(24), 0xFFFFFF00u);
    EXPECT_EQ(inet::mask_for(1), 0x80000000u);
    EXPECT_EQ(inet::mask_for(0), 0u);
}

}  // namespace
