/*
 * Builds values in the arena heap and reads and writes field units through their regions. A
 * field's bits are checked against its region, and the region against its address space, before
 * any port, configuration or memory access. A PCI address is composed from _ADR and _BBN Names
 * found by searching upward, and interrupt numbers are read from resource templates. Integers read
 * from AML are cut to the width in int_mask.
 */
#include "kernel/acpi/amlobj.hpp"

#include "kernel/acpi/acpi.hpp"
#include "kernel/acpi/amlns.hpp"
#include "kernel/arch/arch.hpp"
#include "kernel/bus/pci.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/mm/mem.hpp"

namespace amlobj {

namespace {

using amlns::Node;

constexpr u64 ADR = 0x5244415F;  // "_ADR"
constexpr u64 BBN = 0x4E42425F;  // "_BBN"

// A literal integer of a Name child called seg under index, searched upward.
bool literal_up(Kd kd, u64 index, u64 seg, u64* out) {
    // If a Name child is not a literal integer, the search goes on to the parent's children. When
    // nothing matches, *out is left untouched.
    for (u64 cur = index;;) {
        u64 c = amlns::child(kd, cur, seg);
        if (c != amlns::NONE && amlns::node(kd, c).kind == amlns::K_NAME &&
            const_int(kd, amlns::node(kd, c).a, out))
            return true;
        if (cur == 0) return false;
        cur = amlns::node_parent(kd, cur);
    }
}

u64 reg_read8(Kd kd, u64 space, u64 region, u64 addr) {
    // Any space other than I/O and PCI is treated as memory. A failed mapping reads as 0.
    if (space == S_IO) return arch::dev_in8(trunc<u16>(addr));
    if (space == S_PCI) return pci::cfg_read8(adr_of(kd, region), addr);
    u64 p = acpi::map(addr, 1);
    return p == 0 ? 0 : kstate::get8(p);
}

u64 reg_read32(Kd kd, u64 space, u64 region, u64 addr) {
    if (space == S_IO) return arch::dev_in32(trunc<u16>(addr));
    if (space == S_PCI) return pci::cfg_read32(adr_of(kd, region), addr);
    u64 p = acpi::map(addr, 4);
    return p == 0 ? 0 : kstate::get32(p);
}

void reg_write8(Kd kd, u64 space, u64 region, u64 addr, u64 v) {
    if (space == S_IO) {
        arch::dev_out8(trunc<u16>(addr), trunc<u8>(v));
    } else if (space == S_PCI) {
        pci::cfg_write8(adr_of(kd, region), addr, v & 0xFF);
    } else if (u64 p = acpi::map(addr, 1)) {
        kstate::set8(p, v & 0xFF);
    }
}

void reg_write32(Kd kd, u64 space, u64 region, u64 addr, u64 v) {
    if (space == S_IO) {
        arch::dev_out32(trunc<u16>(addr), trunc<u32>(v));
    } else if (space == S_PCI) {
        pci::cfg_write32(adr_of(kd, region), addr, v & 0xFFFFFFFF);
    } else if (u64 p = acpi::map(addr, 4)) {
        // The 32-bit memory write is done as four byte stores, lowest byte first.
        for (u64 i = 0; i < 4; ++i) kstate::set8(p + i, (v >> (8 * i)) & 0xFF);
    }
}

// Field node layout: a holds the region node, b the bit offset, and c holds the width in its low
// 32 bits, the access type in bits 32-35 and the update rule in bits 36-37. A region node holds
// its base in a, its byte length in b and its space in c.
struct Access {
    u64 space, region, base, pos, width, type, update;
    bool ok;
};

// The checks every field access makes: a sane width, a region inside its
// space, and the field's bits inside its region.
Access access_of(Kd kd, u64 index) {
    const Node& f = amlns::node(kd, index);
    Access a{0, f.a, 0, f.b, f.c & 0xFFFFFFFF, (f.c >> 32) & 0xF, (f.c >> 36) & 3, false};
    if (a.width == 0 || a.width > 64 || a.region >= amlns::nodes(kd)) return a;
    const Node& r = amlns::node(kd, a.region);
    if (r.kind != amlns::K_REGION) return a;
    a.space = r.c;
    a.base = r.a;
    u64 bits = 0, end = 0;
    // Example: a region of 4 bytes has 32 bits, so a field at bit 24 with width 16 ends at 40 and
    // is refused.
    if (!mul_ok(r.b, u64{8}, &bits) || !add_ok(a.pos, a.width, &end) || end > bits) return a;
    a.ok = region_check(kd, a.space, r.a, r.b);
    return a;
}

// The n≥64 case avoids a shift by 64. lowmask(3) is 7.
u64 lowmask(u64 n) { return n >= 64 ? ~0ull : (1ull << n) - 1; }

// Where the template's descriptors can be read: inside the AML layer's memory.
bool tmpl_ok(Kd kd, u64 tmpl, u64 len) { return len == 0 || amlns::readable(kd, tmpl, len); }

}  // namespace

// Elements are 24-byte Values laid out in a row from the data address in v1.
Value* pkg_at(const Value& pkg, u64 i) { return at(pkg.v1 + 24 * i); }

// The heap zero-fills, so a fresh Value has type T_NONE.
u64 obj_new(Kd kd) { return amlns::heap_alloc(kd, sizeof(Value)); }

u64 obj_int(Kd kd, u64 n) {
    u64 v = obj_new(kd);
    if (v != 0) *at(v) = integer(n);
    return v;
}

u64 obj_buf(Kd kd, u64 len) {
    u64 v = obj_new(kd);
    if (v == 0) return 0;
    // An empty buffer or package has data address 0.
    u64 data = len == 0 ? 0 : amlns::heap_alloc(kd, len);
    if (len != 0 && data == 0) return 0;
    *at(v) = Value{T_BUF, data, len};
    return v;
}

u64 obj_pkg(Kd kd, u64 count) {
    u64 v = obj_new(kd);
    if (v == 0) return 0;
    u64 data = count == 0 ? 0 : amlns::heap_alloc(kd, 24 * count);
    if (count != 0 && data == 0) return 0;
    *at(v) = Value{T_PKG, data, count};
    return v;
}

bool truth(const Value& v) {
    if (v.type == T_INT) return v.v1 != 0;
    // Strings and buffers are true when their length v2 is nonzero. Packages and all other types
    // are false.
    if (v.type == T_STR || v.type == T_BUF) return v.v2 != 0;
    return false;
}

u64 to_int(Kd kd, const Value& v) {
    if (v.type == T_INT) return v.v1;
    // Strings give 0. For a buffer, up to its first 8 bytes form a little-endian integer:
    // {0x34,0x12} gives 0x1234.
    if (v.type != T_BUF || v.v1 == 0) return 0;
    u64 n = v.v2 < 8 ? v.v2 : 8;
    u64 r = 0;
    for (u64 i = 0; i < n; ++i) r |= amlns::rd8(kd, v.v1 + i) << (8 * i);
    return r & amlns::st(kd).int_mask;
}

bool const_int(Kd kd, u64 pos, u64* out) {
    *out = 0;
    if (!amlns::readable(kd, pos, 1)) return false;
    u64 b = amlns::rd8(kd, pos);
    u64 n = 0;
    switch (b) {
        case 0x00: return true;
        case 0x01: *out = 1; return true;
        // Ones means all bits set at the current integer width.
        case 0xFF: *out = amlns::st(kd).int_mask; return true;
        case 0x0A: n = 1; break;
        case 0x0B: n = 2; break;
        case 0x0C: n = 4; break;
        case 0x0E: n = 8; break;
        default: return false;
    }
    if (!amlns::readable(kd, pos + 1, n)) return false;
    // Example: 0x0B 0x34 0x12 gives 0x1234.
    for (u64 i = 0; i < n; ++i) *out |= amlns::rd8(kd, pos + 1 + i) << (8 * i);
    *out &= amlns::st(kd).int_mask;
    return true;
}

u64 adr_of(Kd kd, u64 node) {
    u64 adr = 0, bbn = 0;
    literal_up(kd, node, ADR, &adr);
    literal_up(kd, node, BBN, &bbn);
    // Bus bits 8-15, device bits 3-7 and function bits 0-2. Example: _ADR 0x001F0003 with no _BBN
    // gives 0x1F<<3 | 3 = 0xFB.
    return (bbn & 0xFF) << 8 | ((adr >> 16) & 0x1F) << 3 | (adr & 7);
}

bool region_check(Kd kd, u64 space, u64 offset, u64 length) {
    u64 end = 0;
    if (!add_ok(offset, length, &end)) return false;
    if (space == S_IO) return end <= 0x10000;
    if (space == S_PCI) return end <= 0x1000;
    if (space == S_MEMORY) {
        u64 gib = mem::mapped_gib(kd);
        // gib must be below 2^34 so that gib<<30 cannot wrap.
        return gib != 0 && gib < (1ull << 34) && end <= (gib << 30) && acpi::map(offset, length) != 0;
    }
    return false;
}

u64 field_read(Kd kd, u64 node) {
    Access a = access_of(kd, node);
    if (!a.ok) {
        amlns::err_set(kd, amlns::E_FIELD);
        return 0;
    }
    // Access type 3 with an aligned 32-bit field uses one 32-bit access. Every other field goes
    // byte by byte.
    if (a.type == 3 && a.width == 32 && a.pos % 32 == 0)
        return reg_read32(kd, a.space, a.region, a.base + a.pos / 8);
    u64 r = 0, done = 0, p = a.pos;
    while (done < a.width) {
        u64 byte = reg_read8(kd, a.space, a.region, a.base + p / 8);
        u64 sh = p % 8;
        // Each step takes the bits up to the next byte boundary. Example: pos 5 and width 6 take 3
        // bits from the first byte, then 3 from the next.
        u64 n = 8 - sh < a.width - done ? 8 - sh : a.width - done;
        r |= ((byte >> sh) & lowmask(n)) << done;
        done += n;
        p += n;
    }
    return r;
}

void field_write(Kd kd, u64 node, u64 value) {
    Access a = access_of(kd, node);
    if (!a.ok) {
        amlns::err_set(kd, amlns::E_FIELD);
        return;
    }
    if (a.type == 3 && a.width == 32 && a.pos % 32 == 0) {
        reg_write32(kd, a.space, a.region, a.base + a.pos / 8, value & 0xFFFFFFFF);
        return;
    }
    u64 done = 0, p = a.pos;
    while (done < a.width) {
        u64 sh = p % 8;
        u64 n = 8 - sh < a.width - done ? 8 - sh : a.width - done;
        u64 mask = lowmask(n) << sh;
        // Bits of a partly covered byte follow the field's update rule, so
        // write-one-to-clear bits beside the field are not written back.
        u64 old = 0;
        if (mask != 0xFF) {
            // Update rules other than preserve and ones leave old at 0, so the neighbouring bits
            // are written as zeros.
            if (a.update == U_PRESERVE) old = reg_read8(kd, a.space, a.region, a.base + p / 8);
            else if (a.update == U_ONES) old = 0xFF;
        }
        u64 byte = (old & ~mask & 0xFF) | (((value >> done) & lowmask(n)) << sh);
        reg_write8(kd, a.space, a.region, a.base + p / 8, byte);
        done += n;
        p += n;
    }
}

// The n-th interrupt of a template; *seen receives how many were passed.
static u64 irq_walk(Kd kd, u64 tmpl, u64 len, u64 n, u64* seen) {
    u64& k = *seen;
    k = 0;
    if (!tmpl_ok(kd, tmpl, len)) return 0xFFFFFFFF;
    for (u64 i = 0; i < len;) {
        // A small descriptor has bit 7 clear, its type in bits 3-6 and its length in bits 0-2. A
        // large descriptor carries a 16-bit length after its tag. The end tag 0x79 stops the walk.
        u64 tag = amlns::rd8(kd, tmpl + i);
        if (tag == 0x79) break;
        if ((tag & 0x80) == 0) {
            if (((tag >> 3) & 0xF) == 4 && i + 3 <= len) {
                u64 mask = amlns::rd16(kd, tmpl + i + 1);
                // Each set bit of the IRQ mask counts as one interrupt, lowest bit first.
                for (u64 bit = 0; bit < 16; ++bit) {
                    if ((mask >> bit & 1) == 0) continue;
                    if (k == n) return bit;
                    ++k;
                }
            }
            i += 1 + (tag & 7);
        } else {
            if (i + 3 > len) break;
            u64 dlen = amlns::rd16(kd, tmpl + i + 1);
            if ((tag & 0x7F) == 9 && i + 5 <= len) {
                u64 count = amlns::rd8(kd, tmpl + i + 4);
                // Extended interrupt: a count at offset 4, then 32-bit numbers from offset 5. Each
                // number is taken only if all four of its bytes lie within len.
                for (u64 j = 0; j < count && i + 9 + 4 * j <= len; ++j) {
                    if (k == n) return amlns::rd32(kd, tmpl + i + 5 + 4 * j);
                    ++k;
                }
            }
            i += 3 + dlen;
        }
    }
    return 0xFFFFFFFF;
}

u64 res_irq_at(Kd kd, u64 tmpl, u64 len, u64 n) {
    u64 seen = 0;
    return irq_walk(kd, tmpl, len, n, &seen);
}

u64 res_irq_count(Kd kd, u64 tmpl, u64 len) {
    u64 seen = 0;
    // An index of ~0 never matches, so the walk runs to the end and seen holds the total.
    irq_walk(kd, tmpl, len, ~0ull, &seen);
    return seen;
}

// Returns 0xFFFFFFFF when the template lists no interrupt.
u64 res_first_irq(Kd kd, u64 tmpl, u64 len) { return res_irq_at(kd, tmpl, len, 0); }

}  // namespace amlobj
