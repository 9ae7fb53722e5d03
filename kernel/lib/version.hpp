/*
 * Declares a version text accessor and its length.
 */
#pragma once
#include "kernel/lib/types.hpp"

namespace version {

const char* text();
u64 len();

}  // namespace version
