#include "lib/net/wire.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "kernel/lib/checked.hpp"

namespace {

using Bytes = std::vector<u8>;

// RFC 1071 and the edge values of the fold.
TEST(Wire, ChecksumCases) {
    struct Case {
        Bytes data;
        u16 want;
    } cases[] = {
        {{0x01, 0x02, 0x03}, 0xFBFD},
        {{}, 0xFFFF},
        // RFC 1071 section 3 example: sum 0xDDF2, checksum its complement.
        {{0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7}, 0x220D},
        {{0xFF, 0xFF}, 0x0000},
        {{0x00, 0x00}, 0xFFFF},
    };
    for (const auto& c : cases) EXPECT_EQ(wire::checksum(c.data.data(), c.data.size()), c.want);
    EXPECT_EQ(wire::fold(0x1FFFE), 0);
    EXPECT_EQ(wire::sum16(Bytes{0x01, 0x02, 0x03}.data(), 3), 0x0402u);
}

// The word-wise sum against the plain big-endian pair sum of RFC 1071, on
// every length up to 200 at every alignment, with data that carries often.
TEST(Wire, SumMatchesThePairSum) {
    Bytes buf(208);
    u64 x = 12345;
    for (u8& b : buf) {
        x = (x * 1103515245 + 12345) % 2147483648;
        b = static_cast<u8>(x >> 23 | 0xC0);
    }
    for (u64 at = 0; at < 8; ++at) {
        for (u64 n = 0; n <= 200; ++n) {
            const u8* p = buf.data() + at;
            u64 ref = 0;
            for (u64 i = 0; i + 1 < n; i += 2) ref += static_cast<u64>(p[i]) << 8 | p[i + 1];
            if (n % 2) ref += static_cast<u64>(p[n - 1]) << 8;
            u64 got = wire::sum16(p, n);
            EXPECT_LT(got, 0x10000u);
            EXPECT_EQ(got % 0xFFFF, ref % 0xFFFF) << at << " " << n;
            EXPECT_EQ(got == 0, ref == 0);
            EXPECT_EQ(wire::fold(got + 0x1234), wire::fold(ref + 0x1234)) << at << " " << n;
            EXPECT_EQ(wire::checksum(p, n), wire::fold(ref)) << at << " " << n;
        }
    }
    // A sum of exactly 0xFFFF stays distinct from the empty sum.
    EXPECT_EQ(wire::sum16(Bytes{0xFF, 0xFF}.data(), 2), 0xFFFFu);
    EXPECT_EQ(wire::sum16(Bytes{0x80, 0x00, 0x7F, 0xFF}.data(), 4), 0xFFFFu);
}

// The RFC 1071 sum of big-endian byte pairs, an odd last byte padded with
// zero, in a plain u64: the reference the fast sums are checked against.
u64 pair_sum(const u8* p, u64 n) {
    u64 ref = 0;
    for (u64 i = 0; i + 1 < n; i += 2) ref += static_cast<u64>(p[i]) << 8 | p[i + 1];
    if (n % 2) ref += static_cast<u64>(p[n - 1]) << 8;
    return ref;
}

// Data that carries often out of every word width: mostly high bytes, some
// runs of 0xFF.
Bytes carry_heavy(u64 n, u64 seed) {
    Bytes b(n);
    u64 x = seed;
    for (u64 i = 0; i < n; ++i) {
        x = wrap_add<u64>(wrap_mul<u64>(x, 6364136223846793005ull), 1442695040888963407ull);
        b[i] = (x >> 60) < 4 ? 0xFF : static_cast<u8>(x >> 33 | 0x80);
    }
    return b;
}

// The copy that sums gives sum16's value (checked against the pair sum, not
// against sum16) and the exact bytes, at every source and destination
// alignment, and writes nothing past the end.
TEST(Wire, CopySumMatchesThePairSumAndCopies) {
    std::vector<u64> lengths;
    for (u64 n = 0; n <= 80; ++n) lengths.push_back(n);
    for (u64 n : {127u, 128u, 129u, 1447u, 1448u, 1460u, 1499u, 1500u, 4096u}) lengths.push_back(n);
    for (u64 sa = 0; sa < 8; sa += 3) {
        for (u64 da = 0; da < 8; ++da) {
            for (u64 n : lengths) {
                Bytes src = carry_heavy(n + 8, n * 8 + sa);
                Bytes dst(n + 16, 0x5A);
                u64 got = wire::copy_sum16(dst.data() + da, src.data() + sa, n);
                u64 ref = pair_sum(src.data() + sa, n);
                ASSERT_LT(got, 0x10000u);
                ASSERT_EQ(got % 0xFFFF, ref % 0xFFFF) << sa << " " << da << " " << n;
                ASSERT_EQ(got == 0, ref == 0);
                ASSERT_EQ(got, wire::sum16(src.data() + sa, n));
                for (u64 i = 0; i < n; ++i) ASSERT_EQ(dst[da + i], src[sa + i]) << i;
                for (u64 i = 0; i < da; ++i) ASSERT_EQ(dst[i], 0x5A);
                for (u64 i = da + n; i < dst.size(); ++i) ASSERT_EQ(dst[i], 0x5A);
            }
        }
    }
    // All ones: the 64-bit sum carries at every word.
    Bytes ones(1500, 0xFF), out(1500);
    EXPECT_EQ(wire::copy_sum16(out.data(), ones.data(), ones.size()), 0xFFFFu);
    EXPECT_EQ(wire::sum16(ones.data(), ones.size()), 0xFFFFu);
    Bytes zeros(1500, 0);
    EXPECT_EQ(wire::copy_sum16(out.data(), zeros.data(), zeros.size()), 0u);
}

// A whole split anywhere: the part that starts at an odd offset adds in
// swapped, and the checksum of the whole comes out as the pair sum's.
TEST(Wire, SwappedSumOfAPartAtAnOddOffset) {
    for (u64 n : {1u, 2u, 3u, 9u, 64u, 65u, 1448u, 1449u}) {
        Bytes b = carry_heavy(n, 77 + n);
        u64 whole = pair_sum(b.data(), n);
        for (u64 k = 0; k <= n; ++k) {
            u64 tail = wire::sum16(b.data() + k, n - k);
            u64 sum = wire::sum16(b.data(), k) + (k % 2 ? wire::swap_sum(tail) : tail);
            ASSERT_EQ(wire::fold(sum), wire::fold(whole)) << n << " " << k;
        }
    }
    EXPECT_EQ(wire::swap_sum(0x1234), 0x3412u);
    EXPECT_EQ(wire::swap_sum(0xFF00), 0x00FFu);
}

// Copies of every length and alignment; overlapping ranges keep the
// forward byte order (a copy one byte up smears the first byte).
TEST(Wire, CopyLengthsAlignmentsAndOverlap) {
    for (u64 sa = 0; sa < 8; ++sa)
        for (u64 da = 0; da < 8; ++da)
            for (u64 n = 0; n <= 100; ++n) {
                Bytes src(116), dst(116, 0xEE);
                for (u64 i = 0; i < src.size(); ++i) src[i] = static_cast<u8>(i * 7 + 1);
                wire::copy(dst.data() + da, src.data() + sa, n);
                for (u64 i = 0; i < dst.size(); ++i) {
                    u8 want = i >= da && i < da + n ? src[sa + i - da] : 0xEE;
                    ASSERT_EQ(dst[i], want) << sa << " " << da << " " << n << " " << i;
                }
            }
    Bytes b(40);
    for (u64 i = 0; i < b.size(); ++i) b[i] = static_cast<u8>(i);
    wire::copy(b.data() + 1, b.data(), 32);
    for (u64 i = 0; i <= 32; ++i) EXPECT_EQ(b[i], 0) << i;
    EXPECT_EQ(b[33], 33);
}

Bytes good_ip() {
    Bytes b(20);
    wire::ip_build(b.data(), 0x1234, 17, wire::ip4(10, 0, 2, 15), wire::ip4(10, 0, 2, 2), 0);
    return b;
}

TEST(Wire, IpHeaderRefusals) {
    Bytes ok = good_ip();
    EXPECT_EQ(wire::ip_header_ok(ok.data(), ok.size()), 1u);
    EXPECT_EQ(wire::checksum(ok.data(), 20), 0);

    struct Case {
        const char* why;
        void (*mutate)(Bytes&);
        u64 len;
    } cases[] = {
        {"short buffer", [](Bytes&) {}, 19},
        {"version 6", [](Bytes& b) { b[0] = 0x65; }, 20},
        {"ihl 16", [](Bytes& b) { b[0] = 0x44; }, 20},
        {"ihl 24 in 22 bytes",
         [](Bytes& b) {
             b[0] = 0x46;
             b.resize(24);
         },
         22},
        {"total 19", [](Bytes& b) { wire::put16(b.data(), 2, 19); }, 20},
        {"total beyond data", [](Bytes& b) { wire::put16(b.data(), 2, 21); }, 20},
        {"flipped bit", [](Bytes& b) { b[15] ^= 0x10; }, 20},
    };
    for (const auto& c : cases) {
        Bytes b = ok;
        c.mutate(b);
        // Keep the checksum right where only a length was changed, so the
        // refusal comes from the length check itself.
        if (std::string(c.why) != "flipped bit" && b.size() >= 20) {
            u64 h = (b[0] & 0xF) * 4u;
            if (h >= 20 && h <= b.size()) {
                wire::put16(b.data(), 10, 0);
                wire::put16(b.data(), 10, wire::checksum(b.data(), h));
            }
        }
        EXPECT_EQ(wire::ip_header_ok(b.data(), c.len), 0u) << c.why;
    }
}

TEST(Wire, Fragments) {
    Bytes b = good_ip();
    struct Case {
        u16 flags;
        u64 frag;
    } cases[] = {{0x4000, 0}, {0x0000, 0}, {0x2000, 1}, {0x0001, 1}, {0x5FFF, 1}};
    for (const auto& c : cases) {
        wire::put16(b.data(), 6, c.flags);
        EXPECT_EQ(wire::ip_is_fragment(b.data()), c.frag) << c.flags;
    }
}

TEST(Wire, UdpZeroChecksumIsSentAsAllOnes) {
    u32 src = wire::ip4(10, 0, 2, 15), dst = wire::ip4(10, 0, 2, 2);
    Bytes b(8 + 4, 0);
    b[8] = 0x12;
    b[9] = 0x34;
    wire::udp_build(b.data(), 1000, 2000, 4, src, dst);
    u16 c = wire::udp_csum(b.data());
    // Put the checksum into the zero payload word: the sum becomes the old
    // sum plus its complement, 0xFFFF, so the checksum computes to 0.
    b[10] = static_cast<u8>(c >> 8);
    b[11] = static_cast<u8>(c);
    wire::udp_build(b.data(), 1000, 2000, 4, src, dst);
    EXPECT_EQ(wire::udp_csum(b.data()), 0xFFFF);
    EXPECT_EQ(wire::fold(wire::pseudo_sum(src, dst, 17, 12) + wire::sum16(b.data(), 12)), 0);
}

TEST(Wire, SequenceNumbers) {
    EXPECT_TRUE(wire::seq_lt(0xFFFFFFFFu, 0));
    EXPECT_FALSE(wire::seq_lt(0, 0xFFFFFFFFu));
    EXPECT_TRUE(wire::seq_lt(5, 0x80000005u));
    EXPECT_TRUE(wire::seq_lt(0x80000005u, 5));
    EXPECT_TRUE(wire::seq_le(7, 7));
    EXPECT_TRUE(wire::seq_ge(0x100000007ull, 7));
    EXPECT_EQ(wire::seq_diff(1, 0xFFFFFFFFu), 2u);
    EXPECT_TRUE(wire::seq_in(0, 0xFFFFFFF0u, 0x10));
    EXPECT_FALSE(wire::seq_in(0x10, 0xFFFFFFF0u, 0x10));
}

// A TCP header of data offset off (bytes) with the given option bytes.
Bytes tcp_with(u64 off, const Bytes& opts) {
    Bytes b(off < 20 + opts.size() ? 20 + opts.size() : off, 0);
    b[12] = static_cast<u8>(off / 4 << 4);
    for (u64 i = 0; i < opts.size(); ++i) b[20 + i] = opts[i];
    return b;
}

TEST(Wire, TcpOptions) {
    Bytes all = tcp_with(40, {1, 2, 4, 0x05, 0xB4, 3, 3, 15, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2});
    EXPECT_EQ(wire::tcp_mss_option(all.data(), all.size()), 1460);
    EXPECT_EQ(wire::tcp_wscale_option(all.data(), all.size()), 14u);
    EXPECT_EQ(wire::tcp_sackok_option(all.data(), all.size()), 1u);
    u32 v = 0, e = 0;
    EXPECT_EQ(wire::tcp_ts_option(all.data(), all.size(), &v, &e), 1u);
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(e, 2u);

    Bytes ws4 = tcp_with(24, {3, 4, 7, 0});
    EXPECT_EQ(wire::tcp_wscale_option(ws4.data(), ws4.size()), 255u);
    // A length byte of 1 or an option running past the data offset yields nothing.
    Bytes len1 = tcp_with(28, {1, 8, 1, 2, 4, 5, 0xB4, 0});
    EXPECT_EQ(wire::tcp_mss_option(len1.data(), len1.size()), 0);
    Bytes past = tcp_with(24, {2, 6, 5, 0xB4});
    EXPECT_EQ(wire::tcp_mss_option(past.data(), past.size()), 0);
    // Offset 20: no options even with bytes behind the header.
    Bytes none = tcp_with(20, {2, 4, 5, 0xB4});
    EXPECT_EQ(wire::tcp_mss_option(none.data(), none.size()), 0);
    // A kind-2 option of another length is stepped over.
    Bytes mss2 = tcp_with(28, {2, 3, 9, 2, 4, 2, 0x18, 0});
    EXPECT_EQ(wire::tcp_mss_option(mss2.data(), mss2.size()), 0x218);
    // Buffer shorter than the data offset: nothing.
    EXPECT_EQ(wire::tcp_mss_option(all.data(), 39), 0);
}

TEST(Wire, SackBlocks) {
    auto sack = [](u8 len) {
        Bytes o = {1, 1, 5, len};
        for (u8 i = 0; i < 32; ++i) o.push_back(i);
        return tcp_with(60, o);
    };
    u32 l[4] = {}, r[4] = {};
    Bytes one = sack(10), bad = sack(11), four = sack(34);
    EXPECT_EQ(wire::tcp_sack_blocks(one.data(), one.size(), l, r, 4), 1u);
    EXPECT_EQ(l[0], 0x00010203u);
    EXPECT_EQ(r[0], 0x04050607u);
    EXPECT_EQ(wire::tcp_sack_blocks(bad.data(), bad.size(), l, r, 4), 0u);
    EXPECT_EQ(wire::tcp_sack_blocks(four.data(), four.size(), l, r, 3), 3u);
    EXPECT_EQ(l[2], 0x10111213u);
}

TEST(Wire, ArpValidationAndBuild) {
    u8 sha[6] = {2, 0, 0, 0, 0, 1}, tha[6] = {};
    Bytes a(28);
    wire::arp_build(a.data(), 1, sha, wire::ip4(10, 0, 2, 15), tha, wire::ip4(10, 0, 2, 2));
    EXPECT_EQ(wire::arp_ok(a.data(), 28), 1u);
    EXPECT_EQ(wire::arp_ok(a.data(), 27), 0u);
    EXPECT_EQ(wire::arp_spa(a.data()), wire::ip4(10, 0, 2, 15));
    EXPECT_EQ(wire::arp_tpa(a.data()), wire::ip4(10, 0, 2, 2));
    for (u64 at : {1u, 3u, 4u, 5u}) {
        Bytes b = a;
        b[at] ^= 1;
        EXPECT_EQ(wire::arp_ok(b.data(), 28), 0u) << at;
    }
    EXPECT_EQ(wire::ip_a(wire::ip4(192, 168, 42, 1)), 192u);
    EXPECT_EQ(wire::ip_d(wire::ip4(192, 168, 42, 0x101)), 1u);
}

}  // namespace
