// The traffic monitor: frames found their socket (through the one-entry
// cache or a scan) and are charged to its task and program, or count as
// unattributed; payload accounting; program names and the "-other-" record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/net/netmon.hpp"
#include "lib/net/wire.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

// TASK is the task slot that owns the sockets in these tests.
constexpr u64 TASK = 5;

struct Netmon : ::testing::Test {
    fake::Kdata k;
    Kd kd = k.kd();
    void SetUp() override {
        fake::reset();
        fake::m().kdata = kd;
        // Each test starts with the monitor set up by netmon::init on fresh fake kernel data.
        netmon::init(kd, 0);
    }
    // An IPv4 frame of len bytes with protocol proto, source and destination port.
    std::vector<u8> frame(u8 proto, u16 sport, u16 dport, u64 len = 100) {
        std::vector<u8> f(len, 0);
        // Bytes 12 and 13 form EtherType 0x0800 (IPv4). 0x45 is version 4 with a 20-byte header,
        // so byte 23 is the protocol and the ports sit at 34 and 36.
        f[12] = 0x08;
        f[14] = 0x45;
        f[14 + 9] = proto;
        wire::put16(f.data(), 34, sport);
        wire::put16(f.data(), 36, dport);
        return f;
    }
    void see(const std::vector<u8>& f, bool out) { netmon::frame_seen(kd, f.data(), f.size(), out); }
    u64 parse(const char* line) {
        std::string s = line;
        netmon::parse(kd, reinterpret_cast<u64>(s.c_str()));
        return netmon::mode_word(kd);
    }
};

TEST_F(Netmon, BootWords) {
    // parse returns the mode word from the latest line alone. "share noshare" leaves only
    // M_NOSHARE, and "nonetmon netmonbench" turns accounting off and sets the bench bit.
    EXPECT_EQ(parse("nic share"), netmon::M_SHARE);
    EXPECT_EQ(parse("share noshare"), netmon::M_NOSHARE);
    EXPECT_EQ(parse("nonetmon netmonbench"), netmon::M_OFF | netmon::M_BENCH);
    EXPECT_EQ(netmon::on(kd), 0u);
    netmon::sock_open(kd, 2, TASK, 9, 1);
    EXPECT_EQ(netmon::sock_alive(kd, 2), 1u) << "records open while accounting is off";
    // With accounting off, the frame and the payload are not counted, so there are no lookups and
    // the socket's W_PAY_IN stays 0.
    see(frame(6, 80, 8080), false);
    netmon::pay_in(kd, 2, 10);
    EXPECT_EQ(netmon::lookups(kd), 0u);
    EXPECT_EQ(netmon::sget(kd, 2, netmon::W_PAY_IN), 0u);
}

