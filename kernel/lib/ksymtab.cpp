#include "kernel/lib/ksymtab.hpp"

#include "kernel/serial.hpp"

// Placed by the build at the end of the read-only data. Weak, so a link
// without a table (the first of the two kernel links, the host tests) reads
// as an empty one.
extern "C" __attribute__((weak)) const u8 osym_tab[];
extern "C" __attribute__((weak)) const u8 osym_tab_end[];

namespace ksymtab {
namespace {
u64 test_tab = 0;
u64 test_size = 0;

u64 size() {
    if (test_tab != 0) return test_size;
    u64 b = reinterpret_cast<u64>(osym_tab);
    u64 e = reinterpret_cast<u64>(osym_tab_end);
    return e > b ? e - b : 0;
}

bool fits(u64 off, u64 len) {
    u64 s = size();
    return off <= s && len <= s - off;
}

// count elements of elem bytes from off lie inside the table.
bool array_fits(u64 off, u64 count, u64 elem) {
    u64 s = size();
    return off <= s && count <= (s - off) / elem;
}

// Byte-wise, so neither alignment nor endianness of the host matters.
u64 rd(u64 off, u64 len) {
    if (!fits(off, len)) return 0;
    const u8* p = reinterpret_cast<const u8*>(tab());
    u64 v = 0;
    for (u64 i = len; i > 0; --i) v = (v << 8) | p[off + i - 1];
    return v;
}

// Address of the NUL-terminated string at pool + off, 0 when it starts
// outside the table.
u64 string_at(u64 pool_word, u64 off) {
    u64 pool = w(pool_word);
    if (pool > size() || off >= size() - pool) return 0;
    return tab() + pool + off;
}

// Writes a table string, stopping at the table's end if its NUL is missing.
void say_string(u64 addr) {
    u64 end = tab() + size();
    const u8* p = reinterpret_cast<const u8*>(addr);
    for (u64 i = 0; i < end - addr && p[i] != 0; ++i) serial::put(p[i]);
}

u64 line_addr(u64 i) { return rd(w(H_LINES) + 8 * i, 4); }

// Last index in [0, n) whose key is <= addr, assuming ascending keys;
// n when the first key is already above addr.
template <typename Key> u64 last_at_or_below(u64 n, u64 addr, Key key) {
    u64 lo = 0;
    u64 hi = n;
    while (hi > lo + 1) {
        u64 mid = lo + (hi - lo) / 2;
        if (addr < key(mid)) hi = mid;
        else lo = mid;
    }
    return key(lo) <= addr ? lo : n;
}

// Writes steps 1 and 2 of a description; false when addr is unknown.
bool say_name(u64 addr) {
    u64 s = n_sym();
    u64 i = resolve(addr);
    u64 name = i < s ? sym_name(i) : 0;
    if (name == 0) {
        serial::hex(addr);
        return false;
    }
    say_string(name);
    serial::put('+');
    serial::hex(addr - sym_addr(i));
    return true;
}
}  // namespace

void use_table(u64 addr, u64 len) {
    test_tab = addr;
    test_size = addr != 0 ? len : 0;
}

u64 tab() { return test_tab != 0 ? test_tab : reinterpret_cast<u64>(osym_tab); }

u64 w(u64 off) { return rd(off, 8); }

bool have() { return size() >= HEADER_SIZE && w(H_MAGIC) == MAGIC; }

// A count whose array would run past the table counts as none.
u64 n_sym() {
    if (!have()) return 0;
    u64 s = w(H_NSYM);
    if (!array_fits(w(H_SYM_ADDR), s, 4) || !array_fits(w(H_SYM_NAME), s, 4)) return 0;
    return s;
}

u64 n_line() {
    if (!have()) return 0;
    u64 n = w(H_NLINE);
    return array_fits(w(H_LINES), n, 8) ? n : 0;
}

u64 sym_addr(u64 i) { return i < n_sym() ? rd(w(H_SYM_ADDR) + 4 * i, 4) : 0; }

u64 sym_name(u64 i) {
    if (i >= n_sym()) return 0;
    return string_at(H_NAME_POOL, rd(w(H_SYM_NAME) + 4 * i, 4));
}

u64 resolve(u64 addr) {
    u64 s = n_sym();
    if (s == 0) return s;
    u64 end = w(H_TEXT_END);
    if (addr < w(H_TEXT_START)) return s;
    if (addr > end && addr - end > TAIL_SLACK) return s;
    return last_at_or_below(s, addr, [](u64 i) { return sym_addr(i); });
}

u64 line_of(u64 addr) {
    u64 n = n_line();
    if (n == 0 || addr < line_addr(0)) return 0;
    u64 i = last_at_or_below(n, addr, line_addr);
    return i < n ? rd(w(H_LINES) + 8 * i + 4, 4) : 0;
}

u64 file_name(u64 f) {
    if (!have()) return 0;
    u64 nf = w(H_NFILE);
    if (f >= nf || !array_fits(w(H_FILE_NAME), nf, 4)) return 0;
    return string_at(H_FILE_POOL, rd(w(H_FILE_NAME) + 4 * f, 4));
}

void say_addr(u64 addr) {
    if (!say_name(addr)) return;
    u64 p = line_of(addr);
    if (p == 0) return;
    u64 file = file_name(line_file(p));
    if (file == 0) return;
    serial::puts(" (");
    say_string(file);
    serial::put(':');
    serial::dec(line_nr(p));
    serial::put(')');
}

void say_addr_short(u64 addr) { say_name(addr); }

}  // namespace ksymtab
