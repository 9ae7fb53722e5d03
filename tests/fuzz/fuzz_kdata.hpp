// Every fuzz input starts on a zeroed state block and a fresh fake machine,
// so nothing of one input leaks into the next.
#pragma once
#include <cstring>

#include "kernel/lib/layout.hpp"
#include "kernel/serial.hpp"
#include "tests/host/fake/kdata.hpp"

namespace fuzz {

inline Kd fresh_kdata() {
    static fake::Kdata k;
    std::memset(k.mem, 0, layout::KDATA_SIZE);
    fake::reset();
    fake::m().kdata = k.kd();
    serial::state_reset();
    return k.kd();
}

}  // namespace fuzz
