// The card table: the network subsystem's only view of its Ethernet cards.
// Probing walks the PCI table, picks a driver per function and gives up to
// eight cards a slot; everything else reaches a card through the switch
// functions below, which forward to the card's driver with its unit number.
// Frames go out only through tx_frame_on (or tx_queue_on and tx_flush_on),
// under the card's transmit lock.
// Card 0 is the uplink of the network task and the only card with an
// interrupt (vector 0x2D); every other card is polled.
#pragma once
#include "kernel/lib/types.hpp"

namespace netdev {

constexpr u64 CARDS = 8;
constexpr u64 NO_INDEX = 32;
constexpr u64 UNSUPPORTED_MAX = 16;
constexpr u64 VECTOR = 0x2D;

// card_kind
constexpr u64 KIND_NONE = 0, KIND_VIRTIO = 1, KIND_E1000 = 2, KIND_R8169 = 3, KIND_I219 = 4;
// nic_irq_kind
constexpr u64 IRQ_POLL = 0, IRQ_INTX = 1, IRQ_MSI = 2, IRQ_MSIX = 3;

// The operation set every Ethernet driver offers, each taking (kd, unit, ...).
struct NicOps {
    u64 (*init_on)(Kd, u64 unit, bool use_msix, bool want_irq, u64 vector);
    u64 (*present_on)(Kd, u64);
    u64 (*ready_on)(Kd, u64);
    u64 (*up_on)(Kd, u64);
    u64 (*bdf_on)(Kd, u64);
    u64 (*idx_on)(Kd, u64);
    u64 (*irqs_on)(Kd, u64);
    u64 (*rx_frames_on)(Kd, u64);
    u64 (*tx_frames_on)(Kd, u64);
    u64 (*tx_drops_on)(Kd, u64);
    u64 (*rx_octets_on)(Kd, u64);
    u64 (*tx_octets_on)(Kd, u64);
    u64 (*features_on)(Kd, u64);
    u64 (*queue_size_on)(Kd, u64);
    u64 (*msix_on)(Kd, u64);
    u64 (*notified_on)(Kd, u64);
    u64 (*link_up_on)(Kd, u64);
    u64 (*link_speed_on)(Kd, u64);
    u64 (*mac_at_on)(Kd, u64, u64 i);
    u64 (*rx_take_on)(Kd, u64, u64* frame, u64* token);
    void (*rx_recycle_on)(Kd, u64, u64 token);
    u64 (*tx_room_on)(Kd, u64);
    u64 (*tx_frame_on)(Kd, u64, u64 frame, u64 len);
    u64 (*poll_on)(Kd, u64);
    void (*irq_on)(Kd, u64);
    void (*shut_down_on)(Kd, u64);
    // Optional, in pairs: tx_frame_on split into queueing and one doorbell
    // for everything queued; a driver without them sends frame by frame.
    u64 (*tx_queue_on)(Kd, u64, u64 frame, u64 len);
    void (*tx_flush_on)(Kd, u64);
};

struct CardSlot {
    u64 kind, unit, pci_index;
};
struct Unsupported {
    u64 vendor, device, reason;
};
struct CardTable {
    CardSlot slot[CARDS];
    u64 probed;
    u64 unsupported_count;
    Unsupported unsupported[UNSUPPORTED_MAX];
};
CardTable& table(Kd kd);

void probe(Kd kd);
u64 driver_for(u64 vendor, u64 device, u64 revision);
u64 reason_for(u64 vendor, u64 device, u64 revision);
u64 kind_on(Kd kd, u64 card);
u64 unit_of(Kd kd, u64 card);
u64 vector_for(u64 card);
bool polled_on(Kd kd, u64 card);
u64 init_on(Kd kd, u64 card, bool use_msix, bool want_irq);
u64 init(Kd kd, bool use_msix, bool want_irq);
u64 irq_kind_on(Kd kd, u64 card);
u64 irq_kind(Kd kd);

// The switch and its card-0 twins.
#define NETDEV_QUERY(op)          \
    u64 op##_on(Kd kd, u64 card); \
    u64 op(Kd kd);
NETDEV_QUERY(present)
NETDEV_QUERY(ready)
NETDEV_QUERY(up)
NETDEV_QUERY(bdf)
NETDEV_QUERY(idx)
NETDEV_QUERY(irqs)
NETDEV_QUERY(rx_frames)
NETDEV_QUERY(tx_frames)
NETDEV_QUERY(tx_drops)
NETDEV_QUERY(rx_octets)
NETDEV_QUERY(tx_octets)
NETDEV_QUERY(features)
NETDEV_QUERY(queue_size)
NETDEV_QUERY(msix)
NETDEV_QUERY(notified)
NETDEV_QUERY(link_up)
NETDEV_QUERY(link_speed)
NETDEV_QUERY(poll)
#undef NETDEV_QUERY
u64 mac_at_on(Kd kd, u64 card, u64 i);
u64 mac_at(Kd kd, u64 i);
u64 rx_take_on(Kd kd, u64 card, u64* frame, u64* token);
u64 rx_take(Kd kd, u64* frame, u64* token);
void rx_recycle_on(Kd kd, u64 card, u64 token);
void rx_recycle(Kd kd, u64 token);
// The one way a frame reaches a card: every sender (the network task, the
// sharing router, sockets, ARP, the tunnel) calls this, and it holds the
// card's transmit lock while the driver fills its ring. 1 sent, 0 refused.
u64 tx_frame_on(Kd kd, u64 card, u64 frame, u64 len);
u64 tx_frame(Kd kd, u64 frame, u64 len);
// Card 0: a frame queued, the card told only at tx_flush (drivers without
// the split send it at once); every queued frame must be followed by a flush.
u64 tx_queue(Kd kd, u64 frame, u64 len);
void tx_flush(Kd kd);
// Free places in the card's ring, read under the same lock (a driver may
// reclaim sent descriptors while it counts).
u64 tx_room_on(Kd kd, u64 card);
u64 tx_room(Kd kd);
void irq_on(Kd kd, u64 card);
void irq(Kd kd);
void shut_down_on(Kd kd, u64 card);
void shut_down(Kd kd);
u64 rx_errors(Kd kd);
u64 oversize(Kd kd);
u64 rx_overflow(Kd kd);
void selftest(Kd kd);

// Unsupported cards and the reports.
void note_unsupported(Kd kd, u64 vendor, u64 device, u64 reason);
u64 unsupported_count(Kd kd);
u64 unsupported_vendor(Kd kd, u64 i);
u64 unsupported_device(Kd kd, u64 i);
u64 unsupported_reason(Kd kd, u64 i);
void print_kind(u64 kind);
void print_reason(u64 reason);
void tab_line(u64 vendor, u64 device, u64 revision);
void print_table(Kd kd);
void print_cards(Kd kd);
void print_inventory(Kd kd);

}  // namespace netdev
