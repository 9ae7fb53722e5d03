// Hardware and network words, the boot-time PCI scan and interrupt set-up.
#pragma once
#include "kernel/lib/types.hpp"

namespace hw {

// Hardware words: one bit each in the hardware mode word.
constexpr u64 NOPCI = 0x1, NOAPIC = 0x2, NOIOAPIC = 0x4, NVME = 0x8, NOBM = 0x10, NOMSIX = 0x20, NOIRQ = 0x40,
              BENCH = 0x80, NVPOLL = 0x100, NIC = 0x200, NICINTX = 0x400, NICNOIRQ = 0x800, NICNOBM = 0x1000,
              AHCI = 0x2000, NICTAB = 0x4000, NICSELF = 0x8000, NICICH = 0x10000, NICFAIL = 0x20000;

u64 mode_of(u64 cmd);
u64 mode(Kd kd);
bool on(Kd kd, u64 mask);
void save_cmd(Kd kd, u64 cmd);
u64 find(u64 text, const char* word, u64 len);
u64 yes(u64 b);

// Disk tests (hw_disk.cpp).
void sata(Kd kd);
void sata_fs(Kd kd);
void filesystem(Kd kd);
void bench(Kd kd);
u64 read_run(Kd kd, u64 count, u64 buffer);
void fill(u64 buffer, u64 length, u64 byte);
void stripe(u64 buffer, u64 length);
u64 same(u64 a, u64 b, u64 length);

void parse(Kd kd, u64 cmd);
u64 net_fallback(Kd kd);
void stage(Kd kd);
void blech_stage(Kd kd);
u64 cmd_copy(Kd kd);
void disk(Kd kd);
// Masks the timer line on the PIC.
void timer_off(Kd kd);
// True once the tick was switched off on purpose ("notimer").
bool timer_is_off(Kd kd);

}  // namespace hw
