// Display facade: what the rest of the kernel calls of the framebuffer.
#pragma once
#include "kernel/lib/types.hpp"

namespace gfx {

// Mirrors one serial byte on the text console while the screen echo is on.
void echo(u8 b);

void parse(Kd kd, u64 cmd);
// The framebuffer as the file /dev/fb and for the diagnosis stages.
bool ready(Kd kd);
u64 width(Kd kd);
u64 height(Kd kd);
void pixel(Kd kd, u64 x, u64 y, u64 c);
u64 get_pixel(Kd kd, u64 x, u64 y);
void dirty_all(Kd kd);
void flush(Kd kd);
bool fb_ready(Kd kd);
u64 fb_bytes(Kd kd);
u64 fb_pitch(Kd kd);
u64 fb_block(Kd kd);
u64 fb_offset(Kd kd);
// The fixed ring-3 address at which /dev/fb is mapped with 2 MiB pages.
u64 fb_user_base();
u64 fb_write_bytes(Kd kd, u64 off, u64 src, u64 n);
u64 fb_read_bytes(Kd kd, u64 off, u64 dst, u64 n);
u64 fb_bpp(Kd kd);
u64 fb_phys(Kd kd);
u64 fb_addr(Kd kd);
// The panel behind the drawing buffer and how the buffer reaches it.
u64 fb_panel_w(Kd kd);
u64 fb_panel_h(Kd kd);
u64 fb_panel_pitch(Kd kd);
bool fb_stripe(Kd kd);
bool fb_uncached(Kd kd);
bool fb_double_buffered(Kd kd);
u64 fb_uiscale(Kd kd);
u64 fb_presents(Kd kd);
u64 fb_cols(Kd kd);
u64 fb_rows(Kd kd);
bool fb_from_multiboot(Kd kd);
u64 fb_draw_at(Kd kd);
u64 fb_back(Kd kd);
u64 disp_poll(Kd kd);
// Applies the remembered display mode (the root launch, once the root is mounted).
void disp_restore(Kd kd);

// virtio-gpu: ready, one finished frame presented, display events checked.
bool gpu_bereit(Kd kd);
void bild_fertig(Kd kd);
u64 gpu_ereignis(Kd kd);
// The window manager composes the whole screen again from its windows at
// its next pass; nothing before it runs.
void wm_redraw(Kd kd);
void stage_graphics(Kd kd, u64 mbi);
// early: before the first program; its hold then comes with stage_surface_hold.
void stage_surface(Kd kd, bool early = false);
void stage_surface_hold(Kd kd);
void stage_hold(Kd kd);
// One step of the USB media watch of the hold loops: mounts and drops
// sticks that came or went and reports the change.
void media_step(Kd kd);
void beat_tick(Kd kd);
// One step of the tear reader; safe on any CPU with interrupts off.
void leser_tick(Kd kd);
void tafel_tick(Kd kd);
void absturz(Kd kd, u64 vector, u64 err, u64 rip, u64 cr2, u64 rsp, u64 cs, u64 cpu, u64 trace, u64 count,
             u64 stopped);
void panikbild(Kd kd, u64 vector, u64 err, u64 rip, u64 cr2, u64 rsp, u64 cs, u64 rflags, u64 ss, u64 cpu, u64 regs,
               u64 trace, u64 count, u64 file);
// The names the panic screen uses, so the serial report and a crash file agree.
const char* exception_name(u64 vector);
const char* register_name(u64 i);

// Keys, terminals and the pointer in the window manager.
constexpr u64 WM_NO_TTY = 0xFF;
bool wm_ready(Kd kd);
void wm_on_key(Kd kd, u64 key);
u64 wm_key_tty(Kd kd);
void wm_term_out(Kd kd, u64 slot, u64 b);
u64 wm_poll(Kd kd);

// The shared pointer (PS/2 and USB mice).
void mouse_irq(Kd kd);
void mouse_packet(Kd kd, u64 status, u64 dx, u64 dy, u64 wheel, bool has_wheel);
// A pointer change goes to the window manager at once.
void mouse_now(Kd kd);
void mouse_adopt(Kd kd, u64 width, u64 height);
u64 mouse_init(Kd kd, u64 width, u64 height);
bool mouse_present(Kd kd);
u64 mouse_id(Kd kd);
u64 mouse_x(Kd kd);
u64 mouse_y(Kd kd);
u64 mouse_buttons(Kd kd);
u64 mouse_packets(Kd kd);
u64 mouse_clicks(Kd kd);
u64 mouse_moves(Kd kd);
// An absolute pointer (tablet, touch screen) places the pointer directly.
u64 mouse_max_x(Kd kd);
u64 mouse_max_y(Kd kd);
void mouse_set_pos(Kd kd, u64 x, u64 y);

// The SMP stage's glyph race: the font (or -1 when none), a CPU's expected
// probe, its draws through the shared glyph cache, and emptying that cache.
constexpr u64 NO_RACE = ~0ull;
u64 grace_ready(Kd kd);
u64 grace_soll(Kd kd, u64 cpu);
u64 grace_core(Kd kd, u64 cpu, u64 draws, u64 expected);
void grace_cold(Kd kd);

// The GUI system-call entries; each returns a syscall_result.
u64 sys_wig(Kd kd, u64 task, u64 nr, u64 a0, u64 a1, u64 a2, u64 a3, u64 a4);
u64 sys_disp(Kd kd, u64 task, u64 nr, u64 a0, u64 a1, u64 a2);
u64 sys_tile(Kd kd, u64 task, u64 nr, u64 a0, u64 a1);
u64 sys_shot(Kd kd, u64 task, u64 op, u64 a1, u64 a2);
u64 sys_tipp(Kd kd, u64 task, u64 op, u64 a1, u64 a2);
u64 sys_wm(Kd kd, u64 task, u64 nr, u64 a0, u64 a1, u64 a2, u64 a3, u64 a4);

}  // namespace gfx
