// USB mass storage: bulk-only transport with SCSI commands, one 512-byte
// block per command, four slots seen by the block layer as devices 4, 6-8.
#include "kernel/drv/usb/xhci.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/serial.hpp"
#include "kernel/usb/usb.hpp"
#include "kernel/usb/usbutil.hpp"
#include "kernel/arch/arch.hpp"

namespace usb {

namespace {

// Drives USB mass-storage devices with the bulk-only transport. bot sends a 31-byte command
// wrapper on the OUT endpoint, moves the optional data stage and reads the 13-byte status,
// unstalling endpoints after errors. msc_start brings a device up with INQUIRY, TEST UNIT READY
// and READ CAPACITY and accepts only 512-byte blocks. Each slot holds a device index plus one,
// with 0 meaning free, and every block goes through one shared bounce buffer.
constexpr u64 BLOCK = 512;
constexpr u64 OP_TUR = 0x00, OP_SENSE = 0x03, OP_INQUIRY = 0x12, OP_CAPACITY = 0x25, OP_READ = 0x28,
              OP_WRITE = 0x2A;

u64 bufp(Kd kd, u64 off) { return kd + layout::USB_BUFFERS + off; }

void set32le(u64 addr, u64 v) {
    for (u64 i = 0; i < 4; ++i) set8(addr + i, v >> (8 * i));
}
// SCSI command fields are big-endian, unlike the little-endian wrapper fields written by set32le.
void set_be32(u64 addr, u64 v) {
    for (u64 i = 0; i < 4; ++i) set8(addr + i, v >> (8 * (3 - i)));
}
u64 be32(u64 addr) { return b8(addr, 0) << 24 | b8(addr, 1) << 16 | b8(addr, 2) << 8 | b8(addr, 3); }

// A fresh command block with its opcode.
u64 new_cdb(Kd kd, u64 op) {
    // The command block lives at byte 15 of the wrapper, so every command is built in place;
    // zeroing 16 bytes clears whatever the previous command left there.
    u64 c = cdb(kd);
    zero(c, 16);
    set8(c, op);
    return c;
}

bool sense(Kd kd, u64 d) {
    set8(new_cdb(kd, OP_SENSE) + 4, 18);
    return bot(kd, d, 6, bufp(kd, buf::SENSE), 18, true);
}

// One block command; blocks beyond 32 bits cannot be named by READ(10) or
// WRITE(10) and are refused rather than sent truncated, and a data stage
// that moved less than the block fails even when the device passed it.
bool block_cmd(Kd kd, u64 s, u64 op, u64 lba, bool dir_in) {
    if (lba > 0xFFFFFFFF) return false;
    u64 d = msc_slot(kd, s) - 1;
    u64 c = new_cdb(kd, op);
    // The LBA goes in bytes 2 to 5 and a transfer length of one block in byte 8.
    set_be32(c + 2, lba);
    set8(c + 8, 1);
    return bot(kd, d, 10, bufp(kd, buf::BOUNCE), BLOCK, dir_in) && gl(kd).last_data == BLOCK;
}

bool slot_used(Kd kd, u64 s) { return s < MSC_SLOTS && gl(kd).msc_slot[s] != 0; }

}  // namespace

u64 cdb(Kd kd) { return bufp(kd, buf::CBW) + 15; }

void unstall(Kd kd, u64 d, u64 dci) {
    u64 slot = dev(kd, d).slot;
    // Without an endpoint record there is nothing to reset or re-point, so nothing is done.
    u64 rec = xhci::ep_find(kd, slot, dci);
    if (rec >= xhci::EPS) return;
    xhci::reset_endpoint(kd, slot, dci);
    // CLEAR_FEATURE goes to the endpoint; dci / 2 is the endpoint number and an odd dci means IN,
    // so dci 3 becomes address 0x81 and dci 4 becomes 0x02.
    xhci::control(kd, slot, 0x02, 1, 0, dci / 2 + (dci % 2 != 0 ? 0x80 : 0), 0, 0, false);
    xhci::set_dequeue(kd, slot, dci, rec);
}

bool bot(Kd kd, u64 d, u64 cdb_len, u64 data, u64 len, bool dir_in) {
    Globals& g = gl(kd);
    const Dev& r = dev(kd, d);
    g.last_data = 0;
    ++g.tag;
    u64 cbw = bufp(kd, buf::CBW);
    set32le(cbw, 0x43425355);
    set32le(cbw + 4, g.tag);
    set32le(cbw + 8, len);
    set8(cbw + 12, dir_in ? 0x80 : 0);
    set8(cbw + 13, 0);
    set8(cbw + 14, cdb_len);
    ++g.msc_io;
    if (xhci::bulk(kd, r.slot, r.bout_dci, cbw, 31) != 31) {
        ++g.msc_errors;
        return false;
    }
    if (len != 0) {
        u64 dci = dir_in ? r.bin_dci : r.bout_dci;
        i64 got = xhci::bulk(kd, r.slot, dci, data, len);
        // A short transfer is recorded for block_cmd to check; a failed one is recorded as 0, and
        // its endpoint is unstalled before the status stage.
        g.last_data = got >= 1 ? static_cast<u64>(got) : 0;
        if (got < 0) unstall(kd, d, dci);
    }
    u64 csw = bufp(kd, buf::CSW);
    zero(csw, 16);
    // A status read that fails is tried once more after the IN endpoint is cleared.
    if (xhci::bulk(kd, r.slot, r.bin_dci, csw, 13) != 13) {
        unstall(kd, d, r.bin_dci);
        if (xhci::bulk(kd, r.slot, r.bin_dci, csw, 13) != 13) {
            ++g.msc_errors;
            return false;
        }
    }
    // Signature bytes 0 and 1 must match, and byte 12, the status, must be 0 for success.
    if (b8(csw, 0) != 0x55 || b8(csw, 1) != 0x53 || b8(csw, 12) != 0) {
        ++g.msc_errors;
        return false;
    }
    return true;
}

bool msc_start(Kd kd, u64 d) {
    Dev& r = dev(kd, d);
    if (r.bin_dci == 0 || r.bout_dci == 0) return false;
    u64 inq = bufp(kd, buf::INQUIRY), cap = bufp(kd, buf::CAPACITY);
    zero(inq, 64);
    set8(new_cdb(kd, OP_INQUIRY) + 4, 36);
    if (!bot(kd, d, 6, inq, 36, true)) return false;
    u64 inq_len = gl(kd).last_data;
    bool unit_ready = false;
    // Up to five tries, with a REQUEST SENSE sent after each failure before the next try.
    for (u64 i = 0; i < 5 && !unit_ready; ++i) {
        new_cdb(kd, OP_TUR);
        unit_ready = bot(kd, d, 6, 0, 0, false);
        if (!unit_ready) sense(kd, d);
    }
    if (!unit_ready) return false;
    zero(cap, 32);
    new_cdb(kd, OP_CAPACITY);
    if (!bot(kd, d, 10, cap, 8, true)) return false;
    u64 bsize = be32(cap + 4);
    if (bsize != BLOCK) {
        serial::puts("usb: msc unusable bsize=");
        serial::dec(bsize);
        serial::nl();
        return false;
    }
    // READ CAPACITY returns the last block address, so the count is that plus one; inquiry bytes 8
    // to 15 are printed with unprintable bytes skipped.
    r.msc_blocks = be32(cap) + 1;
    r.msc_bsize = BLOCK;
    serial::puts("usb: msc blocks=");
    serial::dec(r.msc_blocks);
    serial::puts("  bsize=");
    serial::dec(BLOCK);
    serial::puts("  inq=");
    serial::dec(inq_len);
    serial::put(' ');
    for (u64 i = 8; i < 16; ++i) {
        u64 c = b8(inq, i);
        if (c >= 0x20 && c <= 0x7E) serial::put(static_cast<u8>(c));
    }
    serial::nl();
    return true;
}

// ---- slots ----

u64 msc_slot(Kd kd, u64 s) { return s < MSC_SLOTS ? gl(kd).msc_slot[s] : 0; }
void msc_slot_set(Kd kd, u64 s, u64 v) {
    if (s < MSC_SLOTS) gl(kd).msc_slot[s] = v;
}
// Returns MSC_SLOTS when every slot is taken; msc_first does the same when no slot is used.
u64 msc_alloc(Kd kd) {
    for (u64 s = 0; s < MSC_SLOTS; ++s)
        if (gl(kd).msc_slot[s] == 0) return s;
    return MSC_SLOTS;
}
u64 msc_first(Kd kd) {
    for (u64 s = 0; s < MSC_SLOTS; ++s)
        if (gl(kd).msc_slot[s] != 0) return s;
    return MSC_SLOTS;
}
u64 msc_count(Kd kd) {
    u64 n = 0;
    for (u64 s = 0; s < MSC_SLOTS; ++s)
        if (gl(kd).msc_slot[s] != 0) ++n;
    return n;
}

u64 msc_ready_at(Kd kd, u64 s) { return slot_used(kd, s) ? 1 : 0; }
u64 msc_blocks_at(Kd kd, u64 s) { return slot_used(kd, s) ? dev(kd, msc_slot(kd, s) - 1).msc_blocks : 0; }
u64 msc_bsize_at(Kd kd, u64 s) { return slot_used(kd, s) ? dev(kd, msc_slot(kd, s) - 1).msc_bsize : 0; }

u64 msc_read_at(Kd kd, u64 s, u64 lba, u64 out) {
    if (!slot_used(kd, s) || !block_cmd(kd, s, OP_READ, lba, true)) return 0;
    // The bounce buffer is copied out only after the command and its full block have succeeded.
    arch::copy_words(out, bufp(kd, buf::BOUNCE), BLOCK / 8);
    return 1;
}

u64 msc_write_at(Kd kd, u64 s, u64 lba, u64 in) {
    if (!slot_used(kd, s)) return 0;
    // The data must be in the bounce buffer before the command is sent.
    arch::copy_words(bufp(kd, buf::BOUNCE), in, BLOCK / 8);
    return block_cmd(kd, s, OP_WRITE, lba, false) ? 1 : 0;
}

u64 msc_ready(Kd kd) { return msc_first(kd) < MSC_SLOTS ? 1 : 0; }
// These report on the first used slot; when there is none, msc_first returns MSC_SLOTS and they
// report 0.
u64 msc_blocks(Kd kd) { return msc_blocks_at(kd, msc_first(kd)); }
u64 msc_bsize(Kd kd) { return msc_bsize_at(kd, msc_first(kd)); }
u64 msc_gen(Kd kd) { return gl(kd).msc_gen; }
u64 msc_weg(Kd kd) { return gl(kd).msc_removed; }

}  // namespace usb
