// kernel_main: the whole life of the kernel on the boot CPU, one straight
// call chain. The order is the design: later steps rely on earlier ones,
// and the serial log of a run is read as a fixed sequence of lines.
#include "kernel/start/kmain.hpp"
#include "kernel/block/blk.hpp"

#include "kernel/acpi/acpiev.hpp"
#include "kernel/acpi/aml.hpp"
#include "kernel/arch/arch.hpp"
#include "kernel/arch/cpu.hpp"
#include "kernel/arch/x86_64/fpu.hpp"
#include "kernel/arch/x86_64/guard.hpp"
#include "kernel/hv/hv.hpp"
#include "kernel/ipc/cap.hpp"
#include "kernel/arch/x86_64/idt.hpp"
#include "kernel/arch/x86_64/smp.hpp"
#include "kernel/arch/x86_64/user.hpp"
#include "kernel/block/blkdev.hpp"
#include "kernel/bus/bus.hpp"
#include "kernel/cmdline.hpp"
#include "kernel/crypto/kaesni.hpp"
#include "kernel/crypto/kchacha.hpp"
#include "kernel/crypto/kargon.hpp"
#include "kernel/crypto/kshani.hpp"
#include "kernel/diag/crash.hpp"
#include "kernel/diag/hw.hpp"
#include "kernel/diag/hwdiag.hpp"
#include "kernel/diag/hwid.hpp"
#include "kernel/drv/con/sercon.hpp"
#include "kernel/drv/con/tty.hpp"
#include "kernel/drv/hid/hidin.hpp"
#include "kernel/drv/hid/i2chid.hpp"
#include "kernel/drv/usb/ehci.hpp"
#include "kernel/fs/file.hpp"
#include "kernel/fs/ftype.hpp"
#include "kernel/fs/nidx.hpp"
#include "kernel/fs/vfs.hpp"
#include "kernel/fs/unixsock.hpp"
#include "kernel/gfx/gfx.hpp"
#include "kernel/gfx/grafik.hpp"
#include "kernel/gfx/r3dtest.hpp"
#include "kernel/klog.hpp"
#include "kernel/ldr/bootmod.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/lib/version.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/modewords.hpp"
#include "kernel/net/ebpfhook.hpp"
#include "kernel/net/ebpftest.hpp"
#include "kernel/net/netmon.hpp"
#include "kernel/net/netsvc.hpp"
#include "kernel/net/netview.hpp"
#include "kernel/net/wg.hpp"
#include "kernel/pwr/pmon.hpp"
#include "kernel/pwr/hib.hpp"
#include "kernel/pwr/hibtask.hpp"
#include "kernel/pwr/power.hpp"
#include "kernel/pwr/s3.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/time/rand.hpp"
#include "kernel/sched/meter.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/pwr/susp.hpp"
#include "kernel/time/time.hpp"
#include "kernel/serial.hpp"
#include "kernel/sync/fslock.hpp"
#include "kernel/sys/sys.hpp"
#include "kernel/usb/usb.hpp"

