/*
 * Streams BLAKE2s and builds HMAC on it, in the same shape as the BLAKE2b code. The main
 * difference is a single 64-bit byte counter t, which callers raise before compress and pass in
 * explicitly. h keeps one 32-bit word in each 64-bit slot. The key is fed through blake2s_update
 * as a zero-padded block, and hmac_blake2s runs two full hashes, one over the ipad block and one
 * over the opad block. A state whose outlen is 0 refuses updates and finishing.
 */
#include "lib/crypto/blake2s.hpp"

#include "kernel/lib/checked.hpp"
#include "lib/crypto/ct.hpp"
#include "lib/crypto/wipe.hpp"

namespace blake2s {
namespace {

constexpr u32 IV[8] = {
    0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A, 0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19,
};

constexpr u8 SIGMA[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

// memcpy, because update passes unaligned caller blocks straight to compress.
inline u32 load_le32(const u8* p) {
    u32 v;
    __builtin_memcpy(&v, p, 4);
    return v;  // x86-64 is little-endian
}

}  // namespace

u32 iv(u64 i) { return IV[i]; }
u64 sigma(u64 row, u64 col) { return SIGMA[row][col]; }
u32 rotr32(u32 x, u64 n) { return __builtin_rotateright32(x, static_cast<u32>(n & 31)); }
u8 ld8(u64 base, u64 index) { return *reinterpret_cast<const u8*>(base + index); }
void st8(u64 base, u64 index, u64 value) { *reinterpret_cast<u8*>(base + index) = trunc<u8>(value); }

// Same quarter-round shape as BLAKE2b, on 32-bit words, rotating by 16, 12, 8 and 7.
void g(u32 v[16], u64 a, u64 b, u64 c, u64 d, u32 x, u32 y) {
    v[a] = wrap_add(wrap_add(v[a], v[b]), x);
    v[d] = rotr32(v[d] ^ v[a], 16);
    v[c] = wrap_add(v[c], v[d]);
    v[b] = rotr32(v[b] ^ v[c], 12);
    v[a] = wrap_add(wrap_add(v[a], v[b]), y);
    v[d] = rotr32(v[d] ^ v[a], 8);
    v[c] = wrap_add(v[c], v[d]);
    v[b] = rotr32(v[b] ^ v[c], 7);
}

// counter is split across v[12] (low half) and v[13] (high half), and the 10 rounds use SIGMA rows
// 0 to 9 in order. h is read and written through 32-bit casts, so the upper halves of its slots
// end up zero.
void compress(blake2s_state* st, const u8 block[64], u64 counter, u64 last) {
    u32 m[16];
    u32 v[16];
    for (u32 i = 0; i < 16; ++i) m[i] = load_le32(block + 4 * i);
    for (u32 i = 0; i < 8; ++i) {
        v[i] = static_cast<u32>(st->h[i]);
        v[i + 8] = IV[i];
    }
    v[12] ^= static_cast<u32>(counter);
    v[13] ^= static_cast<u32>(counter >> 32);
    if (last) v[14] ^= 0xFFFFFFFFu;
    for (u32 r = 0; r < 10; ++r) {
        const u8* s = SIGMA[r];
        g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
        g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
        g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
        g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
        g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
        g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
        g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
        g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    for (u32 i = 0; i < 8; ++i) st->h[i] = static_cast<u32>(st->h[i]) ^ v[i] ^ v[i + 8];
    crypto::wipe(m, sizeof m);
    crypto::wipe(v, sizeof v);
}

blake2s_state* blake2s_new_keyed(blake2s_state* st, const u8* key, u64 keylen, u64 outlen) {
    blake2s_state s;
    __builtin_memset(&s, 0, sizeof s);
    if (outlen >= 1 && outlen <= MAX_OUT && keylen <= MAX_KEY) {
        for (u32 i = 0; i < 8; ++i) s.h[i] = IV[i];
        // Example: a 32-byte key with 32 output bytes gives h[0] ^= 0x01012020.
        s.h[0] ^= 0x01010000ull ^ (keylen << 8) ^ outlen;
        // outlen must be set before the key goes in; otherwise blake2s_update would see a zero
        // state and drop the key.
        s.outlen = outlen;
        if (keylen > 0) {
            u8 block[64] = {};
            __builtin_memcpy(block, key, keylen);
            // The key block stays buffered as full. An empty message therefore finishes with it as
            // the last block, counted as 64 bytes.
            blake2s_update(&s, block, sizeof block);
            crypto::wipe(block, sizeof block);
        }
    }
    __builtin_memcpy(st, &s, sizeof s);
    crypto::wipe(&s, sizeof s);
    return st;
}

blake2s_state* blake2s_new(blake2s_state* st) { return blake2s_new_keyed(st, nullptr, 0, MAX_OUT); }

void blake2s_update(blake2s_state* st, const u8* data, u64 len) {
    if (st->outlen == 0) return;
    while (len > 0) {
        // Compressed only when more input follows, so a full buffer is never mistaken for the last
        // block.
        if (st->buflen == BLOCK) {
            st->t += BLOCK;
            compress(st, st->buf, st->t, 0);
            st->buflen = 0;
        }
        // Whole blocks straight from the input while one byte stays behind:
        // the last block must reach finishing.
        while (st->buflen == 0 && len > BLOCK) {
            st->t += BLOCK;
            compress(st, data, st->t, 0);
            data += BLOCK;
            len -= BLOCK;
        }
        u64 take = BLOCK - st->buflen;
        if (take > len) take = len;
        __builtin_memcpy(st->buf + st->buflen, data, take);
        st->buflen += take;
        data += take;
        len -= take;
    }
}

u64 blake2s_final(blake2s_state* st, u8* out) {
    if (st->outlen == 0) return 0;
    __builtin_memset(st->buf + st->buflen, 0, BLOCK - st->buflen);
    // t now holds the total length. For example, 100 bytes of fresh data compress once at t = 64
    // inside update, and t reaches 100 here.
    st->t += st->buflen;
    compress(st, st->buf, st->t, 1);
    u8 full[32];
    // The low 32 bits of each chain word are written little-endian in order, then cut to outlen.
    for (u32 i = 0; i < 8; ++i) {
        u32 w = static_cast<u32>(st->h[i]);
        __builtin_memcpy(full + 4 * i, &w, 4);
    }
    __builtin_memcpy(out, full, st->outlen);
    crypto::wipe(full, sizeof full);
    crypto::wipe(st, sizeof *st);
    return 1;
}

u64 blake2s_keyed(const u8* key, u64 keylen, const u8* data, u64 len, u8* out, u64 outlen) {
    blake2s_state st;
    blake2s_new_keyed(&st, key, keylen, outlen);
    blake2s_update(&st, data, len);
    u64 ok = blake2s_final(&st, out);
    crypto::wipe(&st, sizeof st);
    return ok;
}

// Always unkeyed, always 32 bytes out.
u64 blake2s(const u8* data, u64 len, u8 out[32]) {
    return blake2s_keyed(nullptr, 0, data, len, out, MAX_OUT);
}

u64 hmac_blake2s(const u8* key, u64 keylen, const u8* data, u64 len, u8 out[32]) {
    u8 kb[BLOCK] = {};
    // Keys over 64 bytes are replaced by their 32-byte hash, leaving the rest of kb zero. Keys of
    // 64 bytes or fewer are copied and zero-padded.
    if (keylen > BLOCK) blake2s(key, keylen, kb);
    else if (keylen > 0) __builtin_memcpy(kb, key, keylen);
    u8 ipad[BLOCK];
    u8 opad[BLOCK];
    for (u32 i = 0; i < BLOCK; ++i) {
        ipad[i] = static_cast<u8>(kb[i] ^ 0x36);
        opad[i] = static_cast<u8>(kb[i] ^ 0x5C);
    }
    u8 inner[32];
    blake2s_state st;
    // The state is restarted between the inner and outer hash because final wiped it. ok stays 1
    // only if both finals succeed, and unkeyed 32-byte states always do.
    blake2s_new(&st);
    blake2s_update(&st, ipad, BLOCK);
    blake2s_update(&st, data, len);
    u64 ok = blake2s_final(&st, inner);
    blake2s_new(&st);
    blake2s_update(&st, opad, BLOCK);
    blake2s_update(&st, inner, sizeof inner);
    ok &= blake2s_final(&st, out);
    crypto::wipe(kb, sizeof kb);
    crypto::wipe(ipad, sizeof ipad);
    crypto::wipe(opad, sizeof opad);
    crypto::wipe(inner, sizeof inner);
    crypto::wipe(&st, sizeof st);
    return ok;
}

u64 mac_equal(const u8* a, const u8* b, u64 len) { return ct::equal(a, b, len); }

}  // namespace blake2s
