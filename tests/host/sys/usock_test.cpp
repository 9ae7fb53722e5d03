// AF_UNIX socket calls and memory-file calls on a task with a real user
// address space: addresses, connect and accept, sendmsg and recvmsg with
// descriptor passing, SO_PEERCRED, memfd_create, ftruncate and fallocate.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/fs/unixsock.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/sched/ctr.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sched/signal.hpp"
#include "kernel/sys/sys.hpp"
#include "tests/host/fake/arena.hpp"
#include "tests/host/fs/io_world.hpp"

namespace {

using namespace io_world;

// User addresses for the structures the tests build, each in its own slice of the user area: the
// sockaddr, the msghdr, its iovec, the control area, the data to send, the output area, the
// credentials and a length word.
constexpr u64 ADDR = USER + 0x100, MSG = USER + 0x200, IOV = USER + 0x300, CTL = USER + 0x400,
              DATA = USER + PAGE, OUT = USER + 3 * PAGE, CRED = USER + 0x500, LEN = USER + 0x540;

// After World's setup, lays boot memory into its own 16 MiB arena and initialises unixsock. Later
// tests count frames and sockets against this state.
class Usock : public World {
   public:
    fake::Arena arena{16 << 20};
    void SetUp() override {
        World::SetUp();
        fake::boot_memory(arena, kd());
        unixsock::init(kd());
    }
    // These helpers write and read user memory directly through at(), bypassing the kernel's
    // checks, to set up or inspect what the calls see.
    void put64(u64 va, u64 v) { std::memcpy(at(va), &v, 8); }
    void put32(u64 va, u32 v) { std::memcpy(at(va), &v, 4); }
    u64 get64(u64 va) {
        u64 v;
        std::memcpy(&v, at(va), 8);
        return v;
    }
    // Family 1, type 1, protocol 0 make a blocking socket. SocketAndAddressChecks shows that other
    // types and protocols are refused.
    u64 sock() { return sys::do_socket(kd(), ME, 1, 1, 0); }
    // The 4-byte family write is partly overwritten by the name at ADDR + 2. Unless len is given,
    // the length returned is 2 + name + 1, e.g. 6 for svc.
    u64 addr(const std::string& name, u64 len = 0) {
        put32(ADDR, 1);
        put(ADDR + 2, name + std::string(1, '\0'));
        return len != 0 ? len : 2 + name.size() + 1;
    }
    u64 bind(u64 fd, const std::string& name) { return sys::do_bind(kd(), ME, fd, ADDR, addr(name)); }
    // A listener on name and a connected pair {client, server}; the accept
    // runs while the connecting task sleeps (SOCK_NONBLOCK keeps it from
    // waiting; the server socket is made blocking again).
    std::pair<u64, u64> pair(const std::string& name, const std::string& client_name = "") {
        u64 l = sock();
        EXPECT_EQ(bind(l, name), 0u);
        EXPECT_EQ(sys::do_listen(kd(), ME, l, 0), 0u);
        // listener keeps only the latest pair's listener.
        listener = l;
        u64 c = sock(), server = file::NO_FD;
        if (!client_name.empty()) EXPECT_EQ(bind(c, client_name), 0u);
        // The hook captures l and server by reference, so it is cleared before pair returns. Its
        // accept passes 0x800 so that it never waits itself.
        s.hook = [&](u64) {
            if (server == file::NO_FD) server = sys::do_accept(kd(), ME, l, 0, 0, 0x800);
        };
        EXPECT_EQ(sys::do_connect(kd(), ME, c, ADDR, addr(name)), 0u);
        s.hook = nullptr;
        // fcntl 3 reads the status flags and 4 sets them. Setting 0 drops NONBLOCK from the
        // accepted socket.
        EXPECT_EQ(sys::do_fcntl(kd(), ME, server, 3, 0), file::RDWR | file::NONBLOCK) << "accept4's SOCK_NONBLOCK";
        EXPECT_EQ(sys::do_fcntl(kd(), ME, server, 4, 0), 0u);
        return {c, server};
    }
    u64 listener = file::NO_FD;
    // What getsockname (or getpeername) answers with a room of `room`
    // bytes: the result, the length written back and the bytes at OUT up
    // to the first one left as it was.
    struct Name {
        // r is the call's result, and len is the low 32 bits of the length word afterwards.
        u64 r, len;
        std::string bytes;
    };
    // A sockaddr_un as getsockname writes it: the family, the name, its NUL.
    static std::string sun(const std::string& name) {
        // Two bytes hold family 1 in little-endian order, then come the name and its NUL. An empty
        // name gives only the family, which is what an unnamed socket reports.
        return std::string("\x01\x00", 2) + name + (name.empty() ? "" : std::string(1, '\0'));
    }
    // OUT is filled with 0xEE first, so the bytes collected stop at the first one the call left
    // alone. A name byte of 0xEE would end the scan early. The length word is masked because only
    // a 32-bit length is written.
    Name name_of(u64 fd, bool peer, u32 room = 110) {
        std::memset(at(OUT), 0xEE, 128);
        put32(LEN, room);
        Name n{sys::do_sockname(kd(), ME, fd, OUT, LEN, peer ? 1 : 0), get64(LEN) & 0xFFFFFFFF, ""};
        for (u64 i = 0; i < 128 && *at(OUT + i) != 0xEE; ++i) n.bytes += static_cast<char>(*at(OUT + i));
        return n;
    }
    // One iovec over [DATA, DATA + n) and an optional control area.
    void msg(u64 n, u64 ctl = 0, u64 ctllen = 0, u64 data = DATA) {
        std::memset(at(MSG), 0, 56);
        put64(IOV, data);
        put64(IOV + 8, n);
        put64(MSG + 0x10, IOV);
        put64(MSG + 0x18, 1);
        put64(MSG + 0x20, ctl);
        put64(MSG + 0x28, ctllen);
    }
    // Builds one control message at CTL: an 8-byte length of 16 + 4 per descriptor, level and type
    // as 32-bit words, then the descriptors. One descriptor needs 20 bytes, two need 24.
    void rights(std::vector<u32> fds, u32 level = 1, u32 type = 1) {
        put64(CTL, 16 + 4 * fds.size());
        put32(CTL + 8, level);
        put32(CTL + 12, type);
        for (u64 i = 0; i < fds.size(); ++i) put32(CTL + 16 + 4 * i, fds[i]);
    }
};

TEST_F(Usock, SocketAndAddressChecks) {
    // Type 2 and protocol 1 are both refused. 0x800 added to the type asks for a non-blocking
    // socket.
    EXPECT_EQ(sys::do_socket(kd(), ME, 1, 2, 0), err(errno_::eprotonosupport));
    EXPECT_EQ(sys::do_socket(kd(), ME, 1, 1, 1), err(errno_::eprotonosupport));
    u64 fd = sys::do_socket(kd(), ME, 1, 1 | 0x800, 0);
    ASSERT_LT(fd, file::NO_FD);
    // Length 2 carries only the family. 111 is one more than the 110 accepted below.
    EXPECT_EQ(sys::do_bind(kd(), ME, fd, ADDR, 2), err(errno_::einval));
    EXPECT_EQ(sys::do_bind(kd(), ME, fd, ADDR, 111), err(errno_::einval));
    put32(ADDR, 1);
    *at(ADDR + 2) = 0;
    EXPECT_EQ(sys::do_bind(kd(), ME, fd, ADDR, 10), err(errno_::einval));  // abstract name
    // Family 2 is not this socket's family.
    put32(ADDR, 2);
    EXPECT_EQ(sys::do_bind(kd(), ME, fd, ADDR, 10), err(errno_::eafnosupport));
    EXPECT_EQ(sys::do_bind(kd(), ME, fd, UNMAPPED, 10), err(errno_::efault));
    // 108 bytes without a terminator at length 110 bind all 108; length 50 the first 48.
    addr(std::string(108, 'n'));
    EXPECT_EQ(sys::do_bind(kd(), ME, fd, ADDR, 110), 0u);
    u64 other = sock();
    // Length 50 binds only the first 48 bytes, a name different from the 108-byte one. A second
    // bind of those 48 is EADDRINUSE.
    EXPECT_EQ(sys::do_bind(kd(), ME, other, ADDR, 50), 0u);
    EXPECT_EQ(sys::do_bind(kd(), ME, sock(), ADDR, 50), err(errno_::eaddrinuse));
    // A fresh, unbound socket cannot listen.
    EXPECT_EQ(sys::do_listen(kd(), ME, sock(), 0), err(errno_::einval));
    EXPECT_EQ(sys::do_listen(kd(), ME, 0, 0), err(errno_::ebadf));  // not a socket
}

TEST_F(Usock, ConnectRefusedAndAcceptNonblocking) {
    u64 l = sock();
    bind(l, "svc");
    // svc is bound but not yet listening, so the connect is refused rather than finding no such
    // name.
    EXPECT_EQ(sys::do_connect(kd(), ME, sock(), ADDR, addr("svc")), err(errno_::econnrefused));
    EXPECT_EQ(sys::do_listen(kd(), ME, l, 0), 0u);
    // Flags 0x800 make this accept non-blocking even on a blocking listener, and no connection is
    // pending.
    EXPECT_EQ(sys::do_accept(kd(), ME, l, 0, 0, 0x800), err(errno_::eagain));
    // SOCK_NONBLOCK of socket makes the listener itself non-blocking.
    u64 nb = sys::do_socket(kd(), ME, 1, 1 | 0x800, 0);
    EXPECT_EQ(sys::do_fcntl(kd(), ME, nb, 3, 0), file::RDWR | file::NONBLOCK);
    EXPECT_EQ(sys::do_fcntl(kd(), ME, sock(), 3, 0), file::RDWR) << "without it, blocking";
    bind(nb, "svc2");
    EXPECT_EQ(sys::do_listen(kd(), ME, nb, 0), 0u);
    // The hook would raise signal 10 at the 50th wait. count staying 0 shows that the non-blocking
    // listener never waited.
    s.count = 0;
    s.hook = [this](u64 n) {
        if (n == 50) signal_::send_task(kd(), ME, 10);
    };
    EXPECT_EQ(sys::do_accept(kd(), ME, nb, 0, 0, 0), err(errno_::eagain));
    EXPECT_EQ(s.count, 0u);
    s.hook = nullptr;
}

// accept on a socket that is not listening answers -EINVAL at once, waiting
// or not: nothing would ever reach it.
TEST_F(Usock, AcceptOnASocketThatDoesNotListenAnswersAtOnce) {
    // bound holds quiet. after_failed_bind's bind fails, so it stays unbound.
    u64 bound = sock(), after_failed_bind = sock();
    ASSERT_EQ(bind(bound, "quiet"), 0u);
    ASSERT_EQ(bind(after_failed_bind, "quiet"), err(errno_::eaddrinuse));
    auto [client, server] = pair("busy");
    struct Case {
        const char* what;
        u64 fd, flags;
    } cases[] = {
            {"fresh", sock(), 0},
            {"fresh, SOCK_NONBLOCK", sock(), 0x800},
            {"bound", bound, 0},
            {"bound, SOCK_NONBLOCK", bound, 0x800},
            {"after a failed bind", after_failed_bind, 0},
            {"connected", client, 0},
            {"accepted", server, 0},
    };
    // A wait, were there one, ends by a signal.
    s.hook = [this](u64 n) {
        if (n == 50) signal_::send_task(kd(), ME, 10);
    };
    for (auto& c : cases) {
        s.count = 0;
        EXPECT_EQ(sys::do_accept(kd(), ME, c.fd, 0, 0, c.flags), err(errno_::einval)) << c.what;
        EXPECT_EQ(s.count, 0u) << c.what << ": no wait";
        // The pending signal is cleared after each case so that it cannot carry into the next.
        sched::tset(kd(), ME, sched::f::sig_pending, 0);
    }
    s.hook = nullptr;
}

// A blocking accept or receive waits for its connection or data however
// long it takes; only a signal (or a non-blocking call) ends it early.
TEST_F(Usock, BlockingAcceptAndReceiveWaitUntilDataOrASignal) {
    u64 l = sock();
    bind(l, "lang");
    EXPECT_EQ(sys::do_listen(kd(), ME, l, 0), 0u);
    s.count = 0;
    // Signal 10 arrives only at the 5000th wait step, so a count of 5000 shows the accept never
    // gave up earlier.
    s.hook = [this](u64 n) {
        if (n == 5000) signal_::send_task(kd(), ME, 10);
    };
    EXPECT_EQ(sys::do_accept(kd(), ME, l, 0, 0, 0), err(errno_::eintr));
    EXPECT_EQ(s.count, 5000u) << "past any fixed limit";
    s.hook = nullptr;
    // The pending signal is cleared so that it cannot end the receive below.
    sched::tset(kd(), ME, sched::f::sig_pending, 0);
    auto [c, n] = pair("lang2");
    ASSERT_LT(n, file::NO_FD);
    s.count = 0;
    // At step 4000 the hook sends five bytes from the client end. The signal set for step 9000 is
    // never reached, because the receive returns first.
    s.hook = [this, c = c](u64 k) {
        if (k == 9000) signal_::send_task(kd(), ME, 10);
        if (k == 4000) {
            put(DATA, "spaet");
            // Its own header and iovec: the waiting receive's stay as they are.
            constexpr u64 MSG2 = USER + 0x600, IOV2 = USER + 0x680;
            std::memset(at(MSG2), 0, 56);
            put64(IOV2, DATA);
            put64(IOV2 + 8, 5);
            put64(MSG2 + 0x10, IOV2);
            put64(MSG2 + 0x18, 1);
            EXPECT_EQ(sys::do_sendmsg(kd(), ME, c, MSG2, 0), 5u);
        }
    };
    // The receive offers 100 bytes at OUT and gets the 5 sent. A count of 4000 shows it waited
    // exactly until the send.
    msg(100, 0, 0, OUT);
    EXPECT_EQ(sys::do_recvmsg(kd(), ME, n, MSG, 0), 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(at(OUT)), 5), "spaet");
    EXPECT_EQ(s.count, 4000u);
    s.hook = nullptr;
}

