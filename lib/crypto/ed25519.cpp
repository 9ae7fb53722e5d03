/*
 * Implements Ed25519 key derivation, signing and verification, with field arithmetic mod p and
 * scalar arithmetic mod L both running through Montgomery contexts built at compile time. ctx_new
 * places an ed25519_context in a caller buffer and ctx_init fills it with both contexts and 2d in
 * Montgomery form; ed25519_public, ed25519_sign and ed25519_verify refuse it until its ready flag
 * is set. Field elements stay in Montgomery form through the f_ helpers and the point formulas.
 * They leave it only in pt_compress and where pt_decompress reads the parity of x. Signing expands
 * the seed with SHA-512, multiplies the base point, hashes twice into scalars mod L and combines
 * them with sc_muladd; verification decodes A and R and compares [S]B with R + [k]A.
 */
#include "lib/crypto/ed25519.hpp"

#include "kernel/lib/checked.hpp"
#include "lib/crypto/ct.hpp"
#include "lib/crypto/sha512.hpp"
#include "lib/crypto/wipe.hpp"
#include "lib/crypto/x25519.hpp"

namespace ed25519 {
namespace {

// Little-endian encodings of the constants of RFC 8032 section 5.1.
constexpr u8 L_LE[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                         0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
constexpr u8 D_LE[32] = {0xa3, 0x78, 0x59, 0x13, 0xca, 0x4d, 0xeb, 0x75, 0xab, 0xd8, 0x41,
                         0x41, 0x4d, 0x0a, 0x70, 0x00, 0x98, 0xe8, 0x79, 0x77, 0x79, 0x40,
                         0xc7, 0x8c, 0x73, 0xfe, 0x6f, 0x2b, 0xee, 0x6c, 0x03, 0x52};
constexpr u8 D2_LE[32] = {0x59, 0xf1, 0xb2, 0x26, 0x94, 0x9b, 0xd6, 0xeb, 0x56, 0xb1, 0x83,
                          0x82, 0x9a, 0x14, 0xe0, 0x00, 0x30, 0xd1, 0xf3, 0xee, 0xf2, 0x80,
                          0x8e, 0x19, 0xe7, 0xfc, 0xdf, 0x56, 0xdc, 0xd9, 0x06, 0x24};
constexpr u8 SQRTM1_LE[32] = {0xb0, 0xa0, 0x0e, 0x4a, 0x27, 0x1b, 0xee, 0xc4, 0x78, 0xe4, 0x2f,
                              0xad, 0x06, 0x18, 0x43, 0x2f, 0xa7, 0xd7, 0xfb, 0x3d, 0x99, 0x00,
                              0x4d, 0x2b, 0x0b, 0xdf, 0xc1, 0x4f, 0x80, 0x24, 0x83, 0x2b};
constexpr u8 BX_LE[32] = {0x1a, 0xd5, 0x25, 0x8f, 0x60, 0x2d, 0x56, 0xc9, 0xb2, 0xa7, 0x25,
                          0x95, 0x60, 0xc7, 0x2c, 0x69, 0x5c, 0xdc, 0xd6, 0xfd, 0x31, 0xe2,
                          0xa4, 0xc0, 0xfe, 0x53, 0x6e, 0xcd, 0xd3, 0x36, 0x69, 0x21};

// The Montgomery contexts of p and L, built by the compiler.
constexpr mont_context context_of(const u8 (&le)[32]) {
    // Packs byte i into limb i / 4 at bit 8 (i % 4); for example, byte 5 lands in bits 8..15 of
    // limb 1, giving eight 32-bit limbs.
    big_number m{};
    for (u32 i = 0; i < 32; ++i) m.limb[i / 4] |= u32{le[i]} << (8 * (i % 4));
    m.len = 8;
    mont_context ctx{};
    big::mont_setup(ctx, m);
    return ctx;
}

constexpr u8 P_LE[32] = {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                         0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                         0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
constexpr mont_context FIELD = context_of(P_LE);
constexpr mont_context SCALAR = context_of(L_LE);
// Checks at compile time that mont_setup accepted both moduli, so ctx_init can copy the contexts
// without checking them at run time.
static_assert(FIELD.ready == 1 && SCALAR.ready == 1);

void from_bytes(big_number* out, const u8 (&le)[32]) {
    u8 b[32];
    __builtin_memcpy(b, le, 32);
    from_le(out, b);
}

// Fills eight limbs as low, six copies of mid, then top. This covers the constants whose middle
// limbs are all equal.
void set_all(big_number* out, u32 low, u32 mid, u32 top) {
    big::big_new(out);
    out->limb[0] = low;
    for (u32 i = 1; i < 7; ++i) out->limb[i] = mid;
    out->limb[7] = top;
    out->len = 8;
}

// Give the plain moduli held inside the contexts, for the big_add_mod and big_sub_mod calls that
// work outside Montgomery multiplication.
const big_number* fmod(const ed25519_context* ctx) { return &ctx->field.m; }
const big_number* lmod(const ed25519_context* ctx) { return &ctx->scalar.m; }

}  // namespace

// Byte access at the raw address base + index; st8 stores the value cut to a u8 by trunc.
u8 ld8(u64 base, u64 index) { return *reinterpret_cast<const u8*>(base + index); }
void st8(u64 base, u64 index, u64 value) { *reinterpret_cast<u8*>(base + index) = trunc<u8>(value); }

// The same 32-byte little-endian form as the curve's own.
void from_le(big_number* a, const u8 bytes[32]) { x25519::from_le(a, bytes); }
void to_le(const big_number* a, u8 out[32]) { x25519::to_le(a, out); }

// Limbs 0xFFFFFFED, six of 0xFFFFFFFF, 0x7FFFFFFF: the value 2^255 - 19.
void c_p(big_number* out) { set_all(out, 0xFFFFFFED, 0xFFFFFFFF, 0x7FFFFFFF); }
// p - 2: the low limb is 0xFFFFFFED - 2 = 0xFFFFFFEB. f_inv raises to this power, since a^(p-2) =
// a^-1 mod p for a nonzero a.
void c_pm2(big_number* out) { set_all(out, 0xFFFFFFEB, 0xFFFFFFFF, 0x7FFFFFFF); }
// The exponent (p - 5) / 8 of pt_decompress's square root: the value 2^252 - 3, with top limb
// 0x0FFFFFFF and low limb 0xFFFFFFFD.
void c_p58(big_number* out) { set_all(out, 0xFFFFFFFD, 0xFFFFFFFF, 0x0FFFFFFF); }
void c_l(big_number* out) { from_bytes(out, L_LE); }
void c_d(big_number* out) { from_bytes(out, D_LE); }
void c_d2(big_number* out) { from_bytes(out, D2_LE); }
void c_i(big_number* out) { from_bytes(out, SQRTM1_LE); }
void c_bx(big_number* out) { from_bytes(out, BX_LE); }
void c_by(big_number* out) {
    // 4/5 mod p: 0x58 followed by 31 bytes of 0x66.
    set_all(out, 0x66666658, 0x66666666, 0x66666666);
}

void f_mul(const ed25519_context* ctx, big_number* out, const big_number* a, const big_number* b) {
    big::mont_mul(&ctx->field, out, a, b);
}
void f_add(const ed25519_context* ctx, big_number* out, const big_number* a, const big_number* b) {
    big::big_add_mod(out, a, b, fmod(ctx));
}
void f_sub(const ed25519_context* ctx, big_number* out, const big_number* a, const big_number* b) {
    big::big_sub_mod(out, a, b, fmod(ctx));
}
void f_in(const ed25519_context* ctx, big_number* out, const big_number* a) { big::mont_to(&ctx->field, out, a); }
void f_out(const ed25519_context* ctx, big_number* out, const big_number* a) {
    big::mont_from(&ctx->field, out, a);
}
// Inverse by exponentiation, with a time that does not depend on a. For a = 0 the result is 0.
void f_inv(const ed25519_context* ctx, big_number* out, const big_number* a) {
    big_number e;
    c_pm2(&e);
    big::mont_pow(&ctx->field, out, a, &e);
}
// Zero is its own Montgomery form. len 8 gives it the same width as every other field element.
void f_zero(const ed25519_context*, big_number* out) {
    big::big_new(out);
    out->len = 8;
}
// Copies the field's Montgomery form of 1, which is not the integer 1.
void f_one(const ed25519_context* ctx, big_number* out) { big::big_copy(out, big::mont_one(&ctx->field)); }
u64 f_is_zero(const big_number* a) { return big::big_is_zero(a); }
u64 f_eq(const big_number* a, const big_number* b) { return big::big_cmp(a, b) == 0 ? 1 : 0; }

// Only lays out the struct and clears ready. ctx_init must run before any operation accepts the
// context.
ed25519_context* ctx_new(u8* buffer) {
    auto* ctx = reinterpret_cast<ed25519_context*>(buffer);
    big::mont_new(&ctx->field);
    big::mont_new(&ctx->scalar);
    big::big_new(&ctx->d2);
    ctx->ready = 0;
    return ctx;
}

u64 ctx_init(ed25519_context* ctx) {
    big_number m;
    // field must be set before f_in, because f_in multiplies through ctx->field.
    ctx->field = FIELD;
    ctx->scalar = SCALAR;
    c_d2(&m);
    f_in(ctx, &ctx->d2, &m);
    ctx->ready = 1;
    return 1;
}

void pt_new(ed25519_point* p) {
    big::big_new(&p->x);
    big::big_new(&p->y);
    big::big_new(&p->z);
    big::big_new(&p->t);
}

// The neutral point (0, 1) in extended coordinates, with Z = 1 and T = 0.
void pt_identity(const ed25519_context* ctx, ed25519_point* p) {
    f_zero(ctx, &p->x);
    f_one(ctx, &p->y);
    f_one(ctx, &p->z);
    f_zero(ctx, &p->t);
}

void pt_copy(ed25519_point* dst, const ed25519_point* src) {
    big::big_copy(&dst->x, &src->x);
    big::big_copy(&dst->y, &src->y);
    big::big_copy(&dst->z, &src->z);
    big::big_copy(&dst->t, &src->t);
}

// mask from ct::mask32 chooses one whole point coordinate by coordinate, with no branch on the
// bit.
void pt_select(ed25519_point* out, const ed25519_point* a, const ed25519_point* b, u32 mask) {
    big::select_into(&out->x, &a->x, &b->x, mask, 8);
    big::select_into(&out->y, &a->y, &b->y, mask, 8);
    big::select_into(&out->z, &a->z, &b->z, mask, 8);
    big::select_into(&out->t, &a->t, &b->t, mask, 8);
}

// With Z = 1 in Montgomery form, T is just x*y.
void pt_base(const ed25519_context* ctx, ed25519_point* out) {
    big_number c;
    c_bx(&c);
    f_in(ctx, &out->x, &c);
    c_by(&c);
    f_in(ctx, &out->y, &c);
    f_one(ctx, &out->z);
    f_mul(ctx, &out->t, &out->x, &out->y);
}

// Unified extended-coordinate addition using the stored 2d. The product Z1*Z2 is doubled by adding
// it to itself.
void pt_add(const ed25519_context* ctx, ed25519_point* out, const ed25519_point* p, const ed25519_point* q) {
    big_number a, b, c, d, e, f, g, h, t;
    f_sub(ctx, &a, &p->y, &p->x);
    f_sub(ctx, &t, &q->y, &q->x);
    f_mul(ctx, &a, &a, &t);
    f_add(ctx, &b, &p->y, &p->x);
    f_add(ctx, &t, &q->y, &q->x);
    f_mul(ctx, &b, &b, &t);
    f_mul(ctx, &c, &p->t, &ctx->d2);
    f_mul(ctx, &c, &c, &q->t);
    f_mul(ctx, &d, &p->z, &q->z);
    f_add(ctx, &d, &d, &d);
    f_sub(ctx, &e, &b, &a);
    f_sub(ctx, &f, &d, &c);
    f_add(ctx, &g, &d, &c);
    f_add(ctx, &h, &b, &a);
    // out is written only after every read of p and q, so out may alias either one. pt_scalarmul
    // doubles with (acc, acc) and verify adds into rhs this way.
    f_mul(ctx, &out->x, &e, &f);
    f_mul(ctx, &out->y, &g, &h);
    f_mul(ctx, &out->t, &e, &h);
    f_mul(ctx, &out->z, &f, &g);
}

// Runs 256 rounds of double, add and masked select whatever the scalar is, so timing does not
// depend on its bits.
void pt_scalarmul(const ed25519_context* ctx, ed25519_point* out, const ed25519_point* p, const u8 scalar[32]) {
    ed25519_point base, acc, t1, t2;
    // p is copied first, so out may be p itself, as in verify's pt_scalarmul(&lhs, &lhs, ...).
    pt_copy(&base, p);
    pt_identity(ctx, &acc);
    for (u32 k = 256; k > 0; --k) {
        const u32 i = k - 1;
        pt_add(ctx, &t1, &acc, &acc);
        pt_add(ctx, &t2, &t1, &base);
        // Bits are taken from bit 255 down to 0. For scalar 5 (binary 101) acc goes 0, ..., B, 2B,
        // 4B + B = 5B.
        u32 bit = (scalar[i / 8] >> (i % 8)) & 1u;
        pt_select(&acc, &t1, &t2, ct::mask32(bit));
    }
    pt_copy(out, &acc);
    // base is a copy of a public point and is not wiped. acc and the candidates depend on the
    // scalar.
    crypto::wipe(&acc, sizeof acc);
    crypto::wipe(&t1, sizeof t1);
    crypto::wipe(&t2, sizeof t2);
}

// Compares X1*Z2 with X2*Z1 and then Y the same way, avoiding an inversion. It returns early on
// the first mismatch.
u64 pt_eq(const ed25519_context* ctx, const ed25519_point* p, const ed25519_point* q) {
    big_number l, r;
    f_mul(ctx, &l, &p->x, &q->z);
    f_mul(ctx, &r, &q->x, &p->z);
    if (!f_eq(&l, &r)) return 0;
    f_mul(ctx, &l, &p->y, &q->z);
    f_mul(ctx, &r, &q->y, &p->z);
    return f_eq(&l, &r);
}

u64 pt_decompress(const ed25519_context* ctx, ed25519_point* out, const u8 enc[32]) {
    u8 e[32];
    __builtin_memcpy(e, enc, 32);
    // Bit 255 carries the parity of x. Clearing it leaves y's encoding.
    u32 x0 = e[31] >> 7;
    e[31] &= 0x7F;
    big_number y, p;
    from_le(&y, e);
    c_p(&p);
    if (big::big_cmp(&y, &p) >= 0) return 0;

    big_number ym, y2, one, u, v, v3, t, x, vx2, k;
    f_in(ctx, &ym, &y);
    f_mul(ctx, &y2, &ym, &ym);
    f_one(ctx, &one);
    // u = y^2 - 1 and v = d*y^2 + 1; x^2 = u / v when the point is on the curve.
    f_sub(ctx, &u, &y2, &one);
    c_d(&k);
    f_in(ctx, &v, &k);
    f_mul(ctx, &v, &v, &y2);
    f_add(ctx, &v, &v, &one);

    // x = u v^3 (u v^7)^((p - 5) / 8)
    f_mul(ctx, &v3, &v, &v);
    f_mul(ctx, &v3, &v3, &v);
    f_mul(ctx, &t, &v3, &v3);
    f_mul(ctx, &t, &t, &v);
    f_mul(ctx, &t, &t, &u);
    c_p58(&k);
    big::mont_pow(&ctx->field, &t, &t, &k);
    f_mul(ctx, &x, &u, &v3);
    f_mul(ctx, &x, &x, &t);

    f_mul(ctx, &vx2, &x, &x);
    f_mul(ctx, &vx2, &vx2, &v);
    // When v*x^2 is -u, the candidate is multiplied by c_i's constant and checked again. Any other
    // result means there is no square root.
    if (!f_eq(&vx2, &u)) {
        big_number negu, zero;
        f_zero(ctx, &zero);
        f_sub(ctx, &negu, &zero, &u);
        if (!f_eq(&vx2, &negu)) return 0;
        c_i(&k);
        f_in(ctx, &t, &k);
        f_mul(ctx, &x, &x, &t);
        f_mul(ctx, &vx2, &x, &x);
        f_mul(ctx, &vx2, &vx2, &v);
        if (!f_eq(&vx2, &u)) return 0;
    }

    big_number xp;
    // Parity is read outside Montgomery form, where the low bit of the canonical x is its sign.
    f_out(ctx, &xp, &x);
    if (f_is_zero(&xp) && x0 == 1) return 0;
    // Negates as 0 - x when the parity differs from the sign bit.
    if ((xp.limb[0] & 1) != x0) {
        big_number zero;
        f_zero(ctx, &zero);
        f_sub(ctx, &x, &zero, &x);
    }
    big::big_copy(&out->x, &x);
    big::big_copy(&out->y, &ym);
    // one is already 1 in Montgomery form, so Z = 1 and T = x*y.
    big::big_copy(&out->z, &one);
    f_mul(ctx, &out->t, &x, &ym);
    return 1;
}

void pt_compress(const ed25519_context* ctx, const ed25519_point* p, u8 out[32]) {
    big_number zi, x, y;
    // Returns to affine x = X/Z and y = Y/Z before leaving Montgomery form.
    f_inv(ctx, &zi, &p->z);
    f_mul(ctx, &x, &p->x, &zi);
    f_mul(ctx, &y, &p->y, &zi);
    f_out(ctx, &x, &x);
    f_out(ctx, &y, &y);
    to_le(&y, out);
    // y < p < 2^255 leaves bit 255 of the encoding clear, so x's low bit can be ORed in.
    out[31] = static_cast<u8>(out[31] | ((x.limb[0] & 1) << 7));
}

void sc_reduce_wide(const ed25519_context* ctx, big_number* out, const u8 digest[64]) {
    // digest = lo + hi 2^256 and R = 2^256 for L, so hi R mod L is the
    // Montgomery form of hi and lo mod L comes back out of the form of lo.
    big_number lo, hi;
    from_le(&lo, digest);
    from_le(&hi, digest + 32);
    big::mont_to(&ctx->scalar, &hi, &hi);
    big::mont_to(&ctx->scalar, &lo, &lo);
    big::mont_from(&ctx->scalar, &lo, &lo);
    big::big_add_mod(out, &lo, &hi, lmod(ctx));
    crypto::wipe(&lo, sizeof lo);
    crypto::wipe(&hi, sizeof hi);
}

// bm and cm enter Montgomery form, and mont_mul yields b*c*R. mont_from removes R, leaving b*c mod
// L, which big_add_mod adds to a.
void sc_muladd(const ed25519_context* ctx, big_number* out, const big_number* a, const big_number* b,
               const big_number* c) {
    big_number bm, cm;
    big::mont_to(&ctx->scalar, &bm, b);
    big::mont_to(&ctx->scalar, &cm, c);
    big::mont_mul(&ctx->scalar, &bm, &bm, &cm);
    big::mont_from(&ctx->scalar, &bm, &bm);
    big::big_add_mod(out, a, &bm, lmod(ctx));
    crypto::wipe(&bm, sizeof bm);
    crypto::wipe(&cm, sizeof cm);
}

void expand(const u8 seed[32], u8 scalar[32], u8 prefix[32]) {
    u8 h[64];
    sha512::hash(seed, 32, h);
    __builtin_memcpy(scalar, h, 32);
    __builtin_memcpy(prefix, h + 32, 32);
    // Clamping clears the low three bits and bit 255 and sets bit 254; for example, a last byte of
    // 0x00 becomes 0x40.
    scalar[0] &= 0xF8;
    scalar[31] = static_cast<u8>((scalar[31] & 0x7F) | 0x40);
    crypto::wipe(h, sizeof h);
}

namespace {

// SHA-512 of a || b || msg, reduced mod L.
void hash_mod_l(const ed25519_context* ctx, big_number* out, const u8* a, u64 alen, const u8* b, u64 blen,
                const u8* msg, u64 len) {
    // sha512_new clears the state before begin sets the initial values. This state carries message
    // and secret prefix data, so it is wiped.
    sha512_state st;
    u8 h[64];
    sha512::sha512_new(&st);
    sha512::begin(&st);
    sha512::update(&st, a, alen);
    sha512::update(&st, b, blen);
    sha512::update(&st, msg, len);
    sha512::finish(&st, h);
    sc_reduce_wide(ctx, out, h);
    crypto::wipe(h, sizeof h);
    crypto::wipe(&st, sizeof st);
}

// Signing's calls reach about 4.5 KiB below its frame.
constexpr u64 SCRUB = 6144;

// Holds every secret and intermediate of an operation in one place, so that one wipe covers them
// all.
struct sign_work {
    u8 a[32], prefix[32], r[32], aenc[32], renc[32];
    big_number rn, k, s, sum;
    ed25519_point base, pt;
};

// Leaves the clamped scalar, prefix, base point, public point and A's encoding in w. ed25519_sign
// reuses w->base for R.
void public_into(const ed25519_context* ctx, sign_work* w, const u8 seed[32]) {
    expand(seed, w->a, w->prefix);
    pt_base(ctx, &w->base);
    pt_scalarmul(ctx, &w->pt, &w->base, w->a);
    pt_compress(ctx, &w->pt, w->aenc);
}

}  // namespace

u64 ed25519_public(const ed25519_context* ctx, const u8 seed[32], u8 pub[32]) {
    if (!ctx->ready) return 0;
    sign_work w;
    public_into(ctx, &w, seed);
    __builtin_memcpy(pub, w.aenc, 32);
    crypto::wipe(&w, sizeof w);
    // Runs after the frame's own wipe, to clear what the callees left below it.
    ct::scrub_stack<SCRUB>();
    return 1;
}

u64 ed25519_sign(const ed25519_context* ctx, const u8 seed[32], const u8* msg, u64 len, u8 sig[64]) {
    if (!ctx->ready) return 0;
    sign_work w;
    public_into(ctx, &w, seed);
    // r = SHA-512(prefix || msg) mod L. It is < L, so its 32-byte form is a valid input to
    // pt_scalarmul.
    hash_mod_l(ctx, &w.rn, w.prefix, 32, nullptr, 0, msg, len);
    to_le(&w.rn, w.r);
    pt_scalarmul(ctx, &w.pt, &w.base, w.r);
    pt_compress(ctx, &w.pt, w.renc);
    hash_mod_l(ctx, &w.k, w.renc, 32, w.aenc, 32, msg, len);
    // The clamped scalar always has bit 254 set and so exceeds L; big_mod reduces it, giving
    // sc_muladd a value below 2^256.
    from_le(&w.s, w.a);
    big::big_mod(&w.s, &w.s, lmod(ctx));
    sc_muladd(ctx, &w.sum, &w.rn, &w.k, &w.s);
    __builtin_memcpy(sig, w.renc, 32);
    to_le(&w.sum, sig + 32);
    crypto::wipe(&w, sizeof w);
    ct::scrub_stack<SCRUB>();
    return 1;
}

u64 ed25519_verify(const ed25519_context* ctx, const u8 pub[32], const u8* msg, u64 len, const u8 sig[64]) {
    if (!ctx->ready) return 0;
    big_number s, k;
    from_le(&s, sig + 32);
    // S >= L is refused before any point is decoded.
    if (big::big_cmp(&s, lmod(ctx)) >= 0) return 0;
    ed25519_point a, r, lhs, rhs;
    if (!pt_decompress(ctx, &a, pub)) return 0;
    if (!pt_decompress(ctx, &r, sig)) return 0;
    hash_mod_l(ctx, &k, sig, 32, pub, 32, msg, len);
    u8 kb[32];
    to_le(&k, kb);
    pt_base(ctx, &lhs);
    // lhs = [S]B, with S taken straight from the signature. rhs becomes R + [k]A with k =
    // SHA-512(R || A || msg) mod L.
    pt_scalarmul(ctx, &lhs, &lhs, sig + 32);
    pt_scalarmul(ctx, &rhs, &a, kb);
    pt_add(ctx, &rhs, &r, &rhs);
    return pt_eq(ctx, &lhs, &rhs);
}

}  // namespace ed25519
