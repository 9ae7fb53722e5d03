// ChaCha20, Poly1305 and ChaCha20-Poly1305 against RFC 8439 and OpenSSL;
// HChaCha20 and XChaCha20-Poly1305 against the XChaCha draft and libsodium;
// every changed bit makes opening fail without releasing anything.
#include "lib/crypto/chacha.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#ifdef HAVE_SODIUM
#include <sodium.h>
#endif

#include "tests/host/crypto/crypto2_helpers.hpp"

using namespace crypto2;

namespace {

// Plaintext for the RFC 8439 stream and AEAD examples.
const char* SUNSCREEN =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.";

// Copies the characters without the terminating NUL.
bytes text(const char* s) { return bytes(s, s + strlen(s)); }
// The cast wraps each byte modulo 256; iota(0x80, 32) gives 0x80 through 0x9f.
bytes iota(u8 from, size_t n) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<u8>(from + i);
    return b;
}

// Seals into a buffer 16 bytes longer than pt for the trailing tag. Empty AD is passed as nullptr,
// so that case is exercised too.
bytes seal(const bytes& key, const bytes& nonce, const bytes& ad, const bytes& pt) {
    bytes out(pt.size() + 16);
    EXPECT_EQ(chacha::aead_seal(key.data(), nonce.data(), ad.empty() ? nullptr : ad.data(), ad.size(), pt.data(),
                                pt.size(), out.data()),
              1u);
    return out;
}

u64 open(const bytes& key, const bytes& nonce, const bytes& ad, const bytes& ct, bytes* pt) {
    // The output is sized for ciphertext minus tag, or 0 when ct is shorter than a tag, and
    // prefilled with 0xEE. Callers can then tell whether a failed open wrote anything.
    pt->assign(ct.size() >= 16 ? ct.size() - 16 : 0, 0xEE);
    return chacha::aead_open(key.data(), nonce.data(), ad.empty() ? nullptr : ad.data(), ad.size(), ct.data(),
                             ct.size(), pt->data());
}

// Unlike seal, this passes ad.data() even when ad is empty.
bytes xseal(const bytes& key, const bytes& nonce, const bytes& ad, const bytes& pt) {
    bytes out(pt.size() + 16);
    EXPECT_EQ(chacha::xaead_seal(key.data(), nonce.data(), ad.data(), ad.size(), pt.data(), pt.size(), out.data()), 1u);
    return out;
}

// Reference ChaCha20-Poly1305 from OpenSSL. Empty AD or plaintext skips its update call, and after
// the final call the tag is read into the 16 bytes past the ciphertext.
bytes ossl_seal(const bytes& key, const bytes& nonce, const bytes& ad, const bytes& pt) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    bytes out(pt.size() + 16);
    int n = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(c, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()), 1);
    if (!ad.empty()) EXPECT_EQ(EVP_EncryptUpdate(c, nullptr, &n, ad.data(), static_cast<int>(ad.size())), 1);
    if (!pt.empty()) EXPECT_EQ(EVP_EncryptUpdate(c, out.data(), &n, pt.data(), static_cast<int>(pt.size())), 1);
    EXPECT_EQ(EVP_EncryptFinal_ex(c, out.data() + pt.size(), &n), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + pt.size()), 1);
    EVP_CIPHER_CTX_free(c);
    return out;
}

// Reference one-shot Poly1305 through OpenSSL's EVP_MAC interface with the 32-byte key.
bytes ossl_poly1305(const bytes& key, const bytes& msg) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    EVP_MAC_CTX* c = EVP_MAC_CTX_new(mac);
    bytes tag(16);
    size_t n = 16;
    EXPECT_EQ(EVP_MAC_init(c, key.data(), key.size(), nullptr), 1);
    EXPECT_EQ(EVP_MAC_update(c, msg.data(), msg.size()), 1);
    EXPECT_EQ(EVP_MAC_final(c, tag.data(), &n, 16), 1);
    EVP_MAC_CTX_free(c);
    EVP_MAC_free(mac);
    return tag;
}

}  // namespace

