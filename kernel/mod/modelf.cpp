// Placement of a module's relocatable object: its allocated sections laid
// out in one frame run, the symbol table, RELA relocations against the
// module's own sections and the kernel's ABI names, and the entry points.
#include "kernel/lib/checked.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/mod/ksym.hpp"
#include "kernel/mod/module.hpp"

namespace module {

namespace {

constexpr u64 SHF_ALLOC = 2, SHT_SYMTAB = 2, SHT_RELA = 4, SHT_NOBITS = 8;
constexpr u64 SHN_UNDEF = 0, SHN_ABS = 0xFFF1;
constexpr u64 SHDR_BYTES = 64, SYM = 24, RELA = 24;
constexpr u64 R_64 = 1, R_PC32 = 2, R_PLT32 = 4, R_32 = 10, R_32S = 11;
constexpr u64 FRAME = 4096;

struct Shdr {
    u64 type, flags, offset, size, link, info, align, entsize;
};

// Reads header i at shoff + 64 * i; `elf_place` checks the whole header table against the image
// length before any call.
Shdr shdr(u64 elf, u64 shoff, u64 i) {
    u64 h = elf + shoff + SHDR_BYTES * i;
    return Shdr{ld32(h + 4),     ld64(h + 8),     ld64(h + 0x18), ld64(h + 0x20),
                ld32(h + 0x28),  ld32(h + 0x2C),  ld64(h + 0x30), ld64(h + 0x38)};
}

// The name of a symbol, or nullptr when it does not start inside the string
// table or runs off its end before it is long enough to be refused anyway.
const char* sym_name(u64 strtab, u64 strsize, u64 st_name) {
    // Example: strsize 10, st_name 8 with no zero in bytes 8 and 9 gives room 2, under 64, so the
    // result is nullptr.
    if (st_name >= strsize) return nullptr;
    u64 room = strsize - st_name;
    for (u64 i = 0; i < room && i < ksym::NAME_BYTES_MAX; ++i)
        if (ld8(strtab + st_name + i) == 0) return reinterpret_cast<const char*>(strtab + st_name);
    return room >= ksym::NAME_BYTES_MAX ? reinterpret_cast<const char*>(strtab + st_name) : nullptr;
}

// Reads v as two's complement: a wrapped -8 fits, while 0x80000000 does not.
bool fits_s32(u64 v) {
    i64 s = static_cast<i64>(v);
    return s >= -(i64{1} << 31) && s < (i64{1} << 31);
}

}  // namespace

// A section's word is 0 while it is not placed, offset + 1 during layout, then its kernel address
// once the frame run exists.
u64 sec(Kd kd, u64 i) { return reinterpret_cast<u64*>(kd + layout::MODUL_SECS)[index_in(i, MAX_SECTIONS)]; }
void sec_set(Kd kd, u64 i, u64 v) { reinterpret_cast<u64*>(kd + layout::MODUL_SECS)[index_in(i, MAX_SECTIONS)] = v; }

// Writing the test as `n - i >= 8` avoids computing i + 8; for n = 13 it does one 8-byte store,
// then 5 single bytes.
void copy(u64 dst, u64 src, u64 n) {
    u64 i = 0;
    for (; n - i >= 8; i += 8) st64(dst + i, ld64(src + i));
    for (; i < n; ++i) reinterpret_cast<u8*>(dst)[i] = reinterpret_cast<const u8*>(src)[i];
}

void nullen(u64 dst, u64 n) {
    u64 i = 0;
    for (; n - i >= 8; i += 8) st64(dst + i, 0);
    for (; i < n; ++i) reinterpret_cast<u8*>(dst)[i] = 0;
}

// Returns the placed address of the first named symbol defined in a placed section, or 0;
// undefined symbols, indexes at or past shnum and non-allocated sections are skipped.
u64 sym_adresse(Kd kd, u64 symtab, u64 nsyms, u64 strtab, u64 strsize, const char* name, u64 shnum) {
    for (u64 i = 0; i < nsyms; ++i) {
        u64 s = symtab + SYM * i;
        u64 st_name = ld32(s), shndx = ld16(s + 6);
        if (st_name == 0 || shndx == 0 || shndx >= shnum || sec(kd, shndx) == 0) continue;
        const char* n = sym_name(strtab, strsize, st_name);
        if (n != nullptr && ksym::eq(n, name)) return wrap_add(sec(kd, shndx), ld64(s + 8));
    }
    return 0;
}

// `*ok` ends as 1 when resolved, 2 when the name starts or runs outside the string table, and 0
// otherwise, for instance an unknown kernel name or an unnamed undefined symbol.
u64 sym_value(Kd kd, u64 symtab, u64 nsyms, u64 strtab, u64 strsize, u64 index, u64 shnum, u64* ok) {
    *ok = 0;
    if (index >= nsyms) return 0;
    u64 s = symtab + SYM * index;
    u64 st_name = ld32(s), shndx = ld16(s + 6), value = ld64(s + 8);
    if (shndx == SHN_ABS) {
        *ok = 1;
        return value;
    }
    if (shndx == SHN_UNDEF) {
        if (st_name == 0) return 0;
        const char* n = sym_name(strtab, strsize, st_name);
        if (n == nullptr) {
            *ok = 2;
            return 0;
        }
        u64 a = ksym::such(kd, n);
        if (a == 0) return 0;
        ++status(kd).ext_syms;
        *ok = 1;
        return a;
    }
    if (shndx >= shnum || sec(kd, shndx) == 0) return 0;
    *ok = 1;
    return wrap_add(sec(kd, shndx), value);
}

u64 rela_anwenden(Kd kd, u64 rela, u64 count, u64 target, u64 target_size, u64 symtab, u64 nsyms, u64 strtab,
                  u64 strsize, u64 shnum) {
    for (u64 i = 0; i < count; ++i) {
        u64 e = rela + RELA * i;
        u64 off = ld64(e), info = ld64(e + 8), addend = ld64(e + 16);
        // The high 32 bits of the info word are the symbol index, the low 32 bits the relocation
        // type.
        u64 type = info & 0xFFFFFFFF, index = info >> 32, ok = 0;
        u64 s = sym_value(kd, symtab, nsyms, strtab, strsize, index, shnum, &ok);
        if (ok == 2) return SEC_AUSSERH;
        if (ok != 1) return SYMBOL;
        // Unknown types are given width 4 here and refused as REL_ART in the switch, after the
        // offset check.
        u64 width = type == R_64 ? 8 : 4;
        if (!passt(target_size, off, width)) return REL_ART;
        u64 p = target + off, v = wrap_add(s, addend);
        switch (type) {
        case R_64: st64(p, v); break;
        case R_PC32:
        case R_PLT32:
            // PC-relative: if s + addend is base + 0x100 and the place is base + 0x40, 0xC0 is
            // stored.
            v = wrap_sub(v, p);
            if (!fits_s32(v)) return REL_WEIT;
            st32(p, v);
            break;
        case R_32:
            // R_32 needs the value to fit unsigned 32 bits; R_32S needs it to fit signed 32 bits.
            if (v > 0xFFFFFFFF) return REL_WEIT;
            st32(p, v);
            break;
        case R_32S:
            if (!fits_s32(v)) return REL_WEIT;
            st32(p, v);
            break;
        default: return REL_ART;
        }
        ++status(kd).relocs;
    }
    return OK;
}

u64 elf_place(Kd kd, u64 elf, u64 len, u64 i) {
    Status& st = status(kd);
    if (len < 64) return ELF;
    if (ld32(elf) != 0x464C457F || ld8(elf + 4) != 2 || ld8(elf + 5) != 1) return ELF;
    if (ld16(elf + 0x10) != 1) return ET_REL;
    if (ld16(elf + 0x12) != 0x3E) return MASCHINE;
    u64 shoff = ld64(elf + 0x28), shnum = ld16(elf + 0x3C);
    // The header entry size must equal SHDR_BYTES and at least one section must exist.
    if (ld16(elf + 0x3A) != SHDR_BYTES || shnum == 0) return module::SHDR;
    if (shnum > MAX_SECTIONS) return ABSCHNITTE;
    // Checked before any `shdr` read, so every header from 0 to shnum - 1 lies inside the image.
    if (!passt(len, shoff, SHDR_BYTES * shnum)) return module::SHDR;
    st.secs = shnum;

    u64 total = 0;
    // Section 0 is skipped; each word is cleared first so values left from an earlier placement
    // are not taken as placed.
    for (u64 k = 1; k < shnum; ++k) {
        sec_set(kd, k, 0);
        Shdr h = shdr(elf, shoff, k);
        if ((h.flags & SHF_ALLOC) == 0) continue;
        if (h.type != SHT_NOBITS && !passt(len, h.offset, h.size)) return SEC_AUSSERH;
        u64 a = h.align == 0 ? 1 : h.align;
        if (a > MAX_ALIGN || (a & (a - 1)) != 0) return AUSRICHTUNG;
        // Rounds up to the alignment: total 0x13 with alignment 16 gives p = 0x20.
        u64 p = (total + a - 1) & ~(a - 1);
        // Storing p + 1 keeps a section at offset 0 apart from the 0 that marks an unplaced
        // section.
        sec_set(kd, k, p + 1);
        // total moves on to p + size; ZU_GROSS when `add_ok` refuses or the image passes
        // IMAGE_MAX.
        if (!add_ok(p, h.size, &total) || total > IMAGE_MAX) return ZU_GROSS;
    }
    if (total == 0) return ELF;
    st.image_bytes = total;

    // Rounds up to whole frames: total 0x1001 needs 2.
    u64 n = total / FRAME + (total % FRAME != 0 ? 1 : 0);
    u64 base = mem::frame_run(kd, n);
    if (base == 0) return KEIN_RAHMEN;
    // The slot records the run before any later step can return an error, so every path past this
    // point leaves the run reachable from the slot.
    Slot& s = slot(kd, i);
    s.used = 1;
    s.base = base;
    s.frames = n;
    // Turns offset + 1 into base + offset.
    for (u64 k = 1; k < shnum; ++k)
        if (sec(kd, k) != 0) sec_set(kd, k, base + sec(kd, k) - 1);
    for (u64 k = 1; k < shnum; ++k) {
        if (sec(kd, k) == 0) continue;
        Shdr h = shdr(elf, shoff, k);
        // NOBITS sections have no file bytes and their offset was never range-checked, so they are
        // only zero-filled.
        if (h.type == SHT_NOBITS)
            nullen(sec(kd, k), h.size);
        else
            copy(sec(kd, k), elf + h.offset, h.size);
    }

    u64 symtab = 0, nsyms = 0, strtab = 0, strsize = 0;
    // Only the first symbol table is used; the loop stops once `symtab` is set.
    for (u64 k = 1; k < shnum && symtab == 0; ++k) {
        Shdr h = shdr(elf, shoff, k);
        if (h.type != SHT_SYMTAB) continue;
        if (!passt(len, h.offset, h.size)) return SEC_AUSSERH;
        // Entries must be 24 bytes, and link must name a real section holding the string table.
        if (h.entsize != SYM || h.link == 0 || h.link >= shnum) return SYMTAFEL;
        Shdr t = shdr(elf, shoff, h.link);
        if (!passt(len, t.offset, t.size)) return SEC_AUSSERH;
        symtab = elf + h.offset;
        nsyms = h.size / SYM;
        strtab = elf + t.offset;
        strsize = t.size;
    }
    if (symtab == 0) return SYMTAFEL;
    st.syms = nsyms;

    for (u64 k = 1; k < shnum; ++k) {
        Shdr h = shdr(elf, shoff, k);
        // Relocations are applied only to sections that were placed; their bounds come from the
        // target section's header size.
        if (h.type != SHT_RELA || h.info >= shnum || sec(kd, h.info) == 0) continue;
        if (!passt(len, h.offset, h.size)) return SEC_AUSSERH;
        if (h.entsize != RELA) return REL_ART;
        Shdr t = shdr(elf, shoff, h.info);
        u64 r = rela_anwenden(kd, elf + h.offset, h.size / RELA, sec(kd, h.info), t.size, symtab, nsyms, strtab,
                              strsize, shnum);
        if (r != OK) return r;
    }

    // `modul_init` is required; `modul_exit` may be absent and then stays 0.
    s.init = sym_adresse(kd, symtab, nsyms, strtab, strsize, "modul_init", shnum);
    if (s.init == 0) return EINSPRUNG;
    s.exit = sym_adresse(kd, symtab, nsyms, strtab, strsize, "modul_exit", shnum);
    return OK;
}

}  // namespace module
