/*
 * Decodes and encodes UTF-8 under the well-formed rules. next reads one sequence at a byte index
 * and returns its code point and length combined by pack; a malformed or cut-off sequence gives
 * U+FFFD instead. seq_len, chars, byte_of_char and valid step through a buffer by the lengths next
 * gives, and encode writes a code point back as one to four bytes.
 */
#include "lib/utf8.hpp"

namespace {

constexpr u64 REPLACEMENT = 0xFFFD;

// Allowed range of the second byte for a lead byte (well-formed sequences).
void second_range(u8 lead, u8* lo, u8* hi) {
    *lo = 0x80;
    *hi = 0xBF;
    // These bounds reject overlong forms after E0 and F0, surrogates after ED, and values above
    // U+10FFFF after F4.
    if (lead == 0xE0) *lo = 0xA0;
    else if (lead == 0xED) *hi = 0x9F;
    else if (lead == 0xF0) *lo = 0x90;
    else if (lead == 0xF4) *hi = 0x8F;
}

}  // namespace

namespace utf8 {

u8 rd(const u8* buf, u64 i) { return buf[i]; }

bool cont(u8 b) { return (b & 0xC0) == 0x80; }

u64 next(const u8* buf, u64 n, u64 i) {
    if (i >= n) return 0;
    u8 b = rd(buf, i);
    if (b < 0x80) return pack(b, 1);
    // C0 and C1 could only start overlong forms and F5 and above go past U+10FFFF. Stray
    // continuation bytes also land here, and each of these uses up one byte.
    if (b < 0xC2 || b > 0xF4) return pack(REPLACEMENT, 1);

    u64 total = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    u64 cp = b < 0xE0 ? (b & 0x1F) : b < 0xF0 ? (b & 0x0F) : (b & 0x07);
    u8 lo, hi;
    second_range(b, &lo, &hi);
    for (u64 k = 1; k < total; ++k) {
        // Only the k bytes already accepted are used up, so the offending byte starts the next
        // sequence.
        if (i + k >= n) return pack(REPLACEMENT, k);
        u8 c = rd(buf, i + k);
        bool ok = k == 1 ? (c >= lo && c <= hi) : cont(c);
        if (!ok) return pack(REPLACEMENT, k);
        cp = (cp << 6) | (c & 0x3F);
    }
    return pack(cp, total);
}

u64 seq_len(const u8* buf, u64 n, u64 i) { return len_of(next(buf, n, i)); }

u64 chars(const u8* buf, u64 n) {
    u64 count = 0;
    for (u64 i = 0; i < n; i += seq_len(buf, n, i)) ++count;
    return count;
}

u64 byte_of_char(const u8* buf, u64 n, u64 k) {
    u64 i = 0;
    for (u64 step = 0; i < n; ++step) {
        if (step == k) return i;
        i += seq_len(buf, n, i);
    }
    return n;
}

bool valid(const u8* buf, u64 n) {
    for (u64 i = 0; i < n;) {
        u64 s = next(buf, n, i);
        // A literal EF BF BD in the input is U+FFFD itself, so it stays valid.
        bool literal = len_of(s) == 3 && rd(buf, i) == 0xEF && rd(buf, i + 1) == 0xBF && rd(buf, i + 2) == 0xBD;
        if (cp_of(s) == REPLACEMENT && !literal) return false;
        i += len_of(s);
    }
    return true;
}

u64 encode(u64 c, u8* out) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = REPLACEMENT;
    if (c < 0x80) {
        out[0] = static_cast<u8>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<u8>(0xC0 | (c >> 6));
        out[1] = static_cast<u8>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<u8>(0xE0 | (c >> 12));
        out[1] = static_cast<u8>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<u8>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<u8>(0xF0 | (c >> 18));
    out[1] = static_cast<u8>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<u8>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<u8>(0x80 | (c & 0x3F));
    return 4;
}

}  // namespace utf8
