// The library's checksums and answers checked against frames that scapy
// builds and against scapy's own recomputation of what the library sends.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lib/net/stack.hpp"
#include "lib/net/wire.hpp"
#include "tests/host/net/scapy_io.hpp"

namespace {

using namespace scapy_io;
// The helper script runs in two modes: "build" prints one named frame per line as hex, and "check"
// reads "name hex" lines on standard input and prints one verdict per frame.
const std::string SCRIPT = VESK_SOURCE_DIR "/tests/host/net/scapy_frames.py";
const u8 OWN_MAC[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
// PEER's MAC is taught to the stack with net_arp_learn before any input, so answers to it can go
// out at once instead of waiting on an ARP exchange.
const u32 OWN = wire::ip4(10, 0, 2, 15), PEER = wire::ip4(10, 0, 2, 2);

// The script's lines as pairs of words.
std::vector<std::pair<std::string, std::string>> run(const std::string& cmd) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& line : lines_of(cmd)) {
        // Only the first two whitespace-separated words are kept; a line with a single word yields
        // an empty second word.
        std::istringstream is(line);
        std::string a, b;
        is >> a >> b;
        out.emplace_back(a, b);
    }
    return out;
}

// Recomputes the checksum at byte off of the n bytes at p (plus a pseudo
// header sum) with the field zeroed; scapy's value must come out again.
u16 redo(Bytes& f, u64 start, u64 off, u64 n, u64 pseudo) {
    // The field is saved, zeroed, summed over and then restored, so the frame is unchanged when
    // the comparison is made.
    u16 keep = wire::be16(f.data(), start + off);
    wire::put16(f.data(), start + off, 0);
    u16 c = wire::fold(pseudo + wire::sum16(f.data() + start, n));
    // With a pseudo header (the UDP case) a computed 0 is written as 0xFFFF, because 0 in a UDP
    // checksum field means that no checksum was sent; the IP header and ICMP paths pass 0 and keep
    // a 0 result.
    if (pseudo && c == 0) c = 0xFFFF;
    wire::put16(f.data(), start + off, keep);
    return c;
}

TEST(Scapy, ChecksumsOfScapyFrames) {
    if (!have_scapy()) GTEST_SKIP() << "python3-scapy missing (tools/deps.sh installs it)";
    auto frames = run("/usr/bin/python3 " + SCRIPT + " build");
    ASSERT_GE(frames.size(), 8u);
    for (auto& [name, h] : frames) {
        Bytes f = unhex(h);
        // ARP and other non-IPv4 frames carry no Internet checksum to compare.
        if (wire::eth_type(f.data()) != 0x0800) continue;
        const u8* ip = f.data() + 14;
        u64 ihl = wire::ip_ihl(ip), total = wire::ip_total(ip);
        ASSERT_EQ(wire::ip_header_ok(ip, f.size() - 14), 1u) << name;
        // The IP header checksum sits at byte 10 and covers the ihl header bytes, options
        // included.
        EXPECT_EQ(redo(f, 14, 10, ihl, 0), wire::be16(ip, 10)) << name;
        // The layer-4 length is taken from the IP total length, not from the frame size, so
        // Ethernet padding after the datagram is left out of the sum.
        u64 l4 = 14 + ihl, n = total - ihl;
        if (wire::ip_proto(ip) == 17)
            EXPECT_EQ(redo(f, l4, 6, n, wire::pseudo_sum(wire::ip_src(ip), wire::ip_dst(ip), 17, n)),
                      wire::udp_csum(f.data() + l4))
                << name;
        // The ICMP checksum at byte 2 covers the ICMP message alone, with no pseudo header.
        if (wire::ip_proto(ip) == 1) EXPECT_EQ(redo(f, l4, 2, n, 0), wire::be16(f.data(), l4 + 2)) << name;
    }
}

TEST(Scapy, LibraryAnswersScapyFrames) {
    if (!have_scapy()) GTEST_SKIP() << "python3-scapy missing (tools/deps.sh installs it)";
    auto frames = run("/usr/bin/python3 " + SCRIPT + " build");
    std::unique_ptr<net_stack_state> owner{new net_stack_state{}};
    net_stack_state* st = owner.get();
    stack::net_init(st, OWN, 0xFFFFFF00, 0, OWN_MAC, 1);
    i32 b = stack::udp_bind(st, 7);
    const u8 peer_mac[6] = {2, 0, 0, 0, 0, 2};
    stack::net_arp_learn(st, PEER, peer_mac, 0);
    std::vector<std::pair<std::string, Bytes>> sent;
    // Takes frames out of the stack until net_output returns 0. Each frame is tagged with the name
    // of the input that caused it, so the check script's verdicts can be traced back to their
    // input.
    auto drain = [&](const std::string& name) {
        for (;;) {
            Bytes o(1600);
            u64 n = stack::net_output(st, o.data(), o.size(), 0);
            if (n == 0) break;
            o.resize(n);
            sent.emplace_back(name, o);
        }
    };
    std::map<std::string, u64> udp_len;
    for (auto& [name, h] : frames) {
        Bytes f = unhex(h);
        stack::net_input(st, f.data(), f.size(), 0);
        drain(name);
        // Every datagram goes back to its sender, as an echo service would.
        u8 buf[1472];
        u32 src;
        u16 sport;
        // udp_recv is called after every input. For frames whose names do not start with "udp",
        // the result is not used.
        u64 got = stack::udp_recv(st, b, buf, sizeof buf, &src, &sport);
        // rfind at position 0 is a prefix test: "udp_odd" matches it and "arp" does not.
        if (name.rfind("udp", 0) == 0) {
            udp_len[name] = got;
            EXPECT_EQ(src, PEER) << name;
            ASSERT_EQ(stack::udp_send(st, 7, src, sport, buf, got, 0), 1u);
            drain(name + "_back");
        }
    }
    // A name the script never sent reads as 0 here, because operator[] on a std::map inserts a
    // zero value.
    EXPECT_EQ(udp_len["udp_odd"], 5u);
    EXPECT_EQ(udp_len["udp_big"], 1280u);
    EXPECT_EQ(udp_len["udp_opts"], 1u);
    EXPECT_EQ(udp_len["udp_bcast"], 3u);
    EXPECT_EQ(stack::net_stat(st, stack::ICMP), 2u);
    EXPECT_EQ(stack::net_stat(st, stack::ARP_REPLIES), 1u);
    u64 udp_back = 0;
    // This counts IPv4 frames whose IP protocol byte (offset 9 of the IP header) is 17, which are
    // the UDP echoes.
    for (auto& [name, f] : sent) udp_back += wire::eth_type(f.data()) == 0x0800 && f[14 + 9] == 17;
    EXPECT_EQ(udp_back, 5u);
    std::string path = ::testing::TempDir() + "vesk_net_sent.txt";
    {
        // The stream is closed at the end of the block, so the file is complete before the script
        // reads it through the shell redirection.
        std::ofstream o(path);
        for (auto& [name, f] : sent) o << name << " " << hex(f) << "\n";
    }
    auto verdicts = run("/usr/bin/python3 " + SCRIPT + " check < " + path);
    ASSERT_EQ(verdicts.size(), sent.size());
    // There is one verdict for each frame sent, eight in all.
    ASSERT_EQ(verdicts.size(), 8u);
    for (auto& [name, v] : verdicts) EXPECT_EQ(v, "ok") << name;
}

}  // namespace
