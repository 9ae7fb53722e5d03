/*
 * Finds battery, AC and thermal data by scanning each ACPI table's AML bytes for the name segments
 * _BST, _BIF, _PSR, _STA and _TMP, each followed by a package or integer constant. No AML is
 * evaluated. Results go into a record in kernel state through g and s, along with where each
 * constant lay. refresh can then reread those bytes in place instead of searching again. A hash of
 * the table list decides when a full search is needed. percent and minutes derive readings from
 * the stored fields, and fake plants a fixed battery that refresh then leaves alone.
 */
#include "kernel/pwr/batt.hpp"

#include "kernel/acpi/acpi.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/serial.hpp"

namespace batt {

static_assert(o::end <= layout::BATT_RECORD_END - layout::BATT_RECORD);

namespace {

constexpr u64 HEADER = 36, BODY_MAX = 0x100000;
constexpr u64 TEXT_MAX = 63;

u64 g(Kd kd, u64 off) { return kstate::get(kd + layout::BATT_RECORD, off); }
void s(Kd kd, u64 off, u64 v) { kstate::set(kd + layout::BATT_RECORD, off, v); }
// Firmware bytes are read through the ACPI module's bounded window.
u64 b(u64 p) { return acpi::rd8(p); }

// The AML of a table: [*start, *end); false for a length out of range.
bool body(u64 table, u64* start, u64* end) {
    // The table length sits at offset 4 of its header, and the AML starts after the 36-byte
    // header.
    u64 len = acpi::rd32(table + 4);
    if (len < HEADER || len > BODY_MAX) return false;
    *start = table + HEADER;
    *end = table + len;
    return true;
}

bool seg_is(u64 p, const char* name) {
    for (u64 i = 0; i < 4; ++i)
        if (b(p + i) != static_cast<u8>(name[i])) return false;
    return true;
}

// The first element of the first package named `name`, with its count.
u64 find_package(u64 table, const char* name, u64* count, u64* end) {
    u64 p = 0;
    if (!body(table, &p, end)) return 0;
    for (; p + 8 < *end; ++p) {
        if (!seg_is(p, name) || b(p + 4) != 0x12) continue;
        u64 len = 0, n = pkglen(p + 5, *end, &len);
        if (n == 0 || p + 5 + n >= *end) return 0;
        *count = b(p + 5 + n);
        return p + 6 + n;
    }
    return 0;
}

// The address of the first integer constant named `name`, 0 for none.
u64 find_int(u64 table, const char* name, u64* v, u64* end) {
    u64 p = 0;
    if (!body(table, &p, end)) return 0;
    for (; p + 8 < *end; ++p)
        if (seg_is(p, name) && aml_int(p + 4, *end, v) != 0) return p + 4;
    return 0;
}

// Up to `n` integer constants from p into consecutive fields from `field`;
// how many were read.
u64 read_ints(Kd kd, u64 p, u64 end, u64 n, u64 field) {
    for (u64 i = 0; i < n; ++i) {
        u64 v = 0, used = aml_int(p, end, &v);
        if (used == 0) return i;
        s(kd, field + 8 * i, v);
        p += used;
    }
    return n;
}

// _BST is taken only with at least 4 integer elements, stored in the four consecutive fields from
// o::state. Its element address is kept so refresh can reread it without a search.
void look_bst(Kd kd, u64 table) {
    u64 count = 0, end = 0, e = find_package(table, "_BST", &count, &end);
    if (e == 0) return;
    if (count < 4) {
        s(kd, o::why, why::too_short);
        return;
    }
    if (read_ints(kd, e, end, 4, o::state) < 4) {
        s(kd, o::why, why::not_integer);
        return;
    }
    s(kd, o::present, 1);
    s(kd, o::why, why::found);
    s(kd, o::bst_at, e);
    s(kd, o::bst_end, end);
}

// Reads all 9 leading integers before storing any, then keeps the first 7. Up to four strings
// follow, copied only when the count says they exist.
void look_bif(Kd kd, u64 table) {
    u64 count = 0, end = 0, p = find_package(table, "_BIF", &count, &end);
    if (p == 0 || count < 9) return;
    u64 vals[9];
    for (u64 i = 0; i < 9; ++i) {
        u64 used = aml_int(p, end, &vals[i]);
        if (used == 0) return;
        p += used;
    }
    for (u64 i = 0; i < 7; ++i) s(kd, o::unit + 8 * i, vals[i]);
    s(kd, o::bif_found, 1);
    for (u64 i = 0; i < 4 && 9 + i < count; ++i) {
        u64 used = aml_str(p, end, text_at(kd, i));
        if (used == 0) return;
        p += used;
    }
}

}  // namespace

// ACPI PkgLength: the lead byte's top two bits give how many bytes follow. With none, the low 6
// bits are the length. Otherwise the low 4 bits come first and each following byte adds 8 higher
// bits. For example, 0x47 followed by 0x12 gives 7 | 0x12 << 4 = 0x127, and the call returns 2.
u64 pkglen(u64 p, u64 end, u64* len) {
    *len = 0;
    if (p >= end) return 0;
    u64 lead = b(p), extra = (lead >> 6) & 3;
    if (p + extra >= end) return 0;
    if (extra == 0) {
        *len = lead & 0x3F;
        return 1;
    }
    u64 v = lead & 0xF;
    for (u64 i = 0; i < extra; ++i) v |= b(p + 1 + i) << (4 + 8 * i);
    *len = v;
    return 1 + extra;
}

// Decodes the AML Zero, One and Ones opcodes, plus the byte, word, dword and qword prefixes. It
// returns the bytes used, or 0 when the opcode is anything else or the value would cross end.
u64 aml_int(u64 p, u64 end, u64* v) {
    if (p >= end) return 0;
    u64 room = end - p;
    switch (b(p)) {
    case 0x00: *v = 0; return 1;
    case 0x01: *v = 1; return 1;
    case 0xFF: *v = 0xFFFFFFFF; return 1;
    case 0x0A: return room < 2 ? 0 : (*v = b(p + 1), 2);
    case 0x0B: return room < 3 ? 0 : (*v = acpi::rd16(p + 1), 3);
    case 0x0C: return room < 5 ? 0 : (*v = acpi::rd32(p + 1), 5);
    case 0x0E: return room < 9 ? 0 : (*v = acpi::rd64(p + 1), 9);
    default: return 0;
    }
}

// A String opcode of 0x0D, then up to 256 bytes until a NUL. At most 63 are kept, NUL-terminated,
// in field.
u64 aml_str(u64 p, u64 end, u64 field) {
    if (p >= end || b(p) != 0x0D) return 0;
    u64 n = 0;
    while (n < 256 && p + 1 + n < end && b(p + 1 + n) != 0) {
        if (n < TEXT_MAX) kstate::set8(field + n, b(p + 1 + n));
        ++n;
    }
    if (p + 1 + n >= end) return 0;  // no NUL inside the table
    kstate::set8(field + (n < TEXT_MAX ? n : TEXT_MAX), 0);
    // A longer string is stepped over whole, prefix and NUL included, so the
    // next element is read where it starts.
    return n + 2;
}

// The first table that yields each item wins. _STA, in contrast, is overwritten by every table
// that has one.
void look_in(Kd kd, u64 table) {
    if (g(kd, o::present) == 0) look_bst(kd, table);
    if (g(kd, o::bif_found) == 0) look_bif(kd, table);
    u64 v = 0, at = 0, end = 0;
    if (g(kd, o::ac_known) == 0 && (at = find_int(table, "_PSR", &v, &end)) != 0) {
        s(kd, o::ac_online, v);
        s(kd, o::ac_known, 1);
        s(kd, o::psr_at, at);
        s(kd, o::psr_end, end);
    }
    if (find_int(table, "_STA", &v, &end) != 0) s(kd, o::sta, v);
    if (g(kd, o::tz_found) == 0 && (at = find_int(table, "_TMP", &v, &end)) != 0) {
        s(kd, o::tz, v);
        s(kd, o::tz_found, 1);
        s(kd, o::tmp_at, at);
        s(kd, o::tmp_end, end);
    }
}

u64 value(Kd kd, u64 offset) { return g(kd, offset); }
bool present(Kd kd) { return g(kd, o::present) != 0; }
bool ac_known(Kd kd) { return g(kd, o::ac_known) != 0; }
bool ac_online(Kd kd) { return g(kd, o::ac_online) != 0; }
u64 why_(Kd kd) { return g(kd, o::why); }
u64 text_at(Kd kd, u64 i) { return kd + layout::BATT_RECORD + o::texts + TEXT_BYTES * i; }

// The percentage is rounded to the nearest whole number: 2010 of 3000 gives (201000 + 1500) / 3000
// = 67. A product that overflows reads as 100.
u64 percent(Kd kd) {
    u64 full = g(kd, o::full), rem = g(kd, o::remaining), scaled = 0, p = 0;
    if (full == 0) return 0;
    // Capacities come from the firmware's constants, up to 64 bits wide.
    if (!mul_ok<u64>(rem, 100, &scaled) || !add_ok<u64>(scaled, full / 2, &p)) return 100;
    p /= full;
    return p > 100 ? 100 : p;
}

u64 minutes(Kd kd) {
    u64 rate = g(kd, o::rate), rem = g(kd, o::remaining), full = g(kd, o::full);
    // Rates of 0 and 0xFFFFFFFF give 0 minutes. With bit value 2 of the state set, the time shown
    // is time to full; otherwise it is time left. When left * 60 would overflow, it divides first
    // and loses the remainder.
    if (rate == 0 || rate == 0xFFFFFFFF) return 0;
    u64 left = (g(kd, o::state) & 2) != 0 ? (full <= rem ? 0 : full - rem) : rem, m = 0;
    if (!mul_ok<u64>(left, 60, &m)) return left / rate * 60;
    return m / rate;
}

namespace {

void reread_ac_tz(Kd kd) {
    u64 v = 0;
    u64 at = g(kd, o::psr_at);
    if (at != 0 && aml_int(at, g(kd, o::psr_end), &v) != 0) s(kd, o::ac_online, v);
    at = g(kd, o::tmp_at);
    if (at != 0 && aml_int(at, g(kd, o::tmp_end), &v) != 0) s(kd, o::tz, v);
}

// The tables' addresses and lengths, as one word.
u64 list_sig(Kd kd, u64 n) {
    // FNV-1a style mixing of each table's address and its 32-bit length read from offset 4.
    u64 h = 0xcbf29ce484222325ull;
    for (u64 i = 0; i < n; ++i) {
        u64 t = acpi::table_at(kd, i), len = 0;
        if (t != 0)
            for (u64 k = 0; k < 4; ++k) len |= b(t + 4 + k) << (8 * k);
        h = wrap_mul<u64>(h ^ t, 0x100000001b3ull);
        h = wrap_mul<u64>(h ^ len, 0x100000001b3ull);
    }
    return h;
}

}  // namespace

// A faked battery is never overwritten. Once _BST has been found, only its four integers and the
// saved _PSR and _TMP constants are reread.
void refresh(Kd kd) {
    if (g(kd, o::fake) != 0) return;
    u64 e = g(kd, o::bst_at);
    if (e != 0) {
        read_ints(kd, e, g(kd, o::bst_end), 4, o::state);
        reread_ac_tz(kd);
        return;
    }
    // Without a battery every sample would search every byte of every
    // table again. The tables do not change under us: the same list gives
    // the same answer, so only the constants found are read again.
    u64 n = acpi::table_count(kd), sig = list_sig(kd, n);
    if (g(kd, o::searched) == 1 && g(kd, o::tables) == n && g(kd, o::list_sig) == sig) {
        reread_ac_tz(kd);
        return;
    }
    // Flags are cleared before the new search, so a changed table list cannot keep results from
    // the old one.
    s(kd, o::present, 0);
    s(kd, o::ac_known, 0);
    s(kd, o::tz_found, 0);
    s(kd, o::bif_found, 0);
    s(kd, o::why, why::no_tables);
    s(kd, o::tables, n);
    s(kd, o::searched, 1);
    s(kd, o::list_sig, sig);
    if (n == 0) return;
    s(kd, o::why, why::no_bst);
    for (u64 i = 0; i < n; ++i) {
        u64 t = acpi::table_at(kd, i);
        if (t != 0) look_in(kd, t);
    }
}

void scan(Kd kd) {
    refresh(kd);
    serial::puts("batt: tables=");
    serial::dec(g(kd, o::tables));
    serial::puts(" batt=");
    serial::dec(g(kd, o::present));
    serial::puts(" ac=");
    serial::dec(g(kd, o::ac_known));
    serial::puts(" tz=");
    serial::dec(g(kd, o::tz_found));
    serial::nl();
}

// Plants 2010 of 3000 with AC online, which prints as 67 %. The fake flag stops refresh from
// replacing it.
void fake(Kd kd) {
    if (present(kd)) return;
    s(kd, o::present, 1);
    s(kd, o::full, 3000);
    s(kd, o::design, 3000);
    s(kd, o::remaining, 2010);
    s(kd, o::rate, 0);
    s(kd, o::state, 1);
    s(kd, o::ac_online, 1);
    s(kd, o::ac_known, 1);
    s(kd, o::why, why::found);
    s(kd, o::fake, 1);
    serial::puts("batt: VORGETAEUSCHT");
    serial::dec(percent(kd));
    serial::puts(" %");
    serial::nl();
}

}  // namespace batt
