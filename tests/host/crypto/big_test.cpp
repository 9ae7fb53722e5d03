// Multi-precision and Montgomery arithmetic, differentially against
// OpenSSL's BIGNUM on random values and moduli of 1 to 10 limbs, plus the
// length, refusal and aliasing rules.
#include "lib/crypto/big.hpp"

#include <openssl/bn.h>

#include <memory>

#include "tests/host/crypto/crypto2_helpers.hpp"

using namespace crypto2;

namespace {

struct bn_free {
    // Deleter so each BIGNUM owned by BN is freed with BN_free.
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using BN = std::unique_ptr<BIGNUM, bn_free>;

// Converts through the 4*len big-endian bytes big_to_be writes; the 48-byte buffer holds the 12
// limbs big_from_be accepts at most, and BN_bin2bn drops leading zeros.
BN to_bn(const big_number& a) {
    u8 buf[48];
    big::big_to_be(&a, buf, 4 * a.len);
    return BN(BN_bin2bn(buf, static_cast<int>(4 * a.len), nullptr));
}

std::string bn_hex(const BIGNUM* b) {
    // BN_bn2hex allocates the string, so it is copied and then released with OPENSSL_free.
    char* s = BN_bn2hex(b);
    std::string r = s;
    OPENSSL_free(s);
    return r;
}

// Both sides are compared as BIGNUM hex, so extra zero limbs on a big_number do not change the
// text: values are compared, not lengths.
std::string big_hex(const big_number& a) { return bn_hex(to_bn(a).get()); }

big_number from_bytes(const bytes& be) {
    big_number a;
    // A refusal fails the expectation and the unfilled a is returned anyway.
    EXPECT_EQ(big::big_from_be(&a, be.data(), be.size()), 1u);
    return a;
}

// A random odd modulus of n limbs whose top limb is not zero.
big_number random_modulus(rng& R, u64 n) {
    bytes b = R.take(4 * n);
    // Byte 0 is the most significant, so setting its low bit makes the top limb nonzero; the last
    // byte is the lowest, so its low bit makes the modulus odd, which mont_init requires.
    b[0] |= 0x01;
    b.back() |= 1;
    return from_bytes(b);
}

// A random value below m, with len n.
big_number random_below(rng& R, const big_number& m) {
    // Two limbs more than the modulus, so big_mod has to fold real high bits; the result takes the
    // modulus's length, as the big_mod check in the first test expects.
    big_number a = from_bytes(R.take(4 * m.len + 8));
    big_number r;
    big::big_mod(&r, &a, &m);
    return r;
}

struct fixture {
    // OpenSSL scratch context for the modular calls, freed when the test ends.
    BN_CTX* ctx = BN_CTX_new();
    ~fixture() { BN_CTX_free(ctx); }
};

}  // namespace

TEST(Big, ModularArithmeticMatchesOpenssl) {
    fixture F;
    rng R(42);
    // n runs from 1 to 10 limbs, the range mont_init accepts.
    for (u64 n = 1; n <= 10; ++n) {
        for (int trial = 0; trial < 12; ++trial) {
            big_number m = random_modulus(R, n);
            mont_context ctx;
            big::mont_new(&ctx);
            ASSERT_EQ(big::mont_init(&ctx, &m), 1u);
            BN M = to_bn(m);
            big_number a = random_below(R, m), b = random_below(R, m);
            BN A = to_bn(a), B = to_bn(b), W(BN_new());

            big_number r;
            big::big_add_mod(&r, &a, &b, &m);
            BN_mod_add(W.get(), A.get(), B.get(), M.get(), F.ctx);
            EXPECT_EQ(big_hex(r), bn_hex(W.get())) << "add_mod n=" << n;

            big::big_sub_mod(&r, &a, &b, &m);
            BN_mod_sub(W.get(), A.get(), B.get(), M.get(), F.ctx);
            EXPECT_EQ(big_hex(r), bn_hex(W.get())) << "sub_mod n=" << n;

            // Product through Montgomery form: mont_to gives aR mod m, mont_mul of aR and bR gives
            // abR, and mont_from removes the last R.
            big_number am, bm;
            big::mont_to(&ctx, &am, &a);
            big::mont_to(&ctx, &bm, &b);
            big::mont_mul(&ctx, &r, &am, &bm);
            big::mont_from(&ctx, &r, &r);
            BN_mod_mul(W.get(), A.get(), B.get(), M.get(), F.ctx);
            EXPECT_EQ(big_hex(r), bn_hex(W.get())) << "mont_mul n=" << n;

            // Exponent of 1 to 32 random bytes in plain form; the base am is in Montgomery form,
            // so the power is too and is brought back with mont_from.
            big_number e = from_bytes(R.take(1 + R.below(32)));
            big::mont_pow(&ctx, &r, &am, &e);
            big::mont_from(&ctx, &r, &r);
            BN_mod_exp(W.get(), A.get(), to_bn(e).get(), M.get(), F.ctx);
            EXPECT_EQ(big_hex(r), bn_hex(W.get())) << "mont_pow n=" << n;

            // An input of 1 to 48 bytes, shorter or longer than m; the result still has m's n
            // limbs.
            big_number wide = from_bytes(R.take(1 + R.below(48)));
            big::big_mod(&r, &wide, &m);
            EXPECT_EQ(r.len, n);
            BN_nnmod(W.get(), to_bn(wide).get(), M.get(), F.ctx);
            EXPECT_EQ(big_hex(r), bn_hex(W.get())) << "big_mod n=" << n;

            // R mod m and R^2 mod m
            BN Rbn(BN_new());
            // R is 2^(32n), one past the top of n limbs; ctx.one must hold R mod m, the Montgomery
            // form of 1.
            BN_set_bit(Rbn.get(), static_cast<int>(32 * n));
            BN_nnmod(W.get(), Rbn.get(), M.get(), F.ctx);
            EXPECT_EQ(big_hex(ctx.one), bn_hex(W.get()));
            // Squaring R mod m gives R^2 mod m, which ctx.rr must hold.
            BN_mod_mul(W.get(), W.get(), W.get(), M.get(), F.ctx);
            EXPECT_EQ(big_hex(ctx.rr), bn_hex(W.get()));
        }
    }
}

TEST(Big, PlainArithmeticMatchesOpenssl) {
    fixture F;
    rng R(43);
    for (int trial = 0; trial < 200; ++trial) {
        // 0 to 48 bytes give operands of 0 to 12 limbs and unequal lengths.
        big_number a = from_bytes(R.take(R.below(49))), b = from_bytes(R.take(R.below(49)));
        BN A = to_bn(a), B = to_bn(b), W(BN_new());
        // Exact equality, so big_cmp must return -1, 0 or 1 as BN_cmp does.
        EXPECT_EQ(big::big_cmp(&a, &b), BN_cmp(A.get(), B.get()));
        EXPECT_EQ(big::big_bitlen(&a), static_cast<u64>(BN_num_bits(A.get())));
        u64 i = R.below(400);
        // i reaches 399, so bits past the 384 that 12 limbs hold must read as 0.
        EXPECT_EQ(big::big_bit(&a, i), static_cast<u64>(BN_is_bit_set(A.get(), static_cast<int>(i))));

        // Over n = 12 limbs the carry is bit 384 of the true sum.
        big_number r;
        u64 c = big::big_add(&r, &a, &b, 12);
        BN_add(W.get(), A.get(), B.get());
        EXPECT_EQ(c, static_cast<u64>(BN_is_bit_set(W.get(), 384)));
        // Masking to 384 bits leaves the low 12 limbs that r must hold.
        BN_mask_bits(W.get(), 384);
        EXPECT_EQ(big_hex(r), bn_hex(W.get()));

        // big_sub returns the borrow, 1 exactly when a < b; the wrapped difference is then not
        // compared.
        u64 w = big::big_sub(&r, &a, &b, 12);
        EXPECT_EQ(w, BN_cmp(A.get(), B.get()) < 0 ? 1u : 0u);
        if (!w) {
            BN_sub(W.get(), A.get(), B.get());
            EXPECT_EQ(big_hex(r), bn_hex(W.get()));
        }

        big_number s = a;
        // Doubles in place over 12 limbs and returns the bit shifted out of bit 383, which is bit
        // 384 of the BIGNUM double.
        u64 out = big::big_shl1(&s, 12);
        BN_lshift1(W.get(), A.get());
        EXPECT_EQ(out, static_cast<u64>(BN_is_bit_set(W.get(), 384)));
        BN_mask_bits(W.get(), 384);
        EXPECT_EQ(big_hex(s), bn_hex(W.get()));
    }
}

TEST(Big, BytesInAndOut) {
    big_number a;
    // An empty input is accepted as zero with no limbs.
    EXPECT_EQ(big::big_from_be(&a, nullptr, 0), 1u);
    EXPECT_EQ(a.len, 0u);
    EXPECT_EQ(big::big_is_zero(&a), 1u);
    bytes b48 = pattern(48, 1), b49 = pattern(49, 1);
    EXPECT_EQ(big::big_from_be(&a, b48.data(), 48), 1u);
    EXPECT_EQ(a.len, 12u);
    big_number keep = a;
    // 49 bytes is one more than 12 limbs hold; the refusal leaves every byte of a, unused limbs
    // included, as it was.
    EXPECT_EQ(big::big_from_be(&a, b49.data(), 49), 0u);
    EXPECT_EQ(memcmp(&a, &keep, sizeof a), 0);

    bytes b5 = {0x01, 0x02, 0x03, 0x04, 0x05};
    // Limbs are in little-endian order: the last four bytes form limb 0 and the leading 0x01 is
    // limb 1, so 5 bytes give len 2.
    EXPECT_EQ(big::big_from_be(&a, b5.data(), 5), 1u);
    EXPECT_EQ(a.len, 2u);
    EXPECT_EQ(a.limb[0], 0x02030405u);
    EXPECT_EQ(a.limb[1], 0x01u);

    // Nine limbs with a nonzero top limb do not fit 32 bytes.
    bytes b36 = pattern(36, 2);
    // Setting the top byte makes the top of nine limbs nonzero.
    b36[0] = 0x80;
    big::big_from_be(&a, b36.data(), 36);
    u8 out[32];
    // The refused 32-byte write still leaves the low 32 bytes in out, as the next check expects; a
    // 40-byte buffer takes the whole value with four zero bytes in front.
    EXPECT_EQ(big::big_to_be(&a, out, 32), 0u);
    EXPECT_EQ(hex(out, 32), hex(b36.data() + 4, 32));
    u8 wide[40];
    EXPECT_EQ(big::big_to_be(&a, wide, 40), 1u);
    EXPECT_EQ(hex(wide, 40), "00000000" + hex(b36));
}

TEST(Big, LengthRules) {
    big_number a, b;
    bytes v = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x11, 0x22, 0x33, 0x44};
    // 12 bytes, so 3 limbs.
    big::big_from_be(&a, v.data(), v.size());
    b = a;
    big::big_set_len(&b, 8);  // same value, five zero limbs on top
    // big_cmp compares values, not lengths.
    EXPECT_EQ(big::big_cmp(&a, &b), 0);
    // 13 is past the 12-limb limit, so it is refused and len stays 8.
    EXPECT_EQ(big::big_set_len(&b, 13), 0u);
    EXPECT_EQ(b.len, 8u);
    big::big_set_u32(&a, 7);
    EXPECT_EQ(big::big_equal_u32(&a, 7), 1u);
    EXPECT_EQ(big::big_equal_u32(&b, 7), 0u);
    EXPECT_EQ(big::big_odd(&a), 1u);
    // big_zero gives an even value with bit length 0.
    big::big_zero(&a);
    EXPECT_EQ(big::big_odd(&a), 0u);
    EXPECT_EQ(big::big_bitlen(&a), 0u);
}

