// The loader side of the Linux x86 boot protocol for a 64-bit kernel entered
// at its 64-bit entry point: check a bzImage held in host memory, plan where
// its protected-mode part goes and how much guest memory it needs, copy it
// into guest memory and build the zero page with its e820 map and command
// line. Plain functions over caller memory; no state.
#pragma once
#include "kernel/lib/types.hpp"

namespace bzload {

constexpr u64 MIN_IMAGE = 0x400;
constexpr u64 HDR_MAGIC = 0x53726448;  // "HdrS"
constexpr u64 MIN_VERSION = 0x20C;
constexpr u64 RELOC_ADDR = 0x1000000;
constexpr u64 MIN_WANT = 0xC000000;
constexpr u64 ZERO_PAGE = 0x10000;
constexpr u64 CMDLINE = 0x11000;
constexpr u64 CMDLINE_MAX = 0x7FF;
constexpr u64 MIN_GUEST = CMDLINE + CMDLINE_MAX + 1;
constexpr u64 E820_TABLE = 0x2D0;
constexpr u64 E820_MAX = 128;

// bzimage_check codes.
constexpr u64 OK = 0, E_SHORT = 1, E_BOOT_FLAG = 2, E_MAGIC = 3, E_VERSION = 4, E_NO_PM = 5, E_NO_64 = 6,
              E_INIT_SIZE = 7;

// Little-endian readers; callers keep the offset inside a checked image.
u64 u8_at(u64 image, u64 off);
u64 u16_at(u64 image, u64 off);
u64 u32_at(u64 image, u64 off);
u64 u64_at(u64 image, u64 off);

u64 hdr_setup_sects(u64 image);  // a stored 0 reads as 4
u64 hdr_syssize(u64 image);
u64 hdr_boot_flag(u64 image);
u64 hdr_magic(u64 image);
u64 hdr_version(u64 image);
u64 hdr_loadflags(u64 image);
u64 hdr_kernel_alignment(u64 image);
u64 hdr_relocatable(u64 image);
u64 hdr_min_alignment(u64 image);
u64 hdr_xloadflags(u64 image);
u64 hdr_cmdline_size(u64 image);
u64 hdr_pref_address(u64 image);
u64 hdr_init_size(u64 image);
u64 hdr_handover_offset(u64 image);

u64 check(u64 image, u64 length);
bool hdr_ok(u64 image, u64 length);
u64 pm_offset(u64 image);
u64 pm_bytes(u64 image, u64 length);
// Load address, entry, bytes needed and wanted; 0 for a refused image and
// for header values whose sums would wrap.
u64 plan(u64 image, u64 length);
u64 entry_of(u64 image, u64 length);
u64 need_bytes(u64 image, u64 length);
u64 want_bytes(u64 image, u64 length);

// Bytes copied, 0 when refused or when load address + the larger of the
// protected-mode size and init_size does not fit in guest memory.
u64 load(u64 guest, u64 guest_size, u64 image, u64 length);
// e820 entries written (3); 0 and nothing written for guest memory smaller
// than the zero page and the longest command line.
u64 zeropage(u64 guest, u64 guest_size, u64 image, u64 cmdline, u64 rd_addr, u64 rd_size);
void e820_set(u64 zp, u64 index, u64 start, u64 length, u64 type);

u64 zp_e820_entries(u64 zp);
u64 zp_loader(u64 zp);
u64 zp_cmdline_ptr(u64 zp);

}  // namespace bzload
