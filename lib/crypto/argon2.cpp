/*
 * Computes an Argon2 tag over a caller-supplied block matrix. prepare hashes the parameters,
 * password and salt into H0 with BLAKE2b and stretches it into columns 0 and 1 of every lane.
 * passes then runs fill_segment for each pass, slice and lane in that order. Each new block is G
 * of its predecessor and a reference block chosen from a pseudo-random 64-bit value. finish XORs
 * the last column of all lanes and hashes the result into the tag. The r/q working copies and the
 * scratch blocks are wiped once the loop that uses them ends.
 */
#include "lib/crypto/argon2.hpp"

#include "kernel/lib/checked.hpp"
#include "lib/crypto/blake2b.hpp"
#include "lib/crypto/wipe.hpp"

namespace argon2 {
namespace {

// Upper bound for every value hashed as 32 bits; also the mask that takes J1 from the low half of
// a reference value.
constexpr u64 MAX32 = 0xFFFFFFFFull;

// Returns a + b + 2 * lo32(a) * lo32(b) mod 2^64; for example a = 3, b = 5 gives 3 + 5 + 30 = 38.
[[gnu::always_inline]] inline u64 fblamka(u64 a, u64 b) {
    // lo32 * lo32 stays below 2^64; only the doubling and the sums wrap.
    u64 lo = wrap_mul(a & MAX32, b & MAX32);
    return wrap_add(wrap_add(a, b), wrap_add(lo, lo));
}

// Quarter-round on four words: each sum goes through fblamka, and the rotations are 32, 24, 16 and
// 63.
[[gnu::always_inline]] inline void gb4(u64& a, u64& b, u64& c, u64& d) {
    a = fblamka(a, b);
    d = __builtin_rotateright64(d ^ a, 32);
    c = fblamka(c, d);
    b = __builtin_rotateright64(b ^ c, 24);
    a = fblamka(a, b);
    d = __builtin_rotateright64(d ^ a, 16);
    c = fblamka(c, d);
    b = __builtin_rotateright64(b ^ c, 63);
}

// Treats the 16 words as a 4x4 array: the first four calls mix its columns, the last four its
// diagonals.
[[gnu::always_inline]] inline void p16(u64& v0, u64& v1, u64& v2, u64& v3, u64& v4, u64& v5, u64& v6,
                                       u64& v7, u64& v8, u64& v9, u64& v10, u64& v11, u64& v12,
                                       u64& v13, u64& v14, u64& v15) {
    gb4(v0, v4, v8, v12);
    gb4(v1, v5, v9, v13);
    gb4(v2, v6, v10, v14);
    gb4(v3, v7, v11, v15);
    gb4(v0, v5, v10, v15);
    gb4(v1, v6, v11, v12);
    gb4(v2, v7, v8, v13);
    gb4(v3, v4, v9, v14);
}

// q := P applied to the rows, then the columns, of r; then q ^= r.
void g_core(const u64* r, u64* q) {
    __builtin_memcpy(q, r, BLOCK);
    // Rows are 16 consecutive words (128 bytes), eight per block.
    for (u32 i = 0; i < 8; ++i) {
        u64* w = q + 16 * i;
        p16(w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10], w[11], w[12], w[13],
            w[14], w[15]);
    }
    // A column takes the word pair 2i, 2i+1 from each of the eight rows, 16 words apart.
    for (u32 i = 0; i < 8; ++i) {
        u64* w = q + 2 * i;
        p16(w[0], w[1], w[16], w[17], w[32], w[33], w[48], w[49], w[64], w[65], w[80], w[81], w[96],
            w[97], w[112], w[113]);
    }
    // Feed-forward of the input, so the result is P(R) ^ R.
    for (u32 i = 0; i < WORDS; ++i) q[i] ^= r[i];
}

// G with the two working copies supplied by the caller, so that one segment
// wipes them once instead of once per block.
void g_into(u8* out, const u8* x, const u8* y, bool xor_old, u64* r, u64* q) {
    __builtin_memcpy(r, x, BLOCK);
    for (u32 i = 0; i < WORDS; ++i) r[i] ^= qget(y, i);
    g_core(r, q);
    // Later passes XOR into the block's old content; out is read here before the copy below
    // overwrites it.
    if (xor_old) {
        for (u32 i = 0; i < WORDS; ++i) q[i] ^= qget(out, i);
    }
    __builtin_memcpy(out, q, BLOCK);
}

// Lanes lie one after another, lanelen blocks each; lane 1, lanelen 8, col 3 is block 11, byte
// 11264.
u8* block_at(u8* matrix, u64 lane, u64 lanelen, u64 col) {
    return matrix + (lane * lanelen + col) * BLOCK;
}

}  // namespace

