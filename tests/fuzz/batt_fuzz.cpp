// The battery scan reads packages and constants out of firmware tables
// whose lengths and counts nobody checked. The input is one table (its
// first four bytes after the signature are its length, as it says) laid
// into firmware memory; the search and a refresh from what it found run on it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kernel/acpi/acpi.hpp"
#include "kernel/pwr/batt.hpp"
#include "tests/fuzz/fuzz_kdata.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr u64 LO = 0x100000, SPAN = 0x10000;
    if (size > SPAN) return -1;
    Kd kd = fuzz::fresh_kdata();
    static u8* ram = static_cast<u8*>(std::aligned_alloc(4096, SPAN));
    std::memset(ram, 0, SPAN);
    std::memcpy(ram, data, size);
    acpi::window_set(LO, LO + SPAN, reinterpret_cast<u64>(ram));
    batt::look_in(kd, LO);
    batt::refresh(kd);
    (void)batt::percent(kd);
    (void)batt::minutes(kd);
    return 0;
}
