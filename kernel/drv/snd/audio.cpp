/*
 * Routes sound output to whichever backend init brought up, trying HD Audio first and then AC'97,
 * and keeps its state as 8-octet fields of a record in kernel state. Writers, either the kernel
 * session through write_kernel or mixer streams through mix_pump, copy frames into the hardware
 * ring at absolute frame positions (WPOS modulo ring size), apply the master volume in software,
 * submit whole entries, and start the engine once START_ENTRIES are queued. On HD Audio the writer
 * also zeroes ring frames ahead of the play position and jumps WPOS forward when playback has
 * passed it. The session and the streams exclude each other: open_stream refuses and mix_pump does
 * nothing while a session is open. A spinlock in the LOCK field serializes callers; tick only
 * tries it and counts a skip when it is busy.
 */
#include "kernel/drv/snd/audio.hpp"

#include "kernel/arch/arch.hpp"
#include "kernel/arch/cpu.hpp"
#include "kernel/drv/snd/ac97.hpp"
#include "kernel/drv/snd/hda.hpp"
#include "kernel/drv/snd/mix.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/modewords.hpp"
#include "kernel/sched/release.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/serial.hpp"
#include "kernel/time/time.hpp"

namespace audio {

namespace {

// Used when there is no backend, or when the RATE field is zero.
constexpr u64 DEFAULT_RATE = 48000;
// After this many failed tries hold prints the owner and restarts the count; it keeps spinning and
// never gives up.
constexpr u64 STUCK_SPINS = 60000000;
constexpr u64 BEEP_AMP = 6000;

u64 b(Kd kd) { return g(kd, BACKEND); }
// A plain read then write, not atomic, so concurrent callers rely on the audio lock.
void bump(Kd kd, u64 f, u64 by = 1) { s(kd, f, g(kd, f) + by); }
u64 now(Kd kd) { return time_::mono_ns(kd); }

// Frames are absolute counts wrapped onto the ring; with 4096 ring frames, frame 5000 lands in
// slot 904, at base + 3616. Callers check for a zero ring size first.
u64 slot_addr(Kd kd, u64 frame) {
    u64 rf = hw_ring_frames(kd);
    return hw_ring(kd) + (frame % rf) * frame_octets();
}

// Writes silence over the half-open range [from, to) of absolute frames, wrapping at the ring end.
void zero_frames(Kd kd, u64 from, u64 to) {
    for (u64 f = from; f < to; ++f) arch::dev_write32(slot_addr(kd, f), 0);
}

}  // namespace

// Field i sits at octet offset i * 8 of the record at kd + AUDIO_RECORD.
u64 g(Kd kd, u64 field) { return kstate::get(kd + layout::AUDIO_RECORD, field * 8); }
void s(Kd kd, u64 field, u64 value) { kstate::set(kd + layout::AUDIO_RECORD, field * 8, value); }

// ---- backend dispatch -------------------------------------------------------

// Each operation goes to the backend that came up; with none it answers
// its default.
namespace {
bool on_hda(Kd kd) { return b(kd) == BACKEND_HDA; }
bool on_ac97(Kd kd) { return b(kd) == BACKEND_AC97; }
}  // namespace

// With no backend the && short-circuits, so the answer is false.
bool hw_ready(Kd kd) { return on_hda(kd) ? hda::ready(kd) : on_ac97(kd) && ac97::ready(kd); }
u64 hw_ring(Kd kd) { return on_hda(kd) ? hda::ring_base(kd) : on_ac97(kd) ? ac97::ring_base(kd) : 0; }
u64 hw_ring_frames(Kd kd) { return on_hda(kd) ? hda::ring_frames() : on_ac97(kd) ? ac97::ring_frames(kd) : 0; }
// Gives 1, not 0, when there is no backend.
u64 hw_entry_frames(Kd kd) { return on_hda(kd) ? hda::entry_frames() : on_ac97(kd) ? ac97::entry_frames(kd) : 1; }
u64 hw_entries(Kd kd) { return on_hda(kd) ? hda::entries() : on_ac97(kd) ? ac97::entries(kd) : 0; }
bool hw_submit(Kd kd) { return on_hda(kd) ? hda::submit(kd) : on_ac97(kd) && ac97::submit(kd); }
bool hw_start(Kd kd) { return on_hda(kd) ? hda::start(kd) : on_ac97(kd) && ac97::start(kd); }
void hw_stop(Kd kd) {
    if (on_hda(kd)) hda::stop(kd);
    if (on_ac97(kd)) ac97::stop(kd);
}
u64 hw_position(Kd kd) { return on_hda(kd) ? hda::position_frames(kd) : on_ac97(kd) ? ac97::position_frames(kd) : 0; }
void hw_volume(Kd kd, u64 v) {
    if (on_hda(kd)) hda::set_volume(kd, v);
    if (on_ac97(kd)) ac97::set_volume(kd, v);
}
bool hw_running(Kd kd) { return on_hda(kd) ? hda::running(kd) : on_ac97(kd) && ac97::running(kd); }
// Only HD Audio tells a drained ring from an underrun.
void hw_drain_mark(Kd kd) {
    if (on_hda(kd)) hda::drain_mark(kd);
}
u64 hw_rate(Kd kd) { return on_hda(kd) ? hda::rate(kd) : on_ac97(kd) ? ac97::rate(kd) : DEFAULT_RATE; }
bool hw_set_rate(Kd kd, u64 hz) { return on_hda(kd) ? hda::set_rate(kd, hz) : on_ac97(kd) && ac97::set_rate(kd, hz); }
void irq(Kd kd) {
    if (on_hda(kd)) hda::irq(kd);
    if (on_ac97(kd)) ac97::irq(kd);
}
bool arm_irq(Kd kd, bool on) { return on_hda(kd) ? hda::arm_irq(kd, on) : on_ac97(kd) && ac97::arm_irq(kd, on); }
u64 underruns(Kd kd) { return on_hda(kd) ? hda::underruns(kd) : on_ac97(kd) ? ac97::underruns(kd) : 0; }
u64 backsteps(Kd kd) { return on_hda(kd) ? hda::backsteps(kd) : on_ac97(kd) ? ac97::backsteps(kd) : 0; }
// Backends count submitted frames; this turns them into whole entries, for example 640 frames /
// 128 = 5.
u64 submitted_entries(Kd kd) {
    u64 ef = hw_entry_frames(kd);
    if (ef == 0) return 0;
    if (on_hda(kd)) return hda::submitted_frames(kd) / ef;
    return on_ac97(kd) ? ac97::submitted_frames(kd) / ef : 0;
}
// With no backend chosen, the HD Audio reason is reported when nonzero, otherwise the AC'97 one.
u64 why(Kd kd) {
    if (on_hda(kd)) return hda::why(kd);
    if (on_ac97(kd)) return ac97::why(kd);
    return hda::why(kd) != 0 ? hda::why(kd) : ac97::why(kd);
}

// ---- start-up and state -----------------------------------------------------

namespace {
// Streams and the session of an ended process close with it.
void release_task(Kd kd, u64 slot, u64 why);
}  // namespace

// Registers the process-end hook, sets defaults, then probes HD Audio unless the nohda mode is on,
// then AC'97 unless noac97 is on. MIN_FILL starts at all ones so the first observed fill replaces
// it. RATE is taken from the backend that came up; false leaves BACKEND_NONE.
bool init(Kd kd) {
    release::add(kd, release::O_HOLDINGS, release_task);
    s(kd, BACKEND, BACKEND_NONE);
    s(kd, SOUNDS_ON, 1);
    s(kd, RATE, DEFAULT_RATE);
    s(kd, LOCK, 0);
    s(kd, VOLUME, 100);
    s(kd, MUTED, 0);
    s(kd, CLICKS_ON, 1);
    s(kd, VOLGEN, 0);
    s(kd, MIN_FILL, ~0ull);
    mix::init(kd);
    if (!kstate::mode_on(kd, mode::nohda) && hda::init(kd)) {
        s(kd, BACKEND, BACKEND_HDA);
        s(kd, RATE, hda::rate(kd));
        return true;
    }
    if (!kstate::mode_on(kd, mode::noac97) && ac97::init(kd)) {
        s(kd, BACKEND, BACKEND_AC97);
        s(kd, RATE, ac97::rate(kd));
        return true;
    }
    return false;
}

u64 backend(Kd kd) { return b(kd); }
bool ready(Kd kd) { return hw_ready(kd); }
bool hw_ready_pub(Kd kd) { return hw_ready(kd); }
u64 rate(Kd kd) { return g(kd, RATE) ? g(kd, RATE) : DEFAULT_RATE; }
// Only 48000 and 44100 are accepted.
bool rates_ok(u64 hz) { return hz == 48000 || hz == 44100; }

// An unchanged rate succeeds without touching the hardware, and a change is refused while the
// engine runs. On a backend failure RATE is re-read from the hardware so the record matches it.
bool set_rate(Kd kd, u64 hz) {
    if (!hw_ready(kd) || !rates_ok(hz)) return false;
    if (hz == g(kd, RATE)) return true;
    if (hw_running(kd)) return false;
    if (hw_set_rate(kd, hz)) {
        s(kd, RATE, hz);
        return true;
    }
    s(kd, RATE, hw_rate(kd));
    return false;
}

u64 ring_frames(Kd kd) { return hw_ring_frames(kd); }
// Ring length in time, for example 4096 frames at 48000 Hz gives 85333 us.
u64 latency_us(Kd kd) {
    u64 r = g(kd, RATE);
    return r ? ring_frames(kd) * 1000000 / r : 0;
}
// For example 128 frames at 48000 Hz gives 2666 us.
u64 entry_us(Kd kd) {
    u64 r = g(kd, RATE);
    return r ? hw_entry_frames(kd) * 1000000 / r : 0;
}

// ---- the kernel PCM session -------------------------------------------------

static_assert(layout::AUDIO_RECORD + FIELDS * 8 <= layout::AUDIO_SCRATCH);

bool is_open(Kd kd) { return g(kd, SESSION) == 1; }
bool open(Kd kd) { return open_rate(kd, rate(kd)); }

// The engine is stopped before set_rate, which refuses while running. An unsupported hz leaves the
// current rate in place without failing. reset clears the positions before SESSION is set.
bool open_rate(Kd kd, u64 hz) {
    if (!hw_ready(kd) || is_open(kd)) return false;
    if (rates_ok(hz) && hz != g(kd, RATE)) {
        hw_stop(kd);
        set_rate(kd, hz);
    }
    reset(kd);
    s(kd, SESSION, 1);
    return true;
}

// OWNER lets release_pid close this session when that process ends.
bool open_for(Kd kd, u64 pid) {
    if (!open(kd)) return false;
    s(kd, OWNER, pid);
    return true;
}

// The ring is filled with silence, then the engine stops, and STARTED and OWNER are cleared with
// the session.
void close(Kd kd) {
    if (!is_open(kd)) return;
    zero_all(kd);
    hw_stop(kd);
    s(kd, SESSION, 0);
    s(kd, STARTED, 0);
    s(kd, OWNER, 0);
}

// Counters such as BEEPS, ZEROED and MIN_FILL survive; only the position and per-session fields
// are cleared.
void reset(Kd kd) {
    hw_stop(kd);
    if (on_hda(kd)) hda::reset_box_pub(kd);
    if (on_ac97(kd)) ac97::reset_box_pub(kd);
    constexpr u64 CLEARED[] = {WPOS, ZERO_MARK, LOST, STARTED, WRITES, OCTETS, TONE_PHASE};
    for (u64 f : CLEARED) s(kd, f, 0);
}

void stop(Kd kd) {
    hw_stop(kd);
    s(kd, STARTED, 0);
}

// Afterwards every slot up to one full ring past WPOS is known to be zero, which ZERO_MARK
// records.
void zero_all(Kd kd) {
    u64 rf = hw_ring_frames(kd);
    if (rf == 0 || hw_ring(kd) == 0) return;
    zero_frames(kd, 0, rf);
    s(kd, ZERO_MARK, g(kd, WPOS) + rf);
}

// ---- writing ----------------------------------------------------------------

u64 space_frames(Kd kd) {
    // One entry of the ring is never offered, and frames written but not yet played are taken off.
    // Example: 4096 ring frames, 128-frame entries, WPOS 5000, position 1200: queued 3800, room
    // 3968, space 168. A position past WPOS counts as nothing queued.
    u64 rf = hw_ring_frames(kd), ef = hw_entry_frames(kd);
    if (rf == 0 || ef >= rf) return 0;
    u64 w = g(kd, WPOS), p = hw_position(kd);
    u64 queued = w > p ? w - p : 0;
    u64 room = rf - ef;
    return queued >= room ? 0 : room - queued;
}

// Volume percent becomes a gain out of 256: 100 gives 256 (copied unchanged), 50 gives 128; muted
// gives 0.
u64 master_q8(Kd kd) { return muted(kd) ? 0 : volume(kd) * 256 / 100; }

// The sample is 16-bit two's complement. Negative values are scaled by magnitude and negated, so
// both signs round toward zero: 0xF000 (-4096) at gain 128 gives magnitude 0x800, result 0xF800
// (-2048).
u64 scale16(u64 sample, u64 gain) {
    sample &= 0xFFFF;
    if (gain > 255) return sample;
    if (gain == 0) return 0;
    if ((sample & 0x8000) == 0) return (sample * gain) >> 8;
    u64 m = (0x10000 - sample) & 0xFFFF;
    return (0x10000 - ((m * gain) >> 8)) & 0xFFFF;
}

// Each frame is 32 bits, left in the low half and right in the high half, scaled independently.
void copy_scaled(u64 src, u64 dst, u64 frames, u64 gain) {
    for (u64 i = 0; i < frames; ++i) {
        u64 f = kstate::get32(src + i * 4);
        u64 l = scale16(f & 0xFFFF, gain), r = scale16(f >> 16, gain);
        arch::dev_write32(dst + i * 4, static_cast<u32>(l | r << 16));
    }
}

// Copies 8-octet words, then any remaining single octets.
void copy_octets(u64 src, u64 dst, u64 bytes) {
    u64 i = 0;
    for (; i + 8 <= bytes; i += 8) kstate::set(dst, i, kstate::get(src, i));
    for (; i < bytes; ++i) kstate::set8(dst + i, kstate::get8(src + i));
}

// catch_up runs first so room is measured from a WPOS not behind playback; n is clipped to the
// room, and the return can be less than asked. Copies are split at the ring end: ring 4096, WPOS
// 4000, n 200 copies 96 frames into slot 4000 and 104 into slot 0. Whole entries are then
// submitted.
u64 write_kernel(Kd kd, u64 src, u64 n) {
    if (!hw_ready(kd)) return 0;
    catch_up(kd);
    u64 room = space_frames(kd);
    if (n > room) n = room;
    if (n == 0) return 0;
    u64 rf = hw_ring_frames(kd), w = g(kd, WPOS);
    for (u64 done = 0; done < n;) {
        u64 slot = (w + done) % rf;
        u64 piece = rf - slot < n - done ? rf - slot : n - done;
        u64 gain = master_q8(kd);
        u64 from = src + done * 4, to = hw_ring(kd) + slot * 4;
        if (gain < 256)
            copy_scaled(from, to, piece, gain);
        else
            copy_octets(from, to, piece * 4);
        done += piece;
    }
    s(kd, WPOS, w + n);
    bump(kd, WRITES);
    bump(kd, OCTETS, n * 4);
    zero_ahead(kd);
    submit_full(kd);
    return n;
}

u64 write(Kd kd, u64 src, u64 n) { return write_kernel(kd, src, n); }

// Submits one entry at a time until the backend holds every whole entry below WPOS, stopping at a
// refused submit. The engine starts once 24 entries are submitted; with 128-frame entries WPOS
// 3100 gives 24 whole entries.
void submit_full(Kd kd) {
    u64 ef = hw_entry_frames(kd);
    if (ef == 0) return;
    u64 whole = g(kd, WPOS) / ef;
    while (submitted_entries(kd) < whole)
        if (!hw_submit(kd)) break;
    if (g(kd, STARTED) == 0 && submitted_entries(kd) >= START_ENTRIES && hw_start(kd)) s(kd, STARTED, 1);
}

// A partial last entry is padded with silence to the next boundary (WPOS 300 with 128-frame
// entries gets 84 zero frames, ending at 384). The engine then starts even below START_ENTRIES if
// anything was written.
void pad_and_submit(Kd kd) {
    if (!hw_ready(kd)) return;
    u64 ef = hw_entry_frames(kd), w = g(kd, WPOS);
    if (ef && w % ef) {
        u64 end = (w / ef + 1) * ef;
        zero_frames(kd, w, end);
        s(kd, WPOS, end);
    }
    zero_ahead(kd);
    submit_full(kd);
    if (g(kd, STARTED) == 0 && g(kd, WPOS) != 0 && hw_start(kd)) s(kd, STARTED, 1);
    hw_drain_mark(kd);
    zero_rest(kd);
}

void drain_mark(Kd kd) { hw_drain_mark(kd); }

// HD Audio only. When the play position has passed WPOS, the writer jumps to it, the gap is added
// to LOST and the ring is cleared: WPOS 1000 with position 1500 adds 500. Returns the frames
// skipped.
u64 catch_up(Kd kd) {
    if (b(kd) != BACKEND_HDA || !hw_running(kd)) return 0;
    u64 p = hw_position(kd), w = g(kd, WPOS);
    if (p <= w) return 0;
    s(kd, WPOS, p);
    bump(kd, LOST, p - w);
    zero_all(kd);
    s(kd, ZERO_MARK, p + hw_ring_frames(kd));
    return p - w;
}

// HD Audio only. Zeroes from the later of WPOS and ZERO_MARK up to one ring past the play
// position, so frames the engine reaches before the writer fills them hold silence. Position 1000,
// ring 4096, WPOS 3000, ZERO_MARK 4500 zeroes 596 frames.
void zero_ahead(Kd kd) {
    if (b(kd) != BACKEND_HDA || hw_ring_frames(kd) == 0) return;
    u64 end = hw_position(kd) + hw_ring_frames(kd);
    u64 z = g(kd, WPOS) > g(kd, ZERO_MARK) ? g(kd, WPOS) : g(kd, ZERO_MARK);
    if (z >= end) return;
    zero_frames(kd, z, end);
    s(kd, ZERO_MARK, end);
    bump(kd, ZEROED, end - z);
}

// Like zero_ahead, but with no early return and no ZEROED count.
void zero_rest(Kd kd) {
    if (b(kd) != BACKEND_HDA || hw_ring_frames(kd) == 0) return;
    u64 end = hw_position(kd) + hw_ring_frames(kd);
    u64 z = g(kd, WPOS) > g(kd, ZERO_MARK) ? g(kd, WPOS) : g(kd, ZERO_MARK);
    zero_frames(kd, z, end);
    s(kd, ZERO_MARK, end);
}

// ---- switches and counters --------------------------------------------------

void set_volume(Kd kd, u64 v) {
    // Takes effect through master_q8 on frames written afterwards; frames already in the ring keep
    // their gain.
    s(kd, VOLUME, v > 100 ? 100 : v);
    bump(kd, VOLGEN);
}
void set_muted(Kd kd, bool on) {
    s(kd, MUTED, on ? 1 : 0);
    bump(kd, VOLGEN);
    // Unlike volume, mute is also passed to the hardware.
    if (on_hda(kd)) hda::set_muted(kd, on);
    if (on_ac97(kd)) ac97::set_muted(kd, on);
}
void set_clicks(Kd kd, bool on) { s(kd, CLICKS_ON, on ? 1 : 0); }
void set_sounds(Kd kd, bool on) { s(kd, SOUNDS_ON, on ? 1 : 0); }
u64 volume(Kd kd) { return g(kd, VOLUME); }
bool muted(Kd kd) { return g(kd, MUTED) == 1; }
bool clicks_on(Kd kd) { return g(kd, CLICKS_ON) == 1; }
bool sounds_on(Kd kd) { return g(kd, SOUNDS_ON) == 1; }
u64 volgen(Kd kd) { return g(kd, VOLGEN); }
u64 frames_written(Kd kd) { return g(kd, WPOS); }
u64 writes(Kd kd) { return g(kd, WRITES); }
u64 octets_written(Kd kd) { return g(kd, OCTETS); }
u64 beeps(Kd kd) { return g(kd, BEEPS); }
u64 lost(Kd kd) { return g(kd, LOST); }
u64 zeroed(Kd kd) { return g(kd, ZEROED); }
u64 min_fill(Kd kd) { return g(kd, MIN_FILL); }
u64 samples_played(Kd kd) { return hw_position(kd); }

// Frames written but not yet played; zero before any start while the engine is idle.
u64 remaining(Kd kd) {
    if (g(kd, STARTED) == 0 && !hw_running(kd)) return 0;
    u64 w = g(kd, WPOS), p = hw_position(kd);
    return w > p ? w - p : 0;
}

// ---- timer and interrupt ----------------------------------------------------

void tick(Kd kd) {
    // try_hold rather than hold, so the timer path never spins; a busy lock costs one tick,
    // counted in TICK_SKIPS.
    if (b(kd) == BACKEND_NONE) return;
    if (!try_hold(kd)) {
        bump(kd, TICK_SKIPS);
        return;
    }
    tick_locked(kd);
    release(kd);
}

// Caller holds the lock. MIN_FILL keeps the lowest queued frame count seen while started, before
// the streams refill the ring.
void tick_locked(Kd kd) {
    mix::reap(kd);
    if (!hw_running(kd)) return;
    hw_position(kd);
    if (g(kd, STARTED) == 1) {
        u64 q = remaining(kd);
        if (q < g(kd, MIN_FILL)) s(kd, MIN_FILL, q);
    }
    zero_ahead(kd);
    if (mix::streams(kd) > 0) mix_pump(kd);
}

// ---- the audio lock ---------------------------------------------------------

u64 lock_addr(Kd kd) { return kd + layout::AUDIO_RECORD + LOCK * 8; }

// The lock word holds the CPU index plus one, so zero means free. The flags from arch::irq_save
// are returned for drop. LOCK_SPINS gets the spins since the last stuck report.
u64 hold(Kd kd) {
    u64 flags = arch::irq_save();
    u64 own = cpu::here(kd) + 1, spins = 0;
    while (!machine::atomic_cas(lock_addr(kd), 0, own)) {
        arch::pause();
        if (++spins > STUCK_SPINS) {
            serial::puts("aud: lock stuck owner=");
            serial::dec(arch::atomic_load(lock_addr(kd)));
            serial::nl();
            spins = 0;
        }
    }
    if (spins) bump(kd, LOCK_SPINS, spins);
    return flags;
}

// Interrupts come back on only if bit 0x200 was set in the saved flags.
void drop(Kd kd, u64 flags) {
    arch::atomic_store(lock_addr(kd), 0);
    if (flags & 0x200) arch::irq_on();
}

// Saves no interrupt state; pair it with release, not drop.
bool try_hold(Kd kd) { return machine::atomic_cas(lock_addr(kd), 0, cpu::here(kd) + 1); }
void release(Kd kd) { arch::atomic_store(lock_addr(kd), 0); }
u64 lock_spins(Kd kd) { return g(kd, LOCK_SPINS); }
u64 tick_skips(Kd kd) { return g(kd, TICK_SKIPS); }

// ---- timing marks -----------------------------------------------------------

u64 mark_write(Kd kd) {
    // mark_done also sets LAST_MARK, so GAP_MAX is the longest time in us from the end of one call
    // to the start of the next. A zero LAST_MARK means no earlier mark.
    u64 t = now(kd), last = g(kd, LAST_MARK);
    if (last == 0) {
        s(kd, FIRST_MARK, t);
    } else {
        u64 gap = t > last ? (t - last) / 1000 : 0;
        if (gap > g(kd, GAP_MAX)) s(kd, GAP_MAX, gap);
    }
    s(kd, LAST_MARK, t);
    bump(kd, CALLS);
    return t;
}

void mark_done(Kd kd, u64 t0) {
    u64 t = now(kd);
    // Accumulates the time spent inside calls, in us.
    bump(kd, SYS_US, t > t0 ? (t - t0) / 1000 : 0);
    s(kd, LAST_MARK, t);
}

u64 gap_max(Kd kd) { return g(kd, GAP_MAX); }
u64 sys_us(Kd kd) { return g(kd, SYS_US); }
u64 calls(Kd kd) { return g(kd, CALLS); }
u64 wall_us(Kd kd) {
    u64 f = g(kd, FIRST_MARK), l = g(kd, LAST_MARK);
    return f == 0 || l < f ? 0 : (l - f) / 1000;
}
void mess_reset(Kd kd) {
    constexpr u64 MARKS[] = {LAST_MARK, GAP_MAX, SYS_US, FIRST_MARK, CALLS};
    for (u64 f : MARKS) s(kd, f, 0);
}

// ---- tones ------------------------------------------------------------------

u64 sine_q28(u64 phase) {
    // The phase is a 32-bit full turn; the top two bits pick the quadrant, and quadrants 1 and 3
    // are mirrored. x is scaled by a fixed factor into t in Q28, then the odd series to t^9 gives
    // the magnitude, clamped to [0, 1 << 28]. Phase 0 gives 0.
    phase &= 0xFFFFFFFF;
    u64 q = (phase >> 30) & 3, x = phase & 0x3FFFFFFF;
    if (q == 1 || q == 3) x = 0x40000000 - x;
    u64 t = (x * 0x1921FB54) >> 30;
    u64 t2 = (t * t) >> 28, t3 = (t * t2) >> 28, t5 = (t3 * t2) >> 28, t7 = (t5 * t2) >> 28, t9 = (t7 * t2) >> 28;
    u64 plus = t + t5 / 120 + t9 / 362880, minus = t3 / 6 + t7 / 5040;
    if (plus <= minus) return 0;
    u64 r = plus - minus;
    return r > 0x10000000 ? 0x10000000 : r;
}

// The top bit marks the second half of the turn, where the sign is negative.
bool sine_neg(u64 phase) { return (phase & 0x80000000) != 0; }

// f/rate of a 2^32 turn per frame, rounded: 1000 Hz at 48000 gives 89478485.
u64 phase_step(Kd kd, u64 f) {
    u64 r = rate(kd);
    return r ? ((f << 32) + r / 2) / r : 0;
}

// Q28 magnitude times amp, shifted back by 28: full magnitude at amp 6000 gives 6000, or 0xE890 in
// the negative half.
u64 tone_sample(u64 mag, u64 amp, u64 phase) {
    u64 v = (mag * amp) >> 28;
    if (v > 0xFFFF) v = 0xFFFF;
    if (sine_neg(phase)) v = 0x10000 - v;
    return v > 0xFFFF ? 0xFFFF : v;
}

// The same value goes to both channels. The returned phase lets the next call continue the wave.
u64 tone_into(Kd kd, u64 buf, u64 n, u64 f, u64 amp, u64 phase) {
    if (g(kd, RATE) == 0) return phase;
    u64 step = phase_step(kd, f);
    for (u64 i = 0; i < n; ++i) {
        u64 v = tone_sample(sine_q28(phase), amp, phase);
        arch::dev_write32(buf + i * 4, static_cast<u32>(v | v << 16));
        phase = (phase + step) & 0xFFFFFFFF;
    }
    return phase;
}

// start is the first frame's index within the whole tone. Frames ramp up over the first 2 ms and
// fade over the last quarter, and the smaller gain wins. At 48000 Hz attack is 96; with total 672
// the fade covers 504..672 and frame 600 gets amp * 72 / 168.
u64 tone_env_into(Kd kd, u64 buf, u64 n, u64 f, u64 amp, u64 phase, u64 start, u64 total) {
    u64 step = phase_step(kd, f), attack = rate(kd) * 2 / 1000, rel = total >> 2;
    for (u64 i = 0; i < n; ++i) {
        u64 k = start + i;
        u64 a = attack > 0 && k < attack ? amp * (k + 1) / attack : amp;
        if (rel > 0 && k + rel >= total && k <= total) {
            u64 e = amp * (total - k) / rel;
            if (e < a) a = e;
        }
        u64 v = tone_sample(sine_q28(phase), a, phase);
        arch::dev_write32(buf + i * 4, static_cast<u32>(v | v << 16));
        phase = (phase + step) & 0xFFFFFFFF;
    }
    return phase;
}

// Lies after the record; the static_assert keeps the record clear of it.
u64 scratch(Kd kd) { return kd + layout::AUDIO_SCRATCH; }
u64 phase(Kd kd) { return g(kd, TONE_PHASE); }
void set_phase(Kd kd, u64 p) { s(kd, TONE_PHASE, p); }

// At most 448 frames. When the write takes fewer than were made, the phase advances by the frames
// taken only, so the next push continues the wave.
u64 tone_push(Kd kd, u64 f, u64 amp, u64 n) {
    if (!hw_ready(kd)) return 0;
    u64 room = space_frames(kd);
    if (n > room) n = room;
    if (n > SCRATCH_FRAMES) n = SCRATCH_FRAMES;
    if (n == 0) return 0;
    u64 ph = g(kd, TONE_PHASE);
    u64 next = tone_into(kd, scratch(kd), n, f, amp, ph);
    u64 took = write_kernel(kd, scratch(kd), n);
    s(kd, TONE_PHASE, took == n ? next : (ph + took * phase_step(kd, f)) & 0xFFFFFFFF);
    return took;
}

// Pauses while the ring is full and gives up 2 s past the tone's length; returns the frames
// written.
u64 tone(Kd kd, u64 f, u64 ms, u64 amp) {
    if (!hw_ready(kd)) return 0;
    u64 frames = rate(kd) * ms / 1000, done = 0;
    u64 deadline = now(kd) + (ms + 2000) * 1000000;
    while (done < frames) {
        u64 took = tone_push(kd, f, amp, frames - done);
        done += took;
        if (took == 0) {
            arch::pause();
            if (now(kd) > deadline) break;
        }
    }
    return done;
}

// BEEPS counts even a beep refused because a session is open. Padding lets the last partial entry
// play.
bool beep(Kd kd, u64 f, u64 ms) {
    if (!hw_ready(kd) || !sounds_on(kd)) return false;
    bump(kd, BEEPS);
    if (is_open(kd)) return false;
    reset(kd);
    u64 n = tone(kd, f, ms, BEEP_AMP);
    pad_and_submit(kd);
    return n > 0;
}

bool error_beep(Kd kd) { return beep(kd, 880, 90); }
u64 sys_sounds(Kd kd) { return g(kd, SYS_PLAYED); }

// Cut into scratch-sized pieces, with done carrying the envelope position: 14 ms at 48000 Hz is
// 672 frames, as 448 then 224. A short mixer write ends it. SYS_PHASE goes back to 0, so each tone
// starts at phase 0.
u64 sound_tone(Kd kd, u64 stream, u64 f, u64 ms, u64 amp) {
    u64 frames = rate(kd) * ms / 1000, done = 0, ph = g(kd, SYS_PHASE);
    while (done < frames) {
        u64 piece = frames - done < SCRATCH_FRAMES ? frames - done : SCRATCH_FRAMES;
        ph = tone_env_into(kd, scratch(kd), piece, f, amp, ph, done, frames);
        u64 took = mix::write(kd, stream, scratch(kd), piece);
        done += took;
        if (took < piece) break;
    }
    s(kd, SYS_PHASE, 0);
    return done;
}

bool sys_sound(Kd kd, u64 id) {
    // id 0 is the click, 1 a rising pair, any other id a single tone; a stream index of
    // mix::STREAMS or more means none opened.
    if (!hw_ready(kd) || !sounds_on(kd) || (id == 0 && !clicks_on(kd))) return false;
    bump(kd, BEEPS);
    if (is_open(kd)) return false;
    u64 st = open_stream(kd, 0, rate(kd));
    if (st >= mix::STREAMS) return false;
    u64 n = 0;
    if (id == 0) {
        n = sound_tone(kd, st, 1200, 14, 3300);
    } else if (id == 1) {
        n = sound_tone(kd, st, 660, 70, BEEP_AMP);
        n += sound_tone(kd, st, 880, 110, BEEP_AMP);
    } else {
        n = sound_tone(kd, st, 880, 90, BEEP_AMP);
    }
    end_stream(kd, st);
    bump(kd, SYS_PLAYED);
    return n > 0;
}

// sys_sound takes no lock itself, so this holds the audio lock around it.
bool click(Kd kd) {
    if (!hw_ready(kd) || !clicks_on(kd)) return false;
    u64 flags = hold(kd);
    bool played = sys_sound(kd, 0);
    drop(kd, flags);
    return played;
}

// ---- mixer streams ----------------------------------------------------------

u64 open_stream(Kd kd, u64 owner, u64 hz, u64 key) {
    // Only the first stream stops the engine, switches the rate and resets the ring; later streams
    // share it.
    if (!hw_ready(kd) || is_open(kd)) return mix::NONE;
    if (mix::streams(kd) == 0) {
        if (rates_ok(hz)) {
            hw_stop(kd);
            s(kd, STARTED, 0);
            set_rate(kd, hz);
        }
        reset(kd);
    }
    return mix::open(kd, owner, hz, key);
}

u64 write_stream(Kd kd, u64 st, u64 src, u64 n) {
    u64 took = mix::write(kd, st, src, n);
    mix_pump(kd);
    return took;
}

// The engine starts even below START_ENTRIES if anything was written, so short sounds play.
void end_stream(Kd kd, u64 st) {
    mix::mark_end(kd, st);
    mix_pump(kd);
    if (g(kd, STARTED) == 0 && g(kd, WPOS) != 0 && hw_start(kd)) s(kd, STARTED, 1);
    hw_drain_mark(kd);
}

// When the last stream closes the ring is silenced and the engine stopped.
void close_stream(Kd kd, u64 st) {
    mix::close(kd, st);
    if (mix::streams(kd) != 0) return;
    zero_all(kd);
    hw_drain_mark(kd);
    hw_stop(kd);
    s(kd, STARTED, 0);
}

u64 close_pid(Kd kd, u64 owner) {
    // Owner 0 belongs to the kernel's streams, which are never closed here.
    if (owner == 0) return 0;
    u64 n = 0;
    for (u64 st = 0; st < mix::STREAMS; ++st)
        if (mix::is_open(kd, st) && mix::pid_of(kd, st) == owner) {
            close_stream(kd, st);
            ++n;
        }
    return n;
}

namespace {

void release_task(Kd kd, u64 slot, u64 why) {
    // Acts only when the reason has the END bit.
    if ((why & release::END) != 0) release_pid(kd, sched::pid_of(kd, slot));
}

}  // namespace

// The lock is held across closing the streams and the session.
void release_pid(Kd kd, u64 pid) {
    if (pid == 0 || !hw_ready(kd)) return;
    u64 flags = hold(kd);
    close_pid(kd, pid);
    // A session left open by a process that died would refuse every later
    // open and every stream.
    if (is_open(kd) && g(kd, OWNER) == pid) close(kd);
    drop(kd, flags);
}

// Mixes as much as the room allows, stopping when the ring is full, the mixer gives nothing, or a
// write falls short. force is set when fewer than 8 entries remain queued. Returns the frames
// written.
u64 mix_pump(Kd kd) {
    if (!hw_ready(kd)) return 0;
    mix::reap(kd);
    if (is_open(kd)) return 0;
    if (mix::streams(kd) == 0) {
        // The last stream has drained: its final partial entry would never
        // reach an AC'97 engine, which plays submitted entries only.
        if (g(kd, WPOS) % hw_entry_frames(kd) != 0) pad_and_submit(kd);
        return 0;
    }
    catch_up(kd);
    u64 total = 0;
    for (;;) {
        u64 room = space_frames(kd);
        if (room == 0) break;
        bool force = remaining(kd) < 8 * hw_entry_frames(kd);
        u64 m = mix::mix_into(kd, room, rate(kd), force);
        if (m == 0) break;
        u64 w = write_kernel(kd, mix::out_buf(kd), m);
        total += w;
        if (w < m) break;
    }
    return total;
}

}  // namespace audio
