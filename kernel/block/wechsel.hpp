// Removable media: USB sticks mounted below /medien as they come and go.
#pragma once
#include "kernel/lib/types.hpp"

namespace wechsel {

// Counters: media mounted, events, arrivals, removals, ejects.
u64 anzahl(Kd kd);
u64 ereignisse(Kd kd);
u64 angesteckt(Kd kd);
u64 abgezogen(Kd kd);
u64 ausgeworfen(Kd kd);
// Per carrier slot 0..7 (0 for a slot above 7): block device, mount, blocks,
// and the address of its NUL-terminated mount path (0 when none).
u64 traeger_dev(Kd kd, u64 slot);
u64 traeger_mnt(Kd kd, u64 slot);
u64 traeger_bloecke(Kd kd, u64 slot);
u64 traeger_pfad(Kd kd, u64 slot);
// Eject: 0, or a positive errno (22 for a bad or empty slot or a module not ready).
u64 auswerfen(Kd kd, u64 slot);

}  // namespace wechsel
