// UTF-8 decoding that never fails (ill-formed input becomes U+FFFD, one per
// maximal ill-formed subpart) and encoding of one code point.
#pragma once
#include "kernel/lib/types.hpp"

namespace utf8 {

// One decoding step: (code point << 3) | length; 0 at the end of the buffer.
constexpr u64 pack(u64 cp, u64 len) { return (cp << 3) | len; }
constexpr u64 cp_of(u64 step) { return step >> 3; }
constexpr u64 len_of(u64 step) { return step & 7; }

u64 next(const u8* buf, u64 n, u64 i);
u64 seq_len(const u8* buf, u64 n, u64 i);
u64 chars(const u8* buf, u64 n);
u64 byte_of_char(const u8* buf, u64 n, u64 k);
bool valid(const u8* buf, u64 n);
u64 encode(u64 cp, u8* out);
u8 rd(const u8* buf, u64 i);
bool cont(u8 b);

}  // namespace utf8
