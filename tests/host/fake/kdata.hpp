// A zeroed kernel state block for host tests, registered with the fake
// machine so code without a kd argument finds it too.
#pragma once
#include <cstdlib>
#include <cstring>

#include "kernel/lib/layout.hpp"
#include "tests/host/fake/fake_machine.hpp"

namespace fake {

struct Kdata {
    u8* mem;
    Kdata() {
        mem = static_cast<u8*>(std::aligned_alloc(4096, layout::KDATA_SIZE));
        std::memset(mem, 0, layout::KDATA_SIZE);
        m().kdata = reinterpret_cast<u64>(mem);
    }
    ~Kdata() {
        m().kdata = 0;
        std::free(mem);
    }
    Kdata(const Kdata&) = delete;
    Kdata& operator=(const Kdata&) = delete;
    u64 kd() const { return reinterpret_cast<u64>(mem); }
};

}  // namespace fake
