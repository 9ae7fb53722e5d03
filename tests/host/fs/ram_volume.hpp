// An ofs volume on a RAM disk under the I/O world, for the tests of path
// calls that sleep: the file-system locks and the log ready, an idle task
// on every CPU given (so a waiter has somewhere to switch to), and the
// volume formatted and mounted.
#pragma once
#include <vector>

#include "kernel/arch/cpu.hpp"
#include "kernel/block/blk.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/klog.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sync/fslock.hpp"

namespace io_world {

// img holds the disk; false when the format or the mount failed.
inline bool ram_volume(Kd kd, std::vector<u8>& img, u64 blocks, u64 inodes, u64 idle, u64 cpus = 1) {
    klog::init(kd);
    fslock::init(kd);
    sched::tset(kd, idle, sched::f::kind, sched::KIND_IDLE);
    for (u64 c = 0; c < cpus; ++c) cpu::set(kd, c, cpu::IDLE, idle);
    img.assign(blocks * 512, 0);
    blk::ram_init(kd, reinterpret_cast<u64>(img.data()), blocks);
    return fs::format_as(kd, 3, inodes) && fs::ready(kd);
}

}  // namespace io_world
