// The start of every host test that runs a driver against a register fake:
// a fresh fake machine holding this state block, memory laid out as the
// loader leaves it, and the fake's registers answering one MMIO window.
#pragma once
#include "kernel/serial.hpp"
#include "tests/host/fake/arena.hpp"
#include "tests/host/fake/fake_machine.hpp"

namespace fake {

inline void boot_machine(Arena& arena, Kd kd) {
    reset();
    serial::state_reset();
    m().kdata = kd;
    boot_memory(arena, kd);
}

// Dev answers read(offset, &value) and write(offset, value) with true when
// the offset is one of its registers.
template <class Dev> void route_mmio(u64 base, u64 len, Dev& dev) {
    m().dev_read = [base, len, &dev](u64 a, int, u64* out) { return a >= base && a < base + len && dev.read(a - base, out); };
    m().dev_write = [base, len, &dev](u64 a, int, u64 v) { return a >= base && a < base + len && dev.write(a - base, v); };
}

}  // namespace fake
