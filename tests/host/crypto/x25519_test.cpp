// X25519 against RFC 7748 (section 5.2 including the 1,000-iteration value,
// and the Diffie-Hellman example of section 6.1) and against OpenSSL on
// random keys; input reduction, clamping and small-order inputs.
#include "lib/crypto/x25519.hpp"

#include <openssl/evp.h>

#include "tests/host/crypto/crypto2_helpers.hpp"

using namespace crypto2;

namespace {

// Runs the library's x25519 into a 32-byte buffer pre-filled with 0xCC, so bytes the call leaves
// unwritten stay distinct from written zeros. The return word is stored only when ok is given, so
// callers that only want the output can omit it.
bytes x(const bytes& k, const bytes& u, u64* ok = nullptr) {
    bytes out(32, 0xCC);
    u64 r = x25519::x25519(k.data(), u.data(), out.data());
    if (ok) *ok = r;
    return out;
}

// OpenSSL's X25519: public key of a private key, and the shared secret.
bytes ossl_public(const bytes& priv) {
    // OpenSSL derives the public key from the raw 32-byte private key. The key object is freed
    // before returning, so the returned bytes are the only result.
    EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32);
    bytes pub(32);
    size_t n = 32;
    EVP_PKEY_get_raw_public_key(k, pub.data(), &n);
    EVP_PKEY_free(k);
    return pub;
}

bytes ossl_shared(const bytes& priv, const bytes& peer) {
    // Derivation must run as init, then set_peer, then derive, all on one context. Each step is
    // expected to return 1, so a peer that OpenSSL refuses fails the test inside this helper.
    EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32);
    EVP_PKEY* p = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), 32);
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(k, nullptr);
    bytes out(32);
    size_t n = 32;
    EXPECT_EQ(EVP_PKEY_derive_init(c), 1);
    EXPECT_EQ(EVP_PKEY_derive_set_peer(c, p), 1);
    EXPECT_EQ(EVP_PKEY_derive(c, out.data(), &n), 1);
    // The objects are freed in reverse order of creation, the context before the keys it was built
    // from.
    EVP_PKEY_CTX_free(c);
    EVP_PKEY_free(p);
    EVP_PKEY_free(k);
    return out;
}

}  // namespace