TEST(Big, MontInitRefusals) {
    big_number m;
    mont_context ctx;
    big::mont_new(&ctx);
    big::big_new(&m);
    // A modulus of length 0 is refused.
    EXPECT_EQ(big::mont_init(&ctx, &m), 0u);  // length 0
    bytes even = pattern(32, 3);
    // Clearing the low bit of the lowest byte makes the modulus even.
    even.back() &= 0xFE;
    big::big_from_be(&m, even.data(), 32);
    EXPECT_EQ(big::mont_init(&ctx, &m), 0u);
    // A refusal leaves ready at 0.
    EXPECT_EQ(ctx.ready, 0);
    bytes b44 = pattern(44, 4), b40 = pattern(40, 4);
    b44.back() |= 1;
    b40.back() |= 1;
    big::big_from_be(&m, b44.data(), 44);
    // 44 bytes is 11 limbs, one past the 10 mont_init accepts though a big_number holds 12; 40
    // bytes, 10 limbs, is the largest accepted.
    EXPECT_EQ(big::mont_init(&ctx, &m), 0u);  // 11 limbs
    big::big_from_be(&m, b40.data(), 40);
    EXPECT_EQ(big::mont_init(&ctx, &m), 1u);  // 10 limbs
    EXPECT_EQ(ctx.ready, 1);
    EXPECT_EQ(big::mont_len(&ctx), 10u);
}

