#include "kernel/drv/hid/hidin.hpp"

namespace hidin {

void stage(Kd) {}
void latenz(Kd) {}

}  // namespace hidin
