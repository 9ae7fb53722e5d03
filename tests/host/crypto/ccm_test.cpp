// AES-CCM: the RFC 3610 packet, OpenSSL over every nonce and tag length, the
// parameter limits, and a wrong tag that must release no plaintext.
#include "lib/crypto/aes.hpp"
#include "tests/host/crypto/aes_sha_testkit.hpp"

using namespace testkit;

namespace {

// Produces the reference ciphertext with the tag appended, or an empty vector if any OpenSSL step
// fails, so a failure shows up as a mismatch. OpenSSL's CCM needs the nonce and tag lengths set
// before the key and nonce, and the total message length before any AD.
bytes ossl_ccm_seal(const bytes& key, const bytes& nonce, const bytes& ad, const bytes& msg, size_t tag_len) {
    // A 16-byte key picks AES-128, a 24-byte key AES-192, and any other size AES-256.
    const EVP_CIPHER* c = key.size() == 16 ? EVP_aes_128_ccm() : key.size() == 24 ? EVP_aes_192_ccm() : EVP_aes_256_ccm();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    bytes out(msg.size() + tag_len);
    int n = 0;
    bool ok = EVP_EncryptInit_ex(ctx, c, nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag_len), nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()) == 1 &&
              EVP_EncryptUpdate(ctx, nullptr, &n, nullptr, static_cast<int>(msg.size())) == 1;
    if (ok && !ad.empty()) ok = EVP_EncryptUpdate(ctx, nullptr, &n, ad.data(), static_cast<int>(ad.size())) == 1;
    static const u8 none[1] = {0};
    // An empty message still makes the data call, pointing at a one-byte array rather than a null
    // pointer.
    ok = ok && EVP_EncryptUpdate(ctx, out.data(), &n, msg.empty() ? none : msg.data(), static_cast<int>(msg.size())) == 1;
    ok = ok && EVP_EncryptFinal_ex(ctx, out.data() + n, &n) == 1;
    // The tag goes right after the ciphertext, at offset msg.size().
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tag_len), out.data() + msg.size()) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok ? out : bytes{};
}

// Returns a schedule made ready by key_set. A schedule from key_new alone is refused by
// ccm_encrypt, as ParameterLimits checks.
aes_key_schedule schedule(const bytes& key) {
    aes_key_schedule ks;
    aes::key_new(&ks);
    aes::key_set(&ks, key.data(), key.size());
    return ks;
}

}  // namespace

// RFC 3610 packet vector #1.
TEST(Ccm, Rfc3610PacketVector1) {
    bytes key = hex("C0C1C2C3C4C5C6C7C8C9CACBCCCDCECF");
    bytes nonce = hex("00000003020100A0A1A2A3A4A5");
    bytes ad = hex("0001020304050607");
    bytes msg = hex("08090A0B0C0D0E0F101112131415161718191A1B1C1D1E");
    bytes want = hex("588C979A61C663D2F066D0C2C0F989806D5F6B61DAC38417E8D12CFDF926E0");
    aes_key_schedule ks = schedule(key);
    // The 8-byte tag follows the 23 ciphertext bytes, 31 bytes in all.
    bytes out(msg.size() + 8), back(msg.size());
    ASSERT_EQ(aes::ccm_encrypt(&ks, nonce.data(), 13, ad.data(), 8, msg.data(), msg.size(), 8, out.data()), 1u);
    EXPECT_EQ(to_hex(out), to_hex(want));
    ASSERT_EQ(aes::ccm_decrypt(&ks, nonce.data(), 13, ad.data(), 8, out.data(), out.size(), 8, back.data()), 1u);
    EXPECT_EQ(back, msg);
}

TEST(Ccm, EveryNonceAndTagLengthMatchesOpenSsl) {
    std::mt19937_64 rng(40);
    for (size_t key_len : {16, 24, 32}) {
        bytes key = random_bytes(rng, key_len);
        aes_key_schedule ks = schedule(key);
        // Nonce lengths 7 to 13 leave a length field of 15 minus the nonce length, 8 down to 2
        // bytes. Tag lengths run over the even values 4 to 16.
        for (size_t nonce_len = 7; nonce_len <= 13; ++nonce_len) {
            for (size_t tag_len = 4; tag_len <= 16; tag_len += 2) {
                // With the 2-byte AD length prefix, 14 AD bytes fill one 16-byte block exactly, 15
                // spill into a second, and 30 fill two.
                for (size_t ad_len : {0, 1, 14, 15, 30, 300}) {
                    // Message lengths run from 0 to 69, so some cases have no ciphertext at all.
                    size_t msg_len = rng() % 70;
                    bytes nonce = random_bytes(rng, nonce_len), ad = random_bytes(rng, ad_len);
                    bytes msg = random_bytes(rng, msg_len), out(msg_len + tag_len), back(msg_len);
                    ASSERT_EQ(aes::ccm_encrypt(&ks, nonce.data(), nonce_len, ad.data(), ad_len, msg.data(), msg_len,
                                               tag_len, out.data()),
                              1u);
                    // ASSERT stops at the first mismatch; the streamed message names the key,
                    // nonce, tag, AD and message lengths.
                    ASSERT_EQ(to_hex(out), to_hex(ossl_ccm_seal(key, nonce, ad, msg, tag_len)))
                        << key_len << " n" << nonce_len << " t" << tag_len << " a" << ad_len << " m" << msg_len;
                    ASSERT_EQ(aes::ccm_decrypt(&ks, nonce.data(), nonce_len, ad.data(), ad_len, out.data(), out.size(),
                                               tag_len, back.data()),
                              1u);
                    ASSERT_EQ(back, msg);
                }
            }
        }
    }
}

