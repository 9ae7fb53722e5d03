// The file-change ring: the last 127 changes of the native file system
// (entry added, entry removed, size of a regular file changed) as 64-byte
// records, so a program can ask what changed since a sequence number. It
// lives in memory only and is serialised by the file-system lock.
#pragma once
#include "kernel/lib/types.hpp"

namespace nidx {

constexpr u64 RECORDS = 127;
constexpr u64 RECORD = 64;
constexpr u64 NAME = 24;
// change_kind
constexpr u64 ADDED = 1, REMOVED = 2, RESIZED = 3;
// Record fields (byte offsets).
namespace r {
constexpr u64 inode = 0, parent = 8, size = 16, type = 24, name = 32, kind = 56;
}
// Header words.
namespace h {
constexpr u64 seq = 0, next = 1, lost = 2, ready = 3;
}

u64 init(Kd kd);
void note(Kd kd, u64 kind, u64 parent, u64 inode, u64 type, u64 size, const char* name);
u64 take(Kd kd, u64 from, u64 buf, u64 max);
u64 seq(Kd kd);
u64 lost(Kd kd);
u64 count(Kd kd);
bool ready(Kd kd);
u64 slot_off(u64 q);
u64 g(Kd kd, u64 word);
void s(Kd kd, u64 word, u64 value);

}  // namespace nidx
