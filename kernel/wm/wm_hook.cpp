// The joints to the window manager's neighbours (the tiling joints are in
// wm_tile.cpp). The plug-in registry and the glass and blur caches are not
// built yet: their joints do nothing, which is what the window manager sees
// while no plug-in is registered and no panel is translucent.
#include "kernel/net/netview.hpp"
#include "kernel/wm/wm.hpp"
#include "kernel/wm/wm_intern.hpp"

namespace wm::hook {

void plug_init(Kd, bool) {}
void plug_notify(Kd, u64, u64, u64, u64) {}
void plug_sweep(Kd) {}
u64 selftest_quiet() { return 0; }
void glass_touch(Kd, u64) {}
void blur_touch(Kd kd, i64 x0, i64 y0, i64 x1, i64 y1) { wm::blur_touch(kd, x0, y0, x1, y1); }

u64 net_view(Kd kd, u64 task) { return netview::view_of(kd, task); }

void term_setup(Kd kd, u64 slot) { wm::term_setup(kd, slot); }
void term_redraw(Kd kd, u64 slot) { wm::term_redraw(kd, slot); }

}  // namespace wm::hook