TEST_F(Usock, BytesAndDescriptorsBothWays) {
    auto [c, n] = pair("chan");
    ASSERT_LT(n, file::NO_FD);
    // do_pipe writes the two descriptors as 32-bit words at USER + 0x40. The first one is passed
    // here.
    EXPECT_EQ(sys::do_pipe(kd(), ME, USER + 0x40), 0u);
    u64 pipe_r = get32(USER + 0x40);
    put(DATA, "hello over the socket");
    rights({static_cast<u32>(pipe_r)});
    // 21 bytes of data and a 20-byte control message carrying one descriptor.
    msg(21, CTL, 20);
    EXPECT_EQ(sys::do_sendmsg(kd(), ME, c, MSG, 0), 21u);
    std::memset(at(CTL), 0, 32);
    // The receive offers 24 bytes of control room. controllen and the message's own length both
    // come back as 20, and the new descriptor sits at CTL + 16.
    msg(100, CTL, 24, OUT);
    EXPECT_EQ(sys::do_recvmsg(kd(), ME, n, MSG, 0), 21u);
    EXPECT_EQ(get(OUT, 21), "hello over the socket");
    EXPECT_EQ(get64(MSG + 0x28), 20u);
    EXPECT_EQ(get64(CTL), 20u);
    u64 got = get32(CTL + 16);
    EXPECT_EQ(file::fd_of(kd(), ME, got), file::fd_of(kd(), ME, pipe_r));  // the same open file
}

