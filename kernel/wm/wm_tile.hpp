// The window manager's side of tiling: windows as leaves of the tiling
// tree, their floating geometry, the tab and stack bars and the drop
// preview, drag to tile, tile borders, and the hot-key actions.
#pragma once
#include "kernel/lib/types.hpp"

namespace wm {

// ---- Glue ----
u64 tile_on(Kd kd);
u64 tiled(Kd kd, u64 slot);
u64 tile_node(Kd kd, u64 slot);
u64 win_tabbed(Kd kd, u64 slot);
u64 kachelbar(Kd kd, u64 slot);
u64 tile_take(Kd kd, u64 slot);
u64 tile_release(Kd kd, u64 slot);
void save_geom(Kd kd, u64 slot);
void restore_geom(Kd kd, u64 slot);
u64 reframe(Kd kd, u64 slot, u64 w, u64 h);
void place_win(Kd kd, u64 slot, u64 leaf);
void tile_apply(Kd kd);
void set_tile_on(Kd kd, u64 on);
u64 tile_float(Kd kd, u64 slot);
u64 tile_snap(Kd kd, u64 slot, u64 where);
void tile_area_work(Kd kd);
void damage_tile(Kd kd);

// ---- Bars and preview ----
void paint_bars(Kd kd, i64 x0, i64 y0, i64 x1, i64 y1);
void paint_bar_of(Kd kd, u64 box, i64 x0, i64 y0, i64 x1, i64 y1);
void paint_preview(Kd kd, i64 x0, i64 y0, i64 x1, i64 y1);
void pv_line(Kd kd, i64 x, i64 y, i64 w, i64 h, u64 colour, i64 x0, i64 y0, i64 x1, i64 y1);
void set_preview(Kd kd, i64 x, i64 y, i64 w, i64 h);
void preview_damage(Kd kd);

// ---- Drag to tile and tile borders ----
void tile_drag_begin(Kd kd, u64 slot);
void drag_hover(Kd kd, u64 slot, i64 x, i64 y);
u64 leaf_at(Kd kd, i64 x, i64 y);
void tile_drag_end(Kd kd, u64 slot);
void drag_klemmen(Kd kd, u64 slot);
void rumpf_neu(Kd kd, u64 slot);
void tile_drag_resize(Kd kd, u64 slot, i64 x, i64 y);

// ---- Hot keys and actions ----
u64 hot_take_raw(Kd kd);
u64 hotkeys(Kd kd);
u64 tile_action(Kd kd, u64 action);
u64 wechselbar(Kd kd, u64 slot);
u64 next_window(Kd kd, u64 from);
u64 hotkeys_seen(Kd kd);

}  // namespace wm
