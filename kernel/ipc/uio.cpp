#include "kernel/ipc/uio.hpp"

#include "kernel/lib/errno.hpp"

namespace uio {

u64 sysinfo(Kd, u64) { return errno_::neg(errno_::enosys); }
u64 kill_pid(Kd, u64, u64) { return errno_::neg(errno_::enosys); }
void reset(Kd, u64) {}

}  // namespace uio
