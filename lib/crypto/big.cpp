#include "lib/crypto/big.hpp"

#include "kernel/lib/checked.hpp"
#include "lib/crypto/ct.hpp"
#include "lib/crypto/wipe.hpp"

namespace big {
namespace {

constexpr u64 LO = 0xFFFFFFFFull;

inline u32 limb_or_zero(const big_number* a, u64 i) { return i < a->len ? a->limb[i] : 0; }

// Coarsely integrated operand scanning with 32-bit digits in 64-bit words.
// Every sum is at most (2^32 - 1) + (2^32 - 1)^2 + (2^32 - 1) = 2^64 - 1, so
// the wrapping operations never wrap; they keep checks off secret data.
// N is the limb count when known at compile time (the curve moduli), else 0.
template <u64 N>
void cios(u32* res, const u32* a, const u32* b, const u32* m, u64 np, u64 nrun) {
    const u64 n = N ? N : nrun;
    u64 t[CAP + 2];
    for (u64 i = 0; i < n + 2; ++i) t[i] = 0;
    for (u64 i = 0; i < n; ++i) {
        u64 ai = a[i];
        u64 c = 0;
        u64 s;
        for (u64 j = 0; j < n; ++j) {
            s = wrap_add(wrap_add(t[j], wrap_mul(ai, u64{b[j]})), c);
            t[j] = s & LO;
            c = s >> 32;
        }
        s = wrap_add(t[n], c);
        t[n] = s & LO;
        t[n + 1] = wrap_add(t[n + 1], s >> 32);
        u64 u = wrap_mul(t[0], np) & LO;
        s = wrap_add(t[0], wrap_mul(u, u64{m[0]}));
        c = s >> 32;
        for (u64 j = 1; j < n; ++j) {
            s = wrap_add(wrap_add(t[j], wrap_mul(u, u64{m[j]})), c);
            t[j - 1] = s & LO;
            c = s >> 32;
        }
        s = wrap_add(t[n], c);
        t[n - 1] = s & LO;
        t[n] = wrap_add(t[n + 1], s >> 32);
        t[n + 1] = 0;
    }
    // The sum is below 2m: subtract m once when it carried out or did not borrow.
    u32 d[CAP];
    u64 borrow = 0;
    for (u64 j = 0; j < n; ++j) {
        u64 x = wrap_sub(wrap_sub(t[j] + (LO + 1), u64{m[j]}), borrow);
        d[j] = static_cast<u32>(x);
        borrow = 1 ^ (x >> 32);
    }
    u32 mask = ct::mask32(static_cast<u32>((t[n] & 1) | (1 ^ borrow)));
    for (u64 j = 0; j < n; ++j) {
        u32 r = static_cast<u32>(t[j]);
        res[j] = r ^ (mask & (r ^ d[j]));
    }
    crypto::wipe(t, sizeof t);
    crypto::wipe(d, sizeof d);
}

}  // namespace

u8 ld8(u64 base, u64 index) { return *reinterpret_cast<const u8*>(base + index); }
void st8(u64 base, u64 index, u64 value) { *reinterpret_cast<u8*>(base + index) = trunc<u8>(value); }

big_number* big_new(big_number* a) {
    big_zero(a);
    return a;
}

void big_zero(big_number* a) {
    a->len = 0;
    for (u64 i = 0; i < CAP; ++i) a->limb[i] = 0;
}

u64 big_limbs(const big_number* a) { return a->len; }

u64 big_set_len(big_number* a, u64 n) {
    if (n > CAP) return 0;
    for (u64 i = a->len; i < n; ++i) a->limb[i] = 0;
    a->len = n;
    return 1;
}

void big_set_u32(big_number* a, u32 v) {
    big_zero(a);
    a->limb[0] = v;
    a->len = 1;
}

void big_copy(big_number* dst, const big_number* src) {
    for (u64 i = 0; i < CAP; ++i) dst->limb[i] = src->limb[i];
    dst->len = src->len;
}

u64 big_is_zero(const big_number* a) {
    for (u64 i = 0; i < a->len; ++i)
        if (a->limb[i] != 0) return 0;
    return 1;
}

u64 big_odd(const big_number* a) { return a->len > 0 ? (a->limb[0] & 1) : 0; }

u64 big_equal_u32(const big_number* a, u32 v) {
    if (limb_or_zero(a, 0) != v) return 0;
    for (u64 i = 1; i < a->len; ++i)
        if (a->limb[i] != 0) return 0;
    return 1;
}

i64 big_cmp(const big_number* a, const big_number* b) {
    u64 n = a->len > b->len ? a->len : b->len;
    for (u64 i = n; i-- > 0;) {
        u32 x = limb_or_zero(a, i);
        u32 y = limb_or_zero(b, i);
        if (x != y) return x > y ? 1 : -1;
    }
    return 0;
}

u64 big_from_be(big_number* a, const u8* bytes, u64 length) {
    if (length > 4 * CAP) return 0;
    big_zero(a);
    for (u64 k = 0; k < length; ++k) a->limb[k / 4] |= u32{bytes[length - 1 - k]} << (8 * (k % 4));
    a->len = (length + 3) / 4;
    return 1;
}

u64 big_to_be(const big_number* a, u8* out, u64 length) {
    for (u64 k = 0; k < length; ++k) {
        u64 i = k / 4;
        out[length - 1 - k] = i < a->len ? trunc<u8>(a->limb[i] >> (8 * (k % 4))) : 0;
    }
    for (u64 k = length; k < 4 * a->len; ++k)
        if ((a->limb[k / 4] >> (8 * (k % 4))) & 0xFF) return 0;
    return 1;
}

u64 big_bitlen(const big_number* a) {
    for (u64 i = a->len; i-- > 0;)
        if (a->limb[i] != 0) return 32 * i + 32 - static_cast<u64>(__builtin_clz(a->limb[i]));
    return 0;
}

u64 big_bit(const big_number* a, u64 i) {
    if (i >= 32 * a->len) return 0;
    return (a->limb[i / 32] >> (i % 32)) & 1;
}

u64 big_add(big_number* dst, const big_number* a, const big_number* b, u64 n) {
    u64 c = 0;
    for (u64 i = 0; i < n; ++i) {
        u64 s = u64{limb_or_zero(a, i)} + limb_or_zero(b, i) + c;
        c = s >> 32;
        dst->limb[i] = static_cast<u32>(s);
    }
    dst->len = n;
    return c;
}

u64 big_sub(big_number* dst, const big_number* a, const big_number* b, u64 n) {
    u64 w = 0;
    for (u64 i = 0; i < n; ++i) {
        // a + 2^32 - b - w lies in [1, 2^33): bit 32 clear means a borrow.
        u64 s = u64{limb_or_zero(a, i)} + (LO + 1) - limb_or_zero(b, i) - w;
        w = 1 ^ (s >> 32);
        dst->limb[i] = static_cast<u32>(s);
    }
    dst->len = n;
    return w;
}

u64 big_shl1(big_number* a, u64 n) {
    u32 c = 0;
    for (u64 i = 0; i < n; ++i) {
        u32 x = limb_or_zero(a, i);
        a->limb[i] = (x << 1) | c;
        c = x >> 31;
    }
    a->len = n;
    return c;
}

void select_into(big_number* dst, const big_number* a, const big_number* b, u32 mask, u64 n) {
    for (u64 i = 0; i < n; ++i) dst->limb[i] = a->limb[i] ^ (mask & (a->limb[i] ^ b->limb[i]));
    dst->len = n;
}

u64 big_mod(big_number* r, const big_number* a, const big_number* m) {
    u64 n = m->len;
    if (n == 0) return 0;
    // Every bit of every stored limb of a is processed and each step subtracts
    // by mask, so the time does not tell anything about a (a secret scalar).
    big_number mod, acc, d;
    big_copy(&mod, m);
    big_new(&acc);
    big_set_len(&acc, n);
    for (u64 i = 32 * a->len; i-- > 0;) {
        u64 c = big_shl1(&acc, n);
        acc.limb[0] |= static_cast<u32>(big_bit(a, i));
        u64 w = big_sub(&d, &acc, &mod, n);
        select_into(&acc, &acc, &d, ct::mask32(static_cast<u32>(c | (1 ^ w))), n);
    }
    big_copy(r, &acc);
    crypto::wipe(&acc, sizeof acc);
    crypto::wipe(&d, sizeof d);
    return 1;
}

void big_add_mod(big_number* dst, const big_number* a, const big_number* b, const big_number* m) {
    u64 n = m->len;
    big_number s, d;
    u64 c = big_add(&s, a, b, n);
    u64 w = big_sub(&d, &s, m, n);
    select_into(dst, &s, &d, ct::mask32(static_cast<u32>(c | (1 ^ w))), n);
}

void big_sub_mod(big_number* dst, const big_number* a, const big_number* b, const big_number* m) {
    u64 n = m->len;
    big_number s, d;
    u64 w = big_sub(&d, a, b, n);
    big_add(&s, &d, m, n);
    select_into(dst, &d, &s, ct::mask32(static_cast<u32>(w)), n);
}

mont_context* mont_new(mont_context* ctx) {
    big_new(&ctx->m);
    big_new(&ctx->rr);
    big_new(&ctx->one);
    ctx->nprime = 0;
    ctx->n = 0;
    ctx->ready = 0;
    return ctx;
}

u32 inv32(u32 x) {
    u32 y = 1;
    for (u32 i = 0; i < 6; ++i) y = wrap_mul(y, wrap_sub(2u, wrap_mul(x, y)));
    return wrap_neg(y);
}

u64 mont_init(mont_context* ctx, const big_number* m) {
    ctx->ready = 0;
    u64 n = m->len;
    if (n == 0 || !big_odd(m) || n + 2 > CAP) return 0;
    big_copy(&ctx->m, m);
    ctx->n = n;
    ctx->nprime = inv32(m->limb[0]);
    big_number t;
    big_set_u32(&t, 1);
    big_set_len(&t, n);
    for (u64 round = 0; round < 2; ++round) {
        for (u64 i = 0; i < 32 * n; ++i) {
            u64 c = big_shl1(&t, n);
            if (c || big_cmp(&t, m) >= 0) big_sub(&t, &t, m, n);
        }
        big_copy(round == 0 ? &ctx->one : &ctx->rr, &t);
    }
    ctx->ready = 1;
    return 1;
}

const big_number* mont_modulus(const mont_context* ctx) { return &ctx->m; }
u64 mont_len(const mont_context* ctx) { return ctx->n; }
const big_number* mont_one(const mont_context* ctx) { return &ctx->one; }

void mont_mul(const mont_context* ctx, big_number* out, const big_number* a, const big_number* b) {
    u64 n = ctx->n;
    u32 av[CAP], bv[CAP], res[CAP];
    for (u64 i = 0; i < n; ++i) {
        av[i] = limb_or_zero(a, i);
        bv[i] = limb_or_zero(b, i);
    }
    u64 np = ctx->nprime & LO;
    if (n == 8) cios<8>(res, av, bv, ctx->m.limb, np, n);
    else cios<0>(res, av, bv, ctx->m.limb, np, n);
    for (u64 i = 0; i < n; ++i) out->limb[i] = res[i];
    out->len = n;
    crypto::wipe(av, sizeof av);
    crypto::wipe(bv, sizeof bv);
    crypto::wipe(res, sizeof res);
}

void mont_to(const mont_context* ctx, big_number* out, const big_number* a) { mont_mul(ctx, out, a, &ctx->rr); }

void mont_from(const mont_context* ctx, big_number* out, const big_number* a) {
    big_number one;
    big_set_u32(&one, 1);
    mont_mul(ctx, out, a, &one);
}

void mont_pow(const mont_context* ctx, big_number* out, const big_number* base, const big_number* e) {
    big_number acc;
    big_copy(&acc, &ctx->one);
    for (u64 i = big_bitlen(e); i-- > 0;) {
        mont_mul(ctx, &acc, &acc, &acc);
        if (big_bit(e, i)) mont_mul(ctx, &acc, &acc, base);
    }
    big_copy(out, &acc);
    crypto::wipe(&acc, sizeof acc);
}

}  // namespace big
