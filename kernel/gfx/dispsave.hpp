// The remembered display mode: "/system/BILDMODUS" on the kernel's own file
// system holds the mode the user confirmed and a try counter, so a mode that
// breaks the display is given up after two starts.
#pragma once
#include "kernel/lib/types.hpp"

namespace dispsave {

constexpr u64 LEN = 31;

// Outcomes of applying the file at start.
constexpr u64 APPLIED = 0, NONE = 1, UNREADABLE = 2, USED_UP = 3, REFUSED = 4, NOT_READY = 5;

u64 remember(Kd kd, u64 w, u64 h, u64 depth);
void anwenden(Kd kd);
u64 read(Kd kd);
bool write(Kd kd, u64 w, u64 h, u64 depth, u64 tries);
bool commit_write(Kd kd, const char* path, u64 data, u64 len);
void bauen(u64 buf, u64 w, u64 h, u64 depth, u64 tries);
void setze(u64 buf, u64 off, u64 n, u64 v);
u64 ziffern(u64 buf, u64 off, u64 n);
void path(char* buf);
u64 g8(u64 a);
void p8(u64 a, u64 b);

}  // namespace dispsave
