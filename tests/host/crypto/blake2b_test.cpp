// BLAKE2b against RFC 7693 and against Python's hashlib at every digest
// length, with and without keys, across block boundaries.
#include "lib/crypto/blake2b.hpp"

#include "tests/host/crypto/crypto2_helpers.hpp"

using namespace crypto2;

namespace {

bytes b2b(const bytes& key, const bytes& msg, u64 outlen) {
    // Thin wrapper over the one-call keyed hash; a refusal fails the expectation.
    bytes out(outlen);
    EXPECT_EQ(blake2b::blake2b_keyed(key.data(), key.size(), msg.data(), msg.size(), out.data(), outlen), 1u);
    return out;
}

// RFC 7693 Appendix E: input sequence of the self-test.
bytes selftest_seq(size_t len, u32 seed) {
    bytes out(len);
    // Fibonacci-style recurrence modulo 2^32: a starts at the constant times seed, b at 1, and
    // each step emits the top byte of the new sum, so the first byte is the top byte of a + 1.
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

TEST(Blake2b, Rfc7693Examples) {
    bytes abc = {'a', 'b', 'c'};
    // Unkeyed 64-byte digests of "abc" and of the empty message.
    EXPECT_EQ(hex(b2b({}, abc, 64)),
              "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
              "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
    EXPECT_EQ(hex(b2b({}, {}, 64)),
              "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419"
              "d25e1031afee585313896444934eb04b903a685b1448b755d56f701afe9be2ce");
}

TEST(Blake2b, Rfc7693SelfTest) {
    // Hash of the unkeyed and keyed hashes of Appendix E's parameter sets.
    const size_t md_len[4] = {20, 32, 48, 64};
    const size_t in_len[6] = {0, 3, 128, 129, 255, 1024};
    blake2b_state st;
    // Accumulator, unkeyed with a 32-byte digest, fed in order the 48 digests the loops make.
    blake2b::blake2b_new_keyed(&st, nullptr, 0, 32);
    for (size_t outlen : md_len) {
        for (size_t inlen : in_len) {
            bytes in = selftest_seq(inlen, static_cast<u32>(inlen));
            bytes md = b2b({}, in, outlen);
            blake2b::blake2b_update(&st, md.data(), outlen);
            // The keyed pass uses selftest_seq(outlen, outlen) as key, so key length equals digest
            // length.
            md = b2b(selftest_seq(outlen, static_cast<u32>(outlen)), in, outlen);
            blake2b::blake2b_update(&st, md.data(), outlen);
        }
    }
    u8 res[32];
    ASSERT_EQ(blake2b::blake2b_final(&st, res), 1u);
    EXPECT_EQ(hex(res, 32), "c23a7800d98123bd10f506c61e29da5603d763b8bbad2e737f5e765a7bccd475");
}

TEST(Blake2b, MatchesHashlibAtEveryLengthWithAndWithoutKey) {
    std::string out = run_python(
        "import hashlib\n"
        "for outlen in range(1, 65):\n"
        "    for keylen in (0, 1, 32, 64):\n"
        "        for msglen in (0, 1, 127, 128, 129, 255, 256, 1000):\n"
        "            h = hashlib.blake2b(pattern(msglen, 2), digest_size=outlen, key=pattern(keylen, 1))\n"
        "            print(outlen, keylen, msglen, h.hexdigest())\n");
    auto rows = lines_of(out);
    // 64 × 4 × 8 = 2048 rows; a short count means the script did not run.
    ASSERT_EQ(rows.size(), 64u * 4 * 8) << "python3 with hashlib is needed";
    for (auto& r : rows) {
        u64 outlen = std::stoull(r[0]), keylen = std::stoull(r[1]), msglen = std::stoull(r[2]);
        // The same pattern seeds as the script, 1 for the key and 2 for the message.
        EXPECT_EQ(hex(b2b(pattern(keylen, 1), pattern(msglen, 2), outlen)), r[3])
            << "outlen " << outlen << " keylen " << keylen << " msglen " << msglen;
    }
}

TEST(Blake2b, PiecesOfAnySizeGiveTheOneCallResult) {
    rng R(7);
    for (u64 msglen : {0ull, 1ull, 128ull, 129ull, 256ull, 257ull, 777ull}) {
        bytes msg = R.take(msglen), key = R.take(R.below(65));
        u64 outlen = 1 + R.below(64);
        bytes want = b2b(key, msg, outlen);
        for (int trial = 0; trial < 20; ++trial) {
            blake2b_state st;
            blake2b::blake2b_new_keyed(&st, key.data(), key.size(), outlen);
            size_t pos = 0;
            while (pos < msg.size()) {
                // About a third of the updates are empty, the rest up to 199 bytes, clipped to
                // what remains.
                size_t n = R.below(3) == 0 ? 0 : R.below(200);
                if (n > msg.size() - pos) n = msg.size() - pos;
                blake2b::blake2b_update(&st, msg.data() + pos, n);
                pos += n;
            }
            bytes got(outlen);
            ASSERT_EQ(blake2b::blake2b_final(&st, got.data()), 1u);
            EXPECT_EQ(got, want) << "msglen " << msglen;
        }
    }
}

TEST(Blake2b, BadParametersGiveAZeroStateThatRefusesToFinish) {
    struct {
        u64 keylen, outlen;
    } bad[] = {{0, 0}, {0, 65}, {65, 32}, {65, 64}};
    bytes key(65, 0xAA);
    for (auto& c : bad) {
        blake2b_state st;
        blake2b::blake2b_new_keyed(&st, key.data(), c.keylen, c.outlen);
        // A refused setup leaves outlen 0, which marks the state unusable.
        EXPECT_EQ(st.outlen, 0u);
        blake2b::blake2b_update(&st, key.data(), 10);
        // Updates on such a state are ignored, so nothing is buffered.
        EXPECT_EQ(st.buflen, 0u);
        u8 out[65];
        memset(out, 0x5A, sizeof out);
        EXPECT_EQ(blake2b::blake2b_final(&st, out), 0u);
        // The refusal writes nothing to out, nor does the one-call form below.
        EXPECT_EQ(out[0], 0x5A);
        EXPECT_EQ(blake2b::blake2b_keyed(key.data(), c.keylen, key.data(), 3, out, c.outlen), 0u);
        EXPECT_EQ(out[0], 0x5A);
    }
}

TEST(Blake2b, CounterAndBufferAtBlockBoundaries) {
    blake2b_state st;
    bytes m = pattern(129, 3);
    blake2b::blake2b_new(&st);
    blake2b::blake2b_update(&st, m.data(), 128);
    EXPECT_EQ(st.buflen, 128u);  // held back for finishing
    // The counter counts only compressed bytes, so it stays 0 until the 129th byte forces the
    // first block out, then reads 128.
    EXPECT_EQ(st.t0, 0u);
    blake2b::blake2b_update(&st, m.data() + 128, 1);
    EXPECT_EQ(st.t0, 128u);
    EXPECT_EQ(st.buflen, 1u);

    // A keyed state holds the key block as a full buffer before any data.
    bytes key(64, 0x11);
    blake2b::blake2b_new_keyed(&st, key.data(), 64, 64);
    EXPECT_EQ(st.buflen, 128u);
    EXPECT_EQ(st.t0, 0u);
}

TEST(Blake2b, OutputMayOverlapInput) {
    bytes m = pattern(64, 4);
    bytes want = b2b({}, m, 64);
    // Input and output share one buffer; the digest must still match the separate one.
    blake2b::blake2b(m.data(), m.size(), m.data(), 64);
    EXPECT_EQ(m, want);
}

TEST(Blake2b, FinishWipesTheState) {
    blake2b_state st;
    bytes key(16, 0x77);
    blake2b::blake2b_new_keyed(&st, key.data(), key.size(), 32);
    u8 out[32];
    ASSERT_EQ(blake2b::blake2b_final(&st, out), 1u);
    const u8* raw = reinterpret_cast<const u8*>(&st);
    // Every byte of the state is zero after finishing.
    for (size_t i = 0; i < sizeof st; ++i) ASSERT_EQ(raw[i], 0) << i;
    // A wiped state has outlen 0 and refuses a second finish like the bad-parameter states.
    EXPECT_EQ(blake2b::blake2b_final(&st, out), 0u);
}
