/*
 * Translates guest-virtual addresses into offsets of a guest's memory block by walking the guest's
 * own page tables, in the flat, 32-bit, PAE or four-level mode that walk_mode reads off CR0, CR4
 * and EFER. walk picks the walk by mode. PAE and long walks share walk_pd for their lower two
 * levels. Every 8-byte entry comes through tab_read's bounds check. fetch turns one translation
 * into a single byte read.
 */
#include "kernel/hv/hv_walk.hpp"

#include "kernel/lib/kstate.hpp"

namespace gwalk {

namespace {

constexpr u64 ADDR_MASK = 0xFFFFFFFFFF000;  // bits 12-51 of an 8-byte entry

bool present(u64 e) { return (e & 1) != 0; }
bool large(u64 e) { return (e & 0x80) != 0; }

// Entries are read a byte at a time: guest memory need not be aligned.
u64 read_le(u64 addr, u64 bytes) {
    u64 v = 0;
    // Reads from the highest byte down, so the byte at addr ends up lowest: bytes 0x34 0x12 give
    // 0x1234.
    for (u64 i = bytes; i > 0; --i) v = (v << 8) | kstate::get8(addr + i - 1);
    return v;
}

// Written as a subtraction so that offset + bytes can never wrap past 2^64 and pass the check.
bool inside(u64 len, u64 offset, u64 bytes) { return offset <= len && len - offset >= bytes; }

u64 walk_32(u64 mem, u64 len, u64 cr3, u64 va) {
    // Example: va 0x00403123 uses directory entry 1 (pde_at = table base + 4), table entry 3 and
    // byte offset 0x123.
    u64 pde_at = (cr3 & 0xFFFFF000) + 4 * ((va >> 22) & 0x3FF);
    if (!inside(len, pde_at, 4)) return NO_TRANSLATION;
    u64 pde = read_le(mem + pde_at, 4);
    if (!present(pde)) return NO_TRANSLATION;
    if (large(pde)) return (pde & 0xFFC00000) + (va & 0x3FFFFF);
    u64 pte_at = (pde & 0xFFFFF000) + 4 * ((va >> 12) & 0x3FF);
    if (!inside(len, pte_at, 4)) return NO_TRANSLATION;
    u64 pte = read_le(mem + pte_at, 4);
    if (!present(pte)) return NO_TRANSLATION;
    return (pte & 0xFFFFF000) + (va & 0xFFF);
}

// The page-directory and page-table levels that PAE and four-level paging share.
u64 walk_pd(u64 mem, u64 len, u64 pd, u64 va) {
    u64 pde = tab_read(mem, len, (pd & ADDR_MASK) + 8 * ((va >> 21) & 0x1FF));
    if (!present(pde)) return NO_TRANSLATION;
    if (large(pde)) return (pde & 0xFFFFFFFE00000) + (va & 0x1FFFFF);
    u64 pte = tab_read(mem, len, (pde & ADDR_MASK) + 8 * ((va >> 12) & 0x1FF));
    if (!present(pte)) return NO_TRANSLATION;
    return (pte & ADDR_MASK) + (va & 0xFFF);
}

}  // namespace

u64 walk_mode(u64 cr0, u64 cr4, u64 efer) {
    // CR0 bit 31 is PG, EFER bit 10 is LMA and CR4 bit 5 is PAE; long mode is tested before PAE
    // because long mode also runs with PAE set.
    if (!(cr0 & (u64{1} << 31))) return MODE_FLAT;
    if (efer & (u64{1} << 10)) return MODE_LONG;
    if (cr4 & (u64{1} << 5)) return MODE_PAE;
    return MODE_32;
}

u64 tab_read(u64 mem, u64 len, u64 offset) {
    // An entry outside guest memory reads as 0, which is not present, so the walk ends with
    // NO_TRANSLATION.
    if (!inside(len, offset, 8)) return 0;
    return read_le(mem + offset, 8);
}

u64 walk(u64 mem, u64 len, u64 cr3, u64 mode, u64 va) {
    if (mode == MODE_FLAT) return va < len ? va : NO_TRANSLATION;
    if (mode == MODE_LONG) {
        u64 pml4e = tab_read(mem, len, (cr3 & ADDR_MASK) + 8 * ((va >> 39) & 0x1FF));
        if (!present(pml4e)) return NO_TRANSLATION;
        u64 pdpte = tab_read(mem, len, (pml4e & ADDR_MASK) + 8 * ((va >> 30) & 0x1FF));
        if (!present(pdpte)) return NO_TRANSLATION;
        if (large(pdpte)) return (pdpte & 0xFFFFFC0000000) + (va & 0x3FFFFFFF);
        return walk_pd(mem, len, pdpte, va);
    }
    if (mode == MODE_PAE) {
        u64 pdpte = tab_read(mem, len, (cr3 & 0xFFFFFFE0) + 8 * ((va >> 30) & 3));
        if (!present(pdpte)) return NO_TRANSLATION;
        return walk_pd(mem, len, pdpte, va);
    }
    return walk_32(mem, len, cr3, va);
}

u64 fetch(u64 mem, u64 len, u64 cr3, u64 mode, u64 va) {
    u64 pa = walk(mem, len, cr3, mode, va);
    // A large page can translate past the end of guest memory, so the result is bounded again;
    // UNREADABLE (0x100) lies outside every byte value 0..0xFF.
    if (pa == NO_TRANSLATION || pa >= len) return UNREADABLE;
    return kstate::get8(mem + pa);
}

}  // namespace gwalk
