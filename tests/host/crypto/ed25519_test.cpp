// Ed25519 against RFC 8032 section 7.1 and against OpenSSL (signatures are
// deterministic, so they must match byte for byte, and each side verifies
// the other's); verification refuses changed messages, signatures and keys,
// non-canonical S and keys that do not decode.
#include "lib/crypto/ed25519.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <algorithm>

#include "tests/host/crypto/crypto2_helpers.hpp"

using namespace crypto2;

namespace {

// Tests Ed25519 key derivation, signing, verification, point encoding and scalar reduction against
// fixed vectors, OpenSSL's EVP interface and OpenSSL big numbers. A context wraps a caller-owned,
// 8-byte-aligned buffer that ctx_new turns into a context and ctx_init readies. The sign and
// verify helpers go through that context, and ossl_sign and ossl_verify do the same through EVP,
// so each side can check the other. The vector and OpenSSL tests run once per general-register
// path through on_each_gpr_path, so every path must produce the same bytes. Other tests flip bits,
// add L to S, feed encodings that do not decode, and check the group laws and the wide reduction
// modulo L.
struct context {
    // ctx_new builds the context inside this buffer, so ctx points into the struct itself. A
    // default copy would keep pointing at the original's buffer, which is why the helpers take it
    // by const reference.
    alignas(8) u8 buf[ed25519::CONTEXT_BYTES];
    ed25519_context* ctx;
    context() {
        ctx = ed25519::ctx_new(buf);
        // This is EXPECT rather than ASSERT because a constructor cannot end the test early. A
        // context that fails init makes later calls return 0, as UnreadyContextRefusesEverything
        // shows.
        EXPECT_EQ(ed25519::ctx_init(ctx), 1u);
    }
};

bytes sign(const context& c, const bytes& seed, const bytes& msg) {
    bytes sig(64);
    // The 64 bytes are R followed by S, and NonCanonicalScalarsAreRefused replaces the last 32
    // bytes as S.
    EXPECT_EQ(ed25519::ed25519_sign(c.ctx, seed.data(), msg.data(), msg.size(), sig.data()), 1u);
    return sig;
}

u64 verify(const context& c, const bytes& pub, const bytes& msg, const bytes& sig) {
    // The library's result is returned as it is, and tests compare it with 1u for accept and 0u
    // for refuse.
    return ed25519::ed25519_verify(c.ctx, pub.data(), msg.data(), msg.size(), sig.data());
}

bytes ossl_sign(const bytes& seed, const bytes& msg, bytes* pub) {
    // OpenSSL takes the same 32-byte seed as the library, so both sides must derive the same key
    // pair from it.
    EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), 32);
    pub->assign(32, 0);
    size_t n = 32;
    // The public key is read back so the caller can compare it with ed25519_public's output.
    EVP_PKEY_get_raw_public_key(k, pub->data(), &n);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    bytes sig(64);
    size_t sl = 64;
    // A null digest is the EVP form for Ed25519, which signs the whole message in one
    // EVP_DigestSign call.
    EXPECT_EQ(EVP_DigestSignInit(md, nullptr, nullptr, nullptr, k), 1);
    EXPECT_EQ(EVP_DigestSign(md, sig.data(), &sl, msg.data(), msg.size()), 1);
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(k);
    return sig;
}

bool ossl_verify(const bytes& pub, const bytes& msg, const bytes& sig) {
    EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), 32);
    // A public key that OpenSSL will not load counts as a failed verification.
    if (!k) return false;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // The && skips the verify call when init fails. md and k are freed on both paths.
    bool ok = EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, k) == 1 &&
              EVP_DigestVerify(md, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(k);
    return ok;
}

// L as 32 little-endian bytes.
bytes order_le() {
    return unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
}

// a + b over 32 little-endian bytes (the carry out is dropped).
bytes add_le(const bytes& a, const bytes& b) {
    bytes r(32);
    unsigned c = 0;
    for (int i = 0; i < 32; ++i) {
        // This is a ripple carry from byte 0 upward, and s stays at or below 511, so c is 0 or 1.
        // For example, 0xff + 0x01 gives the byte 0x00 and a carry of 1.
        unsigned s = a[i] + b[i] + c;
        r[i] = static_cast<u8>(s & 0xFF);
        c = s >> 8;
    }
    return r;
}

}  // namespace

