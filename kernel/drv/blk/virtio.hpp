// virtio-net over the virtio 1.0 PCI transport: capabilities in
// configuration space, the common configuration structure and two split
// virtqueues (receive and transmit) of 64 entries with 2 KiB buffers.
// Units 0 and 1; any unit other than 0 selects the second record.
#pragma once
#include "kernel/lib/types.hpp"
#include "kernel/net/netdev.hpp"

namespace virtio {

constexpr u64 QUEUE = 64;
constexpr u64 HDR = 12;  // the virtio-net header in front of every frame
constexpr u64 BUF = 2048;
constexpr u64 RUN_FRAMES = 70;
constexpr u64 GIVE_BATCH = QUEUE / 4;  // receive buffers given back per notification check

struct Unit {
    u64 common, notify_base, notify_mult, isr, device_cfg, bdf, pci_index, ready, mac, ring;
    u64 rx_avail, rx_used_seen, tx_avail, rx_notify, tx_notify;
    u64 irqs, rx_frames, tx_frames, tx_drops, msix, queue_size, features_lo, features_hi;
    u64 rx_octets, tx_octets, notified, link_up, speed;
    u64 rx_held;  // bit i: receive buffer i is with the caller, not the device
    u64 rx_bad;   // used entries dropped: a length outside the buffer, or a buffer already lent out
    u64 tx_told;  // tx_avail as of the last transmit notification check
    u64 rx_told;  // rx_avail as of the last receive notification check
};
Unit& unit(Kd kd, u64 n);

extern const netdev::NicOps OPS;

u64 init_on(Kd kd, u64 unit, bool use_msix, bool want_irq, u64 vector);
// The bring-up once the unit's configuration regions are mapped (common,
// notify_base, notify_mult, isr, device_cfg, bdf and pci_index set).
u64 bring_up(Kd kd, u64 unit, bool use_msix, bool want_irq, u64 vector);
u64 present_on(Kd kd, u64 unit);
u64 ready_on(Kd kd, u64 unit);
u64 msix_on(Kd kd, u64 unit);
u64 rx_bad_on(Kd kd, u64 unit);
u64 rx_take_on(Kd kd, u64 unit, u64* frame, u64* token);
void rx_recycle_on(Kd kd, u64 unit, u64 token);
u64 tx_room_on(Kd kd, u64 unit);
u64 tx_frame_on(Kd kd, u64 unit, u64 frame, u64 len);
// tx_frame_on in two halves: publish frames, then one notification for all.
u64 tx_queue_on(Kd kd, u64 unit, u64 frame, u64 len);
void tx_flush_on(Kd kd, u64 unit);
u64 poll_on(Kd kd, u64 unit);
void irq_on(Kd kd, u64 unit);
void shut_down_on(Kd kd, u64 unit);

u64 find(Kd kd, u64 unit);
u64 find_vcap(u64 bdf, u64 cfg_type);

}  // namespace virtio
