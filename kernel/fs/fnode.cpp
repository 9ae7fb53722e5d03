#include "kernel/fs/fnode.hpp"

#include "kernel/arch/arch.hpp"
#include "kernel/arch/cpu.hpp"
#include "kernel/block/blk.hpp"
#include "kernel/fs/mnt.hpp"
#include "kernel/sync/fslock.hpp"

namespace fnode::io {

u64 enter(Kd kd) { return fslock::enter(kd); }

void leave(Kd kd, u64 token) { fslock::leave(kd, token); }

bool rd(Kd kd, u64 slot, u64 sector, u64 buffer) { return blk::read_on(kd, mnt::dev(kd, slot), sector, buffer) != 0; }

}  // namespace fnode::io
