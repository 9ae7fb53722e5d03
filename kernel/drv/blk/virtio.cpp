/*
 * Drives virtio network devices through the modern PCI transport: find picks the nth device with
 * vendor 0x1AF4, class 2, subclass 0; init_on maps its common, notify, ISR and device-config
 * regions from vendor capabilities; bring_up resets it, negotiates features, arms MSI-X or INTx
 * and builds one receive and one transmit ring in a zeroed frame run. Receive buffers pass to the
 * caller through rx_take_on and come back through rx_recycle_on, with rx_held tracking what the
 * caller owns. Transmit is queue-then-flush, so several frames share one kick. Every entry point
 * first checks ready, which bring_up sets last and shut_down_on clears.
 */
#include "kernel/drv/blk/virtio.hpp"

#include "kernel/acpi/aml.hpp"
#include "kernel/arch/arch.hpp"
#include "kernel/arch/x86_64/apic.hpp"
#include "kernel/bus/pci.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/net/nicfields.hpp"
#include "kernel/sync/atomic.hpp"

namespace virtio {

namespace {

// Common configuration registers.
constexpr u64 DEV_FEAT_SEL = 0x00, DEV_FEAT = 0x04, DRV_FEAT_SEL = 0x08, DRV_FEAT = 0x0C, STATUS = 0x14,
              Q_SELECT = 0x16, Q_SIZE = 0x18, Q_MSIX = 0x1A, Q_ENABLE = 0x1C, Q_NOTIFY_OFF = 0x1E,
              Q_DESC = 0x20, Q_DRIVER = 0x28, Q_DEVICE = 0x30;
constexpr u64 S_ACK = 1, S_DRIVER = 2, S_DRIVER_OK = 4, S_FEATURES_OK = 8, S_FAILED = 0x80;
constexpr u64 F_MAC = 1u << 5, F_STATUS = 1u << 16, F_VERSION_1_HI = 1, F_SPEED_HI = 1u << 31;
constexpr u64 CAP_COMMON = 1, CAP_NOTIFY = 2, CAP_ISR = 3, CAP_DEVICE = 4;
constexpr u64 SPIN = 2000000;
// Offsets in the unit's memory run.
constexpr u64 RX_DESC = 0x0000, RX_AVAIL = 0x1000, RX_USED = 0x2000, TX_DESC = 0x3000, TX_AVAIL = 0x4000,
              TX_USED = 0x5000, RX_BUFS = 0x6000, TX_BUFS = 0x26000;

// Reads use arch:: helpers and most writes use machine:: helpers; all take a mapped base plus a
// register offset.
u64 rd8(u64 b, u64 o) { return arch::dev_read8(b + o); }
u64 rd16(u64 b, u64 o) { return machine::read16(b + o); }
u64 rd32(u64 b, u64 o) { return arch::dev_read32(b + o); }
void wr8(u64 b, u64 o, u64 v) { machine::write8(b + o, trunc<u8>(v)); }
void wr16(u64 b, u64 o, u64 v) { machine::write16(b + o, trunc<u16>(v)); }
void wr32(u64 b, u64 o, u64 v) { arch::dev_write32(b + o, trunc<u32>(v)); }
void wr64(u64 b, u64 o, u64 v) { machine::write64(b + o, v); }

// Fills one 16-byte descriptor: 64-bit address, 32-bit length, 16-bit flags, 16-bit next index.
void desc_set(u64 table, u64 i, u64 addr, u64 len, u64 flags, u64 next) {
    u64 d = table + 16 * i;
    machine::write64(d, addr);
    machine::write32(d + 8, trunc<u32>(len));
    machine::write16(d + 12, trunc<u16>(flags));
    machine::write16(d + 14, trunc<u16>(next));
}
// The available ring holds flags at 0, the index at 2 and 16-bit entries from 4. The used ring
// holds flags, the index at 2, then 8-byte elements of a 32-bit id and a 32-bit length.
void avail_put(u64 avail, u64 slot, u64 id) { machine::write16(avail + 4 + 2 * slot, trunc<u16>(id)); }
void avail_publish(u64 avail, u64 idx) { machine::write16(avail + 2, trunc<u16>(idx)); }
u64 used_idx(u64 used) { return machine::read16(used + 2); }
u64 used_id(u64 used, u64 slot) { return machine::read32(used + 4 + 8 * slot); }
u64 used_len(u64 used, u64 slot) { return machine::read32(used + 8 + 8 * slot); }

u64 status(Unit& u) { return rd8(u.common, STATUS); }
// Read-modify-write keeps the bits already set, so ACK, DRIVER, FEATURES_OK and DRIVER_OK
// accumulate in order.
void status_add(Unit& u, u64 bits) { wr8(u.common, STATUS, status(u) | bits); }

void kick(Unit& u, u64 notify, u64 queue) {
    // A zero notify address means the queue had no notify region; nothing is written and the
    // notification counter is left unchanged.
    if (notify == 0) return;
    wr16(notify, 0, queue);
    u.notified = wrap_add<u64>(u.notified, 1);
}

// While the device works on a queue it marks the used ring "no notify"
// (flags bit 0); a kick then only costs an exit from the emulated machine.
// The fence puts the published index before the read of the flag, so a
// device that has just stopped looking either sees the index or is kicked.
void kick_if_wanted(Unit& u, u64 notify, u64 queue, u64 used) {
    arch::barrier();
    if ((rd16(used, 0) & 1) != 0) return;
    kick(u, notify, queue);
}

// A device waiting for receive buffers is told once a quarter of the ring
// came back, or when the taker finds the ring empty, not for every buffer.
void rx_tell(Unit& u) {
    // rx_told equal to rx_avail means every published buffer was already announced.
    if (u.rx_told == u.rx_avail) return;
    u.rx_told = u.rx_avail;
    kick_if_wanted(u, u.rx_notify, 0, u.ring + RX_USED);
}

u64 region(Kd kd, u64 pci_index, u64 bdf, u64 cap) {
    // cap 0 (capability not found) yields 0 without touching config space; so does a BAR index
    // above 5 or an I/O-space BAR, because only memory BARs can be mapped.
    if (cap == 0) return 0;
    u64 bar = pci::cfg_read8(bdf, cap + 4);
    if (bar > 5) return 0;
    u64 base = pci::bar(kd, pci_index, bar);
    if (base == 0 || pci::bar_is_io(kd, pci_index, bar)) return 0;
    // The region starts at the capability's 32-bit offset into the chosen BAR.
    return apic::map_device(kd, base + pci::cfg_read32(bdf, cap + 8));
}

bool negotiate(Unit& u) {
    // Features are 64 bits read through a 32-bit window, selected as low word 0 and high word 1.
    wr32(u.common, DEV_FEAT_SEL, 0);
    u64 lo = rd32(u.common, DEV_FEAT);
    wr32(u.common, DEV_FEAT_SEL, 1);
    u64 hi = rd32(u.common, DEV_FEAT);
    // A device that does not offer VERSION_1 (bit 32, bit 0 of the high word) is refused before
    // any feature is written.
    if (!(hi & F_VERSION_1_HI)) return false;
    // Only MAC and STATUS are taken from the low word, and only when offered; VERSION_1 is always
    // requested and the speed bit only when offered.
    u64 want_lo = lo & (F_MAC | F_STATUS);
    u64 want_hi = F_VERSION_1_HI | (hi & F_SPEED_HI);
    wr32(u.common, DRV_FEAT_SEL, 0);
    wr32(u.common, DRV_FEAT, want_lo);
    wr32(u.common, DRV_FEAT_SEL, 1);
    wr32(u.common, DRV_FEAT, want_hi);
    u.features_lo = want_lo;
    u.features_hi = want_hi;
    status_add(u, S_FEATURES_OK);
    // The device clears FEATURES_OK if it rejects the set, so the bit is read back rather than
    // assumed.
    return (status(u) & S_FEATURES_OK) != 0;
}

bool queue_setup(Unit& u, u64 queue, u64 desc, u64 driver, u64 device, u64* notify_field, bool use_msix) {
    wr16(u.common, Q_SELECT, queue);
    u64 size = rd16(u.common, Q_SIZE);
    // Size 0 means the queue does not exist. A larger queue is shrunk to QUEUE, and any size other
    // than exactly QUEUE after that, including a smaller offer, fails the setup.
    if (size == 0) return false;
    if (size > QUEUE) wr16(u.common, Q_SIZE, QUEUE);
    if (rd16(u.common, Q_SIZE) != QUEUE) return false;
    wr64(u.common, Q_DESC, desc);
    wr64(u.common, Q_DRIVER, driver);
    wr64(u.common, Q_DEVICE, device);
    if (use_msix) {
        // With MSI-X, the queue is bound to table entry 0; a readback other than 0 means the
        // device could not take the vector.
        wr16(u.common, Q_MSIX, 0);
        if (rd16(u.common, Q_MSIX) != 0) return false;
    } else {
        // 0xFFFF leaves the queue without an MSI-X vector.
        wr16(u.common, Q_MSIX, 0xFFFF);
    }
    *notify_field = u.notify_base + rd16(u.common, Q_NOTIFY_OFF) * u.notify_mult;
    wr16(u.common, Q_ENABLE, 1);
    return rd16(u.common, Q_ENABLE) == 1;
}

bool msix_arm(Kd kd, Unit& u, u64 vector, bool want_irq) {
    u64 cap = pci::get(kd, u.pci_index, pci::F_MSIX);
    if (cap == 0) return false;
    // The low three bits of the table word pick the BAR; the rest is the table's offset in it.
    u64 loc = pci::cfg_read32(u.bdf, cap + 4);
    u64 base = pci::bar(kd, u.pci_index, loc & 7);
    if (base == 0) return false;
    u64 table = apic::map_device(kd, base + (loc & ~7ull));
    if (table == 0) return false;
    // Entry 0 targets this CPU's local APIC: its physical address with the APIC id in bits 12-19,
    // upper address 0, and the vector in the data word.
    wr32(table, 0, apic::lapic_phys(kd) | (apic::id(kd) & 0xFF) << 12);
    wr32(table, 4, 0);
    wr32(table, 8, vector & 0xFF);
    // The entry's mask bit is set when interrupts are not wanted, leaving completions to polling.
    wr32(table, 12, want_irq ? 0 : 1);
    u64 ctl = pci::cfg_read16(u.bdf, cap + 2);
    // Clears the function-mask bit 14 and sets the enable bit 15 of the MSI-X control word.
    pci::cfg_write16(u.bdf, cap + 2, (ctl & ~(1ull << 14)) | 1ull << 15);
    // Setting bit 10 of the command register turns legacy INTx off while MSI-X is in use.
    pci::cfg_write16(u.bdf, 4, pci::cfg_read16(u.bdf, 4) | 0x400);
    return true;
}

void intx_arm(Kd kd, Unit& u, u64 vector, bool want_irq) {
    // Clears the INTx-disable bit so the legacy line can fire.
    pci::cfg_write16(u.bdf, 4, pci::cfg_read16(u.bdf, 4) & ~0x400ull);
    u64 gsi = aml::gsi_or_line(kd, u.pci_index);
    // Only GSIs 1 to 23 are routed; any other value leaves INTx unrouted and the function returns
    // quietly.
    if (gsi < 1 || gsi > 23) return;
    apic::route(kd, gsi, vector, apic::id(kd), true, true);
    // The route is still programmed when polling, then masked, so unmasking later needs no new
    // routing.
    if (!want_irq) apic::mask_gsi(kd, gsi);
}

void read_mac(Unit& u) {
    if (u.device_cfg == 0 || !(u.features_lo & F_MAC)) return;
    u64 mac = 0;
    // The six MAC bytes are packed little-endian: byte 0 of the config space lands in bits 0-7.
    for (u64 i = 0; i < 6; ++i) mac |= rd8(u.device_cfg, i) << (8 * i);
    u.mac = mac;
}

void read_link(Unit& u) {
    // Without the STATUS feature or a device-config region, the link is reported up. Otherwise bit
    // 0 of the 16-bit status at offset 6 decides.
    u.link_up = (u.device_cfg != 0 && (u.features_lo & F_STATUS)) ? (rd16(u.device_cfg, 6) & 1) : 1;
    u64 speed = 0;
    if (u.device_cfg != 0 && (u.features_hi & F_SPEED_HI)) {
        speed = rd32(u.device_cfg, 12);
        // 0xFFFFFFFF is the device's "speed unknown" and is kept as 0.
        if (speed == 0xFFFFFFFF) speed = 0;
    }
    u.speed = speed;
}

void rx_fill(Unit& u) {
    for (u64 i = 0; i < QUEUE; ++i) {
        // Flag 2 marks each buffer device-writable. Descriptor i always names buffer i, so a used
        // id is also a buffer index.
        desc_set(u.ring + RX_DESC, i, u.ring + RX_BUFS + i * BUF, BUF, 2, 0);
        avail_put(u.ring + RX_AVAIL, i, i);
    }
    // All QUEUE buffers go out at once. rx_told is set equal to rx_avail so rx_tell has nothing
    // pending; bring_up kicks the receive queue itself after DRIVER_OK.
    avail_publish(u.ring + RX_AVAIL, QUEUE);
    u.rx_avail = QUEUE;
    u.rx_told = QUEUE;
    u.rx_used_seen = 0;
    u.tx_avail = 0;
    u.tx_told = 0;
    u.rx_held = 0;
}

u64 fail(Unit& u) {
    // FAILED is written alone, replacing the other status bits; returning 0 lets callers write
    // return fail(u).
    wr8(u.common, STATUS, S_FAILED);
    return 0;
}

}  // namespace

static_assert(sizeof(Unit) <= layout::NET_UNIT_SIZE);
Unit& unit(Kd kd, u64 n) {
    // n 0 selects the first slot and every other n selects the second, so at most two units are
    // kept.
    return *reinterpret_cast<Unit*>(kd + layout::VIRTIO_UNITS + (n == 0 ? 0 : layout::NET_UNIT_SIZE));
}

u64 find(Kd kd, u64 n) {
    u64 seen = 0;
    for (u64 i = 0; i < pci::count(kd) && i < pci::CAPACITY; ++i) {
        if (pci::get(kd, i, pci::F_VENDOR) != 0x1AF4 || pci::get(kd, i, pci::F_CLASS) != 2 ||
            pci::get(kd, i, pci::F_SUBCLASS) != 0)
            continue;
        // seen counts matches before n is compared, so n 0 returns the first match; pci::CAPACITY
        // means no nth device.
        if (seen++ == n) return i;
    }
    return pci::CAPACITY;
}

u64 find_vcap(u64 bdf, u64 cfg_type) {
    // Bit 4 of the status register says a capability list exists; 0x34 holds its first pointer. Id
    // 9 marks a vendor capability, and byte 3 holds its virtio config type.
    if (!(pci::cfg_read16(bdf, 6) & 0x10)) return 0;
    u64 ptr = pci::cfg_read8(bdf, 0x34);
    // The 48-step bound ends a looping capability chain, and a pointer below 0x40 ends the list.
    for (u64 step = 0; step < 48; ++step) {
        ptr &= 0xFC;
        if (ptr < 0x40) return 0;
        if (pci::cfg_read8(bdf, ptr) == 9 && pci::cfg_read8(bdf, ptr + 3) == cfg_type) return ptr;
        ptr = pci::cfg_read8(bdf, ptr + 1);
    }
    return 0;
}

u64 init_on(Kd kd, u64 n, bool use_msix, bool want_irq, u64 vector) {
    Unit& u = unit(kd, n);
    u.ready = 0;
    u64 idx = find(kd, n);
    if (idx == pci::CAPACITY) return 0;
    u.pci_index = idx;
    u.bdf = pci::get(kd, idx, pci::F_BDF);
    u64 c_common = find_vcap(u.bdf, CAP_COMMON), c_notify = find_vcap(u.bdf, CAP_NOTIFY);
    if (c_common == 0 || c_notify == 0) return 0;
    u.common = region(kd, idx, u.bdf, c_common);
    if (u.common == 0) return 0;
    u.notify_base = region(kd, idx, u.bdf, c_notify);
    if (u.notify_base == 0) return 0;
    u.notify_mult = pci::cfg_read32(u.bdf, c_notify + 16);
    // The ISR and device-config regions are optional and may stay 0; region returns 0 for a
    // missing capability.
    u.isr = region(kd, idx, u.bdf, find_vcap(u.bdf, CAP_ISR));
    u.device_cfg = region(kd, idx, u.bdf, find_vcap(u.bdf, CAP_DEVICE));
    return bring_up(kd, n, use_msix, want_irq, vector);
}

u64 bring_up(Kd kd, u64 n, bool use_msix, bool want_irq, u64 vector) {
    Unit& u = unit(kd, n);
    pci::enable_master(u.bdf);

    // Writing 0 resets the device; the reset is done only once status reads back 0, within SPIN
    // pauses.
    wr8(u.common, STATUS, 0);
    u64 spins = 0;
    while (status(u) != 0) {
        if (++spins >= SPIN) return 0;
        arch::pause();
    }
    status_add(u, S_ACK);
    status_add(u, S_DRIVER);
    if (!negotiate(u)) return fail(u);

    u64 run = mem::frame_run(kd, RUN_FRAMES);
    if (run == 0) return fail(u);
    // The run is zeroed so both rings start with flags and indices at 0.
    machine::fill_words(run, 0, RUN_FRAMES * 4096 / 8);
    u.ring = run;
    u.queue_size = QUEUE;

    // Vector 0 arms no interrupt at all and records msix as 0.
    if (vector == 0) {
        u.msix = 0;
    } else if (use_msix) {
        if (!msix_arm(kd, u, vector, want_irq)) return fail(u);
        u.msix = 1;
    } else {
        intx_arm(kd, u, vector, want_irq);
        u.msix = 0;
    }
    // Queue 0 is receive and queue 1 transmit; both are enabled before DRIVER_OK, as the device
    // requires.
    if (!queue_setup(u, 0, run + RX_DESC, run + RX_AVAIL, run + RX_USED, &u.rx_notify, use_msix) ||
        !queue_setup(u, 1, run + TX_DESC, run + TX_AVAIL, run + TX_USED, &u.tx_notify, use_msix))
        return fail(u);
    read_mac(u);
    rx_fill(u);
    status_add(u, S_DRIVER_OK);
    // A device that drops DRIVER_OK leaves ready at 0 but is not marked FAILED.
    if (!(status(u) & S_DRIVER_OK)) return 0;
    u.ready = 1;
    kick(u, u.rx_notify, 0);
    read_link(u);
    return 1;
}

u64 present_on(Kd kd, u64 n) { return unit(kd, n).common != 0; }
u64 ready_on(Kd kd, u64 n) { return unit(kd, n).ready; }
u64 msix_on(Kd kd, u64 n) { return unit(kd, n).msix; }
u64 rx_bad_on(Kd kd, u64 n) { return unit(kd, n).rx_bad; }

u64 rx_take_on(Kd kd, u64 n, u64* frame, u64* token) {
    Unit& u = unit(kd, n);
    if (!u.ready) return 0;
    // used_idx and rx_used_seen are both 16-bit counters, compared after wrapping at 65536.
    if (u.rx_used_seen == used_idx(u.ring + RX_USED)) {
        // Nothing more to take: buffers given back since the last
        // notification check are announced now.
        rx_tell(u);
        return 0;
    }
    // The read barrier keeps the used entry's reads after the index read that announced it.
    arch::barrier_read();
    u64 slot = u.rx_used_seen % QUEUE;
    // The id names the buffer the device filled; it is taken modulo the ring
    // so a wrong id can never point outside the receive buffers.
    u64 id = used_id(u.ring + RX_USED, slot) % QUEUE;
    u64 len = used_len(u.ring + RX_USED, slot);
    u.rx_used_seen = (u.rx_used_seen + 1) % 65536;
    // A used entry naming a buffer the caller still holds is a device fault:
    // handing it out again would give two owners one buffer.
    if (u.rx_held >> id & 1) {
        u.rx_bad = wrap_add<u64>(u.rx_bad, 1);
        return 0;
    }
    // A length not larger than the header carries no frame. The buffer is marked held only so
    // rx_recycle_on accepts it and returns it to the device at once.
    if (len <= HDR || len > BUF) {
        u.rx_bad = wrap_add<u64>(u.rx_bad, 1);
        u.rx_held |= 1ull << id;
        rx_recycle_on(kd, n, id);
        return 0;
    }
    u.rx_held |= 1ull << id;
    *frame = u.ring + RX_BUFS + id * BUF + HDR;
    *token = id;
    u.rx_frames = wrap_add<u64>(u.rx_frames, 1);
    u.rx_octets = wrap_add<u64>(u.rx_octets, len - HDR);
    // The returned length and frame pointer both exclude the header; token is the buffer index the
    // caller must pass back to rx_recycle_on.
    return len - HDR;
}

void rx_recycle_on(Kd kd, u64 n, u64 token) {
    Unit& u = unit(kd, n);
    if (!u.ready || token >= QUEUE || !(u.rx_held >> token & 1)) return;
    u.rx_held &= ~(1ull << token);
    avail_put(u.ring + RX_AVAIL, u.rx_avail % QUEUE, token);
    u.rx_avail = (u.rx_avail + 1) % 65536;
    avail_publish(u.ring + RX_AVAIL, u.rx_avail);
    // The difference is taken modulo 65536: rx_avail 3 after wrapping and rx_told 65530 give (3 +
    // 65536 - 65530) % 65536 = 9 buffers not yet announced.
    if ((u.rx_avail + 65536 - u.rx_told) % 65536 >= GIVE_BATCH) rx_tell(u);
}

u64 tx_room_on(Kd kd, u64 n) {
    Unit& u = unit(kd, n);
    if (!u.ready) return 0;
    // In flight is published minus used, with wrap: tx_avail 5 and used index 65534 give 7,
    // leaving QUEUE - 7 slots.
    u64 in_flight = (u.tx_avail + 65536 - used_idx(u.ring + TX_USED)) % 65536;
    return in_flight >= QUEUE ? 0 : QUEUE - in_flight;
}

u64 tx_queue_on(Kd kd, u64 n, u64 frame, u64 len) {
    Unit& u = unit(kd, n);
    if (!u.ready || len == 0 || len + HDR > BUF) return 0;
    if (tx_room_on(kd, n) == 0) {
        u.tx_drops = wrap_add<u64>(u.tx_drops, 1);
        return 0;
    }
    u64 slot = u.tx_avail % QUEUE;
    u64 buf = u.ring + TX_BUFS + slot * BUF;
    // The header in front of the frame is zeroed, so the device is asked for no offload on it.
    machine::fill_words(buf, 0, 2);
    machine::write32(buf + 8, 0);
    nicfields::copy_frame(buf + HDR, frame, len);
    // Slot, descriptor and buffer share one index. The frame is published without a kick;
    // tx_flush_on sends the notification.
    desc_set(u.ring + TX_DESC, slot, buf, len + HDR, 0, 0);
    avail_put(u.ring + TX_AVAIL, slot, slot);
    u.tx_avail = (u.tx_avail + 1) % 65536;
    avail_publish(u.ring + TX_AVAIL, u.tx_avail);
    u.tx_frames = wrap_add<u64>(u.tx_frames, 1);
    u.tx_octets = wrap_add<u64>(u.tx_octets, len);
    return 1;
}

// One notification covers every frame published since the last one.
void tx_flush_on(Kd kd, u64 n) {
    Unit& u = unit(kd, n);
    if (!u.ready || u.tx_told == u.tx_avail) return;
    u.tx_told = u.tx_avail;
    kick_if_wanted(u, u.tx_notify, 1, u.ring + TX_USED);
}

u64 tx_frame_on(Kd kd, u64 n, u64 frame, u64 len) {
    u64 r = tx_queue_on(kd, n, frame, len);
    // The flush runs even when queueing failed; it does nothing unless frames were published since
    // the last one.
    tx_flush_on(kd, n);
    return r;
}

u64 poll_on(Kd kd, u64 n) {
    Unit& u = unit(kd, n);
    return u.ready && u.rx_used_seen != used_idx(u.ring + RX_USED);
}

void irq_on(Kd kd, u64 n) {
    Unit& u = unit(kd, n);
    // Atomic because the counter may also be updated outside this handler.
    atomic::fetch_add(reinterpret_cast<u64>(&u.irqs), 1);
    if (u.isr == 0) return;
    // Reading the ISR register acknowledges it; bit 1 signals a configuration change, so link
    // state and speed are reread.
    if (rd8(u.isr, 0) & 2) read_link(u);
}

void shut_down_on(Kd kd, u64 n) {
    Unit& u = unit(kd, n);
    if (u.common == 0) return;
    // The reset stops the device before bus mastering is cut off. common stays set, so present_on
    // still answers 1 afterwards.
    wr8(u.common, STATUS, 0);
    u.ready = 0;
    pci::disable_master(u.bdf);
}

namespace {
u64 idx_on(Kd kd, u64 n) { return unit(kd, n).pci_index; }
u64 features_on(Kd kd, u64 n) { return unit(kd, n).features_lo | unit(kd, n).features_hi << 32; }
u64 queue_size_on(Kd kd, u64 n) { return unit(kd, n).queue_size; }
u64 notified_on(Kd kd, u64 n) { return unit(kd, n).notified; }
u64 link_up_on(Kd kd, u64 n) { return unit(kd, n).link_up; }
// Speed reads 0 while the link is down.
u64 link_speed_on(Kd kd, u64 n) { return unit(kd, n).link_up ? unit(kd, n).speed : 0; }
}  // namespace

using F = nicfields::Counters<unit>;

// Positional initialisation: the order must match the fields of netdev::NicOps exactly.
const netdev::NicOps OPS = {
    init_on,      present_on,   ready_on,    F::ready,      F::bdf,       idx_on,      F::irqs,
    F::rx_frames, F::tx_frames, F::tx_drops, F::rx_octets,  F::tx_octets, features_on, queue_size_on,
    msix_on,      notified_on,  link_up_on,  link_speed_on, F::mac_at,    rx_take_on,  rx_recycle_on,
    tx_room_on,   tx_frame_on,  poll_on,     irq_on,        shut_down_on, tx_queue_on, tx_flush_on,
};

}  // namespace virtio
