// The counters of the frame-codec call (system call 1970).
#pragma once
#include "kernel/lib/types.hpp"

namespace codecstat {

void cd_frame(Kd kd);
void cd_reject(Kd kd, u64 why);
void cd_seen(Kd kd, u64 w, u64 h, u64 profile, u64 mb);
void cd_reset(Kd kd);
u64 cd_frames(Kd kd);
u64 cd_rejects(Kd kd);
u64 cd_lasterr(Kd kd);
u64 cd_w(Kd kd);
u64 cd_h(Kd kd);
u64 cd_profile(Kd kd);
u64 cd_mb(Kd kd);
// One word of the record by byte offset.
u64 g(Kd kd, u64 off);
void s(Kd kd, u64 off, u64 v);

}  // namespace codecstat
