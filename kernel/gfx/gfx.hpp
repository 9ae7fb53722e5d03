// Display facade: what the rest of the kernel calls of the framebuffer.
#pragma once
#include "kernel/lib/types.hpp"

namespace gfx {

// Mirrors one serial byte on the text console while the screen echo is on.
void echo(u8 b);

void parse(Kd kd, u64 cmd);
// virtio-gpu: ready, one finished frame presented, display events checked.
bool gpu_bereit(Kd kd);
void bild_fertig(Kd kd);
u64 gpu_ereignis(Kd kd);
void stage_graphics(Kd kd, u64 mbi);
void stage_surface(Kd kd);
void stage_hold(Kd kd);
void beat_tick(Kd kd);
void tafel_tick(Kd kd);
void absturz(Kd kd, u64 vector, u64 err, u64 rip, u64 cr2, u64 rsp, u64 cs, u64 cpu, u64 trace, u64 count,
             u64 stopped);
void panikbild(Kd kd, u64 vector, u64 err, u64 rip, u64 cr2, u64 rsp, u64 cs, u64 rflags, u64 ss, u64 cpu, u64 regs,
               u64 trace, u64 count, u64 file);

// The GUI system-call entries; each returns a syscall_result.
u64 sys_wig(Kd kd, u64 task, u64 nr, u64 a0, u64 a1, u64 a2, u64 a3, u64 a4);
u64 sys_disp(Kd kd, u64 task, u64 nr, u64 a0, u64 a1, u64 a2);
u64 sys_tile(Kd kd, u64 task, u64 nr, u64 a0, u64 a1);
u64 sys_shot(Kd kd, u64 task, u64 op, u64 a1, u64 a2);
u64 sys_tipp(Kd kd, u64 task, u64 op, u64 a1, u64 a2);
u64 sys_wm(Kd kd, u64 task, u64 nr, u64 a0, u64 a1, u64 a2, u64 a3, u64 a4);

}  // namespace gfx
