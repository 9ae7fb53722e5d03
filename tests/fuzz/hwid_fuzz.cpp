// The hardware identity reads the BIOS area and the SMBIOS structure table
// the firmware leaves. The input is laid into the BIOS area (0xF0000 on),
// the rest of it zero; the scan, adoption and walk run on it, then a walk
// of the whole input as a structure table, and the dump.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kernel/acpi/acpi.hpp"
#include "kernel/diag/hwid.hpp"
#include "tests/fuzz/fuzz_kdata.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr u64 LO = 0xE0000, HI = 0x100000;
    if (size > HI - hwid::BIOS_AREA) return -1;
    Kd kd = fuzz::fresh_kdata();
    static u8* ram = static_cast<u8*>(std::aligned_alloc(4096, HI - LO));
    std::memset(ram, 0, HI - LO);
    std::memcpy(ram + (hwid::BIOS_AREA - LO), data, size);
    acpi::window_set(LO, HI, reinterpret_cast<u64>(ram));
    hwid::find(kd);
    hwid::sset(kd, hwid::w::table_addr, hwid::BIOS_AREA);
    hwid::sset(kd, hwid::w::table_len, size);
    hwid::walk(kd);
    hwid::from_efi(kd, hwid::BIOS_AREA);
    hwid::dump(kd);
    return 0;
}
