#include "kernel/acpi/aml.hpp"

namespace aml {

void stage(Kd) {}

}  // namespace aml
