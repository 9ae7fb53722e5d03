// The root launch ("vesk"): find the disk that carries the root file system,
// mount it, start /bin/init (or /sbin/init, or /bin/sh) as pid 1, wait for
// it and print the kernel's counters.
#include "kernel/arch/cpu.hpp"
#include "kernel/block/blk.hpp"
#include "kernel/block/part.hpp"
#include "kernel/block/rootsel.hpp"
#include "kernel/block/wechsel.hpp"
#include "kernel/crypto/krypto.hpp"
#include "kernel/diag/crash.hpp"
#include "kernel/diag/hw.hpp"
#include "kernel/diag/hwdiag.hpp"
#include "kernel/fs/file.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/ftype.hpp"
#include "kernel/fs/mnt.hpp"
#include "kernel/fs/vfs.hpp"
#include "kernel/gfx/gfx.hpp"
#include "kernel/ipc/perm.hpp"
#include "kernel/start/kmain.hpp"
#include "kernel/lib/ab.hpp"
#include "kernel/ldr/bootmod.hpp"
#include "kernel/ldr/elf.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/kutil.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/modewords.hpp"
#include "kernel/net/netmon.hpp"
#include "kernel/pwr/hib.hpp"
#include "kernel/pwr/hibfmt.hpp"
#include "kernel/pwr/pmon.hpp"
#include "kernel/pwr/susp.hpp"
#include "kernel/net/netview.hpp"
#include "kernel/net/share.hpp"
#include "kernel/sched/meter.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sched/ctr.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/serial.hpp"
#include "kernel/sys/sys.hpp"
#include "kernel/usb/usb.hpp"

