// Fixed-capacity unsigned multi-precision integers with 32-bit limbs and a
// generic Montgomery core. It is the field and scalar arithmetic under
// Ed25519 and X25519 (moduli 2^255 - 19 and the group order L).
//
// Four-digit Montgomery products (the curves' sizes) use BMI2 and ADX where
// cpufeat says the CPU has them; the results are the same.
//
// Timing: add, sub, shl1, select, the modular add/sub, big_mod and the
// Montgomery products depend only on limb counts (len fields), so they may
// carry secrets. big_cmp, big_is_zero, big_equal_u32, big_bitlen and
// mont_pow (in its exponent) depend on values and are for public data.
#pragma once
#include "kernel/lib/checked.hpp"
#include "kernel/lib/types.hpp"

struct big_number {
    u64 len;        // limbs in use, 0..12; limbs at and above len read as 0
    u32 limb[12];   // least significant first
};
static_assert(sizeof(big_number) == 56);
static_assert(__builtin_offsetof(big_number, limb) == 0x08);

struct mont_context {
    big_number m;    // odd modulus, 1..10 limbs
    big_number rr;   // R^2 mod m, R = 2^(32n)
    big_number one;  // R mod m
    u64 nprime;      // -m^-1 mod 2^32
    u64 n;           // limbs of m
    u8 ready;        // 1 after a successful mont_init
};
static_assert(__builtin_offsetof(mont_context, rr) == 0x38);
static_assert(__builtin_offsetof(mont_context, one) == 0x70);
static_assert(__builtin_offsetof(mont_context, nprime) == 0xA8);
static_assert(__builtin_offsetof(mont_context, n) == 0xB0);
static_assert(__builtin_offsetof(mont_context, ready) == 0xB8);
static_assert(sizeof(mont_context) == 192);

namespace big {

constexpr u64 CAP = 12;
constexpr u64 MAX_MOD = 10;

big_number* big_new(big_number* a);
void big_zero(big_number* a);
u64 big_limbs(const big_number* a);
// 0 (a unchanged) when n > 12; growing zeroes the new limbs.
u64 big_set_len(big_number* a, u64 n);
void big_set_u32(big_number* a, u32 v);
void big_copy(big_number* dst, const big_number* src);
u64 big_is_zero(const big_number* a);
u64 big_odd(const big_number* a);
u64 big_equal_u32(const big_number* a, u32 v);
// 1, -1 or 0 as a >, < or = b, by value.
i64 big_cmp(const big_number* a, const big_number* b);
// 0 (a unchanged) for more than 48 bytes; len = ceil(length / 4).
u64 big_from_be(big_number* a, const u8* bytes, u64 length);
// Low length bytes, most significant first; 0 when a does not fit (written anyway).
u64 big_to_be(const big_number* a, u8* out, u64 length);
u64 big_bitlen(const big_number* a);
u64 big_bit(const big_number* a, u64 i);

// Over n limbs (n <= 12), len = n; carry, borrow or the bit shifted out.
u64 big_add(big_number* dst, const big_number* a, const big_number* b, u64 n);
u64 big_sub(big_number* dst, const big_number* a, const big_number* b, u64 n);
u64 big_shl1(big_number* a, u64 n);
// r := a mod m, len = len of m; 0 (r unchanged) for a modulus of length 0.
// r may be a or m. Time depends on the lengths only.
u64 big_mod(big_number* r, const big_number* a, const big_number* m);
// dst := mask ? b : a limb by limb over the first n stored limbs (mask 0 or ~0).
void select_into(big_number* dst, const big_number* a, const big_number* b, u32 mask, u64 n);
// For a, b < m.
void big_add_mod(big_number* dst, const big_number* a, const big_number* b, const big_number* m);
void big_sub_mod(big_number* dst, const big_number* a, const big_number* b, const big_number* m);

// mont_init's work, written so that the compiler can do it: a context for a
// modulus fixed in the code (the curves' field and group order) is then
// built once at compile time instead of at every use. 1, or 0 with ready = 0
// for a modulus of length 0, an even one or above 10 limbs.
constexpr u32 inv32_of(u32 x) {
    u32 y = 1;
    for (u32 i = 0; i < 6; ++i) y = wrap_mul(y, wrap_sub(2u, wrap_mul(x, y)));
    return wrap_neg(y);
}

constexpr u64 mont_setup(mont_context& ctx, const big_number& m) {
    ctx.ready = 0;
    const u64 n = m.len;
    if (n == 0 || (m.limb[0] & 1) == 0 || n + 2 > CAP) return 0;
    ctx.m = m;
    ctx.n = n;
    ctx.nprime = inv32_of(m.limb[0]);
    big_number t{};
    t.limb[0] = 1;
    t.len = n;
    // 32n modular doublings of 1 give R mod m, 32n more R^2 mod m.
    for (u64 round = 0; round < 2; ++round) {
        for (u64 i = 0; i < 32 * n; ++i) {
            u32 c = 0;
            for (u64 j = 0; j < n; ++j) {
                u32 x = t.limb[j];
                t.limb[j] = (x << 1) | c;
                c = x >> 31;
            }
            i64 cmp = 0;
            for (u64 k = n; k > 0 && cmp == 0; --k)
                if (t.limb[k - 1] != m.limb[k - 1]) cmp = t.limb[k - 1] > m.limb[k - 1] ? 1 : -1;
            if (c != 0 || cmp >= 0) {
                u64 borrow = 0;
                for (u64 j = 0; j < n; ++j) {
                    u64 d = wrap_sub(wrap_sub(u64{t.limb[j]}, u64{m.limb[j]}), borrow);
                    t.limb[j] = static_cast<u32>(d);
                    borrow = d >> 63;
                }
            }
        }
        (round == 0 ? ctx.one : ctx.rr) = t;
    }
    ctx.ready = 1;
    return 1;
}

mont_context* mont_new(mont_context* ctx);
// 1, or 0 with ready = 0 for a modulus of length 0, an even one or above 10 limbs.
u64 mont_init(mont_context* ctx, const big_number* m);
const big_number* mont_modulus(const mont_context* ctx);
u64 mont_len(const mont_context* ctx);
const big_number* mont_one(const mont_context* ctx);
u32 inv32(u32 x);
// out := a b R^-1 mod m, below m whenever a b < m R. out may be a or b.
void mont_mul(const mont_context* ctx, big_number* out, const big_number* a, const big_number* b);
void mont_to(const mont_context* ctx, big_number* out, const big_number* a);
void mont_from(const mont_context* ctx, big_number* out, const big_number* a);
// base and out in Montgomery form, e plain; the exponent must be public.
void mont_pow(const mont_context* ctx, big_number* out, const big_number* base, const big_number* e);

u8 ld8(u64 base, u64 index);
void st8(u64 base, u64 index, u64 value);

}  // namespace big
