// BLAKE2s (RFC 7693), sequential mode, unkeyed or keyed, 1..32 output bytes;
// HMAC (RFC 2104) over BLAKE2s-256; and a constant-time byte comparison.
// The WireGuard handshake hashes, MACs and derives keys with these.
#pragma once
#include "kernel/lib/types.hpp"

struct blake2s_state {
    u64 h[8];       // chain words, one 32-bit word per slot
    u8 buf[64];     // block buffer
    u64 buflen;     // 0..64; a full buffer waits for more input or the end
    u64 t;          // bytes compressed so far
    u64 outlen;     // 1..32; 0 marks a state started with bad parameters
};
static_assert(sizeof(blake2s_state) == 152);
static_assert(__builtin_offsetof(blake2s_state, buf) == 0x40);
static_assert(__builtin_offsetof(blake2s_state, buflen) == 0x80);
static_assert(__builtin_offsetof(blake2s_state, t) == 0x88);
static_assert(__builtin_offsetof(blake2s_state, outlen) == 0x90);

namespace blake2s {

constexpr u64 BLOCK = 64;
constexpr u64 MAX_OUT = 32;
constexpr u64 MAX_KEY = 32;

// In every function below out may overlap an input: all input is absorbed
// before out is written.
blake2s_state* blake2s_new(blake2s_state* st);
// Output length 0 or above 32, or a key above 32 bytes, gives a zero state
// that ignores updates and refuses to finish.
blake2s_state* blake2s_new_keyed(blake2s_state* st, const u8* key, u64 keylen, u64 outlen);
void blake2s_update(blake2s_state* st, const u8* data, u64 len);
// 1 with outlen bytes written, 0 (nothing written) on a zero state.
// The state is wiped afterwards and reads as a zero state.
u64 blake2s_final(blake2s_state* st, u8* out);
u64 blake2s(const u8* data, u64 len, u8 out[32]);
u64 blake2s_keyed(const u8* key, u64 keylen, const u8* data, u64 len, u8* out, u64 outlen);
u64 hmac_blake2s(const u8* key, u64 keylen, const u8* data, u64 len, u8 out[32]);
// 1 when equal (length 0 included); time depends on the length only.
u64 mac_equal(const u8* a, const u8* b, u64 len);

void compress(blake2s_state* st, const u8 block[64], u64 counter, u64 last);
void g(u32 v[16], u64 a, u64 b, u64 c, u64 d, u32 x, u32 y);
u32 iv(u64 i);
u64 sigma(u64 row, u64 col);
u32 rotr32(u32 x, u64 n);
u8 ld8(u64 base, u64 index);
void st8(u64 base, u64 index, u64 value);

}  // namespace blake2s
