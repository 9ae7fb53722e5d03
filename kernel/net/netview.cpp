#include "kernel/net/netview.hpp"

namespace netview {

void fallback_set(Kd, u64) {}

}  // namespace netview
