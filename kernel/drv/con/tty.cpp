#include "kernel/drv/con/tty.hpp"

#include "kernel/lib/checked.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/serial.hpp"

namespace tty {

namespace {

constexpr u64 NL = 0x0A, CR = 0x0D;
constexpr u64 RECORD_WORDS = RECORD / 8;

// c_cc indices and their defaults.
constexpr u64 VINTR = 0, VQUIT = 1, VERASE = 2, VKILL = 3, VEOF = 4, VMIN = 6, VSUSP = 10;

u64 byte_at(Kd kd, u64 t, u64 ring, u64 count) { return kstate::get8(at(kd, t) + ring + count % RING); }

}  // namespace

u64 at(Kd kd, u64 t) { return kd + layout::TTY_RECORDS + index_in(t, COUNT) * RECORD; }
u64 g(Kd kd, u64 t, u64 field) { return kstate::get(at(kd, t), field); }
void s(Kd kd, u64 t, u64 field, u64 value) { kstate::set(at(kd, t), field, value); }
u64 global(Kd kd, u64 word) { return kstate::get(kd + layout::TTY_GLOBALS, 8 * index_in(word, 3)); }

bool valid(Kd kd, u64 t) { return t < COUNT && g(kd, t, f::in_use) != 0; }
u64 kind_of(Kd kd, u64 t) { return g(kd, t, f::kind); }

u64 peer_of(Kd kd, u64 t) {
    u64 p = g(kd, t, f::peer);
    return p == 0 || p > COUNT ? COUNT : p - 1;
}

u64 pgrp(Kd kd, u64 t) { return g(kd, t, f::pgrp); }
u64 sink(Kd kd, u64 t) { return g(kd, t, f::sink); }
void set_sink(Kd kd, u64 t, u64 v) { s(kd, t, f::sink, v); }

void reset(Kd kd, u64 t, u64 kind) {
    u64 base = at(kd, t);
    for (u64 i = 0; i < RECORD_WORDS; ++i) kstate::set(base, 8 * i, 0);
    s(kd, t, f::in_use, 1);
    s(kd, t, f::kind, kind);
    s(kd, t, f::lflag, 0x1B);
    s(kd, t, f::iflag, 0x100);
    s(kd, t, f::oflag, OPOST | ONLCR);
    s(kd, t, f::rows, 24);
    s(kd, t, f::cols, 80);
    s(kd, t, f::cc + 8 * VINTR, 0x03);
    s(kd, t, f::cc + 8 * VQUIT, 0x1C);
    s(kd, t, f::cc + 8 * VERASE, 0x7F);
    s(kd, t, f::cc + 8 * VKILL, 0x15);
    s(kd, t, f::cc + 8 * VEOF, 0x04);
    s(kd, t, f::cc + 8 * VMIN, 1);
    s(kd, t, f::cc + 8 * VSUSP, 0x1A);
}

void init(Kd kd) {
    for (u64 t = 0; t < COUNT; ++t) s(kd, t, f::in_use, 0);
    reset(kd, console(), KIND_CONSOLE);
    // The console neither echoes nor turns NL into CR NL: its output shares
    // the serial line with the kernel log.
    s(kd, console(), f::lflag, 0x13);
    s(kd, console(), f::oflag, 0);
    kstate::set(kd + layout::TTY_GLOBALS, 8 * G_UP, 1);
}

u64 waiting(Kd kd, u64 t) { return g(kd, t, f::in_w) - g(kd, t, f::in_r); }

u64 take(Kd kd, u64 t) {
    u64 r = g(kd, t, f::in_r);
    if (g(kd, t, f::in_w) == r) return EMPTY;
    u64 b = byte_at(kd, t, f::in_ring, r);
    s(kd, t, f::in_r, r + 1);
    return b;
}

u64 out_waiting(Kd kd, u64 t) { return g(kd, t, f::out_w) - g(kd, t, f::out_r); }

u64 out_take(Kd kd, u64 t) {
    u64 r = g(kd, t, f::out_r);
    if (g(kd, t, f::out_w) == r) return EMPTY;
    u64 b = byte_at(kd, t, f::out_ring, r);
    s(kd, t, f::out_r, r + 1);
    return b;
}

void oput(Kd kd, u64 t, u64 byte) {
    u64 w = g(kd, t, f::out_w);
    if (w - g(kd, t, f::out_r) >= RING) return;
    kstate::set8(at(kd, t) + f::out_ring + w % RING, byte & 0xFF);
    s(kd, t, f::out_w, w + 1);
    sched::poll_kick(kd);
}

void emit(Kd kd, u64 t, u64 byte) {
    switch (sink(kd, t)) {
        case SINK_PTY:
            if (peer_of(kd, t) >= COUNT) return;
            if (kind_of(kd, t) == KIND_LINE) {
                oput(kd, t, byte);
                return;
            }
            // Not built yet: the raw side feeds its peer through the line
            // discipline, which does not exist so far; the byte goes nowhere.
            return;
        case SINK_WINDOW:
            // Not built yet: the window-manager terminal window; the serial
            // line still gets the byte.
            serial::put(static_cast<u8>(byte & 0xFF));
            return;
        default:
            serial::put(static_cast<u8>(byte & 0xFF));
            return;
    }
}

u64 write_out(Kd kd, u64 t, u64 buf, u64 n) {
    if (!valid(kd, t)) return 0;
    u64 oflag = g(kd, t, f::oflag);
    bool crlf = (oflag & OPOST) != 0 && (oflag & ONLCR) != 0;
    for (u64 i = 0; i < n; ++i) {
        u64 b = kstate::get8(buf + i);
        if (crlf && b == NL) emit(kd, t, CR);
        emit(kd, t, b);
    }
    kstate::add(at(kd, t), f::written, n);
    return n;
}

u64 info(Kd, u64, u64) { return errno_::neg(errno_::enosys); }

}  // namespace tty
