#include "kernel/desk/hooks.hpp"

namespace kgui {

void main_pass(Kd) {}
void hold_pass(Kd, u64, u64) {}
void hold_end(Kd) {}

}  // namespace kgui
