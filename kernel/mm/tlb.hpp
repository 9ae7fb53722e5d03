// Keeping other CPUs' translation caches honest: after a user page is
// unmapped or loses a right, no CPU may still reach it through an old
// translation once its frame is handed out again.
#pragma once
#include "kernel/lib/types.hpp"

namespace tlb {

// The interrupt other CPUs are asked to flush with.
constexpr u64 VECTOR = 0x27;
// Spin rounds a CPU is given to answer before the caller goes on without it.
constexpr u64 ANSWER_ROUNDS = 50000000;

// Flushes the calling CPU at once and every other online CPU through an
// interrupt, returning when all of them have flushed. Called with no lock
// held that another CPU may spin for with interrupts off.
void shoot(Kd kd);
// The interrupt's handler, and the flush a waiting CPU does for others.
void on_ipi(Kd kd);
// Shoot-downs asked for, and CPUs that did not answer in time.
u64 rounds(Kd kd);
u64 late(Kd kd);

}  // namespace tlb
