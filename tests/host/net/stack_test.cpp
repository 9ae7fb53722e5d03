/*
 * Unit tests for a small network stack that covers Ethernet, ARP, IPv4, ICMP echo and UDP. Each
 * test builds frames with the wire helpers, feeds them to net_input, and drains replies through
 * net_output or net_output_view. Time is passed in explicitly, so ARP ageing and retry pacing can
 * be checked at exact instants. Results are read back through the stat counters, the queue depth,
 * the ARP and UDP lookups, and a few fields of the state struct itself.
 */
#include "lib/net/stack.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "lib/net/wire.hpp"

namespace {

using Bytes = std::vector<u8>;
// Time unit for the stack; ARP lifetimes and retry spacing below are written as multiples of S.
constexpr u64 S = stack::SECOND;
const u8 OWN_MAC[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const u8 PEER_MAC[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
const u32 OWN = wire::ip4(10, 0, 2, 15), PEER = wire::ip4(10, 0, 2, 2), MASK = 0xFFFFFF00;

// The state is allocated once per test and reset by SetUp; st is the raw pointer every stack call
// takes. SetUp passes 0 as the gateway, so off-subnet hosts are resolved directly unless a test
// re-initialises.
struct Net : ::testing::Test {
    std::unique_ptr<net_stack_state> owner{new net_stack_state{}};
    net_stack_state* st = owner.get();
    void SetUp() override { stack::net_init(st, OWN, MASK, 0, OWN_MAC, 7); }
    u64 stat(u64 i) { return stack::net_stat(st, i); }
    // Drains at most one frame into a cap-sized buffer and trims the buffer to the returned
    // length. An empty result means either nothing was due or the head frame was dropped for not
    // fitting.
    Bytes out(u64 now, u64 cap = 1600) {
        Bytes b(cap);
        u64 n = stack::net_output(st, b.data(), cap, now);
        b.resize(n);
        return b;
    }
};

// Builds a 14-byte Ethernet header, then the payload.
Bytes eth(const u8* dst, const u8* src, u64 type, const Bytes& payload) {
    Bytes f(14 + payload.size());
    wire::eth_build(f.data(), dst, src, type);
    for (u64 i = 0; i < payload.size(); ++i) f[14 + i] = payload[i];
    return f;
}

// A 28-byte ARP body whose target hardware address is all zero, as in a request.
Bytes arp(u64 op, const u8* sha, u32 spa, u32 tpa) {
    Bytes a(28);
    u8 zero[6] = {};
    wire::arp_build(a.data(), op, sha, spa, zero, tpa);
    return a;
}

// IPv4 packet of protocol proto around the given payload.
Bytes ip(u32 src, u32 dst, u64 proto, const Bytes& payload) {
    // The header is built with the payload size, so the total length is 20 + payload.
    Bytes p(20 + payload.size());
    wire::ip_build(p.data(), 1, proto, src, dst, payload.size());
    for (u64 i = 0; i < payload.size(); ++i) p[20 + i] = payload[i];
    return p;
}

Bytes udp(u32 src, u32 dst, u16 sport, u16 dport, const Bytes& data) {
    // The data is copied in before udp_build, so the checksum it computes over the addresses and
    // data covers the real payload. UdpRingAndChecksums shows that flipping a data byte then fails
    // the check.
    Bytes u(8 + data.size());
    for (u64 i = 0; i < data.size(); ++i) u[8 + i] = data[i];
    wire::udp_build(u.data(), sport, dport, data.size(), src, dst);
    return ip(src, dst, 17, u);
}

Bytes echo_request(u64 len) {
    // The 0xA5 filler gives the echo data a known pattern. The checksum field at bytes 2–3 is
    // zeroed before summing all len bytes, which makes the finished message sum to zero.
    Bytes m(len, 0xA5);
    m[0] = 8;
    m[1] = 0;
    m[2] = m[3] = 0;
    wire::put16(m.data(), 2, wire::checksum(m.data(), len));
    return m;
}

void in(net_stack_state* st, const Bytes& f, u64 now) { stack::net_input(st, f.data(), f.size(), now); }

TEST_F(Net, ShortAndForeignFrames) {
    // 13 bytes is one short of an Ethernet header, so the frame is rejected before it is even
    // counted as received.
    Bytes f13(13, 0xFF);
    in(st, f13, 0);
    EXPECT_EQ(stat(stack::FRAMES_IN), 0u);
    u8 bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    in(st, eth(bcast, PEER_MAC, 0x86DD, {}), 0);
    EXPECT_EQ(stat(stack::FRAMES_IN), 1u);
    EXPECT_EQ(stat(stack::OTHER_TYPE), 1u);
    // A unicast frame addressed to another MAC is counted as received but goes no further than
    // NOT_FOR_US.
    in(st, eth(PEER_MAC, PEER_MAC, 0x0800, {}), 0);
    EXPECT_EQ(stat(stack::NOT_FOR_US), 1u);
}

TEST_F(Net, ArpRequestIsAnsweredAndTeaches) {
    u8 bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // For another host: learned, not answered.
    in(st, eth(bcast, PEER_MAC, 0x0806, arp(1, PEER_MAC, PEER, wire::ip4(10, 0, 2, 99))), 5);
    EXPECT_EQ(stack::net_arp_find(st, PEER, 5), 0);
    EXPECT_EQ(stack::net_pending(st), 0u);
    // For us: a 42-byte reply with next hop 0.
    in(st, eth(bcast, PEER_MAC, 0x0806, arp(1, PEER_MAC, PEER, OWN)), 6);
    ASSERT_EQ(stack::net_pending(st), 1u);
    // The queued reply carries next hop 0; it still goes to PEER_MAC, taken from the request.
    EXPECT_EQ(st->out_hop[st->head], 0u);
    Bytes r = out(6);
    // 42 = 14-byte Ethernet header + 28-byte ARP body.
    ASSERT_EQ(r.size(), 42u);
    EXPECT_TRUE(wire::eth_dst_is(r.data(), PEER_MAC));
    EXPECT_EQ(wire::arp_op(r.data() + 14), 2);
    EXPECT_EQ(wire::arp_spa(r.data() + 14), OWN);
    EXPECT_EQ(wire::arp_tpa(r.data() + 14), PEER);
    EXPECT_EQ(stat(stack::ARP_SEEN), 2u);
    EXPECT_EQ(stat(stack::ARP_REPLIES), 1u);
    // A malformed ARP packet is ignored without a count.
    Bytes bad = arp(1, PEER_MAC, PEER, OWN);
    // Byte 4 of an ARP body is the hardware address length; 8 instead of 6 makes it malformed, and
    // the unchanged ARP_SEEN shows it is dropped before counting.
    bad[4] = 8;
    in(st, eth(bcast, PEER_MAC, 0x0806, bad), 7);
    EXPECT_EQ(stat(stack::ARP_SEEN), 2u);
}

TEST_F(Net, ArpTableAgeingAndReplacement) {
    u8 mac[6] = {2, 0, 0, 0, 0, 0};
    stack::net_arp_learn(st, 0, mac, 0);
    // Learning address 0 leaves nothing findable.
    EXPECT_EQ(stack::net_arp_find(st, 0, 0), -1);
    for (u64 i = 0; i < 16; ++i)
        stack::net_arp_learn(st, wire::ip4(10, 0, 2, 100 + i), mac, 100 + (i == 5 ? 0 : i + 1));
    // Entry 5 was learned longest ago (at 100): the 17th address takes it.
    stack::net_arp_learn(st, wire::ip4(10, 0, 2, 200), mac, 500);
    EXPECT_EQ(stack::net_arp_find(st, wire::ip4(10, 0, 2, 200), 500), 5);
    EXPECT_EQ(stack::net_arp_find(st, wire::ip4(10, 0, 2, 105), 500), -1);

    // Found up to t + 60 s inclusive, invalidated by the first lookup after.
    stack::net_arp_learn(st, PEER, PEER_MAC, 1000);
    // Learned at 1000, the entry is still found at exactly 1000 + 60 S.
    i32 e = stack::net_arp_find(st, PEER, 1000 + 60 * S);
    EXPECT_GE(e, 0);
    EXPECT_EQ(stack::net_arp_find(st, PEER, 1001 + 60 * S), -1);
    // The expired lookup clears the slot's valid flag, so even a lookup back at time 1000 now
    // misses.
    EXPECT_EQ(st->arp[static_cast<u64>(e)].valid, 0u);
    EXPECT_EQ(stack::net_arp_find(st, PEER, 1000), -1);
    // An entry learned "in the future" stays valid.
    stack::net_arp_learn(st, PEER, PEER_MAC, 5000);
    // Lookup time 10 is before the learn time 5000, and the entry is still returned.
    EXPECT_GE(stack::net_arp_find(st, PEER, 10), 0);
}

TEST_F(Net, DestinationAcceptance) {
    struct Case {
        u32 dst;
        bool accepted;
    } cases[] = {
        {OWN, true},
        {0xFFFFFFFF, true},
        {wire::ip4(10, 0, 2, 255), true},
        {wire::ip4(10, 0, 3, 255), false},
        {wire::ip4(10, 0, 2, 16), false},
    };
    for (const auto& c : cases) {
        u64 before = stat(stack::NOT_FOR_US);
        in(st, eth(OWN_MAC, PEER_MAC, 0x0800, ip(PEER, c.dst, 99, {1, 2, 3, 4})), 0);
        // Own address, limited broadcast and this subnet's broadcast pass. Another subnet's
        // broadcast and another host's address are counted as NOT_FOR_US.
        EXPECT_EQ(stat(stack::NOT_FOR_US) - before, c.accepted ? 0u : 1u) << c.dst;
    }
    // All five packets count as accepted, including the two rejected destinations. IP_ACCEPTED is
    // therefore counted before the destination test; protocol 99 is otherwise unhandled.
    EXPECT_EQ(stat(stack::IP_ACCEPTED), 5u);
}

TEST_F(Net, BadIpAndFragmentsAreCounted) {
    Bytes p = ip(PEER, OWN, 17, Bytes(12, 0));
    Bytes bad = p;
    // Byte 12 is in the source address; changing it breaks the header checksum.
    bad[12] ^= 1;
    in(st, eth(OWN_MAC, PEER_MAC, 0x0800, bad), 0);
    EXPECT_EQ(stat(stack::IP_BAD), 1u);
    // A total length beyond the frame: dropped and counted.
    Bytes longer = p;
    // The total length is set to 200 while the packet is 32 bytes. The checksum field is zeroed
    // and recomputed so that only the length is wrong.
    wire::put16(longer.data(), 2, 200);
    wire::put16(longer.data(), 10, 0);
    wire::put16(longer.data(), 10, wire::checksum(longer.data(), 20));
    in(st, eth(OWN_MAC, PEER_MAC, 0x0800, longer), 0);
    EXPECT_EQ(stat(stack::IP_BAD), 2u);
    Bytes frag = p;
    // 0x2000 in the flags/offset word is the more-fragments bit; the header checksum is again made
    // valid.
    wire::put16(frag.data(), 6, 0x2000);
    wire::put16(frag.data(), 10, 0);
    wire::put16(frag.data(), 10, wire::checksum(frag.data(), 20));
    in(st, eth(OWN_MAC, PEER_MAC, 0x0800, frag), 0);
    EXPECT_EQ(stat(stack::IP_FRAGMENTS), 1u);
}

TEST_F(Net, QueueHoldsThirtyOne) {
    stack::net_arp_learn(st, PEER, PEER_MAC, 0);
    // A 0-byte datagram to a resolved neighbour queues immediately; 31 fit.
    for (u64 i = 0; i < 31; ++i) EXPECT_EQ(stack::udp_send(st, 1, PEER, 2, nullptr, 0, 0), 1u) << i;
    // The 32nd send is refused with 0 and counted as OUT_FULL rather than overwriting the queue.
    EXPECT_EQ(stack::udp_send(st, 1, PEER, 2, nullptr, 0, 0), 0u);
    EXPECT_EQ(stat(stack::OUT_FULL), 1u);
    EXPECT_EQ(stack::net_pending(st), 31u);
    // Each frame is 14 + 20 + 8 = 42 bytes; after 31 frames the queue is empty.
    for (u64 i = 0; i < 31; ++i) EXPECT_EQ(out(0).size(), 42u);
    EXPECT_EQ(out(0).size(), 0u);
    EXPECT_EQ(stat(stack::FRAMES_OUT), 31u);
}

TEST_F(Net, UnresolvedNextHop) {
    u32 far = wire::ip4(10, 0, 2, 77);
    // Sending to an unresolved neighbour still queues the datagram.
    ASSERT_EQ(stack::udp_send(st, 5, far, 6, reinterpret_cast<const u8*>("hi"), 2, 0), 1u);
    // A buffer under 42 bytes while a request is due: nothing is built.
    u8 small[41];
    // 41 bytes cannot hold the 42-byte request, so nothing is built or counted.
    EXPECT_EQ(stack::arp_request(st, small, sizeof small, far, 0), 0u);
    EXPECT_EQ(stat(stack::ARP_REQUESTS), 0u);
    // The head frame is held back and a broadcast ARP request for its next hop is sent instead.
    Bytes r = out(0);
    ASSERT_EQ(r.size(), 42u);
    EXPECT_TRUE(wire::eth_is_broadcast(r.data()));
    EXPECT_EQ(wire::arp_tpa(r.data() + 14), far);
    EXPECT_EQ(out(S - 1).size(), 0u);  // at most one request per second
    // Requests go out at 0, S and 2 S; at S − 1 the one-per-second spacing suppresses one.
    EXPECT_EQ(out(S).size(), 42u);
    EXPECT_EQ(out(2 * S).size(), 42u);
    EXPECT_EQ(stat(stack::ARP_REQUESTS), 3u);
    // Still queued at 3 s, dropped after; the frame behind it goes in the same call.
    EXPECT_EQ(out(3 * S).size(), 42u);
    stack::net_arp_learn(st, PEER, PEER_MAC, 3 * S);
    ASSERT_EQ(stack::udp_send(st, 5, PEER, 6, nullptr, 0, 3 * S), 1u);
    // At 3 S + 1 the unresolved frame is dropped (OUT_DROPPED 1). The same call then sends the
    // resolved frame queued behind it to PEER_MAC.
    Bytes sent = out(3 * S + 1);
    EXPECT_EQ(sent.size(), 42u);
    EXPECT_TRUE(wire::eth_dst_is(sent.data(), PEER_MAC));
    EXPECT_EQ(stat(stack::OUT_DROPPED), 1u);
}

TEST_F(Net, NextHopAndDirectedBroadcast) {
    u32 off = wire::ip4(192, 168, 1, 1);
    EXPECT_EQ(stack::next_hop(st, off), off);  // no gateway: ARP for the host itself
    // Re-initialising with PEER as gateway sends off-subnet traffic via PEER, while on-subnet
    // hosts stay direct. It also clears the ARP table learned earlier.
    stack::net_init(st, OWN, MASK, PEER, OWN_MAC, 7);
    EXPECT_EQ(stack::next_hop(st, off), PEER);
    EXPECT_EQ(stack::next_hop(st, wire::ip4(10, 0, 2, 9)), wire::ip4(10, 0, 2, 9));
    // Only 255.255.255.255 goes to the Ethernet broadcast; the subnet's
    // broadcast address is resolved like a host.
    ASSERT_EQ(stack::udp_send(st, 1, 0xFFFFFFFF, 2, nullptr, 0, 0), 1u);
    Bytes b = out(0);
    ASSERT_EQ(b.size(), 42u);
    // The limited broadcast goes straight to the Ethernet broadcast with IPv4 type and needs no
    // ARP entry.
    EXPECT_TRUE(wire::eth_is_broadcast(b.data()));
    EXPECT_EQ(wire::eth_type(b.data()), 0x0800);
    ASSERT_EQ(stack::udp_send(st, 1, wire::ip4(10, 0, 2, 255), 2, nullptr, 0, 0), 1u);
    Bytes a = out(0);
    EXPECT_EQ(wire::eth_type(a.data()), 0x0806);
}

// The view hands out the very frame net_output copies: two stacks fed the
// same, one read by copy and one in place, give the same frames in the same
// order with the same drops. Frames from the queue lie in the stack's own
// memory; an address request is built in the caller's buffer.
TEST(NetView, GivesWhatOutputCopies) {
    // Both stacks get identical setup: an ARP reply, five datagrams up to the 1472-byte maximum,
    // one broadcast and one frame needing resolution, eight queued items in all.
    std::unique_ptr<net_stack_state> a{new net_stack_state{}}, b{new net_stack_state{}};
    u32 far = wire::ip4(10, 0, 2, 77);
    for (net_stack_state* s : {a.get(), b.get()}) {
        stack::net_init(s, OWN, MASK, 0, OWN_MAC, 7);
        stack::net_arp_learn(s, PEER, PEER_MAC, 0);
        in(s, eth(OWN_MAC, PEER_MAC, 0x0806, arp(1, PEER_MAC, PEER, OWN)), 0);  // answered from the queue
        for (u64 n : {0u, 1u, 33u, 1000u, 1472u}) {
            Bytes d(n);
            for (u64 i = 0; i < n; ++i) d[i] = static_cast<u8>(i * 13 + n);
            ASSERT_EQ(stack::udp_send(s, 9, PEER, 10, d.data(), n, 0), 1u);
        }
        ASSERT_EQ(stack::udp_send(s, 9, 0xFFFFFFFF, 10, nullptr, 0, 0), 1u);  // broadcast
        ASSERT_EQ(stack::udp_send(s, 9, far, 10, nullptr, 0, 0), 1u);         // needs an address request
    }
    // Bounds of stack b's own memory, used to show in-place frames are not copies.
    const u8* lo = reinterpret_cast<const u8*>(b.get());
    const u8* hi = lo + sizeof(net_stack_state);
    u64 frames = 0, in_place = 0;
    // The fifth call offers only 200 bytes. In that one call, the 1000- and 1472-byte frames are
    // dropped and the broadcast behind them is returned.
    for (u64 cap : {1600u, 1600u, 1600u, 1600u, 200u, 1600u, 1600u, 1600u, 1600u}) {
        // The 0xEE fill lets the test see that an in-place frame left the caller's buffer
        // untouched.
        Bytes copied(cap, 0xEE), scratch(cap, 0xEE);
        u64 n = stack::net_output(a.get(), copied.data(), cap, 0);
        const u8* frame = nullptr;
        u64 m = stack::net_output_view(b.get(), scratch.data(), cap, &frame, 0);
        // Both paths must agree on length, including the final 0 that ends the loop.
        ASSERT_EQ(m, n) << frames;
        if (n == 0) break;
        ++frames;
        ASSERT_NE(frame, nullptr);
        EXPECT_TRUE(std::equal(copied.begin(), copied.begin() + static_cast<i64>(n), frame));
        // A frame in the caller's buffer can only be the ARP request built on demand.
        if (frame == scratch.data()) {
            EXPECT_EQ(wire::eth_type(frame), 0x0806);  // the request for the far host
            EXPECT_EQ(wire::arp_tpa(frame + 14), far);
        } else {
            ++in_place;
            EXPECT_TRUE(frame >= lo && frame + n <= hi);
            EXPECT_EQ(scratch[0], 0xEE);  // nothing was copied
        }
    }
    // ARP reply, datagrams of 0, 1 and 33 bytes, then with room for 200
    // bytes the 1000- and 1472-byte ones are dropped and the broadcast goes,
    // then the address request.
    EXPECT_EQ(frames, 6u);
    EXPECT_EQ(in_place, 5u);
    // Both stacks drop the same two oversized datagrams.
    EXPECT_EQ(stack::net_stat(a.get(), stack::OUT_DROPPED), 2u);
    EXPECT_EQ(stack::net_stat(b.get(), stack::OUT_DROPPED), 2u);
    EXPECT_EQ(stack::net_stat(a.get(), stack::FRAMES_OUT), stack::net_stat(b.get(), stack::FRAMES_OUT));
}

TEST_F(Net, OversizedFrameIsDroppedAtOutput) {
    stack::net_arp_learn(st, PEER, PEER_MAC, 0);
    Bytes data(100, 1);
    ASSERT_EQ(stack::udp_send(st, 1, PEER, 2, data.data(), data.size(), 0), 1u);
    // 100 data bytes make a 142-byte frame. A 100-byte buffer cannot hold it, so nothing is
    // returned and the frame is counted as dropped rather than left queued.
    EXPECT_EQ(out(0, 100).size(), 0u);
    EXPECT_EQ(stat(stack::OUT_DROPPED), 1u);
}

TEST_F(Net, UdpBindings) {
    // Binding returns a slot index; a second bind of port 7 fails.
    EXPECT_EQ(stack::udp_bind(st, 7), 0);
    EXPECT_EQ(stack::udp_bind(st, 7), -1);
    // Port 0 is accepted as an ordinary binding in slot 1.
    EXPECT_EQ(stack::udp_bind(st, 0), 1);
    EXPECT_EQ(stack::udp_bind(st, 8), 2);
    EXPECT_EQ(stack::udp_bind(st, 9), 3);
    // Four slots are taken, so a fifth port is refused.
    EXPECT_EQ(stack::udp_bind(st, 10), -1);
    stack::udp_close(st, 1);
    // Closing index −1 must leave the table unharmed.
    stack::udp_close(st, -1);
    EXPECT_EQ(stack::udp_find(st, 0), -1);
    // Port 10 gets the slot freed by closing 1.
    EXPECT_EQ(stack::udp_bind(st, 10), 1);
    for (u64 i = 0; i < 100; ++i) {
        u16 p = stack::eph_port(st);
        // Ephemeral ports stay in 49152 and above across many calls.
        EXPECT_GE(p, 49152);
    }
}

TEST_F(Net, UdpRingAndChecksums) {
    i32 b = stack::udp_bind(st, 7);
    for (u8 i = 1; i <= 4; ++i)
        in(st, eth(OWN_MAC, PEER_MAC, 0x0800, udp(PEER, OWN, 1000, 7, Bytes(100, i))), 0);
    // Four datagrams arrive but only three are queued, so the binding holds three.
    EXPECT_EQ(stat(stack::UDP_QUEUED), 3u);
    u8 buf[10];
    u32 src = 0;
    u16 sport = 0;
    // The 100-byte datagram is cut to the 10-byte buffer and 10 is returned. The sender address
    // and port are filled in.
    EXPECT_EQ(stack::udp_recv(st, b, buf, 10, &src, &sport), 10u);
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(src, PEER);
    EXPECT_EQ(sport, 1000);
    EXPECT_EQ(stack::udp_recv(st, b, buf, 10, &src, &sport), 10u);
    EXPECT_EQ(buf[0], 2);
    EXPECT_EQ(stack::udp_recv(st, b, buf, 10, &src, &sport), 10u);
    EXPECT_EQ(buf[0], 3);
    // After three reads the queue is empty and recv returns 0.
    EXPECT_EQ(stack::udp_recv(st, b, buf, 10, &src, &sport), 0u);

    // Checksum 0 is accepted; a wrong non-zero one counts udp_bad.
    Bytes none = udp(PEER, OWN, 1, 7, {9, 9});
    // Offset 26 is the UDP checksum field (20 + 6); zero means "no checksum" and is stored.
    wire::put16(none.data(), 26, 0);
    in(st, eth(OWN_MAC, PEER_MAC, 0x0800, none), 0);
    EXPECT_EQ(stat(stack::UDP_QUEUED), 4u);
    Bytes wrong = udp(PEER, OWN, 1, 7, {9, 9});
    // Byte 28 is the first data byte, so the non-zero checksum no longer matches.
    wrong[28] ^= 1;
    in(st, eth(OWN_MAC, PEER_MAC, 0x0800, wrong), 0);
    EXPECT_EQ(stat(stack::UDP_BAD), 1u);
    // A UDP length beyond the IPv4 total length, and one below 8.
    for (u16 ulen : {11, 7}) {
        Bytes p = udp(PEER, OWN, 1, 7, {9, 9});
        // Offset 24 is the UDP length field. 11 exceeds the 10 bytes present, and 7 is under the
        // 8-byte header; both count as bad.
        wire::put16(p.data(), 24, ulen);
        in(st, eth(OWN_MAC, PEER_MAC, 0x0800, p), 0);
    }
    EXPECT_EQ(stat(stack::UDP_BAD), 3u);
    // An IPv4 packet too short for a UDP header.
    in(st, eth(OWN_MAC, PEER_MAC, 0x0800, ip(PEER, OWN, 17, {1, 2, 3})), 0);
    EXPECT_EQ(stat(stack::UDP_BAD), 4u);
}

TEST_F(Net, UdpSizeLimits) {
    i32 b = stack::udp_bind(st, 7);
    stack::net_arp_learn(st, PEER, PEER_MAC, 0);
    Bytes big(1473, 3), max(1472, 4);
    // 1473 data bytes are refused at send time and 1472 are accepted.
    EXPECT_EQ(stack::udp_send(st, 7, PEER, 9, big.data(), big.size(), 0), 0u);
    EXPECT_EQ(stack::udp_send(st, 7, PEER, 9, max.data(), max.size(), 0), 1u);
    Bytes f = out(0);
    // 1472 + 8 + 20 + 14 = 1514 bytes.
    ASSERT_EQ(f.size(), 1472u + 42);
    EXPECT_EQ(wire::ip_header_ok(f.data() + 14, f.size() - 14), 1u);
    // Our own 1472-byte datagram, turned round, is stored; 1473 bytes are not.
    auto turn = [&](Bytes frame) {
        u8* p = frame.data() + 14;
        wire::ip_build(p, 1, 17, PEER, OWN, wire::ip_total(p) - 20u);
        wire::udp_build(p + 20, 9, 7, wire::udp_len(p + 20) - 8u, PEER, OWN);
        wire::eth_build(frame.data(), OWN_MAC, PEER_MAC, 0x0800);
        return frame;
    };
    in(st, turn(f), 0);
    EXPECT_EQ(stat(stack::UDP_QUEUED), 1u);
    in(st, eth(OWN_MAC, PEER_MAC, 0x0800, udp(PEER, OWN, 9, 7, big)), 0);
    // The 1473-byte datagram is not stored.
    EXPECT_EQ(stat(stack::UDP_QUEUED), 1u);
    Bytes got(1500);
    u32 src;
    u16 sport;
    EXPECT_EQ(stack::udp_recv(st, b, got.data(), got.size(), &src, &sport), 1472u);
}

TEST_F(Net, EchoRequests) {
    stack::net_arp_learn(st, PEER, PEER_MAC, 0);
    struct Case {
        u64 len;
        u32 dst;
        bool answered;
    } cases[] = {
        {64, OWN, true}, {1502, OWN, true}, {1503, OWN, false}, {64, wire::ip4(10, 0, 2, 255), true},
        {7, OWN, false},
    };
    for (const auto& c : cases) {
        Bytes m = echo_request(c.len < 8 ? 8 : c.len);
        // For the 7-byte case an 8-byte request is built and then cut, so the message is also
        // shorter than the header.
        m.resize(c.len);
        in(st, eth(OWN_MAC, PEER_MAC, 0x0800, ip(PEER, c.dst, 1, m)), 0);
        Bytes r = out(0, 1600);
        // A reply is the echoed message plus 14 + 20 header bytes.
        ASSERT_EQ(r.size(), c.answered ? c.len + 34 : 0u) << c.len;
        if (!c.answered) continue;
        const u8* p = r.data() + 14;
        EXPECT_EQ(wire::ip_src(p), OWN);
        EXPECT_EQ(wire::ip_dst(p), PEER);
        // Type 0 is echo reply, and the whole reply sums to zero.
        EXPECT_EQ(p[20], 0);
        EXPECT_EQ(wire::checksum(p + 20, c.len), 0);
        // Everything from byte 4 on (identifier, sequence, data) is echoed unchanged.
        EXPECT_EQ(wire::same(p + 24, m.data() + 4, c.len - 4), 1u);
    }
    EXPECT_EQ(stat(stack::ICMP), 3u);
    // A bad checksum is ignored.
    Bytes m = echo_request(64);
    // Byte 10 is in the echo data, so the checksum no longer matches and nothing is queued.
    m[10] ^= 1;
    in(st, eth(OWN_MAC, PEER_MAC, 0x0800, ip(PEER, OWN, 1, m)), 0);
    EXPECT_EQ(stack::net_pending(st), 0u);
}

TEST_F(Net, FragNeededQuotingUdpChangesNothing) {
    Bytes m(36, 0);
    // Type 3 code 4, with the next-hop MTU 1400 at bytes 6–7. It quotes a 28-byte IPv4+UDP header
    // that we sent to PEER.
    m[0] = 3;
    m[1] = 4;
    wire::put16(m.data(), 6, 1400);
    Bytes quoted = ip(OWN, PEER, 17, Bytes(8, 0));
    for (u64 i = 0; i < 28; ++i) m[8 + i] = quoted[i];
    wire::put16(m.data(), 2, wire::checksum(m.data(), m.size()));
    in(st, eth(OWN_MAC, PEER_MAC, 0x0800, ip(PEER, OWN, 1, m)), 0);
    // The message is neither counted nor answered.
    EXPECT_EQ(stat(stack::ICMP), 0u);
    EXPECT_EQ(stack::net_pending(st), 0u);
}

TEST_F(Net, InitResetsTables) {
    stack::udp_bind(st, 7);
    stack::net_arp_learn(st, PEER, PEER_MAC, 0);
    stack::udp_send(st, 7, PEER, 7, nullptr, 0, 0);
    // A new address and seed drop the queued frame, the binding and the ARP entry.
    stack::net_init(st, PEER, MASK, 0, OWN_MAC, 9);
    EXPECT_EQ(stack::net_pending(st), 0u);
    EXPECT_EQ(stack::udp_find(st, 7), -1);
    EXPECT_EQ(stack::net_arp_find(st, PEER, 0), -1);
    EXPECT_EQ(stack::net_ip(st), PEER);
}

}  // namespace
