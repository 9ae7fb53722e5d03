// The built-in symbol and line table.
#pragma once
#include "kernel/lib/types.hpp"

namespace ksymtab {
// Writes the function holding addr, "+" and the offset, or the plain address.
void say_addr(u64 addr);

}  // namespace ksymtab
