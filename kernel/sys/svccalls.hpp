// The GUI-services call family (1800-1809): the services of kernel/gfx/wig
// and the file-index calls, which work without a desktop.
#pragma once
#include "kernel/lib/types.hpp"

namespace sys {
// Continues a walk over every directory of the native file system from the
// user's cursor: up to 63 scan records; the count, or -ENODEV, -EFAULT.
u64 do_scan(Kd kd, u64 task, u64 ucursor, u64 ubuf, u64 max);
}  // namespace sys

namespace sysgui {
u64 wig_call(Kd kd, u64 task, u64 nr, u64 a0, u64 a1, u64 a2, u64 a3, u64 a4);
}  // namespace sysgui
