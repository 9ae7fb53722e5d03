#include "kernel/diag/hwdiag.hpp"

namespace hwdiag {

void stage(Kd, u64) {}
void park_if_asked(Kd, u64) {}
void park_after_usb(Kd) {}

}  // namespace hwdiag
