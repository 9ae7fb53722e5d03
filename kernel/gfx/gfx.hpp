// Display facade: what the rest of the kernel calls of the framebuffer.
#pragma once
#include "kernel/lib/types.hpp"

namespace gfx {

// Mirrors one serial byte on the text console while the screen echo is on.
void echo(u8 b);

void parse(Kd kd, u64 cmd);
void stage_graphics(Kd kd, u64 mbi);
void stage_surface(Kd kd);
void stage_hold(Kd kd);

}  // namespace gfx
