/*
 * Finds an SMBIOS entry point, either by scanning the BIOS area in 16-byte steps (scan) or through
 * the EFI configuration table (from_efi), and checks it with entry_kind_at. adopt stores the
 * table's address and length in the record's header words, and walk then reads them, so adopt must
 * succeed before walk runs. walk copies type 1 and type 2 strings and the UUID into 64-byte fields
 * of the record at base(kd). collect_nvme and collect_mac add the NVMe identify strings and the
 * MAC to the same record. stage runs find once, and late retries whatever is still missing before
 * the optional serial dump and self-test.
 */
#include "kernel/diag/hwid.hpp"

#include "kernel/acpi/acpi.hpp"
#include "kernel/drv/blk/nvme.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/modewords.hpp"
#include "kernel/net/netdev.hpp"
#include "kernel/serial.hpp"

namespace hwid {

namespace {

// Header words lie below 0x100, and the 11 fields of 64 bytes end at 0x3C0, below CTRL_AT; the
// NVMe identify page and the self-test's table are built from CTRL_AT on.
constexpr u64 FIELDS_AT = 0x100, CTRL_AT = 0x1000;
// set_end's failure value; walk stops at the first structure whose string set gets it.
constexpr u64 NO_END = ~u64{0};
constexpr char HEX[] = "0123456789abcdef";

// The UEFI in-memory byte order of the two SMBIOS table GUIDs.
constexpr u8 SMBIOS3_GUID[16] = {0x44, 0x15, 0xFD, 0xF2, 0x94, 0x97, 0x2C, 0x4A,
                                 0x99, 0x2E, 0xE5, 0xBB, 0xCF, 0x20, 0xE3, 0x94};
constexpr u8 SMBIOS_GUID[16] = {0x31, 0x2D, 0x9D, 0xEB, 0x88, 0x2D, 0xD3, 0x11,
                                0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D};

// Widened to u64 so checksums and comparisons do not wrap at 8 bits.
u64 rd(u64 phys) { return acpi::rd8(phys); }

// Compares only n bytes and never looks for a terminator, so n must not exceed the text's length.
bool tag_at(u64 phys, const char* text, u64 n) {
    for (u64 i = 0; i < n; ++i)
        if (rd(phys + i) != static_cast<u8>(text[i])) return false;
    return true;
}

// The checksum holds when the n bytes sum to 0 modulo 256, and the range must also be mappable
// through the ACPI window.
bool sum_zero(u64 phys, u64 n) {
    u64 s = 0;
    for (u64 i = 0; i < n; ++i) s += rd(phys + i);
    return (s & 0xFF) == 0 && acpi::map(phys, n) != 0;
}

// Bounds the length byte to 0x18..0x40, so sum_zero reads at most 64 bytes; a length of 0x1F
// passes.
bool length_ok(u64 n) { return n >= 0x18 && n <= 0x40; }

// Where the next structure starts after the string set at s, NO_END when the
// set does not end before end.
u64 set_end(u64 s, u64 end) {
    // An ending needs at least two bytes.
    if (s + 1 >= end) return NO_END;
    // An empty string set is just two NULs.
    if (rd(s) == 0 && rd(s + 1) == 0) return s + 2;
    u64 p = s;
    // Each pass skips one string; MAX_STRINGS caps the passes. For "AB\0C\0\0" at s, the first
    // pass stops at s+2, whose next byte is 'C', and the second stops at s+4, whose next byte is
    // NUL, giving s+6.
    for (u64 k = 0; k < MAX_STRINGS; ++k) {
        while (p < end && rd(p) != 0) ++p;
        if (p >= end || p + 1 >= end) return NO_END;
        if (rd(p + 1) == 0) return p + 2;
        p = p + 1;
    }
    return NO_END;
}

// Copies string number n of the set at s into field i. Number 0, an empty set or a number past the
// last string leaves the field empty.
void take_string(Kd kd, u64 s, u64 end, u64 n, u64 i) {
    clear_field(kd, i);
    if (n == 0 || s + 1 >= end || (rd(s) == 0 && rd(s + 1) == 0)) return;
    u64 p = s;
    // Skips the n-1 strings before the wanted one. For n=2 in "AB\0C\0\0", p ends on 'C'.
    for (u64 k = 1; k < n; ++k) {
        while (p < end && rd(p) != 0) ++p;
        ++p;
        if (p >= end || rd(p) == 0) return;  // past the last string of the set
    }
    u64 f = field(kd, i);
    // At most FIELD-1 = 63 bytes, so the cleared field keeps a terminating NUL.
    for (u64 j = 0; j < FIELD - 1 && p + j < end; ++j) {
        u64 c = rd(p + j);
        if (c == 0) break;
        kstate::set8(f + j, c);
    }
}

// Trailing spaces and NULs dropped, unprintable bytes shown as "?".
void copy_trimmed(Kd kd, u64 src, u64 n, u64 i) {
    clear_field(kd, i);
    while (n > 0 && (kstate::get8(src + n - 1) == ' ' || kstate::get8(src + n - 1) == 0)) --n;
    u64 f = field(kd, i);
    for (u64 j = 0; j < n && j < FIELD - 1; ++j) {
        u64 c = kstate::get8(src + j);
        kstate::set8(f + j, c < 0x20 || c > 0x7E ? '?' : c);
    }
}

// All-zero bytes are taken as absent, for both the UUID and the MAC.
bool any_nonzero(u64 a, u64 n) {
    for (u64 i = 0; i < n; ++i)
        if (kstate::get8(a + i) != 0) return true;
    return false;
}

bool guid_at(u64 phys, const u8* guid) {
    for (u64 i = 0; i < 16; ++i)
        if (rd(phys + i) != guid[i]) return false;
    return true;
}

void put_num(const char* label, u64 n) {
    serial::puts(label);
    serial::dec(n);
    serial::nl();
}

// Each byte is printed as two lowercase digits, high nibble first; 0x3A prints "3a".
void put_hex(const char* label, u64 a, u64 n) {
    serial::puts(label);
    for (u64 i = 0; i < n; ++i) {
        u64 b = kstate::get8(a + i);
        serial::put(static_cast<u8>(HEX[b >> 4]));
        serial::put(static_cast<u8>(HEX[b & 0xF]));
    }
    serial::nl();
}

void put_field(Kd kd, const char* label, u64 i) {
    serial::puts(label);
    u64 n = field_len(kd, i);
    if (n == 0) serial::puts("(empty)");
    else serial::text(field(kd, i), n);
    serial::nl();
}

}  // namespace

u64 base(Kd kd) { return kd + layout::HWID_RECORD; }
u64 ctrl_buffer(Kd kd) { return base(kd) + CTRL_AT; }
// Word index times 8 is the byte offset from base(kd).
u64 sget(Kd kd, u64 word) { return kstate::get(base(kd), 8 * word); }
void sset(Kd kd, u64 word, u64 value) { kstate::set(base(kd), 8 * word, value); }
// For example, UUID (7) lies at base + 0x100 + 7*64 = base + 0x2C0.
u64 field(Kd kd, u64 i) { return base(kd) + FIELDS_AT + FIELD * i; }
// Stops at 64 even when a field has no NUL.
u64 field_len(Kd kd, u64 i) {
    u64 f = field(kd, i), n = 0;
    while (n < FIELD && kstate::get8(f + n) != 0) ++n;
    return n;
}
// All 64 bytes are cleared, so copies that stop at 63 bytes still leave a terminator.
void clear_field(Kd kd, u64 i) {
    for (u64 j = 0; j < FIELD; ++j) kstate::set8(field(kd, i) + j, 0);
}

bool ok(Kd kd) { return sget(kd, w::ok) != 0; }
bool have_uuid(Kd kd) { return sget(kd, w::have_uuid) != 0; }
bool have_nvme(Kd kd) { return sget(kd, w::have_nvme) != 0; }
bool have_mac(Kd kd) { return sget(kd, w::have_mac) != 0; }
u64 entry(Kd kd) { return sget(kd, w::entry); }
u64 entry_kind(Kd kd) { return sget(kd, w::entry_kind); }
u64 version_major(Kd kd) { return sget(kd, w::version_major); }
u64 version_minor(Kd kd) { return sget(kd, w::version_minor); }
u64 table_addr(Kd kd) { return sget(kd, w::table_addr); }
u64 table_len(Kd kd) { return sget(kd, w::table_len); }
u64 structures(Kd kd) { return sget(kd, w::structures); }

u64 entry_kind_at(u64 a) {
    // "_SM3_" is tried first. Its length byte is at +6, and "_SM_"'s is at +5; each checksum
    // covers that many bytes.
    if (tag_at(a, "_SM3_", 5) && length_ok(rd(a + 6)) && sum_zero(a, rd(a + 6))) return 3;
    if (tag_at(a, "_SM_", 4) && length_ok(rd(a + 5)) && sum_zero(a, rd(a + 5))) return 2;
    return 0;
}

bool scan(Kd kd) {
    u64 best = 0, kind = 0, found = 0;
    // 4096 candidates on 16-byte boundaries. The strict > keeps the first entry point of the
    // highest kind.
    for (u64 a = BIOS_AREA; a < BIOS_AREA_END; a += 16) {
        u64 k = entry_kind_at(a);
        if (k == 0) continue;
        ++found;
        if (k > kind) best = a, kind = k;
    }
    // Counts every valid candidate, whichever is chosen; dump prints it as "tried".
    sset(kd, w::entry_points_found, found);
    return kind != 0 && adopt(kd, best, kind);
}

bool adopt(Kd kd, u64 a, u64 kind) {
    u64 table = 0, len = 0;
    // Kind 3 has a 64-bit table address and a 32-bit maximum length but no structure count, so
    // structures starts at 0. Kind 2 has a 32-bit address, a 16-bit length and a count.
    if (kind == 3) {
        sset(kd, w::version_major, rd(a + 7));
        sset(kd, w::version_minor, rd(a + 8));
        sset(kd, w::structures, 0);
        len = acpi::rd32(a + 0x0C);
        table = acpi::rd64(a + 0x10);
    } else {
        table = acpi::rd32(a + 0x18);
        len = acpi::rd16(a + 0x16);
        sset(kd, w::version_major, rd(a + 6));
        sset(kd, w::version_minor, rd(a + 7));
        sset(kd, w::structures, acpi::rd16(a + 0x1C));
    }
    // The version words and count are already written, but entry, kind, address and length are set
    // only when the table is non-null, holds at least one 4-byte header and is at most MAX_TABLE
    // bytes.
    if (table == 0 || len < 4 || len > MAX_TABLE) return false;
    sset(kd, w::entry, a);
    sset(kd, w::entry_kind, kind);
    sset(kd, w::table_addr, table);
    sset(kd, w::table_len, len);
    return true;
}

bool walk(Kd kd) {
    u64 table = table_addr(kd), len = table_len(kd);
    if (table == 0 || len < 4) return false;
    // A table the kernel cannot reach (or one that wraps) is not walked.
    if (acpi::map(table, len) == 0) return false;
    // Each structure is a type byte and a formatted length n, followed by its string set; the walk
    // stops after MAX_STRUCTURES.
    u64 end = table + len, p = table, count = 0;
    bool found = false;
    while (p + 4 <= end && count < MAX_STRUCTURES) {
        u64 type = rd(p), n = rd(p + 1);
        // A formatted length below 4, or one that runs past the end, ends the walk.
        if (n < 4 || p + n > end) break;
        u64 s = p + n, next = set_end(s, end);
        if (next == NO_END) break;
        ++count;
        if (type == 1) {
            // String numbers at +4..+7 fill SYS_MAN..SYS_SER, which are consecutive fields.
            for (u64 i = 0; i < 4; ++i) take_string(kd, s, end, rd(p + 4 + i), SYS_MAN + i);
            clear_field(kd, UUID);
            // The 16 UUID bytes at +8 exist only when the formatted area reaches 8+16 = 0x18. A
            // later type 1 overwrites the fields, but have_uuid stays set once set.
            if (n >= 0x18) {
                u64 f = field(kd, UUID);
                for (u64 i = 0; i < 16; ++i) kstate::set8(f + i, rd(p + 8 + i));
                if (any_nonzero(f, 16)) sset(kd, w::have_uuid, 1);
            }
            found = true;
        } else if (type == 2) {
            // Offsets +4, +5 and +7; the byte at +6 is not taken.
            take_string(kd, s, end, rd(p + 4), BRD_MAN);
            take_string(kd, s, end, rd(p + 5), BRD_PROD);
            take_string(kd, s, end, rd(p + 7), BRD_SER);
            found = true;
        } else if (type == 127) {
            break;
        }
        p = next;
    }
    // Replaces any count adopt took from the entry point with the number actually walked.
    sset(kd, w::structures, count);
    // ok is set only when a type 1 or type 2 structure was seen.
    if (found) sset(kd, w::ok, 1);
    return found;
}

bool collect_nvme(Kd kd) {
    clear_field(kd, NVME_SER);
    clear_field(kd, NVME_MOD);
    u64 buf = ctrl_buffer(kd);
    // Needs a controller, a nonzero block count and a successful identify into the control buffer.
    if (nvme::present(kd) == 0 || nvme::blocks(kd) == 0 || nvme::identify_ctrl(kd, buf) == 0) return false;
    // Serial number: 20 bytes at offset 4. Model: 40 bytes at offset 24. Both are trimmed.
    copy_trimmed(kd, buf + 4, 20, NVME_SER);
    copy_trimmed(kd, buf + 24, 40, NVME_MOD);
    if (field_len(kd, NVME_SER) == 0 && field_len(kd, NVME_MOD) == 0) return false;
    sset(kd, w::have_nvme, 1);
    return true;
}

bool collect_mac(Kd kd) {
    clear_field(kd, MAC);
    if (netdev::present(kd) == 0) return false;
    u64 f = field(kd, MAC);
    for (u64 i = 0; i < 6; ++i) kstate::set8(f + i, netdev::mac_at(kd, i));
    // An all-zero address is cleared again and counts as no MAC.
    if (!any_nonzero(f, 6)) {
        clear_field(kd, MAC);
        return false;
    }
    sset(kd, w::have_mac, 1);
    return true;
}

void find(Kd kd) {
    // Clears the fields and the listed flag words; version, table address and length, the
    // entry-point count and refresh_tries keep their values.
    for (u64 i = 0; i < FIELDS; ++i) clear_field(kd, i);
    const u64 cleared[] = {w::ok, w::have_uuid, w::have_nvme, w::have_mac, w::structures, w::entry, w::entry_kind};
    for (u64 word : cleared) sset(kd, word, 0);
    // NVMe and MAC collection run whether or not SMBIOS was found.
    if (scan(kd)) walk(kd);
    collect_nvme(kd);
    collect_mac(kd);
}

void refresh(Kd kd) {
    // Both present: nothing is retried and no try is counted.
    if (have_nvme(kd) && have_mac(kd)) return;
    u64 tries = sget(kd, w::refresh_tries);
    // refresh_tries is never reset by find, so at most REFRESH_TRIES (8) retries happen in all.
    if (tries >= REFRESH_TRIES) return;
    sset(kd, w::refresh_tries, tries + 1);
    if (!have_nvme(kd)) collect_nvme(kd);
    if (!have_mac(kd)) collect_mac(kd);
}

void dump(Kd kd) {
    put_num("hwid: ok=", sget(kd, w::ok));
    serial::puts("hwid: entry=");
    serial::hex(entry(kd));
    serial::nl();
    put_num("hwid: kind=", entry_kind(kd));
    // Printed as major*100 + minor; version 3.4 shows as 304.
    put_num("hwid: version=", version_major(kd) * 100 + version_minor(kd));
    serial::puts("hwid: table=");
    serial::hex(table_addr(kd));
    serial::nl();
    put_num("hwid: tlen=", table_len(kd));
    put_num("hwid: count=", structures(kd));
    put_num("hwid: tried=", sget(kd, w::entry_points_found));
    const char* const labels[] = {"hwid: sys_man=", "hwid: sys_prod=", "hwid: sys_ver=", "hwid: sys_ser=",
                                  "hwid: brd_man=", "hwid: brd_prod=", "hwid: brd_ser="};
    for (u64 i = 0; i < 7; ++i) put_field(kd, labels[i], i);
    put_hex("hwid: uuid=", field(kd, UUID), 16);
    put_num("hwid: uuid_ok=", sget(kd, w::have_uuid));
    put_field(kd, "hwid: nvme_ser=", NVME_SER);
    put_field(kd, "hwid: nvme_mod=", NVME_MOD);
    put_num("hwid: nvme_ok=", sget(kd, w::have_nvme));
    put_hex("hwid: mac=", field(kd, MAC), 6);
    put_num("hwid: mac_ok=", sget(kd, w::have_mac));
}

bool from_efi(Kd kd, u64 st) {
    // Fails on a null pointer or when either of the two 32-bit signature words differs.
    if (st == 0 || acpi::rd32(st) != 0x20494249 || acpi::rd32(st + 4) != 0x54535953) return false;
    // Entry count at 0x68 and table pointer at 0x70; more than 1024 entries is refused.
    u64 n = acpi::rd64(st + 0x68), t = acpi::rd64(st + 0x70);
    if (t == 0 || n == 0 || n > 1024) return false;
    u64 best = 0, kind = 0;
    for (u64 i = 0; i < n; ++i) {
        // Each entry is 24 bytes: the 16-byte GUID, then a pointer at +16. Only entries with
        // either SMBIOS GUID are checked, and the highest kind wins.
        u64 e = t + 24 * i, v = acpi::rd64(e + 16);
        if (v == 0 || (!guid_at(e, SMBIOS3_GUID) && !guid_at(e, SMBIOS_GUID))) continue;
        u64 k = entry_kind_at(v);
        if (k != 0 && k > kind) best = v, kind = k;
    }
    if (kind == 0 || !adopt(kd, best, kind)) return false;
    return walk(kd);
}

void efi_selftest(Kd kd) {
    // Needs an entry point already adopted; otherwise the test prints its address and stops.
    u64 saved = entry(kd);
    serial::puts("hwidefi: scanned=");
    serial::hex(saved);
    serial::nl();
    if (saved == 0) return;
    u64 b = ctrl_buffer(kd);
    for (u64 i = 0; i < 1024; ++i) kstate::set8(b + i, 0);
    // Builds a system table in the control buffer with both signature words in one 64-bit store,
    // two entries and the entry table at b+0x200.
    kstate::set(b, 0, 0x5453595320494249);
    kstate::set(b, 0x68, 2);
    kstate::set(b, 0x70, b + 0x200);
    // Entry 0 at 0x200 carries a GUID of 0xAA bytes that matches neither SMBIOS GUID and points at
    // b. Entry 1 at 0x218 carries SMBIOS_GUID and points at the saved entry point.
    for (u64 i = 0; i < 16; ++i) {
        kstate::set8(b + 0x200 + i, 0xAA);
        kstate::set8(b + 0x218 + i, SMBIOS_GUID[i]);
    }
    kstate::set(b, 0x210, b);
    kstate::set(b, 0x228, saved);
    // Each negative case prints 1 when from_efi rejects it.
    put_num("hwidefi: zero=", from_efi(kd, 0) ? 0 : 1);
    // At b+8 the signature words are not found.
    put_num("hwidefi: nosig=", from_efi(kd, b + 8) ? 0 : 1);
    kstate::set(b, 0x68, 1);
    // With a count of 1, only the non-matching entry is seen.
    put_num("hwidefi: decoy=", from_efi(kd, b) ? 0 : 1);
    kstate::set(b, 0x68, 2);
    // The entry word, ok and SYS_MAN are cleared, so the final run must adopt and walk again to
    // fill them.
    sset(kd, w::entry, 0);
    sset(kd, w::ok, 0);
    clear_field(kd, SYS_MAN);
    put_num("hwidefi: ok=", from_efi(kd, b) ? 1 : 0);
    serial::puts("hwidefi: entry=");
    serial::hex(entry(kd));
    serial::nl();
    put_num("hwidefi: same=", entry(kd) == saved ? 1 : 0);
    put_field(kd, "hwidefi: sys_man=", SYS_MAN);
}

void stage(Kd kd) { find(kd); }

void late(Kd kd) {
    // Runs before dump, so the dump shows the latest NVMe and MAC results.
    refresh(kd);
    if (kstate::mode_on(kd, mode::hwid)) dump(kd);
    if (kstate::mode_on(kd, mode::hwidefi)) efi_selftest(kd);
}

}  // namespace hwid
