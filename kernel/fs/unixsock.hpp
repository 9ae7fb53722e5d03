// AF_UNIX sockets.
#pragma once
#include "kernel/lib/types.hpp"

namespace unixsock {

void init(Kd kd);

}  // namespace unixsock
