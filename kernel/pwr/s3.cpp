#include "kernel/pwr/s3.hpp"

#include "kernel/acpi/acpi.hpp"
#include "kernel/arch/arch.hpp"
#include "kernel/arch/cpu.hpp"
#include "kernel/arch/x86_64/apic.hpp"
#include "kernel/arch/x86_64/fpu.hpp"
#include "kernel/arch/x86_64/guard.hpp"
#include "kernel/arch/x86_64/idt.hpp"
#include "kernel/block/blk.hpp"
#include "kernel/bus/pci.hpp"
#include "kernel/gfx/gfx.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/modewords.hpp"
#include "kernel/pwr/susp.hpp"
#include "kernel/serial.hpp"

namespace s3 {

namespace {

constexpr u64 V_S3_VECTORS = 75;
constexpr u64 VEC_COUNT = 5;
constexpr u64 PAGE_WORDS = 512;
constexpr u64 SEED_BASE = 0xC0FFEE00;
constexpr u64 DRAIN_POLLS = 2000000;
constexpr u64 SLEEP_SPIN = 50000000;
constexpr u64 TICK_SPIN = 400000000;
constexpr u64 PICTURE_SPIN = 3000000000ull;
constexpr u64 SCI_POLLS = 1000000;
constexpr u64 KBC_POLLS = 1000000;
constexpr u64 KBC_DRAIN = 16;
constexpr u64 TICK_HZ = 100;

constexpr u64 WAK_STS = 0x8000;
constexpr u64 SLP_TYP_CLEAR = 0xC3FF;
constexpr u64 SLP_EN = 0x2000;
constexpr u64 SCI_EN = 1;

bool on(Kd kd, u64 m) { return kstate::mode_on(kd, m); }

u64 ticks(Kd kd) { return kstate::get(kd, layout::TICKS); }

// The MSI words of one PCI record.
constexpr u64 R_MSI = 16, R_MSI_CTRL = 17, R_MSI_LO = 18, R_MSI_HI = 19, R_MSI_DATA = 20;
constexpr u64 MSI_64 = 0x80;

u64 record(u64 area, u64 i) { return area + PCI_AREA + 8 * PCI_WORDS * i; }

u64 diffs(Kd kd, u64 area, u64 n) {
    u64 count = 0;
    for (u64 i = 0; i < n && i < PCI_RECORDS; ++i) {
        u64 r = record(area, i), bdf = get(r, 0);
        for (u64 k = 4; k <= 9; ++k)
            if (pci::cfg_read32(bdf, 4 * k) != (get(r, k) & 0xFFFFFFFF)) ++count;
        if ((pci::cfg_read16(bdf, 4) & 7) != (get(r, 1) & 7)) ++count;
    }
    (void)kd;
    return count;
}

void out8(u64 port, u64 v) { arch::dev_out8(static_cast<u16>(port), static_cast<u8>(v)); }
u64 in8(u64 port) { return arch::dev_in8(static_cast<u16>(port)); }

struct Ports {
    u64 evt_a, evt_b, cnt_a, cnt_b, typ_a, typ_b;
};

// The sleep itself: the caches to memory, the wake bits cleared, and the
// sleep type with SLP_EN into both control registers. Returns only when the
// machine did not go to sleep.
[[gnu::noinline]] void go_to_sleep(Kd kd, const Ports* p, u64 ctx) {
    // The image as the wake must find it: taken after the save, so the
    // frames the wake returns through are in it. The range holds the ring-3
    // pages, read inside the user-access window.
    u64 words = get(ctx, C_IMG_WORDS / 8);
    if (words != 0) {
        guard::stac(kd);
        arch::copy_words(get(ctx, C_IMG_SRC / 8), get(ctx, C_IMG_DST / 8), words);
        guard::clac(kd);
    }
    arch::cache_writeback();
    clear_wak(p->evt_a);
    clear_wak(p->evt_b);
    write_slp(p->cnt_a, p->typ_a);
    write_slp(p->cnt_b, p->typ_b);
    for (u64 i = 0; i < SLEEP_SPIN; ++i) arch::pause();
}

// s3_save returns twice. Kept in its own frame, so that nothing the sleep
// path writes after the first return is read after the second: the wake
// path only returns, through what the prologue saved.
[[gnu::noinline]] bool save_and_sleep(Kd kd, u64 ctx, const Ports* p) {
    auto save = reinterpret_cast<u64 (*)(u64)>(vec(kd, v::save));
    if (save(ctx) != 0) return true;
    go_to_sleep(kd, p, ctx);
    return false;
}

constexpr u64 V_USER_BEGIN = 59;
constexpr u64 ROOT_FRAMES = 3;
constexpr u64 PTE_PRESENT_RW = 3, PDE_2M = 0x83;

// What the wake needs besides the context: under QEMU the reset of the wake
// writes the kernel image back as it was loaded, so everything from the
// ring-3 pages to the end of the image is copied aside before the sleep,
// and the climb runs on page tables of its own outside the image (an
// identity map of the first GiB, where the image, the copy and the wake
// page lie).
struct Keep {
    u64 copy = 0, copy_frames = 0, root = 0;
    bool ok = true;
};

Keep keep_take(Kd kd, u64 ctx) {
    Keep k;
    u64 vectors = kstate::get(kd, layout::VECTORS);
    u64 lo = vectors != 0 ? kstate::get(vectors, 8 * V_USER_BEGIN) : 0;
    u64 hi = kstate::get(kd, layout::KERNEL_END);
    put(ctx, C_IMG_WORDS / 8, 0);
    put(ctx, C_WAKE_CR3 / 8, arch::page_root());
    if (lo == 0 || hi <= lo) return k;
    k.copy_frames = (hi - lo + 4095) / 4096;
    k.copy = mem::frame_run(kd, k.copy_frames);
    k.root = on(kd, mode::s3ohnekopie) ? 0 : mem::frame_run(kd, ROOT_FRAMES);
    if (k.copy == 0 || k.root == 0) {
        // Without the copy the wake would return into an image the reset
        // wrote back: no sleep.
        if (k.copy != 0) mem::frame_free_run(kd, k.copy, k.copy_frames);
        if (k.root != 0) mem::frame_free_run(kd, k.root, ROOT_FRAMES);
        k = Keep{};
        k.ok = false;
        return k;
    }
    u64 pdpt = k.root + 4096, pd = k.root + 8192;
    arch::fill_words(k.root, 0, 3 * 512);
    put(k.root, 0, pdpt | PTE_PRESENT_RW);
    put(pdpt, 0, pd | PTE_PRESENT_RW);
    for (u64 i = 0; i < 512; ++i) put(pd, i, (i << 21) | PDE_2M);
    put(ctx, C_WAKE_CR3 / 8, k.root);
    put(ctx, C_IMG_SRC / 8, k.copy);
    put(ctx, C_IMG_DST / 8, lo);
    put(ctx, C_IMG_WORDS / 8, (hi - lo) / 8);
    return k;
}

void keep_give(Kd kd, const Keep& k) {
    if (k.copy != 0) mem::frame_free_run(kd, k.copy, k.copy_frames);
    if (k.root != 0) mem::frame_free_run(kd, k.root, ROOT_FRAMES);
}

void spin_tsc(Kd kd, u64 rounds, u64 num, u64 den) {
    u64 hz = apic::tsc_hz(kd), t0 = apic::tsc();
    u64 want = hz != 0 ? hz / den * num : 0;
    for (u64 i = 0; i < rounds; ++i) {
        if (want != 0 && wrap_sub(apic::tsc(), t0) > want) return;
        arch::pause();
    }
}

// Spins until the tick counter moves, two tick periods at most.
void next_tick(Kd kd) {
    u64 hz = apic::tsc_hz(kd), t0 = apic::tsc(), start = ticks(kd);
    for (u64 i = 0; i < TICK_SPIN && ticks(kd) == start; ++i) {
        if (hz != 0 && wrap_sub(apic::tsc(), t0) > 2 * hz / TICK_HZ) return;
        arch::pause();
    }
}

}  // namespace

u64 vec(Kd kd, u64 i) {
    u64 vectors = kstate::get(kd, layout::VECTORS);
    if (vectors == 0 || i >= VEC_COUNT) return 0;
    u64 table = kstate::get(vectors, 8 * V_S3_VECTORS);
    return table == 0 ? 0 : kstate::get(table, 8 * i);
}

void put(u64 base, u64 i, u64 value) { kstate::set(base, 8 * i, value); }
u64 get(u64 base, u64 i) { return kstate::get(base, 8 * i); }

u64 rotl(u64 x, u64 n) {
    n &= 63;
    return n == 0 ? x : (x << n) | (x >> (64 - n));
}

void fill(u64 page, u64 seed) {
    for (u64 i = 0; i < PAGE_WORDS; ++i) {
        seed = rotl(seed, 13) ^ (i << 17) ^ 0x5DEECE66Dull;
        put(page, i, seed);
    }
}

u64 sum(u64 page) {
    u64 acc = 0;
    for (u64 i = 0; i < PAGE_WORDS; ++i) acc = wrap_add(rotl(acc, 5), get(page, i) ^ i);
    return acc;
}

void clear_wak(u64 port) {
    if (port != 0) susp::out16(port, WAK_STS);
}

void write_slp(u64 port, u64 sleep_type) {
    if (port == 0) return;
    u64 v = (susp::in16(port) & SLP_TYP_CLEAR) | (sleep_type & 7) << 10;
    susp::out16(port, v);
    susp::out16(port, v | SLP_EN);
}

void drain() {
    u64 lsr = serial::port() + 5u;
    for (u64 i = 0; i < DRAIN_POLLS; ++i)
        if (in8(lsr) & 0x40) return;
}

void say(const char* text) { serial::puts(text); }
void kv(const char* text, u64 n) {
    serial::puts(text);
    serial::dec(n);
}
void kx(const char* text, u64 n) {
    serial::puts(text);
    serial::hex(n);
}

// ---- devices ----

u64 pci_save(Kd kd, u64 area) {
    u64 n = pci::count(kd);
    if (n > PCI_RECORDS) n = PCI_RECORDS;
    for (u64 i = 0; i < n; ++i) {
        u64 r = record(area, i), bdf = pci::get(kd, i, pci::F_BDF);
        put(r, 0, bdf);
        for (u64 k = 1; k <= 15; ++k) put(r, k, pci::cfg_read32(bdf, 4 * k));
        u64 cap = pci::cap_find(bdf, pci::CAP_MSI);
        put(r, R_MSI, cap);
        if (cap == 0) continue;
        u64 ctrl = pci::cfg_read16(bdf, cap + 2);
        put(r, R_MSI_CTRL, ctrl);
        put(r, R_MSI_LO, pci::cfg_read32(bdf, cap + 4));
        if (ctrl & MSI_64) {
            put(r, R_MSI_HI, pci::cfg_read32(bdf, cap + 8));
            put(r, R_MSI_DATA, pci::cfg_read16(bdf, cap + 0x0C));
        } else {
            put(r, R_MSI_HI, 0);
            put(r, R_MSI_DATA, pci::cfg_read16(bdf, cap + 8));
        }
    }
    return n;
}

u64 pci_lost(Kd kd, u64 area, u64 n) { return diffs(kd, area, n); }

u64 pci_restore(Kd kd, u64 area, u64 n) {
    for (u64 i = 0; i < n && i < PCI_RECORDS; ++i) {
        u64 r = record(area, i), bdf = get(r, 0);
        for (u64 k = 15; k >= 2; --k) pci::cfg_write32(bdf, 4 * k, get(r, k) & 0xFFFFFFFF);
        u64 cap = get(r, R_MSI);
        if (cap != 0) {
            u64 ctrl = get(r, R_MSI_CTRL);
            pci::cfg_write32(bdf, cap + 4, get(r, R_MSI_LO) & 0xFFFFFFFF);
            if (ctrl & MSI_64) {
                pci::cfg_write32(bdf, cap + 8, get(r, R_MSI_HI) & 0xFFFFFFFF);
                pci::cfg_write16(bdf, cap + 0x0C, get(r, R_MSI_DATA) & 0xFFFF);
            } else {
                pci::cfg_write16(bdf, cap + 8, get(r, R_MSI_DATA) & 0xFFFF);
            }
            pci::cfg_write16(bdf, cap + 2, ctrl & 0xFFFF);
        }
        // Decoding and bus mastering come back last, behind the BARs and MSI.
        pci::cfg_write16(bdf, 4, get(r, 1) & 0xFFFF);
    }
    return diffs(kd, area, n);
}

u16 dispi_rd(u64 index) {
    arch::dev_out16(0x1CE, static_cast<u16>(index));
    return arch::dev_in16(0x1CF);
}

void dispi_wr(u64 index, u64 value) {
    arch::dev_out16(0x1CE, static_cast<u16>(index));
    arch::dev_out16(0x1CF, static_cast<u16>(value));
}

u64 vbe_save(u64 area) {
    u64 id = dispi_rd(0);
    if (id < 0xB0C0 || id > 0xB0CF || (dispi_rd(4) & 1) == 0) {
        put(area, W_VBE_SAVED, 0);
        return 0;
    }
    put(area, W_VBE_SAVED, 1);
    for (u64 r = 1; r <= 9; ++r) put(area, W_VBE_REGS + r - 1, dispi_rd(r));
    return 1;
}

u64 vbe_restore(u64 area) {
    if (get(area, W_VBE_SAVED) == 0) return 0;
    dispi_wr(4, 0);
    constexpr u64 order[8] = {1, 2, 3, 5, 6, 7, 8, 9};
    for (u64 r : order) dispi_wr(r, get(area, W_VBE_REGS + r - 1));
    // Bit 7 keeps the picture in video memory.
    dispi_wr(4, get(area, W_VBE_REGS + 3) | 0x80);
    return 1;
}

bool kbc_wait_in() {
    for (u64 i = 0; i < KBC_POLLS; ++i)
        if ((in8(0x64) & 2) == 0) return true;
    return false;
}

bool kbc_wait_out() {
    for (u64 i = 0; i < KBC_POLLS; ++i)
        if (in8(0x64) & 1) return true;
    return false;
}

u64 kbc_save(u64 area) {
    put(area, W_KBC_SAVED, 0);
    for (u64 i = 0; i < KBC_DRAIN && (in8(0x64) & 1); ++i) in8(0x60);
    if (!kbc_wait_in()) return 0;
    out8(0x64, 0x20);
    if (!kbc_wait_out()) return 0;
    put(area, W_KBC_BYTE, in8(0x60));
    put(area, W_KBC_SAVED, 1);
    return 1;
}

u64 kbc_restore(u64 area) {
    if (get(area, W_KBC_SAVED) == 0) return 0;
    if (!kbc_wait_in()) return 0;
    out8(0x64, 0x60);
    if (!kbc_wait_in()) return 0;
    u64 byte = get(area, W_KBC_BYTE) & 0xFF;
    out8(0x60, byte);
    if ((byte & 0x20) == 0) {
        // The mouse's clock was on: it was in use and needs its reports back.
        if (kbc_wait_in()) out8(0x64, 0xA8);
        if (kbc_wait_in()) out8(0x64, 0xD4);
        if (kbc_wait_in()) out8(0x60, 0xF4);
        if (kbc_wait_out()) in8(0x60);
    }
    return 1;
}

bool dma_active(Kd kd) {
    u64 n = pci::count(kd);
    for (u64 i = 0; i < n && i < pci::CAPACITY; ++i)
        if (pci::master_on(pci::get(kd, i, pci::F_BDF))) return true;
    return false;
}

// ---- the cycle ----

u64 cycle(Kd kd, u64 cycle, bool fault, u64 save_area, u64 pattern_page) {
    u64 fadt = susp::fadt(kd), facs = susp::facs(kd);
    Ports p{};
    p.cnt_a = susp::pm1a(kd);
    p.cnt_b = susp::pm1b(kd);
    p.evt_a = acpi::rd32(fadt + 0x38);
    p.evt_b = acpi::rd32(fadt + 0x3C);
    p.typ_a = susp::s3_a(kd);
    p.typ_b = susp::s3_b(kd);
    u64 ctx = vec(kd, v::wake_ctx);

    fill(pattern_page, wrap_add(cycle, SEED_BASE));
    u64 sum_before = sum(pattern_page);
    u64 pci_n = pci_save(kd, save_area);
    u64 ioapic_n = apic::s3_save(kd, save_area);
    u64 sci_before = susp::in16(p.cnt_a) & SCI_EN;
    u64 mask_master = in8(0x21), mask_slave = in8(0xA1);

    u64 code = vec(kd, v::code), code_end = vec(kd, v::code_end), base = vec(kd, v::wake_base);
    for (u64 i = 0; code + i < code_end; ++i) kstate::set8(base + i, kstate::get8(code + i));
    if (fault) kstate::set8(base, 0xF4);

    put(ctx, C_WOKE / 8, 0);
    Keep keep = keep_take(kd, ctx);
    if (!keep.ok) {
        say("s3: schlaf abgelehnt why=kein Speicher fuer die Abbildkopie");
        serial::nl();
        return result::no_memory;
    }
    // The waking vector alone: the global lock next to it is the firmware's.
    u64 facs_at = acpi::map(facs, 0x20);
    if (facs_at != 0) {
        arch::dev_write32(facs_at + 0x0C, static_cast<u32>(base & 0xFFFFFFFF));
        if (susp::facs_len(kd) >= 32) arch::dev_write64(facs_at + 0x18, 0);
    }
    // What the page cache holds for the disks goes out before the power does.
    blk::flush(kd);

    kv("s3: schlafe zyklus=", cycle);
    serial::nl();
    drain();

    u64 tsc_before = apic::tsc();
    bool irq_was_on = arch::irq_are_on();
    u64 ticks_before = ticks(kd);

    bool woke;
    u64 tsc_after = 0;
    {
        // Saves the live FPU registers (the lazy owner's or the current
        // task's) with interrupts off, and loads them again on leaving.
        fpu::KernelSection fpu_kept(kd);
        vbe_save(save_area);
        kbc_save(save_area);
        woke = save_and_sleep(kd, ctx, &p);
        if (!woke) {
            say("s3: schlaf griff nicht (SLP_EN)");
            serial::nl();
            keep_give(kd, keep);
            return result::failed;
        }
        keep_give(kd, keep);
        serial::init();
        tsc_after = apic::tsc();
        kv("s3: wach zyklus=", cycle);
        kv(" woke=", get(ctx, C_WOKE / 8));
        kv(" stufe=", get(ctx, C_STAGE / 8));
        serial::nl();

        idt::pic_remap();
        idt::pic_mask(mask_master, mask_slave);
        u64 apic_bad = apic::s3_restore(kd, save_area);
        // Without the local APIC timer the PIT is the tick, and the sleep reset it.
        if (!apic::active(kd)) idt::pit_init(TICK_HZ);
        kv("s3: apic leitungen=", ioapic_n);
        kv(" danach-falsch=", apic_bad);
        serial::nl();

        u64 lost = pci_lost(kd, save_area, pci_n);
        u64 pci_bad = pci_restore(kd, save_area, pci_n);
        kv("s3: pci geraete=", pci_n);
        kv(" verloren=", lost);
        kv(" danach-falsch=", pci_bad);
        serial::nl();

        u64 enable_woke = dispi_rd(4);
        u64 picture = 0;
        if (!on(kd, mode::s3nobild)) {
            picture = vbe_restore(save_area);
            if (picture != 0 && gfx::ready(kd)) {
                gfx::dirty_all(kd);
                gfx::flush(kd);
            }
        }
        u64 kbc = kbc_restore(save_area);
        kv("s3: bildmodus=", picture);
        kv(" 8042=", kbc);
        kx(" dispi-vorher=", get(save_area, W_VBE_REGS + 3));
        kx(" nach-wach=", enable_woke);
        kx(" danach=", dispi_rd(4) & 0x7F);
        serial::nl();

        u64 sci_now = susp::in16(p.cnt_a) & SCI_EN;
        if (sci_before != 0 && sci_now == 0) {
            u64 smi_cmd = acpi::rd32(fadt + 0x30), enable = acpi::rd8(fadt + 0x34);
            if (smi_cmd != 0 && enable != 0) {
                out8(smi_cmd, enable);
                for (u64 i = 0; i < SCI_POLLS && (susp::in16(p.cnt_a) & SCI_EN) == 0; ++i) arch::pause();
            }
            sci_now = susp::in16(p.cnt_a) & SCI_EN;
        }
        kv("s3: sci vor=", sci_before);
        kv(" nach=", sci_now);
        serial::nl();

        u64 sum_after = sum(pattern_page);
        kv("s3: speicher gleich=", sum_after == sum_before ? 1 : 0);
        kx(" sum=", sum_after);
        kx(" vor=", sum_before);
        kx(" w5=", get(pattern_page, 5));
        serial::nl();
    }

    say("s3: ticks in 200 ms=");
    if (irq_was_on) {
        arch::irq_on();
        // The first tick after the wake also counts the time asleep; the
        // rate is taken from the tick after it.
        next_tick(kd);
        u64 t0 = ticks(kd);
        spin_tsc(kd, TICK_SPIN, 1, 5);
        serial::dec(wrap_sub(ticks(kd), t0));
    } else {
        arch::irq_off();
        say("aus");
    }
    kv(" vorher-ges=", ticks_before);
    serial::nl();

    u64 hz = apic::tsc_hz(kd);
    if (hz >= 1000 && tsc_after > tsc_before) {
        kv("s3: dauer ", (tsc_after - tsc_before) / (hz / 1000));
        say(" ms");
        serial::nl();
    }
    return result::woke;
}

u64 suspend(Kd kd) {
    if (!susp::ready(kd)) susp::measure(kd);
    if (!susp::s3_ok(kd) || susp::facs(kd) == 0 || susp::pm1a(kd) == 0) return result::impossible;
    if (cpu::online_count(kd) > 1) return result::cpus;
    blk::ata_dma_rest(kd);
    if (dma_active(kd)) return result::dma_busy;
    u64 area = mem::frame_run(kd, SAVE_FRAMES);
    if (area == 0) return result::no_memory;
    u64 page = mem::frame_run(kd, 1);
    if (page == 0) {
        mem::frame_free_run(kd, area, SAVE_FRAMES);
        return result::no_memory;
    }
    // The wake climbs through the low 32 bits of the saved page root, which
    // must map the wake page: the kernel's own tables do, a process's need not.
    u64 root = arch::page_root(), kroot = kstate::get(kd, layout::PAGE_ROOT);
    if (kroot != 0 && root != kroot) arch::page_root_set(kroot);
    u64 r = cycle(kd, ticks(kd), false, area, page);
    if (kroot != 0 && root != kroot) arch::page_root_set(root);
    mem::frame_free_run(kd, page, 1);
    mem::frame_free_run(kd, area, SAVE_FRAMES);
    return r;
}

void stage(Kd kd) {
    if (!on(kd, mode::s3) && !on(kd, mode::s3zwei) && !on(kd, mode::s3kaputt) && !on(kd, mode::s3nobild)) return;
    if (!susp::ready(kd)) susp::measure(kd);
    kx("s3: fadt=", susp::fadt(kd));
    kx(" facs=", susp::facs(kd));
    kx(" pm1a=", susp::pm1a(kd));
    kx(" pm1b=", susp::pm1b(kd));
    kv(" slp3=", susp::s3_a(kd));
    kv("/", susp::s3_b(kd));
    kv(" blob=", wrap_sub(vec(kd, v::code_end), vec(kd, v::code)));
    serial::nl();
    if (!susp::s3_ok(kd) || susp::facs(kd) == 0 || susp::pm1a(kd) == 0) {
        say("s3: geht nicht why=");
        susp::why_name(susp::why(kd));
        serial::nl();
        return;
    }
    // The other CPUs run on through the sleep otherwise, and the wake finds
    // them in reset while the kernel still counts them.
    if (cpu::online_count(kd) > 1) {
        kv("s3: geht nicht why=CPUs online=", cpu::online_count(kd));
        serial::nl();
        return;
    }
    u64 area = mem::frame_run(kd, SAVE_FRAMES);
    u64 page = mem::frame_run(kd, 1);
    if (area == 0 || page == 0) {
        if (area != 0) mem::frame_free_run(kd, area, SAVE_FRAMES);
        if (page != 0) mem::frame_free_run(kd, page, 1);
        say("s3: geht nicht why=0");
        serial::nl();
        return;
    }
    bool fault = on(kd, mode::s3kaputt);
    u64 cycles = on(kd, mode::s3zwei) ? 2 : 1;
    for (u64 c = 1; c <= cycles; ++c)
        if (cycle(kd, c, fault, area, page) != result::woke) break;
    mem::frame_free_run(kd, page, 1);
    mem::frame_free_run(kd, area, SAVE_FRAMES);
    if (gfx::ready(kd)) {
        say("s3: bild steht");
        serial::nl();
        spin_tsc(kd, PICTURE_SPIN, 3, 1);
    }
    say("s3: fertig");
    serial::nl();
}

}  // namespace s3
