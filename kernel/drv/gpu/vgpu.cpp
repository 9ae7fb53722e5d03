/*
 * Drives a virtio-gpu device over the virtio PCI transport. init finds the device, maps its
 * capability regions, resets and negotiates it, sets up control queue 0 in one run of frames, and
 * binds the framebuffer's back buffer as resource 1 on scanout 0; cursor queue 1 and cursor
 * resource 2 are optional extras. Control commands go out one chain at a time through befehl or
 * befehl_paar, which poll the used index until answered. All control-queue users take QueueHold on
 * State::busy, and present leans on its owed flag so damage left by a refused present is still
 * sent when the holder lets go.
 */
#include "kernel/drv/gpu/vgpu.hpp"

#include "kernel/arch/arch.hpp"
#include "kernel/arch/x86_64/apic.hpp"
#include "kernel/bus/pci.hpp"
#include "kernel/gfx/cursor.hpp"
#include "kernel/gfx/fb.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/serial.hpp"

namespace {

// State lives at a fixed offset inside kd, so it has to fit before the next reserved area.
static_assert(layout::VGPU_STATE + sizeof(vgpu::State) <= layout::VGPU_STATE_END);

// Common configuration registers.
constexpr u64 DEV_FEATURE_SEL = 0x00, DEV_FEATURE = 0x04, DRV_FEATURE_SEL = 0x08, DRV_FEATURE = 0x0C,
              DEV_STATUS = 0x14, Q_SELECT = 0x16, Q_SIZE = 0x18, Q_MSIX = 0x1A, Q_ENABLE = 0x1C,
              Q_NOTIFY_OFF = 0x1E, Q_DESC = 0x20, Q_DRIVER = 0x28, Q_DEVICE = 0x30;
// Offsets in the device-specific configuration region: pending event bits, the write-to-clear
// event register and the scanout count.
constexpr u64 CFG_EVENTS_READ = 0x00, CFG_EVENTS_CLEAR = 0x04, CFG_SCANOUTS = 0x08;
constexpr u64 CAP_COMMON = 1, CAP_NOTIFY = 2, CAP_ISR = 3, CAP_DEVICE = 4;
// Descriptor flags: F_NEXT chains to the descriptor named in next, F_WRITE marks a buffer the
// device writes into.
constexpr u64 F_NEXT = 1, F_WRITE = 2;
// Each response buffer is offered to the device at this length, which matches the 512 bytes kopf
// zeroes for a request.
constexpr u64 RESP_LEN = 512;

// Address of an offset inside the control-queue area; the offsets are the DESC..RESP_B constants.
u64 ring(Kd kd, u64 off) { return vgpu::st(kd).ctrl_ring + off; }

// Clears in 8-byte words, so an n that is not a multiple of 8 is rounded up to the next word.
void zero(u64 a, u64 n) {
    for (u64 i = 0; i < n; i += 8) kstate::set(a, i, 0);
}

// Waits until the device has answered every command published so far. A
// command given up on may still be answered late; counting from the index
// at the start of the wait would take that answer for the new command's.
bool wait_used(u64 used, u64 published) {
    // Indices are compared in 16 bits, as the ring stores them: with published 65537 and a used
    // index reading 1, (65537 - 1) & 0xFFFF is 0, so the wait ends.
    for (u64 i = 0; i < vgpu::POLLS; ++i) {
        if ((wrap_sub<u64>(published, vgpu::used_idx(used)) & 0xFFFF) == 0) return true;
        arch::pause();
    }
    return false;
}

// One user of the control queue at a time: presentation, the idle loop's
// event check and bring-up share its descriptors and buffers. A present
// that finds the queue taken (the timer's bottom half over a frame being
// sent) cannot wait for it; it leaves its damage owed, and whoever lets go
// of the queue presents it, so the newest picture reaches the host even
// when nothing is drawn after it.
struct QueueHold {
    // kd is kept so the destructor can find owed and call present.
    Kd kd;
    // Address of State::busy, used as the lock word for the atomics.
    u64 word;
    // Whether the compare-and-swap from 0 to 1 succeeded; callers must check this and back off
    // when it is false.
    bool held;
    explicit QueueHold(Kd k) : kd(k), word(reinterpret_cast<u64>(&vgpu::st(k).busy)) {
        held = machine::atomic_cas(word, 0, 1);
    }
    // busy is cleared before owed is read: a present that sets owed after that read finds busy at
    // 0 and takes the queue itself, and one that set it earlier is caught here. The present called
    // here takes the queue afresh through its own QueueHold.
    ~QueueHold() {
        if (!held) return;
        arch::atomic_store(word, 0);
        if (arch::atomic_load(reinterpret_cast<u64>(&vgpu::st(kd).owed)) != 0) vgpu::present(kd);
    }
    QueueHold(const QueueHold&) = delete;
    QueueHold& operator=(const QueueHold&) = delete;
};

}  // namespace

