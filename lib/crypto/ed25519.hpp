// Ed25519 signatures (RFC 8032 section 5.1, pure variant) on the generic
// Montgomery arithmetic of big and on SHA-512. The module loader verifies
// module and ban-list signatures with it.
#pragma once
#include "kernel/lib/types.hpp"
#include "lib/crypto/big.hpp"

// Laid out in a 448-byte, 8-byte-aligned caller buffer; read-only once
// initialised, so concurrent verifications may share one.
struct ed25519_context {
    mont_context field;   // p = 2^255 - 19
    mont_context scalar;  // L, the order of the base point
    big_number d2;        // 2d mod p in Montgomery form
    u8 ready;             // 1 after ctx_init
};
static_assert(__builtin_offsetof(ed25519_context, scalar) == 0x0C0);
static_assert(__builtin_offsetof(ed25519_context, d2) == 0x180);
static_assert(__builtin_offsetof(ed25519_context, ready) == 0x1B8);
static_assert(sizeof(ed25519_context) == 0x1C0);

// Extended coordinates (X:Y:Z:T), x = X/Z, y = Y/Z, xy = T/Z, each a field
// element in Montgomery form with len 8.
struct ed25519_point {
    big_number x, y, z, t;
};
static_assert(sizeof(ed25519_point) == 224);

namespace ed25519 {

constexpr u64 CONTEXT_BYTES = 448;

ed25519_context* ctx_new(u8* buffer);
u64 ctx_init(ed25519_context* ctx);
// 1 when sig is a valid signature of msg under pub; refuses an unready
// context, S >= L, keys or R that do not decode, and a failed equation.
u64 ed25519_verify(const ed25519_context* ctx, const u8 pub[32], const u8* msg, u64 len, const u8 sig[64]);
// 0 without writing when ctx is not ready.
u64 ed25519_sign(const ed25519_context* ctx, const u8 seed[32], const u8* msg, u64 len, u8 sig[64]);
u64 ed25519_public(const ed25519_context* ctx, const u8 seed[32], u8 pub[32]);

void expand(const u8 seed[32], u8 scalar[32], u8 prefix[32]);
// 1, or 0 (out not written) for y >= p, no square root, or x = 0 with the sign bit.
u64 pt_decompress(const ed25519_context* ctx, ed25519_point* out, const u8 enc[32]);
void pt_compress(const ed25519_context* ctx, const ed25519_point* p, u8 out[32]);
// Complete formula: also for P = Q and out equal to P or Q.
void pt_add(const ed25519_context* ctx, ed25519_point* out, const ed25519_point* p, const ed25519_point* q);
// Double-and-add-always over all 256 bits, selection by mask.
void pt_scalarmul(const ed25519_context* ctx, ed25519_point* out, const ed25519_point* p, const u8 scalar[32]);
u64 pt_eq(const ed25519_context* ctx, const ed25519_point* p, const ed25519_point* q);
void pt_base(const ed25519_context* ctx, ed25519_point* out);
void pt_new(ed25519_point* p);
void pt_identity(const ed25519_context* ctx, ed25519_point* p);
void pt_copy(ed25519_point* dst, const ed25519_point* src);
void pt_select(ed25519_point* out, const ed25519_point* a, const ed25519_point* b, u32 mask);

// out := digest (512-bit little-endian) mod L, in time independent of it.
void sc_reduce_wide(const ed25519_context* ctx, big_number* out, const u8 digest[64]);
// out := (a + b c) mod L for a < L and b, c < 2^256.
void sc_muladd(const ed25519_context* ctx, big_number* out, const big_number* a, const big_number* b,
               const big_number* c);

void f_mul(const ed25519_context* ctx, big_number* out, const big_number* a, const big_number* b);
void f_add(const ed25519_context* ctx, big_number* out, const big_number* a, const big_number* b);
void f_sub(const ed25519_context* ctx, big_number* out, const big_number* a, const big_number* b);
void f_in(const ed25519_context* ctx, big_number* out, const big_number* a);
void f_out(const ed25519_context* ctx, big_number* out, const big_number* a);
void f_inv(const ed25519_context* ctx, big_number* out, const big_number* a);
void f_zero(const ed25519_context* ctx, big_number* out);
void f_one(const ed25519_context* ctx, big_number* out);
u64 f_is_zero(const big_number* a);
u64 f_eq(const big_number* a, const big_number* b);

void c_p(big_number* out);
void c_l(big_number* out);
void c_d(big_number* out);
void c_d2(big_number* out);
void c_i(big_number* out);
void c_p58(big_number* out);
void c_pm2(big_number* out);
void c_bx(big_number* out);
void c_by(big_number* out);

void from_le(big_number* a, const u8 bytes[32]);
void to_le(const big_number* a, u8 out[32]);
u8 ld8(u64 base, u64 index);
void st8(u64 base, u64 index, u64 value);

}  // namespace ed25519
