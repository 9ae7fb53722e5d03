// The AHCI driver: one SATA disk behind the first controller of class
// 01/06/01, taken from the firmware, reset, found by link and signature, and
// driven one command at a time through slot 0 with polled TSC deadlines. It
// serves block device 5. Results: 1 done, 0 failed.
#pragma once
#include "kernel/lib/types.hpp"

namespace ahci {

// ahci_failure_reason
constexpr u64 WHY_NONE_THERE = 1, WHY_BAR = 2, WHY_WINDOW = 3, WHY_CAP = 4, WHY_HANDOFF = 5, WHY_RESET = 6,
              WHY_PI = 7, WHY_NO_DISK = 8, WHY_PORT = 9, WHY_IDENTIFY = 10;
constexpr u64 NO_PORT = 32;
// Most bytes of one command (128 blocks). With 128 KiB one of five runs of
// the disk benchmark on QEMU's AHCI (a loaded host) stopped with a failed
// write-back, cause not found.
constexpr u64 MAX_BYTES = 65536;

// ahci_port_record, fields in their fixed order; the last word is the driver's own.
struct Record {
    u64 base, bdf, pci_index, port, ready, blocks, shift, mode, pi, ports_seen, slots, errors, commands,
        last_tfd, s64, last_sig, why, others_stopped, dead;
    u64 memory;  // frame run: command list, FIS and command table; IDENTIFY; two DMA buffers
};

Record& sc(Kd kd);

u64 present(Kd kd);
u64 ide_mode(Kd kd);
u64 init(Kd kd);
u64 read_block(Kd kd, u64 lba, u64 buf);
u64 write_block(Kd kd, u64 lba, u64 buf);
u64 read_many(Kd kd, u64 lba, u64 count, u64 buf);
u64 write_many(Kd kd, u64 lba, u64 count, u64 buf);
// The same without the flush: the block cache's write-back, which the
// journal's flush follows.
u64 write_run(Kd kd, u64 lba, u64 count, u64 buf);
u64 flush(Kd kd);

u64 blocks(Kd kd);
u64 block_shift(Kd kd);
u64 port(Kd kd);
u64 bdf(Kd kd);
u64 mode(Kd kd);
u64 ports_seen(Kd kd);
u64 slots(Kd kd);
u64 cmds(Kd kd);
u64 errs(Kd kd);
u64 last_tfd(Kd kd);
u64 dead(Kd kd);
u64 why(Kd kd);
u64 sig(Kd kd);
u64 abar(Kd kd);
u64 ready(Kd kd);
u64 alive(Kd kd);
u64 ident(Kd kd);
u64 pr(Kd kd);
u64 buffer(Kd kd, u64 i);
// 1 when the disk can be served in 512-byte blocks (ready, 512-byte sectors).
u64 usable_512(Kd kd);

// Internal steps, public for the host tests.
u64 prdt_entries(u64 buf, u64 bytes);
u64 find_disk(Kd kd, u64 pi);

}  // namespace ahci
