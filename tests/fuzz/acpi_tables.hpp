// Firmware tables laid out by hand in a fake RAM image for the ACPI fuzz
// targets: where each table goes, little-endian words, headers, checksums.
#pragma once
#include <cstddef>
#include <cstring>

#include "kernel/lib/types.hpp"

namespace fuzz {

constexpr u64 RAM = 0x200000, RSDP = 0xF0000, RSDT = 0xF1000, FADT = 0xF2000, DSDT = 0x100000;
constexpr size_t MAX_TABLE = 0x10000;

inline void put32(u8* m, u64 at, u64 v) {
    for (u64 i = 0; i < 4; ++i) m[at + i] = static_cast<u8>(v >> (8 * i));
}

// The byte at cs makes the len bytes at at sum to 0 modulo 256.
inline void seal(u8* m, u64 at, u64 len, u64 cs) {
    m[at + cs] = 0;
    u64 s = 0;
    for (u64 i = 0; i < len; ++i) s += m[at + i];
    m[at + cs] = static_cast<u8>((256 - s % 256) % 256);
}

// A zeroed table of len bytes with its signature, length and revision 2.
inline void header(u8* m, u64 at, const char* sig, u64 len) {
    std::memset(m + at, 0, len);
    std::memcpy(m + at, sig, 4);
    put32(m, at + 4, len);
    m[at + 8] = 2;
}

}  // namespace fuzz
