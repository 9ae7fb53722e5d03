// BLAKE2s against RFC 7693 and Python's hashlib at every digest length and
// key length; HMAC-BLAKE2s against Python's hmac over hashlib.blake2s; the
// constant-time comparison.
#include "lib/crypto/blake2s.hpp"

#include "tests/host/crypto/crypto2_helpers.hpp"

using namespace crypto2;

namespace {

// Runs the one-shot keyed hash into a buffer of exactly outlen bytes. A return other than 1 is
// recorded as a non-fatal failure, and the buffer is returned either way, so the caller's
// comparison fails as well.
bytes b2s(const bytes& key, const bytes& msg, u64 outlen) {
    bytes out(outlen);
    EXPECT_EQ(blake2s::blake2s_keyed(key.data(), key.size(), msg.data(), msg.size(), out.data(), outlen), 1u);
    return out;
}

// Builds a Fibonacci-style sequence: a starts from seed through wrap_mul, b starts at 1, and each
// new term t is the sum of the previous two. Only the top eight bits of each t become an output
// byte.
bytes selftest_seq(size_t len, u32 seed) {
    bytes out(len);
    u32 a = wrap_mul(0xDEAD4BADu, seed), b = 1;
    for (size_t i = 0; i < len; ++i) {
        u32 t = wrap_add(a, b);
        a = b;
        b = t;
        out[i] = static_cast<u8>(t >> 24);
    }
    return out;
}

}  // namespace

