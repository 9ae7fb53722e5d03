// The kernel's identity texts, each NUL-padded in a field of fixed size.
#pragma once
#include "kernel/lib/types.hpp"

namespace brand {

const char* produkt();
u64 produkt_n();
const char* kern();
u64 kern_n();
const char* hersteller();
u64 hersteller_n();
const char* short_();
u64 short_n();
const char* web();
u64 web_n();
const char* feed();
u64 feed_n();
const char* fassung_text();
u64 fassung_n();

u64 len_from(const char* text, u64 max);
// Appends text to buffer from position on, stopping at its NUL or at limit;
// returns the new position and writes no NUL.
u64 anhaengen(char* buffer, u64 position, const char* text, u64 limit);

}  // namespace brand
