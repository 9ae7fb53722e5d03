// HD Audio output: the first Intel HDA controller, verbs over CORB/RIRB or
// the immediate registers, the codec's widget graph walked to a DAC behind
// the best output pin, and one output stream playing the audio ring.
#pragma once
#include "kernel/lib/types.hpp"

namespace hda {

// The ring is ENTRIES entries of ENTRY_FRAMES frames each: 32 × 128 = 4096 = RING_FRAMES.
// RING_OCTETS / RING_FRAMES gives 4 octets a frame, so ENTRY_OCTETS is 128 × 4 = 512 and 32 × 512
// = 16384. These products hold only while the five values are changed together.
constexpr u64 RING_FRAMES = 4096, ENTRIES = 32, ENTRY_FRAMES = 128, RING_OCTETS = 16384, ENTRY_OCTETS = 512;
constexpr u64 VECTOR = 0x2A;
constexpr u64 NO_ANSWER = 0xFFFFFFFF;
constexpr u64 MAX_WIDGETS = 64;

// Field indexes, passed as the u64 field argument of the two accessors declared right after the
// enum; the getters further down take only a Kd.
enum Field : u64 {
    READY, BDF, MMIO, RING, RUNNING, SUBMITTED, LAST_RAW, LAPS, ABS, VOLUME, IRQS, UNDERRUNS, WHY, VENDOR, DEVICE,
    STARTS, STOPS, SUBMITS, MUTED, BACKSTEPS, RATE, CODEC, AFG, WSTART, WIDGETS, DAC, PIN, PATH_LEN, PATH_NODES,
    PATH_CONNS, OUT_STREAM, TAG, CMD_PATH, VERBS, VERB_FAILS, RIRB_RP, STATESTS, GCAP_SEEN, ISS, OSS, BSS, DROPPED,
    DISAGREE, UNDER_COUNTED, DRAIN, IRQ_ARMED, AMP_STEPS, AMP_OFFSET, EAPD, OUT_PINS, DACS, SKIPPED, FMT, REVISION,
    // TRIED is the first of four consecutive indexes, which is why FIELDS is TRIED + 4 and not
    // TRIED + 1; a field added after TRIED would land inside that block unless FIELDS moves past
    // it too.
    POSFIX, POS_READS, POS_BASE, POS_BUSY, TRIED, FIELDS = TRIED + 4
};

u64 g(Kd kd, u64 field);
void s(Kd kd, u64 field, u64 value);

bool init(Kd kd);
u64 cmd(Kd kd, u64 codec, u64 nid, u64 verb, u64 payload);
u64 param(Kd kd, u64 codec, u64 nid, u64 id);
u64 verb12(u64 codec, u64 nid, u64 verb, u64 payload);
u64 verb4(u64 codec, u64 nid, u64 verb, u64 payload);
// The two command routes share one signature: a Kd and one composed command word go in and a u64
// answer comes out, so a caller can switch between them without changing its arguments.
u64 corb_rirb(Kd kd, u64 command);
u64 immediate(Kd kd, u64 command);
bool controller_reset(Kd kd);
bool corb_setup(Kd kd);
bool pick_path(Kd kd, u64 codec);
void udelay(Kd kd, u64 us);
bool arm_irq(Kd kd, bool enable);

// Registers.
u64 base(Kd kd);
u64 rd8(Kd kd, u64 off);
u64 rd16(Kd kd, u64 off);
u64 rd32(Kd kd, u64 off);
void wr8(Kd kd, u64 off, u64 v);
void wr16(Kd kd, u64 off, u64 v);
void wr32(Kd kd, u64 off, u64 v);
u64 sd(Kd kd);
u64 sdrd8(Kd kd, u64 off);
u64 sdrd16(Kd kd, u64 off);
u64 sdrd32(Kd kd, u64 off);
void sdwr8(Kd kd, u64 off, u64 v);
void sdwr16(Kd kd, u64 off, u64 v);
void sdwr32(Kd kd, u64 off, u64 v);
u64 corb(Kd kd);
u64 rirb(Kd kd);
u64 bdl(Kd kd);
u64 dpib_base(Kd kd);
u64 dpib_addr(Kd kd);
u64 wtab(Kd kd, u64 slot);

// Codec graph.
bool walk_widgets(Kd kd, u64 codec);
void read_conns(Kd kd, u64 codec, u64 nid, u64 slot);
u64 wslot(Kd kd, u64 nid);
u64 node_caps(Kd kd, u64 nid);
u64 node_cfg(Kd kd, u64 nid);
u64 node_pincap(Kd kd, u64 nid);
u64 node_amp(Kd kd, u64 nid);
u64 node_nconn(Kd kd, u64 nid);
u64 node_type(Kd kd, u64 nid);
u64 node_conn(Kd kd, u64 nid, u64 i);
u64 pin_score(Kd kd, u64 nid);
bool choose_path(Kd kd);
bool seek_dac(Kd kd, u64 pin);
bool already_tried(Kd kd, u64 nid);
void merke_versuch(Kd kd, u64 nid);
void setup_path(Kd kd);
u64 amp_offset(u64 caps);
u64 amp_steps(u64 caps);
void set_out_amp(Kd kd, u64 codec, u64 nid, u64 gain, bool mute);
void set_in_amp(Kd kd, u64 codec, u64 nid, u64 index, u64 gain, bool mute);
void apply_volume(Kd kd);
void set_volume(Kd kd, u64 v);
void set_muted(Kd kd, bool on);
void say_graph(Kd kd);
u64 yesno(bool b);

// Output stream.
u64 fmt_word(u64 rate);
bool stream_reset(Kd kd);
bool stream_setup(Kd kd);
void bdl_fill(Kd kd);
void zero_ring(Kd kd);
void reset_box(Kd kd);
void reset_box_pub(Kd kd);
u64 position_raw(Kd kd);
u64 position_frames(Kd kd);
bool submit(Kd kd);
bool start(Kd kd);
void stop(Kd kd);
void drain_mark(Kd kd);
bool set_rate(Kd kd, u64 rate);
void irq(Kd kd);

// Getters.
bool present(Kd kd);
bool ready(Kd kd);
u64 why(Kd kd);
u64 bdf(Kd kd);
u64 ring_base(Kd kd);
bool running(Kd kd);
bool muted(Kd kd);
bool irq_armed(Kd kd);
bool codec_ready(Kd kd);
u64 underruns(Kd kd);
u64 submits(Kd kd);
u64 starts(Kd kd);
u64 stops(Kd kd);
u64 irqs(Kd kd);
u64 backsteps(Kd kd);
u64 submitted_frames(Kd kd);
u64 pos_disagree(Kd kd);
u64 cmd_fails(Kd kd);
u64 codec_addr(Kd kd);
u64 vendor(Kd kd);
u64 device(Kd kd);
u64 revision(Kd kd);
u64 dac_nid(Kd kd);
u64 pin_nid(Kd kd);
u64 path_len(Kd kd);
u64 out_stream(Kd kd);
u64 stream_tag(Kd kd);
u64 cmd_path(Kd kd);
u64 widgets(Kd kd);
u64 wstart(Kd kd);
u64 volume(Kd kd);
u64 posfix(Kd kd);
u64 path_at(Kd kd, u64 i);
u64 rate(Kd kd);
// These constexpr accessors return the constants above unchanged and work in constant expressions,
// unlike the getters around them, which need a Kd.
constexpr u64 ring_octets() { return RING_OCTETS; }
constexpr u64 ring_frames() { return RING_FRAMES; }
constexpr u64 entries() { return ENTRIES; }
constexpr u64 entry_frames() { return ENTRY_FRAMES; }
constexpr u64 entry_octets() { return ENTRY_OCTETS; }
u64 lpib(Kd kd);
u64 dpib(Kd kd);

}  // namespace hda
