// The tunnel glue: address rewriting with its checksums, the transmit
// hook's table with and without the kill switch, the receive hook against a
// second protocol device, and the configuration words with the secrets
// taken off the command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kernel/bus/pci.hpp"
#include "kernel/cmdline.hpp"
#include "kernel/drv/blk/virtio.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/net/inet.hpp"
#include "kernel/net/wg.hpp"
#include "lib/crypto/x25519.hpp"
#include "lib/wg/proto.hpp"
#include "lib/net/stack.hpp"
#include "lib/net/wire.hpp"
#include "tests/host/fake/booted.hpp"
#include "tests/host/fake/kdata.hpp"
#include "tests/host/fake/pci_fake.hpp"

namespace {

using Bytes = std::vector<u8>;
// Tests the kernel's tunnel glue (wg::), using a second protocol device (proto::Dev) as the peer,
// and checks rewrite_addr on hand-built IPv4 packets. The Tunnel fixture boots a fake machine,
// fakes a ready virtio unit and brings up the IPv4 stack. It then pairs the kernel device with the
// peer by exchanging public keys and allowed ranges. Peer traffic enters through datagram() and
// wg::rx_hook, and the kernel's answers are read back from the stack with queued(). Configuration
// tests pass command lines through take_keys, mask_secrets and configure in that order, then
// inspect the resulting state and the Glue bytes for leftover key material.
const u8 OWN_MAC[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const u8 PEER_MAC[6] = {2, 0, 0, 0, 0, 2};
const u32 OWN = wire::ip4(10, 0, 3, 2), HOST = wire::ip4(10, 0, 3, 1);
const u32 TUN_OWN = wire::ip4(10, 9, 0, 2), TUN_PEER = wire::ip4(10, 9, 0, 1);

// Deterministic 32-byte key: byte i is seed + 3i, wrapping at 256, so key(1) starts 1, 4, 7.
Bytes key(u8 seed) {
    Bytes k(32);
    for (u64 i = 0; i < 32; ++i) k[i] = static_cast<u8>(seed + i * 3);
    return k;
}

// Lower-case hex, two digits per byte, high nibble first, the form the command-line tests use for
// keys.
std::string hexs(const Bytes& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (u8 c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// An IPv4 packet (no Ethernet header) with a correct header checksum and,
// for TCP and UDP, a correct transport checksum.
Bytes packet(u64 proto_no, u32 src, u32 dst, u64 payload, u64 seed = 1) {
    // Transport header length: 20 for TCP, and 8 for UDP or any other protocol such as ICMP (1),
    // which gets no checksum here.
    u64 tl = proto_no == 6 ? 20 : proto_no == 17 ? 8 : 8;
    Bytes p(20 + tl + payload, 0);
    wire::ip_build(p.data(), 7, proto_no, src, dst, tl + payload);
    // Payload bytes follow a pattern set by each byte's offset and the seed.
    for (u64 i = 20 + tl; i < p.size(); ++i) p[i] = static_cast<u8>(i * seed + 3);
    u8* t = p.data() + 20;
    if (proto_no == 6) {
        wire::put16(t, 0, 1234);
        wire::put16(t, 2, 80);
        // A data offset of 5 words means a 20-byte TCP header with no options.
        t[12] = 5 << 4;
        // The checksum field is still zero here, so summing the pseudo header and the whole
        // segment, then folding, gives the value to store.
        u64 s = wire::sum_add(wire::pseudo_sum(src, dst, 6, tl + payload), wire::sum16(t, tl + payload));
        wire::put16(t, 16, wire::fold(s));
    } else if (proto_no == 17) {
        wire::udp_build(t, 1234, 7, payload, src, dst);
    }
    return p;
}

// 1 when the header and transport checksums of p verify.
bool sums_ok(const Bytes& p) {
    // Summed over all 20 bytes including the stored checksum, a valid IPv4 header gives 0.
    if (wire::checksum(p.data(), 20) != 0) return false;
    u64 proto_no = p[9];
    if (proto_no != 6 && proto_no != 17) return true;
    // Offset of the checksum field within the transport header: 16 for TCP, 6 for UDP.
    u64 at = proto_no == 6 ? 16 : 6;
    // A UDP checksum of 0 means none was sent, so it passes unchecked.
    if (proto_no == 17 && wire::be16(p.data(), 20 + at) == 0) return true;
    // The pseudo header plus the transport bytes, stored checksum included, must fold to 0.
    u64 s = wire::sum_add(wire::pseudo_sum(wire::be32(p.data(), 12), wire::be32(p.data(), 16), proto_no, p.size() - 20),
                          wire::sum16(p.data() + 20, p.size() - 20));
    return wire::fold(s) == 0;
}

TEST(WgRewrite, ChecksumsStayValid) {
    // TCP, UDP and ICMP, at payload lengths including 0 and the odd 1 and 37, each have the source
    // and then the destination rewritten, keeping both sums valid each time.
    for (u64 proto_no : {6u, 17u, 1u}) {
        for (u64 len : {0u, 1u, 37u, 1000u}) {
            Bytes p = packet(proto_no, OWN, HOST, len);
            ASSERT_TRUE(sums_ok(p));
            wg::rewrite_addr(p.data(), p.size(), 12, TUN_OWN);
            EXPECT_EQ(wire::be32(p.data(), 12), TUN_OWN);
            EXPECT_TRUE(sums_ok(p)) << proto_no << " " << len;
            wg::rewrite_addr(p.data(), p.size(), 16, 0xC0A80101);
            EXPECT_TRUE(sums_ok(p)) << proto_no << " " << len;
        }
    }
}

TEST(WgRewrite, UdpZeroStaysAndZeroBecomesAllOnes) {
    Bytes p = packet(17, OWN, HOST, 20);
    // Offset 26 is the UDP checksum (20 IP + 6); a zero there must survive the source rewrite
    // unchanged.
    wire::put16(p.data(), 26, 0);
    wg::rewrite_addr(p.data(), p.size(), 12, TUN_OWN);
    EXPECT_EQ(wire::be16(p.data(), 26), 0u);
    // Find the payload word whose checksum after the rewrite sums to zero.
    bool found = false;
    // Searches for a payload word whose checksum would compute to 0 after the rewrite, that is,
    // the new source with a zeroed field and 10 UDP bytes folding to 0. UDP must then carry
    // 0xFFFF, since 0 would mean no checksum.
    for (u64 w = 0; w < 65536 && !found; ++w) {
        Bytes q = packet(17, OWN, HOST, 2);
        wire::put16(q.data(), 28, static_cast<u16>(w));
        wire::udp_build(q.data() + 20, 1234, 7, 2, OWN, HOST);
        q[28] = static_cast<u8>(w >> 8);
        q[29] = static_cast<u8>(w);
        wire::udp_build(q.data() + 20, 1234, 7, 2, OWN, HOST);
        Bytes r = q;
        wire::put16(r.data(), 12, TUN_OWN >> 16);
        wire::put16(r.data(), 14, TUN_OWN & 0xFFFF);
        wire::put16(r.data(), 26, 0);
        u64 s = wire::sum_add(wire::pseudo_sum(TUN_OWN, HOST, 17, 10), wire::sum16(r.data() + 20, 10));
        // Skips words whose sum is nonzero, and words whose original checksum is itself 0, which
        // would take the keep-zero path.
        if (wire::fold(s) != 0 || wire::be16(q.data(), 26) == 0) continue;
        found = true;
        wg::rewrite_addr(q.data(), q.size(), 12, TUN_OWN);
        EXPECT_EQ(wire::be16(q.data(), 26), 0xFFFFu);
        EXPECT_TRUE(sums_ok(q));
    }
    EXPECT_TRUE(found);
}

TEST(WgRewrite, FragmentsBadHeadersAndShortPackets) {
    // A later fragment has no transport header: only the IPv4 sum changes.
    Bytes p = packet(17, OWN, HOST, 40);
    // A fragment offset of 5 (40 bytes) marks a later fragment; the header checksum is then
    // recomputed over a zeroed field.
    wire::put16(p.data(), 6, 0x0005);
    p[10] = p[11] = 0;
    wire::put16(p.data(), 10, wire::checksum(p.data(), 20));
    u64 before = wire::be16(p.data(), 26);
    wg::rewrite_addr(p.data(), p.size(), 12, TUN_OWN);
    EXPECT_EQ(wire::be16(p.data(), 26), before);
    EXPECT_EQ(wire::checksum(p.data(), 20), 0u);
    // IHL below 5 or beyond the packet: nothing changes.
    for (u8 ihl : {0x44, 0x4F}) {
        Bytes q = packet(6, OWN, HOST, 10);
        q[0] = ihl;
        Bytes keep = q;
        wg::rewrite_addr(q.data(), q.size(), 12, TUN_OWN);
        EXPECT_EQ(q, keep) << int(ihl);
    }
    // The TCP checksum field beyond the total length is left alone.
    Bytes t = packet(6, OWN, HOST, 0);
    // A total length of 30 while the buffer holds 40: the TCP checksum at offset 36 lies past that
    // length and must stay untouched.
    wire::put16(t.data(), 2, 30);
    t[10] = t[11] = 0;
    wire::put16(t.data(), 10, wire::checksum(t.data(), 20));
    u64 tcp_before = wire::be16(t.data(), 36);
    wg::rewrite_addr(t.data(), t.size(), 12, TUN_OWN);
    EXPECT_EQ(wire::be16(t.data(), 36), tcp_before);
}

// wg::add_peer and proto::peer_add both return slot 0, which every later call in these tests uses.
struct Tunnel : ::testing::Test {
    fake::Kdata k;
    Kd kd = k.kd();
    fake::Arena arena{32 * 1024 * 1024};
    std::unique_ptr<proto::Dev> peer = std::make_unique<proto::Dev>();
    void SetUp() override {
        ASSERT_NE(arena.base(), 0u);
        fake::boot_machine(arena, kd);
        fake::pci_add(fake::pci_bdf(0, 3, 0), 0x1AF4, 0x1000, 2, 0, 0);
        pci::scan(kd);
        u64 run = mem::frame_run(kd, virtio::RUN_FRAMES);
        ASSERT_NE(run, 0u);
        std::memset(reinterpret_cast<void*>(run), 0, virtio::RUN_FRAMES * 4096);
        virtio::Unit& u = virtio::unit(kd, 0);
        // Fakes an already initialised virtio unit over zeroed frames; mac 0x563412005452, read as
        // little-endian bytes, is OWN_MAC.
        u.common = 1;
        u.ring = run;
        u.ready = 1;
        u.rx_avail = 64;
        u.mac = 0x563412005452ull;
        ASSERT_TRUE(inet::init(kd, 10, 0, 3, 2, 24, HOST));
        // With the host's MAC learned in advance, frames to HOST can be built without an ARP
        // exchange.
        stack::net_arp_learn(inet::st(kd), HOST, PEER_MAC, 0);
        ASSERT_EQ(wg::init(kd), 1u);
        Bytes priv = key(1);
        ASSERT_EQ(wg::set_private(kd, priv.data()), 1u);
        proto::dev_init(peer.get());
        Bytes pp = key(2);
        ASSERT_EQ(proto::dev_set_private(peer.get(), pp.data()), 1u);
        ASSERT_EQ(wg::add_peer(kd, proto::dev_public(peer.get())), 0);
        ASSERT_EQ(proto::peer_add(peer.get(), proto::dev_public(wg::device(kd))), 0);
        // The kernel accepts inner sources in TUN_PEER/24 from peer 0, while the peer accepts only
        // TUN_OWN; the kernel sends to HOST:51821.
        wg::allow(kd, 0, TUN_PEER, 24);
        proto::peer_allow(peer.get(), 0, TUN_OWN, 32);
        wg::endpoint(kd, 0, HOST, 51821);
        wg::set_addr(kd, TUN_OWN, 24, 0);
    }
    // The peer's UDP datagram, as an Ethernet frame to the kernel.
    Bytes datagram(const u8* payload, u64 n, u64 sport = 51821, u64 dport = 51820) {
        // 42 is 14 Ethernet + 20 IP + 8 UDP; the payload is copied before udp_build so the UDP
        // checksum can cover it.
        Bytes f(14 + 20 + 8 + n, 0);
        wire::eth_build(f.data(), OWN_MAC, PEER_MAC, 0x0800);
        wire::ip_build(f.data() + 14, 1, 17, HOST, OWN, 8 + n);
        std::memcpy(f.data() + 42, payload, n);
        wire::udp_build(f.data() + 34, static_cast<u16>(sport), static_cast<u16>(dport), n, HOST, OWN);
        return f;
    }
    // The next datagram the stack queued, UDP payload only.
    Bytes queued() {
        Bytes f(2048);
        u64 n = 0;
        // Polls the stack up to four times for a frame, skips non-IPv4 frames such as ARP by
        // recursing, strips the 42 header bytes, and returns empty when nothing comes.
        for (int i = 0; i < 4 && n == 0; ++i) n = stack::net_output(inet::st(kd), f.data(), 2048, wg::now_us(kd));
        if (n == 0) return {};
        f.resize(n);
        if (wire::be16(f.data(), 12) != 0x0800) return queued();
        return Bytes(f.begin() + 42, f.end());
    }
    // The peer initiates through the receive hook; true once both ends hold keys.
    bool handshake() {
        Bytes r(64, 9), m(2048);
        // The peer's initiation goes through rx_hook; the kernel's 92-byte response is read back
        // from the stack and consumed by the peer.
        u64 n = proto::make_initiation(peer.get(), 0, m.data(), r.data(), 1000, 0, 5);
        if (wg::rx_hook(kd, datagram(m.data(), n).data(), 42 + n) != 1) return false;
        Bytes resp = queued();
        if (resp.size() != 92) return false;
        if (proto::consume_response(peer.get(), resp.data(), 92, 0, 6) != 0) return false;
        // The first transport message confirms the kernel's keypair.
        n = proto::encap(peer.get(), 0, nullptr, 0, m.data(), 2048, 7);
        return wg::rx_hook(kd, datagram(m.data(), n).data(), 42 + n) == 1 && wg::established(kd, 0) == 1;
    }
    // Wraps an IPv4 packet as an IPv4 Ethernet frame bound for the peer's MAC, the input tx_hook
    // expects.
    Bytes frame_of(const Bytes& ip) {
        Bytes f(14 + ip.size());
        wire::eth_build(f.data(), PEER_MAC, OWN_MAC, 0x0800);
        std::memcpy(f.data() + 14, ip.data(), ip.size());
        return f;
    }
};

TEST_F(Tunnel, TransmitTable) {
    Bytes arp(42, 0);
    wire::eth_build(arp.data(), PEER_MAC, OWN_MAC, 0x0806);
    Bytes v6(60, 0);
    wire::eth_build(v6.data(), PEER_MAC, OWN_MAC, 0x86DD);
    v6[14] = 0x60;
    Bytes own = frame_of(packet(17, OWN, HOST, 40));
    // Ports 51820 to 51821 make this the tunnel's own outer traffic to its endpoint, which every
    // row lets pass.
    wire::put16(own.data(), 34, 51820);
    wire::put16(own.data(), 36, 51821);
    // ICMP to TUN_PEER falls inside the allowed /24, so only this frame can be encrypted; other
    // goes to an address outside every range.
    Bytes tunnel = frame_of(packet(1, OWN, TUN_PEER, 56));
    Bytes other = frame_of(packet(6, OWN, wire::ip4(93, 184, 216, 34), 30));
    // Expected verdict for each frame under each setting of the kill switch, the up flag and
    // whether a handshake has happened.
    struct Row {
        const char* name;
        u64 kill, up;
        bool keys;
        u64 arp, v6, own, tunnel, other;  // 0 sent, 1 taken, 2 refused
    } rows[] = {
        {"off down", 0, 0, false, 0, 0, 0, 0, 0},
        {"off up no keys", 0, 1, false, 0, 0, 0, 1, 0},
        {"kill down", 1, 0, false, 0, 2, 0, 2, 2},
        {"kill up no keys", 1, 1, false, 0, 2, 0, 2, 2},
        {"off up keys", 0, 1, true, 0, 0, 0, 1, 0},
        {"kill up keys", 1, 1, true, 0, 2, 0, 1, 2},
    };
    bool shaken = false;
    for (const Row& r : rows) {
        wg::set_up(kd, 1);
        // The handshake needs the tunnel up and runs only once; its keys stay for every later row.
        if (r.keys && !shaken) {
            ASSERT_TRUE(handshake());
            shaken = true;
        }
        wg::set_up(kd, r.up);
        wg::arm_kill(kd, r.kill);
        struct {
            const Bytes* f;
            u64 want;
        } cases[] = {{&arp, r.arp}, {&v6, r.v6}, {&own, r.own}, {&tunnel, r.tunnel}, {&other, r.other}};
        for (auto c : cases) {
            u64 refused = wg::killed_octets(kd), sent = wg::stat(kd, wg::STAT_SENT);
            u64 got = wg::tx_hook(kd, c.f->data(), c.f->size());
            // tx_hook returns 0 for a frame it leaves to the normal path and 1 for one it takes; a
            // refusal adds the frame's full size to killed_octets.
            EXPECT_EQ(got, c.want == 0 ? 0u : 1u) << r.name;
            EXPECT_EQ(wg::killed_octets(kd) - refused, c.want == 2 ? c.f->size() : 0) << r.name;
            // Only the tunnel frame, with keys and the tunnel up, counts as sent; without keys it
            // is taken but not counted.
            bool encrypted = c.f == &tunnel && r.keys && r.up;
            EXPECT_EQ(wg::stat(kd, wg::STAT_SENT) - sent, encrypted ? 1u : 0u) << r.name;
        }
    }
    // Above 1424 octets the packet is refused, kill switch or not.
    wg::arm_kill(kd, 0);
    for (u64 n : {1424u, 1425u}) {
        // The inner IPv4 length is n (20 IP + 8 UDP + n-28 payload); both sizes are taken, and
        // 1425 is also refused with the kill switch off.
        Bytes big = frame_of(packet(17, OWN, TUN_PEER, n - 28));
        u64 refused = wg::killed_octets(kd);
        EXPECT_EQ(wg::tx_hook(kd, big.data(), big.size()), 1u);
        EXPECT_EQ(wg::killed_octets(kd) - refused, n == 1425 ? big.size() : 0) << n;
    }
}

TEST_F(Tunnel, ReceiveDeliversRewrittenAndDropsTheRest) {
    wg::set_up(kd, 1);
    ASSERT_TRUE(handshake());
    EXPECT_EQ(wg::handshakes(kd), 1u);
    // A UDP datagram to the kernel's echo port through the tunnel arrives
    // at the stack addressed to its own address.
    i32 b = stack::udp_bind(inet::st(kd), 7);
    ASSERT_GE(b, 0);
    Bytes out(2048);
    struct Row {
        const char* name;
        Bytes inner;
        bool delivered;
    } rows[] = {
        {"good", packet(17, TUN_PEER, TUN_OWN, 12), true},
        {"source outside", packet(17, wire::ip4(10, 7, 0, 1), TUN_OWN, 12), false},
        {"bad ihl", packet(17, TUN_PEER, TUN_OWN, 12), false},
        {"total beyond", packet(17, TUN_PEER, TUN_OWN, 12), false},
        {"ipv6", Bytes(48, 0x60), false},
    };
    // Row 2 gets IHL 4 and row 3 a total length of 200, beyond its 40 bytes; both packets were
    // built valid first.
    rows[2].inner[0] = 0x44;
    wire::put16(rows[3].inner.data(), 2, 200);
    for (Row& r : rows) {
        u64 received = wg::stat(kd, wg::STAT_RECEIVED);
        // The peer encrypts each inner packet; the hook consumes the datagram and counts it as
        // received whether or not the inner packet is delivered.
        u64 n = proto::encap(peer.get(), 0, r.inner.data(), r.inner.size(), out.data(), 2048, 10);
        ASSERT_GT(n, 0u);
        Bytes f = datagram(out.data(), n);
        EXPECT_EQ(wg::rx_hook(kd, f.data(), f.size()), 1u);
        EXPECT_EQ(wg::stat(kd, wg::STAT_RECEIVED) - received, 1u);
        u8 got[64];
        u32 src = 0;
        u16 sport = 0;
        u64 len = stack::udp_recv(inet::st(kd), b, got, sizeof got, &src, &sport);
        EXPECT_EQ(len, r.delivered ? 12u : 0u) << r.name;
        if (r.delivered) EXPECT_EQ(src, TUN_PEER);
        // The same datagram again is a replay.
        u64 bad = wg::stat(kd, proto::ST_RX_BAD);
        EXPECT_EQ(wg::rx_hook(kd, f.data(), f.size()), 1u);
        // The replayed datagram is counted as bad and nothing reaches the socket a second time.
        EXPECT_EQ(wg::stat(kd, proto::ST_RX_BAD) - bad, 1u);
        EXPECT_EQ(stack::udp_recv(inet::st(kd), b, got, sizeof got, &src, &sport), 0u);
    }
    // Not the tunnel's: another port, a UDP length beyond the frame, or
    // the tunnel down; a 3-byte payload on the port is consumed.
    Bytes three = datagram(out.data(), 3);
    EXPECT_EQ(wg::rx_hook(kd, three.data(), three.size()), 1u);
    Bytes other = datagram(out.data(), 40, 51821, 7);
    EXPECT_EQ(wg::rx_hook(kd, other.data(), other.size()), 0u);
    Bytes longer = datagram(out.data(), 40);
    // Offset 38 is the UDP length; 100 claims more than the 40-byte payload present.
    wire::put16(longer.data(), 38, 100);
    EXPECT_EQ(wg::rx_hook(kd, longer.data(), longer.size()), 0u);
    wg::set_up(kd, 0);
    EXPECT_EQ(wg::rx_hook(kd, three.data(), three.size()), 0u);
}

// With junk on, each handshake the timer starts is preceded by jc datagrams
// of random length within [jmin, jmax] (at most MAX_JUNK); without it the
// initiation goes alone.
struct Junk : Tunnel {
    // With TestBody defined, the fixture can be constructed and set up by hand, giving each row a
    // fresh machine.
    void TestBody() override {}
};

TEST(WgJunk, TimerSendsJunkBeforeEachInitiation) {
    struct Row {
        u64 jc, jmin, jmax;
    } rows[] = {{0, 0, 0}, {3, 10, 50}, {5, 40, 40}, {2, 1250, 1280}};
    for (const Row& r : rows) {
        Junk t;
        t.SetUp();
        // Junk is switched on only for nonzero counts, so row 0 checks that the initiation goes
        // alone.
        if (r.jc != 0) ASSERT_EQ(wg::awg(t.kd, r.jc, r.jmin, r.jmax, 0, 0, 1, 2, 3, 4), 1u) << r.jc;
        wg::set_up(t.kd, 1);
        // One timer tick starts a handshake, and the junk is queued ahead of the initiation.
        wg::tick(t.kd);
        for (u64 j = 0; j < r.jc; ++j) {
            Bytes junk = t.queued();
            // The expected bounds are clamped by MAX_JUNK, since the 1250-1280 row may exceed it.
            EXPECT_GE(junk.size(), std::min(r.jmin, wg::MAX_JUNK)) << r.jc << " " << j;
            EXPECT_LE(junk.size(), std::min(r.jmax, wg::MAX_JUNK)) << r.jc << " " << j;
        }
        Bytes init = t.queued();
        // The initiation is 148 bytes with message type 1 in its first little-endian word, and
        // nothing is queued after it.
        ASSERT_EQ(init.size(), 148u) << r.jc;
        EXPECT_EQ(proto::le32_get(init.data(), 0), 1u);
        EXPECT_TRUE(t.queued().empty()) << r.jc;
    }
}

// A flood of initiations: the first LOAD_LIMIT of the window are answered,
// then the device is under load and answers with cookie replies, costing no
// Diffie-Hellman. The peer that takes its cookie initiates again with mac2
// and is answered under load too; the same cookie from another port is not.
TEST_F(Tunnel, FloodGetsCookieRepliesAndTheCookieHolderItsResponse) {
    wg::set_up(kd, 1);
    Bytes r(64, 9), m(2048), cookie;
    // LOAD_LIMIT plus 24 initiations in one window; each gets either a 92-byte response or a
    // 64-byte type-3 cookie reply, and the last cookie is kept.
    u64 responses = 0, cookies = 0, flood = wg::LOAD_LIMIT + 24;
    for (u64 i = 0; i < flood; ++i) {
        u64 n = proto::make_initiation(peer.get(), 0, m.data(), r.data(), 1000 + i, 0, 5);
        ASSERT_EQ(wg::rx_hook(kd, datagram(m.data(), n).data(), 42 + n), 1u);
        Bytes q = queued();
        if (q.size() == 92) ++responses;
        if (q.size() == 64 && proto::le32_get(q.data(), 0) == 3) ++cookies, cookie = q;
    }
    EXPECT_EQ(responses, wg::LOAD_LIMIT);
    EXPECT_EQ(cookies, flood - wg::LOAD_LIMIT);
    ASSERT_EQ(proto::consume_cookie(peer.get(), cookie.data(), 64, 6), 0);
    u64 n = proto::make_initiation(peer.get(), 0, m.data(), r.data(), 3000, 0, 7);
    // Source port 40000 instead of 51821: the cookie was issued for the other port, so this gets
    // another cookie reply.
    ASSERT_EQ(wg::rx_hook(kd, datagram(m.data(), n, 40000).data(), 42 + n), 1u);
    Bytes q = queued();
    EXPECT_EQ(q.size(), 64u) << "the cookie names another port";
    // From the original port the same cookie is accepted and a full response comes back despite
    // the load.
    n = proto::make_initiation(peer.get(), 0, m.data(), r.data(), 3001, 0, 7);
    ASSERT_EQ(wg::rx_hook(kd, datagram(m.data(), n).data(), 42 + n), 1u);
    q = queued();
    ASSERT_EQ(q.size(), 92u);
    EXPECT_EQ(proto::consume_response(peer.get(), q.data(), 92, 0, 8), 0);
}

TEST_F(Tunnel, TimestampsAlwaysIncrease) {
    u64 s0, n0, s1, n1;
    // Stamping the same time twice must still give a strictly greater stamp, and a far earlier
    // time must not go backwards.
    wg::stamp(kd, 5000000, &s0, &n0);
    wg::stamp(kd, 5000000, &s1, &n1);
    EXPECT_TRUE(s1 > s0 || (s1 == s0 && n1 > n0));
    wg::stamp(kd, 1, &s0, &n0);
    EXPECT_TRUE(s0 > s1 || (s0 == s1 && n0 > n1));
    // The nanosecond part keeps its low 24 bits zero and stays below one second.
    EXPECT_EQ(n0 & 0xFFFFFFu, 0u);
    EXPECT_LT(n0, 1000000000u);
}

// Expected state after configure for one row of command-line words; 0 means the default applies or
// the word was rejected.
struct Words {
    const char* line;
    u64 port, addr, mask, up, kill, ep, ep_port, keep, ranges, junk;
};

TEST(WgConfigure, WholeWordsAndRanges) {
    Bytes priv = key(1), peer = key(2);
    u8 peer_pub[32];
    x25519::x25519_base(peer.data(), peer_pub);
    // Every row starts with valid private and peer keys, so configure always yields a ready device
    // with one peer.
    std::string base = "nic wgpriv=" + hexs(priv) + " wgpeer=" + hexs(Bytes(peer_pub, peer_pub + 32)) + " ";
    // Rows cover whole-word matching (no-wgup and wgupload are ignored), range checks (port 0 or
    // 70000, octet 300, prefix 33, endpoint port 0, overflowing keepalive or awg value) and
    // trailing junk, each rejecting only its own word. An endpoint without a port gets 51820; an
    // address without a prefix gets a full mask.
    const Words rows[] = {
        {"wgup", 51820, 0, 0, 1, 0, 0, 0, 0, 0, 0},
        {"no-wgup wgupload", 51820, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"wgport=70000 wgaddr=10.9.0.300/24", 51820, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"wgport=0 wgaddr=10.9.0.2", 51820, TUN_OWN, 0xFFFFFFFF, 0, 0, 0, 0, 0, 0, 0},
        {"wgport=7000 wgaddr=10.9.0.2/33", 7000, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"wgport=65535x wgep=10-0-0-1:7000", 51820, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"wgep=10.0.0.1 wgkill", 51820, 0, 0, 0, 1, wire::ip4(10, 0, 0, 1), 51820, 0, 0, 0},
        {"wgep=10.0.0.1:0 wgkeep=25", 51820, 0, 0, 0, 0, 0, 0, 25, 0, 0},
        {"wgep=10.0.0.1:65535 wgkeep=99999999999999999999999999", 51820, 0, 0, 0, 0, wire::ip4(10, 0, 0, 1), 65535,
         0, 0, 0},
        {"wgallow=0.0.0.0/0 wgawg=3,10,50", 51820, 0, 0, 0, 0, 0, 0, 0, 1, 0},
        {"wgallow=10.9.0.0/24x wgawg=3,10,50,0,0,1,2,3,4", 51820, 0, 0, 0, 0, 0, 0, 0, 0, 1},
        {"wgawg=3,10,50,0,0,1,2,3,99999999999", 51820, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const Words& r : rows) {
        fake::Kdata k;
        std::string s = base + r.line;
        std::vector<char> line(s.begin(), s.end());
        line.push_back(0);
        u64 at = reinterpret_cast<u64>(line.data());
        // Keys are taken before masking; afterwards the private key's hex must be gone from the
        // line.
        wg::take_keys(k.kd(), at);
        cmdline::mask_secrets(at);
        EXPECT_EQ(std::string(line.data()).find(hexs(priv)), std::string::npos);
        wg::configure(k.kd(), at);
        ASSERT_EQ(wg::ready(k.kd()), 1u) << r.line;
        EXPECT_EQ(wg::last_error(k.kd()), 0u) << r.line;
        const proto::Dev* d = wg::device(k.kd());
        u8 want[32];
        x25519::x25519_base(priv.data(), want);
        EXPECT_EQ(std::memcmp(proto::dev_public(d), want, 32), 0);
        EXPECT_EQ(wg::port(k.kd()), r.port) << r.line;
        EXPECT_EQ(proto::dev_addr(d), r.addr) << r.line;
        EXPECT_EQ(proto::dev_mask(d), r.mask) << r.line;
        EXPECT_EQ(wg::up(k.kd()), r.up) << r.line;
        EXPECT_EQ(wg::kill_armed(k.kd()), r.kill) << r.line;
        EXPECT_EQ(wg::peers(k.kd()), 1u);
        EXPECT_EQ(proto::peer_endpoint_ip(d, 0), r.ep) << r.line;
        EXPECT_EQ(proto::peer_endpoint_port(d, 0), r.ep_port) << r.line;
        EXPECT_EQ(proto::peer_keepalive(d, 0), r.keep) << r.line;
        // Only a well-formed range counts; awg switches on only with all nine values valid.
        EXPECT_EQ(d->peers[0].range_count, r.ranges) << r.line;
        EXPECT_EQ(proto::awg_on(d), r.junk) << r.line;
        // The key stays in no word of the state.
        const Bytes& g = priv;
        const u8* glue = reinterpret_cast<const u8*>(&wg::glue(k.kd()));
        // The raw bytes of Glue must not contain the private key anywhere after configure.
        EXPECT_EQ(std::search(glue, glue + sizeof(wg::Glue), g.begin(), g.end()), glue + sizeof(wg::Glue));
    }
}

TEST(WgConfigure, BadKeysAndAbsence) {
    Bytes priv = key(1);
    struct {
        std::string line;
        u64 ready, error, up;
    } rows[] = {
        {"nic wgup", 0, 0, 0},
        {"nic xwgpriv=" + hexs(priv) + " wgup", 0, 0, 0},
        {"nic wgpriv=" + hexs(priv).substr(0, 63) + " wgup", 1, 2, 0},
        {"nic wgpriv=" + hexs(priv) + "0 wgup", 1, 2, 0},
        {"nic wgpriv=" + hexs(priv) + " wgup", 1, 0, 1},
    };
    // No wgpriv word, or one glued to a prefix, leaves the device unready with no error; 63 or 65
    // hex digits make it ready with error 2 and keep it down.
    for (auto& r : rows) {
        fake::Kdata k;
        std::vector<char> line(r.line.begin(), r.line.end());
        line.push_back(0);
        u64 at = reinterpret_cast<u64>(line.data());
        wg::take_keys(k.kd(), at);
        cmdline::mask_secrets(at);
        wg::configure(k.kd(), at);
        EXPECT_EQ(wg::ready(k.kd()), r.ready) << r.line;
        EXPECT_EQ(wg::last_error(k.kd()), r.error) << r.line;
        EXPECT_EQ(wg::up(k.kd()), r.up) << r.line;
        // Stat indices 8 and 99 read 0, and STAT_REFUSED matches killed_octets.
        EXPECT_EQ(wg::stat(k.kd(), 8), 0u);
        EXPECT_EQ(wg::stat(k.kd(), 99), 0u);
        EXPECT_EQ(wg::stat(k.kd(), wg::STAT_REFUSED), wg::killed_octets(k.kd()));
    }
}

}  // namespace

namespace {

TEST(WgConfigure, KeysAreForgottenWithoutATunnel) {
    fake::Kdata k;
    Bytes priv = key(7), psk = key(9);
    std::string s = "wgpriv=" + hexs(priv) + " wgpsk=" + hexs(psk);
    std::vector<char> line(s.begin(), s.end());
    line.push_back(0);
    // take_keys copies the private key into Glue; forget_keys must wipe it and the preshared key.
    wg::take_keys(k.kd(), reinterpret_cast<u64>(line.data()));
    const u8* glue = reinterpret_cast<const u8*>(&wg::glue(k.kd()));
    const u8* end = glue + sizeof(wg::Glue);
    ASSERT_NE(std::search(glue, end, priv.begin(), priv.end()), end);
    wg::forget_keys(k.kd());
    EXPECT_EQ(std::search(glue, end, priv.begin(), priv.end()), end);
    EXPECT_EQ(std::search(glue, end, psk.begin(), psk.end()), end);
}

}  // namespace