TEST(Chacha, Rfc8439BlockAndStream) {
    bytes key = iota(0, 32);
    bytes nonce = unhex("000000090000004a00000000");
    u8 block[64];
    // Block function at counter 1, checked over all 64 output bytes.
    chacha::chacha20_block(key.data(), nonce.data(), 1, block);
    EXPECT_EQ(hex(block, 64),
              "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
              "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e");

    bytes pt = text(SUNSCREEN), ct(pt.size());
    // The stream test uses a different nonce from the block test and also starts at counter 1.
    bytes n2 = unhex("000000000000004a00000000");
    ASSERT_EQ(chacha::chacha20(key.data(), n2.data(), 1, pt.data(), pt.size(), ct.data()), 1u);
    EXPECT_EQ(hex(ct),
              "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0b"
              "f91b65c5524733ab8f593dabcd62b3571639d624e65152ab8f530c359f0861d8"
              "07ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736"
              "5af90bbf74a35be6b40b8eedf2785e42874d");
}

TEST(Chacha, Rfc8439Poly1305AndKeyGeneration) {
    bytes key = unhex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b");
    bytes msg = text("Cryptographic Forum Research Group");
    u8 tag[16];
    chacha::poly1305(key.data(), msg.data(), msg.size(), tag);
    EXPECT_EQ(hex(tag, 16), "a8061dc1305136c6c22b8baf0c0127a9");

    bytes k = iota(0x80, 32), nonce = unhex("000000000001020304050607");
    u8 otk[64];
    // The AEAD's Poly1305 one-time key is the first 32 bytes of the block at counter 0.
    chacha::chacha20_block(k.data(), nonce.data(), 0, otk);
    EXPECT_EQ(hex(otk, 32), "8ad5a08b905f81cc815040274ab29471a833b637e3fd0da508dbb8e2fdd1a646");
}

TEST(Chacha, Rfc8439Aead) {
    bytes key = iota(0x80, 32), nonce = unhex("070000004041424344454647");
    bytes ad = unhex("50515253c0c1c2c3c4c5c6c7"), pt = text(SUNSCREEN);
    // Output is the 114 ciphertext bytes followed by the 16-byte tag.
    bytes ct = seal(key, nonce, ad, pt);
    EXPECT_EQ(hex(ct),
              "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
              "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
              "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
              "3ff4def08e4b7a9de576d26586cec64b6116"
              "1ae10b594f09e26a7e902ecbd0600691");
    bytes back;
    ASSERT_EQ(open(key, nonce, ad, ct, &back), 1u);
    EXPECT_EQ(back, pt);
}

