// The partition scan: the MBR's four primary entries or, behind a protective
// MBR, the GPT with both checksums verified, listed in a 16-row table that
// holds the partitions of the last scanned device.
#pragma once
#include "kernel/lib/types.hpp"

namespace part {

constexpr u64 ROWS = 16;  // also "none" for find_kind

// partition_kind
constexpr u64 KIND_UNKNOWN = 0, KIND_FAT = 1, KIND_EFI = 2, KIND_LINUX = 3, KIND_BASIC = 4, KIND_ROOT = 5;
constexpr u64 SCHEME_MBR = 1, SCHEME_GPT = 2;

// Row fields (word index).
namespace f {
constexpr u64 used = 0, first = 1, blocks = 2, kind = 3, scheme = 4, dev = 5;
}

u64 scan(Kd kd, u64 dev);
u64 find_kind(Kd kd, u64 dev, u64 kind);
u64 start(Kd kd, u64 i);
u64 blocks(Kd kd, u64 i);
u64 kind(Kd kd, u64 i);
u64 scheme(Kd kd, u64 i);
u64 dev_of(Kd kd, u64 i);
u64 index_of(Kd kd, u64 i);
u64 count(Kd kd);
u64 add(Kd kd, u64 dev, u64 first, u64 blocks, u64 kind, u64 scheme);
void clear(Kd kd);

u64 read_mbr(Kd kd, u64 dev);
u64 read_gpt(Kd kd, u64 dev);
u64 mbr_kind(u64 type);
u64 gpt_kind(u64 guid);
bool guid_is(u64 a, const u8* b);
bool sig_ok(u64 sect);
u64 header_crc(u64 hdr, u64 size);
bool all_zero(u64 p, u64 n);
u64 le16(u64 p);
u64 le32(u64 p);
u64 le64(u64 p);
u64 get(Kd kd, u64 i, u64 field);
void put(Kd kd, u64 i, u64 field, u64 v);
u64 at(Kd kd, u64 i);
u64 sect(Kd kd);
// Standard CRC-32 (reflected 0xEDB88320, all-ones start and end).
u64 crc32_start();
u64 crc32_feed(u64 crc, u64 data, u64 len);
u64 crc32_end(u64 crc);

}  // namespace part
