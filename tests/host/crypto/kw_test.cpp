// AES key wrap: RFC 3394 examples, OpenSSL over sizes, the length rules and
// the integrity check.
#include "lib/crypto/aes.hpp"
#include "tests/host/crypto/aes_sha_testkit.hpp"

using namespace testkit;

namespace {

// One example as hex: the key-encryption key, the key data, and the expected wrapped output.
struct rfc_example {
    const char* kek;
    const char* data;
    const char* wrapped;
};

// RFC 3394 section 4.1 to 4.6.
const rfc_example RFC3394[] = {
    {"000102030405060708090A0B0C0D0E0F", "00112233445566778899AABBCCDDEEFF",
     "1FA68B0A8112B447AEF34BD8FB5A7B829D3E862371D2CFE5"},
    {"000102030405060708090A0B0C0D0E0F1011121314151617", "00112233445566778899AABBCCDDEEFF",
     "96778B25AE6CA435F92B5B97C050AED2468AB8A17AD84E5D"},
    {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F", "00112233445566778899AABBCCDDEEFF",
     "64E8C3F9CE0F5BA263E9777905818A2A93C8191E7D6E8AE7"},
    {"000102030405060708090A0B0C0D0E0F1011121314151617", "00112233445566778899AABBCCDDEEFF0001020304050607",
     "031D33264E15D33268F24EC260743EDCE1C6C7DDEE725A936BA814915C6762D2"},
    {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
     "00112233445566778899AABBCCDDEEFF0001020304050607", "A8F9BC1612C68B3FF6E6F4FBE30E71E4769C8B80A32CB8958CD5D17D6B254DA1"},
    {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
     "00112233445566778899AABBCCDDEEFF000102030405060708090A0B0C0D0E0F",
     "28C9F404C4B810F4CBCCB35CFB87F8263F5786E2D80ED326CBC7F0E71A99F43BFB988B9B7A02DD21"},
};

// Picks OpenSSL's wrap cipher by key length. Any length other than 16 or 24 maps to the 256-bit
// one, and callers here pass only 16, 24 or 32.
const EVP_CIPHER* wrap_for(size_t kek_len) {
    return kek_len == 16 ? EVP_aes_128_wrap() : kek_len == 24 ? EVP_aes_192_wrap() : EVP_aes_256_wrap();
}

}  // namespace

TEST(Kw, Rfc3394Examples) {
    for (const auto& ex : RFC3394) {
        bytes kek = hex(ex.kek), data = hex(ex.data), wrapped = hex(ex.wrapped);
        // The wrapped form is 8 bytes longer than the data, e.g. 16 bytes wrap to 24.
        bytes out(data.size() + 8), back(data.size());
        ASSERT_EQ(aes::key_wrap(kek.data(), kek.size(), data.data(), data.size(), out.data()), 1u);
        EXPECT_EQ(out, wrapped) << ex.kek;
        ASSERT_EQ(aes::key_unwrap(kek.data(), kek.size(), wrapped.data(), wrapped.size(), back.data()), 1u);
        EXPECT_EQ(back, data);
    }
}

TEST(Kw, AllSizesMatchOpenSsl) {
    // A fixed seed makes each failure reproducible.
    std::mt19937_64 rng(30);
    for (size_t kek_len : {16, 24, 32}) {
        bytes kek = random_bytes(rng, kek_len);
        // Lengths 16 to 256 in steps of 8 are exactly the data lengths that wrap accepts in the
        // length rules.
        for (size_t len = 16; len <= 256; len += 8) {
            bytes data = random_bytes(rng, len), out(len + 8), back(len);
            ASSERT_EQ(aes::key_wrap(kek.data(), kek_len, data.data(), len, out.data()), 1u);
            ASSERT_EQ(out, ossl_cipher(wrap_for(kek_len), kek, nullptr, data, true)) << kek_len << "/" << len;
            ASSERT_EQ(aes::key_unwrap(kek.data(), kek_len, out.data(), out.size(), back.data()), 1u);
            ASSERT_EQ(back, data);
        }
    }
}

TEST(Kw, LengthRules) {
    u8 kek[16] = {}, in[272] = {}, out[280];
    struct row {
        u64 len;
        bool wrap_ok;
    } wraps[] = {{0, false}, {8, false}, {12, false}, {16, true}, {20, false}, {256, true}, {264, false}, {272, false}};
    for (const auto& r : wraps) {
        std::memset(out, 0xEE, sizeof out);
        EXPECT_EQ(aes::key_wrap(kek, 16, in, r.len, out), r.wrap_ok ? 1u : 0u) << r.len;
        if (!r.wrap_ok) EXPECT_EQ(out[0], 0xEE);
    }
    // Only lengths are judged here: valid-length input with a wrong check value
    // fails the integrity test instead, so wrap first to tell the two apart.
    for (u64 len : {24, 264}) {
        // Unwrap input of length len is made by wrapping len - 8 bytes, giving valid ciphertext at
        // both ends, 24 and 264.
        ASSERT_EQ(aes::key_wrap(kek, 16, in, len - 8, out), 1u);
        u8 back[264];
        EXPECT_EQ(aes::key_unwrap(kek, 16, out, len, back), 1u) << len;
    }
    // These lengths are outside the 24-to-264 range or not multiples of 8, so unwrap refuses them
    // before any integrity check.
    for (u64 len : {0, 8, 16, 20, 272}) EXPECT_EQ(aes::key_unwrap(kek, 16, in, len, out), 0u) << len;
    // Key lengths other than 16, 24 or 32 are refused, here 15 and 20.
    EXPECT_EQ(aes::key_wrap(kek, 15, in, 16, out), 0u);
    EXPECT_EQ(aes::key_unwrap(kek, 20, in, 24, out), 0u);
}

TEST(Kw, AnyFlippedBitFailsAndReleasesNothing) {
    std::mt19937_64 rng(31);
    bytes kek = random_bytes(rng, 32), data = random_bytes(rng, 40), wrapped(48);
    ASSERT_EQ(aes::key_wrap(kek.data(), 32, data.data(), 40, wrapped.data()), 1u);
    // Stepping by 7 over the 384 bits flips 55 of them. Because 7 and 8 share no factor, every bit
    // position within a byte gets hit. A failed unwrap leaves the output at its 0xEE fill.
    for (size_t bit = 0; bit < wrapped.size() * 8; bit += 7) {
        bytes bad = wrapped, out(40, 0xEE);
        bad[bit / 8] ^= static_cast<u8>(1u << (bit % 8));
        EXPECT_EQ(aes::key_unwrap(kek.data(), 32, bad.data(), bad.size(), out.data()), 0u) << bit;
        EXPECT_EQ(out, bytes(40, 0xEE)) << bit;
    }
}
