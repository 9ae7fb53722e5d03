#include "kernel/diag/hwid.hpp"

namespace hwid {

void stage(Kd) {}
void late(Kd) {}

}  // namespace hwid
