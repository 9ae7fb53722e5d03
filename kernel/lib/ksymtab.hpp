// The built-in symbol and line table ("OSYM1") that the build links in at
// osym_tab, and its reader. Every lookup stays inside the linked bytes, so a
// damaged table yields "unknown" rather than a stray read at fault time.
#pragma once
#include "kernel/lib/types.hpp"

namespace ksymtab {
// Header words, as byte offsets from the table's first byte.
inline constexpr u64 H_MAGIC = 0x00;
inline constexpr u64 H_NSYM = 0x08;
inline constexpr u64 H_NLINE = 0x10;
inline constexpr u64 H_SYM_ADDR = 0x18;
inline constexpr u64 H_SYM_NAME = 0x20;
inline constexpr u64 H_NAME_POOL = 0x28;
inline constexpr u64 H_LINES = 0x30;
inline constexpr u64 H_FILE_NAME = 0x38;
inline constexpr u64 H_NFILE = 0x40;
inline constexpr u64 H_FILE_POOL = 0x48;
inline constexpr u64 H_TEXT_START = 0x50;
inline constexpr u64 H_TEXT_END = 0x58;
inline constexpr u64 HEADER_SIZE = 0x60;
// "OSYM1" and three zero bytes, read as a little-endian u64.
inline constexpr u64 MAGIC = 0x000000314D59534Full;
// Addresses this far past text end still belong to the last symbol.
inline constexpr u64 TAIL_SLACK = 0x10000;

u64 tab();
// The u64 at byte offset off; 0 when it does not lie inside the table.
u64 w(u64 off);
bool have();
u64 n_sym();
u64 n_line();
// Index of the symbol containing addr, or n_sym() when none does.
u64 resolve(u64 addr);
u64 sym_addr(u64 i);
u64 sym_name(u64 i);
// Packed line (file << 20 | line) for addr; 0 when none.
u64 line_of(u64 addr);
inline u64 line_nr(u64 p) { return p & 0xFFFFF; }
inline u64 line_file(u64 p) { return p >> 20; }
u64 file_name(u64 f);
// "name+0xoff (file:line)", or the plain address; no newline.
void say_addr(u64 addr);
// "name+0xoff", or the plain address; no newline.
void say_addr_short(u64 addr);

// Host tests read a table of their own; addr 0 returns to the linked one.
void use_table(u64 addr, u64 size);

}  // namespace ksymtab
