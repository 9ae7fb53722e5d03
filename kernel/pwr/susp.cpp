/*
 * Measures what the firmware offers for sleeping and keeps it in one Measurement record in kernel
 * data. It reads the FADT and FACS fields and the \_S3_ and \_S4_ packages from the AML namespace,
 * then picks an ATA disk. On that disk it finds a free area at the end (behind an MBR or a GPT)
 * and uses it to write, read back, damage and wipe a CRC-checked test image. Every disk step
 * shares the one-block buffer buf(kd), so each caller works out the image LBA before it fills that
 * buffer. stage measures early, and late then runs either report or selftest, which drives two
 * save/restore rounds and one restore that has to fail.
 */
#include "kernel/pwr/susp.hpp"

#include "kernel/acpi/acpi.hpp"
#include "kernel/acpi/aml.hpp"
#include "kernel/acpi/amlns.hpp"
#include "kernel/acpi/amlobj.hpp"
#include "kernel/arch/arch.hpp"
#include "kernel/block/blk.hpp"
#include "kernel/ldr/bootmod.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/modewords.hpp"
#include "kernel/serial.hpp"

namespace susp {

namespace {

// Smallest FACS length accepted from the length word at offset 4.
constexpr u64 FACS_MIN = 0x40;
// The FADT must be at least this long before the 64-bit X_FIRMWARE_CTRL at 0x84 (8 bytes, ending
// at 0x8C) is read.
constexpr u64 FADT_X_CTRL_END = 0x8C;
constexpr u64 MAGIC_LEN = 8;
// Header signature, compared byte for byte over all eight bytes including the trailing zero.
constexpr char MAGIC[MAGIC_LEN] = {'V', 'E', 'S', 'K', 'H', 'I', 'B', 0};

// Header fields of the disk test image (byte offsets).
constexpr u64 H_MAGIC = 0x00, H_VERSION = 0x08, H_COUNT = 0x10, H_CRC = 0x18, H_COUNTER = 0x20,
              H_PATTERN = 0x28, H_HWSIG = 0x30, H_CYCLE = 0x38;

// Self-test values.
constexpr u64 SELF_COUNTER_BASE = 1000, SELF_COUNTER_STEP = 7;
constexpr u64 SELF_PATTERN_BASE = 0xA5A5, SELF_PATTERN_STEP = 0x1111;
// Values for the damaged-image round, where restore is expected to refuse the image.
constexpr u64 CHECK_CYCLE = 3, CHECK_COUNTER = 4242, CHECK_PATTERN = 0xBEEF;

// Packs four characters little-endian, the way a table signature or AML name segment reads as a
// 32-bit word; for example "_S3_" (0x5F,0x53,0x33,0x5F) gives 0x5F33535F.
u64 seg_of(const char* name) {
    u64 seg = 0;
    for (u64 i = 0; i < 4; ++i) seg |= static_cast<u64>(static_cast<u8>(name[i])) << (8 * i);
    return seg;
}

void kv(const char* text, u64 n) {
    serial::puts(text);
    serial::dec(n);
}
void kx(const char* text, u64 n) {
    serial::puts(text);
    serial::hex(n);
}
void say(const char* text) {
    serial::puts(text);
    serial::nl();
}

u64 rd64_at(u64 p) { return kstate::get(p, 0); }
void wr64_at(u64 p, u64 v) { kstate::set(p, 0, v); }


// Half-open ranges: [10,15) and [14,16) overlap, but [10,15) and [15,20) do not.
bool overlaps(u64 a, u64 an, u64 b, u64 bn) { return a < b + bn && b < a + an; }

// The end (exclusive) of the space a sleep image may use on a GPT disk, 0
// when the header or its entry array does not check out; every partition
// must stay clear of [lba, lba + n).
u64 gpt_end(Kd kd, u64 dev, u64 disk_blocks, u64* first_usable) {
    // LBA 1 holds the primary GPT header. This overwrites the shared buffer.
    u64 b = buf(kd);
    if (blk::read_on(kd, dev, 1, b) == 0) return 0;
    for (u64 i = 0; i < 8; ++i)
        if (kstate::get8(b + i) != static_cast<u8>("EFI PART"[i])) return 0;
    u64 hsize = kstate::get32(b + 12);
    // Only the first hsize bytes take part in the checksum, and the range 92..512 keeps that
    // inside the one block read.
    if (hsize < 92 || hsize > 512) return 0;
    u64 want = kstate::get32(b + 16);
    // The header CRC is computed with its own field zeroed, so the stored value is cleared in the
    // buffer before checksumming.
    kstate::set8(b + 16, 0);
    kstate::set8(b + 17, 0);
    kstate::set8(b + 18, 0);
    kstate::set8(b + 19, 0);
    if (bootmod::crc32(b, hsize) != want) return 0;
    u64 first = rd64_at(b + 40), last = rd64_at(b + 48);
    u64 entries = rd64_at(b + 72), count = kstate::get32(b + 80), esize = kstate::get32(b + 84);
    u64 ecrc = kstate::get32(b + 88);
    // Entry sizes of 128, 256 or 512 divide 512, so no entry straddles two blocks. gpt_clear
    // relies on this.
    if (last >= disk_blocks || first > last || count > 128 || (esize != 128 && esize != 256 && esize != 512))
        return 0;
    *first_usable = first;
    // The entries are read twice: once for their checksum, then for the
    // overlap test, because the one buffer holds one block at a time.
    u64 total = count * esize;
    u64 crc = bootmod::crc32_start();
    // Feeds the entry array block by block: 128 entries of 128 bytes are 16384 bytes, which is 32
    // full blocks. A shorter final block contributes only its remaining bytes.
    for (u64 k = 0, fed = 0; fed < total; ++k) {
        if (blk::read_on(kd, dev, entries + k, b) == 0) return 0;
        u64 take = total - fed < 512 ? total - fed : 512;
        crc = bootmod::crc32_feed(crc, b, take);
        fed += take;
    }
    if (bootmod::crc32_end(crc) != ecrc) return 0;
    // One past the last usable LBA. Ending the area there keeps it before the backup GPT.
    return last + 1;
}

// Whether [lba, lba + n) is clear of every GPT partition.
bool gpt_clear(Kd kd, u64 dev, u64 lba, u64 n) {
    u64 b = buf(kd);
    // Reads the header again because gpt_end left entry blocks in the buffer. It runs only after
    // gpt_end accepted this header, so esize is 128, 256 or 512 and per is 4, 2 or 1.
    if (blk::read_on(kd, dev, 1, b) == 0) return false;
    u64 entries = rd64_at(b + 72), count = kstate::get32(b + 80), esize = kstate::get32(b + 84);
    u64 per = 512 / esize;
    for (u64 i = 0; i < count; ++i) {
        // A new block is read each time i enters one. With esize 128, entry 5 lies in block
        // entries+1 at offset 128.
        if (i % per == 0 && blk::read_on(kd, dev, entries + i / per, b) == 0) return false;
        u64 e = b + (i % per) * esize;
        bool used = false;
        // An entry is taken as used when any byte of its first 16 bytes (the type GUID) is
        // nonzero.
        for (u64 k = 0; k < 16; ++k) used = used || kstate::get8(e + k) != 0;
        if (!used) continue;
        u64 first = rd64_at(e + 32), last = rd64_at(e + 40);
        // Entry ranges are inclusive, hence last-first+1. An entry with last below first also
        // refuses the area.
        if (last < first || overlaps(first, last - first + 1, lba, n)) return false;
    }
    return true;
}

}  // namespace

Measurement& rec(Kd kd) { return *reinterpret_cast<Measurement*>(kd + layout::SUSP_MEASURE); }
// Field numbers from f:: are word indices. An index outside the record reads as 0, and s ignores
// it.
u64 g(Kd kd, u64 field) { return field < f::COUNT ? kstate::get(kd + layout::SUSP_MEASURE, 8 * field) : 0; }
void s(Kd kd, u64 field, u64 value) {
    if (field < f::COUNT) kstate::set(kd + layout::SUSP_MEASURE, 8 * field, value);
}

// ---- firmware and disk measurement ----

bool sleep_pkg(Kd kd, const char* name, u64* out_a, u64* out_b) {
    // Looks the name up directly under the namespace root (node 0).
    u64 node = amlns::child(kd, 0, seg_of(name));
    if (node == amlns::NONE) return false;
    amlobj::Value v{};
    if (!aml::eval_node(kd, node, &v)) return false;
    // Elements 0 and 1 are read, so the value must be a package with v2 of at least 2. Each sleep
    // type is masked to the 3 bits of an SLP_TYP field.
    if (v.type != amlobj::T_PKG || v.v2 < 2) return false;
    *out_a = amlobj::to_int(kd, *amlobj::pkg_at(v, 0)) & 7;
    *out_b = amlobj::to_int(kd, *amlobj::pkg_at(v, 1)) & 7;
    return true;
}

void measure_with(Kd kd, u64 fadt, u64 ns) {
    Measurement& m = rec(kd);
    // Cleared first and set only at the end. On the no_fadt path ready() therefore stays false,
    // and report measures again.
    m.measured = 0;
    m.why = miss::ok;
    m.fadt = fadt;
    if (fadt == 0) {
        m.why = miss::no_fadt;
        return;
    }
    // PM1a_CNT_BLK and PM1b_CNT_BLK are read from the FADT.
    m.pm1a = acpi::rd32(fadt + 0x40);
    m.pm1b = acpi::rd32(fadt + 0x44);
    // why keeps the first fault found: each later check sets it only while it is still ok.
    if (m.pm1a == 0) m.why = miss::no_pm1a;

    // The table length at offset 4 decides whether the 64-bit address can be read. When it is zero
    // or absent, the 32-bit FIRMWARE_CTRL at 0x24 is used.
    u64 addr = acpi::rd32(fadt + 4) >= FADT_X_CTRL_END ? acpi::rd64(fadt + 0x84) : 0;
    if (addr == 0) addr = acpi::rd32(fadt + 0x24);
    bool facs_ok = addr != 0 && acpi::rd32(addr) == seg_of("FACS") && acpi::rd32(addr + 4) >= FACS_MIN;
    if (facs_ok) {
        m.facs = addr;
        m.facs_len = acpi::rd32(addr + 4);
        // The hardware signature at offset 8 and the firmware waking vector at 0x0C.
        m.hwsig = acpi::rd32(addr + 8);
        m.waking = acpi::rd32(addr + 0x0C);
    } else {
        m.facs = 0;
        if (m.why == miss::ok) m.why = miss::no_facs;
    }

    if (ns == 0) {
        if (m.why == miss::ok) m.why = miss::no_namespace;
    } else {
        u64 a = 0, b = 0;
        if (sleep_pkg(kd, "_S3_", &a, &b)) {
            m.s3_a = a;
            m.s3_b = b;
            m.s3_ok = 1;
        }
        if (sleep_pkg(kd, "_S4_", &a, &b)) {
            m.s4_a = a;
            m.s4_b = b;
            m.s4_ok = 1;
        }
        if (m.s3_ok == 0 && m.why == miss::ok) m.why = miss::no_s3;
    }
    m.measured = 1;
}

void measure(Kd kd) {
    u64 fadt = acpi::table(kd, "FACP");
    // The AML namespace is asked for only when a FADT exists; otherwise ns is 0 and measure_with
    // records no_fadt.
    measure_with(kd, fadt, fadt == 0 ? 0 : aml::ns_hold(kd));
}

void disk_measure(Kd kd) {
    Measurement& m = rec(kd);
    // Takes ATA0 when present, else ATA1. The next test repeats the check because ATA1 may be
    // absent too.
    u64 dev = blk::present_on(kd, blk::DEV_ATA0) != 0 ? blk::DEV_ATA0 : blk::DEV_ATA1;
    if (blk::present_on(kd, dev) != 0) {
        u64 n = blk::blocks_on(kd, dev);
        if (n != 0) {
            m.disk = dev;
            m.disk_blocks = n;
            m.block_size = blk::BLOCK;
            m.disk_ok = 1;
        }
    }
    if (m.disk_ok == 0 && m.why == miss::ok) m.why = miss::no_disk;
}

void ensure_disk(Kd kd) {
    // Measures the disk only until one has been found.
    if (rec(kd).disk_ok == 0) disk_measure(kd);
}

bool ready(Kd kd) { return rec(kd).measured != 0; }
u64 why(Kd kd) { return rec(kd).why; }
u64 fadt(Kd kd) { return rec(kd).fadt; }
u64 facs(Kd kd) { return rec(kd).facs; }
u64 facs_len(Kd kd) { return rec(kd).facs_len; }
u64 pm1a(Kd kd) { return rec(kd).pm1a; }
u64 pm1b(Kd kd) { return rec(kd).pm1b; }
bool s3_ok(Kd kd) { return rec(kd).s3_ok != 0; }
u64 s3_a(Kd kd) { return rec(kd).s3_a; }
u64 s3_b(Kd kd) { return rec(kd).s3_b; }
u64 hwsig(Kd kd) { return rec(kd).hwsig; }
u64 disk(Kd kd) { return rec(kd).disk; }
u64 diskok(Kd kd) { return rec(kd).disk_ok; }
u64 blocks(Kd kd) { return rec(kd).disk_blocks; }

void why_name(u64 w) {
    switch (w) {
    case miss::ok: serial::puts("ok"); break;
    case miss::no_fadt: serial::puts("keine FADT"); break;
    case miss::no_facs: serial::puts("keine FACS"); break;
    case miss::no_pm1a: serial::puts("kein PM1a_CNT"); break;
    case miss::no_namespace: serial::puts("kein Namensraum"); break;
    case miss::no_s3: serial::puts("kein _S3"); break;
    case miss::no_disk: serial::puts("keine Platte"); break;
    default: break;
    }
}

namespace {
void types(u64 ok, u64 a, u64 b) {
    if (ok == 0) {
        serial::puts("NEIN");
        return;
    }
    serial::dec(a);
    serial::puts(",");
    serial::dec(b);
}
}  // namespace

void report(Kd kd) {
    // Firmware is measured once, but the disk is measured again on every report.
    if (!ready(kd)) measure(kd);
    disk_measure(kd);
    const Measurement& m = rec(kd);
    serial::puts("susp: vorabmessung --");
    kx(" fadt=", m.fadt);
    kx(" facs=", m.facs);
    kv(" flen=", m.facs_len);
    kx(" hwsig=", m.hwsig);
    kx(" wake=", m.waking);
    serial::nl();
    serial::puts("susp: vorabmessung --");
    kx(" pm1a=", m.pm1a);
    kx(" pm1b=", m.pm1b);
    serial::puts(" s3=");
    types(m.s3_ok, m.s3_a, m.s3_b);
    serial::puts(" s4=");
    types(m.s4_ok, m.s4_a, m.s4_b);
    serial::nl();
    serial::puts("susp: vorabmessung --");
    serial::puts(" disk=");
    if (m.disk_ok == 0)
        serial::puts("NEIN");
    else
        serial::dec(m.disk);
    kv(" bloecke=", m.disk_blocks);
    serial::puts(" why=");
    why_name(m.why);
    serial::nl();
}

void out16(u64 port, u64 value) { arch::dev_out16(static_cast<u16>(port), static_cast<u16>(value)); }
u16 in16(u64 port) { return arch::dev_in16(static_cast<u16>(port)); }

// ---- where a sleep image may lie ----

u64 area_lba(Kd kd, u64 n) {
    const Measurement& m = rec(kd);
    // n must be smaller than the disk, and 0 is the failure value. The area therefore never starts
    // at block 0.
    if (m.disk_ok == 0 || n == 0 || m.disk_blocks <= n) return 0;
    u64 dev = m.disk, b = buf(kd);
    if (blk::read_on(kd, dev, 0, b) == 0) return 0;
    // A disk without the 0x55 0xAA boot signature is refused, since a bare disk may hold a file
    // system anywhere.
    if (kstate::get8(b + 510) != 0x55 || kstate::get8(b + 511) != 0xAA) return 0;
    bool gpt = false;
    // Type 0xEE in any of the four MBR entries marks a protective MBR, so the disk is read as GPT.
    for (u64 i = 0; i < 4; ++i) gpt = gpt || kstate::get8(b + 446 + 16 * i + 4) == 0xEE;
    u64 lba = 0;
    if (gpt) {
        u64 first = 0, end = gpt_end(kd, dev, m.disk_blocks, &first);
        // The area has to fit between first usable and end. With first=34, end=1000 and n=64 this
        // gives lba 936.
        if (end < n || end - n < first) return 0;
        lba = end - n;
        if (!gpt_clear(kd, dev, lba, n)) return 0;
    } else {
        // With a plain MBR the area is the last n blocks, for example 1984 on a 2048-block disk.
        // Entries with type 0 or length 0 are skipped.
        lba = m.disk_blocks - n;
        for (u64 i = 0; i < 4; ++i) {
            u64 e = b + 446 + 16 * i;
            u64 start = kstate::get32(e + 8), len = kstate::get32(e + 12);
            if (kstate::get8(e + 4) != 0 && len != 0 && overlaps(start, len, lba, n)) return 0;
        }
    }
    // A file system mounted on the disk's blocks without a table entry (a
    // module or a hand-set window) is not free either.
    if (blk::device(kd) == dev && blk::blocks(kd) != 0 && overlaps(blk::first(kd), blk::blocks(kd), lba, n))
        return 0;
    return lba;
}

// ---- disk test image ----

u64 img_lba(Kd kd) { return area_lba(kd, IMAGE_BLOCKS); }
// The one block of scratch that every disk step here shares.
u64 buf(Kd kd) { return kd + layout::SUSP_BUF; }
void buf_clear(Kd kd) { arch::fill_words(buf(kd), 0, blk::BLOCK / 8); }

u64 data_byte(u64 counter, u64 pattern, u64 b, u64 i) {
    // Wrapping arithmetic keeps only the low byte. In self-test round 1 (counter 1007, pattern
    // 0xB6B6), byte 0 of block 0 is (46774 + 131917) & 0xFF = 3.
    return wrap_add(wrap_add(pattern, wrap_mul<u64>(31, b)), wrap_add(wrap_mul<u64>(7, i), wrap_mul<u64>(131, counter))) & 0xFF;
}

bool save(Kd kd) {
    if (!ready(kd)) measure(kd);
    disk_measure(kd);
    Measurement& m = rec(kd);
    if (m.disk_ok == 0) return false;
    // The image LBA is found before the buffer is filled, because area_lba reads through the same
    // buffer.
    u64 lba = img_lba(kd);
    if (lba == 0) return false;
    m.frames_at_save = mem::frames_free(kd);
    u64 b = buf(kd);
    u64 crc = bootmod::crc32_start();
    // The data blocks go out before the header, so a header with its CRC is written only after all
    // of its data.
    for (u64 blk_i = 0; blk_i < DATA_BLOCKS; ++blk_i) {
        for (u64 i = 0; i < blk::BLOCK; ++i) kstate::set8(b + i, data_byte(m.counter, m.pattern, blk_i, i));
        crc = bootmod::crc32_feed(crc, b, blk::BLOCK);
        if (blk::write_on(kd, m.disk, lba + 1 + blk_i, b) == 0) return false;
    }
    m.crc_computed = bootmod::crc32_end(crc);
    // Cleared so the header bytes that are not set are zero on disk.
    buf_clear(kd);
    for (u64 i = 0; i < MAGIC_LEN; ++i) kstate::set8(b + H_MAGIC + i, static_cast<u8>(MAGIC[i]));
    wr64_at(b + H_VERSION, IMAGE_VERSION);
    wr64_at(b + H_COUNT, DATA_BLOCKS);
    wr64_at(b + H_CRC, m.crc_computed);
    wr64_at(b + H_COUNTER, m.counter);
    wr64_at(b + H_PATTERN, m.pattern);
    wr64_at(b + H_HWSIG, m.hwsig);
    wr64_at(b + H_CYCLE, m.cycle);
    if (blk::write_on(kd, m.disk, lba, b) == 0) return false;
    blk::flush_device(kd, m.disk);
    m.blocks_saved = DATA_BLOCKS;
    return true;
}

bool restore(Kd kd) {
    Measurement& m = rec(kd);
    m.restored = 0;
    m.image_why = img::none;
    if (m.disk_ok == 0) return false;
    u64 lba = img_lba(kd);
    if (lba == 0) return false;
    u64 b = buf(kd);
    if (blk::read_on(kd, m.disk, lba, b) == 0) {
        m.image_why = img::read;
        return false;
    }
    for (u64 i = 0; i < MAGIC_LEN; ++i)
        if (kstate::get8(b + H_MAGIC + i) != static_cast<u8>(MAGIC[i])) return false;
    if (rd64_at(b + H_VERSION) != IMAGE_VERSION) {
        m.image_why = img::version;
        return false;
    }
    m.crc_stored = rd64_at(b + H_CRC);
    u64 count = rd64_at(b + H_COUNT);
    // count is limited to 1..63, which keeps the data reads inside the IMAGE_BLOCKS area.
    if (count == 0 || count >= IMAGE_BLOCKS) return false;
    u64 counter = rd64_at(b + H_COUNTER), pattern = rd64_at(b + H_PATTERN), cycle = rd64_at(b + H_CYCLE);
    u64 crc = bootmod::crc32_start();
    for (u64 k = 0; k < count; ++k) {
        if (blk::read_on(kd, m.disk, lba + 1 + k, b) == 0) {
            m.image_why = img::read;
            return false;
        }
        crc = bootmod::crc32_feed(crc, b, blk::BLOCK);
    }
    m.crc_computed = bootmod::crc32_end(crc);
    if (m.crc_computed != m.crc_stored) {
        m.image_why = img::crc;
        return false;
    }
    // Values reach the record only after the CRC matches; a failed restore leaves counter, pattern
    // and cycle untouched.
    m.counter = counter;
    m.pattern = pattern;
    m.cycle = cycle;
    m.restored = 1;
    m.image_why = img::ok;
    m.ever_restored = 1;
    m.frames_after_restore = mem::frames_free(kd);
    return true;
}

void invalidate(Kd kd) {
    const Measurement& m = rec(kd);
    if (m.disk_ok == 0) return;
    u64 lba = img_lba(kd);
    if (lba == 0) return;
    buf_clear(kd);
    // Zeroes only the header, which defeats the signature check. The data blocks stay as they are,
    // and the write result is not checked.
    blk::write_on(kd, m.disk, lba, buf(kd));
    blk::flush_device(kd, m.disk);
}

bool corrupt(Kd kd) {
    const Measurement& m = rec(kd);
    if (m.disk_ok == 0) return false;
    u64 lba = img_lba(kd);
    if (lba == 0) return false;
    u64 b = buf(kd);
    if (blk::read_on(kd, m.disk, lba + 1, b) == 0) return false;
    // Flips every bit of the first data byte, so the data CRC no longer matches the header while
    // the header stays valid.
    kstate::set8(b, kstate::get8(b) ^ 0xFF);
    bool ok = blk::write_on(kd, m.disk, lba + 1, b) != 0;
    blk::flush_device(kd, m.disk);
    return ok;
}

void imgwhy_name(u64 w) {
    switch (w) {
    case img::ok: serial::puts("ok"); break;
    case img::none: serial::puts("kein Abbild"); break;
    case img::version: serial::puts("falsche Fassung"); break;
    case img::crc: serial::puts("Pruefsumme falsch"); break;
    case img::read: serial::puts("Platte las nicht"); break;
    default: break;
    }
}

// ---- boot stages ----

void stage(Kd kd) {
    // Both modes measure early so the record is ready before late runs.
    if (kstate::mode_on(kd, mode::suspmess) || kstate::mode_on(kd, mode::suspend)) measure(kd);
}

void late(Kd kd) {
    // When both modes are on, the self-test takes precedence over the report.
    if (kstate::mode_on(kd, mode::suspend))
        selftest(kd);
    else if (kstate::mode_on(kd, mode::suspmess))
        report(kd);
}

void line_state(Kd kd, const char* label) {
    const Measurement& m = rec(kd);
    serial::puts("susp: ");
    serial::puts(label);
    kv(" zyklus=", m.cycle);
    kv(" cnt=", m.counter);
    kx(" pat=", m.pattern);
    kv(" frei=", mem::frames_free(kd));
    serial::nl();
}

void selftest(Kd kd) {
    report(kd);
    Measurement& m = rec(kd);
    if (m.disk_ok == 0) return;
    // Wipes any image left over so round 1 starts from a blank header.
    invalidate(kd);
    for (u64 c = 1; c <= 2; ++c) {
        say(c == 1 ? "susp: == zyklus 1" : "susp: == zyklus 2");
        m.cycle = c;
        // Round 1 uses counter 1007 and pattern 0xB6B6; round 2 uses 1014 and 0xC7C7.
        m.counter = SELF_COUNTER_BASE + SELF_COUNTER_STEP * c;
        m.pattern = SELF_PATTERN_BASE + SELF_PATTERN_STEP * c;
        u64 counter = m.counter, pattern = m.pattern, frames = mem::frames_free(kd);
        line_state(kd, "vorher");
        if (!save(kd)) {
            say("susp: SICHERN GESCHEITERT");
            return;
        }
        kv("susp: gesichert n=", m.blocks_saved);
        kx(" sum=", m.crc_computed);
        serial::nl();
        // Zeroed so that equal values after restore can only have come from the disk.
        m.counter = 0;
        m.pattern = 0;
        m.cycle = 0;
        if (!restore(kd)) {
            serial::puts("susp: nicht eingespielt");
            serial::puts(" why=");
            imgwhy_name(m.image_why);
            serial::nl();
            return;
        }
        serial::puts("susp: eingespielt --");
        kx(" sum=", m.crc_computed);
        kx(" soll=", m.crc_stored);
        serial::nl();
        line_state(kd, "nachher");
        say(m.counter == counter && m.pattern == pattern && m.cycle == c ? "susp: gleich" : "susp: UNGLEICH");
        // Compares free frames against the count taken before the save.
        say(mem::frames_free(kd) == frames ? "susp: rahmen gleich" : "susp: RAHMEN VERLOREN");
        invalidate(kd);
    }
    say("susp: == gegenprobe kaputt");
    m.cycle = CHECK_CYCLE;
    m.counter = CHECK_COUNTER;
    m.pattern = CHECK_PATTERN;
    // The damaged image has to be refused. A successful restore is reported as a mismatch.
    if (!save(kd) || !corrupt(kd)) {
        say("susp: SICHERN GESCHEITERT");
        return;
    }
    m.counter = 0;
    m.pattern = 0;
    if (restore(kd)) {
        say("susp: UNGLEICH");
    } else {
        serial::puts("susp: KALTSTART, sauber");
        serial::puts(" why=");
        imgwhy_name(m.image_why);
        serial::nl();
    }
    invalidate(kd);
}

}  // namespace susp