TEST_F(Usock, FifthDescriptorRefusedAndSmallControlAreas) {
    auto [c, n] = pair("many");
    // Five descriptors need a 36-byte control message: 16 + 5 * 4.
    rights({0, 1, 2, 0, 1});
    msg(1, CTL, 36);
    // The send gives EAGAIN, yet four descriptors from it wait at the receiving end.
    EXPECT_EQ(sys::do_sendmsg(kd(), ME, c, MSG, 0), err(errno_::eagain));
    EXPECT_EQ(unixsock::fd_waiting(kd(), sys::usock_of(kd(), ME, n)), 4u);
    put(DATA, "x");
    msg(1);
    sys::do_sendmsg(kd(), ME, c, MSG, 0);
    msg(8, CTL, 19, OUT);  // too small for one descriptor
    EXPECT_EQ(sys::do_recvmsg(kd(), ME, n, MSG, 0), 1u);
    // With no room for even one descriptor, the byte still arrives, controllen is 0 and all four
    // stay queued.
    EXPECT_EQ(get64(MSG + 0x28), 0u);
    EXPECT_EQ(unixsock::fd_waiting(kd(), sys::usock_of(kd(), ME, n)), 4u);
    put(DATA, "y");
    msg(1);
    sys::do_sendmsg(kd(), ME, c, MSG, 0);
    msg(8, CTL, 24, OUT);  // room for two
    EXPECT_EQ(sys::do_recvmsg(kd(), ME, n, MSG, 0), 1u);
    // 24 bytes hold two descriptors, so two are handed over and two remain.
    EXPECT_EQ(get64(MSG + 0x28), 24u);
    EXPECT_EQ(unixsock::fd_waiting(kd(), sys::usock_of(kd(), ME, n)), 2u);
    rights({static_cast<u32>(c)});
    msg(1, CTL, 20);
    EXPECT_EQ(sys::do_sendmsg(kd(), ME, c, MSG, 0), err(errno_::einval));  // itself
    rights({0}, 1, 2);
    msg(1, CTL, 20);
    EXPECT_EQ(sys::do_sendmsg(kd(), ME, c, MSG, 0), 1u);  // not SCM_RIGHTS: bytes only
}

TEST_F(Usock, FullRingEndOfStreamAndPipe) {
    auto [c, n] = pair("flow");
    msg(5000);
    // 0x40 makes these sends non-blocking. Of 5000 bytes the first send takes 4031, and the next
    // finds no room.
    EXPECT_EQ(sys::do_sendmsg(kd(), ME, c, MSG, 0x40), 4031u);
    EXPECT_EQ(sys::do_sendmsg(kd(), ME, c, MSG, 0x40), err(errno_::eagain));
    // Closing the client leaves the buffered bytes readable: 4031 come out, then 0 marks the end
    // of the stream, and a send the other way gets EPIPE.
    EXPECT_EQ(sys::do_close(kd(), ME, c), 0u);
    msg(4096, 0, 0, OUT);
    EXPECT_EQ(sys::do_recvmsg(kd(), ME, n, MSG, 0), 4031u);
    EXPECT_EQ(sys::do_recvmsg(kd(), ME, n, MSG, 0), 0u);
    msg(1);
    EXPECT_EQ(sys::do_sendmsg(kd(), ME, n, MSG, 0), err(errno_::epipe));
}

