// Runs the bzImage loader over images a fuzzer makes: check, plan, memory
// need, the copy into a guest memory of 32 MiB and the zero page with the
// input's tail as the command line. The image lies in a buffer of exactly
// its length, so any read beyond it is caught.
#include <cstdint>
#include <cstring>
#include <vector>

#include "kernel/hv/hv_bz.hpp"

namespace {
constexpr u64 GUEST = 32ull << 20;
std::vector<u8>& guest() {
    static std::vector<u8> g(GUEST);
    return g;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<u8> img(data, data + size);
    u64 im = reinterpret_cast<u64>(img.data()), n = img.size();
    u64 code = bzload::check(im, n);
    if (code != bzload::OK) {
        if (bzload::plan(im, n) | bzload::need_bytes(im, n) | bzload::want_bytes(im, n) | bzload::entry_of(im, n))
            __builtin_trap();
        return 0;
    }
    u64 addr = bzload::plan(im, n), need = bzload::need_bytes(im, n), want = bzload::want_bytes(im, n);
    u64 entry = bzload::entry_of(im, n);
    if (entry != 0 && entry != addr + 0x200) __builtin_trap();
    if (want != 0 && (want < need || want < 0xC000000)) __builtin_trap();
    u64 g = reinterpret_cast<u64>(guest().data());
    u64 copied = bzload::load(g, GUEST, im, n);
    if (copied != 0 && copied != bzload::pm_bytes(im, n)) __builtin_trap();
    // The command line: the last bytes of the input, NUL-terminated.
    std::vector<u8> line(img.end() - static_cast<long>(n < 64 ? n : 64), img.end());
    line.push_back(0);
    if (bzload::zeropage(g, GUEST, im, reinterpret_cast<u64>(line.data()), n, n) != 3) __builtin_trap();
    return 0;
}
