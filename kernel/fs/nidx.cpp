#include "kernel/fs/nidx.hpp"

namespace nidx {

void init(Kd) {}

}  // namespace nidx
