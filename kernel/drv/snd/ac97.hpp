// AC'97 output: the first ICH-style controller, its PCM-out engine playing
// the audio ring through a 32-entry descriptor list.
#pragma once
#include "kernel/lib/types.hpp"

namespace ac97 {

constexpr u64 RING_FRAMES = 4096, ENTRIES = 32, ENTRY_FRAMES = 128, RING_OCTETS = 16384, ENTRY_OCTETS = 512;
constexpr u64 VECTOR = 0x2A;

// Fields of the record, by index.
enum Field : u64 {
    READY, BDF, NAM, NABM, RING, RUNNING, NEXT, SUBMITTED, LAST_RAW, LAPS, ABS, VOLUME, IRQS, UNDERRUNS, WHY, VENDOR,
    DEVICE, CODEC_READY, STARTS, STOPS, SUBMITS, HALTS, MUTED, MASTER_REG, PCM_REG, BACKSTEPS, RATE, VRA, IRQ_ARMED,
    POS_BUSY, FIELDS
};

u64 g(Kd kd, u64 field);
void s(Kd kd, u64 field, u64 value);

// Ports: (base + offset) & 0xFFFF.
u64 pin8(u64 base, u64 off);
u64 pin16(u64 base, u64 off);
u64 pin32(u64 base, u64 off);
void pout8(u64 base, u64 off, u64 v);
void pout16(u64 base, u64 off, u64 v);
void pout32(u64 base, u64 off, u64 v);

bool init(Kd kd);

// Backend operations.
bool ready(Kd kd);
u64 ring_base(Kd kd);
u64 ring_frames(Kd kd);
u64 entries(Kd kd);
u64 entry_frames(Kd kd);
bool submit(Kd kd);
bool start(Kd kd);
void stop(Kd kd);
u64 position_frames(Kd kd);
bool running(Kd kd);
u64 rate(Kd kd);
bool set_rate(Kd kd, u64 hz);
void set_volume(Kd kd, u64 v);
void set_muted(Kd kd, bool on);
void reset_box_pub(Kd kd);
u64 underruns(Kd kd);
u64 backsteps(Kd kd);
u64 submitted_frames(Kd kd);
u64 why(Kd kd);
void irq(Kd kd);
bool arm_irq(Kd kd, bool enable);

// Getters.
bool present(Kd kd);
u64 bdf(Kd kd);
u64 nam(Kd kd);
u64 nabm(Kd kd);
u64 ring_octets(Kd kd);
u64 entry_octets(Kd kd);
u64 submits(Kd kd);
u64 starts(Kd kd);
u64 stops(Kd kd);
u64 irqs(Kd kd);
u64 dch_seen(Kd kd);
bool codec_ready(Kd kd);
u64 vendor(Kd kd);
u64 device(Kd kd);
u64 master_reg(Kd kd);
u64 pcm_reg(Kd kd);
u64 volume(Kd kd);
bool muted(Kd kd);
bool vra(Kd kd);
bool irq_armed(Kd kd);
u64 civ(Kd kd);
u64 picb(Kd kd);
u64 status(Kd kd);

// Internal steps, public for the host tests.
u64 bdl(Kd kd);
void bdl_set(Kd kd, u64 index, u64 addr, u64 samples, u64 flags);
void zero_ring(Kd kd);
void reset_box(Kd kd);
void apply_volume(Kd kd);
void clear_status(Kd kd);
void resync(Kd kd);
u64 position_raw(Kd kd);

}  // namespace ac97
