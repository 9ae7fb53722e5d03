#include "kernel/gfx/gfx.hpp"

#include "kernel/drv/gpu/vgpu.hpp"
#include "kernel/gfx/fb.hpp"
#include "kernel/gfx/kgui.hpp"
#include "kernel/gfx/vmode.hpp"
#include "kernel/lib/errno.hpp"

namespace gfx {

// No ANSI interpreter exists yet: the bytes go to the text console as they
// are. Until a desktop loop presents frames, each mirrored line is presented
// on virtio-gpu as it ends.
void echo(u8 b) {
    fb::echo(b);
    Kd kd = fb::kdata();
    if (b == '\n' && kd != 0 && fb::echo_on(kd) && fb::on_vgpu(kd)) {
        fb::rows_to_rect(kd);
        bild_fertig(kd);
    }
}

bool gpu_bereit(Kd kd) { return vgpu::bereit(kd); }

void bild_fertig(Kd kd) {
    if (vgpu::bereit(kd)) vgpu::present(kd);
}

u64 gpu_ereignis(Kd kd) { return vgpu::ereignis_pruefen(kd); }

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
