#include "kernel/acpi/acpi.hpp"

#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"

namespace acpi {

namespace {

constexpr u64 MADT_ENTRIES = 44;
constexpr u64 EBDA_POINTER = 0x40E;
constexpr u64 BIOS_FIRST = 0xE0000, BIOS_END = 0x100000;
constexpr u64 RSDP_MIN = 36, RSDP_MAX = 4096;
constexpr u64 LOWEST = 0x1000;

// The window of physical memory firmware reads may touch; a test's window
// lies at host, the kernel's is reached through mem::kva. A plain kernel record: set before the processors start.
struct Window {
    u64 lo, hi, host;
    bool fixed;  // set by a test: the identity map's size does not move it
};
// The kernel's window starts at 0 so the BIOS data area can be read; no
// table is ever taken from below LOWEST.
Window win{0, REACH, 0, false};

u64 word(Kd kd, u64 off) { return kstate::get(kd, layout::ACPI_AREA + off); }
void put(Kd kd, u64 off, u64 v) { kstate::set(kd, layout::ACPI_AREA + off, v); }
u64 irq_word(Kd kd, u64 off) { return kstate::get(kd, layout::ACPI_IRQ + off); }
void irq_put(Kd kd, u64 off, u64 v) { kstate::set(kd, layout::ACPI_IRQ + off, v); }
constexpr u64 I_GSI_BASE = 0x00, I_COUNT = 0x08, I_TABLE = 0x10;

bool sig_is(u64 addr, const char* sig, u64 n) {
    u64 p = map(addr, n);
    if (p == 0) return false;
    for (u64 i = 0; i < n; ++i)
        if (kstate::get8(p + i) != static_cast<u8>(sig[i])) return false;
    return true;
}

u64 entry_of(u64 root, u64 width, u64 i) {
    u64 at = root + HEADER + i * width;
    return width == 8 ? rd64(at) : rd32(at);
}

u64 entries(u64 root, u64 width) { return (rd32(root + 4) - HEADER) / width; }

// The first valid entry of the root table with the signature, or 0.
u64 table_in(u64 root, u64 width, const char* sig) {
    if (!header_ok(root)) return 0;
    u64 n = entries(root, width);
    for (u64 i = 0; i < n; ++i) {
        u64 t = entry_of(root, width, i);
        if (header_ok(t) && sig_is(t, sig, 4)) return t;
    }
    return 0;
}

// The RSDP's extended part may be used: revision 2+, a length that the
// window holds and that is sane, and the extended checksum.
bool xsdt_usable(u64 rsdp) {
    if (rd8(rsdp + 15) < 2) return false;
    u64 len = rd32(rsdp + 20);
    if (len < RSDP_MIN || len > RSDP_MAX || map(rsdp, len) == 0) return false;
    return sum8(rsdp, len) == 0;
}

// The RSDP inside the ACPI regions (types 3 and 4) of the loader's memory map.
u64 rsdp_off_map(Kd kd) {
    u64 mbi = kstate::get(kd, layout::MULTIBOOT);
    if (mbi == 0 || (rd32(mbi) & 0x40) == 0) return 0;
    u64 at = rd32(mbi + 48), end = at + rd32(mbi + 44);
    u64 bound = win.hi;
    while (at < end && map(at, 24) != 0) {
        u64 size = rd32(at), base = rd64(at + 4), len = rd64(at + 12), type = rd32(at + 20);
        if ((type == 3 || type == 4) && len != 0 && base < bound) {
            u64 stop = len < bound - base ? base + len : bound;
            for (u64 a = base; a + 20 <= stop; a += 16)
                if (rsdp_ok(a)) return a;
        }
        if (size == 0) break;
        at += size + 4;
    }
    return 0;
}

u64 search(Kd kd) {
    u64 r = rsdp_search();
    return r != 0 ? r : rsdp_off_map(kd);
}

// The cached RSDP when it is still reachable, else a fresh search.
u64 rsdp_of(Kd kd) {
    limit_set(kd);
    u64 r = word(kd, A_RSDP);
    if (r != 0 && map(r, RSDP_MIN) != 0) return r;
    r = search(kd);
    if (r == 0 || map(r, RSDP_MIN) == 0) return 0;
    put(kd, A_RSDP, r);
    return r;
}

// The valid root table (XSDT preferred) and its entry width.
u64 root_of(Kd kd, u64* width) {
    u64 r = rsdp_of(kd);
    if (r == 0) return 0;
    if (xsdt_usable(r)) {
        u64 x = rd64(r + 24);
        if (header_ok(x)) {
            *width = 8;
            return x;
        }
    }
    u64 t = rd32(r + 16);
    if (!header_ok(t)) return 0;
    *width = 4;
    return t;
}

u64 lookup(u64 rsdp, const char* sig) {
    if (xsdt_usable(rsdp)) {
        u64 t = table_in(rd64(rsdp + 24), 8, sig);
        if (t != 0) return t;
    }
    return table_in(rd32(rsdp + 16), 4, sig);
}

bool recorded(Kd kd, u64 n, u64 id) {
    for (u64 i = 0; i < n; ++i)
        if (word(kd, A_CPUS + 8 * i) == id) return true;
    return false;
}

void add_override(Kd kd, u64 irq, u64 gsi, u64 flags) {
    u64 n = irq_word(kd, I_COUNT);
    if (n >= MAX_OVERRIDES) return;
    irq_put(kd, I_TABLE + 24 * n, irq);
    irq_put(kd, I_TABLE + 24 * n + 8, gsi);
    irq_put(kd, I_TABLE + 24 * n + 16, flags);
    irq_put(kd, I_COUNT, n + 1);
}

// Index of the override for an ISA IRQ, MAX_OVERRIDES when none.
u64 override_of(Kd kd, u64 irq) {
    u64 n = irq_word(kd, I_COUNT);
    for (u64 i = 0; i < n && i < MAX_OVERRIDES; ++i)
        if (irq_word(kd, I_TABLE + 24 * i) == irq) return i;
    return MAX_OVERRIDES;
}

}  // namespace

// ---- window ----

u64 map(u64 phys, u64 len) {
    u64 end = 0;
    if (phys < win.lo || !add_ok(phys, len, &end) || end > win.hi) return 0;
    // Tables may lie above the first GiB: the kernel reads them through the
    // map every space shares, whichever space the reader runs in.
    return win.fixed ? win.host + (phys - win.lo) : mem::kva(phys, len);
}

u64 rd8(u64 phys) {
    u64 p = map(phys, 1);
    return p == 0 ? 0 : kstate::get8(p);
}
u64 rd16(u64 phys) { return rd8(phys) | rd8(phys + 1) << 8; }
u64 rd32(u64 phys) {
    u64 p = map(phys, 4);
    if (p == 0) return 0;
    return kstate::get8(p) | kstate::get8(p + 1) << 8 | kstate::get8(p + 2) << 16 |
           kstate::get8(p + 3) << 24;
}
u64 rd64(u64 phys) {
    if (map(phys, 8) == 0) return 0;
    return rd32(phys) | rd32(phys + 4) << 32;
}

void window_set(u64 lo, u64 hi, u64 host) { win = Window{lo, hi, host, true}; }

void window_identity(u64 limit) { win = Window{0, limit, 0, false}; }

void limit_set(Kd kd) {
    if (win.fixed) return;
    // The whole identity map stays the window, also once processes exist:
    // every space shares the direct map of every GiB of it.
    u64 gib = mem::mapped_gib(kd);
    if (gib != 0 && gib < (~0ull >> 30)) win.hi = gib << 30;
}

// ---- checks ----

u64 sum8(u64 addr, u64 len) {
    u64 p = map(addr, len);
    if (p == 0) return 1;  // unreadable never sums to 0
    u64 s = 0;
    for (u64 i = 0; i < len; ++i) s = (s + kstate::get8(p + i)) & 0xFF;
    return s;
}

bool rsdp_ok(u64 addr) { return addr >= LOWEST && sig_is(addr, "RSD PTR ", 8) && sum8(addr, 20) == 0; }

bool header_ok(u64 addr) {
    if (addr < LOWEST || map(addr, HEADER) == 0) return false;
    u64 len = rd32(addr + 4);
    if (len < HEADER || len > MAX_TABLE || map(addr, len) == 0) return false;
    return sum8(addr, len) == 0;
}

u64 rsdp_search() {
    u64 ebda = rd16(EBDA_POINTER) << 4;
    if (ebda != 0)
        for (u64 a = ebda; a < ebda + 1024; a += 16)
            if (rsdp_ok(a)) return a;
    for (u64 a = BIOS_FIRST; a < BIOS_END; a += 16)
        if (rsdp_ok(a)) return a;
    return 0;
}

// ---- MADT ----

u64 madt_scan(Kd kd, u64 addr) {
    u64 len = rd32(addr + 4);
    if (map(addr, len) == 0) return 0;
    put(kd, A_MADT, addr);
    put(kd, A_LAPIC, rd32(addr + 36));
    irq_put(kd, I_COUNT, 0);
    u64 n = 0;
    for (u64 off = MADT_ENTRIES; off + 2 <= len;) {
        u64 type = rd8(addr + off), elen = rd8(addr + off + 1);
        // A zero-length entry would loop; one running past the table is refused.
        if (elen < 2 || off + elen > len) break;
        u64 e = addr + off;
        if (type == 0 && elen >= 8 && (rd32(e + 4) & 1) != 0 && n < MAX_CPUS) {
            put(kd, A_CPUS + 8 * n, rd8(e + 3));
            ++n;
        } else if (type == 1 && elen >= 12 && word(kd, A_IOAPIC) == 0) {
            put(kd, A_IOAPIC, rd32(e + 4));
            irq_put(kd, I_GSI_BASE, rd32(e + 8));
        } else if (type == 2 && elen >= 10 && rd8(e + 2) == 0) {
            add_override(kd, rd8(e + 3), rd32(e + 4), rd16(e + 8));
        } else if (type == 9 && elen >= 16 && (rd32(e + 8) & 1) != 0 && n < MAX_CPUS) {
            u64 id = rd32(e + 4);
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
    if (!win.fixed) window_identity(limit);
    for (u64 off = 0; off < layout::ACPI_AREA_END - layout::ACPI_AREA; off += 8) put(kd, off, 0);
    for (u64 i = 0; i < MAX_CPUS; ++i) put(kd, A_CPUS + 8 * i, NO_CPU);
    if (rsdp == 0 || !rsdp_ok(rsdp)) return 0;
    put(kd, A_RSDP, rsdp);
    put(kd, A_REVISION, rd8(rsdp + 15));
    u64 m = lookup(rsdp, "APIC");
    if (m == 0 || rd32(m + 4) < MADT_ENTRIES) return 0;
    return madt_scan(kd, m);
}

u64 find(Kd kd) {
    limit_set(kd);
    return find_at(kd, search(kd), win.fixed ? win.hi : (win.hi > REACH ? win.hi : REACH));
}

u64 cpus(Kd kd, u64 i) { return i < MAX_CPUS ? word(kd, A_CPUS + 8 * i) : NO_CPU; }
bool valid(Kd kd) { return word(kd, A_VALID) != 0; }
u64 revision(Kd kd) { return word(kd, A_REVISION); }
u64 madt(Kd kd) { return word(kd, A_MADT); }
u64 lapic_addr(Kd kd) { return word(kd, A_LAPIC); }
u64 ioapic_addr(Kd kd) { return word(kd, A_IOAPIC); }

// ---- lookups ----

u64 table(Kd kd, const char* sig) {
    u64 r = rsdp_of(kd);
    return r == 0 ? 0 : lookup(r, sig);
}

u64 table_count(Kd kd) {
    u64 width = 0;
    u64 root = root_of(kd, &width);
    return root == 0 ? 0 : entries(root, width) + 1;
}

u64 table_at(Kd kd, u64 i) {
    if (i == 0) {
        u64 f = table(kd, "FACP");
        if (f == 0 || rd32(f + 4) < 44) return 0;
        u64 d = rd32(f + 40);
        return header_ok(d) ? d : 0;
    }
    u64 width = 0;
    u64 root = root_of(kd, &width);
    if (root == 0 || i - 1 >= entries(root, width)) return 0;
    u64 t = entry_of(root, width, i - 1);
    return header_ok(t) ? t : 0;
}

// ---- overrides ----

u64 isa_gsi(Kd kd, u64 irq) {
    u64 i = override_of(kd, irq);
    return i == MAX_OVERRIDES ? irq : irq_word(kd, I_TABLE + 24 * i + 8);
}

u64 isa_flags(Kd kd, u64 irq) {
    u64 i = override_of(kd, irq);
    return i == MAX_OVERRIDES ? 0 : irq_word(kd, I_TABLE + 24 * i + 16);
}

u64 override_count(Kd kd) { return irq_word(kd, I_COUNT); }
u64 ioapic_gsi_base(Kd kd) { return irq_word(kd, I_GSI_BASE); }

}  // namespace acpi