void put_le32(u8* buf, u64 off, u64 value) {
    for (u32 i = 0; i < 4; ++i) buf[off + i] = trunc<u8>(value >> (8 * i));
}
// Masking n keeps the rotation count in 0..63, so n = 64 rotates by 0.
u64 rotr64(u64 x, u64 n) { return __builtin_rotateright64(x, n & 63); }
u8 ld8(u64 base, u64 index) { return *reinterpret_cast<const u8*>(base + index); }
void st8(u64 base, u64 index, u64 value) { *reinterpret_cast<u8*>(base + index) = trunc<u8>(value); }

// memcpy gives an unaligned little-endian word load from the byte block.
u64 qget(const u8* block, u64 i) {
    u64 v;
    __builtin_memcpy(&v, block + 8 * index_in(i, WORDS), 8);
    return v;
}

void qput(u8* block, u64 i, u64 value) { __builtin_memcpy(block + 8 * index_in(i, WORDS), &value, 8); }

void gb(u64 v[16], u64 a, u64 b, u64 c, u64 d) {
    gb4(v[index_in(a, 16)], v[index_in(b, 16)], v[index_in(c, 16)], v[index_in(d, 16)]);
}

void perm(u64 w[16]) {
    p16(w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10], w[11], w[12], w[13], w[14],
        w[15]);
}

void compress_g(u8* out, const u8* x, const u8* y, u64 xor_flag) {
    u64 r[WORDS];
    u64 q[WORDS];
    g_into(out, x, y, xor_flag != 0, r, q);
    crypto::wipe(r, sizeof r);
    crypto::wipe(q, sizeof q);
}

u64 geometrie_ok(u64 t, u64 m, u64 p, u64 saltlen, u64 taglen) {
    // Every value enters H0 as 32 bits; larger ones would be silently cut.
    if (t < 1 || t > MAX32) return 0;
    if (p < 1 || p > 0xFFFFFFull) return 0;
    if (saltlen < 8 || saltlen > MAX32) return 0;
    if (taglen < 4 || taglen > MAX32) return 0;
    // m >= 8p makes q = m / 4p at least 2; for example m = 8, p = 1 gives q = 2.
    if (m > MAX32 || m < 8 * p) return 0;
    return geometrie_seglen(m, p) >= 2 ? 1 : 0;
}

// Floors, so blocks beyond 4qp are unused: m = 100, p = 3 gives q = 8 and 96 blocks.
u64 geometrie_seglen(u64 m, u64 p) { return m / (4 * p); }

u64 h_prime(const u8* in, u64 inlen, u8* out, u64 outlen) {
    if (outlen == 0 || outlen > MAX32) return 0;
    u8 le[4];
    put_le32(le, 0, outlen);
    blake2b_state st;
    // Short outputs take a single BLAKE2b hash of le32(outlen) || in with the digest length set to
    // outlen.
    if (outlen <= blake2b::MAX_OUT) {
        blake2b::blake2b_new_keyed(&st, nullptr, 0, outlen);
        blake2b::blake2b_update(&st, le, 4);
        blake2b::blake2b_update(&st, in, inlen);
        blake2b::blake2b_final(&st, out);
        return 1;
    }
    u8 v[64];
    blake2b::blake2b_new(&st);
    blake2b::blake2b_update(&st, le, 4);
    blake2b::blake2b_update(&st, in, inlen);
    blake2b::blake2b_final(&st, v);
    __builtin_memcpy(out, v, 32);
    u64 pos = 32;
    u64 rest = outlen - 32;
    // Each round emits the first 32 bytes of V and rehashes all 64. For outlen 1024 the loop runs
    // 29 times, so pos reaches 960 and the last hash fills the final 64 bytes.
    while (rest > 64) {
        blake2b::blake2b(v, 64, v, 64);
        __builtin_memcpy(out + pos, v, 32);
        pos += 32;
        rest -= 32;
    }
    blake2b::blake2b(v, 64, out + pos, rest);
    crypto::wipe(v, sizeof v);
    return 1;
}

