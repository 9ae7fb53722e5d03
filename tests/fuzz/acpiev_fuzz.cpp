// The ACPI event layer reads what firmware gives: the FADT's event
// registers and the results of _HID, _LID, _BST, _BIF/_BIX and _PSR, and
// the GPE methods under \_GPE with their Notify. The input's first 8 bytes
// are the FADT's block lengths and GPE1 base, the rest a DSDT (length and
// checksum made to fit); the stage runs on it, then every GPE method by
// hand and every Notify target once more.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernel/acpi/acpi.hpp"
#include "kernel/acpi/acpiev.hpp"
#include "kernel/acpi/aml.hpp"
#include "kernel/acpi/amlev.hpp"
#include "kernel/acpi/amlns.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/serial.hpp"
#include "tests/fuzz/acpi_tables.hpp"
#include "tests/host/fake/kdata.hpp"
#include "tests/host/fake/pci_fake.hpp"

using namespace fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8 || size > MAX_TABLE) return -1;
    static fake::Kdata k;
    static u8* ram = static_cast<u8*>(std::aligned_alloc(4096, RAM));
    static u8* arena = static_cast<u8*>(std::aligned_alloc(4096, amlns::ARENA_BYTES));
    std::memset(k.mem, 0, layout::KDATA_SIZE);
    fake::reset();
    fake::m().kdata = k.kd();
    fake::pci_reset();
    serial::state_reset();
    kstate::set(k.kd(), layout::MEM_MAPPED_GIB, 1);

    std::memset(ram, 0, RAM);
    acpi::window_set(0x1000, RAM, reinterpret_cast<u64>(ram) + 0x1000);
    std::memcpy(ram + RSDP, "RSD PTR ", 8);
    put32(ram, RSDP + 16, RSDT);
    seal(ram, RSDP, 20, 8);
    header(ram, RSDT, "RSDT", 40);
    put32(ram, RSDT + 36, FADT);
    seal(ram, RSDT, 40, 9);
    header(ram, FADT, "FACP", 116);
    put32(ram, FADT + 40, DSDT);
    ram[FADT + 46] = 9;
    put32(ram, FADT + 56, 0x600);
    put32(ram, FADT + 64, 0x604);
    put32(ram, FADT + 80, 0xAFE0);
    put32(ram, FADT + 84, data[0] & 1 ? 0xB000 : 0);
    ram[FADT + 88] = data[1];
    ram[FADT + 92] = data[2];
    ram[FADT + 93] = data[3];
    ram[FADT + 94] = data[4];
    seal(ram, FADT, 116, 9);
    data += 8;
    size -= 8;
    size_t len = size < 36 ? 36 : size;
    std::memcpy(ram + DSDT, data, size);
    std::memcpy(ram + DSDT, "DSDT", 4);
    put32(ram, DSDT + 4, len);
    seal(ram, DSDT, len, 9);

    u64 kd = k.kd();
    aml::arena_use(kd, reinterpret_cast<u64>(arena));
    amlev::stack_base(kd);
    aml::load_all(kd);
    if (amlns::err(kd) != 0) return 0;
    amlns::st(kd).kept_arena = reinterpret_cast<u64>(arena);
    acpiev::stage(kd);
    acpiev::fake_all(kd);
    acpiev::State& s = acpiev::st(kd);
    const u64 targets[4] = {s.lid_dev, s.bat_dev, s.ac_dev, s.pwrb_dev};
    for (u64 t : targets) acpiev::handle_notify(kd, t, 0x81);
    acpiev::irq(kd);
    acpiev::pump(kd);
    return 0;
}
