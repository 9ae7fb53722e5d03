#include "kernel/gfx/gfx.hpp"

#include "kernel/lib/errno.hpp"

namespace gfx {

// No framebuffer console exists yet, so the echo switch is always off.
void echo(u8) {}

void parse(Kd, u64) {}
void stage_graphics(Kd, u64) {}
void stage_surface(Kd) {}
void stage_hold(Kd) {}
void beat_tick(Kd) {}
void tafel_tick(Kd) {}
void absturz(Kd, u64, u64, u64, u64, u64, u64, u64, u64, u64, u64) {}
void panikbild(Kd, u64, u64, u64, u64, u64, u64, u64, u64, u64, u64, u64, u64, u64) {}

u64 sys_wig(Kd, u64, u64, u64, u64, u64, u64, u64) { return errno_::neg(errno_::enosys); }
u64 sys_disp(Kd, u64, u64, u64, u64, u64) { return errno_::neg(errno_::enosys); }
u64 sys_tile(Kd, u64, u64, u64, u64) { return errno_::neg(errno_::enosys); }
u64 sys_shot(Kd, u64, u64, u64, u64) { return errno_::neg(errno_::enosys); }
u64 sys_tipp(Kd, u64, u64, u64, u64) { return errno_::neg(errno_::enosys); }
u64 sys_wm(Kd, u64, u64, u64, u64, u64, u64, u64) { return errno_::neg(errno_::enosys); }

}  // namespace gfx
