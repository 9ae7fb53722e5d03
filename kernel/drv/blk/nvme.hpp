// The NVMe driver: the first controller of class 01/08/02, one admin and one
// I/O queue pair of 64 entries, namespace 1 as block device 2, completions by
// MSI-X or INTx on vector 0x2C or by polling. Results: 1 done, 0 failed.
#pragma once
#include "kernel/lib/types.hpp"

namespace nvme {

constexpr u64 VECTOR = 0x2C;
constexpr u64 QUEUE = 64;
constexpr u64 NS_ROWS = 8;
constexpr u64 ADMIN_TIMEOUT = 0xFFFF;  // last status after an admin command that never completed
constexpr u64 IO_TICKS = 300;          // interrupt-driven wait for one I/O command
constexpr u64 POLLS = 4000000;
// A polled I/O wait lasts at least IO_TICKS' worth of the TSC, at most this many times POLLS.
constexpr u64 POLL_STRETCH = 64;
constexpr u64 RUN_MAX = 256;    // most blocks of write_run (128 KiB)
constexpr u64 READ_MAX = 1024;  // most blocks of read_many (512 KiB)

// nvme_controller_record, fields in their fixed order; the words after the
// namespace rows are the driver's own.
struct Record {
    u64 base, bdf, ready, stride, blocks, shift;
    u64 io_tail, io_head, io_phase;
    u64 adm_tail, adm_head, adm_phase;
    u64 interrupts, cid, last_status, completions, polling, waits, msix, pci_index, usable, listed;
    u64 ns[NS_ROWS][3];  // namespace id, blocks, block shift
    u64 memory;          // frame run: admin SQ, admin CQ, I/O SQ, I/O CQ, Identify, two data buffers
    u64 done_cid;        // command id of the last I/O completion taken (+ 1; 0 none)
    u64 done_status;     // its status
    u64 timeouts;        // I/O commands that never completed; each resets the queues
    u64 use_msix, want_irq;  // the bring-up's choices, kept for a queue reset
    u64 lost_in_row;         // I/O commands lost since the last one that completed
    u64 most_bytes;          // the controller's largest transfer (MDTS; 0 no limit)
    // The batch of writes in flight (write_runs): its first command id, how
    // many commands it has, how many completed, one bit per failed one.
    u64 batch_first, batch_n, batch_done, batch_bad;
    // 1 while a write may wait in the controller's volatile cache: one that
    // completed without FUA since the last flush, or anything from before
    // the bring-up.
    u64 unflushed;
};
static_assert(sizeof(Record) <= 64 * 8);

Record& sc(Kd kd);

u64 present(Kd kd);
u64 init(Kd kd, u64 use_msix, u64 want_irq);
u64 read_block(Kd kd, u64 lba, u64 buf);
u64 write_block(Kd kd, u64 lba, u64 buf);
// Up to READ_MAX blocks: up to RUN_MAX in as few commands as the
// controller's largest transfer allows, more in commands of RUN_MAX all
// queued before the first is waited for; a run past two pages names its
// pages in a PRP list.
u64 read_many(Kd kd, u64 lba, u64 count, u64 buf);
// The same for writes of up to RUN_MAX blocks: the block cache's
// write-back. Each command carries
// FUA (the controller answers once the blocks are on the medium), so the
// write is durable when it returns without a Flush of its own, and a Flush
// that follows finds nothing of it left to write.
u64 write_run(Kd kd, u64 lba, u64 count, u64 buf);
// Several runs written at once, all of their commands in the queue before
// the first is waited for (the block cache's write-back of blocks that are
// not contiguous), each split as write_run splits it; ok of each run is 1
// when all of its commands succeeded. 1 when every run went. Like
// write_run, each command with FUA.
struct Piece {
    u64 lba, count, buf, ok;
};
constexpr u64 BATCH = 16;  // commands in flight at most (a PRP list each)
u64 write_runs(Kd kd, Piece* runs, u64 n);
// The same for reads, BATCH commands in the queue at once.
u64 read_runs(Kd kd, Piece* runs, u64 n);
// Flush of namespace 1; nothing is sent (1) while nothing written may
// wait in the controller's cache (every write since the last Flush had FUA).
u64 flush(Kd kd);
u64 identify_ctrl(Kd kd, u64 buf);
void irq(Kd kd);
u64 drain(Kd kd);
void arm_polling(Kd kd);
void ns_report(Kd kd);
void ns_verify(Kd kd);
u64 read_block_ns(Kd kd, u64 i, u64 lba, u64 buf);
u64 ns_count(Kd kd);
u64 ns_id(Kd kd, u64 i);
u64 ns_blocks(Kd kd, u64 i);
u64 ns_shift(Kd kd, u64 i);
u64 buffer(Kd kd, u64 i);

u64 blocks(Kd kd);
u64 block_shift(Kd kd);
u64 bdf(Kd kd);
u64 irqs(Kd kd);
u64 waits(Kd kd);
u64 last_status(Kd kd);
u64 poll_mode(Kd kd);
u64 ready(Kd kd);
u64 base(Kd kd);
// 1 when namespace 1 can be served in 512-byte blocks (ready, 512-byte LBAs).
u64 usable_512(Kd kd);

// Internal steps, public for the host tests.
u64 prp2_of(u64 buf, u64 bytes);
// Pages a transfer of bytes at buf touches.
u64 pages_of(u64 buf, u64 bytes);
u64 admin(Kd kd, u64 opcode, u64 ns, u64 prp1, u64 w10, u64 w11);
u64 run_io_ns(Kd kd, u64 opcode, u64 ns, u64 lba, u64 count, u64 buf, u64 bytes);
u64 ns_scan(Kd kd);

}  // namespace nvme
