/*
 * Resolves the names a module may import to kernel addresses, by index or by name. `name` maps
 * each of entries 0 to 12 to its string; entries 0 to 11 resolve by reading a cell, from `CELLS`
 * or from an array installed with `use_cells`, and entry 12 resolves to `kd` itself. `such`
 * handles `vesk_panic` first through the vectors table, then scans the entries with `eq`.
 */
#include "kernel/mod/ksym.hpp"

#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mod/modtab.hpp"
#include "kernel/serial.hpp"

namespace ksym {

namespace {

// `panik_adresse` reads the word at byte offset 8 * PANIC_VECTOR in the table whose address is
// stored at `layout::VECTORS`.
constexpr u64 PANIC_VECTOR = 73;

const char* name(u64 i) {
    switch (i) {
    case 0: return "k_puts";
    case 1: return "k_putc";
    case 2: return "k_dec";
    case 3: return "k_hex";
    case 4: return "k_nl";
    case 5: return "k_text";
    case 6: return "k_get";
    case 7: return "k_set";
    case 8: return "k_get8";
    case 9: return "k_set8";
    case 10: return "k_bind";
    case 11: return "k_abi";
    case 12: return "kdata";
    default: return nullptr;
    }
}

// The function cells of entries 0 to 11, filled by the linker.
const u64 CELLS[12] = {
    reinterpret_cast<u64>(static_cast<void (*)(const char*)>(&serial::puts)),
    reinterpret_cast<u64>(&putc_u64),
    reinterpret_cast<u64>(&serial::dec),
    reinterpret_cast<u64>(&serial::hex),
    reinterpret_cast<u64>(&serial::nl),
    reinterpret_cast<u64>(static_cast<void (*)(const char*, u64)>(&serial::text)),
    reinterpret_cast<u64>(&kstate::get),
    reinterpret_cast<u64>(&kstate::set),
    reinterpret_cast<u64>(&kstate::get8),
    reinterpret_cast<u64>(&set8_u64),
    reinterpret_cast<u64>(&modtab::bind),
    reinterpret_cast<u64>(&abi_value),
};

// Null selects `CELLS`; only `use_cells` changes it.
const u64* g_cells = nullptr;

}  // namespace

void use_cells(const u64* cells) { g_cells = cells; }

u64 anzahl() { return ENTRIES; }

u64 adresse_at(Kd kd, u64 i) {
    // Entry 12 has no cell, so it is answered before the range test that refuses 12 and above.
    if (i == 12) return kstate_basis(kd);
    if (i >= 12) return 0;
    return zelle(reinterpret_cast<u64>(g_cells != nullptr ? &g_cells[i] : &CELLS[i]));
}

const char* name_of(u64 i) { return name(i); }

void name_at(u64 i) {
    const char* n = name(i);
    if (n != nullptr) serial::puts(n);
}

u64 such_ist(const char* s, u64 i) {
    const char* n = name(i);
    return n != nullptr ? eq(s, n) : 0;
}

u64 such(Kd kd, const char* s) {
    // `vesk_panic` is not among the entries; it yields 0 while no vectors table is recorded.
    if (eq(s, "vesk_panic")) return panik_adresse(kd);
    for (u64 i = 0; i < ENTRIES; ++i)
        if (such_ist(s, i)) return adresse_at(kd, i);
    return 0;
}

// Returns 1 only when both strings end at the same index within NAME_BYTES_MAX bytes, so two
// identical 64-byte names with no terminator compare as 0.
u64 eq(const char* a, const char* b) {
    for (u64 i = 0; i < NAME_BYTES_MAX; ++i) {
        if (a[i] != b[i]) return 0;
        if (a[i] == 0) return 1;
    }
    return 0;
}

u64 panik_adresse(Kd kd) {
    u64 vectors = kstate::get(kd, layout::VECTORS);
    return vectors == 0 ? 0 : kstate::get(vectors, 8 * PANIC_VECTOR);
}

u64 kstate_basis(Kd kd) { return kd; }
// A zero cell address reads nothing and gives 0.
u64 zelle(u64 c) { return c == 0 ? 0 : *reinterpret_cast<const u64*>(c); }
u64 abi_value() { return ABI; }
// Takes a full u64 for the module ABI and keeps only the low byte, so 0x1FF stores 0xFF.
void set8_u64(u64 addr, u64 v) { kstate::set8(addr, v & 0xFF); }
void putc_u64(u64 ch) { serial::put(static_cast<u8>(ch & 0xFF)); }

}  // namespace ksym
