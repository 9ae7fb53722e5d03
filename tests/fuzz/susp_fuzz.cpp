// The sleep images are read from whatever disk is in the machine: mutated
// MBRs and GPTs decide where the image may lie, and a mutated header and
// data blocks at that place are read back and checked (on a RAM disk).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kernel/block/blk.hpp"
#include "kernel/pwr/susp.hpp"
#include "tests/fuzz/fuzz_kdata.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t max_sectors = 256;
    if (size > max_sectors * 512) return -1;
    Kd kd = fuzz::fresh_kdata();
    // The input is the disk's head; its last 64 blocks repeat the input's
    // tail, so the header and data blocks of an image are mutated as well.
    size_t head = (size + 511) / 512 * 512;
    std::vector<uint8_t> img(head + 128 * 512, 0);
    std::memcpy(img.data(), data, size);
    size_t tail = size < 64 * 512 ? size : 64 * 512;
    std::memcpy(img.data() + img.size() - 64 * 512, data + size - tail, tail);
    blk::ram_init(kd, reinterpret_cast<u64>(img.data()), img.size() / 512);
    susp::Measurement& m = susp::rec(kd);
    m.measured = 1;
    m.disk = blk::DEV_RAM;
    m.disk_ok = 1;
    m.disk_blocks = img.size() / 512;
    m.block_size = 512;
    u64 lba = susp::img_lba(kd);
    if (lba != 0 && (lba < 1 || lba + susp::IMAGE_BLOCKS > m.disk_blocks)) __builtin_trap();
    susp::restore(kd);
    if (m.restored != 0 && m.image_why != susp::img::ok) __builtin_trap();
    return 0;
}
