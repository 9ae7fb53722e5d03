// The operation tables that modules fill: two spaces of 64 function
// addresses, 0 meaning unbound, with the counts of bound slots and of
// refused binds.
#pragma once
#include "kernel/lib/types.hpp"

namespace modtab {

constexpr u64 SPACES = 2, OPS = 64;

void init(Kd kd);
// 0 bound; 1 no such space; 2 op out of range; 3 a null function.
u64 bind(Kd kd, u64 space, u64 op, u64 fn);
u64 op(Kd kd, u64 space, u64 op);
bool have(Kd kd, u64 space);
u64 count(Kd kd, u64 space);
u64 filled(Kd kd);
u64 bind_rejects(Kd kd);
void clear_slot(Kd kd, u64 space);
// Unbinds every slot of either space that points into [base, base + bytes).
u64 clear_range(Kd kd, u64 base, u64 bytes);

}  // namespace modtab