TEST(Big, CurveFieldIdentities) {
    big_number p;
    big::big_new(&p);
    // Limbs are filled least significant first; this is the same 2^255 - 19 as the first modulus
    // of the eight-limb tests.
    p.limb[0] = 0xFFFFFFED;
    for (int i = 1; i < 7; ++i) p.limb[i] = 0xFFFFFFFF;
    p.limb[7] = 0x7FFFFFFF;
    p.len = 8;
    mont_context ctx;
    big::mont_new(&ctx);
    ASSERT_EQ(big::mont_init(&ctx, &p), 1u);
    // inv32(x) is minus the inverse of x modulo 2^32: for 1 it is 2^32 - 1, and x times inv32(x)
    // wraps to 0xFFFFFFFF, that is -1, for p's odd low limb.
    EXPECT_EQ(big::inv32(1), 0xFFFFFFFFu);
    EXPECT_EQ(wrap_mul(big::inv32(p.limb[0]), p.limb[0]), 0xFFFFFFFFu);

    rng R(44);
    for (int i = 0; i < 50; ++i) {
        big_number x = random_below(R, p), xm, back;
        big::mont_to(&ctx, &xm, &x);
        big::mont_from(&ctx, &back, &xm);
        EXPECT_EQ(big::big_cmp(&back, &x), 0);
    }
    big_number zero, r, x = random_below(R, p);
    big::big_new(&zero);
    big::mont_pow(&ctx, &r, &x, &zero);
    // A zero exponent gives mont_one, the Montgomery form of 1.
    EXPECT_EQ(big::big_cmp(&r, big::mont_one(&ctx)), 0);

    // a + b = p gives 0; a < b gives a - b + p.
    big_number a = random_below(R, p), b, s;
    // b = p - a over 8 limbs, so a + b equals p exactly and must reduce to 0.
    big::big_sub(&b, &p, &a, 8);
    big::big_add_mod(&s, &a, &b, &p);
    EXPECT_EQ(big::big_is_zero(&s), 1u);
    big_number small, large;
    big::big_set_u32(&small, 5);
    // Both small operands are widened to p's 8 limbs.
    big::big_set_len(&small, 8);
    big::big_set_u32(&large, 9);
    big::big_set_len(&large, 8);
    big::big_sub_mod(&s, &small, &large, &p);
    big_number want;
    big::big_copy(&want, &p);
    // 5 - 9 mod p is p - 4; p's low limb is 0xFFFFFFED, so subtracting 4 borrows nothing from limb
    // 1.
    want.limb[0] -= 4;
    EXPECT_EQ(big::big_cmp(&s, &want), 0);
}

