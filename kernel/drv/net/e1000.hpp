// Intel gigabit Ethernet: the discrete 8254x/82574 controllers (family 0)
// and the ICH/PCH integrated LAN (family 1), two units between them. One
// receive and one transmit ring of 32 legacy descriptors with 2 KiB
// buffers; interrupts only read and acknowledge the cause.
#pragma once
#include "kernel/lib/types.hpp"
#include "kernel/net/netdev.hpp"

namespace e1000 {

constexpr u64 RING = 32;
constexpr u64 BUF = 2048;
constexpr u64 GIVE_BATCH = RING / 4;  // receive descriptors returned per tail write
constexpr u64 RUN_FRAMES = 34;
constexpr u64 SW_FORCE_ICH = 1, SW_FAIL_RESET = 2, SW_FORCE_INTX = 4;
constexpr u64 WARN_STORM = 0x200;

struct Unit {
    u64 mmio, bdf, idx, ready, mac, ring, rx_next, tx_next, irqs, rx_frames, tx_frames, rx_octets, tx_octets,
        tx_drops, link, device_id, family, phy_id, swflag_held, saved_mac, speed, step, warn, irq_mode, gsi,
        empty_irqs, storm, switches, present, storm_start;
    u64 rx_held;  // bit i: receive buffer i is with the caller
    u64 rx_tail;  // the descriptor RDT last named (held back from the controller)
    u64 rx_bad;   // received descriptors dropped: error, split frame or a length outside the buffer
    u64 tx_head;  // TDH as last read: the controller's head only moves on from there
    u64 tx_tail;  // the TDT last written: descriptors from there to tx_next wait for the next write
};
Unit& unit(Kd kd, u64 n);

extern const netdev::NicOps OPS;

bool supports_8254x(u64 device);
bool supports_ich(u64 device);
bool supports(u64 device);
u64 family_of(u64 device);
void set_flags(Kd kd, bool force_ich, bool fail_reset, bool force_intx);
bool tflag(Kd kd, u64 mask);
u64 find(Kd kd, u64 unit);

u64 init_on(Kd kd, u64 unit, bool use_msix, bool want_irq, u64 vector);
u64 rx_take_on(Kd kd, u64 unit, u64* frame, u64* token);
void rx_recycle_on(Kd kd, u64 unit, u64 token);
u64 tx_room_on(Kd kd, u64 unit);
u64 tx_frame_on(Kd kd, u64 unit, u64 frame, u64 len);
// tx_frame_on in two halves: queue frames, then one tail write for them all.
u64 tx_queue_on(Kd kd, u64 unit, u64 frame, u64 len);
void tx_flush_on(Kd kd, u64 unit);
void irq_on(Kd kd, u64 unit);
u64 irq_mode_on(Kd kd, u64 unit);
u64 rx_bad_on(Kd kd, u64 unit);
u64 warn_on(Kd kd, u64 unit);
u64 step_on(Kd kd, u64 unit);
u64 storm_on(Kd kd, u64 unit);

}  // namespace e1000
