// The input-injection permit: one ring-3 process at a time may inject
// keyboard and mouse events, for 120 s and at most 200 events. The holder is
// named by pid, so a later task in the same slot inherits nothing, and the
// permit is dropped when its holder ends.
#pragma once
#include "kernel/lib/types.hpp"

namespace tip {

constexpr u64 LIFETIME_NS = 120000000000ull, EVENTS = 200;
// Record words (byte offsets).
namespace w {
constexpr u64 armed = 0x00, holder = 0x08, expiry = 0x10, used = 0x18, injected = 0x20, refused = 0x28,
              granted = 0x30, last = 0x38;
}  // namespace w

u64 gebaut();
void init(Kd kd);
void arm(Kd kd, u64 pid);
u64 armed(Kd kd);
u64 aktiv(Kd kd);
u64 may_inject(Kd kd, u64 pid);
void drop(Kd kd);
// The task of pid ends: its permit, if it holds one, goes.
void exited(Kd kd, u64 pid);
void note(Kd kd);
void deny(Kd kd);
u64 arm_pid(Kd kd);
u64 eingespeist(Kd kd);
u64 denied(Kd kd);
u64 arms(Kd kd);
u64 last_pid(Kd kd);
u64 gs(Kd kd, u64 off);
void ss(Kd kd, u64 off, u64 v);

}  // namespace tip
