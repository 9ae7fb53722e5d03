// The AES-NI switch and its self-test, as pure computation over the crypto
// library. The boot stage that reads the CPU, the FPU state and the command
// line, keeps the words in kdata and prints them builds on these.
#pragma once
#include "kernel/lib/types.hpp"

namespace kaesni {

struct flags {
    bool have;     // the CPU reports AES-NI
    bool pclmul;   // the CPU reports PCLMULQDQ (recorded only)
    bool used;     // XTS was allowed to use AES-NI
};

// Decides the switch from the CPU features the machine layer gave the library
// (aesni::set_cpuid), sets XTS accordingly (which wipes its cache) and says
// what it decided. AES-NI needs the SSE state, so fpu_enabled false forbids it.
flags apply(bool fpu_enabled, bool noaesni);

struct counts {
    u64 agreed;
    u64 differed;
};

// Compares the AES-NI block functions with a published answer and with the
// table path: 1 known answer plus 64 random keys of each size, encrypt and
// decrypt, 385 comparisons when all agree. Nothing is compared, and true is
// returned with zero counts, when AES-NI is not used. A failed known answer
// gives agreed 0, differed 1. On any difference the AES-NI path is switched
// off for XTS, so no volume is written through a unit that disagrees.
bool selftest(bool used, counts* out);

// Benchmark pieces: the number of sectors, the timed loop (the fixed test key
// and data, sector numbers 0, 1, ...), and the figures from a TSC difference.
u64 bench_rounds(bool used);
void bench_run(u64 rounds);
u64 bench_cycles(u64 tsc_start, u64 tsc_end, u64 rounds);
// Hundredths of a MiB per second for cycles per 512-byte sector; 0 when the
// TSC rate is unknown.
u64 bench_mibs100(u64 cycles, u64 tsc_khz);

// The boot stage over kdata. Word offsets in the AES-NI record.
constexpr u64 W_HAVE = 0x00, W_PCLMUL = 0x08, W_USED = 0x10, W_CYCLES = 0x20, W_MIBS100 = 0x28, W_AGREED = 0x30,
              W_DIFFERED = 0x38;
u64 g(Kd kd, u64 off);
void s(Kd kd, u64 off, u64 value);
// Reads the CPU's features, decides the switch and records it.
void apply(Kd kd);
void report(Kd kd);
// True when nothing differed or AES-NI is not used.
bool selftest(Kd kd);
void bench(Kd kd);
bool have(Kd kd);
bool used(Kd kd);

}  // namespace kaesni
