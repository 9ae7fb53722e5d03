// What the window manager's parts share among themselves, and the joints
// where the tiling tree, the plug-in registry, terminal windows and the
// glass and blur caches plug in once they exist.
#pragma once
#include "kernel/lib/types.hpp"

namespace wm {

void say_i(i64 v);

namespace hook {
void tile_init(Kd kd, u64 w, u64 h);
void tile_take(Kd kd, u64 slot);
void tile_release(Kd kd, u64 slot);
void tile_area_work(Kd kd);
void tile_apply(Kd kd);
void tile_focus(Kd kd, u64 leaf);
void plug_init(Kd kd, bool accept);
void plug_notify(Kd kd, u64 kind, u64 a, u64 b, u64 c);
void plug_sweep(Kd kd);
// The tiling part of a title drag and of an edge resize of a tiled window,
// and the hot-key pass of the input poll.
void drag_hover(Kd kd, u64 slot, i64 px, i64 py);
void tile_drag_resize(Kd kd, u64 slot, i64 px, i64 py);
void hotkeys(Kd kd);
void term_setup(Kd kd, u64 slot, bool painted = false);
void term_redraw(Kd kd, u64 slot);
u64 net_view(Kd kd, u64 task);
// 1 while the window-manager self-test runs: focus changes are not logged.
u64 selftest_quiet();
void glass_touch(Kd kd, u64 slot);
void blur_touch(Kd kd, i64 x0, i64 y0, i64 x1, i64 y1);
}  // namespace hook

}  // namespace wm
