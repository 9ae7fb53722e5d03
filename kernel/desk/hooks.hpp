// Where the desktop loops hand a pass to the synthetic pointer runs, the
// demonstrations and the hold loop's reports. The loops call these; their
// bodies live in hooks.cpp.
#pragma once
#include "kernel/lib/types.hpp"

namespace kgui {

// Main loop ("wmshell"), once per pass before the USB poll.
void main_pass(Kd kd);
// Hold loop ("wmhold"), once per pass after the watchers: the pass number
// and the TSC cycles since the hold began.
void hold_pass(Kd kd, u64 pass, u64 cycles);
// Hold loop, once after its last pass, before "wm: go".
void hold_end(Kd kd);

}  // namespace kgui
