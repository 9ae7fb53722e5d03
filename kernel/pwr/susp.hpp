// What the machine offers for sleeping, measured once: the FADT and FACS,
// the PM1 control ports, the sleep types of \_S3_ and \_S4_, and the disk
// that carries the sleep images. Beside it the disk test image: a header and
// 63 data blocks at the end of that disk, written, read back, damaged and
// wiped to prove the disk path before memory is trusted to it.
#pragma once
#include "kernel/lib/types.hpp"

namespace susp {

// suspend_measurement, one record in kdata (layout::SUSP_MEASURE).
struct Measurement {
    u64 measured, why, fadt, facs, pm1a, pm1b;
    u64 s3_a, s3_b, s3_ok, s4_a, s4_b, s4_ok;
    u64 facs_len, hwsig, waking, disk, disk_ok, disk_blocks, block_size;
    u64 blocks_saved, frames_at_save, frames_after_restore, restored, image_why;
    u64 cycle, crc_computed, crc_stored, counter, pattern, ever_restored;
};
static_assert(__builtin_offsetof(Measurement, why) == 0x08);
static_assert(__builtin_offsetof(Measurement, s3_ok) == 0x40);
static_assert(__builtin_offsetof(Measurement, hwsig) == 0x68);
static_assert(__builtin_offsetof(Measurement, disk) == 0x78);
static_assert(__builtin_offsetof(Measurement, blocks_saved) == 0x98);
static_assert(__builtin_offsetof(Measurement, cycle) == 0xC0);
static_assert(__builtin_offsetof(Measurement, ever_restored) == 0xE8);
static_assert(sizeof(Measurement) == 30 * 8);

// Field numbers for g and s: the word index in the record.
namespace f {
constexpr u64 measured = 0, why = 1, fadt = 2, facs = 3, pm1a = 4, pm1b = 5, s3_a = 6, s3_b = 7, s3_ok = 8,
              s4_a = 9, s4_b = 10, s4_ok = 11, facs_len = 12, hwsig = 13, waking = 14, disk = 15,
              disk_ok = 16, disk_blocks = 17, block_size = 18, blocks_saved = 19, frames_at_save = 20,
              frames_after_restore = 21, restored = 22, image_why = 23, cycle = 24, crc_computed = 25,
              crc_stored = 26, counter = 27, pattern = 28, ever_restored = 29;
constexpr u64 COUNT = 30;
}  // namespace f

// suspend_why
namespace miss {
constexpr u64 ok = 0, no_fadt = 1, no_facs = 2, no_pm1a = 3, no_namespace = 4, no_s3 = 5, no_disk = 6;
}
// disk_image_why
namespace img {
constexpr u64 ok = 0, none = 1, version = 2, crc = 3, read = 4;
}

constexpr u64 IMAGE_BLOCKS = 64;  // header and 63 data blocks
constexpr u64 DATA_BLOCKS = 63;
constexpr u64 IMAGE_VERSION = 1;

Measurement& rec(Kd kd);
u64 g(Kd kd, u64 field);
void s(Kd kd, u64 field, u64 value);

// ---- firmware and disk measurement ----
void measure(Kd kd);
// The same on a given FADT (physical address, 0 for none) and with the
// AML namespace already asked for (ns: its arena, 0 for none).
void measure_with(Kd kd, u64 fadt, u64 ns);
void disk_measure(Kd kd);
void ensure_disk(Kd kd);
bool sleep_pkg(Kd kd, const char* name, u64* out_a, u64* out_b);

bool ready(Kd kd);
u64 why(Kd kd);
u64 fadt(Kd kd);
u64 facs(Kd kd);
u64 facs_len(Kd kd);
u64 pm1a(Kd kd);
u64 pm1b(Kd kd);
bool s3_ok(Kd kd);
u64 s3_a(Kd kd);
u64 s3_b(Kd kd);
u64 hwsig(Kd kd);
u64 disk(Kd kd);
u64 diskok(Kd kd);
u64 blocks(Kd kd);

void why_name(u64 why);
void report(Kd kd);
void out16(u64 port, u64 value);
u16 in16(u64 port);

// ---- where a sleep image may lie ----
// First LBA of an area of n blocks at the end of the free space of the
// measured disk, 0 when there is none. The disk must carry an MBR or a GPT
// (a bare disk may hold a file system anywhere); the area ends before the
// backup GPT, lies inside the usable range and outside every partition and
// the mounted root window. Reads through the block buffer.
u64 area_lba(Kd kd, u64 n);

// ---- disk test image ----
u64 img_lba(Kd kd);
u64 buf(Kd kd);
void buf_clear(Kd kd);
// Byte i of data block b.
u64 data_byte(u64 counter, u64 pattern, u64 b, u64 i);
bool save(Kd kd);
bool restore(Kd kd);
void invalidate(Kd kd);
bool corrupt(Kd kd);
void imgwhy_name(u64 why);

// ---- boot stages ----
void stage(Kd kd);
void late(Kd kd);
void selftest(Kd kd);
void line_state(Kd kd, const char* label);

}  // namespace susp
