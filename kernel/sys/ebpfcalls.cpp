// The eBPF calls of the network family: load (1405), attach/detach/unload
// (1406) and maps (1407) for the root of the host, statistics (1408) and the hook query
// (1409) for every task. Whatever a running program can see (slots,
// attachments, maps) changes under the network lock, so a program never
// runs over half-written code or a hash cluster in the middle of a move.
#include "kernel/arch/cpu.hpp"
#include "kernel/ipc/perm.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/net/ebpf.hpp"
#include "kernel/net/ebpfhook.hpp"
#include "kernel/net/ebpfmap.hpp"
#include "kernel/net/ebpfver.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sync/atomic.hpp"
#include "kernel/sys/sys.hpp"

namespace sys {

namespace {

constexpr u64 err(u64 e) { return errno_::neg(e); }

}  // namespace

u64 do_ebpf_load(Kd kd, u64 task, u64 slot, u64 uaddr, u64 n) {
    if (!perm::host_root(kd, task)) return err(errno_::eperm);
    if (slot >= ebpf::SLOTS || n == 0 || n > ebpf::MAX_INSNS) return err(errno_::einval);
    // Staged first: the copy may fault in user pages, which it must not do
    // under the lock.
    u64 page = bounce(kd, task);
    if (!copy_in(kd, task, page, uaddr, n * 8)) return err(errno_::efault);
    ebpfver::prepare(kd);  // the frame allocator is not called under the network lock
    LockGuard g(atomic::LOCK_NET, cpu::here(kd));
    ebpf::area(kd).hdr[slot].loaded = 0;
    __builtin_memcpy(reinterpret_cast<void*>(ebpf::prog_at(kd, slot)), reinterpret_cast<const void*>(page), n * 8);
    return ebpfhook::load(kd, slot, 1, n);
}

u64 do_ebpf_attach(Kd kd, u64 task, u64 op, u64 hook, u64 slot) {
    if (!perm::host_root(kd, task)) return err(errno_::eperm);
    LockGuard g(atomic::LOCK_NET, cpu::here(kd));
    u64 r = 0;
    switch (op) {
        case 0: r = ebpfhook::attach(kd, hook, slot); break;
        case 1: r = ebpfhook::detach(kd, hook); break;
        case 2: r = ebpfhook::unload(kd, slot); break;
        default: break;
    }
    return r == 1 ? 0 : err(errno_::einval);
}

u64 do_ebpf_map(Kd kd, u64 task, u64 op, u64 a, u64 b) {
    if (!perm::host_root(kd, task)) return err(errno_::eperm);
    LockGuard g(atomic::LOCK_NET, cpu::here(kd));
    u64 found = 0;
    switch (op) {
        case 0: {
            u64 id = ebpfmap::create(kd, a, b);
            return id == ebpfmap::NO_MAP ? err(errno_::enospc) : id;
        }
        case 1: return ebpfmap::lookup_value(kd, a, b, &found);
        case 2: return ebpfmap::update(kd, a, b, ebpfhook::staged(kd));
        case 3: return ebpfmap::delete_(kd, a, b);
        case 4: return ebpfmap::entries_of(kd, a);
        case 5: return ebpfmap::value_at(kd, a, b);
        case 6: return ebpfmap::key_at(kd, a, b);
        case 7: return ebpfmap::slot_used(kd, a, b);
        case 8: return ebpfmap::kind_of(kd, a);
        case 9: ebpfhook::stage(kd, a); return 0;
        default: return err(errno_::einval);
    }
}

u64 do_ebpf_stat(Kd kd, u64 item) {
    switch (item) {
        case 0: return ebpfhook::on(kd);
        case 1: return ebpfhook::seen(kd);
        case 2: return ebpfhook::drops(kd);
        case 3: return ebpfhook::passes(kd);
        case 4: return ebpfhook::aborts(kd);
        case 5: return ebpfhook::loaded(kd);
        case 6: return ebpf::runs_made(kd);
        case 7: return ebpf::calls_made(kd);
        case 8: return ebpf::last_err(kd);
        case 9: return ebpf::ticks_used(kd);
        case 10: return ebpfver::why_line(kd);
        case 11: return ebpfver::checked(kd);
        case 12: return ebpf::SLOTS;
        case 13: return ebpfmap::MAPS;
        case 14: return ebpf::MAX_INSNS;
        case 15: return ebpf::STEP_BUDGET;
        default: return err(errno_::einval);
    }
}

u64 do_ebpf_prog(Kd kd, u64 slot, u64 which) {
    if (slot >= ebpf::SLOTS) return err(errno_::einval);
    if (which == 0) return ebpfhook::attached(kd, ebpfhook::HOOK_XDP);
    if (which == 1) return ebpfhook::attached(kd, ebpfhook::HOOK_SOCK);
    return err(errno_::einval);
}

}  // namespace sys
