// The Internet socket calls and the network-view calls on a task with a
// real user address space and no network stack: a task whose view is not
// the full network may still hold sockets, which the fake network serves.
// Address records, descriptor and table limits, release with the last
// reference, and who may change a view or an allow list.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kernel/net/inet.hpp"
#include "kernel/net/netview.hpp"
#include "kernel/sys/sys.hpp"
#include "tests/host/fs/io_world.hpp"

namespace {

using namespace io_world;

// All of these lie in World's user mapping. ADDR holds the address record, LEN a 32-bit length
// word and FDS the pipe's descriptor pair, while DATA and OUT sit on pages of their own.
constexpr u64 ADDR = USER + 0x100, LEN = USER + 0x140, FDS = USER + 0x180, DATA = USER + PAGE, OUT = USER + 3 * PAGE;
// These match the usual socket API numbers: AF_INET 2, SOCK_STREAM 1, SOCK_DGRAM 2.
constexpr u64 AF_INET = 2, STREAM = 1, DGRAM = 2;

class Insock : public World {
   public:
    // Each test starts as an ordinary user (euid 1000) in the FAKE view, so socket calls are
    // served by the fake network and need no stack.
    void SetUp() override {
        World::SetUp();
        sched::tset(kd(), ME, f::euid, 1000);
        netview::set_view(kd(), ME, netview::FAKE);
    }
    u64 sock(u64 type = STREAM, u64 proto = 0) { return sys::do_socket(kd(), ME, AF_INET, type, proto); }
    // Builds a 16-byte address record at ADDR. The family is little-endian in bytes 0–1, the port
    // big-endian in bytes 2–3 and the address big-endian in bytes 4–7, with zeros after; port 80
    // gives bytes 00 50.
    void sa(u32 ip, u16 port, u16 family = 2) {
        u8 r[16] = {static_cast<u8>(family), static_cast<u8>(family >> 8), static_cast<u8>(port >> 8),
                    static_cast<u8>(port), static_cast<u8>(ip >> 24), static_cast<u8>(ip >> 16),
                    static_cast<u8>(ip >> 8), static_cast<u8>(ip)};
        std::memcpy(at(ADDR), r, 16);
    }
    // Stores the word in host byte order, as the calls read length words.
    void put32(u64 va, u32 v) { std::memcpy(at(va), &v, 4); }
    // nr picks the network or view call (1300–1313 below), and any argument not given is 0.
    u64 call(u64 nr, u64 a0, u64 a1 = 0, u64 a2 = 0) { return sys::net_call(kd(), ME, nr, a0, a1, a2); }
};

TEST_F(Insock, SocketRows) {
    netview::set_view(kd(), ME, netview::FULL);
    // The FULL view with no stack refuses every socket. Family 10 also gets enodev, so the view is
    // checked before the family.
    EXPECT_EQ(sock(), err(errno_::enodev)) << "the full view needs the stack";
    EXPECT_EQ(sys::do_socket(kd(), ME, 10, STREAM, 0), err(errno_::enodev)) << "before the family";
    netview::set_view(kd(), ME, netview::FAKE);
    EXPECT_EQ(sys::do_socket(kd(), ME, 10, STREAM, 0), err(errno_::eafnosupport));
    EXPECT_EQ(sock(STREAM, 17), err(errno_::eprotonosupport));
    EXPECT_EQ(sock(3, 0), err(errno_::eprotonosupport));
    // Datagram with protocol 1 yields the echo kind, on descriptor 3, the first one these calls
    // hand out here.
    u64 echo = sock(DGRAM, 1);
    ASSERT_EQ(echo, 3u);
    EXPECT_EQ(inet::sock_kind(kd(), sys::sock_of(kd(), ME, echo)), inet::KIND_ECHO);
    // The type carries flag bits 0x800 and 0x80000 on top of STREAM; the socket comes back
    // nonblocking.
    u64 nb = sock(STREAM | 0x800 | 0x80000, 6);
    EXPECT_TRUE(inet::sock_nonblock(kd(), sys::sock_of(kd(), ME, nb)));
    // The host's root fills the table past any user's share.
    sched::tset(kd(), ME, f::euid, 0);
    // With 3 and 4 taken, root fills 5 through 15, and a 17th descriptor gets emfile, so a task
    // holds at most 16.
    for (u64 fd = 5; fd < 16; ++fd) ASSERT_EQ(sock(), fd);
    EXPECT_EQ(sock(), err(errno_::emfile));
    // Sixteen sockets fill the table: the other process finds it full.
    netview::set_view(kd(), OTHER, netview::FAKE);
    // ME holds 13 sockets, so OTHER's three bring the shared table to 16 and its fourth gets
    // enfile instead of a descriptor.
    for (u64 i = 0; i < 3; ++i) EXPECT_LT(sys::do_socket(kd(), OTHER, AF_INET, STREAM, 0), 16u);
    EXPECT_EQ(sys::do_socket(kd(), OTHER, AF_INET, STREAM, 0), err(errno_::enfile));
    EXPECT_EQ(file::fd_of(kd(), OTHER, 6), file::NONE) << "nothing left behind";
}

TEST_F(Insock, AddressRecordsInAndOut) {
    u64 fd = sock();
    sa(0x5DB8D822, 80);
    // Each refusal uses a record that is otherwise valid: a length of 15, a null address, an
    // unmapped address, and then family 10.
    EXPECT_EQ(sys::do_connect(kd(), ME, fd, ADDR, 15), err(errno_::einval));
    EXPECT_EQ(sys::do_connect(kd(), ME, fd, 0, 16), err(errno_::einval));
    EXPECT_EQ(sys::do_connect(kd(), ME, fd, UNMAPPED, 16), err(errno_::efault));
    sa(0x5DB8D822, 80, 10);
    EXPECT_EQ(sys::do_connect(kd(), ME, fd, ADDR, 16), err(errno_::eafnosupport));
    sa(0x5DB8D822, 80);
    EXPECT_EQ(sys::do_connect(kd(), ME, fd, ADDR, 32), 0u) << "only 16 bytes are read";
    EXPECT_EQ(netview::is_fake(kd(), sys::sock_of(kd(), ME, fd)), 1u);

    // The 0xEE filler shows where copying stopped: with a length word of 8 only 8 bytes are
    // written, yet the word is set to the full 16.
    std::memset(at(OUT), 0xEE, 16);
    put32(LEN, 8);
    EXPECT_EQ(sys::do_sockname(kd(), ME, fd, OUT, LEN, 0), 0u);
    EXPECT_EQ(get32(LEN), 16u);
    EXPECT_EQ(get(OUT, 9), std::string("\x02\x00\x00\x00\xC6\x33\x64\x02\xEE", 9)) << "198.51.100.2, 8 bytes";
    // Selector 1 returns the peer record connected above; 0 returned the local one, whose port
    // bytes are zero.
    EXPECT_EQ(sys::do_sockname(kd(), ME, fd, OUT, 0, 1), 0u) << "no length word: all 16";
    EXPECT_EQ(get(OUT, 16), std::string("\x02\x00\x00\x50\x5D\xB8\xD8\x22\0\0\0\0\0\0\0\0", 16));
    // A null address returns before LEN is touched, so an unmapped length pointer does no harm.
    EXPECT_EQ(sys::do_sockname(kd(), ME, fd, 0, UNMAPPED, 0), 0u) << "no address: nothing written";
    // The length word cannot be written back into a read-only page.
    EXPECT_EQ(sys::do_sockname(kd(), ME, fd, OUT, RO_PAGE, 0), err(errno_::efault));
    EXPECT_EQ(sys::do_sockname(kd(), ME, 1, OUT, LEN, 0), err(errno_::ebadf));
}

TEST_F(Insock, FakeStreamThroughReadAndWrite) {
    u64 fd = sock();
    sa(0x5DB8D822, 80);
    ASSERT_EQ(sys::do_connect(kd(), ME, fd, ADDR, 16), 0u);
    put(DATA, "GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(sys::do_write(kd(), ME, fd, DATA, 18), 18u);
    // This fault comes before any data is taken, so the following read still gets all 87 bytes of
    // the fake reply. The read after it returns 0, the end of the stream.
    EXPECT_EQ(sys::do_recvfrom(kd(), ME, fd, RO_PAGE, 10, 0, 0), err(errno_::efault)) << "before anything is taken";
    EXPECT_EQ(sys::do_read(kd(), ME, fd, OUT, 100), 87u);
    EXPECT_EQ(get(OUT, 23), "HTTP/1.1 204 No Content");
    EXPECT_EQ(sys::do_read(kd(), ME, fd, OUT, 100), 0u);
    EXPECT_EQ(sys::do_shutdown(kd(), ME, fd, 1), 0u);
    EXPECT_EQ(sys::do_setsockopt(kd(), ME, fd, 1, 2, 0, 0), 0u);
    EXPECT_EQ(sys::do_pipe(kd(), ME, FDS), 0u);
    // A pipe descriptor is not a socket, so socket options and sendto give ebadf.
    EXPECT_EQ(sys::do_setsockopt(kd(), ME, get32(FDS), 1, 2, 0, 0), err(errno_::ebadf));
    EXPECT_EQ(sys::do_sendto(kd(), ME, get32(FDS), DATA, 1, 0, 0), err(errno_::ebadf));

    u64 u = sock(DGRAM);
    sa(0x08080808, 5353);
    // A datagram is reported as sent in full while only 256 bytes are kept; a larger one is cut to
    // 4096.
    EXPECT_EQ(sys::do_sendto(kd(), ME, u, DATA, 300, ADDR, 16), 300u) << "all of it counts, 256 staged";
    EXPECT_EQ(sys::do_sendto(kd(), ME, u, DATA, 10000, ADDR, 16), 4096u);
    EXPECT_EQ(sys::do_sendto(kd(), ME, u, DATA, 1, ADDR, 15), err(errno_::einval));
    EXPECT_EQ(sys::do_recvfrom(kd(), ME, u, OUT, 100, 0, 0), err(errno_::eagain)) << "never waits";
}

TEST_F(Insock, RestrictedViewsServeNothingIncomingAndRefuseWithoutNetwork) {
    u64 fd = sock();
    sa(0, 8080);
    EXPECT_EQ(sys::do_bind(kd(), ME, fd, ADDR, 16), 0u);
    EXPECT_EQ(sys::do_listen(kd(), ME, fd, 4), 0u);
    EXPECT_EQ(sys::do_accept(kd(), ME, fd, 0, 0, 0), err(errno_::eagain));
    netview::set_view(kd(), ME, netview::NONE);
    sa(0x0A000301, 80);
    // In the NONE view, connect and sendto are refused, and each refusal adds one to the denial
    // count, which reaches 2.
    EXPECT_EQ(sys::do_connect(kd(), ME, fd, ADDR, 16), err(errno_::enetunreach));
    EXPECT_EQ(sys::do_sendto(kd(), ME, sock(DGRAM), DATA, 1, ADDR, 16), err(errno_::enetunreach));
    EXPECT_EQ(netview::denials(kd()), 2u);
    // A socket that has no network and no fake peer stages nothing.
    EXPECT_EQ(sys::do_write(kd(), ME, fd, DATA, 4), err(errno_::enetdown));
}

TEST_F(Insock, TheSocketGoesWithItsLastReference) {
    u64 fd = sock();
    u64 s = sys::sock_of(kd(), ME, fd);
    sa(0x5DB8D822, 80);
    ASSERT_EQ(sys::do_connect(kd(), ME, fd, ADDR, 16), 0u);
    // The dup shares the socket object, so closing fd leaves it a TCP socket still marked fake;
    // only closing the copy frees it and clears the mark.
    u64 copy = sys::do_dup(kd(), ME, fd);
    ASSERT_LT(copy, 16u);
    EXPECT_EQ(sys::do_close(kd(), ME, fd), 0u);
    EXPECT_EQ(inet::sock_kind(kd(), s), inet::KIND_TCP);
    EXPECT_EQ(netview::is_fake(kd(), s), 1u);
    EXPECT_EQ(sys::do_close(kd(), ME, copy), 0u);
    EXPECT_EQ(inet::sock_kind(kd(), s), inet::KIND_FREE);
    EXPECT_EQ(netview::is_fake(kd(), s), 0u);
    // At exit every descriptor's object goes, once.
    u64 a = sock(), b = sys::do_dup(kd(), ME, a);
    ASSERT_LT(b, 16u);
    u64 t = sys::sock_of(kd(), ME, a);
    // a and b name one object, and after both cleanup passes it is FREE.
    sys::sock_close_all(kd(), ME);
    file::close_all(kd(), ME);
    EXPECT_EQ(inet::sock_kind(kd(), t), inet::KIND_FREE);
}

TEST_F(Insock, ViewCalls) {
    // Call 1310 reads by selector: 12 gives the target's pid, 8 needs no target, and 0 gives the
    // view; selector 16 is out of range.
    EXPECT_EQ(call(1310, 0, 12), PID);
    EXPECT_EQ(call(1310, 99999, 8), 0u) << "system-wide: no target needed";
    EXPECT_EQ(call(1310, 99999, 0), err(errno_::esrch));
    EXPECT_EQ(call(1310, 0, 16), err(errno_::einval));
    EXPECT_EQ(call(1310, 0, 0), netview::FAKE);
    // An ordinary task may not set view 1 from FAKE, nor touch OTHER's view; value 0x103 is
    // accepted for itself.
    EXPECT_EQ(call(1311, 0, 1), err(errno_::eperm)) << "back towards the network";
    EXPECT_EQ(call(1311, OTHER_PID, 3), err(errno_::eperm)) << "another task";
    EXPECT_EQ(call(1311, 0, 0x103), 0u);
    EXPECT_EQ(call(1313, 1), err(errno_::eperm));
    EXPECT_EQ(call(1305, 0), err(errno_::enosys));
    sched::tset(kd(), ME, f::euid, 0);
    // As root, 1313 takes 2 but refuses 3, and 1310 selector 13 then reads the 2 back.
    EXPECT_EQ(call(1313, 3), err(errno_::einval));
    EXPECT_EQ(call(1313, 2), 0u);
    EXPECT_EQ(call(1310, 0, 13), 2u);
    EXPECT_EQ(call(1311, OTHER_PID, 1), 0u) << "root sets any task's view";
    EXPECT_EQ(call(1312, OTHER_PID, 0x0A000000, 8), 0u);
    EXPECT_EQ(call(1312, OTHER_PID, 0x0A000000, 33), err(errno_::enospc));
    EXPECT_EQ(call(1311, 0, 1), 0u);
    EXPECT_EQ(call(1312, 0, 0x0A000000, 8), 0u);

    // An ordinary task in the allow-list view narrows its list, never widens it.
    sched::tset(kd(), ME, f::euid, 1000);
    // The last argument packs a port in its high 16 bits and a prefix in the low ones: 443 << 16 |
    // 16 is port 443 on 10.1/16.
    EXPECT_EQ(call(1312, 0, 0x0A010000, 443u << 16 | 16), 0u) << "inside 10/8: admits nothing new";
    EXPECT_EQ(call(1312, 0, 0x0B000000, 8), err(errno_::eperm));
    EXPECT_EQ(call(1312, 0, 0, 0), 0u) << "clearing narrows";
    EXPECT_EQ(call(1310, 0, 1), 0u);
    EXPECT_EQ(call(1312, 0, 0x0A000000, 8), err(errno_::eperm)) << "nothing left to narrow";
    EXPECT_EQ(call(1312, OTHER_PID, 0, 0), err(errno_::eperm));
    // OTHER's entry from the root call comes back packed: address in the high 32 bits, prefix 8 in
    // bits 8–15, and 1 in the low byte.
    EXPECT_EQ(call(1310, OTHER_PID, 2), u64{0x0A000000} << 32 | 8 << 8 | 1);
}

TEST_F(Insock, InterfaceStatusByView) {
    // Call 1300 returns status by selector: in the fake view selector 1 gives FAKE_SELF and 9 is
    // out of range.
    EXPECT_EQ(call(1300, 1), netview::FAKE_SELF) << "the fake interface, without any card";
    EXPECT_EQ(call(1300, 9), err(errno_::einval));
    netview::set_view(kd(), ME, netview::NONE);
    EXPECT_EQ(call(1300, 0), 0u);
    EXPECT_EQ(call(1300, 1), err(errno_::enodev));
    netview::set_view(kd(), ME, netview::FULL);
    // In the FULL view with no stack, selector 8 still answers, but 1 and even 99 get enodev
    // rather than einval.
    EXPECT_EQ(call(1300, 8), 0u) << "answered before the stack is up";
    EXPECT_EQ(call(1300, 1), err(errno_::enodev));
    EXPECT_EQ(call(1300, 99), err(errno_::enodev));
    // 1301 and 1302 need root. As root, 1301 gets enodev, and 1302 accepts index 3 (not 4), whose
    // value dhcp_get reads back.
    EXPECT_EQ(call(1301, 0x0A000302, 0xFFFFFF00, 0), err(errno_::eperm));
    EXPECT_EQ(call(1302, 0, 5), err(errno_::eperm));
    sched::tset(kd(), ME, f::euid, 0);
    EXPECT_EQ(call(1301, 0x0A000302, 0xFFFFFF00, 0), err(errno_::enodev));
    EXPECT_EQ(call(1302, 4, 5), err(errno_::einval));
    EXPECT_EQ(call(1302, 3, 5), 0u);
    EXPECT_EQ(inet::dhcp_get(kd(), 3), 5u);
    EXPECT_EQ(call(1303, 0), err(errno_::enosys));
}

}  // namespace
