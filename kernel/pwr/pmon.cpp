#include "kernel/pwr/pmon.hpp"

namespace pmon {

void parse(Kd, u64) {}

}  // namespace pmon
