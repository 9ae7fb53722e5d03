/*
 * Loads the firmware's DSDT and SSDT tables into a namespace arena and then evaluates _PIC and
 * every _PRT to build a table from PCI bus, device and pin to a GSI, reporting counts, timings and
 * optional dumps over serial. Loading walks each table's term list with load_list and load_term,
 * which create nodes for scopes, methods, names, aliases, regions, fields and containers; method
 * bodies are only bounded, not run. stage loads, routes, reports and then frees its arena, so its
 * namespace does not outlive it. ns_hold loads a second, kept namespace, which eval_node evaluates
 * against until ns_drop frees it. gsi_for answers only after eval_prt has set routes_valid.
 */
#include "kernel/acpi/aml.hpp"

#include "kernel/acpi/acpi.hpp"
#include "kernel/acpi/amlev.hpp"
#include "kernel/acpi/amlns.hpp"
#include "kernel/arch/x86_64/apic.hpp"
#include "kernel/bus/pci.hpp"
#include "kernel/diag/hw.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/modewords.hpp"
#include "kernel/serial.hpp"

namespace aml {

namespace {

using amlns::Node;
using amlns::NONE;
using amlns::State;
using amlobj::Value;
using namespace amlobj;

constexpr u64 SEG_PRT = 0x5452505F;  // "_PRT"
// Each SEG_ value is a four-byte name segment held as one integer, compared as a whole against a
// node's name word by amlns::child and eval_prt.
constexpr u64 SEG_BBN = 0x4E42425F;
constexpr u64 SEG_STA = 0x4154535F;
constexpr u64 SEG_PRS = 0x5352505F;
constexpr u64 SEG_SRS = 0x5352535F;
constexpr u64 SEG_CRS = 0x5352435F;
constexpr u64 SEG_PIC = 0x4349505F;
constexpr u64 SEG_TSTL = 0x4C545354;
constexpr u64 SEG_TSTR = 0x52545354;

State& S(Kd kd) { return amlns::st(kd); }
// The namespace error word stays set until err_set(kd, 0) clears it, as eval_node does; every
// loader loop checks it first and stops.
bool bad(Kd kd) { return amlns::err(kd) != 0; }
void fail(Kd kd, u64 code) { amlns::err_set(kd, code); }
bool on(Kd kd, u64 m) { return kstate::mode_on(kd, m); }
void kv(const char* k, u64 v) {
    serial::puts(k);
    serial::dec(v);
}

// ---- loader ----

u64 load_term(Kd kd, u64 scope, u64 pos, u64 end);

// Loads terms one after another under scope; each load_term must return a position strictly past
// pos, and a zero or non-advancing result fails with E_LENGTH, so a bad term can never loop
// forever.
void load_list(Kd kd, u64 scope, u64 start, u64 end) {
    for (u64 pos = start; pos < end;) {
        if (bad(kd)) return;
        u64 next = load_term(kd, scope, pos, end);
        if (next == 0 || next <= pos) {
            fail(kd, amlns::E_LENGTH);
            return;
        }
        pos = next;
    }
}

// End of the package whose PkgLength follows oplen opcode bytes at pos,
// refused (error 4) when it reaches beyond the enclosing end.
u64 pkg_end(Kd kd, u64 pos, u64 oplen, u64 end, u64* body) {
    u64 pl = amlns::pkglen(kd, pos + oplen, body);
    u64 e = pos + oplen + pl;
    // The PkgLength is counted from its own first byte, so opcode 0x10 at 0x100 with length 0x20
    // ends at 0x121; the body start is checked as well so an encoding running past its own end is
    // refused.
    if (bad(kd) || e > end || *body > e) {
        fail(kd, amlns::E_LENGTH);
        return 0;
    }
    return e;
}

// Returns the position just after the data object at pos, the value of a Name: single-byte
// constants take one byte, integer prefixes take one plus 1, 2, 4 or 8 bytes, strings run to their
// NUL, and buffers and packages end at their PkgLength.
u64 skip_data(Kd kd, u64 pos, u64 end) {
    u64 b = amlns::rd8(kd, pos);
    if (bad(kd)) return 0;
    switch (b) {
        case 0x00: case 0x01: case 0xFF: return pos + 1;
        case 0x0A: return pos + 2;
        case 0x0B: return pos + 3;
        case 0x0C: return pos + 5;
        case 0x0E: return pos + 9;
        case 0x0D:
            for (u64 p = pos + 1; p < end; ++p)
                if (amlns::rd8(kd, p) == 0) return p + 1;
            return end + 1;
        case 0x11: case 0x12: case 0x13: {
            u64 body = 0;
            return pkg_end(kd, pos, 1, end, &body);
        }
        case 0x5B:
            if (amlns::rd8(kd, pos + 1) == 0x30) return pos + 2;
            break;
        default: break;
    }
    // Any other byte, including 0x5B not followed by 0x30, sets E_OPCODE; the zero return is then
    // refused by load_list too.
    fail(kd, amlns::E_OPCODE);
    return 0;
}

// The node for a definition: created or taken over, then given its kind.
u64 define(Kd kd, u64 scope, u64 pos, u64* after, u64 kind) {
    u64 n = amlns::walk_create(kd, scope, pos, after, kind, amlns::CAPACITY);
    // The kind is written even when walk_create took over an existing node, so a later definition
    // replaces the earlier kind.
    if (n != NONE) amlns::node(kd, n).kind = trunc<u8>(kind);
    return n;
}

// Creates a K_FIELD node for each named entry of a field list; bit is the running bit offset in
// the region, moved by named widths and by 0x00 reserved runs, while 0x01 and 0x03 entries are
// stepped over by a fixed 3 or 4 bytes without moving it. An add that would overflow saturates bit
// to all ones.
void load_fields(Kd kd, u64 scope, u64 region, u64 flags, u64 start, u64 end) {
    u64 bit = 0;
    for (u64 p = start; p < end;) {
        if (bad(kd)) return;
        u64 b = amlns::rd8(kd, p);
        u64 after = 0;
        if (b == 0x00) {
            u64 len = amlns::pkglen(kd, p + 1, &after);
            if (!add_ok(bit, len, &bit)) bit = ~0ull;
            p = after;
        } else if (b == 0x01) {
            p += 3;
        } else if (b == 0x03) {
            p += 4;
        } else if (b == 0x02) {
            fail(kd, amlns::E_OPCODE);
            return;
        } else {
            u64 n = amlns::walk_create(kd, scope, p, &after, amlns::K_FIELD, amlns::CAPACITY);
            // A field name must be exactly one four-byte segment; anything else fails with
            // E_LENGTH.
            if (n == NONE || after != p + 4) {
                fail(kd, amlns::E_LENGTH);
                return;
            }
            u64 width = amlns::pkglen(kd, after, &after);
            Node& node = amlns::node(kd, n);
            node.kind = amlns::K_FIELD;
            node.a = region;
            node.b = bit;
            // c packs the width in bits 0 to 31, the low four flag bits at 32 to 35 and flag bits
            // 5 and 6 at 36 and 37; flags 0x21 with width 8 gives 0x1100000008.
            node.c = (width & 0xFFFFFFFF) | (flags & 0xF) << 32 | ((flags >> 5) & 3) << 36;
            ++S(kd).fields;
            if (!add_ok(bit, width, &bit)) bit = ~0ull;
            p = after;
        }
    }
}

// Defines a device, processor, power or thermal node from the second opcode byte, then loads the
// term list inside the package with the new node as scope; only devices are counted.
u64 load_container(Kd kd, u64 scope, u64 pos, u64 end, u64 op) {
    u64 body = 0;
    u64 e = pkg_end(kd, pos, 2, end, &body);
    if (e == 0) return 0;
    u64 kind = op == 0x82 ? amlns::K_DEVICE : op == 0x83 ? amlns::K_PROCESSOR
             : op == 0x84 ? amlns::K_POWER : amlns::K_THERMAL;
    u64 after = 0;
    u64 n = define(kd, scope, body, &after, kind);
    if (n == NONE) return 0;
    if (op == 0x82) ++S(kd).devices;
    // Fixed bytes between the name and the child terms are skipped: 6 for a processor, 3 for a
    // power node, none otherwise.
    after += op == 0x83 ? 6 : op == 0x84 ? 3 : 0;
    if (after > e) {
        fail(kd, amlns::E_LENGTH);
        return 0;
    }
    load_list(kd, n, after, e);
    return e;
}

// The name follows the two opcode bytes, then one space byte, then offset and length, which are
// evaluated as full expressions by amlev::ev in a new frame scoped at the current scope and
// dereferenced, so they may be references as well as constants. Returns the position after the
// length term.
u64 load_region(Kd kd, u64 scope, u64 pos) {
    u64 after = 0;
    u64 n = amlns::walk_create(kd, scope, pos + 2, &after, amlns::K_REGION, amlns::CAPACITY);
    if (n == NONE) return 0;
    u64 space = amlns::rd8(kd, after);
    amlev::Frame* f = amlev::frame_new(kd);
    if (f == nullptr) return 0;
    f->scope = scope;
    Value off{}, len{};
    u64 p = amlev::ev(kd, f, after + 1, &off);
    if (p == 0) return 0;
    amlev::deref(kd, &off);
    p = amlev::ev(kd, f, p, &len);
    if (p == 0) return 0;
    amlev::deref(kd, &len);
    if (bad(kd)) return 0;
    Node& node = amlns::node(kd, n);
    node.kind = amlns::K_REGION;
    node.a = to_int(kd, off);
    node.b = to_int(kd, len);
    node.c = space;
    ++S(kd).regions;
    return p;
}

// Dispatches on the byte after the 0x5B prefix and records it in the seen-extended-opcode map that
// report_ops prints.
u64 load_ext(Kd kd, u64 scope, u64 pos, u64 end) {
    u64 op = amlns::rd8(kd, pos + 1);
    if (bad(kd)) return 0;
    amlev::seen_ext_mark(kd, op);
    u64 body = 0, after = 0;
    switch (op) {
        case 0x82: case 0x83: case 0x84: case 0x85: return load_container(kd, scope, pos, end, op);
        case 0x80: return load_region(kd, scope, pos);
        case 0x81: {
            u64 e = pkg_end(kd, pos, 2, end, &body);
            if (e == 0) return 0;
            u64 region = amlns::walk(kd, scope, body, &after);
            if (region == NONE || amlns::node(kd, region).kind != amlns::K_REGION) {
                fail(kd, amlns::E_NAME);
                // Returning e after the error steps over the field package; load_list then stops
                // at its next error check.
                return e;
            }
            load_fields(kd, scope, region, amlns::rd8(kd, after), after + 1, e);
            return e;
        }
        // These two packages are stepped over whole without creating nodes.
        case 0x86: case 0x87: return pkg_end(kd, pos, 2, end, &body);
        case 0x01:
            define(kd, scope, pos + 2, &after, amlns::K_MUTEX);
            // One more byte after the name is skipped; an unchanged position means no name was
            // read and the zero return fails the load.
            return after == pos + 2 ? 0 : after + 1;
        case 0x02:
            define(kd, scope, pos + 2, &after, amlns::K_EVENT);
            return after == pos + 2 ? 0 : after;
        default: fail(kd, amlns::E_OPCODE); return 0;
    }
}

// Loads one term at pos and returns the position after it, or 0 on failure; any opcode not listed
// here sets E_OPCODE, so executable code at table or scope level ends the load.
u64 load_term(Kd kd, u64 scope, u64 pos, u64 end) {
    u64 b = amlns::rd8(kd, pos);
    if (bad(kd)) return 0;
    u64 body = 0, after = 0;
    switch (b) {
        case 0x10: {
            amlev::seen_mark(kd, b);
            u64 e = pkg_end(kd, pos, 1, end, &body);
            if (e == 0) return 0;
            u64 n = amlns::walk_create(kd, scope, body, &after, amlns::K_SCOPE, amlns::CAPACITY);
            if (n == NONE || after > e) return 0;
            load_list(kd, n, after, e);
            return e;
        }
        case 0x14: {
            amlev::seen_mark(kd, b);
            u64 e = pkg_end(kd, pos, 1, end, &body);
            if (e == 0) return 0;
            u64 n = define(kd, scope, body, &after, amlns::K_METHOD);
            // A method needs at least its flags byte inside the package; its body is kept as the
            // range a..b for later evaluation by amlev, with the low three flag bits in flags.
            if (n == NONE || after >= e) return 0;
            Node& node = amlns::node(kd, n);
            node.flags = trunc<u8>(amlns::rd8(kd, after) & 7);
            node.a = after + 1;
            node.b = e;
            ++S(kd).methods;
            return e;
        }
        case 0x08: {
            amlev::seen_mark(kd, b);
            u64 n = define(kd, scope, pos + 1, &after, amlns::K_NAME);
            if (n == NONE) return 0;
            // A Name stores the position of its data object in a, so the value is read from table
            // bytes when evaluated.
            amlns::node(kd, n).a = after;
            amlns::node(kd, n).b = 0;
            return skip_data(kd, after, end);
        }
        case 0x06: {
            amlev::seen_mark(kd, b);
            // The source name is only looked up, not created, so a may be NONE when the alias
            // target is not yet defined.
            u64 src = amlns::walk(kd, scope, pos + 1, &after);
            u64 name_at = after;
            u64 n = amlns::walk_create(kd, scope, name_at, &after, amlns::K_ALIAS, amlns::CAPACITY);
            if (n != NONE && amlns::node(kd, n).kind == amlns::K_ALIAS) amlns::node(kd, n).a = src;
            return after == name_at ? 0 : after;
        }
        case 0x15:
            amlns::walk(kd, scope, pos + 1, &after);
            // Walks the name, then skips two more bytes; an unchanged position after the name
            // fails the load.
            return after == pos + 1 ? 0 : after + 2;
        case 0x5B: return load_ext(kd, scope, pos, end);
        default: fail(kd, amlns::E_OPCODE); return 0;
    }
}

// ---- routes ----

u64 link_cached(Kd kd, u64 link) {
    // Cache entries hold link + 1 so an all-zero slot never matches node 0; 0xFFFFFFFE means not
    // cached, while a cached NO_GSI is returned as is and the link is not evaluated again.
    State& s = S(kd);
    for (u64 i = 0; i < s.links && i < MAX_LINKS; ++i)
        if (s.link_cache[2 * i] == link + 1) return s.link_cache[2 * i + 1];
    return 0xFFFFFFFE;
}

void link_cache(Kd kd, u64 link, u64 gsi) {
    State& s = S(kd);
    // A full cache drops the new entry, so that link goes through link_gsi_slow on every later
    // lookup.
    if (s.links >= MAX_LINKS) return;
    s.link_cache[2 * s.links] = link + 1;
    s.link_cache[2 * s.links + 1] = gsi;
    ++s.links;
}

// Copies the _PRS buffer into a fresh AML buffer, rewrites its interrupt descriptors to select
// irq, and passes the result to the link's _SRS; the return value is ignored.
void srs_set(Kd kd, u64 srs, const Value& prs, u64 irq) {
    u64 rec = obj_buf(kd, prs.v2);
    if (rec == 0) return;
    Value buf = *at(rec);
    for (u64 i = 0; i < prs.v2; ++i) *reinterpret_cast<u8*>(buf.v1 + i) = trunc<u8>(amlns::rd8(kd, prs.v1 + i));
    u8* d = reinterpret_cast<u8*>(buf.v1);
    for (u64 i = 0; i < buf.v2;) {
        u64 tag = d[i];
        if (tag == 0x79) break;
        if ((tag & 0x80) == 0) {
            // A small descriptor of type 4 gets a 16-bit mask with only irq set, so irq 11 writes
            // 0x00 then 0x08; irq 16 and above leave it unchanged.
            if (((tag >> 3) & 0xF) == 4 && i + 3 <= buf.v2 && irq < 16) {
                d[i + 1] = trunc<u8>((1u << irq) & 0xFF);
                d[i + 2] = trunc<u8>((1u << irq) >> 8);
            }
            i += 1 + (tag & 7);
        } else {
            if (i + 3 > buf.v2) break;
            u64 dlen = d[i + 1] | u64{d[i + 2]} << 8;
            // A large descriptor of type 9 gets a count of one and irq as a little-endian 32-bit
            // number at bytes 5 to 8.
            if ((tag & 0x7F) == 9 && i + 9 <= buf.v2) {
                d[i + 4] = 1;
                for (u64 k = 0; k < 4; ++k) d[i + 5 + k] = trunc<u8>(irq >> (8 * k));
            }
            i += 3 + dlen;
        }
    }
    Value args[7] = {buf};
    Value ret{};
    amlev::call_method(kd, srs, 1, args, &ret);
}

// Reads a link device's GSI from its _CRS; _STA bit 0 clear gives NO_GSI, a missing _STA counts as
// enabled, and a present but disabled link is first set to the first IRQ of its _PRS through _SRS.
u64 link_gsi_slow(Kd kd, u64 link) {
    Value v{};
    bool enabled = true;
    u64 sta = amlns::child(kd, link, SEG_STA);
    if (sta != NONE && call0(kd, sta, &v)) {
        u64 s = to_int(kd, v);
        if ((s & 1) == 0) return NO_GSI;
        enabled = (s & 2) != 0;
    }
    if (!enabled) {
        u64 prs = amlns::child(kd, link, SEG_PRS), srs = amlns::child(kd, link, SEG_SRS);
        if (prs != NONE && srs != NONE && call0(kd, prs, &v) && v.type == T_BUF) {
            u64 irq = res_first_irq(kd, v.v1, v.v2);
            if (irq != NO_GSI) srs_set(kd, srs, v, irq);
        }
    }
    u64 crs = amlns::child(kd, link, SEG_CRS);
    if (crs == NONE || !call0(kd, crs, &v) || v.type != T_BUF) return NO_GSI;
    return res_first_irq(kd, v.v1, v.v2);
}

// ---- reports ----

void hex2(u64 v) { serial::hex_width(v, 2); }
// Lowercase hex digit for the low four bits of v.
u8 nibble(u64 v) { return static_cast<u8>("0123456789abcdef"[v & 0xF]); }

}  // namespace

// ---- arena and loader ----

void arena_use(Kd kd, u64 base) {
    // Resets the namespace to an empty root over the arena at base with CAPACITY nodes and its
    // heap ending ARENA_BYTES later, and restores the evaluation budget.
    amlns::root_reset(kd, base, amlns::CAPACITY, base + amlns::ARENA_BYTES);
    amlev::budget_set(kd, BUDGET);
}

u64 arena_get(Kd kd) {
    // A failed frame run sets E_FRAMES and returns 0, which stage and ns_hold both check.
    u64 base = mem::frame_run(kd, amlns::ARENA_FRAMES);
    if (base == 0) {
        fail(kd, amlns::E_FRAMES);
        return 0;
    }
    arena_use(kd, base);
    return base;
}

void arena_put(Kd kd, u64 base) {
    if (base != 0) mem::frame_free_run(kd, base, amlns::ARENA_FRAMES);
}

bool load_table(Kd kd, u64 table, u64 len) {
    // Tables shorter than a header are refused; the AML starts right after the header and is
    // loaded at root scope 0. A true result does not mean the load succeeded; callers check the
    // error word.
    if (len < acpi::HEADER) return false;
    if (!amlns::readable(kd, table, len) && !amlns::code_add(kd, table, table + len)) return false;
    if (len > acpi::HEADER) load_list(kd, 0, table + acpi::HEADER, table + len);
    return true;
}

// Copies the first n table bytes into an AML buffer, where n is half the header length when that
// half exceeds 39 and the whole length otherwise; a 1000-byte table gives a 500-byte copy.
u64 broken_copy(Kd kd, u64 table) {
    u64 n = amlns::rd32(kd, table + 4);
    if (n / 2 > 39) n /= 2;
    u64 rec = obj_buf(kd, n);
    if (rec == 0) return 0;
    u64 d = at(rec)->v1;
    for (u64 i = 0; i < n; ++i) *reinterpret_cast<u8*>(d + i) = trunc<u8>(amlns::rd8(kd, table + i));
    return d;
}

void load_all(Kd kd) {
    u64 count = acpi::table_count(kd), loaded = 0;
    for (u64 i = 0; i < count; ++i) {
        u64 t = acpi::table_at(kd, i);
        if (t == 0) continue;
        u64 sig = acpi::rd32(t);
        if (sig != 0x54445344 && sig != 0x54445353) continue;  // "DSDT", "SSDT"
        u64 len = acpi::rd32(t + 4);
        u64 host = acpi::map(t, len);
        if (host == 0) continue;
        // A DSDT whose revision byte is below 2 sets int_mask to 0xFFFFFFFF.
        if (sig == 0x54445344 && acpi::rd8(t + 8) < 2) S(kd).int_mask = 0xFFFFFFFF;
        // A table that cannot be registered as a code range stops loading of every remaining
        // table.
        if (!amlns::code_add(kd, host, host + len)) break;
        if (sig == 0x54445344 && on(kd, mode::amlbad)) {
            u64 copy = broken_copy(kd, host);
            if (copy != 0) {
                // Recomputes the same length broken_copy used, so the load ends at the end of the
                // copy.
                u64 n = len / 2 > 39 ? len / 2 : len;
                load_list(kd, 0, copy + acpi::HEADER, copy + n);
                ++loaded;
                if (bad(kd)) break;
                continue;
            }
        }
        load_table(kd, host, len);
        ++loaded;
        if (bad(kd)) break;
    }
    // tables counts tables loaded even when loading stopped on an error; none at all sets
    // E_NO_TABLE.
    S(kd).tables = loaded;
    if (loaded == 0) fail(kd, amlns::E_NO_TABLE);
}

// ---- routes ----

u64 route_key(u64 bus, u64 dev, u64 pin) { return bus << 16 | dev << 8 | pin; }

void route_add(Kd kd, u64 bus, u64 dev, u64 pin, u64 gsi) {
    State& s = S(kd);
    // A full route table drops further routes without any error.
    if (s.routes >= MAX_ROUTES) return;
    s.route_table[2 * s.routes] = route_key(bus, dev, pin);
    s.route_table[2 * s.routes + 1] = gsi;
    ++s.routes;
}

u64 gsi_for(Kd kd, u64 bus, u64 dev, u64 pin) {
    State& s = S(kd);
    // routes_valid is set only by eval_prt, so before it runs every lookup gives NO_GSI.
    if (s.routes_valid == 0) return NO_GSI;
    u64 key = route_key(bus, dev, pin);
    for (u64 i = 0; i < s.routes && i < MAX_ROUTES; ++i)
        if (s.route_table[2 * i] == key) return s.route_table[2 * i + 1];
    return NO_GSI;
}

// Pins 1 to 4 map to 0 to 3 for lookup; no pin, an out-of-range pin or no route returns the
// configured interrupt line. Under amlwrong the GSI is shifted by one modulo 24, so 23 becomes 0.
u64 gsi_or_line(Kd kd, u64 index) {
    u64 line = pci::get(kd, index, pci::F_IRQ_LINE);
    u64 bdf = pci::get(kd, index, pci::F_BDF);
    u64 pin = pci::get(kd, index, pci::F_IRQ_PIN);
    if (pin == 0 || pin > 4) return line;
    u64 gsi = gsi_for(kd, pci::bdf_bus(bdf), pci::bdf_dev(bdf), pin - 1);
    if (gsi == NO_GSI) return line;
    return on(kd, mode::amlwrong) ? (gsi + 1) % 24 : gsi;
}

void pic_set(Kd kd, u64 model) {
    u64 pic = amlns::child(kd, 0, SEG_PIC);
    // Only a method named _PIC directly under the root is called, with the model as its one
    // argument.
    if (pic == NONE || amlns::node(kd, pic).kind != amlns::K_METHOD) return;
    Value args[7] = {integer(model)};
    Value ret{};
    amlev::Mark m = amlev::mark_begin(kd);
    amlev::call_method(kd, pic, 1, args, &ret);
    amlev::mark_end(kd, m, &ret);
}

// A method is called with no arguments; any other node is turned into a node reference and
// dereferenced, giving a Name's value. The result is false while the error word is set, including
// an error left from before the call.
bool call0(Kd kd, u64 node, Value* out) {
    *out = Value{};
    if (node == NONE || node >= amlns::nodes(kd)) return false;
    amlev::Mark m = amlev::mark_begin(kd);
    if (amlns::node(kd, node).kind == amlns::K_METHOD) {
        Value args[7] = {};
        amlev::call_method(kd, node, 0, args, out);
    } else {
        *out = Value{T_NODE, node, 0};
        amlev::deref(kd, out);
    }
    amlev::mark_end(kd, m, out);
    return !bad(kd);
}

u64 bbn_of(Kd kd, u64 node) {
    u64 c = amlns::child(kd, node, SEG_BBN);
    u64 v = 0;
    // A missing _BBN or one whose data is not a constant integer gives bus 0.
    if (c == NONE || !const_int(kd, amlns::node(kd, c).a, &v)) return 0;
    return v;
}

u64 link_gsi(Kd kd, u64 link) {
    u64 g = link_cached(kd, link);
    if (g != 0xFFFFFFFE) return g;
    g = link_gsi_slow(kd, link);
    link_cache(kd, link, g);
    return g;
}

// Each entry is a package of at least four elements: address, pin, source, index. The device is
// bits 16 to 20 of the address, so 0x001FFFFF gives device 0x1F; a node source gives the GSI of
// that link device, otherwise the index is the GSI itself.
void eval_one_prt(Kd kd, u64 prt, bool verbose) {
    u64 bus = bbn_of(kd, amlns::node_parent(kd, prt));
    Value table{};
    if (!call0(kd, prt, &table)) return;
    if (table.type != T_PKG) {
        fail(kd, amlns::E_TYPE);
        return;
    }
    for (u64 i = 0; i < table.v2; ++i) {
        Value e = *pkg_at(table, i);
        if (e.type != T_PKG || e.v2 < 4) continue;
        Value adr = *pkg_at(e, 0), pin = *pkg_at(e, 1), src = *pkg_at(e, 2), idx = *pkg_at(e, 3);
        amlev::deref(kd, &adr);
        amlev::deref(kd, &pin);
        amlev::deref(kd, &idx);
        u64 dev = (to_int(kd, adr) >> 16) & 0x1F, p = to_int(kd, pin);
        bool link = src.type == T_NODE && src.v1 != NONE;
        u64 gsi = link ? link_gsi(kd, src.v1) : to_int(kd, idx);
        // Entries with no GSI or a pin above 3 add no route.
        if (gsi == NO_GSI || p >= 4) continue;
        route_add(kd, bus, dev, p, gsi);
        if (verbose) {
            kv("aml: prt b=", bus);
            kv(" d=", dev);
            kv(" p=", p);
            kv(" gsi=", gsi);
            if (link) {
                serial::puts(" src=");
                amlns::seg_print(amlns::node(kd, src.v1).name);
            }
            serial::nl();
        }
    }
}

void eval_prt(Kd kd, bool verbose) {
    bool any = false;
    // Every node named _PRT is evaluated, whatever its parent, starting from 1 to skip the root.
    for (u64 i = 1; i < amlns::nodes(kd); ++i) {
        if (amlns::node(kd, i).name != SEG_PRT) continue;
        any = true;
        eval_one_prt(kd, i, verbose);
    }
    if (!any) fail(kd, amlns::E_NO_PRT);
    // Routes count as valid only when some _PRT existed and at least one route was added.
    if (any && S(kd).routes != 0) S(kd).routes_valid = 1;
}

// ---- stage ----

void stage(Kd kd) {
    State& s = S(kd);
    if (on(kd, mode::amldump)) dump(kd);
    if (on(kd, mode::noaml)) {
        serial::puts("aml: abgestellt");
        serial::nl();
        return;
    }
    // The stack mark is set before loading; the high mark after loading is saved as load_stack and
    // then cleared, so the reported stack covers routing on its own.
    amlev::stack_base(kd);
    s.frames_before = mem::frames_free(kd);
    u64 base = arena_get(kd);
    if (base == 0) {
        report(kd);
        return;
    }
    u64 t0 = apic::tsc();
    load_all(kd);
    u64 t1 = apic::tsc();
    s.load_stack = amlev::stack_high(kd);
    amlev::stack_clear(kd);
    s.nodes_after = amlns::nodes(kd);
    if (!bad(kd)) {
        if (on(kd, mode::amlprt)) report_ns(kd);
        // Model 1 is passed when the local APIC is active and neither the NOIOAPIC nor the NOAPIC
        // flag is set, otherwise 0.
        bool apic_mode = apic::active(kd) && !hw::on(kd, hw::NOIOAPIC) && !hw::on(kd, hw::NOAPIC);
        pic_set(kd, apic_mode ? 1 : 0);
        eval_prt(kd, on(kd, mode::amlprt));
    }
    u64 t2 = apic::tsc();
    u64 hz = apic::tsc_hz(kd);
    // Timings are converted only when the TSC runs above 1 MHz; at 2 GHz per_us is 2000 ticks per
    // microsecond.
    if (hz > 1000000) {
        u64 per_us = hz / 1000000;
        s.load_us = wrap_sub(t1, t0) / per_us;
        s.route_us = wrap_sub(t2, t1) / per_us;
    }
    s.heap_after = amlns::heap_high(kd);
    s.stage_done = 1;
    report(kd);
    if (on(kd, mode::aml)) {
        report_devices(kd);
        report_ops(kd);
        report_can(kd);
    }
    if (on(kd, mode::amlloop)) selftest_loop(kd);
    if (on(kd, mode::amldeep)) selftest_deep(kd);
    // The arena is freed only after the self-tests, which run inside this namespace; with amlleak
    // the free frame counts before and after are printed for comparison.
    arena_put(kd, base);
    s.frames_after = mem::frames_free(kd);
    if (on(kd, mode::amlleak)) {
        kv("aml: frames vorher=", s.frames_before);
        kv(" nachher=", s.frames_after);
        serial::nl();
    }
}

// Returns the kept arena when one exists without reloading; otherwise loads every table into a new
// arena and keeps it only if loading set no error. _PIC and _PRT are not run here.
u64 ns_hold(Kd kd) {
    State& s = S(kd);
    if (s.kept_arena != 0) return s.kept_arena;
    if (on(kd, mode::noaml)) return 0;
    amlev::stack_base(kd);
    u64 base = arena_get(kd);
    if (base == 0) return 0;
    load_all(kd);
    if (bad(kd)) {
        arena_put(kd, base);
        return 0;
    }
    s.kept_arena = base;
    s.kept_bytes = amlns::ARENA_BYTES;
    return base;
}

void ns_drop(Kd kd) {
    State& s = S(kd);
    if (s.kept_arena == 0) return;
    arena_put(kd, s.kept_arena);
    s.kept_arena = 0;
    s.kept_bytes = 0;
}

u64 ns_arena(Kd kd) { return S(kd).kept_arena; }
u64 ns_bytes(Kd kd) { return S(kd).kept_bytes; }

// Evaluates a node of the kept namespace; the root and NONE are refused. Budget, stack mark and
// error word are reset first so an earlier failure does not block this call.
bool eval_node(Kd kd, u64 node, Value* out) {
    *out = Value{};
    if (node == NONE || node == 0 || S(kd).kept_arena == 0) return false;
    amlev::budget_set(kd, BUDGET);
    amlev::stack_base(kd);
    amlns::err_set(kd, 0);
    return call0(kd, node, out);
}

bool ready(Kd kd) { return S(kd).stage_done != 0; }
u64 why(Kd kd) { return amlns::err(kd); }
u64 route_count(Kd kd) { return S(kd).routes; }
u64 node_count(Kd kd) { return S(kd).nodes_after; }
u64 heap_bytes(Kd kd) { return S(kd).heap_after; }
u64 parse_us(Kd kd) { return S(kd).load_us; }
bool prt_ok(Kd kd) { return S(kd).routes_valid != 0; }

// Prints three lines: load results, object counts, then routes with timing and the stack and depth
// high marks.
void report(Kd kd) {
    State& s = S(kd);
    kv("aml: tables=", s.tables);
    kv(" nodes=", s.nodes_after);
    kv(" heap=", s.heap_after);
    kv(" us=", s.load_us);
    kv(" err=", s.error);
    serial::nl();
    kv("aml: devs=", s.devices);
    kv(" methods=", s.methods);
    kv(" regions=", s.regions);
    kv(" fields=", s.fields);
    serial::nl();
    kv("aml: routes=", s.routes);
    kv(" prtok=", s.routes_valid);
    kv(" prtus=", s.route_us);
    kv(" stack=", amlev::stack_high(kd));
    kv(" tiefe=", amlev::depth_high(kd));
    kv(" ladest=", s.load_stack);
    serial::nl();
}

// Prints the path and kind of every node, the root included.
void report_ns(Kd kd) {
    for (u64 i = 0; i < amlns::nodes(kd); ++i) {
        serial::puts("aml: ns ");
        amlns::path_out(kd, i);
        kv(" ", amlns::node(kd, i).kind);
        serial::nl();
    }
}

// Prints the routed GSI of each PCI function with an interrupt pin next to its configured line,
// with 999 standing for no route.
void report_devices(Kd kd) {
    for (u64 i = 0; i < pci::count(kd) && i < pci::CAPACITY; ++i) {
        u64 pin = pci::get(kd, i, pci::F_IRQ_PIN);
        if (pin < 1 || pin > 4) continue;
        u64 bdf = pci::get(kd, i, pci::F_BDF);
        u64 gsi = gsi_for(kd, pci::bdf_bus(bdf), pci::bdf_dev(bdf), pin - 1);
        serial::puts("aml: gsi ");
        pci::hexn(pci::bdf_bus(bdf), 2);
        serial::put(':');
        pci::hexn(pci::bdf_dev(bdf), 2);
        serial::put('.');
        pci::hexn(pci::bdf_fn(bdf), 1);
        kv(" pin=", pin);
        kv(" aml=", gsi == NO_GSI ? 999 : gsi);
        kv(" line=", pci::get(kd, i, pci::F_IRQ_LINE));
        serial::nl();
    }
}

// Lists every opcode and extended opcode the loader or evaluator marked as seen.
void report_ops(Kd kd) {
    for (u64 op = 0; op < 0x100; ++op) {
        if (!amlev::seen_get(kd, op)) continue;
        serial::puts("aml: op ");
        hex2(op);
        serial::nl();
    }
    for (u64 op = 0; op < 0x90; ++op) {
        if (!amlev::seen_ext(kd, op)) continue;
        serial::puts("aml: extop ");
        hex2(op);
        serial::nl();
    }
}

// Prints a fixed opcode list that does not depend on kd; the static_assert keeps both lists at 64
// and 19 entries.
void report_can(Kd kd) {
    (void)kd;
    static constexpr u8 CAN[] = {0x00, 0x01, 0x06, 0x08, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x10, 0x11, 0x12, 0x13,
                                 0x14, 0x15, 0x70, 0x71, 0x72, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x7B,
                                 0x7C, 0x7D, 0x7E, 0x7F, 0x80, 0x81, 0x82, 0x83, 0x85, 0x86, 0x87, 0x88, 0x8A,
                                 0x8B, 0x8C, 0x8D, 0x8E, 0x8F, 0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
                                 0x98, 0x99, 0x9D, 0x9F, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xCC, 0xFF};
    static constexpr u8 CANEXT[] = {0x01, 0x02, 0x12, 0x13, 0x21, 0x22, 0x23, 0x24, 0x26, 0x27,
                                    0x30, 0x31, 0x33, 0x80, 0x81, 0x82, 0x83, 0x84, 0x85};
    static_assert(sizeof(CAN) == 64 && sizeof(CANEXT) == 19);
    for (u8 op : CAN) {
        serial::puts("aml: can ");
        hex2(op);
        serial::nl();
    }
    for (u64 op = 0x60; op <= 0x6E; ++op) {
        serial::puts("aml: can ");
        hex2(op);
        serial::nl();
    }
    for (u8 op : CANEXT) {
        serial::puts("aml: canext ");
        hex2(op);
        serial::nl();
    }
    for (u64 op = 0x93; op <= 0x95; ++op) {
        serial::puts("aml: canpair ");
        hex2(op);
        serial::nl();
    }
}

// Prints len bytes from addr as lowercase hex pairs, 32 bytes per line.
void dump_one(u64 addr, u64 len) {
    for (u64 row = 0; row < len; row += 32) {
        serial::puts("amlhex ");
        for (u64 i = row; i < len && i < row + 32; ++i) {
            u64 b = acpi::rd8(addr + i);
            serial::put(nibble(b >> 4));
            serial::put(nibble(b & 0xF));
        }
        serial::nl();
    }
}

// Dumps every table in the ACPI table list with its four signature bytes and header length,
// reading from the table address itself.
void dump(Kd kd) {
    u64 n = acpi::table_count(kd);
    kv("amldump: n=", n);
    serial::nl();
    for (u64 i = 0; i < n; ++i) {
        u64 t = acpi::table_at(kd, i);
        if (t == 0) continue;
        kv("amltab ", i);
        serial::puts(" sig=");
        for (u64 k = 0; k < 4; ++k) serial::put(trunc<u8>(acpi::rd8(t + k)));
        u64 len = acpi::rd32(t + 4);
        kv(" len=", len);
        serial::nl();
        dump_one(t, len);
    }
    serial::puts("amldump: end");
    serial::nl();
}

namespace {

// Copies body into the namespace heap, adds a root method node bounded by a..b, runs it with no
// arguments under the given budget and prints the error word afterwards.
void selftest(Kd kd, u64 name, const u8* body, u64 n, u64 budget, const char* line) {
    u64 code = amlns::heap_alloc(kd, n);
    if (code == 0) return;
    for (u64 i = 0; i < n; ++i) *reinterpret_cast<u8*>(code + i) = body[i];
    u64 node = amlns::add(kd, 0, name, amlns::K_METHOD, amlns::CAPACITY);
    if (node == NONE) return;
    amlns::node(kd, node).a = code;
    amlns::node(kd, node).b = code + n;
    amlev::budget_set(kd, budget);
    Value args[7] = {}, ret{};
    amlev::call_method(kd, node, 0, args, &ret);
    kv(line, amlns::err(kd));
    serial::nl();
}

}  // namespace

void selftest_loop(Kd kd) {
    static constexpr u8 BODY[] = {0xA2, 0x02, 0x01};
    // Runs the three-byte body under a budget of 20000.
    selftest(kd, SEG_TSTL, BODY, sizeof(BODY), 20000, "aml: loop err=");
}

void selftest_deep(Kd kd) {
    static constexpr u8 BODY[] = {'T', 'S', 'T', 'R'};
    // Runs the four-byte body under a budget of 200000, ten times the loop test's.
    selftest(kd, SEG_TSTR, BODY, sizeof(BODY), 200000, "aml: deep err=");
}

}  // namespace aml