TEST_F(Netmon, FramesFindTheirSocketOwnerAndProgram) {
    netmon::task_clear(kd, TASK, 42);
    netmon::name_set(kd, TASK, "/bin/httpd");
    netmon::sock_open(kd, 3, TASK, 42, 1);
    netmon::sset(kd, 3, netmon::W_LPORT, 8080);
    // Socket 3 is matched on its local port 8080: the destination port for incoming frames, the
    // source port for outgoing ones.
    see(frame(6, 40000, 8080), false);  // incoming: the destination port is ours
    see(frame(6, 40000, 8080), false);
    see(frame(6, 8080, 40000, 1514), true);
    EXPECT_EQ(netmon::hits(kd), 3u);
    // Only the first frame scans for the socket. The next two are answered by the one-entry cache,
    // making 3 hits in all.
    EXPECT_EQ(netmon::state(kd).cache_scans, 1u);
    EXPECT_EQ(netmon::cache_hits(kd), 2u);
    // The two incoming frames of 100 bytes give 200 octets in, and the one outgoing frame gives
    // 1514 out. The same counts go to the task and to its program.
    EXPECT_EQ(netmon::sget(kd, 3, netmon::W_OCT_IN), 200u);
    EXPECT_EQ(netmon::sget(kd, 3, netmon::W_OCT_OUT), 1514u);
    EXPECT_EQ(netmon::tget(kd, TASK, netmon::OCT_IN), 200u);
    EXPECT_EQ(netmon::tget(kd, TASK, netmon::FRAMES_IN), 2u);
    u64 prog = netmon::prog_of(kd, TASK);
    EXPECT_EQ(netmon::pget(kd, prog, netmon::FRAMES_OUT), 1u);
    // The same port as UDP, a short frame, ARP: no socket.
    see(frame(17, 40000, 8080), false);
    see(frame(6, 40000, 8080, 33), false);
    std::vector<u8> arp(60, 0);
    arp[12] = 0x08;
    arp[13] = 0x06;
    see(arp, true);
    EXPECT_EQ(netmon::misses(kd), 3u);
    // Unattributed octets are kept per direction. Index 1 holds incoming traffic (100 + 33 = 133)
    // and index 0 holds outgoing traffic (the 60-byte ARP frame).
    EXPECT_EQ(netmon::sys_octets(kd, 1), 133u);
    EXPECT_EQ(netmon::sys_octets(kd, 0), 60u);
    netmon::pay_out(kd, 3, 500);
    EXPECT_EQ(netmon::tget(kd, TASK, netmon::PAY_OUT), 500u);
    // roll returns what was added since the previous roll: 500 at first, then only the later 7.
    EXPECT_EQ(netmon::roll(kd, prog, netmon::PAY_OUT), 500u);
    netmon::pay_out(kd, 3, 7);
    EXPECT_EQ(netmon::roll(kd, prog, netmon::PAY_OUT), 7u);
    netmon::sock_gone(kd, 3);
    see(frame(6, 40000, 8080), false);
    // After sock_gone, the cached socket no longer matches.
    EXPECT_EQ(netmon::misses(kd), 4u) << "the cache never answers for a gone socket";
}

TEST_F(Netmon, EchoFramesGoToTheOnlyPingSocket) {
    auto ping = frame(1, 0, 0);
    netmon::sock_open(kd, 1, TASK, 42, 3);
    see(ping, false);
    EXPECT_EQ(netmon::hits(kd), 1u);
    netmon::sock_open(kd, 4, TASK, 42, 3);
    see(ping, false);
    // Echo frames go to a socket only when exactly one socket of kind 3 is open. With two, the
    // frame counts as a miss.
    EXPECT_EQ(netmon::misses(kd), 1u) << "two ping sockets: nobody's";
    netmon::sock_open(kd, 6, 0, 1, 1);
    EXPECT_EQ(netmon::sock_owner(kd, 6), 0u);
    // Task 0 is a valid owner. A socket that was never opened reports TASKS as its owner.
    EXPECT_EQ(netmon::sock_owner(kd, 9), netmon::TASKS);
}

TEST_F(Netmon, ProgramNames) {
    netmon::name_set(kd, 1, "/usr/bin/");
    // The name is the part after the last slash, so a path ending in a slash leaves it empty.
    EXPECT_EQ(netmon::name_at(kd, 1, 0), 0u) << "a path ending in a slash";
    netmon::name_set(kd, 2, "/bin/abcdefghijklmnopqrstuvwxyz1234");
    netmon::name_set(kd, 3, "abcdefghijklmnopqrstuvwXYZ");
    // Names keep 23 bytes, so index 22 is 'w' and index 23 is the terminator. Names that agree in
    // those bytes share one program.
    EXPECT_EQ(netmon::name_at(kd, 2, 22), static_cast<u64>('w'));
    EXPECT_EQ(netmon::name_at(kd, 2, 23), 0u);
    EXPECT_EQ(netmon::prog_of(kd, 2), netmon::prog_of(kd, 3)) << "the same first 23 bytes";
    for (int i = 0; i < 30; ++i) netmon::name_set(kd, 4, ("p" + std::to_string(i)).c_str());
    // After 30 different names on one task, the task ends up on program 0, the "-other-" record
    // whose name starts with '-'.
    EXPECT_EQ(netmon::prog_of(kd, 4), 0u);
    EXPECT_EQ(netmon::prog_used(kd, 0), 1u);
    EXPECT_EQ(netmon::prog_name_at(kd, 0, 0), static_cast<u64>('-'));
    // A task with no name set has no program and reports PROGRAMS.
    EXPECT_EQ(netmon::prog_of(kd, 9), netmon::PROGRAMS) << "no exec yet: no program";
}

}  // namespace
