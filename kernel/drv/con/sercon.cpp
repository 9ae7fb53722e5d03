#include "kernel/drv/con/sercon.hpp"

namespace sercon {

void parse(Kd, u64) {}
void init(Kd) {}
void report(Kd) {}

}  // namespace sercon