namespace kmain {

namespace {

constexpr u64 ATA0 = 1;
constexpr u64 FALLBACK_BLOCKS = 4096;
constexpr u64 FIRST_SLICE = 2;
constexpr u64 ATA1_BLOCKS = 163840;  // the second disk is taken as 80 MiB

bool on(Kd kd, u64 m) { return kstate::mode_on(kd, m); }

void line(const char* text, u64 v) {
    serial::puts(text);
    serial::dec(v);
    serial::nl();
}

// The native file system on a partition of kind 5 of the ATA master.
bool root_from_part(Kd kd) {
    serial::puts("vesk: rootpart scan");
    serial::nl();
    u64 i = rootsel::mount_own_part(kd, ATA0);
    if (i == rootsel::NO_OWN_PART) {
        serial::puts("vesk: no ofs partition");
        serial::nl();
    }
    if (i >= part::ROWS) {
        blk::use_ata(kd, FALLBACK_BLOCKS);
        return false;
    }
    u64 first = part::start(kd, i), blocks = part::blocks(kd, i);
    serial::puts("vesk: rootpart=");
    serial::dec(i);
    serial::puts("  first=");
    serial::dec(first);
    serial::puts("  blocks=");
    serial::dec(blocks);
    serial::nl();
    return true;
}

// Waits for the first program to end, however long it runs: pid 1 is the
// system, not a test with a deadline. Its exit code, -1 for slot 0.
i64 wait_long(Kd kd, u64 slot) {
    if (slot == 0) return -1;
    for (;;) {
        if (sched::tget(kd, slot, sched::f::state) == sched::ZOMBIE) {
            i64 code = static_cast<i64>(sched::tget(kd, slot, sched::f::exit));
            u64 held = serial::line_at(cpu::here(kd));
            serial::puts("vesk: kstack deepest=");
            serial::dec(sched::stack_high(kd, slot));
            serial::puts(" of ");
            serial::dec(sched::STACK_SIZE);
            serial::nl();
            serial::line_clear(held);
            proc::reap(kd, slot);
            return code;
        }
        sched::sleep_ticks(kd, 1);
    }
}

void item(const char* text, u64 v) {
    serial::puts(text);
    serial::dec(v);
}

void say_k14(Kd kd) {
    if (!on(kd, mode::vfs)) return;
    item("k14: mounts=", mnt::count(kd));
    item(" lookups=", vfs::counter(kd, vfs::c::lookups));
    item(" crossings=", vfs::counter(kd, vfs::c::nonroot));
    item(" ops=", vfs::counter(kd, vfs::c::ops));
    item(" indirect=", vfs::counter(kd, vfs::c::ticks));
    serial::nl();
}

void say_k16(Kd kd) {
    item("vesk: stackgrow=", proc::stack_grow_count(kd));
    item(" shebangs=", elf::scripts(kd));
    item(" ftype=", ftype::count(kd, ftype::c::asked));
    item(" magisch=", ftype::count(kd, ftype::c::by_magic));
    item(" endung=", ftype::count(kd, ftype::c::by_ext));
    serial::nl();
}

void say_posix(Kd kd) {
    item("vesk: syscalls=", kstate::get(kd, layout::SYSCALL_TOTAL));
    item(" forks=", kstate::get(kd, layout::REPORT_FORKS));
    item(" execves=", elf::execves(kd));
    item(" pipes=", file::pipes_made(kd));
    item(" maps=", kstate::get(kd, layout::REPORT_MAPS));
    item(" opens=", file::opens(kd));
    serial::nl();
    say_k16(kd);
}

// The argument strings of the first program into the exec argument area.
u64 put_args(u64 area, const char* const* words, u64 n) {
    u64 at = 0;
    for (u64 i = 0; i < n; ++i) at += elf::copy_word(area + at, reinterpret_cast<u64>(words[i]), 256);
    return n;
}


// Where a FAT volume lies on dev: the first partition of one of the kinds,
// in their order, or the whole device when the table has none of them.
struct Area {
    u64 count, first, blocks;
};
Area fat_area(Kd kd, u64 dev, bool scan, const u64* kinds, u64 n) {
    Area a{scan ? part::scan(kd, dev) : 0, 0, blk::blocks_on(kd, dev)};
    if (a.count == 0) return a;
    u64 p = part::ROWS;
    for (u64 i = 0; i < n && p == part::ROWS; ++i) p = part::find_kind(kd, dev, kinds[i]);
    if (p != part::ROWS) a.first = part::start(kd, p), a.blocks = part::blocks(kd, p);
    return a;
}

// The FAT volume of the second ATA disk on /mnt: its first FAT, basic-data
// or EFI partition, or the whole disk when it has no table or none of those.
void fat_on_mnt(Kd kd) {
    u64 ok = blk::probe_ata1(kd, ATA1_BLOCKS);
    line("k14: disk2=", ok);
    if (ok == 0) return;
    const u64 kinds[] = {part::KIND_FAT, part::KIND_BASIC, part::KIND_EFI};
    Area a = fat_area(kd, blk::DEV_ATA1, !on(kd, mode::nopart), kinds, 3);
    line("  parts=", a.count);
    u64 f = vfs::mount_at(kd, vfs::K_FAT, blk::DEV_ATA1, a.first, a.blocks, "/mnt", on(kd, mode::fatro) ? 1 : 0);
    serial::puts("k14: ");
    serial::puts("  fat=");
    serial::dec(f < 8 ? 1 : 0);
    serial::puts("  mounts=");
    serial::dec(mnt::count(kd));
    serial::nl();
}

// The FAT volume of the first USB stick on /usb ("usbstick"); EFI system
// partitions are not taken here.
void usb_mount(Kd kd) {
    if (!on(kd, mode::usbstick) || usb::msc_ready(kd) == 0 || !vfs::ready(kd)) return;
    const u64 kinds[] = {part::KIND_FAT, part::KIND_BASIC};
    Area a = fat_area(kd, blk::DEV_USB0, true, kinds, 2);
    u64 u = vfs::mount_at(kd, vfs::K_FAT, blk::DEV_USB0, a.first, a.blocks, "/usb", 0);
    serial::puts("k17: stick parts=");
    serial::dec(a.count);
    serial::puts("  first=");
    serial::dec(a.first);
    serial::puts("  blocks=");
    serial::dec(a.blocks);
    serial::puts("  mount=");
    serial::dec(u < 8 ? 1 : 0);
    serial::nl();
}

// The VFS with /proc, /dev, the removable-media directory and the FAT
// volume on /mnt ("vfs").
void k14_setup(Kd kd) {
    kstate::set(kd, layout::K14_MODES, kstate::mode_word(kd, 3));
    if (!on(kd, mode::vfs)) return;
    // A stick may have started the VFS already; starting it again would
    // forget that mount under the media record's feet.
    if (!vfs::ready(kd)) vfs::init(kd);
    serial::puts("k14: root=");
    serial::dec(vfs::mount_root(kd) ? 1 : 0);
    if (on(kd, mode::novfs)) {
        serial::nl();
        serial::puts("k14: novfs");
        serial::nl();
        return;
    }
    u64 p = on(kd, mode::noprocfs) ? 8 : vfs::mount_at(kd, vfs::K_PROC, 0, 0, 0, "/proc", 0);
    u64 d = on(kd, mode::nodevfs) ? 8 : vfs::mount_at(kd, vfs::K_DEV, 0, 0, 0, "/dev", 0);
    serial::puts("  proc=");
    serial::dec(p < 8 ? 1 : 0);
    serial::puts("  dev=");
    serial::dec(d < 8 ? 1 : 0);
    serial::nl();
    wechsel::init(kd);
    u64 m = vfs::mount_for(kd, "/medien");
    u64 mk = m < 8 ? vfs::v_create(kd, m, "/medien", 2) : 0;
    serial::puts("k14: medien m=");
    serial::dec(m);
    serial::puts("  mk=");
    serial::dec(mk);
    serial::nl();
    if (on(kd, mode::nofat)) return;
    fat_on_mnt(kd);
}

// A hibernation image in the disk's free space comes back before the first
// program starts, whether or not a root was mounted (it stays on the disk
// while no root holds the secret to check it with).
void hib_check(Kd kd) {
    schlaf::boot_check(kd);
    if (on(kd, mode::schlafmess)) schlaf::mess(kd);
}

}  // namespace

bool wm_owns_shell(Kd kd) {
    const u64 words[] = {mode::wmshell, mode::desk,     mode::tileshot,
                         mode::wig,     mode::wigfiles, mode::wigstart};
    for (u64 w : words)
        if (on(kd, w)) return true;
    return false;
}

void vesk(Kd kd) {
    if (!on(kd, mode::vesk)) {
        serial::puts("vesk: skipped");
        serial::nl();
        return;
    }
    if (blk::present(kd)) line("vesk: ata0 sectors=", blk::probe_ata0(kd));
    bool module = bootmod::ready(kd) != 0, drive = true;
    if (module) {
        blk::ram_init(kd, bootmod::base(kd), bootmod::blocks(kd));
        serial::puts("vesk: from module ");
        serial::hex(bootmod::base(kd));
        serial::puts("  blocks=");
        serial::dec(bootmod::blocks(kd));
        serial::nl();
    } else if (blk::present(kd)) {
        blk::use_ata(kd, kutil::root_blocks(kd));
    } else {
        serial::puts("vesk: no drive");
        serial::nl();
        drive = false;
    }
    // The encrypted-volume stage unlocks or creates the volume, then mounts.
    bool mounted = kmain::krypto_mount(kd, !drive);
    // An unlocked volume without a file system is not passed over for a
    // partition of the raw disk it lies on.
    if (!mounted && drive && !module && krypto::active(kd) == 0) mounted = root_from_part(kd);
    susp::late(kd);
    hib_check(kd);
    mounted = kmain::krypto_after(kd, mounted);
    if (!mounted && !module) {
        mounted = rootsel::mount_root(kd, hw::on(kd, hw::NVME), hw::on(kd, hw::AHCI)) != 0;
        // The image is checked with the secret on the root: a root found
        // only on the controller list gets the check that lacked it.
        if (mounted && schlaf::g(kd, schlaf::f::why) == hibfmt::WHY_KEY) schlaf::boot_check(kd);
    }
    line("vesk: mount=", kutil::yes(mounted));
    if (!mounted) return;
    k14_setup(kd);
    // A kernel report that could not be written last time is still in RAM.
    crash::ram_retten(kd);
    crash::init(kd);
    serial::puts(crash::open(kd) ? "absturz: ein Bericht vom letzten Start liegt vor" : "absturz: kein offener Bericht");
    serial::nl();
    ab::ab_boot(kd);
    gfx::disp_restore(kd);
    usb_mount(kd);
    usb_hold(kd);
    // The sticks that came before the VFS are mounted here, in order with
    // the launch's own lines; later ones by the watcher task.
    usb::media_step(kd);
    usb::watch_start(kd);
    hw::list_dir(kd, "/bin", "vesk: bin ");
    if (wm_owns_shell(kd)) return;
    // A first program started under "wm" finds the window manager up.
    if (on(kd, mode::wm) && !gfx::wm_ready(kd)) gfx::stage_surface(kd, true);

    bool init = false;
    const char* path = "/bin/sh";
    if (!on(kd, mode::initsh)) {
        if (fs::path(kd, "/bin/init") != 0)
            path = "/bin/init", init = true;
        else if (fs::path(kd, "/sbin/init") != 0)
            path = "/sbin/init", init = true;
    }
    u64 free0 = mem::frames_free(kd);
    u64 slot;
    {
        elf::Hold hold(kd);
        u64 area = elf::arg_area(kd);
        u64 argc;
        if (init) {
            const char* words[] = {"init"};
            argc = put_args(area, words, 1);
        } else if (on(kd, mode::netlauf)) {
            const char* words[] = {"sh", "/etc/netlauf.sh"};
            argc = put_args(area, words, 2);
        } else {
            const char* words[] = {"sh"};
            argc = put_args(area, words, 1);
        }
        u64 p = sched::next_pid(kd);
        if (init) {
            elf::init_started_set(kd);
            serial::puts("vesk: pid1 init");
            serial::nl();
            meter::users_begin(kd);
            sched::tset(kd, 0, sched::f::pid, p);
            sched::next_pid_set(kd, 1);
        }
        slot = area != 0 ? elf::build(kd, reinterpret_cast<u64>(path), area, argc, FIRST_SLICE) : 0;
        if (init) sched::next_pid_set(kd, p + 1);
        if (slot == 0) {
            serial::puts("vesk: sh did not load");
            serial::nl();
            elf::say_reason(area != 0 ? elf::reason(kd) : u64{elf::NO_FRAMES});
            return;
        }
        // Known as init before it runs anywhere.
        if (init) sched::init_slot_set(kd, slot + 1);
        elf::start(kd, slot, reinterpret_cast<u64>(path));
    }
    i64 code = wait_long(kd, slot);
    sched::init_slot_set(kd, 0);
    serial::puts("vesk: sh exit=");
    serial::dec(static_cast<u64>(code));
    serial::nl();
    serial::puts("vesk: frames_free=");
    serial::dec(mem::frames_free(kd));
    serial::puts(" of ");
    serial::dec(free0);
    serial::nl();
    serial::puts("blk: treffer=");
    serial::dec(blk::cache_hits(kd));
    serial::puts("  fehl=");
    serial::dec(blk::cache_misses(kd));
    serial::puts("  zuege=");
    serial::dec(blk::cache_runs(kd));
    serial::puts("  befehle=");
    serial::dec(blk::cache_cmds(kd));
    serial::nl();
    say_k14(kd);
    say_posix(kd);
    perm::report(kd);
    usb::report(kd);
    netview::report(kd);
    netmon::report(kd);
    ebpfhook_report(kd);
    share::report(kd);
    pmon::report(kd);
    // Lines of later pieces follow the established reports, so readers of
    // the old order still find theirs in place.
    blk::say_bcache(kd);
    blk::say_dma(kd);
    // Only a run that made containers has anything to say about them.
    if (ctr::created(kd) != 0) ctr::report(kd);
    hwdiag::park_after_shell(kd);
}

}  // namespace kmain
