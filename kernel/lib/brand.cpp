/*
 * Keeps the kernel's identity texts in fixed-size fields and hands out each one with its length,
 * counted no further than the size of its field.
 */
#include "kernel/lib/brand.hpp"

#include "kernel/lib/version.hpp"

namespace {

// Fields of fixed size in the initialised data; a text that fills its
// field carries no NUL, so every reader counts with a limit.
char version_field[16] = "vesk 18973845";
char produkt_field[32] = "Zandoria";
char kern_field[32] = "Vesk";
char hersteller_field[32] = "brumvik";
char short_field[32] = "vesk";
char web_field[96] = "https://www.brumvik.example/zandoria";
char feed_field[96] = "https://updates.brumvik.example/vesk";

}  // namespace

namespace version {

const char* text() { return version_field; }
u64 len() { return brand::len_from(version_field, sizeof version_field); }

}  // namespace version

namespace brand {

// Stops at the first NUL or at max. A text that fills its field exactly, such as 16 characters in
// the 16-byte version field, yields 16 without reading past the field.
u64 len_from(const char* t, u64 max) {
    u64 n = 0;
    while (n < max && t[n] != 0) ++n;
    return n;
}

const char* produkt() { return produkt_field; }
u64 produkt_n() { return len_from(produkt_field, sizeof produkt_field); }
const char* kern() { return kern_field; }
u64 kern_n() { return len_from(kern_field, sizeof kern_field); }
const char* hersteller() { return hersteller_field; }
u64 hersteller_n() { return len_from(hersteller_field, sizeof hersteller_field); }
const char* short_() { return short_field; }
u64 short_n() { return len_from(short_field, sizeof short_field); }
const char* web() { return web_field; }
u64 web_n() { return len_from(web_field, sizeof web_field); }
const char* feed() { return feed_field; }
u64 feed_n() { return len_from(feed_field, sizeof feed_field); }
const char* fassung_text() { return version::text(); }
u64 fassung_n() { return version::len(); }

// Once position reaches limit, nothing more is copied and position comes back unchanged. t is read
// only up to its NUL.
u64 anhaengen(char* buffer, u64 position, const char* t, u64 limit) {
    for (u64 i = 0; t[i] != 0 && position < limit; ++i) buffer[position++] = t[i];
    return position;
}

}  // namespace brand
