// The sharing router between two virtio-net cards worked by hand: card 0 is
// the uplink (10.0.3.2, gateway 10.0.3.1), card 1 the LAN. Frames come from
// scapy where it is installed, the router's answers go back to it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/bus/pci.hpp"
#include "kernel/drv/blk/virtio.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/net/inet.hpp"
#include "kernel/net/share.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sys/sys.hpp"
#include "lib/net/wire.hpp"
#include "tests/host/fake/booted.hpp"
#include "tests/host/fake/kdata.hpp"
#include "tests/host/fake/pci_fake.hpp"
#include "tests/host/net/scapy_io.hpp"

namespace {

using namespace scapy_io;
// These are byte offsets into a card's frame run, where the test plays the device. The RX buffers
// take 64 slots of 2048 bytes, which is 0x20000 bytes, so TX_BUFS starts right after them at
// 0x6000 + 0x20000.
constexpr u64 USED = 0x2000, TX_DESC = 0x3000, TX_AVAIL = 0x4000, BUFS = 0x6000, TX_BUFS = 0x26000;
const u8 UP_MAC[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const u8 LAN_MAC[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x57};
const u8 GW_MAC[6] = {2, 0, 0, 0, 0, 1};
const u8 CLIENT_MAC[6] = {2, 0, 0, 0, 0, 0x10};
// OWN and GW are the uplink address and the gateway that inet::init is given in SetUp.
const u32 OWN = wire::ip4(10, 0, 3, 2), GW = wire::ip4(10, 0, 3, 1);
// FIRST is the first address DHCP hands out; later stations get FIRST + 1, FIRST + 2 and so on.
const u32 ROUTER = wire::ip4(192, 168, 42, 1), FIRST = wire::ip4(192, 168, 42, 100);
const u32 REMOTE = wire::ip4(93, 184, 216, 34);
const std::string SCRIPT = VESK_SOURCE_DIR "/tests/host/net/scapy_share.py";

// memcpy is used so that ring fields at any address are read and written with no alignment or
// aliasing assumptions.
template <class T> T get(u64 a) {
    T v;
    std::memcpy(&v, reinterpret_cast<void*>(a), sizeof v);
    return v;
}
template <class T> void put(u64 a, T v) { std::memcpy(reinterpret_cast<void*>(a), &v, sizeof v); }

// Packs the six bytes into the low 48 bits with byte 0 lowest. For example, CLIENT_MAC
// {2,0,0,0,0,0x10} gives 0x100000000002.
u64 mac_word(const u8* m) {
    u64 w = 0;
    for (int i = 0; i < 6; ++i) w |= static_cast<u64>(m[i]) << (8 * i);
    return w;
}



// The scapy-built input frames by name.
std::map<std::string, Bytes> scapy_frames() {
    std::map<std::string, Bytes> out;
    // Each line is "name hex". If a name repeats, the later frame replaces the earlier one.
    for (auto& l : lines_of("/usr/bin/python3 " + SCRIPT + " build")) {
        std::istringstream is(l);
        std::string name, h;
        is >> name >> h;
        out[name] = unhex(h);
    }
    return out;
}

// scapy's reading of frames: name -> key -> value.
std::map<std::string, std::map<std::string, std::string>> scapy_facts(
        const std::vector<std::pair<std::string, Bytes>>& frames) {
    // The frames are written to a temporary file and fed to the script's check mode through stdin
    // redirection.
    std::string path = ::testing::TempDir() + "vesk_share_sent.txt";
    {
        std::ofstream o(path);
        for (auto& [name, f] : frames) o << name << " " << hex(f) << "\n";
    }
    std::map<std::string, std::map<std::string, std::string>> out;
    // Each output line is "name key value". A name appears once per fact, so the facts gather
    // under one inner map per frame.
    for (auto& l : lines_of("/usr/bin/python3 " + SCRIPT + " check < " + path)) {
        std::istringstream is(l);
        std::string name, key, value;
        is >> name >> key;
        // Whitespace is skipped first, then the rest of the line is read, so a value may contain
        // spaces.
        std::getline(is >> std::ws, value);
        out[name][key] = value;
    }
    return out;
}

// Internet checksums of a frame recomputed by hand: all zero when valid.
u64 csum_ok(const Bytes& f) {
    // The frame is assumed to be IPv4 behind a 14-byte Ethernet header.
    const u8* ip = f.data() + 14;
    u64 hl = wire::ip_ihl(ip), total = wire::ip_total(ip), n = total - hl;
    // A valid header summed together with its own checksum folds to zero, so any other result
    // rejects the frame.
    if (wire::checksum(ip, hl) != 0) return 0;
    const u8* l4 = ip + hl;
    u64 proto = wire::ip_proto(ip);
    // ICMP is summed without a pseudo header. Every other protocol (TCP, UDP) gets one built from
    // the addresses, the protocol and the layer-4 length. Both comparisons yield 0 or 1.
    if (proto == 1) return wire::checksum(l4, n) == 0;
    return wire::fold(wire::pseudo_sum(wire::ip_src(ip), wire::ip_dst(ip), proto, n) + wire::sum16(l4, n)) == 0;
}

// run is the base of the card's frame run. used_idx counts the frames handed in by arrives().
// taken counts the TX frames already collected by sent().
struct Card {
    u64 run = 0, used_idx = 0, taken = 0;
};

struct Router : ::testing::Test {
    fake::Kdata k;
    Kd kd = k.kd();
    fake::Arena arena{48 * 1024 * 1024};
    Card card[2];
    void SetUp() override {
        ASSERT_NE(arena.base(), 0u);
        fake::boot_machine(arena, kd);
        // Two virtio network functions (vendor 0x1AF4) are placed at slots 3 and 4; pci::scan then
        // finds them.
        fake::pci_add(fake::pci_bdf(0, 3, 0), 0x1AF4, 0x1000, 2, 0, 0);
        fake::pci_add(fake::pci_bdf(0, 4, 0), 0x1AF4, 0x1000, 2, 0, 0);
        pci::scan(kd);
        for (u64 c = 0; c < 2; ++c) {
            card[c].run = mem::frame_run(kd, virtio::RUN_FRAMES);
            ASSERT_NE(card[c].run, 0u);
            // The run is zeroed so that every ring index starts at 0, matching the zeroed counters
            // in Card.
            std::memset(reinterpret_cast<void*>(card[c].run), 0, virtio::RUN_FRAMES * 4096);
            virtio::Unit& u = virtio::unit(kd, c);
            // The unit's fields are set directly, as if the card were already set up. Card 0 takes
            // the uplink MAC and card 1 the LAN MAC.
            u.common = 1;
            u.ring = card[c].run;
            u.ready = 1;
            u.rx_avail = 64;
            u.mac = mac_word(c == 0 ? UP_MAC : LAN_MAC);
        }
        ASSERT_TRUE(inet::init(kd, 10, 0, 3, 2, 24, GW));
        share::init(kd);
        // Sharing is switched on here. Tests that start over call share::init and then set_on
        // again.
        share::set_on(kd, 1);
    }
    // Plays the device receiving a frame. It writes a zeroed 12-byte header and the frame into RX
    // slot used_idx % 64, records the slot id and the length (header included) in the next
    // used-ring entry, then raises the used index. The 65th frame reuses slot 0.
    void arrives(u64 c, const Bytes& f) {
        Card& d = card[c];
        u64 id = d.used_idx % 64;
        std::memset(reinterpret_cast<void*>(d.run + BUFS + id * 2048), 0, 12);
        std::memcpy(reinterpret_cast<void*>(d.run + BUFS + id * 2048 + 12), f.data(), f.size());
        u64 e = d.run + USED + 4 + 8 * id;
        put<u32>(e, static_cast<u32>(id));
        put<u32>(e + 4, static_cast<u32>(f.size() + 12));
        // The index is raised only after the entry is filled, the order in which a device
        // publishes a used entry.
        put<u16>(d.run + USED + 2, static_cast<u16>(++d.used_idx));
    }
    // Frames the card was given since the last call.
    std::vector<Bytes> sent(u64 c) {
        Card& d = card[c];
        std::vector<Bytes> out;
        // The index at offset 2 of the TX avail ring counts the frames queued so far. The frames
        // from taken up to that index are the new ones.
        u64 n = get<u16>(d.run + TX_AVAIL + 2);
        for (; d.taken < n; ++d.taken) {
            u64 slot = d.taken % 64;
            // The descriptor's length word at offset 8 includes the 12-byte header, so the header
            // is subtracted to get the frame length.
            u64 len = get<u32>(d.run + TX_DESC + 16 * slot + 8) - 12;
            const u8* p = reinterpret_cast<const u8*>(d.run + TX_BUFS + slot * 2048 + 12);
            out.emplace_back(p, p + len);
        }
        // The device has sent them: the ring has room again.
        put<u16>(d.run + 0x5000 + 2, static_cast<u16>(n));
        return out;
    }
    // A LAN frame lands on card 1, and one pump turn of the router handles it.
    void lan(const Bytes& f) {
        arrives(1, f);
        share::pump(kd);
    }
    // The gateway's ARP frame on the uplink: its MAC becomes known.
    void gateway_seen() {
        Bytes f(42, 0);
        u8 bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, zero[6] = {};
        wire::eth_build(f.data(), bcast, GW_MAC, 0x0806);
        wire::arp_build(f.data() + 14, 1, GW_MAC, GW, zero, OWN);
        inet::learn(kd, f.data(), f.size());
    }
    u64 st(u64 off) { return share::stat(kd, off); }
    // A station makes itself known: its ARP for the router from addr.
    void station(const u8* mac, u32 addr) {
        Bytes f(42, 0);
        u8 bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, zero[6] = {};
        wire::eth_build(f.data(), bcast, mac, 0x0806);
        wire::arp_build(f.data() + 14, 1, mac, addr, zero, wire::ip4(192, 168, 42, 1));
        lan(f);
        sent(1);
    }
};

// A hand-built client frame: Ethernet from mac, IPv4 from src to dst with
// the protocol's header and payload bytes of zero.
Bytes client_frame(const u8* mac, u32 src, u32 dst, u64 proto, u64 sport, u64 dport, u64 payload = 4) {
    // TCP gets a 20-byte header and UDP and ICMP get 8 bytes. With the default 4-byte payload a
    // UDP frame is 34 + 8 + 4 = 46 bytes.
    u64 l4 = proto == 6 ? 20 : 8;
    Bytes f(34 + l4 + payload, 0);
    wire::eth_build(f.data(), LAN_MAC, mac, 0x0800);
    wire::ip_build(f.data() + 14, 1, proto, src, dst, l4 + payload);
    u8* h = f.data() + 34;
    // For ICMP, the frame is an echo request (type 8), and sport is used as the identifier at byte
    // 4.
    if (proto == 1) {
        h[0] = 8;
        wire::put16(h, 4, sport);
    } else {
        wire::put16(h, 0, sport);
        wire::put16(h, 2, dport);
        // 0x50 is a data offset of five 32-bit words, which is the 20-byte header.
        if (proto == 6) h[12] = 0x50;
        if (proto == 17) wire::put16(h, 4, l4 + payload);
    }
    // l4_fix fills in the layer-4 checksum once every header field is in place.
    share::l4_fix(proto, h, l4 + payload, src, dst);
    return f;
}

// Reuses the client builder, addressed to OWN, then rewrites the Ethernet header to go from the
// gateway to the uplink card. For ICMP the type is changed (0, an echo reply, by default), so the
// checksum has to be computed again.
Bytes server_frame(u32 src, u64 proto, u64 sport, u64 dport, u64 icmp_type = 0) {
    Bytes f = client_frame(GW_MAC, src, OWN, proto, sport, dport);
    wire::eth_build(f.data(), UP_MAC, GW_MAC, 0x0800);
    if (proto == 1) f[34] = static_cast<u8>(icmp_type);
    share::l4_fix(proto, f.data() + 34, f.size() - 34, src, OWN);
    return f;
}

// Each i asks for a different address 8.8.8.i, so the 20 requests in the pump test are distinct
// frames.
Bytes arp_request_for_test(u64 i) {
    Bytes f(42, 0);
    u8 bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, zero[6] = {};
    wire::eth_build(f.data(), bcast, CLIENT_MAC, 0x0806);
    wire::arp_build(f.data() + 14, 1, CLIENT_MAC, FIRST, zero, wire::ip4(8, 8, 8, static_cast<u8>(i)));
    return f;
}

// ---- the NAT table ----

TEST_F(Router, NatPortsAreHandedOutInTurnAndSkipTakenOnes) {
    // The first two entries take indices 0 and 1 and outside ports counting up from 50000.
    EXPECT_EQ(share::nat_make(kd, 6, FIRST, 1000, REMOTE, 80), 0u);
    EXPECT_EQ(share::nat_make(kd, 6, FIRST, 1001, REMOTE, 80), 1u);
    EXPECT_EQ(share::nat_at(kd, 0, share::N_OUT_PORT), 50000u);
    EXPECT_EQ(share::nat_at(kd, 1, share::N_OUT_PORT), 50001u);
    // Another protocol may use the same outside port.
    EXPECT_TRUE(share::port_taken(kd, 6, 50001));
    EXPECT_FALSE(share::port_taken(kd, 17, 50001));
    EXPECT_EQ(share::nat_find(kd, 6, FIRST, 1001, REMOTE, 80), 1u);
    // A miss returns 64, one past the last index. It does not raise O_FOUND, which counts only the
    // hit on the line before.
    EXPECT_EQ(share::nat_find(kd, 6, FIRST, 1001, REMOTE, 81), 64u);
    EXPECT_EQ(st(share::O_FOUND), 1u);
    // A reverse lookup matches protocol, outside port and remote address: changing any one of them
    // misses.
    EXPECT_EQ(share::nat_reverse(kd, 6, 50001, REMOTE, 80), 1u);
    EXPECT_EQ(share::nat_reverse(kd, 17, 50001, REMOTE, 80), 64u);
    EXPECT_EQ(share::nat_reverse(kd, 6, 50001, REMOTE + 1, 80), 64u);
    // After 59999 comes 50000, which is taken: 50001 too, so 50002.
    share::state(kd).next_port = 59999;
    EXPECT_EQ(share::nat_at(kd, share::nat_make(kd, 6, FIRST, 1002, REMOTE, 80), share::N_OUT_PORT), 59999u);
    EXPECT_EQ(share::nat_at(kd, share::nat_make(kd, 6, FIRST, 1003, REMOTE, 80), share::N_OUT_PORT), 50002u);
    EXPECT_EQ(share::nat_live(kd), 4u);
    EXPECT_EQ(st(share::O_MADE), 4u);
    // Out-of-range words read 0 and are not written.
    share::nat_set(kd, 64, 0, 9);
    share::nat_set(kd, 0, 8, 9);
    EXPECT_EQ(share::nat_at(kd, 64, 0), 0u);
    EXPECT_EQ(share::nat_at(kd, 0, 8), 0u);
    EXPECT_EQ(share::nat_at(kd, 0, 7), 0u);
}

// Four stations hold sixteen entries each, made at tick 1000 + i; then one
// entry is changed (its age, its TCP ending) and a fifth station asks.
TEST_F(Router, AFullTableReplacesOnlyAnEntryPastItsLiveTime) {
    const u64 T = 1000;
    struct Case {
        const char* what;
        u64 proto, ends;  // entry 5: its protocol and what of its TCP end passed
        u64 idle;         // ticks since entry 5 was used
        bool replaced;
    } cases[] = {
            {"every entry live", 17, 0, 0, false},
            {"udp at its live time", 17, 0, share::NAT_DATAGRAM_LIVE_TICKS, false},
            {"udp past its live time", 17, 0, share::NAT_DATAGRAM_LIVE_TICKS + 1, true},
            {"tcp idle as long as udp may be", 6, 0, share::NAT_DATAGRAM_LIVE_TICKS + 1, false},
            {"tcp past its live time", 6, 0, share::NAT_LIVE_TICKS + 1, true},
            {"tcp reset", 6, share::TCP_RST, share::NAT_CLOSED_LIVE_TICKS + 1, true},
            {"tcp finished one way", 6, share::TCP_FIN_OUT, share::NAT_CLOSED_LIVE_TICKS + 1, false},
            {"tcp finished both ways", 6, share::TCP_FIN_OUT | share::TCP_FIN_IN,
             share::NAT_CLOSED_LIVE_TICKS + 1, true},
    };
    for (auto& c : cases) {
        share::init(kd);
        share::set_on(kd, 1);
        // Entry i is made at tick T + i for station FIRST + i / 16, so four stations hold sixteen
        // entries each and the table is full.
        for (u64 i = 0; i < 64; ++i) {
            kstate::set(kd, layout::TICKS, T + i);
            ASSERT_EQ(share::nat_make(kd, i == 5 ? c.proto : 17, FIRST + i / 16, 2000 + i, REMOTE, 53), i);
        }
        // Every other entry was used just now; entry 9 (UDP) a tick after
        // entry 5, so when both are past their time entry 5 goes.
        u64 now = T + 64 + c.idle;
        for (u64 i = 0; i < 64; ++i) share::nat_set(kd, i, share::N_LAST, now + 1);
        share::nat_set(kd, 5, share::N_LAST, now - c.idle + 1);
        // N_TCP is set on every case. It is 0 for the UDP cases, so no TCP ending counts there.
        share::nat_set(kd, 5, share::N_TCP, c.ends);
        share::nat_set(kd, 9, share::N_LAST, now - c.idle + 2);
        kstate::set(kd, layout::TICKS, now);
        std::vector<u64> ports;
        // Outside ports are saved so that the test can check that no entry other than the replaced
        // one changes.
        for (u64 i = 0; i < 64; ++i) ports.push_back(share::nat_at(kd, i, share::N_OUT_PORT));
        // A fifth station, FIRST + 20, holds nothing, so it cannot be over its share. Only the
        // table being full can refuse it.
        u64 e = share::nat_make(kd, 17, FIRST + 20, 9999, REMOTE, 53);
        // The return is 5 when the entry is replaced and 64 when nothing is made, which also
        // counts O_NAT_FULL.
        EXPECT_EQ(e, c.replaced ? 5u : 64u) << c.what;
        EXPECT_EQ(st(share::O_EVICT), c.replaced ? 1u : 0u) << c.what;
        EXPECT_EQ(st(share::O_NAT_FULL), c.replaced ? 0u : 1u) << c.what;
        EXPECT_EQ(st(share::O_OVER_SHARE), 0u) << c.what;
        for (u64 i = 0; i < 64; ++i)
            if (i != e) EXPECT_EQ(share::nat_at(kd, i, share::N_OUT_PORT), ports[i]) << c.what << " " << i;
        if (c.replaced) {
            // The new flow's port is one neither the others nor the old entry held.
            u64 p = share::nat_at(kd, e, share::N_OUT_PORT);
            for (u64 i = 0; i < 64; ++i) EXPECT_NE(ports[i], p) << c.what;
            EXPECT_EQ(share::nat_at(kd, e, share::N_IN_ADDR), FIRST + 20) << c.what;
            EXPECT_EQ(share::nat_at(kd, e, share::N_TCP), 0u) << c.what;
        }
        // Either way the table stays at 64 live entries.
        EXPECT_EQ(share::nat_live(kd), 64u) << c.what;
    }
}

// A station takes at most its share of the table; others still get theirs,
// and an entry of its own that is past its live time makes room again.
TEST_F(Router, EachStationKeepsToItsShareOfTheTable) {
    gateway_seen();
    kstate::set(kd, layout::TICKS, 1000);
    const u8 other[6] = {2, 0, 0, 0, 0, 0x11};
    station(CLIENT_MAC, FIRST);
    station(other, FIRST + 1);
    // Sends n UDP flows from source ports first onwards and returns how many frames the uplink
    // card was given.
    auto flows = [&](const u8* mac, u32 addr, u64 first, u64 n) {
        for (u64 i = 0; i < n; ++i) lan(client_frame(mac, addr, REMOTE, 17, first + i, 53));
        return sent(0).size();
    };
    // NAT_SHARE + 4 new flows give NAT_SHARE frames out. The 4 left over count as over share and
    // as drops, not as a full table.
    EXPECT_EQ(flows(CLIENT_MAC, FIRST, 3000, share::NAT_SHARE + 4), share::NAT_SHARE);
    EXPECT_EQ(st(share::O_OVER_SHARE), 4u);
    EXPECT_EQ(st(share::O_NAT_FULL), 0u);
    EXPECT_EQ(st(share::O_DROPS), 4u);
    // Frames of flows it already has still pass.
    EXPECT_EQ(flows(CLIENT_MAC, FIRST, 3000, 2), 2u);
    EXPECT_EQ(flows(other, FIRST + 1, 3000, 3), 3u);
    // That is the first station's NAT_SHARE entries plus the other station's 3.
    EXPECT_EQ(share::nat_live(kd), share::NAT_SHARE + 3);
    // Its oldest flow falls silent past its live time: one more fits.
    share::nat_set(kd, 2, share::N_LAST, 1);
    kstate::set(kd, layout::TICKS, 1000 + share::NAT_DATAGRAM_LIVE_TICKS);
    // Of ports 4000 and 4001 only one fits. Port 4000 lands in the next free index, NAT_SHARE + 3,
    // not in entry 2, and no eviction is counted. Port 4001 raises O_OVER_SHARE to 5.
    EXPECT_EQ(flows(CLIENT_MAC, FIRST, 4000, 2), 1u);
    EXPECT_EQ(st(share::O_OVER_SHARE), 5u);
    EXPECT_EQ(share::nat_at(kd, share::NAT_SHARE + 3, share::N_IN_PORT), 4000u);
    EXPECT_EQ(st(share::O_EVICT), 0u);
    // The O_NAT_SHARE stat reports the limit itself.
    EXPECT_EQ(share::stat(kd, share::O_NAT_SHARE), share::NAT_SHARE);
}

// ---- forwarding and translation back ----

TEST_F(Router, TcpFlowOutAndBack) {
    gateway_seen();
    station(CLIENT_MAC, FIRST);
    // The first flow from a station takes outside port 50000.
    lan(client_frame(CLIENT_MAC, FIRST, REMOTE, 6, 40000, 80));
    auto up = sent(0);
    ASSERT_EQ(up.size(), 1u);
    const Bytes& o = up[0];
    // The destination MAC is the gateway's, known from gateway_seen, and the source is the uplink
    // card.
    EXPECT_EQ(std::memcmp(o.data(), GW_MAC, 6), 0);
    EXPECT_EQ(std::memcmp(o.data() + 6, UP_MAC, 6), 0);
    EXPECT_EQ(wire::ip_src(o.data() + 14), OWN);
    EXPECT_EQ(wire::ip_dst(o.data() + 14), REMOTE);
    EXPECT_EQ(wire::tcp_sport(o.data() + 34), 50000);
    EXPECT_EQ(wire::tcp_dport(o.data() + 34), 80);
    EXPECT_EQ(o[14 + 8], 64);  // the time to live is left alone
    EXPECT_TRUE(csum_ok(o));
    EXPECT_EQ(st(share::O_OUT), 1u);
    // The client record learned its address from the frame.
    EXPECT_EQ(share::client_at(kd, 0, share::C_ADDR), FIRST);
    EXPECT_EQ(share::client_at(kd, 0, share::C_MAC), mac_word(CLIENT_MAC));

    Bytes back = server_frame(REMOTE, 6, 80, 50000);
    // inbound returns 1 when it takes the frame for a station. The translated frame then appears
    // on card 1.
    EXPECT_EQ(share::inbound(kd, back.data(), back.size()), 1u);
    auto down = sent(1);
    ASSERT_EQ(down.size(), 1u);
    const Bytes& d = down[0];
    EXPECT_EQ(std::memcmp(d.data(), CLIENT_MAC, 6), 0);
    EXPECT_EQ(std::memcmp(d.data() + 6, LAN_MAC, 6), 0);
    EXPECT_EQ(wire::ip_dst(d.data() + 14), FIRST);
    EXPECT_EQ(wire::ip_src(d.data() + 14), REMOTE);
    EXPECT_EQ(wire::tcp_dport(d.data() + 34), 40000);
    EXPECT_TRUE(csum_ok(d));
    EXPECT_EQ(st(share::O_IN), 1u);
    // C_OCT_TO counts the bytes sent toward the client. After one reply it equals the size of that
    // frame.
    EXPECT_EQ(share::client_at(kd, 0, share::C_OCT_TO), back.size());

    // A second flow gets the next port; a repeated frame reuses its entry.
    lan(client_frame(CLIENT_MAC, FIRST, REMOTE, 6, 40001, 80));
    // Repeating the frame from port 40000 finds entry 0. That makes O_FOUND 1 while O_MADE stays
    // at the 2 entries made.
    lan(client_frame(CLIENT_MAC, FIRST, REMOTE, 6, 40000, 80));
    up = sent(0);
    ASSERT_EQ(up.size(), 2u);
    EXPECT_EQ(wire::tcp_sport(up[0].data() + 34), 50001);
    EXPECT_EQ(wire::tcp_sport(up[1].data() + 34), 50000);
    EXPECT_EQ(st(share::O_MADE), 2u);
    EXPECT_EQ(st(share::O_FOUND), 1u);

    // The flow's end is noted both ways: a FIN out, then one back.
    auto with_flags = [](Bytes f, u8 flags, u32 src, u32 dst) {
        f[34 + 13] = flags;
        share::l4_fix(6, f.data() + 34, f.size() - 34, src, dst);
        return f;
    };
    lan(with_flags(client_frame(CLIENT_MAC, FIRST, REMOTE, 6, 40000, 80), 0x11, FIRST, REMOTE));
    EXPECT_EQ(share::nat_at(kd, 0, share::N_TCP), u64{share::TCP_FIN_OUT});
    Bytes fin = with_flags(server_frame(REMOTE, 6, 80, 50000), 0x11, REMOTE, OWN);
    EXPECT_EQ(share::inbound(kd, fin.data(), fin.size()), 1u);
    EXPECT_EQ(share::nat_at(kd, 0, share::N_TCP), u64{share::TCP_FIN_OUT | share::TCP_FIN_IN});
    // The reset is sent to port 50001, so it marks entry 1, the second flow.
    Bytes rst = with_flags(server_frame(REMOTE, 6, 80, 50001), 0x04, REMOTE, OWN);
    EXPECT_EQ(share::inbound(kd, rst.data(), rst.size()), 1u);
    EXPECT_EQ(share::nat_at(kd, 1, share::N_TCP), u64{share::TCP_RST});
}

TEST_F(Router, UplinkFramesThatAreNotTranslatedGoToTheStack) {
    gateway_seen();
    station(CLIENT_MAC, FIRST);
    // An echo request with identifier 0x4242 goes out with the identifier translated to port
    // 50000.
    lan(client_frame(CLIENT_MAC, FIRST, REMOTE, 1, 0x4242, 0));
    auto up = sent(0);
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(wire::be16(up[0].data(), 34 + 4), 50000);  // the identifier is translated
    EXPECT_TRUE(csum_ok(up[0]));
    struct Case {
        const char* what;
        Bytes frame;
        u64 taken;
    };
    // The IP destination (offset 16 of the IP header) is moved to OWN + 1, the uplink's neighbour.
    Bytes other_dst = server_frame(REMOTE, 1, 50000, 0);
    wire::put32(other_dst.data(), 14 + 16, OWN + 1);
    Bytes short_frame = server_frame(REMOTE, 1, 50000, 0);
    // 14 + 20 + 7 leaves only 7 of the 8 ICMP header bytes.
    short_frame.resize(14 + 20 + 7);
    // Only the echo reply that matches the identifier and the remote is taken. The rest, including
    // UDP to port 50000, which has no UDP entry, are left with inbound returning 0.
    Case cases[] = {
            {"echo reply", server_frame(REMOTE, 1, 50000, 0, 0), 1},
            {"unreachable", server_frame(REMOTE, 1, 50000, 0, 3), 0},
            {"echo request", server_frame(REMOTE, 1, 50000, 0, 8), 0},
            {"other identifier", server_frame(REMOTE, 1, 50001, 0, 0), 0},
            {"other remote", server_frame(REMOTE + 1, 1, 50000, 0, 0), 0},
            {"udp on the port", server_frame(REMOTE, 17, 7, 50000), 0},
            {"not for the uplink address", other_dst, 0},
            {"too short for the ports", short_frame, 0},
    };
    for (auto& c : cases) EXPECT_EQ(share::inbound(kd, c.frame.data(), c.frame.size()), c.taken) << c.what;
    auto down = sent(1);
    ASSERT_EQ(down.size(), 1u);
    // The reply reaches the station with its own identifier 0x4242 restored.
    EXPECT_EQ(wire::be16(down[0].data(), 34 + 4), 0x4242);
    EXPECT_TRUE(csum_ok(down[0]));
    // A client that holds another address by now gets nothing.
    share::client_set(kd, 0, share::C_ADDR, FIRST + 5);
    Bytes again = server_frame(REMOTE, 1, 50000, 0, 0);
    EXPECT_EQ(share::inbound(kd, again.data(), again.size()), 0u);
    // Sharing switched off leaves every frame to the stack.
    share::client_set(kd, 0, share::C_ADDR, FIRST);
    share::set_on(kd, 0);
    EXPECT_EQ(share::inbound(kd, again.data(), again.size()), 0u);
}

TEST_F(Router, LanFramesThatAreDroppedOrForwarded) {
    struct Case {
        const char* what;
        Bytes frame;
        u64 drops, out;
    };
    // 13 bytes are one short of an Ethernet header.
    Bytes runt(13, 0);
    Bytes ipx = client_frame(CLIENT_MAC, FIRST, REMOTE, 17, 1, 2);
    // Ethertype 0x8137 is neither IPv4 nor ARP.
    wire::put16(ipx.data(), 12, 0x8137);
    Bytes bad_ihl = client_frame(CLIENT_MAC, FIRST, REMOTE, 17, 1, 2);
    // 0x44 is version 4 with a header of 4 words (16 bytes), below the 20-byte minimum.
    bad_ihl[14] = 0x44;
    Bytes long_ihl = client_frame(CLIENT_MAC, FIRST, REMOTE, 17, 1, 2);
    // 0x4F asks for 15 words (60 bytes) of header, but only 40 IP bytes remain in the frame.
    long_ihl[14] = 0x4F;
    long_ihl.resize(14 + 40);
    Bytes gre = client_frame(CLIENT_MAC, FIRST, REMOTE, 17, 1, 2);
    // IP protocol 47 is none of TCP, UDP or ICMP.
    gre[14 + 9] = 47;
    Bytes lying_total = client_frame(CLIENT_MAC, FIRST, REMOTE, 17, 1, 2);
    // The claimed total of 1400 bytes is far beyond the 32 IP bytes that the frame holds.
    wire::put16(lying_total.data(), 14 + 2, 1400);
    Bytes stamp = client_frame(CLIENT_MAC, FIRST, ROUTER, 1, 1, 0);
    // ICMP type 13 to the router is not an echo request, so it gets no answer and is dropped.
    stamp[34] = 13;
    Case cases[] = {
            {"runt", runt, 1, 0},
            {"other ethernet type", ipx, 1, 0},
            {"header length 16", bad_ihl, 1, 0},
            {"header longer than the frame", long_ihl, 1, 0},
            {"to the LAN broadcast", client_frame(CLIENT_MAC, FIRST, wire::ip4(192, 168, 42, 255), 17, 1, 2), 1, 0},
            {"to the broadcast", client_frame(CLIENT_MAC, FIRST, 0xFFFFFFFF, 17, 1, 2), 1, 0},
            {"udp to the router", client_frame(CLIENT_MAC, FIRST, ROUTER, 17, 1, 53), 1, 0},
            {"timestamp request to the router", stamp, 1, 0},
            {"another protocol", gre, 1, 0},
            {"total beyond the frame", lying_total, 1, 0},
            {"to a host beyond", client_frame(CLIENT_MAC, FIRST, wire::ip4(10, 0, 0, 5), 17, 1, 2), 0, 1},
            {"inside the LAN", client_frame(CLIENT_MAC, FIRST, wire::ip4(192, 168, 42, 7), 17, 1, 2), 0, 1},
    };
    station(CLIENT_MAC, FIRST);
    // Before the gateway's MAC is known every forward is dropped and asked for.
    lan(client_frame(CLIENT_MAC, FIRST, REMOTE, 17, 1, 2));
    EXPECT_EQ(st(share::O_DROPS), 1u);
    auto asked = sent(0);
    ASSERT_GE(asked.size(), 1u);
    EXPECT_EQ(wire::eth_type(asked.back().data()), 0x0806);
    EXPECT_EQ(wire::arp_tpa(asked.back().data() + 14), GW);
    EXPECT_EQ(st(share::O_GW_SEEN), 0u);
    gateway_seen();
    // O_GW_SEEN rises only on the next pump turn after the gateway's MAC became known.
    share::pump(kd);
    EXPECT_EQ(st(share::O_GW_SEEN), 1u);
    for (auto& c : cases) {
        // Counters add up across cases, so each case is judged by its own differences.
        u64 drops = st(share::O_DROPS), out = st(share::O_OUT);
        lan(c.frame);
        EXPECT_EQ(st(share::O_DROPS) - drops, c.drops) << c.what;
        EXPECT_EQ(st(share::O_OUT) - out, c.out) << c.what;
    }
    EXPECT_TRUE(sent(1).empty());
}

TEST_F(Router, HeaderOptionsAreCoveredByTheHeaderChecksum) {
    gateway_seen();
    station(CLIENT_MAC, FIRST);
    Bytes f = client_frame(CLIENT_MAC, FIRST, REMOTE, 17, 7, 7);
    // Four NOP option bytes after the 20-byte header.
    f.insert(f.begin() + 34, {1, 1, 1, 1});
    // 0x46 is a header of 6 words, 24 bytes. The total grows by the 4 option bytes, and ip_fix
    // computes the header checksum again.
    f[14] = 0x46;
    wire::put16(f.data(), 16, wire::ip_total(f.data() + 14) + 4);
    share::ip_fix(f.data() + 14);
    lan(f);
    auto up = sent(0);
    ASSERT_EQ(up.size(), 1u);
    // Summing all 24 bytes to zero shows that the outgoing checksum includes the options.
    EXPECT_EQ(wire::checksum(up[0].data() + 14, 24), 0);
    // UDP now starts at 14 + 24 = 38, and its source port is translated to 50000.
    EXPECT_EQ(wire::udp_sport(up[0].data() + 38), 50000);
    EXPECT_TRUE(csum_ok(up[0]));
}

TEST_F(Router, TheUplinkPumpHandsTranslatedRepliesOverAndKeepsTheRest) {
    // The gateway asks for the kernel: the library answers and learns it.
    Bytes ask(42, 0);
    u8 bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, zero[6] = {};
    wire::eth_build(ask.data(), bcast, GW_MAC, 0x0806);
    wire::arp_build(ask.data() + 14, 1, GW_MAC, GW, zero, OWN);
    arrives(0, ask);
    inet::pump(kd);
    ASSERT_EQ(sent(0).size(), 1u);
    station(CLIENT_MAC, FIRST);
    lan(client_frame(CLIENT_MAC, FIRST, REMOTE, 6, 40000, 80));
    ASSERT_EQ(sent(0).size(), 1u);
    // The reply of the flow goes to the station and never reaches the
    // kernel's own TCP, which would answer a stranger's segment with a reset.
    arrives(0, server_frame(REMOTE, 6, 80, 50000));
    // inet::pump takes the frame from card 0, and it ends up on card 1 with nothing sent back on
    // the uplink.
    inet::pump(kd);
    EXPECT_TRUE(sent(0).empty());
    ASSERT_EQ(sent(1).size(), 1u);
    // A segment to a port without an entry is the stack's: it resets it.
    arrives(0, server_frame(REMOTE, 6, 80, 50001));
    inet::pump(kd);
    auto reset = sent(0);
    ASSERT_EQ(reset.size(), 1u);
    EXPECT_NE(wire::tcp_flags(reset[0].data() + 34) & wire::TCP_RST, 0);
    EXPECT_TRUE(sent(1).empty());
}

TEST_F(Router, APumpTurnTakesSixteenFrames) {
    // Twenty ARP requests wait on the LAN card at once.
    for (u64 i = 0; i < 20; ++i) arrives(1, arp_request_for_test(i));
    // A turn handles at most 16 frames: 16, then the remaining 4, then none. Every turn is
    // counted, including the empty third one.
    EXPECT_EQ(share::pump(kd), 16u);
    EXPECT_EQ(share::pump(kd), 4u);
    EXPECT_EQ(share::pump(kd), 0u);
    EXPECT_EQ(st(share::O_TURNS), 3u);
    EXPECT_EQ(st(share::O_ARPS), 20u);
    EXPECT_EQ(virtio::unit(kd, 1).rx_held, 0u);
    // Switched off, the LAN card is left alone.
    share::set_on(kd, 0);
    // With sharing off, pump returns 0 and the turn counter does not move.
    arrives(1, arp_request_for_test(0));
    EXPECT_EQ(share::pump(kd), 0u);
    EXPECT_EQ(st(share::O_TURNS), 3u);
}

// ---- DHCP, ARP and echo ----

// A DHCP message from mac; a request may name the address it wants
// (option 50), the server it chose (option 54) and the address it holds
// (ciaddr, when renewing).
Bytes dhcp_msg(const u8* mac, u64 type, u64 bootp_len = 300, bool cookie = true, u32 want = 0, u32 server = 0,
               u32 ciaddr = 0) {
    // The 42 bytes are Ethernet 14, IP 20 and UDP 8. bootp_len is the BOOTP message after them.
    Bytes f(42 + bootp_len, 0);
    u8 bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    wire::eth_build(f.data(), bcast, mac, 0x0800);
    wire::ip_build(f.data() + 14, 0, 17, 0, 0xFFFFFFFF, 8 + bootp_len);
    u8* m = f.data() + 42;
    // op 1 is a request. The transaction id is at byte 4, and the DHCP magic cookie at 236
    // precedes the options at 240.
    m[0] = 1;
    wire::put32(m, 4, 0xA0B0C0D0);
    if (cookie) wire::put32(m, 236, 0x63825363);
    // 244 bytes is the least that holds the pad and the three-byte message type option. Shorter
    // messages carry no options at all.
    if (bootp_len >= 244) {
        m[240] = 0;  // a pad first
        m[241] = 53;
        m[242] = 1;
        m[243] = static_cast<u8>(type);
        u64 p = 244;
        if (want != 0) p = share::put_opt(m, p, 50, 4, want);
        if (server != 0) p = share::put_opt(m, p, 54, 4, server);
        // The end option is written only if there is a byte left for it.
        if (bootp_len > p) m[p] = 255;
    }
    // ciaddr sits at byte 12 and the client hardware address at byte 28.
    wire::put32(m, 12, ciaddr);
    wire::copy(m + 28, mac, 6);
    // The datagram goes from port 68 to port 67.
    wire::udp_build(f.data() + 34, 68, 67, bootp_len, 0, 0xFFFFFFFF);
    return f;
}

TEST_F(Router, DhcpHandsOutThePoolInOrder) {
    u8 mac2[6] = {2, 0, 0, 0, 0, 0x20};
    // The replies are an offer, an offer to a second station, a repeated offer to the first
    // station at the same address, then an ACK.
    lan(dhcp_msg(CLIENT_MAC, 1));
    lan(dhcp_msg(mac2, 1));
    lan(dhcp_msg(CLIENT_MAC, 1));
    lan(dhcp_msg(CLIENT_MAC, 3));
    auto out = sent(1);
    ASSERT_EQ(out.size(), 4u);
    u32 want[] = {FIRST, FIRST + 1, FIRST, FIRST};
    u8 type[] = {2, 2, 2, 5};
    for (u64 i = 0; i < 4; ++i) {
        // 342 is 42 header bytes plus a 300-byte BOOTP reply. yiaddr is at byte 16 of the message,
        // and the reply's message type is the byte at option offset 242.
        EXPECT_EQ(out[i].size(), 342u);
        EXPECT_EQ(wire::be32(out[i].data(), 42 + 16), want[i]) << i;
        EXPECT_EQ(out[i][42 + 240 + 2], type[i]) << i;
        EXPECT_TRUE(csum_ok(out[i])) << i;
    }
    EXPECT_EQ(st(share::O_OFFERS), 3u);
    EXPECT_EQ(st(share::O_ACKS), 1u);
    EXPECT_EQ(share::clients(kd), 2u);
    // The identification counts up with each reply.
    EXPECT_EQ(wire::ip_id(out[3].data() + 14), 4);
}

TEST_F(Router, DhcpMessagesDroppedOrIgnored) {
    Bytes release = dhcp_msg(CLIENT_MAC, 7), inform = dhcp_msg(CLIENT_MAC, 8);
    // A frame changed after it was built has its UDP checksum set to 0, which means none was sent,
    // rather than being computed again.
    Bytes reply_op = dhcp_msg(CLIENT_MAC, 1);
    reply_op[42] = 2;
    wire::put16(reply_op.data(), 34 + 6, 0);
    Bytes no_type = dhcp_msg(CLIENT_MAC, 1);
    // An end option at 241 closes the options before any message type.
    no_type[42 + 241] = 255;
    wire::put16(no_type.data(), 34 + 6, 0);
    struct Case {
        const char* what;
        Bytes frame;
        u64 drops;
    } cases[] = {
            {"243 bytes", dhcp_msg(CLIENT_MAC, 1, 243), 1},
            {"no cookie", dhcp_msg(CLIENT_MAC, 1, 300, false), 0},
            {"release", release, 0},
            {"inform", inform, 0},
            {"a reply", reply_op, 0},
            {"no message type", no_type, 0},
    };
    // Only the 243-byte message counts as a drop. The others are passed over silently, and the
    // final checks show that no reply at all was sent.
    for (auto& c : cases) {
        u64 drops = st(share::O_DROPS);
        lan(c.frame);
        EXPECT_EQ(st(share::O_DROPS) - drops, c.drops) << c.what;
    }
    EXPECT_TRUE(sent(1).empty());
    EXPECT_EQ(st(share::O_OFFERS) + st(share::O_ACKS), 0u);
}

TEST_F(Router, SeventeenthStationAndExhaustedPool) {
    // Sixteen stations hold leases: the seventeenth finds no record to take.
    for (u8 i = 0; i < 17; ++i) {
        u8 mac[6] = {2, 0, 0, 0, 1, i};
        lan(dhcp_msg(mac, 1));
        // The first sixteen stations both discover and request. The seventeenth only discovers,
        // and that is the one dropped.
        if (i < 16) lan(dhcp_msg(mac, 3));
    }
    EXPECT_EQ(share::clients(kd), 16u);
    EXPECT_EQ(st(share::O_OFFERS), 16u);
    EXPECT_EQ(st(share::O_ACKS), 16u);
    EXPECT_EQ(st(share::O_DROPS), 1u);
    auto out = sent(1);
    ASSERT_EQ(out.size(), 32u);
    // The 32nd reply is the ACK of the sixteenth station, FIRST + 15.
    EXPECT_EQ(wire::be32(out[31].data(), 42 + 16), FIRST + 15);

    share::init(kd);
    share::set_on(kd, 1);
    // The pool is FIRST through FIRST + 1, two addresses, so the third station's discover is
    // dropped.
    share::set_pool(kd, FIRST, FIRST + 1);
    for (u8 i = 0; i < 3; ++i) {
        u8 mac[6] = {2, 0, 0, 0, 2, i};
        lan(dhcp_msg(mac, 1));
    }
    EXPECT_EQ(st(share::O_OFFERS), 2u);
    EXPECT_EQ(st(share::O_DROPS), 1u);
    // Index 2 lies past the two-address pool and 16 past the records, and both give 0.
    EXPECT_EQ(share::address_for(kd, 2), 0u);
    EXPECT_EQ(share::address_for(kd, 16), 0u);
}

TEST(ShareOptions, OptAtWalksPadsAndStopsAtTheEnd) {
    u8 m[260] = {};
    // The layout is a pad at 240, option 12 at 241–245, option 51 at 246–251 and the end at 252.
    u64 p = 240;
    m[p++] = 0;
    p = share::put_opt(m, p, 12, 3, 0x414243);
    p = share::put_opt(m, p, 51, 4, 3600);
    m[p] = 255;
    u64 n = 0;
    const u8* v = share::opt_at(m, sizeof m, 51, &n);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(wire::be32(v, 0), 3600u);
    // On a miss, n is reset to 0 as well as the null pointer being returned.
    EXPECT_EQ(share::opt_at(m, sizeof m, 53, &n), nullptr);
    EXPECT_EQ(n, 0u);
    // An option running past the message is not found.
    EXPECT_EQ(share::opt_at(m, 249, 51, &n), nullptr);
    EXPECT_EQ(share::opt_at(m, 241, 12, &n), nullptr);
}

Bytes arp_request(const u8* mac, u32 sender, u32 target) {
    Bytes f(42, 0);
    u8 bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, zero[6] = {};
    wire::eth_build(f.data(), bcast, mac, 0x0806);
    wire::arp_build(f.data() + 14, 1, mac, sender, zero, target);
    return f;
}

TEST_F(Router, SpoofedSourcesMakeNoRecordsAndIdleOnesExpire) {
    gateway_seen();
    kstate::set(kd, layout::TICKS, 1000);
    // Sixteen forged source addresses sending plain traffic take no record.
    for (u8 i = 0; i < 16; ++i) {
        u8 mac[6] = {2, 0, 0, 0, 3, i};
        lan(client_frame(mac, FIRST + 20 + i, REMOTE, 17, 1000 + i, 53));
    }
    // The forwarded frames are drained from the uplink. They do not matter here.
    sent(0);
    EXPECT_EQ(share::clients(kd), 0u);
    // A station that was offered an address and never took it goes after a
    // minute of silence; one that keeps talking stays.
    u8 quiet[6] = {2, 0, 0, 0, 4, 1}, talker[6] = {2, 0, 0, 0, 4, 7};
    // quiet is offered FIRST and talker FIRST + 1. Neither requests, so both stay unleased.
    lan(dhcp_msg(quiet, 1));
    lan(dhcp_msg(talker, 1));
    sent(1);
    EXPECT_EQ(share::clients(kd), 2u);
    kstate::set(kd, layout::TICKS, 1000 + share::UNLEASED_IDLE_TICKS - 100);
    // talker's ARP 100 ticks before the limit refreshes it, and quiet stays silent from tick 1000.
    lan(arp_request(talker, FIRST + 1, ROUTER));
    sent(1);
    kstate::set(kd, layout::TICKS, 1000 + share::UNLEASED_IDLE_TICKS);
    // Idle for exactly UNLEASED_IDLE_TICKS still keeps the record; two ticks more expire it.
    EXPECT_EQ(share::clients(kd), 2u) << "a minute's silence is not yet idle";
    kstate::set(kd, layout::TICKS, 1000 + share::UNLEASED_IDLE_TICKS + 2);
    EXPECT_EQ(share::clients(kd), 1u);
    // client_find returns CLIENTS for a MAC that has no record.
    EXPECT_EQ(share::client_find(kd, mac_word(quiet)), share::CLIENTS);
    lan(dhcp_msg(CLIENT_MAC, 1));
    auto offer = sent(1);
    ASSERT_EQ(offer.size(), 1u);
    EXPECT_EQ(offer[0][42 + 240 + 2], 2);
    // The expired record's address went back to the pool: the lowest free one.
    EXPECT_EQ(wire::be32(offer[0].data(), 42 + 16), FIRST);
    u64 c = share::client_find(kd, mac_word(CLIENT_MAC));
    ASSERT_LT(c, share::CLIENTS);
    EXPECT_EQ(share::client_at(kd, c, share::C_ADDR), FIRST);
    EXPECT_EQ(share::clients(kd), 2u);
    EXPECT_LT(share::client_find(kd, mac_word(talker)), share::CLIENTS);
}

// The reply the router sent last on the LAN: its DHCP message type and the
// address it gives (0 when it sent nothing).
struct Reply {
    // type is read at byte 42 + 242 and addr is yiaddr. A reply too short to hold them leaves both
    // at 0.
    u64 type = 0;
    u32 addr = 0;
};

TEST_F(Router, RequestsAreAcknowledgedOnlyForWhatWasOfferedOrLeased) {
    const u32 OTHER_SERVER = wire::ip4(192, 168, 42, 2);
    u8 other[6] = {2, 0, 0, 0, 9, 9};
    // Drains the LAN card and keeps the last DHCP reply among the frames, so ARP answers in
    // between are passed over.
    auto last = [&]() {
        Reply r;
        auto out = sent(1);
        for (auto& f : out)
            if (f.size() > 42 + 243 && wire::eth_type(f.data()) == 0x0800) {
                r.type = f[42 + 242];
                r.addr = wire::be32(f.data(), 42 + 16);
            }
        return r;
    };
    auto offered = [&](const u8* mac) {
        lan(dhcp_msg(mac, 1));
        return last().addr;
    };
    // Discover, then request the offered address, so the station holds a lease. The ACK is
    // drained.
    auto leased = [&](const u8* mac) {
        u32 a = offered(mac);
        lan(dhcp_msg(mac, 3, 300, true, a));
        last();
        return a;
    };
    struct Case {
        const char* what;
        // before() may send frames of its own. The call to last() after it drops their replies, so
        // only the answer to the request is judged.
        std::function<Bytes()> before;  // what happened first; the request
        u64 type;                       // 5 ACK, 6 NAK, 0 nothing
        u32 addr;
        bool record;  // the station has a record afterwards
    } cases[] = {
            {"a bare request from a station never seen",
             [&] { return dhcp_msg(CLIENT_MAC, 3, 300, true, FIRST); }, 6, 0, false},
            {"a bare request naming no address", [&] { return dhcp_msg(CLIENT_MAC, 3); }, 6, 0, false},
            {"an address the station only claimed by ARP",
             [&] {
                 lan(arp_request(CLIENT_MAC, FIRST + 5, ROUTER));
                 return dhcp_msg(CLIENT_MAC, 3, 300, true, FIRST + 5);
             },
             6, 0, true},
            {"the offered address",
             [&] { return dhcp_msg(CLIENT_MAC, 3, 300, true, offered(CLIENT_MAC), ROUTER); }, 5, FIRST, true},
            {"after an offer, naming no address",
             [&] {
                 offered(CLIENT_MAC);
                 return dhcp_msg(CLIENT_MAC, 3);
             },
             5, FIRST, true},
            {"after an offer, another address",
             [&] {
                 offered(CLIENT_MAC);
                 return dhcp_msg(CLIENT_MAC, 3, 300, true, FIRST + 9);
             },
             6, 0, true},
            {"after an offer, another server chosen",
             [&] { return dhcp_msg(CLIENT_MAC, 3, 300, true, offered(CLIENT_MAC), OTHER_SERVER); }, 0, 0, true},
            {"a renewal of the lease",
             [&] { return dhcp_msg(CLIENT_MAC, 3, 300, true, 0, 0, leased(CLIENT_MAC)); }, 5, FIRST, true},
            {"another station's leased address",
             [&] {
                 u32 a = leased(other);
                 return dhcp_msg(CLIENT_MAC, 3, 300, true, a);
             },
             6, 0, false},
            {"another station's offered address",
             [&] {
                 u32 a = offered(other);
                 return dhcp_msg(CLIENT_MAC, 3, 300, true, a);
             },
             6, 0, false},
    };
    for (auto& c : cases) {
        // Each case starts from an empty router, so one case's records cannot affect the next.
        share::init(kd);
        share::set_on(kd, 1);
        sent(1);
        Bytes request = c.before();
        last();
        u64 acks = st(share::O_ACKS);
        lan(request);
        Reply r = last();
        EXPECT_EQ(r.type, c.type) << c.what;
        EXPECT_EQ(r.addr, c.addr) << c.what;
        EXPECT_EQ(st(share::O_ACKS) - acks, c.type == 5 ? 1u : 0u) << c.what;
        u64 rec = share::client_find(kd, mac_word(CLIENT_MAC));
        EXPECT_EQ(rec < share::CLIENTS, c.record) << c.what;
        // When the station has no record, rec is CLIENTS, and client_leased must still read as not
        // leased.
        EXPECT_EQ(share::client_leased(kd, rec), c.type == 5) << c.what;
    }
}

TEST_F(Router, MadeUpStationsCannotHoldTheTable) {
    gateway_seen();
    u64 t = 1000;
    kstate::set(kd, layout::TICKS, t);
    // Sixteen made-up stations send bare requests: all refused, none holds a record.
    for (u8 i = 0; i < 16; ++i) {
        u8 mac[6] = {2, 0, 0, 0, 5, i};
        // Each bare request names an address that was never offered, so it is refused with a NAK.
        lan(dhcp_msg(mac, 3, 300, true, FIRST + i));
    }
    auto naks = sent(1);
    ASSERT_EQ(naks.size(), 16u);
    for (auto& f : naks) EXPECT_EQ(f[42 + 242], 6);
    EXPECT_EQ(share::clients(kd), 0u);
    EXPECT_EQ(st(share::O_ACKS), 0u);

    // Two stations hold leases and a third, with a static address, has a
    // flow through the router; made-up stations fill the rest by asking,
    // one after another, and by ARP.
    u8 a[6] = {2, 0, 0, 0, 6, 1}, b[6] = {2, 0, 0, 0, 6, 2}, flow[6] = {2, 0, 0, 0, 6, 3};
    // a and b are discovered and requested in turn, and take FIRST and FIRST + 1.
    for (const u8* m : {a, b}) {
        lan(dhcp_msg(m, 1));
        lan(dhcp_msg(m, 3));
    }
    // flow claims FIRST + 40 by ARP and then opens a UDP flow from it.
    station(flow, FIRST + 40);
    lan(client_frame(flow, FIRST + 40, REMOTE, 17, 4000, 53));
    sent(0);
    // Each made-up station is seen one tick after the previous one, the even ones by discover and
    // the odd ones by an ARP from address 0. With a, b and flow that makes sixteen records.
    for (u8 i = 0; i < 13; ++i) {
        kstate::set(kd, layout::TICKS, ++t);
        u8 mac[6] = {2, 0, 0, 0, 7, i};
        if (i % 2 == 0) lan(dhcp_msg(mac, 1));
        else lan(arp_request(mac, 0, ROUTER));
    }
    sent(1);
    ASSERT_EQ(share::clients(kd), 16u);
    // Each new station takes the place of the made-up one seen longest ago;
    // the leases and the flow stay.
    struct Case {
        const char* what;
        u8 newcomer;
        u8 gone;  // index of the made-up station evicted
    } cases[] = {{"first newcomer", 0x10, 0}, {"second newcomer", 0x11, 1}, {"third newcomer", 0x12, 2}};
    // The newcomers displace the made-up stations in the order they were seen: 0, then 1, then 2.
    for (auto& c : cases) {
        kstate::set(kd, layout::TICKS, ++t);
        u8 mac[6] = {2, 0, 0, 0, 8, c.newcomer}, gone[6] = {2, 0, 0, 0, 7, c.gone};
        lan(dhcp_msg(mac, 1));
        auto out = sent(1);
        ASSERT_EQ(out.size(), 1u) << c.what;
        EXPECT_EQ(out[0][42 + 242], 2) << c.what;
        EXPECT_LT(share::client_find(kd, mac_word(mac)), share::CLIENTS) << c.what;
        EXPECT_EQ(share::client_find(kd, mac_word(gone)), share::CLIENTS) << c.what;
        for (const u8* m : {a, b, flow}) EXPECT_LT(share::client_find(kd, mac_word(m)), share::CLIENTS) << c.what;
        EXPECT_EQ(share::clients(kd), 16u) << c.what;
    }

    // With every record leased, a newcomer finds none.
    share::init(kd);
    share::set_on(kd, 1);
    // Every record now holds a lease, so the newcomer's discover gets no reply and counts one
    // drop.
    for (u8 i = 0; i < 16; ++i) {
        u8 mac[6] = {2, 0, 0, 0, 9, i};
        lan(dhcp_msg(mac, 1));
        lan(dhcp_msg(mac, 3));
    }
    sent(1);
    u64 drops = st(share::O_DROPS);
    lan(dhcp_msg(CLIENT_MAC, 1));
    EXPECT_TRUE(sent(1).empty());
    EXPECT_EQ(st(share::O_DROPS) - drops, 1u);
}

// Past DHCP a frame goes on only from the address its MAC holds: leased,
// or claimed by its own ARP when DHCP gave it nothing.
TEST_F(Router, LanSourcesTheSenderDoesNotHoldAreDropped) {
    gateway_seen();
    const u8 leased[6] = {2, 0, 0, 0, 0x0A, 1}, claimed[6] = {2, 0, 0, 0, 0x0A, 2}, offered[6] = {2, 0, 0, 0, 0x0A, 3};
    const u8 stranger[6] = {2, 0, 0, 0, 0x0A, 4}, late[6] = {2, 0, 0, 0, 0x0A, 5};
    const u32 STATIC = FIRST + 40, OUTSIDE = wire::ip4(172, 16, 3, 9);
    kstate::set(kd, layout::TICKS, 100);
    lan(dhcp_msg(leased, 1));
    // leased holds FIRST, claimed holds FIRST + 40 by ARP, offered was offered FIRST + 1 only, and
    // late claims FIRST, which leased already holds.
    lan(dhcp_msg(leased, 3));  // FIRST
    station(claimed, STATIC);
    lan(dhcp_msg(offered, 1));  // FIRST + 1, never requested
    station(late, FIRST);       // claims the leased address by ARP: not its own
    sent(1);
    struct Case {
        const char* what;
        const u8* mac;
        u32 src, dst;
        bool passes;
    } cases[] = {
            {"leased station from its address", leased, FIRST, REMOTE, true},
            {"leased station from outside the LAN", leased, OUTSIDE, REMOTE, false},
            {"leased station from another station's address", leased, STATIC, REMOTE, false},
            {"leased station from no address", leased, 0, REMOTE, false},
            {"static station from its ARP address", claimed, STATIC, REMOTE, true},
            {"static station from the leased address", claimed, FIRST, REMOTE, false},
            {"offered, not yet acknowledged", offered, FIRST + 1, REMOTE, false},
            {"unknown MAC from a leased address", stranger, FIRST, REMOTE, false},
            {"unknown MAC from outside the LAN", stranger, OUTSIDE, REMOTE, false},
            {"ARP claim of a held address", late, FIRST, REMOTE, false},
            {"echo to the router from a made-up source", leased, OUTSIDE, ROUTER, false},
    };
    for (auto& c : cases) {
        u64 out = st(share::O_OUT), strays = st(share::O_STRAYS), drops = st(share::O_DROPS);
        // Frames to the router are echo requests. The others are UDP from port 5000 to port 53 at
        // REMOTE.
        Bytes f = client_frame(c.mac, c.src, c.dst, c.dst == ROUTER ? 1 : 17, 5000, 53);
        lan(f);
        u64 up = sent(0).size(), down = sent(1).size();
        // A passing frame yields one frame on either card. A failing one yields none and counts
        // once as a stray and once as a drop.
        EXPECT_EQ(up + down, c.passes ? 1u : 0u) << c.what;
        EXPECT_EQ(st(share::O_OUT) - out, c.passes ? 1u : 0u) << c.what;
        EXPECT_EQ(st(share::O_STRAYS) - strays, c.passes ? 0u : 1u) << c.what;
        EXPECT_EQ(st(share::O_DROPS) - drops, c.passes ? 0u : 1u) << c.what;
    }
    // Two entries are live: the flows of the two passing cases to REMOTE.
    EXPECT_EQ(share::nat_live(kd), 2u);
    // A lease that ran out unrenewed holds its address no more, though the
    // station was heard from just before.
    kstate::set(kd, layout::TICKS, 100 + share::lease(kd) * share::TICKS_PER_S - 10);
    station(leased, FIRST);
    kstate::set(kd, layout::TICKS, 100 + share::lease(kd) * share::TICKS_PER_S + 2);
    ASSERT_LT(share::client_find(kd, mac_word(leased)), share::CLIENTS);
    lan(client_frame(leased, FIRST, REMOTE, 17, 5000, 53));
    EXPECT_TRUE(sent(0).empty());
    // Nine cases above failed, so this frame makes ten strays.
    EXPECT_EQ(st(share::O_STRAYS), 10u);
}

// Sixteen stations take leases at tick T and then act at T + 10 as each
// case says; a newcomer asks by DHCP. A leased record goes to the newcomer
// once its station has sent nothing the router took (a frame from its own
// address, a request it acknowledged) for LEASE_SILENT_TICKS and has no live
// flow: an ARP or a made-up source is no sign of life, and one frame keeps
// a record for a minute, not for the whole lease.
TEST_F(Router, AFullTableGivesASilentLeaseToANewStation) {
    gateway_seen();
    const u64 T = 1000, QUIET = share::LEASE_SILENT_TICKS;
    // NOTHING sends nothing. ARP claims the station's own address. SPOOF uses a 172.16 source.
    // PING echoes to the router. RENEW requests with ciaddr set. TCP opens a flow to REMOTE.
    enum Act { NOTHING, ARP, SPOOF, PING, RENEW, TCP };
    struct Case {
        const char* what;
        Act all, five;  // what stations 0..15 did after their lease, and station 5
        u64 after;      // ticks after T when the newcomer asks
        i64 given;      // the station whose record the newcomer takes, -1 none
    } cases[] = {
            {"silent, not yet a minute after the lease", NOTHING, NOTHING, QUIET, -1},
            {"silent a minute after the lease", NOTHING, NOTHING, QUIET + 2, 0},
            {"made-up sources are no sign of life", SPOOF, SPOOF, QUIET + 2, 0},
            {"an ARP is no sign of life", ARP, ARP, 10 + QUIET + 2, 0},
            {"one ping keeps a record a minute", PING, PING, 10 + QUIET, -1},
            {"one ping does not keep it for the lease", PING, PING, 10 + QUIET + 2, 0},
            {"only station 5 is silent", PING, NOTHING, QUIET + 2, 5},
            {"only station 5 only sent an ARP", PING, ARP, QUIET + 2, 5},
            {"a renewal is a sign of life", PING, RENEW, QUIET + 2, -1},
            {"a live flow keeps a silent station", NOTHING, TCP, 10 + QUIET + 2, 0},
            {"every station silent for the whole lease", NOTHING, NOTHING, 50 * 60 * share::TICKS_PER_S, 0},
    };
    for (auto& c : cases) {
        share::init(kd);
        share::set_on(kd, 1);
        kstate::set(kd, layout::TICKS, T);
        // All sixteen stations take FIRST through FIRST + 15 at tick T, one address each in order.
        for (u8 i = 0; i < 16; ++i) {
            u8 mac[6] = {2, 0, 0, 0, 0x0B, i};
            lan(dhcp_msg(mac, 1));
            lan(dhcp_msg(mac, 3));
        }
        sent(1);
        ASSERT_EQ(st(share::O_ACKS), 16u) << c.what;
        kstate::set(kd, layout::TICKS, T + 10);
        for (u8 i = 0; i < 16; ++i) {
            u8 mac[6] = {2, 0, 0, 0, 0x0B, i};
            u32 own = FIRST + i;
            switch (i == 5 ? c.five : c.all) {
                case NOTHING: break;
                case ARP: lan(arp_request(mac, own, ROUTER)); break;
                case SPOOF: lan(client_frame(mac, wire::ip4(172, 16, 0, i), REMOTE, 17, 7, 7)); break;
                case PING: lan(client_frame(mac, own, ROUTER, 1, 7, 0)); break;
                case RENEW: lan(dhcp_msg(mac, 3, 300, true, 0, 0, own)); break;
                case TCP: lan(client_frame(mac, own, REMOTE, 6, 4000, 80)); break;
            }
        }
        // Whatever the acts produced on either card is drained, so that only the newcomer's offer
        // is counted.
        sent(0);
        sent(1);
        kstate::set(kd, layout::TICKS, T + c.after);
        lan(dhcp_msg(CLIENT_MAC, 1));
        auto out = sent(1);
        EXPECT_EQ(out.size(), c.given >= 0 ? 1u : 0u) << c.what;
        EXPECT_EQ(st(share::O_RECLAIMED), c.given >= 0 ? 1u : 0u) << c.what;
        for (u8 i = 0; i < 16; ++i) {
            u8 mac[6] = {2, 0, 0, 0, 0x0B, i};
            // Every station keeps its record except the one given, if any. When given is -1, no
            // record is lost.
            EXPECT_EQ(share::client_find(kd, mac_word(mac)) < share::CLIENTS, c.given != i) << c.what << " " << +i;
        }
        if (c.given < 0 || out.empty()) continue;
        // The newcomer is offered the address the silent station held.
        EXPECT_EQ(out[0][42 + 242], 2) << c.what;
        EXPECT_EQ(wire::be32(out[0].data(), 42 + 16), FIRST + static_cast<u32>(c.given)) << c.what;
        // Its request is acknowledged; the silent station's renewal is refused.
        lan(dhcp_msg(CLIENT_MAC, 3));
        u8 gone[6] = {2, 0, 0, 0, 0x0B, static_cast<u8>(c.given)};
        // The displaced station renews with ciaddr naming its old address, and gets a NAK.
        lan(dhcp_msg(gone, 3, 300, true, 0, 0, FIRST + static_cast<u32>(c.given)));
        auto replies = sent(1);
        ASSERT_EQ(replies.size(), 2u) << c.what;
        EXPECT_EQ(replies[0][42 + 242], 5) << c.what;
        EXPECT_EQ(replies[1][42 + 242], 6) << c.what;
    }
}

TEST_F(Router, AFlowKeepsAStaticStationOnlyWhileItIsLive) {
    gateway_seen();
    u64 t = 1000;
    kstate::set(kd, layout::TICKS, t);
    u8 flow[6] = {2, 0, 0, 0, 6, 3};
    // The static station claims FIRST + 40 and, at tick t, opens the UDP flow that may keep its
    // record.
    station(flow, FIRST + 40);
    lan(client_frame(flow, FIRST + 40, REMOTE, 17, 4000, 53));
    sent(0);
    // Fifteen leased stations that speak after their lease hold the rest.
    for (u8 i = 0; i < 15; ++i) {
        u8 mac[6] = {2, 0, 0, 0, 7, i};
        lan(dhcp_msg(mac, 1));
        lan(dhcp_msg(mac, 3));
        // Each leased station pings the router after its lease, which the router takes as a sign
        // of life.
        lan(client_frame(mac, FIRST + i, ROUTER, 1, 7, 0));
    }
    sent(1);
    // The static station keeps talking to the router, so it never goes
    // idle; only its flow decides.
    struct Case {
        u64 at;
        bool kept;
    } cases[] = {{share::NAT_DATAGRAM_LIVE_TICKS, true}, {share::NAT_DATAGRAM_LIVE_TICKS + 2, false}};
    for (auto& c : cases) {
        // The ARP a tick before each check keeps the static station from going idle, so only its
        // flow's age decides.
        kstate::set(kd, layout::TICKS, t + c.at - 1);
        lan(arp_request(flow, FIRST + 40, ROUTER));
        sent(1);
        kstate::set(kd, layout::TICKS, t + c.at);
        // At NAT_DATAGRAM_LIVE_TICKS the flow is still live and the newcomer finds no room. Two
        // ticks later the static station's record goes to the newcomer.
        lan(dhcp_msg(CLIENT_MAC, 1));
        EXPECT_EQ(share::client_find(kd, mac_word(flow)) < share::CLIENTS, c.kept) << c.at;
        EXPECT_EQ(share::client_find(kd, mac_word(CLIENT_MAC)) < share::CLIENTS, !c.kept) << c.at;
        sent(1);
    }
}

TEST_F(Router, ALeasedStationKeepsItsRecordForTheLease) {
    kstate::set(kd, layout::TICKS, 500);
    lan(dhcp_msg(CLIENT_MAC, 1));
    lan(dhcp_msg(CLIENT_MAC, 3));
    ASSERT_EQ(sent(1).size(), 2u);
    u64 c = share::client_find(kd, mac_word(CLIENT_MAC));
    ASSERT_LT(c, share::CLIENTS);
    EXPECT_NE(share::client_at(kd, c, share::C_LEASED), 0u);
    // The lease is reported in seconds and converted to ticks here.
    u64 lease_ticks = share::lease(kd) * share::TICKS_PER_S;
    struct Case {
        u64 idle;
        bool kept;
    } cases[] = {{share::UNLEASED_IDLE_TICKS + 1, true}, {lease_ticks, true}, {lease_ticks + 1, false}};
    for (auto& k : cases) {
        kstate::set(kd, layout::TICKS, 500 + k.idle);
        EXPECT_EQ(!share::client_expired(kd, c), k.kept) << k.idle;
        EXPECT_EQ(share::client_by_ip(kd, FIRST) == c, k.kept) << k.idle;
    }
}

TEST_F(Router, ArpAnswersForItselfAndBeyondTheLan) {
    struct Case {
        const char* what;
        u32 sender, target;
        bool answered;
    } cases[] = {
            {"the router", FIRST, ROUTER, true},
            {"beyond the LAN", FIRST, wire::ip4(8, 8, 8, 8), true},
            {"all ones", FIRST, 0xFFFFFFFF, true},
            {"another station", FIRST, wire::ip4(192, 168, 42, 77), false},
            {"probe", 0, ROUTER, true},
    };
    for (auto& c : cases) {
        lan(arp_request(CLIENT_MAC, c.sender, c.target));
        auto out = sent(1);
        ASSERT_EQ(out.size(), c.answered ? 1u : 0u) << c.what;
        if (!c.answered) continue;
        // In the ARP reply, the sender MAC is at byte 8, the sender address at 14, the target MAC
        // at 18 and the target address at 24.
        const u8* a = out[0].data() + 14;
        EXPECT_EQ(out[0].size(), 42u);
        EXPECT_EQ(std::memcmp(out[0].data(), CLIENT_MAC, 6), 0) << c.what;
        EXPECT_EQ(std::memcmp(out[0].data() + 6, LAN_MAC, 6), 0) << c.what;
        EXPECT_EQ(wire::arp_op(a), 2) << c.what;
        EXPECT_EQ(std::memcmp(a + 8, LAN_MAC, 6), 0) << c.what;
        EXPECT_EQ(wire::arp_spa(a), c.target) << c.what;
        EXPECT_EQ(std::memcmp(a + 18, CLIENT_MAC, 6), 0) << c.what;
        EXPECT_EQ(wire::arp_tpa(a), c.sender) << c.what;
    }
    // Four of the five cases were answered, and four ARPs are counted.
    EXPECT_EQ(st(share::O_ARPS), 4u);
    // The sender address replaces the client's; a probe's 0 and a foreign one do not.
    EXPECT_EQ(share::client_at(kd, 0, share::C_ADDR), FIRST);
    lan(arp_request(CLIENT_MAC, wire::ip4(192, 168, 42, 130), ROUTER));
    EXPECT_EQ(share::client_at(kd, 0, share::C_ADDR), wire::ip4(192, 168, 42, 130));
    lan(arp_request(CLIENT_MAC, wire::ip4(10, 9, 9, 9), ROUTER));
    EXPECT_EQ(share::client_at(kd, 0, share::C_ADDR), wire::ip4(192, 168, 42, 130));
    // Short or non-Ethernet ARP is ignored without an answer.
    Bytes bad = arp_request(CLIENT_MAC, FIRST, ROUTER);
    // Byte 4 of ARP is the hardware address length. 8 is not Ethernet's 6.
    bad[14 + 4] = 8;
    lan(bad);
    Bytes runt = arp_request(CLIENT_MAC, FIRST, ROUTER);
    runt.resize(41);
    lan(runt);
    sent(1);
    // Both of the last two requests were answered, making 6. The bad and the runt add nothing, not
    // even a drop.
    EXPECT_EQ(st(share::O_ARPS), 6u);
    EXPECT_EQ(st(share::O_DROPS), 0u);
}

TEST_F(Router, EchoToTheRouterIsAnswered) {
    station(CLIENT_MAC, FIRST);
    Bytes f = client_frame(CLIENT_MAC, FIRST, ROUTER, 1, 7, 0, 56);
    // 98 bytes are 14 + 20 + 8 + 56 bytes of payload. The reply keeps the same length and has type
    // 0.
    ASSERT_EQ(f.size(), 98u);
    lan(f);
    auto out = sent(1);
    ASSERT_EQ(out.size(), 1u);
    const Bytes& r = out[0];
    EXPECT_EQ(r.size(), 98u);
    EXPECT_EQ(r[34], 0);
    EXPECT_EQ(wire::ip_src(r.data() + 14), ROUTER);
    EXPECT_EQ(wire::ip_dst(r.data() + 14), FIRST);
    EXPECT_EQ(std::memcmp(r.data(), CLIENT_MAC, 6), 0);
    EXPECT_TRUE(csum_ok(r));
    // A truncated echo request has no type to read and is dropped.
    Bytes cut = f;
    cut.resize(36);
    lan(cut);
    // The cut request is counted as one drop and gets no answer.
    EXPECT_EQ(st(share::O_DROPS), 1u);
    EXPECT_TRUE(sent(1).empty());
}

// ---- scapy's view of the frames ----

TEST_F(Router, ScapyReadsTheRouterFrames) {
    if (!have_scapy()) GTEST_SKIP() << "python3-scapy missing (tools/deps.sh installs it)";
    auto in = scapy_frames();
    // The script builds eleven frames. Eight enter from the LAN and three are handed to inbound as
    // if from the uplink.
    ASSERT_EQ(in.size(), 11u);
    gateway_seen();
    std::vector<std::pair<std::string, Bytes>> out;
    auto take = [&](u64 c, const std::string& name) {
        for (auto& f : sent(c)) out.emplace_back(name, f);
    };
    for (const char* name : {"discover", "request", "syn", "data", "udp", "opts", "ping_out", "ping_router"}) {
        lan(in[name]);
        take(0, name);
        take(1, name);
    }
    for (const char* name : {"synack", "pong", "unreach"}) {
        Bytes& f = in[name];
        // The unreachable message is not an echo reply and has no flow to translate, so inbound
        // leaves it to the stack.
        EXPECT_EQ(share::inbound(kd, f.data(), f.size()), std::string(name) == "unreach" ? 0u : 1u) << name;
        take(1, name);
    }
    // That is the offer, the ACK, five forwarded frames, the router's echo reply, and the two
    // translated replies.
    ASSERT_EQ(out.size(), 10u);
    auto facts = scapy_facts(out);
    for (auto& [name, f] : out) EXPECT_EQ(facts[name]["csum"], "ok") << name;
    auto& offer = facts["discover"];
    EXPECT_EQ(offer["len"], "342");
    EXPECT_EQ(offer["eth_dst"], "ff:ff:ff:ff:ff:ff");
    EXPECT_EQ(offer["ip_src"], "192.168.42.1");
    EXPECT_EQ(offer["ip_dst"], "255.255.255.255");
    EXPECT_EQ(offer["sport"], "67");
    EXPECT_EQ(offer["dport"], "68");
    EXPECT_EQ(offer["op"], "2");
    EXPECT_EQ(offer["xid"], "1234abcd");
    // 32768 is the broadcast bit (0x8000) of the BOOTP flags, which the offer carries and the ACK
    // does not.
    EXPECT_EQ(offer["flags"], "32768");
    EXPECT_EQ(offer["yiaddr"], "192.168.42.100");
    EXPECT_EQ(offer["siaddr"], "192.168.42.1");
    EXPECT_EQ(offer["chaddr"], "020000000010");
    EXPECT_EQ(offer["opt_message_type"], "2");
    EXPECT_EQ(offer["opt_server_id"], "192.168.42.1");
    EXPECT_EQ(offer["opt_lease_time"], "3600");
    EXPECT_EQ(offer["opt_subnet_mask"], "255.255.255.0");
    EXPECT_EQ(offer["opt_router"], "192.168.42.1");
    EXPECT_EQ(offer["opt_name_server"], "10.0.3.1");
    auto& ack = facts["request"];
    EXPECT_EQ(ack["opt_message_type"], "5");
    EXPECT_EQ(ack["yiaddr"], "192.168.42.100");  // the address it was offered and asked for
    EXPECT_EQ(ack["xid"], "1234abce");
    EXPECT_EQ(ack["flags"], "0");
    for (const char* name : {"syn", "data", "udp", "opts", "ping_out"}) EXPECT_EQ(facts[name]["ip_src"], "10.0.3.2") << name;
    EXPECT_EQ(facts["syn"]["ttl"], "63");
    EXPECT_EQ(facts["ping_router"]["len"], "98");
    EXPECT_EQ(facts["ping_router"]["ip_src"], "192.168.42.1");
    for (const char* name : {"synack", "pong"}) EXPECT_EQ(facts[name]["ip_dst"], "192.168.42.100") << name;
}

// ---- the report and the call ----

TEST_F(Router, ReportPrintsTheCardMacAsDigits) {
    // Card 1 is given the uplink's MAC word, and the report prints it as decimal digits.
    virtio::unit(kd, 1).mac = mac_word(UP_MAC);
    // The serial output is cleared first, so the finds below see only this report.
    fake::m().com1.sent.clear();
    share::report(kd);
    const std::string& out = fake::m().com1.sent;
    EXPECT_NE(out.find("share: on=1 clients=0 nat=0 made=0 evict=0 out=0 in=0 offers=0 acks=0 arps=0 drops=0\n"),
              std::string::npos)
            << out;
    EXPECT_NE(out.find(" turns=0 mac=82840185286\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nshare: natshare=16 strays=0 natfull=0 overshare=0 reclaimed=0\n"), std::string::npos)
            << out;
}

TEST_F(Router, ShareCallSelectors) {
    u64 root = 1, user = 2;
    sched::tset(kd, user, sched::f::euid, 1000);
    lan(arp_request(CLIENT_MAC, FIRST, ROUTER));
    // The ARP and a 98-byte echo give client record 0 the address FIRST and the 98 bytes that
    // selector 10 reports.
    lan(client_frame(CLIENT_MAC, FIRST, ROUTER, 1, 7, 0, 56));
    auto e = [](u64 n) { return errno_::neg(n); };
    struct Case {
        u64 task, sel, arg, want;
    } cases[] = {
            {user, 0, 0, 1},           {user, 1, 0, e(errno_::eperm)},
            {user, 2, 0, ROUTER},      {user, 3, 0, 0xFFFFFF00},
            {user, 4, 0, FIRST},       {user, 5, 0, wire::ip4(192, 168, 42, 150)},
            {user, 6, 0, 16},          {user, 7, 0, 1},
            {user, 7, 1, 0},           {user, 8, 0, mac_word(CLIENT_MAC)},
            {user, 9, 0, FIRST},       {user, 10, 0, 98},
            {user, 11, 0, 0},          {user, 12, 0, 0},
            {user, 13, share::O_ARPS, 1}, {user, 13, 0x91, 0},
            {user, 13, 0x1000, 0},     {user, 14, 0, 0},
            {user, 15, 0, 1},          {user, 7, 16, e(errno_::einval)},
            {user, 99, 16, e(errno_::einval)}, {user, 99, 0, e(errno_::einval)},
            {root, 1, 0, 0},           {root, 0, 0, 0},
            {root, 1, 5, 0},           {root, 0, 0, 1},
    };
    // For root, selector 1 with argument 0 switches sharing off, so selector 0 then reads 0.
    // Argument 5 switches it back on, and selector 0 reads 1.
    for (auto& c : cases)
        EXPECT_EQ(sys::net_call(kd, c.task, 1322, c.sel, c.arg, 0), c.want) << c.sel << " " << c.arg;
    // One card cannot be uplink and LAN at once.
    share::set_on(kd, 0);
    share::state(kd).shared = 0;
    // With sharing off and shared at 0, switching on fails with ENODEV and leaves it off, while
    // switching off still succeeds.
    EXPECT_EQ(sys::net_call(kd, root, 1322, 1, 1, 0), e(errno_::enodev));
    EXPECT_EQ(share::on(kd), 0u);
    EXPECT_EQ(sys::net_call(kd, root, 1322, 1, 0, 0), 0u);
}

}  // namespace
