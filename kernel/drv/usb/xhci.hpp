// The xHCI driver: one controller at a time, its rings (one command ring,
// sixteen transfer rings tied to endpoint records, one event-ring segment),
// commands, control/bulk/interrupt transfers and root ports. Every structure
// the controller sees lies at a fixed place in kdata. Events only raise
// counters; whoever waits polls the drain until its counter has moved.
#pragma once
#include "kernel/lib/types.hpp"

namespace xhci {

constexpr u64 VECTOR = 0x2B;
constexpr u64 EPS = 16;            // endpoint records and transfer rings
constexpr u64 RING_TRBS = 16;      // per transfer ring, the last is the Link TRB
constexpr u64 CMD_TRBS = 128;      // command ring, the last is the Link TRB
constexpr u64 EVENT_TRBS = 256;
constexpr u64 POLLS = 2000000;     // drains a waiter polls before it gives up
constexpr u64 GONE_POLLS = 256;    // drains between looks at a waiting device's root port
constexpr u64 NO_COMPLETION = 0xFF;
constexpr u64 IRQ_INTX = 0, IRQ_MSIX = 1, IRQ_MSI = 2;

// Completion codes the driver acts on.
constexpr u64 CC_SUCCESS = 1, CC_BABBLE = 3, CC_STALL = 6, CC_SHORT = 13;

// xhci_state, u64 fields in this order.
struct State {
    u64 base, op, rt, db, bdf, running, max_slots, ports, ctx_size;
    u64 cmd_enq, cmd_cycle, ev_deq, ev_cycle;
    u64 cmd_done, last_code, last_slot, irqs, events, cmds, errors, eps, irq_kind, unit;
    u64 leg_cap, leg_before, leg_after, leg_wait, leg_forced, halted, reset_done, hciversion, bar0;
    u64 reset_fails, reset_preenabled;
    u64 walking;  // 1 while a CPU walks the event ring
};
static_assert(sizeof(State) <= 64 * 8);

// xhci_endpoint_record
struct Ep {
    u64 slot, dci, ring, enq, cycle, seq, code, residue;
};

State& st(Kd kd);
Ep& ep(Kd kd, u64 i);

// Controllers on the PCI bus.
bool is_hc(Kd kd, u64 i);
u64 count_hc(Kd kd);
bool present(Kd kd);
u64 nth_hc(Kd kd, u64 n);

// Bring-up and teardown.
u64 init_at(Kd kd, u64 unit, u64 irq_on);
void teardown(Kd kd);
bool handover(Kd kd);
u64 xecp_first(u64 base);
u64 xecp_find(u64 base, u64 id);
bool halt(Kd kd);
bool reset(Kd kd);
bool scratchpad(Kd kd);
u64 max_slot(Kd kd);
u64 dctx_bytes(Kd kd);
void udelay(Kd kd, u64 us);

// Getters.
bool ready(Kd kd);
u64 slots(Kd kd);
u64 ports(Kd kd);
u64 ctx_size(Kd kd);
u64 bdf(Kd kd);
u64 irqs(Kd kd);
u64 events(Kd kd);
u64 cmds(Kd kd);
u64 errors(Kd kd);
u64 usbsts(Kd kd);
u64 iman(Kd kd);
// The page-directory entry of the register window (diagnostics).
u64 bar_pde(Kd kd);

// Rings, commands and events.
void trb(u64 addr, u64 param, u64 status, u64 control);
u64 ring_push(Kd kd, u64 i, u64 param, u64 status, u64 control);
void doorbell(Kd kd, u64 slot, u64 target);
u64 command(Kd kd, u64 param, u64 status, u64 control);
u64 ep_find(Kd kd, u64 slot, u64 dci);
u64 ep_open(Kd kd, u64 slot, u64 dci);
void ep_reset_ring(Kd kd, u64 i);
void forget_slot(Kd kd, u64 slot);
u64 ep_ring(Kd kd, u64 i);
u64 ep_seq(Kd kd, u64 i);
u64 ep_code(Kd kd, u64 i);
u64 drain(Kd kd);
void irq(Kd kd);

u64 slot_enable(Kd kd);
u64 slot_disable(Kd kd, u64 slot);
u64 address_device(Kd kd, u64 slot, bool bsr);
u64 configure_endpoint(Kd kd, u64 slot);
u64 evaluate_context(Kd kd, u64 slot);
u64 reset_endpoint(Kd kd, u64 slot, u64 dci);
u64 set_dequeue(Kd kd, u64 slot, u64 dci, u64 i);

u64 in_control(Kd kd);
u64 in_slot(Kd kd);
u64 in_ep(Kd kd, u64 dci);
u64 devctx(Kd kd, u64 slot);
void dcbaa_set(Kd kd, u64 slot, u64 addr);
u64 dev_ctx(Kd kd, u64 slot);
u64 ep_state(Kd kd, u64 slot, u64 dci);
bool ep_halted(Kd kd, u64 slot, u64 dci);

// Transfers: bytes moved, or a negative xhci_transfer_result.
i64 control(Kd kd, u64 slot, u64 req_type, u64 req, u64 value, u64 index, u64 length, u64 buf, bool dir_in);
i64 bulk(Kd kd, u64 slot, u64 dci, u64 buf, u64 length);
u64 int_queue(Kd kd, u64 slot, u64 dci, u64 buf, u64 length);
bool wait_ep(Kd kd, u64 i, u64 target);

// Root ports (1-based).
u64 portsc(Kd kd, u64 p);
void portsc_write(Kd kd, u64 p, u64 v);
u64 port_connected(Kd kd, u64 p);
u64 port_enabled(Kd kd, u64 p);
u64 port_speed(Kd kd, u64 p);
u64 port_has_change(Kd kd, u64 p);
void port_power(Kd kd, u64 p);
u64 power_all(Kd kd);
void port_clear_changes(Kd kd, u64 p);
u64 port_reset(Kd kd, u64 p);
u64 reset_fails(Kd kd);
u64 reset_vorbelegt(Kd kd);

// Serial reports and the handover self-test.
void bericht(Kd kd);
void header_line(Kd kd, u64 unit);
void xecp_line(Kd kd, u64 unit);
void leg_line(Kd kd, u64 unit);
void port_lines(Kd kd, u64 unit);
void port_line(Kd kd, u64 p);
void legtest(Kd kd);
// Every xHCI function on the bus, without bringing any up.
void uebersicht(Kd kd);

}  // namespace xhci
