// The kernel command line: matchers over the NUL-terminated line and
// mode_of, which turns the words into the mode bitmap and value fields.
#pragma once
#include "kernel/lib/types.hpp"

namespace cmdline {

// Mode numbers read by the core itself.
constexpr u64 MODE_VESK = 17;
constexpr u64 MODE_NOSERIAL = 841;
constexpr u64 MODE_LOGDEBUG = 905;
constexpr u64 MODE_LOGQUIET = 906;

void mode_of(Kd kd, u64 line);
void aud_words(Kd kd, u64 line);

u64 find(u64 line, const char* pattern, u64 n);
u64 find_word(u64 line, const char* pattern, u64 n);
u64 k_stelle(u64 line, const char* key, u64 n);
u64 k_zahl(u64 line, const char* key, u64 n, u64 dflt);
u64 k_wort(u64 line, const char* key, u64 n, u64 out, u64 max);
u64 num_nach(u64 line, const char* pattern, u64 n, u64 dflt);

// Writes the line to the serial port with the values of secret words
// (volume passwords) replaced by "***".
void print_masked(u64 line);
// Overwrites the values of the password words in a writable copy of the line
// with '*', so the copy holds no secret.
void mask_secrets(u64 copy);

}  // namespace cmdline
