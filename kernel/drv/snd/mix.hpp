// The four-stream mixer: per-stream rings of 16384 frames, linear-
// interpolation rate conversion to the output rate, 64-bit sums clamped to
// 16 bits.
#pragma once
#include "kernel/lib/types.hpp"
#include "kernel/sched/shares.hpp"

namespace mix {

constexpr u64 STREAMS = 4, NONE = 4;
constexpr u64 RING_FRAMES = 16384, RING_MASK = 0x3FFF, RING_PAGES = 16;
constexpr u64 ROUND_FRAMES = 256;
constexpr u64 LIVE_NS = 5000000;

enum Field : u64 {
    OPEN, OWNER, RING, WPOS, RPOS, VOLUME, MUTED, RATE, UNDER, OVER, FRAC, WRITES, ENDED, LAST_WRITE, KEY, FIELDS
};
enum Total : u64 { T_OPEN, T_MIXED, T_CLIPS, T_UNDER, T_PUMPS, T_PEAK, TOTALS };

u64 sc(Kd kd, u64 s, u64 field);
void ss(Kd kd, u64 s, u64 field, u64 value);
u64 gg(Kd kd, u64 total);
void gs(Kd kd, u64 total, u64 value);
u64 acc(Kd kd);
u64 out_buf(Kd kd);
constexpr u64 none() { return NONE; }

void init(Kd kd);
// A stream counted against share key `key` (sched::share_key; ~0,
// NO_SHARE, for the host's root and the kernel): a user holds at most
// USER_STREAMS streams and leaves the last ROOT_STREAMS free ones to the
// host's root. NONE when refused.
static_assert(shares::size_of(shares::T::audio_streams) == STREAMS);
constexpr u64 USER_STREAMS = shares::share_of(shares::T::audio_streams), ROOT_STREAMS = shares::reserve_of(shares::T::audio_streams);
u64 open(Kd kd, u64 owner, u64 rate, u64 key = ~0ull);
void close(Kd kd, u64 s);
void mark_end(Kd kd, u64 s);
u64 space(Kd kd, u64 s);
u64 write(Kd kd, u64 s, u64 src, u64 n);
u64 avail_out(Kd kd, u64 s, u64 out_rate);
void contribute(Kd kd, u64 s, u64 n, u64 out_rate);
void reap(Kd kd);
u64 mix_into(Kd kd, u64 n, u64 out_rate, bool force);
void set_volume(Kd kd, u64 s, u64 v);
void set_muted(Kd kd, u64 s, bool on);
void set_muted_pub(Kd kd, u64 s, bool on);

bool is_open(Kd kd, u64 s);
bool ended(Kd kd, u64 s);
u64 volume(Kd kd, u64 s);
bool muted(Kd kd, u64 s);
u64 pid_of(Kd kd, u64 s);
u64 rate_of(Kd kd, u64 s);
u64 frames_written(Kd kd, u64 s);
u64 frames_read(Kd kd, u64 s);
u64 overflows(Kd kd, u64 s);
u64 underruns(Kd kd, u64 s);
u64 streams(Kd kd);
u64 mixed(Kd kd);
u64 clips(Kd kd);
u64 pumps(Kd kd);
u64 peak(Kd kd);

// Sample arithmetic on signed values.
i64 sx(u64 v);
bool is_neg(i64 v);
u64 mag(i64 v);
i64 lerp(i64 a, i64 b, u64 f);
i64 scale(i64 x, u64 v);
u64 clamp16(Kd kd, i64 v);

}  // namespace mix
