// The map of kdata: where each record and table of the kernel state block
// lies. Every region is one named constant here, so the whole block can be
// read in one file; the checks at the end keep regions apart.
#pragma once
#include "kernel/lib/types.hpp"

namespace layout {

constexpr u64 KDATA_SIZE = 0x160000;

// Kernel state header (first 4 KiB): single words of many modules. Words
// whose offsets other modules read directly are fixed; every other word of
// the core lives in the core region below.
constexpr u64 TICKS = 0x000;          // the kernel tick counter, first word by design
// Frame allocator words (other modules read them at these offsets).
constexpr u64 MEM_BITMAP = 0x030;        // address of the bitmap in use
constexpr u64 MEM_COVERED = 0x038;       // frames the bitmap describes
constexpr u64 MEM_TOP = 0x040;           // highest end of available memory
constexpr u64 MEM_USABLE = 0x048;        // bytes of available memory
constexpr u64 MEM_FREE = 0x050;          // clear bits below MEM_COVERED
constexpr u64 RING3_TEST_SWITCH = 0x210;
constexpr u64 TSC_KHZ = 0x250;        // 0 until the clock is calibrated
constexpr u64 MEM_BITMAP_BYTES = 0x408;
constexpr u64 MEM_MAPPED_GIB = 0x410;    // present 1 GiB slots of the identity map
constexpr u64 MEM_HINT = 0x418;          // frame where the next single search starts
// Memory-stress results, read by the stress stage.
constexpr u64 MEM_STRESS_GOT = 0x420;
constexpr u64 MEM_STRESS_HIGH = 0x428;
constexpr u64 MEM_STRESS_BEFORE = 0x430;
constexpr u64 MEM_STRESS_LOW = 0x438;
constexpr u64 MEM_STRESS_BAD = 0x440;
constexpr u64 MEM_STRESS_SEEN = 0x448;
constexpr u64 MEM_STRESS_AFTER = 0x450;
constexpr u64 MEM_PROBE_ADDR = 0x458;
constexpr u64 SERIAL_PORT = 0x468;
constexpr u64 MEM_USER_RESERVE = 0x6D8;  // frames ring-3 page requests leave free
constexpr u64 MEM_USER_REFUSALS = 0x6E0;
constexpr u64 CONTAINER_COUNTERS = 0x800;  // 3 words
constexpr u64 HEADER_END = 0x1000;

// Core region: start-up addresses, command-line values, clock switches.
constexpr u64 VECTORS = 0x1000;       // address of the vectors table
constexpr u64 GDT = 0x1008;           // address of gdt64
constexpr u64 TSS = 0x1010;           // address of the boot CPU's tss
constexpr u64 KERNEL_END = 0x1018;
constexpr u64 MULTIBOOT = 0x1020;     // the loader's information record
constexpr u64 PAGE_ROOT = 0x1028;     // kernel page-table root
constexpr u64 KLOG_KEPT_LEVEL = 0x1030;
constexpr u64 KLOG_ECHO_LEVEL = 0x1038;
constexpr u64 TIME_TZ_MINUTES = 0x1040;
constexpr u64 TIME_RTC_UTC = 0x1048;
constexpr u64 TIME_BOOT_SECONDS = 0x1050;  // wall-clock seconds at boot, zone applied
constexpr u64 UI_SCALE = 0x1058;
constexpr u64 FUZZ_ROUNDS = 0x1060;
constexpr u64 WM_LOOK = 0x1068;       // 6 words: lift, tilt, swing, blur radius, tint, noise
constexpr u64 MODE_BITMAP = 0x10A0;   // 17 words, modes 0..1087
constexpr u64 MODE_WORDS = 17;

// Volume values from the command line (passwords are never printed).
constexpr u64 VOLUME_PARAMS = 0x1200;
constexpr u64 VOL_PW1 = VOLUME_PARAMS + 0x000;      // 128 bytes, not NUL-terminated
constexpr u64 VOL_PW1_LEN = VOLUME_PARAMS + 0x080;
constexpr u64 VOL_PW2 = VOLUME_PARAMS + 0x088;      // 128 bytes
constexpr u64 VOL_PW2_LEN = VOLUME_PARAMS + 0x108;
constexpr u64 VOL_PASSES = VOLUME_PARAMS + 0x110;
constexpr u64 VOL_MEMORY_KIB = VOLUME_PARAMS + 0x118;
constexpr u64 VOL_LANES = VOLUME_PARAMS + 0x120;
constexpr u64 VOLUME_PARAMS_END = VOLUME_PARAMS + 0x128;

// Per-CPU records: 8 CPUs of 32 words.
constexpr u64 CPU_RECORDS = 0x1400;
constexpr u64 CPU_RECORD_SIZE = 32 * 8;
constexpr u64 CPU_MAX = 8;
// The numbered spinlocks and the lock-off mask.
constexpr u64 LOCK_TABLE = 0x1C00;
constexpr u64 LOCK_TABLE_END = 0x1F00;
constexpr u64 LOCK_SLOT_SIZE = 64;   // owner, takes, spins; one cache line per lock
constexpr u64 LOCK_SLOTS = 8;
static_assert(LOCK_TABLE + LOCK_SLOTS * LOCK_SLOT_SIZE <= LOCK_TABLE_END);
static_assert(LOCK_TABLE % 64 == 0);
// The three words after the CPU records and the lock table.
constexpr u64 CPU_LAPIC_BASE = 0x1F00;
constexpr u64 CPU_COUNT = 0x1F08;
constexpr u64 LOCK_OFF_MASK = 0x1F10;
// Frame allocator: the start-up bitmap (16 KiB, frames below 512 MiB).
constexpr u64 MEM_REGION = 0x2000;    // words of the allocator beyond the fixed header ones
constexpr u64 MEM_HEAP_START = MEM_REGION + 0x00;
constexpr u64 MEM_HEAP_END = MEM_REGION + 0x08;   // exclusive
constexpr u64 MEM_REGION_END = 0x4000;
constexpr u64 FRAME_BITMAP = 0x4000;
constexpr u64 FRAME_BITMAP_SIZE = 0x4000;
// The shared IDT (256 gates of 16 bytes) and its 10-byte descriptor.
constexpr u64 IDT_TABLE = 0x8000;
constexpr u64 IDT_DESCRIPTOR = 0x9000;
constexpr u64 TRAP_COUNT = 0x010;     // header word: entries into the trap dispatcher

// Kernel log: header words and the ring of 510 slots of 128 bytes.
constexpr u64 KLOG_REGION = 0x10000;
constexpr u64 KLOG_REGION_END = 0x20000;

static_assert(MODE_BITMAP + MODE_WORDS * 8 <= VOLUME_PARAMS);
static_assert(WM_LOOK + 6 * 8 <= MODE_BITMAP);
static_assert(VOLUME_PARAMS_END <= CPU_RECORDS);
static_assert(CPU_RECORDS + CPU_MAX * CPU_RECORD_SIZE <= LOCK_TABLE);
static_assert(FRAME_BITMAP + FRAME_BITMAP_SIZE <= IDT_TABLE);
static_assert(IDT_DESCRIPTOR + 16 <= KLOG_REGION);
static_assert(KLOG_REGION_END <= KDATA_SIZE);

}  // namespace layout
