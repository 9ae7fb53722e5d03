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
    // A segment from PEER:80 to the own port lport.
    void from_peer(u64 lport, u32 seq, u32 ack, u8 flags, const std::vector<u8>& payload, u64 now = 1000) {
        std::vector<u8> p(40 + payload.size());
        wire::ip_build(p.data(), 1, 6, PEER, OWN, 20 + payload.size());
        u8* h = p.data() + 20;
        wire::put16(h, 0, 80);
        wire::put16(h, 2, lport);
        wire::put32(h, 4, seq);
        wire::put32(h, 8, ack);
        h[12] = 0x50;
        h[13] = flags;
        wire::put16(h, 14, 65535);
        for (u64 i = 0; i < payload.size(); ++i) h[20 + i] = payload[i];
        u64 tl = 20 + payload.size();
        wire::put16(h, 16, wire::fold(wire::pseudo_sum(PEER, OWN, 6, tl) + wire::sum16(h, tl)));
        tcp::tcp_input(t(), p.data(), p.size(), now);
    }
    // Takes every segment the library has to send.
    void drain(u64 now) {
        u8 out[2048];
        u32 hop = 0;
        while (tcp::tcp_pull(t(), out, sizeof out, now, &hop) != 0) {
        }
    }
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

// A reset before the peer's FIN cuts the stream: the data that came is
// read, then the reset, not an end of stream.
TEST_F(Sock, ResetBeforeTheEndIsNoEndOfStream) {
    u64 s = inet::sock_new(kd, inet::KIND_TCP);
    tcp::tcp_force_iss(t(), 1000);
    ASSERT_EQ(inet::sock_connect(kd, s, PEER, 80), 0);
    u64 lport = inet::so_at(kd, s).port;
    stack::net_poll(lib.get(), 0);
    from_peer(lport, 7000, 1001, 0x12, {});
    from_peer(lport, 7001, 1001, 0x18, {'a', 'b'});
    from_peer(lport, 7003, 1001, 0x04, {});
    EXPECT_EQ(inet::sock_state(kd, s), tcp::CLOSED);
    u8 buf[16];
    EXPECT_EQ(inet::sock_recv(kd, s, buf, 16), 2);
    EXPECT_EQ(inet::sock_recv(kd, s, buf, 16), neg(errno_::econnreset));
    EXPECT_EQ(inet::sock_recv(kd, s, buf, 16), neg(errno_::econnreset));
    inet::sock_close(kd, s);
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

    auto peer = [&](u32 seq, u8 flags, const std::vector<u8>& payload) {
        from_peer(lport, seq, 1001, flags, payload);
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
    peer(7000, 0x12, {});
    EXPECT_EQ(inet::sock_state(kd, s), tcp::ESTABLISHED);
    peer(7001, 0x18, {'a', 'b', 'c'});
    EXPECT_EQ(inet::sock_readable(kd, s), 3u);
    EXPECT_EQ(inet::sock_recv(kd, s, buf, 16), 3);
    EXPECT_EQ(inet::sock_hup(kd, s), 0u);
    u64 ip, port;
    EXPECT_EQ(inet::sock_peer(kd, s, &ip, &port), 0);
    EXPECT_EQ(ip, PEER);
    EXPECT_EQ(port, 80u);
    peer(7004, 0x11, {});
    EXPECT_EQ(inet::sock_recv(kd, s, buf, 16), 0);
    EXPECT_EQ(inet::sock_hup(kd, s), 1u);
    // A reset afterwards: send reports it.
    peer(7005, 0x04, {});
    EXPECT_EQ(inet::sock_error(kd, s), errno_::econnreset);
    EXPECT_EQ(inet::sock_send(kd, s, data, 5), neg(errno_::econnreset));
    EXPECT_EQ(inet::sock_recv(kd, s, buf, 16), 0);
    inet::sock_close(kd, s);
    EXPECT_EQ(inet::sock_kind(kd, s), 0u);
    EXPECT_EQ(tcp::tcp_dbg(t(), 0, 14), 0u);  // the closed connection's slot is free
}

// After shutdown the connection runs out on its own (FIN-WAIT, TIME-WAIT)
// and the library frees its slot while the socket still holds it. The next
// connection in that slot must stay out of the old socket's reach.
TEST_F(Sock, AnEndedConnectionsSlotServesTheNextOneUntouched) {
    tcp::tcp_set_time_wait(t(), 10);
    u64 old = inet::sock_new(kd, inet::KIND_TCP);
    tcp::tcp_force_iss(t(), 1000);
    ASSERT_EQ(inet::sock_connect(kd, old, PEER, 80), 0);
    u64 lport = inet::so_at(kd, old).port;
    drain(1000);  // the SYN
    from_peer(lport, 7000, 1001, 0x12, {});
    ASSERT_EQ(inet::sock_state(kd, old), tcp::ESTABLISHED);
    EXPECT_EQ(inet::sock_shutdown(kd, old, 1), 0);
    drain(1000);                                // our FIN, sequence 1001
    from_peer(lport, 7001, 1002, 0x11, {});    // the peer takes it and ends too
    EXPECT_EQ(inet::sock_state(kd, old), tcp::TIME_WAIT);
    tcp::tcp_timers(t(), 1000000);
    EXPECT_EQ(tcp::tcp_dbg(t(), 0, 14), 0u) << "TIME-WAIT over: the slot is free";

    u64 next = inet::sock_new(kd, inet::KIND_TCP);
    ASSERT_EQ(inet::sock_connect(kd, next, PEER, 80), 0);
    EXPECT_EQ(inet::sock_handle(kd, next) & 0xFFFFFFFF, inet::sock_handle(kd, old) & 0xFFFFFFFF) << "same slot";
    u64 nport = inet::so_at(kd, next).port;
    drain(2000000);
    u32 nxt = static_cast<u32>(tcp::tcp_dbg(t(), static_cast<i32>(inet::sock_handle(kd, next) & 0xFF), 3));
    from_peer(nport, 9000, nxt, 0x12, {}, 2000000);
    from_peer(nport, 9001, nxt, 0x18, {'s', 'e', 'c', 'r', 'e', 't'}, 2000000);
    ASSERT_GT(inet::sock_readable(kd, next), 0u);

    u8 buf[16], data[3] = {'x', 'y', 'z'};
    u64 ip, port;
    EXPECT_EQ(inet::sock_recv(kd, old, buf, sizeof buf), 0) << "the old socket sees its own end of stream";
    EXPECT_EQ(inet::sock_send(kd, old, data, 3), neg(errno_::epipe));
    EXPECT_EQ(inet::sock_peer(kd, old, &ip, &port), neg(errno_::enotconn));
    EXPECT_EQ(inet::sock_state(kd, old), tcp::CLOSED);
    EXPECT_EQ(inet::sock_readable(kd, old), 0u);
    EXPECT_EQ(inet::sock_hup(kd, old), 1u);
    EXPECT_EQ(inet::sock_connect(kd, old, PEER, 80), neg(errno_::eisconn));
    inet::sock_close(kd, old);
    EXPECT_EQ(inet::sock_state(kd, next), tcp::ESTABLISHED) << "closing the old socket left the new one alone";
    EXPECT_EQ(inet::sock_recv(kd, next, buf, sizeof buf), 6);
}

// A datagram socket connected to a peer sends there without an address,
// from a port bound for it, where the peer's answer arrives.
TEST_F(Sock, ConnectedDatagramSocketsKeepTheirPeerAndPort) {
    u64 u = inet::sock_new(kd, inet::KIND_UDP);
    u8 b[4] = {1, 2, 3, 4};
    EXPECT_EQ(inet::sock_sendto(kd, u, b, 4, 0, 0), neg(errno_::edestaddrreq));
    ASSERT_EQ(inet::sock_connect(kd, u, PEER, 53), 0);
    u64 port = inet::so_at(kd, u).port;
    EXPECT_GE(port, 40000u);
    EXPECT_NE(inet::sock_handle(kd, u), inet::NO_HANDLE) << "bound in the stack";
    EXPECT_EQ(inet::sock_sendto(kd, u, b, 4, 0, 0), 4);
    std::vector<u8> f(1600);
    u64 n = stack::net_output(lib.get(), f.data(), f.size(), 1);
    ASSERT_GT(n, 0u);
    // Not yet resolved: an ARP request goes out first; the datagram waits.
    u64 ip = 0, from = 0;
    EXPECT_EQ(inet::sock_recvfrom(kd, u, b, 4, &ip, &from), neg(errno_::eagain));
    EXPECT_EQ(inet::sock_bind(kd, u, 9), neg(errno_::einval)) << "already bound";
    inet::sock_close(kd, u);
    u64 again = inet::sock_new(kd, inet::KIND_UDP);
    EXPECT_EQ(again, u);
    EXPECT_EQ(inet::sock_sendto(kd, again, b, 4, 0, 0), neg(errno_::edestaddrreq)) << "the peer went with the socket";
}

// A new address starts the library afresh; sockets keep nothing of it.
TEST_F(Sock, ReaddressingEndsStreamsAndUnbindsDatagrams) {
    u64 tc = inet::sock_new(kd, inet::KIND_TCP), ud = inet::sock_new(kd, inet::KIND_UDP);
    ASSERT_EQ(inet::sock_connect(kd, tc, PEER, 80), 0);
    ASSERT_EQ(inet::sock_bind(kd, ud, 5353), 0);
    ASSERT_TRUE(inet::readdr(kd, 10, 0, 3, 9, 24, PEER));
    EXPECT_EQ(inet::ip(kd), wire::ip4(10, 0, 3, 9));
    u64 fresh = inet::sock_new(kd, inet::KIND_TCP);
    ASSERT_EQ(inet::sock_connect(kd, fresh, PEER, 80), 0);
    u8 b[4] = {1, 2, 3, 4};
    EXPECT_EQ(inet::sock_send(kd, tc, b, 4), neg(errno_::epipe));
    EXPECT_EQ(inet::sock_state(kd, fresh), tcp::SYN_SENT);
    inet::sock_close(kd, tc);
    EXPECT_EQ(inet::sock_state(kd, fresh), tcp::SYN_SENT) << "the old socket's close left the new connection";
    EXPECT_EQ(inet::sock_handle(kd, ud), inet::NO_HANDLE);
    EXPECT_EQ(inet::sock_sendto(kd, ud, b, 4, PEER, 53), 4) << "binds anew";
    EXPECT_NE(inet::sock_handle(kd, ud), inet::NO_HANDLE);
}

}  // namespace
