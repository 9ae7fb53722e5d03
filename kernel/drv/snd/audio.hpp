// Audio: the service between the sound makers and the backend (AC'97 today):
// the PCM ring with absolute frame positions, the master volume applied in
// software, the audio lock and the timing marks, and the kernel's tones.
#pragma once
#include "kernel/lib/types.hpp"

namespace audio {

constexpr u64 BACKEND_NONE = 0, BACKEND_AC97 = 1, BACKEND_HDA = 2;
constexpr u64 START_ENTRIES = 24;  // entries queued before the hardware starts
constexpr u64 SCRATCH_FRAMES = 448;

// Fields of the record, by index.
enum Field : u64 {
    SESSION, WPOS, BACKEND, SOUNDS_ON, BEEPS, WRITES, OCTETS, STARTED, TONE_PHASE, RATE, ZERO_MARK, LOST, ZEROED,
    LOCK, VOLUME, MUTED, CLICKS_ON, VOLGEN, SYS_PLAYED, TICK_SKIPS, LOCK_SPINS, MIN_FILL, SYS_PHASE, LAST_MARK,
    GAP_MAX, SYS_US, FIRST_MARK, CALLS, OWNER, FIELDS
};

u64 g(Kd kd, u64 field);
void s(Kd kd, u64 field, u64 value);

// Backend dispatch.
bool hw_ready(Kd kd);
u64 hw_ring(Kd kd);
u64 hw_ring_frames(Kd kd);
u64 hw_entry_frames(Kd kd);
u64 hw_entries(Kd kd);
bool hw_submit(Kd kd);
bool hw_start(Kd kd);
void hw_stop(Kd kd);
u64 hw_position(Kd kd);
void hw_volume(Kd kd, u64 v);
bool hw_running(Kd kd);
void hw_drain_mark(Kd kd);
u64 hw_rate(Kd kd);
bool hw_set_rate(Kd kd, u64 hz);
void irq(Kd kd);
bool arm_irq(Kd kd, bool on);
u64 underruns(Kd kd);
u64 backsteps(Kd kd);
u64 submitted_entries(Kd kd);
u64 why(Kd kd);

// Start-up and state.
bool init(Kd kd);
u64 backend(Kd kd);
bool ready(Kd kd);
bool hw_ready_pub(Kd kd);
u64 rate(Kd kd);
bool rates_ok(u64 hz);
bool set_rate(Kd kd, u64 hz);
u64 ring_frames(Kd kd);
u64 latency_us(Kd kd);
u64 entry_us(Kd kd);
constexpr u64 channels() { return 2; }
constexpr u64 bits() { return 16; }
constexpr u64 frame_octets() { return channels() * bits() / 8; }

// The kernel PCM session.
bool is_open(Kd kd);
bool open(Kd kd);
bool open_rate(Kd kd, u64 hz);
// The session for a process: it closes when that process ends (0: the kernel's).
bool open_for(Kd kd, u64 pid);
void close(Kd kd);
void reset(Kd kd);
void stop(Kd kd);
void zero_all(Kd kd);

// Writing.
u64 space_frames(Kd kd);
u64 write_kernel(Kd kd, u64 src, u64 n);
u64 write(Kd kd, u64 src, u64 n);
u64 master_q8(Kd kd);
u64 scale16(u64 sample, u64 gain);
void copy_scaled(u64 src, u64 dst, u64 frames, u64 gain);
void copy_octets(u64 src, u64 dst, u64 bytes);
void submit_full(Kd kd);
void pad_and_submit(Kd kd);
void drain_mark(Kd kd);
u64 catch_up(Kd kd);
void zero_ahead(Kd kd);
void zero_rest(Kd kd);

// Switches and counters.
void set_volume(Kd kd, u64 v);
void set_muted(Kd kd, bool on);
void set_clicks(Kd kd, bool on);
void set_sounds(Kd kd, bool on);
u64 volume(Kd kd);
bool muted(Kd kd);
bool clicks_on(Kd kd);
bool sounds_on(Kd kd);
u64 volgen(Kd kd);
u64 frames_written(Kd kd);
u64 writes(Kd kd);
u64 octets_written(Kd kd);
u64 beeps(Kd kd);
u64 lost(Kd kd);
u64 zeroed(Kd kd);
u64 min_fill(Kd kd);
u64 samples_played(Kd kd);
u64 remaining(Kd kd);

// Timer and interrupt.
void tick(Kd kd);
void tick_locked(Kd kd);

// The audio lock.
u64 lock_addr(Kd kd);
u64 hold(Kd kd);
void drop(Kd kd, u64 flags);
bool try_hold(Kd kd);
void release(Kd kd);
u64 lock_spins(Kd kd);
u64 tick_skips(Kd kd);

// Timing marks of the write calls.
u64 mark_write(Kd kd);
void mark_done(Kd kd, u64 t0);
u64 gap_max(Kd kd);
u64 sys_us(Kd kd);
u64 calls(Kd kd);
u64 wall_us(Kd kd);
void mess_reset(Kd kd);

// Tones.
u64 sine_q28(u64 phase);
bool sine_neg(u64 phase);
u64 phase_step(Kd kd, u64 f);
u64 tone_sample(u64 mag, u64 amp, u64 phase);
u64 tone_into(Kd kd, u64 buf, u64 n, u64 f, u64 amp, u64 phase);
u64 tone_env_into(Kd kd, u64 buf, u64 n, u64 f, u64 amp, u64 phase, u64 start, u64 total);
u64 scratch(Kd kd);
u64 phase(Kd kd);
void set_phase(Kd kd, u64 p);
u64 tone_push(Kd kd, u64 f, u64 amp, u64 n);
u64 tone(Kd kd, u64 f, u64 ms, u64 amp);
bool beep(Kd kd, u64 f, u64 ms);
bool error_beep(Kd kd);
u64 sound_tone(Kd kd, u64 stream, u64 f, u64 ms, u64 amp);
bool sys_sound(Kd kd, u64 id);
bool click(Kd kd);
u64 sys_sounds(Kd kd);

// Mixer streams.
u64 open_stream(Kd kd, u64 owner, u64 rate, u64 key = ~0ull);
u64 write_stream(Kd kd, u64 s, u64 src, u64 n);
void end_stream(Kd kd, u64 s);
void close_stream(Kd kd, u64 s);
u64 close_pid(Kd kd, u64 owner);
// The ending path of process pid: its streams close (takes the audio lock).
void release_pid(Kd kd, u64 pid);
u64 mix_pump(Kd kd);

}  // namespace audio
