#include "kernel/net/netmon.hpp"

namespace netmon {

void parse(Kd, u64) {}

}  // namespace netmon
