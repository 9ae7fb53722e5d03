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
#include "kernel/lib/kstate.hpp"
#include "kernel/serial.hpp"

namespace hw {

namespace {

constexpr u64 BENCH_BLOCKS = 256;

void num(const char* label, u64 v) {
    serial::puts(label);
    serial::dec(v);
}

void line(Kd kd, const char* label, u64 blocks, u64 cycles, u64 inwords, u64 halts, u64 ok) {
    u64 hz = apic::tsc_hz(kd);
    u64 us = 0, kib = 0;
    if (hz != 0 && cycles != 0) {
        us = cycles * 1000000 / hz;  // TSC counts of one benchmark run stay far below 2^44
        kib = (blocks * 512 * hz / cycles) >> 10;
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
    if (on(kd, NVPOLL)) nvme::arm_polling(kd);
    u64 ok = nvme::init(kd, on(kd, NOMSIX) ? 0 : 1, on(kd, NOIRQ) ? 0 : 1);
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
    if (on(kd, NOIRQ)) {
        nvme_noirq(kd);
        return;
    }
    filesystem(kd);
    if (on(kd, BENCH)) bench(kd);
}

void sata_one(Kd kd) {
    u64 b0 = ahci::buffer(kd, 0), b1 = ahci::buffer(kd, 1);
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
    stripe(b1, 4096);
    fill(b0, 4096, 0);
    u64 wr = ahci::write_many(kd, 5000, 8, b1);
    u64 rd = ahci::read_many(kd, 5000, 8, b0);
    num("ahci: many wr=", yes(wr));
    num("  rd=", yes(rd));
    num("  n=", 4096);
    num("  same=", same(b0, b1, 4096));
    serial::nl();
}

}  // namespace

void disk(Kd kd) {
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

// The file-system parts format the native file system on the disk; they wait
// for that file system.
void sata_fs(Kd) {}
void filesystem(Kd) {}

void bench(Kd kd) {
    num("bench: tsc=", apic::tsc_hz(kd));
    serial::nl();
    if (blk::present(kd) == 0) {
        serial::puts("bench: no ata drive, skip");
        serial::nl();
        return;
    }
    u64 buf = nvme::buffer(kd, 0);
    blk::use_ata(kd, BENCH_BLOCKS);
    u64 t0 = apic::tsc();
    u64 ok = read_run(kd, BENCH_BLOCKS, buf);
    u64 ata = apic::tsc() - t0;
    line(kd, "bench: ata ", BENCH_BLOCKS, ata, BENCH_BLOCKS * 256, 0, ok);

    blk::use_nvme(kd, BENCH_BLOCKS);
    u64 w0 = nvme::waits(kd);
    t0 = apic::tsc();
    ok = read_run(kd, BENCH_BLOCKS, buf);
    u64 nv = apic::tsc() - t0;
    line(kd, "bench: nvme ", BENCH_BLOCKS, nv, 0, nvme::waits(kd) - w0, ok);

    t0 = apic::tsc();
    ok = 0;
    for (u64 i = 0; i < BENCH_BLOCKS / 16; ++i) ok += nvme::read_many(kd, i * 16, 16, buf) != 0 ? 16 : 0;
    line(kd, "bench: nvme16 ", BENCH_BLOCKS, apic::tsc() - t0, 0, 0, ok);

    num("bench: faster=", nv == 0 ? 0 : ata * 1000 / nv);
    serial::puts(" permil");
    serial::nl();
}

u64 read_run(Kd kd, u64 count, u64 buffer) {
    u64 ok = 0;
    for (u64 b = 0; b < count; ++b) ok += blk::read(kd, b, buffer);
    return ok;
}

void fill(u64 buffer, u64 length, u64 byte) {
    for (u64 i = 0; i < length; ++i) kstate::set8(buffer + i, byte & 0xFF);
}

void stripe(u64 buffer, u64 length) {
    for (u64 i = 0; i < length; ++i) kstate::set8(buffer + i, (i + 17 * (i / 512)) & 0xFF);
}

u64 same(u64 a, u64 b, u64 length) {
    for (u64 i = 0; i < length; ++i)
        if (kstate::get8(a + i) != kstate::get8(b + i)) return 0;
    return 1;
}

}  // namespace hw