TEST(Big, OutputMayBeAnInput) {
    rng R(45);
    big_number m = random_modulus(R, 8);
    mont_context ctx;
    big::mont_new(&ctx);
    ASSERT_EQ(big::mont_init(&ctx, &m), 1u);
    big_number a = random_below(R, m), b = random_below(R, m), want, x;
    // The operands are not in Montgomery form; that does not matter, since only aliased and
    // separate outputs are compared.
    big::mont_mul(&ctx, &want, &a, &b);
    x = a;
    big::mont_mul(&ctx, &x, &x, &b);
    EXPECT_EQ(big::big_cmp(&x, &want), 0);
    x = b;
    big::mont_mul(&ctx, &x, &a, &x);
    EXPECT_EQ(big::big_cmp(&x, &want), 0);
    big::big_add_mod(&want, &a, &b, &m);
    x = a;
    big::big_add_mod(&x, &x, &b, &m);
    EXPECT_EQ(big::big_cmp(&x, &want), 0);
    big::big_sub_mod(&want, &a, &b, &m);
    x = b;
    big::big_sub_mod(&x, &a, &x, &m);
    EXPECT_EQ(big::big_cmp(&x, &want), 0);

    // big_mod into its own input or its own modulus.
    big_number wide = from_bytes(R.take(48)), r;
    big::big_mod(&want, &wide, &m);
    r = wide;
    big::big_mod(&r, &r, &m);
    EXPECT_EQ(big::big_cmp(&r, &want), 0);
    r = m;
    // r starts out as the modulus and is also the output, yet the result must match the unaliased
    // one.
    big::big_mod(&r, &wide, &r);
    EXPECT_EQ(big::big_cmp(&r, &want), 0);
    big_number empty;
    big::big_new(&empty);
    r = want;
    // An empty modulus is refused and r keeps its value.
    EXPECT_EQ(big::big_mod(&r, &wide, &empty), 0u);
    EXPECT_EQ(big::big_cmp(&r, &want), 0);
}

