#include "kernel/drv/con/tty.hpp"

namespace tty {

void init(Kd) {}

}  // namespace tty
