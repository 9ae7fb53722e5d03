// The AES block cipher on both paths: FIPS-197 examples and key expansions,
// the key-length rules, and random blocks against OpenSSL.
#include "lib/crypto/aes.hpp"
#include "lib/crypto/aesni.hpp"
#include "tests/host/crypto/aes_sha_testkit.hpp"

using namespace testkit;

namespace {

// Key, plaintext and expected ciphertext, as hex strings.
struct fips_example {
    const char* key;
    const char* plain;
    const char* cipher;
};

// FIPS-197 Appendix C.1 to C.3.
const fips_example APPENDIX_C[] = {
    {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
     "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
     "8ea2b7ca516745bfeafc49904b496089"},
};

// rounds is 10, 12 or 14 for 16-, 24- and 32-byte keys.
struct expansion_example {
    const char* key;
    u64 rounds;
    const char* last_round_key;
};

// FIPS-197 Appendix A.1 to A.3: the final round key of each expansion.
const expansion_example APPENDIX_A[] = {
    {"2b7e151628aed2a6abf7158809cf4f3c", 10, "d014f9a8c9ee2589e13f0cc8b6630ca6"},
    {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", 12, "e98ba06f448c773c8ecc720401002202"},
    {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", 14, "fe4890d1e6188d0b046df344706c631e"},
};

// Gives aesni the host's real CPUID words; FeatureWordsDecodeLikeCpuid calls this after injecting
// made-up values.
void use_host_cpu() {
    host_cpuid c;
    aesni::set_cpuid(c.max_leaf, c.leaf1_ecx);
}

}  // namespace

TEST(Aes, Fips197ExamplesBothWaysAndInPlace) {
    for (const auto& ex : APPENDIX_C) {
        bytes key = hex(ex.key), pt = hex(ex.plain), ct = hex(ex.cipher);
        aes_key_schedule ks;
        aes::key_new(&ks);
        ASSERT_EQ(aes::key_set(&ks, key.data(), key.size()), 1u);
        u8 out[16], back[16];
        aes::encrypt_block(&ks, pt.data(), out);
        EXPECT_EQ(to_hex(out, 16), to_hex(ct)) << ex.key;
        aes::decrypt_block(&ks, out, back);
        EXPECT_EQ(to_hex(back, 16), to_hex(pt));
        u8 buf[16];
        std::memcpy(buf, pt.data(), 16);
        // The same buffer as input and output must give the same results as separate buffers.
        aes::encrypt_block(&ks, buf, buf);
        EXPECT_EQ(to_hex(buf, 16), to_hex(ct));
        aes::decrypt_block(&ks, buf, buf);
        EXPECT_EQ(to_hex(buf, 16), to_hex(pt));
    }
}

TEST(Aes, KeyExpansionMatchesAppendixA) {
    for (const auto& ex : APPENDIX_A) {
        bytes key = hex(ex.key);
        aes_key_schedule ks;
        aes::key_new(&ks);
        ASSERT_EQ(aes::key_set(&ks, key.data(), key.size()), 1u);
        EXPECT_EQ(ks.nr, ex.rounds);
        EXPECT_EQ(ks.ready, 1);
        // rk holds the round keys back to back, so its first key.size() bytes are the key itself.
        EXPECT_EQ(to_hex(ks.rk, key.size()), to_hex(key)) << "round key 0 is the key itself";
        EXPECT_EQ(to_hex(ks.rk + 16 * ex.rounds, 16), ex.last_round_key);
        // rk is 240 bytes, room for 15 round keys. AES-128 fills 176 bytes, so bytes 176..239 must
        // stay zero.
        for (u64 i = 16 * (ex.rounds + 1); i < 240; ++i) ASSERT_EQ(ks.rk[i], 0) << "byte " << i;
    }
}

TEST(Aes, KeyLengthsOtherThan16_24_32AreRefused) {
    u8 key[40] = {1, 2, 3};
    aes_key_schedule ks;
    aes::key_new(&ks);
    for (u64 len : {0, 1, 15, 17, 20, 23, 25, 31, 33, 40}) {
        EXPECT_EQ(aes::key_set(&ks, key, len), 0u) << len;
        EXPECT_EQ(ks.ready, 0) << len;
    }
    ASSERT_EQ(aes::key_set(&ks, key, 32), 1u);
    EXPECT_EQ(ks.ready, 1);
    // A failed re-key must not leave a schedule that still claims to be ready.
    EXPECT_EQ(aes::key_set(&ks, key, 15), 0u);
    EXPECT_EQ(ks.ready, 0);
}

TEST(Aes, FieldArithmetic) {
    // xtime shifts left and reduces by 0x1B on overflow: 0x57 << 1 = 0xAE, while 0x80 << 1
    // overflows to 0x1B.
    EXPECT_EQ(aes::xtime(0x57), 0xAE);
    EXPECT_EQ(aes::xtime(0x80), 0x1B);
    EXPECT_EQ(aes::gmul(0x57, 0x83), 0xC1);
    EXPECT_EQ(aes::gmul(0x57, 0x13), 0xFE);
    // S-box and inverse are each other's inverse over all 256 bytes.
    for (u32 i = 0; i < 256; ++i) ASSERT_EQ(aes::rsbox(aes::sbox(i)), i);
    // InvMixColumns undoes MixColumns for arbitrary states.
    std::mt19937_64 rng(1);
    for (int t = 0; t < 100; ++t) {
        bytes s = random_bytes(rng, 16), orig = s;
        aes::mix_columns(s.data());
        aes::inv_mix_columns(s.data());
        ASSERT_EQ(s, orig);
    }
}

TEST(Aes, RandomBlocksMatchOpenSsl) {
    std::mt19937_64 rng(2);
    for (size_t key_len : {16, 24, 32}) {
        for (int t = 0; t < 200; ++t) {
            bytes key = random_bytes(rng, key_len), pt = random_bytes(rng, 16);
            aes_key_schedule ks;
            aes::key_new(&ks);
            ASSERT_EQ(aes::key_set(&ks, key.data(), key_len), 1u);
            u8 ct[16], back[16];
            aes::encrypt_block(&ks, pt.data(), ct);
            ASSERT_EQ(to_hex(ct, 16), to_hex(ossl_cipher(ecb_for(key_len), key, nullptr, pt, true)));
            // The random block is also decrypted as if it were ciphertext and compared with
            // OpenSSL's decryption.
            aes::decrypt_block(&ks, pt.data(), back);
            ASSERT_EQ(to_hex(back, 16), to_hex(ossl_cipher(ecb_for(key_len), key, nullptr, pt, false)));
        }
    }
}

// AES comes from ECX bit 25 and PCLMUL from bit 1, both only when max_leaf is at least 1. The last
// row shows that the other bits are ignored.
TEST(AesNi, FeatureWordsDecodeLikeCpuid) {
    struct row {
        u32 max_leaf, ecx;
        bool aes, pclmul;
    } rows[] = {
        {0, 0xFFFFFFFF, false, false},  // leaf 1 absent: its bits mean nothing
        {1, 1u << 25, true, false},
        {1, 1u << 1, false, true},
        {0x16, (1u << 25) | (1u << 1), true, true},
        {0x16, ~((1u << 25) | (1u << 1)), false, false},
    };
    for (const auto& r : rows) {
        aesni::set_cpuid(r.max_leaf, r.ecx);
        EXPECT_EQ(aesni::usable(), r.aes) << r.max_leaf << " " << r.ecx;
        EXPECT_EQ(aesni::pclmul_usable(), r.pclmul);
    }
    // The host's words are restored so that later tests see the real CPU.
    use_host_cpu();
}

TEST(AesNi, BadRoundCountGivesScheduleThatIsNotReady) {
    aes_key_schedule ks, ni;
    u8 key[16] = {}, in[16] = {}, out[16] = {9};
    aes::key_new(&ks);
    aes::key_set(&ks, key, 16);
    for (u64 rounds : {0, 9, 11, 13, 15}) {
        // ks is a 16-byte key schedule; none of the listed round counts gives a ready copy, and
        // the block calls then return 0 without writing out.
        aesni::enc_from(&ni, &ks, rounds);
        EXPECT_EQ(ni.ready, 0);
        EXPECT_EQ(aesni::encrypt_block(&ni, in, out), 0u);
        aesni::dec_from(&ni, &ks, rounds);
        EXPECT_EQ(aesni::decrypt_block(&ni, in, out), 0u);
        EXPECT_EQ(out[0], 9) << "nothing written";
    }
}

TEST(AesNi, AgreesWithTablePathBitForBit) {
    if (!host_has_aesni()) GTEST_SKIP() << "no AES-NI on this CPU";
    for (const auto& ex : APPENDIX_C) {
        bytes key = hex(ex.key), pt = hex(ex.plain);
        aes_key_schedule ks, enc, dec;
        aes::key_new(&ks);
        aes::key_set(&ks, key.data(), key.size());
        // enc_from and dec_from build separate encryption and decryption schedules from the same
        // table schedule.
        aesni::enc_from(&enc, &ks, ks.nr);
        aesni::dec_from(&dec, &ks, ks.nr);
        u8 out[16];
        ASSERT_EQ(aesni::encrypt_block(&enc, pt.data(), out), 1u);
        EXPECT_EQ(to_hex(out, 16), ex.cipher);
        // Decrypts in place, reusing out.
        ASSERT_EQ(aesni::decrypt_block(&dec, out, out), 1u);
        EXPECT_EQ(to_hex(out, 16), to_hex(pt));
    }
    std::mt19937_64 rng(3);
    for (size_t key_len : {16, 24, 32}) {
        for (int t = 0; t < 300; ++t) {
            bytes key = random_bytes(rng, key_len), blk = random_bytes(rng, 16);
            aes_key_schedule ks, enc, dec;
            aes::key_new(&ks);
            aes::key_set(&ks, key.data(), key_len);
            aesni::enc_from(&enc, &ks, ks.nr);
            aesni::dec_from(&dec, &ks, ks.nr);
            u8 a[16], b[16];
            // Random keys and blocks must give identical bytes on both paths, in both directions.
            aes::encrypt_block(&ks, blk.data(), a);
            aesni::encrypt_block(&enc, blk.data(), b);
            ASSERT_EQ(to_hex(a, 16), to_hex(b, 16));
            aes::decrypt_block(&ks, blk.data(), a);
            aesni::decrypt_block(&dec, blk.data(), b);
            ASSERT_EQ(to_hex(a, 16), to_hex(b, 16));
        }
    }
}
