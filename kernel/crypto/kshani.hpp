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

}  // namespace kshani
