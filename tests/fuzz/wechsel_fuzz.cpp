// A stick from anyone: removable-media arrival scans its partition table and
// looks for a FAT32 boot sector in each partition and on the whole device,
// here on a RAM disk with a VFS that accepts every mount.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kernel/block/blk.hpp"
#include "kernel/block/wechsel.hpp"
#include "kernel/serial.hpp"
#include "tests/fuzz/fuzz_kdata.hpp"

namespace {

const wechsel::VfsOps OPS = {
    [](Kd) -> u64 { return 1; },
    [](Kd, const char*) {},
    [](Kd, u64, u64, u64, u64, const char*) -> u64 { return 1; },
    [](Kd, u64) -> u64 { return 0; },
    [](Kd, u64) -> u64 { return 0; },
    [](Kd, u64, u64) -> u64 { return 1; },
    [](Kd, u64) {},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t max_sectors = 128;
    if (size > max_sectors * 512) return -1;
    Kd kd = fuzz::fresh_kdata();
    std::vector<uint8_t> img((size + 511) / 512 * 512 + 512, 0);
    std::memcpy(img.data(), data, size);
    blk::ram_init(kd, reinterpret_cast<u64>(img.data()), img.size() / 512);
    wechsel::set_vfs(&OPS);
    // Device 9 has no row of its own and reaches the RAM disk.
    u64 slot = wechsel::kommt(kd, 9);
    if (slot < wechsel::SLOTS) wechsel::auswerfen(kd, slot);
    wechsel::geht(kd, 9);
    return 0;
}
