/*
 * Records the first multiboot module as a candidate RAM-disk image in six kstate words at
 * layout::BOOTMOD_RECORD. parse runs first: it clears the record, notes "modfs" and keeps the
 * eight hex digits after "modcrc=". stage then checksums the module and sets ok only when no CRC
 * was asked for or the CRC matches. recheck repeats the CRC over the recorded range. ready asks
 * for "modfs", a passed check and a whole block together.
 */
#include "kernel/ldr/bootmod.hpp"

#include "kernel/block/part.hpp"
#include "kernel/cmdline.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/serial.hpp"

namespace bootmod {

namespace {

// Word indices into the record, eight bytes apart; USES holds a bit mask tested by want.
constexpr u64 BASE = 0, BYTES = 1, SUM = 2, EXPECTED = 3, OK = 4, USES = 5;
constexpr u64 USE_FS = 1;
constexpr u64 BLOCK = 512;

u64 rec(Kd kd, u64 i) { return kstate::get(kd, layout::BOOTMOD_RECORD + 8 * i); }
void rec_set(Kd kd, u64 i, u64 v) { kstate::set(kd, layout::BOOTMOD_RECORD + 8 * i, v); }

// 16 marks a non-hex byte, which makes hex_at stop.
u64 hex_digit(u64 c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 16;
}

}  // namespace

// The one CRC-32 of the kernel lives beside the partition scan, its first user.
u64 crc32_start() { return part::crc32_start(); }
u64 crc32_feed(u64 crc, u64 data, u64 len) { return part::crc32_feed(crc, data, len); }
u64 crc32_end(u64 crc) { return part::crc32_end(crc); }
u64 crc32(u64 data, u64 len) { return crc32_end(crc32_feed(crc32_start(), data, len)); }

u64 find(u64 text, const char* word, u64 len) {
    if (text == 0 || len == 0) return 0;
    return cmdline::find(text, word, len);
}

// Reads at most n digits and stops early at the first non-hex byte, so "1aZ" gives 0x1a = 26.
u64 hex_at(u64 text, u64 n) {
    u64 v = 0;
    for (u64 i = 0; i < n; ++i) {
        u64 d = hex_digit(kstate::get8(text + i));
        if (d == 16) break;
        v = v * 16 + d;
    }
    return v;
}

// Clearing all six words first keeps an older record from counting; EXPECTED left at 0 means no
// CRC was asked for.
void parse(Kd kd, u64 cmd) {
    for (u64 i = 0; i < 6; ++i) rec_set(kd, i, 0);
    if (find(cmd, "modfs", 5) != 0) rec_set(kd, USES, USE_FS);
    u64 at = find(cmd, "modcrc=", 7);
    if (at != 0) rec_set(kd, EXPECTED, hex_at(at + 7, 8));
}

void stage(Kd kd, u64 mbi) {
    if (mem::mods(mbi) == 0) {
        serial::puts("mod: none");
        serial::nl();
        return;
    }
    u64 start = mem::mod_start(mbi, 0), end = mem::mod_end(mbi, 0);
    if (end <= start || end - start < BLOCK) {
        serial::puts("mod: shorter than a block");
        serial::nl();
        return;
    }
    u64 n = end - start;
    u64 s = crc32(start, n);
    u64 want = rec(kd, EXPECTED);
    // want 0 accepts any sum; otherwise the computed CRC must equal it exactly.
    u64 ok = want == 0 || want == s ? 1 : 0;
    rec_set(kd, BASE, start);
    rec_set(kd, BYTES, n);
    rec_set(kd, SUM, s);
    rec_set(kd, OK, ok);
    serial::puts("mod: base=");
    serial::hex(start);
    serial::puts("  bytes=");
    serial::dec(n);
    serial::puts("  blocks=");
    serial::dec(n / BLOCK);
    serial::puts("  crc=");
    serial::hex(s);
    serial::puts("  want=");
    serial::hex(want);
    serial::puts("  ok=");
    serial::dec(ok);
    serial::nl();
}

void recheck(Kd kd) {
    if (rec(kd, BYTES) == 0) return;
    u64 s = crc32(rec(kd, BASE), rec(kd, BYTES));
    serial::puts("mod: recheck crc=");
    serial::hex(s);
    serial::puts("  same=");
    serial::dec(s == rec(kd, SUM) ? 1 : 0);
    serial::nl();
}

u64 ready(Kd kd) { return want(kd, USE_FS) && rec(kd, OK) == 1 && rec(kd, BYTES) >= BLOCK ? 1 : 0; }
bool want(Kd kd, u64 mask) { return (rec(kd, USES) & mask) != 0; }
u64 base(Kd kd) { return rec(kd, BASE); }
u64 bytes(Kd kd) { return rec(kd, BYTES); }
u64 sum(Kd kd) { return rec(kd, SUM); }
u64 expected(Kd kd) { return rec(kd, EXPECTED); }
// Rounds down: 1300 bytes give 2 blocks.
u64 blocks(Kd kd) { return rec(kd, BYTES) / BLOCK; }

}  // namespace bootmod
