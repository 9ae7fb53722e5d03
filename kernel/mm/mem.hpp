// Physical memory: the multiboot fields of memory and modules, the frame
// bitmap and the kernel heap.
#pragma once
#include "kernel/lib/types.hpp"

namespace mem {

// Physical address of the loader's command line, or 0 without one.
u64 cmdline(u64 mbi);

}  // namespace mem
