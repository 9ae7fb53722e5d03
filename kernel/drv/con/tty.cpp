#include "kernel/drv/con/tty.hpp"

#include "kernel/lib/errno.hpp"

namespace tty {

void init(Kd) {}
u64 info(Kd, u64, u64) { return errno_::neg(errno_::enosys); }

}  // namespace tty