// Both sides show the listener's name and each other's, as they were when
// they connected, also after the other side or the listener is gone.
TEST_F(Usock, GetsocknameAndGetpeernameShowTheNames) {
    u64 fresh = sock();
    // A fresh socket's name is the family alone, length 2, and it has no peer.
    auto unnamed = name_of(fresh, false);
    EXPECT_EQ(unnamed.r, 0u);
    EXPECT_EQ(unnamed.len, 2u);
    EXPECT_EQ(unnamed.bytes, sun(""));
    EXPECT_EQ(name_of(fresh, true).r, err(errno_::enotconn));

    // The first pair has a named client and the second an unnamed one. listener now refers to
    // svc2's socket.
    auto [c, n] = pair("svc", "client");
    auto [c2, n2] = pair("svc2");
    struct Row {
        const char* what;
        u64 fd;
        bool peer;
        std::string want;
    } rows[] = {
        {"listener", listener, false, sun("svc2")},
        {"client", c, false, sun("client")},
        {"client's peer", c, true, sun("svc")},
        {"server", n, false, sun("svc")},
        {"server's peer", n, true, sun("client")},
        {"unnamed client", c2, false, sun("")},
        {"unnamed client's peer", n2, true, sun("")},
    };
    for (const auto& r : rows) {
        auto got = name_of(r.fd, r.peer);
        EXPECT_EQ(got.r, 0u) << r.what;
        EXPECT_EQ(got.len, r.want.size()) << r.what;
        EXPECT_EQ(got.bytes, r.want) << r.what;
    }
    EXPECT_EQ(name_of(listener, true).r, err(errno_::enotconn)) << "a listener has no peer";

    // Room 4 takes only the family and two name bytes, but the length word reports the full 9: 2
    // for the family, 6 for client and 1 for the NUL.
    auto part = name_of(n, true, 4);
    EXPECT_EQ(part.len, 9u) << "the full length, whatever the room";
    EXPECT_EQ(part.bytes, sun("client").substr(0, 4));
    EXPECT_EQ(name_of(n, true, 0).bytes, "");
    EXPECT_EQ(name_of(n, true, 0x80000000u).r, err(errno_::einval)) << "a negative length";
    // A length pointer of 0, a read-only length word and an unmapped output area each give EFAULT.
    EXPECT_EQ(sys::do_sockname(kd(), ME, n, OUT, 0, 0), err(errno_::efault)) << "no length word";
    EXPECT_EQ(sys::do_sockname(kd(), ME, n, OUT, RO_PAGE, 0), err(errno_::efault));
    put32(LEN, 110);
    EXPECT_EQ(sys::do_sockname(kd(), ME, n, UNMAPPED, LEN, 0), err(errno_::efault));

    // The names outlive the sockets that bound them.
    EXPECT_EQ(sys::do_close(kd(), ME, c), 0u);
    EXPECT_EQ(name_of(n, true).bytes, sun("client")) << "after the client left";
    EXPECT_EQ(sys::do_close(kd(), ME, listener), 0u);
    EXPECT_EQ(name_of(n2, false).bytes, sun("svc2")) << "after the listener closed";
}

TEST_F(Usock, ConnectToANameNobodyHoldsFindsNoSuchFile) {
    // No socket holds nobody, so the connect finds nothing.
    EXPECT_EQ(sys::do_connect(kd(), ME, sock(), ADDR, addr("nobody")), err(errno_::enoent));
    u64 idle = sock();
    bind(idle, "idle");
    EXPECT_EQ(sys::do_connect(kd(), ME, sock(), ADDR, addr("idle")), err(errno_::econnrefused)) << "bound, not listening";
    EXPECT_EQ(sys::do_close(kd(), ME, idle), 0u);
    EXPECT_EQ(sys::do_connect(kd(), ME, sock(), ADDR, addr("idle")), err(errno_::enoent)) << "the name went with it";
}

// The socket-level options C libraries and services set are taken (and
// change nothing); the value is read as Linux reads it.
TEST_F(Usock, SetsockoptTakesTheOptionsLinuxTakesOnLocalSockets) {
    u64 fd = sock();
    // DATA holds the 32-bit values 1 and 5, so an 8-byte read such as SO_LINGER's finds two ints.
    put32(DATA, 1);
    put32(DATA + 4, 5);
    constexpr u64 SOL_SOCKET = 1, TCP = 6;
    struct Row {
        const char* what;
        u64 level, name, val, len, want;
    } rows[] = {
        {"SO_REUSEADDR", SOL_SOCKET, 2, DATA, 4, 0},
        {"SO_SNDBUF", SOL_SOCKET, 7, DATA, 4, 0},
        {"SO_RCVBUF", SOL_SOCKET, 8, DATA, 4, 0},
        {"SO_KEEPALIVE", SOL_SOCKET, 9, DATA, 4, 0},
        {"SO_PASSCRED", SOL_SOCKET, 16, DATA, 4, 0},
        {"SO_LINGER", SOL_SOCKET, 13, DATA, 8, 0},
        {"SO_LINGER as an int", SOL_SOCKET, 13, DATA, 4, err(errno_::einval)},
        {"SO_LINGER past the window", SOL_SOCKET, 13, RO_PAGE + PAGE - 4, 8, err(errno_::efault)},
        {"short value", SOL_SOCKET, 8, DATA, 2, err(errno_::einval)},
        {"negative length", SOL_SOCKET, 8, DATA, 0xFFFFFFFF, err(errno_::einval)},
        {"no value", SOL_SOCKET, 8, 0, 4, err(errno_::efault)},
        {"unmapped value", SOL_SOCKET, 8, UNMAPPED, 4, err(errno_::efault)},
        {"SO_TYPE is read-only", SOL_SOCKET, 3, DATA, 4, err(errno_::enoprotoopt)},
        {"SO_SNDLOWAT", SOL_SOCKET, 19, DATA, 4, err(errno_::enoprotoopt)},
        {"SO_PEERCRED", SOL_SOCKET, 17, DATA, 4, err(errno_::enoprotoopt)},
        {"unknown option", SOL_SOCKET, 9999, DATA, 4, err(errno_::enoprotoopt)},
        {"unknown option, short", SOL_SOCKET, 9999, DATA, 2, err(errno_::einval)},
        {"TCP_NODELAY", TCP, 1, DATA, 4, err(errno_::eopnotsupp)},
    };
    // The length is checked before the option is looked up: an unknown option gives EINVAL with 2
    // bytes and ENOPROTOOPT with 4. The SO_LINGER row at RO_PAGE + PAGE - 4 reads 8 bytes, four of
    // them beyond that page.
    for (const auto& r : rows)
        EXPECT_EQ(sys::do_setsockopt(kd(), ME, fd, r.level, r.name, r.val, r.len), r.want) << r.what;
    // Descriptor 9 is not open.
    EXPECT_EQ(sys::do_setsockopt(kd(), ME, 9, SOL_SOCKET, 2, DATA, 4), err(errno_::ebadf)) << "not open";
}