namespace {

// Tests one mode flag in the state block; cmdline::mode_of fills these before any caller below
// asks.
bool on(Kd kd, u64 mode) { return kstate::mode_on(kd, mode); }

// Each subsystem reads its own options from the command-line string at cmd. The netview fallback
// is taken from what hw::parse stored, so that call has to stay after hw::parse.
void option_parsers(Kd kd, u64 cmd, u64 mbi) {
    hw::parse(kd, cmd);
    netview::fallback_set(kd, hw::net_fallback(kd));
    smp::parse(kd, cmd);
    gfx::parse(kd, cmd);
    sercon::parse(kd, cmd);
    kstate::set(kd, layout::MULTIBOOT, mbi);
    guard::parse(kd, cmd);
    fpu::parse(kd, cmd);
    bootmod::parse(kd, cmd);
    hv::parse(kd, cmd);
    netmon::parse(kd, cmd);
    pmon::parse(kd, cmd);
}

void early_init(Kd kd, u64 cmd) {
    ebpfhook::init(kd);
    // The hook is initialised first and only then switched off, so noebpf leaves it set up but not
    // on.
    if (on(kd, mode::noebpf)) ebpfhook::set_on(kd, 0);
    time_::init(kd);
    rand_::init(kd);
    // fixedrand is applied after rand_::init has set the generator up.
    if (on(kd, mode::fixedrand)) rand_::fixed_set(kd, 1);
    tty::init(kd);
    sercon::init(kd);
    kmain::console_load(kd, cmd);
    file::init(kd);
    fslock::init(kd);
    vfs::offer_media();
    unixsock::init(kd);
    cap::init(kd);
    proc::init(kd);
    sys::init(kd);
    ftype::init(kd);
    nidx::init(kd);
    // nobus skips the bus and its demo notifications; notidemo matters only when the bus is
    // initialised.
    if (!on(kd, mode::nobus)) {
        bus::init(kd);
        if (on(kd, mode::notidemo)) {
            bus::noti_post(kd, 0, 1, 22, "Datenträger verbunden");
            bus::noti_post(kd, 0, 2, 21, "Aktualisierung bereit");
        }
    }
}

// Flags are the first 32-bit word at mbi; a non-zero command line is printed only through
// cmdline::print_masked.
void print_multiboot_line(u64 mbi, u64 cmd) {
    serial::puts("mb: flags=");
    serial::hex(kstate::get32(mbi));
    serial::puts("  cmd=");
    if (cmd == 0) serial::puts("(none)");
    else cmdline::print_masked(cmd);
    serial::nl();
}

// The sleep and wake test modes come first, each only when its mode word is on; the fixed stages
// follow in a set order.
void late_stages(Kd kd) {
    if (on(kd, mode::schlafpruef)) schlaf::pruef(kd, schlaf::frei_beim_start(kd));
    if (on(kd, mode::wachpruef)) wach::pruef(kd);
    if (on(kd, mode::wachmess)) wach::mess(kd);
    // The cycle argument is 2 when mode wach is also on, 1 otherwise.
    if (on(kd, mode::wacharm)) wach::arm(kd, on(kd, mode::wach) ? 2 : 1);
    if (on(kd, mode::wachzeit)) wach::zeit_arm(kd);
    if (on(kd, mode::schlafarm)) schlaf::arm_and_exit(kd);

    kmain::usb_hold(kd);
    hw::disk(kd);
    hwid::late(kd);
    smp::stage(kd);
    // After smp::stage the boot CPU's GS base and kernel stack are set again from sched, then
    // checked; the log shows ok or FALSCH.
    user::gs_set(sched::gs_soll(kd));
    sched::kstack_again(kd);
    serial::puts("smp: gs-basis kern 0 ");
    serial::puts(sched::gs_check(kd, user::gs_base()) ? "ok" : "FALSCH");
    serial::nl();

    kmain::vectors_smp(kd);
    kmain::ring3_smp(kd);
    kmain::busflut(kd);
    kmain::fpu_bench(kd);
    hv::stage(kd);
    kmain::hv_ring3(kd);
    kmain::ring3(kd);
    // The window manager's readiness picks stage_surface when not ready, stage_surface_hold when
    // it is.
    if (!gfx::wm_ready(kd)) gfx::stage_surface(kd);
    else gfx::stage_surface_hold(kd);
    gfx::stage_hold(kd);
    guard::report_aps(kd);
    fpu::report_aps(kd);
    bootmod::recheck(kd);
    usb::report(kd);

    if (on(kd, mode::hidlat)) {
        hidin::stage(kd);
        hidin::latenz(kd);
    }
    sercon::report(kd);
    // The crash is triggered only when both krach and krachjetzt are on.
    if (on(kd, mode::krach) && on(kd, mode::krachjetzt)) crash::knall(kd, 0);
}

}  // namespace

