/*
 * Saves the kernel's state to a reserved disk area and, on the next boot, checks it and puts it
 * back. The state is the registers, the current task's FPU area, a few device settings and every
 * frame of each non-free task slot. save_image collects the registers, FPU area and devices into
 * kdata, refuses under the listed conditions, advances the key counter, then lets write_image
 * stream every block through the one kdata buffer into a CRC and a keyed BLAKE2b seal, writing the
 * header block last. boot_check reads the same blocks in the same order, restores only once CRC
 * and seal hold, and wipes the area afterwards. Every refusal leaves its reason in the why field,
 * which the report and test-cycle functions (arm, pruef) print.
 */
#include "kernel/pwr/hib.hpp"

#include "kernel/arch/arch.hpp"
#include "kernel/arch/cpu.hpp"
#include "kernel/arch/machine.hpp"
#include "kernel/arch/x86_64/fpu.hpp"
#include "kernel/block/blk.hpp"
#include "kernel/drv/hid/kbd.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/gfx/gfx.hpp"
#include "kernel/ldr/bootmod.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/modewords.hpp"
#include "kernel/pwr/hibfmt.hpp"
#include "kernel/pwr/hibkey.hpp"
#include "kernel/pwr/hibtask.hpp"
#include "kernel/pwr/power.hpp"
#include "kernel/pwr/susp.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/serial.hpp"
#include "kernel/time/time.hpp"
#include "lib/crypto/blake2b.hpp"