u64 prepare(const u8* pwd, u64 pwdlen, const u8* salt, u64 saltlen, u64 t, u64 m, u64 p,
            u8* matrix, u64 taglen, u64 y) {
    if (!geometrie_ok(t, m, p, saltlen, taglen) || pwdlen > MAX32 || y > TYPE_ID) return 0;
    u64 lanelen = 4 * geometrie_seglen(m, p);

    // Holds the 64-byte H0, then the column at offset 64 and the lane at offset 68, both 32-bit
    // little-endian.
    u8 buf[72];
    blake2b_state st;
    blake2b::blake2b_new(&st);
    // Hashed in the order p, tag length, m, t, version, type.
    const u64 head[6] = {p, taglen, m, t, VERSION, y};
    for (u64 v : head) {
        put_le32(buf, 0, v);
        blake2b::blake2b_update(&st, buf, 4);
    }
    put_le32(buf, 0, pwdlen);
    blake2b::blake2b_update(&st, buf, 4);
    blake2b::blake2b_update(&st, pwd, pwdlen);
    put_le32(buf, 0, saltlen);
    blake2b::blake2b_update(&st, buf, 4);
    blake2b::blake2b_update(&st, salt, saltlen);
    put_le32(buf, 0, 0);  // no secret
    blake2b::blake2b_update(&st, buf, 4);
    blake2b::blake2b_update(&st, buf, 4);  // no associated data
    blake2b::blake2b_final(&st, buf);

    for (u64 l = 0; l < p; ++l) {
        put_le32(buf, 68, l);
        for (u64 c = 0; c < 2; ++c) {
            put_le32(buf, 64, c);
            h_prime(buf, sizeof buf, block_at(matrix, l, lanelen, c), BLOCK);
        }
    }
    crypto::wipe(buf, sizeof buf);
    return 1;
}

u64 index_alpha(u64 j1, u64 lanelen, u64 q, u64 pass, u64 slice, u64 index, u64 same_lane) {
    u64 w;
    // w counts the blocks the reference may land on. In the first slice of pass 0 this is the
    // lane's earlier blocks except the predecessor. For another lane the current segment is
    // excluded, and one more block is excluded when index is 0.
    if (pass == 0 && slice == 0) w = index - 1;
    else if (pass == 0) w = same_lane ? slice * q + index - 1 : slice * q - (index == 0 ? 1 : 0);
    else w = same_lane ? lanelen - q + index - 1 : lanelen - q - (index == 0 ? 1 : 0);
    // Squaring J1 biases rel toward recent blocks. For example w = 10 and J1 = 2^31 give x = 2^30,
    // (w * x) >> 32 = 2 and rel = 7.
    u64 x = (j1 * j1) >> 32;
    u64 rel = w - 1 - ((w * x) >> 32);
    // After pass 0 the window begins at the next slice and wraps through the modulo.
    u64 start = (pass == 0 || slice == 3) ? 0 : (slice + 1) * q;
    return (start + rel) % lanelen;
}

