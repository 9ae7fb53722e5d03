// The boot module: the first multiboot module, accepted as a RAM-disk image
// when it holds a block and, with "modcrc=", its CRC-32 matches.
#pragma once
#include "kernel/lib/types.hpp"

namespace bootmod {

void parse(Kd kd, u64 cmd);
void stage(Kd kd, u64 mbi);
void recheck(Kd kd);
u64 ready(Kd kd);
bool want(Kd kd, u64 mask);
u64 base(Kd kd);
u64 bytes(Kd kd);
u64 sum(Kd kd);
u64 expected(Kd kd);
u64 blocks(Kd kd);

u64 crc32_start();
u64 crc32_feed(u64 crc, u64 data, u64 len);
u64 crc32_end(u64 crc);
u64 crc32(u64 data, u64 len);
u64 find(u64 text, const char* word, u64 len);
u64 hex_at(u64 text, u64 n);

}  // namespace bootmod
