// The map of kdata: where each record and table of the kernel state block
// lies. Every region is one named constant here, so the whole block can be
// read in one file; the checks at the end keep regions apart.
#pragma once
#include "kernel/lib/types.hpp"

namespace layout {

constexpr u64 KDATA_SIZE = 0x160000;

// Kernel state header (first 4 KiB): single words of many modules.
constexpr u64 TICKS = 0x000;          // the kernel tick counter, first word by design
constexpr u64 VECTORS = 0x008;        // address of the vectors table
constexpr u64 GDT = 0x010;            // address of gdt64
constexpr u64 TSS = 0x018;            // address of the boot CPU's tss
constexpr u64 KERNEL_END = 0x020;
constexpr u64 MULTIBOOT = 0x028;      // the loader's information record
constexpr u64 PAGE_ROOT = 0x030;      // kernel page-table root
constexpr u64 MODE_BITMAP = 0x040;    // 17 words, modes 0..1087
constexpr u64 MODE_WORDS = 17;
constexpr u64 UI_SCALE = 0x0C8;
constexpr u64 FUZZ_ROUNDS = 0x0D0;
constexpr u64 WM_LOOK = 0x0D8;        // 6 words: lift, tilt, swing, blur radius, tint, noise
constexpr u64 KLOG_KEPT_LEVEL = 0x108;
constexpr u64 KLOG_ECHO_LEVEL = 0x110;
constexpr u64 TIME_TZ_MINUTES = 0x118;
constexpr u64 TIME_RTC_UTC = 0x120;
constexpr u64 TIME_BOOT_SECONDS = 0x128;  // wall-clock seconds at boot, zone applied
constexpr u64 RING3_TEST_SWITCH = 0x210;
constexpr u64 SERIAL_PORT = 0x468;
constexpr u64 CONTAINER_COUNTERS = 0x800;  // 3 words

// Volume values from the command line (passwords are never printed).
constexpr u64 VOLUME_PARAMS = 0xE00;
constexpr u64 VOL_PW1 = VOLUME_PARAMS + 0x000;      // 128 bytes, not NUL-terminated
constexpr u64 VOL_PW1_LEN = VOLUME_PARAMS + 0x080;
constexpr u64 VOL_PW2 = VOLUME_PARAMS + 0x088;      // 128 bytes
constexpr u64 VOL_PW2_LEN = VOLUME_PARAMS + 0x108;
constexpr u64 VOL_PASSES = VOLUME_PARAMS + 0x110;
constexpr u64 VOL_MEMORY_KIB = VOLUME_PARAMS + 0x118;
constexpr u64 VOL_LANES = VOLUME_PARAMS + 0x120;
constexpr u64 VOLUME_PARAMS_END = VOLUME_PARAMS + 0x128;

constexpr u64 HEADER_END = 0x1000;

static_assert(MODE_BITMAP + MODE_WORDS * 8 <= UI_SCALE);
static_assert(WM_LOOK + 6 * 8 <= KLOG_KEPT_LEVEL);
static_assert(TIME_BOOT_SECONDS + 8 <= RING3_TEST_SWITCH);
static_assert(VOLUME_PARAMS_END <= HEADER_END);

}  // namespace layout