void fill_segment(u8* matrix, u64 pass, u64 slice, u64 lane, u64 p, u64 lanelen, u64 q, u64 mprime,
                  u64 t, u64 y, u8* addr, u8* input) {
    // The address block is used for type i, and for type id in slices 0 and 1 of pass 0; all other
    // segments take J from the previous block.
    bool indep = y == TYPE_I || (y == TYPE_ID && pass == 0 && slice < 2);
    // Columns 0 and 1 already hold prepare's blocks.
    u64 first = (pass == 0 && slice == 0) ? 2 : 0;
    u64 r[WORDS];
    u64 w[WORDS];
    if (indep) {
        __builtin_memset(input, 0, BLOCK);
        const u64 head[6] = {pass, lane, slice, mprime, t, y};
        for (u32 i = 0; i < 6; ++i) qput(input, i, head[i]);
    }
    for (u64 i = first; i < q; ++i) {
        u64 cur = slice * q + i;
        // In slice 0 the first block's predecessor wraps to the lane's last column.
        u64 prev = (slice == 0 && i == 0) ? lanelen - 1 : cur - 1;
        const u8* prevb = block_at(matrix, lane, lanelen, prev);
        u64 j;
        if (indep) {
            // Every 128 blocks the counter in word 6 advances and addr becomes G(0, G(0, input)),
            // which yields 128 new reference values.
            if (i == first || i % WORDS == 0) {
                qput(input, 6, i / WORDS + 1);
                __builtin_memcpy(r, input, BLOCK);
                g_core(r, w);
                __builtin_memcpy(r, w, BLOCK);
                g_core(r, w);
                __builtin_memcpy(addr, w, BLOCK);
            }
            j = qget(addr, i % WORDS);
        } else {
            j = qget(prevb, 0);
        }
        // Slice 0 of pass 0 never references another lane.
        u64 reflane = (pass == 0 && slice == 0) ? lane : (j >> 32) % p;
        u64 refcol = index_alpha(j & MAX32, lanelen, q, pass, slice, i, reflane == lane ? 1 : 0);
        g_into(block_at(matrix, lane, lanelen, cur), prevb, block_at(matrix, reflane, lanelen, refcol),
               pass > 0, r, w);
    }
    crypto::wipe(r, sizeof r);
    crypto::wipe(w, sizeof w);
}

// Reads the matrix only; the const_cast only lets block_at be reused.
u64 finish(const u8* matrix, u64 p, u64 lanelen, u8* out, u64 taglen) {
    if (taglen == 0 || taglen > MAX32) return 0;
    u8 c[BLOCK];
    u8* mx = const_cast<u8*>(matrix);
    __builtin_memcpy(c, block_at(mx, 0, lanelen, lanelen - 1), BLOCK);
    for (u64 l = 1; l < p; ++l) {
        const u8* b = block_at(mx, l, lanelen, lanelen - 1);
        for (u32 i = 0; i < BLOCK; ++i) c[i] ^= b[i];
    }
    u64 ok = h_prime(c, BLOCK, out, taglen);
    crypto::wipe(c, sizeof c);
    return ok;
}

u64 passes(u8* matrix, u64 t, u64 p, u64 lanelen, u64 q, u64 mprime, u64 y) {
    u8 addr[BLOCK];
    u8 input[BLOCK];
    // Completing all lanes of a slice before the next keeps the slice barrier; one addr/input pair
    // serves every call because the calls run in sequence.
    for (u64 r = 0; r < t; ++r)
        for (u64 s = 0; s < 4; ++s)
            for (u64 l = 0; l < p; ++l) fill_segment(matrix, r, s, l, p, lanelen, q, mprime, t, y, addr, input);
    crypto::wipe(addr, sizeof addr);
    crypto::wipe(input, sizeof input);
    return 1;
}

u64 argon2_any(const u8* pwd, u64 pwdlen, const u8* salt, u64 saltlen, u64 t, u64 m, u64 p,
               u8* matrix, u8* out, u64 taglen, u64 y) {
    if (!geometrie_ok(t, m, p, saltlen, taglen) || pwdlen > MAX32 || y > TYPE_ID) return 0;
    u64 q = geometrie_seglen(m, p);
    u64 lanelen = 4 * q;
    // mprime counts the blocks actually used (4qp), which can be below m, and it enters each
    // address input block.
    u64 mprime = lanelen * p;
    if (!prepare(pwd, pwdlen, salt, saltlen, t, m, p, matrix, taglen, y)) return 0;
    passes(matrix, t, p, lanelen, q, mprime, y);
    return finish(matrix, p, lanelen, out, taglen);
}

u64 argon2id(const u8* pwd, u64 pwdlen, const u8* salt, u64 saltlen, u64 t, u64 m, u64 p,
             u8* matrix, u8* out, u64 taglen) {
    return argon2_any(pwd, pwdlen, salt, saltlen, t, m, p, matrix, out, taglen, TYPE_ID);
}

}  // namespace argon2
