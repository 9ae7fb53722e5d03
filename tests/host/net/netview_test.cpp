// Network views and allow lists (the decision for each destination, who may
// change a view), and the fake network's answers: HTTP in pieces, DNS
// checked with dnspython, echo replies, and what it swallows.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kernel/lib/errno.hpp"
#include "kernel/net/inet.hpp"
#include "kernel/net/netview.hpp"
#include "kernel/sched/sched.hpp"
#include "lib/net/wire.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

// A and B start with effective uid 1000, so the non-root rules apply until a test sets euid to 0.
constexpr u64 A = 3, B = 4;  // two task slots
// The fake calls return a negative errno, so "nothing waiting" compares against -EAGAIN.
const i64 EAGAIN_ = -static_cast<i64>(errno_::eagain);

struct Netview : ::testing::Test {
    fake::Kdata k;
    Kd kd = k.kd();
    void SetUp() override {
        fake::reset();
        fake::m().kdata = kd;
        sched::tset(kd, A, sched::f::euid, 1000);
        sched::tset(kd, B, sched::f::euid, 1000);
    }
    void add(u64 task, u32 ip, u64 port, u64 prefix) { ASSERT_EQ(netview::allow_add(kd, task, ip, port, prefix), 1u); }
};

TEST_F(Netview, DecisionByViewAndAllowList) {
    const u32 DST = wire::ip4(10, 1, 2, 3);
    // An out-of-range view word reads as FULL, which uses the real network.
    sched::tset(kd, A, sched::f::net_view, 7);  // out of range reads as the full view
    EXPECT_EQ(netview::view_of(kd, A), netview::FULL);
    EXPECT_EQ(netview::decide(kd, A, DST, 80), netview::USE_REAL);
    netview::set_view(kd, A, netview::ALLOW);
    // Under ALLOW with an empty list, every destination goes to the fake network.
    EXPECT_EQ(netview::decide(kd, A, DST, 80), netview::USE_FAKE) << "empty list";
    netview::set_view(kd, A, netview::FAKE);
    EXPECT_EQ(netview::decide(kd, A, DST, 80), netview::USE_FAKE);
    netview::set_view(kd, A, netview::NONE);
    EXPECT_EQ(netview::decide(kd, A, DST, 80), netview::REFUSE);
    EXPECT_EQ(netview::decide(kd, A, DST, 80), netview::REFUSE);
    // Each REFUSE counts one denial, so two refusals give 2.
    EXPECT_EQ(netview::denials(kd), 2u);
    netview::set_view(kd, A, 4);
    EXPECT_EQ(netview::view_of(kd, A), netview::NONE) << "4 is ignored";

    struct Row {
        u32 ip;
        u64 port, prefix;
        u32 dst;
        u64 dport;
        bool admits;
    };
    // Port 0 in an entry admits any port. Prefix 0 admits every address. A /31 on .7 also covers
    // .6, while a /32 on .7 does not cover .8.
    const Row rows[] = {
        {wire::ip4(10, 0, 0, 0), 0, 8, wire::ip4(10, 1, 2, 3), 80, true},
        {wire::ip4(10, 0, 0, 0), 0, 8, wire::ip4(10, 200, 0, 1), 22, true},
        {wire::ip4(10, 0, 0, 0), 0, 8, wire::ip4(11, 0, 0, 1), 80, false},
        {wire::ip4(10, 0, 0, 0), 443, 8, wire::ip4(10, 0, 0, 1), 80, false},
        {wire::ip4(10, 0, 0, 0), 443, 8, wire::ip4(10, 0, 0, 1), 443, true},
        {wire::ip4(1, 2, 3, 4), 0, 0, wire::ip4(200, 0, 0, 1), 5, true},
        {wire::ip4(192, 168, 1, 7), 0, 32, wire::ip4(192, 168, 1, 8), 5, false},
        {wire::ip4(192, 168, 1, 7), 0, 31, wire::ip4(192, 168, 1, 6), 5, true},
    };
    for (const Row& r : rows) {
        // The trace label packs prefix and port, so prefix 8 with port 80 shows as 8080.
        SCOPED_TRACE(r.prefix * 1000 + r.dport);
        netview::allow_clear(kd, B);
        netview::set_view(kd, B, netview::ALLOW);
        add(B, r.ip, r.port, r.prefix);
        EXPECT_EQ(netview::decide(kd, B, r.dst, r.dport), r.admits ? netview::USE_REAL : netview::USE_FAKE);
    }
    EXPECT_EQ(netview::mask_of(0), 0u);
    EXPECT_EQ(netview::mask_of(1), 0x80000000u);
    EXPECT_EQ(netview::mask_of(24), 0xFFFFFF00u);
    // Prefixes above 32 give the full mask.
    EXPECT_EQ(netview::mask_of(40), 0xFFFFFFFFu);
}

