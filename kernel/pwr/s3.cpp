#include "kernel/pwr/s3.hpp"

namespace s3 {

void stage(Kd) {}

}  // namespace s3
