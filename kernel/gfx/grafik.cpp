#include "kernel/gfx/grafik.hpp"

namespace grafik {

void stage(Kd, u64) {}

}  // namespace grafik
