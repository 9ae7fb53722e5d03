#include "kernel/acpi/acpi.hpp"

#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"

namespace acpi {

namespace {

constexpr u64 HEADER = 36;  // common table header
constexpr u64 MADT_ENTRIES = 44;
constexpr u64 EBDA_POINTER = 0x40E;
constexpr u64 BIOS_FIRST = 0xE0000, BIOS_END = 0x100000;

u64 word(Kd kd, u64 off) { return kstate::get(kd, layout::ACPI_AREA + off); }
void put(Kd kd, u64 off, u64 v) { kstate::set(kd, layout::ACPI_AREA + off, v); }

u64 get64(u64 addr) { return kstate::get32(addr) | (kstate::get32(addr + 4) << 32); }

bool sig_is(u64 addr, const char* sig, u64 n) {
    for (u64 i = 0; i < n; ++i)
        if (kstate::get8(addr + i) != static_cast<u8>(sig[i])) return false;
    return true;
}

// A table is used only when its whole length lies in reach and sums to 0.
u64 table_len(u64 addr, u64 limit) {
    u64 end = 0;
    if (addr < 0x1000 || !add_ok(addr, HEADER, &end) || end > limit) return 0;
    u64 len = kstate::get32(addr + 4);
    if (len < HEADER || !add_ok(addr, len, &end) || end > limit) return 0;
    if (sum8(addr, len) != 0) return 0;
    return len;
}

// The MADT among the root table's entries (4 or 8 bytes each), or 0.
u64 madt_in(u64 root, u64 entry_size, u64 limit) {
    u64 len = table_len(root, limit);
    if (len == 0) return 0;
    for (u64 off = HEADER; off + entry_size <= len; off += entry_size) {
        u64 t = entry_size == 8 ? get64(root + off) : kstate::get32(root + off);
        if (t >= limit) continue;
        if (table_len(t, limit) >= MADT_ENTRIES && sig_is(t, "APIC", 4)) return t;
    }
    return 0;
}

bool recorded(Kd kd, u64 n, u64 id) {
    for (u64 i = 0; i < n; ++i)
        if (word(kd, A_CPUS + 8 * i) == id) return true;
    return false;
}

}  // namespace

u64 sum8(u64 addr, u64 len) {
    u64 s = 0;
    for (u64 i = 0; i < len; ++i) s = (s + kstate::get8(addr + i)) & 0xFF;
    return s;
}

bool rsdp_ok(u64 addr) { return sig_is(addr, "RSD PTR ", 8) && sum8(addr, 20) == 0; }

u64 rsdp_search() {
    u64 ebda = kstate::get16(EBDA_POINTER) << 4;
    if (ebda >= 0x80000 && ebda < 0xA0000)
        for (u64 a = ebda; a < ebda + 1024; a += 16)
            if (rsdp_ok(a)) return a;
    for (u64 a = BIOS_FIRST; a < BIOS_END; a += 16)
        if (rsdp_ok(a)) return a;
    return 0;
}

u64 madt_scan(Kd kd, u64 addr) {
    u64 len = kstate::get32(addr + 4);
    put(kd, A_MADT, addr);
    put(kd, A_LAPIC, kstate::get32(addr + 36));
    u64 n = 0;
    for (u64 off = MADT_ENTRIES; off + 2 <= len;) {
        u64 type = kstate::get8(addr + off), elen = kstate::get8(addr + off + 1);
        // A zero-length or overlong entry would loop or read past the table.
        if (elen < 2 || off + elen > len) break;
        u64 e = addr + off;
        if (type == 0 && elen >= 8 && (kstate::get32(e + 4) & 1) != 0 && n < MAX_CPUS) {
            put(kd, A_CPUS + 8 * n, kstate::get8(e + 3));
            ++n;
        } else if (type == 1 && elen >= 12 && word(kd, A_IOAPIC) == 0) {
            put(kd, A_IOAPIC, kstate::get32(e + 4));
        } else if (type == 9 && elen >= 16 && (kstate::get32(e + 8) & 1) != 0 && n < MAX_CPUS) {
            u64 id = kstate::get32(e + 4);
            if (id < 255 && !recorded(kd, n, id)) {
                put(kd, A_CPUS + 8 * n, id);
                ++n;
            }
        }
        off += elen;
    }
    put(kd, A_COUNT, n);
    put(kd, A_VALID, 1);
    return n;
}

u64 find_at(Kd kd, u64 rsdp, u64 limit) {
    for (u64 off = 0; off < layout::ACPI_AREA_END - layout::ACPI_AREA; off += 8) put(kd, off, 0);
    for (u64 i = 0; i < MAX_CPUS; ++i) put(kd, A_CPUS + 8 * i, NO_CPU);
    if (rsdp == 0 || !rsdp_ok(rsdp)) return 0;
    u64 rev = kstate::get8(rsdp + 15);
    put(kd, A_RSDP, rsdp);
    put(kd, A_REVISION, rev);
    u64 m = 0;
    if (rev >= 2) {
        u64 xlen = kstate::get32(rsdp + 20);
        if (xlen > 32 && sum8(rsdp, 36) == 0) {
            u64 x = get64(rsdp + 24);
            if (x < limit) m = madt_in(x, 8, limit);
        }
    }
    if (m == 0) m = madt_in(kstate::get32(rsdp + 16), 4, limit);
    if (m == 0) return 0;
    return madt_scan(kd, m);
}

u64 find(Kd kd) { return find_at(kd, rsdp_search(), REACH); }

u64 cpus(Kd kd, u64 i) { return i < MAX_CPUS ? word(kd, A_CPUS + 8 * i) : NO_CPU; }
bool valid(Kd kd) { return word(kd, A_VALID) != 0; }
u64 revision(Kd kd) { return word(kd, A_REVISION); }
u64 madt(Kd kd) { return word(kd, A_MADT); }
u64 lapic_addr(Kd kd) { return word(kd, A_LAPIC); }
u64 ioapic_addr(Kd kd) { return word(kd, A_IOAPIC); }

}  // namespace acpi
