// The AML loader and interpreter read tables that come from firmware: a
// mutated DSDT (its header's length and checksum made to fit) is loaded,
// its _PRT routes evaluated and its first methods called, in a machine
// whose firmware memory sits behind the ACPI window.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernel/acpi/acpi.hpp"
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
    if (size > MAX_TABLE) return -1;
    static fake::Kdata k;
    static u8* ram = static_cast<u8*>(std::aligned_alloc(4096, RAM));
    static u8* arena = static_cast<u8*>(std::aligned_alloc(4096, amlns::ARENA_BYTES));
    std::memset(k.mem, 0, layout::KDATA_SIZE);
    fake::reset();
    fake::m().kdata = k.kd();
    fake::pci_reset();
    fake::PciFunction& isa = fake::pci_add(fake::pci_bdf(0, 1, 0), 0x8086, 0x7000, 6, 1, 0);
    isa.set32(0x60, 0x0B0B0A0A);
    isa.writable[0x60 / 4] = 0xFFFFFFFF;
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
    seal(ram, FADT, 116, 9);
    // The input is the DSDT; its length and checksum are made to fit so the
    // table checks pass and the AML itself is what varies.
    size_t len = size < 36 ? 36 : size;
    std::memcpy(ram + DSDT, data, size);
    std::memcpy(ram + DSDT, "DSDT", 4);
    put32(ram, DSDT + 4, len);
    seal(ram, DSDT, len, 9);

    aml::arena_use(k.kd(), reinterpret_cast<u64>(arena));
    amlev::stack_base(k.kd());
    aml::load_all(k.kd());
    if (amlns::err(k.kd()) == 0) {
        aml::pic_set(k.kd(), 1);
        aml::eval_prt(k.kd(), false);
    }
    // Every method without arguments, each on a fresh error word and a
    // small budget, as the event layer would call them.
    u64 called = 0;
    for (u64 i = 1; i < amlns::nodes(k.kd()) && called < 64; ++i) {
        if (amlns::node(k.kd(), i).kind != amlns::K_METHOD) continue;
        ++called;
        amlns::err_set(k.kd(), 0);
        amlev::budget_set(k.kd(), 5000);
        amlobj::Value out{};
        aml::call0(k.kd(), i, &out);
    }
    return 0;
}
