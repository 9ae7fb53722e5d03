#include "lib/crypto/sha256.hpp"

#include "kernel/lib/checked.hpp"
#include "lib/crypto/shani.hpp"
#include "lib/crypto/wipe.hpp"

namespace sha256 {
namespace {


constexpr u32 H0[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// 0 undecided (behaves as allowed), 1 allowed, 2 forbidden.
u64 shani_choice;

inline u32 ror(u32 x, u32 n) { return __builtin_rotateright32(x, n); }

inline u32 load_be32(const u8* p) {
    u32 v;
    __builtin_memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

inline void store_be32(u8* p, u32 v) {
    v = __builtin_bswap32(v);
    __builtin_memcpy(p, &v, 4);
}

inline void store_be64(u8* p, u64 v) {
    v = __builtin_bswap64(v);
    __builtin_memcpy(p, &v, 8);
}

void portable_blocks(sha256_state* st, const u8* p, u64 blocks) {
    u32 h[8], w[16];
    for (u32 i = 0; i < 8; ++i) h[i] = narrow<u32>(st->h[i]);
    for (; blocks > 0; --blocks, p += BLOCK) {
        u32 a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for (u32 t = 0; t < 64; ++t) {
            u32 wt;
            if (t < 16) {
                wt = load_be32(p + 4 * t);
            } else {
                u32 w15 = w[(t - 15) & 15], w2 = w[(t - 2) & 15];
                u32 s0 = ror(w15, 7) ^ ror(w15, 18) ^ (w15 >> 3);
                u32 s1 = ror(w2, 17) ^ ror(w2, 19) ^ (w2 >> 10);
                wt = wrap_add(wrap_add(w[t & 15], s0), wrap_add(w[(t - 7) & 15], s1));
            }
            w[t & 15] = wt;
            u32 S1 = ror(e, 6) ^ ror(e, 11) ^ ror(e, 25);
            u32 ch = (e & f) ^ (~e & g);
            u32 t1 = wrap_add(wrap_add(wrap_add(hh, S1), wrap_add(ch, ROUND_K[t])), wt);
            u32 S0 = ror(a, 2) ^ ror(a, 13) ^ ror(a, 22);
            u32 maj = (a & b) ^ (a & c) ^ (b & c);
            u32 t2 = wrap_add(S0, maj);
            hh = g;
            g = f;
            f = e;
            e = wrap_add(d, t1);
            d = c;
            c = b;
            b = a;
            a = wrap_add(t1, t2);
        }
        h[0] = wrap_add(h[0], a);
        h[1] = wrap_add(h[1], b);
        h[2] = wrap_add(h[2], c);
        h[3] = wrap_add(h[3], d);
        h[4] = wrap_add(h[4], e);
        h[5] = wrap_add(h[5], f);
        h[6] = wrap_add(h[6], g);
        h[7] = wrap_add(h[7], hh);
    }
    for (u32 i = 0; i < 8; ++i) st->h[i] = h[i];
    crypto::wipe(w, sizeof w);
    crypto::wipe(h, sizeof h);
}

// The path is chosen once per call; both give the same chaining values.
void blocks(sha256_state* st, const u8* p, u64 n) {
    if (shani_on()) shani::hash_blocks(st, p, n);
    else portable_blocks(st, p, n);
}

}  // namespace

u32 kconst(u64 i) { return ROUND_K[i]; }

u32 rotr(u32 x, u64 n) {
    index_in(n, 33);
    return n == 32 ? x : ror(x, static_cast<u32>(n));
}

u8 ld8(u64 base, u64 index) { return *reinterpret_cast<const u8*>(base + index); }
void st8(u64 base, u64 index, u64 value) { *reinterpret_cast<u8*>(base + index) = trunc<u8>(value); }

void use_shani(bool flag) { shani_choice = flag ? 1 : 2; }
bool shani_on() { return shani_choice != 2 && shani::usable(); }

sha256_state* sha256_new(sha256_state* st) {
    __builtin_memset(st, 0, sizeof *st);
    return st;
}

void begin(sha256_state* st) {
    for (u32 i = 0; i < 8; ++i) st->h[i] = H0[i];
    st->count = 0;
    st->total = 0;
    st->wraps = 0;
}

void compress(sha256_state* st, const u8 block[64]) { blocks(st, block, 1); }

// Whole blocks go straight from the caller's buffer when nothing is
// buffered; the digest is the same as feeding byte by byte.
void update(sha256_state* st, const u8* data, u64 len) {
    u64 count = index_in(st->count, BLOCK);
    u64 left = len;
    if (count > 0) {
        u64 take = left < BLOCK - count ? left : BLOCK - count;
        __builtin_memcpy(st->buf + count, data, take);
        count += take;
        data += take;
        left -= take;
        if (count == BLOCK) {
            blocks(st, st->buf, 1);
            count = 0;
        }
    }
    if (left >= BLOCK) {
        blocks(st, data, left / BLOCK);
        data += left - left % BLOCK;
        left %= BLOCK;
    }
    if (left > 0) {
        __builtin_memcpy(st->buf, data, left);
        count = left;
    }
    st->count = count;
    u64 total = wrap_add(st->total, len);
    if (total < st->total) st->wraps = wrap_add<u64>(st->wraps, 1);
    st->total = total;
}

void finish(sha256_state* st, u8 out[32]) {
    u64 bits = st->total << 3;
    u64 count = index_in(st->count, BLOCK);
    st->buf[count++] = 0x80;
    if (count > 56) {
        __builtin_memset(st->buf + count, 0, BLOCK - count);
        blocks(st, st->buf, 1);
        count = 0;
    }
    __builtin_memset(st->buf + count, 0, 56 - count);
    store_be64(st->buf + 56, bits);
    blocks(st, st->buf, 1);
    for (u32 i = 0; i < 8; ++i) store_be32(out + 4 * i, narrow<u32>(st->h[i]));
    crypto::wipe(st, sizeof *st);
}

void hash(const u8* data, u64 len, u8 out[32]) {
    sha256_state st;
    sha256_new(&st);
    begin(&st);
    update(&st, data, len);
    finish(&st, out);
}

void hmac(const u8* key, u64 key_len, const u8* data, u64 len, u8 out[32]) {
    u8 kb[BLOCK] = {}, pad[BLOCK], inner[DIGEST];
    if (key_len > BLOCK) hash(key, key_len, kb);
    else __builtin_memcpy(kb, key, key_len);
    sha256_state st;
    sha256_new(&st);
    for (u32 i = 0; i < BLOCK; ++i) pad[i] = kb[i] ^ 0x36;
    begin(&st);
    update(&st, pad, BLOCK);
    update(&st, data, len);
    finish(&st, inner);
    for (u32 i = 0; i < BLOCK; ++i) pad[i] = kb[i] ^ 0x5C;
    begin(&st);
    update(&st, pad, BLOCK);
    update(&st, inner, DIGEST);
    finish(&st, out);
    crypto::wipe(kb, sizeof kb);
    crypto::wipe(pad, sizeof pad);
    crypto::wipe(inner, sizeof inner);
}

}  // namespace sha256
