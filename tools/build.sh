#!/bin/sh
# Configures and builds the kernel image and the host tests in build/.
set -e
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/deps.sh"
cmake -S "$top" -B "$top/build" -G Ninja >/dev/null
ninja -C "$top/build"
