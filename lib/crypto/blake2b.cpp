/*
 * Streams BLAKE2b over a state held by the caller. blake2b_new_keyed puts the parameter word into
 * h[0] and parks a zero-padded key as a full buffered block. blake2b_update compresses a block
 * only once a later byte shows it is not the last. blake2b_final pads, counts and compresses the
 * tail with the last flag, copies outlen bytes and wipes the state. Bad parameters leave outlen 0,
 * so update does nothing and final returns 0.
 */
#include "lib/crypto/blake2b.hpp"

#include "kernel/lib/checked.hpp"
#include "lib/crypto/wipe.hpp"

namespace blake2b {
namespace {

constexpr u64 IV[8] = {
    0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
    0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179,
};

// Rows 10 and 11 repeat rows 0 and 1, so round r uses row r directly.
constexpr u8 SIGMA[12][16] = {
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
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
};

// memcpy rather than a pointer cast, because update hands compress blocks straight from caller
// data at any alignment.
inline u64 load_le64(const u8* p) {
    u64 v;
    __builtin_memcpy(&v, p, 8);
    return v;  // x86-64 is little-endian
}

// t1:t0 is one 128-bit byte count. A wrapped low word comes out smaller than the addend, so t1
// takes the carry: t0 = 2^64 - 64 plus 128 gives 64.
inline void add_counter(blake2b_state* st, u64 n) {
    st->t0 = wrap_add(st->t0, n);
    if (st->t0 < n) st->t1 = wrap_add<u64>(st->t1, 1);
}

}  // namespace

u64 iv(u64 i) { return IV[i]; }
u64 sigma(u64 row, u64 col) { return SIGMA[row][col]; }
u64 rotr64(u64 x, u64 n) { return __builtin_rotateright64(x, n & 63); }
u8 ld8(u64 base, u64 index) { return *reinterpret_cast<const u8*>(base + index); }
void st8(u64 base, u64 index, u64 value) { *reinterpret_cast<u8*>(base + index) = trunc<u8>(value); }

void g(u64 v[16], u64 a, u64 b, u64 c, u64 d, u64 x, u64 y) {
    v[a] = wrap_add(wrap_add(v[a], v[b]), x);
    v[d] = rotr64(v[d] ^ v[a], 32);
    v[c] = wrap_add(v[c], v[d]);
    v[b] = rotr64(v[b] ^ v[c], 24);
    v[a] = wrap_add(wrap_add(v[a], v[b]), y);
    v[d] = rotr64(v[d] ^ v[a], 16);
    v[c] = wrap_add(v[c], v[d]);
    v[b] = rotr64(v[b] ^ v[c], 63);
}

// Callers raise the counter before calling, so v[12] and v[13] hold the bytes hashed including
// this block, and the last flag inverts v[14]. Each of the 12 rounds mixes the four columns, then
// the four diagonals. Both halves of v are folded back into h, and m and v are wiped since they
// hold message words.
void compress(blake2b_state* st, const u8 block[128], u64 last) {
    u64 m[16];
    u64 v[16];
    for (u32 i = 0; i < 16; ++i) m[i] = load_le64(block + 8 * i);
    for (u32 i = 0; i < 8; ++i) {
        v[i] = st->h[i];
        v[i + 8] = IV[i];
    }
    v[12] ^= st->t0;
    v[13] ^= st->t1;
    if (last) v[14] = ~v[14];
    for (u32 r = 0; r < 12; ++r) {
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
    for (u32 i = 0; i < 8; ++i) st->h[i] ^= v[i] ^ v[i + 8];
    crypto::wipe(m, sizeof m);
    crypto::wipe(v, sizeof v);
}

blake2b_state* blake2b_new_keyed(blake2b_state* st, const u8* key, u64 keylen, u64 outlen) {
    blake2b_state s;
    __builtin_memset(&s, 0, sizeof s);
    if (outlen >= 1 && outlen <= MAX_OUT && keylen <= MAX_KEY) {
        for (u32 i = 0; i < 8; ++i) s.h[i] = IV[i];
        // keylen goes into the second byte and outlen into the lowest: a 32-byte key with 64
        // output bytes gives h[0] ^= 0x01012040.
        s.h[0] ^= 0x01010000ull ^ (keylen << 8) ^ outlen;
        // The rest of buf is already zero from the memset, which pads the key. With no data at
        // all, final still compresses this block and counts 128 bytes.
        if (keylen > 0) {
            __builtin_memcpy(s.buf, key, keylen);
            s.buflen = BLOCK;  // the key block goes first, as a full block
        }
        s.outlen = outlen;
    }
    __builtin_memcpy(st, &s, sizeof s);
    crypto::wipe(&s, sizeof s);
    return st;
}

blake2b_state* blake2b_new(blake2b_state* st) { return blake2b_new_keyed(st, nullptr, 0, MAX_OUT); }

void blake2b_update(blake2b_state* st, const u8* data, u64 len) {
    if (st->outlen == 0) return;
    while (len > 0) {
        // A full buffer is compressed only now that more input follows, so it is never the last
        // block.
        if (st->buflen == BLOCK) {
            add_counter(st, BLOCK);
            compress(st, st->buf, 0);
            st->buflen = 0;
        }
        // Whole blocks straight from the input, as long as one byte stays behind
        // for a later block: the last block must reach finishing.
        while (st->buflen == 0 && len > BLOCK) {
            // Example: 300 bytes into an empty state compress two blocks here (t0 = 256) and
            // buffer 44; final then brings t0 to 300.
            add_counter(st, BLOCK);
            compress(st, data, 0);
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

u64 blake2b_final(blake2b_state* st, u8* out) {
    if (st->outlen == 0) return 0;
    __builtin_memset(st->buf + st->buflen, 0, BLOCK - st->buflen);
    // Only the real tail bytes are counted, so an unkeyed empty message compresses one zero block
    // with counter 0.
    add_counter(st, st->buflen);
    compress(st, st->buf, 1);
    u8 full[64];
    // The h words are copied in memory order, which is little-endian, and then cut to outlen.
    __builtin_memcpy(full, st->h, sizeof full);
    __builtin_memcpy(out, full, st->outlen);
    crypto::wipe(full, sizeof full);
    crypto::wipe(st, sizeof *st);
    return 1;
}

// With bad parameters, update and final do nothing, 0 comes back and out is left untouched.
u64 blake2b_keyed(const u8* key, u64 keylen, const u8* data, u64 len, u8* out, u64 outlen) {
    blake2b_state st;
    blake2b_new_keyed(&st, key, keylen, outlen);
    blake2b_update(&st, data, len);
    u64 ok = blake2b_final(&st, out);
    crypto::wipe(&st, sizeof st);
    return ok;
}

u64 blake2b(const u8* data, u64 len, u8* out, u64 outlen) {
    return blake2b_keyed(nullptr, 0, data, len, out, outlen);
}

}  // namespace blake2b