TEST(Big, SelectTakesStoredLimbsByMask) {
    big_number a, b, d;
    bytes x = pattern(32, 5), y = pattern(32, 6);
    big::big_from_be(&a, x.data(), 32);
    big::big_from_be(&b, y.data(), 32);
    // Mask 0 takes a and all ones take b, over 8 limbs.
    big::select_into(&d, &a, &b, 0, 8);
    EXPECT_EQ(big::big_cmp(&d, &a), 0);
    big::select_into(&d, &a, &b, 0xFFFFFFFF, 8);
    EXPECT_EQ(big::big_cmp(&d, &b), 0);
}

TEST(Big, EightLimbProductsAndSquaresMatchOpenssl) {
    // The 255-bit curves' sizes take their own paths (a squaring of its own,
    // or BMI2/ADX, and the modular sum and difference in assembly); the
    // moduli include one near 2^256, where the reduced sum carries.
    on_each_gpr_path([] {
        fixture F;
        rng R(44);
        const char* moduli[] = {
            "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed",  // 2^255 - 19
            "1000000000000000000000000000000014def9dea2f79cd65812631a5cf5d3ed",  // the Ed25519 group order
            "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff43",  // 2^256 - 189
            "8000000000000000000000000000000000000000000000000000000000000001",
        };
        for (const char* mh : moduli) {
            big_number m = from_bytes(unhex(mh));
            ASSERT_EQ(m.len, 8u);
            mont_context ctx;
            big::mont_new(&ctx);
            ASSERT_EQ(big::mont_init(&ctx, &m), 1u);
            BN M = to_bn(m), W(BN_new());
            big_number one, mm1, mm2;
            big::big_set_u32(&one, 1);
            big::big_sub(&mm1, &m, &one, 8);
            big::big_sub(&mm2, &mm1, &one, 8);
            // Edge values 1, m - 1 and m - 2, where carries and borrows decide, ahead of 20 random
            // ones.
            std::vector<big_number> values = {one, mm1, mm2};
            for (int i = 0; i < 20; ++i) values.push_back(random_below(R, m));
            for (const big_number& a : values) {
                // Each a is paired with one random value and with itself, so equal operands also
                // go through the general call.
                for (const big_number& b : {values[R.below(values.size())], a}) {
                    big_number am, bm, r;
                    big::mont_to(&ctx, &am, &a);
                    big::mont_to(&ctx, &bm, &b);
                    big::mont_mul(&ctx, &r, &am, &bm);
                    big::mont_from(&ctx, &r, &r);
                    BN_mod_mul(W.get(), to_bn(a).get(), to_bn(b).get(), M.get(), F.ctx);
                    EXPECT_EQ(big_hex(r), bn_hex(W.get())) << mh;
                }
                // The modular sum and difference of the same operands, near
                // m and 0 included, where the carry and the borrow decide.
                for (const big_number& b : values) {
                    big_number r;
                    big::big_add_mod(&r, &a, &b, &m);
                    BN_mod_add(W.get(), to_bn(a).get(), to_bn(b).get(), M.get(), F.ctx);
                    EXPECT_EQ(big_hex(r), bn_hex(W.get())) << mh << " add";
                    big::big_sub_mod(&r, &a, &b, &m);
                    BN_mod_sub(W.get(), to_bn(a).get(), to_bn(b).get(), M.get(), F.ctx);
                    EXPECT_EQ(big_hex(r), bn_hex(W.get())) << mh << " sub";
                }
                big_number am, sq;
                big::mont_to(&ctx, &am, &a);
                big::mont_mul(&ctx, &sq, &am, &am);
                // Squaring in place must give the same Montgomery value as into a separate output.
                big::mont_mul(&ctx, &am, &am, &am);  // in place
                EXPECT_EQ(big_hex(sq), big_hex(am));
                big::mont_from(&ctx, &sq, &sq);
                BN_mod_sqr(W.get(), to_bn(a).get(), M.get(), F.ctx);
                EXPECT_EQ(big_hex(sq), bn_hex(W.get())) << mh;
            }
        }
    });
}

