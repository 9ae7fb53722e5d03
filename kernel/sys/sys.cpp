#include "kernel/sys/sys.hpp"

#include "kernel/lib/errno.hpp"

namespace sys {

// No handler is installed yet: every number answers -ENOSYS.
u64 entry(u64, u64, Kd) { return errno_::neg(errno_::enosys); }

}  // namespace sys

extern "C" u64 KERNEL_SYSCALL(u64 nr, u64 frame, u64 kd) { return sys::entry(nr, frame, kd); }
