/*
 * Computes X25519 over the field of 2^255 − 19 with big's Montgomery routines. x25519 clamps the
 * scalar, masks u, runs a 255-step ladder with branch-free swaps, and inverts z by raising it to p
 * − 2. It then reports whether the output is all zero. The Montgomery context FIELD is built at
 * compile time and shared by every call.
 */
#include "lib/crypto/x25519.hpp"

#include "kernel/lib/checked.hpp"
#include "lib/crypto/ct.hpp"
#include "lib/crypto/wipe.hpp"

namespace x25519 {

u8 ld8(u64 base, u64 index) { return *reinterpret_cast<const u8*>(base + index); }
void st8(u64 base, u64 index, u64 value) { *reinterpret_cast<u8*>(base + index) = trunc<u8>(value); }

void field_p(big_number* a) {
    big::big_new(a);
    // Limbs are 32-bit, least significant first; these eight spell 2^255 − 19.
    a->limb[0] = 0xFFFFFFED;
    for (u32 i = 1; i < 7; ++i) a->limb[i] = 0xFFFFFFFF;
    a->limb[7] = 0x7FFFFFFF;
    a->len = 8;
}

void field_p_minus_2(big_number* a) {
    field_p(a);
    // Only the lowest limb changes: ...ED minus 2 is ...EB, and no borrow reaches the other limbs.
    a->limb[0] = 0xFFFFFFEB;
}

void from_le(big_number* a, const u8 bytes[32]) {
    big::big_new(a);
    for (u32 i = 0; i < 8; ++i) {
        u32 w;
        __builtin_memcpy(&w, bytes + 4 * i, 4);
        a->limb[i] = w;  // x86-64 is little-endian
    }
    a->len = 8;
}

void to_le(const big_number* a, u8 out[32]) {
    for (u32 i = 0; i < 8; ++i) {
        u32 w = i < a->len ? a->limb[i] : 0;
        __builtin_memcpy(out + 4 * i, &w, 4);
    }
}

void cswap(u64 swap, big_number* a, big_number* b) {
    u32 mask = ct::mask32(static_cast<u32>(swap));
    for (u32 i = 0; i < 8; ++i) {
        // t is a ^ b where the mask is set and 0 elsewhere, so xoring it into both either
        // exchanges the limbs or leaves them; len is not touched.
        u32 t = mask & (a->limb[i] ^ b->limb[i]);
        a->limb[i] ^= t;
        b->limb[i] ^= t;
    }
}

namespace {

// The field's Montgomery context, built by the compiler.
constexpr mont_context field_context() {
    big_number p{};
    p.limb[0] = 0xFFFFFFED;
    for (u32 i = 1; i < 7; ++i) p.limb[i] = 0xFFFFFFFF;
    p.limb[7] = 0x7FFFFFFF;
    p.len = 8;
    mont_context ctx{};
    big::mont_setup(ctx, p);
    return ctx;
}

constexpr mont_context FIELD = field_context();
// R is 2^256, and 2^256 mod p = 2·19 = 38, so Montgomery one is 38 and R^2 mod p is 38·38 = 1444.
static_assert(FIELD.ready == 1 && FIELD.one.limb[0] == 38 && FIELD.rr.limb[0] == 38 * 38);

struct ladder {
    big_number x1, x2, z2, x3, z3, a24;
    big_number a, aa, b, bb, e, c, d, da, cb, t;
};

}  // namespace

u64 x25519(const u8 scalar[32], const u8 u[32], u8 out[32]) {
    const mont_context& ctx = FIELD;
    const big_number& p = FIELD.m;

    u8 k[32];
    u8 ub[32];
    __builtin_memcpy(k, scalar, 32);
    __builtin_memcpy(ub, u, 32);
    // The low three bits are cleared, bit 255 is cleared and bit 254 is set; the top bit of u is
    // ignored.
    k[0] &= 0xF8;
    k[31] = static_cast<u8>((k[31] & 0x7F) | 0x40);
    ub[31] &= 0x7F;

    ladder L;
    from_le(&L.t, ub);
    // Taking u into Montgomery form reduces it too: u R^2 R^-1 is below p
    // for any u below R, so u in p..2^255-1 counts as its residue.
    big::mont_to(&ctx, &L.x1, &L.t);
    // x2 = 1 with z2 = 0 is the point at infinity, and x3/z3 = u/1 is the input point. z2 gets len
    // 8 so the field routines see an eight-limb zero.
    big::big_copy(&L.x2, big::mont_one(&ctx));
    big::big_new(&L.z2);
    big::big_set_len(&L.z2, 8);
    big::big_copy(&L.x3, &L.x1);
    big::big_copy(&L.z3, big::mont_one(&ctx));
    big::big_set_u32(&L.t, 121665);
    big::mont_to(&ctx, &L.a24, &L.t);

    u64 swap = 0;
    for (u32 step = 255; step > 0; --step) {
        const u32 t = step - 1;
        u64 kt = (k[t / 8] >> (t % 8)) & 1;
        // swap holds the previous bit, so xoring in the current one swaps only when consecutive
        // bits differ. Every step does the same pair of swaps whatever the key.
        swap ^= kt;
        cswap(swap, &L.x2, &L.x3);
        cswap(swap, &L.z2, &L.z3);
        swap = kt;
        big::big_add_mod(&L.a, &L.x2, &L.z2, &p);
        big::mont_mul(&ctx, &L.aa, &L.a, &L.a);
        big::big_sub_mod(&L.b, &L.x2, &L.z2, &p);
        big::mont_mul(&ctx, &L.bb, &L.b, &L.b);
        big::big_sub_mod(&L.e, &L.aa, &L.bb, &p);
        big::big_add_mod(&L.c, &L.x3, &L.z3, &p);
        big::big_sub_mod(&L.d, &L.x3, &L.z3, &p);
        big::mont_mul(&ctx, &L.da, &L.d, &L.a);
        big::mont_mul(&ctx, &L.cb, &L.c, &L.b);
        big::big_add_mod(&L.t, &L.da, &L.cb, &p);
        big::mont_mul(&ctx, &L.x3, &L.t, &L.t);
        big::big_sub_mod(&L.t, &L.da, &L.cb, &p);
        big::mont_mul(&ctx, &L.t, &L.t, &L.t);
        big::mont_mul(&ctx, &L.z3, &L.x1, &L.t);
        big::mont_mul(&ctx, &L.x2, &L.aa, &L.bb);
        // z2 = E·(AA + a24·E), with a24 being 121665 in Montgomery form.
        big::mont_mul(&ctx, &L.t, &L.a24, &L.e);
        big::big_add_mod(&L.t, &L.aa, &L.t, &p);
        big::mont_mul(&ctx, &L.z2, &L.e, &L.t);
    }
    // This settles the swap still owed after bit 0.
    cswap(swap, &L.x2, &L.x3);
    cswap(swap, &L.z2, &L.z3);

    big_number e;
    field_p_minus_2(&e);
    // z2^(p−2) is 1/z2 for nonzero z2; a zero z2 stays zero, so the output becomes all zero.
    big::mont_pow(&ctx, &L.t, &L.z2, &e);
    big::mont_mul(&ctx, &L.t, &L.x2, &L.t);
    big::mont_from(&ctx, &L.t, &L.t);
    to_le(&L.t, out);

    // Whether the result is zero is decided without a branch on its bytes.
    u32 acc = 0;
    for (u32 i = 0; i < 32; ++i) acc |= out[i];
    crypto::wipe(k, sizeof k);
    crypto::wipe(&L, sizeof L);
    ct::scrub_stack<3072>();  // the ladder's calls reach about 2 KiB deep
    // acc 0 gives 0xFF >> 8 = 0; any acc from 1 to 255 gives 0x100..0x1FE, whose bit 8 is 1.
    return (wrap_add(acc, 0xFFu) >> 8) & 1;
}

u64 x25519_base(const u8 scalar[32], u8 out[32]) {
    u8 nine[32] = {9};
    return x25519(scalar, nine, out);
}

u64 x25519_keypair(const u8 priv[32], u8 pub[32]) { return x25519_base(priv, pub); }

}  // namespace x25519
