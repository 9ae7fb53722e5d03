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

[[gnu::always_inline]] inline u32 add(u32 a, u32 b) { return wrap_add(a, b); }

// One round with the working variables passed in their rotated roles, so no
// register moves between rounds: only d and h change.
[[gnu::always_inline]] inline void round(u32 a, u32 b, u32 c, u32& d, u32 e, u32 f, u32 g, u32& h, u32 kw) {
    u32 t1 = add(add(h, ror(e, 6) ^ ror(e, 11) ^ ror(e, 25)), add(g ^ (e & (f ^ g)), kw));
    d = add(d, t1);
    h = add(t1, add(ror(a, 2) ^ ror(a, 13) ^ ror(a, 22), (a & b) | (c & (a | b))));
}

// Word I of this group of sixteen: as loaded for the first group, else the
// next schedule word put in place of w[I] in the rolling window.
template <u32 I, bool SCHED> [[gnu::always_inline]] inline u32 word(u32 w[16]) {
    if (!SCHED) return w[I];
    u32 w15 = w[(I + 1) & 15], w2 = w[(I + 14) & 15];
    u32 s0 = ror(w15, 7) ^ ror(w15, 18) ^ (w15 >> 3);
    u32 s1 = ror(w2, 17) ^ ror(w2, 19) ^ (w2 >> 10);
    w[I] = add(add(w[I], s0), add(w[(I + 9) & 15], s1));
    return w[I];
}

// Sixteen rounds from k with constant indexes throughout, so the state and
// the window stay in registers and fixed stack slots.
template <bool SCHED> [[gnu::always_inline]] inline void rounds16(u32 v[8], u32 w[16], const u32* k) {
    u32 a = v[0], b = v[1], c = v[2], d = v[3], e = v[4], f = v[5], g = v[6], h = v[7];
    round(a, b, c, d, e, f, g, h, add(k[0], word<0, SCHED>(w)));
    round(h, a, b, c, d, e, f, g, add(k[1], word<1, SCHED>(w)));
    round(g, h, a, b, c, d, e, f, add(k[2], word<2, SCHED>(w)));
    round(f, g, h, a, b, c, d, e, add(k[3], word<3, SCHED>(w)));
    round(e, f, g, h, a, b, c, d, add(k[4], word<4, SCHED>(w)));
    round(d, e, f, g, h, a, b, c, add(k[5], word<5, SCHED>(w)));
    round(c, d, e, f, g, h, a, b, add(k[6], word<6, SCHED>(w)));
    round(b, c, d, e, f, g, h, a, add(k[7], word<7, SCHED>(w)));
    round(a, b, c, d, e, f, g, h, add(k[8], word<8, SCHED>(w)));
    round(h, a, b, c, d, e, f, g, add(k[9], word<9, SCHED>(w)));
    round(g, h, a, b, c, d, e, f, add(k[10], word<10, SCHED>(w)));
    round(f, g, h, a, b, c, d, e, add(k[11], word<11, SCHED>(w)));
    round(e, f, g, h, a, b, c, d, add(k[12], word<12, SCHED>(w)));
    round(d, e, f, g, h, a, b, c, add(k[13], word<13, SCHED>(w)));
    round(c, d, e, f, g, h, a, b, add(k[14], word<14, SCHED>(w)));
    round(b, c, d, e, f, g, h, a, add(k[15], word<15, SCHED>(w)));
    v[0] = a, v[1] = b, v[2] = c, v[3] = d, v[4] = e, v[5] = f, v[6] = g, v[7] = h;
}

void portable_blocks(sha256_state* st, const u8* p, u64 blocks) {
    u32 h[8], v[8], w[16];
    for (u32 i = 0; i < 8; ++i) h[i] = narrow<u32>(st->h[i]);
    for (; blocks > 0; --blocks, p += BLOCK) {
        for (u32 i = 0; i < 8; ++i) v[i] = h[i];
        for (u32 i = 0; i < 16; ++i) w[i] = load_be32(p + 4 * i);
        rounds16<false>(v, w, ROUND_K);
        for (u32 t = 16; t < 64; t += 16) rounds16<true>(v, w, ROUND_K + t);
        for (u32 i = 0; i < 8; ++i) h[i] = add(h[i], v[i]);
    }
    for (u32 i = 0; i < 8; ++i) st->h[i] = h[i];
    crypto::wipe_words(w);
    crypto::wipe_words(v);
    crypto::wipe_words(h);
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
