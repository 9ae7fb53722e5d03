// AES (FIPS-197) for 128-, 192- and 256-bit keys on general registers only,
// and the modes written over it: CMAC (RFC 4493), key wrap (RFC 3394) and
// CCM (RFC 3610). Usable with the FPU off. Not constant-time: S-box lookups
// are indexed by key and data bytes; the AES-NI path is the one for volumes.
#pragma once
#include "kernel/lib/types.hpp"

// Round keys in FIPS byte order: round key r is rk[16r .. 16r+15].
struct aes_key_schedule {
    u8 rk[240];
    u64 nr;      // 10, 12 or 14; 0 when fresh
    u8 ready;    // 1 after a successful key_set
    u8 pad[7];
};
static_assert(sizeof(aes_key_schedule) == 256);
static_assert(__builtin_offsetof(aes_key_schedule, nr) == 0xF0);
static_assert(__builtin_offsetof(aes_key_schedule, ready) == 0xF8);

namespace aes {

aes_key_schedule* key_new(aes_key_schedule* ks);
// 1, or 0 when len is not 16, 24 or 32 (the ready flag is then 0).
u64 key_set(aes_key_schedule* ks, const u8* key, u64 len);
// in and out may be the same buffer.
void encrypt_block(const aes_key_schedule* ks, const u8 in[16], u8 out[16]);
void decrypt_block(const aes_key_schedule* ks, const u8 in[16], u8 out[16]);

u8 sbox(u64 i);
u8 rsbox(u64 i);
u8 xtime(u8 b);
u8 gmul(u8 a, u8 b);
void add_round_key(u8 state[16], const aes_key_schedule* ks, u64 r);
void shift_rows(u8 state[16]);
void inv_shift_rows(u8 state[16]);
void mix_columns(u8 state[16]);
void inv_mix_columns(u8 state[16]);
u8 ld8(u64 base, u64 index);
void st8(u64 base, u64 index, u64 value);

// CMAC: 1 and the 16-byte tag, or 0 on a bad key length.
u64 cmac(const u8* key, u64 key_len, const u8* msg, u64 len, u8 out[16]);
void subkey(const aes_key_schedule* ks, u8 k1[16], u8 k2[16]);
void shift_left_1(u8 block[16]);

// Key wrap with the default IV: plaintext 16..256 bytes in steps of 8, out
// gets len + 8 bytes. Unwrap: 24..264 bytes in, len - 8 out; 0 on a failed
// integrity check, and out is then left untouched.
u64 key_wrap(const u8* kek, u64 kek_len, const u8* in, u64 len, u8* out);
u64 key_unwrap(const u8* kek, u64 kek_len, const u8* in, u64 len, u8* out);

// CCM: nonce 7..13 bytes, tag 4, 6, ..., 16 bytes, associated data below
// 65,280 bytes; the schedule must be ready. Encrypt writes ciphertext then
// tag (msg_len + tag_len bytes). Decrypt takes ciphertext then tag and writes
// the message only when the tag holds: a refusal writes nothing, a wrong tag
// leaves out zeroed, so unauthenticated plaintext is never released.
u64 ccm_encrypt(const aes_key_schedule* ks, const u8* nonce, u64 nonce_len, const u8* ad, u64 ad_len,
                const u8* msg, u64 msg_len, u64 tag_len, u8* out);
u64 ccm_decrypt(const aes_key_schedule* ks, const u8* nonce, u64 nonce_len, const u8* ad, u64 ad_len,
                const u8* in, u64 in_len, u64 tag_len, u8* out);
u64 ccm_pruefe(u64 nonce_len, u64 msg_len, u64 tag_len);
void ccm_mac(const aes_key_schedule* ks, const u8* nonce, u64 nonce_len, const u8* ad, u64 ad_len,
             const u8* msg, u64 msg_len, u64 tag_len, u8* out);
void ccm_a(const u8* nonce, u64 nonce_len, u64 counter, u8 out[16]);
void ccm_ctr(const aes_key_schedule* ks, const u8* nonce, u64 nonce_len, u64 first, const u8* in, u8* out,
             u64 len);
void cbc_schritt(const aes_key_schedule* ks, u8 x[16], const u8 block[16]);

}  // namespace aes
