/*
 * Pure arithmetic and byte checks for the hibernation image's on-disk form: little-endian word
 * access, block counts for the image and the task part, the machine-signature CRC, header checks,
 * the keyed BLAKE2b seal steps, and bounds on saved kernel stacks and user pages. The seal steps
 * run on one blake2b_state in order: seal_start, seal_feed for each block, seal_header, then
 * seal_end or seal_holds.
 */
#include "kernel/pwr/hibfmt.hpp"

#include "kernel/block/part.hpp"
#include "lib/crypto/blake2b.hpp"

namespace hibfmt {

namespace {

u64 crc_of(const u8* p, u64 n) {
    return part::crc32_end(part::crc32_feed(part::crc32_start(), reinterpret_cast<u64>(p), n));
}

}  // namespace

// Assembles the word byte by byte, least significant first, so p need not be aligned.
u64 get64(const u8* p) {
    u64 v = 0;
    for (u64 i = 0; i < 8; ++i) v |= static_cast<u64>(p[i]) << (8 * i);
    return v;
}

void put64(u8* p, u64 v) {
    for (u64 i = 0; i < 8; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

// Rounds up, so ceil_div(1000, 512) = 1 + 1 = 2; b must not be zero.
u64 ceil_div(u64 a, u64 b) { return a / b + (a % b != 0 ? 1 : 0); }

u64 fpu_blocks(u64 fpu_size) { return ceil_div(fpu_size, BLOCK); }
u64 list_blocks(u64 frames) { return ceil_div(frames * 8, BLOCK); }

// With 10 frames and an 832-byte FPU area this gives 2 + 2 + 1 + 80 = 85 blocks.
u64 img_blocks(u64 frames, u64 fpu_size) {
    return 2 + fpu_blocks(fpu_size) + list_blocks(frames) + FRAME_BLOCKS * frames;
}

bool fits(u64 frames, u64 fpu_size) {
    // The size limits are tested first so that img_blocks never multiplies an oversized frame
    // count. For example, 85 blocks plus the 0x460-block reserve is 1205, which is within the
    // 2048-block area.
    if (frames > AREA || fpu_size > FPU_MAX) return false;
    return img_blocks(frames, fpu_size) + TASK_RESERVE <= AREA;
}

u64 part_blocks(u64 tasks, u64 pages) {
    // One header block, then records, the page list, and 17 frames of 8 blocks per task. For
    // example, 3 tasks and 40 pages give 1 + 1 + 2 + 408 = 412.
    return ceil_div(tasks * TASK_RECORD, BLOCK) + 1 + ceil_div(pages * PAGE_ENTRY, BLOCK) + tasks * KSTACK_FRAMES * 8;
}

u64 hwsig(u64 facs_sig, u64 disk_blocks, u64 cpuid_eax, u64 cpuid_edx, u64 frames_total) {
    u8 b[40];
    put64(b, facs_sig);
    put64(b + 8, disk_blocks);
    put64(b + 16, cpuid_eax);
    put64(b + 24, cpuid_edx);
    put64(b + 32, frames_total);
    return crc_of(b, sizeof b);
}

bool regs_valid(const u8* regs) {
    return get64(regs + r::magic) == REG_MAGIC && (get64(regs + r::cr3) & 0xFFF) == 0 && get64(regs + r::rsp) != 0 &&
           get64(regs + r::ret) != 0;
}

u64 check_header(const u8* hdr) {
    if (get64(hdr + h::magic) != MAGIC) return WHY_NONE;
    if (get64(hdr + h::version) != VERSION) return WHY_VERSION;
    if (!fits(get64(hdr + h::frames), get64(hdr + h::fpu_size))) return WHY_CRC;
    return WHY_OK;
}

void seal_start(blake2b_state* st, const u8* key) { blake2b::blake2b_new_keyed(st, key, KEY_LEN, h::SEAL_LEN); }

// Hashes a copy so the caller's header keeps its seal bytes; seal_at + SEAL_LEN must not exceed
// BLOCK.
void seal_header(blake2b_state* st, const u8* hdr, u64 seal_at) {
    u8 copy[BLOCK];
    for (u64 i = 0; i < BLOCK; ++i) copy[i] = hdr[i];
    for (u64 i = 0; i < h::SEAL_LEN; ++i) copy[seal_at + i] = 0;
    blake2b::blake2b_update(st, copy, BLOCK);
}

void seal_feed(blake2b_state* st, const u8* block) { blake2b::blake2b_update(st, block, BLOCK); }

void seal_end(blake2b_state* st, u8* out) { blake2b::blake2b_final(st, out); }

bool seal_holds(blake2b_state* st, const u8* want) {
    u8 got[h::SEAL_LEN];
    if (blake2b::blake2b_final(st, got) != 1) return false;
    u8 diff = 0;
    for (u64 i = 0; i < h::SEAL_LEN; ++i) diff = static_cast<u8>(diff | (got[i] ^ want[i]));
    return diff == 0;
}

bool kstack_ok(u64 low, u64 top, u64 sp, u64 kernel_end, u64 ram_end) {
    // low < 4096 is tested before low - 4096, and low > ram_end before ram_end - low, so neither
    // subtraction wraps.
    if (low % 4096 != 0 || low < 4096 || low - 4096 < kernel_end) return false;
    if (low > ram_end || ram_end - low < KSTACK_BYTES || top != low + KSTACK_BYTES) return false;
    return sp >= low && sp < top && sp % 8 == 0;
}

bool page_ok(u64 va, u64 frame, u64 ram_end) {
    constexpr u64 WINDOW_LOW = 0x40000000, WINDOW_END = 0x4C600000;
    if (va % 4096 != 0 || va < WINDOW_LOW || va >= WINDOW_END) return false;
    return frame % 4096 == 0 && frame != 0 && frame < ram_end && ram_end - frame >= 4096;
}

}  // namespace hibfmt