TEST(Ccm, ParameterLimits) {
    // big serves as both AD and message. out has room for the largest accepted message plus its
    // tag, and the 14-byte nonce array lets the 14-byte row be read.
    std::vector<u8> big(65536 + 16, 3), out(65536 + 32);
    bytes key(16, 1);
    aes_key_schedule ks = schedule(key);
    u8 nonce[14] = {};
    // Each row sits on a boundary. Nonces of 6 and 14 bytes fall outside 7 to 13, and tags of 2, 5
    // and 18 bytes fall outside the even values 4 to 16. A 13-byte nonce leaves a 2-byte length
    // field, so a 65535-byte message fits and 65536 does not, while a 12-byte nonce takes 65536.
    // AD of 65279 bytes passes and 65280 is refused.
    struct row {
        u64 nonce_len, ad_len, msg_len, tag_len;
        bool ok;
    } rows[] = {
        {6, 0, 10, 8, false},      {14, 0, 10, 8, false},    {7, 0, 10, 8, true},
        {13, 0, 10, 2, false},     {13, 0, 10, 5, false},    {13, 0, 10, 18, false},
        {13, 0, 10, 4, true},      {13, 0, 10, 16, true},    {13, 0, 65536, 8, false},
        {13, 0, 65535, 8, true},   {12, 0, 65536, 8, true},  {13, 65280, 10, 8, false},
        {13, 65279, 10, 8, true},
    };
    for (const auto& r : rows) {
        // ccm_pruefe takes no AD length, so rows that fail only on AD length expect 1 from it, and
        // 0 only from ccm_encrypt.
        EXPECT_EQ(aes::ccm_pruefe(r.nonce_len, r.msg_len, r.tag_len), r.ad_len < 65280 ? (r.ok ? 1u : 0u) : 1u);
        u64 got = aes::ccm_encrypt(&ks, nonce, r.nonce_len, big.data(), r.ad_len, big.data(), r.msg_len, r.tag_len,
                                   out.data());
        EXPECT_EQ(got, r.ok ? 1u : 0u) << r.nonce_len << " " << r.ad_len << " " << r.msg_len << " " << r.tag_len;
    }
    aes_key_schedule fresh;
    aes::key_new(&fresh);
    EXPECT_EQ(aes::ccm_encrypt(&fresh, nonce, 13, nullptr, 0, big.data(), 10, 8, out.data()), 0u)
        << "a schedule that is not ready is refused";
}

TEST(Ccm, EmptyMessageGivesOnlyTheTag) {
    bytes key(16, 9), nonce(12, 1);
    aes_key_schedule ks = schedule(key);
    bytes out(16), back(1, 0x77);
    // Null message and AD with zero lengths give 16 bytes that are only the tag, equal to
    // OpenSSL's.
    ASSERT_EQ(aes::ccm_encrypt(&ks, nonce.data(), 12, nullptr, 0, nullptr, 0, 16, out.data()), 1u);
    EXPECT_EQ(out, ossl_ccm_seal(key, nonce, {}, {}, 16));
    // Opening the bare tag succeeds and yields an empty message.
    EXPECT_EQ(aes::ccm_decrypt(&ks, nonce.data(), 12, nullptr, 0, out.data(), 16, 16, back.data()), 1u);
    EXPECT_EQ(aes::ccm_decrypt(&ks, nonce.data(), 12, nullptr, 0, out.data(), 15, 16, back.data()), 0u)
        << "input shorter than the tag";
}

TEST(Ccm, AnyTamperingFailsAndOutputHoldsNoPlaintext) {
    std::mt19937_64 rng(41);
    bytes key = random_bytes(rng, 32), nonce = random_bytes(rng, 11), ad = random_bytes(rng, 20);
    bytes msg = random_bytes(rng, 50), sealed(60);
    aes_key_schedule ks = schedule(key);
    ASSERT_EQ(aes::ccm_encrypt(&ks, nonce.data(), 11, ad.data(), 20, msg.data(), 50, 10, sealed.data()), 1u);
    // Every byte of the 50-byte ciphertext and of the 10-byte tag is flipped in turn.
    for (size_t i = 0; i < sealed.size(); ++i) {
        // out starts as 0xEE, so a failed open can be seen to have zeroed it rather than leaving
        // decrypted bytes.
        bytes bad = sealed, out(50, 0xEE);
        bad[i] ^= 0x01;
        EXPECT_EQ(aes::ccm_decrypt(&ks, nonce.data(), 11, ad.data(), 20, bad.data(), 60, 10, out.data()), 0u) << i;
        EXPECT_EQ(out, bytes(50, 0)) << "byte " << i;
    }
    bytes bad_ad = ad, out(50);
    bad_ad[0] ^= 0x80;
    // A changed AD byte must also fail and leave the output zeroed.
    EXPECT_EQ(aes::ccm_decrypt(&ks, nonce.data(), 11, bad_ad.data(), 20, sealed.data(), 60, 10, out.data()), 0u);
    EXPECT_EQ(out, bytes(50, 0));
}
