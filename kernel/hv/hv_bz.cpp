/*
 * Reads a bzImage header by the Linux boot protocol and places the image into guest memory. check
 * and plan decide whether and where the protected-mode part loads. need_bytes and want_bytes size
 * the guest, load copies the code, and zeropage builds the boot parameters page with the command
 * line and an e820 map. All values are read byte by byte in little-endian order through u8_at, so
 * image needs no alignment. Every address sum goes through add_ok or mul_ok, and a 0 result means
 * refused.
 */
#include "kernel/hv/hv_bz.hpp"

#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"

namespace bzload {

namespace {

constexpr u64 MIB = 0x100000;

void put_le(u64 addr, u64 v, u64 bytes) {
    for (u64 i = 0; i < bytes; ++i) kstate::set8(addr + i, (v >> (8 * i)) & 0xFF);
}

// Header end for the zero page copy: the protocol's 0x202 + byte 0x201,
// kept between the fields the loader knows and the end of the header block.
u64 header_end(u64 image) {
    // For example, byte 0x201 = 0x6A gives 0x26C and is kept. 0x60 would give 0x262 and is raised
    // to 0x268, and anything past 0x300 is cut to 0x300.
    u64 e = 0x202 + u8_at(image, 0x201);
    if (e < 0x268) return 0x268;
    if (e > 0x300) return 0x300;
    return e;
}

}  // namespace

u64 u8_at(u64 image, u64 off) { return kstate::get8(image + off); }
u64 u16_at(u64 image, u64 off) { return u8_at(image, off) | (u8_at(image, off + 1) << 8); }
u64 u32_at(u64 image, u64 off) { return u16_at(image, off) | (u16_at(image, off + 2) << 16); }
u64 u64_at(u64 image, u64 off) { return u32_at(image, off) | (u32_at(image, off + 4) << 32); }

u64 hdr_setup_sects(u64 image) {
    // A setup_sects of 0 means 4 under the boot protocol.
    u64 v = u8_at(image, 0x1F1);
    return v == 0 ? 4 : v;
}
u64 hdr_syssize(u64 image) { return u32_at(image, 0x1F4); }
u64 hdr_boot_flag(u64 image) { return u16_at(image, 0x1FE); }
u64 hdr_magic(u64 image) { return u32_at(image, 0x202); }
u64 hdr_version(u64 image) { return u16_at(image, 0x206); }
u64 hdr_loadflags(u64 image) { return u8_at(image, 0x211); }
u64 hdr_kernel_alignment(u64 image) { return u32_at(image, 0x230); }
u64 hdr_relocatable(u64 image) { return u8_at(image, 0x234); }
u64 hdr_min_alignment(u64 image) { return u8_at(image, 0x235); }
u64 hdr_xloadflags(u64 image) { return u16_at(image, 0x236); }
u64 hdr_cmdline_size(u64 image) { return u32_at(image, 0x238); }
u64 hdr_pref_address(u64 image) { return u64_at(image, 0x258); }
u64 hdr_init_size(u64 image) { return u32_at(image, 0x260); }
u64 hdr_handover_offset(u64 image) { return u32_at(image, 0x264); }

// The boot sector is one extra 512-byte sector. For example, setup_sects 0 means 4, so (4+1)*512 =
// 2560.
u64 pm_offset(u64 image) { return (hdr_setup_sects(image) + 1) * 512; }

u64 pm_bytes(u64 image, u64 length) {
    u64 off = pm_offset(image);
    return length > off ? length - off : 0;
}

// The checks run in order and the first failing one is reported, so a short image answers E_SHORT
// before its header bytes are looked at.
u64 check(u64 image, u64 length) {
    if (length < MIN_IMAGE) return E_SHORT;
    if (hdr_boot_flag(image) != 0xAA55) return E_BOOT_FLAG;
    if (hdr_magic(image) != HDR_MAGIC) return E_MAGIC;
    if (hdr_version(image) < MIN_VERSION) return E_VERSION;
    if (pm_bytes(image, length) == 0) return E_NO_PM;
    if (!(hdr_xloadflags(image) & 1)) return E_NO_64;
    if (hdr_init_size(image) == 0) return E_INIT_SIZE;
    return OK;
}

bool hdr_ok(u64 image, u64 length) { return check(image, length) == OK; }

u64 plan(u64 image, u64 length) {
    if (!hdr_ok(image, length)) return 0;
    // The address is rounded up to kernel_alignment, which is taken to be a power of two. For
    // example, pref 0x1100000 with align 0x200000 has rem 0x100000 and moves to 0x1200000.
    u64 addr = hdr_relocatable(image) ? RELOC_ADDR : hdr_pref_address(image);
    u64 align = hdr_kernel_alignment(image);
    if (align > 1) {
        u64 rem = addr & (align - 1);
        if (rem != 0 && !add_ok(addr, align - rem, &addr)) return 0;
    }
    return addr;
}

u64 entry_of(u64 image, u64 length) {
    u64 a = plan(image, length), e = 0;
    if (a == 0 || !add_ok(a, u64{0x200}, &e)) return 0;
    return e;
}

u64 need_bytes(u64 image, u64 length) {
    if (!hdr_ok(image, length)) return 0;
    u64 init = hdr_init_size(image), pref = hdr_pref_address(image);
    // The guest must hold the larger of RELOC_ADDR+init and pref+init, plus one MiB of headroom.
    u64 n = RELOC_ADDR + init;  // init_size is 32 bits: no wrap
    if (pref != 0) {
        u64 p = 0;
        if (!add_ok(pref, init, &p)) return 0;
        if (p > n) n = p;
    }
    if (!add_ok(n, MIB, &n)) return 0;
    return n;
}

u64 want_bytes(u64 image, u64 length) {
    u64 n = need_bytes(image, length), w = 0;
    // Twice the need, but never below MIN_WANT. An overflow gives 0, the same as a refused header.
    if (n == 0 || !mul_ok(n, u64{2}, &w)) return 0;
    return w < MIN_WANT ? MIN_WANT : w;
}

u64 load(u64 guest, u64 guest_size, u64 image, u64 length) {
    u64 dest = plan(image, length);
    if (dest == 0) return 0;
    u64 n = pm_bytes(image, length), init = hdr_init_size(image);
    u64 span = n > init ? n : init, end = 0;
    // The room checked is max(file bytes, init_size), because the kernel uses init_size bytes at
    // dest even though only n are copied.
    if (!add_ok(dest, span, &end) || end > guest_size) return 0;
    u64 src = image + pm_offset(image), dst = guest + dest, i = 0;
    // Copies whole 8-byte words first, then the remaining 0..7 bytes one at a time.
    for (; i + 8 <= n; i += 8) kstate::set(dst + i, 0, kstate::get(src + i, 0));
    for (; i < n; ++i) kstate::set8(dst + i, kstate::get8(src + i));
    return n;
}

u64 zeropage(u64 guest, u64 guest_size, u64 image, u64 cmdline, u64 rd_addr, u64 rd_size) {
    if (guest_size < MIN_GUEST) return 0;
    u64 zp = guest + ZERO_PAGE;
    // The whole 4 KiB page is cleared first, so every field not written below reads 0 to the
    // guest.
    for (u64 i = 0; i < 4096; i += 8) kstate::set(zp + i, 0, 0);
    u64 end = header_end(image);
    for (u64 off = 0x1F1; off < end; ++off) kstate::set8(zp + off, u8_at(image, off));
    // The loader byte 0xFF, which zp_loader reads back.
    kstate::set8(zp + 0x210, 0xFF);
    put_le(zp + 0x228, CMDLINE, 4);
    put_le(zp + 0x218, rd_addr & 0xFFFFFFFF, 4);
    put_le(zp + 0x21C, rd_size & 0xFFFFFFFF, 4);
    u64 limit = hdr_cmdline_size(image);
    // A header limit of 0, or one above CMDLINE_MAX, falls back to CMDLINE_MAX.
    if (limit == 0 || limit > CMDLINE_MAX) limit = CMDLINE_MAX;
    u64 cl = guest + CMDLINE, n = 0;
    if (cmdline != 0) {
        for (; n < limit; ++n) {
            u64 b = kstate::get8(cmdline + n);
            if (b == 0) break;
            kstate::set8(cl + n, b);
        }
    }
    kstate::set8(cl + n, 0);
    // Three e820 entries: usable memory below 0xA0000, a reserved hole up to one MiB, and usable
    // memory from one MiB to the end of the guest. The count 3 goes to byte 0x1E8.
    e820_set(zp, 0, 0, 0xA0000, 1);
    e820_set(zp, 1, 0xA0000, 0x60000, 2);
    e820_set(zp, 2, MIB, guest_size > MIB ? guest_size - MIB : 0, 1);
    kstate::set8(zp + 0x1E8, 3);
    return 3;
}

void e820_set(u64 zp, u64 index, u64 start, u64 length, u64 type) {
    if (index >= E820_MAX) return;
    // Each entry is 20 bytes: an 8-byte start, an 8-byte length and a 4-byte type. Indexes from
    // E820_MAX upward are ignored.
    u64 e = zp + E820_TABLE + 20 * index;
    put_le(e, start, 8);
    put_le(e + 8, length, 8);
    put_le(e + 16, type & 0xFFFFFFFF, 4);
}

u64 zp_e820_entries(u64 zp) { return kstate::get8(zp + 0x1E8); }
u64 zp_loader(u64 zp) { return kstate::get8(zp + 0x210); }
u64 zp_cmdline_ptr(u64 zp) { return kstate::get32(zp + 0x228); }

}  // namespace bzload
