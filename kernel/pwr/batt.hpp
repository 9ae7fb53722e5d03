// Battery, AC adapter and thermal zone from the raw bytes of the ACPI
// tables: the names _BST, _BIF, _PSR, _STA and _TMP followed directly by a
// package or an integer constant. No AML is run; methods are never found.
#pragma once
#include "kernel/lib/types.hpp"

namespace batt {

// Offsets of the battery record.
namespace o {
constexpr u64 present = 0x00, state = 0x08, rate = 0x10, remaining = 0x18, voltage = 0x20, unit = 0x28,
              design = 0x30, full = 0x38, technology = 0x40, design_voltage = 0x48, warning = 0x50, low = 0x58,
              ac_online = 0x60, ac_known = 0x68, tables = 0x70, why = 0x78, tz = 0x80, tz_found = 0x88,
              sta = 0x90, bif_found = 0x98, bst_at = 0xA0, psr_at = 0xA8, tmp_at = 0xB0, fake = 0xB8,
              // where the tables holding _BST, _PSR and _TMP end: no re-read goes past them
              bst_end = 0xC0, psr_end = 0xC8, tmp_end = 0xD0,
              // the table list the last full search went through (searched = 1)
              searched = 0xD8, list_sig = 0xE0, texts = 0x100, end = 0x200;
}
namespace why {
constexpr u64 found = 0, no_tables = 1, no_bst = 2, not_integer = 3, too_short = 4;
}
constexpr u64 TEXT_BYTES = 64;

u64 value(Kd kd, u64 offset);
bool present(Kd kd);
bool ac_known(Kd kd);
bool ac_online(Kd kd);
u64 why_(Kd kd);
u64 text_at(Kd kd, u64 i);
u64 percent(Kd kd);
u64 minutes(Kd kd);
void refresh(Kd kd);
void scan(Kd kd);
void fake(Kd kd);

// Searching one table's bytes (exposed for the tests).
void look_in(Kd kd, u64 table);
// Every read below stays before `end`, the end of the table it is in: a
// package's elements are not bounded by anything else.
// The bytes a PkgLength takes at p; its value in *len (0 past the end).
u64 pkglen(u64 p, u64 end, u64* len);
// The bytes an integer constant takes at p (0: none); its value in *v.
u64 aml_int(u64 p, u64 end, u64* v);
// A string constant at p into a 64-byte field: characters + 2, or 0.
u64 aml_str(u64 p, u64 end, u64 field);

}  // namespace batt