TEST(X25519, Rfc7748Vectors) {
    on_each_gpr_path([&] {
        struct {
            const char *k, *u, *out;
        } cases[] = {
            {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
             "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
             "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
            {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
             "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
             "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
        };
        // Each case checks both the output bytes and that the return word is exactly 1 for these
        // ordinary inputs.
        for (auto& c : cases) {
            u64 ok;
            EXPECT_EQ(hex(x(unhex(c.k), unhex(c.u), &ok)), c.out);
            EXPECT_EQ(ok, 1u);
        }
    });
}

TEST(X25519, Rfc7748IteratedThousandTimes) {
    // Both k and u start as the little-endian encoding of 9: byte 0 is 9 and the other 31 bytes
    // are zero. Each round computes x25519(k, u), then shifts the pair. The one-round value is
    // checked at i == 1 and the thousand-round value after the loop.
    bytes k(32, 0), u(32, 0);
    k[0] = 9;
    u[0] = 9;
    for (int i = 1; i <= 1000; ++i) {
        bytes next = x(k, u);
        // u must take the old k before k is overwritten; swapping these two lines would feed the
        // new result back in as u.
        u = k;
        k = next;
        if (i == 1) EXPECT_EQ(hex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
    EXPECT_EQ(hex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(X25519, Rfc7748DiffieHellman) {
    bytes a = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    bytes b = unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    bytes apub(32), bpub(32), s1(32), s2(32);
    // Alice's key goes through x25519_base and Bob's through x25519_keypair. Both results must
    // equal the published public keys, so the two entry points agree on the base-point
    // multiplication.
    ASSERT_EQ(x25519::x25519_base(a.data(), apub.data()), 1u);
    ASSERT_EQ(x25519::x25519_keypair(b.data(), bpub.data()), 1u);
    EXPECT_EQ(hex(apub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(hex(bpub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    // Each side combines its own private key with the other side's public key. Equal secrets s1
    // and s2 are the Diffie-Hellman agreement.
    ASSERT_EQ(x25519::x25519(a.data(), bpub.data(), s1.data()), 1u);
    ASSERT_EQ(x25519::x25519(b.data(), apub.data(), s2.data()), 1u);
    EXPECT_EQ(hex(s1), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    EXPECT_EQ(s1, s2);
}

TEST(X25519, MatchesOpensslOnRandomKeys) {
    on_each_gpr_path([&] {
        rng R(77);
        for (int i = 0; i < 24; ++i) {
            bytes a = R.take(32), b = R.take(32), apub(32);
            ASSERT_EQ(x25519::x25519_base(a.data(), apub.data()), 1u);
            EXPECT_EQ(apub, ossl_public(a));
            bytes bpub = ossl_public(b);
            // The peer public key comes from OpenSSL, so OpenSSL's base-point result is only an
            // input here. The comparison covers the variable-base ladder alone.
            EXPECT_EQ(x(a, bpub), ossl_shared(a, bpub));
            // Random peer bytes, top bit included, as an attacker would send them.
            bytes u = R.take(32);
            u64 ok;
            // The comparison is made only when the library reports success. Inputs the library
            // reports as failing are never passed to ossl_shared, whose derive step is expected to
            // return 1.
            bytes got = x(a, u, &ok);
            if (ok) EXPECT_EQ(got, ossl_shared(a, u));
        }
    });
}

TEST(X25519, InputReductionAndClamping) {
    on_each_gpr_path([&] {
        rng R(78);
        bytes k = R.take(32);
        // le builds all 0xFF bytes, except byte 0 = 0xED + low_add and byte 31 = 0x7F. For
        // example, le(9) has byte 0 = 0xF6. From low_add 19 upward, byte 0 would wrap past 0xFF
        // through the u8 cast.
        auto le = [](u64 low_add) {
            // p + low_add for low_add < 19, as 32 little-endian bytes
            bytes p(32, 0xFF);
            p[0] = static_cast<u8>(0xED + low_add);
            p[31] = 0x7F;
            return p;
        };
        bytes nine(32, 0), one(32, 0), zero(32, 0);
        nine[0] = 9;
        one[0] = 1;
        // A u-coordinate at or above p must be reduced mod p. So p + 9, p + 1 and p must give the
        // same output as 9, 1 and 0.
        EXPECT_EQ(x(k, le(9)), x(k, nine));
        EXPECT_EQ(x(k, le(1)), x(k, one));
        EXPECT_EQ(x(k, le(0)), x(k, zero));

        bytes u = R.take(32), u_top = u;
        // Bit 255 of the input u is ignored, so u with that bit cleared and u with it set must
        // give equal outputs.
        u[31] &= 0x7F;
        u_top[31] |= 0x80;
        EXPECT_EQ(x(k, u), x(k, u_top));

        // Clamping clears scalar bits 0, 1, 2 and 255 and sets bit 254, so flipping any of these
        // bits changes nothing. bit / 8 picks the byte and bit % 8 the bit: for example, bit 254
        // is byte 31 with mask 0x40.
        for (int bit : {0, 1, 2, 254, 255}) {
            bytes k2 = k;
            k2[bit / 8] ^= static_cast<u8>(1u << (bit % 8));
            EXPECT_EQ(x(k2, u), x(k, u)) << bit;
        }
        bytes k3 = k;
        // Byte 16 with mask 0x10 is scalar bit 132, which clamping leaves alone.
        k3[16] ^= 0x10;  // an ordinary bit does matter
        EXPECT_NE(x(k3, u), x(k, u));
    });
}

TEST(X25519, SmallOrderInputsGiveZeroAndAreReported) {
    on_each_gpr_path([&] {
        const char* small[] = {
            "0000000000000000000000000000000000000000000000000000000000000000",
            "0100000000000000000000000000000000000000000000000000000000000000",
            "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
            "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
            "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
            "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
            "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        };
        bytes k = rng(79).take(32);
        for (const char* s : small) {
            // ok starts at 7, so the check also fails if the call never writes ok. The output must
            // be 32 zero bytes rather than x's 0xCC fill, so the function writes the zero result
            // as well as reporting 0.
            u64 ok = 7;
            bytes out = x(k, unhex(s), &ok);
            EXPECT_EQ(ok, 0u) << s;
            EXPECT_EQ(out, bytes(32, 0)) << s;
        }
    });
}
