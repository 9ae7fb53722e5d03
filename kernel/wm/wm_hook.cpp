// The joints to the window manager's neighbours. The tiling tree is not
// built yet: its joints do nothing, which is what the window manager sees
// while tiling is off.
#include "kernel/net/netview.hpp"
#include "kernel/wm/wm.hpp"
#include "kernel/wm/wm_intern.hpp"
#include "kernel/wm/wm_plug.hpp"

namespace wm::hook {

void tile_init(Kd, u64, u64) {}
void tile_take(Kd, u64) {}
void tile_release(Kd kd, u64 slot) {
    if (slot < SLOTS) win(kd, slot).tile_leaf = 0;
}
void tile_area_work(Kd) {}
void tile_apply(Kd) {}
void tile_focus(Kd, u64) {}
void plug_init(Kd kd, bool accept) {
    wmplug::init(kd);
    if (!accept) wmplug::set_ready(kd, 0);
}
void plug_notify(Kd kd, u64 kind, u64 a, u64 b, u64 c) {
    InputLock lock(kd);
    wmplug::notify(kd, kind, a, b, c);
}
void plug_sweep(Kd kd) {
    InputLock lock(kd);
    wmplug::sweep(kd);
}
void drag_hover(Kd, u64, i64, i64) {}
void tile_drag_resize(Kd, u64, i64, i64) {}
void hotkeys(Kd) {}
void glass_touch(Kd kd, u64 slot) { wm::glass_touch(kd, slot); }
void blur_touch(Kd kd, i64 x0, i64 y0, i64 x1, i64 y1) { wm::blur_touch(kd, x0, y0, x1, y1); }

u64 net_view(Kd kd, u64 task) { return netview::view_of(kd, task); }

void term_setup(Kd kd, u64 slot) { wm::term_setup(kd, slot); }
void term_redraw(Kd kd, u64 slot) { wm::term_redraw(kd, slot); }

}  // namespace wm::hook
