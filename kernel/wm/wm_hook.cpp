// The joints to the window manager's neighbours; the tiling joints are in
// wm_tile.cpp.
#include "kernel/net/netview.hpp"
#include "kernel/wm/wm.hpp"
#include "kernel/wm/wm_intern.hpp"
#include "kernel/wm/wm_plug.hpp"

namespace wm::hook {

// init clears the whole registry and marks it ready. When accept is false the registry is turned
// off again right away, so reg, notify and the sweeps refuse all work until set_ready turns it
// back on.
void plug_init(Kd kd, bool accept) {
    wmplug::init(kd);
    if (!accept) wmplug::set_ready(kd, 0);
}
void plug_notify(Kd kd, u64 kind, u64 a, u64 b, u64 c) {
    // Both registry calls take the input lock, because the registry expects every caller to hold
    // it.
    InputLock lock(kd);
    wmplug::notify(kd, kind, a, b, c);
}
void plug_sweep(Kd kd) {
    InputLock lock(kd);
    wmplug::sweep(kd);
}
void glass_touch(Kd kd, u64 slot) { wm::glass_touch(kd, slot); }
void blur_touch(Kd kd, i64 x0, i64 y0, i64 x1, i64 y1) { wm::blur_touch(kd, x0, y0, x1, y1); }

u64 net_view(Kd kd, u64 task) { return netview::view_of(kd, task); }

void term_setup(Kd kd, u64 slot, bool painted) { wm::term_setup(kd, slot, painted); }
void term_redraw(Kd kd, u64 slot) { wm::term_redraw(kd, slot); }

}  // namespace wm::hook