namespace vgpu {

// State sits at layout::VGPU_STATE inside kd; no storage of its own.
State& st(Kd kd) { return *reinterpret_cast<State*>(kd + layout::VGPU_STATE); }

u64 rd8(u64 b, u64 o) { return arch::dev_read8(b + o); }
u64 rd16(u64 b, u64 o) { return arch::dev_read16(b + o); }
u64 rd32(u64 b, u64 o) { return arch::dev_read32(b + o); }
void wr8(u64 b, u64 o, u64 v) { arch::dev_write8(b + o, narrow<u8>(v)); }
void wr16(u64 b, u64 o, u64 v) { arch::dev_write16(b + o, narrow<u16>(v)); }
void wr32(u64 b, u64 o, u64 v) { arch::dev_write32(b + o, narrow<u32>(v)); }
// Written as two 32-bit stores, low half first, to registers that take a 64-bit address.
void wr64(u64 b, u64 o, u64 v) {
    wr32(b, o, v & 0xFFFFFFFF);
    wr32(b, o + 4, v >> 32);
}

// Fills descriptor i of a table of 16-byte entries: 8-byte address, 4-byte length, 2-byte flags,
// 2-byte next index. narrow checks that len, flags and next fit.
void desc_set(u64 t, u64 i, u64 addr, u64 len, u64 flags, u64 next) {
    u64 d = t + 16 * i;
    kstate::set(d, 0, addr);
    *reinterpret_cast<u32*>(d + 8) = narrow<u32>(len);
    *reinterpret_cast<u16*>(d + 12) = narrow<u16>(flags);
    *reinterpret_cast<u16*>(d + 14) = narrow<u16>(next);
}

// Available-ring entries start after the 2-byte flags and 2-byte index, so slot 3 lives at avail +
// 10.
void avail_put(u64 avail, u64 slot, u64 head) { *reinterpret_cast<u16*>(avail + 4 + 2 * slot) = narrow<u16>(head); }
// The running u64 count is truncated to the 16-bit index the ring holds.
void avail_publish(u64 avail, u64 idx) { *reinterpret_cast<volatile u16*>(avail + 2) = trunc<u16>(idx); }
u64 used_idx(u64 used) { return *reinterpret_cast<volatile u16*>(used + 2); }

// Does nothing until queue_setup has computed a notify address.
void kick(Kd kd) {
    if (st(kd).ctrl_notify != 0) wr16(st(kd).ctrl_notify, 0, 0);
}

// Returns the first PCI table entry with vendor 0x1AF4 and class 3, or pci::CAPACITY when there is
// none; the scan is bounded by both the table count and its capacity.
u64 find(Kd kd) {
    for (u64 i = 0; i < pci::count(kd) && i < pci::CAPACITY; ++i)
        if (pci::get(kd, i, pci::F_VENDOR) == 0x1AF4 && pci::get(kd, i, pci::F_CLASS) == 3) return i;
    return pci::CAPACITY;
}

// Returns the config-space offset of the first vendor-specific capability (ID 9) whose type byte
// at +3 matches, or 0. It gives up when the status register shows no capability list, when a
// pointer falls below 0x40, or after 48 hops, so a looping list cannot hang it.
u64 find_vcap(u64 bdf, u64 type) {
    if ((pci::cfg_read16(bdf, 0x06) & 0x10) == 0) return 0;
    u64 p = pci::cfg_read8(bdf, 0x34);
    for (u64 n = 0; n < 48; ++n) {
        p &= 0xFC;
        if (p < 0x40) return 0;
        if (pci::cfg_read8(bdf, p) == 9 && pci::cfg_read8(bdf, p + 3) == type) return p;
        p = pci::cfg_read8(bdf, p + 1);
    }
    return 0;
}

// Maps the BAR window a capability points at: BAR number at cap+4, offset at cap+8. Returns 0 for
// a missing capability, a BAR index above 5, an unset or I/O BAR, or an address sum that
// overflows.
u64 region(Kd kd, u64 idx, u64 bdf, u64 cap) {
    if (cap == 0) return 0;
    u64 bar = pci::cfg_read8(bdf, cap + 4);
    if (bar > 5) return 0;
    u64 base = pci::bar(kd, idx, bar);
    if (base == 0 || pci::bar_is_io(kd, idx, bar)) return 0;
    u64 off = pci::cfg_read32(bdf, cap + 8), at = 0;
    if (!add_ok<u64>(base, off, &at)) return 0;
    return apic::map_device(kd, at);
}

u64 status(Kd kd) { return rd8(st(kd).common_cfg, DEV_STATUS); }
// Status bits are only ever added: the current byte is read back and ORed, as bring-up builds the
// status up step by step.
void status_add(Kd kd, u64 bits) { wr8(st(kd).common_cfg, DEV_STATUS, (status(kd) | bits) & 0xFF); }

// Writing 0 requests a reset; returns 1 once the status reads back 0, or 0 after POLLS tries.
u64 reset(Kd kd) {
    wr8(st(kd).common_cfg, DEV_STATUS, 0);
    for (u64 i = 0; i < POLLS; ++i) {
        if (status(kd) == 0) return 1;
        arch::pause();
    }
    return 0;
}

// Reads both 32-bit device feature words, discarding the low one; bit 0 of the high word must be
// offered. The driver then accepts only that bit, sets FEATURES_OK and reads status back, since a
// device that rejects the set clears that bit. Either failure marks the device FAILED.
u64 negotiate(Kd kd) {
    u64 c = st(kd).common_cfg;
    wr32(c, DEV_FEATURE_SEL, 0);
    rd32(c, DEV_FEATURE);
    wr32(c, DEV_FEATURE_SEL, 1);
    u64 hi = rd32(c, DEV_FEATURE);
    if ((hi & 1) == 0) {
        wr8(c, DEV_STATUS, FAILED);
        return 0;
    }
    wr32(c, DRV_FEATURE_SEL, 0);
    wr32(c, DRV_FEATURE, 0);
    wr32(c, DRV_FEATURE_SEL, 1);
    wr32(c, DRV_FEATURE, 1);
    status_add(kd, FEATURES_OK);
    if ((status(kd) & FEATURES_OK) == 0) {
        wr8(c, DEV_STATUS, FAILED);
        return 0;
    }
    return 1;
}

// Selects queue 0, shrinks it to QUEUE entries when larger and requires it to read back exactly
// QUEUE, so a device offering fewer fails. The ring parts are handed over as addresses inside the
// control area.
u64 queue_setup(Kd kd) {
    State& s = st(kd);
    u64 c = s.common_cfg;
    wr16(c, Q_SELECT, 0);
    u64 n = rd16(c, Q_SIZE);
    if (n == 0) return 0;
    if (n > QUEUE) wr16(c, Q_SIZE, QUEUE);
    if (rd16(c, Q_SIZE) != QUEUE) {
        wr8(c, DEV_STATUS, FAILED);
        return 0;
    }
    wr64(c, Q_DESC, s.ctrl_ring + DESC);
    wr64(c, Q_DRIVER, s.ctrl_ring + AVAIL);
    wr64(c, Q_DEVICE, s.ctrl_ring + USED);
    // Completion is found by polling the used index, so no interrupt vector is used for this
    // queue.
    wr16(c, Q_MSIX, 0xFFFF);
    // Notify address is notify_base plus the queue's notify offset times the multiplier read at
    // init: offset 1 with multiplier 4 gives notify_base + 4.
    s.ctrl_notify = s.notify_base + rd16(c, Q_NOTIFY_OFF) * s.notify_multiplier;
    wr16(c, Q_ENABLE, 1);
    if (rd16(c, Q_ENABLE) != 1) {
        wr8(c, DEV_STATUS, FAILED);
        return 0;
    }
    return 1;
}

// Zeroes a whole request buffer, then writes the command type; the payload of every command built
// here starts at byte 24, after a header left zero apart from the type.
void kopf(u64 buf, u64 type) {
    zero(buf, 512);
    *reinterpret_cast<u32*>(buf) = narrow<u32>(type);
}

// Sends the request at REQ_A as a two-descriptor chain (request, then RESP_A for the answer)
// always headed by descriptor 0. The entry is written before the index is published, and the index
// before the kick, each step behind a write barrier so the device never sees a stale slot. Returns
// 1 only when the answer's type equals expected; a timeout or another type raises fehler.
u64 befehl(Kd kd, u64 len, u64 expected) {
    State& s = st(kd);
    zero(ring(kd, RESP_A), 32);
    desc_set(ring(kd, DESC), 0, ring(kd, REQ_A), len, F_NEXT, 1);
    desc_set(ring(kd, DESC), 1, ring(kd, RESP_A), RESP_LEN, F_WRITE, 0);
    avail_put(ring(kd, AVAIL), s.ctrl_avail % QUEUE, 0);
    arch::barrier_write();
    avail_publish(ring(kd, AVAIL), s.ctrl_avail + 1);
    ++s.ctrl_avail;
    arch::barrier_write();
    kick(kd);
    // ctrl_avail has already advanced, so a later wait also covers this command even when its
    // answer arrives late.
    if (!wait_used(ring(kd, USED), s.ctrl_avail)) {
        ++s.fehler;
        return 0;
    }
    arch::barrier_read();
    s.ctrl_used_seen = used_idx(ring(kd, USED));
    u64 type = *reinterpret_cast<volatile u32*>(ring(kd, RESP_A));
    if (type != expected) {
        ++s.fehler;
        s.last_error_type = type;
        return 0;
    }
    return 1;
}

// Sends REQ_A and REQ_B as two chains (heads 0 and 2) under one published index and one kick. Both
// answers must be OK_NODATA; when both fail, last_error_type keeps the first one's type.
u64 befehl_paar(Kd kd, u64 la, u64 lb) {
    State& s = st(kd);
    zero(ring(kd, RESP_A), 32);
    zero(ring(kd, RESP_B), 32);
    desc_set(ring(kd, DESC), 0, ring(kd, REQ_A), la, F_NEXT, 1);
    desc_set(ring(kd, DESC), 1, ring(kd, RESP_A), RESP_LEN, F_WRITE, 0);
    desc_set(ring(kd, DESC), 2, ring(kd, REQ_B), lb, F_NEXT, 3);
    desc_set(ring(kd, DESC), 3, ring(kd, RESP_B), RESP_LEN, F_WRITE, 0);
    avail_put(ring(kd, AVAIL), s.ctrl_avail % QUEUE, 0);
    avail_put(ring(kd, AVAIL), (s.ctrl_avail + 1) % QUEUE, 2);
    arch::barrier_write();
    avail_publish(ring(kd, AVAIL), s.ctrl_avail + 2);
    s.ctrl_avail += 2;
    arch::barrier_write();
    kick(kd);
    if (!wait_used(ring(kd, USED), s.ctrl_avail)) {
        ++s.fehler;
        return 0;
    }
    arch::barrier_read();
    s.ctrl_used_seen = used_idx(ring(kd, USED));
    u64 ta = *reinterpret_cast<volatile u32*>(ring(kd, RESP_A)), tb = *reinterpret_cast<volatile u32*>(ring(kd, RESP_B));
    if (ta != OK_NODATA || tb != OK_NODATA) {
        ++s.fehler;
        s.last_error_type = ta != OK_NODATA ? ta : tb;
        return 0;
    }
    return 1;
}

namespace {

// narrow checks that the value fits in 32 bits before the store.
void put32(u64 buf, u64 off, u64 v) { *reinterpret_cast<u32*>(buf + off) = narrow<u32>(v); }

void rect(u64 buf, u64 off, u64 x, u64 y, u64 w, u64 h) {
    put32(buf, off, x);
    put32(buf, off + 4, y);
    put32(buf, off + 8, w);
    put32(buf, off + 12, h);
}

}  // namespace

// Asks for display information and records the size of the first of up to 16 scanouts that is
// enabled with a nonzero width and height. Each 24-byte entry after the 24-byte header holds the
// rectangle's width at +8, height at +12 and the enabled word at +16. Returns 0 when none
// qualifies, leaving the recorded size unchanged.
u64 display_info(Kd kd) {
    State& s = st(kd);
    kopf(ring(kd, REQ_A), GET_DISPLAY_INFO);
    if (befehl(kd, 24, OK_DISPLAY_INFO) == 0) return 0;
    u64 r = ring(kd, RESP_A);
    for (u64 i = 0; i < s.scanouts && i < 16; ++i) {
        u64 e = r + 24 + 24 * i;
        u64 w = *reinterpret_cast<u32*>(e + 8), h = *reinterpret_cast<u32*>(e + 12), on = *reinterpret_cast<u32*>(e + 16);
        if (on != 0 && w != 0 && h != 0) {
            s.scanout_w = w, s.scanout_h = h;
            return 1;
        }
    }
    return 0;
}

// Creates resource 1 at w by h in format 2.
u64 resource_create(Kd kd, u64 w, u64 h) {
    u64 b = ring(kd, REQ_A);
    kopf(b, RESOURCE_CREATE_2D);
    put32(b, 24, 1);
    put32(b, 28, 2);
    put32(b, 32, w);
    put32(b, 36, h);
    return befehl(kd, 40, OK_NODATA);
}

// Backs resource 1 with one memory entry: address at 32, length at 40.
u64 attach_backing(Kd kd, u64 addr, u64 len) {
    u64 b = ring(kd, REQ_A);
    kopf(b, RESOURCE_ATTACH_BACKING);
    put32(b, 24, 1);
    put32(b, 28, 1);
    kstate::set(b, 32, addr);
    put32(b, 40, len);
    return befehl(kd, 48, OK_NODATA);
}

// Shows resource 1 on scanout 0 over the full w by h rectangle.
u64 set_scanout(Kd kd, u64 w, u64 h) {
    u64 b = ring(kd, REQ_A);
    kopf(b, SET_SCANOUT);
    rect(b, 24, 0, 0, w, h);
    put32(b, 40, 0);
    put32(b, 44, 1);
    return befehl(kd, 48, OK_NODATA);
}

namespace {

// off is the byte offset of the rectangle's first pixel in the backing memory; the resource id at
// 48 is 1, which cursor_bild_hoch overwrites.
void build_transfer(u64 b, u64 x, u64 y, u64 w, u64 h, u64 off) {
    vgpu::kopf(b, vgpu::TRANSFER_TO_HOST_2D);
    rect(b, 24, x, y, w, h);
    kstate::set(b, 40, off);
    put32(b, 48, 1);
}

void build_flush(u64 b, u64 x, u64 y, u64 w, u64 h) {
    vgpu::kopf(b, vgpu::RESOURCE_FLUSH);
    rect(b, 24, x, y, w, h);
    put32(b, 40, 1);
}

}  // namespace

u64 transfer(Kd kd, u64 x, u64 y, u64 w, u64 h, u64 off) {
    build_transfer(ring(kd, REQ_A), x, y, w, h, off);
    return befehl(kd, 56, OK_NODATA);
}

u64 resource_flush(Kd kd, u64 x, u64 y, u64 w, u64 h) {
    build_flush(ring(kd, REQ_A), x, y, w, h);
    return befehl(kd, 48, OK_NODATA);
}

// Bring-up runs in device order: find and map the regions, reset, ACKNOWLEDGE, DRIVER, features,
// queue, DRIVER_OK, then the resource commands. Each step that fails returns 0 with ready still 0.
// The ISR region is the only one that may be missing.
u64 init(Kd kd) {
    State& s = st(kd);
    s.ready = 0;
    u64 idx = find(kd);
    if (idx >= pci::CAPACITY) return 0;
    u64 bdf = pci::get(kd, idx, pci::F_BDF);
    s.idx = idx, s.bdf = bdf;
    u64 cc = find_vcap(bdf, CAP_COMMON), nc = find_vcap(bdf, CAP_NOTIFY), ic = find_vcap(bdf, CAP_ISR),
        dc = find_vcap(bdf, CAP_DEVICE);
    if (cc == 0 || nc == 0 || dc == 0) return 0;
    s.common_cfg = region(kd, idx, bdf, cc);
    if (s.common_cfg == 0) return 0;
    s.notify_base = region(kd, idx, bdf, nc);
    s.notify_multiplier = pci::cfg_read32(bdf, nc + 16);
    s.isr_cfg = region(kd, idx, bdf, ic);
    s.device_cfg = region(kd, idx, bdf, dc);
    if (s.device_cfg == 0 || s.notify_base == 0) return 0;
    pci::enable_master(bdf);
    if (reset(kd) == 0) return 0;
    status_add(kd, ACKNOWLEDGE);
    status_add(kd, DRIVER);
    if (negotiate(kd) == 0) return 0;
    u64 area = mem::frame_run(kd, AREA_FRAMES);
    if (area == 0) {
        wr8(s.common_cfg, DEV_STATUS, FAILED);
        return 0;
    }
    zero(area, AREA_FRAMES * mem::FRAME);
    s.ctrl_ring = area, s.ctrl_avail = 0, s.ctrl_used_seen = 0;
    if (queue_setup(kd) == 0) return 0;
    s.scanouts = rd32(s.device_cfg, CFG_SCANOUTS);
    status_add(kd, DRIVER_OK);
    if ((status(kd) & DRIVER_OK) == 0) return 0;
    {
        QueueHold hold(kd);
        if (!hold.held || display_info(kd) == 0) return 0;
        u64 w = fb::width(kd), h = fb::height(kd);
        // The back buffer must exist and be packed, pitch exactly 4 bytes per pixel, because
        // send_damage computes backing offsets from scanout_w alone. The framebuffer's size then
        // replaces the one display_info recorded.
        if (fb::back(kd) == 0 || w == 0 || h == 0 || fb::pitch(kd) != w * 4) return 0;
        s.scanout_w = w, s.scanout_h = h;
        s.back = fb::back(kd);
        s.back_bytes = fb::pitch(kd) * h;
        if (resource_create(kd, w, h) == 0 || attach_backing(kd, s.back, s.back_bytes) == 0 ||
            set_scanout(kd, w, h) == 0 || transfer(kd, 0, 0, w, h, 0) == 0 || resource_flush(kd, 0, 0, w, h) == 0)
            return 0;
    }
    s.ready = 1;
    // The cursor is optional: when its queue or resource cannot be set up, cursor_ring is cleared
    // so cursor_bereit stays false while the screen still works.
    if (cursor_queue_setup(kd) == 0 || cursor_res_anlegen(kd) == 0) s.cursor_ring = 0;
    return 1;
}

// Releases resource 1 only when the device is ready and the queue is free; the answer is not
// checked, and when the queue is taken ready stays set.
void shut_down(Kd kd) {
    State& s = st(kd);
    if (s.ready == 0) return;
    QueueHold hold(kd);
    if (!hold.held) return;
    u64 b = ring(kd, REQ_A);
    kopf(b, RESOURCE_UNREF);
    put32(b, 24, 1);
    befehl(kd, 32, OK_NODATA);
    s.ready = 0;
}

namespace {

// The damage since the last frame to the host; a frame the device did not
// take keeps its damage for the next one.
u64 send_damage(Kd kd) {
    // Returns 1 when there was nothing to send or the damage lay fully outside the scanout. The
    // rectangle is clipped to the scanout; with width 800 and damage at x0 = 10, y0 = 2, off is 2
    // * 3200 + 40 = 6440. A failed pair puts the rectangle back as dirty and returns 0.
    State& s = st(kd);
    u64 x0, y0, x1, y1;
    if (fb::rect_take(kd, &x0, &y0, &x1, &y1) == 0) return 1;
    x1 = fb::min2(x1, s.scanout_w), y1 = fb::min2(y1, s.scanout_h);
    if (x0 >= x1 || y0 >= y1) return 1;
    u64 w = x1 - x0, h = y1 - y0, off = y0 * s.scanout_w * 4 + x0 * 4;
    build_transfer(ring(kd, REQ_A), x0, y0, w, h, off);
    build_flush(ring(kd, REQ_B), x0, y0, w, h);
    if (befehl_paar(kd, 56, 48) == 0) {
        fb::dirty_rect(kd, x0, y0, w, h);
        return 0;
    }
    ++s.transfers;
    ++s.flushes;
    s.oktette += w * h * 4;
    fb::tx_add(kd, w * h * 4);
    return 1;
}

}  // namespace

// owed is set before the queue is tried, so if another user holds it that holder's QueueHold sends
// this damage on release. When held, the loop repeats while owed keeps being set again by presents
// arriving meanwhile; the result is that of the last send.
u64 present(Kd kd) {
    State& s = st(kd);
    if (s.ready == 0) return 0;
    u64 owed = reinterpret_cast<u64>(&s.owed);
    arch::atomic_store(owed, 1);
    QueueHold hold(kd);
    if (!hold.held) return 0;  // the holder presents it when it lets go
    u64 ok = 1;
    while (machine::atomic_swap(owed, 0) != 0) ok = send_damage(kd);
    return ok;
}

namespace {

// display_info overwrites scanout_w and scanout_h, so the old size is saved and put back: the new
// size is only recorded in neu_w and neu_h, and presentation keeps the old one. umgestellt counts
// real size changes only when counted_change is set.
u64 event(Kd kd, bool counted_change) {
    State& s = st(kd);
    u64 ow = s.scanout_w, oh = s.scanout_h;
    if (vgpu::display_info(kd) == 0) return 0;
    s.neu_w = s.scanout_w, s.neu_h = s.scanout_h;
    if (counted_change && (s.neu_w != ow || s.neu_h != oh)) ++s.umgestellt;
    s.scanout_w = ow, s.scanout_h = oh;
    return 1;
}

}  // namespace

// Checks bit 0 of the event register; when the queue is taken it returns without clearing the bit,
// so a later pass finds it again.
u64 ereignis_pruefen(Kd kd) {
    State& s = st(kd);
    if (s.ready == 0 || s.device_cfg == 0) return 0;
    if ((rd32(s.device_cfg, CFG_EVENTS_READ) & 1) == 0) return 0;
    QueueHold hold(kd);
    if (!hold.held) return 0;  // seen again on the next pass
    wr32(s.device_cfg, CFG_EVENTS_CLEAR, 1);
    ++s.ereignisse;
    return event(kd, true);
}

// Like ereignis_pruefen without reading or clearing the event register, and without counting a
// size change in umgestellt.
u64 ereignis_erzwingen(Kd kd) {
    State& s = st(kd);
    if (s.ready == 0) return 0;
    QueueHold hold(kd);
    if (!hold.held) return 0;
    ++s.ereignisse;
    return event(kd, false);
}

// Prints one summary line of the state to the serial port.
void say(Kd kd) {
    const State& s = st(kd);
    if (s.ready == 0) {
        serial::puts("vgpu: kein Geraet");
        serial::nl();
        return;
    }
    serial::puts("vgpu: bdf=");
    serial::hex(s.bdf);
    serial::puts("  schirm=");
    serial::dec(s.scanout_w);
    serial::puts("x");
    serial::dec(s.scanout_h);
    serial::puts("  scanout=");
    serial::dec(s.scanouts);
    serial::puts("  res=1  back=");
    serial::hex(s.back);
    serial::puts("  err=");
    serial::dec(s.fehler);
    serial::puts("  ereig=");
    serial::dec(s.ereignisse);
    serial::puts("  neu=");
    serial::dec(s.neu_w);
    serial::puts("x");
    serial::dec(s.neu_h);
    serial::puts("  umst=");
    serial::dec(s.umgestellt);
    serial::nl();
}

// ---- Hardware cursor ----

u64 cursor_queue_setup(Kd kd) {
    // Returns 0 unless the 16-bit common register at 0x12 reads at least 2, since queue 1 is
    // selected next. The ring and its buffers come from their own run of frames, and the queue
    // must take exactly QUEUE entries.
    State& s = st(kd);
    u64 c = s.common_cfg;
    if (rd16(c, 0x12) < 2) return 0;
    u64 area = mem::frame_run(kd, CURSOR_FRAMES);
    if (area == 0) return 0;
    zero(area, CURSOR_FRAMES * mem::FRAME);
    s.cursor_ring = area, s.cursor_avail = 0;
    wr16(c, Q_SELECT, 1);
    u64 n = rd16(c, Q_SIZE);
    if (n == 0) return 0;
    if (n > QUEUE) wr16(c, Q_SIZE, QUEUE);
    if (rd16(c, Q_SIZE) != QUEUE) return 0;
    wr64(c, Q_DESC, area + DESC);
    wr64(c, Q_DRIVER, area + AVAIL);
    wr64(c, Q_DEVICE, area + USED);
    wr16(c, Q_MSIX, 0xFFFF);
    s.cursor_notify = s.notify_base + rd16(c, Q_NOTIFY_OFF) * s.notify_multiplier;
    wr16(c, Q_ENABLE, 1);
    return rd16(c, Q_ENABLE) == 1 ? 1 : 0;
}

// Creates resource 2 as a CURSOR_SIDE square in format 1 and backs it with the zeroed image
// frames; the image address is kept even when the commands fail.
u64 cursor_res_anlegen(Kd kd) {
    State& s = st(kd);
    u64 img = mem::frame_run(kd, CURSOR_IMAGE_FRAMES);
    if (img == 0) return 0;
    zero(img, CURSOR_IMAGE_FRAMES * mem::FRAME);
    s.cursor_image = img;
    QueueHold hold(kd);
    if (!hold.held) return 0;
    u64 b = ring(kd, REQ_A);
    kopf(b, RESOURCE_CREATE_2D);
    put32(b, 24, 2);
    put32(b, 28, 1);
    put32(b, 32, CURSOR_SIDE);
    put32(b, 36, CURSOR_SIDE);
    if (befehl(kd, 40, OK_NODATA) == 0) return 0;
    kopf(b, RESOURCE_ATTACH_BACKING);
    put32(b, 24, 2);
    put32(b, 28, 1);
    kstate::set(b, 32, img);
    put32(b, 40, CURSOR_IMAGE_FRAMES * mem::FRAME);
    return befehl(kd, 48, OK_NODATA);
}

// All three are needed: a ready device, a cursor queue and an image backing.
bool cursor_bereit(Kd kd) { return st(kd).ready != 0 && st(kd).cursor_ring != 0 && st(kd).cursor_image != 0; }

// Uses the descriptor pair (cursor_avail % 8) * 2 and + 1, cycling over 8 pairs of the 16
// descriptors, with the request at +0x3000 and the response at +0x4000 in the cursor area. It does
// not wait for the device and returns 1 once the command is published. The kick writes 1, the
// queue's index, as kick writes 0 for queue 0.
u64 cursor_befehl(Kd kd, u64 type, u64 x, u64 y, u64 res, u64 hx, u64 hy) {
    State& s = st(kd);
    if (s.cursor_ring == 0) return 0;
    u64 a = s.cursor_ring, req = a + 0x3000;
    zero(req, 64);
    put32(req, 0, type);
    put32(req, 24, 0);
    put32(req, 28, x & 0xFFFFFFFF);
    put32(req, 32, y & 0xFFFFFFFF);
    put32(req, 40, res);
    put32(req, 44, hx & 0xFFFFFFFF);
    put32(req, 48, hy & 0xFFFFFFFF);
    u64 p = (s.cursor_avail % 8) * 2;
    desc_set(a + DESC, p, req, 56, F_NEXT, p + 1);
    desc_set(a + DESC, p + 1, a + 0x4000, RESP_LEN, F_WRITE, 0);
    avail_put(a + AVAIL, s.cursor_avail % QUEUE, p);
    arch::barrier_write();
    avail_publish(a + AVAIL, s.cursor_avail + 1);
    ++s.cursor_avail;
    arch::barrier_write();
    if (s.cursor_notify != 0) wr16(s.cursor_notify, 0, 1);
    return 1;
}

// Clears the image, then fills only the top-left sz square (sz must be 1..CURSOR_SIDE). Each
// nonzero value from cursor::deck carries three 8-bit levels at bits 16, 8 and 0, combined into a
// gray k and alpha a. A pixel with only the low level 255 becomes k = 0, a = 90; one with the
// middle level 255 becomes k = 255, a = 255. k never exceeds a, as a premultiplied image needs.
void cursor_bild_fuellen(Kd kd, u64 shape, u64 sz) {
    State& s = st(kd);
    if (s.cursor_image == 0) return;
    zero(s.cursor_image, CURSOR_IMAGE_FRAMES * mem::FRAME);
    if (sz == 0 || sz > CURSOR_SIDE) return;
    cursor::karte_bauen(shape, sz);
    for (u64 y = 0; y < sz; ++y)
        for (u64 x = 0; x < sz; ++x) {
            u64 v = cursor::deck(sz, x, y);
            if (v == 0) continue;
            u64 c = v >> 16 & 255, m = v >> 8 & 255, sh = v & 255;
            u64 as = sh != 0 && m == 0 && c == 0 ? sh * 90 / 255 : 0;
            u64 g = 0, a1 = as;
            if (m != 0) g = m, a1 = as + (255 - as) * m / 255;
            u64 k = g, a = a1;
            if (c != 0) k = g - g * c / 255, a = a1 + (255 - a1) * c / 255;
            if (a > 255) a = 255;
            u64 p = s.cursor_image + (y * CURSOR_SIDE + x) * 4;
            *reinterpret_cast<u32*>(p) = narrow<u32>(k | k << 8 | k << 16 | a << 24);
        }
}

// Sends the image as a transfer to resource 2, the resource id at 48 being overwritten after
// build_transfer sets 1.
u64 cursor_bild_hoch(Kd kd) {
    QueueHold hold(kd);
    if (!hold.held) return 0;
    u64 b = ring(kd, REQ_A);
    build_transfer(b, 0, 0, CURSOR_SIDE, CURSOR_SIDE, 0);
    put32(b, 48, 2);
    if (befehl(kd, 56, OK_NODATA) == 0) return 0;
    ++st(kd).cursor_uploads;
    return 1;
}

// The image is rebuilt and uploaded only when shape or size changed; the key stores shape + 1, so
// a key of 0 matches no shape. The keys are updated only after a successful upload, so a failed
// one is retried on the next call.
u64 cursor_zeigen(Kd kd, u64 shape, u64 sz, u64 x, u64 y, u64 hx, u64 hy) {
    State& s = st(kd);
    if (!cursor_bereit(kd)) return 0;
    if (s.cursor_shape_key != shape + 1 || s.cursor_size_key != sz) {
        cursor_bild_fuellen(kd, shape, sz);
        if (cursor_bild_hoch(kd) == 0) {
            ++s.cursor_fehler;
            return 0;
        }
        s.cursor_shape_key = shape + 1;
        s.cursor_size_key = sz;
    }
    if (cursor_befehl(kd, UPDATE_CURSOR, x, y, 2, hx, hy) == 0) {
        ++s.cursor_fehler;
        return 0;
    }
    ++s.cursor_defs;
    s.cursor_shown = 1;
    s.cursor_x = x, s.cursor_y = y;
    return 1;
}

// A move to the current position succeeds without sending anything.
u64 cursor_bewegen(Kd kd, u64 x, u64 y) {
    State& s = st(kd);
    if (s.ready == 0 || s.cursor_shown == 0) return 0;
    if (x == s.cursor_x && y == s.cursor_y) return 1;
    if (cursor_befehl(kd, MOVE_CURSOR, x, y, 2, 0, 0) == 0) {
        ++s.cursor_fehler;
        return 0;
    }
    ++s.cursor_moves;
    s.cursor_x = x, s.cursor_y = y;
    return 1;
}

// An UPDATE_CURSOR naming resource 0 takes the cursor off the screen.
u64 cursor_aus(Kd kd) {
    State& s = st(kd);
    if (s.ready == 0 || s.cursor_shown == 0) return 0;
    if (cursor_befehl(kd, UPDATE_CURSOR, 0, 0, 0, 0, 0) == 0) return 0;
    s.cursor_shown = 0;
    return 1;
}

bool cursor_an(Kd kd) { return st(kd).cursor_shown != 0; }
u64 cursor_defs(Kd kd) { return st(kd).cursor_defs; }
u64 cursor_moves(Kd kd) { return st(kd).cursor_moves; }
u64 cursor_fehler(Kd kd) { return st(kd).cursor_fehler; }

bool bereit(Kd kd) { return st(kd).ready != 0; }
u64 common(Kd kd) { return st(kd).common_cfg; }
u64 scanout_w(Kd kd) { return st(kd).scanout_w; }
u64 scanout_h(Kd kd) { return st(kd).scanout_h; }
u64 transfers(Kd kd) { return st(kd).transfers; }
u64 flushes(Kd kd) { return st(kd).flushes; }
u64 oktette(Kd kd) { return st(kd).oktette; }
u64 fehler(Kd kd) { return st(kd).fehler; }
u64 ereignisse(Kd kd) { return st(kd).ereignisse; }

}  // namespace vgpu