TEST(Big, EightLimbMontgomeryFormReducesAnyValueBelowR) {
    // mont_to of any x below 2^256 is x R mod m, whatever x is against m:
    // the curve code takes raw 256-bit inputs into the field this way.
    const char* moduli[] = {
        "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed",
        "1000000000000000000000000000000014def9dea2f79cd65812631a5cf5d3ed",
        "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff43",
    };
    on_each_gpr_path([&] {
        fixture F;
        rng R(45);
        for (const char* mh : moduli) {
            big_number m = from_bytes(unhex(mh));
            mont_context ctx;
            big::mont_new(&ctx);
            ASSERT_EQ(big::mont_init(&ctx, &m), 1u);
            BN M = to_bn(m), W(BN_new());
            big_number one;
            big::big_set_u32(&one, 1);
            // Edge inputs: m itself, which reduces to 0, the all-ones 256-bit value, zero, and m +
            // 1 next; all three moduli are below 2^256 - 1, so m + 1 fits 8 limbs.
            std::vector<big_number> xs = {m, from_bytes(bytes(32, 0xFF)), from_bytes(bytes(32, 0))};
            big::big_add(&xs.emplace_back(), &m, &one, 8);
            for (int i = 0; i < 20; ++i) xs.push_back(from_bytes(R.take(32)));
            for (const big_number& x : xs) {
                big_number xm, back;
                big::mont_to(&ctx, &xm, &x);
                // The Montgomery value must be fully reduced, strictly below m.
                EXPECT_LT(big::big_cmp(&xm, &m), 0) << mh;
                big::mont_from(&ctx, &back, &xm);
                BN_nnmod(W.get(), to_bn(x).get(), M.get(), F.ctx);
                EXPECT_EQ(big_hex(back), bn_hex(W.get())) << mh << " x=" << big_hex(x);
            }
        }
    });
}
