// The A/B generation trial: /system/ERPROBUNG records the generation under
// trial, the previous one, the unconfirmed boots counted so far and the ok
// flag. Each boot that mounts a root counts one try; the third unconfirmed
// boot writes the previous generation into /system/AKTUELL and settles the
// record on it. Confirming is done from outside by rewriting the file.
#pragma once
#include "kernel/lib/types.hpp"

namespace ab {

constexpr u64 RECORD = 36;
constexpr u64 TRIES = 3;
constexpr u64 NOT_DIGITS = ~0ull;

void ab_boot(Kd kd);
void bauen(u64 buf, u64 gen, u64 vor, u64 v, u64 ok);
bool commit_write(Kd kd, const char* path, u64 buf, u64 len);
u64 ziffern(u64 buf, u64 off, u64 n);
void setze(u64 buf, u64 off, u64 width, u64 value);
u64 g8(u64 addr);
void p8(u64 addr, u64 value);

}  // namespace ab
