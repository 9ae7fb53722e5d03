// Hardware and network words, the boot-time PCI scan and interrupt set-up,
// and the firmware probes.
#pragma once
#include "kernel/lib/types.hpp"

namespace hw {

// Bits of the hardware mode word.
constexpr u64 NOPCI = 0x1, NOAPIC = 0x2, NOIOAPIC = 0x4, NVME = 0x8, NOBM = 0x10, NOMSIX = 0x20,
              NOIRQ = 0x40, BENCH = 0x80, NVPOLL = 0x100, NIC = 0x200, NICINTX = 0x400,
              NICNOIRQ = 0x800, NICNOBM = 0x1000, AHCI = 0x2000, NICTAB = 0x4000, NICSELF = 0x8000,
              NICICH = 0x10000, NICFAIL = 0x20000;
constexpr u64 CMDLINE_BYTES = 1024;

void parse(Kd kd, u64 cmd);
u64 mode_of(u64 cmd);
u64 mode(Kd kd);
bool on(Kd kd, u64 mask);
void save_cmd(Kd kd, u64 cmd);
u64 cmd_copy(Kd kd);
void net_parse(Kd kd, u64 cmd);
// First place of the n bytes of word in the NUL-terminated text, or 0.
u64 find(u64 text, const char* word, u64 n);
u64 dec_of(u64 text, u64* end);
u64 ip_of(u64 text, u64* end);
u64 net_ip(Kd kd);
u64 net_prefix(Kd kd);
u64 net_gw(Kd kd);
u64 net_svc(Kd kd);
u64 net_port(Kd kd);
u64 net_bytes(Kd kd);
u64 net_wait(Kd kd);
u64 net_fallback(Kd kd);
u64 net_ws(Kd kd);
u64 net_ts(Kd kd);
u64 net_sack(Kd kd);
u64 yes(u64 b);

void stage(Kd kd);
void blech_stage(Kd kd);
u64 gpe_block_off(Kd kd, u64 port, u64 length);
// Probe results.
u64 gpe_abgeschaltet(Kd kd);
u64 gpe_status(Kd kd);
u64 ivrs_info(Kd kd);
u64 iommu_base(Kd kd);
u64 iommu_ctrl(Kd kd);
u64 iommu_stat(Kd kd);
u64 pmtmr_port(Kd kd);
u64 pmtmr_bits(Kd kd);
u64 smi_cmd(Kd kd);
u64 pm_tschz(Kd kd);
u64 pm_abweichung(Kd kd);

void disk(Kd kd);
// Disk tests (hw_disk.cpp).
void sata(Kd kd);
void sata_fs(Kd kd);
void filesystem(Kd kd);
void bench(Kd kd);
u64 read_run(Kd kd, u64 count, u64 buffer);
void fill(u64 buffer, u64 length, u64 byte);
void stripe(u64 buffer, u64 length);
u64 same(u64 a, u64 b, u64 length);
// Masks the timer line on the PIC.
void timer_off(Kd kd);
// True once the tick was switched off on purpose ("notimer").
bool timer_is_off(Kd kd);

}  // namespace hw
