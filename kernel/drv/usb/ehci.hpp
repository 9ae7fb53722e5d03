// The polled EHCI path: one USB 2.0 controller without interrupts or a
// clock (every wait is a count), fixed schedules in kdata, high-speed
// devices only (others go to the companion controller). It serves a boot
// keyboard read by polling and a stick read block by block for a self-test,
// and shares nothing with the xHCI stack.
#pragma once
#include "kernel/lib/types.hpp"

namespace ehci {

constexpr u64 FAILED = 0xFFFFFFFF;
constexpr u64 DEVS = 4;

// ehci_state, u64 fields in this order.
struct State {
    u64 base, op, bdf, ready, ports, hcc, caplen, eecp, handed_off, why, errors, ctrl_xfers;
    u64 devices, enums, next_addr, keyboard, msc, msc_blocks, msc_bsize, tag, msc_io, msc_errors;
    u64 keys, reports, polls, prev_mods, key_count;
    u64 key_ring[16];
};
static_assert(sizeof(State) <= 64 * 8);

// One device record.
struct Dev {
    u64 port, addr, mps0, kind, bulk_in, bulk_out, int_in, in_toggle, vendor, product, out_toggle, in_mps, out_mps;
};
static_assert(sizeof(Dev) <= 16 * 8);

State& st(Kd kd);
Dev& dev(Kd kd, u64 d);

bool present(Kd kd);
bool init(Kd kd);
void handoff(Kd kd, u64 index);
bool control(Kd kd, u64 addr, u64 mps, u64 type, u64 req, u64 value, u64 index, u64 length, u64 buf, bool dir_in);
u64 bulk(Kd kd, u64 addr, u64 ep, u64 mps, u64 length, u64 buf, bool dir_in, u64 toggle);
u64 toggle_after(u64 length, u64 mps, u64 toggle);
void int_arm(Kd kd, u64 addr, u64 ep, u64 mps, u64 length, u64 toggle);
bool port_reset(Kd kd, u64 p);
u64 portsc(Kd kd, u64 p);
void portsc_set(Kd kd, u64 p, u64 v);
void portsc_ack(Kd kd, u64 p, u64 bits);
u64 port_speed(Kd kd, u64 p);
bool await_qtd(Kd kd, u64 i);

// The boot stage and its device side.
void stage(Kd kd);
bool enumerate(Kd kd, u64 p);
// Polls the keyboard's interrupt transfer; true when a report was handled.
bool poll(Kd kd);
bool poll_once(Kd kd);
void kbd_report(Kd kd);
u64 usage_to_scan(u64 usage);
u64 scsi(Kd kd, u64 d, u64 length, bool dir_in, u64 buf);
bool msc_read(Kd kd, u64 lba, u64 dst);
// One block's check line.
void selftest_block(Kd kd, u64 lba);
// The "ehcitest" run after the stage: blocks 0, 1 and 64, 900 ticks of
// keyboard polling, then the report.
void selftest(Kd kd);
void report(Kd kd);

}  // namespace ehci