// What a library asks of a socket it was handed: its type, domain and
// protocol, whether it listens, a pending error; an int cut to the room.
TEST_F(Usock, GetsockoptAnswersWhatTheSocketIs) {
    u64 fresh = sock();
    auto [c, n] = pair("asked");
    (void)c;
    (void)n;
    constexpr u64 SOL_SOCKET = 1;
    struct Row {
        const char* what;
        u64 fd, level, name;
        u32 room;
        u64 want, len;
        u32 value;
    } rows[] = {
        {"SO_TYPE", fresh, SOL_SOCKET, 3, 4, 0, 4, 1},
        {"SO_TYPE, more room", fresh, SOL_SOCKET, 3, 8, 0, 4, 1},
        {"SO_TYPE in two bytes", fresh, SOL_SOCKET, 3, 2, 0, 2, 0xEEEE0001},
        {"SO_TYPE in none", fresh, SOL_SOCKET, 3, 0, 0, 0, 0xEEEEEEEE},
        {"SO_DOMAIN", fresh, SOL_SOCKET, 39, 4, 0, 4, 1},
        {"SO_PROTOCOL", fresh, SOL_SOCKET, 38, 4, 0, 4, 0},
        {"SO_ERROR", fresh, SOL_SOCKET, 4, 4, 0, 4, 0},
        {"SO_ACCEPTCONN, new", fresh, SOL_SOCKET, 30, 4, 0, 4, 0},
        {"SO_ACCEPTCONN, listening", listener, SOL_SOCKET, 30, 4, 0, 4, 1},
        {"negative room", fresh, SOL_SOCKET, 3, 0x80000000u, err(errno_::einval), 0x80000000u, 0xEEEEEEEE},
        {"SO_RCVBUF", fresh, SOL_SOCKET, 8, 4, err(errno_::enoprotoopt), 4, 0xEEEEEEEE},
        {"TCP_NODELAY", fresh, 6, 1, 4, err(errno_::eopnotsupp), 4, 0xEEEEEEEE},
    };
    for (const auto& r : rows) {
        // CRED is filled with 0xEE before each row, so value shows exactly which bytes the call
        // wrote: room 2 writes the low two bytes of 1, giving 0xEEEE0001, and room 0 writes none.
        // The length word becomes the bytes written, at most 4, and is left as it was on error.
        put32(CRED, 0xEEEEEEEE);
        put32(LEN, r.room);
        EXPECT_EQ(sys::do_getsockopt(kd(), ME, r.fd, r.level, r.name, CRED, LEN), r.want) << r.what;
        EXPECT_EQ(get32(LEN), r.len) << r.what;
        EXPECT_EQ(get32(CRED), r.value) << r.what;
    }
    put32(LEN, 4);
    // A value pointer of 0 and a length pointer of 0 both give EFAULT.
    EXPECT_EQ(sys::do_getsockopt(kd(), ME, fresh, SOL_SOCKET, 3, 0, LEN), err(errno_::efault)) << "no value";
    EXPECT_EQ(sys::do_getsockopt(kd(), ME, fresh, SOL_SOCKET, 3, CRED, 0), err(errno_::efault)) << "no length";
}

TEST_F(Usock, NeverConnectedSocketHasNoStreamToSendOn) {
    u64 fresh = sock();
    msg(1);
    EXPECT_EQ(sys::do_sendmsg(kd(), ME, fresh, MSG, 0), err(errno_::enotconn));
    EXPECT_EQ(sys::do_write(kd(), ME, fresh, DATA, 1), err(errno_::enotconn));
    EXPECT_EQ(signal_::pending(kd(), ME) & signal_::bit(signal_::sigpipe), 0u) << "no peer was lost";
}

TEST_F(Usock, PeerCredentials) {
    // The ids are set before pair, because the credentials are those the connecting task had when
    // it connected.
    sched::tset(kd(), ME, sched::f::euid, 1000);
    sched::tset(kd(), ME, sched::f::egid, 100);
    auto [c, n] = pair("cred");
    // Twelve bytes hold pid, uid and gid as 32-bit words. Both ends answer, an unconnected socket
    // gets ENOTCONN and a room of 8 gives EINVAL.
    put32(LEN, 12);
    ASSERT_EQ(sys::do_getsockopt(kd(), ME, n, 1, 17, CRED, LEN), 0u);
    EXPECT_EQ(get32(CRED), PID);
    EXPECT_EQ(get32(CRED + 4), 1000u);
    EXPECT_EQ(get32(CRED + 8), 100u);
    EXPECT_EQ(sys::do_getsockopt(kd(), ME, c, 1, 17, CRED, LEN), 0u);
    EXPECT_EQ(sys::do_getsockopt(kd(), ME, sock(), 1, 17, CRED, LEN), err(errno_::enotconn));
    put32(LEN, 8);
    EXPECT_EQ(sys::do_getsockopt(kd(), ME, n, 1, 17, CRED, LEN), err(errno_::einval));
}

// SO_PEERCRED shows the peer's ids as the reader sees them: its own
// container's as they are, another's (the host's seen from a container
// too) as the overflow id, so a container's root never reads as root.
TEST_F(Usock, PeerCredentialsAcrossContainers) {
    struct Case {
        const char* what;
        u64 id, ctr;  // the peer's euid and egid, and container, when it connected
        u64 reader;   // the reader's container
        u64 want;
    } cases[] = {
        {"host user to the host", 1000, 0, 0, 1000},
        {"host root to the host", 0, 0, 0, 0},
        {"a container's root to the host", 0, 1, 0, 65534},
        {"a container's user to the host", 1000, 1, 0, 65534},
        {"a container's root to its container", 0, 1, 1, 0},
        {"a container's user to its container", 1000, 1, 1, 1000},
        {"host root to a container", 0, 0, 1, 65534},
        {"one container's user to another", 1000, 1, 2, 65534},
    };
    u64 i = 0;
    for (const Case& c : cases) {
        // The peer's ids and container are set before pair, so they are what the connect records.
        sched::tset(kd(), ME, sched::f::euid, c.id);
        sched::tset(kd(), ME, sched::f::egid, c.id);
        ctr::set_ctr(kd(), ME, c.ctr);
        // Each round needs a fresh name because earlier rounds' listeners are never closed and
        // stay bound.
        auto [cl, n] = pair("peer" + std::to_string(i++));
        // The socket changes hands (inherited or passed) to a reader elsewhere.
        ctr::set_ctr(kd(), ME, c.reader);
        put32(LEN, 12);
        ASSERT_EQ(sys::do_getsockopt(kd(), ME, n, 1, 17, CRED, LEN), 0u) << c.what;
        EXPECT_EQ(get32(CRED), PID) << c.what;
        EXPECT_EQ(get32(CRED + 4), c.want) << c.what;
        EXPECT_EQ(get32(CRED + 8), c.want) << c.what;
        for (u64 fd : {cl, n}) EXPECT_EQ(sys::do_close(kd(), ME, fd), 0u) << c.what;
    }
}

