// An ATA drive pair on the legacy primary channel (ports 0x1F0-0x1F7 and
// 0x3F6) for the host tests: IDENTIFY, READ SECTORS (1-256), WRITE SECTORS,
// FLUSH CACHE and software reset over a byte-vector disk per drive, with
// failures a test can inject. Off (no port is taken) until switched on.
// With bm_base set, the primary channel's bus-master registers answer there
// and READ DMA / WRITE DMA move the sectors through the PRD table, whose
// addresses are host addresses (the test's arena).
#pragma once
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "kernel/lib/types.hpp"

namespace fake {

struct AtaDrive {
    bool present = false;
    std::vector<u8> disk;            // sectors * 512 bytes
    u64 size28 = 0;                  // IDENTIFY words 60-61
    u64 size48 = 0;                  // IDENTIFY words 100-103
    bool lba48 = false;              // IDENTIFY word 83 bit 10
    bool dma = false;                // IDENTIFY word 49 bit 8
    std::set<u64> bad;               // sectors whose read or write fails with ERR
    std::set<u64> refuse;            // sectors whose write fails with ERR (reads still work)
    u64 flushes = 0;
    u64 sectors() const { return disk.size() / 512; }
};

struct AtaCommand {
    u8 cmd;
    int drive;
    u64 lba;
    u64 count;
};

struct Prd {
    u64 addr, bytes;
    bool last;
};

struct AtaChannel {
    bool on = false;
    AtaDrive drive[2];
    bool stuck_busy = false;         // BSY never clears (a hung drive)
    u64 fail_next = 0;               // this many commands fail with ERR before any data
    std::vector<AtaCommand> commands;
    // Called for every sector written (after it reached the disk) and every
    // FLUSH CACHE, so a test can replay the device's history.
    std::function<void(int drive, u64 lba, const u8* data)> on_write;
    std::function<void(int drive)> on_flush;
    u64 resets = 0;
    u64 status_reads = 0;
    // Registers and transfer state.
    u8 count = 0, lba0 = 0, lba1 = 0, lba2 = 0, dev = 0xA0, control = 0;
    u8 status = 0x50;
    std::vector<u16> buf;            // words waiting to be read or written
    u64 pos = 0;
    u8 xfer_cmd = 0;
    u64 xfer_lba = 0;               // sector the words in buf belong to
    u64 xfer_left = 0;              // sectors of the command not yet moved
    // Bus master.
    u16 bm_base = 0;                 // 0: no bus-master registers
    u8 bm_cmd = 0, bm_status = 0;
    u32 bm_prdt = 0;
    bool dma_pending = false;        // a DMA command waits for the start bit
    u64 bm_fail_next = 0;            // DMA commands whose transfer the controller aborts (its error bit)
    u64 dma_fail_next = 0;           // DMA commands the drive ends with ERR after half the data
    bool bm_hang = false;            // DMA commands never end
    u64 dma_transfers = 0;
    std::vector<Prd> prds;           // the table of the last DMA command as read
};

AtaChannel& ata();
void ata_reset();
// Convenience: a present drive of n sectors whose IDENTIFY reports n.
void ata_disk(int which, u64 sectors);
// Writes onto the drive the partition table (the first 34 sectors) that
// Debian's sgdisk makes of an 8 MiB disk with these arguments after "-o".
bool ata_gpt(int which, const std::string& sgdisk_args);

bool ata_port_out(u16 port, u32 v, int width);
bool ata_port_in(u16 port, int width, u32* out);

}  // namespace fake
