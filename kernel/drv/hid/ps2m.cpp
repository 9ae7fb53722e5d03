/*
 * Drives the PS/2 mouse on the 8042 auxiliary port and keeps the shared pointer record that every
 * mouse source updates. init clears the record, centres the pointer and runs setup, which enables
 * the port, resets the mouse, probes for a wheel ID and turns on reporting. Bytes reach consume
 * from irq or poll_one, and consume assembles 3- or 4-byte packets by phase before calling apply;
 * usb_packet fills the same byte fields and calls apply directly. apply moves the clamped
 * position, tracks buttons, clicks and wheel, and sets changed, which take_change reads and
 * clears.
 */
#include "kernel/drv/hid/ps2m.hpp"

#include "kernel/arch/arch.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/serial.hpp"

namespace ps2m {

namespace {

// Standard 8042 ports: 0x60 carries data, and 0x64 takes commands and returns status.
constexpr u16 DATA = 0x60, CMD = 0x64;
constexpr u64 WAIT_ROUNDS = 100000;
constexpr u64 ACK = 0xFA;

u64 rec(Kd kd) { return kd + layout::POINTER_STATE; }

// Waits for status bit 1 (input buffer full) to clear; after WAIT_ROUNDS it gives up, and cmd and
// put then drop their byte silently.
bool wait_write() {
    for (u64 i = 0; i < WAIT_ROUNDS; ++i)
        if ((serial::in8(CMD) & 2) == 0) return true;
    return false;
}

// Waits for status bit 0 (output buffer full), meaning a byte is ready at DATA.
bool wait_read() {
    for (u64 i = 0; i < WAIT_ROUNDS; ++i)
        if ((serial::in8(CMD) & 1) != 0) return true;
    return false;
}

void cmd(u64 b) {
    if (wait_write()) serial::out8(CMD, static_cast<u8>(b));
}
void put(u64 b) {
    if (wait_write()) serial::out8(DATA, static_cast<u8>(b));
}
// TIMEOUT is 0x100, which no 8-bit read can return, so callers can tell a timeout from any byte.
u64 take() { return wait_read() ? serial::in8(DATA) : TIMEOUT; }

// 0xD4 sends the next data byte to the auxiliary device rather than the keyboard; the return value
// is the mouse's reply, normally ACK.
u64 mouse_cmd(u64 b) {
    cmd(0xD4);
    put(b);
    return take();
}

void set_rate(u64 rate) {
    mouse_cmd(0xF3);
    mouse_cmd(rate);
}

// Negative values clamp to 0 and large ones to max: -3 gives 0, and 900 with max 799 gives 799.
u64 clamp(i64 v, u64 max) {
    if (v < 0) return 0;
    return static_cast<u64>(v) > max ? max : static_cast<u64>(v);
}

u64 setup(Kd kd) {
    // 0xA8 enables the auxiliary port; 0x20 asks for the controller configuration byte, which take
    // reads back.
    cmd(0xA8);
    cmd(0x20);
    u64 config = take();
    if (config == TIMEOUT) return 0;
    cmd(0x60);
    // Clears config bit 5 (auxiliary clock disabled) and sets bit 1 (auxiliary interrupt enabled).
    put((config & 0xDF) | 0x02);
    // After a reset the mouse answers ACK, then 0xAA for a passed self-test, then its ID byte,
    // which is discarded.
    if (mouse_cmd(0xFF) != ACK) return 0;
    if (take() != 0xAA) return 0;
    take();
    mouse_cmd(0xF6);
    // Setting the rates 200, 100, 80 in this order and then asking for the ID with 0xF2 makes a
    // wheel mouse report ID 3 or 4, which switches consume to 4-byte packets.
    set_rate(200);
    set_rate(100);
    set_rate(80);
    mouse_cmd(0xF2);
    u64 got = take();
    if (got == 3 || got == 4) s(kd, f::id, got);
    set_rate(100);
    if (mouse_cmd(0xF4) != ACK) return 0;
    // Drains at most 32 stale bytes so the first packet starts cleanly at phase 0.
    for (u64 i = 0; i < 32 && (status() & 1) != 0; ++i) (void)serial::in8(DATA);
    s(kd, f::phase, 0);
    s(kd, f::present, 1);
    return 1;
}

}  // namespace

// Fields are byte offsets into the pointer_state region inside kd, read and written through
// kstate.
u64 g(Kd kd, u64 field) { return kstate::get(rec(kd), field); }
void s(Kd kd, u64 field, u64 v) { kstate::set(rec(kd), field, v); }

u64 status() { return serial::in8(CMD); }

// Combines a byte with its sign bit into a 9-bit value: 0xFA with the sign bit set gives 250 - 256
// = -6.
i64 delta(u64 byte, bool negative) {
    i64 b = static_cast<i64>(byte & 0xFF);
    return negative ? b - 256 : b;
}

// The maximum is size - 1, and a size of zero gives 0; a pointer already past the new edge is
// pulled onto it.
void set_bounds(Kd kd, u64 width, u64 height) {
    u64 mx = width == 0 ? 0 : width - 1, my = height == 0 ? 0 : height - 1;
    s(kd, f::max_x, mx);
    s(kd, f::max_y, my);
    if (x(kd) > mx) s(kd, f::x, mx);
    if (y(kd) > my) s(kd, f::y, my);
}

// Runs with interrupts saved so an IRQ can't consume bytes while the record is cleared and the
// controller is set up; returns setup's 1 or 0.
u64 init(Kd kd, u64 width, u64 height) {
    u64 flags = arch::irq_save();
    constexpr u64 CLEARED[] = {f::present, f::id,    f::phase,   f::buttons, f::wheel,
                               f::packets, f::drops, f::moves, f::changed, f::clicks};
    for (u64 fld : CLEARED) s(kd, fld, 0);
    set_bounds(kd, width, height);
    s(kd, f::x, width / 2);
    s(kd, f::y, height / 2);
    set_bounds(kd, width, height);
    u64 r = setup(kd);
    arch::irq_restore(flags);
    return r;
}

// Marks the pointer present and centres it without touching the controller; it does nothing if the
// pointer is already present, so an existing position survives.
void adopt(Kd kd, u64 width, u64 height) {
    if (present(kd)) return;
    set_bounds(kd, width, height);
    s(kd, f::x, width / 2);
    s(kd, f::y, height / 2);
    set_bounds(kd, width, height);
    s(kd, f::present, 1);
}

void set_pos(Kd kd, u64 nx, u64 ny) {
    s(kd, f::x, nx > g(kd, f::max_x) ? g(kd, f::max_x) : nx);
    s(kd, f::y, ny > g(kd, f::max_y) ? g(kd, f::max_y) : ny);
    s(kd, f::changed, 1);
}

// Status bits 6 and 7 flag overflow, and any packet with either set moves nothing. Y is subtracted
// because the mouse reports up as positive: dy 0xFA with sign moves y from 100 to 106.
void apply(Kd kd, u64 wheel_byte) {
    kstate::add(rec(kd), f::packets, 1);
    u64 st = g(kd, f::byte0);
    i64 dx = 0, dy = 0;
    if ((st & 0xC0) == 0) {
        dx = delta(g(kd, f::byte1), (st & 0x10) != 0);
        dy = delta(g(kd, f::byte2), (st & 0x20) != 0);
    }
    if (dx != 0 || dy != 0) {
        kstate::add(rec(kd), f::moves, 1);
        s(kd, f::x, clamp(static_cast<i64>(x(kd)) + dx, g(kd, f::max_x)));
        s(kd, f::y, clamp(static_cast<i64>(y(kd)) - dy, g(kd, f::max_y)));
        s(kd, f::changed, 1);
    }
    u64 b = st & 7, old = buttons(kd);
    if (b != old) {
        // Only a newly set button bit counts as a click, so releases don't add to clicks.
        if ((b & ~old) != 0) kstate::add(rec(kd), f::clicks, 1);
        s(kd, f::prev_buttons, old);
        s(kd, f::buttons, b);
        s(kd, f::changed, 1);
    }
    // A wheel byte of 1 steps up and 0x0F (-1 in four bits) steps down; any other value leaves the
    // wheel unchanged.
    if (wheel_byte == 1 || wheel_byte == 0x0F) {
        s(kd, f::wheel, wheel_byte == 1 ? wrap_add(wheel(kd), u64{1}) : wrap_sub(wheel(kd), u64{1}));
        s(kd, f::changed, 1);
    }
}

// Without a wheel, apply gets 0, so the wheel counter does not change.
void usb_packet(Kd kd, u64 status_, u64 dx, u64 dy, u64 wheel_byte, bool has_wheel) {
    s(kd, f::byte0, status_ & 0xFF);
    s(kd, f::byte1, dx & 0xFF);
    s(kd, f::byte2, dy & 0xFF);
    if (has_wheel) s(kd, f::byte3, wheel_byte);
    apply(kd, has_wheel ? wheel_byte : 0);
}

void consume(Kd kd, u64 b) {
    switch (g(kd, f::phase)) {
        case 0:
            // Bit 3 is always set in a packet's first byte; a byte without it is dropped so the
            // stream can resynchronise.
            if ((b & 0x08) == 0) {
                kstate::add(rec(kd), f::drops, 1);
                return;
            }
            s(kd, f::byte0, b);
            s(kd, f::phase, 1);
            return;
        case 1:
            s(kd, f::byte1, b);
            s(kd, f::phase, 2);
            return;
        case 2:
            s(kd, f::byte2, b);
            // Only mice that reported ID 3 or 4 send a fourth (wheel) byte.
            if (id(kd) == 3 || id(kd) == 4) {
                s(kd, f::phase, 3);
                return;
            }
            s(kd, f::phase, 0);
            apply(kd, 0);
            return;
        default:
            s(kd, f::byte3, b);
            s(kd, f::phase, 0);
            apply(kd, b);
            return;
    }
}

void irq(Kd kd) {
    kstate::add(rec(kd), f::irqs, 1);
    // Bits 0 and 5 together mean a byte from the auxiliary device, so keyboard bytes are left in
    // the controller.
    if ((status() & 0x21) == 0x21)
        consume(kd, serial::in8(DATA));
    else
        kstate::add(rec(kd), f::spurious, 1);
}

// Same check as irq but with interrupts off; returns 1 when it consumed a byte.
u64 poll_one(Kd kd) {
    u64 flags = arch::irq_save();
    u64 r = 0;
    if ((status() & 0x21) == 0x21) {
        kstate::add(rec(kd), f::polls, 1);
        consume(kd, serial::in8(DATA));
        r = 1;
    }
    arch::irq_restore(flags);
    return r;
}

// The stored sense is inverted: irq_mode 0 means polling.
void set_poll(Kd kd, bool on) { s(kd, f::irq_mode, on ? 0 : 1); }
bool polling(Kd kd) { return g(kd, f::irq_mode) == 0; }
u64 changed(Kd kd) { return g(kd, f::changed); }
bool take_change(Kd kd) {
    bool was = changed(kd) != 0;
    s(kd, f::changed, 0);
    return was;
}
bool present(Kd kd) { return g(kd, f::present) != 0; }
u64 id(Kd kd) { return g(kd, f::id); }
u64 x(Kd kd) { return g(kd, f::x); }
u64 y(Kd kd) { return g(kd, f::y); }
u64 buttons(Kd kd) { return g(kd, f::buttons); }
u64 wheel(Kd kd) { return g(kd, f::wheel); }
u64 packets(Kd kd) { return g(kd, f::packets); }
u64 drops(Kd kd) { return g(kd, f::drops); }
u64 moves(Kd kd) { return g(kd, f::moves); }
u64 clicks(Kd kd) { return g(kd, f::clicks); }
u64 irqs(Kd kd) { return g(kd, f::irqs); }
u64 polls(Kd kd) { return g(kd, f::polls); }
u64 spurious(Kd kd) { return g(kd, f::spurious); }

void reset_counters(Kd kd) {
    constexpr u64 COUNTERS[] = {f::packets, f::drops, f::moves, f::clicks, f::irqs, f::polls, f::spurious, f::wheel};
    for (u64 fld : COUNTERS) s(kd, fld, 0);
}

// Returns how many of selftest_max checks passed; the drop check always counts. The packet 0x48
// sets the X-overflow bit, so the position must stay at 200. The pointer is moved around and ends
// centred.
u64 selftest(Kd kd) {
    u64 n = 0;
    auto packet = [&](u64 st, u64 dx, u64 dy) { usb_packet(kd, st, dx, dy, 0, false); };
    if (present(kd)) ++n;
    if (x(kd) <= g(kd, f::max_x) && y(kd) <= g(kd, f::max_y)) ++n;
    set_pos(kd, g(kd, f::max_x) + 500, g(kd, f::max_y) + 500);
    if (x(kd) == g(kd, f::max_x) && y(kd) == g(kd, f::max_y)) ++n;
    set_pos(kd, 0, 0);
    if (x(kd) == 0 && y(kd) == 0) ++n;
    s(kd, f::phase, 0);
    s(kd, f::byte0, 0);
    kstate::add(rec(kd), f::drops, 1);
    ++n;
    set_pos(kd, 100, 100);
    packet(0x28, 0, 0xFA);
    if (y(kd) == 106 && x(kd) == 100) ++n;
    set_pos(kd, 100, 100);
    packet(0x08, 7, 0);
    if (x(kd) == 107) ++n;
    u64 c0 = clicks(kd);
    packet(0x09, 0, 0);
    if (buttons(kd) == 1 && clicks(kd) == c0 + 1) ++n;
    packet(0x08, 0, 0);
    if (buttons(kd) == 0 && clicks(kd) == c0 + 1) ++n;
    set_pos(kd, 200, 200);
    packet(0x48, 200, 200);
    if (x(kd) == 200 && y(kd) == 200) ++n;
    set_pos(kd, g(kd, f::max_x) / 2, g(kd, f::max_y) / 2);
    return n;
}

}  // namespace ps2m
