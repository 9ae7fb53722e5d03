// The EHCI boot stage: enumeration of high-speed devices, the boot keyboard
// read by polling into the keyboard layer, and a stick read block by block
// with bulk-only commands for the self-test.
#include "kernel/arch/arch.hpp"
#include "kernel/drv/hid/kbd.hpp"
#include "kernel/drv/usb/ehci.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/modewords.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/serial.hpp"

namespace ehci {

namespace {

// Stored in Dev.kind and printed per device by report.
constexpr u64 KIND_OTHER = 0, KIND_KBD = 1, KIND_MOUSE = 2, KIND_MSC = 3;
// Caps the configuration bytes fetched. The descriptor buffer is cleared 512 octets at a time, so
// this cap keeps reads inside it.
constexpr u64 DESC_MAX = 500;

// 1 while someone polls the keyboard's transfer.
u64 polling = 0;

u64 d8(u64 addr, u64 off) { return kstate::get8(addr + off); }
// Little-endian, as USB descriptors are: bytes 0x34 then 0x12 give 0x1234.
u64 d16(u64 addr, u64 off) { return d8(addr, off) | d8(addr, off + 1) << 8; }
void st8(u64 addr, u64 v) { kstate::set8(addr, v & 0xFF); }
void clear(u64 addr, u64 bytes) { arch::fill_words(addr, 0, bytes / 8); }

u64 desc(Kd kd) { return kd + layout::EHCI_DESC; }

void item(const char* label, u64 v) {
    serial::puts(label);
    serial::dec(v);
}
void hexitem(const char* label, u64 v) {
    serial::puts(label);
    serial::hex(v);
}
void hex2(u64 v) {
    serial::put(static_cast<u8>(serial::digit(v >> 4 & 0xF)));
    serial::put(static_cast<u8>(serial::digit(v & 0xF)));
}

// The CBW of the next command; the CDB bytes follow through cb.
u64 cbw(Kd kd, u64 length, bool dir_in, u64 cdb_len) {
    State& s = st(kd);
    u64 c = kd + layout::EHCI_CBW;
    clear(c, 32);
    const u8 sig[4] = {'U', 'S', 'B', 'C'};
    for (u64 i = 0; i < 4; ++i) st8(c + i, sig[i]);
    u64 tag = s.tag++;
    st8(c + 4, tag);
    st8(c + 5, tag >> 8);
    st8(c + 8, length);
    st8(c + 9, length >> 8);
    st8(c + 10, length >> 16);
    st8(c + 12, dir_in ? 0x80 : 0);
    st8(c + 14, cdb_len);
    return tag & 0xFFFF;
}

void cb(Kd kd, u64 i, u64 v) { st8(kd + layout::EHCI_CBW + 15 + i, v); }

// First come two commands with an all-zero CDB and no data, whose results are ignored. Then 0x25
// returns 8 big-endian bytes: the last block and the block size. A last block of 0x000FFFFF gives
// 1048576 blocks; on a short reply both values stay as they were.
void msc_setup(Kd kd, u64 d) {
    State& s = st(kd);
    u64 blk = kd + layout::EHCI_BLOCK;
    for (u64 i = 0; i < 2; ++i) {
        cbw(kd, 0, true, 6);
        scsi(kd, d, 0, true, 0);
    }
    cbw(kd, 8, true, 10);
    cb(kd, 0, 0x25);
    if (scsi(kd, d, 8, true, blk) != 8) return;
    s.msc_blocks = (d8(blk, 0) << 24 | d8(blk, 1) << 16 | d8(blk, 2) << 8 | d8(blk, 3)) + 1;
    s.msc_bsize = d8(blk, 4) << 24 | d8(blk, 5) << 16 | d8(blk, 6) << 8 | d8(blk, 7);
}

}  // namespace

// Usages 0x04 to 0x1D index the table, and 0x1E to 0x26 map to usage - 0x1C, so 0x1E gives 0x02.
// Anything unlisted gives 0, which kbd_report skips.
u64 usage_to_scan(u64 u) {
    static const u8 letters[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32,
                                   0x31, 0x18, 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
    if (u >= 0x04 && u <= 0x1D) return letters[u - 0x04];
    if (u >= 0x1E && u <= 0x26) return u - 0x1C;
    switch (u) {
        case 0x27: return 0x0B;
        case 0x28: return 0x1C;
        case 0x29: return 0x01;
        case 0x2A: return 0x0E;
        case 0x2B: return 0x0F;
        case 0x2C: return 0x39;
        case 0x2D: return 0x0C;
        case 0x2E: return 0x0D;
        case 0x36: return 0x33;
        case 0x37: return 0x34;
        case 0x38: return 0x35;
        default: return 0;
    }
}

// Byte 0 of the 8-byte report holds modifier bits and bytes 2 to 7 hold usages. A change in bit 1
// or bit 0 against the previous report sends a press or its release code (press | 0x80). Each key
// usage sends press and release at once, and its code goes into key_ring slot key_count % 16.
void kbd_report(Kd kd) {
    State& s = st(kd);
    u64 r = kd + layout::EHCI_REPORT;
    u64 m = d8(r, 0), p = s.prev_mods;
    if ((m & 2) != 0 && (p & 2) == 0) kbd::on_code(kd, 0x2A);
    if ((m & 2) == 0 && (p & 2) != 0) kbd::on_code(kd, 0xAA);
    if ((m & 1) != 0 && (p & 1) == 0) kbd::on_code(kd, 0x1D);
    if ((m & 1) == 0 && (p & 1) != 0) kbd::on_code(kd, 0x9D);
    s.prev_mods = m;
    for (u64 i = 2; i < 8; ++i) {
        u64 code = usage_to_scan(d8(r, i));
        if (code == 0) continue;
        kbd::on_code(kd, code);
        kbd::on_code(kd, code | 0x80);
        ++s.keys;
        s.key_ring[s.key_count % 16] = code;
        ++s.key_count;
    }
    ++s.reports;
}

// Interrupts stay off from the CAS until the flag is released, so nothing on this CPU re-enters
// while the flag is held. A false result means not ready, another poller active, or nothing
// handled.
bool poll(Kd kd) {
    State& s = st(kd);
    if (s.ready == 0) return false;
    // The idle task and a stage's own poll loop share the transfer: one
    // report handled twice would repeat its keys and break the toggle.
    // Whoever comes second skips this round.
    u64 flags = arch::irq_save();
    if (!machine::atomic_cas(reinterpret_cast<u64>(&polling), 0, 1)) {
        arch::irq_restore(flags);
        return false;
    }
    bool done = poll_once(kd);
    arch::atomic_store(reinterpret_cast<u64>(&polling), 0);
    arch::irq_restore(flags);
    return done;
}

// Reads the token of qTD slot 8 (EHCI_QTDS + 8 × 64 + 8), the qTD that int_arm built. While Active
// is set there is no report yet. Otherwise errors are counted or the report is handled, and in
// both cases the toggle flips and the 8-byte transfer is re-armed.
bool poll_once(Kd kd) {
    State& s = st(kd);
    ++s.polls;
    if (s.keyboard == 0) return false;
    u64 tok = arch::dev_read32(kd + layout::EHCI_QTDS + 8 * 64 + 8);
    if ((tok & 0x80) != 0) return false;
    if ((tok & 0x78) != 0) ++s.errors;
    else kbd_report(kd);
    Dev& k = dev(kd, s.keyboard - 1);
    k.in_toggle ^= 1;
    int_arm(kd, k.addr, k.int_in, 8, 8, k.in_toggle);
    return true;
}

// One bulk-only command: the 31-byte wrapper goes out, an optional data-in phase follows, then the
// 13-byte status comes in. Toggles advance by toggle_after and are stored back even when the data
// phase fails, so the next command starts from them. A nonzero status byte 12 means failure;
// otherwise the data byte count is returned, or 0 without data.
u64 scsi(Kd kd, u64 d, u64 length, bool dir_in, u64 buf) {
    State& s = st(kd);
    Dev& r = dev(kd, d);
    ++s.msc_io;
    u64 out = r.out_toggle, in = r.in_toggle;
    if (bulk(kd, r.addr, r.bulk_out, r.out_mps, 31, kd + layout::EHCI_CBW, false, out) != 31) {
        ++s.msc_errors;
        return FAILED;
    }
    out = toggle_after(31, r.out_mps, out);
    u64 got = 0;
    if (length != 0 && dir_in) {
        got = bulk(kd, r.addr, r.bulk_in, r.in_mps, length, buf, true, in);
        in = toggle_after(length, r.in_mps, in);
        if (got == FAILED) {
            ++s.msc_errors;
            r.out_toggle = out;
            r.in_toggle = in;
            return FAILED;
        }
    }
    u64 csw = kd + layout::EHCI_CSW;
    clear(csw, 16);
    u64 status = bulk(kd, r.addr, r.bulk_in, r.in_mps, 13, csw, true, in);
    in = toggle_after(13, r.in_mps, in);
    r.out_toggle = out;
    r.in_toggle = in;
    if (status != 13 || d8(csw, 12) != 0) {
        ++s.msc_errors;
        return FAILED;
    }
    return got;
}

// Command 0x28 carries the LBA big-endian in CDB bytes 2 to 5 and one block in byte 8; lba 64
// gives bytes 00 00 00 40. Only a full 512-byte reply is copied to dst.
bool msc_read(Kd kd, u64 lba, u64 dst) {
    State& s = st(kd);
    if (s.msc == 0) return false;
    cbw(kd, 512, true, 10);
    cb(kd, 0, 0x28);
    for (u64 i = 0; i < 4; ++i) cb(kd, 2 + i, lba >> (24 - 8 * i));
    cb(kd, 8, 1);
    if (scsi(kd, s.msc - 1, 512, true, kd + layout::EHCI_BLOCK) != 512) return false;
    arch::copy_words(dst, kd + layout::EHCI_BLOCK, 512 / 8);
    return true;
}

// The order is: reset the port, read 8 bytes at address 0 to learn the endpoint-0 packet size
// (byte 7, or 64 if it is 0), set the address, read the 18-byte device descriptor, then read the
// 9-byte configuration header for the total length and fetch the whole set. The address counter
// advances once the address is set, so a later failure leaves that address used.
bool enumerate(Kd kd, u64 p) {
    State& s = st(kd);
    if (!port_reset(kd, p)) return false;
    if (s.devices >= DEVS) return false;
    u64 d = s.devices, b = desc(kd);
    clear(b, 512);
    if (!control(kd, 0, 64, 0x80, 6, 0x0100, 0, 8, b, true)) return false;
    u64 mps0 = d8(b, 7) != 0 ? d8(b, 7) : 64;
    u64 addr = s.next_addr;
    if (!control(kd, 0, mps0, 0x00, 5, addr, 0, 0, 0, false)) return false;
    ++s.next_addr;
    for (u64 i = 0; i < 800000; ++i) arch::pause();
    clear(b, 512);
    if (!control(kd, addr, mps0, 0x80, 6, 0x0100, 0, 18, b, true)) return false;
    Dev& r = dev(kd, d);
    r = Dev{};
    r.port = p;
    r.addr = addr;
    r.mps0 = mps0;
    r.vendor = d16(b, 8);
    r.product = d16(b, 10);
    clear(b, 512);
    if (!control(kd, addr, mps0, 0x80, 6, 0x0200, 0, 9, b, true)) return false;
    u64 total = d16(b, 2);
    if (total > DESC_MAX) total = DESC_MAX;
    if (!control(kd, addr, mps0, 0x80, 6, 0x0200, 0, total, b, true)) return false;
    u64 config = d8(b, 5);
    u64 iface = 0, cls = 0, sub = 0, proto = 0, bin = 0, bout = 0, iin = 0, in_mps = 64, out_mps = 64;
    // Descriptors are walked by their length byte, and a length under 2 stops the walk, which
    // would otherwise never advance. The interface fields keep the last interface seen, and
    // endpoints are sorted by attribute and direction bit.
    for (u64 off = 0; off + 2 <= total;) {
        u64 len = d8(b, off), type = d8(b, off + 1);
        if (len < 2) break;
        if (type == 4) {
            iface = d8(b, off + 2);
            cls = d8(b, off + 5);
            sub = d8(b, off + 6);
            proto = d8(b, off + 7);
        } else if (type == 5) {
            u64 a = d8(b, off + 2), attr = d8(b, off + 3) & 3, mps = d16(b, off + 4);
            if (attr == 3 && (a & 0x80) != 0) iin = a & 0xF;
            if (attr == 2 && (a & 0x80) != 0) bin = a & 0xF, in_mps = mps;
            if (attr == 2 && (a & 0x80) == 0) bout = a & 0xF, out_mps = mps;
        }
        off += len;
    }
    if (!control(kd, addr, mps0, 0x00, 9, config, 0, 0, 0, false)) return false;
    r.bulk_in = bin;
    r.bulk_out = bout;
    r.int_in = iin;
    r.in_mps = in_mps;
    r.out_mps = out_mps;
    s.devices = d + 1;
    ++s.enums;
    // A boot HID (class 3, subclass 1) with an interrupt-in endpoint gets two class requests whose
    // results are ignored. Protocol 1 becomes the keyboard, and its transfer is armed with toggle
    // 0.
    if (cls == 3 && sub == 1 && iin != 0) {
        control(kd, addr, mps0, 0x21, 0x0B, 0, iface, 0, 0, false);
        control(kd, addr, mps0, 0x21, 0x0A, 0, iface, 0, 0, false);
        if (proto == 1) {
            r.kind = KIND_KBD;
            s.keyboard = d + 1;
            int_arm(kd, addr, iin, 8, 8, 0);
        } else if (proto == 2) {
            r.kind = KIND_MOUSE;
        }
        return true;
    }
    // Class 8 with protocol 0x50 and both bulk endpoints becomes the stick that msc_read uses;
    // only the last such device is kept.
    if (cls == 8 && proto == 0x50 && bin != 0 && bout != 0) {
        r.kind = KIND_MSC;
        s.msc = d + 1;
        msc_setup(kd, d);
        return true;
    }
    r.kind = KIND_OTHER;
    return true;
}

// Each early exit prints one line. Every port is enumerated, with per-port failures ignored, and
// the report follows.
void stage(Kd kd) {
    if (!kstate::mode_on(kd, mode::ehci)) {
        serial::puts("ehci: skipped");
        serial::nl();
        return;
    }
    if (!present(kd)) {
        serial::puts("ehci: kein EHCI auf dem Bus");
        serial::nl();
        return;
    }
    if (!init(kd)) {
        item("ehci: init failed  warum=", st(kd).why);
        hexitem("  bar=", st(kd).base);
        serial::nl();
        return;
    }
    for (u64 p = 0; p < st(kd).ports; ++p) enumerate(kd, p);
    report(kd);
}

// The checksum weights byte i by i + 1, so a block starting 1, 2 and then zeros sums to 1 + 4 = 5.
// sum stays 0 when the read fails.
void selftest_block(Kd kd, u64 lba) {
    if (st(kd).msc == 0) return;
    u8 scratch[512];
    u64 at = reinterpret_cast<u64>(scratch);
    bool ok = msc_read(kd, lba, at);
    u64 sum = 0;
    if (ok)
        for (u64 i = 0; i < 512; ++i) sum += scratch[i] * (i + 1);
    item("ehci: selftest lba=", lba);
    item("  ok=", ok ? 1 : 0);
    item("  sum=", sum);
    item("  first=", d8(kd + layout::EHCI_BLOCK, 0));
    serial::nl();
}

void selftest(Kd kd) {
    selftest_block(kd, 0);
    selftest_block(kd, 1);
    selftest_block(kd, 64);
    for (u64 i = 0; i < 900; ++i) {
        poll(kd);
        sched::sleep_ticks(kd, 1);
    }
}

void report(Kd kd) {
    const State& s = st(kd);
    if (s.ready == 0) {
        serial::puts("ehci: kein EHCI auf dem Bus");
        serial::nl();
        return;
    }
    hexitem("ehci: bdf=", s.bdf);
    item("  caplen=", s.caplen);
    hexitem("  hcc=", s.hcc);
    item("  ports=", s.ports);
    hexitem("  legacy=", s.eecp);
    item("  handoff=", s.handed_off);
    serial::nl();
    for (u64 p = 0; p < s.ports; ++p) {
        item("ehci: port ", p);
        hexitem("  portsc=", portsc(kd, p));
        item("  speed=", port_speed(kd, p));
        serial::nl();
    }
    for (u64 d = 0; d < s.devices && d < DEVS; ++d) {
        const Dev& r = dev(kd, d);
        item("ehci: dev ", d);
        item("  addr=", r.addr);
        item("  klasse=", r.kind);
        serial::puts("  ");
        hex2(r.vendor >> 8);
        hex2(r.vendor);
        serial::put(':');
        hex2(r.product >> 8);
        hex2(r.product);
        serial::nl();
    }
    item("ehci: enum=", s.enums);
    item("  fehler=", s.errors);
    item("  ctrl=", s.ctrl_xfers);
    item("  tasten=", s.keys);
    item("  berichte=", s.reports);
    item("  abfragen=", s.polls);
    serial::nl();
    // Slots 0 to 15 print in slot order, which matches arrival order only until the 17th key
    // overwrites slot 0.
    if (s.key_count != 0) {
        serial::puts("ehci: codes");
        for (u64 i = 0; i < s.key_count && i < 16; ++i) {
            serial::put(' ');
            hex2(s.key_ring[i]);
        }
        serial::nl();
    }
    if (s.msc != 0) {
        item("ehci: msc blocks=", s.msc_blocks);
        item("  bsize=", s.msc_bsize);
        serial::nl();
    }
}

}  // namespace ehci
