// Reboot, the walk statistics and the user status block.
#include "kernel/fs/fs.hpp"
#include "kernel/ipc/perm.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/modewords.hpp"
#include "kernel/net/netview.hpp"
#include "kernel/pwr/power.hpp"
#include "kernel/pwr/s3.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/serial.hpp"
#include "kernel/sys/sys.hpp"

namespace sys {

namespace {

// The suspend word is tested before the shutdown reports are printed. Any other value that matches
// none of these falls through to -EINVAL.
constexpr u64 CMD_SUSPEND = 0x53335333, CMD_OFF = 0x4321FEDC, CMD_HALT = 0xCDEF0123, CMD_RESTART = 0x01234567;
// One u64 per slot b[0] to b[17] in do_userinfo, so the block copied out is 144 bytes.
constexpr u64 USERINFO_WORDS = 18;

}  // namespace

u64 do_reboot(Kd kd, u64 task, u64 cmd) {
    // Only the host's root passes. A refusal is counted under perm::c::denied, which do_userinfo
    // later reports as b[1].
    if (!perm::host_root(kd, task)) {
        perm::count(kd, perm::c::denied);
        return errno_::neg(errno_::eperm);
    }
    if (cmd == CMD_SUSPEND) {
        // Other CPUs still running or a busy DMA give -EBUSY. Any result not listed gives -ENOSYS.
        switch (s3::suspend(kd)) {
        case s3::result::woke: return 0;
        case s3::result::cpus:
        case s3::result::dma_busy: return errno_::neg(errno_::ebusy);
        case s3::result::no_memory: return errno_::neg(errno_::enomem);
        default: return errno_::neg(errno_::enosys);
        }
    }
    perm::report(kd);
    netview::report(kd);
    serial::puts("power: init sagt ab");
    serial::nl();
    // With the noacpi mode on, off and restart skip the ACPI step and go straight to
    // power::shutdown.
    bool acpi = !kstate::mode_on(kd, mode::noacpi);
    if (cmd == CMD_OFF) {
        if (acpi) power::acpi_off(kd);
        power::shutdown(10);
    }
    if (cmd == CMD_HALT) power::halt_forever();
    if (cmd == CMD_RESTART) {
        if (acpi) power::acpi_reset(kd);
        power::shutdown(10);
    }
    return errno_::neg(errno_::einval);
}

// Valid values are 0 to 4, each picking an 8-byte word; for example, which = 3 reads offset 24.
u64 do_mustat(Kd kd, u64, u64 which) {
    if (which > 4) return errno_::neg(errno_::einval);
    return perm::walk_stat(kd, which * 8);
}

u64 do_userinfo(Kd kd, u64 task, u64 ubuf) {
    // Built on the caller's stack: one block shared by every CPU could hand
    // one caller another's ids.
    u64 b[USERINFO_WORDS];
    // b[0] to b[5] are permission counters, read at p plus each counter's index.
    u64 p = layout::PERM_COUNTERS;
    b[0] = kstate::get(kd, p + perm::c::checks);
    b[1] = kstate::get(kd, p + perm::c::denied);
    b[2] = kstate::get(kd, p + perm::c::setids);
    b[3] = kstate::get(kd, p + perm::c::chmods);
    b[4] = kstate::get(kd, p + perm::c::chowns);
    b[5] = kstate::get(kd, p + perm::c::suidexec);
    b[6] = fs::version(kd);
    b[7] = sched::init_slot_ref(kd);
    b[8] = sched::reparent_total(kd);
    b[9] = sched::zombies(kd, sched::KIND_PROCESS);
    // b[10] to b[15] are the calling task's own ids and umask.
    b[10] = sched::tget(kd, task, sched::f::uid);
    b[11] = sched::tget(kd, task, sched::f::euid);
    b[12] = sched::tget(kd, task, sched::f::gid);
    b[13] = sched::tget(kd, task, sched::f::egid);
    b[14] = sched::tget(kd, task, sched::f::suid);
    b[15] = sched::tget(kd, task, sched::f::umask);
    b[16] = kstate::mode_on(kd, mode::noperm) ? 1 : 0;
    b[17] = sched::alive_count(kd);
    // The whole block goes to ubuf only if copy_out accepts it; otherwise the call returns
    // -EFAULT.
    if (!copy_out(kd, task, ubuf, reinterpret_cast<u64>(b), sizeof b)) return errno_::neg(errno_::efault);
    return 0;
}

}  // namespace sys