TEST_F(Usock, ClosingFreesSocketsAndFrames) {
    u64 frames = mem::frames_free(kd());
    u64 live = unixsock::socks_live(kd());
    {
        auto [c, n] = pair("tmp");
        for (u64 fd : {c, n}) EXPECT_EQ(sys::do_close(kd(), ME, fd), 0u);
    }
    EXPECT_EQ(unixsock::socks_live(kd()), live + 1);  // only the listener is left
    // Every frame the pair took is given back.
    EXPECT_EQ(mem::frames_free(kd()), frames);
}

// ---- Descriptors in flight: the collector and the per-user charge -------------

class InFlight : public Usock {
   public:
    // The baselines are taken after the base setup, so expect_all_given_back compares against the
    // state before these tests' sockets.
    void SetUp() override {
        Usock::SetUp();
        frames = mem::frames_free(kd());
        live = unixsock::socks_live(kd());
        entries = used_entries();
    }
    // Counts the entries of the open-file table that are in use.
    u64 used_entries() {
        u64 n = 0;
        for (u64 of = 0; of < file::ENTRIES; ++of) n += file::open_used(kd(), of) ? 1 : 0;
        return n;
    }
    // A connected pair {client, server} with its listener already closed.
    std::pair<u64, u64> lone_pair(const std::string& name) {
        // The descriptor number fd_alloc gives is the one the listener then receives, as the
        // close's message says, so closing it leaves the pair without a listener.
        u64 before = file::fd_alloc(kd(), ME, 0);
        auto p = pair(name);
        EXPECT_EQ(sys::do_close(kd(), ME, before), 0u) << "the listener took the lowest descriptor";
        return p;
    }
    // Sends descriptor what over socket over: 1 (the byte) or -errno.
    u64 pass(u64 over, u64 what) {
        put(DATA, "z");
        rights({static_cast<u32>(what)});
        msg(1, CTL, 20);
        return sys::do_sendmsg(kd(), ME, over, MSG, 0);
    }
    void expect_all_given_back(const char* why) {
        EXPECT_EQ(unixsock::socks_live(kd()), live) << why;
        EXPECT_EQ(used_entries(), entries) << why;
        EXPECT_EQ(mem::frames_free(kd()), frames) << why;
        EXPECT_EQ(unixsock::inflight_of(kd(), 1000), 0u) << why;
    }
    u64 frames = 0, live = 0, entries = 0;
};

TEST_F(InFlight, EachEndInItsOwnQueueIsCollectedWhenTheLastDescriptorCloses) {
    sched::tset(kd(), ME, sched::f::uid, 1000);
    auto [c, n] = lone_pair("self");
    EXPECT_EQ(pass(c, c), err(errno_::einval)) << "straight over itself is refused";
    EXPECT_EQ(unixsock::inflight_of(kd(), 1000), 0u) << "and charges nothing";
    // c is sent over n and so lands in c's own queue, n is sent over c and lands in n's, and uid
    // 1000 is charged two.
    ASSERT_EQ(pass(n, c), 1u);  // c waits in its own queue
    ASSERT_EQ(pass(c, n), 1u);  // and n in its own
    EXPECT_EQ(unixsock::inflight_of(kd(), 1000), 2u);
    // After c's close, only c's own queue could reach it, so it is collected. That frees the c
    // waiting there and its charge, leaving n live and in its own queue.
    EXPECT_EQ(sys::do_close(kd(), ME, c), 0u);
    EXPECT_EQ(unixsock::collected(kd()), 1u) << "nothing can receive from c any more";
    EXPECT_EQ(unixsock::socks_live(kd()), live + 1);
    EXPECT_EQ(unixsock::inflight_of(kd(), 1000), 1u);
    // n is now reachable only from its own queue, so closing it collects it too.
    EXPECT_EQ(sys::do_close(kd(), ME, n), 0u);
    EXPECT_EQ(unixsock::collected(kd()), 2u);
    expect_all_given_back("a pair in flight inside itself");
}

TEST_F(InFlight, ADescriptorWaitingInAHeldSocketIsNeverCollected) {
    auto [c, n] = lone_pair("back");
    auto [x, y] = lone_pair("bote");
    // c is sent over x, so it waits in y's queue.
    ASSERT_EQ(pass(x, c), 1u);  // c waits in y's queue
    EXPECT_EQ(sys::do_close(kd(), ME, c), 0u);
    EXPECT_EQ(unixsock::collected(kd()), 0u) << "y is held, and through it c";
    // c, n, x and y are all live, four beyond the baseline, since the listeners are already
    // closed.
    EXPECT_EQ(unixsock::socks_live(kd()), live + 4);
    msg(8, CTL, 24, OUT);
    // Receiving on y gives c back under a new descriptor.
    ASSERT_EQ(sys::do_recvmsg(kd(), ME, y, MSG, 0), 1u);
    u64 back = get32(CTL + 16);
    ASSERT_LT(back, file::NO_FD);
    // The received end still talks to n.
    put(DATA, "hallo");
    msg(5);
    EXPECT_EQ(sys::do_sendmsg(kd(), ME, back, MSG, 0), 5u);
    msg(8, 0, 0, OUT);
    EXPECT_EQ(sys::do_recvmsg(kd(), ME, n, MSG, 0), 5u);
    EXPECT_EQ(get(OUT, 5), "hallo");
    EXPECT_EQ(unixsock::collected(kd()), 0u);
    // Closed the ordinary way, nothing is collected, yet everything is given back.
    for (u64 fd : {back, n, x, y}) EXPECT_EQ(sys::do_close(kd(), ME, fd), 0u);
    expect_all_given_back("closed in the ordinary way");
}

TEST_F(InFlight, ASocketInItsOwnQueueNobodyHoldsIsCollected) {
    auto [c, n] = lone_pair("allein");
    ASSERT_EQ(pass(n, c), 1u);  // c waits in its own queue
    EXPECT_EQ(sys::do_close(kd(), ME, c), 0u);
    EXPECT_EQ(unixsock::collected(kd()), 1u) << "no descriptor can ever receive from c";
    EXPECT_EQ(unixsock::socks_live(kd()), live + 1);
    msg(8, 0, 0, OUT);
    // n's peer is gone, so the receive reports the end of the stream.
    EXPECT_EQ(sys::do_recvmsg(kd(), ME, n, MSG, 0), 0u) << "n sees the end of the stream";
    EXPECT_EQ(sys::do_close(kd(), ME, n), 0u);
    expect_all_given_back("one socket in its own queue");
}

