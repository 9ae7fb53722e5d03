#include "tests/host/fake/ata_fake.hpp"

#include <cstring>

namespace fake {

AtaChannel& ata() {
    static AtaChannel ch;
    return ch;
}

void ata_reset() { ata() = AtaChannel{}; }

void ata_disk(int which, u64 sectors) {
    AtaChannel& ch = ata();
    ch.on = true;
    AtaDrive& d = ch.drive[which];
    d.present = true;
    d.disk.assign(sectors * 512, 0);
    d.size28 = sectors;
}

namespace {

constexpr u8 BSY = 0x80, DRDY = 0x40, DSC = 0x10, DRQ = 0x08, ERR = 0x01;

int sel(const AtaChannel& ch) { return (ch.dev >> 4) & 1; }
u64 lba_of(const AtaChannel& ch) {
    return u64(ch.dev & 0x0F) << 24 | u64(ch.lba2) << 16 | u64(ch.lba1) << 8 | ch.lba0;
}

u8 read_status(AtaChannel& ch) {
    ch.status_reads++;
    if (!ch.drive[0].present && !ch.drive[1].present) return 0xFF;
    if (!ch.drive[sel(ch)].present) return 0x00;
    if (ch.stuck_busy) return BSY;
    return ch.status;
}

void fail(AtaChannel& ch) {
    ch.status = DRDY | ERR;
    ch.buf.clear();
    ch.xfer_cmd = 0;
    ch.xfer_left = 0;
}

void load_sector(AtaChannel& ch) {
    const AtaDrive& d = ch.drive[sel(ch)];
    if (d.bad.count(ch.xfer_lba)) {
        fail(ch);
        return;
    }
    ch.buf.assign(256, 0);
    std::memcpy(ch.buf.data(), d.disk.data() + ch.xfer_lba * 512, 512);
    ch.pos = 0;
    ch.status = DRDY | DSC | DRQ;
}

void command(AtaChannel& ch, u8 cmd) {
    int which = sel(ch);
    AtaDrive& d = ch.drive[which];
    u64 n = ch.count == 0 ? 256 : ch.count;
    u64 lba = lba_of(ch);
    ch.commands.push_back(AtaCommand{cmd, which, lba, cmd == 0xEC || cmd == 0xE7 ? 0 : n});
    if (!d.present) return;
    if (ch.fail_next > 0) {
        ch.fail_next--;
        fail(ch);
        return;
    }
    switch (cmd) {
    case 0xEC:
        ch.buf.assign(256, 0);
        ch.buf[60] = static_cast<u16>(d.size28 & 0xFFFF);
        ch.buf[61] = static_cast<u16>((d.size28 >> 16) & 0xFFFF);
        if (d.lba48) ch.buf[83] = 0x400;
        for (int i = 0; i < 4; ++i) ch.buf[100 + i] = static_cast<u16>((d.size48 >> (16 * i)) & 0xFFFF);
        ch.pos = 0;
        ch.xfer_cmd = cmd;
        ch.xfer_left = 1;
        ch.status = DRDY | DSC | DRQ;
        return;
    case 0x20:
    case 0x30:
        if (lba + n > d.sectors() || (cmd == 0x30 && d.bad.count(lba))) {
            fail(ch);
            return;
        }
        ch.xfer_cmd = cmd;
        ch.xfer_lba = lba;
        ch.xfer_left = n;
        if (cmd == 0x20) {
            load_sector(ch);
        } else {
            ch.buf.assign(256, 0);
            ch.pos = 0;
            ch.status = DRDY | DSC | DRQ;
        }
        return;
    case 0xE7:
        d.flushes++;
        if (ch.on_flush) ch.on_flush(which);
        ch.status = DRDY | DSC;
        return;
    default:
        ch.status = DRDY | ERR;
    }
}

// One sector's words moved: the next sector of a run, or the end of the command.
void sector_done(AtaChannel& ch) {
    AtaDrive& d = ch.drive[sel(ch)];
    if (ch.xfer_cmd == 0x30) {
        std::memcpy(d.disk.data() + ch.xfer_lba * 512, ch.buf.data(), 512);
        if (ch.on_write) ch.on_write(sel(ch), ch.xfer_lba, d.disk.data() + ch.xfer_lba * 512);
    }
    ch.xfer_left--;
    if (ch.xfer_left > 0 && ch.xfer_cmd != 0xEC) {
        ch.xfer_lba++;
        if (ch.xfer_cmd == 0x20) {
            load_sector(ch);
        } else {
            ch.pos = 0;
            ch.status = DRDY | DSC | DRQ;
        }
        return;
    }
    ch.xfer_cmd = 0;
    ch.buf.clear();
    ch.status = DRDY | DSC;
}

}  // namespace

bool ata_port_out(u16 port, u32 v, int width) {
    AtaChannel& ch = ata();
    if (!ch.on) return false;
    u8 b = static_cast<u8>(v);
    switch (port) {
    case 0x1F0:
        if (width != 2) return true;
        if (ch.xfer_cmd == 0x30 && ch.pos < ch.buf.size()) {
            ch.buf[ch.pos++] = static_cast<u16>(v);
            if (ch.pos == 256) sector_done(ch);
        }
        return true;
    case 0x1F1: return true;
    case 0x1F2: ch.count = b; return true;
    case 0x1F3: ch.lba0 = b; return true;
    case 0x1F4: ch.lba1 = b; return true;
    case 0x1F5: ch.lba2 = b; return true;
    case 0x1F6: ch.dev = b; return true;
    case 0x1F7: command(ch, b); return true;
    case 0x3F6:
        if ((ch.control & 4) && !(b & 4)) {
            ch.resets++;
            ch.xfer_cmd = 0;
            ch.xfer_left = 0;
            ch.buf.clear();
            ch.status = DRDY | DSC;
            ch.dev = 0xA0;
        }
        ch.control = b;
        return true;
    default: return false;
    }
}

bool ata_port_in(u16 port, int width, u32* out) {
    AtaChannel& ch = ata();
    if (!ch.on) return false;
    switch (port) {
    case 0x1F0:
        if (width == 2 && ch.xfer_cmd != 0 && ch.xfer_cmd != 0x30 && ch.pos < ch.buf.size()) {
            *out = ch.buf[ch.pos++];
            if (ch.pos == 256) sector_done(ch);
        } else {
            *out = width == 2 ? 0xFFFF : 0xFF;
        }
        return true;
    case 0x1F2: *out = ch.count; return true;
    case 0x1F3: *out = ch.lba0; return true;
    case 0x1F4: *out = ch.lba1; return true;
    case 0x1F5: *out = ch.lba2; return true;
    case 0x1F6: *out = ch.dev; return true;
    case 0x1F7:
    case 0x3F6: *out = read_status(ch); return true;
    default: return false;
    }
}

}  // namespace fake
