#include "kernel/net/netsvc.hpp"

namespace netsvc {

void stage(Kd) {}

}  // namespace netsvc