TEST_F(InFlight, ACycleThroughTwoPairsAndWhatWaitsInItIsCollected) {
    auto [a, b] = lone_pair("eins");
    auto [x, y] = lone_pair("zwei");
    ASSERT_EQ(sys::do_pipe(kd(), ME, USER + 0x600), 0u);
    const u64 p[2] = {get32(USER + 0x600), get32(USER + 0x604)};
    ASSERT_EQ(pass(a, y), 1u);     // y waits in b's queue
    ASSERT_EQ(pass(x, b), 1u);     // b waits in y's queue
    ASSERT_EQ(pass(x, p[0]), 1u);  // and a pipe's reading end with it
    // Closing a, x and both pipe descriptors leaves b and y. Closing b is not enough: y's
    // descriptor still reaches b through y's queue.
    for (u64 fd : {a, x, p[0], p[1]}) EXPECT_EQ(sys::do_close(kd(), ME, fd), 0u);
    EXPECT_EQ(sys::do_close(kd(), ME, b), 0u);
    EXPECT_EQ(unixsock::socks_live(kd()), live + 2) << "y's descriptor still reaches b";
    // Once y closes, no descriptor reaches the ring of b and y. Both are collected, and the pipe
    // end waiting in y's queue is freed with them.
    EXPECT_EQ(sys::do_close(kd(), ME, y), 0u);
    EXPECT_EQ(unixsock::collected(kd()), 2u);
    expect_all_given_back("a ring of two pairs");
    // No pipe slot is left in use.
    for (u64 i = 0; i < file::PIPES; ++i) EXPECT_EQ(file::ph_at(kd(), i).used, 0u) << "pipe " << i;
}

TEST_F(InFlight, OneUserHasSixteenDescriptorsInFlightAtMost) {
    sched::tset(kd(), ME, sched::f::uid, 1000);
    std::vector<std::pair<u64, u64>> pairs;
    for (int i = 0; i < 5; ++i) pairs.push_back(lone_pair("cap" + std::to_string(i)));
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 4; ++k) ASSERT_EQ(pass(pairs[i].first, 0), 1u) << i << " " << k;
    EXPECT_EQ(unixsock::inflight_of(kd(), 1000), 16u);
    // open_refs is read before the refused send to show that the refusal takes no reference on
    // that open file.
    u64 opens = file::open_refs(kd(), 0);
    EXPECT_EQ(pass(pairs[4].first, 0), err(unixsock::TOO_MANY_REFS));
    EXPECT_EQ(file::open_refs(kd(), 0), opens) << "the refused one took no reference";
    // Another user has a share of its own.
    sched::tset(kd(), ME, sched::f::uid, 1001);
    EXPECT_EQ(pass(pairs[4].first, 0), 1u);
    EXPECT_EQ(unixsock::inflight_of(kd(), 1001), 1u);
    // A received descriptor is no longer charged.
    sched::tset(kd(), ME, sched::f::uid, 1000);
    // Room 20 fits one descriptor. The four one-byte sends arrive together as 4 bytes, and handing
    // over one descriptor drops the charge to 15.
    msg(8, CTL, 20, OUT);
    ASSERT_EQ(sys::do_recvmsg(kd(), ME, pairs[0].second, MSG, 0), 4u);
    EXPECT_EQ(unixsock::inflight_of(kd(), 1000), 15u);
    // Closing the received descriptor and sending again brings uid 1000 back to 16.
    EXPECT_EQ(sys::do_close(kd(), ME, get32(CTL + 16)), 0u);
    EXPECT_EQ(pass(pairs[4].first, 0), 1u);
    EXPECT_EQ(unixsock::inflight_of(kd(), 1000), 16u);
    // Freed sockets take their charges along.
    for (auto [c, n] : pairs)
        for (u64 fd : {c, n}) EXPECT_EQ(sys::do_close(kd(), ME, fd), 0u);
    // Closing every pair frees sockets that still held descriptors, which releases uid 1001's
    // charge too.
    EXPECT_EQ(unixsock::inflight_of(kd(), 1001), 0u);
    expect_all_given_back("five pairs closed");
}

// Each owner has its own count: the same uid in a container is another
// user, a container's root is no root of the host, and the host's root is
// charged nothing.
TEST_F(InFlight, EachOwnerHasItsOwnCount) {
    sched::tset(kd(), ME, sched::f::uid, 1000);
    sched::tset(kd(), ME, sched::f::euid, 1000);
    std::vector<std::pair<u64, u64>> pairs;
    for (int i = 0; i < 5; ++i) pairs.push_back(lone_pair("own" + std::to_string(i)));
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 4; ++k) ASSERT_EQ(pass(pairs[i].first, 0), 1u) << i << " " << k;
    // Host uid 1000 is now at 16, and its 17th send is refused.
    EXPECT_EQ(pass(pairs[4].first, 0), err(unixsock::TOO_MANY_REFS));
    struct Case {
        const char* what;
        u64 uid, ctr;
        u64 want, inflight;  // the send's result, and the sender's count after it
    } cases[] = {
        {"uid 1000 of a container", 1000, 1, 1, 1},
        {"the container's root, the same user", 0, 1, 1, 2},
        {"the host's uid 1000 still at its share", 1000, 0, err(unixsock::TOO_MANY_REFS), 16},
        {"the host's root, charged nothing", 0, 0, 1, 0},
    };
    // share_key gives the key a task's sends are charged to. In container 1, uid 1000 and root
    // share one count, 2 after their two sends. The host's uid 1000 stays at 16, and the host's
    // root adds nothing.
    for (const Case& c : cases) {
        sched::tset(kd(), ME, sched::f::uid, c.uid);
        sched::tset(kd(), ME, sched::f::euid, c.uid);
        ctr::set_ctr(kd(), ME, c.ctr);
        EXPECT_EQ(pass(pairs[4].first, 0), c.want) << c.what;
        EXPECT_EQ(unixsock::inflight_of(kd(), sched::share_key(kd(), ME)), c.inflight) << c.what;
    }
    // Enters container 1 again to read its key after the loop.
    ctr::set_ctr(kd(), ME, 1);
    const u64 container = sched::share_key(kd(), ME);
    EXPECT_EQ(unixsock::inflight_of(kd(), container), 2u);
    EXPECT_EQ(unixsock::inflight_of(kd(), 1000), 16u);
    for (auto [c, n] : pairs)
        for (u64 fd : {c, n}) EXPECT_EQ(sys::do_close(kd(), ME, fd), 0u);
    EXPECT_EQ(unixsock::inflight_of(kd(), container), 0u);
    expect_all_given_back("five pairs closed");
}

