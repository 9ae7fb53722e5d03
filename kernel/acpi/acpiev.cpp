#include "kernel/acpi/acpiev.hpp"

namespace acpiev {

void stage(Kd) {}
void selftest(Kd) {}
void wait_loop(Kd, u64) {}

}  // namespace acpiev
