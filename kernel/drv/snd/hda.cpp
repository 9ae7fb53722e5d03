/*
 * Drives one HD Audio controller found over PCI. init resets it, sets up the command rings, picks
 * a command transport and walks the first working codec's widgets to find an analogue output pin
 * with a route of at most three hops to a converter. It then programs one output stream whose
 * descriptor list covers a single ring. State lives in word fields reached through g and s, and
 * widgets are cached in 64-byte slots. present() means MMIO is mapped and ready() means init
 * finished. After init, callers start, submit and stop the stream and read a monotonic
 * position_frames.
 */
#include "kernel/drv/snd/hda.hpp"

#include "kernel/acpi/aml.hpp"
#include "kernel/arch/arch.hpp"
#include "kernel/arch/x86_64/apic.hpp"
#include "kernel/bus/pci.hpp"
#include "kernel/bus/pciirq.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/modewords.hpp"
#include "kernel/serial.hpp"
#include "kernel/time/time.hpp"

namespace hda {

namespace {

// Controller register offsets from the MMIO base; the stream-descriptor offsets below are relative
// to the block chosen by sd().
constexpr u64 GCAP = 0x00, GCTL = 0x08, STATESTS_R = 0x0E, INTCTL = 0x20, INTSTS = 0x24, CORBLBASE = 0x40,
              CORBUBASE = 0x44, CORBWP = 0x48, CORBRP = 0x4A, CORBCTL = 0x4C, CORBSIZE = 0x4E, RIRBLBASE = 0x50,
              RIRBUBASE = 0x54, RIRBWP = 0x58, RINTCNT = 0x5A, RIRBCTL = 0x5C, RIRBSTS = 0x5D, RIRBSIZE = 0x5E,
              ICOI = 0x60, IRII = 0x64, ICIS = 0x68, DPLBASE = 0x70, DPUBASE = 0x74;
constexpr u64 SD_CTL = 0x00, SD_CTL_HI = 0x02, SD_STS = 0x03, SD_LPIB = 0x04, SD_CBL = 0x08, SD_LVI = 0x0C,
              SD_FMT = 0x12, SD_BDPL = 0x18, SD_BDPU = 0x1C;
// Bits of the stream control byte; STS_CLEAR is written back to the status byte to clear bits 2 to
// 4.
constexpr u64 CTL_SRST = 1, CTL_RUN = 2, CTL_IOCE = 4, STS_CLEAR = 0x1C;
// Upper bound on poll iterations; each one spins with arch::pause, so the elapsed time is not
// fixed.
constexpr u64 POLLS = 500000;
// Time budget of 100 ms for one CORB/RIRB answer.
constexpr u64 RIRB_WAIT_NS = 100000000;
constexpr u64 DEFAULT_RATE = 48000;
// Word indices within a widget slot; W_CONNS and W_CONNS+1 hold up to eight 16-bit connection ids,
// four per word.
constexpr u64 W_CAPS = 0, W_CFG = 1, W_PINCAP = 2, W_AMP = 3, W_NCONN = 4, W_CONNS = 5;
// Widget types as read from bits 20 to 23 of the capability word.
constexpr u64 T_OUT = 0, T_MIXER = 2, T_SELECTOR = 3, T_PIN = 4;
constexpr u64 CAP_IN_AMP = 1 << 1, CAP_OUT_AMP = 1 << 2, CAP_AMP_OVR = 1 << 3, CAP_CONN = 1 << 8,
              CAP_DIGITAL = 1 << 9, CAP_POWER = 1 << 10;
// Pin capability bits tested for headphone drive, output ability and EAPD.
constexpr u64 PIN_HP = 1 << 3, PIN_OUT = 1 << 4, PIN_EAPD = 1 << 16;

// Adds with no overflow check; every counter in the state goes through here.
void bump(Kd kd, u64 f, u64 by = 1) { s(kd, f, g(kd, f) + by); }

// Records the code in WHY and logs text when given; it always returns false so callers can write
// return fail(...).
bool fail(Kd kd, u64 code, const char* text) {
    s(kd, WHY, code);
    if (text) {
        serial::puts("hda: ");
        serial::puts(text);
        serial::nl();
    }
    return false;
}

// Polls until (read() & mask) == want, at most POLLS times.
template <class R> bool poll(R read, u64 mask, u64 want) {
    for (u64 i = 0; i < POLLS; ++i) {
        if ((read() & mask) == want) return true;
        arch::pause();
    }
    return false;
}

// Field f of a widget lies at byte f*8 of that slot's 64-byte record.
u64 wget(Kd kd, u64 slot, u64 f) { return kstate::get(wtab(kd, slot), f * 8); }
void wset(Kd kd, u64 slot, u64 f, u64 v) { kstate::set(wtab(kd, slot), f * 8, v); }
// Accepts only a cached widget of output type without the digital bit; nodes outside the walked
// range have caps 0 and also fail the slot check.
bool analogue_dac(Kd kd, u64 nid) {
    u64 c = node_caps(kd, nid);
    return wslot(kd, nid) < MAX_WIDGETS && ((c >> 20) & 0xF) == T_OUT && (c & CAP_DIGITAL) == 0;
}
bool mixer_or_selector(Kd kd, u64 nid) {
    u64 t = node_type(kd, nid);
    return wslot(kd, nid) < MAX_WIDGETS && (t == T_MIXER || t == T_SELECTOR);
}
// Only the first eight connections are cached, so walks never index past them even when NCONN
// reports more.
u64 conns_used(Kd kd, u64 nid) { return node_nconn(kd, nid) < 8 ? node_nconn(kd, nid) : 8; }
// Extracts the i-th 16-bit lane of a word; i runs from 0 to 3.
u64 packed(u64 word, u64 i) { return (word >> (16 * i)) & 0xFFFF; }

// Packs up to four node ids and three connection indices into one word each, 16 bits per entry
// with the pin first. For nodes {0x14, 0x0C, 0x02} and idx {0, 1}, PATH_NODES becomes
// 0x0002000C0014, PATH_CONNS becomes 0x10000 and DAC becomes 0x02.
void store_path(Kd kd, const u64* nodes, const u64* idx, u64 len) {
    u64 n = 0, c = 0;
    for (u64 i = 0; i < len; ++i) n |= (nodes[i] & 0xFFFF) << (16 * i);
    for (u64 i = 0; i + 1 < len; ++i) c |= (idx[i] & 0xFFFF) << (16 * i);
    s(kd, PATH_LEN, len);
    s(kd, PATH_NODES, n);
    s(kd, PATH_CONNS, c);
    s(kd, DAC, nodes[len - 1]);
}

void put_hex(const char* label, u64 v) {
    serial::puts(label);
    serial::hex(v);
}
void put_dec(const char* label, u64 v) {
    serial::puts(label);
    serial::dec(v);
}

}  // namespace

// Fields are word indices, scaled to byte offsets here.
u64 g(Kd kd, u64 field) { return kstate::get(kd + layout::HDA_STATE, field * 8); }
void s(Kd kd, u64 field, u64 value) { kstate::set(kd + layout::HDA_STATE, field * 8, value); }

// ---- registers and regions --------------------------------------------------

u64 base(Kd kd) { return g(kd, MMIO); }
u64 rd8(Kd kd, u64 off) { return arch::dev_read8(base(kd) + off); }
u64 rd16(Kd kd, u64 off) { return arch::dev_read16(base(kd) + off); }
u64 rd32(Kd kd, u64 off) { return arch::dev_read32(base(kd) + off); }
void wr8(Kd kd, u64 off, u64 v) { arch::dev_write8(base(kd) + off, static_cast<u8>(v)); }
void wr16(Kd kd, u64 off, u64 v) { arch::dev_write16(base(kd) + off, static_cast<u16>(v)); }
void wr32(Kd kd, u64 off, u64 v) { arch::dev_write32(base(kd) + off, static_cast<u32>(v)); }
// Output stream descriptors sit at 0x80 plus 0x20 per stream index; init sets OUT_STREAM to ISS,
// so with four input streams the output block is at 0x100.
u64 sd(Kd kd) { return 0x80 + 0x20 * g(kd, OUT_STREAM); }
u64 sdrd8(Kd kd, u64 off) { return rd8(kd, sd(kd) + off); }
u64 sdrd16(Kd kd, u64 off) { return rd16(kd, sd(kd) + off); }
u64 sdrd32(Kd kd, u64 off) { return rd32(kd, sd(kd) + off); }
void sdwr8(Kd kd, u64 off, u64 v) { wr8(kd, sd(kd) + off, v); }
void sdwr16(Kd kd, u64 off, u64 v) { wr16(kd, sd(kd) + off, v); }
void sdwr32(Kd kd, u64 off, u64 v) { wr32(kd, sd(kd) + off, v); }
u64 corb(Kd kd) { return kd + layout::HDA_CORB; }
u64 rirb(Kd kd) { return kd + layout::HDA_RIRB; }
u64 bdl(Kd kd) { return kd + layout::HDA_BDL; }
u64 dpib_base(Kd kd) { return kd + layout::HDA_DPIB; }
// Each stream has an 8-byte slot in the position buffer, and only its low 32 bits are read as the
// position.
u64 dpib_addr(Kd kd) { return dpib_base(kd) + 8 * g(kd, OUT_STREAM); }
// Slots are 64 bytes, room for the eight words that walk_widgets clears.
u64 wtab(Kd kd, u64 slot) { return kd + layout::HDA_WTAB + slot * 64; }

// Busy-waits on the monotonic clock; us is in microseconds.
void udelay(Kd kd, u64 us) {
    u64 end = time_::mono_ns(kd) + us * 1000;
    while (time_::mono_ns(kd) < end) arch::pause();
}

// ---- verbs --------------------------------------------------------------------

u64 verb12(u64 codec, u64 nid, u64 verb, u64 payload) {
    // Layout for a 12-bit verb with an 8-bit payload: verb12(0, 0x14, 0x707, 0x40) gives
    // 0x01470740.
    return (codec & 0xF) << 28 | (nid & 0xFF) << 20 | (verb & 0xFFF) << 8 | (payload & 0xFF);
}
u64 verb4(u64 codec, u64 nid, u64 verb, u64 payload) {
    // Layout for a 4-bit verb with a 16-bit payload, used for verbs up to 0xF such as those sent
    // by set_out_amp and stream_setup.
    return (codec & 0xF) << 28 | (nid & 0xFF) << 20 | (verb & 0xF) << 16 | (payload & 0xFFFF);
}

// RIRB_RP shadows the last RIRB entry the driver has consumed. If the hardware write pointer has
// moved past it before sending, those stale entries are dropped and counted in SKIPPED, so the
// next entry read answers this command.
u64 corb_rirb(Kd kd, u64 command) {
    u64 wp = rd16(kd, RIRBWP) & 0xFF;
    if (wp != g(kd, RIRB_RP)) {
        bump(kd, SKIPPED);
        s(kd, RIRB_RP, wp);
    }
    // The rings have 256 entries, and the next slot is one past the hardware write pointer, with
    // 255 wrapping to 0.
    u64 slot = ((rd16(kd, CORBWP) & 0xFF) + 1) % 256;
    arch::dev_write32(corb(kd) + slot * 4, static_cast<u32>(command));
    // The entry must reach memory before CORBWP is advanced, or the controller could fetch a stale
    // slot.
    arch::barrier_write();
    wr16(kd, CORBWP, slot);
    u64 deadline = time_::mono_ns(kd) + RIRB_WAIT_NS, answer = NO_ANSWER;
    bool got = false;
    // Entries whose extended word has bit 4 set are skipped and counted, and waiting for the real
    // answer goes on until the 100 ms deadline.
    while (!got && time_::mono_ns(kd) < deadline) {
        u64 last = g(kd, RIRB_RP);
        if ((rd16(kd, RIRBWP) & 0xFF) == last) {
            arch::pause();
            continue;
        }
        u64 at = (last + 1) % 256;
        // This barrier orders the entry read after the observed advance of the write pointer.
        arch::barrier_read();
        u64 resp = kstate::get32(rirb(kd) + at * 8), ext = kstate::get32(rirb(kd) + at * 8 + 4);
        s(kd, RIRB_RP, at);
        if (ext & 0x10) {
            bump(kd, SKIPPED);
            continue;
        }
        answer = resp;
        got = true;
    }
    // Clears RIRB status by writing back the bits read, whether or not an answer came.
    wr8(kd, RIRBSTS, rd8(kd, RIRBSTS));
    if (!got) bump(kd, VERB_FAILS);
    return answer;
}

// Waits until ICIS bit 0 is clear, clears bit 1 by writing it, then writes the command and sets
// bit 0. It waits for bit 0 clear with bit 1 set (mask 3, want 2) before reading the response.
u64 immediate(Kd kd, u64 command) {
    if (!poll([&] { return rd16(kd, ICIS); }, 1, 0)) {
        bump(kd, VERB_FAILS);
        return NO_ANSWER;
    }
    wr16(kd, ICIS, 2);
    wr32(kd, ICOI, command);
    wr16(kd, ICIS, 1);
    if (!poll([&] { return rd16(kd, ICIS); }, 3, 2)) {
        bump(kd, VERB_FAILS);
        return NO_ANSWER;
    }
    return rd32(kd, IRII);
}

// Refuses while no MMIO is mapped. CMD_PATH 2 selects the immediate registers and any other value
// the rings; every attempt counts in VERBS, even one that fails.
u64 cmd(Kd kd, u64 codec, u64 nid, u64 verb, u64 payload) {
    if (!present(kd)) return NO_ANSWER;
    u64 c = verb <= 0xF ? verb4(codec, nid, verb, payload) : verb12(codec, nid, verb, payload);
    bump(kd, VERBS);
    return g(kd, CMD_PATH) == 2 ? immediate(kd, c) : corb_rirb(kd, c);
}

// Parameter reads go out as verb 0xF00 with the parameter id as payload.
u64 param(Kd kd, u64 codec, u64 nid, u64 id) { return cmd(kd, codec, nid, 0xF00, id); }

// ---- controller -----------------------------------------------------------------

bool controller_reset(Kd kd) {
    // Interrupts and both ring engines are stopped before the reset bit in GCTL is cleared.
    wr32(kd, INTCTL, 0);
    wr8(kd, CORBCTL, 0);
    wr8(kd, RIRBCTL, 0);
    wr32(kd, GCTL, rd32(kd, GCTL) & ~1ull);
    // Waits for reset to read back, holds it 200 µs, then leaves reset; the final 1 ms passes
    // before init reads STATESTS.
    if (!poll([&] { return rd32(kd, GCTL); }, 1, 0)) return false;
    udelay(kd, 200);
    wr32(kd, GCTL, rd32(kd, GCTL) | 1);
    if (!poll([&] { return rd32(kd, GCTL); }, 1, 1)) return false;
    udelay(kd, 1000);
    return true;
}

// Programs both 256-entry rings at their fixed state addresses. The CORB read pointer is reset by
// setting bit 15, waiting for it to read back, then clearing it, and ok reflects only these two
// waits. The shadow read pointer restarts at 0, and the RIRB (256 entries of 8 bytes) is zeroed
// after the engines are enabled.
bool corb_setup(Kd kd) {
    wr8(kd, CORBSIZE, (rd8(kd, CORBSIZE) & 0xFC) | 2);
    wr32(kd, CORBLBASE, corb(kd) & 0xFFFFFFFF);
    wr32(kd, CORBUBASE, corb(kd) >> 32);
    wr16(kd, CORBRP, 0x8000);
    bool ok = poll([&] { return rd16(kd, CORBRP); }, 0x8000, 0x8000);
    wr16(kd, CORBRP, 0);
    ok = poll([&] { return rd16(kd, CORBRP); }, 0x8000, 0) && ok;
    wr16(kd, CORBWP, 0);
    wr8(kd, RIRBSIZE, (rd8(kd, RIRBSIZE) & 0xFC) | 2);
    wr32(kd, RIRBLBASE, rirb(kd) & 0xFFFFFFFF);
    wr32(kd, RIRBUBASE, rirb(kd) >> 32);
    wr16(kd, RIRBWP, 0x8000);
    wr16(kd, RINTCNT, 1);
    s(kd, RIRB_RP, 0);
    wr8(kd, CORBCTL, 2);
    wr8(kd, RIRBCTL, 3);
    arch::fill_words(rirb(kd), 0, 256);
    return ok;
}

// Tries the ring path (1) first, then immediate (2). The first that returns a nonzero root-node
// word stays in CMD_PATH, with its high 16 bits stored as VENDOR and its low 16 as DEVICE.
bool pick_path(Kd kd, u64 codec) {
    constexpr u64 PATHS[] = {1, 2};
    for (u64 path : PATHS) {
        s(kd, CMD_PATH, path);
        u64 v = param(kd, codec, 0, 0x00);
        if (v != 0 && v != NO_ANSWER) {
            s(kd, VENDOR, v >> 16);
            s(kd, DEVICE, v & 0xFFFF);
            return true;
        }
    }
    return false;
}

// Each failure sets its own WHY code: 2 no device, 3 BAR, 4 ring, 6 reset, 7 no codec, 8 no audio
// group, 9 no route and 10 stream. Once MMIO is mapped, a failure clears it again, so present()
// turns false and cmd refuses to issue commands.
bool init(Kd kd) {
    s(kd, WHY, 0);
    s(kd, VOLUME, 100);
    s(kd, RATE, DEFAULT_RATE);
    u64 i = pci::find_class(kd, 0x04, 0x03, pci::ANY_PROG_IF);
    if (i >= pci::CAPACITY) return fail(kd, 2, "kein Geraet 04:03 da");
    s(kd, BDF, pci::get(kd, i, pci::F_BDF));
    u64 bar = pci::bar(kd, i, 0);
    if (bar == 0 || pci::bar_is_io(kd, i, 0)) return fail(kd, 3, "BAR0 fehlt oder ist Port");
    u64 mmio = apic::map_device(kd, bar);
    if (mmio == 0) return fail(kd, 3, nullptr);
    s(kd, MMIO, mmio);
    pci::enable_master(bdf(kd));
    // The audgraph mode word turns on the graph dumps below.
    bool graph = kstate::mode_on(kd, mode::audgraph);

    if (!controller_reset(kd)) {
        s(kd, MMIO, 0);
        return fail(kd, 6, "Regler kommt nicht aus CRST");
    }
    // GCAP gives the input, output and bidirectional stream counts in bits 8-11, 12-15 and 3-7.
    u64 gcap = rd16(kd, GCAP);
    s(kd, GCAP_SEEN, gcap);
    s(kd, ISS, (gcap >> 8) & 0xF);
    s(kd, OSS, (gcap >> 12) & 0xF);
    s(kd, BSS, (gcap >> 3) & 0x1F);
    u64 present_bits = rd16(kd, STATESTS_R);
    s(kd, STATESTS, present_bits);
    if (present_bits == 0) {
        s(kd, MMIO, 0);
        return fail(kd, 7, "kein Codec am Link (0)");
    }
    corb_setup(kd);
    if (graph) {
        serial::puts("hda: statests");
        serial::hex(present_bits);
        serial::nl();
    }
    bool found = false, any_group = false;
    // Codec addresses 0 to 14 are tried in order of their STATESTS bits. Each step runs only if
    // the one before succeeded, and the loop stops at the first codec where transport, widget walk
    // and route all succeed.
    for (u64 a = 0; a < 15 && !found; ++a) {
        if ((present_bits & (1ull << a)) == 0) continue;
        s(kd, CODEC, a);
        bool p = pick_path(kd, a), w = p && walk_widgets(kd, a), c = w && choose_path(kd);
        any_group = any_group || w;
        found = c;
        if (graph) {
            put_dec("hda: codec ", a);
            put_dec(" p=", yesno(p));
            put_dec(" w=", yesno(w));
            put_dec(" c=", yesno(c));
            serial::nl();
            say_graph(kd);
        }
    }
    if (!found) {
        s(kd, MMIO, 0);
        // any_group tells a codec that walked but had no route (9) apart from having no audio
        // group at all (8).
        return any_group ? fail(kd, 9, "kein Weg Wandler -> Buchse") : fail(kd, 8, "keine Audio-Funktionsgruppe");
    }
    // The ring comes from mem as whole frames, and bdl_fill then splits it into ENTRIES
    // descriptors.
    u64 ring = mem::frame_run(kd, RING_OCTETS / mem::FRAME);
    if (ring == 0) {
        s(kd, MMIO, 0);
        return fail(kd, 4, "kein Ringpuffer frei");
    }
    s(kd, RING, ring);
    zero_ring(kd);
    bdl_fill(kd);
    arch::fill_words(dpib_base(kd), 0, 16);
    wr32(kd, DPUBASE, dpib_base(kd) >> 32);
    // The low address word carries bit 0 set, which enables the DMA position buffer.
    wr32(kd, DPLBASE, (dpib_base(kd) & 0xFFFFFFFF) | 1);
    // Output streams follow the input ones, so the first output stream index equals ISS.
    s(kd, OUT_STREAM, g(kd, ISS));
    reset_box(kd);
    if (!stream_setup(kd)) {
        s(kd, MMIO, 0);
        return fail(kd, 10, "Strom faehrt nicht an");
    }
    // READY is set before setup_path and apply_volume because apply_volume does nothing until
    // ready() holds.
    s(kd, READY, 1);
    setup_path(kd);
    apply_volume(kd);
    serial::puts("hda: bereit id=");
    serial::hex(vendor(kd));
    serial::hex(device(kd));
    put_dec(" cad=", codec_addr(kd));
    put_dec(" widgets=", widgets(kd));
    put_dec(" dac=", dac_nid(kd));
    put_dec(" pin=", pin_nid(kd));
    put_dec(" len=", path_len(kd));
    put_dec(" sd=", out_stream(kd));
    put_dec(" weg=", cmd_path(kd));
    put_hex(" ring=", ring);
    serial::nl();
    return true;
}

// Routes the PCI interrupt only for GSI 1 to 23 with the APIC active. Disabling masks INTCTL and
// returns false. Enabling sets bit 31 and the output stream's bit in INTCTL, and sets IOCE in the
// stream control byte.
bool arm_irq(Kd kd, bool enable) {
    if (!ready(kd)) return false;
    u64 i = pci::find_bdf(kd, bdf(kd));
    if (i >= pci::CAPACITY) return false;
    u64 gsi = aml::gsi_or_line(kd, i);
    if (gsi < 1 || gsi > 23 || !apic::active(kd)) return false;
    pciirq::intx_arm(kd, i, VECTOR, enable ? 1 : 0);
    if (!enable) {
        wr32(kd, INTCTL, 0);
        s(kd, IRQ_ARMED, 0);
        return false;
    }
    wr32(kd, INTCTL, 0x80000000ull | (1ull << g(kd, OUT_STREAM)));
    sdwr8(kd, SD_CTL, sdrd8(kd, SD_CTL) | CTL_IOCE);
    s(kd, IRQ_ARMED, 1);
    return true;
}

// ---- codec graph ------------------------------------------------------------------

bool walk_widgets(Kd kd, u64 codec) {
    // Parameter 4 of the root gives the first child in bits 16-23 and the child count in bits 0-7.
    // The first child whose type parameter has 1 in its low 7 bits becomes the function group.
    u64 root = param(kd, codec, 0, 0x04);
    if (root == NO_ANSWER) return false;
    u64 afg = 0;
    for (u64 i = 0; i < (root & 0xFF) && afg == 0; ++i) {
        u64 node = ((root >> 16) & 0xFF) + i;
        u64 type = param(kd, codec, node, 0x05);
        if (type != NO_ANSWER && (type & 0x7F) == 1) afg = node;
    }
    if (afg == 0) return false;
    s(kd, AFG, afg);
    s(kd, REVISION, param(kd, codec, 0, 0x02));
    // Verb 0x705 with payload 0 goes to the group, then 1 ms passes before its children are
    // queried.
    cmd(kd, codec, afg, 0x705, 0);
    udelay(kd, 1000);
    u64 sub = param(kd, codec, afg, 0x04);
    if (sub == NO_ANSWER) return false;
    u64 first = (sub >> 16) & 0xFF, count = sub & 0xFF;
    // Widgets beyond MAX_WIDGETS are not cached, and DROPPED records how many were left out.
    s(kd, DROPPED, count > MAX_WIDGETS ? count - MAX_WIDGETS : 0);
    if (count > MAX_WIDGETS) count = MAX_WIDGETS;
    s(kd, WSTART, first);
    s(kd, WIDGETS, count);
    u64 pins = 0, dacs = 0;
    for (u64 slot = 0; slot < count; ++slot) {
        u64 nid = first + slot;
        u64 caps = param(kd, codec, nid, 0x09);
        if (caps == NO_ANSWER) caps = 0;
        // The slot's eight words are cleared first, so fields a widget type never sets read as 0.
        for (u64 f = 0; f < 8; ++f) wset(kd, slot, f, 0);
        wset(kd, slot, W_CAPS, caps);
        if (caps & CAP_OUT_AMP) {
            // Amp caps come from the widget when its override bit is set, and otherwise from the
            // function group.
            u64 amp = param(kd, codec, (caps & CAP_AMP_OVR) ? nid : afg, 0x12);
            wset(kd, slot, W_AMP, amp == NO_ANSWER ? 0 : amp);
        }
        u64 type = (caps >> 20) & 0xF;
        if (type == T_PIN) {
            u64 pc = param(kd, codec, nid, 0x0C), cfg = cmd(kd, codec, nid, 0xF1C, 0);
            pc = pc == NO_ANSWER ? 0 : pc;
            wset(kd, slot, W_PINCAP, pc);
            wset(kd, slot, W_CFG, cfg == NO_ANSWER ? 0 : cfg);
            // Only analogue pins able to output and analogue output converters are counted.
            if ((pc & PIN_OUT) && !(caps & CAP_DIGITAL)) ++pins;
        }
        if (type == T_OUT && !(caps & CAP_DIGITAL)) ++dacs;
        read_conns(kd, codec, nid, slot);
    }
    s(kd, OUT_PINS, pins);
    s(kd, DACS, dacs);
    return true;
}

// Bit 7 of the length answer selects long form, with two 16-bit entries per answer, or short form
// with four 8-bit entries. The query index is rounded down to the start of the answer holding
// entry i. W_NCONN keeps the reported count even when more than eight exist.
void read_conns(Kd kd, u64 codec, u64 nid, u64 slot) {
    wset(kd, slot, W_NCONN, 0);
    if (!(wget(kd, slot, W_CAPS) & CAP_CONN)) return;
    u64 len = param(kd, codec, nid, 0x0E);
    if (len == NO_ANSWER) return;
    u64 count = len & 0x7F;
    bool long_form = (len & 0x80) != 0;
    wset(kd, slot, W_NCONN, count);
    u64 stored = 0, prev = 0;
    // Writes id into lane stored%4 of word W_CONNS+stored/4.
    auto store = [&](u64 id) {
        u64 w = W_CONNS + stored / 4, sh = 16 * (stored % 4);
        wset(kd, slot, w, (wget(kd, slot, w) & ~(0xFFFFull << sh)) | (id & 0xFFFF) << sh);
        ++stored;
    };
    for (u64 i = 0; i < count && stored < 8; ++i) {
        u64 r = cmd(kd, codec, nid, 0xF02, long_form ? i & ~1ull : i & ~3ull);
        if (r == NO_ANSWER) break;
        u64 id, range;
        if (long_form) {
            u64 e = (r >> (16 * (i % 2))) & 0xFFFF;
            id = e & 0x7FFF;
            range = e & 0x8000;
        } else {
            u64 e = (r >> (8 * (i % 4))) & 0xFF;
            id = e & 0x7F;
            range = e & 0x80;
        }
        // A range entry expands to every id after the previous one: short entries 0x14 then 0x97
        // store 0x14, 0x15, 0x16 and 0x17. A range flag on the first entry stores just its own id.
        if (range && stored > 0) {
            for (u64 v = prev + 1; v <= id && stored < 8; ++v) store(v);
        } else {
            store(id);
        }
        prev = id;
    }
}

// Returns MAX_WIDGETS for a node outside the walked range, and the node_* getters then yield 0.
u64 wslot(Kd kd, u64 nid) {
    u64 first = g(kd, WSTART);
    if (nid < first || nid - first >= MAX_WIDGETS || nid - first >= g(kd, WIDGETS)) return MAX_WIDGETS;
    return nid - first;
}
u64 node_caps(Kd kd, u64 nid) { u64 sl = wslot(kd, nid); return sl < MAX_WIDGETS ? wget(kd, sl, W_CAPS) : 0; }
u64 node_cfg(Kd kd, u64 nid) { u64 sl = wslot(kd, nid); return sl < MAX_WIDGETS ? wget(kd, sl, W_CFG) : 0; }
u64 node_pincap(Kd kd, u64 nid) { u64 sl = wslot(kd, nid); return sl < MAX_WIDGETS ? wget(kd, sl, W_PINCAP) : 0; }
u64 node_amp(Kd kd, u64 nid) { u64 sl = wslot(kd, nid); return sl < MAX_WIDGETS ? wget(kd, sl, W_AMP) : 0; }
u64 node_nconn(Kd kd, u64 nid) { u64 sl = wslot(kd, nid); return sl < MAX_WIDGETS ? wget(kd, sl, W_NCONN) : 0; }
u64 node_type(Kd kd, u64 nid) { return (node_caps(kd, nid) >> 20) & 0xF; }
u64 node_conn(Kd kd, u64 nid, u64 i) {
    u64 sl = wslot(kd, nid);
    // Indexes past 7 are not cached and read as 0.
    if (i > 7 || sl >= MAX_WIDGETS) return 0;
    return packed(wget(kd, sl, W_CONNS + i / 4), i % 4);
}

// A config with 1 in bits 30-31 scores 0. Device types 0, 1 and 2 score 400, 380 and 360 minus the
// 4-bit association, and any other output pin scores 1, so it is taken last. For example, device 1
// with association 2 scores 378.
u64 pin_score(Kd kd, u64 nid) {
    u64 caps = node_caps(kd, nid), cfg = node_cfg(kd, nid);
    if (node_type(kd, nid) != T_PIN || (caps & CAP_DIGITAL) || !(node_pincap(kd, nid) & PIN_OUT)) return 0;
    if (((cfg >> 30) & 3) == 1) return 0;
    u64 dev = (cfg >> 20) & 0xF, assoc = (cfg >> 4) & 0xF;
    if (dev == 0) return 400 - assoc;
    if (dev == 1) return 380 - assoc;
    if (dev == 2) return 360 - assoc;
    return 1;
}

// Keeps one bit per node id across four words from TRIED, and choose_path sets a pin's bit before
// searching from it.
bool already_tried(Kd kd, u64 nid) { return (g(kd, TRIED + (nid & 0xFF) / 64) >> (nid % 64)) & 1; }
void merke_versuch(Kd kd, u64 nid) {
    u64 w = TRIED + (nid & 0xFF) / 64;
    s(kd, w, g(kd, w) | 1ull << (nid % 64));
}

// Repeatedly takes the best-scoring untried pin and searches from it, stopping at the first route
// found or when no positive score remains. Ties go to the lower node id because only a strictly
// higher score replaces best.
bool choose_path(Kd kd) {
    u64 n = g(kd, WIDGETS), first = g(kd, WSTART);
    for (u64 attempt = 0; attempt < n; ++attempt) {
        u64 best = 0, best_score = 0;
        for (u64 sl = 0; sl < n; ++sl) {
            u64 nid = first + sl, sc = pin_score(kd, nid);
            if (!already_tried(kd, nid) && sc > best_score) {
                best = nid;
                best_score = sc;
            }
        }
        if (best_score == 0) return false;
        merke_versuch(kd, best);
        if (seek_dac(kd, best)) {
            s(kd, PIN, best);
            return true;
        }
    }
    return false;
}

// Searches depth-first through at most two mixer or selector widgets, following each node's cached
// connections in list order. The first converter hit is stored together with the index taken at
// each hop.
bool seek_dac(Kd kd, u64 pin) {
    for (u64 i = 0; i < conns_used(kd, pin); ++i) {
        u64 c1 = node_conn(kd, pin, i);
        if (analogue_dac(kd, c1)) {
            const u64 nodes[] = {pin, c1}, idx[] = {i};
            store_path(kd, nodes, idx, 2);
            return true;
        }
        if (!mixer_or_selector(kd, c1)) continue;
        for (u64 j = 0; j < conns_used(kd, c1); ++j) {
            u64 c2 = node_conn(kd, c1, j);
            if (analogue_dac(kd, c2)) {
                const u64 nodes[] = {pin, c1, c2}, idx[] = {i, j};
                store_path(kd, nodes, idx, 3);
                return true;
            }
            if (!mixer_or_selector(kd, c2)) continue;
            for (u64 k = 0; k < conns_used(kd, c2); ++k) {
                u64 c3 = node_conn(kd, c2, k);
                if (analogue_dac(kd, c3)) {
                    const u64 nodes[] = {pin, c1, c2, c3}, idx[] = {i, j, k};
                    store_path(kd, nodes, idx, 4);
                    return true;
                }
            }
        }
    }
    return false;
}

// Fields of an amp caps word: the offset in bits 0-6 and the step count in bits 8-14.
u64 amp_offset(u64 caps) { return caps & 0x7F; }
u64 amp_steps(u64 caps) { return (caps >> 8) & 0x7F; }

// The payload is the fixed prefix with gain in bits 0-6 and mute in bit 7; set_in_amp adds the
// input index in bits 8-11.
void set_out_amp(Kd kd, u64 codec, u64 nid, u64 gain, bool mute) {
    cmd(kd, codec, nid, 0x3, 0xB000 | (gain & 0x7F) | (mute ? 0x80 : 0));
}
void set_in_amp(Kd kd, u64 codec, u64 nid, u64 index, u64 gain, bool mute) {
    cmd(kd, codec, nid, 0x3, 0x7000 | (index & 0xF) << 8 | (gain & 0x7F) | (mute ? 0x80 : 0));
}

// Walks the path from the pin: powers nodes with power control and sets output amps to their
// offset, unmuted. On nodes with input amps it mutes every cached input and then unmutes the one
// the path uses, and selectors select that input. Finally the pin gets 0xC0 if it can drive
// headphones (else 0x40), plus EAPD when offered.
void setup_path(Kd kd) {
    u64 codec = g(kd, CODEC), len = path_len(kd);
    for (u64 i = 0; i < len; ++i) {
        u64 nid = path_at(kd, i), caps = node_caps(kd, nid);
        if (caps & CAP_POWER) cmd(kd, codec, nid, 0x705, 0);
        if (caps & CAP_OUT_AMP) set_out_amp(kd, codec, nid, amp_offset(node_amp(kd, nid)), false);
        // The converter is last on the path and has no onward input to select.
        if (i + 1 == len) continue;
        u64 via = packed(g(kd, PATH_CONNS), i);
        if (caps & CAP_IN_AMP) {
            for (u64 k = 0; k < conns_used(kd, nid); ++k) set_in_amp(kd, codec, nid, k, 0, true);
            set_in_amp(kd, codec, nid, via, 0, false);
        }
        if (node_type(kd, nid) == T_SELECTOR) cmd(kd, codec, nid, 0x701, via);
    }
    u64 pin = pin_nid(kd);
    cmd(kd, codec, pin, 0x707, (node_pincap(kd, pin) & PIN_HP) ? 0xC0 : 0x40);
    if (node_pincap(kd, pin) & PIN_EAPD) {
        cmd(kd, codec, pin, 0x70C, 2);
        s(kd, EAPD, 1);
    }
    u64 amp = node_amp(kd, dac_nid(kd));
    // The converter's amp is used unless it has no steps, in which case the pin's amp is used.
    if (amp_steps(amp) == 0) amp = node_amp(kd, pin);
    s(kd, AMP_OFFSET, amp_offset(amp));
    s(kd, AMP_STEPS, amp_steps(amp));
}

// Gain scales the amp offset by volume percent and never exceeds it: offset 87 at volume 50 gives
// 43. Volume 0 or MUTED mutes the output. The converter's amp is preferred when it has steps.
void apply_volume(Kd kd) {
    if (!ready(kd)) return;
    u64 off = g(kd, AMP_OFFSET), v = volume(kd);
    u64 gain = off * v / 100;
    if (gain > off) gain = off;
    bool mute = v == 0 || muted(kd);
    u64 dac = dac_nid(kd), pin = pin_nid(kd);
    if ((node_caps(kd, dac) & CAP_OUT_AMP) && amp_steps(node_amp(kd, dac)) != 0)
        set_out_amp(kd, g(kd, CODEC), dac, gain, mute);
    else if (node_caps(kd, pin) & CAP_OUT_AMP)
        set_out_amp(kd, g(kd, CODEC), pin, gain, mute);
}

void set_volume(Kd kd, u64 v) {
    s(kd, VOLUME, v > 100 ? 100 : v);
    apply_volume(kd);
}
void set_muted(Kd kd, bool on) {
    s(kd, MUTED, on ? 1 : 0);
    apply_volume(kd);
}

// Dumps the cached widgets to serial; init calls it when audgraph is on.
void say_graph(Kd kd) {
    if (!present(kd)) return;
    put_dec("hda-graph: ", widgets(kd));
    serial::nl();
    for (u64 sl = 0; sl < widgets(kd); ++sl) {
        u64 nid = wstart(kd) + sl;
        put_dec("  nid=", nid);
        put_dec(" t=", node_type(kd, nid));
        put_hex(" caps=", node_caps(kd, nid));
        if (node_type(kd, nid) == T_PIN) {
            put_hex(" cfg=", node_cfg(kd, nid));
            put_hex(" pin=", node_pincap(kd, nid));
            put_dec(" punkt=", pin_score(kd, nid));
        }
        put_hex(" amp=", node_amp(kd, nid));
        serial::puts(" conn=");
        for (u64 i = 0; i < conns_used(kd, nid); ++i) {
            if (i) serial::puts(",");
            serial::dec(node_conn(kd, nid, i));
        }
        serial::nl();
    }
}

u64 yesno(bool b) { return b ? 1 : 0; }

// ---- output stream ---------------------------------------------------------------

u64 fmt_word(u64 r) { return r == 44100 ? 0x4011 : 0x0011; }

// Stops the stream, then pulses the stream reset bit with 100 µs waits. Only entering and leaving
// reset decide the result; the wait for RUN to drop is not checked.
bool stream_reset(Kd kd) {
    sdwr8(kd, SD_CTL, sdrd8(kd, SD_CTL) & ~CTL_RUN);
    poll([&] { return sdrd8(kd, SD_CTL); }, CTL_RUN, 0);
    sdwr8(kd, SD_CTL, sdrd8(kd, SD_CTL) | CTL_SRST);
    bool in = poll([&] { return sdrd8(kd, SD_CTL); }, CTL_SRST, CTL_SRST);
    udelay(kd, 100);
    sdwr8(kd, SD_CTL, sdrd8(kd, SD_CTL) & ~CTL_SRST);
    bool out = poll([&] { return sdrd8(kd, SD_CTL); }, CTL_SRST, 0);
    udelay(kd, 100);
    return in && out;
}

// Sets the cyclic length, the last valid index ENTRIES-1 and the list address, and gives the
// stream and converter the same format word. It puts tag 1 into control byte 2 (value 0x10) and
// sends the converter the matching 0x10 with verb 0x706.
bool stream_setup(Kd kd) {
    if (!stream_reset(kd)) return false;
    sdwr32(kd, SD_CBL, RING_OCTETS);
    sdwr16(kd, SD_LVI, ENTRIES - 1);
    sdwr32(kd, SD_BDPL, bdl(kd) & 0xFFFFFFFF);
    sdwr32(kd, SD_BDPU, bdl(kd) >> 32);
    u64 f = fmt_word(rate(kd));
    sdwr16(kd, SD_FMT, f);
    s(kd, FMT, f);
    sdwr8(kd, SD_CTL_HI, 0x10);
    s(kd, TAG, 1);
    cmd(kd, g(kd, CODEC), dac_nid(kd), 0x2, f);
    cmd(kd, g(kd, CODEC), dac_nid(kd), 0x706, 0x10);
    sdwr8(kd, SD_STS, STS_CLEAR);
    return true;
}

// Each 16-byte descriptor points at its own slice of the ring. The length sits in the low 32 bits
// of the second word, and bit 32 is set on every eighth entry (k = 7, 15, ...).
void bdl_fill(Kd kd) {
    for (u64 k = 0; k < ENTRIES; ++k) {
        u64 e = bdl(kd) + 16 * k, a = ring_base(kd) + ENTRY_OCTETS * k;
        kstate::set(e, 0, a);
        kstate::set(e, 8, ENTRY_OCTETS | (k % 8 == 7 ? 1ull : 0) << 32);
    }
    arch::barrier_write();
}

void zero_ring(Kd kd) {
    if (ring_base(kd)) arch::fill_words(ring_base(kd), 0, RING_OCTETS / 8);
}

// Clears position and submission bookkeeping only; lifetime counters such as STARTS and UNDERRUNS
// are kept.
void reset_box(Kd kd) {
    constexpr u64 CLEARED[] = {SUBMITTED, LAST_RAW, LAPS, ABS, POS_BASE, RUNNING, BACKSTEPS, UNDER_COUNTED, DRAIN};
    for (u64 f : CLEARED) s(kd, f, 0);
}

// Stops, resets and reprograms the stream, silences the ring and clears the bookkeeping. It then
// zeroes the position-buffer slot so no stale position is read.
void reset_box_pub(Kd kd) {
    if (!present(kd)) return;
    stop(kd);
    stream_reset(kd);
    zero_ring(kd);
    reset_box(kd);
    stream_setup(kd);
    kstate::set(dpib_addr(kd), 0, 0);
}

// Returns the position within the ring in frames, at 4 bytes per frame. Every 256th read also
// reads LPIB, and if the buffer reads 0 while LPIB is above 512, POSFIX switches to LPIB for good.
// Gaps between 512 and 0x3E00 count as DISAGREE, which leaves out small lag and near-wrap gaps.
u64 position_raw(Kd kd) {
    u64 d = kstate::get32(dpib_addr(kd)) & 0x3FFF;
    bump(kd, POS_READS);
    if (posfix(kd)) return (sdrd32(kd, SD_LPIB) & 0x3FFF) / 4;
    if (d != 0 && g(kd, POS_READS) % 256 != 0) return d / 4;
    u64 l = sdrd32(kd, SD_LPIB) & 0x3FFF;
    if (d == 0 && l > 512) s(kd, POSFIX, 1);
    u64 diff = l > d ? l - d : d - l;
    if (diff > 512 && diff < 0x3E00) bump(kd, DISAGREE);
    return d / 4;
}

u64 position_frames(Kd kd) {
    if (!ready(kd)) return 0;
    // POS_BUSY stops a nested call from updating the counters; such a call returns the last ABS.
    if (!running(kd) || g(kd, POS_BUSY) == 1) return g(kd, ABS);
    s(kd, POS_BUSY, 1);
    u64 raw = position_raw(kd);
    // A lower raw value means the ring wrapped; at most one lap is counted per call.
    if (raw < g(kd, LAST_RAW)) bump(kd, LAPS);
    s(kd, LAST_RAW, raw);
    u64 abs = g(kd, POS_BASE) + g(kd, LAPS) * RING_FRAMES + raw, sub = g(kd, SUBMITTED);
    // Counts whole entries played beyond SUBMITTED, adding only the increase. If abs passes
    // SUBMITTED by 2.5 entries while UNDER_COUNTED is 1, UNDERRUNS grows by 1 and UNDER_COUNTED
    // becomes 2. DRAIN suppresses this count.
    if (abs > sub && g(kd, DRAIN) == 0) {
        u64 missing = (abs - sub) / ENTRY_FRAMES;
        if (missing > g(kd, UNDER_COUNTED)) {
            bump(kd, UNDERRUNS, missing - g(kd, UNDER_COUNTED));
            s(kd, UNDER_COUNTED, missing);
        }
    }
    // A smaller result is clamped to the previous ABS and counted in BACKSTEPS.
    if (abs < g(kd, ABS)) {
        abs = g(kd, ABS);
        bump(kd, BACKSTEPS);
    }
    s(kd, ABS, abs);
    s(kd, POS_BUSY, 0);
    return abs;
}

// Each call adds one entry's worth of frames, and once submissions lead the position the underrun
// tally restarts.
bool submit(Kd kd) {
    if (!ready(kd)) return false;
    bump(kd, SUBMITTED, ENTRY_FRAMES);
    bump(kd, SUBMITS);
    if (g(kd, SUBMITTED) > g(kd, ABS)) s(kd, UNDER_COUNTED, 0);
    s(kd, DRAIN, 0);
    return true;
}

// Zeroes both position sources and rebases POS_BASE on ABS, so the absolute count continues across
// a stop and start. IOCE is added only when the interrupt is armed, and RUNNING is set only after
// RUN reads back.
bool start(Kd kd) {
    if (!ready(kd)) return false;
    if (running(kd)) return true;
    kstate::set(dpib_addr(kd), 0, 0);
    sdwr8(kd, SD_STS, STS_CLEAR);
    sdwr32(kd, SD_LPIB, 0);
    s(kd, POS_BASE, g(kd, ABS));
    s(kd, LAPS, 0);
    s(kd, LAST_RAW, 0);
    sdwr8(kd, SD_CTL, sdrd8(kd, SD_CTL) | CTL_RUN | (irq_armed(kd) ? CTL_IOCE : 0));
    if (!poll([&] { return sdrd8(kd, SD_CTL); }, CTL_RUN, CTL_RUN)) return false;
    s(kd, RUNNING, 1);
    bump(kd, STARTS);
    return true;
}

// Clears RUN and SRST; RUNNING drops even if RUN never reads back as 0.
void stop(Kd kd) {
    if (!present(kd)) return;
    sdwr8(kd, SD_CTL, sdrd8(kd, SD_CTL) & ~(CTL_RUN | CTL_SRST));
    poll([&] { return sdrd8(kd, SD_CTL); }, CTL_RUN, 0);
    s(kd, RUNNING, 0);
    bump(kd, STOPS);
}

void drain_mark(Kd kd) { s(kd, DRAIN, 1); }

// Accepts only 48000 or 44100 and only while stopped; the stream and the converter both get the
// new format word.
bool set_rate(Kd kd, u64 r) {
    if (!ready(kd) || (r != 48000 && r != 44100) || running(kd)) return false;
    u64 f = fmt_word(r);
    sdwr16(kd, SD_FMT, f);
    cmd(kd, g(kd, CODEC), dac_nid(kd), 0x2, f);
    s(kd, FMT, f);
    s(kd, RATE, r);
    return true;
}

// Acknowledges stream status by writing its set bits back, and clears RIRB status when INTSTS bit
// 30 is set.
void irq(Kd kd) {
    if (!present(kd)) return;
    bump(kd, IRQS);
    u64 st = sdrd8(kd, SD_STS);
    if (st) sdwr8(kd, SD_STS, st);
    if (rd32(kd, INTSTS) & (1ull << 30)) wr8(kd, RIRBSTS, rd8(kd, RIRBSTS));
}

// ---- getters ----------------------------------------------------------------------

bool present(Kd kd) { return g(kd, MMIO) != 0; }
bool ready(Kd kd) { return g(kd, READY) != 0; }
u64 why(Kd kd) { return g(kd, WHY); }
u64 bdf(Kd kd) { return g(kd, BDF); }
u64 ring_base(Kd kd) { return g(kd, RING); }
bool running(Kd kd) { return g(kd, RUNNING) != 0; }
bool muted(Kd kd) { return g(kd, MUTED) != 0; }
bool irq_armed(Kd kd) { return g(kd, IRQ_ARMED) != 0; }
bool codec_ready(Kd kd) { return g(kd, STATESTS) != 0; }
u64 underruns(Kd kd) { return g(kd, UNDERRUNS); }
u64 submits(Kd kd) { return g(kd, SUBMITS); }
u64 starts(Kd kd) { return g(kd, STARTS); }
u64 stops(Kd kd) { return g(kd, STOPS); }
u64 irqs(Kd kd) { return g(kd, IRQS); }
u64 backsteps(Kd kd) { return g(kd, BACKSTEPS); }
u64 submitted_frames(Kd kd) { return g(kd, SUBMITTED); }
u64 pos_disagree(Kd kd) { return g(kd, DISAGREE); }
u64 cmd_fails(Kd kd) { return g(kd, VERB_FAILS); }
u64 codec_addr(Kd kd) { return g(kd, CODEC); }
u64 vendor(Kd kd) { return g(kd, VENDOR); }
u64 device(Kd kd) { return g(kd, DEVICE); }
u64 revision(Kd kd) { return g(kd, REVISION); }
u64 dac_nid(Kd kd) { return g(kd, DAC); }
u64 pin_nid(Kd kd) { return g(kd, PIN); }
u64 path_len(Kd kd) { return g(kd, PATH_LEN); }
u64 out_stream(Kd kd) { return g(kd, OUT_STREAM); }
u64 stream_tag(Kd kd) { return g(kd, TAG); }
u64 cmd_path(Kd kd) { return g(kd, CMD_PATH); }
u64 widgets(Kd kd) { return g(kd, WIDGETS); }
u64 wstart(Kd kd) { return g(kd, WSTART); }
u64 volume(Kd kd) { return g(kd, VOLUME); }
u64 posfix(Kd kd) { return g(kd, POSFIX); }
// Path nodes occupy lanes 0-3 of PATH_NODES, with the pin first and the converter at path_len-1.
u64 path_at(Kd kd, u64 i) { return i < 4 ? packed(g(kd, PATH_NODES), i) : 0; }
// A zero RATE falls back to 48000.
u64 rate(Kd kd) { return g(kd, RATE) ? g(kd, RATE) : DEFAULT_RATE; }
u64 lpib(Kd kd) { return present(kd) ? sdrd32(kd, SD_LPIB) : 0; }
u64 dpib(Kd kd) { return kstate::get32(dpib_addr(kd)); }

}  // namespace hda
