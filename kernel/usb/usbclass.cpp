// Interface ranking, endpoint contexts and class binding; the byte helpers
// of the USB core.
#include "kernel/arch/arch.hpp"
#include "kernel/drv/usb/xhci.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/modewords.hpp"
#include "kernel/serial.hpp"
#include "kernel/usb/usb.hpp"
#include "kernel/usb/usbutil.hpp"

namespace usb {

namespace {

// A configuration descriptor as the device sent it: bytes past its length
// read as zero, so a descriptor that claims more than arrived never reads
// outside the buffer.
struct Desc {
    // len bounds every read. at reads one byte and at16 reads two bytes little-endian.
    u64 addr, len;
    u64 at(u64 off) const { return off < len ? kstate::get8(addr + off) : 0; }
    u64 at16(u64 off) const { return at(off) | at(off + 1) << 8; }
};

// Calls f(offset, type, bLength) for every descriptor of the walk.
template <typename F> void walk(const Desc& d, F f) {
    u64 off = 0;
    while (off + 2 <= d.len) {
        u64 bl = d.at(off), type = d.at(off + 1);
        // A bLength below 2 would not move off forward past the header, so the walk stops there.
        if (bl < 2) return;
        f(off, type, bl);
        off += bl;
    }
}

// Descriptor types: interface 4, endpoint 5, and the HID class descriptor 0x21.
constexpr u64 T_IFACE = 4, T_EP = 5, T_HID = 0x21;

// The test configuration: a consumer-control interface (rank 1 with
// "hidgen") before a boot keyboard (rank 4).
constexpr u8 RANG_DESC[59] = {
    0x09, 0x02, 0x3B, 0x00, 0x02, 0x01, 0x00, 0x80, 0x32, 0x09, 0x04, 0x00, 0x00, 0x01, 0x03,
    0x00, 0x00, 0x00, 0x09, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22, 0x34, 0x00, 0x07, 0x05, 0x81,
    0x03, 0x08, 0x00, 0x0A, 0x09, 0x04, 0x01, 0x00, 0x01, 0x03, 0x01, 0x01, 0x00, 0x09, 0x21,
    0x11, 0x01, 0x00, 0x01, 0x22, 0x3F, 0x00, 0x07, 0x05, 0x82, 0x03, 0x08, 0x00, 0x0A};

}  // namespace

// ---- byte helpers ----

u64 b8(u64 addr, u64 off) { return kstate::get8(addr + off); }
// USB descriptors store multi-byte fields low byte first.
u64 b16(u64 addr, u64 off) { return b8(addr, off) | b8(addr, off + 1) << 8; }
void wr32(u64 addr, u64 v) { arch::dev_write32(addr, trunc<u32>(v)); }
void set8(u64 addr, u64 v) { kstate::set8(addr, v & 0xFF); }
// Clears whole 8-byte words; when bytes is not a multiple of 8, the remainder is left as it was.
void zero(u64 addr, u64 bytes) { arch::fill_words(addr, 0, bytes / 8); }
// Prints the low byte as two hex digits; hex4 prints the low 16 bits as four.
void hex2(u64 v) {
    serial::put(static_cast<u8>(serial::digit(v >> 4 & 0xF)));
    serial::put(static_cast<u8>(serial::digit(v & 0xF)));
}
void hex4(u64 v) {
    hex2(v >> 8);
    hex2(v);
}

// ---- ranking ----

u64 driver_for(u64 cls, u64 sub, u64 proto) {
    // Class 3 splits into boot keyboard (1,1), boot mouse (1,2) or generic HID. Class 8 maps to
    // mass storage whatever its subclass.
    if (cls == 9) return DRV_HUB;
    if (cls == 3) return sub == 1 && proto == 1 ? DRV_KBD : sub == 1 && proto == 2 ? DRV_MOUSE : DRV_HIDGEN;
    if (cls == 8) return DRV_MSC;
    return DRV_NONE;
}

// Ranks are hub 5 unless nohub, boot keyboard 4, boot mouse 3, SCSI bulk-only storage 2 unless
// no_msc, and other HID 1 only with hidgen. no_hid sends every HID interface to 0, and rank 0
// means not wanted.
u64 iface_rang(Kd kd, u64 cls, u64 sub, u64 proto) {
    const Globals& g = gl(kd);
    if (cls == 9) return kstate::mode_on(kd, mode::nohub) ? 0 : 5;
    if (cls == 3 && g.no_hid == 0) {
        if (sub == 1 && proto == 1) return 4;
        if (sub == 1 && proto == 2) return 3;
        return g.hidgen != 0 ? 1 : 0;
    }
    if (cls == 8 && sub == 6 && proto == 0x50) return g.no_msc == 0 ? 2 : 0;
    return 0;
}

bool wanted(Kd kd, u64 cls, u64 sub, u64 proto) { return iface_rang(kd, cls, sub, proto) != 0; }

// Gives the highest rank among interfaces with alternate setting 0 (byte 3), or 0 when none
// qualifies.
u64 best_rang(Kd kd, u64 buf, u64 len) {
    Desc d{buf, len};
    u64 best = 0;
    walk(d, [&](u64 off, u64 type, u64 bl) {
        if (type != T_IFACE || bl < 9 || d.at(off + 3) != 0) return;
        u64 r = iface_rang(kd, d.at(off + 5), d.at(off + 6), d.at(off + 7));
        if (r > best) best = r;
    });
    return best;
}

namespace {

void take_ep_from(Kd kd, u64 d, const Desc& desc, u64 off) {
    Dev& r = dev(kd, d);
    u64 addr = desc.at(off + 2), attr = desc.at(off + 3) & 3;
    // Bits 0-10 of wMaxPacketSize are the packet size; the upper bits are dropped.
    u64 mps = desc.at16(off + 4) & 0x7FF, interval = desc.at(off + 6);
    // The device context index is the endpoint number times two, plus one for IN. So 0x81 gives 3
    // and 0x82 gives 5.
    u64 dci = (addr & 0xF) * 2 + ((addr & 0x80) != 0 ? 1 : 0);
    bool in = (addr & 0x80) != 0;
    // Only the first interrupt IN endpoint is kept, with report_len capped at 64 bytes. Bulk
    // endpoints share one bulk_mps, taken from the last one seen.
    if (attr == 3 && in && r.int_dci == 0) {
        r.int_dci = dci;
        r.int_mps = mps;
        r.int_interval = interval;
        r.report_len = mps < REPORT_BYTES ? mps : REPORT_BYTES;
    } else if (attr == 2) {
        r.bulk_mps = mps;
        if (in && r.bin_dci == 0) r.bin_dci = dci;
        if (!in && r.bout_dci == 0) r.bout_dci = dci;
    }
}

}  // namespace

// The length off+7 lets reads reach only the 7-byte endpoint descriptor at off.
void take_ep(Kd kd, u64 d, u64 buf, u64 off) { take_ep_from(kd, d, Desc{buf, off + 7}, off); }

// Binds the first alternate-setting-0 interface whose rank equals the best rank. inside is true
// only while walking that interface, so HID and endpoint descriptors of other interfaces are
// skipped.
void parse(Kd kd, u64 d, u64 buf, u64 len) {
    Desc desc{buf, len};
    u64 best = best_rang(kd, buf, len);
    if (best == 0) return;
    Dev& r = dev(kd, d);
    bool taken = false, inside = false;
    walk(desc, [&](u64 off, u64 type, u64 bl) {
        if (type == T_IFACE && bl >= 9) {
            u64 cls = desc.at(off + 5), sub = desc.at(off + 6), proto = desc.at(off + 7);
            if (!taken && desc.at(off + 3) == 0 && iface_rang(kd, cls, sub, proto) == best) {
                r.icls = cls;
                r.isub = sub;
                r.ipro = proto;
                r.iface = desc.at(off + 2);
                r.driver = driver_for(cls, sub, proto);
                taken = inside = true;
            } else {
                inside = false;
            }
        } else if (type == T_HID && bl >= 9 && inside) {
            u64 n = desc.at(off + 5);
            // Class descriptor entries are 3-byte type/length pairs starting at byte 6, and the
            // bound keeps each pair within bLength. Type 0x22 is the report descriptor.
            for (u64 i = 0; i < n && 3 * i + 9 <= bl; ++i) {
                if (desc.at(off + 6 + 3 * i) != 0x22) continue;
                r.rdesc_len = desc.at16(off + 7 + 3 * i);
                break;
            }
        } else if (type == T_EP && bl >= 7 && inside) {
            take_ep_from(kd, d, desc, off);
        }
    });
}

// Converts bInterval to an xHCI exponent in 125 µs units. From speed 3 it is b-1, capped at 15.
// Below speed 3, b counts milliseconds and the result is the smallest e from 3 with b at most
// 2^(e-3): b=10 gives 7 (16 ms), b=0 is treated as 1, and b above 64 gives 10.
u64 interval_of(u64 speed, u64 b) {
    if (speed >= 3) {
        if (b == 0) return 0;
        return b - 1 > 15 ? 15 : b - 1;
    }
    if (b == 0) b = 1;
    for (u64 e = 3; e <= 9; ++e)
        if (b <= 1ull << (e - 3)) return e;
    return 10;
}

// The interval goes in bits 16-23, the error count of 3 in bits 1-2 and the endpoint type in bits
// 3-5, followed by the max packet size. The dequeue pointer carries cycle bit 1, and the last word
// holds the average TRB length and a max payload equal to mps.
void build_ep(Kd kd, u64 dci, u64 type, u64 mps, u64 interval, u64 ring, u64 avg) {
    u64 c = xhci::in_ep(kd, dci);
    zero(c, xhci::ctx_size(kd));
    wr32(c + 0, (interval & 0xFF) << 16);
    wr32(c + 4, 3 << 1 | (type & 7) << 3 | (mps & 0xFFFF) << 16);
    wr32(c + 8, (ring | 1) & 0xFFFFFFFF);
    wr32(c + 12, ring >> 32);
    wr32(c + 16, (avg & 0xFFFF) | (mps & 0xFFFF) << 16);
}

// Clears all 31 endpoint input contexts and opens a ring for each endpoint parse found, typed 7
// (interrupt IN), 6 (bulk IN) or 2 (bulk OUT). It then issues Configure Endpoint with bit 0 for
// the slot plus one bit per DCI. The entry count is the highest DCI, for example 5 for interrupt
// IN on endpoint 2.
u64 endpoints(Kd kd, u64 d) {
    Dev& r = dev(kd, d);
    for (u64 dci = 1; dci <= 31; ++dci) zero(xhci::in_ep(kd, dci), xhci::ctx_size(kd));
    u64 add = 1, top = 1;
    struct Want {
        u64 dci, type, mps, interval, avg;
    } wants[3] = {
        {r.int_dci, 7, r.int_mps, interval_of(r.speed, r.int_interval), r.int_mps},
        {r.bin_dci, 6, r.bulk_mps, 0, 512},
        {r.bout_dci, 2, r.bulk_mps, 0, 512},
    };
    for (const Want& w : wants) {
        if (w.dci == 0) continue;
        u64 rec = xhci::ep_open(kd, r.slot, w.dci);
        if (rec >= xhci::EPS) return 0;
        build_ep(kd, w.dci, w.type, w.mps, w.interval, xhci::ep_ring(kd, rec), w.avg);
        add |= 1ull << w.dci;
        if (w.dci > top) top = w.dci;
    }
    build_slot(kd, d, top);
    wr32(xhci::in_control(kd), 0);
    wr32(xhci::in_control(kd) + 4, add);
    return xhci::configure_endpoint(kd, r.slot) == xhci::CC_SUCCESS ? 1 : 0;
}

// ref is a device index plus one, with 0 meaning none. The result is true when that record is used
// and has an interrupt IN endpoint.
bool dev_taugt(Kd kd, u64 ref) {
    if (ref == 0 || ref > DEVS) return false;
    const Dev& r = dev(kd, ref - 1);
    return r.used != 0 && r.int_dci != 0;
}
bool kbd_taugt(Kd kd) { return dev_taugt(kd, gl(kd).keyboard); }
bool mouse_works(Kd kd) { return dev_taugt(kd, gl(kd).mouse); }

// The global keyboard and mouse are stored as index plus one, and a new one replaces the current
// one only when the current one no longer qualifies. A mass-storage device gets a slot only after
// msc_start succeeds, and msc_gen counts each one added.
void bind(Kd kd, u64 d) {
    Globals& g = gl(kd);
    switch (dev(kd, d).driver) {
        case DRV_HIDGEN: hid_start(kd, d); break;
        case DRV_KBD:
            hid_start(kd, d);
            if (!kbd_taugt(kd)) g.keyboard = d + 1;
            break;
        case DRV_MOUSE:
            hid_start(kd, d);
            if (!mouse_works(kd)) g.mouse = d + 1;
            break;
        case DRV_MSC: {
            if (!msc_start(kd, d)) break;
            u64 s = msc_alloc(kd);
            if (s >= MSC_SLOTS) {
                serial::puts("usb: msc kein Platz mehr frei");
                serial::nl();
                break;
            }
            msc_slot_set(kd, s, d + 1);
            ++g.msc_gen;
            break;
        }
        case DRV_HUB: hub_start(kd, d); break;
        default: break;
    }
}

// Runs the ranking on the built-in test configuration, using device record 0 and the control
// buffer, and clears record 0 afterwards. It returns how many of six checks pass, so the result
// depends on the current no_hid, hidgen and no_msc flags.
u64 rangtest(Kd kd) {
    u64 b = ctrl_buf(kd);
    zero(b, 64);
    for (u64 i = 0; i < sizeof RANG_DESC; ++i) set8(b + i, RANG_DESC[i]);
    zero(reinterpret_cast<u64>(&dev(kd, 0)), sizeof(Dev));
    u64 ok = 0;
    if (best_rang(kd, b, sizeof RANG_DESC) == 4) ++ok;
    if (iface_rang(kd, 3, 1, 2) == 3) ++ok;
    if (iface_rang(kd, 8, 6, 0x50) == 2) ++ok;
    parse(kd, 0, b, sizeof RANG_DESC);
    const Dev& r = dev(kd, 0);
    if (r.iface == 1) ++ok;
    if (r.rdesc_len == 63 && r.ipro == 1) ++ok;
    if (r.int_dci == 5) ++ok;
    zero(reinterpret_cast<u64>(&dev(kd, 0)), sizeof(Dev));
    return ok;
}

}  // namespace usb
