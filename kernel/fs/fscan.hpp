// The directory walk of the native file system for a caller who may see
// only some directories: entries of a directory the filter refuses are
// passed over as if the directory were empty.
#pragma once
#include "kernel/lib/types.hpp"

namespace fs {

using ScanFilter = bool (*)(Kd kd, u64 who, u64 dir);
u64 scan_as(Kd kd, u64 cursor_address, u64 out, u64 max, ScanFilter allow, u64 who);

}  // namespace fs