TEST(Ed25519, Rfc8032Vectors) {
    // The whole table runs once per general-register path, so each path must reproduce the fixed
    // public keys and signatures.
    on_each_gpr_path([&] {
        struct {
            const char *seed, *pub, *msg, *sig;
        } cases[] = {
            {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
             "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
             "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
             "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
            {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
             "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
             "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
             "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
            {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
             "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
             "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
             "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
            {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
             "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
             "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
             "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
             "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b589"
             "09351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
        };
        context c;
        for (auto& v : cases) {
            bytes seed = unhex(v.seed), msg = unhex(v.msg), pub(32);
            // ASSERT is used because a failed derivation leaves pub unfilled, which would make the
            // comparisons after it meaningless.
            ASSERT_EQ(ed25519::ed25519_public(c.ctx, seed.data(), pub.data()), 1u);
            EXPECT_EQ(hex(pub), v.pub);
            EXPECT_EQ(hex(sign(c, seed, msg)), v.sig);
            // Verification uses the table's own key and signature rather than the values just
            // computed, so it is checked apart from signing.
            EXPECT_EQ(verify(c, unhex(v.pub), msg, unhex(v.sig)), 1u);
        }
    });
}

TEST(Ed25519, MatchesOpensslBothWays) {
    on_each_gpr_path([&] {
        context c;
        // The generator is seeded inside the lambda, so both paths see the same seeds and
        // messages.
        rng R(99);
        // Message lengths run from empty to 4096 bytes.
        for (size_t len : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{200}, size_t{1023}, size_t{4096}}) {
            bytes seed = R.take(32), msg = R.take(len), opub;
            bytes osig = ossl_sign(seed, msg, &opub);
            bytes pub(32);
            ASSERT_EQ(ed25519::ed25519_public(c.ctx, seed.data(), pub.data()), 1u);
            EXPECT_EQ(pub, opub) << len;
            bytes sig = sign(c, seed, msg);
            // Ed25519 signing is deterministic, so an equal seed and message must give identical
            // bytes.
            EXPECT_EQ(sig, osig) << len;
            // Each implementation must accept the other's key and signature.
            EXPECT_EQ(verify(c, opub, msg, osig), 1u) << len;
            EXPECT_TRUE(ossl_verify(pub, msg, sig)) << len;
        }
    });
}

TEST(Ed25519, VerificationRefusesAnyChange) {
    context c;
    rng R(100);
    bytes seed = R.take(32), msg = R.take(100), pub(32);
    ed25519::ed25519_public(c.ctx, seed.data(), pub.data());
    bytes sig = sign(c, seed, msg);
    ASSERT_EQ(verify(c, pub, msg, sig), 1u);

    // Bits 0 and 7 fall in the first byte of the 100-byte message, 333 falls in the middle, and
    // 799 is the last of its 800 bits.
    for (size_t bit : {size_t{0}, size_t{7}, size_t{333}, size_t{799}}) {
        bytes m = msg;
        m[bit / 8] ^= static_cast<u8>(1u << (bit % 8));
        EXPECT_EQ(verify(c, pub, m, sig), 0u) << "message bit " << bit;
    }
    // Appending one zero byte changes the message even though its first 100 bytes are intact.
    bytes longer = msg;
    longer.push_back(0);
    EXPECT_EQ(verify(c, pub, longer, sig), 0u);
    // Bits below 256 change R and the rest change S. Bit 255 is R's top bit and bit 256 is S's
    // lowest bit.
    for (size_t bit : {size_t{0}, size_t{100}, size_t{255}, size_t{256}, size_t{300}, size_t{500}}) {
        bytes s = sig;
        s[bit / 8] ^= static_cast<u8>(1u << (bit % 8));
        EXPECT_EQ(verify(c, pub, msg, s), 0u) << "signature bit " << bit;
    }
    // Bit 255 of the encoding is the x sign bit and the lower bits hold y, so both parts of the
    // key are changed.
    for (size_t bit : {size_t{0}, size_t{128}, size_t{254}, size_t{255}}) {
        bytes k = pub;
        k[bit / 8] ^= static_cast<u8>(1u << (bit % 8));
        EXPECT_EQ(verify(c, k, msg, sig), 0u) << "key bit " << bit;
    }
    // A valid key made from another seed must also be refused.
    bytes other(32);
    bytes seed2 = R.take(32);
    ed25519::ed25519_public(c.ctx, seed2.data(), other.data());
    EXPECT_EQ(verify(c, other, msg, sig), 0u);
}

TEST(Ed25519, NonCanonicalScalarsAreRefused) {
    context c;
    rng R(101);
    bytes seed = R.take(32), msg = R.take(10), pub(32);
    ed25519::ed25519_public(c.ctx, seed.data(), pub.data());
    bytes sig = sign(c, seed, msg);
    bytes s(sig.begin() + 32, sig.end());

    // S + L satisfies the same equation, yet is not the encoding of S.
    bytes forged = sig;
    // S comes from a canonical signer, so it is below L, and S + L is below 2^254. The carry that
    // add_le drops is therefore always zero here.
    bytes splus = add_le(s, order_le());
    std::copy(splus.begin(), splus.end(), forged.begin() + 32);
    EXPECT_EQ(verify(c, pub, msg, forged), 0u);
    // OpenSSL must refuse it too, so both sides agree on the range of S.
    EXPECT_FALSE(ossl_verify(pub, msg, forged));

    // S equal to L exactly is the smallest non-canonical value.
    bytes exact = sig;
    bytes l = order_le();
    std::copy(l.begin(), l.end(), exact.begin() + 32);
    EXPECT_EQ(verify(c, pub, msg, exact), 0u);
    bytes top = sig;
    // Setting the top bit makes S at least 2^255, far above L.
    top[63] |= 0x80;
    EXPECT_EQ(verify(c, pub, msg, top), 0u);
}

TEST(Ed25519, KeysAndPointsThatDoNotDecodeAreRefused) {
    context c;
    rng R(102);
    bytes seed = R.take(32), msg = R.take(10), pub(32);
    ed25519::ed25519_public(c.ctx, seed.data(), pub.data());
    bytes sig = sign(c, seed, msg);
    struct {
        const char* enc;
        const char* why;
    } bad[] = {
        {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", "y = p"},
        {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", "y = p + 1"},
        {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", "y = 2^255 - 1, sign set"},
        {"0100000000000000000000000000000000000000000000000000000000000080", "y = 1 with sign: x = 0"},
        {"0200000000000000000000000000000000000000000000000000000000000000", "y = 2: no square root"},
    };
    // Each encoding is tried three ways: as a point to decode, as the public key, and as R in the
    // first 32 bytes of the signature.
    for (auto& b : bad) {
        ed25519_point p;
        bytes enc = unhex(b.enc);
        EXPECT_EQ(ed25519::pt_decompress(c.ctx, &p, enc.data()), 0u) << b.why;
        EXPECT_EQ(verify(c, enc, msg, sig), 0u) << b.why;
        bytes s = sig;
        std::copy(enc.begin(), enc.end(), s.begin());
        EXPECT_EQ(verify(c, pub, msg, s), 0u) << "R: " << b.why;
    }
}

TEST(Ed25519, CompressInvertsDecompress) {
    context c;
    rng R(103);
    // Eight random public keys must survive a decode and re-encode unchanged.
    for (int i = 0; i < 8; ++i) {
        bytes pub(32), seed = R.take(32);
        ed25519::ed25519_public(c.ctx, seed.data(), pub.data());
        ed25519_point p;
        ASSERT_EQ(ed25519::pt_decompress(c.ctx, &p, pub.data()), 1u);
        u8 back[32];
        ed25519::pt_compress(c.ctx, &p, back);
        EXPECT_EQ(hex(back, 32), hex(pub));
    }
    // The identity (y = 1, x = 0) and the base point decode and encode back.
    bytes id = unhex("0100000000000000000000000000000000000000000000000000000000000000");
    ed25519_point p, b;
    ASSERT_EQ(ed25519::pt_decompress(c.ctx, &p, id.data()), 1u);
    u8 back[32];
    ed25519::pt_compress(c.ctx, &p, back);
    EXPECT_EQ(hex(back, 32), hex(id));
    // The base point from pt_base must encode to its fixed 32 bytes.
    ed25519::pt_base(c.ctx, &b);
    ed25519::pt_compress(c.ctx, &b, back);
    EXPECT_EQ(hex(back, 32), "5866666666666666666666666666666666666666666666666666666666666666");
}

TEST(Ed25519, GroupLaws) {
    context c;
    ed25519_point b, twice, sum, id, r;
    ed25519::pt_base(c.ctx, &b);
    ed25519::pt_identity(c.ctx, &id);
    ed25519::pt_add(c.ctx, &twice, &b, &b);
    // Scalars are 32 little-endian bytes, so {2} is the value 2 with the other 31 bytes zero.
    u8 two[32] = {2};
    ed25519::pt_scalarmul(c.ctx, &r, &b, two);
    EXPECT_EQ(ed25519::pt_eq(c.ctx, &r, &twice), 1u);
    // Adding the identity must leave B unchanged.
    ed25519::pt_add(c.ctx, &sum, &b, &id);
    EXPECT_EQ(ed25519::pt_eq(c.ctx, &sum, &b), 1u);
    // This checks that pt_eq can also return 0 for points that differ.
    EXPECT_EQ(ed25519::pt_eq(c.ctx, &b, &twice), 0u);
    // [L]B is the identity.
    bytes l = order_le();
    ed25519::pt_scalarmul(c.ctx, &r, &b, l.data());
    EXPECT_EQ(ed25519::pt_eq(c.ctx, &r, &id), 1u);
    // out may be an input of pt_add.
    sum = b;
    // All three arguments are the same point, yet the result must equal twice, which was computed
    // without aliasing.
    ed25519::pt_add(c.ctx, &sum, &sum, &sum);
    EXPECT_EQ(ed25519::pt_eq(c.ctx, &sum, &twice), 1u);
}

TEST(Ed25519, UnreadyContextRefusesEverything) {
    alignas(8) u8 buf[ed25519::CONTEXT_BYTES];
    // This context has gone through ctx_new but never ctx_init.
    ed25519_context* ctx = ed25519::ctx_new(buf);
    // The 0x55 fills let the checks show that a refused call writes nothing to sig or pub.
    bytes seed(32, 1), msg(5, 2), sig(64, 0x55), pub(32, 0x55);
    EXPECT_EQ(ed25519::ed25519_sign(ctx, seed.data(), msg.data(), msg.size(), sig.data()), 0u);
    EXPECT_EQ(sig, bytes(64, 0x55));
    EXPECT_EQ(ed25519::ed25519_public(ctx, seed.data(), pub.data()), 0u);
    EXPECT_EQ(pub, bytes(32, 0x55));
    context good;
    ed25519::ed25519_public(good.ctx, seed.data(), pub.data());
    // The signature comes from a ready context, so the refusal that follows depends only on ctx's
    // state.
    sig = sign(good, seed, msg);
    EXPECT_EQ(ed25519::ed25519_verify(ctx, pub.data(), msg.data(), msg.size(), sig.data()), 0u);
    EXPECT_EQ(verify(good, pub, msg, sig), 1u);
}

TEST(Ed25519, WideReductionMatchesOpenssl) {
    context c;
    rng R(104);
    BN_CTX* bctx = BN_CTX_new();
    bytes lbe = order_le();
    // BN_bin2bn reads big-endian, so L's little-endian bytes are reversed first.
    std::reverse(lbe.begin(), lbe.end());
    BIGNUM* L = BN_bin2bn(lbe.data(), 32, nullptr);
    for (int i = 0; i < 50; ++i) {
        bytes d = R.take(64);
        // The first input is all 0xFF, that is 2^512 - 1, the largest 64-byte value.
        if (i == 0) d.assign(64, 0xFF);
        big_number out;
        ed25519::sc_reduce_wide(c.ctx, &out, d.data());
        u8 le[32];
        ed25519::to_le(&out, le);
        // d is read as little-endian, and BN_nnmod gives the remainder in the range 0 to L - 1.
        BIGNUM* x = BN_lebin2bn(d.data(), 64, nullptr);
        BN_nnmod(x, x, L, bctx);
        u8 want[32];
        // The remainder is zero-padded to 32 little-endian bytes, so both sides compare as
        // full-length hex.
        BN_bn2lebinpad(x, want, 32);
        EXPECT_EQ(hex(le, 32), hex(want, 32));
        BN_free(x);
    }
    BN_free(L);
    BN_CTX_free(bctx);
}
