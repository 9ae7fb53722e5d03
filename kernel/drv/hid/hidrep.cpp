/*
 * Parses HID report descriptors into a per-slot summary and field table that hidin reads when
 * decoding reports. parse() resets the slot, walks the short items, keeps globals with a push/pop
 * stack, and clears locals after each main item. Each input, output or feature item appends field
 * records through emit() and put(). Each report ID has an entry counting the bits used so far per
 * kind; it places each new field and later gives in_bytes_of the report length. On any error
 * fail() marks the slot not ok, with the code and byte position.
 */
#include "kernel/drv/hid/hidrep.hpp"

#include "kernel/drv/hid/hidtest.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/serial.hpp"

namespace hidrep {

namespace {

// A summary takes 0x300 bytes: the s:: words, then the report-ID table. Each field record takes 64
// bytes.
constexpr u64 SUMMARY_BYTES = 0x300, FIELD_BYTES = 64;
// Limits on the global stack, the local usages of one main item, and collection nesting; exceeding
// any of them fails the parse.
constexpr u64 STACK_MAX = 8, USAGES_MAX = 32, DEPTH_MAX = 8;

// Slots 0-3 and 4-7 live in two areas of kdata.
u64 area(Kd kd, u64 slot, u64 low, u64 high, u64 stride) {
    // Example: slot 5 with stride 0x300 gives high + 0x300.
    u64 s = index_in(slot, SLOTS);
    return kd + (s < 4 ? low + s * stride : high + (s - 4) * stride);
}
u64 sum(Kd kd, u64 slot) { return area(kd, slot, layout::HID_SUMMARY, layout::HID_HIGH_SUMMARY, SUMMARY_BYTES); }
u64 sg(Kd kd, u64 slot, u64 w) { return kstate::get(sum(kd, slot), 8 * w); }
void ss(Kd kd, u64 slot, u64 w, u64 v) { kstate::set(sum(kd, slot), 8 * w, v); }
// Each slot holds FIELDS_MAX records of 64 bytes; field i sits 64 * i bytes in.
u64 fld(Kd kd, u64 slot, u64 i) {
    return area(kd, slot, layout::HID_FIELDS, layout::HID_HIGH_FIELDS, FIELDS_MAX * FIELD_BYTES) +
           index_in(i, FIELDS_MAX) * FIELD_BYTES;
}
u64 fg(Kd kd, u64 slot, u64 i, u64 w) { return kstate::get(fld(kd, slot, i), 8 * w); }
void fs(Kd kd, u64 slot, u64 i, u64 w, u64 v) { kstate::set(fld(kd, slot, i), 8 * w, v); }
// Report-ID entries are four words: the ID, then the input, output and feature bit counts.
u64 rid_ent(Kd kd, u64 slot, u64 i) { return sum(kd, slot) + 8 * (s::rid_table + 4 * index_in(i, RIDS_MAX)); }

// Clearing ok makes hidin drop every report for this slot; the code is returned so parse can pass
// it straight back.
u64 fail(Kd kd, u64 slot, u64 code, u64 pos) {
    ss(kd, slot, s::ok, 0);
    ss(kd, slot, s::error, code);
    ss(kd, slot, s::errpos, pos);
    return code;
}

// The index of the entry of rid, appended when new; RIDS_MAX when full.
u64 rid_slot(Kd kd, u64 slot, u64 rid) {
    // A linear search; a new ID is appended with all three bit counts at 0, so its first field
    // starts at bit 0.
    u64 n = sg(kd, slot, s::nrid);
    for (u64 i = 0; i < n; ++i)
        if (kstate::get(rid_ent(kd, slot, i), 0) == rid) return i;
    if (n >= RIDS_MAX) return RIDS_MAX;
    u64 e = rid_ent(kd, slot, n);
    kstate::set(e, 0, rid);
    for (u64 w = 1; w < 4; ++w) kstate::set(e, 8 * w, 0);
    ss(kd, slot, s::nrid, n + 1);
    return n;
}

// Anything but INPUT and OUTPUT uses the feature word.
u64 bitpos_word(u64 kind) { return kind == INPUT ? 1 : kind == OUTPUT ? 2 : 3; }
u64 bitpos_get(Kd kd, u64 slot, u64 i, u64 kind) { return kstate::get(rid_ent(kd, slot, i), 8 * bitpos_word(kind)); }
void bitpos_set(Kd kd, u64 slot, u64 i, u64 kind, u64 v) { kstate::set(rid_ent(kd, slot, i), 8 * bitpos_word(kind), v); }

// umin and umax are extended usages, with the page in bits 16..31.
struct Field {
    u64 head, bitoff, size, count, page, umin, umax, lmin, lmax;
};

// Appends at index s::fields and raises the count; returns false once FIELDS_MAX records exist.
bool put(Kd kd, u64 slot, const Field& f) {
    u64 n = sg(kd, slot, s::fields);
    if (n >= FIELDS_MAX) return false;
    fs(kd, slot, n, fw::head, f.head);
    fs(kd, slot, n, fw::bitoff, f.bitoff);
    fs(kd, slot, n, fw::bitsz, f.size);
    fs(kd, slot, n, fw::count, f.count);
    fs(kd, slot, n, fw::page, f.page);
    // Only the low 16 bits of each usage are kept, umin in bits 0..15 and umax in bits 32..47; the
    // page is kept in fw::page.
    fs(kd, slot, n, fw::usages, (f.umin & 0xFFFF) | (f.umax & 0xFFFF) << 32);
    fs(kd, slot, n, fw::lmin, f.lmin);
    fs(kd, slot, n, fw::lmax, f.lmax);
    ss(kd, slot, s::fields, n + 1);
    return true;
}

// Global item state, copied whole on push and pop.
struct Globals {
    u64 page, lmin, lmax, pmin, pmax, uexp, unit, size, rid, count;
};

// The usages of the next main item: single usages in order, or a range once Usage Minimum or
// Maximum is seen.
struct Locals {
    u64 usages[USAGES_MAX];
    u64 n, umin, umax;
    bool range;
};

// The records of one main item; false when the field table is full.
bool emit(Kd kd, u64 slot, u64 kind, u64 flags, u64 bit0, const Globals& g, const Locals& l) {
    // Items with zero count or size create no record but still succeed; the caller then advances
    // by 0 bits.
    if (g.count == 0 || g.size == 0) return true;
    // The head packs the report ID in bits 0..7, the kind in 8..15 and the main item's flags in
    // 16..31.
    Field f{(g.rid & 0xFF) | kind << 8 | (flags & 0xFFFF) << 16, bit0, g.size, g.count, g.page, 0, 0, g.lmin,
            g.lmax};
    // Flag bit 0 fields are stored without usages, only to take up their bits.
    if ((flags & 1) != 0) return put(kd, slot, f);
    if ((flags & 2) == 0) {  // array
        // An array becomes one record: the usage range, else the first listed usage, else none.
        if (l.range) {
            f.umin = l.umin;
            f.umax = l.umax;
        } else if (l.n > 0) {
            f.umin = f.umax = l.usages[0];
        }
        return put(kd, slot, f);
    }
    // A variable field with a usage range is one record covering the range.
    if (l.range) {
        f.umin = l.umin;
        f.umax = l.umax;
        return put(kd, slot, f);
    }
    if (l.n == 0) return put(kd, slot, f);
    // Listed usages split into runs of consecutive values, one record per run, each with its own
    // bit offset and page. Example: usages 0x10030, 0x10031, 0x10038 with count 3, size 8 and bit0
    // 0 give records at bit 0 (count 2) and bit 16 (count 1).
    u64 i = 0;
    while (i < g.count && i < l.n) {
        u64 run = 1;
        while (i + run < g.count && i + run < l.n && l.usages[i + run] == l.usages[i + run - 1] + 1) ++run;
        f.bitoff = bit0 + i * g.size;
        f.count = run;
        f.page = l.usages[i] >> 16 & 0xFFFF;
        f.umin = l.usages[i];
        f.umax = l.usages[i] + run - 1;
        if (!put(kd, slot, f)) return false;
        i += run;
    }
    // Values beyond the listed usages form one last record that reuses the last usage, with umax
    // 0.
    if (g.count > i) {
        u64 last = l.usages[l.n - 1];
        f.bitoff = bit0 + i * g.size;
        f.count = g.count - i;
        f.page = last >> 16 & 0xFFFF;
        f.umin = last;
        f.umax = 0;
        return put(kd, slot, f);
    }
    return true;
}

// Negative values print as their 64-bit two's complement in hex.
void put_signed(u64 v) { serial::hex(v); }

}  // namespace

// Sign-extends a 1-, 2- or 4-byte item value; any other size, including an empty item, gives 0.
// Example: sx(0xFF, 1) is -1.
u64 sx(u64 value, u64 size) {
    switch (size) {
        case 1: return (value & 0x80) != 0 ? value | ~0xFFull : value & 0xFF;
        case 2: return (value & 0x8000) != 0 ? value | ~0xFFFFull : value & 0xFFFF;
        case 4: return (value & 0x80000000ull) != 0 ? value | ~0xFFFFFFFFull : value & 0xFFFFFFFFull;
        default: return 0;
    }
}

// Several top-level collections OR their kind bits together in parse.
u64 kind_of(u64 page, u64 usage) {
    if (page == 0x01 && usage == 0x06) return KIND_KEYBOARD;
    if (page == 0x01 && usage == 0x02) return KIND_MOUSE;
    if (page == 0x0D && (usage == 0x05 || usage == 0x04)) return KIND_PAD;
    if (page == 0x0C && usage == 0x01) return KIND_CONSUMER;
    return 0;
}

u64 raw_of(Kd kd, u64 slot) { return area(kd, slot, layout::HID_RAW, layout::HID_HIGH_RAW, RAW_MAX); }

// Clears the summary words through the last report-ID entry, which zeroes ok and both counts; old
// field records stay until new ones overwrite them.
void reset(Kd kd, u64 slot) {
    if (slot >= SLOTS) return;
    for (u64 w = 0; w < s::rid_table + 4 * RIDS_MAX; ++w) ss(kd, slot, w, 0);
}

// A bad slot returns E_LENGTH without touching any summary; dlen is stored before the length
// check, so it also shows on failure.
u64 parse(Kd kd, u64 slot, u64 addr, u64 len) {
    if (slot >= SLOTS) return E_LENGTH;
    reset(kd, slot);
    ss(kd, slot, s::dlen, len);
    if (len == 0 || len > RAW_MAX) return fail(kd, slot, E_LENGTH, 0);

    Globals g{};
    Globals stack[STACK_MAX];
    u64 sp = 0;
    Locals l{};
    u64 depth = 0, maxd = 0, items_ = 0, kinds = 0;
    u64 p = 0;
    while (p < len) {
        u64 b = kstate::get8(addr + p);
        // Long items are not supported and fail.
        if (b == 0xFE) return fail(kd, slot, E_LONG, p);
        // Size code 3 means four bytes. Example: 0x75 0x08 is type 1, tag 7, one byte: report size
        // 8.
        u64 size = (b & 3) == 3 ? 4 : b & 3;
        u64 type = (b >> 2) & 3, tag = b >> 4;
        // An item whose data runs past the end fails at the position of its prefix.
        if (p + 1 + size > len) return fail(kd, slot, E_SHORT, p);
        u64 v = 0;
        // Item data is little-endian.
        for (u64 i = 0; i < size; ++i) v |= kstate::get8(addr + p + 1 + i) << (8 * i);
        ++items_;
        if (type == 1) {
            switch (tag) {
                case 0: g.page = v & 0xFFFF; break;
                case 1: g.lmin = sx(v, size); break;
                // Sign-extended only when the logical minimum is negative, so min 0 with max byte
                // 0xFF stays 255, not -1.
                case 2: g.lmax = static_cast<i64>(g.lmin) < 0 ? sx(v, size) : v; break;
                case 3: g.pmin = sx(v, size); break;
                case 4: g.pmax = sx(v, size); break;
                case 5: g.uexp = v; break;
                case 6: g.unit = v; break;
                case 7: g.size = v; break;
                case 8:
                    // ID 0 is refused, as is any ID above 255, which would not fit the head's
                    // eight bits.
                    if (v == 0 || v > 255) return fail(kd, slot, E_VALUE, p);
                    g.rid = v;
                    // Any ID item marks every report of the device as starting with an ID byte.
                    ss(kd, slot, s::hasid, 1);
                    break;
                case 9: g.count = v; break;
                case 10:
                    if (sp >= STACK_MAX) return fail(kd, slot, E_STACK, p);
                    stack[sp++] = g;
                    break;
                case 11:
                    if (sp == 0) return fail(kd, slot, E_STACK, p);
                    g = stack[--sp];
                    break;
                default: break;
            }
        } else if (type == 2) {
            // A four-byte usage carries its own page; shorter ones take the current page. Example:
            // page 1, usage 0x30 gives 0x10030.
            u64 ext = size == 4 ? v : (g.page << 16) | (v & 0xFFFF);
            switch (tag) {
                case 0:
                    if (l.n >= USAGES_MAX) return fail(kd, slot, E_USAGES, p);
                    l.usages[l.n++] = ext;
                    break;
                case 1: l.umin = ext; l.range = true; break;
                case 2: l.umax = ext; l.range = true; break;
                default: break;
            }
        } else if (type == 0) {
            switch (tag) {
                case 10: {
                    ++depth;
                    if (depth > DEPTH_MAX) return fail(kd, slot, E_NEST, p);
                    if (depth > maxd) maxd = depth;
                    if (depth == 1) {
                        // At depth 1, the first listed usage, else the range minimum, sets the top
                        // usage (first nonzero only) and the kind bits.
                        u64 u = l.n > 0 ? l.usages[0] : l.range ? l.umin : 0;
                        if (sg(kd, slot, s::top) == 0) ss(kd, slot, s::top, u);
                        kinds |= kind_of(u >> 16 & 0xFFFF, u & 0xFFFF);
                    }
                    break;
                }
                case 12:
                    if (depth == 0) return fail(kd, slot, E_NEST, p);
                    --depth;
                    break;
                case 8:
                case 9:
                case 11: {
                    u64 kind = tag == 8 ? INPUT : tag == 9 ? OUTPUT : FEATURE;
                    // Size is capped at 32 bits so hidin's bits() can read every field.
                    if (g.size > 32 || g.count > 1024) return fail(kd, slot, E_VALUE, p);
                    u64 bits = g.size * g.count;
                    if (bits > REPORT_BITS_MAX) return fail(kd, slot, E_BITS, p);
                    // New fields go after all earlier fields of the same report ID and kind.
                    u64 e = rid_slot(kd, slot, g.rid);
                    if (e >= RIDS_MAX) return fail(kd, slot, E_RIDS, p);
                    u64 b0 = bitpos_get(kd, slot, e, kind);
                    if (b0 + bits > REPORT_BITS_MAX) return fail(kd, slot, E_BITS, p);
                    // The raw item data v becomes the field's flags.
                    if (!emit(kd, slot, kind, v, b0, g, l)) return fail(kd, slot, E_FIELDS, p);
                    bitpos_set(kd, slot, e, kind, b0 + bits);
                    break;
                }
                default: break;
            }
            // Locals apply only to the next main item, collections included.
            l = Locals{};
        }
        p += 1 + size;
    }
    // Unclosed collections fail at the descriptor length.
    if (depth != 0) return fail(kd, slot, E_NEST, len);
    ss(kd, slot, s::items, items_);
    ss(kd, slot, s::maxdepth, maxd);
    ss(kd, slot, s::kind, kinds);
    ss(kd, slot, s::ok, 1);
    ss(kd, slot, s::error, 0);
    return OK;
}

// Rounds up: 13 input bits give 2 bytes. An unknown ID gives 0, which makes hidin drop the report.
u64 in_bytes_of(Kd kd, u64 slot, u64 rid) {
    u64 n = sg(kd, slot, s::nrid);
    for (u64 i = 0; i < n && i < RIDS_MAX; ++i)
        if (rid_at(kd, slot, i) == rid) return (rid_inbits(kd, slot, i) + 7) / 8;
    return 0;
}

// ok, err, fields and kind check the slot; the others rely on index_in in the address calculation.
bool ok(Kd kd, u64 slot) { return slot < SLOTS && sg(kd, slot, s::ok) == 1; }
u64 err(Kd kd, u64 slot) { return slot < SLOTS ? sg(kd, slot, s::error) : E_LENGTH; }
u64 errpos(Kd kd, u64 slot) { return sg(kd, slot, s::errpos); }
u64 fields(Kd kd, u64 slot) { return slot < SLOTS ? sg(kd, slot, s::fields) : 0; }
u64 nrid(Kd kd, u64 slot) { return sg(kd, slot, s::nrid); }
bool hasid(Kd kd, u64 slot) { return sg(kd, slot, s::hasid) == 1; }
u64 top_usage(Kd kd, u64 slot) { return sg(kd, slot, s::top); }
u64 kind(Kd kd, u64 slot) { return slot < SLOTS ? sg(kd, slot, s::kind) : 0; }
u64 dlen(Kd kd, u64 slot) { return sg(kd, slot, s::dlen); }
u64 items(Kd kd, u64 slot) { return sg(kd, slot, s::items); }
u64 maxdepth(Kd kd, u64 slot) { return sg(kd, slot, s::maxdepth); }

u64 f_head(Kd kd, u64 slot, u64 i) { return fg(kd, slot, i, fw::head); }
// Decodes the head that emit built: ID in bits 0..7, kind 8..15, flags 16..31.
u64 f_rid(Kd kd, u64 slot, u64 i) { return f_head(kd, slot, i) & 0xFF; }
u64 f_kind(Kd kd, u64 slot, u64 i) { return f_head(kd, slot, i) >> 8 & 0xFF; }
u64 f_flags(Kd kd, u64 slot, u64 i) { return f_head(kd, slot, i) >> 16 & 0xFFFF; }
u64 f_bitoff(Kd kd, u64 slot, u64 i) { return fg(kd, slot, i, fw::bitoff); }
u64 f_bitsz(Kd kd, u64 slot, u64 i) { return fg(kd, slot, i, fw::bitsz); }
u64 f_count(Kd kd, u64 slot, u64 i) { return fg(kd, slot, i, fw::count); }
u64 f_page(Kd kd, u64 slot, u64 i) { return fg(kd, slot, i, fw::page); }
// Returns the stored low 16 bits of umin, without its page.
u64 f_usage(Kd kd, u64 slot, u64 i) { return fg(kd, slot, i, fw::usages) & 0xFFFFFFFF; }
u64 f_umax(Kd kd, u64 slot, u64 i) { return fg(kd, slot, i, fw::usages) >> 32; }
u64 f_lmin(Kd kd, u64 slot, u64 i) { return fg(kd, slot, i, fw::lmin); }
u64 f_lmax(Kd kd, u64 slot, u64 i) { return fg(kd, slot, i, fw::lmax); }

// Indexes at or beyond RIDS_MAX read as 0.
u64 rid_at(Kd kd, u64 slot, u64 i) { return i < RIDS_MAX ? kstate::get(rid_ent(kd, slot, i), 0) : 0; }
u64 rid_inbits(Kd kd, u64 slot, u64 i) { return i < RIDS_MAX ? kstate::get(rid_ent(kd, slot, i), 8) : 0; }
u64 rid_outbits(Kd kd, u64 slot, u64 i) { return i < RIDS_MAX ? kstate::get(rid_ent(kd, slot, i), 16) : 0; }
u64 rid_featbits(Kd kd, u64 slot, u64 i) { return i < RIDS_MAX ? kstate::get(rid_ent(kd, slot, i), 24) : 0; }

void say(Kd kd, u64 slot) { say_as(kd, slot, slot); }

// bits= shows the input bit count of the first report-ID entry only.
void say_as(Kd kd, u64 slot, u64 label) {
    serial::puts("hidrep: dev=");
    serial::dec(label);
    serial::puts(" ok=");
    serial::dec(sg(kd, slot, s::ok));
    serial::puts(" err=");
    serial::dec(sg(kd, slot, s::error));
    serial::puts(" errat=");
    serial::dec(errpos(kd, slot));
    serial::puts(" felder=");
    serial::dec(sg(kd, slot, s::fields));
    serial::puts(" rids=");
    serial::dec(nrid(kd, slot));
    serial::puts(" hasid=");
    serial::dec(sg(kd, slot, s::hasid));
    serial::puts(" top=");
    serial::hex(top_usage(kd, slot));
    serial::puts(" art=");
    serial::dec(sg(kd, slot, s::kind));
    serial::puts(" bits=");
    serial::dec(rid_inbits(kd, slot, 0));
    serial::puts(" posten=");
    serial::dec(items(kd, slot));
    serial::puts(" tiefe=");
    serial::dec(maxdepth(kd, slot));
    serial::nl();
}

void say_fields(Kd kd, u64 slot, u64 label) {
    u64 n = fields(kd, slot);
    for (u64 i = 0; i < n && i < FIELDS_MAX; ++i) {
        serial::puts("hidf: ");
        serial::dec(label);
        serial::put(' ');
        serial::dec(i);
        serial::puts(" rid=");
        serial::dec(f_rid(kd, slot, i));
        serial::puts(" art=");
        serial::dec(f_kind(kd, slot, i));
        serial::puts(" mrk=");
        serial::hex(f_flags(kd, slot, i));
        serial::puts(" bit=");
        serial::dec(f_bitoff(kd, slot, i));
        serial::puts(" gr=");
        serial::dec(f_bitsz(kd, slot, i));
        serial::puts(" anz=");
        serial::dec(f_count(kd, slot, i));
        serial::puts(" seite=");
        serial::hex(f_page(kd, slot, i));
        serial::puts(" geb=");
        serial::hex(f_usage(kd, slot, i));
        serial::puts(" gmax=");
        serial::hex(f_umax(kd, slot, i));
        serial::puts(" lmin=");
        put_signed(f_lmin(kd, slot, i));
        serial::puts(" lmax=");
        put_signed(f_lmax(kd, slot, i));
        serial::nl();
    }
}

// Each descriptor is parsed into SLOT_TEST over the previous one; fields are printed only when
// parsing succeeded.
void selbsttest(Kd kd) {
    for (u64 i = 0; i < hidtest::count(); ++i) {
        u64 n = hidtest::load(i, raw_of(kd, SLOT_TEST));
        u64 r = parse(kd, SLOT_TEST, raw_of(kd, SLOT_TEST), n);
        say_as(kd, SLOT_TEST, i);
        if (r == OK) say_fields(kd, SLOT_TEST, i);
    }
    serial::puts("hidrep: ende n=");
    serial::dec(hidtest::count());
    serial::nl();
}

}  // namespace hidrep
