// A Linux kernel from a bzImage as a guest: entered at its 64-bit entry in
// long mode with identity tables for 2 GiB, a four-entry GDT, the zero page
// and a fixed command line, then run pass by pass while it talks to the
// emulated devices. Also the zero-page self-test of the loader.
#include "kernel/hv/hv_linux.hpp"

#include "kernel/arch/machine.hpp"
#include "kernel/hv/hv.hpp"
#include "kernel/hv/hv_bz.hpp"
#include "kernel/hv/hv_dev.hpp"
#include "kernel/hv/hv_exit.hpp"
#include "kernel/hv/hv_vm.hpp"
#include "kernel/hv/vmcb.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/serial.hpp"

namespace hv {

namespace {

// The string is copied byte for byte, terminator included, into the buffer behind the per-CPU
// words, and bzload::zeropage is handed that buffer's address.
constexpr char CMDLINE[] = "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200 nokaslr keep_bootcon panic=-1";
// 82 visible characters plus the terminator: linux_cmdline returns 82 as the length, and the check
// below makes sure all 83 bytes fit in 0x80.
static_assert(sizeof(CMDLINE) == 83);
// The command-line buffer lies behind the per-CPU SVM words.
constexpr u64 CMDLINE_BUF = layout::HV_CPUS + layout::CPU_MAX * 4 * 8;
// The copied line, terminator included, must end before the VM records begin, because the buffer
// sits in the same host state as they do.
static_assert(CMDLINE_BUF + 0x80 <= layout::HV_VMS);

// Each pass may enter the guest PASS_BUDGET times. The boot stops after PASSES_MAX passes or after
// QUIET_MAX passes in a row that printed nothing, so there are at most 512 × 4096 = 2,097,152
// entries.
constexpr u64 PASSES_MAX = 512, QUIET_MAX = 32, PASS_BUDGET = 4096;

u64 buffer(Kd kd) { return kd + CMDLINE_BUF; }

void put64(u64 at, u64 v) { kstate::set(at, 0, v); }
void zero4k(u64 at) { machine::fill_words(at, 0, 512); }

}  // namespace

// Writes identity tables at guest-physical 0x13000..0x16FFF, which are offsets into the host view
// mem. One PML4 entry points at the PDPT at 0x14000, whose entries 0 and 1 point at page
// directories 0x15000 and 0x16000. Each directory holds 512 entries of 2 MiB (0x83: present,
// writable, page size). Entry t, j maps t GiB + j × 2 MiB, so t = 1, j = 3 gives 0x40600000. The
// return value becomes the guest's CR3.
u64 linux_paging(u64 mem) {
    for (u64 p = 0x13000; p <= 0x16000; p += 0x1000) zero4k(mem + p);
    put64(mem + 0x13000, 0x14003);
    put64(mem + 0x14000, 0x15003);
    put64(mem + 0x14008, 0x16003);
    for (u64 t = 0; t < 2; ++t)
        for (u64 j = 0; j < 512; ++j)
            put64(mem + 0x15000 + t * 0x1000 + 8 * j, (t * 0x40000000 + j * 0x200000) | 0x83);
    return 0x13000;
}

// The two descriptors fill GDT entries 2 and 3, matching the selectors 0x10 for CS and 0x18 for
// the data segments in linux_state. Entries 0 and 1 stay zero, and the returned 0x12000 becomes
// the GDTR base with limit 0x1F, four entries.
u64 linux_gdt(u64 mem) {
    zero4k(mem + 0x12000);
    put64(mem + 0x12010, 0x00AF9A000000FFFFull);
    put64(mem + 0x12018, 0x00CF92000000FFFFull);
    return 0x12000;
}

u64 linux_cmdline(u64 buf) {
    for (u64 i = 0; i < sizeof(CMDLINE); ++i) kstate::set8(buf + i, static_cast<u8>(CMDLINE[i]));
    return sizeof(CMDLINE) - 1;
}

// The guest starts with paging, PAE and long mode already on, so the tables and GDT are written
// into guest memory before the VMCB points at them. RSI carries the zero page address, as the
// 64-bit boot protocol expects.
void linux_state(Kd kd, u64 vm, u64 entry, u64 rsi) {
    const VmRecord& r = vm_at(kd, vm);
    u64 p = r.vmcb, mem = mem::kva(r.mem_base, r.pages * 4096), block = gpr_block(kd, vm);
    u64 cr3 = linux_paging(mem), gdt = linux_gdt(mem);
    vmcb::seg(p, vmcb::CS, 0x10, 0x29B, 0xFFFFFFFF, 0);
    const u64 data_segs[] = {vmcb::DS, vmcb::ES, vmcb::SS, vmcb::FS, vmcb::GS};
    for (u64 s : data_segs) vmcb::seg(p, s, 0x18, 0xC93, 0xFFFFFFFF, 0);
    vmcb::seg(p, vmcb::GDTR, 0, 0, 0x1F, gdt);
    vmcb::seg(p, vmcb::IDTR, 0, 0, 0xFFFF, 0);
    vmcb::seg(p, vmcb::LDTR, 0, 0x82, 0xFFFF, 0);
    vmcb::seg(p, vmcb::TR, 0, 0x8B, 0xFFFF, 0);
    vmcb::wr8(p, vmcb::CPL, 0);
    // CR4 0x20 is PAE, CR0 0x80000031 includes PE and PG (0x80000001), and EFER 0x1D00 includes
    // LME and LMA (0x500); these are the same bits the stage checks on its long mode guest.
    vmcb::wr(p, vmcb::CR4, 0x20);
    vmcb::wr(p, vmcb::CR3, cr3);
    vmcb::wr(p, vmcb::CR0, 0x80000031);
    vmcb::wr(p, vmcb::EFER, 0x1D00);
    // Only the always-one bit is set, so IF is clear and tick_inject injects nothing until the
    // guest enables interrupts itself.
    vmcb::wr(p, vmcb::RFLAGS, 2);
    vmcb::wr(p, vmcb::RIP, entry);
    vmcb::wr(p, vmcb::RSP, 0x1F000);
    vmcb::wr(p, vmcb::RAX, 0);
    vmcb::wr(p, vmcb::G_PAT, vmcb::G_PAT_VALUE);
    // Every general register is zeroed before RSI is set, so nothing from the slot's earlier guest
    // remains.
    for (u64 i = 0; i < GPR_WORDS; ++i) gpr_set(block, i, 0);
    gpr_set(block, G_RSI, rsi);
}

// Reports through serial and through value slots 50 to 60, which the stage compares. Returns
// VM_MAX when the check fails, the size overflows or no slot is free; otherwise it returns the
// slot, still holding the guest, for the caller to destroy.
u64 linux_boot(Kd kd, u64 image, u64 length) {
    u64 rc = bzload::check(image, length);
    say("hv: linux ");
    kv("check", rc);
    bool fields = length >= bzload::MIN_IMAGE;
    kx("ver", fields ? bzload::hdr_version(image) : 0);
    kv("setup", fields ? bzload::hdr_setup_sects(image) : 0);
    kv("pmbytes", fields ? bzload::pm_bytes(image, length) : 0);
    kv("initsize", fields ? bzload::hdr_init_size(image) : 0);
    if (rc != bzload::OK) {
        serial::nl();
        value_put(kd, 50, rc);
        return VM_MAX;
    }
    u64 need = bzload::need_bytes(image, length), want = bzload::want_bytes(image, length);
    u64 mib = 0;
    // want is rounded up to whole MiB: 0x1800001 + 0xFFFFF = 0x1900000, and shifting right by 20
    // gives 25. A want of 0 or an overflowing sum leaves mib at 0, and no VM is made.
    bool fits = want != 0 && add_ok(want, u64{0xFFFFF}, &mib);
    mib = fits ? mib >> 20 : 0;
    kv("need", need);
    kv("mib", mib);
    serial::nl();
    value_put(kd, 50, 0);
    value_put(kd, 51, mib);
    u64 vm = fits ? vm_create_big(kd, KIND_LINUX, 0, mib) : VM_MAX;
    if (vm >= VM_MAX) {
        say("hv: linux ");
        kv("slot", 99);
        serial::nl();
        return VM_MAX;
    }
    const VmRecord& r = vm_at(kd, vm);
    u64 size = r.pages * 4096, mem = mem::kva(r.mem_base, size);
    u64 loaded = bzload::load(mem, size, image, length);
    value_put(kd, 52, loaded);
    linux_cmdline(buffer(kd));
    u64 e = bzload::zeropage(mem, size, image, buffer(kd), 0, 0);
    // With O_OHNEE820, the byte at zero page offset 0x1E8 (the boot protocol's e820 entry count)
    // is cleared, and 0 is recorded in slot 53.
    if (on(kd, O_OHNEE820)) {
        kstate::set8(mem + bzload::ZERO_PAGE + 0x1E8, 0);
        e = 0;
    }
    value_put(kd, 53, e);
    u64 entry = bzload::entry_of(image, length);
    linux_state(kd, vm, entry, bzload::ZERO_PAGE);
    value_put(kd, 54, entry);
    say("hv: linux ");
    kv("slot", vm);
    kv("loaded", loaded);
    kv("e820", e);
    kx("entry", entry);
    kx("zp", bzload::ZERO_PAGE);
    serial::nl();

    u64 start = guest_out(kd), passes = 0, quiet = 0, last = STOP_BUDGET;
    for (;;) {
        u64 before = guest_out(kd);
        // The budget is reset before each pass because vm_run stores back whatever it left, often
        // 0.
        vset(kd, vm, VF_BUDGET, PASS_BUDGET);
        last = vm_run(kd, vm);
        ++passes;
        // A budget or halt stop leaves the VM runnable; any other reason, such as a sign-off or a
        // kill, ends the boot.
        if (last != STOP_BUDGET && last != STOP_HALT) break;
        // Counts consecutive passes in which the guest output counter did not move; any output
        // resets it.
        quiet = guest_out(kd) == before ? quiet + 1 : 0;
        if (quiet >= QUIET_MAX || passes >= PASSES_MAX) break;
    }
    value_put(kd, 57, passes);
    // Bytes the guest printed during this boot; wrap_sub keeps the difference right even if the
    // counter wrapped.
    u64 said = wrap_sub(guest_out(kd), start);
    u64 p = r.vmcb;
    guest_line_end();
    say("hv: linux ");
    kv("exits", vm_exits(kd, vm));
    kv("out", last);
    kv("state", vm_state(kd, vm));
    kx("rip", vmcb::rd(p, vmcb::RIP));
    kx("exitcode", r.last_exit);
    kv("said", said);
    kx("lastnpf", get(kd, LAST_NPF_REFUSED));
    kx("cr0", vmcb::rd(p, vmcb::CR0));
    kx("cr3", vmcb::rd(p, vmcb::CR3));
    kx("efer", vmcb::rd(p, vmcb::EFER));
    kv("decfail", get(kd, CR_DECODE_FAIL));
    serial::nl();
    u64 b = vdev_base(kd);
    value_put(kd, 55, said);
    value_put(kd, 56, vm_exits(kd, vm));
    value_put(kd, 58, r.ticks);
    value_put(kd, 59, vdev::rtc_reads(kd, b, vm));
    value_put(kd, 60, vdev::p61_reads(kd, b, vm));
    return vm;
}

// Builds a fake bzImage header in one frame plus a 36-frame (0x24000-byte) guest memory, then
// records in slots 30 to 36 what the loader made of them. If either allocation fails, whatever was
// taken is freed and no slot is written.
void zp_selftest(Kd kd) {
    u64 img = mem::frame_alloc(kd), run = mem::frame_run(kd, 36);
    if (img == 0 || run == 0) {
        if (img != 0) mem::frame_free(kd, img);
        if (run != 0) mem::frame_free_run(kd, run, 36);
        return;
    }
    vmcb::zero_page(img);
    for (u64 i = 0; i < 36; ++i) vmcb::zero_page(run + i * 4096);
    u64 i = mem::kva(img, 4096), m = mem::kva(run, 0x24000);
    // Header bytes at boot protocol offsets; multi-byte fields are written low byte first, such as
    // the version 0x020F at 0x206.
    kstate::set8(i + 0x1F1, 1);
    kstate::set8(i + 0x1F5, 0xC7);
    kstate::set8(i + 0x1FE, 0x55);
    kstate::set8(i + 0x1FF, 0xAA);
    kstate::set8(i + 0x201, 0x6A);
    const char magic[] = "HdrS";
    for (u64 k = 0; k < 4; ++k) kstate::set8(i + 0x202 + k, static_cast<u8>(magic[k]));
    kstate::set8(i + 0x206, 0x0F);
    kstate::set8(i + 0x207, 0x02);
    kstate::set8(i + 0x211, 1);
    kstate::set8(i + 0x232, 0x20);  // kernel_alignment 0x200000
    kstate::set8(i + 0x234, 1);
    kstate::set8(i + 0x236, 0x0F);
    kstate::set8(i + 0x238, 0xFF);  // cmdline_size 0x7FF
    kstate::set8(i + 0x239, 0x07);
    kstate::set8(i + 0x25B, 0x01);  // pref_address 0x1000000
    kstate::set8(i + 0x262, 0x40);  // init_size 0x400000
    value_put(kd, 30, bzload::check(i, 4096));
    // With the magic's first byte cleared, check must refuse the header (slot 31). The byte is
    // restored before the zero page is built.
    kstate::set8(i + 0x202, 0);
    value_put(kd, 31, bzload::check(i, 4096));
    kstate::set8(i + 0x202, 'H');
    linux_cmdline(buffer(kd));
    u64 e = bzload::zeropage(m, 0x24000, i, buffer(kd), 0, 0);
    u64 zp = m + bzload::ZERO_PAGE;
    value_put(kd, 32, bzload::zp_e820_entries(zp));
    value_put(kd, 33, bzload::zp_loader(zp));
    value_put(kd, 34, bzload::zp_cmdline_ptr(zp));
    // 0xC7 was written at 0x1F5 of the image, so finding it in the zero page shows that the setup
    // header was copied along.
    value_put(kd, 35, kstate::get8(zp + 0x1F5) == 0xC7 ? 1 : 0);
    u64 entry = bzload::entry_of(i, 4096);
    value_put(kd, 36, entry == wrap_add(bzload::plan(i, 4096), u64{0x200}) ? 1 : 0);
    say("hv: zp: ");
    kv("check", value_of(kd, 30));
    kv("need", bzload::need_bytes(i, 4096));
    kv("e820", e);
    kx("ent", entry);
    serial::nl();
    mem::frame_free(kd, img);
    mem::frame_free_run(kd, run, 36);
}

}  // namespace hv
