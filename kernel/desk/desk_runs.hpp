// The desktop moving its own pointer and showing its window effects without
// a person at the screen: synthetic pointer runs and floods ("mauslauf=",
// "mausflut="), and three demonstrations stepped by the hold loop.
#pragma once
#include "kernel/lib/layout.hpp"
#include "kernel/lib/types.hpp"

namespace kgui {

constexpr u64 DESK_RUNS = layout::DESK_RUNS;
struct Runs {
    u64 flood_rate, run_len, run_done, run_t0, run_us, flood_last, dir, flood_sent, flood_clicks;
    u64 drag_t0, drag_step, drag_win, blur_t0, blur_done, marks_done;
    u64 event_forced, max_done;  // the hold forced the display event; the maximise check ran
};
static_assert(sizeof(Runs) == layout::DESK_RUNS_WORDS * 8);
Runs& runs(Kd kd);

constexpr u64 LOOK_ABSENT = 9999;  // a window-effect word not on the command line

void parse(Kd kd, u64 cmd);
void mauslauf_schritt(Kd kd);
void mausflut_schritt(Kd kd);
bool mauslauf_offen(Kd kd);
u64 mauslauf_zahl(Kd kd);
u64 mauslauf_dauer(Kd kd);
u64 mausflut_klickzahl(Kd kd);
void anim_vorfuehrung(Kd kd);
void zieh_vorfuehrung(Kd kd);
void blur_vorfuehrung(Kd kd);
void blur_rahmen(Kd kd, u64 slot, u64 w, u64 h);
void zieh_marken(Kd kd);

}  // namespace kgui
