/*
 * Drives the PCM-out engine of an AC'97 audio controller through its two I/O port ranges, the
 * mixer (NAM) and the bus master (NABM). init locates the class 04:01 device, allocates a sample
 * ring below 4 GiB, brings up the codec, sets rate and volume and loads the descriptor list. All
 * driver state lives in numbered kstate fields read and written by g and s. The caller fills ring
 * entries and calls submit, which describes the next entry and moves the last valid index; start
 * runs the engine, and position_frames turns the hardware index and remaining count into a frame
 * count that never moves backward.
 */
#include "kernel/drv/snd/ac97.hpp"

#include "kernel/acpi/aml.hpp"
#include "kernel/arch/arch.hpp"
#include "kernel/arch/x86_64/apic.hpp"
#include "kernel/bus/pci.hpp"
#include "kernel/bus/pciirq.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/serial.hpp"

namespace ac97 {

namespace {

// Mixer (NAM) registers.
constexpr u64 NAM_RESET = 0x00, NAM_MASTER = 0x02, NAM_PCM_OUT = 0x18, NAM_EXT_ID = 0x28, NAM_EXT_CTRL = 0x2A,
              NAM_FRONT_RATE = 0x2C;
// Bus-master (NABM) registers of PCM out, and the global ones.
constexpr u64 PO_BDBAR = 0x10, PO_CIV = 0x14, PO_LVI = 0x15, PO_SR = 0x16, PO_PICB = 0x18, PO_CR = 0x1B,
              GLOB_CNT = 0x2C, GLOB_STA = 0x30;
constexpr u64 SR_HALTED = 0x01, SR_CLEAR = 0x1C, CR_RUN = 0x01, CR_RESET = 0x02, CR_IRQS = 0x14;
constexpr u64 STA_CODEC_READY = 0x100;
constexpr u64 WAIT_ROUNDS = 200000;
constexpr u64 DEFAULT_RATE = 48000;
constexpr u64 FOUR_GIB = 0x100000000ull;

// Records the code in WHY; a null text skips the serial message. Always returns false so callers
// can return it directly.
bool fail(Kd kd, u64 code, const char* text) {
    s(kd, WHY, code);
    if (text) {
        serial::puts("ac97: ");
        serial::puts(text);
        serial::nl();
    }
    return false;
}

// Polls the codec-ready bit up to WAIT_ROUNDS times without pausing.
bool codec_wait(u64 nabm) {
    for (u64 i = 0; i < WAIT_ROUNDS; ++i)
        if (pin32(nabm, GLOB_STA) & STA_CODEC_READY) return true;
    return false;
}

// A plain read and write, not atomic.
void bump(Kd kd, u64 f) { s(kd, f, g(kd, f) + 1); }

}  // namespace

// Field numbers are scaled by 8, one u64 slot each.
u64 g(Kd kd, u64 field) { return kstate::get(kd + layout::AC97_STATE, field * 8); }
void s(Kd kd, u64 field, u64 value) { kstate::set(kd + layout::AC97_STATE, field * 8, value); }

// Port addresses are truncated to 16 bits.
u64 pin8(u64 base, u64 off) { return arch::dev_in8(static_cast<u16>((base + off) & 0xFFFF)); }
u64 pin16(u64 base, u64 off) { return arch::dev_in16(static_cast<u16>((base + off) & 0xFFFF)); }
u64 pin32(u64 base, u64 off) { return arch::dev_in32(static_cast<u16>((base + off) & 0xFFFF)); }
void pout8(u64 base, u64 off, u64 v) { arch::dev_out8(static_cast<u16>((base + off) & 0xFFFF), static_cast<u8>(v)); }
void pout16(u64 base, u64 off, u64 v) {
    arch::dev_out16(static_cast<u16>((base + off) & 0xFFFF), static_cast<u16>(v));
}
void pout32(u64 base, u64 off, u64 v) {
    arch::dev_out32(static_cast<u16>((base + off) & 0xFFFF), static_cast<u32>(v));
}

bool init(Kd kd) {
    s(kd, WHY, 0);
    s(kd, VOLUME, 100);
    u64 i = pci::find_class(kd, 0x04, 0x01, pci::ANY_PROG_IF);
    if (i >= pci::CAPACITY) return fail(kd, 2, "kein Geraet 04:01 da");
    u64 b = pci::get(kd, i, pci::F_BDF);
    s(kd, BDF, b);
    s(kd, VENDOR, pci::get(kd, i, pci::F_VENDOR));
    s(kd, DEVICE, pci::get(kd, i, pci::F_DEVICE));
    if (!pci::bar_is_io(kd, i, 0) || !pci::bar_is_io(kd, i, 1)) return fail(kd, 3, "Portbereiche fehlen");
    u64 nam = pci::bar(kd, i, 0), nabm = pci::bar(kd, i, 1);
    if (nam == 0 || nabm == 0) return fail(kd, 3, nullptr);
    s(kd, NAM, nam);
    s(kd, NABM, nabm);
    // Sets the PCI command bits for I/O space and bus mastering.
    pci::cfg_write16(b, 0x04, pci::cfg_read16(b, 0x04) | 5);

    u64 ring = mem::frame_run(kd, RING_OCTETS / mem::FRAME);
    if (ring == 0) return fail(kd, 4, "kein Ringpuffer frei");
    // Descriptor entries and PO_BDBAR carry 32-bit addresses, so a ring ending above 4 GiB is
    // freed and refused.
    if (ring + RING_OCTETS > FOUR_GIB) {
        mem::frame_free_run(kd, ring, RING_OCTETS / mem::FRAME);
        return fail(kd, 5, "Ring liegt ueber 4 GiB");
    }
    s(kd, RING, ring);
    zero_ring(kd);

    // If the codec is not ready after the first wait, a second full wait follows the mixer reset;
    // the reset is written in either case.
    pout32(nabm, GLOB_CNT, 2);
    bool ok = codec_wait(nabm);
    s(kd, CODEC_READY, ok ? 1 : 0);
    pout16(nam, NAM_RESET, 0);
    if (!ok) {
        if (!codec_wait(nabm)) return fail(kd, 6, "Codec meldet sich nicht");
        s(kd, CODEC_READY, 1);
    }
    // Bit 0 of the extended id enables variable rate; without it the rate stays 48000 and set_rate
    // only accepts that.
    if (pin16(nam, NAM_EXT_ID) & 1) {
        pout16(nam, NAM_EXT_CTRL, pin16(nam, NAM_EXT_CTRL) | 1);
        s(kd, VRA, 1);
        pout16(nam, NAM_FRONT_RATE, DEFAULT_RATE);
    } else {
        s(kd, VRA, 0);
    }
    s(kd, RATE, DEFAULT_RATE);
    apply_volume(kd);
    // The engine is reset and the software position fields cleared before the list address is
    // loaded.
    reset_box(kd);
    pout32(nabm, PO_BDBAR, bdl(kd));
    s(kd, READY, 1);
    serial::puts("ac97: bereit id=");
    serial::hex(g(kd, VENDOR));
    serial::hex(g(kd, DEVICE));
    serial::puts(" nam=");
    serial::hex(nam);
    serial::puts(" nabm=");
    serial::hex(nabm);
    serial::puts(" ring=");
    serial::hex(ring);
    serial::nl();
    return true;
}

bool ready(Kd kd) { return g(kd, READY) == 1; }
u64 ring_base(Kd kd) { return g(kd, RING); }
u64 ring_frames(Kd) { return RING_FRAMES; }
u64 entries(Kd) { return ENTRIES; }
u64 entry_frames(Kd) { return ENTRY_FRAMES; }

// Entry i points at ring offset ENTRY_OCTETS * i with a count of ENTRY_FRAMES * 2 samples, two per
// frame. A running engine already halted has run dry, so it is counted as an underrun and the lap
// count resynced before the new last valid index is written.
bool submit(Kd kd) {
    if (!ready(kd)) return false;
    u64 i = g(kd, NEXT);
    bdl_set(kd, i, ring_base(kd) + ENTRY_OCTETS * i, ENTRY_FRAMES * 2, 0);
    s(kd, NEXT, (i + 1) % ENTRIES);
    s(kd, SUBMITTED, g(kd, SUBMITTED) + ENTRY_FRAMES);
    bump(kd, SUBMITS);
    u64 nabm = g(kd, NABM);
    if (running(kd) && (pin16(nabm, PO_SR) & SR_HALTED)) {
        bump(kd, UNDERRUNS);
        bump(kd, HALTS);
        resync(kd);
    }
    pout8(nabm, PO_LVI, i);
    return true;
}

// Reloads the list address and clears status before setting run; interrupt enables are added only
// when armed. Calling it while running changes nothing.
bool start(Kd kd) {
    if (!ready(kd)) return false;
    if (!running(kd)) {
        u64 nabm = g(kd, NABM);
        pout32(nabm, PO_BDBAR, bdl(kd));
        clear_status(kd);
        pout8(nabm, PO_CR, CR_RUN | (irq_armed(kd) ? CR_IRQS : 0));
        s(kd, RUNNING, 1);
        bump(kd, STARTS);
    }
    return true;
}

void stop(Kd kd) {
    if (!present(kd)) return;
    pout8(g(kd, NABM), PO_CR, 0);
    s(kd, RUNNING, 0);
    bump(kd, STOPS);
}

// CIV is read twice around PICB; if the index moved in between, PICB is read again so it belongs
// to the second index. PICB counts samples, halved to frames, and a value above one entry counts
// that entry as fully played.
u64 position_raw(Kd kd) {
    u64 nabm = g(kd, NABM);
    u64 c1 = pin8(nabm, PO_CIV) & 0x1F;
    u64 left = pin16(nabm, PO_PICB);
    u64 c2 = pin8(nabm, PO_CIV) & 0x1F;
    if (c1 != c2) left = pin16(nabm, PO_PICB);
    // A running engine shows PICB 0 before it has fetched its first
    // descriptor: that entry has not begun. Counted as played it would
    // read as a wrap a moment later and the ring would be overwritten.
    if (left == 0 && (pin16(nabm, PO_SR) & SR_HALTED) == 0) left = ENTRY_FRAMES * 2;
    left /= 2;
    u64 played = left <= ENTRY_FRAMES ? ENTRY_FRAMES - left : ENTRY_FRAMES;
    return c2 * ENTRY_FRAMES + played;
}

// Picks the smallest lap count with laps * RING_FRAMES + raw at least ABS. With a ring of 1000
// frames, ABS 2500 and raw 300: 2200 / 1000 = 2, and 2300 < 2500 gives 3.
void resync(Kd kd) {
    u64 raw = position_raw(kd), abs = g(kd, ABS), laps = 0;
    if (raw < abs) {
        laps = (abs - raw) / RING_FRAMES;
        if (laps * RING_FRAMES + raw < abs) ++laps;
    }
    s(kd, LAPS, laps);
    s(kd, LAST_RAW, raw);
}

// POS_BUSY makes a nested call return the last ABS. A raw value below the previous one means the
// ring wrapped once; the result is capped at SUBMITTED and never drops below the last ABS, each
// such case counted in BACKSTEPS.
u64 position_frames(Kd kd) {
    if (!ready(kd)) return 0;
    if (!running(kd) || g(kd, POS_BUSY) == 1) return g(kd, ABS);
    s(kd, POS_BUSY, 1);
    u64 raw = position_raw(kd);
    if (raw < g(kd, LAST_RAW)) bump(kd, LAPS);
    s(kd, LAST_RAW, raw);
    u64 abs = g(kd, LAPS) * RING_FRAMES + raw;
    if (abs > g(kd, SUBMITTED)) abs = g(kd, SUBMITTED);
    if (abs < g(kd, ABS)) {
        bump(kd, BACKSTEPS);
        abs = g(kd, ABS);
    }
    s(kd, ABS, abs);
    s(kd, POS_BUSY, 0);
    return abs;
}

bool running(Kd kd) { return g(kd, RUNNING) == 1; }
u64 rate(Kd kd) { return g(kd, RATE) ? g(kd, RATE) : DEFAULT_RATE; }

// Without variable rate only 48000 succeeds. Otherwise 8000 to 48000 is written and the value read
// back is stored, so a codec that rounds the rate makes the call return false with the actual rate
// kept.
bool set_rate(Kd kd, u64 hz) {
    if (!ready(kd)) return false;
    if (!vra(kd)) {
        if (hz != DEFAULT_RATE) return false;
        s(kd, RATE, DEFAULT_RATE);
        return true;
    }
    if (hz < 8000 || hz > 48000) return false;
    u64 nam = g(kd, NAM);
    pout16(nam, NAM_FRONT_RATE, hz);
    u64 back = pin16(nam, NAM_FRONT_RATE);
    s(kd, RATE, back);
    return back == hz;
}

void set_volume(Kd kd, u64 v) {
    s(kd, VOLUME, v > 100 ? 100 : v);
    apply_volume(kd);
}
void set_muted(Kd kd, bool on) {
    s(kd, MUTED, on ? 1 : 0);
    apply_volume(kd);
}

// Attenuation runs 0 to 63 in both channel bytes: volume 50 gives (100 - 50) * 63 / 100 = 31,
// 0x1F1F. Volume 0 or mute adds bit 0x8000; PCM out is left at 0.
void apply_volume(Kd kd) {
    u64 nam = g(kd, NAM);
    if (nam == 0) return;
    u64 v = g(kd, VOLUME);
    u64 att = (100 - (v > 100 ? 100 : v)) * 63 / 100;
    if (att > 63) att = 63;
    u64 reg = att << 8 | att;
    if (v == 0 || muted(kd)) reg |= 0x8000;
    pout16(nam, NAM_MASTER, reg);
    pout16(nam, NAM_PCM_OUT, 0);
    s(kd, MASTER_REG, reg);
    s(kd, PCM_REG, 0);
}

void clear_status(Kd kd) { pout16(g(kd, NABM), PO_SR, SR_CLEAR); }

// The reset wait is bounded by WAIT_ROUNDS. Only position and submit fields are cleared; counters
// such as UNDERRUNS, STARTS and IRQS survive.
void reset_box(Kd kd) {
    u64 nabm = g(kd, NABM);
    pout8(nabm, PO_CR, CR_RESET);
    for (u64 i = 0; i < WAIT_ROUNDS; ++i)
        if ((pin8(nabm, PO_CR) & CR_RESET) == 0) break;
    clear_status(kd);
    constexpr u64 CLEARED[] = {NEXT, SUBMITTED, LAST_RAW, LAPS, ABS, RUNNING, BACKSTEPS};
    for (u64 f : CLEARED) s(kd, f, 0);
}

// Unlike reset_box, also zeroes the samples and reloads the list address.
void reset_box_pub(Kd kd) {
    if (!present(kd)) return;
    reset_box(kd);
    zero_ring(kd);
    pout32(g(kd, NABM), PO_BDBAR, bdl(kd));
}

void zero_ring(Kd kd) {
    if (ring_base(kd)) arch::fill_words(ring_base(kd), 0, RING_OCTETS / 8);
}

u64 bdl(Kd kd) { return kd + layout::AC97_BDL; }
// An entry packs the low 32 address bits, a 16-bit sample count at bit 32 and 16 flag bits at bit
// 48; the index is masked to 0..31.
void bdl_set(Kd kd, u64 index, u64 addr, u64 samples, u64 flags) {
    kstate::set(bdl(kd), (index & 31) * 8, (addr & 0xFFFFFFFF) | (samples & 0xFFFF) << 32 | (flags & 0xFFFF) << 48);
}

u64 underruns(Kd kd) { return g(kd, UNDERRUNS); }
u64 backsteps(Kd kd) { return g(kd, BACKSTEPS); }
u64 submitted_frames(Kd kd) { return g(kd, SUBMITTED); }
u64 why(Kd kd) { return g(kd, WHY); }

// Counts the interrupt and clears the engine's status bits.
void irq(Kd kd) {
    bump(kd, IRQS);
    if (present(kd)) pout16(g(kd, NABM), PO_SR, SR_CLEAR);
}

// The line must resolve to a GSI from 1 to 23 with the APIC active. Disabling returns false even
// when it succeeded.
bool arm_irq(Kd kd, bool enable) {
    if (!ready(kd)) return false;
    u64 i = pci::find_bdf(kd, bdf(kd));
    if (i >= pci::CAPACITY) return false;
    u64 gsi = aml::gsi_or_line(kd, i);
    if (gsi < 1 || gsi > 23 || !apic::active(kd)) return false;
    pciirq::intx_arm(kd, i, VECTOR, enable ? 1 : 0);
    if (!enable) {
        s(kd, IRQ_ARMED, 0);
        return false;
    }
    u64 nabm = g(kd, NABM);
    pout8(nabm, PO_CR, pin8(nabm, PO_CR) | CR_IRQS);
    s(kd, IRQ_ARMED, 1);
    return true;
}

bool present(Kd kd) { return g(kd, NABM) != 0; }
u64 bdf(Kd kd) { return g(kd, BDF); }
u64 nam(Kd kd) { return g(kd, NAM); }
u64 nabm(Kd kd) { return g(kd, NABM); }
u64 ring_octets(Kd) { return RING_OCTETS; }
u64 entry_octets(Kd) { return ENTRY_OCTETS; }
u64 submits(Kd kd) { return g(kd, SUBMITS); }
u64 starts(Kd kd) { return g(kd, STARTS); }
u64 stops(Kd kd) { return g(kd, STOPS); }
u64 irqs(Kd kd) { return g(kd, IRQS); }
u64 dch_seen(Kd kd) { return g(kd, HALTS); }
bool codec_ready(Kd kd) { return g(kd, CODEC_READY) == 1; }
u64 vendor(Kd kd) { return g(kd, VENDOR); }
u64 device(Kd kd) { return g(kd, DEVICE); }
u64 master_reg(Kd kd) { return g(kd, MASTER_REG); }
u64 pcm_reg(Kd kd) { return g(kd, PCM_REG); }
u64 volume(Kd kd) { return g(kd, VOLUME); }
bool muted(Kd kd) { return g(kd, MUTED) == 1; }
bool vra(Kd kd) { return g(kd, VRA) == 1; }
bool irq_armed(Kd kd) { return g(kd, IRQ_ARMED) == 1; }
u64 civ(Kd kd) { return pin8(g(kd, NABM), PO_CIV) & 0x1F; }
u64 picb(Kd kd) { return pin16(g(kd, NABM), PO_PICB); }
u64 status(Kd kd) { return pin16(g(kd, NABM), PO_SR); }

}  // namespace ac97
