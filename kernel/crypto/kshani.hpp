// The SHA-NI switch and its cross-check, as pure computation over the crypto
// library. The boot stage that reads the CPU, the FPU state and the command
// line, keeps the words in kdata and prints them builds on these.
#pragma once
#include "kernel/lib/types.hpp"

namespace kshani {

struct flags {
    bool have;   // the CPU reports the SHA extensions
    bool used;   // SHA-256 was set to use them
};

// Decides from the CPU features the machine layer gave the library
// (shani::set_cpuid) and sets the SHA-256 choice word. The instructions need
// the SSE state, so fpu_enabled false forbids them.
flags apply(bool fpu_enabled, bool noshani);

struct counts {
    u64 equal;
    u64 differing;
};

// Hashes the lengths 0..300 and 512..1024 of a fixed pattern on the portable
// path and again with SHA-NI allowed (only when fpu_enabled), compares, and
// restores the choice to used. 814 equal lengths when the paths agree.
counts selftest(bool fpu_enabled, bool used);

// The boot stage over kdata. Word offsets in the SHA-NI record.
constexpr u64 W_HAVE = 0x00, W_USED = 0x08, W_EQUAL = 0x18, W_DIFFERING = 0x20;
u64 g(Kd kd, u64 off);
void s(Kd kd, u64 off, u64 value);
// Reads the CPU's features, decides the switch and records it.
void apply(Kd kd);
void report(Kd kd);
void selftest(Kd kd);
bool have(Kd kd);
bool used(Kd kd);

}  // namespace kshani
