/*
 * Reads an MBR or GPT partition table from a blk device into a small table of rows held in the
 * kernel state, using one shared sector buffer. scan clears the table and reads sector 0. A
 * protective MBR entry sends it on to the GPT header in sector 1, and both the header CRC and the
 * entry-array CRC must match before any GPT row is added. Each row holds six 64-bit fields (first,
 * blocks, kind, scheme, dev, used), filled by add and read through the accessors.
 */
#include "kernel/block/part.hpp"

#include "kernel/arch/arch.hpp"
#include "kernel/block/blk.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/serial.hpp"

namespace part {

namespace {

// Type GUIDs in their on-disk byte order (first three groups little-endian).
constexpr u8 GUID_BASIC[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                               0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
constexpr u8 GUID_EFI[16] = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                             0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
constexpr u8 GUID_LINUX[16] = {0xAF, 0x3D, 0xC6, 0x0F, 0x83, 0x84, 0x72, 0x47,
                               0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4};
constexpr u8 GUID_ROOT[16] = {0x4B, 0x53, 0x45, 0x56, 0x4F, 0x52, 0x54, 0x4F,
                              0x9A, 0x3C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};

u64 rd8(u64 p) { return arch::dev_read8(p); }

// Printed for both header and entry-array checksum failures.
void mismatch() {
    serial::puts("part: gpt crc mismatch");
    serial::nl();
}

}  // namespace

// Row i sits i*48 bytes past PART_TABLE, one 8-byte slot for each of its six fields.
u64 at(Kd kd, u64 i) { return kd + layout::PART_TABLE + index_in(i, ROWS) * 48; }
u64 sect(Kd kd) { return kd + layout::PART_SECTOR; }

u64 get(Kd kd, u64 i, u64 field) {
    if (i >= ROWS) return 0;
    return kstate::get(at(kd, i), index_in(field, 6) * 8);
}

void put(Kd kd, u64 i, u64 field, u64 v) {
    if (i >= ROWS) return;
    kstate::set(at(kd, i), index_in(field, 6) * 8, v);
}

// Zeroes ROWS*6 words, which clears every used flag so add sees all rows as free.
void clear(Kd kd) { arch::fill_words(at(kd, 0), 0, ROWS * 6); }

// Takes the first row whose used flag is 0 and sets used last. Returns 0 without storing anything
// when all ROWS rows are taken, so extra partitions are dropped.
u64 add(Kd kd, u64 dev, u64 first, u64 blocks, u64 kind, u64 scheme) {
    for (u64 i = 0; i < ROWS; ++i) {
        if (get(kd, i, f::used) != 0) continue;
        put(kd, i, f::first, first);
        put(kd, i, f::blocks, blocks);
        put(kd, i, f::kind, kind);
        put(kd, i, f::scheme, scheme);
        put(kd, i, f::dev, dev);
        put(kd, i, f::used, 1);
        return 1;
    }
    return 0;
}

u64 count(Kd kd) {
    u64 n = 0;
    for (u64 i = 0; i < ROWS; ++i) n += get(kd, i, f::used) != 0 ? 1 : 0;
    return n;
}

// Returns ROWS when no used row of dev has that kind, so callers must compare the result against
// ROWS before using it.
u64 find_kind(Kd kd, u64 dev, u64 kind) {
    for (u64 i = 0; i < ROWS; ++i)
        if (get(kd, i, f::used) != 0 && get(kd, i, f::dev) == dev && get(kd, i, f::kind) == kind) return i;
    return ROWS;
}

u64 start(Kd kd, u64 i) { return get(kd, i, f::first); }
u64 blocks(Kd kd, u64 i) { return get(kd, i, f::blocks); }
u64 kind(Kd kd, u64 i) { return get(kd, i, f::kind); }
u64 scheme(Kd kd, u64 i) { return get(kd, i, f::scheme); }
u64 dev_of(Kd kd, u64 i) { return get(kd, i, f::dev); }
u64 index_of(Kd kd, u64 i) { return get(kd, i, f::used) != 0 ? i + 1 : 0; }

// Little-endian reads built from single bytes, so no alignment is needed: bytes 78 56 34 12 give
// 0x12345678.
u64 le16(u64 p) { return rd8(p) | rd8(p + 1) << 8; }
u64 le32(u64 p) { return le16(p) | le16(p + 2) << 16; }
u64 le64(u64 p) { return le32(p) | le32(p + 4) << 32; }

bool all_zero(u64 p, u64 n) {
    for (u64 i = 0; i < n; ++i)
        if (rd8(p + i) != 0) return false;
    return true;
}

bool guid_is(u64 a, const u8* b) {
    for (u64 i = 0; i < 16; ++i)
        if (rd8(a + i) != b[i]) return false;
    return true;
}

bool sig_ok(u64 s) {
    const char* want = "EFI PART";
    for (u64 i = 0; i < 8; ++i)
        if (rd8(s + i) != static_cast<u8>(want[i])) return false;
    return true;
}

u64 mbr_kind(u64 type) {
    if (type == 0x0B || type == 0x0C) return KIND_FAT;
    if (type == 0xEF) return KIND_EFI;
    if (type == 0x83) return KIND_LINUX;
    return KIND_UNKNOWN;
}

u64 gpt_kind(u64 guid) {
    if (guid_is(guid, GUID_BASIC)) return KIND_BASIC;
    if (guid_is(guid, GUID_EFI)) return KIND_EFI;
    if (guid_is(guid, GUID_LINUX)) return KIND_LINUX;
    if (guid_is(guid, GUID_ROOT)) return KIND_ROOT;
    return KIND_UNKNOWN;
}

u64 crc32_start() { return 0xFFFFFFFF; }

// Bitwise reflected CRC-32 without a lookup table. The running value carries between calls, so
// data can be fed in pieces, as read_gpt does one sector at a time.
u64 crc32_feed(u64 crc, u64 data, u64 len) {
    u32 c = trunc<u32>(crc);
    for (u64 i = 0; i < len; ++i) {
        c ^= static_cast<u32>(rd8(data + i));
        for (u32 k = 0; k < 8; ++k) c = (c & 1) != 0 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    return c;
}

u64 crc32_end(u64 crc) { return trunc<u32>(crc) ^ 0xFFFFFFFFu; }

// CRC-32 of the header with its own checksum field taken as zero.
u64 header_crc(u64 hdr, u64 size) {
    // Bytes 16..19 are zeroed for the computation and then restored from stored, so later reads of
    // the header see it unchanged. size must not exceed the 512-byte buffer.
    u64 stored = le32(hdr + 16);
    kstate::set8(hdr + 16, 0);
    kstate::set8(hdr + 17, 0);
    kstate::set8(hdr + 18, 0);
    kstate::set8(hdr + 19, 0);
    u64 crc = crc32_end(crc32_feed(crc32_start(), hdr, size));
    for (u64 i = 0; i < 4; ++i) kstate::set8(hdr + 16 + i, (stored >> (i * 8)) & 0xFF);
    return crc;
}

// Returns 0 on a failed read or a missing 55 AA signature. Returns 2 when any of the four entries
// has type 0xEE, adding no rows. Otherwise adds each entry with a nonzero type and count, taking
// its start LBA at offset 8 and count at offset 12, and returns 1.
u64 read_mbr(Kd kd, u64 dev) {
    u64 s = sect(kd);
    if (blk::read_on(kd, dev, 0, s) == 0) return 0;
    if (rd8(s + 510) != 0x55 || rd8(s + 511) != 0xAA) return 0;
    for (u64 i = 0; i < 4; ++i)
        if (rd8(s + 446 + 16 * i + 4) == 0xEE) return 2;
    for (u64 i = 0; i < 4; ++i) {
        u64 e = s + 446 + 16 * i;
        u64 type = rd8(e + 4);
        u64 n = le32(e + 12);
        if (type != 0 && n != 0) add(kd, dev, le32(e + 8), n, mbr_kind(type), SCHEME_MBR);
    }
    return 1;
}

// Sector 1 overwrites the MBR in the shared buffer. Header fields used: size at 12, CRC at 16,
// array LBA at 72, entry count at 80, entry size at 84, array CRC at 88.
u64 read_gpt(Kd kd, u64 dev) {
    u64 s = sect(kd);
    if (blk::read_on(kd, dev, 1, s) == 0 || !sig_ok(s)) return 0;
    u64 hsize = le32(s + 12);
    if (hsize < 92 || hsize > 512) return 0;
    if (header_crc(s, hsize) != le32(s + 16)) {
        mismatch();
        return 0;
    }
    u64 a = le64(s + 72);
    u64 c = le32(s + 80);
    u64 esize = le32(s + 84);
    u64 want = le32(s + 88);
    // Only 128, 256 and 512 place every entry inside one sector, so the
    // entries parsed are exactly the bytes the array checksum covered.
    if (esize != 128 && esize != 256 && esize != 512) return 0;
    // A zero or oversized count is read as 128, so at most 128 entries (up to 64 KiB of array) are
    // checked.
    if (c == 0 || c > 128) c = 128;

    u64 total = c * esize;
    u64 crc = crc32_start();
    // First pass: feeds whole sectors from a onward until total bytes are covered, taking only
    // part of the last sector. add_ok rejects an LBA sum that would overflow.
    for (u64 k = 0, fed = 0; fed < total; ++k) {
        u64 lba = 0;
        if (!add_ok(a, k, &lba) || blk::read_on(kd, dev, lba, s) == 0) return 0;
        u64 take = total - fed < 512 ? total - fed : 512;
        crc = crc32_feed(crc, s, take);
        fed += take;
    }
    if (crc32_end(crc) != want) {
        mismatch();
        return 0;
    }

    // Second pass: rereads an array sector each time its first entry comes up. With 128-byte
    // entries per is 4, so entries 0..3 come from a and 4..7 from a+1. A failed reread returns the
    // rows found so far.
    u64 per = 512 / esize;
    for (u64 i = 0; i < c; ++i) {
        if (i % per == 0) {
            u64 lba = 0;
            if (!add_ok(a, i / per, &lba) || blk::read_on(kd, dev, lba, s) == 0) return count(kd);
        }
        u64 e = s + (i % per) * esize;
        // An all-zero type GUID marks an unused entry.
        if (all_zero(e, 16)) continue;
        u64 first = le64(e + 32), last = le64(e + 40);
        // last + 1 must exist, or the row's end could not be computed by anyone.
        if (last < first || last == ~0ull) continue;
        // first and last are inclusive, so first 2048 and last 4095 give 2048 blocks.
        add(kd, dev, first, last - first + 1, gpt_kind(e), SCHEME_GPT);
    }
    return count(kd);
}

u64 scan(Kd kd, u64 dev) {
    // The table and sector buffer are shared: one scan at a time, and none
    // beside file-system I/O on another CPU.
    blk::Exclusive one(kd);
    clear(kd);
    u64 m = read_mbr(kd, dev);
    u64 g = 0, n = 0;
    // read_mbr adds no rows when it returns 2, so n counts GPT rows only. gpt=1 is printed even
    // when the GPT is rejected, in which case parts is 0.
    if (m == 2) {
        g = 1;
        n = read_gpt(kd, dev);
    } else {
        n = count(kd);
    }
    serial::puts("part: mbr=");
    serial::dec(m);
    serial::puts("  gpt=");
    serial::dec(g);
    serial::puts("  parts=");
    serial::dec(n);
    serial::nl();
    return n;
}

}  // namespace part
