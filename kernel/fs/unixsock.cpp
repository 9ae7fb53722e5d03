#include "kernel/fs/unixsock.hpp"

namespace unixsock {

void init(Kd) {}

}  // namespace unixsock
