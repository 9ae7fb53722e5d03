#include "kernel/gfx/gfx.hpp"

#include "kernel/drv/con/ansi.hpp"
#include "kernel/gfx/fb.hpp"
#include "kernel/gfx/kgui.hpp"
#include "kernel/gfx/vmode.hpp"
#include "kernel/lib/errno.hpp"

namespace gfx {

// No ANSI interpreter exists yet: the bytes go to the text console as they are.
void echo(u8 b) { ansi::echo(b); }

void parse(Kd kd, u64 cmd) {
    fb::parse(kd, cmd);
    vmode::parse(kd, cmd);
}

void stage_graphics(Kd kd, u64 mbi) { kgui::graphics(kd, mbi); }
void stage_surface(Kd) {}
void stage_hold(Kd kd) { kgui::gfx_hold(kd); }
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
