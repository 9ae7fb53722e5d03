#include "kernel/drv/snd/audio.hpp"

namespace audio {
void tick(Kd) {}

}  // namespace audio