namespace kmain {

// The i-th 8-byte word of a table: at(v, 53) reads offset 424.
u64 at(u64 table, u64 i) { return kstate::get(table, 8 * i); }

// Serial comes up first so every later step can log; when probe fails the line is switched off and
// put only echoes to graphics.
void kernel_main(u64 mbi, u64 vectors_addr, Kd kd, u64 kernel_end, u64 gdt, u64 tss) {
    serial::init();
    serial::probe();
    serial::text(version::text(), version::len());
    serial::nl();
    serial::puts("krul kernel r62, profile kernel");
    serial::nl();

    // Boot addresses go into the state block before klog::init and before any stage reads them.
    kstate::set(kd, layout::VECTORS, vectors_addr);
    kstate::set(kd, layout::GDT, gdt);
    kstate::set(kd, layout::TSS, tss);
    kstate::set(kd, layout::KERNEL_END, kernel_end);
    klog::init(kd);

    u64 cmd = mem::cmdline(mbi);
    // Mode words are set from the command line here, before option_parsers and early_init, which
    // test them through on().
    cmdline::mode_of(kd, cmd);
    option_parsers(kd, cmd, mbi);
    early_init(kd, cmd);
    print_multiboot_line(mbi, cmd);

    // The TSS is installed with words 53 and 52 of the vector table, in that order, before the IDT
    // is built.
    idt::tss_install(gdt, tss, at(vectors_addr, 53), at(vectors_addr, 52));
    serial::puts("idt: ");
    serial::dec(idt::build(kd, vectors_addr));
    serial::puts(" gates, vector 8 IST");
    serial::nl();
    idt::pic_remap();
    idt::pic_mask(0xFC, 0xFF);
    serial::puts("pic: master 0x20, slave 0x28");
    serial::nl();
    u64 divisor = idt::pit_init(100);
    serial::puts("pit: 100 Hz, divisor ");
    serial::dec(divisor);
    serial::nl();

    memory(kd, mbi, kernel_end);
    hid_stage(kd);
    bootmod::stage(kd, mbi);
    hw::stage(kd);
    hw::blech_stage(kd);
    fpu::apply(kd);
    gfx::stage_graphics(kd, mbi);
    hwdiag::stage(kd, hw::cmd_copy(kd));
    grafik::stage(kd, hw::cmd_copy(kd));
    r3dtest::stage(kd, hw::cmd_copy(kd));
    if (on(kd, mode::blktab)) blkdev::print_table(kd);
    if (on(kd, mode::blkself)) blkdev::self_stage(kd);

    // Only bits 12 to 51 of the page root are kept, the table's physical address without flag
    // bits: 0x1005018 becomes 0x1005000.
    kstate::set(kd, layout::PAGE_ROOT, arch::page_root() & 0x000FFFFFFFFFF000ull);
    fpu::apply(kd);
    sched::init(kd);
    if (on(kd, mode::holdmeter)) meter::start(kd);
    // The idle task is created, started and registered as idle before user::setup and the GS base
    // line.
    u64 idle = sched::create(kd, sched::KIND_IDLE, 1, 0, 0);
    sched::start(kd, idle);
    sched::set_idle(kd, idle);
    user::setup(kd);
    serial::puts("user: gs-basis ");
    serial::hex(user::gs_base());
    serial::puts("  kstack ");
    serial::hex(sched::kstack_hier(kd));
    serial::nl();
    guard::apply(kd);
    guard::report(kd);
    fpu::report(kd);
    kaesni::apply(kd);
    kaesni::report(kd);
    kshani::apply(kd);
    kshani::report(kd);
    kchacha::apply(kd);
    kchacha::report(kd);
    if (on(kd, mode::shatest)) kshani::selftest(kd);
    if (on(kd, mode::aestest)) kaesni::selftest(kd);
    if (on(kd, mode::aesbench)) kaesni::bench(kd);
    if (on(kd, mode::argonbench)) kargon::bench(kd);

    if (on(kd, mode::ebpftest)) ebpftest::selftest(kd);
    if (on(kd, mode::ebpfbench)) ebpftest::bench(kd);
    ebpfhook_report(kd);
    if (on(kd, mode::ebpfdrop)) {
        ebpftest::load_drop_icmp(kd);
        ebpftest::drop_probe(kd);
    }
    // Programs are mapped here, before the stage calls below.
    proc::map_programs(kd);

    guard::raw_read(kd);
    guard::raw_exec(kd);
    provoke(kd);
    // ticks is where this sequence turns interrupts on, with IDT, PIC and PIT already set up.
    ticks(kd);
    clock(kd);
    scheduler(kd);
    keyboard(kd);
    processes(kd);
    capabilities(kd);
    handles(kd);
    handle_bench(kd);
    fuzzer(kd);
    asyncs(kd);
    async_bench(kd);
    vectors(kd);
    speicherdruck(kd);
    // hwdiag may park here when the copied command line asks for it.
    hwdiag::park_if_asked(kd, hw::cmd_copy(kd));

    users(kd);
    busround(kd);
    clipdemo(kd);
    power_stage(kd);
    aml::stage(kd);
    acpiev::stage(kd);
    susp::stage(kd);
    s3::stage(kd);
    if (on(kd, mode::evself)) acpiev::selftest(kd);
    if (on(kd, mode::evwait)) acpiev::wait_loop(kd, 9000);

    power_test(kd);
    filesystem(kd);
    crash::init(kd);
    asyncs_fs(kd);
    shell(kd);
    ata_disk(kd);
    netsvc::stage(kd);
    // The tunnel's keys from the command line are not kept past the network
    // stage, whether or not it configured a tunnel.
    wg::forget_keys(kd);
    usb_stage(kd);
    i2chid::stage(kd);
    ehci::stage(kd);
    hwdiag::park_after_usb(kd);
    if (on(kd, mode::ehcitest)) {
        ehci::selftest(kd);
        ehci::report(kd);
    }
    audio_stage(kd);
    hwid::stage(kd);
    moduls(kd);

    vesk(kd);
    // late_stages is the last stage before the closing line.
    late_stages(kd);

    // The last line is the kernel's alone: a task still writing (on this
    // CPU after a tick, or on another) waits for the line, which the
    // shutdown never gives back.
    serial::line_at(cpu::here(kd));
    meter::report(kd);
    serial::puts("kernel: done");
    serial::nl();
    power::shutdown(10);
}

// Logs the memory map summary, carves a heap of HEAP_FRAMES contiguous frames, then runs the frame
// and heap self tests.
void memory(Kd kd, u64 mbi, u64 kernel_end) {
    constexpr u64 HEAP_FRAMES = 64;
    serial::puts("kernel end: ");
    serial::hex(kernel_end);
    serial::nl();

    u64 entries = mem::scan(kd, mbi, kernel_end);
    mem::reserve_init(kd);
    u64 top = kstate::get(kd, layout::MEM_TOP);
    serial::puts("mmap: ");
    serial::dec(entries);
    serial::puts(" entries, ");
    serial::dec(kstate::get(kd, layout::MEM_USABLE) / 1024);
    serial::puts(" KiB usable, top=");
    serial::hex(top);
    serial::nl();
    serial::puts("frames: ");
    serial::dec(mem::frames_total(kd));
    serial::puts(" covered, ");
    serial::dec(mem::frames_free(kd));
    serial::puts(" free");
    serial::nl();
    serial::puts("mem: bitmap=");
    serial::dec(mem::bitmap_octets(kd));
    serial::puts(" octets  mapped=");
    serial::dec(mem::mapped_gib(kd));
    serial::puts(" GiB  of ");
    // Top in GiB, rounded up: exactly 5 GiB prints 5, one byte more prints 6.
    serial::dec(top / (1ull << 30) + (top % (1ull << 30) != 0 ? 1 : 0));
    serial::puts(" GiB");
    serial::nl();

    mem_stress_report(kd);

    // Without a run the heap stays unset: address 0 is not heap memory, and
    // every allocation then fails, which the heap test reports.
    u64 heap = mem::frame_run(kd, HEAP_FRAMES);
    // The size is HEAP_FRAMES times mem::FRAME when a run was found, else 0, and heap_init runs
    // only then.
    u64 heap_size = heap != 0 ? HEAP_FRAMES * mem::FRAME : 0;
    if (heap != 0) mem::heap_init(kd, heap, heap_size);
    serial::puts("heap: ");
    serial::hex(heap);
    serial::puts("  size=");
    serial::dec(heap_size);
    serial::nl();

    blk::cache_allow(kd);
    // Each self test returns non-zero for success; the result only decides the ok or FAILED line.
    bool frames_ok = mem::frame_selftest(kd) != 0;
    serial::puts("frame test: ");
    serial::puts(frames_ok ? "ok" : "FAILED");
    serial::nl();
    bool heap_ok = mem::heap_selftest(kd) != 0;
    serial::puts("heap test: ");
    serial::puts(heap_ok ? "ok" : "FAILED");
    serial::nl();
}

// Copies the value of script= into CONSOLE_SCRIPT, turning ';' into a newline and caret pairs into
// control bytes; returns its length, 0 when absent.
u64 console_load(Kd kd, u64 cmd) {
    constexpr u64 MAX = 4094;
    // Length and position are zeroed first, so a command line without script= leaves an empty
    // script.
    kstate::set(kd, layout::CONSOLE_SCRIPT_LEN, 0);
    kstate::set(kd, layout::CONSOLE_SCRIPT_POS, 0);
    // find returns 0 when the key is absent, otherwise the match's address; the value starts 7
    // bytes on, the key's length.
    u64 at = cmdline::find(cmd, "script=", 7);
    if (at == 0) return 0;
    u64 dst = kd + layout::CONSOLE_SCRIPT, n = 0;
    // Copying stops at the NUL or at MAX bytes; n < MAX is checked before each byte, so the
    // closing newline can bring n to 4095.
    for (u64 p = at + 7; kstate::get8(p) != 0 && n < MAX; ++p) {
        u64 c = kstate::get8(p);
        // next is the byte after c; at the last byte it is the NUL, outside 0x40..0x5F, so a
        // trailing '^' stays literal.
        u64 next = kstate::get8(p + 1);
        if (c == ';') {
            c = 0x0A;
        } else if (c == '^' && next >= 0x40 && next <= 0x5F) {
            // Caret notation: '^C' gives 0x03 and '^[' gives 0x1B; '^a' is out of range, so both
            // '^' and 'a' are copied.
            c = next - 0x40;
            ++p;
        }
        kstate::set8(dst + n++, c);
    }
    // A missing final newline is added: "ls;pwd" is stored as ls, newline, pwd, newline, with n =
    // 7.
    if (n > 0 && kstate::get8(dst + n - 1) != 0x0A) kstate::set8(dst + n++, 0x0A);
    kstate::set(kd, layout::CONSOLE_SCRIPT_LEN, n);
    return n;
}

}  // namespace kmain

// Unmangled entry that passes the six boot values on unchanged, kd as the Kd parameter.
extern "C" void KERNEL_MAIN(u64 mbi, u64 vectors, u64 kd, u64 kernel_end, u64 gdt, u64 tss) {
    kmain::kernel_main(mbi, vectors, kd, kernel_end, gdt, tss);
}
