// Per-window event rings: 32 events of 16 bytes per window, counted by two
// ever-growing words in the window record. A full ring gives up a pending
// pointer move first and only then its oldest event.
#include "kernel/arch/cpu.hpp"
#include "kernel/drv/hid/kbd.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/serial.hpp"
#include "kernel/wm/wm.hpp"

namespace wm {

namespace {
constexpr u64 RING = 32, EVENT_BYTES = 16, LOSS_LINES = 32;
static_assert(layout::WINDOW_EVENT_RINGS + SLOTS * RING * EVENT_BYTES <= layout::WINDOW_EVENT_RINGS + 0x2000);

struct Event {
    u64 type, data;
};
static_assert(sizeof(Event) == EVENT_BYTES);

Event& entry(Kd kd, u64 slot, u64 n) { return *reinterpret_cast<Event*>(ev_at(kd, slot, n)); }

// Each value keeps its low 16 bits: a lands in bits 32-47, b in 16-31 and c in 0-15.
u64 pack(u64 a, u64 b, u64 c) { return (a & 0xFFFF) << 32 | (b & 0xFFFF) << 16 | (c & 0xFFFF); }

void say_loss(Kd kd, u64 slot, u64 type, u64 pending) {
    const Win& r = win(kd, slot);
    serial::puts("wm: RINGVERLUST i="), serial::dec(slot);
    serial::puts(" id="), serial::dec(r.id);
    serial::puts(" typ="), serial::dec(type);
    serial::puts(" kind="), serial::dec(r.kind);
    serial::puts(" an="), serial::dec(pending);
    serial::nl();
}
}  // namespace

InputLock::InputLock(Kd kd) : WordGuard(kd + layout::WM_INPUT_LOCK, cpu::here(kd)) {}

// Only the index is taken modulo RING. ev_written and ev_read grow without wrapping, and their
// difference is the number of waiting events.
u64 ev_at(Kd kd, u64 slot, u64 n) {
    return kd + layout::WINDOW_EVENT_RINGS + slot * RING * EVENT_BYTES + (n % RING) * EVENT_BYTES;
}

u64 mods_of(Kd kd) {
    return (kbd::g(kd, kbd::f::shift) == 1 ? 8 : 0) | (kbd::g(kd, kbd::f::ctrl) == 1 ? 0x10 : 0);
}

void ev_push(Kd kd, u64 slot, u64 type, u64 a, u64 b, u64 c) {
    InputLock lock(kd);
    if (!valid(kd, slot)) return;
    Globals& g = glob(kd);
    Win& r = win(kd, slot);
    // Type 1 events are counted before the terminal check, so they are counted even when not
    // queued.
    if (type == 1) r.keys += 1;
    // A kind-1 window with a tty queues nothing; the event is only counted.
    if (r.kind == 1 && r.tty != 0) {
        g.ev_to_tty += 1;
        return;
    }
    u64 data = pack(a, b, c), w = r.ev_written, rd = r.ev_read;
    // When the newest waiting event is also type 4, its data is overwritten instead of adding an
    // entry. Only the latest position survives.
    if (type == 4 && w > rd && entry(kd, slot, w - 1).type == 4) {
        entry(kd, slot, w - 1).data = data;
        g.ev_merged += 1;
        return;
    }
    // On a full ring, the oldest waiting type-4 event is removed by shifting the later events down
    // one place, which frees the last position. Without one, the oldest event is discarded by
    // advancing the read counter, and only the first 32 losses are logged.
    if (w - rd >= RING) {
        u64 m = rd;
        while (m < w && entry(kd, slot, m).type != 4) ++m;
        if (m < w) {
            for (u64 k = m; k + 1 < w; ++k) entry(kd, slot, k) = entry(kd, slot, k + 1);
            w -= 1;
            r.ev_written = w;
            g.ev_merged += 1;
        } else {
            if (g.ev_drops < LOSS_LINES) say_loss(kd, slot, type, w - rd);
            r.ev_read = rd + 1;
            g.ev_drops += 1;
        }
    }
    Event& e = entry(kd, slot, w);
    e.type = type;
    e.data = data;
    r.ev_written = w + 1;
    g.ev_pushes += 1;
}

u64 ev_waiting(Kd kd, u64 slot) {
    if (!valid(kd, slot)) return 0;
    const Win& r = win(kd, slot);
    return r.ev_written - r.ev_read;
}

u64 ev_pop(Kd kd, u64 slot, u64 record) {
    InputLock lock(kd);
    // ev_waiting also rejects invalid slots, so no record is written for them.
    if (ev_waiting(kd, slot) == 0) return 0;
    Win& r = win(kd, slot);
    const Event& e = entry(kd, slot, r.ev_read);
    u64* out = reinterpret_cast<u64*>(record);
    out[0] = e.type;
    out[1] = e.data;
    r.ev_read += 1;
    glob(kd).ev_pops += 1;
    return 1;
}

// Only the slot range is checked here, not whether the window is valid.
u64 win_keys(Kd kd, u64 slot) { return slot < SLOTS ? win(kd, slot).keys : 0; }

}  // namespace wm
