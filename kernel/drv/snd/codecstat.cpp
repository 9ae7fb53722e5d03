/*
 * Keeps a seven-word record of frame-codec statistics at CODEC_STATS in the kernel state: a frame
 * count, a reject count with the latest reason, and the last width, height, profile and macroblock
 * values seen. Writers update words through s and readers fetch them through g, and both address
 * the record by byte offset.
 */
#include "kernel/drv/snd/codecstat.hpp"

#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"

namespace codecstat {

namespace {

// Word offsets of the record: plain words, no lock (a count raised on two
// CPUs at once may lose a step).
constexpr u64 FRAMES = 0x00, REJECTS = 0x08, LAST_REASON = 0x10, WIDTH = 0x18, HEIGHT = 0x20, PROFILE = 0x28,
              MACROBLOCKS = 0x30, WORDS = 7;

}  // namespace

// Offsets here are byte offsets into the record and are passed through unscaled.
u64 g(Kd kd, u64 off) { return kstate::get(kd + layout::CODEC_STATS, off); }
void s(Kd kd, u64 off, u64 v) { kstate::set(kd + layout::CODEC_STATS, off, v); }

void cd_frame(Kd kd) { s(kd, FRAMES, wrap_add(g(kd, FRAMES), u64{1})); }
// Only the latest reason is kept, so each reject overwrites the previous one.
void cd_reject(Kd kd, u64 why) {
    s(kd, REJECTS, wrap_add(g(kd, REJECTS), u64{1}));
    s(kd, LAST_REASON, why);
}
void cd_seen(Kd kd, u64 w, u64 h, u64 profile, u64 mb) {
    s(kd, WIDTH, w);
    s(kd, HEIGHT, h);
    s(kd, PROFILE, profile);
    s(kd, MACROBLOCKS, mb);
}
void cd_reset(Kd kd) {
    // WORDS is 7, so offsets 0 through 0x30 are zeroed, which covers every field listed above.
    for (u64 i = 0; i < WORDS; ++i) s(kd, i * 8, 0);
}
u64 cd_frames(Kd kd) { return g(kd, FRAMES); }
u64 cd_rejects(Kd kd) { return g(kd, REJECTS); }
u64 cd_lasterr(Kd kd) { return g(kd, LAST_REASON); }
u64 cd_w(Kd kd) { return g(kd, WIDTH); }
u64 cd_h(Kd kd) { return g(kd, HEIGHT); }
u64 cd_profile(Kd kd) { return g(kd, PROFILE); }
u64 cd_mb(Kd kd) { return g(kd, MACROBLOCKS); }

}  // namespace codecstat
