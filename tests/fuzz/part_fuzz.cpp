// The partition scan reads sectors 0.. of any disk put in the machine:
// mutated MBRs and GPTs (headers, entry arrays, sizes, checksums) on a RAM disk.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kernel/block/blk.hpp"
#include "kernel/block/part.hpp"
#include "kernel/serial.hpp"
#include "tests/fuzz/fuzz_kdata.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t max_sectors = 128;
    if (size > max_sectors * 512) return -1;
    Kd kd = fuzz::fresh_kdata();
    // Whole sectors only: the disk is as long as the input rounded up.
    std::vector<uint8_t> img((size + 511) / 512 * 512 + 512, 0);
    std::memcpy(img.data(), data, size);
    blk::ram_init(kd, reinterpret_cast<u64>(img.data()), img.size() / 512);
    part::scan(kd, 0);
    return 0;
}