TEST(Blake2s, Rfc7693Examples) {
    bytes abc = {'a', 'b', 'c'};
    u8 out[32];
    // Three bytes in, 32-byte digest out; the return value must be 1 before the digest is checked.
    ASSERT_EQ(blake2s::blake2s(abc.data(), 3, out), 1u);
    EXPECT_EQ(hex(out, 32), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
    // A null pointer with length 0 is accepted as the empty message.
    ASSERT_EQ(blake2s::blake2s(nullptr, 0, out), 1u);
    EXPECT_EQ(hex(out, 32), "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9");
}

TEST(Blake2s, Rfc7693SelfTest) {
    // The input lengths include 0, one whole 64-byte block (64) and one byte past it (65).
    const size_t md_len[4] = {16, 20, 28, 32};
    const size_t in_len[6] = {0, 3, 64, 65, 255, 1024};
    blake2s_state st;
    // One running hash absorbs every digest below, unkeyed then keyed: 4 × 6 × 2 = 48 digests in
    // all. The single 32-byte final value therefore checks all of them at once.
    blake2s::blake2s_new(&st);
    for (size_t outlen : md_len) {
        for (size_t inlen : in_len) {
            bytes in = selftest_seq(inlen, static_cast<u32>(inlen));
            bytes md = b2s({}, in, outlen);
            blake2s::blake2s_update(&st, md.data(), outlen);
            // The key is selftest_seq of outlen bytes seeded with outlen, so key lengths run from
            // 16 to 32.
            md = b2s(selftest_seq(outlen, static_cast<u32>(outlen)), in, outlen);
            blake2s::blake2s_update(&st, md.data(), outlen);
        }
    }
    u8 res[32];
    ASSERT_EQ(blake2s::blake2s_final(&st, res), 1u);
    EXPECT_EQ(hex(res, 32), "6a411f08ce25adcdfb02aba641451cec53c598b24f4fc787fbdc88797f4c1dfe");
}

TEST(Blake2s, MatchesHashlibAtEveryLengthWithAndWithoutKey) {
    // Each row is recomputed here from its three lengths, so the script's pattern must yield the
    // same bytes as the C++ pattern for each length and seed.
    std::string out = run_python(
        "import hashlib\n"
        "for outlen in range(1, 33):\n"
        "    for keylen in (0, 1, 16, 32):\n"
        "        for msglen in (0, 1, 63, 64, 65, 127, 128, 129, 1000):\n"
        "            h = hashlib.blake2s(pattern(msglen, 2), digest_size=outlen, key=pattern(keylen, 1))\n"
        "            print(outlen, keylen, msglen, h.hexdigest())\n");
    auto rows = lines_of(out);
    // 32 digest lengths × 4 key lengths × 9 message lengths; any other count means the script did
    // not run as expected.
    ASSERT_EQ(rows.size(), 32u * 4 * 9) << "python3 with hashlib is needed";
    for (auto& r : rows) {
        // Columns are digest length, key length, message length and the hex digest.
        u64 outlen = std::stoull(r[0]), keylen = std::stoull(r[1]), msglen = std::stoull(r[2]);
        EXPECT_EQ(hex(b2s(pattern(keylen, 1), pattern(msglen, 2), outlen)), r[3])
            << "outlen " << outlen << " keylen " << keylen << " msglen " << msglen;
    }
}

TEST(Blake2s, HmacMatchesPythonHmacOverBlake2s) {
    // Key lengths around the 64-byte block: up to 64 used directly, 65 hashed.
    std::string out = run_python(
        "import hashlib, hmac\n"
        "for keylen in (0, 1, 16, 32, 63, 64, 65, 100, 200):\n"
        "    for msglen in (0, 1, 33, 64, 65, 500):\n"
        "        h = hmac.new(pattern(keylen, 5), pattern(msglen, 6), hashlib.blake2s)\n"
        "        print(keylen, msglen, h.hexdigest())\n");
    auto rows = lines_of(out);
    // 9 key lengths × 6 message lengths.
    ASSERT_EQ(rows.size(), 9u * 6) << "python3 with hmac is needed";
    for (auto& r : rows) {
        u64 keylen = std::stoull(r[0]), msglen = std::stoull(r[1]);
        bytes key = pattern(keylen, 5), msg = pattern(msglen, 6);
        u8 mac[32];
        // The MAC is always 32 bytes, whatever the key length.
        ASSERT_EQ(blake2s::hmac_blake2s(key.data(), keylen, msg.data(), msglen, mac), 1u);
        EXPECT_EQ(hex(mac, 32), r[2]) << "keylen " << keylen << " msglen " << msglen;
    }
}

TEST(Blake2s, HmacOutputMayOverlapKeyOrData) {
    bytes key = pattern(32, 8), msg = pattern(32, 9);
    u8 want[32];
    // The reference MAC comes from separate buffers. Each later call writes the MAC over its own
    // key or message and must give the same bytes, so writing mac must not disturb input that is
    // still needed.
    blake2s::hmac_blake2s(key.data(), 32, msg.data(), 32, want);
    bytes k2 = key;
    blake2s::hmac_blake2s(k2.data(), 32, msg.data(), 32, k2.data());
    EXPECT_EQ(hex(k2), hex(want, 32));
    bytes m2 = msg;
    blake2s::hmac_blake2s(key.data(), 32, m2.data(), 32, m2.data());
    EXPECT_EQ(hex(m2), hex(want, 32));
}

TEST(Blake2s, MixingIntoTheRunningHashIsHashOfConcatenation) {
    bytes h = pattern(32, 10), data = pattern(77, 11);
    bytes cat = h;
    cat.insert(cat.end(), data.begin(), data.end());
    u8 want[32];
    // The expected value hashes h followed by data in one call. The streaming state then absorbs
    // the same two pieces and writes its digest back over h, whose bytes were already absorbed.
    blake2s::blake2s(cat.data(), cat.size(), want);
    blake2s_state st;
    blake2s::blake2s_new(&st);
    blake2s::blake2s_update(&st, h.data(), 32);
    blake2s::blake2s_update(&st, data.data(), data.size());
    ASSERT_EQ(blake2s::blake2s_final(&st, h.data()), 1u);
    EXPECT_EQ(hex(h), hex(want, 32));
}

TEST(Blake2s, PiecesOfAnySizeGiveTheOneCallResult) {
    rng R(11);
    // Lengths 64, 65, 128 and 129 put the last byte on each side of a block edge; 0 tests a final
    // call with nothing fed in.
    for (u64 msglen : {0ull, 1ull, 64ull, 65ull, 128ull, 129ull, 500ull}) {
        bytes msg = R.take(msglen), key = R.take(R.below(33));
        u64 outlen = 1 + R.below(32);
        bytes want = b2s(key, msg, outlen);
        for (int trial = 0; trial < 20; ++trial) {
            blake2s_state st;
            blake2s::blake2s_new_keyed(&st, key.data(), key.size(), outlen);
            size_t pos = 0;
            // Each piece is trimmed to the bytes left, so pos ends at msg.size(), and zero-length
            // pieces are passed through too. For msglen 0 the loop never runs, and final alone
            // must match.
            while (pos < msg.size()) {
                size_t n = R.below(3) == 0 ? 0 : R.below(100);
                if (n > msg.size() - pos) n = msg.size() - pos;
                blake2s::blake2s_update(&st, msg.data() + pos, n);
                pos += n;
            }
            bytes got(outlen);
            ASSERT_EQ(blake2s::blake2s_final(&st, got.data()), 1u);
            EXPECT_EQ(got, want);
        }
    }
}

TEST(Blake2s, CounterAtBlockBoundaries) {
    blake2s_state st;
    bytes m = pattern(65, 3);
    blake2s::blake2s_new(&st);
    // A full block stays buffered with the counter still 0. The last block must be compressed with
    // the final flag, so it is held until more input shows it is not the last.
    blake2s::blake2s_update(&st, m.data(), 64);
    EXPECT_EQ(st.buflen, 64u);
    EXPECT_EQ(st.t, 0u);
    // One more byte forces the held block through compression, which moves the counter to 64 and
    // leaves one byte buffered.
    blake2s::blake2s_update(&st, m.data() + 64, 1);
    EXPECT_EQ(st.t, 64u);
    EXPECT_EQ(st.buflen, 1u);
}

TEST(Blake2s, BadParametersGiveAZeroStateThatRefusesToFinish) {
    // Output length 0 and 33, and key length 33, lie outside the 1 to 32 bytes of output and at
    // most 32 bytes of key that the other tests use successfully.
    struct {
        u64 keylen, outlen;
    } bad[] = {{0, 0}, {0, 33}, {33, 16}, {33, 32}};
    bytes key(33, 0xAA);
    for (auto& c : bad) {
        blake2s_state st;
        blake2s::blake2s_new_keyed(&st, key.data(), c.keylen, c.outlen);
        // A rejected setup leaves outlen 0. Update then buffers nothing and final returns 0, so
        // the state cannot yield a digest.
        EXPECT_EQ(st.outlen, 0u);
        blake2s::blake2s_update(&st, key.data(), 10);
        EXPECT_EQ(st.buflen, 0u);
        u8 out[33];
        // out is prefilled with 0x5A so the refused one-shot call can be seen to write nothing.
        memset(out, 0x5A, sizeof out);
        EXPECT_EQ(blake2s::blake2s_final(&st, out), 0u);
        EXPECT_EQ(blake2s::blake2s_keyed(key.data(), c.keylen, key.data(), 3, out, c.outlen), 0u);
        EXPECT_EQ(out[0], 0x5A);
    }
}

TEST(Blake2s, MacEqualComparesEveryByte) {
    bytes a = pattern(32, 1);
    // Length 0 compares nothing and counts as equal. A flip in the first or last byte of the
    // compared range, and in byte 0 at length 1, must each make the result 0.
    struct {
        size_t len;
        int flip;  // byte to change, or -1
        u64 want;
    } cases[] = {{0, -1, 1}, {16, -1, 1}, {32, -1, 1}, {16, 0, 0}, {16, 15, 0}, {32, 31, 0}, {32, 0, 0}, {1, 0, 0}};
    for (auto& c : cases) {
        bytes b = a;
        // XOR with 0x80 flips only the top bit of one byte.
        if (c.flip >= 0) b[c.flip] ^= 0x80;
        EXPECT_EQ(blake2s::mac_equal(a.data(), b.data(), c.len), c.want) << c.len << " " << c.flip;
    }
}
