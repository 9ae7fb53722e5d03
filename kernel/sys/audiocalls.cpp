// The audio calls 1850-1854: queries, controls, the kernel PCM write, the
// mixer stream open and write. Each runs under the audio lock; the wait for
// room takes it once per round and sleeps without it. A stream belongs to the
// process that opened it: only that process or the host's root feeds, ends,
// mutes, turns or closes it. What sounds for everyone (master volume and
// mute, rate, the kernel PCM session, system and click sounds, stopping the
// output) is the host root's.
#include "kernel/drv/snd/ac97.hpp"
#include "kernel/drv/snd/audio.hpp"
#include "kernel/drv/snd/hda.hpp"
#include "kernel/drv/snd/mix.hpp"
#include "kernel/ipc/perm.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sys/sys.hpp"

namespace sys {

namespace {

// Each audio write or stream send copies at most this many frames per call. A larger request
// returns a shorter count, and the caller must send the rest again.
constexpr u64 STAGING_FRAMES = 1024;  // one 4 KiB staging buffer
// Bounds the rounds of do_audwait. When no round finds enough room, the call gives up and answers
// 0.
constexpr u64 WAIT_ROUNDS = 200;
// Converts missing playback time into scheduler ticks for the sleep in do_audwait. For example,
// 25000 µs becomes 2 ticks.
constexpr u64 US_PER_TICK = 10000;

u64 err(u64 e) { return errno_::neg(e); }
u64 flag(bool b) { return b ? 1 : 0; }
u64 staging(Kd kd) { return kd + layout::AUDIO_STAGING; }

// Runs body under the audio lock with interrupts off.
template <class F> u64 locked(Kd kd, F body) {
    // The flags that hold returns must go back to drop. body runs with the lock held and must not
    // drop it itself, and its result is returned only after the lock is released.
    u64 flags = audio::hold(kd);
    u64 r = body();
    audio::drop(kd, flags);
    return r;
}

u64 smaller(u64 a, u64 b) { return a < b ? a : b; }
bool on_hda(Kd kd) { return audio::backend(kd) == audio::BACKEND_HDA; }

// Codes of 1851 that change the output for every listener.
bool device_wide(u64 code) {
    // Codes 6, 12 and the per-stream codes 8, 9, 10 and 14 are not listed, so a user who is not
    // the host's root can still use them, subject to the stream owner check.
    switch (code) {
    case 0: case 1: case 2: case 3: case 4: case 5: case 7: case 11: case 13: return true;
    default: return false;
    }
}

// The stream a code of 1851 acts on, mix::NONE for the others.
u64 stream_of(u64 code, u64 value) {
    // Codes 8 and 9 take the stream number as the whole value. Codes 10 and 14 carry it above the
    // low byte, so value 0x0305 acts on stream 3 with setting 5.
    switch (code) {
    case 8: case 9: return value;
    case 10: case 14: return value >> 8;
    default: return mix::NONE;
    }
}

}  // namespace

// A stream that is not open passes this check, which leaves the caller to report its own error. An
// owner pid of 0 never matches, so only the host's root acts on such a stream.
bool may_stream(Kd kd, u64 task, u64 stream) {
    if (!mix::is_open(kd, stream)) return true;
    u64 owner = mix::pid_of(kd, stream);
    return (owner != 0 && owner == sched::pid_of(kd, task)) || perm::host_root(kd, task);
}

// An unknown selector answers -EINVAL. Selector 5 pumps the mixer before reading samples_played so
// the count is current. The HDA-only selectors answer 0 when another backend is active.
u64 audget_locked(Kd kd, u64 what) {
    switch (what) {
        case 0: return flag(audio::ready(kd));
        case 1: return audio::rate(kd);
        case 2: return audio::channels();
        case 3: return audio::bits();
        case 4: return audio::volume(kd);
        case 5: audio::mix_pump(kd); return audio::samples_played(kd);
        case 6: return audio::frames_written(kd);
        case 7: return audio::underruns(kd);
        case 8: return audio::latency_us(kd);
        case 9: return audio::entry_us(kd);
        case 10: return audio::ring_frames(kd);
        case 13: return flag(on_hda(kd) ? hda::running(kd) : ac97::running(kd));
        case 14: return flag(audio::is_open(kd));
        case 15: return audio::backend(kd);
        case 16: return audio::why(kd);
        case 19: return flag(audio::sounds_on(kd));
        case 20: return audio::beeps(kd);
        case 21: return flag(audio::muted(kd));
        case 25: return audio::remaining(kd);
        case 26: return audio::writes(kd);
        case 29: return audio::backsteps(kd);
        case 30: return mix::streams(kd);
        case 31: return mix::mixed(kd);
        case 32: return mix::clips(kd);
        case 33: return mix::underruns(kd, mix::NONE);
        case 34: return on_hda(kd) ? hda::pos_disagree(kd) : 0;
        case 36: return on_hda(kd) ? hda::cmd_path(kd) : 0;
        case 37: return on_hda(kd) ? hda::dac_nid(kd) : 0;
        case 38: return on_hda(kd) ? hda::pin_nid(kd) : 0;
        case 39: return on_hda(kd) ? hda::path_len(kd) : 0;
        case 40: return on_hda(kd) ? hda::widgets(kd) : 0;
        case 41: return on_hda(kd) ? hda::codec_addr(kd) : 0;
        case 42: return audio::lost(kd);
        case 43: return audio::zeroed(kd);
        case 44: return audio::volgen(kd);
        case 45: return flag(audio::clicks_on(kd));
        case 46: return audio::tick_skips(kd);
        case 47: return audio::lock_spins(kd);
        case 48: return audio::min_fill(kd);
        case 49: return audio::sys_sounds(kd);
        case 50: return audio::gap_max(kd);
        case 51: return audio::sys_us(kd);
        case 52: return audio::wall_us(kd);
        case 53: return audio::calls(kd);
        default: return err(errno_::einval);
    }
}

u64 audset_locked(Kd kd, u64 task, u64 code, u64 value) {
    // Permission is checked before readiness, so a denied caller gets EPERM even with no device.
    // Codes 0, 2 and 5 only store settings and are allowed while the device is not ready.
    if (device_wide(code) && !perm::host_root(kd, task)) return err(errno_::eperm);
    if (!may_stream(kd, task, stream_of(code, value))) return err(errno_::eperm);
    if (code != 0 && code != 2 && code != 5 && !audio::ready(kd)) return err(errno_::enodev);
    switch (code) {
        case 0:
            if (value > 100) return err(errno_::einval);
            audio::set_volume(kd, value);
            return 0;
        case 1:
            // Value 0 closes the kernel PCM session. Any other value opens it for the caller's
            // pid, and the call answers EBUSY when open_for refuses.
            if (value == 0) {
                audio::close(kd);
                return 0;
            }
            return audio::open_for(kd, sched::pid_of(kd, task)) ? 0 : err(errno_::ebusy);
        case 2: audio::set_muted(kd, value != 0); return 0;
        case 3: audio::pad_and_submit(kd); return 0;
        case 4: audio::stop(kd); return 0;
        case 5: audio::set_sounds(kd, value != 0); return 0;
        case 6:
            // Value 0 plays the error beep. Otherwise the value is a frequency between 20 and
            // 20000, played with 90 as the second argument.
            if (value == 0) {
                audio::error_beep(kd);
                return 0;
            }
            if (value < 20 || value > 20000) return err(errno_::einval);
            audio::beep(kd, value, 90);
            return 0;
        case 7: return audio::set_rate(kd, value) ? 0 : err(errno_::einval);
        case 8: audio::close_stream(kd, value); return 0;
        case 9: audio::end_stream(kd, value); return 0;
        case 10: mix::set_volume(kd, value >> 8, value & 0xFF); return 0;
        case 11:
            audio::mix_pump(kd);
            audio::zero_rest(kd);
            return 0;
        case 12:
            // Accepts indexes 0 to 2. The answer is 1 or 0 from sys_sound's result, not an error
            // code.
            if (value > 2) return err(errno_::einval);
            return flag(audio::sys_sound(kd, value));
        case 13: audio::set_clicks(kd, value != 0); return 0;
        case 14: mix::set_muted_pub(kd, value >> 8, (value & 0xFF) != 0); return 0;
        default: return err(errno_::einval);
    }
}

u64 audwrite_locked(Kd kd, u64 task, u64 buf, u64 n) {
    if (!audio::ready(kd)) return err(errno_::enodev);
    if (!perm::host_root(kd, task)) return err(errno_::eperm);
    if (!audio::is_open(kd)) return err(errno_::ebadf);
    if (n == 0) return 0;
    // The count is clamped to the staging size and to the free ring space. For example, n = 5000
    // with 700 frames free writes 700. A full ring answers 0, and the caller is expected to wait
    // and retry.
    n = smaller(smaller(n, STAGING_FRAMES), audio::space_frames(kd));
    if (n == 0) return 0;
    if (!copy_in(kd, task, staging(kd), buf, n * audio::frame_octets())) return err(errno_::efault);
    return audio::write(kd, staging(kd), n);
}

u64 audopen_locked(Kd kd, u64 task, u64 rate) {
    if (!audio::ready(kd)) return err(errno_::enodev);
    u64 s = audio::open_stream(kd, sched::pid_of(kd, task), rate, sched::share_key(kd, task));
    // open_stream returns a slot index below mix::STREAMS on success. Any other value is reported
    // as EBUSY.
    return s < mix::STREAMS ? s : err(errno_::ebusy);
}

u64 audsend_locked(Kd kd, u64 task, u64 stream, u64 buf, u64 n) {
    if (!audio::ready(kd)) return err(errno_::enodev);
    // The range check comes before is_open, so only in-range indexes reach the mixer.
    if (stream >= mix::STREAMS) return err(errno_::einval);
    if (!mix::is_open(kd, stream)) return err(errno_::ebadf);
    if (!may_stream(kd, task, stream)) return err(errno_::eperm);
    if (n == 0) return 0;
    n = smaller(smaller(n, STAGING_FRAMES), mix::space(kd, stream));
    // When the stream is full, the mixer is pumped so that space can be freed for the next call.
    if (n == 0) {
        audio::mix_pump(kd);
        return 0;
    }
    if (!copy_in(kd, task, staging(kd), buf, n * audio::frame_octets())) return err(errno_::efault);
    return audio::write_stream(kd, stream, staging(kd), n);
}

u64 do_audget(Kd kd, u64 what) {
    return locked(kd, [&] { return audget_locked(kd, what); });
}

u64 do_audset(Kd kd, u64 task, u64 code, u64 value) {
    // Code 15 is handled outside locked because do_audwait takes and drops the lock itself each
    // round and sleeps between rounds.
    if (code == 15) return do_audwait(kd, value);
    return locked(kd, [&] { return audset_locked(kd, task, code, value); });
}

u64 do_audwrite(Kd kd, u64 task, u64 buf, u64 n) {
    return locked(kd, [&] {
        // mark_write and mark_done bracket the whole locked body, so the timing they record
        // includes calls that fail early.
        u64 t0 = audio::mark_write(kd);
        u64 r = audwrite_locked(kd, task, buf, n);
        audio::mark_done(kd, t0);
        return r;
    });
}

u64 do_audopen(Kd kd, u64 task, u64 rate) {
    return locked(kd, [&] { return audopen_locked(kd, task, rate); });
}

u64 do_audsend(Kd kd, u64 task, u64 stream, u64 buf, u64 n) {
    return locked(kd, [&] {
        u64 t0 = audio::mark_write(kd);
        u64 r = audsend_locked(kd, task, stream, buf, n);
        audio::mark_done(kd, t0);
        return r;
    });
}

u64 do_audwait(Kd kd, u64 value) {
    // The target sits above the low byte: 0 means the kernel ring and k means stream k-1. The low
    // byte counts units of 16 frames, so value 0x0203 waits for 48 free frames on stream 1.
    u64 target = value >> 8, want = (value & 0xFF) * 16;
    for (u64 round = 0; round < WAIT_ROUNDS; ++round) {
        u64 flags = audio::hold(kd);
        audio::mix_pump(kd);
        u64 room;
        if (target == 0) {
            room = audio::space_frames(kd);
        } else {
            u64 s = target - 1;
            if (!mix::is_open(kd, s)) {
                audio::drop(kd, flags);
                return err(errno_::ebadf);
            }
            room = mix::space(kd, s);
        }
        u64 rate = audio::rate(kd), latency = audio::latency_us(kd);
        // For example, want 48, room 16 and rate 48000 give 32 × 1000000 / 48000 = 666 µs. A rate
        // of 0 gives 0.
        u64 missing_us = room < want && rate != 0 ? (want - room) * 1000000 / rate : 0;
        audio::drop(kd, flags);
        // want 0 returns at once. The room is read under the lock, but the lock is dropped before
        // the return.
        if (room >= want || want == 0) return room;
        u64 ticks = missing_us / US_PER_TICK;
        // A shortfall under one tick, such as 666 µs, still sleeps one tick rather than spinning.
        if (missing_us > 0 && ticks == 0) ticks = 1;
        // ticks is 0 here only when nothing is missing in time, for example when the rate is 0, so
        // the task yields instead of sleeping.
        if (ticks == 0) {
            sched::yield_now(kd);
            continue;
        }
        // The sleep is capped at latency/20000 ticks, which is half the latency. For example,
        // 100000 µs of latency allows at most 5 ticks. A limit of 0 means no cap.
        u64 limit = latency / 20000;
        if (limit != 0 && ticks > limit) ticks = limit;
        sched::sleep_ticks(kd, ticks);
    }
    // Running out of rounds answers 0, the same value as an empty room.
    return 0;
}

}  // namespace sys
