// Suspend to RAM: one sleep in ACPI S3 and the wake through the trampoline
// (kernel/pwr/s3wake.S), the device state saved before and written back
// after (PCI functions, the Bochs display registers, the 8042 command byte;
// the interrupt controllers through apic::s3_save), the checks that show
// what survived, the entry of the reboot call and the boot stage.
#pragma once
#include "kernel/lib/types.hpp"

namespace s3 {

// s3_suspend_result
namespace result {
constexpr u64 woke = 0, impossible = 1, cpus = 2, no_memory = 3, failed = 4;
// A driver that moves data by DMA and has no resume code is running.
constexpr u64 dma_busy = 5;
}  // namespace result

// Entries of s3_vectors.
namespace v {
constexpr u64 code = 0, code_end = 1, wake_base = 2, wake_ctx = 3, save = 4;
}

// Wake context fields the cycle reads (byte offsets).
constexpr u64 C_CR3 = 0x48, C_WOKE = 0xD8, C_STAGE = 0x120;
// Beyond the saved CPU state: the page root the wake climbs on, and the copy
// of the kernel image's writable part that it puts back (see s3wake.S).
constexpr u64 C_WAKE_CR3 = 0x138, C_IMG_SRC = 0x140, C_IMG_DST = 0x148, C_IMG_WORDS = 0x150;
constexpr u64 WAKE_CODE_BYTES = 582;

constexpr u64 SAVE_FRAMES = 3;
constexpr u64 PCI_RECORDS = 32;
constexpr u64 PCI_WORDS = 24;
constexpr u64 PCI_AREA = 0x1000;
// Save-area words.
constexpr u64 W_VBE_SAVED = 500, W_VBE_REGS = 501, W_KBC_SAVED = 510, W_KBC_BYTE = 511;

u64 vec(Kd kd, u64 i);
void put(u64 base, u64 i, u64 value);
u64 get(u64 base, u64 i);
u64 rotl(u64 x, u64 n);
void fill(u64 page, u64 seed);
u64 sum(u64 page);
void write_slp(u64 port, u64 sleep_type);
void clear_wak(u64 port);
void drain();
void say(const char* text);
void kv(const char* text, u64 n);
void kx(const char* text, u64 n);

// Devices.
u64 pci_save(Kd kd, u64 area);
u64 pci_lost(Kd kd, u64 area, u64 n);
u64 pci_restore(Kd kd, u64 area, u64 n);
u16 dispi_rd(u64 index);
void dispi_wr(u64 index, u64 value);
u64 vbe_save(u64 area);
u64 vbe_restore(u64 area);
bool kbc_wait_in();
bool kbc_wait_out();
u64 kbc_save(u64 area);
u64 kbc_restore(u64 area);
// Whether a function in the PCI table has bus mastering on: no DMA driver
// here can bring its device back after a sleep.
bool dma_active(Kd kd);

u64 cycle(Kd kd, u64 cycle, bool fault, u64 save_area, u64 pattern_page);
u64 suspend(Kd kd);
void stage(Kd kd);

}  // namespace s3
