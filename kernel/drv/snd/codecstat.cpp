#include "kernel/drv/snd/codecstat.hpp"

namespace codecstat {

// The counters get their record in kdata with the frame codec.
void cd_frame(Kd) {}
void cd_reject(Kd, u64) {}
void cd_seen(Kd, u64, u64, u64, u64) {}
void cd_reset(Kd) {}
u64 cd_frames(Kd) { return 0; }
u64 cd_rejects(Kd) { return 0; }
u64 cd_lasterr(Kd) { return 0; }
u64 cd_w(Kd) { return 0; }
u64 cd_h(Kd) { return 0; }
u64 cd_profile(Kd) { return 0; }
u64 cd_mb(Kd) { return 0; }

}  // namespace codecstat
