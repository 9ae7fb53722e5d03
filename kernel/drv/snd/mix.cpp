/*
 * Mixes up to four streams into one buffer of 16-bit stereo frames. A producer opens a slot, fills
 * its ring with write and may mark it ended. Each mix_into round reaps drained ended streams,
 * picks a frame count, lets every open stream add resampled, volume-scaled frames into 64-bit
 * sums, then clamps the sums into the output buffer. Stream records, totals, sums and output all
 * live in kdata at fixed layout offsets. init must run first: it zeroes RING, and open allocates a
 * ring only where RING is 0.
 */
#include "kernel/drv/snd/mix.hpp"

#include "kernel/arch/arch.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/time/time.hpp"

namespace mix {

namespace {

// Each stream record has 16 u64 slots; FIELDS is 15, so 120 of its 128 octets are used.
constexpr u64 RECORD = 0x80;
static_assert(FIELDS * 8 <= RECORD);
// A rate of 2^32 or more cannot form the 32.32 step.
constexpr u64 RATE_LIMIT = 0x100000000ull;

void bump(Kd kd, u64 s, u64 f, u64 by) { ss(kd, s, f, sc(kd, s, f) + by); }
void gbump(Kd kd, u64 t, u64 by) { gs(kd, t, gg(kd, t) + by); }
u64 unread(Kd kd, u64 s) {
    u64 w = sc(kd, s, WPOS), r = sc(kd, s, RPOS);
    return w > r ? w - r : 0;
}
// Left is the low 16 bits of the u32 frame and right the high 16. Masking lets positions grow
// without bound while the index wraps every 16384 frames.
i64 sample(Kd kd, u64 s, u64 pos, bool right) {
    u64 f = kstate::get32(sc(kd, s, RING) + (pos & RING_MASK) * 4);
    return sx(right ? f >> 16 : f);
}
u64 acc_at(Kd kd, u64 i, bool right) { return acc(kd) + i * 16 + (right ? 8 : 0); }
i64 acc_get(Kd kd, u64 i, bool right) { return static_cast<i64>(kstate::get(acc_at(kd, i, right), 0)); }
void acc_add(Kd kd, u64 i, bool right, i64 v) {
    kstate::set(acc_at(kd, i, right), 0, static_cast<u64>(acc_get(kd, i, right) + v));
}

}  // namespace

u64 sc(Kd kd, u64 s, u64 field) { return kstate::get(kd + layout::MIX_STREAMS + s * RECORD, field * 8); }
void ss(Kd kd, u64 s, u64 field, u64 value) { kstate::set(kd + layout::MIX_STREAMS + s * RECORD, field * 8, value); }
u64 gg(Kd kd, u64 total) { return kstate::get(kd + layout::MIX_GLOBALS, total * 8); }
void gs(Kd kd, u64 total, u64 value) { kstate::set(kd + layout::MIX_GLOBALS, total * 8, value); }
u64 acc(Kd kd) { return kd + layout::MIX_ACC; }
u64 out_buf(Kd kd) { return kd + layout::MIX_OUT; }

// OWNER is left as it stands; every other field, RING included, becomes 0, and then volume is set
// to 100.
void init(Kd kd) {
    for (u64 s = 0; s < STREAMS; ++s) {
        for (u64 f = 0; f < FIELDS; ++f)
            if (f != OWNER) ss(kd, s, f, 0);
        ss(kd, s, VOLUME, 100);
    }
    for (u64 t = 0; t < TOTALS; ++t) gs(kd, t, 0);
}

// mine counts open slots whose stored key is key + 1 (wrapping), the same form stored below. The
// first free slot is taken if share_admits agrees. A slot keeps its ring across close, so only a
// slot unused since init allocates a new one.
u64 open(Kd kd, u64 owner, u64 rate, u64 key) {
    if (rate >= RATE_LIMIT) return NONE;
    u64 s = STREAMS, mine = 0, free = 0;
    for (u64 i = 0; i < STREAMS; ++i) {
        if (sc(kd, i, OPEN) != 1) {
            if (s == STREAMS) s = i;
            ++free;
        } else if (sc(kd, i, KEY) == wrap_add<u64>(key, 1)) {
            ++mine;
        }
    }
    if (s == STREAMS || !sched::share_admits(key, mine, free, shares::T::audio_streams)) return NONE;
    if (sc(kd, s, RING) == 0) {
        u64 ring = mem::frame_run(kd, RING_PAGES);
        if (ring == 0) return NONE;
        ss(kd, s, RING, ring);
    }
    arch::fill_words(sc(kd, s, RING), 0, RING_FRAMES * 4 / 8);
    ss(kd, s, OPEN, 1);
    ss(kd, s, OWNER, owner);
    ss(kd, s, KEY, wrap_add<u64>(key, 1));
    constexpr u64 CLEARED[] = {WPOS, RPOS, MUTED, FRAC, ENDED};
    for (u64 f : CLEARED) ss(kd, s, f, 0);
    ss(kd, s, VOLUME, 100);
    ss(kd, s, RATE, rate);
    ss(kd, s, LAST_WRITE, time_::mono_ns(kd));
    gbump(kd, T_OPEN, 1);
    return s;
}

void close(Kd kd, u64 s) {
    if (s >= STREAMS || sc(kd, s, OPEN) == 0) return;
    constexpr u64 CLEARED[] = {OPEN, ENDED, WPOS, RPOS, OWNER, FRAC};
    for (u64 f : CLEARED) ss(kd, s, f, 0);
    if (gg(kd, T_OPEN) > 0) gs(kd, T_OPEN, gg(kd, T_OPEN) - 1);
}

void mark_end(Kd kd, u64 s) {
    if (s < STREAMS) ss(kd, s, ENDED, 1);
}

// Two frames always stay unused, so an empty ring takes 16384 - 2 = 16382 frames.
u64 space(Kd kd, u64 s) {
    if (!is_open(kd, s)) return 0;
    u64 u = unread(kd, s);
    return u + 2 < RING_FRAMES ? RING_FRAMES - 2 - u : 0;
}

// Excess frames are dropped and counted in OVER: writing 20000 frames into an empty ring stores
// 16382 and adds 3618.
u64 write(Kd kd, u64 s, u64 src, u64 n) {
    if (!is_open(kd, s)) return 0;
    u64 room = space(kd, s);
    if (n > room) {
        bump(kd, s, OVER, n - room);
        n = room;
    }
    if (n == 0) return 0;
    u64 ring = sc(kd, s, RING), w = sc(kd, s, WPOS);
    for (u64 i = 0; i < n; ++i)
        arch::dev_write32(ring + ((w + i) & RING_MASK) * 4, static_cast<u32>(kstate::get32(src + i * 4)));
    ss(kd, s, WPOS, w + n);
    ss(kd, s, LAST_WRITE, time_::mono_ns(kd));
    bump(kd, s, WRITES, 1);
    return n;
}

// One unread frame is held back as the interpolation partner, and then the count is scaled by the
// rates: 1001 unread at 22050 for 44100 gives 1000 × 2 = 2000.
u64 avail_out(Kd kd, u64 s, u64 out_rate) {
    if (!is_open(kd, s)) return 0;
    u64 w = sc(kd, s, WPOS), r = sc(kd, s, RPOS);
    if (w <= r + 1) return 0;
    u64 m = w - r - 1, rate = sc(kd, s, RATE);
    return rate == 0 || rate == out_rate ? m : m * out_rate / rate;
}

// The read position is 32.32 fixed point measured from RPOS: ip picks a frame and f weights the
// step toward the next one. Resampling 22050 into 44100 gives a step of 2^31, half a frame per
// output frame.
void contribute(Kd kd, u64 s, u64 n, u64 out_rate) {
    if (sc(kd, s, RING) == 0) return;
    u64 gain = muted(kd, s) ? 0 : sc(kd, s, VOLUME);
    u64 rate = sc(kd, s, RATE) ? sc(kd, s, RATE) : out_rate;
    if (out_rate == 0) return;
    u64 step = rate == out_rate ? 1ull << 32 : (rate << 32) / out_rate;
    u64 avail = unread(kd, s), pos = sc(kd, s, FRAC), r = sc(kd, s, RPOS);
    bool end = sc(kd, s, ENDED) == 1;
    for (u64 i = 0; i < n; ++i) {
        u64 ip = pos >> 32, f = pos & 0xFFFFFFFF;
        // Each output frame needs two unread frames, ip and ip + 1. An ended stream is the
        // exception: it may use its last frame alone (nb = ip), so it drains fully.
        if (avail <= ip + 1 && (avail <= ip || !end)) {
            bump(kd, s, UNDER, n - i);
            gbump(kd, T_UNDER, 1);
            break;
        }
        u64 nb = avail == ip + 1 ? ip : ip + 1;
        acc_add(kd, i, false, scale(lerp(sample(kd, s, r + ip, false), sample(kd, s, r + nb, false), f), gain));
        acc_add(kd, i, true, scale(lerp(sample(kd, s, r + ip, true), sample(kd, s, r + nb, true), f), gain));
        pos += step;
    }
    // Only whole frames advance RPOS; the fraction carries into the next round through FRAC.
    ss(kd, s, RPOS, r + (pos >> 32));
    ss(kd, s, FRAC, pos & 0xFFFFFFFF);
}

// Closes an ended stream once at most one frame is unread, which is the frame avail_out holds
// back.
void reap(Kd kd) {
    for (u64 s = 0; s < STREAMS; ++s)
        if (is_open(kd, s) && ended(kd, s) && sc(kd, s, WPOS) <= sc(kd, s, RPOS) + 1) close(kd, s);
}

// Unless forced, the round takes the least that any live stream (not ended, written within
// LIVE_NS) can give, so no live stream underruns, while ended or idle streams do not hold the
// round back. For example, live streams with 300 and 100 frames give 100; forced, the round takes
// 300 and the shorter stream counts an underrun.
u64 mix_into(Kd kd, u64 n, u64 out_rate, bool force) {
    if (n > ROUND_FRAMES) n = ROUND_FRAMES;
    if (n == 0 || out_rate == 0) return 0;
    reap(kd);
    u64 open_n = 0, most = 0, least = ~0ull, t = time_::mono_ns(kd);
    for (u64 s = 0; s < STREAMS; ++s) {
        if (!is_open(kd, s)) continue;
        ++open_n;
        u64 a = avail_out(kd, s, out_rate);
        if (a > most) most = a;
        u64 last = sc(kd, s, LAST_WRITE);
        bool live = !ended(kd, s) && (t <= last || t - last <= LIVE_NS);
        if (live && a < least) least = a;
    }
    u64 take = !force && open_n > 0 && least < most ? least : most;
    if (open_n == 0 || take == 0) return 0;
    u64 m = take < n ? take : n;
    arch::fill_words(acc(kd), 0, m * 2);
    for (u64 s = 0; s < STREAMS; ++s)
        if (is_open(kd, s)) contribute(kd, s, m, out_rate);
    for (u64 i = 0; i < m; ++i) {
        u64 l = clamp16(kd, acc_get(kd, i, false)), r = clamp16(kd, acc_get(kd, i, true));
        arch::dev_write32(out_buf(kd) + i * 4, static_cast<u32>(l | r << 16));
    }
    gbump(kd, T_MIXED, m);
    gbump(kd, T_PUMPS, 1);
    return m;
}

void set_volume(Kd kd, u64 s, u64 v) {
    if (s < STREAMS) ss(kd, s, VOLUME, v > 100 ? 100 : v);
}
void set_muted(Kd kd, u64 s, bool on) {
    if (s < STREAMS) ss(kd, s, MUTED, on ? 1 : 0);
}
void set_muted_pub(Kd kd, u64 s, bool on) { set_muted(kd, s, on); }

bool is_open(Kd kd, u64 s) { return s < STREAMS && sc(kd, s, OPEN) == 1; }
bool ended(Kd kd, u64 s) { return s < STREAMS && sc(kd, s, ENDED) == 1; }
u64 volume(Kd kd, u64 s) { return s < STREAMS ? sc(kd, s, VOLUME) : 0; }
bool muted(Kd kd, u64 s) { return s < STREAMS && sc(kd, s, MUTED) == 1; }
u64 pid_of(Kd kd, u64 s) { return s < STREAMS ? sc(kd, s, OWNER) : 0; }
u64 rate_of(Kd kd, u64 s) { return s < STREAMS ? sc(kd, s, RATE) : 0; }
u64 frames_written(Kd kd, u64 s) { return s < STREAMS ? sc(kd, s, WPOS) : 0; }
u64 frames_read(Kd kd, u64 s) { return s < STREAMS ? sc(kd, s, RPOS) : 0; }
u64 overflows(Kd kd, u64 s) { return s < STREAMS ? sc(kd, s, OVER) : 0; }
u64 underruns(Kd kd, u64 s) { return s < STREAMS ? sc(kd, s, UNDER) : gg(kd, T_UNDER); }
u64 streams(Kd kd) { return gg(kd, T_OPEN); }
u64 mixed(Kd kd) { return gg(kd, T_MIXED); }
u64 clips(Kd kd) { return gg(kd, T_CLIPS); }
u64 pumps(Kd kd) { return gg(kd, T_PUMPS); }
u64 peak(Kd kd) { return gg(kd, T_PEAK); }

i64 sx(u64 v) { return static_cast<i16>(static_cast<u16>(v & 0xFFFF)); }
bool is_neg(i64 v) { return v < 0; }
u64 mag(i64 v) { return v < 0 ? static_cast<u64>(-v) : static_cast<u64>(v); }

// f is a 32-bit fraction: going from 100 to 200 at f = 2^31 gives d = 50 and a result of 150. The
// gap is taken as a magnitude, so either direction works.
i64 lerp(i64 a, i64 b, u64 f) {
    if (f == 0) return a;
    i64 d = static_cast<i64>((mag(b - a) * (f & 0xFFFFFFFF)) >> 32);
    return b >= a ? a + d : a - d;
}

// v is a percentage: 100 or more passes x through, 0 silences it, and -1000 at 50 gives -500.
i64 scale(i64 x, u64 v) {
    if (v >= 100) return x;
    if (v == 0) return 0;
    i64 m = static_cast<i64>(mag(x) * v / 100);
    return x < 0 ? -m : m;
}

// The peak records the magnitude before clamping. 40000 gives 0x7FFF and counts a clip, and -1
// gives 0xFFFF.
u64 clamp16(Kd kd, i64 v) {
    if (mag(v) > peak(kd)) gs(kd, T_PEAK, mag(v));
    if (v > 32767) {
        gbump(kd, T_CLIPS, 1);
        return 0x7FFF;
    }
    if (v < -32768) {
        gbump(kd, T_CLIPS, 1);
        return 0x8000;
    }
    return static_cast<u64>(v) & 0xFFFF;
}

}  // namespace mix
