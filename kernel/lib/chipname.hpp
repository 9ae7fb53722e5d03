// Display names of PCI vendors and storage controllers for log lines. Each
// function prints the name itself (no prefix, no newline) and returns whether
// it knew one.
#pragma once
#include "kernel/lib/types.hpp"

namespace chipname {

bool vendor(u64 vendor);
bool storage(u64 vendor, u64 device);

}  // namespace chipname
