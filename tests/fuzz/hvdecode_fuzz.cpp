// Runs the guest page walk and the instruction decoder over guest memory a
// fuzzer makes. The first 25 bytes choose the mode, cr3 and the instruction
// address; the rest is guest memory, held in a buffer of exactly its length
// so any read outside it is caught.
#include <cstdint>
#include <cstring>
#include <vector>

#include "kernel/hv/hv_walk.hpp"
#include "kernel/lib/checked.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 25) return 0;
    u64 mode = data[0] % 5, cr3 = 0, addr = 0;
    std::memcpy(&cr3, data + 1, 8);
    std::memcpy(&addr, data + 9, 8);
    u64 spread = 0;
    std::memcpy(&spread, data + 17, 8);
    std::vector<u8> m(data + 25, data + size);
    u64 mem = reinterpret_cast<u64>(m.data()), len = m.size();
    if (len > 0) {
        cr3 %= len;
        addr = mode == 0 ? addr % (len + 2) : addr;
    }
    u64 rec[5];
    u64 n = gwalk::decode(mem, len, cr3, mode, addr, reinterpret_cast<u64>(rec));
    if (n > 8 || n != rec[1] || (n == 0) != (rec[0] == 0)) __builtin_trap();
    for (u64 i = 0; i < 4; ++i) {
        u64 va = wrap_add(addr, wrap_mul(spread, i));
        u64 pa = gwalk::walk(mem, len, cr3, mode, va);
        u64 b = gwalk::fetch(mem, len, cr3, mode, va);
        if (b > 0x100 || (pa != gwalk::NO_TRANSLATION && pa < len && b != m[pa])) __builtin_trap();
    }
    return 0;
}