TEST(Chacha, XchachaDraftVectors) {
    bytes key = iota(0, 32), n16 = unhex("000000090000004a0000000031415927");
    u8 sub[32];
    // HChaCha20 maps the key and a 16-byte nonce to a 32-byte subkey.
    chacha::hchacha20(key.data(), n16.data(), sub);
    EXPECT_EQ(hex(sub, 32), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");

    bytes k = iota(0x80, 32), nonce = iota(0x40, 24);
    bytes ad = unhex("50515253c0c1c2c3c4c5c6c7"), pt = text(SUNSCREEN);
    bytes ct = xseal(k, nonce, ad, pt);
    EXPECT_EQ(hex(ct),
              "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb"
              "731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c216cb96b72e1213b452"
              "2f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
              "21f9664c97637da9768812f615c68b13b52e"
              "c0875924c1c7987947deafd8780acf49");
    bytes back(pt.size());
    ASSERT_EQ(chacha::xaead_open(k.data(), nonce.data(), ad.data(), ad.size(), ct.data(), ct.size(), back.data()), 1u);
    EXPECT_EQ(back, pt);
    u8 n12[12];
    // The inner 12-byte nonce is four zero bytes followed by the last 8 bytes of the 24-byte
    // nonce; the first 16 bytes went into the subkey.
    chacha::xnonce(nonce.data(), n12);
    EXPECT_EQ(hex(n12, 12), "00000000" + hex(nonce.data() + 16, 8));
}

TEST(Chacha, AeadMatchesOpenssl) {
    rng R(200);
    // These AD and message lengths put the Poly1305 zero padding and the 64-byte keystream block
    // edges on each side of a boundary.
    for (size_t adlen : {0, 1, 12, 15, 16, 17, 31, 32, 33, 40}) {
        for (size_t len : {0, 1, 15, 16, 17, 63, 64, 65, 127, 128, 129, 600}) {
            bytes key = R.take(32), nonce = R.take(12), ad = R.take(adlen), pt = R.take(len);
            bytes want = ossl_seal(key, nonce, ad, pt);
            ASSERT_EQ(hex(seal(key, nonce, ad, pt)), hex(want)) << "ad " << adlen << " len " << len;
            bytes back;
            // Opening OpenSSL's output checks the open path against an independent seal.
            ASSERT_EQ(open(key, nonce, ad, want, &back), 1u);
            EXPECT_EQ(back, pt);
        }
    }
}

TEST(Chacha, Poly1305MatchesOpensslInAnyPieces) {
    rng R(201);
    for (size_t len : {0, 1, 15, 16, 17, 100, 1000}) {
        bytes key = R.take(32), msg = R.take(len);
        bytes want = ossl_poly1305(key, msg);
        for (int trial = 0; trial < 5; ++trial) {
            // The state is zeroed before poly_init.
            poly1305_state st = {};
            chacha::poly_init(&st, key.data());
            size_t pos = 0;
            while (pos < len) {
                // Pieces are cut to what is left, so pos ends at len. Their sizes need not line up
                // with 16-byte blocks, so partial blocks carry over between calls.
                size_t n = R.below(40);
                if (n > len - pos) n = len - pos;
                chacha::poly_update(&st, msg.data() + pos, n);
                pos += n;
            }
            u8 tag[16];
            chacha::poly_final(&st, tag);
            EXPECT_EQ(hex(tag, 16), hex(want)) << len;
        }
    }
}

TEST(Chacha, Poly1305FinalReductionAtTheModulus) {
    // r = 1, s = 0: two full blocks leave h = m1 + m2 + 2^129 exactly.
    struct {
        const char* block2;
        const char* tag;
    } cases[] = {
        {"ffffffffffffffffffffffffffffffff", "03000000000000000000000000000000"},  // 2^130 - 2
        {"fcffffffffffffffffffffffffffffff", "00000000000000000000000000000000"},  // 2^130 - 5
        {"fbffffffffffffffffffffffffffffff", "faffffffffffffffffffffffffffffff"},  // 2^130 - 6
    };
    bytes key(32, 0);
    key[0] = 1;
    // The first block, all 0xFF, counts as 2^129 - 1 once its pad bit is added. Each tag is h
    // reduced modulo 2^130 - 5 and cut to 128 bits: 2^130 - 2 gives 3, 2^130 - 5 gives 0, and
    // 2^130 - 6 is already below the modulus, so its low 128 bits are the tag.
    for (auto& c : cases) {
        bytes msg(16, 0xFF), b2 = unhex(c.block2);
        msg.insert(msg.end(), b2.begin(), b2.end());
        u8 tag[16];
        chacha::poly1305(key.data(), msg.data(), msg.size(), tag);
        EXPECT_EQ(hex(tag, 16), c.tag);
        // OpenSSL must reach the same tag for the same key and message.
        EXPECT_EQ(hex(ossl_poly1305(key, msg)), c.tag);
    }
}

#ifdef HAVE_SODIUM
TEST(Chacha, XaeadMatchesLibsodium) {
    ASSERT_GE(sodium_init(), 0);
    rng R(202);
    for (size_t adlen : {0, 16, 17}) {
        for (size_t len : {0, 1, 16, 64, 65, 300}) {
            bytes key = R.take(32), nonce = R.take(24), ad = R.take(adlen), pt = R.take(len);
            bytes want(len + 16);
            unsigned long long clen = 0;
            // The secret-nonce argument is unused and passed as nullptr; clen receives the sealed
            // length.
            crypto_aead_xchacha20poly1305_ietf_encrypt(want.data(), &clen, pt.data(), len, ad.data(), adlen, nullptr,
                                                       nonce.data(), key.data());
            ASSERT_EQ(clen, len + 16);
            EXPECT_EQ(hex(xseal(key, nonce, ad, pt)), hex(want)) << adlen << " " << len;
            // One spare byte keeps the buffer non-empty even at len 0; it is cut off before the
            // comparison.
            bytes back(len + 1);
            EXPECT_EQ(chacha::xaead_open(key.data(), nonce.data(), ad.data(), adlen, want.data(), want.size(),
                                         back.data()),
                      1u);
            back.resize(len);
            EXPECT_EQ(back, pt);
        }
    }
}
#endif

TEST(Chacha, AnyChangedBitFailsAndReleasesNothing) {
    rng R(203);
    bytes key = R.take(32), nonce = R.take(12), ad = R.take(20), pt = R.take(50);
    bytes ct = seal(key, nonce, ad, pt);
    bytes out;
    ASSERT_EQ(open(key, nonce, ad, ct, &out), 1u);
    auto untouched = [](const bytes& b) { return b == bytes(b.size(), 0xEE); };
    // Indices 0, 25 and 49 lie in the 50-byte ciphertext; 50 and 65 lie in the 16-byte tag.
    for (size_t i : {size_t{0}, size_t{25}, size_t{49}, size_t{50}, size_t{65}}) {  // ciphertext, then tag
        bytes c = ct;
        c[i] ^= 0x01;
        EXPECT_EQ(open(key, nonce, ad, c, &out), 0u) << i;
        EXPECT_TRUE(untouched(out)) << i;
    }
    for (size_t i : {size_t{0}, size_t{19}}) {
        bytes a = ad;
        a[i] ^= 0x80;
        EXPECT_EQ(open(key, nonce, a, ct, &out), 0u);
        EXPECT_TRUE(untouched(out));
    }
    // Dropping the last AD byte changes the AD length that enters the tag.
    bytes shorter_ad(ad.begin(), ad.end() - 1);
    EXPECT_EQ(open(key, nonce, shorter_ad, ct, &out), 0u);
    for (size_t i : {size_t{0}, size_t{11}}) {
        bytes n = nonce;
        n[i] ^= 0x02;
        EXPECT_EQ(open(key, n, ad, ct, &out), 0u);
        EXPECT_TRUE(untouched(out));
    }
    bytes k2 = key;
    k2[31] ^= 1;
    EXPECT_EQ(open(k2, nonce, ad, ct, &out), 0u);
    // One byte short moves the tag boundary one byte earlier, so a different tag is compared.
    bytes truncated(ct.begin(), ct.end() - 1);
    EXPECT_EQ(open(key, nonce, ad, truncated, &out), 0u);

    // XChaCha: a change in the part of the nonce that only enters the subkey.
    bytes xn = R.take(24);
    bytes xct = xseal(key, xn, ad, pt);
    bytes back(pt.size(), 0xEE);
    // Byte 3 is among the first 16 nonce bytes, which only feed HChaCha20 and never the inner
    // 12-byte nonce.
    xn[3] ^= 1;
    EXPECT_EQ(chacha::xaead_open(key.data(), xn.data(), ad.data(), ad.size(), xct.data(), xct.size(), back.data()), 0u);
    EXPECT_TRUE(untouched(back));
}

TEST(Chacha, EmptyShortAndInPlace) {
    rng R(204);
    bytes key = R.take(32), nonce = R.take(12);
    // An empty message with empty AD seals to the 16-byte tag alone.
    bytes tag_only = seal(key, nonce, {}, {});
    ASSERT_EQ(tag_only.size(), 16u);
    EXPECT_EQ(hex(tag_only), hex(ossl_seal(key, nonce, {}, {})));
    u8 sentinel = 0x5A;
    // A 16-byte input holds no ciphertext, so a successful open writes nothing to the sentinel.
    EXPECT_EQ(chacha::aead_open(key.data(), nonce.data(), nullptr, 0, tag_only.data(), 16, &sentinel), 1u);
    EXPECT_EQ(sentinel, 0x5A);
    // 15 bytes cannot hold a tag and are refused.
    EXPECT_EQ(chacha::aead_open(key.data(), nonce.data(), nullptr, 0, tag_only.data(), 15, &sentinel), 0u);

    bytes ad = R.take(32), pt = R.take(100);
    bytes want = seal(key, nonce, ad, pt);
    bytes buf = pt;
    buf.resize(pt.size() + 16);
    // In place: the plaintext sits at the start of buf, and the ciphertext plus tag is written
    // over it.
    ASSERT_EQ(chacha::aead_seal(key.data(), nonce.data(), ad.data(), 32, buf.data(), pt.size(), buf.data()), 1u);
    EXPECT_EQ(buf, want);
    // Opening in place turns the first 100 bytes back into the plaintext.
    ASSERT_EQ(chacha::aead_open(key.data(), nonce.data(), ad.data(), 32, buf.data(), buf.size(), buf.data()), 1u);
    EXPECT_EQ(bytes(buf.begin(), buf.begin() + 100), pt);

    // The sealed output may start where the associated data lies.
    bytes shared = ad;
    shared.resize(200);
    // The 116-byte output overwrites the 32 AD bytes. The result must still equal want, so writing
    // the ciphertext must not change what enters the tag.
    ASSERT_EQ(chacha::aead_seal(key.data(), nonce.data(), shared.data(), 32, pt.data(), pt.size(), shared.data()), 1u);
    EXPECT_EQ(bytes(shared.begin(), shared.begin() + 116), want);
}

TEST(Chacha, StreamRefusesToRepeatKeystream) {
    bytes key = iota(1, 32), nonce = iota(2, 12), in(65, 0), out(65, 0xEE);
    // Counter 0xFFFFFFFF covers exactly one more 64-byte block, so 64 bytes are accepted and must
    // equal that block.
    EXPECT_EQ(chacha::chacha20(key.data(), nonce.data(), 0xFFFFFFFF, in.data(), 64, out.data()), 1u);
    u8 last[64];
    chacha::chacha20_block(key.data(), nonce.data(), 0xFFFFFFFF, last);
    EXPECT_EQ(hex(out.data(), 64), hex(last, 64));
    out.assign(65, 0xEE);
    // 65 bytes would need the counter to wrap to 0. The call returns 0 and leaves out untouched.
    EXPECT_EQ(chacha::chacha20(key.data(), nonce.data(), 0xFFFFFFFF, in.data(), 65, out.data()), 0u);
    EXPECT_EQ(out, bytes(65, 0xEE));
    // Zero bytes are accepted.
    EXPECT_EQ(chacha::chacha20(key.data(), nonce.data(), 0, in.data(), 0, out.data()), 1u);
}

TEST(Chacha, TagEqualAndPadding) {
    bytes a = iota(3, 16), b = a;
    EXPECT_EQ(chacha::tag_equal(a.data(), b.data(), 16), 1u);
    b[15] ^= 1;
    EXPECT_EQ(chacha::tag_equal(a.data(), b.data(), 16), 0u);
    b = a;
    b[0] ^= 1;
    EXPECT_EQ(chacha::tag_equal(a.data(), b.data(), 16), 0u);
    // Length 0 compares nothing and counts as equal.
    EXPECT_EQ(chacha::tag_equal(a.data(), b.data(), 0), 1u);
    // Rotating left by 1 moves the top bit to bit 0 and bit 0 to bit 1, giving 3; a rotation by 32
    // must return the word unchanged.
    EXPECT_EQ(chacha::rotl32(0x80000001u, 1), 3u);
    EXPECT_EQ(chacha::rotl32(0x12345678u, 32), 0x12345678u);
}

TEST(Chacha, VectorPathsMatchPortableAndOpenssl) {
    // Level 1 is always tested and level 2 only where the CPU reports AVX2; level 0 gives the
    // portable reference.
    std::vector<u64> levels = {1};
    if (__builtin_cpu_supports("avx2")) levels.push_back(2);
    rng R(331);
    bytes key = R.take(32), nonce = R.take(12), ad = R.take(13);
    // Near the top of the counter, 1024 bytes from 0xFFFFFFF0 take exactly 16 blocks ending at
    // 0xFFFFFFFF, and 576 bytes from 0xFFFFFFF7 take nine blocks, so both fit. 513 bytes from
    // 0xFFFFFFF8 need a ninth block past 0xFFFFFFFF, and every path must refuse it alike.
    struct {
        u64 counter;
        size_t len;
    } cases[] = {{0, 0},    {1, 63},   {1, 256},  {7, 257},        {0, 511},          {1, 512},
                 {1, 1420}, {3, 4133}, {1, 16384}, {0xFFFFFFF0, 1024}, {0xFFFFFFF7, 576}, {0xFFFFFFF8, 513},
                 // Tails after whole groups: more than four blocks, two to four.
                 {2, 130},  {1, 712},  {5, 1344}, {0xFFFFFFF0, 900}};
    for (u64 level : levels) {
        for (auto& c : cases) {
            bytes pt = R.take(c.len), want(c.len, 0xEE), got(c.len, 0xEE);
            // Each case runs first on the portable path. The selected level must then reproduce
            // both its return value and its output bytes, refusals included.
            chacha::use_simd(0);
            u64 ok_want = chacha::chacha20(key.data(), nonce.data(), c.counter, pt.data(), c.len, want.data());
            chacha::use_simd(level);
            EXPECT_EQ(chacha::simd(), level);
            u64 ok_got = chacha::chacha20(key.data(), nonce.data(), c.counter, pt.data(), c.len, got.data());
            EXPECT_EQ(ok_got, ok_want) << level << " " << c.counter << " " << c.len;
            EXPECT_EQ(hex(got), hex(want)) << level << " " << c.counter << " " << c.len;
            // Sealing is checked only for cases at counter 0 or 1; aead_seal itself takes no
            // counter.
            if (c.counter <= 1) {
                // Sealing runs Poly1305 beside the keystream on whole AVX2
                // groups: separate and in-place buffers, and back open.
                bytes want_sealed = ossl_seal(key, nonce, ad, pt);
                EXPECT_EQ(hex(seal(key, nonce, ad, pt)), hex(want_sealed)) << level << " " << c.len;
                bytes buf = pt;
                buf.resize(c.len + 16);
                chacha::aead_seal(key.data(), nonce.data(), ad.data(), ad.size(), buf.data(), c.len, buf.data());
                EXPECT_EQ(hex(buf), hex(want_sealed)) << level << " " << c.len;
                bytes back(c.len);
                EXPECT_EQ(chacha::aead_open(key.data(), nonce.data(), ad.data(), ad.size(), want_sealed.data(),
                                            want_sealed.size(), back.data()),
                          1u);
                EXPECT_EQ(back, pt);
            }
            bytes inplace = pt;
            chacha::chacha20(key.data(), nonce.data(), c.counter, inplace.data(), c.len, inplace.data());
            // In place, an accepted call must give the separate-buffer bytes, and a refused one
            // must leave the input as it was.
            EXPECT_EQ(inplace, ok_want ? got : pt);
        }
    }
    // An unsupported level makes simd() report 0, the level used for the reference runs above.
    chacha::use_simd(7);
    EXPECT_EQ(chacha::simd(), 0u);
}

TEST(Chacha, Poly1305LargestLimbsMatchOpenssl) {
    // Every clamped bit of r set and all-ones blocks keep every carry and
    // the fold of the bits above 2^130 busy.
    for (size_t len : {16, 32, 48, 1000, 4096}) {
        for (u8 sbyte : {0x00, 0xFF}) {
            bytes key(32, 0xFF), msg(len, 0xFF);
            // Bytes 16 to 31 are s, all zero or all 0xFF. The 0xFF bytes 0 to 15 set every bit of
            // r that clamping keeps.
            for (size_t i = 16; i < 32; ++i) key[i] = sbyte;
            u8 tag[16];
            chacha::poly1305(key.data(), msg.data(), len, tag);
            EXPECT_EQ(hex(tag, 16), hex(ossl_poly1305(key, msg))) << len << " " << int(sbyte);
        }
    }
}
