// The encrypted volume: a 4 KiB header (magic "VESKCRYPT", SHA-256 digest,
// eight key slots) in sectors 0-7 of a device, then the data area, every
// sector AES-256-XTS under one 64-byte master key. Each used slot holds the
// master key wrapped under an Argon2id-derived key and an HMAC-SHA256 tag
// that tells a right password from a wrong one. Results: 1 ok, 0 failed.
#pragma once
#include "kernel/lib/types.hpp"

namespace krypto {

constexpr u64 HEADER = 4096;
constexpr u64 SLOTS = 8;
constexpr u64 SLOT = 256;
constexpr u64 SLOT_BASE = 0x100;
constexpr u64 KEY = 64;
constexpr u64 DERIVED = 96;
constexpr u64 SALT = 32;
constexpr u64 FIRST_DATA = 8;
constexpr u64 DIGEST_AT = 0x30;
constexpr u64 KDF_ARGON2ID = 1;

// Header fields.
namespace h {
constexpr u64 magic = 0x00, version = 0x10, cipher = 0x14, kdf = 0x18, sector_size = 0x1C, first = 0x20,
              sectors = 0x28;
}
// Key-slot fields.
namespace k {
constexpr u64 used = 0x00, t = 0x04, m = 0x08, p = 0x0C, salt = 0x10, wrapped = 0x30, tag = 0x70;
}
// volume_state words.
namespace v {
constexpr u64 loaded = 0, on = 1, data_start = 2, data_sectors = 3, cipher = 4, kdf = 5, decrypted = 6,
              encrypted = 7, fails = 8, slot = 9, argmem = 10, argmem_kib = 11, dev = 12, refused = 13;
constexpr u64 FIELDS = 14;
}  // namespace v

// Argon2 settings a slot may carry. No key covers them, so a crafted
// header could ask for a derivation of hours: settings beyond these (a few
// seconds of work here, and more than format ever writes) are refused
// before any derivation.
constexpr u64 MAX_PASSES = 16, MAX_MEMORY_KIB = 524288, MAX_LANES = 16, MAX_WORK_KIB = 524288;
bool argon_ok(u64 t, u64 m, u64 p);
// Slots refused for their settings since start-up.
u64 refused(Kd kd);

void init(Kd kd);
u64 header_read(Kd kd, u64 dev);
u64 header_write(Kd kd, u64 dev);
u64 unlock(Kd kd, u64 dev, u64 pass, u64 passlen);
u64 format(Kd kd, u64 dev, u64 pass, u64 passlen, u64 t, u64 m, u64 p);
u64 slot_add(Kd kd, u64 dev, u64 slot, u64 pass, u64 passlen, u64 t, u64 m, u64 p);
u64 slot_kill(Kd kd, u64 dev, u64 slot);
u64 slots_used(Kd kd);
u64 encrypt_sector(Kd kd, u64 sector, u64 in, u64 out);
u64 decrypt_sector(Kd kd, u64 sector, u64 in, u64 out);
u64 active(Kd kd);
void wurzel_setzen(Kd kd, u64 dev, u64 first, u64 count);
void lock_down(Kd kd);
u64 selftest(Kd kd);
u64 tree_write(Kd kd);
u64 tree_check(Kd kd);

u64 ready(Kd kd);
u64 on(Kd kd);
u64 reads(Kd kd);
u64 writes(Kd kd);
u64 fails(Kd kd);
u64 slot_of(Kd kd);

u64 slot_at(Kd kd, u64 i);
u64 slot_open(Kd kd, u64 i, u64 pass, u64 passlen, u8 master[64]);
u64 slot_write(Kd kd, u64 slot, u64 pass, u64 passlen, const u8 master[64], u64 t, u64 m, u64 p, u64 kdf);
u64 derive_wrap(Kd kd, u64 kdf, u64 pass, u64 passlen, u64 salt, u64 t, u64 m, u64 p, u8 out[96]);
u64 argmem(Kd kd, u64 m);
void header_sum(Kd kd, u8 out[32]);
u64 header_valid(Kd kd);
void magic_put(u64 buf);
u64 magic_ok(u64 buf);
u64 tree_len(u64 k);
void tree_path(u64 k, char out[4]);
void tree_fill(u64 buf, u64 k, u64 len);
u64 header(Kd kd);
u64 key(Kd kd);
u64 scratch(Kd kd, u64 i);

void copy(u64 src, u64 dst, u64 n);
u64 le32(u64 a);
u64 le64(u64 a);
void put_le32(u64 a, u64 v);
void put_le64(u64 a, u64 v);
u64 g(Kd kd, u64 field);
void s(Kd kd, u64 field, u64 v);

}  // namespace krypto
