// The kernel's IPv4 sockets over a library block set up by hand: the errno
// rows of each operation, and a TCP connection opened by connect and
// answered by a scripted peer.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "kernel/lib/errno.hpp"
#include "kernel/net/inet.hpp"
#include "lib/net/stack.hpp"
#include "lib/net/wire.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

const u8 OWN_MAC[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const u32 OWN = wire::ip4(10, 0, 3, 2), PEER = wire::ip4(10, 0, 3, 1);

i64 neg(u64 e) { return -static_cast<i64>(e); }

struct Sock : ::testing::Test {
    fake::Kdata k;
    Kd kd = k.kd();
    std::unique_ptr<net_stack_state> lib{new net_stack_state{}};
    void SetUp() override {
        fake::reset();
        fake::m().kdata = kd;
        stack::net_init(lib.get(), OWN, 0xFFFFFF00, 0, OWN_MAC, 3);
        inet::State& s = inet::state(kd);
        s.library = reinterpret_cast<u64>(lib.get());
        s.ip = OWN;
        s.ready = 1;
    }
    tcp_block* t() { return stack::net_tcp(lib.get()); }
};

TEST_F(Sock, TableAndErrnoRows) {
    for (u64 i = 0; i < inet::SOCKETS; ++i) EXPECT_EQ(inet::sock_new(kd, inet::KIND_TCP), i);
    EXPECT_EQ(inet::sock_new(kd, inet::KIND_TCP), inet::SOCKETS);
    for (u64 i = 0; i < inet::SOCKETS; ++i) inet::sock_close(kd, i);

    u64 tc = inet::sock_new(kd, inet::KIND_TCP), ud = inet::sock_new(kd, inet::KIND_UDP);
    u8 b[8] = {};
    u64 ip, port;
    EXPECT_EQ(inet::sock_bind(kd, 15, 7), neg(errno_::ebadf));
    EXPECT_EQ(inet::sock_bind(kd, tc, 70000), neg(errno_::einval));
    EXPECT_EQ(inet::sock_listen(kd, tc, 4), neg(errno_::einval));  // never bound
    EXPECT_EQ(inet::sock_accept(kd, tc), neg(errno_::einval));
    EXPECT_EQ(inet::sock_accept(kd, ud), neg(errno_::eopnotsupp));
    EXPECT_EQ(inet::sock_send(kd, ud, b, 1), neg(errno_::edestaddrreq));
    EXPECT_EQ(inet::sock_recv(kd, ud, b, 1), neg(errno_::eopnotsupp));
    EXPECT_EQ(inet::sock_send(kd, tc, b, 1), neg(errno_::enotconn));
    EXPECT_EQ(inet::sock_recvfrom(kd, ud, b, 8, &ip, &port), neg(errno_::einval));
    EXPECT_EQ(inet::sock_peer(kd, ud, &ip, &port), neg(errno_::eopnotsupp));
    EXPECT_EQ(ip, 0u);
    EXPECT_EQ(inet::sock_bind(kd, tc, 7), 0);
    EXPECT_EQ(inet::sock_listen(kd, tc, 4), 0);
    EXPECT_EQ(inet::sock_accept(kd, tc), neg(errno_::eagain));
    EXPECT_EQ(inet::sock_connect(kd, tc, PEER, 80), neg(errno_::eisconn));
    u64 second = inet::sock_new(kd, inet::KIND_TCP);
    EXPECT_EQ(inet::sock_bind(kd, second, 7), 0);  // TCP ports are not checked
    EXPECT_EQ(inet::sock_listen(kd, second, 4), 0);

    // A UDP socket without a port sends from 40000 + counter and keeps it.
    EXPECT_EQ(inet::sock_sendto(kd, ud, b, 8, PEER, 53), 8);
    u64 first = inet::so_at(kd, ud).port;
    EXPECT_GE(first, 40000u);
    EXPECT_LT(first, 44096u);
    EXPECT_EQ(inet::sock_sendto(kd, ud, b, 8, PEER, 53), 8);
    EXPECT_EQ(inet::so_at(kd, ud).port, first);
    std::vector<u8> big(1473);
    EXPECT_EQ(inet::sock_sendto(kd, ud, big.data(), big.size(), PEER, 53), neg(errno_::eagain));
}

TEST_F(Sock, ConnectSendReceiveAndPeerClose) {
    u64 s = inet::sock_new(kd, inet::KIND_TCP);
    tcp::tcp_force_iss(t(), 1000);
    ASSERT_EQ(inet::sock_connect(kd, s, PEER, 80), 0);
    EXPECT_EQ(inet::sock_connect(kd, s, PEER, 80), neg(errno_::eisconn));
    u64 lport = inet::so_at(kd, s).port;
    EXPECT_GE(lport, 49152u);
    EXPECT_EQ(inet::sock_state(kd, s), tcp::SYN_SENT);
    stack::net_poll(lib.get(), 0);  // the SYN goes to the output queue
    EXPECT_EQ(stack::net_pending(lib.get()), 1u);
    u8 data[5] = {'h', 'e', 'l', 'l', 'o'}, buf[16];
    EXPECT_EQ(inet::sock_send(kd, s, data, 5), 5);  // queued until the handshake
    EXPECT_EQ(inet::sock_recv(kd, s, buf, 16), neg(errno_::eagain));

    // The peer's SYN-ACK, then its data and FIN.
    auto from_peer = [&](u32 seq, u8 flags, const std::vector<u8>& payload) {
        std::vector<u8> p(40 + payload.size());
        wire::ip_build(p.data(), 1, 6, PEER, OWN, 20 + payload.size());
        u8* h = p.data() + 20;
        wire::put16(h, 0, 80);
        wire::put16(h, 2, lport);
        wire::put32(h, 4, seq);
        wire::put32(h, 8, 1001);
        h[12] = 0x50;
        h[13] = flags;
        wire::put16(h, 14, 65535);
        for (u64 i = 0; i < payload.size(); ++i) h[20 + i] = payload[i];
        u64 tl = 20 + payload.size();
        wire::put16(h, 16, wire::fold(wire::pseudo_sum(PEER, OWN, 6, tl) + wire::sum16(h, tl)));
        tcp::tcp_input(t(), p.data(), p.size(), 1000);
    };
    // Segments reach TCP only for the own address, not the subnet broadcast.
    std::vector<u8> f(14 + 40, 0);
    wire::eth_build(f.data(), OWN_MAC, OWN_MAC, wire::TYPE_IP);
    wire::ip_build(f.data() + 14, 1, 6, PEER, wire::ip4(10, 0, 3, 255), 20);
    f[14 + 32] = 0x50;
    f[14 + 33] = 0x02;
    wire::put16(f.data(), 14 + 36, wire::fold(wire::pseudo_sum(PEER, wire::ip4(10, 0, 3, 255), 6, 20) +
                                             wire::sum16(f.data() + 34, 20)));
    stack::net_input(lib.get(), f.data(), f.size(), 0);
    EXPECT_EQ(tcp::tcp_stat(t(), tcp::SEGS_IN), 0u);
    from_peer(7000, 0x12, {});
    EXPECT_EQ(inet::sock_state(kd, s), tcp::ESTABLISHED);
    from_peer(7001, 0x18, {'a', 'b', 'c'});
    EXPECT_EQ(inet::sock_readable(kd, s), 3u);
    EXPECT_EQ(inet::sock_recv(kd, s, buf, 16), 3);
    EXPECT_EQ(inet::sock_hup(kd, s), 0u);
    u64 ip, port;
    EXPECT_EQ(inet::sock_peer(kd, s, &ip, &port), 0);
    EXPECT_EQ(ip, PEER);
    EXPECT_EQ(port, 80u);
    from_peer(7004, 0x11, {});
    EXPECT_EQ(inet::sock_recv(kd, s, buf, 16), 0);
    EXPECT_EQ(inet::sock_hup(kd, s), 1u);
    // A reset afterwards: send reports it.
    from_peer(7005, 0x04, {});
    EXPECT_EQ(inet::sock_error(kd, s), errno_::econnreset);
    EXPECT_EQ(inet::sock_send(kd, s, data, 5), neg(errno_::econnreset));
    EXPECT_EQ(inet::sock_recv(kd, s, buf, 16), 0);
    inet::sock_close(kd, s);
    EXPECT_EQ(inet::sock_kind(kd, s), 0u);
    EXPECT_EQ(tcp::tcp_dbg(t(), 0, 14), 0u);  // the closed connection's slot is free
}

}  // namespace
