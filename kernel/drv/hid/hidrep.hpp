// The HID report-descriptor parser: one device slot's descriptor (short
// items of the USB HID item format) turned into a table of field records, a
// report-id table with the report lengths, and a summary.
#pragma once
#include "kernel/lib/types.hpp"

namespace hidrep {

// Slots 0-3 are USB devices'; 4 is I2C-HID's and 5-7 belong to the boot
// tests, so neither ever overwrites a live device's tables.
constexpr u64 SLOTS = 8;
constexpr u64 SLOT_I2C = 4, SLOT_TEST = 5;
constexpr u64 RAW_MAX = 1024;
constexpr u64 FIELDS_MAX = 64;
constexpr u64 RIDS_MAX = 16;
constexpr u64 REPORT_BITS_MAX = 4096;

// hid_parse_error
constexpr u64 OK = 0, E_SHORT = 1, E_NEST = 2, E_FIELDS = 3, E_RIDS = 4, E_STACK = 5, E_VALUE = 6,
              E_USAGES = 7, E_LONG = 8, E_LENGTH = 9, E_BITS = 10;
// hid_kind_bits
constexpr u64 KIND_KEYBOARD = 1, KIND_MOUSE = 2, KIND_PAD = 4, KIND_CONSUMER = 8;
// report kinds
constexpr u64 INPUT = 1, OUTPUT = 2, FEATURE = 3;

// Summary words.
namespace s {
constexpr u64 ok = 0, error = 1, errpos = 2, fields = 3, nrid = 4, hasid = 5, top = 6, kind = 7, dlen = 8, items = 9,
              maxdepth = 10, rid_table = 11;
}
// Field record words.
namespace fw {
constexpr u64 head = 0, bitoff = 1, bitsz = 2, count = 3, page = 4, usages = 5, lmin = 6, lmax = 7;
}

u64 parse(Kd kd, u64 slot, u64 addr, u64 len);
u64 raw_of(Kd kd, u64 slot);
void reset(Kd kd, u64 slot);
void say(Kd kd, u64 slot);
void say_as(Kd kd, u64 slot, u64 label);
void say_fields(Kd kd, u64 slot, u64 label);
u64 in_bytes_of(Kd kd, u64 slot, u64 rid);
u64 kind_of(u64 page, u64 usage);
u64 sx(u64 value, u64 size);

bool ok(Kd kd, u64 slot);
u64 err(Kd kd, u64 slot);
u64 errpos(Kd kd, u64 slot);
u64 fields(Kd kd, u64 slot);
u64 nrid(Kd kd, u64 slot);
bool hasid(Kd kd, u64 slot);
u64 top_usage(Kd kd, u64 slot);
u64 kind(Kd kd, u64 slot);
u64 dlen(Kd kd, u64 slot);
u64 items(Kd kd, u64 slot);
u64 maxdepth(Kd kd, u64 slot);

u64 f_head(Kd kd, u64 slot, u64 i);
u64 f_rid(Kd kd, u64 slot, u64 i);
u64 f_kind(Kd kd, u64 slot, u64 i);
u64 f_flags(Kd kd, u64 slot, u64 i);
u64 f_bitoff(Kd kd, u64 slot, u64 i);
u64 f_bitsz(Kd kd, u64 slot, u64 i);
u64 f_count(Kd kd, u64 slot, u64 i);
u64 f_page(Kd kd, u64 slot, u64 i);
u64 f_usage(Kd kd, u64 slot, u64 i);
u64 f_umax(Kd kd, u64 slot, u64 i);
u64 f_lmin(Kd kd, u64 slot, u64 i);
u64 f_lmax(Kd kd, u64 slot, u64 i);

u64 rid_at(Kd kd, u64 slot, u64 i);
u64 rid_inbits(Kd kd, u64 slot, u64 i);
u64 rid_outbits(Kd kd, u64 slot, u64 i);
u64 rid_featbits(Kd kd, u64 slot, u64 i);

// Boot test ("hidrep"): parses the canned descriptors and logs each result.
void selbsttest(Kd kd);

}  // namespace hidrep
