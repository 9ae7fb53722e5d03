// The late disk test of the hardware words "ahci" and "nvme": bring-up, raw
// blocks, the namespaces and the read benchmark. The tests destroy data on
// the disk they are given.
#include "kernel/arch/arch.hpp"
#include "kernel/arch/x86_64/apic.hpp"
#include "kernel/block/blk.hpp"
#include "kernel/bus/pci.hpp"
#include "kernel/diag/hw.hpp"
#include "kernel/drv/blk/ahci.hpp"
#include "kernel/drv/blk/nvme.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/ofsj.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/serial.hpp"

namespace hw {

namespace {

// Blocks read in each bench pass; also passed to blk::use_ata and blk::use_nvme, and split into 16
// batches of 16 for nvme16.
constexpr u64 BENCH_BLOCKS = 256;

// A counter's growth since start; a queue reset in between starts the
// driver's counters again from 0.
u64 since(u64 now, u64 start) { return now >= start ? now - start : now; }

void num(const char* label, u64 v) {
    serial::puts(label);
    serial::dec(v);
}

void line(Kd kd, const char* label, u64 blocks, u64 cycles, u64 inwords, u64 halts, u64 ok) {
    u64 hz = apic::tsc_hz(kd);
    u64 us = 0, kib = 0;
    if (hz != 0 && cycles != 0) {
        u64 t = 0;
        // Microseconds are cycles*1,000,000/hz, and KiB/s is bytes*hz/cycles shifted down by 10.
        // When a product overflows, the division is done first at lower precision. Example: 256
        // blocks (131,072 bytes) in 200,000,000 cycles at 2 GHz give us=100,000 and KiB_s=1280.
        us = mul_ok(cycles, u64{1000000}, &t) ? t / hz : cycles / hz * 1000000;
        u64 bytes = blocks * 512;
        kib = (mul_ok(bytes, hz, &t) ? t / cycles : bytes * (hz / cycles)) >> 10;
    }
    serial::puts(label);
    num("blocks=", blocks);
    num("  cycles=", cycles);
    num("  us=", us);
    num("  KiB_s=", kib);
    num("  inwords=", inwords);
    num("  halts=", halts);
    num("  ok=", ok);
    serial::nl();
}

void nvme_noirq(Kd kd) {
    u64 buf = nvme::buffer(kd, 0);
    // The first read goes through the interrupt path; drain's result is printed as found, and the
    // second read after arm_polling shows whether polling still gets the block.
    u64 onirq = nvme::read_block(kd, 0, buf);
    u64 found = nvme::drain(kd);
    nvme::arm_polling(kd);
    u64 polled = nvme::read_block(kd, 0, buf);
    num("nvme: noirq  onirq=", yes(onirq));
    num("  found=", found);
    num("  polled=", yes(polled));
    num("  irqs=", nvme::irqs(kd));
    serial::nl();
}

void nvme_test(Kd kd) {
    if (nvme::present(kd) == 0) {
        serial::puts("nvme: no device");
        serial::nl();
        return;
    }
    // Polling is armed before init, so init already runs with it.
    if (on(kd, NVPOLL)) nvme::arm_polling(kd);
    // MSI-X and interrupts are each requested unless NOMSIX or NOIRQ is set.
    u64 ok = nvme::init(kd, on(kd, NOMSIX) ? 0 : 1, on(kd, NOIRQ) ? 0 : 1);
    // Bus mastering is cut only after init, whether init worked or not; master= below shows the
    // result.
    if (on(kd, NOBM) && nvme::bdf(kd) != 0) pci::disable_master(nvme::bdf(kd));
    if (ok == 0) {
        serial::puts("nvme: init failed");
        serial::nl();
        return;
    }
    num("nvme: blocks=", nvme::blocks(kd));
    num("  lbasz=", 1ull << nvme::block_shift(kd));
    serial::puts("  irq=");
    serial::puts(on(kd, NOMSIX) ? "intx" : "msix");
    if (on(kd, NOIRQ)) serial::puts(" masked");
    num("  master=", yes(pci::master_on(nvme::bdf(kd))));
    serial::nl();
    nvme::ns_report(kd);
    nvme::ns_verify(kd);
    // With NOIRQ only the polling check runs, and the file-system test and bench are skipped.
    if (on(kd, NOIRQ)) {
        nvme_noirq(kd);
        return;
    }
    filesystem(kd);
    if (on(kd, BENCH)) bench(kd);
}

void sata_one(Kd kd) {
    u64 b0 = ahci::buffer(kd, 0), b1 = ahci::buffer(kd, 1);
    // The two buffers get different patterns, so pre must be 0 and same becomes 1 only if the read
    // really overwrote b0.
    fill(b1, 512, 0x5A);
    fill(b0, 512, 0xA5);
    u64 wr = ahci::write_block(kd, 4096, b1);
    u64 pre = same(b0, b1, 512);
    u64 rd = ahci::read_block(kd, 4096, b0);
    num("ahci: one wr=", yes(wr));
    num("  rd=", yes(rd));
    num("  pre=", pre);
    num("  same=", same(b0, b1, 512));
    serial::nl();
}

void sata_many(Kd kd) {
    u64 b0 = ahci::buffer(kd, 0), b1 = ahci::buffer(kd, 1);
    // 8 blocks of 512 bytes at block 5000. stripe gives each block its own pattern, and b0 is
    // zeroed so stale data cannot match.
    stripe(b1, 4096);
    fill(b0, 4096, 0);
    u64 wr = ahci::write_many(kd, 5000, 8, b1);
    u64 rd = ahci::read_many(kd, 5000, 8, b0);
    num("ahci: many wr=", yes(wr));
    num("  rd=", yes(rd));
    // A constant: the byte count compared, not a device result.
    num("  n=", 4096);
    num("  same=", same(b0, b1, 4096));
    serial::nl();
}

}  // namespace

void disk(Kd kd) {
    // AHCI takes precedence when both words are given; nvme runs only without ahci.
    if (on(kd, AHCI)) {
        sata(kd);
        return;
    }
    if (!on(kd, NVME)) {
        serial::puts("nvme: skipped");
        serial::nl();
        return;
    }
    nvme_test(kd);
}

void sata(Kd kd) {
    if (ahci::present(kd) == 0) {
        // A controller left in IDE mode gets its own message, apart from having no controller at
        // all.
        serial::puts(ahci::ide_mode(kd) != 0 ? "ahci: mode=ide  set BIOS to AHCI" : "ahci: no device");
        serial::nl();
        return;
    }
    if (ahci::init(kd) == 0) {
        serial::puts("ahci: init failed ");
        serial::puts(" tfd=");
        serial::hex(ahci::last_tfd(kd));
        num("  why=", ahci::why(kd));
        serial::nl();
        return;
    }
    // Bus mastering is cut after init, so with NOBM the tests below run without it.
    if (on(kd, NOBM)) pci::disable_master(ahci::bdf(kd));
    num("ahci: blocks=", ahci::blocks(kd));
    num("  lbasz=", 1ull << ahci::block_shift(kd));
    num("  port=", ahci::port(kd));
    num("  ports=", ahci::ports_seen(kd));
    num("  slots=", ahci::slots(kd));
    num("  master=", yes(pci::master_on(ahci::bdf(kd))));
    serial::nl();
    sata_one(kd);
    sata_many(kd);
    sata_fs(kd);
    serial::puts("ahci: ");
    num("  cmds=", ahci::cmds(kd));
    num("  errs=", ahci::errs(kd));
    num("  dead=", ahci::dead(kd));
    num("  alive=", ahci::alive(kd));
    serial::nl();
}

namespace {

constexpr u64 FS_BLOCKS = 2048;
constexpr u64 TEXT_BYTES = 30;

// Formats and mounts the native file system on the disk's first MiB, writes
// one file and reads it back. A file that could not be created is neither
// written nor read.
void fs_test(Kd kd, bool on_nvme) {
    const char* tag = on_nvme ? "nvme: " : "ahci: ";
    // Both texts are exactly TEXT_BYTES long including the newline; the NUL is not written.
    const char* text = on_nvme ? "nvme wrote this line over DMA\n" : "ahci wrote this line over DMA\n";
    // Taken for both disks but printed only for NVMe, where since() turns it into the count for
    // this test.
    u64 irqs0 = nvme::irqs(kd);
    if (on_nvme) blk::use_nvme(kd, FS_BLOCKS);
    else blk::use_ahci(kd, FS_BLOCKS);
    u64 f = fs::format(kd) ? 1 : 0;
    u64 m = fs::mount(kd) ? 1 : 0;
    serial::puts(tag);
    num("format ", f);
    num("  mount=", m);
    serial::nl();
    u64 ino = fs::create_path(kd, on_nvme ? "/nvme.txt" : "/sata.txt", 1);
    // back is zeroed and 64 bytes are requested, but only the first 30 are compared.
    u8 back[64] = {};
    u64 wrote = 0, read = 0;
    if (ino != 0) {
        wrote = fs::write_at(kd, ino, 0, reinterpret_cast<u64>(text), TEXT_BYTES);
        read = fs::read_at(kd, ino, 0, reinterpret_cast<u64>(back), sizeof back);
    }
    serial::puts(tag);
    num("wrote=", wrote);
    num("  read=", read);
    num("  same=", same(reinterpret_cast<u64>(back), reinterpret_cast<u64>(text), TEXT_BYTES));
    if (on_nvme) {
        num("  irqs=", since(nvme::irqs(kd), irqs0));
        num("  waits=", nvme::waits(kd));
    }
    serial::nl();
    list_dir(kd, "/", on_nvme ? "nvme: list " : "ahci: list ");
}

}  // namespace

void list_dir(Kd kd, const char* path, const char* label) {
    serial::puts(label);
    u64 dir = fs::path(kd, path);
    if (dir != 0 && fs::inode_type(kd, dir) == fs::T_DIR) {
        // One extra byte so the name can be terminated even when it fills the block: the highest
        // index written is 8 + (BLOCK - 8) = BLOCK.
        u8 entry[fs::BLOCK + 1];
        u64 nl = fs::name_len(kd);
        for (u64 i = 0; fs::entry_at(kd, dir, i, reinterpret_cast<u64>(entry)) != 0; ++i) {
            // Each entry holds the inode number in its first 8 bytes and the name after it.
            u64 ino = ofsj::get64(reinterpret_cast<u64>(entry));
            entry[8 + (nl < fs::BLOCK - 8 ? nl : fs::BLOCK - 8)] = 0;
            serial::user_text(reinterpret_cast<const char*>(entry + 8));
            serial::put(':');
            serial::dec(fs::inode_type(kd, ino));
            serial::put(' ');
        }
    }
    serial::nl();
}

void sata_fs(Kd kd) { fs_test(kd, false); }
void filesystem(Kd kd) { fs_test(kd, true); }

void bench(Kd kd) {
    num("bench: tsc=", apic::tsc_hz(kd));
    serial::nl();
    if (blk::present(kd) == 0) {
        serial::puts("bench: no ata drive, skip");
        serial::nl();
        return;
    }
    // The ATA and both NVMe passes read into the same NVMe buffer.
    u64 buf = nvme::buffer(kd, 0);
    blk::use_ata(kd, BENCH_BLOCKS);
    u64 t0 = apic::tsc();
    u64 ok = read_run(kd, BENCH_BLOCKS, buf);
    u64 ata = apic::tsc() - t0;
    // inwords counts 256 16-bit words per 512-byte block.
    line(kd, "bench: ata ", BENCH_BLOCKS, ata, BENCH_BLOCKS * 256, 0, ok);

    blk::use_nvme(kd, BENCH_BLOCKS);
    u64 w0 = nvme::waits(kd);
    t0 = apic::tsc();
    ok = read_run(kd, BENCH_BLOCKS, buf);
    u64 nv = apic::tsc() - t0;
    // halts is the NVMe wait count gained during this pass.
    line(kd, "bench: nvme ", BENCH_BLOCKS, nv, 0, since(nvme::waits(kd), w0), ok);

    t0 = apic::tsc();
    ok = 0;
    // 16 requests of 16 blocks each; ok gains 16 per request that succeeds, so 256 means every
    // request went through.
    for (u64 i = 0; i < BENCH_BLOCKS / 16; ++i) ok += nvme::read_many(kd, i * 16, 16, buf) != 0 ? 16 : 0;
    line(kd, "bench: nvme16 ", BENCH_BLOCKS, apic::tsc() - t0, 0, 0, ok);

    // How many times faster NVMe was, in parts per thousand: ata 400,000,000 and nv 100,000,000
    // cycles give 4000.
    num("bench: faster=", nv == 0 ? 0 : ata * 1000 / nv);
    serial::puts(" permil");
    serial::nl();
}

u64 read_run(Kd kd, u64 count, u64 buffer) {
    u64 ok = 0;
    // Adds up the blk::read results, so it equals count only if each read returns 1.
    for (u64 b = 0; b < count; ++b) ok += blk::read(kd, b, buffer);
    return ok;
}

void fill(u64 buffer, u64 length, u64 byte) {
    for (u64 i = 0; i < length; ++i) kstate::set8(buffer + i, byte & 0xFF);
}

void stripe(u64 buffer, u64 length) {
    // Each 512-byte block is shifted by 17: byte 0 of block 1 is (512 + 17) & 0xFF = 17.
    for (u64 i = 0; i < length; ++i) kstate::set8(buffer + i, (i + 17 * (i / 512)) & 0xFF);
}

// Returns 1 when equal and 0 at the first difference; a length of 0 gives 1.
u64 same(u64 a, u64 b, u64 length) {
    for (u64 i = 0; i < length; ++i)
        if (kstate::get8(a + i) != kstate::get8(b + i)) return 0;
    return 1;
}

}  // namespace hw
