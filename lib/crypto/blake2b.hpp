// BLAKE2b (RFC 7693), sequential mode, unkeyed or keyed, 1..64 output bytes,
// streaming over a state in caller memory. Argon2 builds H0 and H' on it.
#pragma once
#include "kernel/lib/types.hpp"

struct blake2b_state {
    u64 h[8];       // chain words
    u8 buf[128];    // block buffer
    u64 buflen;     // 0..128; a full buffer waits for more input or the end
    u64 t0;         // byte counter, low word
    u64 t1;         // byte counter, high word
    u64 outlen;     // 1..64; 0 marks a state started with bad parameters
};
static_assert(sizeof(blake2b_state) == 224);
static_assert(__builtin_offsetof(blake2b_state, buf) == 0x40);
static_assert(__builtin_offsetof(blake2b_state, buflen) == 0xC0);
static_assert(__builtin_offsetof(blake2b_state, t0) == 0xC8);
static_assert(__builtin_offsetof(blake2b_state, t1) == 0xD0);
static_assert(__builtin_offsetof(blake2b_state, outlen) == 0xD8);

namespace blake2b {

constexpr u64 BLOCK = 128;
constexpr u64 MAX_OUT = 64;
constexpr u64 MAX_KEY = 64;

// Output length 0 or above 64, or a key above 64 bytes, gives a zero state
// that ignores updates and refuses to finish.
blake2b_state* blake2b_new_keyed(blake2b_state* st, const u8* key, u64 keylen, u64 outlen);
blake2b_state* blake2b_new(blake2b_state* st);
void blake2b_update(blake2b_state* st, const u8* data, u64 len);
// 1 with outlen bytes written, 0 (nothing written) on a zero state.
// The state is wiped afterwards and reads as a zero state.
u64 blake2b_final(blake2b_state* st, u8* out);
// out may overlap the input: all input is absorbed before out is written.
u64 blake2b(const u8* data, u64 len, u8* out, u64 outlen);
u64 blake2b_keyed(const u8* key, u64 keylen, const u8* data, u64 len, u8* out, u64 outlen);

void compress(blake2b_state* st, const u8 block[128], u64 last);
void g(u64 v[16], u64 a, u64 b, u64 c, u64 d, u64 x, u64 y);
u64 iv(u64 i);
u64 sigma(u64 row, u64 col);
u64 rotr64(u64 x, u64 n);
u8 ld8(u64 base, u64 index);
void st8(u64 base, u64 index, u64 value);

}  // namespace blake2b
