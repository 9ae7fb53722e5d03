#include "kernel/pwr/power.hpp"

#include "kernel/arch/arch.hpp"

namespace power {

constexpr u16 DEBUG_EXIT_PORT = 0xF4;

void shutdown(u64 code) {
    arch::dev_out32(DEBUG_EXIT_PORT, static_cast<u8>(code));
    machine::halt_forever();
}
void halt_forever() { machine::halt_forever(); }
void idle_wait(Kd, bool) {
    arch::irq_on();
    arch::idle();
}

}  // namespace power
