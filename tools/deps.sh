#!/bin/sh
# Installs the Debian packages the build and the tests need, only where missing.
set -e
pkgs="clang lld llvm binutils cmake ninja-build python3 qemu-system-x86 \
  libgtest-dev libgmock-dev libbenchmark-dev libssl-dev libsodium-dev libargon2-dev valgrind fdisk gdisk libclang-rt-14-dev edid-decode"
missing=""
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  echo "installing:$missing"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing >/dev/null
fi