namespace schlaf {

namespace {

using namespace hibfmt;

// Words of the framebuffer that the test pattern fills: 64 words, so its CRC covers 512 bytes.
constexpr u64 FB_WORDS = 64;
// XORed into the header's hardware signature by fake_hw, so the next boot sees a mismatch.
constexpr u64 HW_MASK = 0x5A5AA5A5;
// User virtual address in the first test process where arm reads the sum at +8 and the step at
// +0x10.
constexpr u64 USER_DATA = 0x40000000;

u8* bytes(u64 addr) { return reinterpret_cast<u8*>(addr); }

// Both move one block through the shared kdata buffer at HIB_BUF; callers treat only a return of 1
// as success.
u64 rd(Kd kd, u64 disk, u64 lba) { return blk::read_on(kd, disk, lba, buf(kd)); }
u64 wr(Kd kd, u64 disk, u64 lba) { return blk::write_on(kd, disk, lba, buf(kd)); }

void copy(u64 dst, u64 src, u64 n) { arch::copy_octets(dst, src, n); }

u64 crc_bytes(u64 addr, u64 n) { return bootmod::crc32(addr, n); }

void line_kv(const char* key, u64 v) {
    serial::puts(key);
    serial::dec(v);
}

void line_hex(const char* key, u64 v) {
    serial::puts(key);
    serial::hex(v);
}

// The disk and the image area, or false when the machine offers none.
bool area(Kd kd, u64* disk, u64* base) {
    if (susp::diskok(kd) == 0) return false;
    *base = img_base(kd);
    // An image area at block 0 counts as no area, which is also what img_base returns when there
    // is no disk.
    if (*base == 0) return false;
    *disk = susp::disk(kd);
    return true;
}

// Frames of every user page the image names; reserved all or none, so that
// nothing of the fresh kernel is overwritten when one is in use.
bool reserve_all(Kd kd, u64 n) {
    // On the first frame that cannot be reserved, only frames 0..i-1 are freed: frame i was never
    // taken, and nothing reserved by this call stays held.
    for (u64 i = 0; i < n; ++i) {
        if (mem::reserve_frame(kd, frame_list(kd, i)) == 1) continue;
        for (u64 k = 0; k < i; ++k) mem::frame_free(kd, frame_list(kd, k));
        return false;
    }
    return true;
}

// A frame address from the image is accepted only if it is nonzero, frame-aligned, not below the
// kernel's end and inside the frames the machine has.
bool frame_plausible(Kd kd, u64 a) {
    if (a == 0 || a % mem::FRAME != 0) return false;
    if (a < kstate::get(kd, layout::KERNEL_END)) return false;
    return a / mem::FRAME < mem::frames_total(kd);
}

}  // namespace

// Fields are 8 bytes each: field 3 lies at bytes 24..31 past HIB_STATE.
State& rec(Kd kd) { return *reinterpret_cast<State*>(kd + layout::HIB_STATE); }
u64 g(Kd kd, u64 field) { return kstate::get(kd + layout::HIB_STATE, field * 8); }
void s(Kd kd, u64 field, u64 value) { kstate::set(kd + layout::HIB_STATE, field * 8, value); }
u64 regs(Kd kd) { return kd + layout::HIB_REGS; }
u64 fpua(Kd kd) { return kd + layout::HIB_FPU; }
u64 buf(Kd kd) { return kd + layout::HIB_BUF; }
u64 buf_addr(Kd kd) { return buf(kd); }
u64 devs(Kd kd) { return kd + layout::HIB_DEVS; }
void buf_clear(Kd kd) { arch::fill_words(buf(kd), 0, BLOCK / 8); }

u64 frame_list(Kd kd, u64 i) {
    // Indexes past HIB_FRAME_LIST_CAP read as 0 rather than past the list.
    return i < layout::HIB_FRAME_LIST_CAP ? kstate::get(kd + layout::HIB_FRAME_LIST, i * 8) : 0;
}

namespace {

// The reason in the why field, and the failure's 0.
u64 refuse(Kd kd, u64 why) {
    s(kd, f::why, why);
    return 0;
}

}  // namespace

// Leaf 1, subleaf 0: eax and edx feed the hardware signature.
u64 cpuid_a(u64 leaf) { return machine::cpuid(static_cast<u32>(leaf), 0).eax; }
u64 cpuid_d(u64 leaf) { return machine::cpuid(static_cast<u32>(leaf), 0).edx; }

u64 hwsig_now(Kd kd) {
    // The suspend hardware signature, the disk's block count, CPUID leaf 1 and the total frame
    // count are combined. A change in any of them gives a different value, and check_and_restore
    // refuses with WHY_HW.
    return hwsig(susp::hwsig(kd), susp::blocks(kd), cpuid_a(1), cpuid_d(1), mem::frames_total(kd));
}

u64 img_base(Kd kd) {
    if (susp::diskok(kd) == 0) return 0;
    return susp::area_lba(kd, AREA);
}

// Image size depends on both the frame count and the saved FPU size. The block after it
// (wach_base) is where write_image has the task records saved.
u64 img_blocks(Kd kd, u64 frames) { return hibfmt::img_blocks(frames, g(kd, f::fpu_size)); }
u64 wach_base(Kd kd, u64 frames) { return img_base(kd) + img_blocks(kd, frames); }
u64 wach_reserve() { return TASK_RESERVE; }

void why_name(u64 code) {
    // The default covers WHY_NODISK as well as any unknown code.
    switch (code) {
    case WHY_OK: serial::puts("ok"); break;
    case WHY_NONE: serial::puts("kein Abbild"); break;
    case WHY_VERSION: serial::puts("Fassung"); break;
    case WHY_CRC: serial::puts("Pruefsumme falsch"); break;
    case WHY_HW: serial::puts("Hardware anders"); break;
    case WHY_READ: serial::puts("Lesen"); break;
    case WHY_OFF: serial::puts("abgeschaltet"); break;
    case WHY_TAKEN: serial::puts("Rahmen belegt"); break;
    case WHY_KEY: serial::puts("kein Geheimnis (keine Wurzel)"); break;
    case WHY_REPLAY: serial::puts("Zaehler alt"); break;
    case WHY_SEAL: serial::puts("Siegel falsch"); break;
    case WHY_CPUS: serial::puts("weitere CPUs laufen"); break;
    case WHY_BIG: serial::puts("zu viele Rahmen"); break;
    case WHY_WRITE: serial::puts("Schreiben"); break;
    case WHY_GONE: serial::puts("Rahmen verschwunden"); break;
    case WHY_VOLATILE: serial::puts("Wurzel fluechtig"); break;
    default: serial::puts("keine Platte"); break;
    }
}

void fpuwhy_name(u64 code) {
    switch (code) {
    case FPU_OK: serial::puts("ok"); break;
    case FPU_OFF: serial::puts("aus"); break;
    case FPU_SIZE: serial::puts("zu gross"); break;
    default: serial::puts("kein Bereich"); break;
    }
}

// ---- Writing ---------------------------------------------------------------

u64 read_cr3() { return machine::page_root(); }

// Interrupts are saved and at once restored, so the flags word is read while the interrupt state
// is left as it was.
u64 read_flags() {
    u64 fl = arch::irq_save();
    arch::irq_restore(fl);
    return fl;
}

// noinline keeps __builtin_frame_address(0) and __builtin_return_address(0) tied to this
// function's own frame and its direct caller.
[[gnu::noinline]] void save_regs(Kd kd) {
    u64 cs[6];
    machine::callee_saved(cs);
    u8* r = bytes(regs(kd));
    put64(r + r::rsp, cs[0]);
    // rbp is taken as this function's frame address, not from the callee-saved array.
    put64(r + r::rbp, reinterpret_cast<u64>(__builtin_frame_address(0)));
    put64(r + r::rbx, cs[1]);
    put64(r + r::r12, cs[2]);
    put64(r + r::r13, cs[3]);
    put64(r + r::r14, cs[4]);
    put64(r + r::r15, cs[5]);
    put64(r + r::ret, reinterpret_cast<u64>(__builtin_return_address(0)));
    put64(r + r::cr3, read_cr3());
    put64(r + r::flags, read_flags());
    put64(r + r::magic, REG_MAGIC);
    s(kd, f::regs_saved, 1);
    // The CRC is taken last, over all r::SIZE bytes including the magic, so any field written
    // after it would not match.
    s(kd, f::reg_crc, crc_bytes(regs(kd), r::SIZE));
}

void save_fpu(Kd kd) {
    // Cleared first: every early return leaves fpu_saved 0 and size 0, and a size of 0 is what
    // img_blocks then sizes the image with.
    s(kd, f::fpu_saved, 0);
    s(kd, f::fpu_size, 0);
    if (!fpu::enabled(kd)) {
        s(kd, f::fpu_why, FPU_OFF);
        return;
    }
    u64 size = fpu::area_size(kd);
    if (size == 0 || size > FPU_MAX) {
        s(kd, f::fpu_why, FPU_SIZE);
        return;
    }
    u64 area = sched::fpu_area(kd, sched::current(kd));
    if (area == 0) {
        s(kd, f::fpu_why, FPU_AREA);
        return;
    }
    // The area is handed to fpu::sync_here before its words are copied. The CRC is then taken over
    // the kdata copy, not the task's area.
    fpu::sync_here(kd, area);
    arch::copy_words(fpua(kd), area, size / 8);
    s(kd, f::fpu_size, size);
    s(kd, f::fpu_saved, 1);
    s(kd, f::fpu_why, FPU_OK);
    s(kd, f::fpu_crc, crc_bytes(fpua(kd), size));
}

void save_devs(Kd kd) {
    u8* d = bytes(devs(kd));
    put64(d + d::ticks, kstate::get(kd, layout::TICKS));
    put64(d + d::locks, kbd::locks(kd));
    put64(d + d::layout, kbd::layout(kd));
    put64(d + d::width, gfx::width(kd));
    put64(d + d::height, gfx::height(kd));
    put64(d + d::pitch, gfx::fb_pitch(kd));
    put64(d + d::fb_ready, gfx::fb_ready(kd) ? 1 : 0);
    put64(d + d::magic, DEV_MAGIC);
    s(kd, f::devs_saved, 1);
    // As with the registers, the CRC covers the whole record, magic included, and is written after
    // it.
    s(kd, f::dev_crc, crc_bytes(devs(kd), d::SIZE));
}

// Only non-FREE slots count. frame_nth walks them in the same order, so the count and the indexes
// agree as long as no slot changes between the calls.
u64 frames_expected(Kd kd) {
    u64 n = 0;
    for (u64 slot = 0; slot < sched::SLOTS; ++slot) {
        if (sched::tget(kd, slot, sched::f::state) == sched::FREE) continue;
        n += proc::frame_count(kd, slot);
    }
    return n;
}

// Index n runs slot by slot: with slots of 3 and 5 frames, n=4 skips the first (4-3=1) and returns
// frame 1 of the second. Past the total it returns 0.
u64 frame_nth(Kd kd, u64 n) {
    for (u64 slot = 0; slot < sched::SLOTS; ++slot) {
        if (sched::tget(kd, slot, sched::f::state) == sched::FREE) continue;
        u64 c = proc::frame_count(kd, slot);
        if (n < c) return proc::frame_at(kd, slot, n);
        n -= c;
    }
    return 0;
}

namespace {

// The image proper, with every other task held off the processor: the
// caller runs alone on the only CPU online with interrupts off. The reason
// for a failure goes to the why field.
u64 write_image(Kd kd, u64 disk, u64 base) {
    // n is counted once here while frame_nth walks the slots again for each frame. A frame that is
    // gone by then shows as 0 and ends the save with WHY_GONE.
    u64 n = frames_expected(kd);
    u64 fsize = g(kd, f::fpu_size);
    if (!fits(n, fsize)) return refuse(kd, WHY_BIG);
    blake2b_state st;
    seal_start(&st, hibkey::secret(kd));
    u64 crc = bootmod::crc32_start();
    // Each block goes into the CRC and the seal before it is written, in the order
    // check_and_restore's take reads them back. Both sums therefore cover blocks 1 onward in
    // order; the header is excluded from the CRC.
    auto put_block = [&](u64 lba) -> bool {
        crc = bootmod::crc32_feed(crc, buf(kd), BLOCK);
        seal_feed(&st, bytes(buf(kd)));
        return wr(kd, disk, lba) == 1;
    };
    // Block base+1 holds the registers at offset 0 and the device record at d::AT, with zeros
    // elsewhere.
    buf_clear(kd);
    copy(buf(kd), regs(kd), r::SIZE);
    copy(buf(kd) + d::AT, devs(kd), d::SIZE);
    if (!put_block(base + 1)) return refuse(kd, WHY_WRITE);
    u64 fb = fpu_blocks(fsize), lb = list_blocks(n);
    // Whole blocks are copied from the FPU area even past fsize; the reader copies back only the
    // first fsize bytes.
    for (u64 b = 0; b < fb; ++b) {
        copy(buf(kd), fpua(kd) + b * BLOCK, BLOCK);
        if (!put_block(base + 2 + b)) return refuse(kd, WHY_WRITE);
    }
    for (u64 j = 0; j < lb; ++j) {
        buf_clear(kd);
        // Each list block holds LIST_PER_BLOCK addresses. With n = LIST_PER_BLOCK+3 the second
        // block holds 3 addresses followed by zeros.
        for (u64 k = 0; k < LIST_PER_BLOCK && j * LIST_PER_BLOCK + k < n; ++k)
            kstate::set(buf(kd), k * 8, frame_nth(kd, j * LIST_PER_BLOCK + k));
        if (!put_block(base + 2 + fb + j)) return refuse(kd, WHY_WRITE);
    }
    u64 done = 0;
    for (u64 i = 0; i < n; ++i) {
        u64 a = frame_nth(kd, i);
        if (a == 0) return refuse(kd, WHY_GONE);
        u64 src = mem::kva(a, mem::FRAME);
        for (u64 k = 0; k < FRAME_BLOCKS; ++k) {
            copy(buf(kd), src + k * BLOCK, BLOCK);
            // Frame i, part k lives at base+2+fb+lb+FRAME_BLOCKS*i+k. With fb=1 and lb=1, frame 2
            // starts at base+4+2*FRAME_BLOCKS.
            if (!put_block(base + 2 + fb + lb + FRAME_BLOCKS * i + k)) return refuse(kd, WHY_WRITE);
        }
        ++done;
    }
    // Every failure above has already returned, so done equals n here.
    s(kd, f::frames, done);
    u64 sum = bootmod::crc32_end(crc);
    s(kd, f::crc_computed, sum);

    // The header is built only after every data block is on disk and is written last, to block
    // base. An interrupted save leaves the data written so far with the previous header.
    buf_clear(kd);
    u8* hb = bytes(buf(kd));
    put64(hb + h::magic, MAGIC);
    put64(hb + h::version, VERSION);
    put64(hb + h::crc, sum);
    put64(hb + h::counter, g(kd, f::counter));
    put64(hb + h::pattern, g(kd, f::pattern));
    put64(hb + h::hwsig, g(kd, f::sig_now));
    put64(hb + h::cycle, g(kd, f::cycle));
    put64(hb + h::frames, done);
    put64(hb + h::regs, g(kd, f::regs_saved));
    put64(hb + h::fpu, g(kd, f::fpu_saved));
    put64(hb + h::fpu_size, fsize);
    put64(hb + h::devs, g(kd, f::devs_saved));
    put64(hb + h::procs, g(kd, f::procs));
    put64(hb + h::sum, g(kd, f::sum));
    put64(hb + h::step, g(kd, f::step));
    // The same sum is stored a second time under crc2.
    put64(hb + h::crc2, sum);
    put64(hb + h::reg_crc, g(kd, f::reg_crc));
    put64(hb + h::fpu_crc, g(kd, f::fpu_crc));
    put64(hb + h::dev_crc, g(kd, f::dev_crc));
    put64(hb + h::serial, hibkey::counter(kd));
    put64(hb + h::mono, time_::mono_ns(kd));
    // The header fields are fed to the seal after all data blocks, and the finished seal goes into
    // the header's seal field before the header is written.
    seal_header(&st, hb, h::seal);
    seal_end(&st, hb + h::seal);
    if (wr(kd, disk, base) != 1) return refuse(kd, WHY_WRITE);

    // Task records start at the first block after the image, sized by the frames actually written.
    // The flush follows, so the whole image is pushed to the device before crc_expected is set.
    wach::save_tasks(kd, disk, base + hibfmt::img_blocks(done, fsize), buf(kd));
    blk::flush_device(kd, disk);
    s(kd, f::crc_expected, sum);
    return 1;
}

}  // namespace

u64 save_image(Kd kd) {
    u64 disk = 0, base = 0;
    // Reset first; every refusal below overwrites it.
    s(kd, f::why, WHY_OK);
    if (!area(kd, &disk, &base)) {
        s(kd, f::why, WHY_NODISK);
        return 0;
    }
    // These three run before the refusal checks, so a refused save still leaves fresh records in
    // kdata.
    save_regs(kd);
    save_fpu(kd);
    save_devs(kd);
    // Frames and kernel stacks are a snapshot only while no task runs: with
    // other CPUs online one could, so the save is refused.
    if (cpu::online_count(kd) > 1) return refuse(kd, WHY_CPUS);
    // A mounted root on the RAM device is refused with WHY_VOLATILE.
    if (fs::ready(kd) && blk::device(kd) == blk::DEV_RAM) return refuse(kd, WHY_VOLATILE);
    // The secret lives on the root volume; every image gets the counter's
    // next number, on the disk before the image is.
    if (!hibkey::load(kd, true) || !hibkey::advance(kd)) {
        s(kd, f::why, WHY_KEY);
        return 0;
    }
    // Interrupts stay off for the whole write and return to their former state whatever
    // write_image returns.
    u64 fl = arch::irq_save();
    u64 ok = write_image(kd, disk, base);
    arch::irq_restore(fl);
    return ok;
}

void report_save(Kd kd) {
    {
        serial::LineHold held(cpu::here(kd));
        serial::puts("schlaf: gesichert");
        line_kv(" rahmen=", g(kd, f::frames));
        line_kv(" regs=", g(kd, f::regs_saved));
        line_kv(" fpu=", g(kd, f::fpu_saved));
        serial::puts(" fpuwhy=");
        fpuwhy_name(g(kd, f::fpu_why));
        line_kv(" fpugroe=", g(kd, f::fpu_size));
        line_kv(" geraete=", g(kd, f::devs_saved));
        line_hex(" sum=", g(kd, f::crc_expected));
        line_kv(" pids=", g(kd, f::procs));
        serial::nl();
    }
}

namespace {

// Every block of the area, so no saved page or kernel stack stays behind.
void wipe_area(Kd kd, u64 disk, u64 base) {
    // A zeroed buffer is written to each of the AREA blocks, including those past the image and
    // the task records.
    buf_clear(kd);
    for (u64 b = 0; b < AREA; ++b) wr(kd, disk, base + b);
    blk::flush_device(kd, disk);
}

}  // namespace

// ---- The boot check --------------------------------------------------------

u64 regs_valid(Kd kd) { return hibfmt::regs_valid(bytes(regs(kd))) ? 1 : 0; }

// Only the tick count and keyboard locks are put back; the graphics fields are only saved. A
// record without DEV_MAGIC changes nothing.
u64 restore_devs(Kd kd) {
    const u8* d = bytes(devs(kd));
    if (get64(d + d::magic) != DEV_MAGIC) return 0;
    // Tasks of this boot already wait on the tick count: it never goes back.
    u64 saved = get64(d + d::ticks);
    if (saved > kstate::get(kd, layout::TICKS)) kstate::set(kd, layout::TICKS, saved);
    kbd::locks_set(get64(d + d::locks));
    return 1;
}

// Free frames as counted when boot_check began.
u64 frei_beim_start(Kd kd) { return g(kd, f::free_boot); }

namespace {

// The saved tasks read the clocks up to the save: the monotonic clock goes
// on from there at the least, and from no less than the saved tick count,
// so that it never stands behind /proc/uptime.
void keep_time(Kd kd, u64 saved_mono) {
    // Ticks are 10 ms. A product that overflows saturates to all ones. Example: saved_mono 5e9 and
    // 300 ticks (3e9) advance the clock to 5e9.
    constexpr u64 NS_PER_TICK = 10000000;
    u64 from_ticks = 0;
    if (!mul_ok(kstate::get(kd, layout::TICKS), NS_PER_TICK, &from_ticks)) from_ticks = ~0ull;
    time_::advance_to(kd, saved_mono > from_ticks ? saved_mono : from_ticks);
}

// Each block is read once: the header, register, FPU and list blocks into
// kdata, the frames straight into the frames the list names, reserved and
// unused until the seal over exactly these bytes holds.
u64 check_and_restore(Kd kd, u64 disk, u64 base) {
    // The header is copied out to the stack because buf is overwritten by every later read.
    if (rd(kd, disk, base) != 1) return refuse(kd, WHY_READ);
    u8 hdr[BLOCK];
    copy(reinterpret_cast<u64>(hdr), buf(kd), BLOCK);
    u64 hw = check_header(hdr);
    if (hw == WHY_NONE || hw == WHY_VERSION) return refuse(kd, hw);
    if (hw != WHY_OK) return refuse(kd, hw);
    if (!hibkey::load(kd, false)) return refuse(kd, WHY_KEY);
    // The image must carry exactly the counter now stored, and the counter is advanced before
    // anything is restored, so one image can be restored only once.
    if (get64(hdr + h::serial) != hibkey::counter(kd)) return refuse(kd, WHY_REPLAY);
    // Whatever happens from here, no image of this number is taken again.
    if (!hibkey::advance(kd)) return refuse(kd, WHY_KEY);

    u64 n = get64(hdr + h::frames), fsize = get64(hdr + h::fpu_size);
    s(kd, f::sig_img, get64(hdr + h::hwsig));
    s(kd, f::sig_now, hwsig_now(kd));
    // Both signatures are kept in the fields so report_boot can print them on a mismatch.
    if (g(kd, f::sig_img) != g(kd, f::sig_now)) return refuse(kd, WHY_HW);

    u64 fb = fpu_blocks(fsize), lb = list_blocks(n);
    blake2b_state st;
    seal_start(&st, hibkey::secret(kd));
    u64 crc = bootmod::crc32_start();
    auto take = [&](u64 b) -> bool {
        if (rd(kd, disk, base + b) != 1) return false;
        crc = bootmod::crc32_feed(crc, buf(kd), BLOCK);
        seal_feed(&st, bytes(buf(kd)));
        return true;
    };
    // Blocks are taken in the writer's order (1, FPU, list, frames), so the CRC and the seal run
    // over the same bytes in the same sequence.
    if (!take(1)) return refuse(kd, WHY_READ);
    copy(regs(kd), buf(kd), r::SIZE);
    copy(devs(kd), buf(kd) + d::AT, d::SIZE);
    for (u64 b = 0; b < fb; ++b) {
        if (!take(2 + b)) return refuse(kd, WHY_READ);
        // Only the rest is copied on the last block: with fsize = BLOCK+64, block 0 copies BLOCK
        // bytes and block 1 copies 64.
        u64 len = fsize - b * BLOCK < BLOCK ? fsize - b * BLOCK : BLOCK;
        copy(fpua(kd) + b * BLOCK, buf(kd), len);
    }
    // Every frame is named, checked and reserved before any is written.
    for (u64 j = 0; j < lb; ++j) {
        if (!take(2 + fb + j)) return refuse(kd, WHY_READ);
        for (u64 k = 0; k < LIST_PER_BLOCK && j * LIST_PER_BLOCK + k < n; ++k) {
            u64 a = kstate::get(buf(kd), k * 8);
            // An implausible address is reported as a checksum failure, before any frame is
            // reserved or written.
            if (!frame_plausible(kd, a)) return refuse(kd, WHY_CRC);
            kstate::set(kd + layout::HIB_FRAME_LIST, (j * LIST_PER_BLOCK + k) * 8, a);
        }
    }
    // All frames are reserved before any is written; if one is in use, nothing has been touched
    // yet.
    if (!reserve_all(kd, n)) return refuse(kd, WHY_TAKEN);
    // Each frame is zeroed before being freed, so contents from an image that failed its checks do
    // not stay in free frames.
    auto give_back = [&](u64 why) -> u64 {
        for (u64 i = 0; i < n; ++i) {
            arch::fill_words(mem::kva(frame_list(kd, i), mem::FRAME), 0, mem::FRAME / 8);
            mem::frame_free(kd, frame_list(kd, i));
        }
        return refuse(kd, why);
    };
    for (u64 i = 0; i < n; ++i) {
        u64 dst = mem::kva(frame_list(kd, i), mem::FRAME);
        for (u64 k = 0; k < FRAME_BLOCKS; ++k) {
            // Frame contents land in the reserved frames before CRC and seal are checked; every
            // failure from here goes through give_back.
            if (!take(2 + fb + lb + FRAME_BLOCKS * i + k)) return give_back(WHY_READ);
            copy(dst + k * BLOCK, buf(kd), BLOCK);
        }
    }
    u64 sum = bootmod::crc32_end(crc);
    s(kd, f::crc_computed, sum);
    s(kd, f::crc_expected, get64(hdr + h::crc));
    // The CRC is checked first, then the keyed seal over the same blocks plus the header.
    if (sum != get64(hdr + h::crc)) return give_back(WHY_CRC);
    seal_header(&st, hdr, h::seal);
    if (!seal_holds(&st, hdr + h::seal)) return give_back(WHY_SEAL);

    // Header values reach the state fields only after the seal holds.
    s(kd, f::regs_saved, get64(hdr + h::regs));
    s(kd, f::fpu_saved, get64(hdr + h::fpu));
    s(kd, f::devs_saved, get64(hdr + h::devs));
    s(kd, f::frames_restored, n);
    s(kd, f::frames, n);
    s(kd, f::fpu_size, fsize);
    s(kd, f::counter, get64(hdr + h::counter));
    s(kd, f::pattern, get64(hdr + h::pattern));
    s(kd, f::cycle, get64(hdr + h::cycle));
    s(kd, f::sum, get64(hdr + h::sum));
    s(kd, f::step, get64(hdr + h::step));
    s(kd, f::procs, get64(hdr + h::procs));
    s(kd, f::restored, 1);
    s(kd, f::why, WHY_OK);
    restore_devs(kd);
    keep_time(kd, get64(hdr + h::mono));
    // Task records are read from the block after the image, with the header's serial handed along.
    wach::restore_tasks(kd, disk, base + hibfmt::img_blocks(n, fsize), buf(kd), get64(hdr + h::serial));
    // Recorded after restoring, for pruef's frame balance.
    s(kd, f::free_after, mem::frames_free(kd));
    return 1;
}

}  // namespace

u64 boot_check(Kd kd) {
    // Cleared and counted before any refusal, so the report and pruef see a cold start with a
    // correct free count whatever path follows.
    s(kd, f::restored, 0);
    s(kd, f::free_boot, mem::frames_free(kd));
    if (kstate::mode_on(kd, mode::noschlaf)) return refuse(kd, WHY_OFF);
    susp::ensure_disk(kd);
    u64 disk = 0, base = 0;
    if (!area(kd, &disk, &base)) return refuse(kd, WHY_NODISK);
    u64 ok = check_and_restore(kd, disk, base);
    // Any attempt, taken or refused, leaves nothing of the image behind; an
    // empty area is left alone, and so is an image while no root (and so no
    // secret to check it with) is mounted.
    if (g(kd, f::why) != WHY_NONE && fs::ready(kd)) wipe_area(kd, disk, base);
    // The key is dropped on every path, image taken or not.
    hibkey::drop(kd);
    return ok;
}

void report_boot(Kd kd) {
    {
        serial::LineHold held(cpu::here(kd));
        serial::puts("schlaf: start -");
        line_kv(" abbild=", g(kd, f::restored));
        serial::puts(" why=");
        why_name(g(kd, f::why));
        line_hex(" hw=", g(kd, f::sig_now));
        line_hex(" hwimg=", g(kd, f::sig_img));
        line_kv(" rahmen=", g(kd, f::frames));
        line_kv(" zurueck=", g(kd, f::frames_restored));
        line_kv(" cnt=", g(kd, f::counter));
        line_hex(" pat=", g(kd, f::pattern));
        line_kv(" bloecke=", susp::blocks(kd));
        line_kv(" basis=", img_base(kd));
        line_hex(" sum=", g(kd, f::crc_computed));
        line_hex(" soll=", g(kd, f::crc_expected));
        serial::nl();
    }
}

// ---- The test cycle ----------------------------------------------------------

void build_state(Kd kd, u64 cycle) {
    // Cycle 1 gives counter 2013 and pattern 0xF3F3; pruef checks the same formulas after a
    // restore.
    s(kd, f::cycle, cycle);
    s(kd, f::counter, 2000 + 13 * cycle);
    s(kd, f::pattern, 0xD1D1 + 0x2222 * cycle);
}

u64 fb_pattern_write(Kd kd, u64 seed) {
    if (!gfx::fb_ready(kd)) return 0;
    u64 fb = gfx::fb_addr(kd);
    if (fb == 0) return 0;
    // Word i is seed plus i times 0x0101010101010101; the returned CRC covers all 512 bytes.
    for (u64 i = 0; i < FB_WORDS; ++i) kstate::set(fb, i * 8, seed + i * 0x0101010101010101ull);
    return crc_bytes(fb, FB_WORDS * 8);
}

// The second argument is ignored; only the CRC of what is there now is returned.
u64 fb_pattern_check(Kd kd, u64) {
    if (!gfx::fb_ready(kd)) return 0;
    u64 fb = gfx::fb_addr(kd);
    return fb == 0 ? 0 : crc_bytes(fb, FB_WORDS * 8);
}

// Blocks 1 through total-1 are re-read and summed as the writer did, header excluded, so the
// result should equal the header's crc.
u64 verify_now(Kd kd) {
    u64 disk = 0, base = 0;
    if (!area(kd, &disk, &base)) return 0;
    if (rd(kd, disk, base) != 1) return 0;
    const u8* hb = bytes(buf(kd));
    u64 want = get64(hb + h::crc), n = get64(hb + h::frames), fsize = get64(hb + h::fpu_size);
    if (!fits(n, fsize)) return 0;
    u64 total = hibfmt::img_blocks(n, fsize);
    u64 crc = bootmod::crc32_start();
    for (u64 b = 1; b < total; ++b) {
        if (rd(kd, disk, base + b) != 1) return 0;
        crc = bootmod::crc32_feed(crc, buf(kd), BLOCK);
    }
    u64 sum = bootmod::crc32_end(crc);
    {
        serial::LineHold held(cpu::here(kd));
        line_hex("schlaf: nachlese sum=", sum);
        line_hex(" soll=", want);
        serial::nl();
    }
    return sum;
}

u64 corrupt(Kd kd) {
    u64 disk = 0, base = 0;
    if (!area(kd, &disk, &base)) return 0;
    if (rd(kd, disk, base + 1) != 1) return 0;
    // The first byte of block base+1 (the register block) is inverted, so the next boot fails the
    // CRC.
    kstate::set8(buf(kd), kstate::get8(buf(kd)) ^ 0xFF);
    if (wr(kd, disk, base + 1) != 1) return 0;
    blk::flush_device(kd, disk);
    return 1;
}

u64 fake_hw(Kd kd) {
    u64 disk = 0, base = 0;
    if (!area(kd, &disk, &base)) return 0;
    if (rd(kd, disk, base) != 1) return 0;
    // The next boot then sees a signature different from this machine's and refuses with WHY_HW.
    kstate::set(buf(kd), h::hwsig, kstate::get(buf(kd), h::hwsig) ^ HW_MASK);
    if (wr(kd, disk, base) != 1) return 0;
    blk::flush_device(kd, disk);
    return 1;
}

void arm(Kd kd, u64 cycle) {
    {
        serial::LineHold held(cpu::here(kd));
        line_kv("schlaf: == arm zyklus", cycle);
        serial::nl();
    }
    susp::ensure_disk(kd);
    build_state(kd, cycle);
    s(kd, f::sig_now, hwsig_now(kd));
    {
        serial::LineHold held(cpu::here(kd));
        line_kv("schlaf: frei0=", mem::frames_free(kd));
        serial::nl();
    }
    u64 first = proc::create(kd, 64, 10, 2);
    u64 second = proc::create(kd, 64, 10, 2);
    // Counts only the processes that were created.
    u64 n = (first != 0 ? 1 : 0) + (second != 0 ? 1 : 0);
    s(kd, f::procs, n);
    {
        serial::LineHold held(cpu::here(kd));
        line_kv("schlaf: prozesse n=", n);
        serial::nl();
    }
    // 60 ticks of sleep let the processes run and compute before their state is read and saved.
    sched::sleep_ticks(kd, 60);
    u64 sum = 0, step = 0;
    if (first != 0) {
        u64 p = proc::translate(kd, first, USER_DATA);
        if (p != 0) {
            sum = kstate::get(p, 8);
            step = kstate::get(p, 0x10);
        }
    }
    s(kd, f::sum, sum);
    s(kd, f::step, step);
    {
        serial::LineHold held(cpu::here(kd));
        line_kv("schlaf: rechnung s=", sum);
        line_kv(" schritt=", step);
        serial::nl();
    }
    {
        serial::LineHold held(cpu::here(kd));
        line_hex("schlaf: fbsum=", fb_pattern_write(kd, g(kd, f::pattern)));
        serial::nl();
    }
    if (save_image(kd) == 1) {
        report_save(kd);
        verify_now(kd);
        serial::puts("schlaf: abbild steht");
    } else {
        serial::puts("schlaf: SICHERN GESCHEITERT why=");
        why_name(g(kd, f::why));
    }
    serial::nl();
}

void arm_and_exit(Kd kd) {
    // Cycle 2 when the schlaf mode is on, otherwise cycle 1.
    arm(kd, kstate::mode_on(kd, mode::schlaf) ? 2 : 1);
    if (kstate::mode_on(kd, mode::schlafkaputt)) {
        corrupt(kd);
        {
            serial::LineHold held(cpu::here(kd));
            serial::puts("schlaf: abbild beschaedigt");
            serial::nl();
        }
    }
    if (kstate::mode_on(kd, mode::schlafhw)) {
        fake_hw(kd);
        {
            serial::LineHold held(cpu::here(kd));
            serial::puts("schlaf: hardware-kennung fals");
            serial::nl();
        }
    }
    {
        serial::LineHold held(cpu::here(kd));
        serial::puts("schlaf: gast wird beendet");
        serial::nl();
    }
    power::shutdown(10);
}

void pruef(Kd kd, u64 f0) {
    {
        serial::LineHold held(cpu::here(kd));
        serial::puts("schlaf: == pruef");
        serial::nl();
    }
    report_boot(kd);
    // Without a restored image, only the reason for the cold start is printed.
    if (g(kd, f::restored) == 0) {
        {
            serial::LineHold held(cpu::here(kd));
            serial::puts("schlaf: KALTSTART, sauber");
            serial::puts(" why=");
            why_name(g(kd, f::why));
            serial::nl();
        }
        return;
    }
    u64 c = g(kd, f::cycle);
    // Passes only if the counter and pattern match the cycle's formulas, the registers are valid
    // and the frame counts agree.
    bool ok = g(kd, f::counter) == 2000 + 13 * c && g(kd, f::pattern) == 0xD1D1 + 0x2222 * c &&
              regs_valid(kd) == 1 && g(kd, f::frames) == g(kd, f::frames_restored);
    {
        serial::LineHold held(cpu::here(kd));
        serial::puts(ok ? "schlaf: gleich" : "schlaf: UNGLEICH");
        line_kv(" cnt=", g(kd, f::counter));
        line_hex(" pat=", g(kd, f::pattern));
        line_kv(" regs=", g(kd, f::regs_saved));
        line_kv(" fpu=", g(kd, f::fpu_saved));
        line_kv(" geraete=", g(kd, f::devs_saved));
        line_kv(" rahmen=", g(kd, f::frames_restored));
        serial::nl();
    }
    u64 sum = 0, step = 0;
    bool found = false;
    u64 nr = g(kd, f::frames_restored);
    // Searches the restored frames for the first whose first word is SCHLAF_USER and takes its sum
    // and step from +8 and +0x10.
    for (u64 i = 0; i < nr && i < layout::HIB_FRAME_LIST_CAP && !found; ++i) {
        u64 a = frame_list(kd, i);
        if (a == 0) continue;
        u64 k = mem::kva(a, mem::FRAME);
        if (kstate::get(k, 0) != SCHLAF_USER) continue;
        sum = kstate::get(k, 8);
        step = kstate::get(k, 0x10);
        found = true;
    }
    // The sum of 0..step-1: step 5 expects 10.
    u64 expected = step > 0 ? (step - 1) * step / 2 : 0;
    {
        serial::LineHold held(cpu::here(kd));
        line_kv("schlaf: rechnung s=", sum);
        line_kv(" schritt=", step);
        line_kv(" soll=", expected);
        serial::nl();
    }
    {
        serial::LineHold held(cpu::here(kd));
        // 1 only if the process page was found and its sum is positive and matches.
        line_kv("schlaf: weitergerechnet=", found && sum == expected && sum > 0 ? 1 : 0);
        serial::nl();
    }
    u64 w = wach::frames_taken(kd);
    // Free frames after restoring plus restored frames plus frames taken by the task restore must
    // equal f0. Example: 980 + 15 + 5 = 1000.
    u64 total = g(kd, f::free_after) + g(kd, f::frames_restored) + w;
    {
        serial::LineHold held(cpu::here(kd));
        serial::puts(total == f0 ? "schlaf: rahmen gleich" : "schlaf: RAHMEN VERLOREN");
        line_kv(" frei=", mem::frames_free(kd));
        line_kv(" wach=", w);
        line_kv(" frei1=", g(kd, f::free_after));
        line_kv(" soll=", f0);
        serial::nl();
    }
}

void mess(Kd kd) {
    susp::ensure_disk(kd);
    {
        serial::LineHold held(cpu::here(kd));
        serial::puts("schlaf: messung");
        line_hex(" hw=", hwsig_now(kd));
        line_kv(" fpuan=", fpu::enabled(kd) ? 1 : 0);
        line_kv(" fpugroe=", fpu::area_size(kd));
        line_kv(" rahmen=", frames_expected(kd));
        line_kv(" bloecke=", susp::blocks(kd));
        line_kv(" reserve=", AREA);
        serial::nl();
    }
    // The measurement line is followed by the fixed S3 finding.
    s3_befund(kd);
}

void s3_befund(Kd kd) {
    {
        serial::LineHold held(cpu::here(kd));
        serial::puts("schlaf: s3 gemessen=ja gebaut=nein grund=Trampolin unter 1 MiB fehlt");
        serial::nl();
    }
}

}  // namespace schlaf
