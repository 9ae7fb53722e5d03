#include "kernel/fs/file.hpp"

namespace file {

void init(Kd) {}

}  // namespace file
