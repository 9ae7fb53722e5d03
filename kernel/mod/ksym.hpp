// The short list of kernel names a module may import (module ABI 1). Any
// other undefined name makes placement fail.
#pragma once
#include "kernel/lib/types.hpp"

namespace ksym {

constexpr u64 ABI = 1;
constexpr u64 ENTRIES = 13;
constexpr u64 NAME_BYTES_MAX = 64;

u64 anzahl();
u64 adresse_at(Kd kd, u64 i);
void name_at(u64 i);
const char* name_of(u64 i);
u64 such_ist(const char* name, u64 i);
u64 such(Kd kd, const char* name);
u64 eq(const char* a, const char* b);
u64 panik_adresse(Kd kd);
u64 kstate_basis(Kd kd);
u64 zelle(u64 cell);
u64 abi_value();
void set8_u64(u64 addr, u64 v);
void putc_u64(u64 ch);

// Host tests route the ABI through stubs beside their fake physical memory
// (12 addresses for entries 0 to 11); nullptr returns to the kernel's own.
void use_cells(const u64* cells);

}  // namespace ksym
