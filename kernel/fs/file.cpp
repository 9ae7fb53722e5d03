#include "kernel/fs/file.hpp"

namespace file {

void init(Kd) {}
void close_all(Kd, u64) {}
void init_task(Kd, u64) {}

}  // namespace file
