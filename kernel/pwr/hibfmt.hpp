// The on-disk form of the hibernation image and of its task part: block
// arithmetic, header and record offsets, the machine signature, the keyed
// image seal and the checks of what a read image may name. Nothing here
// touches the machine or the disk.
#pragma once
#include "kernel/lib/types.hpp"

struct blake2b_state;

namespace hibfmt {

constexpr u64 BLOCK = 512;
constexpr u64 AREA = 2048;           // blocks of the image area
constexpr u64 TASK_RESERVE = 0x460;  // blocks kept behind the image for the task part
constexpr u64 FRAME_BLOCKS = 8;
constexpr u64 FPU_MAX = 4096;
constexpr u64 LIST_PER_BLOCK = 64;

constexpr u64 MAGIC = 0x004249484B534556ull;  // "VESKHIB\0"
constexpr u64 VERSION = 2;
constexpr u64 REG_MAGIC = 0x5245475342414B21ull;
constexpr u64 DEV_MAGIC = 0x4445564241434B21ull;

// hibernation_image_header
namespace h {
constexpr u64 magic = 0x00, version = 0x08, zero = 0x10, crc = 0x18, counter = 0x20, pattern = 0x28, hwsig = 0x30,
              cycle = 0x38, frames = 0x40, regs = 0x48, fpu = 0x50, fpu_size = 0x58, devs = 0x60, procs = 0x68,
              sum = 0x70, step = 0x78, crc2 = 0x80, reg_crc = 0x88, fpu_crc = 0x90, dev_crc = 0x98;
// The number the machine's counter held when the image was written: an
// image is taken only while the counter still holds it.
constexpr u64 serial = 0xA0;
// The monotonic clock in nanoseconds when the image was written: no task
// read a later value before the save.
constexpr u64 mono = 0xA8;
// The seal: a keyed BLAKE2b-256 over the header (seal zeroed) and every
// image block behind it.
constexpr u64 seal = 0x100, SEAL_LEN = 32;
}  // namespace h

// hibernation_register_block (block 1, offset 0)
namespace r {
constexpr u64 rsp = 0x00, rbp = 0x08, rbx = 0x10, r12 = 0x18, r13 = 0x20, r14 = 0x28, r15 = 0x30, ret = 0x38,
              cr3 = 0x40, flags = 0x48, magic = 0x50, SIZE = 0x58;
}
// hibernation_device_block (block 1, offset 0x100)
namespace d {
constexpr u64 ticks = 0x00, locks = 0x08, layout = 0x10, width = 0x18, height = 0x20, pitch = 0x28, fb_ready = 0x30,
              magic = 0x38, SIZE = 0x40, AT = 0x100;
}

// hibernation_why
constexpr u64 WHY_OK = 0, WHY_NONE = 1, WHY_VERSION = 2, WHY_CRC = 3, WHY_HW = 4, WHY_READ = 5, WHY_OFF = 6,
              WHY_NODISK = 7;
// A frame the image names is in use by the fresh kernel: nothing was copied.
constexpr u64 WHY_TAKEN = 8;
// No machine secret (no root volume, or its key file is unusable).
constexpr u64 WHY_KEY = 9;
// The image's number is not the machine counter's: written back or old.
constexpr u64 WHY_REPLAY = 10;
// The seal does not hold under this machine's secret.
constexpr u64 WHY_SEAL = 11;
// Why a save was refused or broke off.
// Another CPU is online: it could change frames while they are written.
constexpr u64 WHY_CPUS = 12;
// More frames than the image area holds beside the task part.
constexpr u64 WHY_BIG = 13;
// A block write to the hibernation disk failed.
constexpr u64 WHY_WRITE = 14;
// A frame counted for the image was gone when it was to be copied.
constexpr u64 WHY_GONE = 15;
// The root is a RAM disk: the secret dies with the machine, so no later
// boot could check the image.
constexpr u64 WHY_VOLATILE = 16;
// hibernation_fpu_why
constexpr u64 FPU_OK = 0, FPU_OFF = 1, FPU_SIZE = 2, FPU_AREA = 3;

// ---- The task part -------------------------------------------------------
constexpr u64 PART_MAGIC = 0x5741434848454421ull;  // WACHHED!
constexpr u64 TASK_MAGIC = 0x5741434854534B21ull;  // WACHTSK!
constexpr u64 WACH_USER = 0x5741434855534552ull;   // WACHUSER
constexpr u64 SCHLAF_USER = 0x5343484C41465521ull; // SCHLAFU!
constexpr u64 TASK_RECORD = 0xA8;
constexpr u64 PAGE_ENTRY = 16;
constexpr u64 MAX_TASKS = 8;
constexpr u64 MAX_PAGES = 0x1C0;
constexpr u64 KSTACK_FRAMES = 17;
constexpr u64 KSTACK_BYTES = 0x10000;

// Part header; the build tag and the seal follow the fields that the
// rebuild reads, so a part written by another kernel build is refused.
namespace ph {
constexpr u64 magic = 0x00, tasks = 0x08, pages = 0x10, crc = 0x18, kframes = 0x20, tick = 0x28, rounds = 0x30,
              sum = 0x38, tag = 0x40, seal = 0x60, TAG_LEN = 32, serial = 0x80;
}
// saved_task_record
namespace tr {
constexpr u64 magic = 0x00, pid = 0x08, state = 0x10, slice = 0x18, sp = 0x20, low = 0x28, top = 0x30,
              entry = 0x38, usp = 0x40, kind = 0x48, prog = 0x50, arg = 0x58, wake = 0x60, page = 0x68,
              npages = 0x70, first = 0x78, uid = 0x80, gid = 0x88, pgid = 0x90, sid = 0x98, slot = 0xA0;
}
// task_resume_state why
constexpr u64 TASK_OK = 0, TASK_OFF = 1, TASK_EMPTY = 2, TASK_BAD = 3, TASK_READ = 4, TASK_SLOT = 5, TASK_TAKEN = 6,
              TASK_SPACE = 7;
// A saved pid is a live task's in this boot: one pid would name two tasks.
constexpr u64 TASK_PID = 8;

u64 get64(const u8* p);
void put64(u8* p, u64 v);
u64 ceil_div(u64 a, u64 b);

u64 fpu_blocks(u64 fpu_size);
u64 list_blocks(u64 frames);
// 2 + F + L + 8N: the image proper, header included.
u64 img_blocks(u64 frames, u64 fpu_size);
// The image proper leaves the task part its reserve inside the area.
bool fits(u64 frames, u64 fpu_size);
u64 part_blocks(u64 tasks, u64 pages);

// CRC-32 over the five words that tie an image to one machine.
u64 hwsig(u64 facs_sig, u64 disk_blocks, u64 cpuid_eax, u64 cpuid_edx, u64 frames_total);
bool regs_valid(const u8* regs);
// What a read header says: WHY_OK, WHY_NONE, WHY_VERSION, or WHY_CRC for
// sizes no writer produces (an FPU area above 4096 bytes, more frames than
// the area holds), which the reader must never follow.
u64 check_header(const u8* hdr);

// The seal: keyed with the machine's secret (never part of the kernel
// image), over the blocks in order, then the header with its seal zeroed.
constexpr u64 KEY_LEN = 32;
void seal_start(blake2b_state* st, const u8* key);
void seal_feed(blake2b_state* st, const u8* block);
void seal_header(blake2b_state* st, const u8* hdr, u64 seal_at);
void seal_end(blake2b_state* st, u8* out);
// Finishes st and compares with the 32 bytes at want in constant time.
bool seal_holds(blake2b_state* st, const u8* want);

// A kernel stack as the rebuild may write it back: page-aligned, its guard
// page above the kernel, its 64 KiB below the end of RAM, the saved stack
// pointer inside it and aligned.
bool kstack_ok(u64 low, u64 top, u64 sp, u64 kernel_end, u64 ram_end);
// A saved user page: page-aligned, inside the user window, its frame
// page-aligned and in RAM.
bool page_ok(u64 va, u64 frame, u64 ram_end);

}  // namespace hibfmt
