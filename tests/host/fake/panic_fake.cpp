// Host stand-in for the panic routine: the text and a line feed go to
// stderr, as they would to COM1, and the process ends, as the CPU would halt.
#include <unistd.h>

#include "kernel/lib/checked.hpp"

extern "C" [[noreturn]] void vesk_panic(const char* text, u32 len) {
    if (len > 0) (void)!write(2, text, len);
    (void)!write(2, "\n", 1);
    _exit(31);
}
