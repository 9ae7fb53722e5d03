/*
 * Prints a framed hardware report over serial when the command line holds "hwdiag", and offers
 * points that halt the machine so the report can be read. report runs the firmware, CPU, memory,
 * framebuffer, PCI, disk, root, network and USB sections in that order, with each line prefixed by
 * tag(). The firmware probes scan address ranges 16 bytes at a time for signatures. CPU details
 * come from CPUID leaves stored byte by byte into text buffers. Each park function checks its own
 * condition and then idles without returning.
 */
#include "kernel/diag/hwdiag.hpp"

#include "kernel/arch/arch.hpp"
#include "kernel/block/rootsel.hpp"
#include "kernel/bus/pci.hpp"
#include "kernel/gfx/gfx.hpp"
#include "kernel/lib/brand.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/net/netdev.hpp"
#include "kernel/modewords.hpp"
#include "kernel/drv/usb/xhci.hpp"
#include "kernel/serial.hpp"

namespace hwdiag {

namespace {

void tag() { serial::puts("hwdiag: "); }

void line(const char* text) {
    tag();
    serial::puts(text);
    serial::nl();
}

void addr_or_nein(const char* label, u64 a) {
    serial::puts(label);
    // An address of 0 means not found and prints as "nein".
    if (a != 0) serial::hex(a);
    else serial::puts("nein");
}

void firmware_line() {
    u64 vga = vga_rom_at(), smb = smbios_at(), rsdp = rsdp_at();
    tag();
    serial::puts("firmware=");
    serial::puts(firmware_bios() ? "BIOS" : "UEFI");
    addr_or_nein("  vgarom=", vga);
    addr_or_nein("  smbios=", smb);
    addr_or_nein("  rsdp=", rsdp);
    serial::nl();
}

void fb_line(Kd kd) {
    if (!gfx::ready(kd)) {
        line("fb=KEINER -- diese Maschine hat keinen Rahmenpuffer");
        return;
    }
    tag();
    serial::puts("fb ");
    serial::dec(gfx::width(kd));
    serial::puts("x");
    serial::dec(gfx::height(kd));
    serial::puts("  bpp=");
    serial::dec(gfx::fb_bpp(kd));
    serial::puts("  pitch=");
    serial::dec(gfx::fb_pitch(kd));
    serial::puts("  src=");
    serial::puts(gfx::fb_from_multiboot(kd) ? "multiboot" : "vbe");
    serial::puts("  phys=");
    serial::hex(gfx::fb_phys(kd));
    serial::puts("  cols/rows=");
    serial::dec(gfx::fb_cols(kd));
    serial::puts("/");
    serial::dec(gfx::fb_rows(kd));
    serial::nl();
}

void cpu_lines() {
    char vendor[13] = {};
    // Leaf 0 spreads the vendor text over ebx, edx and ecx in that order. store4 writes each one
    // low byte first, and byte 12 stays 0.
    store4(reinterpret_cast<u64>(vendor), cpuid_ebx(0));
    store4(reinterpret_cast<u64>(vendor + 4), cpuid_edx(0));
    store4(reinterpret_cast<u64>(vendor + 8), cpuid_ecx(0));
    tag();
    serial::puts("cpu vendor=");
    serial::text(vendor, 12);
    serial::puts("  hersteller=");
    serial::puts(cpu_is_amd() ? "AMD" : cpu_is_intel() ? "Intel" : "unbekannt");
    serial::nl();
    tag();
    serial::puts("cpu family=");
    serial::dec(cpu_family());
    serial::puts("  model=");
    serial::dec(cpu_model());
    serial::puts("  stepping=");
    serial::dec(cpu_stepping());
    serial::puts("  maxleaf=");
    serial::hex(cpuid_eax(0));
    serial::nl();
    // Brand leaves are read only when the highest extended leaf reaches 0x80000004.
    if (cpuid_eax(0x80000000) < 0x80000004) {
        line("cpu brand=(die CPU nennt keinen)");
        return;
    }
    char brand[49] = {};
    // Three leaves of 16 bytes each fill 48 bytes; byte 48 stays 0 as the terminator.
    for (u64 l = 0; l < 3; ++l) {
        u32 leaf = static_cast<u32>(0x80000002 + l);
        store4(reinterpret_cast<u64>(brand + 16 * l), cpuid_eax(leaf));
        store4(reinterpret_cast<u64>(brand + 16 * l + 4), cpuid_ebx(leaf));
        store4(reinterpret_cast<u64>(brand + 16 * l + 8), cpuid_ecx(leaf));
        store4(reinterpret_cast<u64>(brand + 16 * l + 12), cpuid_edx(leaf));
    }
    tag();
    serial::puts("cpu brand=");
    serial::puts(brand);
    serial::nl();
}

void mem_line(Kd kd) {
    tag();
    serial::puts("mem usable=");
    serial::dec(kstate::get(kd, layout::MEM_USABLE) / 1024);
    serial::puts(" KiB  top=");
    serial::hex(kstate::get(kd, layout::MEM_TOP));
    serial::puts("  frames=");
    serial::dec(mem::frames_total(kd));
    serial::nl();
}

void pci_lines(Kd kd) {
    u64 n = pci::count(kd);
    tag();
    serial::puts("pci devices=");
    serial::dec(n);
    serial::nl();
    // Entries past pci::CAPACITY are not printed, even when count is larger.
    for (u64 i = 0; i < n && i < pci::CAPACITY; ++i) {
        u64 b = pci::get(kd, i, pci::F_BDF);
        tag();
        serial::puts("pci ");
        pci::hexn(pci::bdf_bus(b), 2);
        serial::put(':');
        pci::hexn(pci::bdf_dev(b), 2);
        serial::put('.');
        pci::hexn(pci::bdf_fn(b), 1);
        serial::put(' ');
        pci::hexn(pci::get(kd, i, pci::F_VENDOR), 4);
        serial::put(':');
        pci::hexn(pci::get(kd, i, pci::F_DEVICE), 4);
        serial::puts("  class=");
        pci::hexn(pci::get(kd, i, pci::F_CLASS), 2);
        serial::puts(" sub=");
        pci::hexn(pci::get(kd, i, pci::F_SUBCLASS), 2);
        serial::puts(" prog=");
        pci::hexn(pci::get(kd, i, pci::F_PROG_IF), 2);
        serial::nl();
    }
    if (n == 0) line("pci=KEIN GERÄT -- der Bus antwortet nicht");
}

void disk_lines(Kd kd) {
    // Indexed by storage_kind; entry 0 is never printed because kind 0 is skipped.
    static constexpr const char* NAMES[5] = {"", "disk NVMe   bdf=", "disk AHCI   bdf=", "disk IDE    bdf=",
                                             "disk andere bdf="};
    u64 seen = 0;
    for (u64 i = 0; i < pci::count(kd) && i < pci::CAPACITY; ++i) {
        u64 k = storage_kind(kd, i);
        if (k == 0) continue;
        ++seen;
        tag();
        serial::puts(NAMES[k]);
        serial::hex(pci::get(kd, i, pci::F_BDF));
        serial::put(' ');
        pci::hexn(pci::get(kd, i, pci::F_VENDOR), 4);
        serial::put(':');
        pci::hexn(pci::get(kd, i, pci::F_DEVICE), 4);
        serial::nl();
    }
    if (seen == 0) line("disk=KEINER -- kein Plattencontroller auf dem Bus");
}

void net_lines(Kd kd) {
    netdev::probe(kd);
    line("net -- was netdev daraus macht:");
    netdev::print_cards(kd);
    netdev::print_inventory(kd);
    for (u64 i = 0; i < pci::count(kd) && i < pci::CAPACITY; ++i)
        if (pci::get(kd, i, pci::F_CLASS) == 0x02) return;
    line("net=KEINE KARTE -- kein Ethernet auf dem Bus");
}

// Unlike hw::find, these reads go through arch::dev_read8 rather than kstate::get8.
u64 rd(u64 a) { return arch::dev_read8(a); }

}  // namespace

u64 find(u64 text, const char* word, u64 length) {
    if (text == 0 || length == 0) return 0;
    for (u64 p = text; rd(p) != 0; ++p) {
        u64 i = 0;
        while (i < length && rd(p + i) == static_cast<u8>(word[i])) ++i;
        if (i == length) return p;
    }
    return 0;
}

// Any line containing "hwdiag" counts, so "hwdiagstop" alone also turns the report on.
bool wanted(u64 cmd) { return cmd != 0 && find(cmd, "hwdiag", 6) != 0; }

u64 scan16(u64 start, u64 end, const char* sig, u64 length) {
    // Candidates lie on 16-byte steps from start, and the whole signature must fit below end.
    for (u64 a = start; a + length <= end; a += 16) {
        u64 i = 0;
        while (i < length && rd(a + i) == static_cast<u8>(sig[i])) ++i;
        if (i == length) return a;
    }
    return 0;
}

// The ROM counts as present when the 16-bit word at 0xC0000 reads 0xAA55.
u64 vga_rom_at() { return arch::dev_read16(0xC0000) == 0xAA55 ? 0xC0000 : 0; }

u64 smbios_at() {
    // "_SM3_" is tried over the whole range before "_SM_".
    if (u64 a = scan16(0xF0000, 0x100000, "_SM3_", 5)) return a;
    return scan16(0xF0000, 0x100000, "_SM_", 4);
}

u64 rsdp_at() {
    // The 16-bit segment at 0x40E times 16 gives the first area searched, 1 KiB long. A zero
    // segment skips it, and the range 0xE0000 up to 1 MiB is searched next.
    u64 seg = arch::dev_read16(0x40E);
    if (seg != 0)
        if (u64 a = scan16(seg * 16, seg * 16 + 1024, "RSD PTR ", 8)) return a;
    return scan16(0xE0000, 0x100000, "RSD PTR ", 8);
}

// Each of the three finds counts as 0 or 1; two or more mean BIOS, otherwise UEFI is printed.
bool firmware_bios() { return (vga_rom_at() != 0) + (smbios_at() != 0) + (rsdp_at() != 0) >= 2; }

u64 cpuid_eax(u64 leaf) { return machine::cpuid(static_cast<u32>(leaf), 0).eax; }
u64 cpuid_ebx(u64 leaf) { return machine::cpuid(static_cast<u32>(leaf), 0).ebx; }
u64 cpuid_ecx(u64 leaf) { return machine::cpuid(static_cast<u32>(leaf), 0).ecx; }
u64 cpuid_edx(u64 leaf) { return machine::cpuid(static_cast<u32>(leaf), 0).edx; }
u64 cpu_vendor_ebx() { return cpuid_ebx(0); }
bool cpu_is_amd() { return cpu_vendor_ebx() == 0x68747541; }
bool cpu_is_intel() { return cpu_vendor_ebx() == 0x756E6547; }

u64 cpu_family() {
    u64 a = cpuid_eax(1), f = (a >> 8) & 0xF;
    // Only base family 15 adds the extended family in bits 20-27. Example: eax 0x00A20F10 gives 15
    // + 0x0A = 25.
    return f == 15 ? f + ((a >> 20) & 0xFF) : f;
}

u64 cpu_model() {
    u64 a = cpuid_eax(1), f = (a >> 8) & 0xF, m = (a >> 4) & 0xF;
    // Families 6 and 15 add the extended model from bits 16-19, times 16, to the base model.
    // Example: eax 0x00A20F10 gives 1 + 2*16 = 33.
    return f == 6 || f == 15 ? m + ((a >> 16) & 0xF) * 16 : m;
}

u64 cpu_stepping() { return cpuid_eax(1) & 0xF; }

void store4(u64 address, u64 value) {
    for (u64 i = 0; i < 4; ++i) kstate::set8(address + i, (value >> (8 * i)) & 0xFF);
}

// Returns 0 for any class but 0x01. Otherwise it returns 1 for subclass 0x08 with prog-if 0x02, 2
// for 0x06 with 0x01, 3 for subclass 0x01, and 4 for every other mass-storage device.
u64 storage_kind(Kd kd, u64 index) {
    if (pci::get(kd, index, pci::F_CLASS) != 0x01) return 0;
    u64 sub = pci::get(kd, index, pci::F_SUBCLASS), pif = pci::get(kd, index, pci::F_PROG_IF);
    if (sub == 0x08 && pif == 0x02) return 1;
    if (sub == 0x06 && pif == 0x01) return 2;
    if (sub == 0x01) return 3;
    return 4;
}

void report(Kd kd) {
    char head[80] = {};
    // n carries the running length from call to call and is the byte count serial::text prints.
    u64 n = brand::anhaengen(head, 0, "==================== ", 79);
    n = brand::anhaengen(head, n, brand::produkt(), 79);
    n = brand::anhaengen(head, n, " HARDWARE-DIAGNOSE ", 79);
    n = brand::anhaengen(head, n, "====================", 79);
    tag();
    serial::text(head, n);
    serial::nl();
    firmware_line();
    cpu_lines();
    mem_line(kd);
    fb_line(kd);
    pci_lines(kd);
    disk_lines(kd);
    rootsel::report(kd);
    net_lines(kd);
    xhci::uebersicht(kd);
    line("==================== ENDE DER DIAGNOSE ========================");
}

void stage(Kd kd, u64 cmd) {
    if (wanted(cmd)) report(kd);
}

void park() {
    line("ANGEHALTEN. Der Bildschirm bleibt so stehen.");
    line("Rechner ausschalten, wenn alles abgelesen ist.");
    // Never returns: after the two lines the CPU idles forever.
    for (;;) arch::idle();
}

void park_if_asked(Kd, u64 cmd) {
    // Parks only when both "hwdiag" and "hwdiagstop" are found, and the second word alone contains
    // the first.
    if (wanted(cmd) && find(cmd, "hwdiagstop", 10) != 0) park();
}

void park_after_usb(Kd kd) {
    if (kstate::mode_on(kd, mode::usbstop)) park();
}

void park_after_shell(Kd kd) {
    if (kstate::mode_on(kd, mode::netlauf)) park();
}

}  // namespace hwdiag
