// ChaCha20, Poly1305 and their AEAD (RFC 8439), plus HChaCha20 and
// XChaCha20-Poly1305 with 24-byte nonces (draft-irtf-cfrg-xchacha). The
// WireGuard tunnel seals and opens its handshake fields, transport data and
// cookies with them. The portable code takes one 64-byte block at a time;
// ChaCha20 may also run several blocks at once with SSE2 or AVX2.
#pragma once
#include "kernel/lib/types.hpp"

struct poly1305_state {
    u64 r[5];     // clamped r as two 64-bit words, then 5/4 of the high one; r[3..4] zero
    u64 h[5];     // accumulator in base 2^64 in h[0..2], partially reduced; h[3..4] zero
    u64 s[4];     // second key half as two 64-bit words; s[2..3] zero
    u8 buf[16];   // partial block
    u64 count;    // bytes in buf, 0..15
};
static_assert(__builtin_offsetof(poly1305_state, h) == 0x28);
static_assert(__builtin_offsetof(poly1305_state, s) == 0x50);
static_assert(__builtin_offsetof(poly1305_state, buf) == 0x70);
static_assert(__builtin_offsetof(poly1305_state, count) == 0x80);
static_assert(sizeof(poly1305_state) == 136);

namespace chacha {

constexpr u64 KEY = 32;
constexpr u64 NONCE = 12;
constexpr u64 XNONCE = 24;
constexpr u64 TAG = 16;
// RFC 8439 section 2.8: 2^32 - 1 blocks after the one-time-key block.
constexpr u64 MAX_MESSAGE = (1ull << 38) - 64;

// Sealed form: length bytes of ciphertext, then the tag at out + length.
// in and out may be the same buffer; ad is absorbed before out is written,
// so out may even overlap ad. An ad length of 0 never reads ad.
// 1, or 0 (nothing written) for a message above MAX_MESSAGE bytes.
u64 aead_seal(const u8 key[32], const u8 nonce[12], const u8* ad, u64 adlen, const u8* in, u64 len, u8* out);
// 1 with inlen - 16 plaintext bytes in out; 0 for inlen < 16, a message
// above MAX_MESSAGE or a tag mismatch, and then nothing is written.
u64 aead_open(const u8 key[32], const u8 nonce[12], const u8* ad, u64 adlen, const u8* in, u64 inlen, u8* out);
u64 xaead_seal(const u8 key[32], const u8 nonce[24], const u8* ad, u64 adlen, const u8* in, u64 len, u8* out);
u64 xaead_open(const u8 key[32], const u8 nonce[24], const u8* ad, u64 adlen, const u8* in, u64 inlen, u8* out);

// The keystream path for everything after the setup: 0 portable, 1 SSE2
// (four blocks at once), 2 AVX2 (eight). The caller picks a level the CPU
// has and keeps the vector state switched on while ChaCha20 runs; any other
// value means portable. The output is the same on every path. These are
// cpufeat's vector level and gate, which SHA-256 follows too.
void use_simd(u64 level);
u64 simd();
// With a gate set, the vector path runs only while open(ctx) says the vector
// state is usable here; otherwise the portable one does. nullptr: always.
void simd_gate(bool (*open)(u64 ctx), u64 ctx);
// Whether a keystream started now would take the vector path.
bool simd_now();

// One block with the low 32 bits of counter.
void chacha20_block(const u8 key[32], const u8 nonce[12], u64 counter, u8 out[64]);
// out := in XOR keystream from block counter on. 1, or 0 (nothing written)
// when the 32-bit block counter would run past 2^32 - 1 and repeat keystream.
u64 chacha20(const u8 key[32], const u8 nonce[12], u64 counter, const u8* in, u64 len, u8* out);
void hchacha20(const u8 key[32], const u8 nonce[16], u8 out[32]);
void xnonce(const u8 nonce[24], u8 out[12]);

// The state must be zeroed before poly_init.
void poly_init(poly1305_state* st, const u8 key[32]);
void poly_update(poly1305_state* st, const u8* data, u64 len);
void poly_block(poly1305_state* st, const u8 block[16], u64 hibit);
// Writes the tag and wipes the state.
void poly_final(poly1305_state* st, u8 tag[16]);
void poly1305(const u8 key[32], const u8* data, u64 len, u8 tag[16]);
void mac_it(const u8 otk[64], const u8* ad, u64 adlen, const u8* ct, u64 len, u8 tag[16]);
u64 tag_equal(const u8* a, const u8* b, u64 n);
void pad16(poly1305_state* st, u64 len);

void quarter(u32 x[16], u64 a, u64 b, u64 c, u64 d);
u32 rotl32(u32 x, u64 n);
u32 le32(const u8* buf, u64 off);
void put_le32(u8* buf, u64 off, u64 value);
void put_le64(u8* buf, u64 off, u64 value);
u8 ld8(u64 base, u64 index);
void st8(u64 base, u64 index, u64 value);

}  // namespace chacha
