/*
 * Chooses a driver for each Ethernet PCI function and forwards the generic card operations to it.
 * probe walks the PCI list once, on first use by kind_on, unsupported_count or the reports, and
 * fills the card table with each card's kind, its unit number within that driver and its PCI
 * index, while noting functions with no driver together with a reason code. Every query or
 * operation looks up the driver table for the card's kind and calls it with the unit, giving a
 * fixed empty value when there is no driver. Send-side calls take a per-card lock word first. The
 * calls without "_on" act on card 0, the only card given an interrupt vector.
 */
#include "kernel/net/netdev.hpp"

#include "kernel/arch/cpu.hpp"
#include "kernel/bus/pci.hpp"
#include "kernel/diag/chipname.hpp"
#include "kernel/drv/blk/virtio.hpp"
#include "kernel/drv/net/e1000.hpp"
#include "kernel/drv/net/r8169.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/serial.hpp"
#include "kernel/sync/atomic.hpp"

namespace netdev {

namespace {

// The two Intel kinds share e1000's table. KIND_NONE and any unknown kind give nullptr, which
// every caller below turns into its empty result.
const NicOps* ops_for(u64 kind) {
    switch (kind) {
        case KIND_VIRTIO:
            return &virtio::OPS;
        case KIND_E1000:
        case KIND_I219:
            return &e1000::OPS;
        case KIND_R8169:
            return &r8169::OPS;
        default:
            return nullptr;
    }
}

// Goes through kind_on, so the first call on any card runs probe.
const NicOps* ops_of(Kd kd, u64 card) { return ops_for(kind_on(kd, card)); }

// The drivers keep no lock of their own: the ring's producer index and the
// reclaim of sent descriptors belong to whoever holds the card's word.
// One lock word per card (0 free, else the holder's CPU + 1), at the start
// of the mended races' block.
constexpr u64 TX_LOCKS = layout::MEND_REGION;
// Lock word n sits at TX_LOCKS + 8*n, so the CARDS words must end before the report region begins.
static_assert(TX_LOCKS + CARDS * 8 <= layout::REPORT_REGION);
// Passes cpu::here as the holder value. Each send-side call below builds one before calling the
// driver, so the driver call runs inside the guard's scope.
class TxLock : public WordGuard {
public:
    TxLock(Kd kd, u64 card) : WordGuard(kd + TX_LOCKS + 8 * card, cpu::here(kd)) {}
};

// Offset 8 of PCI configuration space is the revision ID.
u64 revision_of(Kd kd, u64 index) { return pci::cfg_read8(pci::get(kd, index, pci::F_BDF), 8); }

// PCI class 2 is a network controller and subclass 0 is Ethernet. probe passes true and so sees
// only Ethernet functions, while print_inventory passes false and also lists other network
// controllers.
bool is_class(Kd kd, u64 i, bool ethernet_only) {
    if (pci::get(kd, i, pci::F_CLASS) != 2) return false;
    return !ethernet_only || pci::get(kd, i, pci::F_SUBCLASS) == 0;
}

}  // namespace

// The table sits at a fixed offset from kd, and the assert keeps it inside the space reserved for
// it.
static_assert(sizeof(CardTable) <= layout::NET_CARD_TABLE_SIZE);
CardTable& table(Kd kd) { return *reinterpret_cast<CardTable*>(kd + layout::NET_CARD_TABLE); }

// Depends only on the IDs, so probe and tab_line always agree. For the Realtek vendor ID, the
// device r8169::needs_cplus_rev with revision 0x10 gets KIND_NONE, and with 0x20 it gets
// KIND_R8169. For Intel, the 8254x list is checked before the ICH list.
u64 driver_for(u64 vendor, u64 device, u64 revision) {
    if (vendor == 0x1AF4) return device == 0x1000 || device == 0x1041 ? KIND_VIRTIO : KIND_NONE;
    if (vendor == 0x10EC) {
        if (!r8169::supports(device)) return KIND_NONE;
        if (device == r8169::needs_cplus_rev && revision < 0x20) return KIND_NONE;
        return KIND_R8169;
    }
    if (vendor == 0x8086) {
        if (e1000::supports_8254x(device)) return KIND_E1000;
        if (e1000::supports_ich(device)) return KIND_I219;
    }
    return KIND_NONE;
}

// Called only when driver_for gave KIND_NONE. The third argument is ignored. Intel devices are
// tried as igc, then igb, then i219, then wifi. 0 means there is no reason to print.
u64 reason_for(u64 vendor, u64 device, u64) {
    if (vendor == 0x10EC) {
        if (device == 0x8139) return 4;
        if (device == 0xC821 || device == 0xC822 || device == 0xB822 || device == 0xC852 || device == 0xB852)
            return 3;
        return 5;
    }
    if (vendor == 0x8086) {
        if (chipname::intel_igc(device, false)) return 1;
        if (chipname::intel_igb(device, false)) return 2;
        if (chipname::intel_i219(device, false)) return 6;
        if (chipname::intel_wifi(device, false)) return 3;
        return 0;
    }
    if (vendor == 0x168C || vendor == 0x14C3) return 3;
    switch (vendor) {
        case 0x14E4:
        case 0x1969:
        case 0x1D6A:
        case 0x11AB:
        case 0x1022:
        case 0x10DE:
        case 0x1011:
        case 0x15AD:
            return 5;
        default:
            return 0;
    }
}

// Rebuilds the table from scratch: all slots are emptied and the unsupported list is reset before
// the walk.
void probe(Kd kd) {
    CardTable& t = table(kd);
    t.probed = 1;
    t.unsupported_count = 0;
    for (CardSlot& s : t.slot) s = CardSlot{KIND_NONE, 0, NO_INDEX};
    // Unit counters per driver family, so each driver numbers its own cards from 0.
    u64 units[3] = {0, 0, 0};  // virtio, e1000 family, r8169
    u64 next = 0;
    for (u64 i = 0; i < pci::count(kd) && i < pci::CAPACITY; ++i) {
        if (!is_class(kd, i, true)) continue;
        u64 vendor = pci::get(kd, i, pci::F_VENDOR), device = pci::get(kd, i, pci::F_DEVICE);
        u64 rev = revision_of(kd, i);
        u64 kind = driver_for(vendor, device, rev);
        // Functions with no driver are recorded in the unsupported list with their reason code.
        if (kind == KIND_NONE) {
            note_unsupported(kd, vendor, device, reason_for(vendor, device, rev));
            continue;
        }
        // A third card of one family, or any card past CARDS, is skipped without a note in the
        // unsupported list. With three virtio cards, they get units 0 and 1, and the third is
        // dropped.
        u64& unit = units[kind == KIND_VIRTIO ? 0 : kind == KIND_R8169 ? 2 : 1];
        if (next >= CARDS || unit >= 2) continue;
        t.slot[next++] = CardSlot{kind, unit++, i};
    }
}

// An out-of-range card gives KIND_NONE before the table is read.
u64 kind_on(Kd kd, u64 card) {
    if (card >= CARDS) return KIND_NONE;
    if (table(kd).probed == 0) probe(kd);
    return table(kd).slot[card].kind;
}

// Reads the slot without probing; every caller here reaches it after ops_of or kind_on has probed.
u64 unit_of(Kd kd, u64 card) { return table(kd).slot[card].unit; }
// Only card 0 gets VECTOR. 0 means the card has no vector and is polled.
u64 vector_for(u64 card) { return card == 0 ? VECTOR : 0; }
// True for every card with a driver other than card 0.
bool polled_on(Kd kd, u64 card) {
    return card < CARDS && kind_on(kd, card) != KIND_NONE && vector_for(card) == 0;
}

// Returns 0 when the card has no driver. vector_for decides whether the driver is handed a vector.
u64 init_on(Kd kd, u64 card, bool use_msix, bool want_irq) {
    const NicOps* o = ops_of(kd, card);
    return o ? o->init_on(kd, unit_of(kd, card), use_msix, want_irq, vector_for(card)) : 0;
}
u64 init(Kd kd, bool use_msix, bool want_irq) { return init_on(kd, 0, use_msix, want_irq); }

// Virtio picks MSI-X or INTx from its own state, the e1000 family reports its own mode, r8169 is
// always INTx, and a slot with no card is IRQ_POLL.
u64 irq_kind_on(Kd kd, u64 card) {
    switch (kind_on(kd, card)) {
        case KIND_VIRTIO:
            return virtio::msix_on(kd, unit_of(kd, card)) ? IRQ_MSIX : IRQ_INTX;
        case KIND_E1000:
        case KIND_I219:
            return e1000::irq_mode_on(kd, unit_of(kd, card));
        case KIND_R8169:
            return IRQ_INTX;
        default:
            return IRQ_POLL;
    }
}
u64 irq_kind(Kd kd) { return irq_kind_on(kd, 0); }

// Each use defines op_on(kd, card) and op(kd) for card 0. "empty" is what a card without a driver
// returns. idx uses NO_INDEX so that an absent card is never read as PCI index 0.
#define NETDEV_QUERY(op, empty)                                 \
    u64 op##_on(Kd kd, u64 card) {                              \
        const NicOps* o = ops_of(kd, card);                     \
        return o ? o->op##_on(kd, unit_of(kd, card)) : (empty); \
    }                                                           \
    u64 op(Kd kd) { return op##_on(kd, 0); }
NETDEV_QUERY(present, 0)
NETDEV_QUERY(ready, 0)
NETDEV_QUERY(up, 0)
NETDEV_QUERY(bdf, 0)
NETDEV_QUERY(idx, NO_INDEX)
NETDEV_QUERY(irqs, 0)
NETDEV_QUERY(rx_frames, 0)
NETDEV_QUERY(tx_frames, 0)
NETDEV_QUERY(tx_drops, 0)
NETDEV_QUERY(rx_octets, 0)
NETDEV_QUERY(tx_octets, 0)
NETDEV_QUERY(features, 0)
NETDEV_QUERY(queue_size, 0)
NETDEV_QUERY(msix, 0)
NETDEV_QUERY(notified, 0)
NETDEV_QUERY(link_up, 0)
NETDEV_QUERY(link_speed, 0)
NETDEV_QUERY(poll, 0)
#undef NETDEV_QUERY

u64 mac_at_on(Kd kd, u64 card, u64 i) {
    const NicOps* o = ops_of(kd, card);
    return o ? o->mac_at_on(kd, unit_of(kd, card), i) : 0;
}
u64 mac_at(Kd kd, u64 i) { return mac_at_on(kd, 0, i); }

// Takes no lock. The token it fills is what rx_recycle_on later hands back to the same driver.
u64 rx_take_on(Kd kd, u64 card, u64* frame, u64* token) {
    const NicOps* o = ops_of(kd, card);
    return o ? o->rx_take_on(kd, unit_of(kd, card), frame, token) : 0;
}
u64 rx_take(Kd kd, u64* frame, u64* token) { return rx_take_on(kd, 0, frame, token); }

void rx_recycle_on(Kd kd, u64 card, u64 token) {
    if (const NicOps* o = ops_of(kd, card)) o->rx_recycle_on(kd, unit_of(kd, card), token);
}
void rx_recycle(Kd kd, u64 token) { rx_recycle_on(kd, 0, token); }

// The room is read under the card's lock, so it cannot interleave with another CPU's send moving
// the ring index.
u64 tx_room_on(Kd kd, u64 card) {
    const NicOps* o = ops_of(kd, card);
    if (o == nullptr) return 0;
    TxLock hold(kd, card);
    return o->tx_room_on(kd, unit_of(kd, card));
}
u64 tx_room(Kd kd) { return tx_room_on(kd, 0); }

// Returns 0 when there is no driver. Otherwise it returns what the driver reports.
u64 tx_frame_on(Kd kd, u64 card, u64 frame, u64 len) {
    const NicOps* o = ops_of(kd, card);
    if (o == nullptr) return 0;
    TxLock hold(kd, card);
    return o->tx_frame_on(kd, unit_of(kd, card), frame, len);
}
u64 tx_frame(Kd kd, u64 frame, u64 len) { return tx_frame_on(kd, 0, frame, len); }

// Card 0 only. A driver without tx_queue_on sends at once through tx_frame_on, so the frame goes
// out either way, and tx_flush does nothing for that driver.
u64 tx_queue(Kd kd, u64 frame, u64 len) {
    const NicOps* o = ops_of(kd, 0);
    if (o == nullptr) return 0;
    TxLock hold(kd, 0);
    return o->tx_queue_on != nullptr ? o->tx_queue_on(kd, unit_of(kd, 0), frame, len)
                                     : o->tx_frame_on(kd, unit_of(kd, 0), frame, len);
}

// Returns before taking the lock when the driver has no flush step.
void tx_flush(Kd kd) {
    const NicOps* o = ops_of(kd, 0);
    if (o == nullptr || o->tx_flush_on == nullptr) return;
    TxLock hold(kd, 0);
    o->tx_flush_on(kd, unit_of(kd, 0));
}

// Takes no send lock, unlike the tx calls.
void irq_on(Kd kd, u64 card) {
    if (const NicOps* o = ops_of(kd, card)) o->irq_on(kd, unit_of(kd, card));
}
void irq(Kd kd) { irq_on(kd, 0); }

void shut_down_on(Kd kd, u64 card) {
    if (const NicOps* o = ops_of(kd, card)) o->shut_down_on(kd, unit_of(kd, card));
}
void shut_down(Kd kd) { shut_down_on(kd, 0); }

// Every driver counts the received frames it refused, so a frame whose
// length the card reports wrongly is never dropped unseen.
u64 rx_errors(Kd kd) {
    // Each driver keeps this count under its own name, so the switch picks the right reader for
    // card 0's kind.
    switch (kind_on(kd, 0)) {
        case KIND_R8169:
            return r8169::rx_errors_on(kd, unit_of(kd, 0));
        case KIND_VIRTIO:
            return virtio::rx_bad_on(kd, unit_of(kd, 0));
        case KIND_E1000:
        case KIND_I219:
            return e1000::rx_bad_on(kd, unit_of(kd, 0));
        default:
            return 0;
    }
}
// Only r8169 keeps this and the overflow count; every other kind reports 0.
u64 oversize(Kd kd) { return kind_on(kd, 0) == KIND_R8169 ? r8169::oversize_on(kd, unit_of(kd, 0)) : 0; }
u64 rx_overflow(Kd kd) {
    return kind_on(kd, 0) == KIND_R8169 ? r8169::rx_overflow_on(kd, unit_of(kd, 0)) : 0;
}

// Only r8169 cards are tested. Their registers are printed before the self-test runs.
void selftest(Kd kd) {
    for (u64 c = 0; c < CARDS; ++c) {
        if (kind_on(kd, c) != KIND_R8169) continue;
        r8169::print_regs_on(kd, unit_of(kd, c));
        r8169::selftest_on(kd, unit_of(kd, c));
    }
}

// ---- unsupported cards and the reports ----

void note_unsupported(Kd kd, u64 vendor, u64 device, u64 reason) {
    CardTable& t = table(kd);
    // Once UNSUPPORTED_MAX entries exist, further ones are dropped and the count stays at the
    // maximum.
    if (t.unsupported_count >= UNSUPPORTED_MAX) return;
    t.unsupported[t.unsupported_count++] = Unsupported{vendor, device, reason};
}

u64 unsupported_count(Kd kd) {
    if (table(kd).probed == 0) probe(kd);
    return table(kd).unsupported_count;
}
// These three read entries filled by probe. Call unsupported_count first so that probe has run and
// i can be kept below the count.
u64 unsupported_vendor(Kd kd, u64 i) { return table(kd).unsupported[i].vendor; }
u64 unsupported_device(Kd kd, u64 i) { return table(kd).unsupported[i].device; }
u64 unsupported_reason(Kd kd, u64 i) { return table(kd).unsupported[i].reason; }

// Names are indexed by kind value. Any kind above KIND_I219 prints "none".
void print_kind(u64 kind) {
    const char* names[] = {"none", "virtio-net", "e1000", "r8169", "i219"};
    serial::puts(kind <= KIND_I219 ? names[kind] : "none");
}

// Only codes 1 to 5 have text; any other code prints nothing.
void print_reason(u64 reason) {
    switch (reason) {
        case 1:
            serial::puts("igc silicon, advanced descriptors -- eigener Treiber noetig, e1000 passt NICHT");
            break;
        case 2:
            serial::puts("igb silicon, other queue set -- eigener Treiber noetig, e1000 passt NICHT");
            break;
        case 3:
            serial::puts("wifi, needs 802.11 + fw -- 802.11-MAC und Firmware fehlen");
            break;
        case 4:
            serial::puts("rtl8139 rev < 0x20, no C+ mode -- nur der alte Ring");
            break;
        case 5:
            serial::puts("other vendor, no driver -- kein Treiber in diesem Kern");
            break;
        default:
            break;
    }
}

// Shows the driver choice for an ID triple without any hardware present. The r8169 variant note
// comes from r8169::variant_of, and a reason is printed only when no driver matched.
void tab_line(u64 vendor, u64 device, u64 revision) {
    u64 kind = driver_for(vendor, device, revision);
    serial::puts("netdev: tab ");
    serial::hex(vendor);
    serial::puts(":");
    serial::hex(device);
    serial::puts(" rev=");
    serial::hex(revision);
    serial::puts(" -> ");
    print_kind(kind);
    if (kind == KIND_R8169) {
        u64 v = r8169::variant_of(device);
        serial::puts(v == 1   ? " (8139C+, gemessen)"
                     : v == 3 ? " (8125/8126, Quelle, NICHT gemessen)"
                              : " (8169/8168, Datenblatt)");
    }
    u64 reason = kind == KIND_NONE ? reason_for(vendor, device, revision) : 0;
    if (reason != 0) {
        serial::puts("  ");
        print_reason(reason);
    }
    if (chipname::has_name(vendor, device)) {
        serial::puts("  [");
        chipname::net(vendor, device);
        serial::puts("]");
    }
    serial::nl();
}

// Runs each fixed row through tab_line. It reads neither the card table nor the PCI list.
void print_table(Kd) {
    static const u16 ROWS[32][3] = {
        {0x1AF4, 0x1000, 0},    {0x1AF4, 0x1041, 1}, {0x8086, 0x100E, 3}, {0x8086, 0x10D3, 0},
        {0x8086, 0x15B7, 0},    {0x8086, 0x15B8, 0}, {0x8086, 0x0D4E, 0}, {0x10EC, 0x8139, 0x20},
        {0x10EC, 0x8139, 0x10}, {0x10EC, 0x8168, 0}, {0x10EC, 0x8169, 0}, {0x10EC, 0x8136, 0},
        {0x10EC, 0x8125, 0},    {0x10EC, 0x8126, 0}, {0x10EC, 0x3000, 0}, {0x8086, 0x15F3, 0},
        {0x8086, 0x15F2, 0},    {0x8086, 0x125C, 0}, {0x8086, 0x125B, 0}, {0x8086, 0x1533, 0},
        {0x8086, 0x1539, 0},    {0x8086, 0x1521, 0}, {0x8086, 0x2723, 0}, {0x8086, 0x2725, 0},
        {0x8086, 0xA0F0, 0},    {0x14E4, 0x165F, 0}, {0x1D6A, 0x07B1, 0}, {0x1D6A, 0x14C0, 0},
        {0x1969, 0xE0B1, 0},    {0x10EC, 0x8029, 0}, {0x14E4, 0x1686, 0}, {0x1234, 0x5678, 0},
    };
    for (const auto& r : ROWS) tab_line(r[0], r[1], r[2]);
}

// Probes first because slot[c].pci_index is read directly. Only cards with a driver are listed.
// Card 0 shows its vector, and the others print the polled text.
void print_cards(Kd kd) {
    if (table(kd).probed == 0) probe(kd);
    for (u64 c = 0; c < CARDS; ++c) {
        u64 kind = kind_on(kd, c);
        if (kind == KIND_NONE) continue;
        serial::puts("netdev: c");
        serial::dec(c);
        serial::puts("=");
        print_kind(kind);
        serial::puts(" bdf=");
        serial::hex(pci::get(kd, table(kd).slot[c].pci_index, pci::F_BDF));
        if (u64 v = vector_for(c)) {
            serial::puts("  vec=");
            serial::dec(v);
        } else {
            serial::puts("  abgefragt (kein Vektor frei)");
        }
        serial::nl();
    }
    for (u64 i = 0; i < unsupported_count(kd); ++i) {
        u64 vendor = unsupported_vendor(kd, i), device = unsupported_device(kd, i),
            reason = unsupported_reason(kd, i);
        serial::puts("netdev: no driver for");
        serial::puts(" ");
        serial::hex(vendor);
        serial::puts(":");
        serial::hex(device);
        if (reason != 0) {
            serial::puts("  ");
            print_reason(reason);
        }
        if (chipname::has_name(vendor, device)) {
            serial::puts("  [");
            chipname::net(vendor, device);
            serial::puts("]");
        }
        serial::nl();
    }
}

// Walks the PCI list itself, not the card table, so "driven" also counts cards that driver_for
// accepts but probe skipped for the unit or CARDS limit.
void print_inventory(Kd kd) {
    if (table(kd).probed == 0) probe(kd);
    u64 all = 0, driven = 0;
    for (u64 i = 0; i < pci::count(kd) && i < pci::CAPACITY; ++i) {
        if (!is_class(kd, i, false)) continue;
        ++all;
        u64 bdf = pci::get(kd, i, pci::F_BDF);
        u64 vendor = pci::get(kd, i, pci::F_VENDOR), device = pci::get(kd, i, pci::F_DEVICE);
        serial::puts("netdev: bestand ");
        pci::hexn(pci::bdf_bus(bdf), 2);
        serial::puts(":");
        pci::hexn(pci::bdf_dev(bdf), 2);
        serial::puts(".");
        pci::hexn(pci::bdf_fn(bdf), 1);
        serial::puts(" ");
        pci::hexn(vendor, 4);
        serial::puts(":");
        pci::hexn(device, 4);
        serial::puts(" ");
        chipname::net(vendor, device);
        serial::puts(" -> ");
        // A non-Ethernet function counts toward "all" but never toward "driven", so it shows up in
        // the final "ohne" total (all minus driven).
        if (pci::get(kd, i, pci::F_SUBCLASS) == 0) {
            u64 rev = revision_of(kd, i);
            u64 kind = driver_for(vendor, device, rev);
            if (kind != KIND_NONE) {
                print_kind(kind);
                ++driven;
            } else {
                serial::puts("kein Treiber");
                if (u64 reason = reason_for(vendor, device, rev)) {
                    serial::puts(": ");
                    print_reason(reason);
                }
            }
        } else {
            serial::puts("kein Treiber");
            serial::puts(" (kein Ethernet-Port)");
        }
        serial::nl();
    }
    serial::puts("netdev: bestand ");
    serial::dec(all);
    serial::puts(" geraete, ");
    serial::dec(driven);
    serial::puts(" mit treiber, ");
    serial::dec(all - driven);
    serial::puts(" ohne");
    serial::nl();
}

}  // namespace netdev
