#include "kernel/fs/ftype.hpp"

namespace ftype {

void init(Kd) {}

}  // namespace ftype