TEST_F(Netview, AllowListLimitsAndInheritance) {
    // Prefixes over 32 and ports over 65535 are refused with 0.
    EXPECT_EQ(netview::allow_add(kd, A, 1, 0, 33), 0u);
    EXPECT_EQ(netview::allow_add(kd, A, 1, 65536, 8), 0u);
    for (u64 i = 0; i < netview::ALLOW_WORDS; ++i) add(A, wire::ip4(10, 0, 0, static_cast<u8>(i)), 80, 32);
    EXPECT_EQ(netview::allow_add(kd, A, 5, 0, 8), 0u) << "a seventh entry";
    EXPECT_EQ(netview::allow_count(kd, A), 6u);
    EXPECT_EQ(netview::allow_at(kd, A, 0), u64{wire::ip4(10, 0, 0, 0)} << 32 | 80 << 16 | 32 << 8 | 1);
    EXPECT_EQ(netview::allow_at(kd, A, 6), 0u);
    netview::set_view(kd, A, netview::ALLOW);
    // inherit copies both the view and the list. Clearing A afterwards leaves B's six entries in
    // place.
    netview::inherit(kd, A, B);
    EXPECT_EQ(netview::view_of(kd, B), netview::ALLOW);
    EXPECT_EQ(netview::allow_at(kd, B, 5), netview::allow_at(kd, A, 5));
    netview::allow_clear(kd, A);
    EXPECT_EQ(netview::allow_count(kd, A), 0u);
    EXPECT_EQ(netview::allow_count(kd, B), 6u);
}

TEST_F(Netview, OnlyRootWidensAView) {
    netview::set_view(kd, A, netview::ALLOW);
    // Views run from 0 (FULL) to 3 (NONE). A non-root task may keep or narrow its own view but
    // never widen it, nor change another task's view.
    for (u64 v : {1, 2, 3}) EXPECT_EQ(netview::may_set(kd, A, A, v), 1u) << v;
    EXPECT_EQ(netview::may_set(kd, A, A, 0), 0u);
    netview::set_view(kd, A, netview::FAKE);
    EXPECT_EQ(netview::may_set(kd, A, A, 1), 0u);
    EXPECT_EQ(netview::may_set(kd, A, B, 3), 0u) << "another task's view";
    // With euid 0, A may set any view from 0 to 3 on itself or on B.
    sched::tset(kd, A, sched::f::euid, 0);
    EXPECT_EQ(netview::may_set(kd, A, B, 0), 1u);
    EXPECT_EQ(netview::may_set(kd, A, A, 0), 1u);
    EXPECT_EQ(netview::may_set(kd, A, A, 4), 0u) << "not a view, even for root";

    add(B, wire::ip4(10, 0, 0, 0), 0, 8);
    EXPECT_EQ(netview::allow_covered(kd, B, wire::ip4(10, 9, 0, 0), 443, 16), 1u);
    EXPECT_EQ(netview::allow_covered(kd, B, wire::ip4(10, 9, 0, 0), 443, 4), 0u) << "a wider prefix";
    EXPECT_EQ(netview::allow_covered(kd, B, wire::ip4(11, 0, 0, 0), 0, 8), 0u);
}

