// The audio boot stage: the service brought up, the audio option words
// applied, and the selected playback tests, each printing its figures.
#include "kernel/arch/arch.hpp"
#include "kernel/drv/snd/ac97.hpp"
#include "kernel/drv/snd/audio.hpp"
#include "kernel/drv/snd/hda.hpp"
#include "kernel/drv/snd/mix.hpp"
#include "kernel/start/kmain.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/modewords.hpp"
#include "kernel/serial.hpp"
#include "kernel/time/time.hpp"

namespace kmain {

namespace {

// Nanoseconds per millisecond, because now() reads the monotonic clock in ns; 10000 * MS is a 10 s
// limit.
constexpr u64 MS = 1000000;
// The tone every test uses unless it passes its own frequency and amplitude.
constexpr u64 TONE_HZ = 440, TONE_AMP = 24000;

// Reads an option word from kernel state; all test and option gating goes through this.
bool on(Kd kd, u64 m) { return kstate::mode_on(kd, m); }
u64 now(Kd kd) { return time_::mono_ns(kd); }
// Reads the kernel state word at layout::TICKS so a mark can count ticks alongside nanoseconds.
u64 ticks(Kd kd) { return kstate::get(kd, layout::TICKS); }
// HDA-only counters are printed only when this holds; otherwise those figures are reported as 0 or
// taken from AC97.
bool on_hda(Kd kd) { return audio::backend(kd) == audio::BACKEND_HDA; }

// The tests run holding the audio lock with interrupts off, so that the
// timer's audio tick never works on the ring between two of their steps.
// Wherever they wait they let go for a moment: pending ticks then run
// their work (silence ahead, mixer pump) with the lock free.
u64 held_flags = 0;
// The caller must already hold the audio lock with its flags in held_flags, as audio_stage
// arranges. The flags from this hold replace the old ones, so the final drop in audio_stage
// restores whatever this last hold saved.
void breathe(Kd kd) {
    audio::drop(kd, held_flags);
    arch::pause();
    held_flags = audio::hold(kd);
}

// Prints one "aud: name=value" line in decimal on serial. Every figure in this stage goes through
// it.
void aud_num(const char* name, u64 v) {
    serial::puts("aud: ");
    serial::puts(name);
    serial::puts("=");
    serial::dec(v);
    serial::nl();
}

// Poll the position (which follows the ring's wraps) and keep silence
// behind the written audio until the ring has played out.
void poll_round(Kd kd) {
    // Called for its effect of advancing the tracked position; the returned count is not needed
    // here.
    audio::samples_played(kd);
    audio::zero_rest(kd);
}

// Waits at most 10 s for remaining() to reach zero. It then polls for another 150 ms either way,
// keeping silence written behind the last audio.
void audio_drain(Kd kd) {
    // A position that stops moving cannot hang the stage: past this deadline the wait ends with
    // frames still queued.
    u64 deadline = now(kd) + 10000 * MS;
    for (;;) {
        poll_round(kd);
        if (audio::remaining(kd) == 0 || now(kd) > deadline) break;
        breathe(kd);
    }
    u64 tail = now(kd) + 150 * MS;
    while (now(kd) < tail) {
        poll_round(kd);
        breathe(kd);
    }
}

// A snapshot taken at one poll: midpoint time, play position and tick count. set tells whether it
// has been filled.
struct Mark {
    bool set = false;
    u64 t = 0, pos = 0, tick = 0;
};

// The result of one pcm_run. back counts polls whose position was lower than the previous one.
// burn keeps 16 bits of the busy-work result. giveup records that the deadline ended the loop.
struct PcmRun {
    u64 written = 0, polls = 0, back = 0, burn = 0;
    Mark first, last;
    bool giveup = false;
};

// Plays target frames of the test tone through the kernel PCM session and
// marks the play position against time once the ring has gone round.
PcmRun pcm_run(Kd kd, u64 target, u64 limit_ms, bool burn) {
    PcmRun r;
    // Static, so the busy-work sum carries across runs and its result is read into r.burn.
    static u64 acc = 0;
    audio::open(kd);
    // prev starts at 0, so the first poll can never count as a backstep.
    u64 deadline = now(kd) + limit_ms * MS, prev = 0;
    for (bool go = true; go;) {
        u64 pushed = 0;
        if (r.written < target) {
            // Asks only for the frames still missing. tone_push returns how many fit, which is 0
            // when the ring is full.
            pushed = audio::tone_push(kd, TONE_HZ, TONE_AMP, target - r.written);
            r.written += pushed;
        }
        // Once every frame is written, each further round hands over the partial last entry again
        // until the ring empties.
        if (r.written >= target) audio::pad_and_submit(kd);
        u64 t1 = now(kd), p = audio::samples_played(kd), t2 = now(kd);
        // The position is stamped at the midpoint of the two clock reads: t1=1000, t2=1400 gives
        // at=1200.
        u64 at = t1 + (t2 - t1) / 2;
        ++r.polls;
        if (p < prev) ++r.back;
        // The first mark waits until the position has passed a whole ring. After that, each poll
        // with a higher position not beyond the frames written overwrites last, so last ends as
        // the latest valid poll.
        if (!r.first.set && p >= audio::ring_frames(kd)) {
            r.first = {true, at, p, ticks(kd)};
        } else if (r.first.set && p > r.first.pos && p <= r.written) {
            r.last = {true, at, p, ticks(kd)};
        }
        if (r.written >= target && audio::remaining(kd) == 0) go = false;
        // Only rounds that pushed nothing burn, breathe and check the deadline. A round that made
        // progress loops straight on.
        if (pushed == 0) {
            if (burn)
                for (u64 i = 0; i < 8000; ++i) acc = wrap_add(acc, i * u64{2654435761});
            breathe(kd);
            if (now(kd) > deadline) {
                go = false;
                r.giveup = true;
            }
        }
        prev = p;
    }
    // Keeps the low 16 bits of the sum, or 0 when no load was asked.
    r.burn = burn ? acc & 0xFFFF : 0;
    // Drain first, then stop and close, so the tail of the tone is heard before the session ends.
    audio_drain(kd);
    audio::stop(kd);
    audio::close(kd);
    return r;
}

// Time and frame deltas are printed only if both marks exist and both values strictly grew;
// otherwise 0. For example, first t=2e9, pos=48000 and last t=3e9, pos=96000 print 1e9 and 48000.
// The tick delta needs only both marks and a tick increase.
void mark_figures(const PcmRun& r, const char* dt, const char* df, const char* dk) {
    bool both = r.first.set && r.last.set && r.last.t > r.first.t && r.last.pos > r.first.pos;
    aud_num(dt, both ? r.last.t - r.first.t : 0);
    aud_num(df, both ? r.last.pos - r.first.pos : 0);
    aud_num(dk, r.first.set && r.last.set && r.last.tick > r.first.tick ? r.last.tick - r.first.tick : 0);
}

void audio_sine(Kd kd) {
    // One second of tone, or five with audlong. At 48000 Hz that is 48000 * 1000 / 1000 = 48000
    // frames to write, within a 20 s limit.
    u64 ms = on(kd, mode::audlong) ? 5000 : 1000;
    PcmRun r = pcm_run(kd, audio::rate(kd) * ms / 1000, 20000, false);
    mark_figures(r, "dt_ns", "dframes", "dt_ticks");
    aud_num("tsc_khz", time_::khz(kd));
    // Adds the backsteps this loop saw to those counted inside the audio service.
    aud_num("backsteps", r.back + audio::backsteps(kd));
    aud_num("polls", r.polls);
    aud_num("sinhz", TONE_HZ);
    aud_num("sinms", ms);
    aud_num("sinamp", TONE_AMP);
    aud_num("sinask", r.written);
    aud_num("giveup", r.giveup ? 1 : 0);
}

void audio_pos(Kd kd) {
    // Ten seconds of frames with a 40 s limit. The CPU load runs only when audload is set.
    PcmRun r = pcm_run(kd, audio::rate(kd) * 10, 40000, on(kd, mode::audload));
    mark_figures(r, "pos_dtns", "pos_dfr", "pos_dtck");
    aud_num("pos_back", r.back + audio::backsteps(kd));
    aud_num("pos_under", audio::underruns(kd));
    aud_num("pos_polls", r.polls);
    aud_num("pos_written", r.written);
    aud_num("pos_burn", r.burn);
    aud_num("pos_disagree", on_hda(kd) ? hda::pos_disagree(kd) : 0);
}

// Queues a tone, then only polls for 300 ms without writing more. It then queues a second tone,
// drains, and reports the service's underrun count.
void audio_starve(Kd kd) {
    audio::open(kd);
    audio::tone(kd, TONE_HZ, 100, TONE_AMP);
    u64 until = now(kd) + 300 * MS;
    while (now(kd) < until) {
        audio::samples_played(kd);
        breathe(kd);
    }
    audio::tone(kd, TONE_HZ, 60, TONE_AMP);
    audio::pad_and_submit(kd);
    audio_drain(kd);
    audio::stop(kd);
    audio::close(kd);
    aud_num("underruns", audio::underruns(kd));
}

// For HDA, asks the HDA driver. Otherwise it is true only for an AC97 backend whose driver runs,
// so any other backend gives false.
bool backend_running(Kd kd) {
    return on_hda(kd) ? hda::running(kd) : audio::backend(kd) == audio::BACKEND_AC97 && ac97::running(kd);
}

// Writes half a second of tone within 5 s and closes while it still plays. It then reports whether
// the backend kept running and what a fresh session reports for written frames and position.
void audio_close(Kd kd) {
    audio::open(kd);
    u64 target = audio::rate(kd) / 2, written = 0, deadline = now(kd) + 5000 * MS;
    for (;;) {
        u64 pushed = audio::tone_push(kd, TONE_HZ, TONE_AMP, target - written);
        written += pushed;
        audio::samples_played(kd);
        if (written >= target) break;
        if (pushed == 0) {
            breathe(kd);
            if (now(kd) > deadline) break;
        }
    }
    // Captured before close, so they show the session's state at the moment it was cut off.
    u64 vpos = audio::samples_played(kd), vrest = audio::remaining(kd);
    audio::close(kd);
    // Sampled between close and reopen, so it reflects only what close did to the device.
    u64 running = backend_running(kd) ? 1 : 0;
    u64 reopen = audio::open(kd) ? 1 : 0;
    u64 nw = audio::frames_written(kd), npos = audio::samples_played(kd);
    audio::close(kd);
    aud_num("cls_vpos", vpos);
    aud_num("cls_vrest", vrest);
    aud_num("cls_running", running);
    aud_num("cls_reopen", reopen);
    aud_num("cls_written", nw);
    aud_num("cls_npos", npos);
    // On any non-HDA backend the AC97 stop counter is printed.
    aud_num("cls_stops", on_hda(kd) ? hda::stops(kd) : ac97::stops(kd));
}

void audio_beep(Kd kd) {
    audio::error_beep(kd);
    audio_drain(kd);
    audio::stop(kd);
}

// Stream ids stay mix::NONE unless opened. wa and wb hold the frames each stream accepted. fill_us
// spans opening to the end of feeding, pump_us sums the pump calls alone, and rounds counts
// feeding rounds.
struct TwoRun {
    u64 ida = mix::NONE, idb = mix::NONE, wa = 0, wb = 0, fill_us = 0, pump_us = 0, rounds = 0;
    bool opened = false;
};

// Feeds two mixer streams with their tones until each holds target frames,
// lets the mixer play them out and closes both.
TwoRun two_streams(Kd kd, u64 target, u64 fa, u64 fb, u64 amp, u64 limit_ms, bool say_ids) {
    TwoRun r;
    u64 t0 = now(kd);
    r.ida = audio::open_stream(kd, 1, audio::rate(kd));
    r.idb = audio::open_stream(kd, 2, audio::rate(kd));
    if (say_ids) {
        aud_num("mix_ida", r.ida);
        aud_num("mix_idb", r.idb);
    }
    // If either id is out of range, both are closed and opened stays false, so callers print
    // nothing more.
    if (r.ida >= mix::STREAMS || r.idb >= mix::STREAMS) {
        // A lone stream would hold the ring for later tests.
        audio::close_stream(kd, r.ida);
        audio::close_stream(kd, r.idb);
        return r;
    }
    r.opened = true;
    // One scratch buffer serves both streams in turn; each tone is generated into it and written
    // before the other's.
    u64 buf = audio::scratch(kd), deadline = now(kd) + limit_ms * MS;
    // Index 0 is stream a and index 1 is stream b. phase carries each tone's position from chunk
    // to chunk.
    u64 id[2] = {r.ida, r.idb}, hz[2] = {fa, fb}, phase[2] = {0, 0}, done[2] = {0, 0};
    for (;;) {
        u64 progress = 0;
        for (u64 k = 0; k < 2; ++k) {
            if (done[k] >= target) continue;
            // The chunk is the smallest of stream space, scratch size and frames still owed. With
            // space 4096, scratch 1024 and 300 owed, n is 300.
            u64 n = mix::space(kd, id[k]);
            if (n > audio::SCRATCH_FRAMES) n = audio::SCRATCH_FRAMES;
            if (n > target - done[k]) n = target - done[k];
            if (n == 0) continue;
            phase[k] = audio::tone_into(kd, buf, n, hz[k], amp, phase[k]);
            // The mixer may accept fewer than n frames; only the frames it took count toward done
            // and progress.
            u64 took = mix::write(kd, id[k], buf, n);
            done[k] += took;
            progress += took;
        }
        u64 p0 = now(kd);
        // Pumps every round so the mixer moves queued stream data on toward the device while
        // feeding continues.
        audio::mix_pump(kd);
        // Time is summed in whole microseconds, so each call's sub-microsecond remainder is
        // dropped.
        r.pump_us += (now(kd) - p0) / 1000;
        ++r.rounds;
        if (done[0] >= target && done[1] >= target) break;
        // Breathing and the deadline check happen only on rounds where neither stream accepted
        // anything.
        if (progress == 0) {
            breathe(kd);
            if (now(kd) > deadline) break;
        }
    }
    r.fill_us = (now(kd) - t0) / 1000;
    // Both streams are marked ended before drain_mark, so the mixer can reap them once they play
    // out.
    mix::mark_end(kd, r.ida);
    mix::mark_end(kd, r.idb);
    audio::drain_mark(kd);
    // At most 3 s for the mixer to reap both streams and the ring to empty.
    u64 until = now(kd) + 3000 * MS;
    while (now(kd) < until) {
        audio::mix_pump(kd);
        audio::samples_played(kd);
        audio::zero_rest(kd);
        // Once both streams are reaped, hand over the last partial entry:
        // the played position never reaches frames still held back.
        if (mix::streams(kd) == 0) audio::pad_and_submit(kd);
        if (mix::streams(kd) == 0 && audio::remaining(kd) == 0) break;
        breathe(kd);
    }
    // Runs even if the 3 s loop timed out, so whatever is held back is still handed over before
    // the drain.
    audio::pad_and_submit(kd);
    audio_drain(kd);
    audio::close_stream(kd, r.ida);
    audio::close_stream(kd, r.idb);
    // Both streams are closed before the device stops.
    audio::stop(kd);
    r.wa = done[0];
    r.wb = done[1];
    return r;
}

void audio_two(Kd kd) {
    // One second per stream, at 440 and 660 Hz with amplitude 12000 each, within a 20 s limit; the
    // stream ids are printed.
    TwoRun r = two_streams(kd, audio::rate(kd), 440, 660, 12000, 20000, true);
    if (!r.opened) return;
    aud_num("mix_tfill", r.fill_us);
    aud_num("mix_tpump", r.pump_us);
    aud_num("mix_runden", r.rounds);
    aud_num("mix_wa", r.wa);
    aud_num("mix_wb", r.wb);
    aud_num("mix_mixed", mix::mixed(kd));
    aud_num("mix_clips", mix::clips(kd));
    aud_num("mix_peak", mix::peak(kd));
    aud_num("mix_under", mix::underruns(kd, mix::NONE));
    aud_num("mix_pumps", mix::pumps(kd));
    aud_num("mix_play", audio::samples_played(kd));
}

void audio_clip(Kd kd) {
    // Two 440 Hz tones at amplitude 32000, both starting at phase 0, so their samples line up. The
    // clip and peak counters show what the mixer made of their sum.
    TwoRun r = two_streams(kd, audio::rate(kd) / 2, 440, 440, 32000, 15000, false);
    if (!r.opened) return;
    aud_num("clip_ida", r.ida);
    aud_num("clip_idb", r.idb);
    aud_num("clip_wa", r.wa);
    aud_num("clip_wb", r.wb);
    aud_num("clip_clips", mix::clips(kd));
    aud_num("clip_peak", mix::peak(kd));
    aud_num("clip_mixed", mix::mixed(kd));
}

// A full state dump. The HDA and AC97 blocks print only for their own backend.
void audio_say(Kd kd) {
    aud_num("ready", 1);
    aud_num("backend", audio::backend(kd));
    aud_num("rate", audio::rate(kd));
    aud_num("channels", audio::channels());
    aud_num("bits", audio::bits());
    aud_num("ringframes", audio::ring_frames(kd));
    aud_num("latencyus", audio::latency_us(kd));
    aud_num("entryus", audio::entry_us(kd));
    aud_num("volume", audio::volume(kd));
    aud_num("muted", audio::muted(kd) ? 1 : 0);
    aud_num("written", audio::frames_written(kd));
    aud_num("played", audio::samples_played(kd));
    aud_num("underruns", audio::underruns(kd));
    aud_num("beeps", audio::beeps(kd));
    aud_num("sounds", audio::sounds_on(kd) ? 1 : 0);
    aud_num("why", audio::why(kd));
    aud_num("octets", audio::octets_written(kd));
    aud_num("writes", audio::writes(kd));
    aud_num("streams", mix::streams(kd));
    if (on_hda(kd)) {
        aud_num("hda_entries", hda::entries());
        aud_num("hda_entryframes", hda::entry_frames());
        aud_num("hda_submits", hda::submits(kd));
        aud_num("hda_starts", hda::starts(kd));
        aud_num("hda_codecaddr", hda::codec_addr(kd));
        aud_num("hda_widgets", hda::widgets(kd));
        aud_num("hda_dac", hda::dac_nid(kd));
        aud_num("hda_pin", hda::pin_nid(kd));
        aud_num("hda_pathlen", hda::path_len(kd));
        aud_num("hda_cmdpath", hda::cmd_path(kd));
        aud_num("hda_cmdfails", hda::cmd_fails(kd));
        aud_num("hda_stream", hda::out_stream(kd));
        aud_num("hda_tag", hda::stream_tag(kd));
        aud_num("hda_vendor", hda::vendor(kd));
        aud_num("hda_device", hda::device(kd));
        aud_num("hda_disagree", hda::pos_disagree(kd));
        aud_num("hda_lpib", hda::lpib(kd));
        aud_num("hda_dpib", hda::dpib(kd));
        aud_num("hda_irqs", hda::irqs(kd));
    }
    if (audio::backend(kd) == audio::BACKEND_AC97) {
        aud_num("ac97_entries", ac97::entries(kd));
        aud_num("ac97_entryframes", ac97::entry_frames(kd));
        aud_num("ac97_submits", ac97::submits(kd));
        aud_num("ac97_starts", ac97::starts(kd));
        aud_num("ac97_masterreg", ac97::master_reg(kd));
        aud_num("ac97_pcmreg", ac97::pcm_reg(kd));
        aud_num("ac97_codec", ac97::codec_ready(kd) ? 1 : 0);
        aud_num("ac97_dch", ac97::dch_seen(kd));
        aud_num("ac97_vra", ac97::vra(kd) ? 1 : 0);
        aud_num("ac97_irqs", ac97::irqs(kd));
    }
    // On any non-HDA backend the AC97 driver is asked.
    aud_num("irqarmed", (on_hda(kd) ? hda::irq_armed(kd) : ac97::irq_armed(kd)) ? 1 : 0);
    aud_num("irqs", 0);
    aud_num("entries", 0);
    aud_num("entryframes", 0);
}

}  // namespace

// Runs only when audio is set and noaudio is not. The service is initialised, and if no device is
// ready the stage prints why() and ends. Otherwise the option words are applied and the selected
// tests run.
void audio_stage(Kd kd) {
    if (!on(kd, mode::audio) || on(kd, mode::noaudio)) {
        serial::puts("aud: aus (kein Wort)");
        serial::nl();
        return;
    }
    audio::init(kd);
    if (!audio::ready(kd)) {
        serial::puts("aud: kein Geraet, why");
        serial::dec(audio::why(kd));
        serial::nl();
        return;
    }
    // Interrupts stay armed unless noaudirq is set.
    audio::arm_irq(kd, !on(kd, mode::noaudirq));
    // All option words are applied before any test, so every test runs with the same rate, volume,
    // mute and sound settings.
    if (on(kd, mode::aud441)) audio::set_rate(kd, 44100);
    if (on(kd, mode::nosounds)) audio::set_sounds(kd, false);
    if (on(kd, mode::audhalf)) audio::set_volume(kd, 50);
    if (on(kd, mode::audnomix)) audio::set_muted(kd, true);
    if (on(kd, mode::audgraph)) hda::say_graph(kd);
    struct Test {
        u64 word;
        void (*run)(Kd);
    };
    // Table order fixes the run order when several words are set. say comes last, so its counters
    // include every earlier test.
    const Test tests[] = {{mode::audsine, audio_sine}, {mode::audstarve, audio_starve}, {mode::audmix, audio_two},
                          {mode::audclip, audio_clip}, {mode::audpos, audio_pos},       {mode::audclose, audio_close},
                          {mode::audbeep, audio_beep}, {mode::audsay, audio_say}};
    for (const Test& t : tests)
        if (on(kd, t.word)) {
            // Each test starts holding the audio lock with interrupts off. Its flags go to
            // held_flags, which breathe swaps while waiting.
            held_flags = audio::hold(kd);
            t.run(kd);
            audio::drop(kd, held_flags);
        }
}

}  // namespace kmain
