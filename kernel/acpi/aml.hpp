// The AML interpreter.
#pragma once
#include "kernel/lib/types.hpp"

namespace aml {

void stage(Kd kd);

}  // namespace aml
