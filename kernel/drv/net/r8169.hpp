// Realtek Ethernet controllers with the C+ descriptor rings: RTL8169/8168,
// RTL8125 and the RTL8139C+, for two units. One receive and one transmit
// ring of 128 descriptors with 2 KiB buffers; receive buffers are handed
// back by flipping OWN, so no tail register is needed.
#pragma once
#include "kernel/lib/types.hpp"
#include "kernel/net/netdev.hpp"

namespace r8169 {

constexpr u64 RING = 128;
constexpr u64 BUF = 2048;
constexpr u64 RUN_FRAMES = 130;
constexpr u64 needs_cplus_rev = 0x8139;

struct Unit {
    u64 mmio, bdf, idx, ready, mac, ring, rx_next, tx_next, tx_clean, irqs, rx_frames, tx_frames, rx_octets,
        tx_octets, tx_drops, link, device_id, variant, rx_errors, oversize, revision, bar, link_changes,
        rx_overflows, speed;
};
Unit& unit(Kd kd, u64 n);

extern const netdev::NicOps OPS;

bool supports(u64 device);
u64 variant_of(u64 device);
bool is_8125(u64 device);
bool usable(Kd kd, u64 index);
u64 find(Kd kd, u64 unit);
u64 find_bar(Kd kd, u64 index);

u64 init_on(Kd kd, u64 unit, bool use_msix, bool want_irq, u64 vector);
// The bring-up after the register block is mapped at mmio (idx, bdf and
// variant of the unit already set).
u64 bring_up(Kd kd, u64 unit, u64 mmio, bool want_irq, u64 vector);
u64 rx_take_on(Kd kd, u64 unit, u64* frame, u64* token);
void rx_recycle_on(Kd kd, u64 unit, u64 token);
u64 tx_room_on(Kd kd, u64 unit);
u64 tx_frame_on(Kd kd, u64 unit, u64 frame, u64 len);
void irq_on(Kd kd, u64 unit);
void read_link(Kd kd, u64 unit);
u64 mdio_read(Kd kd, u64 unit, u64 reg);
bool mdio_write(Kd kd, u64 unit, u64 reg, u64 value);
u64 rx_errors_on(Kd kd, u64 unit);
u64 oversize_on(Kd kd, u64 unit);
u64 rx_overflow_on(Kd kd, u64 unit);
void print_regs_on(Kd kd, u64 unit);
void selftest_on(Kd kd, u64 unit);

}  // namespace r8169
