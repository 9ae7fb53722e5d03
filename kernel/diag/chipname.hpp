// Display names of network chips, storage controllers and vendors by PCI
// id. The functions print the name themselves (no prefix, no newline) and
// return whether they knew one.
#pragma once
#include "kernel/lib/types.hpp"

namespace chipname {

bool vendor(u64 vendor);
// The model name of a network chip, else the vendor's name.
bool net(u64 vendor, u64 device);
// True when net would print a model name.
bool has_name(u64 vendor, u64 device);
bool storage(u64 vendor, u64 device);
bool intel_net(u64 device, bool print);
bool intel_e1000(u64 device, bool print);
bool intel_igc(u64 device, bool print);
bool intel_igb(u64 device, bool print);
bool intel_i219(u64 device, bool print);
bool intel_wifi(u64 device, bool print);
bool realtek_net(u64 device, bool print);
bool other_net(u64 vendor, u64 device, bool print);

}  // namespace chipname
