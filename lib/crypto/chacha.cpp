#include "lib/crypto/chacha.hpp"

#include "kernel/lib/checked.hpp"
#include "lib/crypto/ct.hpp"
#include "lib/crypto/wipe.hpp"

namespace chacha {
namespace {

constexpr u32 SIGMA[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
constexpr u64 M26 = 0x3FFFFFF;

// A Poly1305 limb value. Limbs stay below 2^27, 5r below 2^29 and sums of
// five products below 2^59, so nothing here ever wraps; the wrapping forms
// only keep overflow checks, which would branch on secret limbs, away.
struct limb {
    u64 v;
};
inline limb operator+(limb a, limb b) { return {wrap_add(a.v, b.v)}; }
inline limb operator*(limb a, limb b) { return {wrap_mul(a.v, b.v)}; }
inline limb operator>>(limb a, u32 s) { return {a.v >> s}; }
inline limb operator&(limb a, u64 m) { return {a.v & m}; }

[[gnu::always_inline]] inline void qr(u32& a, u32& b, u32& c, u32& d) {
    a = wrap_add(a, b);
    d = __builtin_rotateleft32(d ^ a, 16);
    c = wrap_add(c, d);
    b = __builtin_rotateleft32(b ^ c, 12);
    a = wrap_add(a, b);
    d = __builtin_rotateleft32(d ^ a, 8);
    c = wrap_add(c, d);
    b = __builtin_rotateleft32(b ^ c, 7);
}

void setup(u32 x[16], const u8 key[32], u32 counter, const u8 nonce[12]) {
    for (u32 i = 0; i < 4; ++i) x[i] = SIGMA[i];
    for (u32 i = 0; i < 8; ++i) x[4 + i] = le32(key, 4 * i);
    x[12] = counter;
    for (u32 i = 0; i < 3; ++i) x[13 + i] = le32(nonce, 4 * i);
}

void double_rounds(u32 x[16]) {
    for (u32 i = 0; i < 10; ++i) {
        qr(x[0], x[4], x[8], x[12]);
        qr(x[1], x[5], x[9], x[13]);
        qr(x[2], x[6], x[10], x[14]);
        qr(x[3], x[7], x[11], x[15]);
        qr(x[0], x[5], x[10], x[15]);
        qr(x[1], x[6], x[11], x[12]);
        qr(x[2], x[7], x[8], x[13]);
        qr(x[3], x[4], x[9], x[14]);
    }
}

// Keystream block for a state whose counter word is already set; x is the
// caller's scratch, wiped by the caller once per message rather than per block.
void block_from(const u32 init[16], u32 x[16], u8 out[64]) {
    for (u32 i = 0; i < 16; ++i) x[i] = init[i];
    double_rounds(x);
    for (u32 i = 0; i < 16; ++i) {
        u32 w = wrap_add(x[i], init[i]);
        __builtin_memcpy(out + 4 * i, &w, 4);  // x86-64 is little-endian
    }
}

// The caller has checked that the blocks fit the 32-bit counter.
void stream(const u8 key[32], const u8 nonce[12], u32 counter, const u8* in, u64 len, u8* out) {
    u32 init[16];
    u32 x[16];
    u8 ks[64];
    setup(init, key, counter, nonce);
    while (len >= 64) {
        block_from(init, x, ks);
        for (u32 i = 0; i < 64; i += 8) {
            u64 a, k;
            __builtin_memcpy(&a, in + i, 8);
            __builtin_memcpy(&k, ks + i, 8);
            a ^= k;
            __builtin_memcpy(out + i, &a, 8);
        }
        in += 64;
        out += 64;
        len -= 64;
        init[12] = wrap_add<u32>(init[12], 1);
    }
    if (len > 0) {
        block_from(init, x, ks);
        for (u64 i = 0; i < len; ++i) out[i] = static_cast<u8>(in[i] ^ ks[i]);
    }
    crypto::wipe(init, sizeof init);
    crypto::wipe(x, sizeof x);
    crypto::wipe(ks, sizeof ks);
}

bool fits_counter(u64 counter, u64 len) {
    u64 blocks = len / 64 + (len % 64 != 0 ? 1 : 0);
    return (counter & 0xFFFFFFFFull) + blocks <= (1ull << 32);
}

void poly_lengths(poly1305_state* st, u64 adlen, u64 len) {
    u8 lens[16];
    put_le64(lens, 0, adlen);
    put_le64(lens, 8, len);
    poly_update(st, lens, 16);
}

// Tag over ad and ciphertext with the one-time key of (key, nonce).
void tag_of(const u8 key[32], const u8 nonce[12], const u8* ad, u64 adlen, const u8* ct, u64 len, u8 tag[16]) {
    u8 otk[64];
    chacha20_block(key, nonce, 0, otk);
    mac_it(otk, ad, adlen, ct, len, tag);
    crypto::wipe(otk, sizeof otk);
}

}  // namespace

u8 ld8(u64 base, u64 index) { return *reinterpret_cast<const u8*>(base + index); }
void st8(u64 base, u64 index, u64 value) { *reinterpret_cast<u8*>(base + index) = trunc<u8>(value); }
u32 rotl32(u32 x, u64 n) { return __builtin_rotateleft32(x, static_cast<u32>(n & 31)); }

u32 le32(const u8* buf, u64 off) {
    return u32{buf[off]} | u32{buf[off + 1]} << 8 | u32{buf[off + 2]} << 16 | u32{buf[off + 3]} << 24;
}

void put_le32(u8* buf, u64 off, u64 value) {
    for (u32 i = 0; i < 4; ++i) buf[off + i] = trunc<u8>(value >> (8 * i));
}

void put_le64(u8* buf, u64 off, u64 value) {
    for (u32 i = 0; i < 8; ++i) buf[off + i] = trunc<u8>(value >> (8 * i));
}

void quarter(u32 x[16], u64 a, u64 b, u64 c, u64 d) {
    qr(x[index_in(a, 16)], x[index_in(b, 16)], x[index_in(c, 16)], x[index_in(d, 16)]);
}

void chacha20_block(const u8 key[32], const u8 nonce[12], u64 counter, u8 out[64]) {
    u32 init[16];
    u32 x[16];
    setup(init, key, static_cast<u32>(counter), nonce);
    block_from(init, x, out);
    crypto::wipe(init, sizeof init);
    crypto::wipe(x, sizeof x);
}

u64 chacha20(const u8 key[32], const u8 nonce[12], u64 counter, const u8* in, u64 len, u8* out) {
    if (!fits_counter(counter, len)) return 0;
    stream(key, nonce, static_cast<u32>(counter), in, len, out);
    return 1;
}

void hchacha20(const u8 key[32], const u8 nonce[16], u8 out[32]) {
    u32 x[16];
    for (u32 i = 0; i < 4; ++i) x[i] = SIGMA[i];
    for (u32 i = 0; i < 8; ++i) x[4 + i] = le32(key, 4 * i);
    for (u32 i = 0; i < 4; ++i) x[12 + i] = le32(nonce, 4 * i);
    double_rounds(x);
    for (u32 i = 0; i < 4; ++i) {
        put_le32(out, 4 * i, x[i]);
        put_le32(out, 16 + 4 * i, x[12 + i]);
    }
    crypto::wipe(x, sizeof x);
}

void xnonce(const u8 nonce[24], u8 out[12]) {
    for (u32 i = 0; i < 4; ++i) out[i] = 0;
    for (u32 i = 0; i < 8; ++i) out[4 + i] = nonce[16 + i];
}

void poly_init(poly1305_state* st, const u8 key[32]) {
    // r clamped (RFC 8439 section 2.5.1), split into 26-bit limbs.
    st->r[0] = le32(key, 0) & 0x3FFFFFF;
    st->r[1] = (le32(key, 3) >> 2) & 0x3FFFF03;
    st->r[2] = (le32(key, 6) >> 4) & 0x3FFC0FF;
    st->r[3] = (le32(key, 9) >> 6) & 0x3F03FFF;
    st->r[4] = (le32(key, 12) >> 8) & 0x00FFFFF;
    for (u32 i = 0; i < 5; ++i) st->h[i] = 0;
    for (u32 i = 0; i < 4; ++i) st->s[i] = le32(key, 16 + 4 * i);
    st->count = 0;
}

void poly_block(poly1305_state* st, const u8 block[16], u64 hibit) {
    limb h0 = limb{st->h[0]} + limb{le32(block, 0) & M26};
    limb h1 = limb{st->h[1]} + limb{(le32(block, 3) >> 2) & M26};
    limb h2 = limb{st->h[2]} + limb{(le32(block, 6) >> 4) & M26};
    limb h3 = limb{st->h[3]} + limb{(le32(block, 9) >> 6) & M26};
    limb h4 = limb{st->h[4]} + limb{(le32(block, 12) >> 8) | (hibit << 24)};
    limb r0{st->r[0]}, r1{st->r[1]}, r2{st->r[2]}, r3{st->r[3]}, r4{st->r[4]};
    limb five{5};
    limb s1 = r1 * five, s2 = r2 * five, s3 = r3 * five, s4 = r4 * five;
    limb d0 = h0 * r0 + h1 * s4 + h2 * s3 + h3 * s2 + h4 * s1;
    limb d1 = h0 * r1 + h1 * r0 + h2 * s4 + h3 * s3 + h4 * s2;
    limb d2 = h0 * r2 + h1 * r1 + h2 * r0 + h3 * s4 + h4 * s3;
    limb d3 = h0 * r3 + h1 * r2 + h2 * r1 + h3 * r0 + h4 * s4;
    limb d4 = h0 * r4 + h1 * r3 + h2 * r2 + h3 * r1 + h4 * r0;
    d1 = d1 + (d0 >> 26);
    d2 = d2 + (d1 >> 26);
    d3 = d3 + (d2 >> 26);
    d4 = d4 + (d3 >> 26);
    h0 = (d0 & M26) + (d4 >> 26) * five;
    st->h[0] = (h0 & M26).v;
    st->h[1] = ((d1 & M26) + (h0 >> 26)).v;
    st->h[2] = (d2 & M26).v;
    st->h[3] = (d3 & M26).v;
    st->h[4] = (d4 & M26).v;
}

void poly_update(poly1305_state* st, const u8* data, u64 len) {
    u64 i = 0;
    while (i < len) {
        if (st->count == 0 && len - i >= 16) {
            poly_block(st, data + i, 1);
            i += 16;
            continue;
        }
        st->buf[st->count] = data[i];
        ++st->count;
        ++i;
        if (st->count == 16) {
            poly_block(st, st->buf, 1);
            st->count = 0;
        }
    }
}

void poly_final(poly1305_state* st, u8 tag[16]) {
    if (st->count > 0) {
        u8 last[16] = {};
        __builtin_memcpy(last, st->buf, st->count);
        last[st->count] = 1;
        poly_block(st, last, 0);
        crypto::wipe(last, sizeof last);
    }
    limb h0{st->h[0]}, h1{st->h[1]}, h2{st->h[2]}, h3{st->h[3]}, h4{st->h[4]};
    h2 = h2 + (h1 >> 26);
    h1 = h1 & M26;
    h3 = h3 + (h2 >> 26);
    h2 = h2 & M26;
    h4 = h4 + (h3 >> 26);
    h3 = h3 & M26;
    h0 = h0 + (h4 >> 26) * limb{5};
    h4 = h4 & M26;
    h1 = h1 + (h0 >> 26);
    h0 = h0 & M26;

    // g = h + 5 - 2^130; keep g when that did not borrow (h >= p), by mask.
    limb g0 = h0 + limb{5};
    limb g1 = h1 + (g0 >> 26);
    limb g2 = h2 + (g1 >> 26);
    limb g3 = h3 + (g2 >> 26);
    limb g4 = h4 + (g3 >> 26);
    u64 keep = ct::mask64(g4.v >> 26);
    h0.v = (h0.v & ~keep) | (g0.v & M26 & keep);
    h1.v = (h1.v & ~keep) | (g1.v & M26 & keep);
    h2.v = (h2.v & ~keep) | (g2.v & M26 & keep);
    h3.v = (h3.v & ~keep) | (g3.v & M26 & keep);
    h4.v = (h4.v & ~keep) | (g4.v & M26 & keep);

    // h mod 2^128 as four 32-bit words, plus s with carries.
    limb w0{(h0.v | (h1.v << 26)) & 0xFFFFFFFF};
    limb w1{((h1.v >> 6) | (h2.v << 20)) & 0xFFFFFFFF};
    limb w2{((h2.v >> 12) | (h3.v << 14)) & 0xFFFFFFFF};
    limb w3{((h3.v >> 18) | (h4.v << 8)) & 0xFFFFFFFF};
    limb f = w0 + limb{st->s[0]};
    put_le32(tag, 0, f.v);
    f = w1 + limb{st->s[1]} + (f >> 32);
    put_le32(tag, 4, f.v);
    f = w2 + limb{st->s[2]} + (f >> 32);
    put_le32(tag, 8, f.v);
    f = w3 + limb{st->s[3]} + (f >> 32);
    put_le32(tag, 12, f.v);
    crypto::wipe(st, sizeof *st);
}

void poly1305(const u8 key[32], const u8* data, u64 len, u8 tag[16]) {
    poly1305_state st = {};
    poly_init(&st, key);
    poly_update(&st, data, len);
    poly_final(&st, tag);
}

void pad16(poly1305_state* st, u64 len) {
    static constexpr u8 zeros[16] = {};
    if (len % 16 != 0) poly_update(st, zeros, 16 - len % 16);
}

void mac_it(const u8 otk[64], const u8* ad, u64 adlen, const u8* ct, u64 len, u8 tag[16]) {
    poly1305_state st = {};
    poly_init(&st, otk);
    if (adlen > 0) poly_update(&st, ad, adlen);
    pad16(&st, adlen);
    poly_update(&st, ct, len);
    pad16(&st, len);
    poly_lengths(&st, adlen, len);
    poly_final(&st, tag);
}

u64 tag_equal(const u8* a, const u8* b, u64 n) { return ct::equal(a, b, n); }

u64 aead_seal(const u8 key[32], const u8 nonce[12], const u8* ad, u64 adlen, const u8* in, u64 len, u8* out) {
    if (len > MAX_MESSAGE) return 0;
    u8 otk[64];
    chacha20_block(key, nonce, 0, otk);
    poly1305_state st = {};
    poly_init(&st, otk);
    if (adlen > 0) poly_update(&st, ad, adlen);
    pad16(&st, adlen);
    stream(key, nonce, 1, in, len, out);
    poly_update(&st, out, len);
    pad16(&st, len);
    poly_lengths(&st, adlen, len);
    poly_final(&st, out + len);
    crypto::wipe(otk, sizeof otk);
    return 1;
}

u64 aead_open(const u8 key[32], const u8 nonce[12], const u8* ad, u64 adlen, const u8* in, u64 inlen, u8* out) {
    if (inlen < TAG || inlen - TAG > MAX_MESSAGE) return 0;
    u64 len = inlen - TAG;
    u8 tag[16];
    tag_of(key, nonce, ad, adlen, in, len, tag);
    u64 ok = tag_equal(tag, in + len, TAG);
    crypto::wipe(tag, sizeof tag);
    if (!ok) return 0;
    stream(key, nonce, 1, in, len, out);
    return 1;
}

u64 xaead_seal(const u8 key[32], const u8 nonce[24], const u8* ad, u64 adlen, const u8* in, u64 len, u8* out) {
    u8 sub[32];
    u8 n12[12];
    hchacha20(key, nonce, sub);
    xnonce(nonce, n12);
    u64 ok = aead_seal(sub, n12, ad, adlen, in, len, out);
    crypto::wipe(sub, sizeof sub);
    return ok;
}

u64 xaead_open(const u8 key[32], const u8 nonce[24], const u8* ad, u64 adlen, const u8* in, u64 inlen, u8* out) {
    u8 sub[32];
    u8 n12[12];
    hchacha20(key, nonce, sub);
    xnonce(nonce, n12);
    u64 ok = aead_open(sub, n12, ad, adlen, in, inlen, out);
    crypto::wipe(sub, sizeof sub);
    return ok;
}

}  // namespace chacha
