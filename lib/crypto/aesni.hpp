// AES with the x86 AES instructions: single blocks and an XTS routine that
// keeps eight blocks in flight. Round keys always come from aes::key_set.
// Everything here that touches xmm registers may run only while the FPU/SSE
// state is switched on; the routines save no register.
#pragma once
#include "kernel/lib/types.hpp"
#include "lib/crypto/aes.hpp"

namespace aesni {

// The CPU's features as the machine layer read them (highest basic CPUID
// leaf, leaf 1 ECX); the library never executes CPUID. Zero until set, so
// nothing uses the instructions before the machine layer has looked.
void set_cpuid(u32 max_leaf, u32 leaf1_ecx);
bool usable();
bool pclmul_usable();

// Encryption schedule: round keys 0..Nr as the table path expands them.
// Decryption schedule: the equivalent inverse cipher's keys in AESDEC order.
// A rounds value other than 10, 12 or 14 gives a zeroed record, not ready.
void enc_from(aes_key_schedule* dst, const aes_key_schedule* src, u64 rounds);
void dec_from(aes_key_schedule* dst, const aes_key_schedule* src, u64 rounds);

// 0 if the schedule is not ready, else one block and 1. in may equal out.
u64 encrypt_block(const aes_key_schedule* ks, const u8 in[16], u8 out[16]);
u64 decrypt_block(const aes_key_schedule* ks, const u8 in[16], u8 out[16]);
void enc1_10(const aes_key_schedule* ks, const u8 in[16], u8 out[16]);
void enc1_12(const aes_key_schedule* ks, const u8 in[16], u8 out[16]);
void enc1_14(const aes_key_schedule* ks, const u8 in[16], u8 out[16]);
void dec1_10(const aes_key_schedule* ks, const u8 in[16], u8 out[16]);
void dec1_12(const aes_key_schedule* ks, const u8 in[16], u8 out[16]);
void dec1_14(const aes_key_schedule* ks, const u8 in[16], u8 out[16]);

// XTS tweaks are 128-bit little-endian numbers (IEEE 1619).
void tweak_next(u8 tweak[16]);
void sector_tweak(u64 sector, u8 out[16]);
// Eight consecutive blocks, each with its own tweak from the 128-byte array.
void xts_enc8(const aes_key_schedule* ks, const u8* in, u8* out, const u8* tweaks, u64 rounds);
void xts_dec8(const aes_key_schedule* dks, const u8* in, u8* out, const u8* tweaks, u64 rounds);
// Whole blocks only, first tweak already encrypted and left unchanged;
// 0 (nothing written) for a length below 16, not a multiple of 16, or a
// rounds value other than 10, 12 or 14. dir: 1 encrypt, 0 decrypt.
u64 xts_run(const aes_key_schedule* ks, u64 rounds, const u8 tweak[16], const u8* in, u8* out, u64 len,
            u64 dir);
u64 xts_sector_encrypt(const aes_key_schedule* ks, const u8 tweak[16], const u8* in, u8* out, u64 len);
u64 xts_sector_decrypt(const aes_key_schedule* dks, const u8 tweak[16], const u8* in, u8* out, u64 len);

u8 ld8(u64 base, u64 index);
void st8(u64 base, u64 index, u64 value);

}  // namespace aesni
