/*
 * Implements the AES block cipher on plain bytes and three modes over it. key_set expands a 16-,
 * 24- or 32-byte key into the round keys of an aes_key_schedule and marks it ready. encrypt_block
 * and decrypt_block run the rounds on a private 16-byte copy of the block. CMAC and key wrap build
 * their own schedule from the key they are given and wipe it afterwards. The CCM functions take a
 * schedule that key_set must already have made ready. CMAC and the CCM MAC share cbc_schritt as
 * their chaining step, and buffers holding key material, keystream or chaining values are wiped
 * before returning.
 */
#include "lib/crypto/aes.hpp"

#include "kernel/lib/checked.hpp"
#include "lib/crypto/wipe.hpp"

namespace aes {
namespace {

// Forward substitution table, indexed by state and key bytes in sub_bytes and in the key
// expansion.
constexpr u8 SBOX[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16,
};

// Inverse substitution table, used by inv_sub_bytes and rsbox.
constexpr u8 RSBOX[256] = {
    0x52, 0x09, 0x6a, 0xd5, 0x30, 0x36, 0xa5, 0x38, 0xbf, 0x40, 0xa3, 0x9e, 0x81, 0xf3, 0xd7, 0xfb,
    0x7c, 0xe3, 0x39, 0x82, 0x9b, 0x2f, 0xff, 0x87, 0x34, 0x8e, 0x43, 0x44, 0xc4, 0xde, 0xe9, 0xcb,
    0x54, 0x7b, 0x94, 0x32, 0xa6, 0xc2, 0x23, 0x3d, 0xee, 0x4c, 0x95, 0x0b, 0x42, 0xfa, 0xc3, 0x4e,
    0x08, 0x2e, 0xa1, 0x66, 0x28, 0xd9, 0x24, 0xb2, 0x76, 0x5b, 0xa2, 0x49, 0x6d, 0x8b, 0xd1, 0x25,
    0x72, 0xf8, 0xf6, 0x64, 0x86, 0x68, 0x98, 0x16, 0xd4, 0xa4, 0x5c, 0xcc, 0x5d, 0x65, 0xb6, 0x92,
    0x6c, 0x70, 0x48, 0x50, 0xfd, 0xed, 0xb9, 0xda, 0x5e, 0x15, 0x46, 0x57, 0xa7, 0x8d, 0x9d, 0x84,
    0x90, 0xd8, 0xab, 0x00, 0x8c, 0xbc, 0xd3, 0x0a, 0xf7, 0xe4, 0x58, 0x05, 0xb8, 0xb3, 0x45, 0x06,
    0xd0, 0x2c, 0x1e, 0x8f, 0xca, 0x3f, 0x0f, 0x02, 0xc1, 0xaf, 0xbd, 0x03, 0x01, 0x13, 0x8a, 0x6b,
    0x3a, 0x91, 0x11, 0x41, 0x4f, 0x67, 0xdc, 0xea, 0x97, 0xf2, 0xcf, 0xce, 0xf0, 0xb4, 0xe6, 0x73,
    0x96, 0xac, 0x74, 0x22, 0xe7, 0xad, 0x35, 0x85, 0xe2, 0xf9, 0x37, 0xe8, 0x1c, 0x75, 0xdf, 0x6e,
    0x47, 0xf1, 0x1a, 0x71, 0x1d, 0x29, 0xc5, 0x89, 0x6f, 0xb7, 0x62, 0x0e, 0xaa, 0x18, 0xbe, 0x1b,
    0xfc, 0x56, 0x3e, 0x4b, 0xc6, 0xd2, 0x79, 0x20, 0x9a, 0xdb, 0xc0, 0xfe, 0x78, 0xcd, 0x5a, 0xf4,
    0x1f, 0xdd, 0xa8, 0x33, 0x88, 0x07, 0xc7, 0x31, 0xb1, 0x12, 0x10, 0x59, 0x27, 0x80, 0xec, 0x5f,
    0x60, 0x51, 0x7f, 0xa9, 0x19, 0xb5, 0x4a, 0x0d, 0x2d, 0xe5, 0x7a, 0x9f, 0x93, 0xc9, 0x9c, 0xef,
    0xa0, 0xe0, 0x3b, 0x4d, 0xae, 0x2a, 0xf5, 0xb0, 0xc8, 0xeb, 0xbb, 0x3c, 0x83, 0x53, 0x99, 0x61,
    0x17, 0x2b, 0x04, 0x7e, 0xba, 0x77, 0xd6, 0x26, 0xe1, 0x69, 0x14, 0x63, 0x55, 0x21, 0x0c, 0x7d,
};

// dst may be the same buffer as a or b, because each byte is read before it is written at the same
// index.
inline void xor16(u8* dst, const u8* a, const u8* b) {
    for (u32 i = 0; i < 16; ++i) dst[i] = a[i] ^ b[i];
}

inline void sub_bytes(u8 s[16]) {
    for (u32 i = 0; i < 16; ++i) s[i] = SBOX[s[i]];
}

inline void inv_sub_bytes(u8 s[16]) {
    for (u32 i = 0; i < 16; ++i) s[i] = RSBOX[s[i]];
}

inline bool key_len_ok(u64 len) { return len == 16 || len == 24 || len == 32; }

}  // namespace

// There is no bounds check, so i must be below 256.
u8 sbox(u64 i) { return SBOX[i]; }
u8 rsbox(u64 i) { return RSBOX[i]; }

// Without a branch on the top bit, so the time does not depend on the byte.
u8 xtime(u8 b) { return static_cast<u8>((b << 1) ^ (0x1B & -(b >> 7))); }

// Multiplies in GF(2^8) with a fixed eight steps. It adds a·x^i whenever bit i of b is set, using
// -(bit) as a 0x00 or 0xFF mask. Example: gmul(3, 3) gives p = 3, then a = 6 and p = 3 ^ 6 = 5.
u8 gmul(u8 a, u8 b) {
    u8 p = 0;
    for (u32 i = 0; i < 8; ++i) {
        p ^= static_cast<u8>(a & -((b >> i) & 1));
        a = xtime(a);
    }
    return p;
}

// Reads or writes one byte at the raw address base + index. The stored value is narrowed by
// trunc<u8>.
u8 ld8(u64 base, u64 index) { return *reinterpret_cast<const u8*>(base + index); }
void st8(u64 base, u64 index, u64 value) { *reinterpret_cast<u8*>(base + index) = trunc<u8>(value); }

// Zeroing the whole struct leaves nr at 0 and ready at 0 until key_set succeeds.
aes_key_schedule* key_new(aes_key_schedule* ks) {
    __builtin_memset(ks, 0, sizeof *ks);
    return ks;
}

// Clearing ready first leaves a schedule that failed key_set unusable.
u64 key_set(aes_key_schedule* ks, const u8* key, u64 len) {
    ks->ready = 0;
    if (!key_len_ok(len)) return 0;
    u64 nk = len / 4;
    // 16, 24 and 32 bytes give nk = 4, 6, 8 and nr = 10, 12, 14. The expansion produces 4(nr+1)
    // words, which for 14 rounds is 60 words = 240 bytes, exactly the size of rk.
    u64 nr = nk + 6;
    ks->nr = nr;
    u8* w = ks->rk;
    __builtin_memcpy(w, key, len);
    u8 rcon = 0x01;
    for (u64 i = nk; i < 4 * (nr + 1); ++i) {
        u8 t[4];
        for (u32 b = 0; b < 4; ++b) t[b] = w[index_in(4 * (i - 1) + b, 240)];
        // Every nk-th word rotates the previous word one byte left, substitutes it, and XORs rcon
        // into the first byte; rcon then doubles by xtime.
        if (i % nk == 0) {
            u8 t0 = t[0];
            t[0] = static_cast<u8>(SBOX[t[1]] ^ rcon);
            t[1] = SBOX[t[2]];
            t[2] = SBOX[t[3]];
            t[3] = SBOX[t0];
            rcon = xtime(rcon);
        } else if (nk == 8 && i % 8 == 4) {
            // Only 256-bit keys substitute the middle word of each eight-word group.
            for (u32 b = 0; b < 4; ++b) t[b] = SBOX[t[b]];
        }
        // Each new word is the word nk places back XORed with the transformed previous word.
        for (u32 b = 0; b < 4; ++b) w[index_in(4 * i + b, 240)] = w[4 * (i - nk) + b] ^ t[b];
    }
    ks->ready = 1;
    return 1;
}

// Round key r starts at byte 16r; the bound of 225 keeps all 16 bytes inside rk.
void add_round_key(u8 state[16], const aes_key_schedule* ks, u64 r) {
    const u8* k = ks->rk + index_in(16 * r, 240 - 15);
    for (u32 i = 0; i < 16; ++i) state[i] ^= k[i];
}

// Byte r + 4c is row r of column c; row r moves left by r columns.
void shift_rows(u8 s[16]) {
    // Row 1 (bytes 1, 5, 9, 13) rotates left by one and row 2 is two swaps. Row 3 rotates left by
    // three, which is the same as rotating right by one.
    u8 t = s[1];
    s[1] = s[5], s[5] = s[9], s[9] = s[13], s[13] = t;
    t = s[2], s[2] = s[10], s[10] = t;
    t = s[6], s[6] = s[14], s[14] = t;
    t = s[15];
    s[15] = s[11], s[11] = s[7], s[7] = s[3], s[3] = t;
}

// Undoes shift_rows: row 1 rotates right by one and row 3 left by one, while row 2's swaps are
// their own inverse.
void inv_shift_rows(u8 s[16]) {
    u8 t = s[13];
    s[13] = s[9], s[9] = s[5], s[5] = s[1], s[1] = t;
    t = s[2], s[2] = s[10], s[10] = t;
    t = s[6], s[6] = s[14], s[14] = t;
    t = s[3];
    s[3] = s[7], s[7] = s[11], s[11] = s[15], s[15] = t;
}

void mix_columns(u8 s[16]) {
    for (u32 c = 0; c < 16; c += 4) {
        u8 a0 = s[c], a1 = s[c + 1], a2 = s[c + 2], a3 = s[c + 3];
        u8 all = a0 ^ a1 ^ a2 ^ a3;
        // Computes 2a0 ^ 3a1 ^ a2 ^ a3 with a single xtime: a0 ^ all leaves a1 ^ a2 ^ a3, and
        // xtime(a0 ^ a1) adds 2a0 ^ 2a1. The other three rows follow the same pattern rotated.
        s[c] = a0 ^ all ^ xtime(a0 ^ a1);
        s[c + 1] = a1 ^ all ^ xtime(a1 ^ a2);
        s[c + 2] = a2 ^ all ^ xtime(a2 ^ a3);
        s[c + 3] = a3 ^ all ^ xtime(a3 ^ a0);
    }
}

// The inverse matrix factors into MixColumns after a multiplication by
// {04}x^2 + {05}, which costs four xtime per column instead of sixteen
// general products.
void inv_mix_columns(u8 s[16]) {
    for (u32 c = 0; c < 16; c += 4) {
        // u and v are {04} times the sums of the opposite bytes in the column.
        u8 u = xtime(xtime(s[c] ^ s[c + 2]));
        u8 v = xtime(xtime(s[c + 1] ^ s[c + 3]));
        s[c] ^= u;
        s[c + 1] ^= v;
        s[c + 2] ^= u;
        s[c + 3] ^= v;
    }
    mix_columns(s);
}

// The rounds work on a local copy, so in and out may alias. nr comes from the schedule, so ks must
// have been set. There are nr - 1 full rounds, and the last round skips mix_columns.
void encrypt_block(const aes_key_schedule* ks, const u8 in[16], u8 out[16]) {
    u8 s[16];
    __builtin_memcpy(s, in, 16);
    u64 nr = ks->nr;
    add_round_key(s, ks, 0);
    for (u64 r = 1; r < nr; ++r) {
        sub_bytes(s);
        shift_rows(s);
        mix_columns(s);
        add_round_key(s, ks, r);
    }
    sub_bytes(s);
    shift_rows(s);
    add_round_key(s, ks, nr);
    __builtin_memcpy(out, s, 16);
    crypto::wipe(s, 16);
}

// Runs the rounds in straight inverse order, so the same schedule serves both directions. The
// unsigned loop ends when r drops to 0.
void decrypt_block(const aes_key_schedule* ks, const u8 in[16], u8 out[16]) {
    u8 s[16];
    __builtin_memcpy(s, in, 16);
    u64 nr = ks->nr;
    add_round_key(s, ks, nr);
    for (u64 r = nr - 1; r >= 1; --r) {
        inv_shift_rows(s);
        inv_sub_bytes(s);
        // The round key is removed before inv_mix_columns, the reverse of the encryption order.
        add_round_key(s, ks, r);
        inv_mix_columns(s);
    }
    inv_shift_rows(s);
    inv_sub_bytes(s);
    add_round_key(s, ks, 0);
    __builtin_memcpy(out, s, 16);
    crypto::wipe(s, 16);
}

// ---- CMAC ----

void shift_left_1(u8 b[16]) {
    // Bytes are big-endian: byte i takes the top bit of byte i + 1, and the top bit of byte 0 is
    // lost.
    for (u32 i = 0; i < 15; ++i) b[i] = static_cast<u8>((b[i] << 1) | (b[i + 1] >> 7));
    b[15] = static_cast<u8>(b[15] << 1);
}

namespace {

// Doubling in GF(2^128) with the big-endian bit order of CMAC.
void dbl(u8 b[16]) {
    u8 carry = b[0] >> 7;
    shift_left_1(b);
    // When the shifted-out bit was set, the mask -carry is 0xFF and 0x87 is reduced into the last
    // byte; otherwise nothing is added.
    b[15] ^= static_cast<u8>(0x87 & -carry);
}

}  // namespace

// L is the encryption of the zero block; K1 is L doubled and K2 is K1 doubled.
void subkey(const aes_key_schedule* ks, u8 k1[16], u8 k2[16]) {
    u8 l[16] = {};
    encrypt_block(ks, l, l);
    dbl(l);
    __builtin_memcpy(k1, l, 16);
    dbl(l);
    __builtin_memcpy(k2, l, 16);
    crypto::wipe(l, 16);
}

// Returns 0 before writing anything when the key length is bad.
u64 cmac(const u8* key, u64 key_len, const u8* msg, u64 len, u8 out[16]) {
    aes_key_schedule ks;
    key_new(&ks);
    if (!key_set(&ks, key, key_len)) return 0;
    u8 k1[16], k2[16], x[16] = {}, last[16];
    subkey(&ks, k1, k2);
    // n counts the blocks before the last one, so the last block always holds 1 to 16 bytes. For
    // example, len=32 gives n=1 and rest 16; len=20 gives n=1 and rest 4; len=0 gives n=0 and rest
    // 0.
    u64 n = len == 0 ? 0 : (len - 1) / 16;
    for (u64 i = 0; i < n; ++i) cbc_schritt(&ks, x, msg + 16 * i);
    u64 rest = len - 16 * n;
    // A full last block is masked with K1. A short or empty block gets 0x80 right after the data,
    // zeros after that, and is masked with K2. For len=20 the 0x80 goes to index 4.
    if (len > 0 && rest == 16) {
        xor16(last, msg + 16 * n, k1);
    } else {
        __builtin_memset(last, 0, 16);
        __builtin_memcpy(last, msg + 16 * n, rest);
        last[rest] = 0x80;
        xor16(last, last, k2);
    }
    cbc_schritt(&ks, x, last);
    __builtin_memcpy(out, x, 16);
    crypto::wipe(&ks, sizeof ks);
    crypto::wipe(k1, 16);
    crypto::wipe(k2, 16);
    crypto::wipe(x, 16);
    crypto::wipe(last, 16);
    return 1;
}

// One CBC-MAC step in place: x becomes the encryption of x ^ block.
void cbc_schritt(const aes_key_schedule* ks, u8 x[16], const u8 block[16]) {
    xor16(x, x, block);
    encrypt_block(ks, x, x);
}

// ---- Key wrap ----

namespace {

// Starting value of the integrity half, which key_unwrap compares against at the end.
constexpr u8 WRAP_IV[8] = {0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6};

// XORs t into the 8 bytes big-endian, with a[7] taking the lowest byte.
inline void xor_t(u8 a[8], u64 t) {
    for (u32 k = 0; k < 8; ++k) a[7 - k] ^= static_cast<u8>(t >> (8 * k));
}

}  // namespace

u64 key_wrap(const u8* kek, u64 kek_len, const u8* in, u64 len, u8* out) {
    // The limits give n between 2 and 32 half-blocks, so r[256] holds the whole input; out must
    // hold len + 8 bytes.
    if (len < 16 || len > 256 || len % 8 != 0) return 0;
    aes_key_schedule ks;
    key_new(&ks);
    if (!key_set(&ks, kek, kek_len)) return 0;
    u64 n = len / 8;
    u8 r[256], b[16];
    __builtin_memcpy(r, in, len);
    __builtin_memcpy(b, WRAP_IV, 8);
    // b[0..7] carries the integrity value and b[8..15] the current half-block. The step counter
    // n·j + i runs from 1 to 6n in order.
    for (u64 j = 0; j < 6; ++j) {
        for (u64 i = 1; i <= n; ++i) {
            u8* ri = r + 8 * (i - 1);
            __builtin_memcpy(b + 8, ri, 8);
            encrypt_block(&ks, b, b);
            xor_t(b, n * j + i);
            __builtin_memcpy(ri, b + 8, 8);
        }
    }
    __builtin_memcpy(out, b, 8);
    __builtin_memcpy(out + 8, r, len);
    crypto::wipe(&ks, sizeof ks);
    crypto::wipe(r, sizeof r);
    crypto::wipe(b, sizeof b);
    return 1;
}

u64 key_unwrap(const u8* kek, u64 kek_len, const u8* in, u64 len, u8* out) {
    if (len < 24 || len > 264 || len % 8 != 0) return 0;
    aes_key_schedule ks;
    key_new(&ks);
    if (!key_set(&ks, kek, kek_len)) return 0;
    // After the leading integrity half, n = len / 8 - 1 half-blocks remain, at most 32.
    u64 n = len / 8 - 1;
    u8 r[256], b[16];
    __builtin_memcpy(b, in, 8);
    __builtin_memcpy(r, in + 8, 8 * n);
    // Walks the steps backwards from 6n to 1, XORing the step counter before each decryption, the
    // mirror of key_wrap.
    for (u64 step = 6; step > 0; --step) {
        u64 j = step - 1;
        for (u64 i = n; i >= 1; --i) {
            u8* ri = r + 8 * (i - 1);
            xor_t(b, n * j + i);
            __builtin_memcpy(b + 8, ri, 8);
            decrypt_block(&ks, b, b);
            __builtin_memcpy(ri, b + 8, 8);
        }
    }
    // The check ORs all byte differences instead of stopping at the first one, and out is written
    // only on a match.
    u8 diff = 0;
    for (u32 k = 0; k < 8; ++k) diff |= b[k] ^ WRAP_IV[k];
    u64 ok = diff == 0;
    if (ok) __builtin_memcpy(out, r, 8 * n);
    crypto::wipe(&ks, sizeof ks);
    crypto::wipe(r, sizeof r);
    crypto::wipe(b, sizeof b);
    return ok;
}

// ---- CCM ----

u64 ccm_pruefe(u64 nonce_len, u64 msg_len, u64 tag_len) {
    // Nonces must be 7 to 13 bytes and tags must be even lengths from 4 to 16.
    if (nonce_len < 7 || nonce_len > 13) return 0;
    if (tag_len < 4 || tag_len > 16 || tag_len % 2 != 0) return 0;
    // The length field takes l = 15 - nonce_len bytes and msg_len must fit in it. For example, a
    // 13-byte nonce gives l=2, which allows messages below 65536 bytes. With l of 8 any u64 length
    // fits.
    u64 l = 15 - nonce_len;
    if (l < 8 && (msg_len >> (8 * l)) != 0) return 0;
    return 1;
}

void ccm_a(const u8* nonce, u64 nonce_len, u64 counter, u8 out[16]) {
    u64 l = 15 - nonce_len;
    // The flags byte holds only l - 1. The counter follows the nonce big-endian in the last l
    // bytes, and positions beyond the eighth byte stay zero.
    out[0] = static_cast<u8>(l - 1);
    __builtin_memcpy(out + 1, nonce, nonce_len);
    for (u64 k = 0; k < l; ++k) out[15 - k] = static_cast<u8>(k < 8 ? counter >> (8 * k) : 0);
}

void ccm_mac(const aes_key_schedule* ks, const u8* nonce, u64 nonce_len, const u8* ad, u64 ad_len,
             const u8* msg, u64 msg_len, u64 tag_len, u8* out) {
    u64 l = 15 - nonce_len;
    u8 x[16] = {}, b[16];
    // B0's flags set 64 when there is associated data, add 8·(tag_len - 2)/2 and add l - 1. For
    // example, a 13-byte nonce, an 8-byte tag and some data give 64 + 24 + 1 = 89.
    b[0] = static_cast<u8>((ad_len > 0 ? 64 : 0) + 8 * ((tag_len - 2) / 2) + (l - 1));
    __builtin_memcpy(b + 1, nonce, nonce_len);
    // The message length is written big-endian into the last l bytes, like the counter in ccm_a.
    for (u64 k = 0; k < l; ++k) b[15 - k] = static_cast<u8>(k < 8 ? msg_len >> (8 * k) : 0);
    cbc_schritt(ks, x, b);
    if (ad_len > 0) {
        // The first block carries the two length bytes and 14 bytes of data.
        __builtin_memset(b, 0, 16);
        b[0] = static_cast<u8>(ad_len >> 8);
        b[1] = static_cast<u8>(ad_len);
        // The two-byte prefix is enough because both callers reject ad_len above CCM_AD_MAX.
        u64 take = ad_len < 14 ? ad_len : 14;
        __builtin_memcpy(b + 2, ad, take);
        cbc_schritt(ks, x, b);
        // Later data blocks and message blocks are zero-padded to 16 bytes, and the message starts
        // in a fresh block.
        for (u64 pos = take; pos < ad_len; pos += 16) {
            u64 n = ad_len - pos < 16 ? ad_len - pos : 16;
            __builtin_memset(b, 0, 16);
            __builtin_memcpy(b, ad + pos, n);
            cbc_schritt(ks, x, b);
        }
    }
    for (u64 pos = 0; pos < msg_len; pos += 16) {
        u64 n = msg_len - pos < 16 ? msg_len - pos : 16;
        __builtin_memset(b, 0, 16);
        __builtin_memcpy(b, msg + pos, n);
        cbc_schritt(ks, x, b);
    }
    // The tag is returned unmasked; the callers XOR it with the keystream of counter 0.
    __builtin_memcpy(out, x, tag_len);
    crypto::wipe(x, 16);
    crypto::wipe(b, 16);
}

// Each 16-byte step encrypts the next counter block and XORs as many bytes as remain. Every byte
// is read before it is written, so in and out may be the same buffer.
void ccm_ctr(const aes_key_schedule* ks, const u8* nonce, u64 nonce_len, u64 first, const u8* in, u8* out,
             u64 len) {
    u8 a[16], s[16];
    u64 ctr = first;
    for (u64 pos = 0; pos < len; pos += 16) {
        ccm_a(nonce, nonce_len, ctr, a);
        encrypt_block(ks, a, s);
        u64 n = len - pos < 16 ? len - pos : 16;
        for (u64 k = 0; k < n; ++k) out[pos + k] = in[pos + k] ^ s[k];
        ctr = wrap_add<u64>(ctr, 1);
    }
    crypto::wipe(s, 16);
}

namespace {

// Keeps ad_len within the two-byte length prefix that ccm_mac writes.
constexpr u64 CCM_AD_MAX = 65279;

}  // namespace

// The MAC is taken over the plaintext. Counter 0's keystream masks the tag, and the message uses
// counters from 1 on. out receives msg_len + tag_len bytes.
u64 ccm_encrypt(const aes_key_schedule* ks, const u8* nonce, u64 nonce_len, const u8* ad, u64 ad_len,
                const u8* msg, u64 msg_len, u64 tag_len, u8* out) {
    if (ks->ready != 1 || !ccm_pruefe(nonce_len, msg_len, tag_len) || ad_len > CCM_AD_MAX) return 0;
    u8 t[16], a[16], s0[16];
    ccm_mac(ks, nonce, nonce_len, ad, ad_len, msg, msg_len, tag_len, t);
    ccm_a(nonce, nonce_len, 0, a);
    encrypt_block(ks, a, s0);
    ccm_ctr(ks, nonce, nonce_len, 1, msg, out, msg_len);
    for (u64 k = 0; k < tag_len; ++k) out[msg_len + k] = t[k] ^ s0[k];
    crypto::wipe(t, 16);
    crypto::wipe(s0, 16);
    return 1;
}

u64 ccm_decrypt(const aes_key_schedule* ks, const u8* nonce, u64 nonce_len, const u8* ad, u64 ad_len,
                const u8* in, u64 in_len, u64 tag_len, u8* out) {
    // Checking in_len against tag_len first keeps the subtraction below from wrapping.
    if (ks->ready != 1 || in_len < tag_len || ad_len > CCM_AD_MAX) return 0;
    u64 msg_len = in_len - tag_len;
    if (!ccm_pruefe(nonce_len, msg_len, tag_len)) return 0;
    u8 got[16], t[16], a[16], s0[16];
    // The received tag is copied before out is written.
    __builtin_memcpy(got, in + msg_len, tag_len);
    ccm_ctr(ks, nonce, nonce_len, 1, in, out, msg_len);
    // The MAC is computed over the decrypted message, so out already holds plaintext at this
    // point.
    ccm_mac(ks, nonce, nonce_len, ad, ad_len, out, msg_len, tag_len, t);
    ccm_a(nonce, nonce_len, 0, a);
    encrypt_block(ks, a, s0);
    u8 diff = 0;
    // The masked tag is compared byte by byte with OR accumulation, without stopping early.
    for (u64 k = 0; k < tag_len; ++k) diff |= t[k] ^ s0[k] ^ got[k];
    crypto::wipe(t, 16);
    crypto::wipe(s0, 16);
    if (diff != 0) {
        // On a mismatch the plaintext already written is zeroed before returning 0.
        crypto::wipe(out, msg_len);
        return 0;
    }
    return 1;
}

}  // namespace aes
