#include "kernel/block/wechsel.hpp"

#include "kernel/lib/errno.hpp"

namespace wechsel {

// Nothing is mounted until the media watcher exists.
u64 anzahl(Kd) { return 0; }
u64 ereignisse(Kd) { return 0; }
u64 angesteckt(Kd) { return 0; }
u64 abgezogen(Kd) { return 0; }
u64 ausgeworfen(Kd) { return 0; }
u64 traeger_dev(Kd, u64) { return 0; }
u64 traeger_mnt(Kd, u64) { return 0; }
u64 traeger_bloecke(Kd, u64) { return 0; }
u64 traeger_pfad(Kd, u64) { return 0; }
u64 auswerfen(Kd, u64) { return errno_::einval; }

}  // namespace wechsel