TEST_F(Usock, MemoryFiles) {
    // A name pointer of 0 is accepted, and an unmapped one gives EFAULT.
    u64 fd = sys::do_memfd(kd(), ME, 0, 0);
    ASSERT_LT(fd, file::NO_FD);
    EXPECT_EQ(sys::do_memfd(kd(), ME, UNMAPPED, 0), err(errno_::efault));
    // Size 10 takes one page, and shrinking to 0 keeps that page allocated.
    EXPECT_EQ(sys::do_ftruncate(kd(), ME, fd, 10), 0u);
    u64 m = sys::shm_of(kd(), ME, fd);
    EXPECT_EQ(unixsock::shm_pages(kd(), m), 1u);
    EXPECT_EQ(sys::do_ftruncate(kd(), ME, fd, 0), 0u);
    EXPECT_EQ(unixsock::shm_pages(kd(), m), 1u);
    // 1 MiB is 256 pages. One byte beyond SHM_PAGES pages, or ~0, gives EFBIG.
    EXPECT_EQ(sys::do_ftruncate(kd(), ME, fd, 1 << 20), 0u);
    EXPECT_EQ(sys::do_ftruncate(kd(), ME, fd, unixsock::SHM_PAGES * PAGE + 1), err(errno_::efbig));
    EXPECT_EQ(sys::do_ftruncate(kd(), ME, fd, ~u64{0}), err(errno_::efbig));
    // Descriptor 1 is open but is no memory file, and descriptor 9 is not open.
    EXPECT_EQ(sys::do_ftruncate(kd(), ME, 1, 0), err(errno_::einval));
    EXPECT_EQ(sys::do_ftruncate(kd(), ME, 9, 0), err(errno_::ebadf));
    EXPECT_EQ(sys::do_ftruncate(kd(), ME, fd, 5000), 0u);
    // fallocate mode 1 is not supported, length 0 gives EINVAL and an offset of 1 << 32 gives
    // EFBIG.
    EXPECT_EQ(sys::do_fallocate(kd(), ME, fd, 1, 0, 4096), err(errno_::eopnotsupp));
    EXPECT_EQ(sys::do_fallocate(kd(), ME, fd, 0, 0, 0), err(errno_::einval));
    EXPECT_EQ(sys::do_fallocate(kd(), ME, fd, 0, u64{1} << 32, 1), err(errno_::efbig));
    // Allocating inside the size leaves it at 5000. 4096 + 4096 grows it to 8192.
    EXPECT_EQ(sys::do_fallocate(kd(), ME, fd, 0, 0, 100), 0u);
    EXPECT_EQ(unixsock::shm_size(kd(), m), 5000u);
    EXPECT_EQ(sys::do_fallocate(kd(), ME, fd, 0, 4096, 4096), 0u);
    EXPECT_EQ(unixsock::shm_size(kd(), m), 8192u);
    // Under SEAL_SHRINK the size may stay the same but not go down.
    unixsock::shm_add_seals(kd(), m, unixsock::SEAL_SHRINK);
    EXPECT_EQ(sys::do_ftruncate(kd(), ME, fd, 8192), 0u);
    EXPECT_EQ(sys::do_ftruncate(kd(), ME, fd, 8191), err(errno_::eperm));
    u64 frames = mem::frames_free(kd());
    EXPECT_EQ(sys::do_close(kd(), ME, fd), 0u);
    EXPECT_EQ(mem::frames_free(kd()), frames + 256 + 1) << "256 pages and their leaf";
    EXPECT_EQ(unixsock::shms_live(kd()), 0u);
}

TEST_F(Usock, MappedMemoryFileGoesWithItsLastMapping) {
    // The object is made directly rather than through a descriptor call: shm_new, then two pages.
    u64 m = unixsock::shm_new(kd());
    ASSERT_LT(m, unixsock::SHMS);
    ASSERT_EQ(unixsock::shm_grow(kd(), m, 2), 0u);
    // OTHER gets a space of its own, and both pages are mapped there with the object's mark, which
    // shm_mapped then counts as 2.
    u64 root = proc::space_build(kd(), OTHER);
    ASSERT_NE(root, 0u);
    sched::tset(kd(), OTHER, sched::f::page_root, root);
    constexpr u64 VA = 0x40200000;
    for (u64 i = 0; i < 2; ++i)
        ASSERT_NE(proc::map_frame(kd(), OTHER, VA + i * PAGE, unixsock::shm_frame(kd(), m, i), true,
                                  proc::object_mark(m)),
                  0u);
    EXPECT_EQ(unixsock::shm_mapped(kd(), m), 2u);
    // The descriptor goes while the mapping stands: the object stays.
    unixsock::shm_unref(kd(), m);
    // refs reach 0, but the object stays in use while mapped, and reclaim frees nothing.
    EXPECT_EQ(unixsock::shm_used(kd(), m), 1u);
    EXPECT_EQ(unixsock::shm_refs(kd(), m), 0u);
    EXPECT_EQ(unixsock::shm_reclaim(kd()), 0u);
    // Dropping one of the two mappings leaves the object in use.
    EXPECT_EQ(proc::page_drop(kd(), OTHER, VA), 1u);
    EXPECT_EQ(unixsock::shm_used(kd(), m), 1u) << "one page is still mapped";
    EXPECT_EQ(unixsock::shm_mapped(kd(), m), 1u);
    u64 frames = mem::frames_free(kd());
    // The last map goes, and the object with it: its two pages and their
    // leaf, each given back once (the frame is no page of the space).
    EXPECT_EQ(proc::page_drop(kd(), OTHER, VA + PAGE), 1u);
    EXPECT_EQ(unixsock::shm_used(kd(), m), 0u);
    EXPECT_EQ(mem::frames_free(kd()), frames + 2 + 1) << "two pages and their leaf";
    EXPECT_EQ(unixsock::shm_reclaim(kd()), 0u);
    // An object that still has a descriptor is never taken, mapped or not.
    u64 kept = unixsock::shm_new(kd());
    ASSERT_EQ(unixsock::shm_grow(kd(), kept, 1), 0u);
    ASSERT_NE(proc::map_frame(kd(), OTHER, VA, unixsock::shm_frame(kd(), kept, 0), true, proc::object_mark(kept)),
              0u);
    // kept is mapped and was never unreferenced. Reclaim takes nothing, and after the unmap kept
    // is still in use.
    EXPECT_EQ(unixsock::shm_reclaim(kd()), 0u);
    EXPECT_EQ(proc::page_drop(kd(), OTHER, VA), 1u);
    EXPECT_EQ(unixsock::shm_reclaim(kd()), 0u);
    EXPECT_EQ(unixsock::shm_used(kd(), kept), 1u);
}

}  // namespace
