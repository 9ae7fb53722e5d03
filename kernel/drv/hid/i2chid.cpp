#include "kernel/drv/hid/i2chid.hpp"

namespace i2chid {

void stage(Kd) {}

}  // namespace i2chid
