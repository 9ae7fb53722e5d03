// AES-256-XTS (IEEE 1619) with ciphertext stealing, and the sector interface
// of volume encryption. Two paths give identical bytes: the table path for
// every length from 16 up, and the AES-NI path for whole blocks, which keeps
// the expanded schedules of the last four keys in a cache.
//
// The cache and the switch are library-wide and unlocked: calls of
// sector_encrypt, sector_decrypt, forget and use_aesni must not overlap.
// encrypt and decrypt keep no shared state and may run anywhere.
#pragma once
#include "kernel/lib/types.hpp"
#include "lib/crypto/aes.hpp"

// One cache entry: the 64-byte key it was built from and its three AES-NI
// schedules (data key encrypt and decrypt, tweak key encrypt).
struct xts_cache_entry {
    u8 key[64];
    aes_key_schedule data_enc;
    aes_key_schedule data_dec;
    aes_key_schedule tweak_enc;
    u8 valid;
    u8 pad[7];
};
static_assert(sizeof(xts_cache_entry) == 840);
static_assert(__builtin_offsetof(xts_cache_entry, valid) == 0x340);

namespace xts {

constexpr u64 KEY = 64;      // data key (bytes 0..31) then tweak key (32..63)
constexpr u64 ENTRIES = 4;

// Table path. 1, or 0 (nothing written) for a length below 16 or a key whose
// halves are equal. in may equal out.
u64 encrypt(const u8 key[64], const u8 tweak[16], const u8* in, u8* out, u64 len);
u64 decrypt(const u8 key[64], const u8 tweak[16], const u8* in, u8* out, u64 len);

// The tweak is the sector number, little-endian. Whole-block lengths take the
// AES-NI path when it is allowed and present, others the table path.
u64 sector_encrypt(const u8 key[64], u64 sector, const u8* in, u8* out, u64 len);
u64 sector_decrypt(const u8 key[64], u64 sector, const u8* in, u8* out, u64 len);

// Wipes every cache entry; the fill count is kept.
void forget();
// Allows (true) or forbids (false) the AES-NI path, then forgets.
void use_aesni(bool flag);
bool aesni_on();

u64 cache_hit(const u8 key[64]);
u64 cache_fill(const u8 key[64]);

void sector_tweak(u64 sector, u8 out[16]);
void make_tweak(const aes_key_schedule* tks, const u8 tweak[16], u8 out[16]);
// out = E(in ^ T) ^ T (dir 1) or D(in ^ T) ^ T (dir 0), table path.
void block_op(const aes_key_schedule* ks, const u8 t[16], const u8 in[16], u8 out[16], u64 dir);
void gf_mul_alpha(u8 t[16]);
bool halves_equal(const u8 key[64]);

u64 tafel_von();
u64 tafel_len();
u64 fuellungen();

u8 ld8(u64 base, u64 index);
void st8(u64 base, u64 index, u64 value);

}  // namespace xts
