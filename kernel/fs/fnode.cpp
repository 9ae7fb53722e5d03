#include "kernel/fs/fnode.hpp"

#include "kernel/arch/arch.hpp"
#include "kernel/arch/cpu.hpp"
#include "kernel/block/blk.hpp"
#include "kernel/fs/mnt.hpp"
#include "kernel/sync/atomic.hpp"

namespace fnode::io {

namespace {

constexpr u64 NESTED = 1ull << 63;

}  // namespace

u64 enter(Kd kd) {
    u64 flags = arch::irq_save();
    u64 cpu = cpu::here(kd);
    if (atomic::lock_owner(atomic::LOCK_FS) == cpu + 1) return flags | NESTED;
    atomic::lock_take(atomic::LOCK_FS, cpu);
    return flags & ~NESTED;
}

void leave(Kd kd, u64 token) {
    (void)kd;
    if ((token & NESTED) == 0) atomic::lock_give(atomic::LOCK_FS);
    arch::irq_restore(token & ~NESTED);
}

bool rd(Kd kd, u64 slot, u64 sector, u64 buffer) { return blk::read_on(kd, mnt::dev(kd, slot), sector, buffer) != 0; }

}  // namespace fnode::io
