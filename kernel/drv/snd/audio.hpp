// Audio: the PCM ring and the mixer.
#pragma once
#include "kernel/lib/types.hpp"

namespace audio {
void tick(Kd kd);

}  // namespace audio