TEST_F(Netview, LinkStateAndFallback) {
    // With no card there is no carrier, so the link reads as down.
    EXPECT_EQ(netview::link_state(kd), 0u) << "no card, no carrier";
    netview::fallback_set(kd, 1);
    // Fallback mode 1 serves the FAKE view while the link is down.
    EXPECT_EQ(netview::fallback_view(kd), netview::FAKE) << "mode 1 while the link is not up";
    netview::fallback_set(kd, 3);
    // Setting mode 3 leaves the stored fallback at 1.
    EXPECT_EQ(netview::fallback(kd), 1u);
    netview::fallback_set(kd, 0);
    EXPECT_EQ(netview::faking(kd), 0u);
    netview::fallback_set(kd, 2);
    // Mode 2 turns faking on even though no card is present, while mode 0 turns it off.
    EXPECT_EQ(netview::faking(kd), 1u);
}

// ---- the fake network ----

constexpr u64 S = 5;

TEST_F(Netview, HttpAnswerComesInPiecesThenEnds) {
    // open_fake returns 0 on success and records the peer and kind for socket slot S.
    ASSERT_EQ(netview::open_fake(kd, S, inet::KIND_TCP, wire::ip4(93, 184, 216, 34), 80), 0);
    u8 buf[300];
    EXPECT_EQ(netview::recv_fake(kd, S, buf, 10), 0) << "nothing asked yet";
    const std::string req = "GET / HTTP/1.1\r\n\r\n";
    EXPECT_EQ(netview::send_fake(kd, S, reinterpret_cast<const u8*>(req.data()), req.size()), 18);
    std::string got;
    u64 pieces = 0;
    // The 87-byte reply comes out in 10-byte pieces: 8 full pieces and one of 7, then 0 marks the
    // end.
    for (i64 n; (n = netview::recv_fake(kd, S, buf, 10)) > 0; ++pieces) got.append(reinterpret_cast<char*>(buf), n);
    EXPECT_EQ(pieces, 9u);
    EXPECT_EQ(got,
              "HTTP/1.1 204 No Content\r\nServer: vesk-netview\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(got.size(), 87u);
    // Only the first send of a stream is looked at.
    EXPECT_EQ(netview::send_fake(kd, S, reinterpret_cast<const u8*>(req.data()), req.size()), 18);
    EXPECT_EQ(netview::recv_fake(kd, S, buf, 100), 0);
    // Both 18-byte sends count as dropped, 36 in all, while only the first produced a reply.
    EXPECT_EQ(netview::dropped(kd), 36u);
    EXPECT_EQ(netview::replies(kd), 1u);

    // Reopening S starts a new stream, so its first send is judged again.
    ASSERT_EQ(netview::open_fake(kd, S, inet::KIND_TCP, 1, 80), 0);
    EXPECT_EQ(netview::send_fake(kd, S, reinterpret_cast<const u8*>("GET "), 4), 4) << "too short to be a request";
    EXPECT_EQ(netview::recv_fake(kd, S, buf, 100), 0);
    EXPECT_EQ(netview::looks_http(reinterpret_cast<const u8*>("HEAD /"), 6), 1u);
    // The request check is case-sensitive: "HEAD /" passes, lowercase "get" does not.
    EXPECT_EQ(netview::looks_http(reinterpret_cast<const u8*>("get / "), 6), 0u);
    // Slot 16 was never opened as a fake socket, so the call fails with EBADF.
    EXPECT_EQ(netview::sendto_fake(kd, 16, buf, 1, 0, 0), -static_cast<i64>(errno_::ebadf));
}

// The query as dnspython makes it, the answer as dnspython reads it.
std::string run(const std::string& cmd) {
    // Returns the command's whole standard output, or an empty string if popen fails.
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char b[512];
    while (fgets(b, sizeof b, p)) out += b;
    pclose(p);
    return out;
}
bool have_dnspython() { return std::system("/usr/bin/python3 -c 'import dns.message' >/dev/null 2>&1") == 0; }
const std::string DNSCHECK = "/usr/bin/python3 " VESK_SOURCE_DIR "/tests/boot/dnscheck.py ";

std::vector<u8> unhex(const std::string& h) {
    std::vector<u8> v;
    // Reads two hex digits at a time and stops at a newline or when fewer than two characters
    // remain.
    for (u64 i = 0; i + 1 < h.size() && h[i] != '\n'; i += 2) v.push_back(static_cast<u8>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return v;
}
std::string hex(const u8* p, u64 n) {
    std::string s;
    char b[3];
    for (u64 i = 0; i < n; ++i) {
        // Two lowercase hex digits per byte, matching the form the check script is given.
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

TEST_F(Netview, DnsAnswerReadsRightInDnspython) {
    if (!have_dnspython()) GTEST_SKIP() << "python3-dnspython is not installed";
    std::string qhex = run(DNSCHECK + "query www.zandoria.example.");
    std::vector<u8> q = unhex(qhex);
    // Anything of 17 bytes or fewer would be too short for a query with a name.
    ASSERT_GT(q.size(), 17u);
    ASSERT_EQ(netview::open_fake(kd, S, inet::KIND_UDP, wire::ip4(8, 8, 8, 8), 53), 0);
    EXPECT_EQ(netview::sendto_fake(kd, S, q.data(), q.size(), wire::ip4(9, 9, 9, 9), 53), static_cast<i64>(q.size()));
    u8 buf[300];
    u64 ip = 0, port = 0;
    i64 n = netview::recvfrom_fake(kd, S, buf, sizeof buf, &ip, &port);
    // The reply is the query plus one 16-byte A record: a 2-byte name pointer, type, class, a
    // 4-byte TTL, the length and a 4-byte address.
    ASSERT_EQ(n, static_cast<i64>(q.size() + 16)) << "12 + question + 16";
    EXPECT_EQ(ip, wire::ip4(9, 9, 9, 9));
    EXPECT_EQ(port, 53u);
    // The trailing newline is cut from the query hex. An empty output from the script means
    // dnspython accepted the answer.
    EXPECT_EQ(run(DNSCHECK + "check " + qhex.substr(0, qhex.size() - 1) + " " + hex(buf, static_cast<u64>(n))), "");
    // One query gives one reply.
    EXPECT_EQ(netview::recvfrom_fake(kd, S, buf, sizeof buf, &ip, &port), EAGAIN_);
}

TEST_F(Netview, DnsQueriesItDoesNotAnswer) {
    // Header with recursion desired, then www.example.com type A class IN.
    std::vector<u8> q = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'w', 'w', 'w', 7, 'e', 'x', 'a',
                         'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0, 0, 1, 0, 1};
    // The name takes 1+3+1+7+1+3+1 = 17 bytes, and type and class add 4, giving 21.
    EXPECT_EQ(netview::question_len(q.data(), q.size()), 21u);
    ASSERT_EQ(netview::open_fake(kd, S, inet::KIND_UDP, 1, 53), 0);
    u8 buf[300];
    u64 ip, port;
    ASSERT_EQ(netview::sendto_fake(kd, S, q.data(), q.size(), 1, 53), 33);
    ASSERT_EQ(netview::recvfrom_fake(kd, S, buf, 5, &ip, &port), 5) << "a short receive takes the front";
    // In the flags, byte 2 0x80 marks a response and byte 3 0x80 says recursion is available.
    EXPECT_EQ(buf[2], 0x80);
    EXPECT_EQ(buf[3], 0x80);
    // A short read takes the front of the datagram and throws the rest away.
    EXPECT_EQ(netview::recvfrom_fake(kd, S, buf, sizeof buf, &ip, &port), EAGAIN_) << "the rest is gone";

    std::vector<u8> aaaa = q;
    // Byte 30 is the low byte of QTYPE, so 28 asks for AAAA. It gets no answer record, and byte 7,
    // the answer count's low byte, stays 0.
    aaaa[30] = 28;
    ASSERT_EQ(netview::sendto_fake(kd, S, aaaa.data(), aaaa.size(), 1, 53), 33);
    EXPECT_EQ(netview::recvfrom_fake(kd, S, buf, sizeof buf, &ip, &port), 33) << "header and question only";
    EXPECT_EQ(buf[7], 0);

    struct Bad {
        const char* why;
        std::vector<u8> msg;
        u64 port;
    };
    std::vector<u8> pointer = q;
    pointer[12] = 0xC0;
    std::vector<u8> long_name(12, 0);
    for (int i = 0; i < 5; ++i) {
        long_name.push_back(60);
        long_name.insert(long_name.end(), 60, 'a');
    }
    // Five labels of 60 characters follow the 12-byte header, making a question too long to leave
    // room for the answer.
    long_name.insert(long_name.end(), {0, 0, 1, 0, 1});
    const Bad bad[] = {
        {"compression pointer", pointer, 53},
        {"shorter than 17", std::vector<u8>(q.begin(), q.begin() + 16), 53},
        {"no room for the answer", long_name, 53},
        {"question cut", std::vector<u8>(q.begin(), q.end() - 2), 53},
        {"not the name port", q, 80},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.why);
        // Each bad query is still reported as fully sent, but no reply is queued.
        EXPECT_EQ(netview::sendto_fake(kd, S, b.msg.data(), b.msg.size(), 1, b.port), static_cast<i64>(b.msg.size()));
        EXPECT_EQ(netview::recvfrom_fake(kd, S, buf, sizeof buf, &ip, &port), EAGAIN_);
    }
    // A send without an address goes to the peer recorded at connect.
    ASSERT_EQ(netview::open_fake(kd, S, inet::KIND_UDP, wire::ip4(8, 8, 4, 4), 53), 0);
    // With address 0, the reply takes the peer given at open and is 33 + 16 = 49 bytes.
    ASSERT_EQ(netview::sendto_fake(kd, S, q.data(), q.size(), 0, 0), 33);
    EXPECT_EQ(netview::recvfrom_fake(kd, S, buf, sizeof buf, &ip, &port), 49);
    EXPECT_EQ(ip, wire::ip4(8, 8, 4, 4));
}

TEST_F(Netview, EchoRepliesAndReset) {
    ASSERT_EQ(netview::open_fake(kd, S, inet::KIND_ECHO, wire::ip4(1, 1, 1, 1), 0), 0);
    std::vector<u8> req(64);
    // Byte 0 becomes 8, the ICMP echo request type.
    for (u64 i = 0; i < req.size(); ++i) req[i] = static_cast<u8>(i + 8);
    u8 buf[300];
    u64 ip, port;
    ASSERT_EQ(netview::sendto_fake(kd, S, req.data(), 64, wire::ip4(1, 1, 1, 1), 0), 64);
    ASSERT_EQ(netview::recvfrom_fake(kd, S, buf, sizeof buf, &ip, &port), 64);
    // The reply sets byte 0 to 0, the echo reply type, and returns the other 63 bytes unchanged.
    EXPECT_EQ(buf[0], 0);
    EXPECT_TRUE(std::equal(req.begin() + 1, req.end(), buf + 1));
    std::vector<u8> big(300);
    // A 300-byte request gets no reply.
    EXPECT_EQ(netview::sendto_fake(kd, S, big.data(), 300, 1, 0), 300);
    EXPECT_EQ(netview::recvfrom_fake(kd, S, buf, sizeof buf, &ip, &port), EAGAIN_);
    EXPECT_EQ(netview::is_fake(kd, S), 1u);
    netview::release(kd, S);
    EXPECT_EQ(netview::is_fake(kd, S), 0u);
    // After release, S is no longer fake and its peer reads as 0.
    netview::peer_of(kd, S, &ip, &port);
    EXPECT_EQ(ip, 0u);
    // opened counts the one open_fake of this test; release does not lower it.
    EXPECT_EQ(netview::opened(kd), 1u);
}

}  // namespace
