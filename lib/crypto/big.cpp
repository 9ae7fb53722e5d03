#include "lib/crypto/big.hpp"

#include "kernel/lib/checked.hpp"
#include "lib/crypto/cpufeat.hpp"
#include "lib/crypto/ct.hpp"
#include "lib/crypto/wipe.hpp"

namespace big {
namespace {

constexpr u64 LO = 0xFFFFFFFFull;

inline u32 limb_or_zero(const big_number* a, u64 i) { return i < a->len ? a->limb[i] : 0; }

// Coarsely integrated operand scanning with 32-bit digits in 64-bit words.
// Every sum is at most (2^32 - 1) + (2^32 - 1)^2 + (2^32 - 1) = 2^64 - 1, so
// the wrapping operations never wrap; they keep checks off secret data.
void cios(u32* res, const u32* a, const u32* b, const u32* m, u64 np, u64 n) {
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
        u64 x = wrap_sub(wrap_sub(wrap_add(t[j], LO + 1), u64{m[j]}), borrow);
        d[j] = static_cast<u32>(x);
        borrow = 1 ^ (x >> 32);
    }
    u32 mask = ct::mask32(static_cast<u32>((t[n] & 1) | (1 ^ borrow)));
    for (u64 j = 0; j < n; ++j) {
        u32 r = static_cast<u32>(t[j]);
        res[j] = r ^ (mask & (r ^ d[j]));
    }
}

// The same scan with 64-bit digits, for an even limb count: R = 2^(32n) is
// then 2^(64 n/2), so the result is the same number with a quarter of the
// digit products. Sums are at most (2^64 - 1) + (2^64 - 1)^2 + (2^64 - 1) =
// 2^128 - 1. D is the digit count when known at compile time, else 0.
using u128 = unsigned __int128;

template <u64 D>
void cios64(u64* res, const u64* a, const u64* b, const u64* m, u64 np, u64 drun) {
    const u64 n = D ? D : drun;
    u64 t[CAP / 2 + 2];
    for (u64 i = 0; i < n + 2; ++i) t[i] = 0;
    for (u64 i = 0; i < n; ++i) {
        u128 ai = a[i];
        u64 c = 0;
        u128 s;
        for (u64 j = 0; j < n; ++j) {
            s = wrap_add(wrap_add(u128{t[j]}, wrap_mul(ai, u128{b[j]})), u128{c});
            t[j] = static_cast<u64>(s);
            c = static_cast<u64>(s >> 64);
        }
        s = wrap_add(u128{t[n]}, u128{c});
        t[n] = static_cast<u64>(s);
        t[n + 1] = wrap_add(t[n + 1], static_cast<u64>(s >> 64));
        u128 u = wrap_mul(t[0], np);
        s = wrap_add(u128{t[0]}, wrap_mul(u, u128{m[0]}));
        c = static_cast<u64>(s >> 64);
        for (u64 j = 1; j < n; ++j) {
            s = wrap_add(wrap_add(u128{t[j]}, wrap_mul(u, u128{m[j]})), u128{c});
            t[j - 1] = static_cast<u64>(s);
            c = static_cast<u64>(s >> 64);
        }
        s = wrap_add(u128{t[n]}, u128{c});
        t[n - 1] = static_cast<u64>(s);
        t[n] = wrap_add(t[n + 1], static_cast<u64>(s >> 64));
        t[n + 1] = 0;
    }
    u64 d[CAP / 2];
    u64 borrow = 0;
    for (u64 j = 0; j < n; ++j) {
        u128 x = wrap_sub(wrap_sub(u128{t[j]}, u128{m[j]}), u128{borrow});
        d[j] = static_cast<u64>(x);
        borrow = static_cast<u64>(x >> 64) & 1;  // all ones above bit 63 on a borrow
    }
    u64 mask = ct::mask64((t[n] & 1) | (1 ^ borrow));
    for (u64 j = 0; j < n; ++j) res[j] = t[j] ^ (mask & (t[j] ^ d[j]));
}

// Four 64-bit digits (eight limbs, the 255-bit curves' size): the whole
// product first, by columns, then one Montgomery reduction. The column sum
// lives in three words (r0, r1, r2); each step adds one 128-bit product.
struct acc3 {
    u64 r0 = 0, r1 = 0, r2 = 0;
    [[gnu::always_inline]] void add(u128 p) {
        u128 s = wrap_add(u128{r0}, u128{static_cast<u64>(p)});
        r0 = static_cast<u64>(s);
        s = wrap_add(wrap_add(u128{r1}, p >> 64), s >> 64);
        r1 = static_cast<u64>(s);
        r2 = wrap_add(r2, static_cast<u64>(s >> 64));
    }
    [[gnu::always_inline]] void mac(u64 x, u64 y) { add(wrap_mul(u128{x}, u128{y})); }
    // Twice the product, for the squares' off-diagonal terms.
    [[gnu::always_inline]] void mac2(u64 x, u64 y) {
        u128 p = wrap_mul(u128{x}, u128{y});
        add(p);
        add(p);
    }
    // The finished column's low word; the rest moves down one column.
    [[gnu::always_inline]] u64 shift() {
        u64 out = r0;
        r0 = r1;
        r1 = r2;
        r2 = 0;
        return out;
    }
};

// r := x - y over four digits; the borrow out.
[[gnu::always_inline]] inline u64 sub4(u64 r[4], const u64 x[4], const u64 y[4]) {
    u64 borrow = 0;
    for (u32 j = 0; j < 4; ++j) {
        u128 d = wrap_sub(wrap_sub(u128{x[j]}, u128{y[j]}), u128{borrow});
        r[j] = static_cast<u64>(d);
        borrow = static_cast<u64>(d >> 64) & 1;
    }
    return borrow;
}

// t (8 digits) := a b.
[[gnu::always_inline]] inline void mul4(u64 t[8], const u64 a[4], const u64 b[4]) {
    acc3 c;
#pragma clang loop unroll(full)
    for (u32 k = 0; k < 7; ++k) {
        for (u32 i = k < 4 ? 0 : k - 3; i <= k && i < 4; ++i) c.mac(a[i], b[k - i]);
        t[k] = c.shift();
    }
    t[7] = c.r0;
}

// t (8 digits) := a^2, each cross product once and doubled.
[[gnu::always_inline]] inline void sqr4(u64 t[8], const u64 a[4]) {
    acc3 c;
#pragma clang loop unroll(full)
    for (u32 k = 0; k < 7; ++k) {
        for (u32 i = k < 4 ? 0 : k - 3; 2 * i < k; ++i) c.mac2(a[i], a[k - i]);
        if (k % 2 == 0) c.mac(a[k / 2], a[k / 2]);
        t[k] = c.shift();
    }
    t[7] = c.r0;
}

// res := t R^-1 mod m for t < m R, R = 2^256: one digit of m u cleared per
// step, then m subtracted once when the sum reached m (it is below 2m).
[[gnu::always_inline]] inline void redc4(u64 res[4], u64 t[8], const u64 m[4], u64 np) {
    // Each step's carry goes into t[i + 4], which the next step's digit
    // products do not reach; what carries out of that waits in top for the
    // next step, and after the last it is the bit above t[7].
    u64 top = 0;
#pragma clang loop unroll(full)
    for (u32 i = 0; i < 4; ++i) {
        u64 u = wrap_mul(t[i], np);
        u64 c = 0;
        for (u32 j = 0; j < 4; ++j) {
            u128 s = wrap_add(wrap_add(u128{t[i + j]}, wrap_mul(u128{u}, u128{m[j]})), u128{c});
            t[i + j] = static_cast<u64>(s);
            c = static_cast<u64>(s >> 64);
        }
        u128 s = wrap_add(wrap_add(u128{t[i + 4]}, u128{c}), u128{top});
        t[i + 4] = static_cast<u64>(s);
        top = static_cast<u64>(s >> 64);
    }
    u64 d[4];
    u64 borrow = sub4(d, t + 4, m);
    u64 mask = ct::mask64((top & 1) | (1 ^ borrow));
    for (u32 j = 0; j < 4; ++j) res[j] = t[4 + j] ^ (mask & (t[4 + j] ^ d[j]));
}

[[gnu::always_inline]] inline void mont4(u64 res[4], const u64 a[4], const u64 b[4], const u64 m[4], u64 np, bool square) {
    u64 t[8];
    if (square) sqr4(t, a);
    else mul4(t, a, b);
    redc4(res, t, m, np);
}

// The same Montgomery product of four digits with the BMI2 and ADX
// instructions: mulx leaves the flags alone, so the low and the high halves
// of each row's products run in two carry chains (OF and CF) at once. The
// scan is interleaved: each row a_i b is followed by the reduction of its
// lowest digit, so six words hold the whole sum, and the registers holding
// them rotate instead of moving. res := a b 2^-256 mod m for a b < m 2^256;
// the last subtraction is chosen by cmov, and nothing branches.
// System V arguments: res, a, b, m, np = -m^-1 mod 2^64.
#define ADX_ROW(OFF, T0, T1, T2, T3, T4, T5)  \
    "xorl %eax, %eax\n"                         \
    "movq " #OFF "(%rsi), %rdx\n"               \
    "mulxq 0(%r11), %r9, %r10\n"                \
    "adoxq %r9, " T0 "\n"                       \
    "adcxq %r10, " T1 "\n"                      \
    "mulxq 8(%r11), %r9, %r10\n"                \
    "adoxq %r9, " T1 "\n"                       \
    "adcxq %r10, " T2 "\n"                      \
    "mulxq 16(%r11), %r9, %r10\n"               \
    "adoxq %r9, " T2 "\n"                       \
    "adcxq %r10, " T3 "\n"                      \
    "mulxq 24(%r11), %r9, %r10\n"               \
    "adoxq %r9, " T3 "\n"                       \
    "adcxq %r10, " T4 "\n"                      \
    "movq $0, " T5 "\n"                         \
    "adcxq %rax, " T5 "\n"                      \
    "adoxq %rax, " T4 "\n"                      \
    "adoxq %rax, " T5 "\n"                      \
    "movq " T0 ", %rdx\n"                       \
    "imulq %r8, %rdx\n"                         \
    "xorl %eax, %eax\n"                         \
    "mulxq 0(%rcx), %r9, %r10\n"                \
    "adoxq %r9, " T0 "\n"                       \
    "adcxq %r10, " T1 "\n"                      \
    "mulxq 8(%rcx), %r9, %r10\n"                \
    "adoxq %r9, " T1 "\n"                       \
    "adcxq %r10, " T2 "\n"                      \
    "mulxq 16(%rcx), %r9, %r10\n"               \
    "adoxq %r9, " T2 "\n"                       \
    "adcxq %r10, " T3 "\n"                      \
    "mulxq 24(%rcx), %r9, %r10\n"               \
    "adoxq %r9, " T3 "\n"                       \
    "adcxq %r10, " T4 "\n"                      \
    "adoxq %rax, " T4 "\n"                      \
    "adcxq %rax, " T5 "\n"                      \
    "adoxq %rax, " T5 "\n"

[[gnu::naked]] void mont4_adx(u64*, const u64*, const u64*, const u64*, u64) {
    asm volatile(
        "pushq %rbx\n"
        "pushq %r12\n"
        "pushq %r13\n"
        "pushq %r14\n"
        "pushq %r15\n"
        "pushq %rdi\n"
        "movq %rdx, %r11\n"
        "xorl %edi, %edi\n"
        "xorl %ebx, %ebx\n"
        "xorl %r12d, %r12d\n"
        "xorl %r13d, %r13d\n"
        "xorl %r14d, %r14d\n"
        ADX_ROW(0, "%rdi", "%rbx", "%r12", "%r13", "%r14", "%r15")
        ADX_ROW(8, "%rbx", "%r12", "%r13", "%r14", "%r15", "%rdi")
        ADX_ROW(16, "%r12", "%r13", "%r14", "%r15", "%rdi", "%rbx")
        ADX_ROW(24, "%r13", "%r14", "%r15", "%rdi", "%rbx", "%r12")
        // t = r14 r15 rdi rbx + r12 2^256 < 2m: t - m unless that borrows
        // past the top word.
        "movq %r14, %rax\n"
        "subq 0(%rcx), %rax\n"
        "movq %r15, %rdx\n"
        "sbbq 8(%rcx), %rdx\n"
        "movq %rdi, %r9\n"
        "sbbq 16(%rcx), %r9\n"
        "movq %rbx, %r10\n"
        "sbbq 24(%rcx), %r10\n"
        "sbbq $0, %r12\n"
        "cmovcq %r14, %rax\n"
        "cmovcq %r15, %rdx\n"
        "cmovcq %rdi, %r9\n"
        "cmovcq %rbx, %r10\n"
        "popq %rdi\n"
        "movq %rax, 0(%rdi)\n"
        "movq %rdx, 8(%rdi)\n"
        "movq %r9, 16(%rdi)\n"
        "movq %r10, 24(%rdi)\n"
        "popq %r15\n"
        "popq %r14\n"
        "popq %r13\n"
        "popq %r12\n"
        "popq %rbx\n"
        "ret\n");
}
#undef ADX_ROW

// (a + b) mod m and (a - b) mod m over four digits for a, b < m, with the
// carry chains the compiler does not form from the portable code: add and
// subtract with carry, the choice by cmov. res may be a or b. System V
// arguments: res, a, b, m.
[[gnu::naked]] void add4_mod(u64*, const u64*, const u64*, const u64*) {
    asm volatile(
        "movq 0(%rsi), %r8\n"
        "addq 0(%rdx), %r8\n"
        "movq 8(%rsi), %r9\n"
        "adcq 8(%rdx), %r9\n"
        "movq 16(%rsi), %r10\n"
        "adcq 16(%rdx), %r10\n"
        "movq 24(%rsi), %r11\n"
        "adcq 24(%rdx), %r11\n"
        "movl $0, %eax\n"
        "adcq $0, %rax\n"
        // s = a + b (carry in rax) kept in res; then s - m, taken unless
        // it borrows past the carry.
        "movq %r8, 0(%rdi)\n"
        "movq %r9, 8(%rdi)\n"
        "movq %r10, 16(%rdi)\n"
        "movq %r11, 24(%rdi)\n"
        "subq 0(%rcx), %r8\n"
        "sbbq 8(%rcx), %r9\n"
        "sbbq 16(%rcx), %r10\n"
        "sbbq 24(%rcx), %r11\n"
        "sbbq $0, %rax\n"
        "cmovcq 0(%rdi), %r8\n"
        "cmovcq 8(%rdi), %r9\n"
        "cmovcq 16(%rdi), %r10\n"
        "cmovcq 24(%rdi), %r11\n"
        "movq %r8, 0(%rdi)\n"
        "movq %r9, 8(%rdi)\n"
        "movq %r10, 16(%rdi)\n"
        "movq %r11, 24(%rdi)\n"
        "ret\n");
}

[[gnu::naked]] void sub4_mod(u64*, const u64*, const u64*, const u64*) {
    asm volatile(
        "pushq %rbx\n"
        "movq 0(%rsi), %r8\n"
        "subq 0(%rdx), %r8\n"
        "movq 8(%rsi), %r9\n"
        "sbbq 8(%rdx), %r9\n"
        "movq 16(%rsi), %r10\n"
        "sbbq 16(%rdx), %r10\n"
        "movq 24(%rsi), %r11\n"
        "sbbq 24(%rdx), %r11\n"
        // d = a - b; add m masked by the borrow.
        "sbbq %rax, %rax\n"
        "movq 0(%rcx), %rsi\n"
        "andq %rax, %rsi\n"
        "movq 8(%rcx), %rdx\n"
        "andq %rax, %rdx\n"
        "movq 16(%rcx), %rbx\n"
        "andq %rax, %rbx\n"
        "andq 24(%rcx), %rax\n"
        "addq %rsi, %r8\n"
        "adcq %rdx, %r9\n"
        "adcq %rbx, %r10\n"
        "adcq %rax, %r11\n"
        "movq %r8, 0(%rdi)\n"
        "movq %r9, 8(%rdi)\n"
        "movq %r10, 16(%rdi)\n"
        "movq %r11, 24(%rdi)\n"
        "popq %rbx\n"
        "ret\n");
}

// Eight-limb operands as four digits, as they lie in memory (little-endian
// 32-bit limbs); the lengths are public.
bool eight(const big_number* a, const big_number* b, const big_number* m) {
    return m->len == 8 && a->len >= 8 && b->len >= 8;
}

// Word by word: a number written by the last operation is read again at
// once, and a wider load spanning two of those stores would wait for both.
[[gnu::always_inline]] inline void get4(u64 r[4], const big_number* src) {
    for (u32 j = 0; j < 4; ++j) __builtin_memcpy(&r[j], &src->limb[2 * j], 8);
}

// The limbs as the four aligned little-endian words they are in memory,
// for the assembly routines.
u64* words(big_number* a) { return reinterpret_cast<u64*>(a->limb); }
const u64* words(const big_number* a) { return reinterpret_cast<const u64*>(a->limb); }

void put4(big_number* dst, const u64 r[4]) {
    for (u32 j = 0; j < 4; ++j) __builtin_memcpy(&dst->limb[2 * j], &r[j], 8);
    dst->len = 8;
}

// -m^-1 mod 2^64 from n' = -m^-1 mod 2^32: one Newton step doubles the bits.
u64 nprime64(u64 nprime32, u64 m0) {
    u64 y = wrap_neg(nprime32 & LO);  // m^-1 mod 2^32, in the low word
    y = wrap_mul(y, wrap_sub<u64>(2, wrap_mul(m0, y)));
    return wrap_neg(y);
}

inline u64 digit_of(const big_number* a, u64 k) {
    return u64{limb_or_zero(a, 2 * k)} | u64{limb_or_zero(a, 2 * k + 1)} << 32;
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
    for (u64 k = n; k > 0; --k) {
        const u64 i = k - 1;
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
    for (u64 i = a->len; i > 0; --i)
        if (a->limb[i - 1] != 0) return 32 * i - static_cast<u64>(__builtin_clz(a->limb[i - 1]));
    return 0;
}

u64 big_bit(const big_number* a, u64 i) {
    if (i >= 32 * a->len) return 0;
    return (a->limb[i / 32] >> (i % 32)) & 1;
}

// Limb sums and differences never leave [0, 2^64) here: the wrapping forms
// only keep overflow checks, which would branch on secret limbs, away.
u64 big_add(big_number* dst, const big_number* a, const big_number* b, u64 n) {
    u64 c = 0;
    for (u64 i = 0; i < n; ++i) {
        u64 s = wrap_add(wrap_add(u64{limb_or_zero(a, i)}, u64{limb_or_zero(b, i)}), c);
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
        u64 s = wrap_sub(wrap_sub(wrap_add(u64{limb_or_zero(a, i)}, LO + 1), u64{limb_or_zero(b, i)}), w);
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
    for (u64 k = 32 * a->len; k > 0; --k) {
        const u64 i = k - 1;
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
    if (eight(a, b, m)) {
        add4_mod(words(dst), words(a), words(b), words(m));
        dst->len = 8;
        return;
    }
    u64 n = m->len;
    big_number s, d;
    u64 c = big_add(&s, a, b, n);
    u64 w = big_sub(&d, &s, m, n);
    select_into(dst, &s, &d, ct::mask32(static_cast<u32>(c | (1 ^ w))), n);
}

void big_sub_mod(big_number* dst, const big_number* a, const big_number* b, const big_number* m) {
    if (eight(a, b, m)) {
        sub4_mod(words(dst), words(a), words(b), words(m));
        dst->len = 8;
        return;
    }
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

u32 inv32(u32 x) { return inv32_of(x); }

u64 mont_init(mont_context* ctx, const big_number* m) { return mont_setup(*ctx, *m); }

const big_number* mont_modulus(const mont_context* ctx) { return &ctx->m; }
u64 mont_len(const mont_context* ctx) { return ctx->n; }
const big_number* mont_one(const mont_context* ctx) { return &ctx->one; }

void mont_mul(const mont_context* ctx, big_number* out, const big_number* a, const big_number* b) {
    u64 n = ctx->n;
    if (eight(a, b, &ctx->m)) {
        u64 m0;
        __builtin_memcpy(&m0, ctx->m.limb, 8);
        u64 np = nprime64(ctx->nprime, m0);
        if (cpufeat::adx()) {
            // Straight from and into the limbs, which lie as four aligned
            // little-endian words: the product reads all of a and b before
            // it writes out, so out may be one of them.
            mont4_adx(words(out), words(a), words(b), words(&ctx->m), np);
            out->len = 8;
            return;
        }
        u64 av[4], bv[4], mv[4], res[4];
        get4(av, a);
        get4(bv, b);
        get4(mv, &ctx->m);
        mont4(res, av, bv, mv, np, a == b);
        put4(out, res);
        return;
    }
    if (n % 2 == 0) {
        u64 digits = n / 2;
        u64 av[CAP / 2], bv[CAP / 2], mv[CAP / 2], res[CAP / 2];
        for (u64 k = 0; k < digits; ++k) {
            av[k] = digit_of(a, k);
            bv[k] = digit_of(b, k);
            mv[k] = digit_of(&ctx->m, k);
        }
        u64 np = nprime64(ctx->nprime, mv[0]);
        if (digits == 4 && cpufeat::adx()) mont4_adx(res, av, bv, mv, np);
        else if (digits == 4) mont4(res, av, bv, mv, np, a == b);
        else cios64<0>(res, av, bv, mv, np, digits);
        for (u64 k = 0; k < digits; ++k) {
            out->limb[2 * k] = static_cast<u32>(res[k]);
            out->limb[2 * k + 1] = static_cast<u32>(res[k] >> 32);
        }
    } else {
        u32 av[CAP], bv[CAP], res[CAP];
        for (u64 i = 0; i < n; ++i) {
            av[i] = limb_or_zero(a, i);
            bv[i] = limb_or_zero(b, i);
        }
        cios(res, av, bv, ctx->m.limb, ctx->nprime & LO, n);
        for (u64 i = 0; i < n; ++i) out->limb[i] = res[i];
    }
    out->len = n;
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
    for (u64 k = big_bitlen(e); k > 0; --k) {
        const u64 i = k - 1;
        mont_mul(ctx, &acc, &acc, &acc);
        if (big_bit(e, i)) mont_mul(ctx, &acc, &acc, base);
    }
    big_copy(out, &acc);
    crypto::wipe(&acc, sizeof acc);
}

}  // namespace big
