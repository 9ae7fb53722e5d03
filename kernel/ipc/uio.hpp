// Working directories, path joining and the process information calls.
#pragma once
#include "kernel/lib/types.hpp"

namespace uio {

// A resolved path is at most this many bytes (plus its NUL).
constexpr u64 PATH_LONGEST = 999;

// One system-information value (system call 1002); -22 for an unknown selector.
u64 sysinfo(Kd kd, u64 which);
// Selectors 12-17 of 1002: year, month, day, hour, minute, second.
constexpr u64 SEL_YEAR = 12, SEL_MONTH = 13, SEL_DAY = 14, SEL_HOUR = 15, SEL_MINUTE = 16, SEL_SECOND = 17;
// One field (selector 12-17) of the date and time t seconds after 1970;
// any other selector reads the second.
u64 date_field(u64 t, u64 which);
// The field of the local date and time now.
u64 time_field(Kd kd, u64 which);
// The same field read straight from the CMOS clock.
u64 rtc(u64 which);
// Ends a ring-3 process with a code, through the normal kill path: 0, -3
// (no such process, or not visible from the caller's container) or -1 (a
// kernel task).
u64 kill_pid(Kd kd, u64 caller, u64 pid, u64 code);
// One status field of a task slot (fields 0-7 of call 1003): 0 for a free
// slot, -22 for an unknown field of a used one.
u64 pstat(Kd kd, u64 slot, u64 field);
// Sets the slot's working directory to "/".
void reset(Kd kd, u64 slot);
// The new task takes a copy of its creator's working directory.
void adopt(Kd kd, u64 from, u64 to);
u64 cwd_len(Kd kd, u64 slot);
u64 cwd_at(Kd kd, u64 slot, u64 i);
u64 cwd_addr(Kd kd, u64 slot);
// Makes the path in buf (len bytes and a NUL; the buffer holds 1000 bytes)
// absolute against the working directory: the new length or -36.
u64 resolve(Kd kd, u64 slot, u64 buf, u64 len);
// Changes to the absolute, NUL-terminated path: 0, -2, -20 or -36. A
// caller that walked it already passes the node it found (under the tree
// lock, still held), which is taken as it stands.
u64 chdir_to(Kd kd, u64 slot, u64 path, u64 node = 0);

}  // namespace uio
