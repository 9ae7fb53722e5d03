/*
 * Forwards the kernel's display, pointer, window-manager and GUI system-call entry points to the
 * modules behind them, mostly one call each. A few add logic of their own: echo presents a
 * finished console line on virtio-gpu, bild_fertig presents only when the device is ready,
 * mouse_now hands a pointer change to the window manager only after taking it, and wm_redraw
 * damages everything only once the window manager is ready. parse and stage_graphics call several
 * modules in a fixed order.
 */
#include "kernel/gfx/gfx.hpp"

#include "kernel/drv/con/ansi.hpp"
#include "kernel/drv/gpu/vgpu.hpp"
#include "kernel/drv/hid/ps2m.hpp"
#include "kernel/desk/desk_runs.hpp"
#include "kernel/gfx/dispsave.hpp"
#include "kernel/gfx/fb.hpp"
#include "kernel/gfx/kgui.hpp"
#include "kernel/gfx/vmode.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/sys/svccalls.hpp"
#include "kernel/sys/guicalls.hpp"
#include "kernel/sys/sys.hpp"
#include "kernel/tafel/tafel.hpp"
#include "kernel/wm/wm.hpp"

namespace gfx {

// The bytes go to the text console through the ANSI interpreter. Until a
// desktop loop presents frames, each mirrored line is presented on
// virtio-gpu as it ends.
void echo(u8 b) {
    ansi::echo(b);
    Kd kd = fb::kdata();
    // kd is 0 until framebuffer state exists; rows_to_rect runs before the present, and only at a
    // newline with echo on and output on virtio-gpu.
    if (b == '\n' && kd != 0 && fb::echo_on(kd) && fb::on_vgpu(kd)) {
        fb::rows_to_rect(kd);
        bild_fertig(kd);
    }
}

u64 grace_ready(Kd kd) { return kgui::grace_ready(kd); }
u64 grace_soll(Kd kd, u64 cpu) { return kgui::grace_soll(kd, cpu); }
u64 grace_core(Kd kd, u64 cpu, u64 draws, u64 expected) { return kgui::grace_core(kd, cpu, draws, expected); }
void grace_cold(Kd kd) { kgui::grace_cold(kd); }

bool ready(Kd kd) { return fb::ready(kd); }
u64 width(Kd kd) { return fb::width(kd); }
u64 height(Kd kd) { return fb::height(kd); }
void pixel(Kd kd, u64 x, u64 y, u64 c) { fb::pixel(kd, x, y, c); }
u64 get_pixel(Kd kd, u64 x, u64 y) { return fb::get_pixel(kd, x, y); }
void dirty_all(Kd kd) { fb::dirty_all(kd); }
void flush(Kd kd) { fb::flush(kd); }
bool fb_ready(Kd kd) { return fb::ready(kd); }
u64 fb_bytes(Kd kd) { return fb::bytes(kd); }
u64 fb_pitch(Kd kd) { return fb::pitch(kd); }
u64 fb_block(Kd kd) { return fb::block(kd); }
u64 fb_offset(Kd kd) { return fb::offset(kd); }
u64 fb_user_base() { return 0x40200000; }
u64 fb_write_bytes(Kd kd, u64 off, u64 src, u64 n) { return fb::write_bytes(kd, off, src, n); }
u64 fb_read_bytes(Kd kd, u64 off, u64 dst, u64 n) { return fb::read_bytes(kd, off, dst, n); }
u64 fb_bpp(Kd kd) { return fb::bpp(kd); }
u64 fb_phys(Kd kd) { return fb::phys(kd); }
u64 fb_addr(Kd kd) { return fb::addr(kd); }
u64 fb_cols(Kd kd) { return fb::cols(kd); }
u64 fb_rows(Kd kd) { return fb::rows(kd); }
// Only source value 1 counts as multiboot; any other value gives false.
bool fb_from_multiboot(Kd kd) { return fb::source(kd) == 1; }
u64 fb_panel_w(Kd kd) { return fb::panel_w(kd); }
u64 fb_panel_h(Kd kd) { return fb::panel_h(kd); }
u64 fb_panel_pitch(Kd kd) { return fb::panel_pitch(kd); }
bool fb_stripe(Kd kd) { return fb::stripe(kd); }
bool fb_uncached(Kd kd) { return fb::uncached(kd); }
bool fb_double_buffered(Kd kd) { return fb::double_buffered(kd); }
u64 fb_uiscale(Kd kd) { return fb::uiscale(kd); }
u64 fb_presents(Kd kd) { return fb::presents(kd); }
u64 fb_draw_at(Kd kd) { return fb::draw_at(kd); }
u64 fb_back(Kd kd) { return fb::back(kd); }
u64 disp_poll(Kd kd) { return vmode::poll(kd); }
void disp_restore(Kd kd) { dispsave::anwenden(kd); }

bool gpu_bereit(Kd kd) { return vgpu::bereit(kd); }

void bild_fertig(Kd kd) {
    if (vgpu::bereit(kd)) vgpu::present(kd);
}

u64 gpu_ereignis(Kd kd) { return vgpu::ereignis_pruefen(kd); }

// The build fails unless the facade's no-terminal value equals the window manager's, so a key_tty
// result can be compared with WM_NO_TTY.
static_assert(WM_NO_TTY == wm::NO_TTY);
bool wm_ready(Kd kd) { return wm::ready(kd); }
void wm_on_key(Kd kd, u64 key) { wm::on_key(kd, key); }
u64 wm_key_tty(Kd kd) { return wm::key_tty(kd); }
void wm_term_out(Kd kd, u64 slot, u64 b) { wm::term_out(kd, slot, b); }
u64 wm_poll(Kd kd) { return wm::poll(kd); }

void mouse_irq(Kd kd) { ps2m::irq(kd); }
void mouse_packet(Kd kd, u64 status, u64 dx, u64 dy, u64 wheel, bool has_wheel) {
    ps2m::usb_packet(kd, status, dx, dy, wheel, has_wheel);
}
void mouse_now(Kd kd) {
    // Without a pending change the window manager is not called; take_change runs before on_mouse.
    if (ps2m::changed(kd) == 0) return;
    ps2m::take_change(kd);
    wm::on_mouse(kd);
}
void mouse_adopt(Kd kd, u64 width, u64 height) { ps2m::adopt(kd, width, height); }
u64 mouse_init(Kd kd, u64 width, u64 height) { return ps2m::init(kd, width, height); }
bool mouse_present(Kd kd) { return ps2m::present(kd); }
u64 mouse_id(Kd kd) { return ps2m::id(kd); }
u64 mouse_x(Kd kd) { return ps2m::x(kd); }
u64 mouse_y(Kd kd) { return ps2m::y(kd); }
u64 mouse_buttons(Kd kd) { return ps2m::buttons(kd); }
u64 mouse_packets(Kd kd) { return ps2m::packets(kd); }
u64 mouse_clicks(Kd kd) { return ps2m::clicks(kd); }
u64 mouse_moves(Kd kd) { return ps2m::moves(kd); }
u64 mouse_max_x(Kd kd) { return ps2m::g(kd, ps2m::f::max_x); }
u64 mouse_max_y(Kd kd) { return ps2m::g(kd, ps2m::f::max_y); }
void mouse_set_pos(Kd kd, u64 x, u64 y) { ps2m::set_pos(kd, x, y); }

void wm_redraw(Kd kd) {
    if (wm::ready(kd)) wm::damage_all(kd);
}

// The command line goes to fb, vmode and kgui in that order, each seeing the same cmd.
void parse(Kd kd, u64 cmd) {
    fb::parse(kd, cmd);
    vmode::parse(kd, cmd);
    kgui::parse(kd, cmd);
}

void stage_graphics(Kd kd, u64 mbi) {
    // shot::init runs only after kgui::graphics has returned.
    kgui::graphics(kd, mbi);
    shot::init(kd);
}
void stage_surface(Kd kd, bool early) { kgui::surface(kd, early); }
void stage_surface_hold(Kd kd) { kgui::surface_hold(kd); }
void stage_hold(Kd kd) { kgui::gfx_hold(kd); }
void media_step(Kd kd) { kgui::wechsel_schritt(kd); }
void beat_tick(Kd kd) { kgui::beat_tick(kd); }
void tafel_tick(Kd kd) { kgui::tafel_tick(kd); }
void leser_tick(Kd kd) { kgui::leser_tick(kd); }
void absturz(Kd kd, u64 vector, u64 err, u64 rip, u64 cr2, u64 rsp, u64 cs, u64 cpu, u64 trace, u64 count,
             u64 stopped) {
    kgui::absturz(kd, vector, err, rip, cr2, rsp, cs, cpu, trace, count, stopped);
}
void panikbild(Kd kd, u64 vector, u64 err, u64 rip, u64 cr2, u64 rsp, u64 cs, u64 rflags, u64 ss, u64 cpu, u64 regs,
               u64 trace, u64 count, u64 file) {
    kgui::panikbild(kd, vector, err, rip, cr2, rsp, cs, rflags, ss, cpu, regs, trace, count, file);
}
const char* exception_name(u64 vector) { return kgui::exception_name(vector); }
const char* register_name(u64 i) { return kgui::register_name(i); }

// Each sys_ entry passes its arguments unchanged to the matching sysgui call and returns its
// result.
u64 sys_wig(Kd kd, u64 task, u64 nr, u64 a0, u64 a1, u64 a2, u64 a3, u64 a4) {
    return sysgui::wig_call(kd, task, nr, a0, a1, a2, a3, a4);
}
u64 sys_disp(Kd kd, u64 task, u64 nr, u64 a0, u64 a1, u64 a2) { return sysgui::disp_call(kd, task, nr, a0, a1, a2); }
u64 sys_tile(Kd kd, u64 task, u64 nr, u64 a0, u64 a1) { return sysgui::tile_call(kd, task, nr, a0, a1); }
u64 sys_shot(Kd kd, u64 task, u64 op, u64 a1, u64 a2) { return sysgui::shot_call(kd, task, op, a1, a2); }
u64 sys_tipp(Kd kd, u64 task, u64 op, u64 a1, u64 a2) { return sysgui::tipp_call(kd, task, op, a1, a2); }
u64 sys_wm(Kd kd, u64 task, u64 nr, u64 a0, u64 a1, u64 a2, u64 a3, u64 a4) {
    return sysgui::wm_call(kd, task, nr, a0, a1, a2, a3, a4);
}

}  // namespace gfx
