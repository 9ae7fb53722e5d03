// Where the main loop hands a pass to the synthetic pointer runs. The loop
// calls this; its body lives in hooks.cpp.
#pragma once
#include "kernel/lib/types.hpp"

namespace kgui {

// Main loop ("wmshell"), once per pass before the USB poll.
void main_pass(Kd kd);

}  // namespace kgui
