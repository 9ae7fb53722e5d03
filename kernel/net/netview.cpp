#include "kernel/net/netview.hpp"

#include "kernel/sched/sched.hpp"

namespace netview {

void fallback_set(Kd, u64) {}

namespace {
constexpr u64 ALLOW_WORDS = 6;
}  // namespace

void inherit(Kd kd, u64 parent, u64 child) {
    if (parent >= sched::SLOTS || child >= sched::SLOTS) return;
    sched::tset(kd, child, sched::f::net_view, sched::tget(kd, parent, sched::f::net_view));
    for (u64 i = 0; i < ALLOW_WORDS; ++i) {
        u64 w = sched::f::net_allow + 8 * i;
        sched::tset(kd, child, w, sched::tget(kd, parent, w));
    }
}

}  // namespace netview
