#include "kernel/lib/ksymtab.hpp"

#include "kernel/serial.hpp"

namespace ksymtab {
// No symbol table is carried yet, so every address is outside every function.
void say_addr(u64 addr) { serial::hex(addr); }

}  // namespace ksymtab
