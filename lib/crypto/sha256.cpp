#include "lib/crypto/sha256.hpp"

#include "kernel/lib/checked.hpp"
#include "lib/crypto/cpufeat.hpp"
#include "lib/crypto/sha2.hpp"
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

struct Sigmas {
    using Word = u32;
    static constexpr u32 S0[3] = {2, 13, 22}, S1[3] = {6, 11, 25}, s0[3] = {7, 18, 3}, s1[3] = {17, 19, 10};
};

[[gnu::always_inline]] inline void blocks_body(sha256_state* st, const u8* p, u64 blocks) {
    u32 h[8], v[8], w[16];
    for (u32 i = 0; i < 8; ++i) h[i] = narrow<u32>(st->h[i]);
    for (; blocks > 0; --blocks, p += BLOCK) {
        for (u32 i = 0; i < 8; ++i) v[i] = h[i];
        for (u32 i = 0; i < 16; ++i) w[i] = load_be32(p + 4 * i);
        sha2::rounds16<Sigmas, false>(v, w, ROUND_K);
        // Unrolled, so that every round's constant has a fixed address.
#pragma clang loop unroll(full)
        for (u32 t = 16; t < 64; t += 16) sha2::rounds16<Sigmas, true>(v, w, ROUND_K + t);
        for (u32 i = 0; i < 8; ++i) h[i] = add(h[i], v[i]);
    }
    for (u32 i = 0; i < 8; ++i) st->h[i] = h[i];
    crypto::wipe_words(w);
    crypto::wipe_words(v);
    crypto::wipe_words(h);
}

void blocks_plain(sha256_state* st, const u8* p, u64 blocks) { blocks_body(st, p, blocks); }

// The same code where the rotations may be rorx, which leaves its source
// alone and so saves the copies the two-operand rotate needs.
__attribute__((target("bmi2"))) void blocks_bmi2(sha256_state* st, const u8* p, u64 blocks) {
    blocks_body(st, p, blocks);
}

void portable_blocks(sha256_state* st, const u8* p, u64 blocks) {
    if (cpufeat::bmi2()) blocks_bmi2(st, p, blocks);
    else blocks_plain(st, p, blocks);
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
