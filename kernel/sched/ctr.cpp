#include "kernel/sched/ctr.hpp"

#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/sched/sched.hpp"

namespace ctr {

// No container is ever made yet, so none has a share or counts ticks.
u64 share(Kd, u64) { return 0; }
void tick(Kd, u64) {}

namespace {
// A stored number above 7 belongs to no container.
u64 of(Kd kd, u64 slot) {
    if (slot >= sched::SLOTS) return 0;
    u64 c = sched::tget(kd, slot, sched::f::container);
    return c < 8 ? c : 0;
}
}  // namespace

bool visible(Kd kd, u64 viewer, u64 target) {
    u64 c = of(kd, viewer);
    return c == 0 || c == of(kd, target);
}

bool may_signal(Kd kd, u64 sender, u64 target) { return visible(kd, sender, target); }

void inherit(Kd kd, u64 parent, u64 child) {
    if (child >= sched::SLOTS) return;
    sched::tset(kd, child, sched::f::container, of(kd, parent));
}

void note_escape(Kd kd) { kstate::add(kd, layout::CONTAINER_COUNTERS + 0x10, 1); }

}  // namespace ctr
