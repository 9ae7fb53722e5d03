// The machine's hibernation secret and image counter: a root-only file on
// the mounted root volume (so inside the volume when the root is encrypted),
// drawn from the random generator at first use. The kernel image holds
// neither; without a root there is no secret and no image.
#pragma once
#include "kernel/lib/types.hpp"

namespace hibkey {

// Reads the file into kdata; with make, a missing file is created first.
// False when no root is mounted or the file is not root's own, unshared.
bool load(Kd kd, bool make);
// The loaded secret (hibfmt::KEY_LEN bytes) and counter.
const u8* secret(Kd kd);
u64 counter(Kd kd);
// Raises the counter by one and writes it through to the disk before the
// caller goes on: false when that did not happen.
bool advance(Kd kd);
// Forgets the secret held in kdata.
void drop(Kd kd);

}  // namespace hibkey
