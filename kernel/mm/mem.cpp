#include "kernel/mm/mem.hpp"

#include "kernel/lib/kstate.hpp"

namespace mem {

u64 cmdline(u64 mbi) {
    if (mbi == 0) return 0;
    u64 flags = kstate::get32(mbi);
    return (flags & 4) ? kstate::get32(mbi + 16) : 0;
}

}  // namespace mem
