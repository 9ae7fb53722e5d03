// Power-off, reset and the end of a run.
#pragma once
#include "kernel/lib/types.hpp"

namespace power {

// Writes the code's low byte to the emulator's debug-exit port and halts.
[[noreturn]] void shutdown(u64 code);
// Disables interrupts and halts this CPU for good.
[[noreturn]] void halt_forever();
// Waits for the next interrupt, with deeper C-states when allowed.
void idle_wait(Kd kd, bool cstates);

}  // namespace power
