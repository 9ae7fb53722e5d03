// Containers: CPU share and CPU-tick accounting per container (1..7).
#pragma once
#include "kernel/lib/types.hpp"

namespace ctr {

// CPU share of the container in percent, 0 when it has none.
u64 share(Kd kd, u64 container);
void tick(Kd kd, u64 container);
// Whether the sender may see (and so signal) the target: the sender is in
// no container, or both are in the same one.
bool may_signal(Kd kd, u64 sender, u64 target);
// The same rule for looking at the target (the status calls).
bool visible(Kd kd, u64 viewer, u64 target);
// Counts a refused attempt to reach outside the caller's container.
void note_escape(Kd kd);
// The child joins the parent's container.
void inherit(Kd kd, u64 parent, u64 child);

}  // namespace ctr
